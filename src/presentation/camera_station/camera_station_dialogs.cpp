/*
 * Builds the camera station's confirmation and input dialogs and hands them back unopened, with
 * their buttons already connected. The keeping or cancelling button rejects and the acting button
 * accepts; no function here carries out the action it asks about. Short dialogs lay out their text
 * directly, while long ones put it in a scrolling column first and add the fixed button row
 * afterwards, an order the shared helpers rely on. Two dialogs return a value as well, through a
 * DialogQuestion whose answer function is read after the dialog: one reads the live combo box, the
 * other a stored name that passed the check.
 */
#include "presentation/camera_station/camera_station_dialogs.h"

#include "presentation/account_panel/account_panel_controller.h"
#include "presentation/account_parts/field_character_limit.h"
#include "presentation/common/dialog_step.h"
#include "presentation/parts/screen_parts.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qf {

namespace {

QDialog *stationDialog(QWidget *context, const QString &key, const QString &title) {
  // The screen's own: App Lock, a notification tap and leaving the screen close it with the screen.
  auto *dialog = new QDialog(context);
  // The key becomes the object name, so it identifies the dialog independently of the visible
  // title.
  dialog->setObjectName(key);
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  // A dialog is a window of its own, and Qt does not pass a parent's palette on to child windows
  // by itself, so it is copied from the context's top-level window. Without a context the dialog
  // keeps the default palette.
  if (context) dialog->setPalette(context->window()->palette());
  return dialog;
}

QWidget *dialogButtons(QPushButton *no, QPushButton *yes) { return dialogActionRow({no, yes}); }

// A dialog whose text scrolls above a fixed row of buttons; returns the column the text goes in.
QVBoxLayout *scrollingDialogColumn(QDialog *dialog) {
  // This outer layout belongs to the dialog and addScrollingDialogButtons looks it up again later,
  // so this helper must run first. Its side margins are zero to let the scroll bar sit at the
  // dialog's edge; the text gets its 24 pixels from the inner column.
  auto *outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(0, 0, 0, 16);
  auto *scroll = new QScrollArea;
  // Lets the body follow the width of the visible area instead of staying at its own preferred
  // size.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto *body = new QWidget;
  auto *column = new QVBoxLayout(body);
  column->setContentsMargins(24, 24, 24, 8);
  column->setSpacing(14);
  // The body already has its layout at this point, as QScrollArea expects; labels added to the
  // column later still resize it.
  scroll->setWidget(body);
  // The stretch gives all spare height to the text, so the buttons stay at the bottom when the
  // dialog is enlarged.
  outer->addWidget(scroll, 1);
  return column;
}

// The fixed row under a scrolling dialog's text: `no` rejects, `yes` accepts.
void addScrollingDialogButtons(QDialog *dialog, QPushButton *no, QPushButton *yes) {
  QWidget *buttons = dialogButtons(no, yes);
  // The side margins repeat the text column's 24 pixels to line the buttons up with the text; the
  // space below them comes from the outer layout.
  buttons->layout()->setContentsMargins(24, 0, 24, 0);
  // The cast is valid only for a dialog prepared by scrollingDialogColumn, whose layout is a
  // QVBoxLayout. A dialog without a layout, or with another kind, must not be passed in.
  static_cast<QVBoxLayout *>(dialog->layout())->addWidget(buttons);
  QObject::connect(no, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
}

// The segment limit comes from the same function as the one in windowDisclosure, so the list entry
// and the text below it cannot disagree.
QString windowEntryText(CameraContinuousRecordingWindow window) {
  return continuousRecordingWindowLabel(window) + QStringLiteral(" · up to ") +
         QString::number(continuousRecordingWindowMaximumSegments(window)) + QStringLiteral(" segments");
}

// The byte limit is shown in whole GiB by integer division with 2^30: 2147483648 bytes gives 2,
// and 1.5 GiB would also be shown as 1. A limit therefore has to be a whole number of GiB to be
// stated exactly. Text and limits both derive from the window, so the function can be called again
// for each selection.
QString windowDisclosure(CameraContinuousRecordingWindow window) {
  return QStringLiteral("The selected ") + continuousRecordingWindowLabel(window) +
         QStringLiteral(" is an approximate footage capacity, not a wall-clock or gapless window. It allows at most ") +
         QString::number(continuousRecordingWindowMaximumSegments(window)) + QStringLiteral(" segments and ") +
         QString::number(continuousRecordingWindowMaximumTotalBytes(window) / (std::int64_t{1} << 30)) +
         QStringLiteral(
             " GiB. Before recording starts and after every verified save, only the oldest rolling segments from "
             "this same camera may be permanently removed. Manual captures, motion and sound evidence, other "
             "cameras, and a clip being viewed are preserved.");
}

// Both pointers are only borrowed and are copied into QStrings while the dialog is built. The text
// is read as UTF-8 and the key as Latin-1, so a key should stay plain ASCII.
struct QuestionButton {
  const char *text;
  const char *key;
};

// A question whose safe answer leaves things as they are: Enter keeps, only the action accepts.
QDialog *keepByDefaultQuestion(QWidget *context, const QString &key, const QString &title, const QString &text,
                               QuestionButton keepButton, QuestionButton actionButton) {
  QDialog *dialog = stationDialog(context, key, title);
  auto *column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(14);
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyLarge));
  QPushButton *keep = themedButton(QString::fromUtf8(keepButton.text), ButtonKind::text);
  keep->setObjectName(QString::fromLatin1(keepButton.key));
  QPushButton *action = themedButton(QString::fromUtf8(actionButton.text), ButtonKind::filled);
  action->setObjectName(QString::fromLatin1(actionButton.key));
  // Two settings work together here. The keep button is the default, and the action button gives
  // up auto-default, which would otherwise make it the default as soon as it gets focus. Enter
  // then keeps even after tabbing to the action, which still answers to a click or the space bar.
  keep->setDefault(true);
  action->setAutoDefault(false);
  column->addWidget(dialogButtons(keep, action));
  QObject::connect(keep, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(action, &QPushButton::clicked, dialog, &QDialog::accept);
  // The height is taken only now, with every row in the layout; measured earlier it would leave
  // out the later ones.
  dialog->resize(440, dialog->sizeHint().height());
  return dialog;
}

}  // namespace

// Accepting only reports the choice; nothing here touches the camera. Escape and closing the
// window reject, just like the keep button, so the camera is stopped only on an explicit yes.
QDialog *cameraModeStopDialog(QWidget *context) {
  QDialog *dialog =
      stationDialog(context, QStringLiteral("stop-camera-mode-dialog"), QStringLiteral("Stop Camera Mode?"));
  auto *column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(14);
  column->addWidget(plainTextLabel(QStringLiteral("Stop Camera Mode?"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(QStringLiteral("Local capture will end. The camera and microphone will be released "
                                                  "before this screen closes."),
                                   QuillfenceTextStyle::bodyLarge));
  QPushButton *keep = themedButton(QStringLiteral("Keep running"), ButtonKind::text);
  keep->setObjectName(QStringLiteral("keep-camera-running"));
  QPushButton *stop = themedButton(QStringLiteral("Stop camera"), ButtonKind::filled);
  stop->setObjectName(QStringLiteral("confirm-stop-camera"));
  // Set on this one button after theming, so the red background and dark text replace the filled
  // look here and leave other filled buttons alone.
  stop->setStyleSheet(QStringLiteral("QPushButton { background: #FF6675; color: #2D0008; }"));
  column->addWidget(dialogButtons(keep, stop));
  QObject::connect(keep, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(stop, &QPushButton::clicked, dialog, &QDialog::accept);
  dialog->resize(440, dialog->sizeHint().height());
  return dialog;
}

// The dialog does not contact the server. Acceptance is the user's consent to try, and the text
// promises that the local recovery goes only after a confirmed answer, so the code acting on it
// has to keep that order.
QDialog *abandonDurableRecoveryDialog(QWidget *context) {
  // Keeping the recovery is the safe answer, so Enter keeps it.
  return keepByDefaultQuestion(
      context, QStringLiteral("abandon-durable-recovery-dialog"), QStringLiteral("Cancel saved camera recovery?"),
      QStringLiteral("Quillfence will ask the server to revoke this exact saved connection token and any viewer "
                     "session it already claimed. Only after the server confirms will the local recovery be removed. "
                     "Camera enrollment, camera identity, presence, and unrelated viewers stay unchanged. If the "
                     "result is uncertain, the recovery stays saved for safe retry."),
      {"Keep recovery", "keep-durable-recovery"}, {"Cancel at server", "confirm-abandon-durable-recovery"});
}

// Accepting does not prove that the enrollment has ended. The text makes deletion depend on the
// server's confirmation, so that check belongs between this answer and the removal of any key.
QDialog *clearEndedCameraEnrollmentDialog(QWidget *context) {
  // Deleting keys is never the answer to a stray Enter.
  return keepByDefaultQuestion(
      context, QStringLiteral("clear-ended-camera-enrollment-dialog"),
      QStringLiteral("Remove this camera\u2019s Space enrollment?"),
      QStringLiteral("Quillfence will first ask the server to confirm that this camera no longer belongs to its "
                     "Space. Only then are its Space enrollment, saved connection, camera key and unsent cloud "
                     "uploads deleted from this device. Recordings saved on this device stay. You can then add this "
                     "camera to a Space again."),
      {"Keep enrollment", "keep-ended-camera-enrollment"},
      {"Remove enrollment", "confirm-clear-ended-camera-enrollment"});
}

// The long disclosure goes in the scrolling column, which keeps both buttons in view however small
// the dialog gets. Rejecting by button, Escape or window close means sharing was not agreed to.
QDialog *confirmEncryptedMotionClipSharingDialog(QWidget *context) {
  QDialog *dialog = stationDialog(context, QStringLiteral("encrypted-motion-clip-sharing-dialog"),
                                  QStringLiteral("Share new motion clips?"));
  QVBoxLayout *column = scrollingDialogColumn(dialog);
  column->addWidget(plainTextLabel(QStringLiteral("Share new motion clips?"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      QStringLiteral(
          "Only new post-trigger clips paired with a successfully published foreground Space alert from this Camera "
          "Mode session will be shared. Continued confirmed motion may extend that first event clip up to 30 "
          "seconds, but it never creates a second clip or cloud binding by itself. The local MP4 remains encrypted in "
          "Quillfence. A separate encrypted stream is sent so the server stores ciphertext. Authorized recipient "
          "devices can decrypt it for playback; any plaintext they download cannot be recalled. This does not "
          "backfill older clips and does not enable pre-roll, continuous recording, or guaranteed cloud retention."),
      QuillfenceTextStyle::bodyLarge));
  QPushButton *cancel = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel->setObjectName(QStringLiteral("cancel-encrypted-motion-clip-sharing"));
  QPushButton *share = themedButton(QStringLiteral("Share new clips"), ButtonKind::filled);
  share->setObjectName(QStringLiteral("confirm-encrypted-motion-clip-sharing"));
  addScrollingDialogButtons(dialog, cancel, share);
  // A fixed starting size is enough because the text scrolls; the short dialogs take their height
  // from the size hint instead.
  dialog->resize(480, 420);
  return dialog;
}

// The text limits the repair to records that fail to read or verify and promises that valid
// pending uploads survive. Any change to what the repair removes must be matched here, since this
// is what the user agrees to.
QDialog *repairEncryptedMotionUploadJournalDialog(QWidget *context) {
  QDialog *dialog = stationDialog(context, QStringLiteral("encrypted-motion-upload-journal-repair-dialog"),
                                  QStringLiteral("Repair sealed upload journal?"));
  QVBoxLayout *column = scrollingDialogColumn(dialog);
  column->addWidget(plainTextLabel(QStringLiteral("Repair sealed upload journal?"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      QStringLiteral("Only records of this camera's sealed upload journal that cannot be read or verified will be "
                     "removed; their clips will not be shared. Every pending upload that still verifies is kept and "
                     "can be resumed. Local encrypted clips, the camera enrollment, the cloud-media key, and clips "
                     "already stored in the cloud are not changed by this repair."),
      QuillfenceTextStyle::bodyLarge));
  QPushButton *keep = themedButton(QStringLiteral("Keep journal"), ButtonKind::text);
  keep->setObjectName(QStringLiteral("keep-encrypted-motion-upload-journal"));
  QPushButton *repair = themedButton(QStringLiteral("Repair journal"), ButtonKind::filled);
  repair->setObjectName(QStringLiteral("confirm-encrypted-motion-upload-journal-repair"));
  // Keeping the journal as it is is the safe answer, so Enter keeps it.
  keep->setDefault(true);
  // The same default and auto-default pair as in keepByDefaultQuestion, set by hand because that
  // helper builds a dialog without a scrolling column.
  repair->setAutoDefault(false);
  addScrollingDialogButtons(dialog, keep, repair);
  dialog->resize(480, 380);
  return dialog;
}

// The window passed as current is preselected and described at once, so the user can accept
// without touching the list.
DialogQuestion<CameraContinuousRecordingWindow> continuousRecordingWindowQuestion(
    QWidget *context, CameraContinuousRecordingWindow current) {
  QDialog *dialog = stationDialog(context, QStringLiteral("continuous-recording-window-dialog"),
                                  QStringLiteral("Start rolling history?"));
  QVBoxLayout *column = scrollingDialogColumn(dialog);
  column->addWidget(plainTextLabel(QStringLiteral("Start rolling history?"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      QStringLiteral("Quillfence will continuously create video-only segments of up to 30 seconds while Camera Mode "
                     "stays visible. Each finished segment is encrypted in private app storage."),
      QuillfenceTextStyle::bodyLarge));
  column->addWidget(plainTextLabel(QStringLiteral("Rolling window"), QuillfenceTextStyle::labelLarge));
  auto *choice = new QComboBox;
  choice->setObjectName(QStringLiteral("continuous-recording-window"));
  choice->setAccessibleName(QStringLiteral("Rolling window"));
  // The chosen entry may be shortened in a narrow window; the list and the text below hold it whole.
  choice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // With this size policy the box asks for room for about 12 characters instead of its longest
  // entry, which keeps long entries from forcing the dialog wide.
  choice->setMinimumContentsLength(12);
  const CameraContinuousRecordingWindow windows[] = {CameraContinuousRecordingWindow::fifteenMinutes,
                                                     CameraContinuousRecordingWindow::thirtyMinutes,
                                                     CameraContinuousRecordingWindow::sixtyMinutes};
  // Each entry carries its enum value as data, and both the disclosure and the answer read that
  // data, not the row number or the text.
  for (const auto window : windows) choice->addItem(windowEntryText(window), static_cast<int>(window));
  // Here the enum value is used as a row number, so the enumerators must count from 0 in the same
  // order as the windows array. A new or reordered window has to keep the two in step.
  choice->setCurrentIndex(static_cast<int>(current));
  column->addWidget(choice);
  // The text is filled in directly because the selection above was made before the signal below is
  // connected, so no change notice arrives for it.
  QLabel *disclosure = plainTextLabel(windowDisclosure(current), QuillfenceTextStyle::bodyMedium);
  disclosure->setObjectName(QStringLiteral("continuous-recording-window-disclosure"));
  column->addWidget(disclosure);
  // The label is the connection's context object, so the connection ends when the label is
  // destroyed. Each change rebuilds the whole text, which keeps segment count, GiB and window name
  // together.
  QObject::connect(choice, &QComboBox::currentIndexChanged, disclosure, [choice, disclosure] {
    disclosure->setText(windowDisclosure(static_cast<CameraContinuousRecordingWindow>(choice->currentData().toInt())));
  });
  column->addWidget(plainTextLabel(
      QStringLiteral("Post-trigger event clips and encrypted clip sharing will turn off because the current native "
                     "recorder cannot run both modes safely. If an event clip is unfinished, it will be stopped and "
                     "will not be saved. Rotation may contain gaps and stops whenever Quillfence is hidden, "
                     "privacy-paused, the source changes, storage falls behind, or Camera Mode ends. There is no "
                     "audio, pre-roll, background, or seamless-timeline claim."),
      QuillfenceTextStyle::bodyMedium));
  QPushButton *cancel = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel->setObjectName(QStringLiteral("cancel-continuous-recording"));
  QPushButton *start = themedButton(QStringLiteral("Start rolling history"), ButtonKind::filled);
  start->setObjectName(QStringLiteral("confirm-continuous-recording"));
  addScrollingDialogButtons(dialog, cancel, start);
  dialog->resize(480, 520);
  // The answer reads the combo box itself, so it must be asked while the dialog still exists. It
  // returns the selected window even after a cancel; whether it counts is decided by the dialog's
  // result.
  return {dialog, [choice]() -> std::optional<CameraContinuousRecordingWindow> {
            return static_cast<CameraContinuousRecordingWindow>(choice->currentData().toInt());
          }};
}

// Surrounding spaces make a name invalid here instead of being removed: " Kitchen " fails although
// "Kitchen" may pass. The name dialog trims before it checks, so the names it returns meet this
// rule.
bool validEnrollmentCameraName(const QString &name) {
  // The enrollment controller's own rule, as the account panel checks it: anything else would spend a
  // one-use pairing before the name is refused.
  return name == name.trimmed() && !requiredCameraNameError(name);
}

DialogQuestion<QString> enrollmentCameraNameQuestion(QWidget *context) {
  QDialog *dialog =
      stationDialog(context, QStringLiteral("enrollment-camera-name-dialog"), QStringLiteral("Name this camera"));
  auto *column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(10);
  column->addWidget(plainTextLabel(QStringLiteral("Name this camera"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(QStringLiteral("Camera name"), QuillfenceTextStyle::labelLarge));
  // The field starts with a usable name, so the placeholder below shows only once the user has
  // emptied it.
  auto *field = new QLineEdit(QStringLiteral("Quillfence camera"));
  field->setObjectName(QStringLiteral("enrollment-camera-name"));
  field->setAccessibleName(QStringLiteral("Camera name"));
  field->setPlaceholderText(QStringLiteral("Kitchen"));
  column->addWidget(field);
  column->addWidget(
      plainTextLabel(QStringLiteral("The owner will review this before enrollment."), QuillfenceTextStyle::bodyMedium));
  // The limit is said before anything is typed, not only once a longer name has been cut.
  QLabel *limit = plainTextLabel(fieldLimitNote(kEnrollmentCameraNameMaxLength), QuillfenceTextStyle::bodyMedium);
  limit->setObjectName(QStringLiteral("enrollment-camera-name-limit"));
  column->addWidget(limit);
  QLabel *cut = plainTextLabel(fieldCutNotice(kEnrollmentCameraNameMaxLength), QuillfenceTextStyle::bodyMedium);
  cut->setObjectName(QStringLiteral("enrollment-camera-name-cut"));
  cut->setStyleSheet(QStringLiteral("color: %1;").arg(QColor(theme_colors::kWarning).name()));
  // Hidden labels take no room in the layout. This one appears only when the limiter below reports
  // a cut.
  cut->hide();
  column->addWidget(cut);
  QLabel *problem = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  problem->setObjectName(QStringLiteral("enrollment-camera-name-error"));
  problem->setStyleSheet(QStringLiteral("color: #FF6675;"));
  problem->hide();
  column->addWidget(problem);
  // A longer paste is cut to the limit, and the field says so until the next edit; an edit that makes
  // the name right takes its error away at once.
  limitFieldCharacters(field, kEnrollmentCameraNameMaxLength, [cut, field, problem](bool wasCut) {
    // The notice follows the latest report, so it goes away again with an edit that was not cut.
    cut->setVisible(wasCut);
    // This can only take an error away, never raise one, so nobody is corrected while still
    // typing. The text is trimmed as in submit, so a trailing space does not keep an error that
    // submit would no longer give.
    if (problem->isVisible() && !requiredCameraNameError(field->text().trimmed())) problem->hide();
  });
  QPushButton *cancel = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel->setObjectName(QStringLiteral("cancel-enrollment-camera-name"));
  QPushButton *next = themedButton(QStringLiteral("Continue"), ButtonKind::filled);
  next->setObjectName(QStringLiteral("confirm-enrollment-camera-name"));
  column->addWidget(dialogButtons(cancel, next));
  // Submit writes this value and the answer function reads it, both after this function has
  // returned, so it lives on the heap and is shared. It stays empty until a name passes, which
  // makes a cancelled dialog answer with no name. Unlike the combo box answer above, it does not
  // need the dialog's widgets.
  auto accepted = std::make_shared<std::optional<QString>>();
  const auto submit = [dialog, field, accepted, problem] {
    const QString name = field->text().trimmed();
    // The check runs on the trimmed text, the same text that is stored, so a field holding only
    // spaces is judged as an empty name.
    if (const std::optional<QString> error = requiredCameraNameError(name)) {
      // The dialog stays open and says why.
      problem->setText(*error);
      problem->show();
      return;
    }
    *accepted = name;
    // The name is stored before this call because accept emits its signals straight away, and a
    // listener may ask for the answer at once.
    dialog->accept();
  };
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(next, &QPushButton::clicked, dialog, submit);
  QObject::connect(field, &QLineEdit::returnPressed, dialog, submit);
  // Measured while the cut notice and the error are hidden, so the dialog opens without empty
  // space for them.
  dialog->resize(420, dialog->sizeHint().height());
  return {dialog, [accepted] { return *accepted; },
          [field] {
            // Selecting the whole prefilled name lets the first key typed replace it. This step
            // uses the field itself, so it may run only while the dialog exists.
            field->setFocus();
            field->selectAll();
          }};
}

}  // namespace qf
