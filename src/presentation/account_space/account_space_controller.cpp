/*
 * Carries out account Space operations through a port and publishes their outcome as one state
 * object, announced by stateChanged. A public call checks its input and builds a request holding a
 * key, a phase, a body and a failure message. The runner lets one request work at a time: an equal
 * key joins the work already there, a different key waits its turn. The body returns the whole
 * next state, or its exception is turned into an error state that keeps the current view. Results
 * count only while the generation they started with is current, and code resuming from a wait
 * checks a QPointer before it touches members. The quiet refresh goes round the runner and gives
 * way to it.
 */
#include "presentation/account_space/account_space_controller.h"

#include "core/safe_display_text.h"
#include "network/transport/http_api_exception.h"
#include "platform/time_zones/system_time_zones.h"

namespace qf {
namespace {

namespace messages = account_space_messages;

// The text limit is passed for both limits of the display text check. The Space id limit is
// compared with QString::size(), so it counts UTF-16 units: an id of 64 units passes and one of 65
// is refused.
constexpr int kMaxAccountTextBytes = 128;
constexpr int kMaxSpaceIdLength = 64;

// Throws instead of returning a result, so callers run it before they build a request. The error
// is given the field's name and not the rejected value.
void validateAccountText(const QString &value, const char *name) {
  if (!isSafeDisplayText(value, kMaxAccountTextBytes, kMaxAccountTextBytes)) {
    throw AccountSpaceArgumentError(name, "is invalid");
  }
}

// A Space's time zone is shown to every member and drives its schedules: a well-formed name is not
// enough, it must be one the system's time zone database knows.
void validateAccountTimeZone(const QString &value) {
  // The checks go from cheap to specific: display text first, then the form of the name, then the
  // system's database. The || stops at a malformed name, so the database lookup only receives
  // well-formed ones.
  validateAccountText(value, "time zone");
  if (!isSafeIanaTimeZoneName(value) || !isSystemTimeZoneName(value)) {
    throw AccountSpaceArgumentError("time zone", "is invalid");
  }
}

// The switch has no default, which lets a compiler warn when a new phase is not listed here. The
// return after it covers a value outside the enumerators.
const char *phaseName(AccountSpacePhase phase) {
  switch (phase) {
    case AccountSpacePhase::loading: return "loading";
    case AccountSpacePhase::disconnected: return "disconnected";
    case AccountSpacePhase::creating: return "creating";
    case AccountSpacePhase::ready: return "ready";
    case AccountSpacePhase::refreshing: return "refreshing";
    case AccountSpacePhase::switchingSpace: return "switchingSpace";
    case AccountSpacePhase::enrollingCamera: return "enrollingCamera";
    case AccountSpacePhase::decommissioningCamera: return "decommissioningCamera";
    case AccountSpacePhase::revokingCamera: return "revokingCamera";
    case AccountSpacePhase::retryingCameraRevocation: return "retryingCameraRevocation";
    case AccountSpacePhase::abandoningOwnerBootstrap: return "abandoningOwnerBootstrap";
    case AccountSpacePhase::repairingProtectedStorage: return "repairingProtectedStorage";
    case AccountSpacePhase::error: return "error";
  }
  return "error";
}

// Tells a present text from an absent one without printing it. An empty but present string still
// prints as redacted.
std::string redactedOrNone(const std::optional<QString> &text) { return text ? "[REDACTED]" : "none"; }

// A task that is already finished, for the functions here that are not coroutines themselves and
// must still return something awaitable when there is no work.
QCoro::Task<> nothingToDo() { co_return; }

// An exception_ptr cannot be inspected directly, so the failure is thrown again and sorted by the
// handler that catches it. Derived exception types match too. The pointer stays valid, so several
// of these tests can be put to the same failure.
bool isServerInvariant(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AccountSpaceServerInvariantException &) {
    return true;
  } catch (...) {
    return false;
  }
}

// No connection to the server, or no answer from it in time: a transport failure a retry may mend,
// without a status the server sent.
bool isServerOutOfReach(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpApiException &api) {
    // Both conditions are needed: a retryable failure that carries a status code means the server
    // did answer, so it does not count as out of reach.
    return api.retryable() && !api.statusCode();
  } catch (...) {
    return false;
  }
}

bool isAccountUnknown(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AccountSpaceAccountUnknownException &) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isPendingEnrollment(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AccountSpaceEnrollmentPendingException &) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string printedPhase(AccountSpacePhase phase) { return std::string("AccountSpacePhase.") + phaseName(phase); }

// Only the three resting phases are listed. A phase added later counts as busy until it is named
// here, which keeps the quiet refresh from running during it.
bool AccountSpaceState::isBusy() const {
  switch (phase) {
    case AccountSpacePhase::ready:
    case AccountSpacePhase::disconnected:
    case AccountSpacePhase::error: return false;
    default: return true;
  }
}

// For the view and the three messages this shows whether they are present, not what they hold. A
// new field with personal content needs the same treatment.
std::string AccountSpaceState::printed() const {
  return "AccountSpaceState(phase: " + std::string(phaseName(phase)) + ", connected: " + (view ? "true" : "false") +
         ", view: " + (view ? "[REDACTED]" : "none") + ", errorMessage: " + redactedOrNone(errorMessage) +
         ", successMessage: " + redactedOrNone(successMessage) + ", warningMessage: " + redactedOrNone(warningMessage) +
         ", canAbandonOwnerBootstrap: " + (canAbandonOwnerBootstrap ? "true" : "false") +
         ", protectedStorageRepair: " + (protectedStorageRepair ? protectedStorageRepair->printed() : "null") + ")";
}

// Worked out afresh from each view that is taken over, so a warning goes away once a newer view no
// longer gives cause for it. Both causes together are joined with a space; none gives nullopt
// instead of an empty string.
std::optional<QString> accountSpaceViewWarning(const AccountSpaceView &view) {
  QStringList warnings;
  if (view.selectionFallback()) warnings.append(QString::fromUtf8(messages::kSelectionFallbackWarning));
  if (!view.localCameraRecordReadable()) warnings.append(QString::fromUtf8(messages::kUnreadableLocalCameraWarning));
  if (warnings.isEmpty()) return std::nullopt;
  return warnings.join(QLatin1Char(' '));
}

// Takes a camera whose revocation is confirmed out of the view held so far, for use until a
// refresh succeeds. With cameras a and b and a pending revocation of a, the result lists only b. A
// view of another Space comes back unchanged, since the revocation does not concern it.
std::optional<AccountSpaceView> withoutConfirmedRevokedCamera(
    const std::optional<AccountSpaceView> &view,
    const AccountCameraRevocationConfirmedRefreshPendingException &pending) {
  if (!view) return std::nullopt;
  if (view->spaceId() != pending.spaceId()) return view;
  AccountSpaceViewFields fields = view->fields();
  std::erase_if(fields.cameras, [&](const AccountSpaceCameraView &camera) { return camera.id == pending.cameraId(); });
  // This flag is separate from the camera list, so removing the entry alone would leave the view
  // saying this installation is still a camera.
  if (pending.wasThisInstallation()) fields.thisInstallationCamera = false;
  return AccountSpaceView(std::move(fields));
}

AccountSpaceController::AccountSpaceController(AccountSpacePort &port, QObject *parent)
    : QObject(parent), port_(port) {}

AccountSpaceController::~AccountSpaceController() { dispose(); }

// State changes pass through here, so nothing is stored or announced after dispose. Listeners are
// called from within the emit, after the new state is in place.
void AccountSpaceController::setState(AccountSpaceState state) {
  if (disposed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

// --- The runner ---

QCoro::Task<> AccountSpaceController::run(RunRequest request) {
  // The operation is held in this coroutine while it waits. Its failure reaches the caller through
  // result(), in addition to the error state.
  const SharedOperation<> operation = runOperation(std::move(request));
  co_await operation.result();
}

// Decides between joining, starting and queueing. The key includes the arguments: a second
// selectSpace for the same id shares the first one's operation, while one for another id waits
// behind it.
SharedOperation<> AccountSpaceController::runOperation(RunRequest request) {
  if (disposed_) {
    // After dispose a caller gets an operation that has already succeeded, so awaiting it ends
    // without work and without an error.
    SharedOperation<> done;
    done.succeed();
    return done;
  }
  if (!inFlight_) return startRun(std::move(request));
  if (inFlightKey_ == request.key) return *inFlight_;
  for (const auto &[key, queued] : queued_) {
    if (key == request.key) return queued;
  }
  // A different request waits for the running one, then starts over from the top.
  QPointer<AccountSpaceController> self(this);
  // Copied because inFlight_ is reset when that operation ends, while the waiting work still needs
  // it. The key is copied too, since the request is moved into the work below.
  const SharedOperation<> predecessor = *inFlight_;
  const RequestKey key = request.key;
  SharedOperation<> queued;
  // Listed before the work is started, so an equal request arriving during the wait finds this
  // entry and joins it instead of queueing twice.
  queued_.emplace_back(key, queued);
  // The work is a member coroutine: a coroutine lambda's captures would die with the lambda.
  queued.run(
      [self, predecessor, queued, request = std::move(request)]() mutable {
        return runQueued(self, predecessor, queued, std::move(request));
      },
      [self, queued](bool) {
        if (self) std::erase_if(self->queued_, [&](const auto &entry) { return entry.second.sameAs(queued); });
      });
  return queued;
}

QCoro::Task<> AccountSpaceController::runQueued(QPointer<AccountSpaceController> self, SharedOperation<> predecessor,
                                                SharedOperation<> queued, RunRequest request) {
  // The predecessor's failure is dropped here because it belongs to those who await that
  // operation. The queued request runs whether or not the one before it succeeded.
  try {
    co_await predecessor.result();
  } catch (...) {
  }
  if (!self || self->disposed_) co_return;
  // The entry must go before runOperation is called. Otherwise that call could find this same key
  // in the queue and return this very operation, which would then wait for itself for ever.
  std::erase_if(self->queued_, [&](const auto &entry) { return entry.second.sameAs(queued); });
  // Goes through the whole decision again: if another queued request has started first, this one
  // is queued anew behind it.
  const SharedOperation<> next = self->runOperation(std::move(request));
  co_await next.result();
}

SharedOperation<> AccountSpaceController::startRun(RunRequest request) {
  // A new number for each started run. A body or failure handler holding an older number may no
  // longer change the state.
  const quint64 generation = ++generation_;
  inFlightKey_ = request.key;
  // Starts from a copy of the current state, so the view and its warning stay on show during the
  // work while the messages of the previous operation are cleared.
  AccountSpaceState running = state_;
  running.phase = request.phase;
  running.errorMessage.reset();
  running.successMessage.reset();
  setState(std::move(running));
  QPointer<AccountSpaceController> self(this);
  SharedOperation<> operation;
  // Stored before the work starts, so that the completion callback finds it even when the work
  // ends without ever suspending.
  inFlight_ = operation;
  operation.run(
      [self, generation, request = std::move(request)]() mutable -> QCoro::Task<> {
        if (!self) return nothingToDo();
        return self->runBody(generation, std::move(request));
      },
      [self, operation](bool) {
        // Clears the slot only if it still holds this operation; after dispose, or once another
        // run has taken the slot, there is nothing of its own to clear.
        if (self && self->inFlight_ && self->inFlight_->sameAs(operation)) {
          self->inFlight_.reset();
          self->inFlightKey_.reset();
        }
      });
  return operation;
}

// Takes the request by value so that it lives in this coroutine's frame. Some bodies are coroutine
// lambdas whose captures sit in request.body, and they must outlive the wait for it.
QCoro::Task<> AccountSpaceController::runBody(quint64 generation, RunRequest request) {
  QPointer<AccountSpaceController> self(this);
  std::exception_ptr failure;
  try {
    AccountSpaceState next = co_await request.body();
    // A body that succeeded has had its answer, so an earlier out-of-reach mark is lifted whatever
    // the body put there.
    next.serverOutOfReach = false;
    // The self test comes first: if the controller was deleted during the wait, reading disposed_
    // or generation_ would touch freed memory.
    if (self && !disposed_ && generation == generation_) setState(std::move(next));
    co_return;
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler, and handling the
    // failure needs to wait on the port.
    failure = std::current_exception();
  }
  if (!self) co_return;
  co_await applyFailure(generation, std::move(request), failure);
}

QCoro::Task<> AccountSpaceController::applyFailure(quint64 generation, RunRequest request, std::exception_ptr failure) {
  QPointer<AccountSpaceController> self(this);
  if (disposed_ || generation != generation_) co_return;
  // The values known so far are the fallback. If asking the port again fails as well, they are
  // kept, and the original failure stays the one that is reported.
  bool canAbandon = state_.canAbandonOwnerBootstrap;
  std::optional<AccountCameraRevocationRecovery> recovery = state_.cameraRevocationRecovery;
  if (request.options.refreshOwnerBootstrapRecoveryOnError) {
    try {
      canAbandon = co_await port_.hasAbandonableOwnerBootstrapAttempt();
    } catch (...) {
    }
    if (!self) co_return;
  }
  if (request.options.refreshCameraRevocationRecoveryOnError) {
    try {
      recovery = co_await port_.loadCameraRevocationRecovery();
    } catch (...) {
    }
    if (!self) co_return;
  }
  // Checked again because the two questions to the port may have suspended, and a dispose in
  // between makes this failure stale.
  if (disposed_ || generation != generation_) co_return;
  std::optional<QString> message;
  // The request's own wording comes first, as it can take the reloaded recovery into account. If
  // it gives none, the two recognised account failures have fixed texts, and anything else gets
  // the request's general message.
  if (request.options.recoveryAwareErrorMessage) message = request.options.recoveryAwareErrorMessage(recovery, failure);
  if (!message) {
    message = isServerInvariant(failure)  ? QString::fromUtf8(messages::kServerInvariant)
              : isAccountUnknown(failure) ? QString::fromUtf8(messages::kAccountUnknown)
                                          : request.errorMessage;
  }
  // Built from scratch, so whatever is to survive a failure must be copied by name. The view is
  // carried over, which lets the screen keep showing the last known Space beside the error.
  AccountSpaceState next;
  next.phase = AccountSpacePhase::error;
  next.view = state_.view;
  next.warningMessage = state_.warningMessage;
  next.protectedStorageRepair = state_.protectedStorageRepair;
  next.errorMessage = message;
  // Once true this stays true through failures. It also becomes true when the failure itself, a
  // pending recovery or a pending repair implies an enrollment.
  next.hasProtectedEnrollment = state_.hasProtectedEnrollment || recovery.has_value() ||
                                state_.protectedStorageRepair.has_value() || isPendingEnrollment(failure) ||
                                isServerInvariant(failure) || isAccountUnknown(failure);
  next.canAbandonOwnerBootstrap = canAbandon;
  next.cameraRevocationRecovery = recovery;
  next.serverOutOfReach = isServerOutOfReach(failure);
  setState(std::move(next));
}

// A failed read does not prove that no recovery is pending, so the last known one is returned
// instead of nullopt. Callers cannot tell the two apart and must check their own QPointer
// afterwards, because a deleted controller yields nullopt too.
QCoro::Task<std::optional<AccountCameraRevocationRecovery>> AccountSpaceController::loadRecoveryOrPreserve() {
  QPointer<AccountSpaceController> self(this);
  try {
    co_return co_await port_.loadCameraRevocationRecovery();
  } catch (...) {
  }
  if (!self) co_return std::nullopt;
  // A copy: co_return of an lvalue moves from it.
  std::optional<AccountCameraRevocationRecovery> current = state_.cameraRevocationRecovery;
  co_return current;
}

// Follows the same rule for the storage repair: only a successful read can clear a known one.
QCoro::Task<std::optional<AccountProtectedStorageRepair>> AccountSpaceController::loadRepairOrPreserve() {
  QPointer<AccountSpaceController> self(this);
  try {
    co_return co_await port_.loadProtectedStorageRepair();
  } catch (...) {
  }
  if (!self) co_return std::nullopt;
  std::optional<AccountProtectedStorageRepair> current = state_.protectedStorageRepair;
  co_return current;
}

// May be called more than once; the destructor calls it as well. Work already handed to the port
// is not stopped here, but the raised generation and the disposed flag keep its result out of the
// state.
void AccountSpaceController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  inFlight_.reset();
  inFlightKey_.reset();
  queued_.clear();
}

QCoro::Task<> AccountSpaceController::settled() {
  // The running operation and every queued one; a queued one that starts later is awaited too.
  for (;;) {
    // A copy keeps the operation alive while it is awaited, even after the slot is reset. After
    // dispose both the slot and the queue are empty, so this returns at once.
    std::optional<SharedOperation<>> next = inFlight_;
    if (!next && !queued_.empty()) next = queued_.front().second;
    if (!next) co_return;
    QPointer<AccountSpaceController> self(this);
    try {
      co_await next->result();
    } catch (...) {
    }
    if (!self) co_return;
  }
}

// --- Account operations ---

QCoro::Task<AccountSpaceState> AccountSpaceController::readyWith(AccountSpaceView view,
                                                                 std::optional<QString> successMessage,
                                                                 bool reloadRecovery) {
  // The view comes by value because it must last across the waits below. Without reloadRecovery,
  // the recovery known at the start is carried on unchanged.
  QPointer<AccountSpaceController> self(this);
  std::optional<AccountCameraRevocationRecovery> recovery = state_.cameraRevocationRecovery;
  if (reloadRecovery) recovery = co_await loadRecoveryOrPreserve();
  if (!self) co_return AccountSpaceState{};
  std::optional<AccountProtectedStorageRepair> repair = co_await loadRepairOrPreserve();
  AccountSpaceState next;
  next.phase = AccountSpacePhase::ready;
  // The warning has to be read before the next line moves the view away.
  next.warningMessage = accountSpaceViewWarning(view);
  next.view = std::move(view);
  next.successMessage = std::move(successMessage);
  next.hasProtectedEnrollment = true;
  next.cameraRevocationRecovery = std::move(recovery);
  next.protectedStorageRepair = std::move(repair);
  co_return next;
}

QCoro::Task<AccountSpaceState> AccountSpaceController::loadBody() {
  QPointer<AccountSpaceController> self(this);
  // Recovery and repair are read before the Space itself, as they matter even when the Space
  // cannot be loaded.
  std::optional<AccountCameraRevocationRecovery> recovery = co_await loadRecoveryOrPreserve();
  if (!self) co_return AccountSpaceState{};
  std::optional<AccountProtectedStorageRepair> repair = co_await loadRepairOrPreserve();
  if (!self) co_return AccountSpaceState{};
  const bool hasProtectedEnrollment = state_.hasProtectedEnrollment || recovery || repair;
  // This state is published before port_.load() for a reason: if that call throws, the failure
  // handler takes recovery, repair and enrollment from the current state, and would otherwise miss
  // what was just read.
  if (!disposed_) {
    AccountSpaceState loading;
    loading.phase = AccountSpacePhase::loading;
    loading.view = state_.view;
    loading.warningMessage = state_.warningMessage;
    loading.hasProtectedEnrollment = hasProtectedEnrollment;
    loading.cameraRevocationRecovery = recovery;
    loading.protectedStorageRepair = repair;
    setState(std::move(loading));
  }
  std::optional<AccountSpaceView> view = co_await port_.load();
  if (!self) co_return AccountSpaceState{};
  AccountSpaceState next;
  next.cameraRevocationRecovery = std::move(recovery);
  next.protectedStorageRepair = std::move(repair);
  // No view means there is no connected Space, which is a normal outcome and not an error. Only
  // then is the port asked about an abandonable setup; if that question throws, the whole load
  // fails.
  if (!view) {
    const bool canAbandon = co_await port_.hasAbandonableOwnerBootstrapAttempt();
    next.phase = AccountSpacePhase::disconnected;
    next.hasProtectedEnrollment = hasProtectedEnrollment;
    next.canAbandonOwnerBootstrap = canAbandon;
    co_return next;
  }
  next.phase = AccountSpacePhase::ready;
  next.warningMessage = accountSpaceViewWarning(*view);
  next.view = std::move(view);
  next.hasProtectedEnrollment = true;
  co_return next;
}

// The view is replaced only after the port has answered. An exception leaves through the runner,
// which keeps the old view.
QCoro::Task<AccountSpaceState> AccountSpaceController::refreshBody() {
  QPointer<AccountSpaceController> self(this);
  AccountSpaceView view = co_await port_.refresh();
  if (!self) co_return AccountSpaceState{};
  co_return co_await readyWith(std::move(view), std::nullopt, true);
}

QCoro::Task<> AccountSpaceController::load() {
  return run(RunRequest{QString::fromUtf8(messages::kLoadFailed),
                        [this] { return loadBody(); },
                        RequestKey{QStringLiteral("load"), {}},
                        AccountSpacePhase::loading,
                        {}});
}

QCoro::Task<> AccountSpaceController::refresh() {
  // Without a view there is nothing to refresh, so the request becomes a load, with load's key,
  // and joins a load already under way.
  if (!state_.view) return load();
  return run(RunRequest{QString::fromUtf8(messages::kRefreshFailed),
                        [this] { return refreshBody(); },
                        RequestKey{QStringLiteral("refresh"), {}},
                        AccountSpacePhase::refreshing,
                        {}});
}

// Updates the view without a busy phase and without an error message. It starts only when the
// controller is at rest with a view, and it is not queued, so a user's operation never waits for
// it.
QCoro::Task<> AccountSpaceController::refreshViewQuietly() {
  if (disposed_ || !state_.view || inFlight_ || state_.isBusy()) co_return;
  const quint64 generation = generation_;
  QPointer<AccountSpaceController> self(this);
  std::optional<AccountSpaceView> view;
  bool outOfReach = false;
  try {
    view = co_await port_.refresh();
  } catch (...) {
    outOfReach = isServerOutOfReach(std::current_exception());
  }
  // Everything is tested again after the wait. An operation that started meanwhile has raised the
  // generation, and its result must not be overwritten by this older answer, even if it has
  // already finished.
  if (!self || disposed_ || generation != generation_ || inFlight_ || state_.isBusy() || !state_.view) co_return;
  // A failure tells only whether the server was out of reach; the view stays as it was.
  if (!view && outOfReach == state_.serverOutOfReach) co_return;
  // Copies the current state, so the phase and any message on show stay as they are; only the
  // view, its warning and the reachability can change.
  AccountSpaceState next = state_;
  next.serverOutOfReach = outOfReach;
  if (view) {
    next.warningMessage = accountSpaceViewWarning(*view);
    next.view = std::move(view);
  }
  setState(std::move(next));
}

QCoro::Task<> AccountSpaceController::retry() { return state_.view ? refresh() : load(); }

// Not a coroutine, so invalid input throws straight to the caller before any state changes,
// instead of showing up later as a failed task.
QCoro::Task<> AccountSpaceController::createOwner(QString displayName, QString spaceName, QString timeZone) {
  if (!isConfigured()) return nothingToDo();
  validateAccountText(displayName, "display name");
  validateAccountText(spaceName, "Space name");
  validateAccountTimeZone(timeZone);
  validateAccountText(QString::fromLatin1(kDeviceLabel), "device label");
  RunOptions options;
  // A failed creation may leave an attempt that can be abandoned, so the error handler asks the
  // port again instead of relying on the state from before.
  options.refreshOwnerBootstrapRecoveryOnError = true;
  const QString label = QString::fromLatin1(kDeviceLabel);
  return run(RunRequest{QString::fromUtf8(messages::kCreateFailed),
                        [this, label, displayName, spaceName, timeZone]() -> QCoro::Task<AccountSpaceState> {
                          QPointer<AccountSpaceController> self(this);
                          AccountSpaceView view = co_await port_.createOwner(label, displayName, spaceName, timeZone);
                          if (!self) co_return AccountSpaceState{};
                          co_return co_await readyWith(std::move(view), std::nullopt, true);
                        },
                        RequestKey{QStringLiteral("createOwner"), {label, displayName, spaceName, timeZone}},
                        AccountSpacePhase::creating, options});
}

QCoro::Task<> AccountSpaceController::abandonUnverifiedOwnerBootstrapAttempt() {
  // Does nothing unless the current state offers the choice, so a late second request after a
  // successful abandon ends without calling the port.
  if (disposed_ || !state_.canAbandonOwnerBootstrap) return nothingToDo();
  RunOptions options;
  options.refreshOwnerBootstrapRecoveryOnError = true;
  return run(RunRequest{
      QString::fromUtf8(messages::kAbandonBootstrapFailed),
      [this]() -> QCoro::Task<AccountSpaceState> {
        QPointer<AccountSpaceController> self(this);
        // False is not a failure: it means no attempt was left to remove. Both answers lead to the
        // disconnected phase and differ only in the message.
        const bool removed = co_await port_.abandonUnverifiedOwnerBootstrapAttempt();
        if (!self) co_return AccountSpaceState{};
        std::optional<AccountCameraRevocationRecovery> recovery = co_await loadRecoveryOrPreserve();
        if (!self) co_return AccountSpaceState{};
        AccountSpaceState next;
        next.protectedStorageRepair = co_await loadRepairOrPreserve();
        next.phase = AccountSpacePhase::disconnected;
        next.cameraRevocationRecovery = std::move(recovery);
        next.successMessage = removed ? QStringLiteral(
                                            "The unconfirmed setup retry was abandoned. You can now create with the "
                                            "current details or recover an existing account.")
                                      : QStringLiteral("No unconfirmed setup retry remains.");
        co_return next;
      },
      RequestKey{QStringLiteral("abandonOwnerBootstrap"), {}}, AccountSpacePhase::abandoningOwnerBootstrap, options});
}

QCoro::Task<> AccountSpaceController::selectSpace(QString spaceId) {
  // Choosing the Space already on show, or choosing without a view, finishes at once and never
  // reaches the validation below.
  if (!state_.view || spaceId == state_.view->spaceId()) return nothingToDo();
  // An id with blanks around it is refused and not trimmed, so " a" does not silently select "a".
  if (spaceId.isEmpty() || spaceId.size() > kMaxSpaceIdLength || spaceId != spaceId.trimmed()) {
    throw AccountSpaceArgumentError("Space", "is invalid");
  }
  // The id must be in the list of the view now held. This runs before the request is made, so an
  // unknown id throws to the caller and leaves the state untouched.
  const auto &spaces = state_.view->accessibleSpaces();
  if (std::none_of(spaces.begin(), spaces.end(), [&](const auto &space) { return space.id == spaceId; })) {
    throw AccountSpaceArgumentError("Space", "is not accessible");
  }
  return run(RunRequest{QString::fromUtf8(messages::kSelectSpaceFailed),
                        [this, spaceId]() -> QCoro::Task<AccountSpaceState> {
                          QPointer<AccountSpaceController> self(this);
                          // The old Space stays in the state until the port returns the new view.
                          // If the switch fails, the error state still shows the old one.
                          AccountSpaceView view = co_await port_.selectSpace(spaceId);
                          if (!self) co_return AccountSpaceState{};
                          co_return co_await readyWith(std::move(view), QString::fromUtf8(messages::kSpaceSwitched),
                                                       true);
                        },
                        RequestKey{QStringLiteral("selectSpace"), {spaceId}},
                        AccountSpacePhase::switchingSpace,
                        {}});
}

}  // namespace qf
