/*
 * Builds a translucent tray with eight round icon buttons and a talk control, and redraws it from
 * one ViewerControlsInputs value. A click only runs the matching callback in actions_; a button's
 * look changes when setInputs is called next. setInputs derives a table of icon, label and state
 * and gives its rows to the buttons by index, so the constructor's key list and that table must
 * keep the same order and length. The error label above the row and a zero-size widget holding a
 * spoken summary follow the same inputs.
 */
#include "presentation/live_view/focused_live_tray.h"

#include "presentation/common/toggle_action_button.h"
#include "presentation/live_view/talk_control.h"
#include "presentation/parts/screen_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qf {
namespace {

// The selected look follows the inputs only, never a click.
ToggleActionButton *focusOverlayAction(const QString &key) {
  auto *button = new ToggleActionButton;
  button->setObjectName(key);
  // Minimum and maximum are equal, which fixes the button at 48 px. The 24 px border radius set in
  // applyFocusAction is half of that and makes it a circle, so the two sizes have to change
  // together.
  button->setMinimumSize(48, 48);
  button->setMaximumSize(48, 48);
  return button;
}

// A round icon action: teal with a dark icon when selected, dark with a light icon otherwise; a small
// ring replaces the icon while busy.
void applyFocusAction(ToggleActionButton *button, IconName icon, const QString &label, bool enabled, bool selected,
                      bool busy) {
  // The icon and the busy ring are given their colour directly, because the style sheet's color
  // property reaches only the button's text.
  const QColor foreground = selected ? QColor(0x08, 0x0B, 0x10) : QColor(0xF5, 0xF7, 0xFA);
  setButtonIcon(button, icon, foreground, 22);
  setButtonBusy(button, busy, foreground);
  button->setToolTip(label);
  button->setAccessibleName(label);
  button->setEnabled(enabled);
  button->setProperty("busy", busy);
  button->setSelected(selected);
  // The disabled rule replaces only the text colour. The background still follows selected, so a
  // disabled button that is selected, such as a muted speaker during a change, keeps its teal
  // circle.
  button->setStyleSheet(
      QStringLiteral("QPushButton { border-radius: 24px; border: none; font-size: 18px; background: %1; color: %2; }"
                     "QPushButton:disabled { color: #66758A; }")
          .arg(selected ? QStringLiteral("#5FE0C0") : QStringLiteral("#17202C"),
               selected ? QStringLiteral("#080B10") : QStringLiteral("#F5F7FA")));
}

}  // namespace

FocusedLiveTray::FocusedLiveTray(ViewerControlsActions actions, QWidget *parent)
    : QFrame(parent), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("paired-live-focus-tray"));
  setAccessibleName(QStringLiteral("Full-screen live controls"));
  setStyleSheet(
      QStringLiteral("QFrame#paired-live-focus-tray { background: rgba(0, 0, 0, 189); border-radius: 20px; "
                     "border: 1px solid rgba(42, 53, 71, 204); }"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(8);
  error_ = new QLabel;
  error_->setObjectName(QStringLiteral("paired-live-focus-error"));
  error_->setStyleSheet(QStringLiteral("color: #F4B860; font-size: 11px;"));
  error_->setAlignment(Qt::AlignHCenter);
  error_->setWordWrap(true);
  // Room for two lines and a little slack, so a long message cannot push the buttons down without
  // limit. With a line spacing of 14 px the cap is 2 * 14 + 4 = 32 px.
  error_->setMaximumHeight(2 * error_->fontMetrics().lineSpacing() + 4);
  error_->hide();
  column->addWidget(error_);

  auto *row = new QWidget;
  row->setObjectName(QStringLiteral("paired-live-focus-controls"));
  auto *buttons = new QHBoxLayout(row);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  // The pointers refer to the member actions_, not to the constructor's parameter, which has been
  // moved from and is gone once the constructor returns. The order here is the order of the table
  // in setInputs.
  const std::vector<std::pair<const char *, std::function<void()> *>> keys = {
      {"paired-live-focus-audio", &actions_.toggleRemoteAudio},
      {"paired-live-focus-low-light", &actions_.chooseLowLightLevel},
      {"paired-live-focus-zoom-out", &actions_.zoomOut},
      {"paired-live-focus-zoom-in", &actions_.zoomIn},
      {"paired-live-focus-rotate", &actions_.rotate},
      {"paired-live-focus-reset", &actions_.resetDisplay},
      {"paired-live-focus-snapshot", &actions_.takeSnapshot},
      {"paired-live-focus-record", &actions_.toggleRecording}};
  for (const auto &[key, action] : keys) {
    auto *button = focusOverlayAction(QString::fromLatin1(key));
    // A plain local copy, because a C++17 lambda cannot portably capture a structured binding.
    // Capturing the loop's own reference would also dangle after this pass.
    std::function<void()> *invoke = action;
    connect(button, &QPushButton::clicked, this, [invoke] {
      // The callback is looked up at the click. An empty one is skipped, since calling an empty
      // std::function throws.
      if (*invoke) (*invoke)();
    });
    controls_.push_back(button);
  }
  talk_ = new TalkControl(
      QStringLiteral("paired-live-focus-talk"), true,
      [this] {
        if (actions_.startTalking) actions_.startTalking();
      },
      [this] {
        if (actions_.stopTalking) actions_.stopTalking();
      });
  for (std::size_t index = 0; index < controls_.size(); ++index) {
    // Index 7 is the record button, so talk sits between snapshot and record. With fewer than
    // eight entries in the list the talk control would not be added to the row at all.
    if (index == 7) buttons->addWidget(talk_);
    buttons->addWidget(controls_[index]);
  }
  // The buttons alone need 8 * 48 px plus eight gaps of 8 px, 448 px, before the talk control's
  // own width. On a narrower tray the row scrolls sideways instead of being squeezed.
  auto *scroll = new QScrollArea;
  // Called after the row has been filled: the scroll area does not resize its widget by default,
  // so the row's size has to be known by now.
  scroll->setWidget(row);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setAlignment(Qt::AlignHCenter);
  scroll->setStyleSheet(QStringLiteral("background: transparent;"));
  // The vertical scroll bar is off, so a lower area would cut the buttons without a way to reach
  // the rest.
  scroll->setMinimumHeight(row->sizeHint().height() + 4);
  column->addWidget(scroll);

  // Takes no room and draws nothing; it exists to carry the accessible name that
  // presentationStatus returns. It is placed outside the column layout.
  status_ = new QWidget(this);
  status_->setObjectName(QStringLiteral("paired-live-focus-presentation-status"));
  status_->setFixedSize(0, 0);
  // Applies default inputs, so each button has an icon, a label and an enabled state before the
  // first real update.
  setInputs({});
}

QString FocusedLiveTray::presentationStatus() const { return status_->accessibleName(); }

void FocusedLiveTray::setInputs(const ViewerControlsInputs &in) {
  const LivePeerState &live = in.live;
  const LiveVideoPresentation &view = in.presentation;
  // A connection alone is not enough: zoom, rotation, low light, snapshots and the start of a
  // recording all need a video track to work on.
  const bool liveVideo = live.phase == LivePeerPhase::connected && live.remoteVideoAvailable;
  const ViewerRecordingPhase recording = in.capture.recordingPhase;
  const bool isRecording = recording == ViewerRecordingPhase::recording;
  // captureActionRunning counts as busy for snapshots and for recording alike, so one capture
  // action blocks the start of another.
  const bool snapshotBusy = in.captureActionRunning || in.capture.snapshotInProgress;
  const bool recordingMoving = recording == ViewerRecordingPhase::starting ||
                               recording == ViewerRecordingPhase::stopping ||
                               recording == ViewerRecordingPhase::cancelling;
  const bool recordingChanging = in.captureActionRunning || recordingMoving;
  // A snapshot is refused while a recording runs, even if the video is live and no action is in
  // progress.
  const bool snapshotEnabled = in.localCaptureAvailable && liveVideo && !snapshotBusy && !isRecording;
  // Stopping and starting have different needs. A running recording can be stopped even if the
  // video has dropped: with isRecording true, recordingChanging false and liveVideo false the
  // button stays enabled. Starting needs live video and no capture action in progress.
  const bool recordEnabled =
      in.localCaptureAvailable && in.recordingSupported &&
      (isRecording && !recordingChanging ? true : liveVideo && !recordingChanging && !snapshotBusy);
  // Needs the viewer role, an audio track and both audio capabilities. The button is also disabled
  // while a mute change is in progress, so quick clicks cannot stack up requests.
  const bool audioEnabled = live.phase == LivePeerPhase::connected && live.role == LivePeerRole::viewer &&
                            live.remoteAudioAvailable && live.capabilities.receiveAudio &&
                            live.capabilities.remoteAudioControl && !live.remoteAudioControlInProgress;
  // Reset is offered only if something differs from the defaults: scale 1, no turns, low light
  // off. Panning alone does not enable it.
  const bool reset = view.scale != 1.0 || view.quarterTurns != 0 || view.lowLightLevel != ViewerLowLightLevel::off;
  const QString level = viewerLowLightLabel(view.lowLightLevel);
  struct Action {
    IconName icon;
    QString label;
    bool enabled, selected, busy;
  };
  const bool lifted = view.lowLightLevel != ViewerLowLightLevel::off;
  // One row for each entry in controls_, in the constructor's order. Zoom is bounded to 1 through
  // 4, so at scale 1 only zooming in is enabled and at 4 only zooming out. The capture labels test
  // the most basic obstacle first: a device without local capture reads as unavailable whatever
  // the recording phase is.
  const Action actions[] = {
      {live.remoteAudioMuted ? "speaker-off"_icon : "speaker"_icon,
       live.remoteAudioMuted ? QStringLiteral("Unmute remote audio") : QStringLiteral("Mute remote audio"),
       audioEnabled, live.remoteAudioMuted, live.remoteAudioControlInProgress},
      {lifted ? "moon"_icon : "moon-outlined"_icon,
       QStringLiteral("Low-light display ") + level + QStringLiteral(". Select next level"), liveVideo, lifted, false},
      {"zoom-out"_icon, QStringLiteral("Zoom out"), liveVideo && view.scale > 1, false, false},
      {"zoom-in"_icon, QStringLiteral("Zoom in"), liveVideo && view.scale < 4, false, false},
      {"rotate-right"_icon, QStringLiteral("Rotate local video 90 degrees"), liveVideo, false, false},
      {"reset-view"_icon, QStringLiteral("Reset local video presentation"), liveVideo && reset, false, false},
      {"photo-camera"_icon,
       !in.localCaptureAvailable ? QStringLiteral("Snapshot unavailable")
       : snapshotBusy            ? QStringLiteral("Snapshot in progress")
                                 : QStringLiteral("Save snapshot on this device"),
       snapshotEnabled, false, in.capture.snapshotInProgress},
      {isRecording ? "stop"_icon : "record"_icon,
       !in.localCaptureAvailable ? QStringLiteral("Recording unavailable")
       : !in.recordingSupported  ? QStringLiteral("Manual recording unsupported on this platform")
       : isRecording             ? QStringLiteral("Stop and save recording")
       : recordingChanging       ? QStringLiteral("Recording is changing state")
                                 : QStringLiteral("Start video-only recording"),
       recordEnabled, isRecording, recordingMoving}};
  // The loop is bounded by the number of buttons, so the table needs at least that many rows.
  for (std::size_t index = 0; index < controls_.size(); ++index) {
    applyFocusAction(controls_[index], actions[index].icon, actions[index].label, actions[index].enabled,
                     actions[index].selected, actions[index].busy);
  }
  talk_->setInputs(live, false);

  // One line shows one error: talk comes first, then remote audio, then capture. A lower one
  // appears once those above it are absent.
  std::optional<QString> error = live.talkErrorMessage;
  if (!error) error = live.remoteAudioErrorMessage;
  if (!error) error = in.capture.combinedFailureMessage();
  error_->setText(error.value_or(QString()));
  error_->setVisible(error.has_value() && !error->isEmpty());

  // Quarter turns are spoken as degrees and the scale with one decimal: scale 2.5 and three turns
  // give "2.5 times zoom. Rotated 270 degrees."
  status_->setAccessibleName(
      QStringLiteral("Full-screen live view. ") + QString::number(view.scale, 'f', 1) +
      QStringLiteral(" times zoom. Rotated ") + QString::number(view.quarterTurns * 90) +
      QStringLiteral(" degrees. Low-light display ") + level + QStringLiteral(". ") +
      (live.remoteAudioMuted ? QStringLiteral("Remote audio muted.") : QStringLiteral("Remote audio available.")) +
      QStringLiteral(" ") + (isRecording ? QStringLiteral("Recording.") : QStringLiteral("Not recording.")));
}

}  // namespace qf
