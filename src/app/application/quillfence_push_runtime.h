#pragma once
// The push runtime of one application runtime: the registration coordinator with the notifications
// section's controller (only when an authentication origin is configured), and the activation
// coordinator with the shell bridge that turns a notification tap into Events. start() runs once a
// shell exists (after start-up recovery ended ready); close() closes the registration coordinator
// first, then the activation coordinator. UI thread only; the root outlives the push runtime.
#include "push/activation/push_activation_coordinator.h"
#include "security/account/account_session.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class MotionPushRegistrationCoordinator;
class MotionPushRegistrationNotificationsController;
class QuillfenceServices;
class ControlPlaneAccountService;
class SecretStore;
struct ControlPlaneAccountSessionMutationPreflight;

class QuillfencePushRuntime {
 public:
  // `synchronizeGate` re-reads App Lock and the stored session and updates the gate.
  QuillfencePushRuntime(QuillfenceServices &services, std::function<QCoro::Task<>()> synchronizeGate);
  ~QuillfencePushRuntime();

  // Null without an authentication origin.
  MotionPushRegistrationCoordinator *registration() const { return registration_.get(); }
  MotionPushRegistrationNotificationsController *notifications() const { return notifications_.get(); }
  PushActivationCoordinator &activation() const { return *activation_; }
  PushShellBridge &shellBridge() { return bridge_; }

  // Once: the registration's first load (and a forced one when the network is up), and the taps.
  void start(bool online);
  void onAppResumed();
  void onConnectivityRestored();
  void onAccountContextChanged();
  // The gate of taps: App Lock open and the stored session.
  void updateGate(std::optional<AccountSession> session, bool unlocked);
  // Before the stored session changes: revokes this account's registration; fails with cleanupPending.
  QCoro::Task<> prepareForLogout();
  // Permanent account deletion, in the order the deletion runs; each does nothing without a
  // registration coordinator. The latch is cleared inside the verification of the erase, whose read
  // lease is `verifiedReads`; a failure fails the verification.
  QCoro::Task<> quiesceForAccountDeletion();
  QCoro::Task<> completeAccountDeletionCleanupAfterServerConfirmation();
  QCoro::Task<> clearLatchAfterVerifiedAccountDeletionSecureErase(SecretStore &verifiedReads);
  // A deletion that was never sent: the registration resumes in the background (close() awaits it);
  // its failure is the registration's own to show.
  void resumeAfterCancelledAccountDeletion();
  // Only the first call acts.
  QCoro::Task<> close();

 private:
  void inBackground(std::function<QCoro::Task<>()> work);
  static QCoro::Task<> initializeRegistration(MotionPushRegistrationCoordinator *registration, bool online);
  static QCoro::Task<> resumeRegistration(MotionPushRegistrationCoordinator *registration);

  std::unique_ptr<MotionPushRegistrationCoordinator> registration_;
  std::unique_ptr<MotionPushRegistrationNotificationsController> notifications_;
  PushShellBridge bridge_;
  std::unique_ptr<PushActivationCoordinator> activation_;
  std::vector<SharedOperation<>> background_;
  ControlPlaneAccountService *accountService_ = nullptr;
  std::shared_ptr<ControlPlaneAccountSessionMutationPreflight> logoutPreflight_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace qf
