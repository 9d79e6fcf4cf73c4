/*
 * Shows a device transfer as one scrollable page that is rebuilt whole from the controller's
 * state. The controller's stateChanged signal, or a resize into another width class, leads to
 * rebuild(), which lays out a summary beside or above the panel from actionPanel(). Buttons do not
 * change the page themselves: they call the shared actions object, whose effect comes back as a
 * new state. Stopping and discarding hand that object a confirmation question to ask. The page
 * holds no state of its own, while the actions object and the scroll area last across rebuilds.
 */
#include "presentation/trusted_transfer/trusted_account_transfer_screen.h"

#include "presentation/account_parts/account_dialogs.h"
#include "presentation/trusted_transfer/trusted_transfer_screen_actions.h"
#include "presentation/trusted_transfer/trusted_transfer_views.h"
#include "presentation/common/surface_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

namespace qf {
namespace {

using TransferPhase = TrustedAccountDeviceTransferPhase;

constexpr int kTransferCompactWidth = 600;
constexpr int kTransferExpandedWidth = 1024;

// Each limit belongs to the wider class: 599 gives 0 (compact), 600 and 1023 give 1 (medium), 1024
// gives 2 (expanded).
int layoutClassOf(int width) { return width < kTransferCompactWidth ? 0 : width < kTransferExpandedWidth ? 1 : 2; }

QPushButton *transferButton(const QString &text, ButtonKind kind, const QString &key, bool enabled,
                            std::function<void()> onClick) {
  QPushButton *button = themedButton(text, kind);
  button->setObjectName(key);
  button->setEnabled(enabled);
  // The button is also the connection's context, so the handler goes away with the button when its
  // page is replaced.
  QObject::connect(button, &QPushButton::clicked, button, [onClick] { onClick(); });
  return button;
}

// Stands in for the dialog's answer once the screen is gone: the callbacks must still return a
// task, and this one yields false.
QCoro::Task<bool> noAnswer() { co_return false; }

}  // namespace

TrustedAccountDeviceTransferScreen::TrustedAccountDeviceTransferScreen(
    TrustedAccountDeviceTransferController &controller, std::function<void()> onCompleted,
    std::function<void()> onCancelled, QWidget *parent)
    : QWidget(parent),
      controller_(&controller),
      actions_(new TrustedTransferScreenActions(&controller, std::move(onCompleted), std::move(onCancelled), this)),
      scroll_(new QScrollArea) {
  setObjectName(QString::fromLatin1(kKey));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_->setObjectName(QStringLiteral("trusted-transfer-scroll-view"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll_, 1);
  connect(&controller, &TrustedAccountDeviceTransferController::stateChanged, this,
          &TrustedAccountDeviceTransferScreen::rebuild);
  // The connection and the first page come before start(), so a state change caused by starting
  // already finds a page to replace.
  rebuild();
  actions_->start();
}

TrustedAccountDeviceTransferScreen::~TrustedAccountDeviceTransferScreen() {
  // The base class would cut this connection only at the end of its own destruction, after this
  // class's members are gone. Cutting it here keeps a late state change from reaching rebuild() on
  // a half-destroyed screen.
  if (controller_) disconnect(controller_, nullptr, this, nullptr);
}

// True tells the caller it may leave now. False means the screen stays and the stop request has
// been passed on; leaving then depends on how that request ends.
bool TrustedAccountDeviceTransferScreen::requestBack() {
  if (!controller_ || isTerminalTransferPhase(controller_->state().phase)) return true;
  requestCancel();
  return false;
}

void TrustedAccountDeviceTransferScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Rebuilds on crossing a limit, not on every resize: 700 to 900 keeps the page, 1000 to 1030
  // replaces it. Within a class the layouts stretch by themselves.
  if (layoutClassOf(width()) != layoutClass_) rebuild();
}

void TrustedAccountDeviceTransferScreen::requestCancel() {
  // The question is passed as a callback and may be asked after the screen has been destroyed, so
  // it holds a guarded pointer and checks it before using the screen as the dialog's parent.
  QPointer<TrustedAccountDeviceTransferScreen> self(this);
  actions_->requestCancel([self]() -> QCoro::Task<bool> {
    if (!self) return noAnswer();
    return askAccountConfirmation(
        self, {QStringLiteral("stop-trusted-transfer-dialog"),
               QStringLiteral("Stop trusted device transfer?"),
               {QStringLiteral("Account access will not be approved from this screen. Any local transfer draft that "
                               "has not activated account access will be removed before this screen closes.")},
               QStringLiteral("Keep transfer open"),
               QStringLiteral("keep-trusted-transfer"),
               QStringLiteral("Stop for now"),
               QStringLiteral("confirm-cancel-trusted-transfer"),
               ConfirmationTone::caution,
               true});
  });
}

// Follows the same path as requestCancel(), with the danger tone because the local retry is
// removed. The button for it appears in actionPanel() when the state allows the discard.
void TrustedAccountDeviceTransferScreen::requestDiscardUnreadable() {
  QPointer<TrustedAccountDeviceTransferScreen> self(this);
  actions_->requestDiscardUnreadable([self]() -> QCoro::Task<bool> {
    if (!self) return noAnswer();
    return askAccountConfirmation(
        self, {QStringLiteral("discard-unreadable-transfer-dialog"),
               QStringLiteral("Remove damaged transfer retry?"),
               {QStringLiteral("This removes only the unreadable local trusted-transfer retry. It does not revoke a "
                               "device or change server account access. You will need to start a fresh secure pairing "
                               "afterward.")},
               QStringLiteral("Keep damaged retry"),
               QStringLiteral("keep-damaged-transfer-retry"),
               QStringLiteral("Remove local retry"),
               QStringLiteral("confirm-discard-unreadable-transfer"),
               ConfirmationTone::danger,
               true});
  });
}

void TrustedAccountDeviceTransferScreen::rebuild() {
  if (!controller_) return;
  const TrustedAccountDeviceTransferState &state = controller_->state();
  // Remembers the class this page is built for; resizeEvent() compares against it. Without this
  // line a resize would be measured against an outdated layout.
  layoutClass_ = layoutClassOf(width());
  auto *page = new QWidget;
  auto *column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 32);
  column->setSpacing(16);
  column->addWidget(transferTopBar(state, [this] { requestCancel(); }));
  auto *body = new QWidget;
  body->setMaximumWidth(1120);
  const int margin = layoutClass_ == 0 ? 16 : layoutClass_ == 1 ? 24 : 32;
  QWidget *summary = transferBoundarySummary(state.role);
  QWidget *panel = actionPanel();
  if (layoutClass_ == 2) {
    body->setObjectName(QStringLiteral("trusted-transfer-expanded-layout"));
    auto *row = new QHBoxLayout(body);
    row->setContentsMargins(margin, 0, margin, 0);
    row->setSpacing(24);
    // The summary keeps its width and the panel takes the rest. At the body's maximum of 1120 that
    // is 1120 - 2 * 32 - 380 - 24 = 652 for the panel.
    summary->setFixedWidth(380);
    // Each card keeps its own height at the top of its column: an aligned item would be sized by its
    // hint alone, and its wrapped lines would lose the height they need at the width they get.
    for (const auto &[card, stretch] : {std::pair{summary, 0}, std::pair{panel, 1}}) {
      auto *side = new QVBoxLayout;
      side->setSpacing(0);
      side->addWidget(card);
      side->addStretch(1);
      row->addLayout(side, stretch);
    }
  } else {
    body->setObjectName(layoutClass_ == 0 ? QStringLiteral("trusted-transfer-compact-layout")
                                          : QStringLiteral("trusted-transfer-medium-layout"));
    auto *stack = new QVBoxLayout(body);
    stack->setContentsMargins(margin, 0, margin, 0);
    stack->setSpacing(18);
    stack->addWidget(summary);
    stack->addWidget(panel);
  }
  // Centred by stretches on both sides rather than by an alignment, which would size the body by its
  // hint and cut its wrapped lines: the body takes the width up to its maximum.
  auto *centred = new QHBoxLayout;
  centred->setSpacing(0);
  centred->addStretch(1);
  // With 1000 against 1 and 1, the sides get almost nothing until the body reaches its maximum. On
  // a page 1400 wide, the remaining 280 is then split into 140 on each side.
  centred->addWidget(body, 1000);
  centred->addStretch(1);
  column->addLayout(centred);
  // Takes up the spare height, so a short page stays at the top instead of spreading out.
  column->addStretch(1);
  // The scroll area takes ownership of the new page and deletes the former one with its buttons
  // and labels, so no pointer into a page may be kept across a rebuild.
  scroll_->setWidget(page);
}

// Puts the phase's picture and texts first, then the buttons the state calls for. The phase
// conditions are tested one by one, so a button for a new phase needs its own block here. The
// caller places the returned card in a layout, which gives it a parent.
QWidget *TrustedAccountDeviceTransferScreen::actionPanel() {
  const TrustedAccountDeviceTransferState &state = controller_->state();
  const TransferPhaseLook look = transferPhaseLook(state);
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  if (state.isRecovery) column->addWidget(transferRecoveryBanner(state));
  column->addWidget(transferPhaseArtwork(look), 0, Qt::AlignHCenter);
  QLabel *title = plainTextLabel(look.title, QuillfenceTextStyle::headlineMedium);
  title->setObjectName(QStringLiteral("trusted-transfer-title"));
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  QLabel *message = plainTextLabel(look.message, QuillfenceTextStyle::bodyMedium);
  message->setObjectName(QStringLiteral("trusted-transfer-message"));
  message->setAlignment(Qt::AlignHCenter);
  column->addWidget(message);
  if (state.deviceLabel) column->addWidget(verifiedDeviceLabel(*state.deviceLabel));

  // A local copy lets the handlers capture the actions object alone, without the screen.
  TrustedTransferScreenActions *actions = actions_;
  const auto addAction = [column](const std::optional<QString> &notice, QPushButton *button) {
    if (notice) column->addWidget(explicitActionNotice(*notice));
    column->addWidget(button);
  };
  // Both roles see this button in the approval phase, but it is enabled for the viewer role, which
  // is the approving side. The acceptance button below mirrors this for the camera role.
  if (state.phase == TransferPhase::awaitingSourceApproval) {
    addAction(QStringLiteral("Approving creates a pending server authorization for one new viewer-only key. It does "
                             "not activate the destination."),
              transferButton(QStringLiteral("Approve this trusted device"), ButtonKind::filled,
                             QStringLiteral("trusted-transfer-source-approve"), state.role == PairingRole::viewer,
                             [actions] { actions->approve(); }));
  }
  if (state.phase == TransferPhase::awaitingDestinationAcceptance) {
    addAction(QStringLiteral("Accepting activates this device’s fresh viewer-only key and initializes the selected "
                             "Space to Home only."),
              transferButton(QStringLiteral("Accept account access"), ButtonKind::filled,
                             QStringLiteral("trusted-transfer-destination-accept"), state.role == PairingRole::camera,
                             [actions] { actions->accept(); }));
  }
  // Unlike the two buttons above, this one is left out rather than disabled when a condition
  // fails. The phase alone is not enough: the recovery state must also say that a restart is
  // available.
  if (state.role == PairingRole::camera && state.phase == TransferPhase::awaitingDestinationRestart &&
      state.destinationRecovery == AccountDeviceTransferDestinationRecoveryState::restartAvailable) {
    addAction(QStringLiteral("The configured server verified that the previous request is terminal. Restarting creates "
                             "a fresh request ID and reuses this installation's same local viewer-only key."),
              transferButton(QStringLiteral("Restart verified transfer"), ButtonKind::filled,
                             QStringLiteral("trusted-transfer-destination-restart"), true,
                             [actions] { actions->restart(); }));
  }
  // Tested apart from the phase, so it can stand next to another action. Its handler goes through
  // the confirmation, whereas approve, accept and restart call the actions object directly.
  if (state.canDiscardUnreadableSourceAttempt()) {
    addAction(QStringLiteral("Only the unreadable local retry can be removed. No server transfer or trusted-device "
                             "access is changed by this repair."),
              transferButton(QStringLiteral("Remove damaged local retry"), ButtonKind::outlined,
                             QStringLiteral("trusted-transfer-discard-unreadable"), true,
                             [this] { requestDiscardUnreadable(); }));
  }
  // Nothing is left to stop in this phase, so the button calls finishCancelled() directly, without
  // the question requestCancel() passes along.
  if (state.phase == TransferPhase::freshPairRequired) {
    addAction(std::nullopt, transferButton(QStringLiteral("Start a fresh secure pairing"), ButtonKind::filled,
                                           QStringLiteral("trusted-transfer-start-fresh-pair"), true,
                                           [actions] { actions->finishCancelled(); }));
  }
  if (state.phase == TransferPhase::complete) {
    addAction(std::nullopt,
              transferButton(QStringLiteral("Done"), ButtonKind::filled, QStringLiteral("trusted-transfer-done"), true,
                             [actions] { actions->finish(); }));
  }
  // The two phases left out have their own closing button above. In the others the button stays
  // visible but disabled while the state does not allow cancelling; the cancelled and error phases
  // enable it regardless of canCancel(), so there is still a way out.
  if (state.phase != TransferPhase::complete && state.phase != TransferPhase::freshPairRequired) {
    const bool enabled =
        state.canCancel() || state.phase == TransferPhase::cancelled || state.phase == TransferPhase::error;
    addAction(std::nullopt, transferButton(state.phase == TransferPhase::error ? QStringLiteral("Close transfer")
                                                                               : QStringLiteral("Stop for now"),
                                           ButtonKind::text, QStringLiteral("trusted-transfer-cancel"), enabled,
                                           [this] { requestCancel(); }));
  }
  auto *card = new SurfaceCard(content, QMargins(20, 20, 20, 20));
  card->setObjectName(QStringLiteral("trusted-transfer-action-panel"));
  return card;
}

}  // namespace qf
