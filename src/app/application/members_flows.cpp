/*
 * Keeps one household sharing controller in step with the account view and builds the Members page
 * and playback policy controller that a shell asks for. Account state changes flow into the
 * sharing controller through configureFromAccount, and its membership changes flow back through
 * refreshAccountView. A released policy controller is disposed at once but deleted only when its
 * work has ended, with that wait recorded in policyReleases_. settled() belongs after dispose()
 * and after the shells have released their controllers, since it waits only for releases already
 * recorded.
 */
#include "app/application/members_flows.h"

#include "app/application/account_flows.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_alerts.h"
#include "core/async/shared_operation.h"
#include "presentation/account_space/account_space_controller.h"
#include "presentation/members/camera_playback_policy_controller.h"
#include "presentation/members/household_sharing_controller.h"
#include "presentation/members/members_screen.h"
#include "presentation/shell/adaptive_shell_controller.h"
#include "presentation/shell/shell_ports.h"

namespace qf {
namespace {

// The throw makes a missing account controller a failed refresh instead of one that seems to have
// succeeded.
QCoro::Task<> refreshAccountView(QPointer<AccountSpaceController> account) {
  if (!account) throw std::runtime_error("account view unavailable");
  co_await account->refresh();
}

// A released policy controller ends its load or update before it goes, so that nothing of it still
// runs when the root it reads through is disposed.
QCoro::Task<> settleThenDelete(CameraPlaybackPolicyController *controller) {
  // An error from the remaining work is dropped so that the delete below always runs; nothing else
  // owns the controller by now.
  try {
    co_await controller->settled();
  } catch (...) {
  }
  delete controller;
}

}  // namespace

QuillfenceMembersFlows::QuillfenceMembersFlows(QuillfenceAppRuntime &runtime, QObject *parent)
    : QObject(parent), runtime_(runtime), policyReleases_(std::make_shared<std::vector<SharedOperation<>>>()) {
  QPointer<AccountSpaceController> account = &runtime_.accountFlows().accountSpace();
  // After this device's membership changed, the account Space view is read again; the account
  // controller turns its own failures into its state, so only an absent controller fails here.
  controller_ = std::make_unique<HouseholdSharingController>(
      runtime_.services().accounts().createHouseholdSharingPort(), [account] { return refreshAccountView(account); });
  connect(account, &AccountSpaceController::stateChanged, this, &QuillfenceMembersFlows::configureFromAccount);
  // The signal reports only later changes, so the state the account already has is applied once by
  // hand.
  configureFromAccount();
}

QuillfenceMembersFlows::~QuillfenceMembersFlows() { dispose(); }

void QuillfenceMembersFlows::configureFromAccount() {
  // The account controller outlives these flows' disposal and may still emit, so late changes are
  // ignored.
  if (disposed_) return;
  controller_->requestConfigure(runtime_.accountFlows().accountSpace().state().view);
}

void QuillfenceMembersFlows::addToShell(AdaptiveShellServices &shell) {
  QPointer<QuillfenceMembersFlows> self = this;
  shell.flows.membersPage = [self](CameraPlaybackPolicyController *playbackPolicy) -> QWidget * {
    return self ? self->buildPage(playbackPolicy) : nullptr;
  };
  // Without an authentication origin the shell has no future playback controller, and the Members
  // page shows no future playback section.
  if (!runtime_.services().configuration().authenticationOrigin()) return;
  shell.createCameraPlaybackPolicy = [self]() -> std::shared_ptr<CameraPlaybackPolicyController> {
    return self ? self->createPlaybackPolicy() : nullptr;
  };
}

std::shared_ptr<CameraPlaybackPolicyController> QuillfenceMembersFlows::createPlaybackPolicy() {
  if (disposed_ || !runtime_.acceptsFlows()) return nullptr;
  std::unique_ptr<CameraPlaybackPolicyController> made;
  try {
    made = runtime_.services().motionAlerts().createCameraPlaybackPolicyController();
  } catch (const QuillfenceServicesStateError &) {
    return nullptr;
  }
  // Null must return before the shared_ptr is built: one made from a null pointer with a custom
  // deleter would still run that deleter, which dereferences the controller.
  if (!made) return nullptr;
  std::shared_ptr<std::vector<SharedOperation<>>> releases = policyReleases_;
  return std::shared_ptr<CameraPlaybackPolicyController>(
      made.release(), [releases](CameraPlaybackPolicyController *controller) {
        // Disposal happens at the moment of release, and only the wait and the delete are
        // deferred. The deleter holds the list rather than the flows, so it also works after they
        // have gone.
        controller->dispose();
        std::erase_if(*releases, [](const SharedOperation<> &release) { return release.isSettled(); });
        releases->push_back(SharedOperation<>::start([controller] { return settleThenDelete(controller); }));
      });
}

QWidget *QuillfenceMembersFlows::buildPage(CameraPlaybackPolicyController *playbackPolicy) {
  if (disposed_) return nullptr;
  // The page has no parent yet, so the shell that receives it has to take it over.
  auto *screen = new MembersScreen(controller_.get(), playbackPolicy);
  screen->setScanQrCode(runtime_.pairingQrScanLauncher());
  return screen;
}

void QuillfenceMembersFlows::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // The controller is disposed but kept allocated, because sharing() and settled() still
  // dereference it.
  controller_->dispose();
}

QCoro::Task<> QuillfenceMembersFlows::settled() {
  co_await controller_->settled();
  // Works on a copy, since a controller released during a wait changes the shared list.
  const std::vector<SharedOperation<>> releases = *policyReleases_;
  for (const SharedOperation<> &release : releases) {
    try {
      co_await release.result();
    } catch (...) {
    }
  }
}

}  // namespace qf
