/*
 * Builds the modal dialogs of the Members destination: a two-step invitation creator, a join
 * dialog that turns a code into a review, and a plain confirmation. The first two start their work
 * through the controller and, when its done callback runs, read the outcome from its state: they
 * close if a transfer or a review is there and otherwise unlock with a message. While a request
 * runs, a flag blocks a second start and reject(). The creator rebuilds its body from drafts_ on
 * each render(), whereas the join dialog keeps its widgets and switches them. The confirmation
 * only reports accept or reject.
 */
#include "presentation/members/members_dialogs.h"

#include "presentation/common/break_anywhere_label.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/live_region.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/scroll_reveal.h"
#include "presentation/common/toggle_chip.h"
#include "presentation/common/wrap_row_layout.h"
#include "presentation/common/wrapping_check_box.h"
#include "presentation/members/members_labels.h"
#include "presentation/pairing/pairing_qr_scan_request.h"
#include "presentation/parts/screen_parts.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qf {
namespace {

using namespace theme_colors;

// What this text says of a retry depends on fixedExpiry_: once it is set, the dialog cannot go
// back to editing, so the drafts and the expiry stay as they were first sent.
const QString kCreateNotConfirmed =
    QStringLiteral("The server did not confirm the invitation. Retry uses the exact saved scope, secret, and expiry.");
const QString kNotReviewed = QStringLiteral("The invitation could not be reviewed.");
const QString kEmptyCode = QStringLiteral("Paste or scan an invitation code.");

QLabel *errorLabel(const QString &text) {
  QLabel *label = plainTextLabel(text, QuillfenceTextStyle::bodyLarge);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(QColor(kError).name()));
  return label;
}

// A dialog's column: its title at the top, then what `content` holds in a scroll area that scrolls
// only once the dialog has reached the screen's edge, and the actions below.
QVBoxLayout *dialogColumn(QDialog *dialog, QLabel *title, QWidget *content) {
  // The title, the scroll area and the content come without a parent; the layout and setWidget()
  // give them one, so they are deleted with the dialog. Stretch 1 hands spare height to the scroll
  // area alone. The column is returned so that the caller can add its action row below.
  auto *column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(14);
  column->addWidget(title);
  auto *scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
  return column;
}

// A column whose items keep their own heights: extra room gathers below them, not between them.
QVBoxLayout *topAlignedColumn(QWidget *holder) {
  // The inner column is the one returned, so items added later still land above the stretch, which
  // already sits at the end of the outer one.
  auto *outer = new QVBoxLayout(holder);
  outer->setContentsMargins(0, 0, 0, 0);
  auto *column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  outer->addLayout(column);
  outer->addStretch(1);
  return column;
}

// takeAt() hands each item over to this function, and deleting a widget's item does not delete the
// widget, so both are dealt with separately. An item without a widget, such as the stretch
// render() adds, is just deleted. Only direct items are handled: widgets in a nested layout would
// stay behind.
void clearLayout(QVBoxLayout *layout) {
  while (QLayoutItem *item = layout->takeAt(0)) {
    if (QWidget *widget = item->widget()) {
      // Out of the tree at once (a lookup by key finds only the new controls); deleted once the
      // signal that led here has returned.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

}  // namespace

// Title, buttons and body start without content and are filled by the render() at the end, so all
// of them must exist before it runs. The dialog works on its own view, so the cameras on offer do
// not change while it is open.
CreateInvitationDialog::CreateInvitationDialog(HouseholdSharingController *controller, AccountSpaceView view,
                                               QWidget *parent)
    : QDialog(parent), controller_(controller), view_(std::move(view)) {
  setObjectName(QStringLiteral("household-invite-dialog"));
  setModal(true);
  setMaximumSize(640, 620);
  resize(560, 360);
  title_ = plainTextLabel(QString(), QuillfenceTextStyle::titleLarge);
  auto *holder = new QWidget;
  body_ = new QVBoxLayout(holder);
  body_->setContentsMargins(0, 0, 0, 0);
  QVBoxLayout *column = dialogColumn(this, title_, holder);
  secondary_ = themedButton(QString(), ButtonKind::text);
  secondary_->setObjectName(QStringLiteral("invitation-dialog-secondary"));
  primary_ = themedButton(QString(), ButtonKind::filled);
  column->addWidget(dialogActionRow({secondary_, primary_}));
  connect(secondary_, &QPushButton::clicked, this, [this] {
    // Until the first attempt this button leads from the review back to editing, with the drafts
    // kept. After it, fixedExpiry_ is set and the button closes the dialog, since changed choices
    // would no longer match the attempt a retry resumes.
    if (submitting_) return;
    if (reviewing_ && !fixedExpiry_) {
      reviewing_ = false;
      render();
    } else {
      reject();
    }
  });
  connect(primary_, &QPushButton::clicked, this, [this] {
    // One button serves both steps: the first click only opens the review and drops an old error,
    // the second sends the request. Without a selected camera neither happens.
    if (submitting_ || selectedCameras().empty()) return;
    if (!reviewing_) {
      reviewing_ = true;
      error_.reset();
      render();
    } else {
      create();
    }
  });
  render();
}

// The result follows the view's camera order, not the order of the clicks. The pointers lead into
// view_, so they are for immediate use and must not be kept beyond it.
std::vector<const AccountSpaceCameraView *> CreateInvitationDialog::selectedCameras() const {
  std::vector<const AccountSpaceCameraView *> selected;
  for (const AccountSpaceCameraView &camera : view_.cameras()) {
    const auto draft = drafts_.find(camera.id);
    if (draft != drafts_.end() && draft->second.selected) selected.push_back(&camera);
  }
  return selected;
}

// Rebuilds the body and sets both buttons from reviewing_, submitting_, fixedExpiry_ and drafts_,
// so a handler changes those first and then calls this. It may be called from a signal of a
// control in the body it replaces, because clearLayout() defers the deletion. The primary button's
// object name changes with the step.
void CreateInvitationDialog::render() {
  title_->setText(reviewing_ ? QStringLiteral("Review invitation scope") : QStringLiteral("Invite a household viewer"));
  setWindowTitle(title_->text());
  clearLayout(body_);
  body_->addWidget(reviewing_ ? reviewingContent() : editingContent());
  body_->addStretch();
  secondary_->setText(!reviewing_ ? QStringLiteral("Cancel")
                                  : (fixedExpiry_ ? QStringLiteral("Close") : QStringLiteral("Back")));
  secondary_->setEnabled(!submitting_);
  primary_->setObjectName(reviewing_ ? QStringLiteral("create-reviewed-invitation")
                                     : QStringLiteral("review-invitation-scope"));
  primary_->setText(submitting_
                        ? QStringLiteral("Creating…")
                        : (reviewing_ ? QStringLiteral("Create invitation code") : QStringLiteral("Review scope")));
  primary_->setEnabled(!submitting_ && !selectedCameras().empty());
  setButtonBusy(primary_, submitting_, buttonForeground(ButtonKind::filled));
  // The review and its longer action may need more room than the choices the dialog opened with.
  if (isVisible()) fitDialogToContent(this);
}

QWidget *CreateInvitationDialog::editingContent() {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(plainTextLabel(QStringLiteral("Select up to 16 real cameras. Live view is mandatory; Talk and "
                                                  "Camera control are optional. Playback is not granted."),
                                   QuillfenceTextStyle::bodyMedium));
  column->addWidget(plainTextLabel(QStringLiteral("Expires after"), QuillfenceTextStyle::labelLarge));
  auto *expiry = new QComboBox;
  expiry->setObjectName(QStringLiteral("invitation-expiry"));
  expiry->setAccessibleName(QStringLiteral("Expires after"));
  // Each entry keeps its seconds as item data. The one equal to durationSeconds_ is selected
  // again, so a rebuild after a camera toggle keeps the choice: at 86'400, count() is 2 after the
  // second entry is added, which selects index 1.
  for (const qint64 seconds : {3'600LL, 86'400LL, 604'800LL}) {
    expiry->addItem(invitationDurationLabel(seconds), seconds);
    if (seconds == durationSeconds_) expiry->setCurrentIndex(expiry->count() - 1);
  }
  expiry->setEnabled(!submitting_);
  // activated fires only for a choice by the user, not for setCurrentIndex(). No render() is
  // needed, as nothing else in this step shows the duration; the review reads it when it is built.
  connect(expiry, &QComboBox::activated, this,
          [this, expiry](int index) { durationSeconds_ = expiry->itemData(index).toLongLong(); });
  column->addWidget(expiry);
  // Counted once before the rows are built, so every row applies the camera limit to the same
  // number.
  const int selectedCount = static_cast<int>(selectedCameras().size());
  for (const AccountSpaceCameraView &camera : view_.cameras()) column->addWidget(cameraEditor(camera, selectedCount));
  if (error_) column->addWidget(errorLabel(*error_));
  return content;
}

QWidget *CreateInvitationDialog::cameraEditor(const AccountSpaceCameraView &camera, int selectedCount) {
  // A camera not touched yet has no draft. Looking it up this way uses a default one without
  // adding an entry to drafts_.
  const Draft draft = drafts_.count(camera.id) ? drafts_.at(camera.id) : Draft{};
  auto *editor = new QWidget;
  auto *column = new QVBoxLayout(editor);
  column->setContentsMargins(0, 4, 0, 4);
  // A camera named at the 128-character limit wraps within the dialog instead of widening it.
  auto *check = new WrappingCheckBox(camera.name);
  check->setObjectName(QStringLiteral("invite-camera-") + camera.id);
  check->setChecked(draft.selected);
  // At the limit the unselected cameras are locked, while a selected one stays enabled so that it
  // can be given up again. The toggle's render() then unlocks the others.
  check->setEnabled(!submitting_ && (draft.selected || selectedCount < kMaxCameras));
  const QString id = camera.id;
  // Connected after setChecked(): otherwise building the row of a selected camera would call
  // render() from within render(), without end. Only `selected` changes here, so the Talk and
  // Camera control choices return when a camera is unselected and selected again.
  connect(check, &QCheckBox::toggled, this, [this, id](bool on) {
    drafts_[id].selected = on;
    render();
  });
  column->addWidget(check);
  column->addWidget(
      plainTextLabel(QStringLiteral("Live view is included when selected"), QuillfenceTextStyle::bodyMedium));
  if (draft.selected) {
    // Each permission a chip that shows whether it is given; they wrap in a narrow dialog.
    auto *chipRow = new QWidget;
    auto *chips = new WrapRowLayout(chipRow, 8, 8);
    // The member pointer lets one helper serve both permissions. The click handler outlives this
    // call, so it captures the id and the pointer by value. It needs no render(), because a chip
    // shows its own state and no other control depends on it.
    const auto chip = [&](const QString &text, const QString &key, bool on, bool Draft::*field) {
      QPushButton *button = toggleChip(text, key + id);
      button->setChecked(on);
      button->setEnabled(!submitting_);
      connect(button, &QPushButton::toggled, this, [this, id, field](bool value) { drafts_[id].*field = value; });
      chips->addWidget(button);
    };
    chip(QStringLiteral("Talk"), QStringLiteral("invite-camera-talk-"), draft.talk, &Draft::talk);
    chip(QStringLiteral("Camera control"), QStringLiteral("invite-camera-control-"), draft.cameraControl,
         &Draft::cameraControl);
    column->addWidget(chipRow);
  }
  return editor;
}

QWidget *CreateInvitationDialog::reviewingContent() {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(plainTextLabel(QStringLiteral("The recipient will join ") + view_.spaceName() +
                                       QStringLiteral(" as a Viewer. The recipient account is unknown until it "
                                                      "explicitly accepts the private code."),
                                   QuillfenceTextStyle::bodyLarge));
  column->addWidget(plainTextLabel(QStringLiteral("Expiry: ") + invitationDurationLabel(durationSeconds_),
                                   QuillfenceTextStyle::bodyLarge));
  for (const AccountSpaceCameraView *camera : selectedCameras()) {
    // at() cannot throw here, since selectedCameras() returns only cameras that have a draft. The
    // permissions start from live view and must be put together as in create(), or the user would
    // approve something other than what is sent: Talk on and Camera control off gives live view
    // and Talk in both places.
    const Draft &draft = drafts_.at(camera->id);
    ControlPlaneCameraPermissions permissions{ControlPlaneCameraPermission::liveView};
    if (draft.talk) permissions.insert(ControlPlaneCameraPermission::talk);
    if (draft.cameraControl) permissions.insert(ControlPlaneCameraPermission::cameraControl);
    column->addWidget(
        plainTextLabel(QStringLiteral("• ") + camera->name + QStringLiteral(": ") + membersPermissionLabel(permissions),
                       QuillfenceTextStyle::bodyLarge));
  }
  if (error_) column->addWidget(errorLabel(*error_));
  return content;
}

// Escape and the window's close button reach a QDialog through reject() too, so this check holds
// the dialog open for them as well while a request runs.
void CreateInvitationDialog::reject() {
  if (submitting_) return;
  QDialog::reject();
}

void CreateInvitationDialog::create() {
  if (!controller_) return;
  // The first attempt fixes the expiry: a retry must resume the same durable attempt.
  if (!fixedExpiry_) {
    // Counted from this click, not from the opening of the dialog. The duration is in seconds and
    // the clock in milliseconds, hence the factor: one hour, 3'600, adds 3'600'000.
    fixedExpiry_ =
        QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() + durationSeconds_ * 1000, Qt::UTC);
  }
  // Set before render(), which then shows the busy button and disables the controls, and before
  // the request, so that created() finds them set and can undo them.
  submitting_ = true;
  setDialogKeepsOpen(this, true);
  error_.reset();
  // Built anew for each attempt, yet equal on a retry, because neither the drafts nor the view can
  // change once the expiry is fixed.
  std::vector<InviteCreationCameraScope> scopes;
  for (const AccountSpaceCameraView *camera : selectedCameras()) {
    const Draft &draft = drafts_.at(camera->id);
    std::vector<ControlPlaneCameraPermission> permissions{ControlPlaneCameraPermission::liveView};
    if (draft.talk) permissions.push_back(ControlPlaneCameraPermission::talk);
    if (draft.cameraControl) permissions.push_back(ControlPlaneCameraPermission::cameraControl);
    scopes.emplace_back(camera->id, permissions);
  }
  render();
  // The controller calls back only while it exists itself, but the dialog may have been destroyed
  // by then; the QPointer is null in that case and the result is dropped.
  QPointer<CreateInvitationDialog> self(this);
  controller_->requestCreateInvitation(std::move(scopes), *fixedExpiry_, [self] {
    if (self) self->created();
  });
}

// The callback carries no result and failures do not throw, so a transfer in the state is the sign
// of success. accept() passes although submitting_ is still set, as only reject() checks it. After
// a failure the review stays open, and its primary button repeats the attempt.
void CreateInvitationDialog::created() {
  if (controller_ && controller_->state().transfer) {
    accept();
    return;
  }
  submitting_ = false;
  setDialogKeepsOpen(this, false);
  error_ = kCreateNotConfirmed;
  render();
}

JoinInvitationDialog::JoinInvitationDialog(HouseholdSharingController *controller, PairingQrScanLauncher scanQrCode,
                                           QWidget *parent)
    : QDialog(parent), controller_(controller), scanner_(new PairingQrScanRequest(std::move(scanQrCode), this)) {
  setObjectName(QStringLiteral("household-join-dialog"));
  setModal(true);
  setMaximumWidth(520);
  resize(480, 300);
  setWindowTitle(QStringLiteral("Join a shared Space"));
  auto *content = new QWidget;
  QVBoxLayout *fields = topAlignedColumn(content);
  fields->setSpacing(10);
  fields->addWidget(plainTextLabel(QStringLiteral("Paste or scan the private invitation code. This first step only "
                                                  "fetches a review; it does not accept access."),
                                   QuillfenceTextStyle::bodyMedium));
  fields->addWidget(plainTextLabel(QStringLiteral("Invitation code"), QuillfenceTextStyle::labelLarge));
  entry_ = new QPlainTextEdit;
  entry_->setObjectName(QStringLiteral("household-invitation-code-entry"));
  entry_->setAccessibleName(QStringLiteral("Invitation code"));
  entry_->setTabChangesFocus(true);
  // The code is a bearer secret: no suggestion, correction or learning may keep or change it.
  entry_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  // Room for two to five lines plus 16 pixels: with a line spacing of 20 the entry is 56 to 116
  // pixels high, and a longer text scrolls inside it.
  const int line = entry_->fontMetrics().lineSpacing();
  entry_->setMinimumHeight(line * 2 + 16);
  entry_->setMaximumHeight(line * 5 + 16);
  // A plain text edit has no length limit of its own. Setting the shortened text emits textChanged
  // again, but that nested call finds it within the limit and stops. The cursor is moved because
  // setPlainText() puts it back at the start.
  connect(entry_, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = entry_->toPlainText();
    if (text.size() > kMaxInvitationTransferCodeLength) {
      entry_->setPlainText(text.left(kMaxInvitationTransferCodeLength));
      entry_->moveCursor(QTextCursor::End);
    }
  });
  fields->addWidget(entry_);
  error_ = errorLabel(QString());
  error_->setObjectName(QStringLiteral("household-invitation-code-error"));
  error_->hide();
  fields->addWidget(error_);
  // Why the code was refused is the sharing notice's on the page, which this dialog covers: while a
  // refused review is what the dialog last said, the notice is repeated here, word for word.
  reason_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  reason_->setObjectName(QStringLiteral("household-invitation-review-reason"));
  reason_->hide();
  fields->addWidget(reason_);
  paste_ = themedButton(QStringLiteral("Paste"), ButtonKind::outlined);
  paste_->setObjectName(QStringLiteral("paste-household-invitation"));
  // Replaces the whole entry instead of inserting at the cursor, so remains of an earlier code
  // cannot mix with the new one. A clipboard without text leaves the entry as it is.
  connect(paste_, &QPushButton::clicked, this, [this] {
    QClipboard *clipboard = QGuiApplication::clipboard();
    const QString text = clipboard ? clipboard->text() : QString();
    if (!text.isEmpty()) entry_->setPlainText(text);
  });
  auto *sources = new QHBoxLayout;
  sources->addWidget(paste_);
  if (scanner_->available()) {
    scan_ = themedButton(QStringLiteral("Scan QR"), ButtonKind::outlined);
    scan_->setObjectName(QStringLiteral("scan-household-invitation"));
    connect(scan_, &QPushButton::clicked, this, [this] { scanner_->scan(this); });
    // Applies the current reviewing_ value again, which changes nothing but the scan button: it is
    // disabled while a scan runs.
    connect(scanner_, &PairingQrScanRequest::scanningChanged, this, [this] { setReviewing(reviewing_); });
    // A scan can end after the dialog was closed or a review was started. Its text is then
    // dropped, so the entry does not change under a running request.
    connect(scanner_, &PairingQrScanRequest::scanned, this, [this](const QString &text) {
      if (isVisible() && !reviewing_) entry_->setPlainText(text);
    });
    sources->addWidget(scan_);
  }
  sources->addStretch();
  fields->addLayout(sources);
  QVBoxLayout *column = dialogColumn(
      this, plainTextLabel(QStringLiteral("Join a shared Space"), QuillfenceTextStyle::titleLarge), content);
  cancel_ = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel_->setObjectName(QStringLiteral("cancel-household-invitation-join"));
  review_ = themedButton(QStringLiteral("Review invitation"), ButtonKind::filled);
  review_->setObjectName(QStringLiteral("review-household-invitation"));
  column->addWidget(dialogActionRow({cancel_, review_}));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(review_, &QPushButton::clicked, this, &JoinInvitationDialog::review);
  // The notice can change while the dialog is open, so each new state is compared with the copy
  // shown here.
  if (controller_)
    connect(controller_, &HouseholdSharingController::stateChanged, this, &JoinInvitationDialog::showReason);
}

// Sets every control from the argument and the scanner's state, so it can be repeated with the
// same value. The scan button needs the null check because it is created only where scanning is
// available.
void JoinInvitationDialog::setReviewing(bool reviewing) {
  reviewing_ = reviewing;
  setDialogKeepsOpen(this, reviewing);
  entry_->setReadOnly(reviewing);
  entry_->setEnabled(!reviewing);
  paste_->setEnabled(!reviewing);
  if (scan_) scan_->setEnabled(!reviewing && !scanner_->scanning());
  cancel_->setEnabled(!reviewing);
  review_->setEnabled(!reviewing);
  review_->setText(reviewing ? QStringLiteral("Reviewing…") : QStringLiteral("Review invitation"));
  setButtonBusy(review_, reviewing, buttonForeground(ButtonKind::filled));
}

void JoinInvitationDialog::review() {
  if (reviewing_ || !controller_) return;
  // Sent exactly as typed: the code's reader accepts only the exact text.
  const QString code = entry_->toPlainText();
  // An empty entry is answered here without a request. refused_ is cleared first, so that the
  // notice of an earlier refusal does not appear beside this message.
  if (code.isEmpty()) {
    refused_ = false;
    showError(kEmptyCode);
    return;
  }
  // Cleared before showReason(), which then hides the reason for the last refusal. While the
  // request runs it stays false, so error messages in the controller's state are not shown here.
  refused_ = false;
  error_->hide();
  showReason();
  setReviewing(true);
  QPointer<JoinInvitationDialog> self(this);
  controller_->requestPreviewTransferCode(code, [self] {
    if (self) self->reviewed();
  });
}

void JoinInvitationDialog::reject() {
  if (reviewing_) return;
  QDialog::reject();
}

void JoinInvitationDialog::reviewed() {
  // The code is a bearer secret: it never stays on screen after a review attempt. Why it was refused,
  // and so what to do, is the sharing notice's on the page behind.
  entry_->clear();
  // As with a created invitation, success is read from the state. accept() goes through while
  // reviewing_ is still set, since only reject() is blocked by it.
  if (controller_ && controller_->state().review) {
    accept();
    return;
  }
  setReviewing(false);
  // Must come before showError(), which looks up the controller's message through showReason() and
  // would find none while this is false.
  refused_ = true;
  showError(kNotReviewed);
}

void JoinInvitationDialog::showError(const QString &text) {
  error_->setText(text);
  error_->show();
  // Brings the reason up to date before it is read below, so the announcement joins this message
  // with the current notice and not with an old one.
  showReason();
  // Read out as it appears, with the reason when there is one.
  const QString reason = reason_->isHidden() ? QString() : QLatin1Char(' ') + reason_->text();
  announceLiveRegion(error_, text + reason);
  // The dialog grows for the message, as far as the screen allows, and brings it into sight where
  // it still scrolls.
  if (isVisible()) fitDialogToContent(this);
  // The reason sits below the error, so revealing the lower of the two that are shown brings the
  // end of the message into sight.
  revealInScrollAreas(reason_->isHidden() ? error_ : reason_);
}

// The controller's message may belong to another operation, so it is repeated only while refused_
// says that the last review failed.
void JoinInvitationDialog::showReason() {
  const std::optional<QString> notice =
      refused_ && controller_ ? controller_->state().errorMessage : std::optional<QString>();
  // Worked out before the label is updated. Equal values mean a flip: hidden with a notice, or
  // shown without one. A different text counts too. Other state changes therefore do not resize
  // the dialog.
  const bool changed = reason_->isHidden() == notice.has_value() || (notice && reason_->text() != *notice);
  reason_->setText(notice.value_or(QString()));
  reason_->setVisible(notice.has_value());
  if (changed && isVisible()) fitDialogToContent(this);
}

// Returns the dialog without showing it, so the caller can connect to its result first. It deletes
// itself once closed, so a plain pointer to it must not be used after that. The keys follow from
// actionKey: `remove` gives `remove-dialog`, `remove` for the action and, without a cancelKey,
// `remove-cancel`.
QDialog *membersConfirmation(const QString &title, const QString &text, const QString &actionText,
                             const QString &actionKey, QWidget *parent, const QString &cancelKey) {
  auto *dialog = new QDialog(parent);
  dialog->setObjectName(actionKey + QStringLiteral("-dialog"));
  dialog->setModal(true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->resize(480, 200);
  auto *content = new QWidget;
  // The text may name an account by its identifier: a narrow window breaks it rather than cutting it.
  auto *body = new SentenceTokenLabel(text);
  QuillfenceTheme::dark().styleLabel(body, QuillfenceTextStyle::bodyLarge);
  topAlignedColumn(content)->addWidget(body);
  QVBoxLayout *column = dialogColumn(dialog, plainTextLabel(title, QuillfenceTextStyle::titleLarge), content);
  QPushButton *cancel = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel->setObjectName(cancelKey.isEmpty() ? actionKey + QStringLiteral("-cancel") : cancelKey);
  QPushButton *action = themedButton(actionText, ButtonKind::destructiveOutlined);
  action->setObjectName(actionKey);
  column->addWidget(dialogActionRow({cancel, action}));
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(action, &QPushButton::clicked, dialog, &QDialog::accept);
  return dialog;
}

}  // namespace qf
