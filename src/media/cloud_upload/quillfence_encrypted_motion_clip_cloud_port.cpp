/*
 * Runs each port call as a coroutine over one shared State. A typical operation loads the
 * principal (enrollment plus device identity), obtains the Context for that enrollment's scope,
 * and then works through the context's journal and coordinator. A Context belongs to one space,
 * camera and revision, and a readiness check replaces it when the enrollment has moved on. What an
 * upload leaves open is kept as a Settlement until its transport and source are released. Because
 * the state can change at any co_await, operations check again that the port is open after
 * suspending. Closing refuses new work first, then drains what is running, and cleans up last.
 */
#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port.h"

#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port_parts.h"

namespace qf {

namespace detail::cloud_port {

QCoro::Task<std::optional<Principal>> loadPrincipal(StatePtr state) {
  auto loadingEnrollment = state->enrollments->load();
  std::optional<CameraEnrollment> enrollment = co_await std::move(loadingEnrollment);
  auto loadingIdentity = state->cameraIdentities->loadExisting();
  std::optional<CameraDeviceIdentity> identity = co_await std::move(loadingIdentity);
  // Half a principal counts as none. readinessRun then reports none(), while requireActiveContext
  // and repairRun fail.
  if (!enrollment || !identity) co_return std::nullopt;
  // A mismatch is an error and not "not enrolled". Returning nullopt here would make readinessRun
  // reconcile the ciphertext cache against an empty keep set.
  if (!constantTimeBytesEqual(enrollment->deviceFingerprintSha256(), identity->fingerprintSha256())) {
    failState("The camera cloud identity scope is unavailable.");
  }
  co_return Principal{*enrollment, *identity};
}

ContextPtr createContext(State &state, const CameraEnrollment &enrollment) {
  requireOpen(state);
  auto context = std::make_shared<Context>();
  context->spaceId = enrollment.spaceId();
  context->cameraId = enrollment.cameraId();
  context->cameraRevision = enrollment.cameraRevision();
  // The order matters: the journal is built on the vault and the coordinator on the journal, each
  // by dereferencing the pointer set just before.
  context->identities = std::make_unique<CloudMediaIdentityVault>(*state.store);
  context->journal = std::make_unique<CloudEventBindingJournal>(
      *state.store, *context->identities,
      CloudEventJournalScope(enrollment.spaceId(), enrollment.cameraId(), enrollment.cameraRevision()), state.hpke);
  context->coordinator = std::make_unique<ControlPlaneEncryptedEventUploadCoordinator>(
      state.clientFactory, *context->journal, state.container, state.hpke, state.origin);
  // Published last, so a constructor that throws leaves state.context untouched. Nothing suspends
  // between obtainContext finding no context and this line, so two callers on the UI thread cannot
  // each create one.
  state.context = context;
  return context;
}

// Collects the handles to keep and passes them to the cache callback. With rows A and B, active
// handle B and an unsettled C, the set is {A, B, C}. A caller that already has the journal's rows
// passes them in to save a second listing.
QCoro::Task<> reconcileFor(StatePtr state, ContextPtr context,
                           std::optional<std::vector<CloudEventRecoverableUpload>> listed) {
  if (!listed) {
    auto listing = context->journal->listRecoverable();
    listed = co_await std::move(listing);
  }
  QSet<QString> keep;
  for (const CloudEventRecoverableUpload &row : *listed) keep.insert(row.handle.value());
  if (state->activeHandle) keep.insert(*state->activeHandle);
  // A settlement counts while it still holds a source or an unsettled transport. Once both are
  // released, its handle stays in the set only if a row or the active handle names it.
  if (const SettlementPtr settlement = state->settlement;
      settlement && (settlement->source || !settlement->transportSettled)) {
    keep.insert(settlement->handle.value());
  }
  auto reconciling = state->reconcileCiphertextCache(keep);
  co_await std::move(reconciling);
}

// Releases what an upload attempt still holds: its transport, then its plaintext source.
QCoro::Task<> settleRun(StatePtr state, SettlementPtr settlement) {
  // A failure is noted and not thrown at once, so a transport that cannot be cancelled does not
  // keep the source from being closed. Progress is stored in the settlement: if the cancel
  // succeeds and close() throws, the next attempt skips the cancel and repeats only the close.
  bool failed = false;
  if (!settlement->transportSettled) {
    try {
      auto cancelling = settlement->context->coordinator->cancelActiveTransport();
      co_await std::move(cancelling);
      settlement->transportSettled = true;
    } catch (...) {
      failed = true;
    }
  }
  if (settlement->source) {
    try {
      auto closing = settlement->source->close();
      co_await std::move(closing);
      settlement->source.reset();
    } catch (...) {
      failed = true;
    }
  }
  if (failed) failState("Encrypted motion source cleanup remains unsettled.");
}

// Callers that arrive while a settle is running join it and share its result, so the same source
// is not closed twice in parallel.
QCoro::Task<> settle(StatePtr state, SettlementPtr settlement) {
  // A settle that finishes at once forgets itself before run() returns: keep our own copy.
  std::optional<SharedOperation<>> running = settlement->settling;
  if (!running) {
    SharedOperation<> operation;
    running = operation;
    // The operation and its serial must be in place before run(). The completion callback can fire
    // inside run(), and setting them afterwards would leave a finished operation behind for later
    // callers to join.
    settlement->settling = operation;
    std::weak_ptr<Settlement> weak = settlement;
    const quint64 serial = ++state->serial;
    settlement->settlingSerial = serial;
    operation.run([state, settlement]() { return settleRun(state, settlement); },
                  [weak, serial](bool) {
                    auto held = weak.lock();
                    // The serial ties the callback to its own run. If run 7 reports after run 8
                    // has taken the slot, the numbers differ and run 8 stays.
                    if (held && held->settlingSerial == serial) held->settling.reset();
                  });
  }
  auto waiting = running->result();
  co_await std::move(waiting);
}

void requireSettledUpload(const State &state) {
  const SettlementPtr settlement = state.settlement;
  // An upload in progress may rightly hold a source or a transport, so it passes. What fails is a
  // leftover with no upload running that would still release it.
  if (!settlement || (!settlement->source && settlement->transportSettled) || state.activeUpload) return;
  failState("Encrypted motion upload cleanup remains unsettled.");
}

// Retires a context in steps: stop the transport, wait for the work that uses it, reconcile the
// cache, close the coordinator, settle leftovers, then drop it. Errors up to the end of the
// waiting are ignored, since all that matters there is that the work has ended. From the reconcile
// on they propagate, and state->context still holds the old context, so a later call can try
// again.
QCoro::Task<> replaceContextRun(StatePtr state, ContextPtr old) {
  ++state->generation;
  try {
    auto cancelling = old->coordinator->cancelActiveTransport();
    co_await std::move(cancelling);
  } catch (...) {
  }
  if (state->activeUpload) {
    try {
      auto waiting = state->activeUpload->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  if (state->activeRecovery) {
    try {
      auto waiting = state->activeRecovery->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  auto reconciling = reconcileFor(state, old);
  co_await std::move(reconciling);
  auto closing = old->coordinator->close();
  co_await std::move(closing);
  if (SettlementPtr settlement = state->settlement) {
    auto settling = settle(state, settlement);
    co_await std::move(settling);
  }
  state->settlement.reset();
  // Dropped only if it is still the context this run was started for.
  if (state->context == old) state->context.reset();
}

// All three parts must match. The same space and camera at revision 4 is a different scope from
// revision 3.
bool sameScope(const Context &context, const CameraEnrollment &enrollment) {
  return context.spaceId == enrollment.spaceId() && context.cameraId == enrollment.cameraId() &&
         context.cameraRevision == enrollment.cameraRevision();
}

// Returns the context for the enrollment's scope, creating it if there is none. The loop starts
// over after each wait, because by then the port may be closing or another caller may have
// installed a context. A failed replacement throws out of the wait and ends the loop.
QCoro::Task<ContextPtr> obtainContext(StatePtr state, CameraEnrollment enrollment, bool replace,
                                      bool waitForReplacement = true) {
  for (;;) {
    requireOpen(*state);
    if (state->contextReplacement) {
      // replaceContextRun waits for the active upload and the active recovery. Work that it waits
      // for must not wait for it in turn, or neither would finish, so such a caller passes false
      // and gets this exception.
      if (!waitForReplacement) throw ReplacementUnderway{};
      auto waiting = state->contextReplacement->result();
      co_await std::move(waiting);
      continue;
    }
    if (!state->context) co_return createContext(*state, enrollment);
    if (sameScope(*state->context, enrollment)) {
      ContextPtr current = state->context;
      co_return current;
    }
    if (!replace) failState("The camera cloud scope changed unexpectedly.");
    SharedOperation<> replacement;
    // Stored before run() so that other callers find the replacement and wait for it instead of
    // starting a second one, and so that a callback firing inside run() has something to clear.
    state->contextReplacement = replacement;
    const quint64 serial = ++state->serial;
    state->contextReplacementSerial = serial;
    std::weak_ptr<State> weak = state;
    replacement.run([state, old = state->context]() { return replaceContextRun(state, old); },
                    [weak, serial](bool) {
                      auto held = weak.lock();
                      if (held && held->contextReplacement && held->contextReplacementSerial == serial) {
                        held->contextReplacement.reset();
                      }
                    });
    auto waiting = replacement.result();
    co_await std::move(waiting);
  }
}

// Passes replace as false, so an operation fails when the scope has changed under it. Swapping the
// context is left to readinessRun, which passes true.
QCoro::Task<ActiveContext> requireActiveContext(StatePtr state, bool waitForReplacement) {
  requireOpen(*state);
  auto loading = loadPrincipal(state);
  std::optional<Principal> principal = co_await std::move(loading);
  requireOpen(*state);
  if (!principal) failState("An enrolled camera identity is required.");
  auto obtaining = obtainContext(state, principal->enrollment, false, waitForReplacement);
  ContextPtr context = co_await std::move(obtaining);
  co_return ActiveContext{context, principal->enrollment, principal->identity};
}

// A binding carries no scope, so the journal's handle is rebuilt from the binding's handle, digest
// and time together with the scope of the given context.
CloudEventBindingHandle journalHandle(const Context &context, const EncryptedMotionClipEventBinding &binding) {
  return CloudEventBindingHandle(binding.handle(), context.spaceId, context.cameraId, context.cameraRevision,
                                 binding.eventKeyDigestSha256(), binding.occurredAtUtc());
}

void requireEligible(const Context &context, const EncryptedMotionClipEventBinding &binding,
                     const MediaLibraryItem &item) {
  if (!isCloudEligibleMotionClip(
          item, MotionClipCloudBinding{context.cameraId, context.cameraRevision, binding.occurredAtUtc()})) {
    throw std::invalid_argument("invalid encrypted motion clip binding");
  }
}

QCoro::Task<EncryptedMotionClipCloudReadiness> readinessRun(StatePtr state) {
  requireOpen(*state);
  if (!state->activeUpload) requireSettledUpload(*state);
  auto loading = loadPrincipal(state);
  std::optional<Principal> principal = co_await std::move(loading);
  requireOpen(*state);
  if (!principal) {
    // With no principal there is no context and no journal to list, so the keep set is empty.
    auto emptying = state->reconcileCiphertextCache({});
    co_await std::move(emptying);
    requireOpen(*state);
    co_return EncryptedMotionClipCloudReadiness::none();
  }
  auto obtaining = obtainContext(state, principal->enrollment, true);
  ContextPtr context = co_await std::move(obtaining);
  auto listing = context->journal->listRecoverable();
  const std::vector<CloudEventRecoverableUpload> rows = co_await std::move(listing);
  requireOpen(*state);
  // The rows listed above serve both the cache and the counts below, so the two describe the same
  // moment.
  auto reconciling = reconcileFor(state, context, rows);
  co_await std::move(reconciling);
  requireOpen(*state);
  int registered = 0;
  bool available = false;
  try {
    auto asking = context->coordinator->recipientReadiness(principal->enrollment.deviceKeyId(), principal->identity);
    const ControlPlaneRecipientReadiness readiness = co_await std::move(asking);
    registered = static_cast<int>(readiness.registeredRecipientCount());
    available = readiness.recipientSetAvailable();
  } catch (const ControlPlaneEncryptedEventApiException &failure) {
    // This one answer is a state and not a failure: registered stays 0 and available stays false,
    // so the result is not ready but still carries the pending counts. Other API failures go to
    // the caller.
    if (failure.code() != "recipient_set_unavailable" || failure.statusCode() != 409) throw;
  }
  requireOpen(*state);
  // Confirmed rows are those with a server asset id, a subset of all rows. Three rows of which two
  // have an id give 3 recoverable and 2 confirmed.
  const int confirmed = static_cast<int>(std::count_if(
      rows.begin(), rows.end(), [](const CloudEventRecoverableUpload &row) { return row.serverAssetId.has_value(); }));
  co_return EncryptedMotionClipCloudReadiness(true, available, registered, static_cast<int>(rows.size()), confirmed);
}

QCoro::Task<EncryptedMotionClipEventBinding> prepareRun(StatePtr state, QDateTime occurredAtUtc) {
  requireSettledUpload(*state);
  auto requiring = requireActiveContext(state);
  ActiveContext active = co_await std::move(requiring);
  // The binding accepts only a UTC time, so the journal and the returned binding both get the
  // converted one: 14:30 at +02:00 becomes 12:30 UTC.
  auto preparing = active.context->journal->prepare(occurredAtUtc.toUTC());
  const CloudEventBindingHandle handle = co_await std::move(preparing);
  // Closing may have begun while the journal was preparing the record. The caller will not receive
  // this handle and could not abandon it, so the record is removed here. A failed removal is
  // ignored, because the call fails either way.
  if (state->closing) {
    try {
      auto removing = active.context->journal->remove(handle);
      co_await std::move(removing);
    } catch (...) {
    }
    failState("Encrypted motion sharing is closed.");
  }
  co_return EncryptedMotionClipEventBinding(handle.value(), occurredAtUtc.toUTC(), handle.eventKeyDigestSha256());
}

QCoro::Task<> recordAlertRun(StatePtr state, EncryptedMotionClipEventBinding binding,
                             EncryptedMotionClipAlertPublication publication) {
  auto requiring = requireActiveContext(state);
  ActiveContext active = co_await std::move(requiring);
  const CloudEventBindingHandle handle = journalHandle(*active.context, binding);
  // The handle carries the context's scope and the binding's time, while the scope and time passed
  // beside it come from the publication. Filling them from the context instead would hide a
  // difference between the two.
  auto recording = active.context->journal->recordAlertPublished(
      handle, publication.alertId(),
      CloudEventJournalScope(publication.spaceId(), publication.cameraId(), publication.cameraRevision()),
      publication.occurredAtUtc());
  co_await std::move(recording);
}

QCoro::Task<> recordClipRun(StatePtr state, EncryptedMotionClipEventBinding binding, MediaLibraryItem item) {
  auto requiring = requireActiveContext(state);
  ActiveContext active = co_await std::move(requiring);
  // The reference stays valid across the co_await below because `active` lives in the coroutine
  // frame and shares ownership of the context.
  const Context &context = *active.context;
  const CloudEventBindingHandle handle = journalHandle(context, binding);
  // Checked before the journal is written, so an ineligible clip leaves no record of itself.
  requireEligible(context, binding, item);
  QString digest;
  try {
    digest = MediaLibraryConstraints::sha256HexToCanonicalBase64Url(item.sha256Digest());
  } catch (const std::invalid_argument &) {
    // Keeps the exception type but names the clip's digest as the cause, in place of the
    // converter's own message.
    throw std::invalid_argument("invalid local media digest");
  }
  auto recording = context.journal->recordLocalClip(
      handle, item.id(), item.byteLength(), digest,
      CloudEventJournalScope(context.spaceId, context.cameraId, context.cameraRevision), binding.occurredAtUtc());
  co_await std::move(recording);
}

QCoro::Task<> abandonRun(StatePtr state, ContextPtr context, EncryptedMotionClipEventBinding binding) {
  try {
    auto removing = context->journal->remove(journalHandle(*context, binding));
    co_await std::move(removing);
  } catch (const CloudEventJournalException &failure) {
    // A binding that is already gone counts as abandoned, so calling this twice for the same
    // binding succeeds both times.
    if (failure.failure() != CloudEventJournalFailure::bindingNotFound) throw;
  }
}

// The journal is one keychain value for every camera scope, so the repair needs no context: a journal
// of this camera's scope repairs it even when a scope change left the current context behind.
QCoro::Task<> repairRun(StatePtr state) {
  requireOpen(*state);
  auto loading = loadPrincipal(state);
  std::optional<Principal> principal = co_await std::move(loading);
  requireOpen(*state);
  if (!principal) failState("An enrolled camera identity is required.");
  // The journal is built on this vault, so the vault is declared first and destroyed last. Both
  // stay in the coroutine frame while the repair is suspended.
  CloudMediaIdentityVault identities(*state->store);
  CloudEventBindingJournal journal(
      *state->store, identities,
      CloudEventJournalScope(principal->enrollment.spaceId(), principal->enrollment.cameraId(),
                             principal->enrollment.cameraRevision()),
      state->hpke);
  try {
    auto repairing = journal.repairCorruptJournal();
    co_await std::move(repairing);
  } catch (const CloudEventJournalException &failure) {
    // A journal that needs no repair is a success for the caller.
    if (failure.failure() != CloudEventJournalFailure::repairNotRequired) throw;
  }
}

// Cancels the transport, waits for the upload to end and settles what it left. A failed cancel
// does not stop the later steps: the first exception is held and rethrown at the end. If the
// cancel and the settle both fail, the caller sees the cancel's error.
QCoro::Task<> cancelRun(StatePtr state) {
  ++state->generation;
  ContextPtr context = state->context;
  if (!context) co_return;
  std::exception_ptr first;
  try {
    auto cancelling = context->coordinator->cancelActiveTransport();
    co_await std::move(cancelling);
  } catch (...) {
    first = std::current_exception();
  }
  if (state->activeUpload) {
    try {
      auto waiting = state->activeUpload->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  if (SettlementPtr settlement = state->settlement) {
    try {
      auto settling = settle(state, settlement);
      co_await std::move(settling);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

QCoro::Task<> closeRun(StatePtr state) {
  // Set before the first suspension, so calls that arrive while this run waits already find the
  // port closing.
  state->closing = true;
  ++state->generation;
  if (state->contextReplacement) {
    try {
      auto waiting = state->contextReplacement->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  std::exception_ptr coordinatorFailure;
  std::exception_ptr settlementFailure;
  std::exception_ptr reconcileFailure;
  // Read after the wait above, because a finished replacement has reset state->context and the old
  // pointer would name a retired context.
  ContextPtr context = state->context;
  if (context) {
    try {
      // Closed before the drain below, so that operations waiting on the transport are not left to
      // run their full course first.
      auto closing = context->coordinator->close();
      co_await std::move(closing);
    } catch (...) {
      coordinatorFailure = std::current_exception();
    }
  }
  // The count is tested again after each wake-up, since reaching idle once does not prove that it
  // is still zero when this coroutine resumes.
  while (state->trackedOperations > 0) {
    if (!state->trackedIdle) state->trackedIdle.emplace();
    auto waiting = state->trackedIdle->result();
    co_await std::move(waiting);
  }
  if (state->activeUpload) {
    try {
      auto waiting = state->activeUpload->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  if (SettlementPtr settlement = state->settlement) {
    try {
      auto settling = settle(state, settlement);
      co_await std::move(settling);
    } catch (...) {
      settlementFailure = std::current_exception();
    }
  }
  if (context) {
    try {
      // Comes after the drain and the settle, so the keep set reflects what those operations
      // finally left in the journal.
      auto reconciling = reconcileFor(state, context);
      co_await std::move(reconciling);
    } catch (...) {
      reconcileFailure = std::current_exception();
    }
  }
  // The order of the list decides which error is reported: if settlement and reconcile both fail,
  // the settlement error is thrown. The lines after the loop are then skipped, so context and
  // settlement remain for another close(), while `closing` stays true and the port does not
  // reopen.
  for (const std::exception_ptr &failure : {coordinatorFailure, settlementFailure, reconcileFailure}) {
    if (failure) std::rethrow_exception(failure);
  }
  state->context.reset();
  state->settlement.reset();
  state->closed = true;
}

}  // namespace detail::cloud_port

using namespace detail;

// The store, the enrollment vault and the identity repository are kept as plain pointers. They
// must outlive the port and also any operation still running, since the coroutines share ownership
// of the State but not of these three.
QuillfenceEncryptedMotionClipCloudPort::QuillfenceEncryptedMotionClipCloudPort(
    SecretStore &store, CameraEnrollmentVault &enrollments, CameraDeviceIdentityRepository &cameraIdentities,
    QString authenticationOrigin, ControlPlaneEncryptedEventUploadCoordinator::ClientFactory clientFactory,
    OpenPlaintextSource openPlaintextSource, CiphertextFileFor ciphertextFileFor,
    ReconcileCiphertextCache reconcileCiphertextCache)
    : state_(std::make_shared<cloud_port::State>()) {
  if (!clientFactory || !openPlaintextSource || !ciphertextFileFor || !reconcileCiphertextCache) {
    throw std::invalid_argument("Missing cloud port dependency.");
  }
  state_->store = &store;
  state_->enrollments = &enrollments;
  state_->cameraIdentities = &cameraIdentities;
  state_->origin = std::move(authenticationOrigin);
  state_->clientFactory = std::move(clientFactory);
  state_->openPlaintextSource = std::move(openPlaintextSource);
  state_->ciphertextFileFor = std::move(ciphertextFileFor);
  state_->reconcileCiphertextCache = std::move(reconcileCiphertextCache);
}

// Does not wait for running work; that is what close() is for, and it should be awaited first.
QuillfenceEncryptedMotionClipCloudPort::~QuillfenceEncryptedMotionClipCloudPort() = default;

QCoro::Task<EncryptedMotionClipCloudReadiness> QuillfenceEncryptedMotionClipCloudPort::loadReadiness() {
  // This method is not a coroutine itself, so a closed port throws at the call and not at
  // co_await.
  if (state_->closing) cloud_port::failState("Encrypted motion sharing is closed.");
  return cloud_port::tracked<EncryptedMotionClipCloudReadiness>(state_, cloud_port::readinessRun(state_));
}

QCoro::Task<EncryptedMotionClipEventBinding> QuillfenceEncryptedMotionClipCloudPort::prepareEventBinding(
    QDateTime occurredAtUtc) {
  if (state_->closing) {
    cloud_port::failState("Encrypted motion sharing is closed.");
  }
  return cloud_port::tracked<EncryptedMotionClipEventBinding>(state_,
                                                              cloud_port::prepareRun(state_, std::move(occurredAtUtc)));
}

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::recordLocalClip(EncryptedMotionClipEventBinding binding,
                                                                      MediaLibraryItem item) {
  if (state_->closing) cloud_port::failState("Encrypted motion sharing is closed.");
  return cloud_port::trackedVoid(state_, cloud_port::recordClipRun(state_, std::move(binding), std::move(item)));
}

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::recordAlertPublished(
    EncryptedMotionClipEventBinding binding, EncryptedMotionClipAlertPublication publication) {
  if (state_->closing) cloud_port::failState("Encrypted motion sharing is closed.");
  return cloud_port::trackedVoid(state_,
                                 cloud_port::recordAlertRun(state_, std::move(binding), std::move(publication)));
}

QCoro::Task<EncryptedMotionClipCloudUploadResult> QuillfenceEncryptedMotionClipCloudPort::uploadCommittedClip(
    EncryptedMotionClipEventBinding binding, MediaLibraryItem item) {
  if (state_->closing) {
    // A finished task with `failed` in place of an exception, which keeps the interface's promise
    // for uploads on a closed port too.
    return []() -> QCoro::Task<EncryptedMotionClipCloudUploadResult> {
      co_return EncryptedMotionClipCloudUploadResult(cloud_port::Outcome::failed);
    }();
  }
  return cloud_port::tracked<EncryptedMotionClipCloudUploadResult>(
      state_, cloud_port::uploadRun(state_, std::move(binding), std::move(item)));
}

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::abandonEventBinding(EncryptedMotionClipEventBinding binding) {
  // With no context there is no journal to remove from, so the call succeeds without doing
  // anything. Otherwise the context current at the call is handed over, and a later replacement
  // does not change which journal is used.
  if (state_->closing || !state_->context) return []() -> QCoro::Task<> { co_return; }();
  return cloud_port::trackedVoid(state_, cloud_port::abandonRun(state_, state_->context, std::move(binding)));
}

QCoro::Task<int> QuillfenceEncryptedMotionClipCloudPort::resumePendingUploads() {
  return cloud_port::recovery(state_, false);
}

QCoro::Task<int> QuillfenceEncryptedMotionClipCloudPort::recoverConfirmedPendingUploads() {
  return cloud_port::recovery(state_, true);
}

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::repairUploadJournal() {
  if (state_->closing) cloud_port::failState("Encrypted motion sharing is closed.");
  return cloud_port::trackedVoid(state_, cloud_port::repairRun(state_));
}

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::cancelActiveTransport() { return cloud_port::cancelRun(state_); }

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::close() {
  if (state_->closed) return []() -> QCoro::Task<> { co_return; }();
  // A second caller joins the close already in progress and gets the same outcome.
  if (state_->pendingClose) return state_->pendingClose->result();
  SharedOperation<> closing;
  state_->pendingClose = closing;
  std::weak_ptr<cloud_port::State> weak = state_;
  closing.run([state = state_]() { return cloud_port::closeRun(state); },
              [weak](bool) {
                // Cleared whatever the outcome. After a failed close `closed` is still false, so
                // the next call starts a fresh run.
                if (auto held = weak.lock()) held->pendingClose.reset();
              });
  // Uses the local handle, because the callback may already have cleared pendingClose if the run
  // finished at once.
  return closing.result();
}

}  // namespace qf
