#pragma once
// Permanent deletion of the signed-in account, and the verified clean state of this installation
// afterwards. It never assumes more than it can prove: a deletion is prepared until the moment before
// its request may reach the server, possibly dispatched from then on, and only the server's receipt
// (fresh, or replayed without a bearer for the same idempotency key) allows the local erase. Every
// step is persisted first (the attempt record, then the clean-up marker), so a crash, a lost answer or
// a storage failure resumes at the next start without a second, different request. deleteAccount is
// single flight. Every client made here is closed when its use ends. UI thread only; the vaults,
// services and clean-up outlive every operation.
#include "core/async/shared_operation.h"
#include "network/account_deletion/account_deletion_attempt_vault.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/account_deletion/account_deletion_quiesce.h"
#include "network/controlplane/account_deletion_wire.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/controlplane/control_plane_api_client.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class ControlPlaneAccountDeletionServiceException : public AccountTrustCodeException {
 public:
  explicit ControlPlaneAccountDeletionServiceException(std::string code)
      : AccountTrustCodeException("ControlPlaneAccountDeletionServiceException", std::move(code)) {}
};

class ControlPlaneAccountDeletionService {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneApiClient>()>;

  ControlPlaneAccountDeletionService(AccountDeletionAttemptVault &attempts, AccountEnrollmentVault &enrollments,
                                     AccountSessionVault &sessions, ControlPlaneAccountService &accounts,
                                     ClientFactory clientFactory, AccountDeletionLocalCleanup &cleanup);
  ~ControlPlaneAccountDeletionService();
  ControlPlaneAccountDeletionService(const ControlPlaneAccountDeletionService &) = delete;
  ControlPlaneAccountDeletionService &operator=(const ControlPlaneAccountDeletionService &) = delete;

  // Deletes the account for good, then erases this installation's data of it. A call while one runs
  // joins it (its own steps are not used).
  QCoro::Task<ControlPlaneAccountDeletionReceipt> deleteAccount(AccountDeletionSteps steps);
  // Drops a stored attempt that is still prepared.
  QCoro::Task<> cancelPendingDeletion();
  // Asks the server to abandon a possibly dispatched deletion; true when the account turned out to be
  // deleted (and the clean-up ran).
  QCoro::Task<bool> abandonPendingDeletion(AccountDeletionSteps steps);
  // Start-up reconciliation: true when a committed deletion was found and cleaned up. Never sends a
  // deletion with a bearer.
  QCoro::Task<bool> reconcilePendingDeletion(AccountDeletionSteps steps);
  QCoro::Task<> resumeLocalCleanupIfPending(std::function<QCoro::Task<>()> afterSecureErase);

  QCoro::Task<bool> hasPendingDeletionAttempt();
  QCoro::Task<bool> pendingDeletionCanBeCancelled();
  QCoro::Task<bool> hasPendingLocalCleanup();

  bool isDeletionInFlight() const { return inFlight_.has_value(); }

 private:
  QCoro::Task<ControlPlaneAccountDeletionReceipt> runDeleteAccount(AccountDeletionSteps steps);
  QCoro::Task<std::optional<ControlPlaneAccountDeletionReceipt>> reconcileCommitted(AccountDeletionAttempt attempt);
  QCoro::Task<> completeConfirmedDeletion(AccountDeletionSteps steps, AccountDeletionAttempt attempt, bool logout);
  QCoro::Task<> cancelIfStillPrepared(AccountDeletionAttempt attempt);
  QCoro::Task<AccountSession> usableSession();
  QCoro::Task<> finishPendingCleanup(AccountDeletionSteps steps);

  AccountDeletionAttemptVault &attempts_;
  AccountEnrollmentVault &enrollments_;
  AccountSessionVault &sessions_;
  ControlPlaneAccountService &accounts_;
  ClientFactory clientFactory_;
  AccountDeletionLocalCleanup &cleanup_;
  std::optional<SharedOperation<ControlPlaneAccountDeletionReceipt>> inFlight_;
  quint64 inFlightId_ = 0;
};

// The scope check of a deletion: the session's account, device key and Space are the enrollment's
// and it has not expired; else "account_session_scope_mismatch".
void requireDeletionSessionScope(const AccountEnrollment &enrollment, const AccountSession &session);

}  // namespace qf
