/*
 * Asks the account screens' yes-or-no questions and returns each answer as an awaitable bool. Most
 * functions only fill an AccountConfirmation and pass it to askAccountConfirmation, which builds
 * the dialog and waits for it. Permanent deletion builds its dialog directly, because it adds a
 * typed word, a tick box and a live hint before waiting. The functions only ask: the caller
 * carries out the action after a true answer. The sizing helpers measure the window that a modal
 * belongs to.
 */
#include "presentation/account_parts/account_dialogs.h"

#include "presentation/account_parts/account_cards.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/live_region.h"
#include "presentation/common/scroll_reveal.h"
#include "presentation/parts/screen_parts.h"
#include "presentation/common/wrapping_check_box.h"

#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qf {
namespace {

// A dialog that only its buttons close when it is not dismissible.
class AccountConfirmationDialog final : public QDialog {
 public:
  AccountConfirmationDialog(QWidget *parent, bool dismissible) : QDialog(parent), dismissible_(dismissible) {}
  // Qt sends the Escape key and the window's close request through reject(). Swallowing the call
  // here is what keeps a non-dismissible dialog open until one of its buttons is used.
  void reject() override {
    if (dismissible_ || closingByButton_) QDialog::reject();
  }
  void closeByButton(bool accept) {
    // Set before closing starts, so that any reject() reached while the dialog closes passes the
    // test above.
    closingByButton_ = true;
    accept ? QDialog::accept() : QDialog::reject();
  }

 private:
  bool dismissible_;
  bool closingByButton_ = false;
};

// A toned button's own style; disabled, it looks like every other disabled button, whatever its tone.
QString toneStyle(ConfirmationTone tone) {
  const QString disabled = QStringLiteral("QPushButton:disabled { background: %1; color: %2; }")
                               .arg(QColor(theme_colors::kOutline).name(), QColor(theme_colors::kMutedText).name());
  switch (tone) {
    case ConfirmationTone::caution:
      return QStringLiteral("QPushButton { background: #F4B860; color: #2B1A00; }") + disabled;
    case ConfirmationTone::danger:
      return QStringLiteral("QPushButton { background: #FF6675; color: #2D0008; }") + disabled;
    // Accent yields an empty style sheet, so the button keeps the look themedButton gave it, its
    // disabled look included.
    case ConfirmationTone::accent: break;
  }
  return {};
}

// Plain pointers into one widget tree: confirm and body belong to the dialog and are valid only as
// long as it lives. They are handed out so that a caller can add controls and tie the confirm
// button to them.
struct BuiltDialog {
  AccountConfirmationDialog *dialog;
  QPushButton *confirm;
  QVBoxLayout *body;
};

// Lays out a title, a scrolling middle part and the action row. The dialog is returned unshown, so
// a caller can still extend it.
BuiltDialog buildConfirmation(QWidget *context, const AccountConfirmation &spec) {
  auto *dialog = new AccountConfirmationDialog(context, spec.dismissible);
  dialog->setObjectName(spec.key);
  dialog->setWindowTitle(spec.title);
  dialog->setModal(true);
  // Removes the title bar's close button, which would otherwise be there and do nothing, since
  // reject() ignores it for such a dialog.
  if (!spec.dismissible) dialog->setWindowFlag(Qt::WindowCloseButtonHint, false);
  auto *column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(14);
  column->addWidget(plainTextLabel(spec.title, QuillfenceTextStyle::titleLarge));
  // The texts and controls keep their own heights; room the dialog has beyond them gathers below.
  auto *content = new QWidget;
  auto *outer = new QVBoxLayout(content);
  outer->setContentsMargins(0, 0, 0, 0);
  // Texts and controls go into this inner layout and the stretch follows it in the outer one.
  // Widgets that a caller appends to body later therefore still land above the stretch.
  auto *body = new QVBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(10);
  outer->addLayout(body);
  outer->addStretch(1);
  for (const QString &text : spec.texts) body->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyLarge));
  // Only the texts and controls scroll. The title and the action row stay outside, so the buttons
  // remain reachable however long the text is.
  auto *scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
  QPushButton *cancel = themedButton(spec.cancelText, ButtonKind::text);
  cancel->setObjectName(spec.cancelKey);
  QPushButton *confirm = themedButton(spec.confirmText, ButtonKind::filled);
  confirm->setObjectName(spec.confirmKey);
  confirm->setStyleSheet(toneStyle(spec.tone));
  // The box starts unticked and the button disabled, so the two agree before the first toggle.
  // From then on the toggled value is passed straight to setEnabled, and unticking disables the
  // button again.
  if (spec.acknowledgement) {
    // Its label wraps where the dialog is narrower than its one line.
    auto *box = new WrappingCheckBox(*spec.acknowledgement);
    box->setObjectName(spec.acknowledgementKey);
    body->addWidget(box);
    confirm->setEnabled(false);
    QObject::connect(box, &QCheckBox::toggled, confirm, &QPushButton::setEnabled);
  }
  column->addWidget(dialogActionRow({cancel, confirm}));
  // Both buttons go through closeByButton, so Cancel works in a dialog that refuses every other
  // way of being dismissed.
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->closeByButton(false); });
  QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog] { dialog->closeByButton(true); });
  // A starting size only; the deletion dialog is fitted again when its hint appears or disappears.
  dialog->resize(480, 360);
  return {dialog, confirm, body};
}

}  // namespace

WindowClass accountModalWindowClass(QSize usable) { return windowClassFor(QSizeF(usable)); }

QSize accountModalUsableSize(const QWidget *context) {
  // Measures the whole window that holds the context, not the context widget itself. Without a
  // context the primary screen's available area is used, and without a screen a fixed 1280 by 800,
  // so the result is always usable for choosing a layout.
  if (context) return context->window()->size();
  const QScreen *screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry().size() : QSize(1280, 800);
}

// Gives global coordinates for a sheet that is as wide as the window and rests on its bottom edge.
// heightShare is a fraction of the window height, so 1.0 covers all of it.
QRect accountModalSheetGeometry(const QWidget *context, double heightShare) {
  const QWidget *window = context ? context->window() : nullptr;
  const QRect area = window ? QRect(window->mapToGlobal(QPoint(0, 0)), window->size())
                            : QRect(QPoint(0, 0), accountModalUsableSize(nullptr));
  // The cast drops the fraction: a window 801 high at share 0.5 gives 400.
  const int height = static_cast<int>(area.height() * heightShare);
  // QRect::bottom() is the last row inside the rectangle, one less than top plus height, hence the
  // + 1. With a window top of 100 and a height of 801, bottom() is 900, so a sheet 400 high starts
  // at 501 and ends exactly at 900.
  return {area.left(), area.bottom() + 1 - height, area.width(), height};
}

// The confirmation is taken by value, so the coroutine frame owns its strings and no caller's
// temporary has to outlive the wait.
QCoro::Task<bool> askAccountConfirmation(QWidget *context, AccountConfirmation confirmation) {
  // With no widget to attach to, nobody can be asked, and the answer counts as declined.
  if (!context) co_return false;
  const BuiltDialog built = buildConfirmation(context, confirmation);
  auto answering = confirmInDialog(built.dialog);
  co_return co_await std::move(answering);
}

QCoro::Task<bool> confirmAbandonOwnerBootstrap(QWidget *context) {
  // The braces fill AccountConfirmation by position: key, title, texts, cancel text and key,
  // confirm text and key, then tone and dismissible. Nearly all are strings, so a swapped pair
  // would still compile. Tone and dismissible are left to their defaults here.
  return askAccountConfirmation(
      context,
      {QStringLiteral("abandon-owner-bootstrap-dialog"),
       QStringLiteral("Abandon the unconfirmed setup retry?"),
       {QStringLiteral("This removes only the local unverified retry key. The earlier request may already have "
                       "created an account on the server; Quillfence will not erase a verified result or an "
                       "enrolled account. A later create can therefore report that this device key already "
                       "belongs to an account.")},
       QStringLiteral("Keep retry"),
       QStringLiteral("keep-owner-bootstrap-retry"),
       QStringLiteral("Abandon retry"),
       QStringLiteral("confirm-abandon-owner-bootstrap")});
}

// The confirm text starts with "Verify" because the message promises a check before the local
// proof is removed. The caller has to keep that order after a true answer.
QCoro::Task<bool> confirmFinishActivatedTransfer(QWidget *context) {
  return askAccountConfirmation(
      context, {QStringLiteral("finish-activated-trusted-transfer-dialog"),
                QStringLiteral("Finish without the source device?"),
                {QStringLiteral("Quillfence will first verify that this exact destination key is the active current "
                                "account device and that the transfer is activated. Only the retained local transfer "
                                "proof will be removed; account access, enrollment, and the destination private key "
                                "remain unchanged.")},
                QStringLiteral("Keep recovery"),
                QStringLiteral("keep-activated-trusted-transfer-recovery"),
                QStringLiteral("Verify and finish"),
                QStringLiteral("confirm-finish-activated-trusted-transfer")});
}

QCoro::Task<bool> confirmDecommissionThisInstallation(QWidget *context, QString cameraName) {
  // Built as a named value, not inline, because the acknowledgement members are set by name after
  // the positional ones.
  AccountConfirmation spec{
      QStringLiteral("local-camera-decommission-confirmation"),
      QStringLiteral("Remove ") + cameraName + QStringLiteral(" from this installation?"),
      {QStringLiteral("Quillfence will first revoke this camera on the server. After that is confirmed, it will delete "
                      "only this installation's camera enrollment, saved connection bearer, and camera-only key. "
                      "Active camera access and shared viewer authority end."),
       QStringLiteral("Your owner account key, other cameras, local encrypted recordings, settings, and stored server "
                      "event/media evidence are not deleted. Using this installation as a camera again requires a new "
                      "enrollment and key.")},
      QStringLiteral("Keep camera"),
      QStringLiteral("keep-local-camera"),
      QStringLiteral("Remove camera"),
      QStringLiteral("confirm-local-camera-decommission"),
      ConfirmationTone::caution};
  // Setting this text is what makes buildConfirmation add the tick box and start with the confirm
  // button disabled. The key below only names the box.
  spec.acknowledgement = QStringLiteral("I understand this camera must be enrolled again.");
  spec.acknowledgementKey = QStringLiteral("acknowledge-local-camera-decommission");
  return askAccountConfirmation(context, std::move(spec));
}

// For a camera on another device. Nothing local is removed, so there is no acknowledgement box,
// unlike the removal of this installation's own camera.
QCoro::Task<bool> confirmRevokeCamera(QWidget *context, QString cameraName) {
  return askAccountConfirmation(
      context, {QStringLiteral("camera-revocation-confirmation"),
                QStringLiteral("Revoke ") + cameraName + QStringLiteral("?"),
                {QStringLiteral("This permanently revokes this remote camera key and ends its presence, live sessions, "
                                "connection authority, grants, and shared viewer access. Stored server event or media "
                                "evidence is not deleted by this action. This installation is not being removed.")},
                QStringLiteral("Keep camera"),
                QStringLiteral("keep-camera"),
                QStringLiteral("Revoke camera"),
                QStringLiteral("confirm-revoke-camera"),
                ConfirmationTone::caution});
}

// The message limits the loss to a record that is already unreadable. The code run after a true
// answer must erase that record and nothing else, or the text becomes untrue.
QCoro::Task<bool> confirmDiscardCloudMediaKey(QWidget *context) {
  return askAccountConfirmation(
      context, {QStringLiteral("corrupt-cloud-media-key-repair-confirmation"),
                QStringLiteral("Reset unreadable cloud-media key?"),
                {QStringLiteral("The protected key record is already unreadable, so prior cloud event media cannot be "
                                "opened on this installation. Erasing only that corrupt record allows a new key to be "
                                "created for future events. It does not erase local recordings or restore older cloud "
                                "media.")},
                QStringLiteral("Keep key record"),
                QStringLiteral("keep-corrupt-cloud-media-key"),
                QStringLiteral("Reset key record"),
                QStringLiteral("confirm-corrupt-cloud-media-key-repair"),
                ConfirmationTone::caution});
}

// The text promises that valid saved removals survive, so the action behind it may touch only the
// corrupt journals.
QCoro::Task<bool> confirmDiscardCameraRemovalJournals(QWidget *context) {
  return askAccountConfirmation(
      context, {QStringLiteral("corrupt-camera-revocation-repair-confirmation"),
                QStringLiteral("Erase unreadable camera-removal recovery?"),
                {QStringLiteral("Only corrupt local recovery journals will be erased. They cannot be used to confirm "
                                "whether an earlier removal reached the server. Valid saved removals, camera keys, "
                                "enrollments, recordings, and server authority are not deleted by this repair. Refresh "
                                "cameras afterward to confirm their current server state.")},
                QStringLiteral("Keep recovery data"),
                QStringLiteral("keep-corrupt-camera-revocation-recovery"),
                QStringLiteral("Erase unreadable data"),
                QStringLiteral("confirm-corrupt-camera-revocation-repair"),
                ConfirmationTone::caution});
}

// The last argument makes this question non-dismissible: Escape does not count as "Keep pending",
// and one of the two buttons has to be chosen. The accent tone is written out only because
// dismissible comes after it in the list.
QCoro::Task<bool> confirmAbandonPendingRemoteEnrollment(QWidget *context) {
  return askAccountConfirmation(
      context,
      {QStringLiteral("abandon-pending-remote-camera-enrollment-dialog"),
       QStringLiteral("Revoke abandoned camera enrollment?"),
       {QStringLiteral("Quillfence will safely replay the retained request if needed, revoke that exact camera "
                       "authorization, and only then clear the secure retry. The other camera will need a new "
                       "enrollment.")},
       QStringLiteral("Keep pending"),
       QStringLiteral("keep-pending-remote-camera-enrollment"),
       QStringLiteral("Revoke and clear"),
       QStringLiteral("confirm-abandon-pending-remote-camera-enrollment"),
       ConfirmationTone::accent,
       false});
}

// Uses the danger tone because the step cannot be undone, yet leaves dismissible at its default.
// The label is put into the title as given, so the caller passes a name fit for display.
QCoro::Task<bool> confirmRevokeTrustedDevice(QWidget *context, QString label) {
  return askAccountConfirmation(
      context, {QStringLiteral("revoke-trusted-device-dialog"),
                QStringLiteral("Revoke ") + label + QStringLiteral("?"),
                {QStringLiteral("This ends account and viewer sessions on that device. The current device remains "
                                "signed in, and camera-only enrollments and local recordings are not deleted. This "
                                "action cannot be undone.")},
                QStringLiteral("Keep device"),
                QStringLiteral("keep-trusted-device"),
                QStringLiteral("Revoke device"),
                QStringLiteral("confirm-revoke-trusted-device"),
                ConfirmationTone::danger});
}

QCoro::Task<bool> confirmPermanentAccountDeletion(QWidget *context) {
  // Repeated here because this function does not go through askAccountConfirmation and its null
  // check.
  if (!context) co_return false;
  AccountConfirmation spec{
      QStringLiteral("permanent-account-deletion-dialog"),
      QStringLiteral("Permanently delete account?"),
      {QStringLiteral("This cannot be undone. Quillfence will immediately revoke account devices, cameras, shared "
                      "access, live sessions, and hosted-media access; encrypted event objects are queued for "
                      "deletion. App-owned keys, settings, and recordings are erased from this installation."),
       QStringLiteral("Minimal security and deletion-receipt records may be retained to prevent account or "
                      "authorization resurrection. Exported archives and copies already saved outside Quillfence "
                      "remain under your control.")},
      QStringLiteral("Keep account"),
      QStringLiteral("cancel-account-deletion"),
      QStringLiteral("Delete permanently"),
      QStringLiteral("confirm-account-deletion"),
      ConfirmationTone::danger,
      false};
  // Called directly to get at body and confirm. The acknowledgement members stay unset, so
  // buildConfirmation adds no box of its own and does not drive the confirm button; the rule below
  // does both jobs with two conditions.
  const BuiltDialog built = buildConfirmation(context, spec);
  auto *understood =
      new WrappingCheckBox(QStringLiteral("I understand this deletes the account and app-owned local data."));
  understood->setObjectName(QStringLiteral("account-deletion-understands-checkbox"));
  auto *typed = new QLineEdit;
  typed->setObjectName(QStringLiteral("account-deletion-confirmation-text"));
  typed->setPlaceholderText(QStringLiteral("Type DELETE to confirm"));
  typed->setAccessibleName(QStringLiteral("Type DELETE to confirm"));
  // These are hints to an input method and not a filter. Lower-case text can still arrive, which
  // is why the comparison below is exact and the hint explains capitals.
  typed->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  built.body->addWidget(understood);
  built.body->addWidget(plainTextLabel(QStringLiteral("Type DELETE to confirm"), QuillfenceTextStyle::labelLarge));
  built.body->addWidget(typed);
  // Once something is typed, what still keeps the action disabled: the word is exact, capitals
  // included, and the box is ticked as well.
  QLabel *hint = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  hint->setObjectName(QStringLiteral("account-deletion-confirmation-hint"));
  hint->setStyleSheet(QStringLiteral("color: %1;").arg(QColor(account_tones::kWarning).name()));
  hint->hide();
  built.body->addWidget(hint);
  QPushButton *confirm = built.confirm;
  // The update function runs only on a change, so the initial disabled state has to be set by
  // hand.
  confirm->setEnabled(false);
  QPointer<QDialog> dialog = built.dialog;
  const auto update = [understood, typed, confirm, hint, dialog] {
    // Spaces around the word are forgiven, its case is not: " DELETE " passes and "delete" does
    // not.
    const QString text = typed->text().trimmed();
    const bool word = text == QStringLiteral("DELETE");
    confirm->setEnabled(understood->isChecked() && word);
    QString needed;
    // The typed word is judged before the box. "del" asks for capitals, "DELETE" without the tick
    // asks for the tick, and "DELETE" with it clears the hint. An empty field shows no hint, even
    // when the box is ticked.
    if (!text.isEmpty() && !word) {
      needed = QStringLiteral("Type DELETE in capital letters to enable Delete permanently.");
    } else if (word && !understood->isChecked()) {
      needed = QStringLiteral("Tick the box above as well to enable Delete permanently.");
    }
    // Leaves early when the hint already says the right thing. Typing "d", "de", "del" needs the
    // same sentence each time, and without this test it would be announced again at every key.
    if (needed == hint->text() && hint->isHidden() == needed.isEmpty()) return;
    hint->setText(needed);
    // Visibility is settled before the announcement, the fitting and the scrolling, because the
    // last two depend on the space the hint now takes.
    hint->setVisible(!needed.isEmpty());
    if (!needed.isEmpty()) announceLiveRegion(hint, needed);
    // The pointer guards against a dialog already gone, and the visibility test leaves a dialog
    // that is not on screen at its starting size.
    if (dialog && dialog->isVisible()) fitDialogToContent(dialog);
    // A dialog as tall as its window scrolls its texts: the hint, under the field being typed in,
    // is brought into sight there.
    if (!needed.isEmpty()) revealInScrollAreas(hint);
  };
  // The confirm button is the context of both connections, so they end with it. The captured
  // widgets all live in the same dialog.
  QObject::connect(understood, &QCheckBox::toggled, confirm, update);
  QObject::connect(typed, &QLineEdit::textChanged, confirm, update);
  // Everything is added and connected by this point, so the dialog is complete before
  // confirmInDialog takes it over.
  auto answering = confirmInDialog(built.dialog);
  co_return co_await std::move(answering);
}

// A second question for devices that cannot ask for a system confirmation. The text says the typed
// DELETE and the account key are still required, so a true answer replaces only the system prompt
// and must not skip the other steps.
QCoro::Task<bool> confirmDeletionWithoutSystemAuthentication(QWidget *context) {
  return askAccountConfirmation(
      context, {QStringLiteral("deletion-without-system-authentication-dialog"),
                QStringLiteral("System confirmation unavailable"),
                {QStringLiteral("This device cannot currently provide Quillfence with a fresh operating-system "
                                "confirmation. Continue only if this is your trusted device. The enrolled account key "
                                "and the DELETE confirmation remain required.")},
                QStringLiteral("Cancel"),
                QStringLiteral("cancel-account-deletion-without-system-authentication"),
                QStringLiteral("Continue deletion"),
                QStringLiteral("confirm-account-deletion-without-system-authentication"),
                ConfirmationTone::danger,
                false});
}

// Shares the title and fallback role of the deletion question but uses the accent tone, since
// nothing is destroyed. It is still non-dismissible, so going on without a system confirmation
// takes a deliberate click.
QCoro::Task<bool> confirmRecoveryActionWithoutSystemAuthentication(QWidget *context) {
  return askAccountConfirmation(
      context, {QStringLiteral("recovery-without-system-authentication-dialog"),
                QStringLiteral("System confirmation unavailable"),
                {QStringLiteral("This device cannot currently provide Quillfence with a fresh operating-system "
                                "confirmation. Continue only on your trusted owner device. Creating or rotating a "
                                "Recovery Kit exposes new account-recovery authority.")},
                QStringLiteral("Cancel"),
                QStringLiteral("cancel-recovery-without-system-authentication"),
                QStringLiteral("Continue securely"),
                QStringLiteral("confirm-recovery-without-system-authentication"),
                ConfirmationTone::accent,
                false});
}

}  // namespace qf
