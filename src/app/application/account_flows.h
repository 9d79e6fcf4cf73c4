#pragma once
// The account flows of one runtime: the account Space port and controller (kept by the shell's
// snapshot refresh), the shell's view of them, the account and Space panel, and the heavy flows the
// panel hands back to the shell to run as full pages over it: remote camera enrollment, trusted
// device transfer both ways, the Recovery Kit, and permanent account deletion with the operating
// system's confirmation of the user, the quiesce of the shell and the root once the server confirmed,
// the verified erase, and the runtime's replacement. Screens that are built elsewhere come in as
// slots; an absent slot leaves its entry out of the panel. settled() awaits every flow and page
// teardown, so the root is disposed only after them. UI thread only; the runtime outlives the flows.
#include "app/application/quillfence_app_live.h"
#include "core/async/shared_operation.h"
#include "presentation/account_panel/account_space_panel.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QDialog;

namespace qf {

class AccountSpaceShellPort;
class AdaptiveShell;
struct AdaptiveShellServices;
class ProtectedNavigator;
class QuillfenceAppRuntime;
class TrustedAccountDeviceTransferController;

// Screens of the account flows built by other work; an absent one leaves its entry out.
struct AccountFlowScreens {
  // The trusted transfer page over its controller (which the flow keeps and disposes after the page
  // has gone); onDone and onCancelled close the page.
  std::function<QWidget *(TrustedAccountDeviceTransferController &controller, std::function<void()> onDone,
                          std::function<void()> onCancelled)>
      trustedTransferPage;
  // Runs the Recovery Kit flow from its entry point over the navigator with the given confirmation of
  // a sensitive action; true when it completed.
  std::function<QCoro::Task<bool>(QPointer<ProtectedNavigator> navigator, AccountRecoveryEntryPoint entryPoint,
                                  std::function<QCoro::Task<bool>()> confirmSensitiveAction)>
      accountRecovery;
  std::function<QWidget *(ReviewAccountSignInEntryInputs)> reviewSignInEntry;
};

// What the account deletion asks of the application around the runtime.
struct AccountDeletionHost {
  // Replaces the whole runtime after a confirmed deletion; started once the flow has ended.
  std::function<void()> replaceRuntime;
  std::function<void()> closePushGate;
};

class QuillfenceAccountFlows : public QObject {
  Q_OBJECT

 public:
  QuillfenceAccountFlows(QuillfenceAppRuntime &runtime, AccountDeletionHost host, AccountFlowScreens screens = {},
                         QObject *parent = nullptr);
  ~QuillfenceAccountFlows() override;

  AccountSpaceController &accountSpace() const { return *controller_; }
  AccountSpaceShellPort &shellPort() const { return *shellPort_; }

  // Gives the shell its account view and the account panel; `shell` is where the shell being built is
  // put once it exists.
  void addToShell(AdaptiveShellServices &shell, QPointer<ProtectedNavigator> navigator,
                  std::shared_ptr<QPointer<AdaptiveShell>> shellSlot);
  // The account panel over `navigator`; one at a time.
  void openAccountSpace(QPointer<ProtectedNavigator> navigator);
  QDialog *panel() const { return panel_; }

  // The shell's flows behind the panel.
  QCoro::Task<> beginRemoteCameraEnrollment(QPointer<ProtectedNavigator> navigator);
  QCoro::Task<> beginTrustedTransfer(QPointer<ProtectedNavigator> navigator, bool thisDeviceIsSource);
  QCoro::Task<> openAccountRecovery(QPointer<ProtectedNavigator> navigator, AccountRecoveryEntryPoint entryPoint);
  // One at a time; a second call joins. Fails with AccountDeletionNotRequestedException,
  // AccountDeletionNotDispatchedException, or the deletion's own failure (a request may have been sent).
  QCoro::Task<> deleteAccountPermanently(QPointer<ProtectedNavigator> navigator);

  // Completes once the controller, every flow and every page teardown has ended.
  QCoro::Task<> settled();
  void dispose();

 private:
  AccountPanelActions panelActions(QPointer<ProtectedNavigator> navigator);
  QCoro::Task<bool> closePanelFirst(QPointer<ProtectedNavigator> navigator);
  void notify(const QString &text);
  template <typename Start>
  void startFlow(Start start);
  QCoro::Task<> runTrustedTransfer(QPointer<ProtectedNavigator> navigator, bool thisDeviceIsSource);
  QCoro::Task<> runAccountRecovery(QPointer<ProtectedNavigator> navigator, AccountRecoveryEntryPoint entryPoint);
  QCoro::Task<bool> confirmSensitiveRecoveryAction(QPointer<ProtectedNavigator> navigator);
  QCoro::Task<> runAccountDeletion(QPointer<ProtectedNavigator> navigator);
  QCoro::Task<bool> deletionWasNotDispatched();
  QCoro::Task<> quiesceForAccountDeletion();
  QCoro::Task<> verifyAccountDeletionSecureErase();
  QCoro::Task<> afterConfirmedDeletion();

  QuillfenceAppRuntime &runtime_;
  AccountDeletionHost host_;
  AccountFlowScreens screens_;
  std::unique_ptr<AccountSpacePort> port_;
  std::unique_ptr<AccountSpaceController> controller_;
  std::unique_ptr<AccountSpaceShellPort> shellPort_;
  std::shared_ptr<QPointer<AdaptiveShell>> shell_ = std::make_shared<QPointer<AdaptiveShell>>();
  QPointer<QDialog> panel_;
  std::optional<SharedOperation<>> accountRecovery_;
  std::optional<SharedOperation<>> accountDeletion_;
  std::shared_ptr<LiveViewTeardowns> flows_ = std::make_shared<LiveViewTeardowns>();
  std::shared_ptr<LiveViewTeardowns> teardowns_ = std::make_shared<LiveViewTeardowns>();
};

}  // namespace qf
