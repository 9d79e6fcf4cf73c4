#pragma once
// The closed surface shown instead of the shell while a start-up checks for an interrupted account
// deletion, or when one needs the user: one centred card with the mode's icon, title and text and
// the mode's controls. It only renders its inputs and reports button presses; a change of the busy
// flag alone is shown in place, so a dialog opened over the gate stays. UI thread only.
#include <QList>
#include <QWidget>

#include <functional>

class QPushButton;

namespace qf {

enum class AccountDeletionGateMode {
  checking,
  cleanupFailure,
  runtimeReplacementUnavailable,
  pendingCancelable,
  pendingUncertain
};

const char *accountDeletionGateModeName(AccountDeletionGateMode mode) noexcept;
// A deletion prepared but not confirmed: the gate offers the account's actions, behind App Lock.
bool accountDeletionGateModeIsPending(AccountDeletionGateMode mode) noexcept;

struct AccountDeletionGateTexts {
  QString title;
  QString text;
};
AccountDeletionGateTexts accountDeletionGateTexts(AccountDeletionGateMode mode);

class AccountDeletionCleanupGate : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kRetryCleanupKey = "retry-account-deletion-cleanup";
  static constexpr const char *kRetryStatusKey = "retry-account-deletion-status";
  static constexpr const char *kKeepKey = "cancel-pending-account-deletion";
  static constexpr const char *kContinueKey = "continue-pending-account-deletion";
  static constexpr const char *kProgressKey = "account-deletion-check-progress";
  static constexpr const char *kIconKey = "account-deletion-cleanup-icon";

  // An absent action leaves its button disabled.
  AccountDeletionCleanupGate(AccountDeletionGateMode mode, bool busy, std::function<void()> retry,
                             std::function<void()> keep, std::function<void(QWidget *context)> continueDeletion,
                             QWidget *parent = nullptr);

  AccountDeletionGateMode mode() const { return mode_; }
  bool busy() const { return busy_; }
  // While busy every button is disabled.
  void setBusy(bool busy);

 private:
  AccountDeletionGateMode mode_;
  bool busy_ = false;
  QList<QPushButton *> buttons_;
};

}  // namespace qf
