// The camera's clip share controller: recovering the uploads a crash or a failure left pending, and
// repairing a journal that can no longer be read.
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"

#include "media/cloud_share/camera_encrypted_motion_clip_share_rules.h"

namespace qf {

using namespace clip_share_detail;

// Does nothing unless sharing is on, some uploads are recoverable and the recovery slot is free,
// so it can be called again without starting a second resume. The count is captured once and
// handed to pendingRecovery(), which measures its result against that same number.
void CameraEncryptedMotionClipShareController::startPendingRecoveryIfNeeded() {
  const int n = recoverableCount_;
  if (closed_ || !state_.enabled || n <= 0 || recovery_) return;
  auto next = state_;
  next.phase = Phase::uploading;
  next.pendingUploadCount = n;
  next.statusMessage = QStringLiteral("Resuming sealed pending encrypted uploads…");
  setState(std::move(next));
  SharedOperation<> operation;
  recovery_ = operation;
  const quint64 serial = ++serial_;
  recoverySerial_ = serial;
  std::weak_ptr<bool> alive = alive_;
  // The generation is captured at the start; once generation_ moves on, the run still finishes but
  // its result is discarded.
  operation.run([this, generation = generation_, n]() { return pendingRecovery(generation, n); },
                [this, alive, serial](bool) {
                  // This may run after the controller is gone, so the alive flag must be tested
                  // before any member is read.
                  if (!alive.expired() && *alive.lock() && recovery_ && recoverySerial_ == serial) {
                    recovery_.reset();
                  }
                });
}

// Asks the port to resume everything pending, then turns the result into new counts, a phase and a
// message. Readiness is loaded again only when something stayed behind.
QCoro::Task<> CameraEncryptedMotionClipShareController::pendingRecovery(quint64 generation, int n) {
  std::weak_ptr<bool> alive = alive_;
  // Must be checked after each await. The order matters: the alive flag comes first because
  // current() and state_ read the object. Sharing turned off in the meantime also voids the
  // result.
  const auto live = [&] { return !alive.expired() && *alive.lock() && current(generation) && state_.enabled; };
  // A failed readiness load becomes an empty optional, so the counts below fall back to what this
  // run knows by itself.
  const auto loadReadiness = [this]() -> QCoro::Task<std::optional<EncryptedMotionClipCloudReadiness>> {
    try {
      auto loading = port_->loadReadiness();
      co_return co_await std::move(loading);
    } catch (...) {
      co_return std::nullopt;
    }
  };
  auto resuming = countedPortCall([this] { return port_->resumePendingUploads(); }, n);
  const PortCount resumed = co_await std::move(resuming);
  const int done = resumed.count;
  const std::exception_ptr failure = resumed.failure;
  const bool threw = failure != nullptr;
  if (!live()) co_return;
  // Checked before any counting: an unreadable journal turns sharing off instead of being tallied
  // as n failed uploads.
  if (unreadableJournal(failure)) {
    failClosedOnUnreadableJournal();
    co_return;
  }
  std::optional<EncryptedMotionClipCloudReadiness> readiness;
  if (threw || done < n) {
    auto loading = loadReadiness();
    readiness = co_await std::move(loading);
    if (!live()) co_return;
  }
  // Only a loaded readiness that says no turns sharing off; a readiness that could not be loaded
  // leaves it on.
  const bool unready = readiness && !readiness->isReady();
  // Copied only now, since the state may have changed during the awaits.
  auto next = state_;
  // After an exception the partial count is not used, and all n are counted as failed.
  if (threw) {
    recoverableCount_ = readiness ? readiness->recoverablePendingUploadCount() : n;
    next.failedUploadCount += n;
  } else {
    // With n = 3 and done = 2, remaining is 1: uploaded grows by 2, failed by 1, and the
    // recoverable count comes from readiness or, without it, is 1.
    const int remaining = n - done;
    recoverableCount_ = remaining == 0 ? 0 : (readiness ? readiness->recoverablePendingUploadCount() : remaining);
    next.uploadedClipCount += done;
    next.failedUploadCount += remaining;
  }
  // Confirmed uploads are part of the recoverable ones and must not outnumber them. Without
  // readiness the old number is clamped: 2 confirmed with 1 recoverable left becomes 1.
  if (recoverableCount_ == 0) {
    next.confirmedRecoverableUploadCount = 0;
  } else if (readiness) {
    next.confirmedRecoverableUploadCount = readiness->confirmedRecoverablePendingUploadCount();
  } else {
    next.confirmedRecoverableUploadCount = std::clamp(next.confirmedRecoverableUploadCount, 0, recoverableCount_);
  }
  const bool partial = threw || done < n;
  next.phase = unready ? Phase::unavailable : (partial ? Phase::failure : Phase::ready);
  next.enabled = !unready;
  next.pendingUploadCount = 0;
  if (readiness) next.readiness = readiness;
  next.statusMessage =
      unready ? kNeedsEnrollment
              : (partial ? kUploadFailed : QStringLiteral("Sealed pending encrypted uploads were resumed."));
  setState(std::move(next));
  // Clips may have been queued while the resume was running, so the drain is requested once the
  // new state is out.
  if (!queue_.empty()) startDrainIfNeeded();
}

// Runs only while sharing is off, as canRecoverConfirmedUpload() demands, and completes when the
// run has settled. A call made during another recovery returns at once without waiting for it.
QCoro::Task<> CameraEncryptedMotionClipShareController::recoverConfirmedPendingUploads() {
  if (closed_ || !initialized_ || !state_.canRecoverConfirmedUpload() || recovery_ || drain_) co_return;
  const int n = state_.confirmedRecoverableUploadCount;
  // Moving the generation on makes results of earlier runs stale before this one publishes its
  // state.
  const quint64 generation = ++generation_;
  auto next = state_;
  next.phase = Phase::uploading;
  next.enabled = false;
  next.pendingUploadCount = n;
  next.statusMessage =
      QStringLiteral("Retrying only sealed uploads whose asset creation the server already confirmed…");
  setState(std::move(next));
  SharedOperation<> operation;
  recovery_ = operation;
  const quint64 serial = ++serial_;
  recoverySerial_ = serial;
  std::weak_ptr<bool> alive = alive_;
  operation.run([this, generation, n]() { return recoverConfirmedRun(generation, n); },
                [this, alive, serial](bool) {
                  if (!alive.expired() && *alive.lock() && recovery_ && recoverySerial_ == serial) {
                    recovery_.reset();
                  }
                });
  auto waiting = settledResult(operation);
  co_await std::move(waiting);
}

// Unlike pendingRecovery(), this does not require sharing to be on, and each outcome leaves it
// off.
QCoro::Task<> CameraEncryptedMotionClipShareController::recoverConfirmedRun(quint64 generation, int n) {
  std::weak_ptr<bool> alive = alive_;
  const auto live = [&] { return !alive.expired() && *alive.lock() && current(generation); };
  // A transport cancel still in progress must settle before the port is asked to recover. That
  // wait can outlast the controller or its generation, hence the check right after it.
  if (cancel_) {
    auto waiting = settledResult(cancel_);
    co_await std::move(waiting);
  }
  if (!live()) co_return;
  auto recovering = countedPortCall([this] { return port_->recoverConfirmedPendingUploads(); }, n);
  const PortCount recovered = co_await std::move(recovering);
  const int resolved = recovered.count;
  const std::exception_ptr failure = recovered.failure;
  const bool failed = failure != nullptr;
  if (!live()) co_return;
  if (unreadableJournal(failure)) {
    failClosedOnUnreadableJournal();
    co_return;
  }
  auto next = state_;
  next.enabled = false;
  next.pendingUploadCount = 0;
  // The confirmed count is kept on an exception, so with the phase at failure the owner can try
  // again.
  if (failed) {
    next.phase = Phase::failure;
    next.failedUploadCount += n;
    next.statusMessage =
        QStringLiteral("The server-started pending upload could not be resolved. New sharing remains off.");
  } else {
    // With 5 recoverable, n = 3 and resolved = 2, this leaves 3 recoverable and 1 confirmed, and
    // the phase becomes failure. The lower bound keeps the count from going negative.
    recoverableCount_ = std::max(0, recoverableCount_ - resolved);
    next.confirmedRecoverableUploadCount = n - resolved;
    next.uploadedClipCount += resolved;
    if (resolved == n) {
      next.phase = state_.prerequisitesReady() ? Phase::disabled : Phase::unavailable;
      next.statusMessage =
          QStringLiteral("The server-started pending encrypted upload was resolved. New sharing remains off.");
    } else {
      next.phase = Phase::failure;
      next.statusMessage =
          QStringLiteral("Some server-started pending uploads could not be resolved. New sharing remains off.");
    }
  }
  setState(std::move(next));
}

// Accepted only for an initialized controller whose journal is marked unreadable and while no
// recovery, drain or check is running.
QCoro::Task<> CameraEncryptedMotionClipShareController::repairUploadJournal() {
  if (closed_ || !initialized_ || !state_.uploadJournalUnreadable || recovery_ || drain_ ||
      state_.phase == Phase::checking || state_.phase == Phase::uploading) {
    co_return;
  }
  const quint64 generation = ++generation_;
  auto next = state_;
  // The checking phase also serves as the lock: until it changes, a second repair or a confirmed
  // recovery is refused.
  next.phase = Phase::checking;
  next.enabled = false;
  next.statusMessage = QStringLiteral("Repairing the sealed upload journal…");
  setState(std::move(next));
  std::weak_ptr<bool> alive = alive_;
  bool failed = false;
  try {
    auto repairing = port_->repairUploadJournal();
    co_await std::move(repairing);
  } catch (...) {
    failed = true;
  }
  if (alive.expired() || !*alive.lock() || !current(generation)) co_return;
  next = state_;
  // The unreadable mark stays set and the phase leaves checking, so the repair can be requested
  // again.
  if (failed) {
    next.phase = Phase::unavailable;
    next.statusMessage = QStringLiteral("The sealed upload journal could not be repaired. Sharing stays off.");
    setState(std::move(next));
    co_return;
  }
  // The phase is still checking here, and the outcome is left to initialize(), which runs after
  // the repair is recorded in the state.
  next.uploadJournalRepaired = true;
  setState(std::move(next));
  auto checking = initialize();
  co_await std::move(checking);
}

}  // namespace qf
