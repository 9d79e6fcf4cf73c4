/*
 * Shows the wall and steers its controller from start to close. render() reads everything afresh
 * and pushes it to the header, grid and tiles, so other methods change a field and then call it.
 * Leaving goes from endAndLeave through endWall to afterEnd, which asks a question if saved
 * recoveries remain, and ends in finish, which emits popRequested. closing_ blocks a second ending
 * and new questions, while generation_ cancels a low-light answer that was asked for before an
 * ending. Results of asynchronous calls come back through QCoro::connect with this screen as
 * context.
 */
#include "presentation/monitor_wall/multi_camera_monitor_screen.h"

#include "presentation/common/dialog_step.h"
#include "presentation/monitor_wall/monitor_wall_views.h"
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"
#include "presentation/parts/question_dialog.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>

#include <QCoroTask>

namespace qf {

namespace {

using detail::MonitorWallGrid;
using detail::MonitorWallHeader;
using detail::MonitorWallTile;

constexpr char kLeaveAbandonFailed[] =
    "A saved recovery could not be removed. Keep this screen open and try its tile again.";
constexpr char kAbandonFailed[] = "Saved recovery could not be removed.";

// The key becomes part of an option's object name. The switch has no default, so a compiler can
// warn about a new level, and the last return covers a value outside the enumerators.
const char *levelKey(ViewerLowLightLevel level) {
  switch (level) {
    case ViewerLowLightLevel::off: return "off";
    case ViewerLowLightLevel::gentle: return "gentle";
    case ViewerLowLightLevel::balanced: return "balanced";
    case ViewerLowLightLevel::strong: return "strong";
  }
  return "off";
}

}  // namespace

// --- Dialogs ---

QDialog *MultiCameraMonitorScreen::leaveRecoveryDialog(QWidget *parent, const QStringList &cameraNames) {
  // Each button stands for one MonitorRecoveryLeaveChoice, which askLeaveChoice reads back from
  // the dialog's "choice" property. Closing the dialog without a button leaves no choice, which
  // the caller takes as stay.
  QDialog *dialog = questionDialog(parent, QStringLiteral("monitor-wall-leave-recovery-dialog"),
                                   QStringLiteral("Resolve saved recovery before leaving?"),
                                   monitorWallLeaveRecoveryText(cameraNames));
  QPushButton *stay = questionButton(dialog, QStringLiteral("Stay and review"),
                                     QStringLiteral("monitor-wall-keep-recovery"), ButtonKind::text);
  QPushButton *abandon = questionButton(dialog, QStringLiteral("Abandon and leave"),
                                        QStringLiteral("monitor-wall-abandon-and-leave"), ButtonKind::text);
  abandon->setStyleSheet(QStringLiteral("color: %1;").arg(QColor(theme_colors::kError).name()));
  QPushButton *keep = questionButton(dialog, QStringLiteral("Leave and keep"),
                                     QStringLiteral("monitor-wall-leave-and-keep-recovery"), ButtonKind::filled);
  // Keeping the retry keys is the safe default: Enter never removes them.
  keep->setDefault(true);
  addQuestionButtons(dialog, {stay, abandon, keep});
  acceptQuestionWith(dialog, stay, static_cast<int>(MonitorRecoveryLeaveChoice::stay));
  acceptQuestionWith(dialog, keep, static_cast<int>(MonitorRecoveryLeaveChoice::keep));
  acceptQuestionWith(dialog, abandon, static_cast<int>(MonitorRecoveryLeaveChoice::abandon));
  // Space presses the focused button, so focus goes to the same choice as Enter.
  keep->setFocus();
  return dialog;
}

QDialog *MultiCameraMonitorScreen::abandonRecoveryDialog(QWidget *parent, const QString &cameraId) {
  // The camera ID goes into the object names, so dialogs and buttons for different tiles can be
  // told apart.
  QDialog *dialog = questionDialog(
      parent, QStringLiteral("monitor-wall-abandon-dialog-") + cameraId, QStringLiteral("Abandon saved recovery?"),
      QStringLiteral("This removes only this camera's saved local retry key. It does not confirm that the server "
                     "revoked the old live session; that authorization must expire. Quillfence will not reuse it."));
  QPushButton *keep = questionButton(dialog, QStringLiteral("Keep recovery"),
                                     QStringLiteral("monitor-wall-keep-recovery-") + cameraId, ButtonKind::text);
  QPushButton *abandon = questionButton(dialog, QStringLiteral("Abandon recovery"),
                                        QStringLiteral("monitor-wall-confirm-abandon-") + cameraId, ButtonKind::filled);
  keep->setDefault(true);
  addQuestionButtons(dialog, {keep, abandon});
  // A plain yes or no needs no stored choice: the dialog's own accept or reject is the answer.
  QObject::connect(keep, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(abandon, &QPushButton::clicked, dialog, &QDialog::accept);
  return dialog;
}

QDialog *MultiCameraMonitorScreen::lowLightDialog(QWidget *parent, ViewerLowLightLevel current) {
  QDialog *dialog =
      questionDialog(parent, QStringLiteral("monitor-wall-low-light-dialog"), QStringLiteral("Low-light display"),
                     QStringLiteral("Viewer-only brightness lift for every live tile. It does not change "
                                    "a camera or stream and cannot recover missing detail."));
  // Relies on questionDialog giving the dialog a QVBoxLayout, to which the options are appended.
  auto *column = qobject_cast<QVBoxLayout *>(dialog->layout());
  for (ViewerLowLightLevel level : {ViewerLowLightLevel::off, ViewerLowLightLevel::gentle,
                                    ViewerLowLightLevel::balanced, ViewerLowLightLevel::strong}) {
    auto *option = new QRadioButton(viewerLowLightLabel(level), dialog);
    option->setObjectName(QStringLiteral("monitor-wall-low-light-") + QString::fromLatin1(levelKey(level)));
    option->setAccessibleName(viewerLowLightLabel(level) + QStringLiteral(" low-light display"));
    option->setChecked(level == current);
    // clicked, unlike toggled, is not emitted by setChecked above, so preselecting the current
    // level does not close the dialog. It is emitted when the checked option is clicked again; the
    // dialog then closes with the same level, which chooseLowLightLevel ignores.
    QObject::connect(option, &QRadioButton::clicked, dialog, [dialog, level] {
      // Stored before accept(), because the answer is read from this property once the dialog
      // closes. A dismissed dialog never sets it.
      dialog->setProperty("level", static_cast<int>(level));
      dialog->accept();
    });
    column->addWidget(option);
  }
  return dialog;
}

// --- The screen ---

MultiCameraMonitorScreen::MultiCameraMonitorScreen(MultiCameraMonitorController *controller,
                                                   MonitorWallVideoBuilder videoBuilder,
                                                   std::function<bool()> canAccessContent, QWidget *parent)
    : QWidget(parent),
      controller_(controller),
      videoBuilder_(videoBuilder ? std::move(videoBuilder) : MonitorWallVideoBuilder(defaultMonitorWallVideoBuilder)),
      canAccessContent_(std::move(canAccessContent)) {
  if (!controller) throw std::invalid_argument("A monitor wall needs its controller.");
  setObjectName(QStringLiteral("monitor-wall"));
  // Without this Qt would not fill a plain child widget with the palette's Window colour set
  // below.
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(0xFF05070A));
  setPalette(palette);

  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new MonitorWallHeader([this] { chooseLowLightLevel(); }, [this] { endAndLeave(); });
  column->addWidget(header_);
  scroll_ = new QScrollArea;
  // Makes the grid follow the viewport's width, so its tiles are laid out again when the window
  // changes size.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  grid_ = new MonitorWallGrid;
  // The controller's entries are fixed at construction, so the tiles are built once here and only
  // refreshed later.
  for (const MultiCameraMonitorEntry *entry : controller->entries()) {
    tiles_.push_back(new MonitorWallTile(
        entry, videoBuilder_, [this](const MultiCameraMonitorEntry *chosen) { confirmAbandonEntry(chosen); }));
  }
  grid_->setTiles(tiles_);
  scroll_->setWidget(grid_);
  column->addWidget(scroll_, 1);
  transient_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  transient_->setObjectName(QStringLiteral("monitor-wall-message"));
  transient_->setContentsMargins(16, 8, 16, 12);
  transient_->hide();
  column->addWidget(transient_);
  transientTimer_ = new QTimer(this);
  transientTimer_->setSingleShot(true);
  transientTimer_->setInterval(kTransientMs);
  connect(transientTimer_, &QTimer::timeout, transient_, &QWidget::hide);

  connect(controller, &MultiCameraMonitorController::stateChanged, this, [this] { render(); });
  // Stays empty when there is no QGuiApplication to ask, and the wall then starts.
  std::optional<Qt::ApplicationState> current;
  if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    connect(application, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { applyLifecycleState(state); });
    current = QGuiApplication::applicationState();
  }
  if (current && !preserves(*current)) {
    // Opened while hidden: the wall ends before it ever starts a session.
    endedByLifecycle_ = true;
    closing_ = true;
    render();
    // This ending does not leave the screen. canPop_ stays false, so a later attempt to leave
    // still goes through endAndLeave and its question about saved recoveries.
    QCoro::connect(controller->close(), this, [this] {
      closing_ = false;
      render();
    });
    return;
  }
  render();
  // Nothing to do on completion: progress reaches the screen through stateChanged while the
  // sessions start.
  QCoro::connect(controller->start(), this, [] {});
}

// Child widgets are destroyed after this body, and the flag makes any render() call from then on
// return at once.
MultiCameraMonitorScreen::~MultiCameraMonitorScreen() { disposed_ = true; }

QString MultiCameraMonitorScreen::transientMessage() const {
  // isVisibleTo ignores whether the screen itself is on display, so a message counts as shown even
  // while the window is hidden.
  return transient_->isVisibleTo(this) ? transient_->text() : QString();
}

bool MultiCameraMonitorScreen::preserves(Qt::ApplicationState state) const {
  // Asked again on every call, and a refusal counts as hidden whatever the application state.
  // Without a callback only the state decides.
  if (canAccessContent_ && !canAccessContent_()) return false;
  return classifyLiveViewVisibility(false, state) != LiveViewVisibility::hidden;
}

void MultiCameraMonitorScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Both compact and iconOnly depend on the width, so every resize needs a render.
  render();
}

void MultiCameraMonitorScreen::render() {
  if (disposed_ || !controller_) return;
  const bool compact = width() < kCompactBelowWidth;
  const bool ended = controller_->closed();
  // The screen's own flag covers more than the controller's: it is also set while recoveries are
  // abandoned after the close has finished.
  const bool closing = closing_ || controller_->closing();
  // The lift is dropped from the display as soon as an ending begins, even where lowLight_ still
  // holds a level.
  const ViewerLowLightLevel shown = endedByLifecycle_ || closing || ended ? ViewerLowLightLevel::off : lowLight_;
  detail::MonitorWallHeaderInputs inputs;
  inputs.compact = compact;
  const QWidget *frame = window();
  // Measured on the whole window, while compact uses this widget's own width. A window of 1100
  // pixels gives icons only; one of 1300 with a roomy wall shows labels at text scale 1.0 but
  // icons at 1.5.
  inputs.iconOnly = compact || (frame ? frame->width() : width()) < 1180 || textScaleFactor() > 1.25;
  inputs.counts.total = static_cast<int>(controller_->entries().size());
  inputs.counts.connected = controller_->connectedCount();
  inputs.counts.video = controller_->videoCount();
  inputs.counts.failed = controller_->failedCount();
  inputs.counts.unresolved = static_cast<int>(controller_->unresolvedRecoveryEntries().size());
  inputs.closing = closing;
  inputs.ended = ended;
  inputs.endedByLifecycle = endedByLifecycle_;
  inputs.lowLight = shown;
  header_->setInputs(inputs);
  grid_->setCompact(compact);
  for (MonitorWallTile *tile : tiles_) tile->refresh(shown, ended);
}

bool MultiCameraMonitorScreen::mayLeave() {
  // The first request to leave is turned down and starts the ending. Once finish() has set canPop_
  // and emitted popRequested, the repeated request passes.
  if (canPop_) return true;
  endAndLeave();
  return false;
}

void MultiCameraMonitorScreen::endAndLeave() { endWall(true); }

void MultiCameraMonitorScreen::endWall(bool leaving) {
  if (disposed_ || closing_ || !controller_) return;
  // Makes the answer of a low-light dialog that is still open stale, so it cannot bring a level
  // back after the reset below.
  ++generation_;
  closing_ = true;
  lowLight_ = ViewerLowLightLevel::off;
  render();
  QCoro::connect(controller_->close(), this, [this, leaving] { afterEnd(leaving); });
}

void MultiCameraMonitorScreen::afterEnd(bool leaving) {
  if (!controller_) return;
  if (leaving && !controller_->unresolvedRecoveryEntries().empty()) {
    // Must be cleared before the question, because the answer handler gives up when closing_ is
    // set.
    closing_ = false;
    render();
    askLeaveChoice();
    return;
  }
  finish(leaving);
}

void MultiCameraMonitorScreen::askLeaveChoice() {
  // The listed entries are kept for the answer, so abandoning covers exactly the cameras named in
  // the dialog.
  std::vector<const MultiCameraMonitorEntry *> listed;
  QStringList names;
  for (const MultiCameraMonitorEntry *entry : controller_->unresolvedRecoveryEntries()) {
    listed.push_back(entry);
    names << entry->camera().name;
  }
  QDialog *dialog = leaveRecoveryDialog(this, names);
  DialogQuestion<MonitorRecoveryLeaveChoice> question;
  question.dialog = dialog;
  question.answer = [dialog]() -> std::optional<MonitorRecoveryLeaveChoice> {
    const QVariant choice = dialog->property("choice");
    if (!choice.isValid()) return std::nullopt;
    return static_cast<MonitorRecoveryLeaveChoice>(choice.toInt());
  };
  QCoro::connect(askInDialog(std::move(question)), this,
                 [this, listed](std::optional<MonitorRecoveryLeaveChoice> choice) {
                   const MonitorRecoveryLeaveChoice chosen = choice.value_or(MonitorRecoveryLeaveChoice::stay);
                   // Staying changes nothing, so the next attempt to leave asks again. The other
                   // tests cover a controller that went away or an ending that began while the
                   // dialog was open.
                   if (chosen == MonitorRecoveryLeaveChoice::stay || !controller_ || closing_) return;
                   closing_ = true;
                   render();
                   if (chosen == MonitorRecoveryLeaveChoice::keep) {
                     // The saved recoveries stay for the Glimboard's recovery card.
                     finish(true);
                     return;
                   }
                   abandonInTurn(listed, 0, true);
                 });
}

void MultiCameraMonitorScreen::abandonInTurn(std::vector<const MultiCameraMonitorEntry *> entries, std::size_t next,
                                             bool allRemoved) {
  if (!controller_) return;
  // Works through the list one entry at a time, each completion calling this method for the next
  // index. A failure does not stop the rest: with two entries and results false then true, the
  // calls carry (0, true), (1, false) and (2, false), and the last one reports the failure.
  if (next < entries.size()) {
    const MultiCameraMonitorEntry *entry = entries[next];
    QCoro::connect(controller_->abandonFailedRecovery(entry), this, [this, entries, next, allRemoved](bool removed) {
      abandonInTurn(entries, next + 1, allRemoved && removed);
    });
    return;
  }
  // The controller is asked again as well, so a recovery that is still open keeps the screen even
  // when every listed call reported success.
  if (!allRemoved || !controller_->unresolvedRecoveryEntries().empty()) {
    showTransient(QString::fromLatin1(kLeaveAbandonFailed));
    closing_ = false;
    render();
    return;
  }
  finish(true);
}

void MultiCameraMonitorScreen::finish(bool leaving) {
  closing_ = false;
  // Set before the signal, so a handler that calls mayLeave() gets true.
  if (leaving) canPop_ = true;
  render();
  // Emitted last, so no member is used after a handler has run.
  if (leaving) emit popRequested();
}

void MultiCameraMonitorScreen::showTransient(const QString &message) {
  transient_->setText(message);
  transient_->show();
  // Starting a running timer restarts it, so a second message gets its full display time.
  transientTimer_->start();
}

void MultiCameraMonitorScreen::confirmAbandonEntry(const MultiCameraMonitorEntry *entry) {
  // Checked at the click, since the tile's recovery may have been resolved since it was last
  // drawn.
  if (closing_ || !controller_ || !entry || !entry->session()->canAbandonFailedRecovery()) return;
  QCoro::connect(confirmInDialog(abandonRecoveryDialog(this, entry->camera().id)), this, [this, entry](bool confirmed) {
    if (!confirmed || !controller_) return;
    QCoro::connect(controller_->abandonFailedRecovery(entry), this, [this](bool removed) {
      if (!removed) showTransient(QString::fromLatin1(kAbandonFailed));
    });
  });
}

void MultiCameraMonitorScreen::chooseLowLightLevel() {
  if (closing_ || !controller_ || controller_->closed()) return;
  // Remembered before the dialog opens, to compare with the value when the answer arrives.
  const quint64 generation = generation_;
  QDialog *dialog = lowLightDialog(this, lowLight_);
  DialogQuestion<ViewerLowLightLevel> question;
  question.dialog = dialog;
  question.answer = [dialog]() -> std::optional<ViewerLowLightLevel> {
    const QVariant level = dialog->property("level");
    if (!level.isValid()) return std::nullopt;
    return static_cast<ViewerLowLightLevel>(level.toInt());
  };
  QCoro::connect(askInDialog(std::move(question)), this, [this, generation](std::optional<ViewerLowLightLevel> level) {
    // An answer is dropped when the dialog was dismissed, the level is unchanged or an ending came
    // in between. The controller's own flags also catch a close that this screen did not start.
    if (!level || *level == lowLight_ || generation != generation_ || closing_ || !controller_ ||
        controller_->closing() || controller_->closed()) {
      return;
    }
    lowLight_ = *level;
    render();
  });
}

void MultiCameraMonitorScreen::applyLifecycleState(Qt::ApplicationState state) {
  if (disposed_ || !controller_) return;
  // endedByLifecycle_ is never reset, so returning to the foreground does not restart the wall,
  // and repeated state changes do nothing more.
  if (preserves(state) || endedByLifecycle_ || controller_->closed()) return;
  endedByLifecycle_ = true;
  // Needed here too, because endWall returns before its own increment when an ending is already
  // under way.
  ++generation_;
  lowLight_ = ViewerLowLightLevel::off;
  render();
  // The screen stays on the ended wall until the person leaves.
  endWall(false);
}

}  // namespace qf
