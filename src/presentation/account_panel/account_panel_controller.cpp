/*
 * Checks typed text, loads the panel's side data and turns user actions into account controller
 * calls. Account changes arrive in followAccount(), which starts the owner's loads; a load awaits
 * its callback and publishes through setState(), where state_ is replaced and stateChanged() goes
 * out. Simple actions test their conditions and start a task on the account controller. Those that
 * ask first take modal_, await a dialog, free the slot and act on a yes, with the camera removals
 * and storage repairs testing the account again before they do.
 */
#include "presentation/account_panel/account_panel_controller.h"

#include "core/safe_display_text.h"
#include "platform/time_zones/system_time_zones.h"

#include <QPointer>

#include <algorithm>

namespace qf {
namespace {

// A limit on encoded bytes, not on characters: 64 two-byte letters make 128 and fit, while 43
// three-byte characters make 129 and do not. The messages below spell the number out, so a change
// here has to be made there too.
constexpr int kMaxPanelTextBytes = 128;

// What start() returns is dropped, so the callers here never learn how the work ends. A started
// coroutine has to handle its own errors and show its outcome through the state; for plain account
// calls quietly() does the catching.
template <typename Start>
void startPanelWork(Start start) {
  SharedOperation<>::start(std::move(start));
}

// Runs an account controller operation that never fails but for invalid input, which the panel
// already refused.
QCoro::Task<> quietly(QCoro::Task<> task) {
  // The task is taken by value, so it lives in this coroutine's frame until it ends.
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

// A camera removal still waiting for recovery blocks new confirmed camera actions. The view is
// tested before it is read, so a true result also lets the caller use state.view without testing
// it again.
bool confirmable(const AccountSpaceState &state) {
  return !state.isBusy() && !state.cameraRevocationRecovery && state.view && state.view->isOwner();
}

}  // namespace

// A returned text is the refusal and an empty optional means valid, so callers treat a true result
// as an error. Only the trimmed text counts: three spaces are reported as missing, and blanks
// around a name do not use up its bytes.
std::optional<QString> accountFieldError(const QString &text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return QStringLiteral("This field is required.");
  if (!isSafeDisplayText(trimmed, kMaxPanelTextBytes)) {
    return QStringLiteral("Use 128 UTF-8 bytes or fewer and no hidden text controls.");
  }
  // A name in a script this machine's fonts lack is still the person's own: it is taken as typed and
  // drawn as far as the fonts go.
  return std::nullopt;
}

// The tests run from general to exact and the first failure is the one reported: presence and
// length, then the form of the name, then this system's database. An empty field therefore gets
// the plain "required" text and not the one about IANA names.
std::optional<QString> accountTimeZoneError(const QString &text) {
  if (std::optional<QString> error = accountFieldError(text)) return error;
  const QString zone = text.trimmed();
  if (!isSafeIanaTimeZoneName(zone)) return QStringLiteral("Enter an IANA name such as Asia/Jerusalem or Etc/UTC.");
  // Well formed is not enough: a misspelt zone would reach every member and every schedule.
  if (!isSystemTimeZoneName(zone)) {
    return QStringLiteral(
        "This system's time zone database has no zone of that name. Check its spelling and "
        "capitals, for example Europe/London or Etc/UTC.");
  }
  return std::nullopt;
}

// Differs from accountFieldError() in the wording for an empty name and in the third argument of
// the text check. enrollThisInstallation() calls it again as a gate, so the form and the action
// refuse the same names.
std::optional<QString> requiredCameraNameError(const QString &text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return QStringLiteral("Enter a camera name.");
  if (!isSafeDisplayText(trimmed, kMaxPanelTextBytes, kMaxPanelTextBytes)) {
    return QStringLiteral("Use 128 UTF-8 bytes or fewer and no hidden text controls.");
  }
  return std::nullopt;
}

// Takes the records by value and sorts that copy, so a caller can move its list in and the list it
// was copied from keeps its order.
std::vector<ControlPlaneAccountDeviceRecord> orderedDeviceInventory(
    std::vector<ControlPlaneAccountDeviceRecord> records) {
  // Each test decides only when the two records differ in it, which keeps this a valid strict
  // ordering. With the current device created on day 1, an active one on day 5 and a revoked one
  // on day 9, the result is day 1, day 5, day 9: the newest date does not lift a revoked device.
  // Records equal in all three keep the order they came in.
  std::stable_sort(records.begin(), records.end(), [](const auto &left, const auto &right) {
    if (left.isCurrent() != right.isCurrent()) return left.isCurrent();
    if (left.isRevoked() != right.isRevoked()) return !left.isRevoked();
    return left.createdAt() > right.createdAt();
  });
  return records;
}

// Both halves are needed. With one active non-camera device, one revoked device and one camera the
// count is 1, and only the first of them gives true. With two active non-camera devices the count
// is 2 and no record does; an empty inventory gives false.
bool isLastActiveInteractiveDevice(const std::vector<ControlPlaneAccountDeviceRecord> &inventory,
                                   const ControlPlaneAccountDeviceRecord &record) {
  const auto interactive = [](const ControlPlaneAccountDeviceRecord &device) {
    return !device.isRevoked() && device.kind() != ControlPlaneAccountDeviceKind::camera;
  };
  const auto count = std::count_if(inventory.begin(), inventory.end(), interactive);
  return count == 1 && interactive(record);
}

AccountPanelController::AccountPanelController(AccountSpaceController &account, AccountPanelActions actions,
                                               AccountPanelDialogs dialogs, QObject *parent)
    : QObject(parent), account_(account), actions_(std::move(actions)), dialogs_(std::move(dialogs)) {
  // Connected before the first followAccount() call, so a later account change is not missed. The
  // direct call below is still needed, since an account that is connected already may send no
  // further signal.
  connect(&account_, &AccountSpaceController::stateChanged, this, &AccountPanelController::followAccount);
  // The saved-transfer check does not wait for a connected account, unlike the two loads that
  // followAccount() starts.
  loadTransferRecovery();
  followAccount();
}

AccountPanelController::~AccountPanelController() { dispose(); }

// May be called more than once; the destructor calls it again. Setting the flag first also stops
// coroutines that are still waiting: they test it when they resume, or their setState() call does
// nothing.
void AccountPanelController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  disconnect(&account_, nullptr, this, nullptr);
}

// Replaces the state as a whole. Callers copy state_, change their own fields and hand the copy
// back, so the copy must be taken after the last co_await; an older one would undo what other work
// published meanwhile. Listeners run inside this call.
void AccountPanelController::setState(AccountPanelState state) {
  if (disposed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

// True implies that account_.state().view is set, which the camera actions rely on when they read
// the view right after this test.
bool AccountPanelController::ownerReady() const { return confirmable(account_.state()); }

// The connected view and its owner sections load their data when they first appear, and again when
// they appear anew.
void AccountPanelController::followAccount() {
  if (disposed_) return;
  const AccountSpaceState &account = account_.state();
  const bool connected = account.view.has_value();
  const bool devices = connected && account.view->ownsHomeSpace();
  // Compares the present view with the one seen last, so repeated account signals do not load
  // again. From no view to one that owns its home Space, both loads start; the next signal with
  // the same view starts neither; once the view has gone and come back, both start again.
  if (connected && !connectedShown_ && devices) loadPendingEnrollment();
  if (devices && !devicesShown_) loadInventory();
  // Stored only after the comparisons above, which need the previous values.
  connectedShown_ = connected;
  devicesShown_ = devices;
}

// --- Loads ---

void AccountPanelController::loadTransferRecovery() {
  if (disposed_ || !actions_.loadTrustedTransferRecoveryState) return;
  // Each load takes a new number and only the newest may publish. If load 1 is still waiting when
  // load 2 starts, the counter stands at 2 and the answer to load 1 is dropped on arrival, however
  // late it comes.
  const quint64 request = ++transferRequest_;
  AccountPanelState next = state_;
  next.transferRecoveryLoad = AccountPanelLoad::loading;
  setState(std::move(next));
  QPointer<AccountPanelController> self(this);
  startPanelWork([self, request] { return self->runTransferRecoveryLoad(request); });
}

QCoro::Task<> AccountPanelController::runTransferRecoveryLoad(quint64 request) {
  // This object may be destroyed while the callback is awaited, and the coroutine then resumes
  // with a dangling `this`. The guarded pointer lives in the coroutine's frame and has to be
  // tested before any member is touched. The other coroutines of this class follow the same rule.
  QPointer<AccountPanelController> self(this);
  std::optional<AccountDeviceTransferDestinationRecoveryState> loaded;
  try {
    loaded = co_await actions_.loadTrustedTransferRecoveryState();
  } catch (...) {
  }
  // Nothing tests disposed_ here, because setState() drops the result of a disposed panel.
  if (!self || request != transferRequest_) co_return;
  AccountPanelState next = state_;
  // An empty optional means that the callback threw. The value then falls back to none, so readers
  // must look at the load field to tell a failed check from one that found nothing.
  next.transferRecoveryLoad = loaded ? AccountPanelLoad::loaded : AccountPanelLoad::failed;
  next.transferRecovery = loaded.value_or(AccountDeviceTransferDestinationRecoveryState::none);
  setState(std::move(next));
}

void AccountPanelController::loadPendingEnrollment() {
  if (disposed_ || !actions_.hasPendingRemoteCameraEnrollmentRecovery) return;
  const quint64 request = ++pendingRequest_;
  AccountPanelState next = state_;
  next.pendingEnrollmentLoad = AccountPanelLoad::loading;
  setState(std::move(next));
  QPointer<AccountPanelController> self(this);
  startPanelWork([self, request] { return self->runPendingEnrollmentLoad(request); });
}

QCoro::Task<> AccountPanelController::runPendingEnrollmentLoad(quint64 request) {
  QPointer<AccountPanelController> self(this);
  // Three outcomes are kept apart: true and false are answers, while empty means the check failed.
  // A plain bool would show a failed check as nothing pending.
  std::optional<bool> pending;
  try {
    pending = co_await actions_.hasPendingRemoteCameraEnrollmentRecovery();
  } catch (...) {
  }
  if (!self || request != pendingRequest_) co_return;
  AccountPanelState next = state_;
  next.pendingEnrollmentLoad = pending ? AccountPanelLoad::loaded : AccountPanelLoad::failed;
  next.pendingRemoteEnrollment = pending.value_or(false);
  setState(std::move(next));
}

void AccountPanelController::loadInventory() {
  if (disposed_ || !actions_.loadDeviceInventory) return;
  const quint64 request = ++inventoryRequest_;
  // Only the load field changes, so the previous list stays in the state while the new one is on
  // its way.
  AccountPanelState next = state_;
  next.inventoryLoad = AccountPanelLoad::loading;
  setState(std::move(next));
  QPointer<AccountPanelController> self(this);
  startPanelWork([self, request] { return self->runInventoryLoad(request); });
}

QCoro::Task<> AccountPanelController::runInventoryLoad(quint64 request) {
  QPointer<AccountPanelController> self(this);
  std::optional<std::vector<ControlPlaneAccountDeviceRecord>> inventory;
  try {
    inventory = co_await actions_.loadDeviceInventory();
  } catch (...) {
  }
  if (!self || request != inventoryRequest_) co_return;
  AccountPanelState next = state_;
  next.inventoryLoad = inventory ? AccountPanelLoad::loaded : AccountPanelLoad::failed;
  // A failed load empties the list instead of leaving the old one, so stale devices are not
  // offered for revocation.
  next.inventory =
      inventory ? orderedDeviceInventory(std::move(*inventory)) : std::vector<ControlPlaneAccountDeviceRecord>{};
  setState(std::move(next));
}

// --- The account ---

void AccountPanelController::refreshAccount() {
  if (disposed_ || account_.state().isBusy()) return;
  // The work holds the account controller and not this panel, so it does not depend on the panel
  // staying open.
  QPointer<AccountSpaceController> account = &account_;
  // Refresh while connected and working; retry from error, disconnected and the create phases.
  const AccountSpacePhase phase = account_.state().phase;
  // Every phase other than these two goes to refresh().
  const bool retry = phase == AccountSpacePhase::error || phase == AccountSpacePhase::disconnected;
  startPanelWork([account, retry] { return quietly(retry ? account->retry() : account->refresh()); });
}

void AccountPanelController::resumeAccount() {
  if (disposed_ || account_.state().isBusy()) return;
  QPointer<AccountSpaceController> account = &account_;
  startPanelWork([account] { return quietly(account->retry()); });
}

void AccountPanelController::createPrivateSpace(const QString &displayName, const QString &spaceName,
                                                const QString &timeZone) {
  if (disposed_ || account_.state().isBusy() || !account_.isConfigured()) return;
  // The texts are checked again although the form has done so. A refusal here is silent, since
  // showing the message is the form's part.
  if (accountFieldError(displayName) || accountFieldError(spaceName) || accountTimeZoneError(timeZone)) return;
  QPointer<AccountSpaceController> account = &account_;
  // The copies are captured by value, because the caller's references need not outlive this call.
  const QString display = displayName.trimmed();
  const QString space = spaceName.trimmed();
  const QString zone = timeZone.trimmed();
  startPanelWork([account, display, space, zone] { return quietly(account->createOwner(display, space, zone)); });
}

void AccountPanelController::selectSpace(const QString &spaceId) {
  const AccountSpaceState &account = account_.state();
  // Choosing the Space that is already selected does nothing.
  if (disposed_ || account.isBusy() || !account.view || account.view->spaceId() == spaceId) return;
  QPointer<AccountSpaceController> controller = &account_;
  startPanelWork([controller, spaceId] { return quietly(controller->selectSpace(spaceId)); });
}

void AccountPanelController::enrollThisInstallation(const QString &cameraName) {
  if (disposed_ || account_.state().isBusy() || requiredCameraNameError(cameraName)) return;
  QPointer<AccountSpaceController> account = &account_;
  const QString name = cameraName.trimmed();
  startPanelWork([account, name] { return quietly(account->enrollThisInstallationAsCamera(name)); });
}

void AccountPanelController::retryCameraRevocation() {
  // ownerReady() is no use here: it is false for as long as a camera removal waits for recovery,
  // which is when this retry is wanted.
  if (disposed_ || account_.state().isBusy()) return;
  QPointer<AccountSpaceController> account = &account_;
  startPanelWork([account] { return quietly(account->retryCameraRevocation()); });
}

void AccountPanelController::cancelLocalCameraDecommission() {
  if (disposed_ || account_.state().isBusy()) return;
  QPointer<AccountSpaceController> account = &account_;
  startPanelWork([account] { return quietly(account->abandonUnconfirmedLocalCameraDecommission()); });
}

void AccountPanelController::cancelCameraRevocation() {
  if (disposed_ || account_.state().isBusy()) return;
  QPointer<AccountSpaceController> account = &account_;
  startPanelWork([account] { return quietly(account->abandonUnconfirmedCameraRevocation()); });
}

void AccountPanelController::abandonOwnerBootstrap() {
  // Without the dialog callback the action does nothing, so a missing confirmation never counts as
  // a yes.
  if (disposed_ || modal_.isHeld() || account_.state().isBusy() || !dialogs_.abandonOwnerBootstrap) return;
  QPointer<AccountPanelController> self(this);
  startPanelWork([self] { return self->runAbandonOwnerBootstrap(); });
}

QCoro::Task<> AccountPanelController::runAbandonOwnerBootstrap() {
  QPointer<AccountPanelController> self(this);
  // Held until the answer is in, and freed on every path: a dialog that fails to open frees it too.
  std::optional<ModalSlot::Hold> modal = modal_.take();
  if (!modal) co_return;
  const bool confirmed = co_await dialogs_.abandonOwnerBootstrap();
  if (!self || disposed_) co_return;
  // Freed before the account work, so that other confirmations need not wait for it.
  modal.reset();
  if (confirmed) co_await quietly(account_.abandonUnverifiedOwnerBootstrapAttempt());
}

void AccountPanelController::decommissionThisInstallation(const AccountSpaceCameraView &camera) {
  if (disposed_ || modal_.isHeld() || !ownerReady() || !camera.isThisInstallation ||
      !dialogs_.decommissionThisInstallation) {
    return;
  }
  QPointer<AccountPanelController> self(this);
  // The camera is copied into the work, since the dialog can outlast the list that the caller's
  // reference points into.
  startPanelWork([self, camera] { return self->runDecommission(camera); });
}

QCoro::Task<> AccountPanelController::runDecommission(AccountSpaceCameraView camera) {
  QPointer<AccountPanelController> self(this);
  // Held until the answer is in, and freed on every path: a dialog that fails to open frees it too.
  std::optional<ModalSlot::Hold> modal = modal_.take();
  if (!modal) co_return;
  const bool confirmed = co_await dialogs_.decommissionThisInstallation(camera.name);
  if (!self || disposed_) co_return;
  modal.reset();
  // The state may have changed while the dialog was open: pick the camera afresh.
  if (!confirmed || !ownerReady()) co_return;
  std::vector<AccountSpaceCameraView> same;
  // The view can be read directly because ownerReady() has just been true and nothing is awaited
  // in between. Id, revision and name must all match what the user was asked about: if the
  // revision went from 3 to 4 while the dialog was open, nothing matches and nothing is removed.
  for (const AccountSpaceCameraView &listed : account_.state().view->cameras()) {
    if (listed.id == camera.id && listed.revision == camera.revision && listed.name == camera.name &&
        listed.isThisInstallation) {
      same.push_back(listed);
    }
  }
  // Anything but exactly one match does nothing, so a duplicate entry is refused as well as a
  // missing one. The record is a copy in this frame and stays valid if the account replaces its
  // view during the work.
  if (same.size() == 1) co_await quietly(account_.decommissionThisInstallationCamera(same.front()));
}

void AccountPanelController::revokeCamera(const AccountSpaceCameraView &camera) {
  // The view is read only after ownerReady(), so the order of these tests matters. This
  // installation's own camera is refused here and goes through decommissionThisInstallation().
  if (disposed_ || modal_.isHeld() || !ownerReady() || !account_.state().view->localCameraRecordReadable() ||
      camera.isThisInstallation || !dialogs_.revokeCamera) {
    return;
  }
  QPointer<AccountPanelController> self(this);
  startPanelWork([self, camera] { return self->runRevokeCamera(camera); });
}

QCoro::Task<> AccountPanelController::runRevokeCamera(AccountSpaceCameraView camera) {
  QPointer<AccountPanelController> self(this);
  // Held until the answer is in, and freed on every path: a dialog that fails to open frees it too.
  std::optional<ModalSlot::Hold> modal = modal_.take();
  if (!modal) co_return;
  const bool confirmed = co_await dialogs_.revokeCamera(camera.name);
  if (!self || disposed_) co_return;
  modal.reset();
  // The local camera record has to be readable still, as it tells this installation's camera from
  // the others.
  if (!confirmed || !ownerReady() || !account_.state().view->localCameraRecordReadable()) co_return;
  std::vector<AccountSpaceCameraView> same;
  for (const AccountSpaceCameraView &listed : account_.state().view->cameras()) {
    if (listed.id == camera.id && listed.revision == camera.revision && listed.name == camera.name &&
        !listed.isThisInstallation) {
      same.push_back(listed);
    }
  }
  if (same.size() == 1) co_await quietly(account_.revokeRemoteCamera(same.front()));
}

void AccountPanelController::discardCloudMediaKey() {
  const AccountSpaceState &account = account_.state();
  // Spelled out instead of using ownerReady(), which would also refuse while a camera removal
  // waits for recovery. This repair stays possible then.
  if (disposed_ || modal_.isHeld() || account.isBusy() || !account.view || !account.view->isOwner() ||
      !account.protectedStorageRepair || !account.protectedStorageRepair->cloudMediaIdentity ||
      !dialogs_.discardCloudMediaKey) {
    return;
  }
  QPointer<AccountPanelController> self(this);
  startPanelWork([self] { return self->runDiscardCloudMediaKey(); });
}

QCoro::Task<> AccountPanelController::runDiscardCloudMediaKey() {
  QPointer<AccountPanelController> self(this);
  // Held until the answer is in, and freed on every path: a dialog that fails to open frees it too.
  std::optional<ModalSlot::Hold> modal = modal_.take();
  if (!modal) co_return;
  const bool confirmed = co_await dialogs_.discardCloudMediaKey();
  if (!self || disposed_) co_return;
  modal.reset();
  const AccountSpaceState &account = account_.state();
  // The same conditions as before the dialog, read anew: the damage may have been repaired or
  // ownership lost while it was open, and the yes then applies to nothing.
  if (!confirmed || account.isBusy() || !account.view || !account.view->isOwner() || !account.protectedStorageRepair ||
      !account.protectedStorageRepair->cloudMediaIdentity) {
    co_return;
  }
  co_await quietly(account_.discardCorruptCloudMediaIdentity());
}

void AccountPanelController::discardCameraRemovalJournals() {
  const AccountSpaceState &account = account_.state();
  // Asks for the journal damage in particular; a repair that concerns only the cloud media key
  // does not open this dialog.
  if (disposed_ || modal_.isHeld() || account.isBusy() || !account.view || !account.view->isOwner() ||
      !account.protectedStorageRepair || !account.protectedStorageRepair->cameraRevocationJournal() ||
      !dialogs_.discardCameraRemovalJournals) {
    return;
  }
  QPointer<AccountPanelController> self(this);
  startPanelWork([self] { return self->runDiscardCameraRemovalJournals(); });
}

QCoro::Task<> AccountPanelController::runDiscardCameraRemovalJournals() {
  QPointer<AccountPanelController> self(this);
  // Held until the answer is in, and freed on every path: a dialog that fails to open frees it too.
  std::optional<ModalSlot::Hold> modal = modal_.take();
  if (!modal) co_return;
  const bool confirmed = co_await dialogs_.discardCameraRemovalJournals();
  if (!self || disposed_) co_return;
  modal.reset();
  const AccountSpaceState &account = account_.state();
  if (!confirmed || account.isBusy() || !account.view || !account.view->isOwner() || !account.protectedStorageRepair ||
      !account.protectedStorageRepair->cameraRevocationJournal()) {
    co_return;
  }
  co_await quietly(account_.discardCorruptCameraRevocationJournals());
}

}  // namespace qf
