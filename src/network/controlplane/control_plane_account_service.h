#pragma once
// The account operations of this installation against the control plane: owner and review bootstrap
// as durable attempts (resumed with the same idempotency key after a lost answer or a restart, never
// creating a second account), the single-flight authentication of the stored enrollment into a
// session that a logout started meanwhile always wins over, logout, and the explicit reset of a
// corrupt stored session. One bootstrap slot serves both bootstraps. Every client made here is closed
// when its operation ends. UI thread only; the vaults, repository and service outlive every operation.
#include "core/async/shared_operation.h"
#include "core/secret_bytes.h"
#include "core/serial_operation_queue.h"
#include "network/controlplane/account_review_bootstrap_attempt_vault.h"
#include "network/controlplane/bootstrap_wire.h"
#include "network/controlplane/control_plane_api_client.h"
#include "security/account/account_bootstrap_attempt.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/identity/account_device_identity_repository.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

// Runs before logout deletes a stored session, and before authentication replaces a stored session
// of another account or device key; a failure stops the mutation.
struct ControlPlaneAccountSessionMutationPreflight {
  std::function<QCoro::Task<>()> beforeSessionClear;
  std::function<QCoro::Task<>()> beforeSessionReplace;
};

namespace account_service_messages {
inline constexpr const char *kEnrollmentRequired = "An owner account enrollment is required.";
inline constexpr const char *kIdentityUnavailable =
    "The enrolled account device identity is unavailable; account re-enrollment is required.";
inline constexpr const char *kCancelledByLogout = "Account authentication was cancelled by logout.";
inline constexpr const char *kDuringPreflight =
    "Account authentication cannot replace a session during its cleanup preflight.";
inline constexpr const char *kPreflightReentrant = "Account-session cleanup preflight is re-entrant.";
inline constexpr const char *kPreflightActive = "An account-session mutation preflight is active.";
inline constexpr const char *kBootstrapInProgress = "Owner bootstrap is currently in progress.";
}  // namespace account_service_messages

class ControlPlaneAccountService {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneApiClient>()>;
  // The composition root's check that no account, camera, viewer or pair record exists.
  using InstallationClearCheck = std::function<QCoro::Task<bool>()>;

  ControlPlaneAccountService(AccountDeviceIdentityRepository &identities, AccountBootstrapAttemptVault &ownerAttempts,
                             AccountEnrollmentVault &enrollments, AccountSessionVault &sessions,
                             AccountReviewBootstrapAttemptVault &reviewAttempts, ClientFactory clientFactory,
                             InstallationClearCheck reviewInstallationIsClear);
  ~ControlPlaneAccountService();
  ControlPlaneAccountService(const ControlPlaneAccountService &) = delete;
  ControlPlaneAccountService &operator=(const ControlPlaneAccountService &) = delete;

  // A fresh, stored session of the enrollment; callers at the same time share one exchange.
  QCoro::Task<AccountSession> authenticateEnrollment();
  QCoro::Task<> logout();
  // The explicit reset of a stored session that fails its checks (which blocks authentication,
  // logout and account deletion): runs the clear preflight and removes only such a record.
  QCoro::Task<> clearCorruptSession();

  void attachSessionMutationPreflight(std::shared_ptr<ControlPlaneAccountSessionMutationPreflight> hook);
  void detachSessionMutationPreflight(const std::shared_ptr<ControlPlaneAccountSessionMutationPreflight> &hook);

  QCoro::Task<std::optional<AccountEnrollment>> loadEnrollment();
  QCoro::Task<bool> hasAbandonableBootstrapAttempt();

  // The request carries this device's key with the label "Quillfence device".
  QCoro::Task<AccountEnrollment> bootstrapOwnerOrResume(ControlPlaneOwnerBootstrapRequest request);
  QCoro::Task<AccountEnrollment> bootstrapReviewOrResume(QString username, SecretBytes password);
  QCoro::Task<bool> canBootstrapForReview();
  QCoro::Task<bool> abandonUnverifiedBootstrapAttempt();

 private:
  using PreflightCallback = std::function<QCoro::Task<>()> ControlPlaneAccountSessionMutationPreflight::*;

  QCoro::Task<AccountSession> runAuthentication();
  QCoro::Task<> commitSession(AccountSession session, int generation);
  QCoro::Task<> runPreflight(PreflightCallback callback);
  QCoro::Task<AccountEnrollment> runOwnerBootstrap(ControlPlaneOwnerBootstrapRequest request);
  QCoro::Task<AccountEnrollment> runReviewBootstrap(QString username, SecretBytes password);
  QCoro::Task<bool> isReviewBootstrapEligible();
  QCoro::Task<> completeOwnerAttemptBestEffort(QString idempotencyKey);
  QCoro::Task<AccountEnrollment> startBootstrap(std::function<QCoro::Task<AccountEnrollment>()> run, bool review);

  AccountDeviceIdentityRepository &identities_;
  AccountBootstrapAttemptVault &ownerAttempts_;
  AccountEnrollmentVault &enrollments_;
  AccountSessionVault &sessions_;
  AccountReviewBootstrapAttemptVault &reviewAttempts_;
  ClientFactory clientFactory_;
  InstallationClearCheck reviewInstallationIsClear_;

  std::optional<SharedOperation<AccountSession>> authentication_;
  quint64 authenticationId_ = 0;
  std::optional<SharedOperation<AccountEnrollment>> bootstrap_;
  quint64 bootstrapId_ = 0;
  quint64 operationCounter_ = 0;
  bool reviewRunning_ = false;
  SerialOperationQueue sessionMutations_;
  int logoutGeneration_ = 0;
  std::shared_ptr<ControlPlaneAccountSessionMutationPreflight> preflight_;
  bool preflightRunning_ = false;
};

}  // namespace qf
