/*
 * Shows the recovery flow for one controller and redraws its content whenever the controller's
 * state changes. render throws away the previous page and builds a new one, choosing the card by
 * phase. The kit field, its buttons, the acknowledgement and the kit card outlive a page, so they
 * are taken out of the old page before it is deleted and put into the new one where the phase
 * needs them. User actions go to the controller, and the results come back through stateChanged
 * and noticeRequested. Closing goes through requestClose, which the dialog built at the end also
 * obeys.
 */
#include "presentation/recovery_kit/account_recovery_screen.h"

#include "presentation/account_parts/account_dialogs.h"
#include "presentation/recovery_kit/account_recovery_kit_card.h"
#include "presentation/recovery_kit/account_recovery_views.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/protected_secret_context_menu.h"
#include "presentation/common/surface_card.h"
#include "presentation/pairing/pairing_qr_scan_request.h"
#include "presentation/parts/screen_parts.h"
#include "presentation/common/wrapping_button.h"
#include "presentation/common/wrapping_check_box.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace qf {
namespace {

using Phase = AccountRecoveryPhase;

constexpr int kNoticeMs = 4000;
constexpr int kMaxBodyWidth = 1120;
constexpr int kSummaryWidth = 380;
// From this width on, the summary stands beside the actions; below it the two are stacked.
constexpr int kExpandedWidth = 1024;

// A kit on display is tested before the phase, because its reason holds whichever phase the state
// is in. The default covers the remaining phases, where an operation is under way.
QString blockedCloseReason(const AccountRecoveryState &state) {
  if (state.kit) return QStringLiteral("Confirm that the displayed Recovery Kit is saved before closing.");
  switch (state.phase) {
    case Phase::committedLocalSavePending:
      return QStringLiteral("Finish the server-committed protected local save before closing.");
    case Phase::setupReconciliationRequired:
      return QStringLiteral("Recovery Kit validity is unknown. Check status before closing.");
    case Phase::redemptionReconciliationRequired:
      return QStringLiteral("The redemption outcome is unknown. Check the retained result before closing.");
    default: return QStringLiteral("Wait for the current recovery operation to finish.");
  }
}

// Stands in for a question that cannot be asked, so the request ends as if the user had refused.
QCoro::Task<bool> answeredNo() { co_return false; }

// The dialog's Escape and window close are the screen's close request.
class RecoveryDialog : public QDialog {
 public:
  using QDialog::QDialog;
  // Turns null once the screen is destroyed; the dialog then closes without asking.
  QPointer<AccountRecoveryScreen> screen;

  // If requestClose refuses, the base class is not called and the dialog stays open, with the
  // reason shown by the screen.
  void reject() override {
    if (!screen || screen->requestClose()) QDialog::reject();
  }
};

}  // namespace

// Builds the parts that outlive a redraw as children of the screen, wires them up, and only then
// attaches the controller. They sit in no layout until redemptionCard places them.
AccountRecoveryScreen::AccountRecoveryScreen(AccountRecoveryScreenInputs inputs, QWidget *parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      scroll_(new QScrollArea),
      kitField_(new QLineEdit(this)),
      visibility_(new QToolButton(this)),
      acknowledgement_(new WrappingCheckBox(
          QStringLiteral("I understand that prior viewer and combined account access will be revoked, and "
                         "unreadable local enrollment or trusted-transfer retry data may be removed."),
          this)),
      redeem_(new WrappingButton(QStringLiteral("Redeem and replace access"), this)),
      scanner_(new PairingQrScanRequest(inputs_.scanQrCode, this)),
      notice_(new QLabel(this)) {
  setObjectName(QString::fromLatin1(kKey));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(recoveryHeader(
      inputs_.controller ? inputs_.controller->state().entryPoint : AccountRecoveryEntryPoint::connectedHomeOwner,
      [this] { requestClose(); }));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll_, 1);

  kitField_->setObjectName(QStringLiteral("account-recovery-kit-field"));
  kitField_->setAccessibleName(QStringLiteral("Recovery Kit"));
  kitField_->setPlaceholderText(QStringLiteral("Paste the complete kit"));
  kitField_->setEchoMode(QLineEdit::Password);
  // Allows 16448 characters, so a plain ASCII kit of the full 16384 bytes still fits when up to 64
  // characters of white space are pasted with it; redeem trims them off. A limit of exactly 16384
  // could cut off the end of such a paste.
  kitField_->setMaxLength(kMaxRecoveryKitBytes + 64);
  kitField_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  installProtectedSecretContextMenu(kitField_, true);
  connect(kitField_, &QLineEdit::textChanged, this, &AccountRecoveryScreen::updateRedeemEnabled);
  // Enter reaches redeem without passing through the button, which is why redeem tests the
  // button's state itself.
  connect(kitField_, &QLineEdit::returnPressed, this, &AccountRecoveryScreen::redeem);
  visibility_->setObjectName(QStringLiteral("account-recovery-kit-visibility"));
  setButtonIcon(visibility_, "visibility"_icon, Qt::white, 20);
  connect(visibility_, &QToolButton::clicked, this, [this] {
    obscured_ = !obscured_;
    kitField_->setEchoMode(obscured_ ? QLineEdit::Password : QLineEdit::Normal);
    updateRedeemEnabled();
  });
  acknowledgement_->setObjectName(QStringLiteral("account-recovery-acknowledgement"));
  connect(acknowledgement_, &QCheckBox::toggled, this, &AccountRecoveryScreen::updateRedeemEnabled);
  // Its label wraps where a compact sheet is narrower than its one line.
  themeButton(redeem_, ButtonKind::filled);
  redeem_->setObjectName(QStringLiteral("account-recovery-redeem"));
  connect(redeem_, &QPushButton::clicked, this, &AccountRecoveryScreen::redeem);
  // Without a scanner scanKit_ is not created here, so its other uses test it for null first.
  if (scanner_->available()) {
    scanKit_ = themedButton(QStringLiteral("Scan Recovery Kit QR"), ButtonKind::outlined, std::nullopt, this);
    scanKit_->setObjectName(QStringLiteral("account-recovery-scan-kit"));
    connect(scanKit_, &QPushButton::clicked, this, [this] { scanner_->scan(this); });
    connect(scanner_, &PairingQrScanRequest::scanningChanged, this, &AccountRecoveryScreen::updateRedeemEnabled);
    // A scanned kit is kept whatever the controller is doing meanwhile; only a screen that went drops
    // it (the request is this screen's child and reports nothing once the screen is gone).
    connect(scanner_, &PairingQrScanRequest::scanned, this, [this](const QString &text) { kitField_->setText(text); });
  }
  // As children outside any layout they would otherwise appear on top of the page when the screen
  // is shown. redemptionCard shows them again.
  for (QWidget *persistent : persistentParts()) persistent->hide();

  notice_->setObjectName(QStringLiteral("account-recovery-snackbar"));
  notice_->setWordWrap(true);
  notice_->setAlignment(Qt::AlignCenter);
  notice_->setStyleSheet(QStringLiteral("background:#2A3140;color:#F5F7FA;border-radius:10px;padding:10px;"));
  notice_->hide();
  // Single shot, so one start hides the notice once; starting it again while it runs begins the
  // full time anew.
  noticeTimer_.setSingleShot(true);
  connect(&noticeTimer_, &QTimer::timeout, notice_, &QLabel::hide);

  // Comes last because it leads to render, which uses the scroll area, the notice and the
  // persistent parts.
  setController(inputs_.controller);
}

// The controller may outlive the screen, so its signals are cut off before the rest is torn down,
// and the kit text is taken out of the field.
AccountRecoveryScreen::~AccountRecoveryScreen() {
  if (controller_) disconnect(changed_);
  if (controller_) disconnect(notices_);
  kitField_->clear();
}

// Setting the same controller again keeps what the user has typed. Null is not treated as
// unchanged, so a screen built without a controller still gets its first render from the
// constructor's call.
void AccountRecoveryScreen::setController(AccountRecoveryController *controller) {
  if (controller_ == controller && controller_) return;
  if (controller_) {
    disconnect(changed_);
    disconnect(notices_);
  }
  // The typed kit and the consent were given for the previous controller and must not carry over
  // to the next one.
  kitField_->clear();
  acknowledgement_->setChecked(false);
  controller_ = controller;
  inputs_.controller = controller;
  attach();
}

void AccountRecoveryScreen::attach() {
  if (!controller_) {
    render();
    return;
  }
  // Recorded before the signal is connected, so that the first change is compared with the phase
  // the controller really had.
  lastPhase_ = controller_->state().phase;
  changed_ =
      connect(controller_, &AccountRecoveryController::stateChanged, this, &AccountRecoveryScreen::handleChanged);
  // The duration sent with the notice is ignored; showNotice uses kNoticeMs for each notice.
  notices_ = connect(controller_, &AccountRecoveryController::noticeRequested, this,
                     [this](const QString &text, int) { showNotice(text); });
  render();
  // Started after the connections and the first render, so that changes caused by the start reach
  // handleChanged.
  controller_->start();
}

// Compares the new phase with the last one to notice a redemption that went through. From
// redeeming to presentingKit the field and the tick are cleared; from redeeming to error both stay
// as they were.
void AccountRecoveryScreen::handleChanged() {
  if (!controller_) return;
  const Phase phase = controller_->state().phase;
  // The server has taken the kit: its text leaves the field at once.
  if (lastPhase_ == Phase::redeeming && (phase == Phase::committedLocalSavePending || phase == Phase::presentingKit)) {
    kitField_->clear();
    acknowledgement_->setChecked(false);
  }
  // Updated on each change, otherwise a later change would again look like the end of a
  // redemption.
  lastPhase_ = phase;
  render();
}

// Returns true when closing was allowed, after calling onClose, and false when it only showed a
// notice. Without a controller there is nothing to hold the screen open.
bool AccountRecoveryScreen::requestClose() {
  if (!controller_ || controller_->state().canClose()) {
    if (inputs_.onClose) inputs_.onClose();
    return true;
  }
  showNotice(blockedCloseReason(controller_->state()));
  return false;
}

void AccountRecoveryScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // The notice is in no layout, so it is placed by hand. In a height of 768 it starts at 680 and
  // is 64 high, which leaves 24 below it; the max keeps its width from going negative on a very
  // narrow screen.
  notice_->setGeometry(16, height() - 88, std::max(0, width() - 32), 64);
  const bool expanded = width() >= kExpandedWidth;
  // Rebuilds the page only when the width crosses the limit, for example from 1023 to 1024, and
  // not on each step of a resize.
  if (expanded != expanded_) {
    expanded_ = expanded;
    render();
  }
}

void AccountRecoveryScreen::showNotice(const QString &text) {
  notice_->setText(text);
  notice_->setGeometry(16, height() - 88, std::max(0, width() - 32), 64);
  // The notice shares its parent with the scroll area and has to be lifted above it to be seen.
  notice_->raise();
  notice_->show();
  noticeTimer_.start(kNoticeMs);
}

// The order is what keeps the kept widgets alive: first they move back to the screen, then the new
// page is built and may take them in, and last setWidget deletes the old page with everything
// still inside it.
void AccountRecoveryScreen::render() {
  // The persistent parts leave the old content before it goes.
  for (QWidget *persistent : persistentParts()) {
    persistent->hide();
    persistent->setParent(this);
  }
  if (kitCard_) {
    // The card is rescued like the other parts, so its tick survives a redraw. Moving it out comes
    // before the test below, as a kit still on display needs the same card again.
    kitCard_->hide();
    kitCard_->setParent(this);
    // A kit no longer on display takes its card, and the card its clipboard copy, with it.
    if (!controller_ || !controller_->state().kit) delete kitCard_.data();
  }
  const AccountRecoveryEntryPoint entryPoint =
      controller_ ? controller_->state().entryPoint : AccountRecoveryEntryPoint::connectedHomeOwner;
  auto *body = new QWidget;
  body->setMaximumWidth(kMaxBodyWidth);
  QWidget *summary = recoveryBoundarySummary(entryPoint);
  // Called after the parts have been moved out, because building the redemption card or the kit
  // card moves them into the new page.
  QWidget *actions = actionColumn();
  if (expanded_) {
    auto *row = new QHBoxLayout(body);
    row->setContentsMargins(24, 8, 24, 24);
    row->setSpacing(24);
    summary->setFixedWidth(kSummaryWidth);
    row->addWidget(summary, 0, Qt::AlignTop);
    row->addWidget(actions, 1, Qt::AlignTop);
  } else {
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(20, 8, 20, 24);
    column->setSpacing(20);
    column->addWidget(summary);
    column->addWidget(actions);
    column->addStretch(1);
  }
  // Centred between stretches rather than by alignment: an aligned body would keep its one-line width
  // and height instead of the page's width and the height its wrapped lines need there.
  auto *page = new QWidget;
  auto *rows = new QVBoxLayout(page);
  rows->setContentsMargins(0, 0, 0, 0);
  auto *centred = new QHBoxLayout;
  centred->addStretch(1);
  // With stretch 1000 against 1 on each side the body takes nearly the whole width until it
  // reaches its maximum. In a view 1400 wide it stops at 1120 and about 140 stays free on either
  // side.
  centred->addWidget(body, 1000);
  centred->addStretch(1);
  rows->addLayout(centred);
  rows->addStretch(1);
  // QScrollArea owns its widget and deletes the previous one here. A kept widget still inside it
  // would be destroyed as well.
  scroll_->setWidget(page);
  notice_->raise();
}

QWidget *AccountRecoveryScreen::actionColumn() {
  auto *column = new QWidget;
  auto *layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  // Without a controller there is no state to read, so the column stays empty.
  if (!controller_) return column;
  const AccountRecoveryState &state = controller_->state();
  layout->addWidget(recoveryLiveStatus(state.phase), 0, Qt::AlignLeft);
  // An error and a notice can be present together; the error then stands first, and the phase's
  // card follows both.
  if (state.errorMessage) layout->addWidget(recoveryBanner(*state.errorMessage, true));
  if (state.noticeMessage) layout->addWidget(recoveryBanner(*state.noticeMessage, false));
  layout->addWidget(phaseCard(state));
  layout->addStretch(1);
  return column;
}

QWidget *AccountRecoveryScreen::phaseCard(const AccountRecoveryState &state) {
  // The retry and finish callbacks below capture this guarded copy, so a click after the
  // controller has gone does nothing.
  QPointer<AccountRecoveryController> controller = controller_;
  switch (state.phase) {
    case Phase::loading:
    case Phase::configuring:
    case Phase::rotating:
    case Phase::redeeming: return recoveryProgress(recoveryProgressLabel(state.phase));
    case Phase::notConfigured: return connectedSetupCard([this] { requestConfigure(); });
    case Phase::configured:
      // A configured phase without a status has no details to show, so it offers a retry instead.
      if (state.status) return connectedStatusCard(*state.status, [this] { requestRotation(); });
      return recoveryRetryCard([controller] {
        if (controller) controller->retry();
      });
    // Both phases use the same card, which keeps the kit visible while its confirmation runs.
    case Phase::presentingKit:
    case Phase::confirmingSaved: return kitCard(state);
    case Phase::committedLocalSavePending:
    case Phase::finishingLocalSave:
      return committedLocalSaveCard(state.phase == Phase::finishingLocalSave, [controller] {
        if (controller) controller->finishLocalSave();
      });
    case Phase::disconnectedReady: return redemptionCard(state.isBusy());
    case Phase::complete: return recoveryCompleteCard();
    case Phase::error:
    case Phase::setupReconciliationRequired:
    case Phase::redemptionReconciliationRequired:
      return recoveryRetryCard([controller] {
        if (controller) controller->retry();
      });
  }
  // Reached only by a value outside the enumerators; each listed phase has returned by now.
  return recoveryProgress(recoveryProgressLabel(state.phase));
}

// Returns the existing card if it still fits the state, or a new one. The caller's layout takes it
// into the new page.
QWidget *AccountRecoveryScreen::kitCard(const AccountRecoveryState &state) {
  // Without a kit and its purpose no card can be built, so progress is shown instead.
  if (!state.kit || !state.kitPurpose) return recoveryProgress(recoveryProgressLabel(state.phase));
  // One card per kit: the same kit keeps its card and its confirmation box.
  if (!kitCard_ || !(kitCard_->kit() == *state.kit) || kitCard_->purpose() != *state.kitPurpose) {
    // Kits are compared by text, generation, time of issue and setup id, so a difference in one of
    // them ends the old card. Deleting it also takes its copy off the clipboard, and the new card
    // starts with an unticked box.
    if (kitCard_) delete kitCard_.data();
    QPointer<AccountRecoveryScreen> self(this);
    // The card reports copy results through this callback; the guarded pointer keeps it from
    // calling a screen that has gone.
    kitCard_ = new RecoveryKitCard(controller_, *state.kit, *state.kitPurpose, [self](const QString &text) {
      if (self) self->showNotice(text);
    });
  }
  // Passed on at each redraw. When the phase falls back from confirmingSaved to presentingKit,
  // this is the call that unlocks the card and clears the copied kit.
  kitCard_->setConfirming(state.phase == Phase::confirmingSaved);
  kitCard_->show();
  return kitCard_;
}

// Wraps a new card around the persistent widgets, so the typed text and the tick survive the
// redraw although the card itself is new each time.
QWidget *AccountRecoveryScreen::redemptionCard(bool busy) {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(plainTextLabel(QStringLiteral("Redeem a Recovery Kit"), QuillfenceTextStyle::titleMedium));
  column->addWidget(plainTextLabel(
      QStringLiteral("Use this only after every viewer-capable account device is lost. The server validates and "
                     "consumes the kit; this screen never interprets its proof material."),
      QuillfenceTextStyle::bodyMedium));
  column->addWidget(plainTextLabel(QStringLiteral("Recovery Kit"), QuillfenceTextStyle::labelLarge));
  auto *fieldRow = new QWidget;
  auto *row = new QHBoxLayout(fieldRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(kitField_, 1);
  row->addWidget(visibility_);
  column->addWidget(fieldRow);
  if (scanKit_) column->addWidget(scanKit_, 0, Qt::AlignLeft);
  column->addWidget(acknowledgement_);
  acknowledgement_->setStyleSheet(QStringLiteral("QCheckBox { spacing: 8px; }"));
  column->addWidget(plainTextLabel(
      QStringLiteral("Valid local enrollment and trusted-transfer state are never removed by this recovery action."),
      QuillfenceTextStyle::bodyMedium));
  column->addWidget(redeem_, 0, Qt::AlignLeft);
  // Locked while busy; updateRedeemEnabled, called further down, decides on the redeem and scan
  // buttons.
  kitField_->setEnabled(!busy);
  visibility_->setEnabled(!busy);
  acknowledgement_->setEnabled(!busy);
  const QString visibility = obscured_ ? QStringLiteral("Show Recovery Kit") : QStringLiteral("Hide Recovery Kit");
  setButtonIcon(visibility_, obscured_ ? "visibility"_icon : "visibility-off"_icon, Qt::white, 20);
  visibility_->setToolTip(visibility);
  visibility_->setAccessibleName(visibility);
  // render hid these explicitly, and a widget hidden that way does not reappear with its parent,
  // so each has to be shown again.
  for (QWidget *persistent : persistentParts()) persistent->show();
  updateRedeemEnabled();
  auto *card = new SurfaceCard(content, QMargins(18, 16, 18, 16));
  card->setObjectName(QStringLiteral("account-recovery-redemption-card"));
  return card;
}

// Lists what render must rescue before it drops the old page. A widget that is held in a member
// and placed in a card has to be listed here, or it is deleted together with that page.
std::vector<QWidget *> AccountRecoveryScreen::persistentParts() const {
  std::vector<QWidget *> parts{kitField_, visibility_, acknowledgement_, redeem_};
  if (scanKit_) parts.push_back(scanKit_);
  return parts;
}

// Runs after each change to the field, the box, the scan or the visibility. A missing controller
// counts as busy, which disables both scanning and redeeming.
void AccountRecoveryScreen::updateRedeemEnabled() {
  const bool busy = !controller_ || controller_->state().isBusy();
  if (scanKit_) scanKit_->setEnabled(!busy && !scanner_->scanning());
  // White space alone does not count as a kit, in line with the trimming in redeem.
  redeem_->setEnabled(!busy && acknowledgement_->isChecked() && !kitField_->text().trimmed().isEmpty());
  // The label and icon name what a click will do, not the present state: an obscured field offers
  // "Show Recovery Kit".
  const QString visibility = obscured_ ? QStringLiteral("Show Recovery Kit") : QStringLiteral("Hide Recovery Kit");
  setButtonIcon(visibility_, obscured_ ? "visibility"_icon : "visibility-off"_icon, Qt::white, 20);
  visibility_->setToolTip(visibility);
  visibility_->setAccessibleName(visibility);
}

void AccountRecoveryScreen::redeem() {
  const QString text = kitField_->text().trimmed();
  // Repeats the button's conditions because Enter in the field also leads here. While the
  // controller is busy the button is disabled, so a second Enter starts nothing.
  if (!controller_ || !redeem_->isEnabled() || text.isEmpty() || !acknowledgement_->isChecked()) return;
  try {
    controller_->redeem(text, acknowledgement_->isChecked());
  } catch (const AccountRecoveryArgumentError &) {
    // Text and tick are kept, so the user can correct the kit in place.
    showNotice(QStringLiteral("Paste one complete, valid-size Recovery Kit."));
  }
}

void AccountRecoveryScreen::requestConfigure() {
  if (!controller_) return;
  // Copied so that the question does not depend on the screen still existing. If no such callback
  // was supplied the answer is no, and the controller configures nothing.
  auto confirm = inputs_.confirmSensitiveAction;
  controller_->requestConfigure([confirm] { return confirm ? confirm() : answeredNo(); });
}

// Passes two questions, which the controller asks in this order: first whether to invalidate the
// old kit, then the sensitive-action confirmation. A no to the first means that the second is
// never asked.
void AccountRecoveryScreen::requestRotation() {
  if (!controller_) return;
  QPointer<AccountRecoveryScreen> self(this);
  auto confirm = inputs_.confirmSensitiveAction;
  controller_->requestRotation(
      [self]() -> QCoro::Task<bool> {
        // The dialog needs the screen as its parent, so a screen that has gone meanwhile counts as
        // a refusal.
        if (!self) return answeredNo();
        return askAccountConfirmation(
            self, {QStringLiteral("account-recovery-rotate-dialog"),
                   QStringLiteral("Rotate Recovery Kit?"),
                   {QStringLiteral("Rotation invalidates the current Recovery Kit immediately. Save the new kit before "
                                   "leaving this flow; the old kit cannot be restored.")},
                   QStringLiteral("Cancel"),
                   QStringLiteral("account-recovery-rotate-cancel"),
                   QStringLiteral("Rotate and invalidate old kit"),
                   QStringLiteral("account-recovery-rotate-confirm"),
                   ConfirmationTone::caution,
                   true});
      },
      [confirm] { return confirm ? confirm() : answeredNo(); });
}

// Opens the screen in a modal dialog and returns without waiting for it to close. The dialog
// deletes itself on closing, so a caller that keeps the pointer needs a guarded one.
QDialog *openAccountRecoveryDialog(QWidget *context, AccountRecoveryScreenInputs inputs) {
  auto *dialog = new RecoveryDialog(context);
  dialog->setObjectName(QStringLiteral("account-recovery-modal"));
  dialog->setWindowTitle(QStringLiteral("Recovery Kit"));
  dialog->setModal(true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  // What a notification tap closes before it shows Events: not this dialog while it refuses to close
  // (a kit on display, an outcome still to settle), just as its own close and Escape are refused then.
  if (AccountRecoveryController *controller = inputs.controller) {
    const auto keepOpen = [dialog, controller] { setDialogKeepsOpen(dialog, !controller->state().canClose()); };
    // Called once by hand, because stateChanged only reports later changes and the controller may
    // already refuse to close.
    keepOpen();
    // The dialog is the connection's context, so the connection ends with it and the captured
    // pointer is not used after that.
    QObject::connect(controller, &AccountRecoveryController::stateChanged, dialog, keepOpen);
  }
  QPointer<QDialog> closing(dialog);
  auto close = inputs.onClose;
  // Wraps the caller's own handler, which runs first. That handler may destroy the dialog, so the
  // guarded pointer is tested before accept.
  inputs.onClose = [closing, close] {
    if (close) close();
    if (closing) closing->accept();
  };
  // The inputs are moved only now, after the controller has been read from them and onClose
  // replaced.
  auto *screen = new AccountRecoveryScreen(std::move(inputs));
  // From here on reject asks the screen; before this it would have closed the dialog straight
  // away.
  dialog->screen = screen;
  layout->addWidget(screen);
  const QSize window = accountModalUsableSize(context);
  if (accountModalWindowClass(window) == WindowClass::compact) {
    dialog->setGeometry(accountModalSheetGeometry(context, 0.96));
  } else {
    // Leaves 48 around the dialog within limits. A window of 1400 by 900 gives 1180 by 852: the
    // width meets its upper limit, the height is 900 less 48. The lower limit of 320 wins when the
    // window is smaller than 368.
    dialog->resize(std::min(1180, std::max(320, window.width() - 48)),
                   std::min(880, std::max(320, window.height() - 48)));
  }
  dialog->open();
  return dialog;
}

}  // namespace qf
