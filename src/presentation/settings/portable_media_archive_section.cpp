/*
 * Builds the archive card and the passphrase dialog in front of each export or import. A click on
 * an action goes to start(), which hands the controller a callback; when called, it opens the
 * dialog and yields the passphrase or nothing. The controller's stateChanged signal brings control
 * back to render(), which discards the old card body and builds another from one copy of the
 * state. The card stores no operation state of its own besides stacked_, the layout choice that
 * resizeEvent() compares against.
 */
#include "presentation/settings/portable_media_archive_section.h"

#include "presentation/common/dialog_step.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"
#include "presentation/settings/local_media_retention_section.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>

namespace qf {
namespace {

// A finished answer of "no passphrase". The callback in start() is a plain lambda, not a
// coroutine, so its refusing path needs a task object to return.
QCoro::Task<std::optional<QString>> noPassphrase() { co_return std::nullopt; }

using SOperation = PortableMediaArchiveOperation;
using SStatus = PortableMediaArchiveStatus;

// Makes a widget's text known to assistive technology. The explicit event is sent last, so name
// and description are both in place when a screen reader reacts to it, and it is sent again even
// if the text is the same as before.
void markArchiveLiveRegion(QWidget *widget, const QString &text) {
  widget->setAccessibleName(text);
  widget->setAccessibleDescription(QStringLiteral("live"));
  QAccessibleEvent event(widget, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

// The key becomes the object name. The label is needed as the accessible name because the visible
// caption is a separate widget with no buddy link to the field.
QLineEdit *passphraseField(const QString &key, const QString &label) {
  auto *field = new QLineEdit;
  field->setObjectName(key);
  field->setAccessibleName(label);
  field->setEchoMode(QLineEdit::Password);
  // No suggestions, prediction or learning by the input method, and nothing for autofill.
  field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                             Qt::ImhHiddenText);
  return field;
}

// Starts hidden, so the dialog's column gives it no room until showError() has something to put in
// it.
QLabel *errorLabel(const QString &key) {
  QLabel *label = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  label->setObjectName(key);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgb(theme_colors::kError).name()));
  label->hide();
  return label;
}

// An empty optional clears the old text and hides the label, so a corrected field loses its
// message at the next attempt. Only a real error is announced, and only after the label is
// visible.
void showError(QLabel *label, const std::optional<QString> &error) {
  label->setText(error.value_or(QString()));
  label->setVisible(error.has_value());
  if (error) markArchiveLiveRegion(label, *error);
}

}  // namespace

// The plural follows the total and not the count done: 1 of 1 gives "1 of 1 item", while 1 of 3
// gives "1 of 3 items" and an empty job "0 of 0 items".
QString portableArchiveProgressText(const PortableArchiveProgress &progress) {
  return QString::number(progress.itemsDone) + QStringLiteral(" of ") + QString::number(progress.itemsTotal) +
         (progress.itemsTotal == 1 ? QStringLiteral(" item · ") : QStringLiteral(" items · ")) +
         retentionByteText(progress.bytesDone) + QStringLiteral(" of ") + retentionByteText(progress.bytesTotal);
}

// The operation changes only names and wording. Both modes ask for the passphrase twice and run
// the same checks in confirm(). The fields and labels are created without a parent and get one
// when the layouts take them in.
ArchivePassphraseDialog::ArchivePassphraseDialog(PortableMediaArchiveOperation operation, QWidget *parent)
    : QDialog(parent),
      passphrase_(passphraseField(QStringLiteral("portable-archive-passphrase"), QStringLiteral("Passphrase"))),
      confirmation_(passphraseField(QStringLiteral("portable-archive-passphrase-confirmation"),
                                    QStringLiteral("Confirm passphrase"))),
      passphraseError_(errorLabel(QStringLiteral("portable-archive-passphrase-error"))),
      confirmationError_(errorLabel(QStringLiteral("portable-archive-passphrase-confirmation-error"))),
      reveal_(new QToolButton) {
  const bool exporting = operation == SOperation::exportArchive;
  setObjectName(exporting ? QStringLiteral("portable-archive-export-dialog")
                          : QStringLiteral("portable-archive-import-dialog"));
  const QString title = exporting ? QStringLiteral("Protect exported media") : QStringLiteral("Unlock archive");
  setWindowTitle(title);
  setModal(true);
  setMaximumWidth(kMaxWidth);
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      exporting ? QStringLiteral("Enter and confirm a passphrase. Quillfence then uses your system’s save or share "
                                 "UI; mobile prepares the encrypted file first. An existing destination will not be "
                                 "overwritten.")
                : QStringLiteral("Enter and confirm the archive passphrase. The system file chooser opens next. A "
                                 "partial import can leave earlier verified items safely stored if a later entry "
                                 "fails."),
      QuillfenceTextStyle::bodyLarge));
  column->addWidget(plainTextLabel(QStringLiteral("Passphrase"), QuillfenceTextStyle::labelLarge));
  auto *firstRow = new QHBoxLayout;
  firstRow->addWidget(passphrase_, 1);
  reveal_->setObjectName(QStringLiteral("portable-archive-toggle-passphrase"));
  setButtonIcon(reveal_, "visibility"_icon, QColor::fromRgb(theme_colors::kMutedText), 20);
  firstRow->addWidget(reveal_);
  column->addLayout(firstRow);
  // The limit counts bytes and not characters: twelve ASCII letters make 12 bytes, and so do six
  // letters that take two bytes each, such as é.
  column->addWidget(plainTextLabel(QStringLiteral("12–1024 UTF-8 bytes"), QuillfenceTextStyle::bodyMedium));
  column->addWidget(passphraseError_);
  column->addWidget(plainTextLabel(QStringLiteral("Confirm passphrase"), QuillfenceTextStyle::labelLarge));
  column->addWidget(confirmation_);
  column->addWidget(confirmationError_);
  // Only the form scrolls. The action row is added to the outer layout below it, so Cancel and the
  // confirming button stay in view when the height cap cuts the form short.
  auto *scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 20);
  outer->addWidget(scroll, 1);
  QPushButton *cancel = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel->setObjectName(QStringLiteral("portable-archive-cancel-confirmation"));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Return in a line edit
  // would then also press one of them. With this off on both buttons, Return in the first field
  // does no more than move the focus.
  cancel->setAutoDefault(false);
  QPushButton *accept = themedButton(
      exporting ? QStringLiteral("Choose save or share") : QStringLiteral("Choose archive"), ButtonKind::filled);
  accept->setObjectName(QStringLiteral("portable-archive-confirm"));
  accept->setAutoDefault(false);
  outer->addWidget(dialogActionRow({cancel, accept}));
  // Needed although the fields already start masked: this call gives the toggle its tooltip and
  // its accessible name.
  setRevealed(false);
  connect(reveal_, &QToolButton::clicked, this, [this] { setRevealed(!revealed_); });
  // "Next" from the first field, "done" from the second.
  connect(passphrase_, &QLineEdit::returnPressed, confirmation_, qOverload<>(&QWidget::setFocus));
  connect(confirmation_, &QLineEdit::returnPressed, this, &ArchivePassphraseDialog::confirm);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(accept, &QPushButton::clicked, this, &ArchivePassphraseDialog::confirm);
  // A rejected dialog drops its text at once. An accepted one must keep it, because the reader in
  // start() calls passphrase() after the dialog has closed; the destructor then does the wiping.
  connect(this, &QDialog::finished, this, [this](int result) {
    if (result != QDialog::Accepted) wipe();
  });
  // The height follows the content up to 520: a hint of 480 opens at 480, a hint of 610 opens at
  // 520 and the form scrolls.
  resize(kMaxWidth, std::min(520, sizeHint().height()));
  passphrase_->setFocus();
}

// The destructor body runs before QObject deletes the children, so both fields still exist here.
// This covers the accepted dialog and one destroyed without ever finishing.
ArchivePassphraseDialog::~ArchivePassphraseDialog() { wipe(); }

QString ArchivePassphraseDialog::passphrase() const { return passphrase_->text(); }

// Runs twice for a rejected dialog, once on finishing and once on destruction. The second run
// finds both fields empty and writes strings of length zero.
void ArchivePassphraseDialog::wipe() {
  // Overwrite before clearing, so the old characters do not linger in the fields' buffers.
  for (QLineEdit *field : {passphrase_, confirmation_}) {
    // The filler has the length of the current text, so it must be measured before clear(): a text
    // of 14 UTF-16 units is replaced by 14 spaces and then by nothing.
    field->setText(QString(field->text().size(), QChar(u' ')));
    field->clear();
  }
}

// The one place that changes revealed_, so echo modes, icon and texts can't drift apart. Both
// fields always share one mode. The tooltip names what the next click will do, not the present
// state.
void ArchivePassphraseDialog::setRevealed(bool revealed) {
  revealed_ = revealed;
  const QLineEdit::EchoMode mode = revealed ? QLineEdit::Normal : QLineEdit::Password;
  passphrase_->setEchoMode(mode);
  confirmation_->setEchoMode(mode);
  const QString tip = revealed ? QStringLiteral("Hide passphrase") : QStringLiteral("Show passphrase");
  reveal_->setToolTip(tip);
  reveal_->setAccessibleName(tip);
  setButtonIcon(reveal_, revealed ? "visibility-off"_icon : "visibility"_icon,
                QColor::fromRgb(theme_colors::kMutedText), 20);
}

// Both checks run before either result is shown, so one attempt can report two errors. Here an
// empty optional means valid, and accept() is reached only when both are empty.
void ArchivePassphraseDialog::confirm() {
  const std::optional<QString> first = portableMediaArchivePassphraseValidationError(passphrase_->text());
  // The comparison is exact, including case and spaces. A passphrase that is invalid but typed the
  // same twice shows only the first error; a valid one with a differing repeat shows only the
  // second.
  const std::optional<QString> second = confirmation_->text() == passphrase_->text()
                                            ? std::nullopt
                                            : std::optional<QString>(QStringLiteral("Passphrases do not match."));
  showError(passphraseError_, first);
  showError(confirmationError_, second);
  if (!first && !second) accept();
}

// Builds the parts that never change: title, explanation, notice and card. Everything that depends
// on the state goes into a body that render() places under the notice. A null controller is
// accepted and leaves both actions disabled.
PortableMediaArchiveSection::PortableMediaArchiveSection(PortableMediaArchiveController *controller, QWidget *parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("portable-archive-section"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(plainTextLabel(QStringLiteral("Encrypted portable archive"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      QStringLiteral("Move saved snapshots and clips between Quillfence installations with a passphrase-encrypted "
                     "archive. Your passphrase and chosen file path are not retained in Settings."),
      QuillfenceTextStyle::bodyMedium));
  auto *content = new QWidget;
  cardLayout_ = new QVBoxLayout(content);
  cardLayout_->setContentsMargins(0, 0, 0, 0);
  cardLayout_->setSpacing(14);
  auto *notice = new QWidget;
  notice->setObjectName(QStringLiteral("portable-archive-privacy-notice"));
  auto *noticeRow = new QHBoxLayout(notice);
  noticeRow->setContentsMargins(0, 0, 0, 0);
  noticeRow->addWidget(new IconView("lock"_icon, QColor::fromRgb(theme_colors::kInformation), 20), 0, Qt::AlignTop);
  noticeRow->addWidget(
      plainTextLabel(
          QStringLiteral("Archives are encrypted with the passphrase you enter. Quillfence cannot recover a forgotten "
                         "passphrase. Import verifies the archive before accepting entries, then stores each imported "
                         "item with this installation’s private-media encryption."),
          QuillfenceTextStyle::bodyMedium),
      1);
  cardLayout_->addWidget(notice);
  auto *card = new SurfaceCard(content, QMargins(20, 20, 20, 20));
  card->setObjectName(QStringLiteral("portable-archive-card"));
  column->addWidget(card);
  if (controller_) {
    connect(controller_, &PortableMediaArchiveController::stateChanged, this, &PortableMediaArchiveSection::render);
  }
  // The signal reports later changes only, so the first body has to be built by hand.
  render();
}

// Rebuilds only when the width crosses the limit, not on every step of a drag. render() updates
// stacked_ through buildActions(), which ends the difference found here.
void PortableMediaArchiveSection::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Must stay the same test as in buildActions(). If the two disagreed, stacked_ would never match
  // and every resize would rebuild the body. At normal text size 620 is wide and 619 stacked; at a
  // text scale of 1.5 even 900 is stacked.
  const bool stacked = !(event->size().width() >= 620 && textScaleFactor() <= 1.4);
  if (stacked != stacked_) render();
}

void PortableMediaArchiveSection::render() {
  // A copy, so the three builders see the same state even if the controller moves on meanwhile.
  const PortableMediaArchiveState state = controller_ ? controller_->state() : PortableMediaArchiveState{};
  auto *body = new QWidget;
  auto *column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  column->addWidget(buildActions(state));
  // Progress belongs to a running operation. The announcement below it is independent, so both can
  // show at once.
  if (state.status != SStatus::ready) column->addWidget(buildProgress(state));
  if (state.announcement) column->addWidget(buildAnnouncement(state));
  // The old body may hold the very button whose click led here, so it must outlive the current
  // call: deleteLater() waits for the event loop. Hiding it first keeps two bodies from showing
  // together in the meantime.
  if (body_) {
    body_->hide();
    body_->deleteLater();
  }
  body_ = body;
  cardLayout_->addWidget(body);
}

// Besides building the two buttons, this settles stacked_ for the present width, which
// resizeEvent() and actionsStacked() then read.
QWidget *PortableMediaArchiveSection::buildActions(const PortableMediaArchiveState &state) {
  stacked_ = !(width() >= 620 && textScaleFactor() <= 1.4);
  auto *actions = new QWidget;
  actions->setObjectName(stacked_ ? QStringLiteral("portable-archive-actions-stacked")
                                  : QStringLiteral("portable-archive-actions-wide"));
  // The two layout classes are siblings, so the conditional needs one side cast to their common
  // base to have a type.
  QBoxLayout *layout = stacked_ ? static_cast<QBoxLayout *>(new QVBoxLayout(actions)) : new QHBoxLayout(actions);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  // One row of the table below. The runningStatus is the controller status in which this action
  // shows its busy text and ring; the key is a plain literal that becomes the button's object
  // name.
  struct Action {
    SOperation operation;
    const char *key;
    QString idle;
    QString running;
    QString caption;
    ButtonKind kind;
    IconName icon;
    SStatus runningStatus;
  };
  const Action all[] = {
      {SOperation::exportArchive, "portable-archive-export", QStringLiteral("Export saved media"),
       QStringLiteral("Exporting…"), QStringLiteral("Choose where to save or share after confirming a passphrase."),
       ButtonKind::filled, "archive"_icon, SStatus::exporting},
      {SOperation::importArchive, "portable-archive-import", QStringLiteral("Import archive"),
       QStringLiteral("Importing…"), QStringLiteral("Choose an archive only after confirming its passphrase."),
       ButtonKind::outlined, "unarchive"_icon, SStatus::importing},
  };
  for (const Action &action : all) {
    const bool running = state.status == action.runningStatus;
    auto *box = new QWidget;
    auto *boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    boxColumn->setSpacing(4);
    QPushButton *button = themedButton(running ? action.running : action.idle, action.kind, action.icon);
    // The running action turns a small ring in place of its symbol.
    setButtonBusy(button, running, buttonForeground(action.kind));
    button->setObjectName(QString::fromLatin1(action.key));
    // Both buttons go dead while either operation runs, so an import can't be started during an
    // export. Without a controller they are never enabled.
    button->setEnabled(state.status == SStatus::ready && controller_);
    // The operation is captured by value because the table it comes from is a local array, gone
    // long before a click.
    connect(button, &QPushButton::clicked, this, [this, operation = action.operation] { start(operation); });
    boxColumn->addWidget(button);
    boxColumn->addWidget(plainTextLabel(action.caption, QuillfenceTextStyle::bodyMedium));
    layout->addWidget(box, 1);
  }
  return actions;
}

QWidget *PortableMediaArchiveSection::buildProgress(const PortableMediaArchiveState &state) {
  auto *box = new QWidget;
  auto *column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto *bar = new QProgressBar;
  bar->setObjectName(QStringLiteral("portable-archive-progress"));
  bar->setTextVisible(false);
  // The total is checked for zero before it becomes a divisor. With no progress yet, or nothing to
  // count, the bar falls through to the indefinite form.
  if (state.progress && state.progress->bytesTotal > 0) {
    // Per mille of the bytes, so that sizes beyond an int still show.
    bar->setRange(0, 1000);
    // Multiplying before dividing keeps the fraction that integer division would lose: 12 of 40
    // gives 12000 / 40 = 300, whereas 12 / 40 first would give 0.
    bar->setValue(static_cast<int>(state.progress->bytesDone * 1000 / state.progress->bytesTotal));
  } else {
    // An empty range makes QProgressBar show a moving busy indicator instead of a share.
    bar->setRange(0, 0);
  }
  column->addWidget(bar);
  column->addWidget(plainTextLabel(
      state.status == SStatus::exporting
          ? QStringLiteral("Keep Quillfence open while the encrypted archive is prepared and confirmed.")
          : QStringLiteral("Keep Quillfence open while the archive is authenticated and verified items are imported."),
      QuillfenceTextStyle::bodyMedium));
  auto *row = new QHBoxLayout;
  if (state.progress) {
    QLabel *counts = plainTextLabel(portableArchiveProgressText(*state.progress), QuillfenceTextStyle::bodyMedium);
    counts->setObjectName(QStringLiteral("portable-archive-progress-counts"));
    row->addWidget(counts, 1);
  } else {
    // Takes the place of the missing counts, so that Cancel stays at the far end of the row.
    row->addStretch(1);
  }
  QPushButton *cancel = themedButton(state.cancelRequested ? QStringLiteral("Cancelling…") : QStringLiteral("Cancel"),
                                     ButtonKind::outlined);
  cancel->setObjectName(QStringLiteral("portable-archive-cancel-operation"));
  // Cancel becomes available once the controller reports progress, and goes dead again after the
  // first request, when its text has changed to "Cancelling…".
  cancel->setEnabled(state.progress.has_value() && !state.cancelRequested);
  // The button may outlive the controller, so the click handler holds a guarded pointer and does
  // nothing once the controller is gone.
  QPointer<PortableMediaArchiveController> controller = controller_;
  connect(cancel, &QPushButton::clicked, cancel, [controller] {
    if (controller) controller->cancelOperation();
  });
  row->addWidget(cancel);
  column->addLayout(row);
  return box;
}

QWidget *PortableMediaArchiveSection::buildAnnouncement(const PortableMediaArchiveState &state) {
  auto *panel = new QFrame;
  panel->setObjectName(QStringLiteral("portable-archive-announcement"));
  const QColor tone = QColor::fromRgb(state.hasFailure ? theme_colors::kError : theme_colors::kAccent);
  // The selector names this panel's object name, which keeps the border off the labels inside it.
  // Renaming the panel without changing the selector would lose the border.
  panel->setStyleSheet(
      QStringLiteral("#portable-archive-announcement { border: 1px solid %1; border-radius: 14px; }").arg(tone.name()));
  auto *row = new QHBoxLayout(panel);
  row->setContentsMargins(14, 12, 14, 12);
  row->addWidget(new IconView(state.hasFailure ? "error"_icon : "check"_icon, tone, 20), 0, Qt::AlignTop);
  QLabel *text = plainTextLabel(*state.announcement, QuillfenceTextStyle::bodyLarge);
  text->setObjectName(QStringLiteral("portable-archive-announcement-text"));
  row->addWidget(text, 1);
  markArchiveLiveRegion(panel, *state.announcement);
  // A notice can be dismissed only when nothing is running. During an operation it is shown
  // without the button.
  if (state.status == SStatus::ready) {
    auto *dismiss = new QToolButton;
    dismiss->setObjectName(QStringLiteral("portable-archive-dismiss"));
    dismiss->setToolTip(QStringLiteral("Dismiss archive status"));
    dismiss->setAccessibleName(QStringLiteral("Dismiss archive status"));
    setButtonIcon(dismiss, "close"_icon, QColor::fromRgb(theme_colors::kMutedText), 20);
    QPointer<PortableMediaArchiveController> controller = controller_;
    connect(dismiss, &QToolButton::clicked, dismiss, [controller] {
      if (controller) controller->clearNotice();
    });
    row->addWidget(dismiss, 0, Qt::AlignTop);
  }
  return panel;
}

void PortableMediaArchiveSection::start(PortableMediaArchiveOperation operation) {
  // Asked again at the click, since the buttons show the state as of the last render() and the
  // controller may have gone or become busy since.
  if (!controller_ || controller_->state().status != SStatus::ready) return;
  // The dialog is this card's: it closes with the card, and a passphrase given after the card went
  // starts nothing.
  QPointer<ScreenWork> work = &work_;
  controller_->requestOperation(operation, [this, work, operation]() -> QCoro::Task<std::optional<QString>> {
    // This runs when the controller asks for the passphrase, which may be after the card is gone.
    // work_ is a member of the card, so finding it alive also proves that "this" may be used in
    // the next line.
    if (!work || !work->isOpen()) return noPassphrase();
    auto *dialog = new ArchivePassphraseDialog(operation, this);
    // The card owns the dialog and may take it away while the question is open. The reader then
    // finds a null pointer and answers with no passphrase instead of touching a deleted dialog.
    QPointer<ArchivePassphraseDialog> guarded = dialog;
    return work->ask(DialogQuestion<QString>{dialog,
                                             [guarded]() -> std::optional<QString> {
                                               if (!guarded) return std::nullopt;
                                               return guarded->passphrase();
                                             },
                                             {}});
  });
}

}  // namespace qf
