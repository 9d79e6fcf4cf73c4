#include "app/application/members_flows.h"

#include "app/application/account_flows.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_services_accounts.h"
#include "presentation/account/account_space_controller.h"
#include "presentation/members/household_sharing_controller.h"
#include "presentation/members/members_screen.h"
#include "presentation/shell/adaptive_shell_controller.h"
#include "presentation/shell/shell_ports.h"

namespace qf {
namespace {

QCoro::Task<> refreshAccountView(QPointer<AccountSpaceController> account) {
  if (!account) throw std::runtime_error("account view unavailable");
  co_await account->refresh();
}

}  // namespace

QuillfenceMembersFlows::QuillfenceMembersFlows(QuillfenceAppRuntime &runtime, QObject *parent)
    : QObject(parent), runtime_(runtime) {
  QPointer<AccountSpaceController> account = &runtime_.accountFlows().accountSpace();
  // After this device's membership changed, the account Space view is read again; the account
  // controller turns its own failures into its state, so only an absent controller fails here.
  controller_ = std::make_unique<HouseholdSharingController>(
      runtime_.services().accounts().createHouseholdSharingPort(), [account] { return refreshAccountView(account); });
  connect(account, &AccountSpaceController::stateChanged, this, &QuillfenceMembersFlows::configureFromAccount);
  configureFromAccount();
}

QuillfenceMembersFlows::~QuillfenceMembersFlows() { dispose(); }

void QuillfenceMembersFlows::configureFromAccount() {
  if (disposed_) return;
  controller_->requestConfigure(runtime_.accountFlows().accountSpace().state().view);
}

void QuillfenceMembersFlows::addToShell(AdaptiveShellServices &shell) {
  QPointer<QuillfenceMembersFlows> self = this;
  shell.flows.membersPage = [self]() -> QWidget * { return self ? self->buildPage() : nullptr; };
}

QWidget *QuillfenceMembersFlows::buildPage() {
  if (disposed_) return nullptr;
  auto *screen = new MembersScreen(controller_.get());
  screen->setScanQrCode(runtime_.pairingQrScanLauncher());
  return screen;
}

void QuillfenceMembersFlows::dispose() {
  if (disposed_) return;
  disposed_ = true;
  controller_->dispose();
}

QCoro::Task<> QuillfenceMembersFlows::settled() { co_await controller_->settled(); }

}  // namespace qf
