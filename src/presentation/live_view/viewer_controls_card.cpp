/*
 * Builds the viewer's control panel once and repaints it from one input struct. The constructor
 * creates the widgets and ends with setInputs({}); after that setInputs() works out the shared
 * flags and passes them to the render methods, which rewrite texts, hints and enabled states.
 * Clicks travel the other way, through the std::function members of actions_, and their outcome
 * shows up with the next inputs. Builders and render methods share one button order, because the
 * position in displayControls_ and cameraControls_ picks the table row. Sensor zoom and stream
 * quality first open a dialog from openLiveViewChooser(), which reports the chosen index.
 */
#include "presentation/live_view/viewer_controls_card.h"

#include "presentation/common/dialog_step.h"
#include "presentation/common/icon_source.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/scroll_reveal.h"
#include "presentation/common/toggle_action_button.h"
#include "presentation/common/wrap_row_layout.h"
#include "presentation/parts/screen_parts.h"
#include "presentation/live_view/talk_control.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qf {
namespace {

// One border colour for the card, its groups and the unselected buttons. It is a plain char
// pointer, so the style strings convert it with fromLatin1 before inserting it.
constexpr const char *kControlsBorder = "#2A3547";

// A row of controls at their text's width that moves what does not fit onto the next line, so that a
// narrow window or larger text never cuts a label.
QWidget *controlsRow(WrapRowLayout *&layout, int top = 0) {
  // The row has no parent yet: the caller must put it in a layout, which then owns it. The layout
  // goes back through the reference argument, so that the caller can add its buttons to it.
  auto *row = new QWidget;
  layout = new WrapRowLayout(row, 6, 6);
  layout->setContentsMargins(0, top, 0, 0);
  return row;
}

// The style is a bare list of declarations without a selector. That is why callers can append more
// to it later, as buildDisplayGroup() does with " border: none;".
QLabel *controlsText(const QString &text, const QString &style, QWidget *parent = nullptr) {
  auto *label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet(style);
  return label;
}

// Starts empty; the render methods fill in the text on each setInputs().
QLabel *controlsNote(const QString &key) {
  auto *label = controlsText({}, QStringLiteral("color: #AFBAC9; font-size: 11px;"));
  label->setObjectName(key);
  label->setAlignment(Qt::AlignHCenter);
  return label;
}

// Starts hidden, and renderCapture() relies on that: a line that is still hidden when its message
// arrives counts as a fresh error.
QLabel *controlsErrorLine(const QString &key) {
  auto *label = controlsText({}, QStringLiteral("color: #F4B860; font-size: 11px;"));
  label->setObjectName(key);
  label->setAlignment(Qt::AlignHCenter);
  label->setAccessibleDescription(QStringLiteral("live region"));
  label->hide();
  return label;
}

// The style is bound to the group's own object name. A plain QFrame selector would also match the
// labels inside, since QLabel is a QFrame, and would draw a border and background around them.
QFrame *controlsGroup(const QString &key) {
  auto *group = new QFrame;
  group->setObjectName(key);
  group->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 14px; background: #101824; }")
                           .arg(key, QString::fromLatin1(kControlsBorder)));
  return group;
}

// One control's look and meaning: icon, label, hint (also its tooltip), enabled, selected and busy (a small
// ring in place of the icon).
void applyControl(ToggleActionButton *button, IconName icon, const QString &label, const QString &hint, bool enabled,
                  bool selected = false, bool busy = false, bool danger = false) {
  // The icon and the ring are painted in this colour, while the text takes its colour from the
  // style sheet below. Both choose by the same three cases (danger and selected, selected,
  // neither) and must be changed together. Danger alone changes nothing: it only turns the
  // selected look from green to red.
  const QColor foreground = danger && selected ? QColor(0xFF, 0x66, 0x75)
                            : selected         ? QColor(0x08, 0x0B, 0x10)
                                               : QColor(0xF5, 0xF7, 0xFA);
  setButtonIcon(button, icon, foreground, 19);
  setButtonBusy(button, busy, foreground);
  button->setText(label);
  button->setToolTip(hint);
  button->setAccessibleName(label);
  button->setAccessibleDescription(hint);
  button->setEnabled(enabled);
  button->setSelected(selected);
  button->setProperty("busy", busy);
  // The red look fills the button with the border's own colour at alpha 51 of 255, which is 20
  // percent, so that the red text stays readable on it.
  const QString look = danger && selected ? QStringLiteral(
                                                "color: #FF6675; border: 1px solid #FF6675; "
                                                "background: rgba(255, 102, 117, 51);")
                       : selected ? QStringLiteral("color: #080B10; border: 1px solid #5FE0C0; background: #5FE0C0;")
                                  : QStringLiteral("color: #F5F7FA; border: 1px solid %1; background: transparent;")
                                        .arg(QString::fromLatin1(kControlsBorder));
  button->setStyleSheet(QStringLiteral("QPushButton { %1 border-radius: 10px; padding: 6px 8px; }"
                                       "QPushButton:disabled { color: #66758A; }")
                            .arg(look));
}

// The checked look follows the inputs only, never a click.
ToggleActionButton *plainControl(const QString &key) {
  // Created without a parent; the row it is added to takes it over. The minimum width of 48 is
  // also the starting value in holdWidestLabel(), so holding a label's width never makes a button
  // narrower than this.
  auto *button = new ToggleActionButton;
  button->setObjectName(key);
  button->setMinimumSize(48, 44);
  return button;
}

// Keeps a control as wide as the widest of the labels it can show, so that changing its label (Mute to
// Unmute, Lift Off to Lift Balanced) never moves the controls after it onto other places or lines.
void holdWidestLabel(QPushButton *button, const std::vector<QString> &labels) {
  // Measures by really setting each label and reading the size hint, then puts the shown text
  // back. Call it after applyControl(), because icon, padding and border are part of the hint. If
  // Mute needed 70 pixels and Unmute 86, the minimum becomes 86 whichever of the two is shown.
  const QString shown = button->text();
  int widest = 48;
  for (const QString &label : labels) {
    button->setText(label);
    widest = std::max(widest, button->sizeHint().width());
  }
  button->setText(shown);
  button->setMinimumWidth(widest);
}

}  // namespace

// Whole factors lose their decimal and others keep one: 2.0 gives "2" and 1.5 gives "1.5". The
// small tolerance lets a factor that missed a whole number by rounding error still count as whole.
QString liveViewScaleText(double scale) {
  return std::abs(scale - std::round(scale)) < 1e-9 ? QString::number(scale, 'f', 0) : QString::number(scale, 'f', 1);
}

// Shows the choices in a dialog and returns at once; the answer comes later through chosen, as an
// index into choices. The dialog deletes itself when it closes, so a caller must not keep the
// returned pointer beyond that without a guard. The index is reported only while parent is alive,
// so a null parent means that chosen is never called.
QWidget *openLiveViewChooser(QWidget *parent, const QString &key, const QString &title, const QString &note,
                             const std::vector<LiveViewChoice> &choices, std::function<void(int)> chosen) {
  auto *dialog = new QDialog(parent);
  dialog->setObjectName(key);
  dialog->setWindowTitle(title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto *column = new QVBoxLayout(dialog);
  auto *heading = new QLabel(title);
  heading->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 16px;"));
  column->addWidget(heading);
  if (!note.isEmpty()) {
    auto *text = new QLabel(note);
    text->setWordWrap(true);
    column->addWidget(text);
  }
  // The guard turns null when the parent is destroyed, so the click handler can tell whether there
  // is still anyone to report to.
  QPointer<QWidget> owner(parent);
  for (int index = 0; index < static_cast<int>(choices.size()); ++index) {
    const LiveViewChoice &choice = choices[index];
    // Checkable, so assistive technology hears the current choice marked; its toggle acts as a click.
    auto *option = new ToggleActionButton;
    // The current choice gets a filled circle and the others an empty one; a subtitle, where there
    // is one, goes on a second line of the same button.
    option->setText((choice.selected ? QStringLiteral("● ") : QStringLiteral("○ ")) + choice.title +
                    (choice.subtitle.isEmpty() ? QString() : QStringLiteral("\n") + choice.subtitle));
    option->setObjectName(choice.key);
    // Without a name of its own the option is announced by its title alone, which keeps the circle
    // character and the subtitle out of the spoken name.
    option->setAccessibleName(choice.accessibleName.isEmpty() ? choice.title : choice.accessibleName);
    option->setSelected(choice.selected);
    option->setStyleSheet(QStringLiteral("text-align: left; padding: 8px;"));
    // The dialog is closed before the callback runs, so the callback may open another window
    // without this one still on top. The captures are copies, because this function has returned
    // long before the click. Using dialog as context ends the connection together with it.
    QObject::connect(option, &QPushButton::clicked, dialog, [dialog, owner, chosen, index] {
      dialog->accept();
      if (owner && chosen) chosen(index);
    });
    column->addWidget(option);
  }
  // Leaving without a choice changes nothing.
  auto *cancel = new QPushButton(QStringLiteral("Cancel"));
  cancel->setObjectName(key + QStringLiteral("-cancel"));
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  column->addWidget(cancel, 0, Qt::AlignRight);
  // Its wrapping note alone would let it open a column too narrow to read (and its title bar would cut
  // its title): it opens at a reading width, within its screen, and grows from there to its content.
  const QScreen *screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
  // Leaves 48 pixels of the screen's width free. On a screen 360 wide that makes 312 available,
  // and the dialog opens at the smaller of this and the reading width. The lower bound of 1 below
  // keeps the width positive if the screen is narrower than the margin.
  const int available = screen ? screen->availableGeometry().width() - 48 : kLiveViewChooserWidth;
  dialog->resize(std::max(1, std::min(kLiveViewChooserWidth, available)), dialog->minimumSizeHint().height());
  fitDialogToContent(dialog);
  // open() makes the dialog window-modal and does not wait for it, unlike exec(). The caller
  // therefore goes on running while the choice is still pending, and what the callback needs must
  // outlive the calling function.
  dialog->open();
  return dialog;
}

// The order of construction is the order on screen, since each part is appended to the same
// column. The actions are stored first because buildDisplayGroup() keeps pointers into actions_.
ViewerControlsCard::ViewerControlsCard(ViewerControlsActions actions, QWidget *parent)
    : QFrame(parent), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("paired-live-controls"));
  setStyleSheet(QStringLiteral("QFrame#paired-live-controls { background: #0C1119; border: 1px solid %1; "
                               "border-radius: 20px; }")
                    .arg(QString::fromLatin1(kControlsBorder)));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(0);
  column->addWidget(controlsText(QStringLiteral("Viewer controls"),
                                 QStringLiteral("color: #F5F7FA; font-weight: 600; font-size: 15px;")));
  column->addSpacing(6);
  column->addWidget(controlsText(QStringLiteral("Only controls backed by the active peer session are enabled."),
                                 QStringLiteral("color: #AFBAC9; font-size: 12px;")));

  retry_ = new QPushButton;
  retry_->setObjectName(QStringLiteral("paired-live-retry"));
  // The handler looks at actions_ when clicked and skips an empty function, so a card built
  // without some of its actions is still usable. The other buttons follow the same pattern.
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (actions_.retry) actions_.retry();
  });
  column->addSpacing(16);
  column->addWidget(retry_);
  column->addSpacing(14);
  column->addWidget(buildDisplayGroup());
  column->addSpacing(14);
  column->addWidget(buildCameraGroup());
  column->addSpacing(14);
  buildCaptureRow(column);
  column->addSpacing(16);
  hangUp_ = new QPushButton;
  hangUp_->setObjectName(QStringLiteral("paired-live-hangup"));
  hangUp_->setStyleSheet(
      QStringLiteral("QPushButton { color: #FF6675; border: 1px solid #FF6675; "
                     "border-radius: 10px; padding: 8px; background: transparent; }"
                     "QPushButton:disabled { color: #7A4A52; border-color: #7A4A52; }"));
  connect(hangUp_, &QPushButton::clicked, this, [this] {
    if (actions_.endLiveView) actions_.endLiveView();
  });
  column->addWidget(hangUp_);
  // Gives the widgets their first texts and states from default inputs. It has to stay last,
  // because the render methods use the pointers that the builders above set.
  setInputs({});
}

// Display and sound.
QWidget *ViewerControlsCard::buildDisplayGroup() {
  // Makes the frame, its heading with the zoom and rotation readout, six buttons and two notes.
  // Texts, icons and enabled states are left to renderDisplay().
  displayGroup_ = controlsGroup(QStringLiteral("paired-live-display-controls"));
  auto *display = new QVBoxLayout(displayGroup_);
  display->setContentsMargins(10, 10, 10, 10);
  display->setSpacing(0);
  auto *displayHeading = new QHBoxLayout;
  displayHeading->addWidget(controlsText(QStringLiteral("Display & sound"),
                                         QStringLiteral("color: #F5F7FA; font-weight: 600; border: none;")),
                            1);
  transformStatus_ = controlsText({}, QStringLiteral("color: #5FE0C0; border: none;"));
  transformStatus_->setObjectName(QStringLiteral("paired-live-view-transform-status"));
  // controlsText() turns wrapping on; it is switched off here so that a readout such as "2×  ·
  // 90°" stays on one line beside the heading.
  transformStatus_->setWordWrap(false);
  displayHeading->addWidget(transformStatus_);
  display->addLayout(displayHeading);
  display->addSpacing(8);
  WrapRowLayout *grid = nullptr;
  QWidget *gridRow = controlsRow(grid);
  // The order is a contract: renderDisplay() fills the button at position n from row n of its own
  // table and handles positions 0 and 1 (sound and low light) separately. Insert, remove or move a
  // row in both places at once.
  const std::vector<std::pair<const char *, std::function<void()> *>> displayKeys = {
      {"paired-live-remote-audio", &actions_.toggleRemoteAudio},
      {"paired-live-low-light", &actions_.chooseLowLightLevel},
      {"paired-live-zoom-out", &actions_.zoomOut},
      {"paired-live-zoom-in", &actions_.zoomIn},
      {"paired-live-rotate", &actions_.rotate},
      {"paired-live-reset-view", &actions_.resetDisplay}};
  for (std::size_t index = 0; index < displayKeys.size(); ++index) {
    auto *button = plainControl(QString::fromLatin1(displayKeys[index].first));
    // Points at the member inside actions_, not into this local vector, so it stays valid for as
    // long as the card lives. The handler reads the function through it at the moment of the
    // click.
    std::function<void()> *action = displayKeys[index].second;
    connect(button, &QPushButton::clicked, this, [action] {
      if (*action) (*action)();
    });
    grid->addWidget(button);
    displayControls_.push_back(button);
  }
  display->addWidget(gridRow);
  display->addSpacing(7);
  audioNote_ = controlsNote(QStringLiteral("paired-live-remote-audio-note"));
  audioNote_->setStyleSheet(audioNote_->styleSheet() + QStringLiteral(" border: none;"));
  display->addWidget(audioNote_);
  display->addSpacing(5);
  lowLightDisclosure_ = controlsNote(QStringLiteral("paired-live-low-light-disclosure"));
  lowLightDisclosure_->setStyleSheet(lowLightDisclosure_->styleSheet() + QStringLiteral(" border: none;"));
  display->addWidget(lowLightDisclosure_);
  return displayGroup_;
}

// Camera hardware controls.
QWidget *ViewerControlsCard::buildCameraGroup() {
  // Builds five buttons that start out of use: renderCameraControls() shows each one only while
  // the live state allows its command, and hides the whole row if none is allowed.
  auto *camera = controlsGroup(QStringLiteral("paired-live-camera-hardware-controls"));
  auto *cameraColumn = new QVBoxLayout(camera);
  cameraColumn->setContentsMargins(10, 10, 10, 10);
  cameraColumn->setSpacing(6);
  auto *cameraHeading = new QHBoxLayout;
  cameraHeading->setSpacing(8);
  auto *cameraIcon = new IconView("camera-outdoor"_icon, QColor(0x78, 0xA6, 0xFF), 18);
  cameraIcon->setObjectName(QStringLiteral("paired-live-camera-controls-icon"));
  cameraHeading->addWidget(cameraIcon, 0, Qt::AlignTop);
  cameraHeading->addWidget(controlsText(QStringLiteral("Camera controls"),
                                        QStringLiteral("color: #78A6FF; font-weight: 600; border: none;")),
                           1);
  cameraColumn->addLayout(cameraHeading);
  cameraStatus_ = controlsText({}, QStringLiteral("color: #AFBAC9; font-size: 12px; border: none;"));
  cameraStatus_->setObjectName(QStringLiteral("paired-live-camera-hardware-status"));
  cameraStatus_->setAccessibleDescription(QStringLiteral("live region"));
  cameraColumn->addWidget(cameraStatus_);
  WrapRowLayout *cameraGrid = nullptr;
  cameraControlsRow_ = controlsRow(cameraGrid, 4);
  // Same contract as in the display group: the order must match the controls table in
  // renderCameraControls(). Light on and light off are two buttons for one action, told apart by
  // the flag they pass. The last two open a chooser and send nothing until an option is picked.
  const std::vector<std::pair<const char *, std::function<void()>>> cameraKeys = {
      {"paired-live-remote-switch-lens",
       [this] {
         if (actions_.switchLens) actions_.switchLens();
       }},
      {"paired-live-remote-light-on",
       [this] {
         if (actions_.setTorch) actions_.setTorch(true);
       }},
      {"paired-live-remote-light-off",
       [this] {
         if (actions_.setTorch) actions_.setTorch(false);
       }},
      {"paired-live-remote-sensor-zoom", [this] { chooseSensorZoom(); }},
      {"paired-live-remote-video-quality", [this] { chooseVideoQuality(); }}};
  for (std::size_t index = 0; index < cameraKeys.size(); ++index) {
    auto *button = plainControl(QString::fromLatin1(cameraKeys[index].first));
    // connect() stores its own copy of the function, so the vector may go out of scope when this
    // method returns.
    connect(button, &QPushButton::clicked, this, cameraKeys[index].second);
    cameraGrid->addWidget(button);
    cameraControls_.push_back(button);
  }
  cameraColumn->addWidget(cameraControlsRow_);
  return camera;
}

// Snapshot, talk, record, their notes and error lines.
void ViewerControlsCard::buildCaptureRow(QVBoxLayout *column) {
  // Appends straight to the card's column instead of returning a group, so the constructor must
  // call it between the camera group and the hang-up button.
  auto *actions = new QWidget;
  auto *actionsRow = new WrapRowLayout(actions, 8, 8);
  snapshot_ = plainControl(QStringLiteral("paired-live-snapshot"));
  connect(snapshot_, &QPushButton::clicked, this, [this] {
    if (actions_.takeSnapshot) actions_.takeSnapshot();
  });
  // Talk gets two callbacks and no clicked handler: the control itself decides when a press starts
  // or stops talking. The false asks for the labelled form instead of the icon-only one.
  talk_ = new TalkControl(
      QStringLiteral("paired-live-talk"), false,
      [this] {
        if (actions_.startTalking) actions_.startTalking();
      },
      [this] {
        if (actions_.stopTalking) actions_.stopTalking();
      });
  record_ = plainControl(QStringLiteral("paired-live-record"));
  connect(record_, &QPushButton::clicked, this, [this] {
    if (actions_.toggleRecording) actions_.toggleRecording();
  });
  // The casts give the braced list a single element type, which the loop needs because the buttons
  // are of different classes.
  for (QPushButton *button :
       {static_cast<QPushButton *>(snapshot_), static_cast<QPushButton *>(talk_), static_cast<QPushButton *>(record_)})
    actionsRow->addWidget(button);
  column->addWidget(actions);
  column->addSpacing(10);
  talkNote_ = controlsNote(QStringLiteral("paired-live-talk-note"));
  column->addWidget(talkNote_);
  column->addSpacing(5);
  storageNote_ = controlsNote(QStringLiteral("paired-live-storage-note"));
  column->addWidget(storageNote_);
  talkError_ = controlsErrorLine(QStringLiteral("paired-live-talk-error"));
  remoteAudioError_ = controlsErrorLine(QStringLiteral("paired-live-remote-audio-error"));
  captureError_ = controlsErrorLine(QStringLiteral("paired-live-capture-error"));
  for (QLabel *line : {talkError_, remoteAudioError_, captureError_}) {
    column->addSpacing(8);
    column->addWidget(line);
  }
}

// The one entry point for new state. It can be called as often as the state changes: everything is
// recomputed from the inputs, except retryShown_ and the error lines, which are compared with
// their previous value to notice something new.
void ViewerControlsCard::setInputs(const ViewerControlsInputs &in) {
  const LivePeerState &live = in.live;
  // Kept for chooseVideoQuality(), which runs on a later click when these inputs are gone.
  videoQualityCeiling_ = in.videoQualityCeiling;
  // Being connected is not enough, since a session can be up without a video track. Zoom,
  // rotation, low light, snapshot and the start of a recording all depend on this flag.
  const bool liveVideo = live.phase == LivePeerPhase::connected && live.remoteVideoAvailable;
  // An ended session can be retried whatever else is known, but a reconnecting or failed one needs
  // both a role and a session id. So an error before a session id exists shows no Retry, and
  // neither does any phase outside the paired route.
  const bool showRetry =
      in.pairedRoute && (live.phase == LivePeerPhase::ended ||
                         (live.role && live.sessionId &&
                          (live.phase == LivePeerPhase::reconnecting || live.phase == LivePeerPhase::error)));
  // Reconnecting still counts as endable. In that phase Retry and End live view can both be
  // offered, so the user may give up instead of waiting.
  const bool canEnd =
      live.phase != LivePeerPhase::idle && live.phase != LivePeerPhase::ended && live.phase != LivePeerPhase::error;
  // Retry appears when the session is lost, wherever the panel stands: it is brought into view.
  const bool retryAppears = showRetry && !retryShown_;
  // Remembers the value for the next call, so the panel scrolls only when Retry goes from hidden
  // to shown. Through connected, reconnecting and error with a known session, showRetry is false,
  // true, true, and just the second call scrolls. Otherwise each state update would pull the user
  // back to the button.
  retryShown_ = showRetry;
  retry_->setVisible(showRetry);
  if (retryAppears) revealInScrollAreas(retry_);
  // The first match wins: an ended link asks to pair again even while a retry is running, and
  // "Retry connection" is what remains for reconnecting and error.
  retry_->setText(in.linkEnded                         ? QStringLiteral("Pair again")
                  : in.retrying                        ? QStringLiteral("Retrying…")
                  : live.phase == LivePeerPhase::ended ? QStringLiteral("Watch again")
                                                       : QStringLiteral("Retry connection"));
  retry_->setEnabled(!in.retrying && !in.ending);
  setButtonIcon(retry_, "refresh"_icon, buttonForeground(ButtonKind::filled), 18);
  // Called with false as well as true, so that the ring goes away again once the retry is over.
  setButtonBusy(retry_, in.retrying, buttonForeground(ButtonKind::filled));
  renderDisplay(in, liveVideo);
  renderCameraControls(in);
  renderCapture(in, liveVideo);
  hangUp_->setText(in.ending ? QStringLiteral("Ending…") : QStringLiteral("End live view"));
  hangUp_->setEnabled(canEnd && !in.ending);
  setButtonIcon(hangUp_, "call-end"_icon, QColor(0xFF, 0x66, 0x75), 18);
  setButtonBusy(hangUp_, in.ending, QColor(0xFF, 0x66, 0x75));
}

// Display and sound.
void ViewerControlsCard::renderDisplay(const ViewerControlsInputs &in, bool liveVideo) {
  // Fills the display group from the local presentation values. These controls change how this
  // viewer shows the picture, so most of them need live video, while the sound button depends on
  // the audio track instead.
  const LivePeerState &live = in.live;
  const LiveVideoPresentation &view = in.presentation;
  const QString scale = liveViewScaleText(view.scale);
  // Quarter turns become degrees for both the readout and the spoken name: 3 turns give 270.
  const QString degrees = QString::number(view.quarterTurns * 90);
  const QString level = viewerLowLightLabel(view.lowLightLevel);
  displayGroup_->setAccessibleName(QStringLiteral("Local live view controls. ") + scale +
                                   QStringLiteral(" times zoom. Rotated ") + degrees +
                                   QStringLiteral(" degrees. Low-light display ") + level + QStringLiteral("."));
  transformStatus_->setText(scale + QStringLiteral("×  ·  ") + degrees + QStringLiteral("°"));
  const bool audioControl = live.capabilities.receiveAudio && live.capabilities.remoteAudioControl;
  // Gives the first reason that applies, from the most basic to the most passing one: no track, no
  // way to control it, a change under way. Only after those does it describe what a click would
  // do.
  const QString audioHint = !live.remoteAudioAvailable ? QStringLiteral("Remote audio is not available")
                            : !audioControl            ? QStringLiteral("Local remote-audio control is unavailable")
                            : live.remoteAudioControlInProgress ? QStringLiteral("Changing remote audio on this device")
                            : live.remoteAudioMuted             ? QStringLiteral("Unmute remote audio on this device")
                                                                : QStringLiteral("Mute remote audio on this device");
  // A change in progress disables the button, so that a second click cannot send another toggle
  // before the first has settled.
  const bool audioEnabled = !in.ending && live.phase == LivePeerPhase::connected && live.role == LivePeerRole::viewer &&
                            live.remoteAudioAvailable && audioControl && !live.remoteAudioControlInProgress;
  // True if any of the three values differs from its default. At scale 1 with no turns, a gentle
  // lift alone is enough to enable Reset.
  const bool reset = view.scale != 1.0 || view.quarterTurns != 0 || view.lowLightLevel != ViewerLowLightLevel::off;
  const QString noZoom = QStringLiteral("Zoom requires active live video");
  struct Control {
    IconName icon;
    QString label, hint;
    bool enabled, selected, busy;
  };
  const bool lifted = view.lowLightLevel != ViewerLowLightLevel::off;
  // One row per button, in the order of displayKeys in buildDisplayGroup(). The zoom range is 1 to
  // 4: at 1 Zoom out is disabled, at 4 Zoom in is, and at 2 both work. At a limit the hint says
  // why the button is disabled.
  const Control display[] = {{live.remoteAudioMuted ? "speaker-off"_icon : "speaker"_icon,
                              live.remoteAudioMuted ? QStringLiteral("Unmute") : QStringLiteral("Mute"), audioHint,
                              audioEnabled, live.remoteAudioMuted, live.remoteAudioControlInProgress},
                             {lifted ? "moon"_icon : "moon-outlined"_icon, QStringLiteral("Lift ") + level,
                              liveVideo ? QStringLiteral("Choose viewer-only brightness lift; currently ") + level
                                        : QStringLiteral("Low-light display requires active live video"),
                              liveVideo, view.lowLightLevel != ViewerLowLightLevel::off, false},
                             {"zoom-out"_icon, QStringLiteral("Zoom out"),
                              !liveVideo       ? noZoom
                              : view.scale > 1 ? QStringLiteral("Zoom out")
                                               : QStringLiteral("Video is already at 1 times zoom"),
                              liveVideo && view.scale > 1, false, false},
                             {"zoom-in"_icon, QStringLiteral("Zoom in"),
                              !liveVideo        ? noZoom
                              : view.scale >= 4 ? QStringLiteral("Video is already at 4 times zoom")
                                                : QStringLiteral("Zoom in"),
                              liveVideo && view.scale < 4, false, false},
                             {"rotate-right"_icon, QStringLiteral("Rotate"),
                              liveVideo ? QStringLiteral("Rotate the local display 90 degrees")
                                        : QStringLiteral("Rotation requires active live video"),
                              liveVideo, false, false},
                             {"reset-view"_icon, QStringLiteral("Reset"),
                              !liveVideo ? QStringLiteral("Reset requires active live video")
                              : reset    ? QStringLiteral("Reset zoom, pan, rotation, and low-light display")
                                         : QStringLiteral("The local display is already reset"),
                              liveVideo && reset, false, false}};
  for (std::size_t index = 0; index < displayControls_.size(); ++index) {
    const Control &control = display[index];
    applyControl(displayControls_[index], control.icon, control.label, control.hint, control.enabled, control.selected,
                 control.busy);
  }
  // Runs after the loop, since applyControl() sets the icon and style that the measured width
  // includes. It is repeated on every render, so the held width follows a changed font or style.
  holdWidestLabel(displayControls_[0], {QStringLiteral("Mute"), QStringLiteral("Unmute")});
  std::vector<QString> lifts;
  for (ViewerLowLightLevel each : {ViewerLowLightLevel::off, ViewerLowLightLevel::gentle, ViewerLowLightLevel::balanced,
                                   ViewerLowLightLevel::strong})
    lifts.push_back(QStringLiteral("Lift ") + viewerLowLightLabel(each));
  holdWidestLabel(displayControls_[1], lifts);
  // Audio that no output plays is not "playing", muted or not.
  audioNote_->setText(
      !live.remoteAudioAvailable ? QStringLiteral("No remote audio track is available.")
      : live.remoteAudioOutputUnavailable
          ? QStringLiteral("Remote audio cannot be played: this viewer's audio output could not be opened.")
      : live.remoteAudioMuted ? QStringLiteral("Remote audio is muted only on this viewer.")
                              : QStringLiteral("Remote audio is playing on this viewer."));
  lowLightDisclosure_->setText(QStringLiteral("Viewer-only brightness lift: ") + level +
                               QStringLiteral(". It cannot recover missing detail and does not alter saved snapshots "
                                              "or recordings."));
}

// Snapshot, talk, record, their notes and error lines.
void ViewerControlsCard::renderCapture(const ViewerControlsInputs &in, bool liveVideo) {
  // Computes snapshot and recording together, because each limits the other: no snapshot while
  // recording, and no new recording while a snapshot is being taken.
  const LivePeerState &live = in.live;
  const ViewerRecordingPhase recording = in.capture.recordingPhase;
  // captureActionRunning is part of both this flag and the next, so one capture action in flight
  // blocks both buttons even if the phase has not moved yet.
  const bool snapshotBusy = in.captureActionRunning || in.capture.snapshotInProgress;
  const bool recordingChanging = in.captureActionRunning || recording == ViewerRecordingPhase::starting ||
                                 recording == ViewerRecordingPhase::stopping ||
                                 recording == ViewerRecordingPhase::cancelling;
  const bool isRecording = recording == ViewerRecordingPhase::recording;
  const bool snapshotEnabled = in.localCaptureAvailable && liveVideo && !snapshotBusy && !isRecording;
  // A running recording can be stopped even without live video, so losing the picture does not
  // trap the user in it. With the phase at recording, no action running and liveVideo false, the
  // first branch gives true. Starting one goes through the second branch, which also wants live
  // video and no snapshot in progress.
  const bool recordEnabled =
      in.localCaptureAvailable && in.recordingSupported &&
      (isRecording && !recordingChanging ? true : liveVideo && !recordingChanging && !snapshotBusy);
  const QString snapshotHint = !in.localCaptureAvailable ? QStringLiteral("Local snapshot storage is unavailable")
                               : !liveVideo              ? QStringLiteral("Snapshot requires active live video")
                               : snapshotBusy            ? QStringLiteral("Snapshot capture is already in progress")
                                                         : QStringLiteral("Save a snapshot on this device");
  // The ring follows the snapshot alone. While a recording action runs the button is disabled but
  // shows no ring, as the snapshot is not what is being worked on.
  applyControl(snapshot_, "photo-camera"_icon, QStringLiteral("Snapshot"), snapshotHint, snapshotEnabled, false,
               in.capture.snapshotInProgress);
  // Passing in.ending as the disabled flag stops new talk from being started while the live view
  // is being closed.
  talk_->setInputs(live, in.ending);
  // isRecording is tested before the missing video, in line with recordEnabled: a recording that
  // lost its picture still gets the hint to stop and save.
  const QString recordHint = !in.localCaptureAvailable ? QStringLiteral("Local recording storage is unavailable")
                             : !in.recordingSupported
                                 ? QStringLiteral("Manual recording is supported on Android, iOS, and macOS only")
                             : isRecording       ? QStringLiteral("Stop and save this recording")
                             : !liveVideo        ? QStringLiteral("Recording requires active live video")
                             : recordingChanging ? QStringLiteral("Recording is changing state")
                                                 : QStringLiteral("Record live video on this device");
  applyControl(record_, isRecording ? "stop"_icon : "record"_icon,
               isRecording ? QStringLiteral("Stop") : QStringLiteral("Record"), recordHint, recordEnabled, isRecording,
               recording == ViewerRecordingPhase::starting || recording == ViewerRecordingPhase::stopping ||
                   recording == ViewerRecordingPhase::cancelling,
               true);
  holdWidestLabel(record_, {QStringLiteral("Record"), QStringLiteral("Stop")});
  // Talk that is active or asking for permission counts as possible whatever canStartTalking()
  // returns, so the instruction to hold the button stays up while the user is holding it.
  const bool talkPossible = live.canStartTalking() || live.talkPhase == LiveTalkPhase::active ||
                            live.talkPhase == LiveTalkPhase::requestingPermission;
  // A transport failure comes first, so its advice to wait for the reconnect is not hidden behind
  // the general texts.
  talkNote_->setText(live.talkFailure == LiveTalkFailure::transport
                         ? QStringLiteral("Talk is disabled until the live session reconnects.")
                     : talkPossible
                         ? QStringLiteral("Hold Talk while speaking. The microphone is released when you let go.")
                     : in.talkHeldByAnotherViewer
                         ? QStringLiteral("Another viewer holds talk on this camera. Talk is exclusive to one viewer "
                                          "at a time.")
                         : QStringLiteral("Talk requires an active compatible viewer session."));
  storageNote_->setText(
      !in.localCaptureAvailable ? QStringLiteral("Local capture storage could not be opened.")
      : in.recordingSupported
          ? QStringLiteral("Snapshots and video-only recordings are stored in Events on this device.")
          : QStringLiteral("Snapshots are stored in Events on this device. Manual recording currently "
                           "requires Android, iOS, or macOS."));
  // Pairs each line with its optional message, so that the three share the loop below and its rule
  // for what is new.
  const std::pair<QLabel *, std::optional<QString>> errors[] = {{talkError_, live.talkErrorMessage},
                                                                {remoteAudioError_, live.remoteAudioErrorMessage},
                                                                {captureError_, in.capture.combinedFailureMessage()}};
  for (const auto &[line, message] : errors) {
    const bool shown = message.has_value() && !message->isEmpty();
    // Must be worked out before the text and visibility are overwritten below. A message "A" on a
    // hidden line is fresh, the same "A" in the next update is not, and a change to "B" is fresh
    // again. isHidden() asks about the line's own flag, so a card whose window is not on screen
    // does not make an old message look new.
    const bool fresh = shown && (line->isHidden() || line->text() != *message);
    line->setText(message.value_or(QString()));
    line->setVisible(shown);
    // A talk failure comes while the user holds Talk and looks at it.
    if (fresh && line == talkError_) revealInScrollAreas(line);
  }
}

// Shows what the camera device permits. The status text names the first thing that stands in the
// way: no connection, permissions not announced yet, or nothing allowed.
void ViewerControlsCard::renderCameraControls(const ViewerControlsInputs &in) {
  const LivePeerState &live = in.live;
  cameraStatus_->setText(
      live.phase != LivePeerPhase::connected ? QStringLiteral("Available only during an active protected live session.")
      : !live.remoteCameraControlCapabilitiesKnown
          ? QStringLiteral("Waiting for the camera device to announce explicit permission.")
      : live.availableRemoteCameraControls.empty()
          ? QStringLiteral("The camera device has not allowed remote hardware controls.")
          : QStringLiteral("Enabled by the camera device for this session only. Hardware factors and the server "
                           "quality ceiling can reject a request; every result requires camera acknowledgement. "
                           "Quality is a maximum and may adapt lower. These controls cannot start its camera, use its "
                           "microphone, close its privacy shutter, or take snapshots."));
  // One request at a time: a running action or an unacknowledged request disables all five buttons
  // and puts the ring on each that is visible.
  const bool busy = in.remoteCameraActionRunning || live.pendingRemoteCameraControlCount > 0;
  struct CameraControl {
    RemoteCameraControlCommand command;
    IconName icon;
    const char *label;
    const char *hint;
  };
  // Rows are in the order of cameraKeys in buildCameraGroup(). Both light rows carry the setTorch
  // command, so the two buttons appear and disappear together.
  const CameraControl controls[] = {
      {RemoteCameraControlCommand::switchLens, "cameraswitch"_icon, "Switch lens",
       "Ask the camera device to switch lens"},
      {RemoteCameraControlCommand::setTorch, "flashlight-on"_icon, "Light on",
       "Ask the camera device to turn its light on"},
      {RemoteCameraControlCommand::setTorch, "flashlight-off"_icon, "Light off",
       "Ask the camera device to turn its light off"},
      {RemoteCameraControlCommand::setSensorZoom, "zoom-in"_icon, "Sensor zoom",
       "Choose a sensor zoom request; unsupported factors are rejected by the camera"},
      {RemoteCameraControlCommand::setVideoQuality, "high-quality"_icon, "Stream quality",
       "Choose a maximum camera sender profile; server policy and network adaptation may use a lower profile"}};
  bool anyOffered = false;
  for (std::size_t index = 0; index < cameraControls_.size(); ++index) {
    // A command that is not offered hides its button instead of disabling it; disabled is kept for
    // the time a request is pending or the view is ending.
    const bool offered = live.canRequestRemoteCameraControl(controls[index].command);
    anyOffered = anyOffered || offered;
    cameraControls_[index]->setVisible(offered);
    applyControl(cameraControls_[index], controls[index].icon, QString::fromUtf8(controls[index].label),
                 QString::fromUtf8(controls[index].hint), !busy && !in.ending, false, busy);
  }
  // With nothing offered the empty row is hidden too, so it takes no space and the status text
  // above explains why.
  cameraControlsRow_->setVisible(anyOffered);
}

void ViewerControlsCard::chooseVideoQuality() {
  // The profiles, the subtitles and the index reported by the chooser all run in this order, so
  // picking the second option sends profiles[1], which is balanced. Reordering one array means
  // reordering the other.
  const LiveVideoProfile profiles[] = {LiveVideoProfile::saver, LiveVideoProfile::balanced, LiveVideoProfile::full};
  const char *subtitles[] = {"Lower data and frame rate", "Balanced detail and data", "Highest permitted ceiling"};
  std::vector<LiveViewChoice> choices;
  for (int index = 0; index < 3; ++index) {
    const QString name = liveVideoProfileName(profiles[index]);
    QString title = name;
    // Only the title is capitalised; the object name built from name keeps its original spelling.
    // Indexing position 0 relies on the name not being empty.
    title[0] = title[0].toUpper();
    // The quality in force is the current choice: the ceiling this viewer set, or the one its session
    // started at.
    choices.push_back({QStringLiteral("paired-live-video-quality-") + name, title, QString::fromUtf8(subtitles[index]),
                       videoQualityCeiling_ == profiles[index]});
  }
  // The dialog belongs to the window, not to this card, so it can outlive the card. The guard
  // turns null in that case and the choice is dropped. The profiles array is captured by value for
  // the same reason: this method has returned before the user picks.
  QPointer<ViewerControlsCard> self(this);
  openLiveViewChooser(
      window(), QStringLiteral("paired-live-video-quality-dialog"), QStringLiteral("Maximum camera quality"),
      QStringLiteral("This requests a per-viewer ceiling, not guaranteed resolution or bitrate. Server "
                     "policy, other viewers, and changing network conditions may keep the stream lower."),
      choices, [self, profiles](int index) {
        if (self && self->actions_.setVideoQuality) self->actions_.setVideoQuality(profiles[index]);
      });
}

void ViewerControlsCard::chooseSensorZoom() {
  std::vector<LiveViewChoice> choices;
  // Offers whole factors from 1 to 4 without knowing the camera's limit, which is why the note
  // warns that a request may be rejected.
  for (int factor = 1; factor <= 4; ++factor) {
    choices.push_back({QStringLiteral("paired-live-sensor-zoom-option-") + QString::number(factor),
                       QString::number(factor) + QStringLiteral("× sensor zoom"), QString()});
  }
  QPointer<ViewerControlsCard> self(this);
  openLiveViewChooser(window(), QStringLiteral("paired-live-sensor-zoom-dialog"), QStringLiteral("Request sensor zoom"),
                      QStringLiteral("The camera may reject a factor beyond its hardware limit. An applied result "
                                     "always waits for its acknowledgement."),
                      choices, [self](int index) {
                        // The index starts at 0 and the factors at 1, so picking "3× sensor zoom"
                        // reports index 2 and sends 3.0. Changing the first factor in the loop
                        // above means changing this offset as well.
                        if (self && self->actions_.setSensorZoom) self->actions_.setSensorZoom(index + 1.0);
                      });
}

}  // namespace qf
