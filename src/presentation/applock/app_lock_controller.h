#pragma once
// The one App Lock state machine: loads the policy, runs operating-system prompts one at a time,
// follows the application lifecycle, changes the policy after a prompt and confirms sensitive
// actions. It never throws to callers: every failure becomes a state with a notice, a false result or
// an outcome. Every asynchronous step re-checks the generation counter and disposal before it
// changes anything. UI thread only; the authenticator and the preferences vault outlive it.
#include "core/async/shared_operation.h"
#include "platform/authenticator/platform_app_authenticator.h"
#include "security/local/app_lock_preferences_vault.h"

#include <QObject>
#include <QString>

#include <optional>

namespace qf {

enum class AppLockPhase { initializing, disabled, locked, authenticating, unlocked };

enum class AppLockNotice {
  none,
  canceled,
  rejected,
  unsupportedPlatform,
  notConfigured,
  temporarilyUnavailable,
  lockedOut,
  storageUnavailable,
};

const char *appLockPhaseName(AppLockPhase phase) noexcept;
const char *appLockNoticeName(AppLockNotice notice) noexcept;

struct AppLockState {
  AppLockPhase phase = AppLockPhase::initializing;
  bool enabled = true;
  AppLockNotice notice = AppLockNotice::none;

  // Protected content may be shown exactly in these two phases.
  bool contentAccessible() const { return phase == AppLockPhase::disabled || phase == AppLockPhase::unlocked; }
  bool operator==(const AppLockState &) const = default;
};

// The notice a finished prompt leaves behind.
AppLockNotice appLockNoticeForOutcome(AppAuthenticationOutcome outcome) noexcept;

class AppLockController : public QObject {
  Q_OBJECT

 public:
  AppLockController(PlatformAppAuthenticator &authenticator, AppLockPreferencesVault &preferences,
                    QObject *parent = nullptr);
  ~AppLockController() override;

  // Starts closed: (initializing, enabled, none) until initialize() has read the policy.
  const AppLockState &state() const { return state_; }

  QCoro::Task<> initialize();
  // True when content became (or already is, with the policy off) accessible.
  QCoro::Task<bool> unlock();
  // True when the policy now equals `enabled` and was confirmed.
  QCoro::Task<bool> setEnabled(bool enabled);
  // Only `authenticated` permits the action.
  QCoro::Task<AppAuthenticationOutcome> confirmSensitiveAction();

  // The screens' entry points: each starts its operation and returns; the outcome shows in the state.
  void requestUnlock();
  void requestEnabled(bool enabled);
  void requestInitialize();
  void requestResumed();
  void requestPaused();

  void handleInactive();
  // Completes after a running prompt was cancelled.
  QCoro::Task<> handlePaused();
  // Completes after any resulting unlock.
  QCoro::Task<> handleResumed();
  // Only the first call acts: no listener hears anything afterwards and every call is refused.
  void dispose();
  bool isDisposed() const { return disposed_; }

 signals:
  // Every published state, also one equal to the last.
  void stateChanged();

 private:
  void setState(AppLockState state);
  bool isCurrent(quint64 generation) const { return !disposed_ && generation_ == generation; }
  QCoro::Task<AppAuthenticationOutcome> authenticate(quint64 generation, bool sensitiveAction);
  QCoro::Task<> initializeBody(quint64 generation);
  QCoro::Task<bool> authenticateForUnlock();
  QCoro::Task<bool> reconcilePolicyBeforeUnlock();
  QCoro::Task<bool> authenticateForPolicyChange(bool enabled);
  QCoro::Task<AppAuthenticationOutcome> authenticateForSensitiveAction();
  // Starts `start` as the operation kept in `slot` until it settles.
  template <typename T, typename Start>
  SharedOperation<T> startTracked(std::optional<SharedOperation<T>> AppLockController::*slot, Start start);
  void lockWithoutCancel();
  void invalidatePolicyMutation();
  QCoro::Task<> cancelPrompt();

  PlatformAppAuthenticator &authenticator_;
  AppLockPreferencesVault &preferences_;
  AppLockState state_;
  std::optional<SharedOperation<void>> initialization_;
  std::optional<SharedOperation<bool>> promptOperation_;
  std::optional<SharedOperation<AppAuthenticationOutcome>> sensitiveConfirmation_;
  bool foreground_ = true;
  bool promptOpen_ = false;
  bool inactiveDuringPrompt_ = false;
  bool policyWriteInProgress_ = false;
  bool policyUnverified_ = false;
  quint64 generation_ = 0;
  bool disposed_ = false;
};

}  // namespace qf
