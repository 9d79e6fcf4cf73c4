#include "app/services/quillfence_services_teardown.h"

#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_alerts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_push.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "core/async/shared_operation.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"

#include <optional>

namespace qf {

struct QuillfenceServicesTeardown::State {
  // dispose() acts once, whether or not an account-deletion stage disposed the root before it: what a
  // stage that failed or never ran left open is closed there.
  bool disposeCalled = false;
  // What dispose() left running, and the account-deletion drain in flight.
  std::optional<SharedOperation<>> disposal;
  std::optional<SharedOperation<>> deletionQuiesce;
  std::optional<SharedOperation<>> portClose;
  // The durable camera service's operations coming to an end.
  std::optional<SharedOperation<>> cameraDrain;
};

QuillfenceServicesTeardown::QuillfenceServicesTeardown(Modules modules,
                                                       std::shared_ptr<QuillfenceServicesLifetime> lifetime)
    : modules_(modules), lifetime_(std::move(lifetime)), state_(std::make_shared<State>()) {}

void QuillfenceServicesTeardown::stopImmediateWork() {
  lifetime_->disposed = true;
  modules_.live.closeRelayLeaseClients();
  modules_.media.stopRetentionMaintenance();
}

void QuillfenceServicesTeardown::dispose() {
  if (state_->disposeCalled) return;
  state_->disposeCalled = true;
  stopImmediateWork();
  modules_.accounts.close();
  // What the camera queued and has not begun (the last unavailability a closed runtime sends) would
  // read the root's records after it is gone: refused from now on, and the rest awaited when settling.
  state_->cameraDrain = SharedOperation<>::start([this] { return modules_.accounts.quiesceForAccountDeletion(); });
  closeClients();
  // The push coordinators over the port were closed by their owner before the root is disposed.
  state_->portClose = SharedOperation<>::start([this] { return modules_.push.closePlatformPushPort(); });
  // Settling the media producers is asynchronous; its failure is not the caller's.
  state_->disposal = SharedOperation<>::start([this] { return settleMediaActivity(); });
}

QCoro::Task<> QuillfenceServicesTeardown::settled() {
  const std::shared_ptr<State> state = state_;
  if (state->disposal) co_await detail::teardownStepFailed(*state->disposal);
  if (state->deletionQuiesce) co_await detail::teardownStepFailed(*state->deletionQuiesce);
  if (state->portClose) co_await detail::teardownStepFailed(*state->portClose);
  co_await modules_.media.settled();
  // Work that nobody awaits may still hold a client with an exchange in flight (the camera's last
  // unavailability, a claim): it may end within the bound, then the rest is closed.
  if (state->disposeCalled) co_await modules_.clients.closeHttpClients();
  // Its exchanges ended or were closed above, so what the camera had begun ends now.
  if (state->cameraDrain) co_await detail::teardownStepFailed(*state->cameraDrain);
}

QCoro::Task<> QuillfenceServicesTeardown::quiesceMediaProducersForAccountDeletion() {
  stopImmediateWork();
  return modules_.media.quiesceProducers();
}

void QuillfenceServicesTeardown::closeClients() {
  modules_.alerts.closeClient();
  modules_.push.closeClient();
}

// Coroutines are members (not capturing lambdas): a lambda's captures die with the lambda object.
QCoro::Task<> QuillfenceServicesTeardown::settleMediaActivity() {
  co_await detail::teardownStepFailed(
      SharedOperation<>::start([this] { return quiesceMediaProducersForAccountDeletion(); }));
  co_await modules_.media.closeOwnedMediaContexts();
}

QCoro::Task<> QuillfenceServicesTeardown::quiesceForAccountDeletion() {
  stopImmediateWork();
  if (state_->deletionQuiesce) return state_->deletionQuiesce->result();
  const std::shared_ptr<State> state = state_;
  const std::shared_ptr<QuillfenceServicesLifetime> lifetime = lifetime_;
  SharedOperation<> operation;
  state->deletionQuiesce = operation;
  lifetime->deletionQuiesceInFlight = true;
  operation.run([this] { return runDeletionDrain(); },
                [state, lifetime, operation](bool) {
                  if (state->deletionQuiesce && state->deletionQuiesce->sameAs(operation)) {
                    state->deletionQuiesce.reset();
                    lifetime->deletionQuiesceInFlight = false;
                  }
                });
  return operation.result();
}

QCoro::Task<> QuillfenceServicesTeardown::runDeletionDrain() {
  bool failed = false;
  SharedOperation<> identities =
      SharedOperation<>::start([this] { return modules_.records.quiesceInstallationIdentity(); });
  SharedOperation<> cameras =
      SharedOperation<>::start([this] { return modules_.accounts.quiesceForAccountDeletion(); });
  failed |= co_await detail::teardownStepFailed(identities);
  failed |= co_await detail::teardownStepFailed(cameras);
  // Nothing asks the server anything more for this account; the clients' closes cannot fail.
  closeClients();
  failed |= co_await detail::teardownStepFailed(
      SharedOperation<>::start([this] { return quiesceMediaProducersForAccountDeletion(); }));
  failed |= co_await modules_.media.closeOwnedMediaContexts();
  // The keychain stays open while owned work may still write: the deletion must not erase it then.
  if (!failed) {
    failed |= co_await detail::teardownStepFailed(
        SharedOperation<>::start([this] { return modules_.records.quiesceSecretStore(); }));
  }
  if (failed) throw AccountDeletionLocalCleanupException(services_messages::kQuiesceIncomplete);
}

}  // namespace qf
