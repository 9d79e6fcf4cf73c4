// Disposal and the two account-deletion quiesce stages of the composition root.
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_state.h"

#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/recording/media_producer_registry.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "security/local/installation_identity_repository.h"
#include "security/store/platform_secret_store.h"

namespace qf {

namespace {

// Runs `step` to its end; true when it failed.
QCoro::Task<bool> stepFailed(SharedOperation<> step) {
  try {
    co_await step.result();
    co_return false;
  } catch (...) {
    co_return true;
  }
}

// Taking the root as a by-value parameter puts one owner in the coroutine frame, so it cannot be
// destroyed before settled() has finished with it.
QCoro::Task<> destroyWhenSettled(std::shared_ptr<QuillfenceServices> services) { co_await services->settled(); }

// Shared by the producer stage and the full drain, so a caller sees the same exception type and
// text whichever of them failed.
[[noreturn]] void throwQuiesceIncomplete() {
  throw AccountDeletionLocalCleanupException(services_messages::kQuiesceIncomplete);
}

}  // namespace

bool QuillfenceServices::isDisposed() const { return state_->disposed; }

// True only while a drain is held in state: its completion callback clears the field, so this is
// false again after a drain that failed as well as after one that succeeded.
bool QuillfenceServices::accountDeletionQuiesceInFlight() const { return state_->deletionQuiesce.has_value(); }

void QuillfenceServices::requireLive() const {
  if (state_->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
}

// Repeated calls do nothing. The flag goes up first, so factories already refuse while the rest
// shuts down. The call returns before the media work has ended; settled() is the way to wait for
// it.
void QuillfenceServices::dispose() {
  if (state_->disposed) return;
  state_->disposed = true;
  closeRelayLeaseClients();
  stopRetentionMaintenance();
  controlPlaneDurableCameraService_->close();
  // Settling the media producers is asynchronous; its failure is not the caller's.
  state_->disposal = SharedOperation<>::start([this] { return settleMediaActivity(); });
}

// Fire and forget for the caller: a null root is ignored, otherwise it is disposed now and
// destroyed later. The background operation captures this root by raw pointer, so freeing it
// straight after dispose() would leave that work with a dangling pointer.
void QuillfenceServices::releaseWhenSettled(std::unique_ptr<QuillfenceServices> services) {
  if (!services) return;
  services->dispose();
  std::shared_ptr<QuillfenceServices> shared(std::move(services));
  SharedOperation<>::start([shared] { return destroyWhenSettled(shared); });
}

// Waits in turn for whatever is still running and swallows every failure, since only the end of
// the work matters here. Each field is tested after the previous wait, so an operation that began
// meanwhile is still picked up.
QCoro::Task<> QuillfenceServices::settled() {
  const std::shared_ptr<State> state = state_;
  if (state->disposal) co_await stepFailed(*state->disposal);
  // The handle is copied into stepFailed's parameter. That matters because the operation's own
  // completion callback resets this field while the wait is going on.
  if (state->deletionQuiesce) co_await stepFailed(*state->deletionQuiesce);
  if (state->producerQuiesce) co_await stepFailed(*state->producerQuiesce);
  if (state->mediaLoad) {
    try {
      co_await state->mediaLoad->result();
    } catch (...) {
    }
  }
}

// Concurrent callers share one run, and a call after that run has settled starts a new one, so a
// failed stage can be repeated. This is a plain function, not a coroutine: the root is marked
// disposed before the task is even returned, and stays so if the stage fails.
QCoro::Task<> QuillfenceServices::quiesceMediaProducersForAccountDeletion() {
  state_->disposed = true;
  closeRelayLeaseClients();
  stopRetentionMaintenance();
  if (state_->producerQuiesce) return state_->producerQuiesce->result();
  {
    const std::shared_ptr<State> state = state_;
    SharedOperation<> operation;
    // Stored before run(), because the work may finish inside that call. The callback must then
    // find the field set in order to clear it.
    state->producerQuiesce = operation;
    operation.run([this] { return runProducerQuiesce(); },
                  [state, operation](bool) {
                    // Clears only its own operation, so a late callback cannot drop a newer run.
                    if (state->producerQuiesce && state->producerQuiesce->sameAs(operation))
                      state->producerQuiesce.reset();
                  });
    // It may have settled (and been forgotten) already.
    return operation.result();
  }
}

// Coroutines are members (not capturing lambdas): a lambda's captures die with the lambda object.
QCoro::Task<> QuillfenceServices::settleMediaActivity() {
  // The result is ignored on purpose: contexts are closed even after a producer failure, but not
  // before the producers have ended.
  co_await stepFailed(SharedOperation<>::start([this] { return quiesceMediaProducersForAccountDeletion(); }));
  co_await closeOwnedMediaContexts();
}

QCoro::Task<> QuillfenceServices::runProducerQuiesce() {
  // Both run to their end: a failure of one does not cut the other short.
  SharedOperation<> captures = SharedOperation<>::start([this] { return frameCaptureCoordinator_->quiesce(); });
  SharedOperation<> producers = SharedOperation<>::start([this] { return mediaProducerRegistry_->close(); });
  // Two separate waits, since joining them with || would skip the second once the first had
  // failed.
  const bool capturesFailed = co_await stepFailed(captures);
  const bool producersFailed = co_await stepFailed(producers);
  if (capturesFailed || producersFailed) throwQuiesceIncomplete();
}

// Drains from the outside in: identities and cameras together, then producers, then media
// contexts, and the secret store last. If only the cameras fail, producers and contexts are still
// drained, the secret store is left alone and the drain throws.
QCoro::Task<> QuillfenceServices::runDeletionDrain() {
  bool failed = false;
  SharedOperation<> identities =
      SharedOperation<>::start([this] { return installationIdentityRepository_->quiesceForAccountDeletion(); });
  SharedOperation<> cameras =
      SharedOperation<>::start([this] { return controlPlaneDurableCameraService_->quiesceForAccountDeletion(); });
  // The |= operator evaluates its right side whatever failed holds, so no step is skipped.
  failed |= co_await stepFailed(identities);
  failed |= co_await stepFailed(cameras);
  failed |= co_await stepFailed(SharedOperation<>::start([this] { return quiesceMediaProducersForAccountDeletion(); }));
  failed |= co_await closeOwnedMediaContexts();
  // The keychain stays open while owned work may still write: the deletion must not erase it then.
  if (!failed) {
    failed |=
        co_await stepFailed(SharedOperation<>::start([this] { return secretStore_->quiesceForAccountDeletion(); }));
  }
  if (failed) throwQuiesceIncomplete();
}

// Does not test the disposed flag, so it can still be called after a quiesce stage has set it.
QCoro::Task<> QuillfenceServices::scrubTemporaryFrameResidue() {
  return frameCaptureCoordinator_->scrubTemporaryResidue();
}

// Follows the same join-or-start pattern as the producer stage, which it includes. Once a failed
// drain has cleared the field, another call runs all its steps again.
QCoro::Task<> QuillfenceServices::quiesceForAccountDeletion() {
  state_->disposed = true;
  closeRelayLeaseClients();
  stopRetentionMaintenance();
  if (state_->deletionQuiesce) return state_->deletionQuiesce->result();
  {
    const std::shared_ptr<State> state = state_;
    SharedOperation<> operation;
    state->deletionQuiesce = operation;
    operation.run([this] { return runDeletionDrain(); },
                  [state, operation](bool) {
                    if (state->deletionQuiesce && state->deletionQuiesce->sameAs(operation))
                      state->deletionQuiesce.reset();
                  });
    return operation.result();
  }
}

// Also free of a disposed check, as the quiesce that precedes the erasure has already disposed the
// root.
QCoro::Task<> QuillfenceServices::withAccountDeletionSecretVerification(
    std::function<QCoro::Task<>(SecretStoreErasureLease &)> action) {
  return secretStore_->withVerifiedErasureReads<void>(std::move(action));
}

}  // namespace qf
