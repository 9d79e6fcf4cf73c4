/*
 * Runs the account panel and the flows it starts. The panel's actions come back here: most start a
 * coroutine tracked in flows_, which closes the panel, shows its pages over the navigator and then
 * reloads the account view if the flow changed it. Since the flows object, the navigator or the
 * runtime's recovery generation can change at any suspension, the flows check them again after
 * waiting and end quietly when one is gone or different. Controllers made for a page are owned by
 * the flow or handed to teardowns_, and settled() waits for both.
 */
#include "app/application/account_flows.h"

#include "app/application/account_flow_pages.h"
#include "app/application/account_space_shell_port.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_pairing.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/transfer/account_transfer_service.h"
#include "pairing/transfer/trusted_account_device_transfer_controller.h"
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/review_sign_in/review_account_sign_in.h"
#include "presentation/trusted_transfer/trusted_account_transfer_screen.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/shell/adaptive_shell.h"

#include <QDialog>
#include <QTimer>

#include <QCoroTimer>

namespace qf {
namespace {

// Takes ownership, so the coroutine frame keeps the controller alive until its asynchronous
// dispose has finished; destroying it at the call site would cut that short.
QCoro::Task<> disposeTransfer(std::unique_ptr<TrustedAccountDeviceTransferController> controller) {
  co_await controller->dispose();
}

// Holds the key id in its own frame while the request runs and gives the panel a task without a
// value; a failure still reaches whoever awaits it.
QCoro::Task<> revokeAccountDevice(ControlPlaneAccountTransferService *service, QString deviceKeyId) {
  co_await service->revokeDevice(std::move(deviceKeyId));
}

}  // namespace

// Member order matters: the controller borrows the port and the shell port borrows the controller,
// so they are built in that order and destroyed in reverse.
QuillfenceAccountFlows::QuillfenceAccountFlows(QuillfenceAppRuntime &runtime, AccountDeletionHost host,
                                               AccountFlowScreens screens, QObject *parent)
    : QObject(parent),
      runtime_(runtime),
      host_(std::move(host)),
      screens_(std::move(screens)),
      port_(runtime.services().accounts().createAccountSpacePort()),
      controller_(std::make_unique<AccountSpaceController>(*port_)),
      shellPort_(std::make_unique<AccountSpaceShellPort>(*controller_)) {
  // A slot the caller filled is kept and an empty one gets the built-in screen, so all three slots
  // are set once the constructor has run.
  if (!screens_.trustedTransferPage) {
    screens_.trustedTransferPage = [](TrustedAccountDeviceTransferController &controller, std::function<void()> onDone,
                                      std::function<void()> onCancelled) -> QWidget * {
      return new TrustedAccountDeviceTransferScreen(controller, std::move(onDone), std::move(onCancelled));
    };
  }
  if (!screens_.reviewSignInEntry) {
    screens_.reviewSignInEntry = [](ReviewAccountSignInEntryInputs inputs) -> QWidget * {
      return new ReviewAccountSignInEntry(std::move(inputs));
    };
  }
  if (!screens_.accountRecovery) {
    // Captures the runtime and not this object, because the runtime outlives the flows and the
    // callable needs nothing else from here.
    QuillfenceAppRuntime *owner = &runtime_;
    screens_.accountRecovery = [owner](QPointer<ProtectedNavigator> navigator, AccountRecoveryEntryPoint entryPoint,
                                       std::function<QCoro::Task<bool>()> confirmSensitiveAction) {
      return runAccountRecoveryDialog(*owner, std::move(navigator), entryPoint, std::move(confirmSensitiveAction));
    };
  }
}

// The panel holds plain pointers to the controller and the port, so it is deleted before either of
// them goes. Flows still suspended find their QPointer to this object null when they resume.
QuillfenceAccountFlows::~QuillfenceAccountFlows() {
  if (panel_) delete panel_.data();
  controller_->dispose();
}

// Runs a flow nobody awaits and records it in flows_, so that settled() can still wait for its
// end.
template <typename Start>
void QuillfenceAccountFlows::startFlow(Start start) {
  flows_->track(SharedOperation<>::start(std::move(start)));
}

void QuillfenceAccountFlows::addToShell(AdaptiveShellServices &shell, QPointer<ProtectedNavigator> navigator,
                                        std::shared_ptr<QPointer<AdaptiveShell>> shellSlot) {
  // The shell is still being built, so only its slot is kept; notify() looks into the slot each
  // time. A later call replaces it with the slot of the next shell.
  shell_ = std::move(shellSlot);
  shell.account = shellPort_.get();
  QPointer<QuillfenceAccountFlows> self(this);
  shell.flows.openAccountSpace = [self, navigator] {
    if (self) self->openAccountSpace(navigator);
  };
}

void QuillfenceAccountFlows::notify(const QString &text) {
  // Without a shell or its controller the message is dropped, for example when a flow ends after
  // the shell has gone.
  AdaptiveShell *shell = *shell_;
  if (shell && shell->controller()) shell->controller()->notify(text);
}

// --- The panel ---

AccountPanelActions QuillfenceAccountFlows::panelActions(QPointer<ProtectedNavigator> navigator) {
  // Actions that show pages go through self, which may be null by the time the panel calls them.
  // Plain service requests capture the service, which belongs to the longer-lived runtime, and
  // return their task to the panel; they are not tracked in flows_.
  QPointer<QuillfenceAccountFlows> self(this);
  ControlPlaneDurableCameraService *durable = &runtime_.services().accounts().controlPlaneDurableCameraService();
  ControlPlaneAccountTransferService *transfer = &runtime_.services().accounts().controlPlaneAccountTransferService();
  AccountPanelActions actions;
  actions.beginRemoteCameraEnrollment = [self, navigator] {
    if (self) self->startFlow([self, navigator] { return self->beginRemoteCameraEnrollment(navigator); });
  };
  actions.hasPendingRemoteCameraEnrollmentRecovery = [durable] {
    return durable->hasPendingRemoteCameraEnrollmentRecovery();
  };
  actions.abandonRemoteCameraEnrollmentRecovery = [durable] {
    return durable->abandonRemoteCameraEnrollmentRecovery();
  };
  actions.loadDeviceInventory = [transfer] { return transfer->loadDeviceInventory(); };
  actions.revokeTrustedDevice = [transfer](QString deviceKeyId) {
    return revokeAccountDevice(transfer, std::move(deviceKeyId));
  };
  // Returned to the panel instead of going through startFlow, so the panel can await it and tell
  // the failure kinds apart. With the flows gone nothing was sent, hence the exception for a
  // deletion that was not requested.
  actions.deleteAccountPermanently = [self, navigator]() -> QCoro::Task<> {
    if (!self) throw AccountDeletionNotRequestedException();
    return self->deleteAccountPermanently(navigator);
  };
  if (screens_.trustedTransferPage) {
    // The flag passed on is thisDeviceIsSource: false here, where this device receives the
    // account, and true in the source action below.
    actions.beginTrustedAccountTransferDestination = [self, navigator] {
      if (self) self->startFlow([self, navigator] { return self->beginTrustedTransfer(navigator, false); });
    };
    actions.beginTrustedAccountTransferSource = [self, navigator] {
      if (self) self->startFlow([self, navigator] { return self->beginTrustedTransfer(navigator, true); });
    };
    actions.loadTrustedTransferRecoveryState = [transfer] { return transfer->loadDestinationRecoveryState(); };
    actions.finishActivatedDestinationWithoutSource = [transfer] {
      return transfer->finishActivatedDestinationWithoutSource();
    };
  }
  if (screens_.accountRecovery) {
    actions.openAccountRecovery = [self, navigator](AccountRecoveryEntryPoint entryPoint) {
      if (self)
        self->startFlow([self, navigator, entryPoint] { return self->openAccountRecovery(navigator, entryPoint); });
    };
  }
  return actions;
}

void QuillfenceAccountFlows::openAccountSpace(QPointer<ProtectedNavigator> navigator) {
  // A request is ignored while a panel is still open, which keeps it to one at a time, and once
  // the navigator is gone or the runtime takes no more flows.
  if (!navigator || panel_ || !runtime_.acceptsFlows()) return;
  AccountSpacePanelInputs inputs;
  // Borrowed pointers: the controller and the port must outlive the panel, which the destructor
  // ensures.
  inputs.accountSpace = controller_.get();
  inputs.accountSpacePort = port_.get();
  inputs.actions = panelActions(navigator);
  inputs.reviewSignInEntry = screens_.reviewSignInEntry;
  // Parented inside the protected navigator: a lock retires the panel with everything else.
  panel_ = openAccountSpacePanel(navigator, std::move(inputs));
}

// First step of the flows started from the panel. It answers false when the flow must not go on,
// and also works with no panel open, when it only waits one turn.
QCoro::Task<bool> QuillfenceAccountFlows::closePanelFirst(QPointer<ProtectedNavigator> navigator) {
  QPointer<QuillfenceAccountFlows> self(this);
  if (panel_) panel_->close();
  // One turn of the event loop, so the panel is gone before the flow's first page shows.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  // self is tested first, because runtime_ is a member and may be read only while this object
  // still exists.
  co_return self &&navigator &&runtime_.acceptsFlows();
}

// --- Remote camera enrollment ---

QCoro::Task<> QuillfenceAccountFlows::beginRemoteCameraEnrollment(QPointer<ProtectedNavigator> navigator) {
  // The owner's side of an enrollment: this device joins as the viewer, and the camera offers.
  QPointer<QuillfenceAccountFlows> self(this);
  if (!co_await closePanelFirst(navigator)) co_return;
  // The reference is used only up to the next suspension; after that the controller may hold
  // another state.
  const AccountSpaceState &state = controller_->state();
  if (!state.view || state.view->membershipRole() != QStringLiteral("owner")) {
    notify(QStringLiteral("An active owner Space is required to enroll a camera."));
    co_return;
  }
  // Remembered before the page opens. If the number differs afterwards, the credential belongs to
  // an earlier state of the runtime and is not used.
  const quint64 generation = runtime_.recoveryGeneration();
  const std::optional<PairCredential> credential =
      co_await runAccountPairingPage(runtime_, navigator, PairingMode::viewerJoin, PairingPurpose::cameraEnrollment,
                                     QStringLiteral("camera-enrollment-pairing-screen"));
  // The credential is empty when the page closed without a completed pairing. Role and purpose are
  // compared as well, so a pairing made for something else cannot start an enrollment.
  if (!self || !navigator || generation != runtime_.recoveryGeneration() || !credential ||
      credential->role() != PairingRole::viewer || credential->purpose() != PairingPurpose::cameraEnrollment) {
    co_return;
  }
  // No camera name is passed, since that belongs to the camera's side. The page's controller is
  // disposed through teardowns_, which settled() awaits.
  const RemoteCameraEnrollmentPhase phase =
      co_await runRemoteCameraEnrollmentPage(runtime_, navigator, *credential, std::nullopt, teardowns_);
  if (!self || generation != runtime_.recoveryGeneration()) co_return;
  // Only a completed enrollment reloads the Space; any other ending leaves the shown view as it
  // is.
  if (phase == RemoteCameraEnrollmentPhase::complete) co_await controller_->refresh();
}

// --- Trusted device transfer ---

QCoro::Task<> QuillfenceAccountFlows::beginTrustedTransfer(QPointer<ProtectedNavigator> navigator,
                                                           bool thisDeviceIsSource) {
  QPointer<QuillfenceAccountFlows> self(this);
  if (!co_await closePanelFirst(navigator)) co_return;
  // Only the approving source needs an owner's view. A receiving device may have no account view
  // yet, so it is not asked for one.
  if (thisDeviceIsSource) {
    const AccountSpaceState &state = controller_->state();
    // Only an owner of the Space shown approves: owning the home Space is not enough while a shared
    // Space in which this device is only a member is shown.
    if (!state.view || !state.view->ownsSelectedSpace()) {
      notify(QStringLiteral("A signed-in owner device is required to approve a trusted-device transfer."));
      co_return;
    }
  }
  // Whatever goes wrong, from pairing to the controller's disposal, ends as one notice in the
  // shell and not as a failed flow.
  bool failed = false;
  try {
    co_await runTrustedTransfer(navigator, thisDeviceIsSource);
  } catch (...) {
    failed = true;
  }
  if (failed && self && navigator) notify(QStringLiteral("The trusted-device transfer could not be opened safely."));
}

QCoro::Task<> QuillfenceAccountFlows::runTrustedTransfer(QPointer<ProtectedNavigator> navigator,
                                                         bool thisDeviceIsSource) {
  QPointer<QuillfenceAccountFlows> self(this);
  const quint64 generation = runtime_.recoveryGeneration();
  // The source joins and must come back as viewer; the receiving device offers and must come back
  // as camera. With thisDeviceIsSource true, a credential in the camera role is therefore refused
  // below.
  const PairingMode mode = thisDeviceIsSource ? PairingMode::viewerJoin : PairingMode::cameraOffer;
  const std::optional<PairCredential> credential =
      co_await runAccountPairingPage(runtime_, navigator, mode, PairingPurpose::accountDeviceTransfer,
                                     QStringLiteral("trusted-transfer-pairing-screen"));
  const PairingRole expected = thisDeviceIsSource ? PairingRole::viewer : PairingRole::camera;
  if (!self || !navigator || generation != runtime_.recoveryGeneration() || !credential ||
      credential->role() != expected || credential->purpose() != PairingPurpose::accountDeviceTransfer ||
      !screens_.trustedTransferPage) {
    co_return;
  }
  // Owned by this coroutine and not by the page, so its final phase can still be read after the
  // page is destroyed.
  std::unique_ptr<TrustedAccountDeviceTransferController> transfer =
      runtime_.services().pairing().createTrustedAccountDeviceTransferController(*credential);
  // The page only listens; the flow disposes the controller on every path once the page has gone.
  std::exception_ptr failure;
  // Stays false if the page could not be shown, so a failed attempt does not reload the account.
  bool complete = false;
  try {
    auto page = std::make_shared<QPointer<QWidget>>();
    // The callbacks are needed before the screen exists, so they share a slot that is filled right
    // after the screen is made. Done and cancelled both just close the page; the outcome is read
    // from the controller.
    const auto close = [navigator, page] { popAccountPageLater(navigator, page); };
    QWidget *screen = screens_.trustedTransferPage(*transfer, close, close);
    *page = screen;
    // The back gesture leaves only a finished transfer; otherwise it asks to stop.
    QPointer<QWidget> guarded(screen);
    // Returning true lets the navigator pop the page. That is the answer for a page of another
    // type or one already gone; the built-in screen decides for itself.
    navigator->push(screen, [guarded] {
      auto *transferScreen = qobject_cast<TrustedAccountDeviceTransferScreen *>(guarded.data());
      return !transferScreen || transferScreen->requestBack();
    });
    co_await accountPageGone(screen);
    complete = transfer->state().phase == TrustedAccountDeviceTransferPhase::complete;
  } catch (...) {
    // C++ allows no co_await inside a catch handler, so the failure is kept and thrown again after
    // the disposal.
    failure = std::current_exception();
  }
  // Comes before the check of self, so the controller is disposed even if this object went away
  // while the page was open.
  co_await disposeTransfer(std::move(transfer));
  if (failure) std::rethrow_exception(failure);
  if (!self || generation != runtime_.recoveryGeneration()) co_return;
  // With a view present a refresh is enough; a device that had no account until this transfer
  // needs a first load.
  if (complete) co_await (controller_->state().view ? controller_->refresh() : controller_->load());
}

// --- Account recovery ---

QCoro::Task<> QuillfenceAccountFlows::openAccountRecovery(QPointer<ProtectedNavigator> navigator,
                                                          AccountRecoveryEntryPoint entryPoint) {
  // A second request joins the running flow.
  if (!accountRecovery_) {
    // Only the first request's navigator and entry point count; one that joins while the flow runs
    // shares its result.
    QPointer<QuillfenceAccountFlows> self(this);
    SharedOperation<> flow;
    accountRecovery_ = flow;
    flow.run([self, navigator, entryPoint] { return self->runAccountRecovery(navigator, entryPoint); },
             [self, flow](bool) {
               // Clears the slot only if it still holds this very operation, so a late end cannot
               // drop a newer flow.
               if (self && self->accountRecovery_ && self->accountRecovery_->sameAs(flow))
                 self->accountRecovery_.reset();
             });
  }
  // A local copy, because the completion handler resets the member while callers may still be
  // waiting on the result.
  const SharedOperation<> running = *accountRecovery_;
  co_await running.result();
}

QCoro::Task<> QuillfenceAccountFlows::runAccountRecovery(QPointer<ProtectedNavigator> navigator,
                                                         AccountRecoveryEntryPoint entryPoint) {
  QPointer<QuillfenceAccountFlows> self(this);
  if (!co_await closePanelFirst(navigator) || !screens_.accountRecovery) co_return;
  const bool completed = co_await screens_.accountRecovery(navigator, entryPoint, [self, navigator] {
    // A confirmation asked for after the flows have gone is answered with no. The inner lambda
    // captures nothing, so its coroutine does not depend on the closure's lifetime.
    if (!self) return []() -> QCoro::Task<bool> { co_return false; }();
    return self->confirmSensitiveRecoveryAction(navigator);
  });
  if (!self || !navigator || !runtime_.acceptsFlows()) co_return;
  // Completing the kit from another entry point does not reload the account here.
  if (completed && entryPoint == AccountRecoveryEntryPoint::disconnectedRedemption) {
    // The redeemed account becomes the shell's account.
    co_await (controller_->state().view ? controller_->refresh() : controller_->load());
  }
}

// Authenticated means yes. Only when system authentication is unavailable does a plain
// confirmation take its place; every other outcome, such as a refusal, means no.
QCoro::Task<bool> QuillfenceAccountFlows::confirmSensitiveRecoveryAction(QPointer<ProtectedNavigator> navigator) {
  QPointer<QuillfenceAccountFlows> self(this);
  const AppAuthenticationOutcome outcome = co_await runtime_.appLock().confirmSensitiveAction();
  if (!self || !navigator) co_return false;
  if (outcome == AppAuthenticationOutcome::authenticated) co_return true;
  if (outcome != AppAuthenticationOutcome::unavailable) co_return false;
  co_return co_await confirmRecoveryActionWithoutSystemAuthentication(navigator);
}

// The order matters: a running flow can still add a teardown, so teardowns_ is awaited after
// flows_. Each wait may outlast this object, hence the checks between them.
QCoro::Task<> QuillfenceAccountFlows::settled() {
  QPointer<QuillfenceAccountFlows> self(this);
  co_await controller_->settled();
  if (!self) co_return;
  co_await flows_->settled();
  if (!self) co_return;
  co_await teardowns_->settled();
}

// Starts the shutdown without waiting for it; settled() does the waiting.
void QuillfenceAccountFlows::dispose() {
  if (panel_) panel_->close();
  controller_->dispose();
}

}  // namespace qf
