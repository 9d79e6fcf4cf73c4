/*
 * Builds the camera station's control panel, turning the state of the station's controllers into
 * rows of text, toggles and buttons, and sending clicks back to the station or its flows. The
 * panel keeps no copy of that state: each row reads it while being built, and the effect of a
 * click shows at the next render(). render() discards and rebuilds two containers, one above and
 * one below the motion settings section, which is created once and stays in place. Small status
 * functions turn a controller's phase and counters into the line shown under its toggle. The build
 * functions decide which rows exist and when they can be used, usually letting a feature be
 * switched off in more situations than it can be switched on.
 */
#include "presentation/camera_station/camera_station_controls.h"

#include "media/capture/camera_capture_controller.h"
#include "media/motion/camera_motion_detection_controller.h"
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "media/recording/camera_continuous_recording_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/sound/camera_sound_detection_controller.h"
#include "media/station/durable_camera_live_runtime.h"
#include "media/wake/camera_background_service.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_flows.h"
#include "presentation/camera_station/camera_station_rows.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "presentation/motion_settings/camera_motion_settings_section.h"
#include "presentation/parts/screen_parts.h"

#include <QScrollBar>
#include <QApplication>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qf {

namespace {

// Blue marks the wake lock notice and the shutter button while capture is paused, teal the shutter
// button otherwise, and amber the warnings. The idle icon of the rolling history row repeats the
// blue as a QColor literal, so a change here has to be made there too.
constexpr QRgb kControlsBlue = qRgb(0x78, 0xA6, 0xFF);
constexpr QRgb kControlsTeal = qRgb(0x5F, 0xE0, 0xC0);
constexpr QRgb kControlsAmber = qRgb(0xF4, 0xB8, 0x60);

// Builds the line under the rolling history toggle: first a text for the phase, then a suffix
// about removed segments. The suffix is added after the switch so that it shows in whatever phase
// the recorder is, including off and error.
QString rollingStatus(const CameraContinuousRecordingState &state) {
  QString status;
  switch (state.phase) {
    case CameraContinuousRecordingPhase::unavailable: status = QStringLiteral("Unavailable on this platform"); break;
    case CameraContinuousRecordingPhase::disabled: status = QStringLiteral("Off"); break;
    case CameraContinuousRecordingPhase::waitingForCamera:
      status = QStringLiteral("Waiting for visible Camera Mode");
      break;
    case CameraContinuousRecordingPhase::preparing:
      status = QStringLiteral("Preparing the next private segment…");
      break;
    case CameraContinuousRecordingPhase::recording:
      // The window's capacity is mentioned only once a segment has been saved. With
      // committedSegmentCount 4 and a window of 60 minutes the text is "Recording · 4 saved this
      // session · 60-minute capacity"; with 0 it speaks of the first segment instead.
      status = state.committedSegmentCount == 0
                   ? QStringLiteral("Recording · first segment, up to 30 seconds")
                   : QStringLiteral("Recording · %1 saved this session · %2-minute capacity")
                         .arg(state.committedSegmentCount)
                         .arg(continuousRecordingWindowMinutes(state.window));
      break;
    case CameraContinuousRecordingPhase::error:
      status = state.errorMessage.value_or(QStringLiteral("Rolling history needs attention"));
      break;
  }
  // Nothing is added for zero removals. A count of 1 gives "1 old rolling segment removed this
  // session", a count of 3 gives "3 old rolling segments removed this session".
  if (state.deletedSegmentCount > 0) {
    status += QStringLiteral(" · %1 old rolling %2 removed this session")
                  .arg(state.deletedSegmentCount)
                  .arg(state.deletedSegmentCount == 1 ? QStringLiteral("segment") : QStringLiteral("segments"));
  }
  return status;
}

// Each phase returns from inside the switch, which has no default, so a compiler that checks enum
// switches can point out a phase added later. The empty string at the end is reached only by a
// value outside the listed phases. The other phase texts below follow the same pattern.
QString motionStatus(const CameraMotionDetectionState &state) {
  switch (state.phase) {
    case CameraMotionPhase::disabled: return QStringLiteral("Off");
    case CameraMotionPhase::waitingForCamera: return QStringLiteral("Waiting for active camera");
    case CameraMotionPhase::starting: return QStringLiteral("Starting local analysis…");
    case CameraMotionPhase::active:
      return state.committedEventCount > 0
                 ? QStringLiteral("Active · %1 saved this session").arg(state.committedEventCount)
                 : QStringLiteral("Active · no saved events this session");
    case CameraMotionPhase::error:
      return state.errorMessage.value_or(QStringLiteral("Local motion analysis needs attention"));
  }
  return {};
}

QString alertStatus(const CameraMotionAlertState &state) {
  switch (state.phase) {
    case CameraMotionAlertPhase::unavailable: return QStringLiteral("Enroll this camera in a Space to enable alerts");
    case CameraMotionAlertPhase::checkingEnrollment: return QStringLiteral("Checking durable camera enrollment…");
    case CameraMotionAlertPhase::disabled: return QStringLiteral("Off");
    case CameraMotionAlertPhase::ready:
      return state.publishedCount > 0 ? QStringLiteral("%1 sent this session").arg(state.publishedCount)
                                      : QStringLiteral("Ready · foreground viewers only");
    case CameraMotionAlertPhase::publishing:
      // The queue is mentioned only when something waits in it: pendingCount 2 gives "Sending · 2
      // queued", while 0 gives the plain sending text.
      return state.pendingCount > 0 ? QStringLiteral("Sending · %1 queued").arg(state.pendingCount)
                                    : QStringLiteral("Sending foreground alert…");
    case CameraMotionAlertPhase::error:
      // The controller's own message wins; the shared constant is the fallback. It is a plain
      // character string, hence the conversion to QString.
      return state.errorMessage.value_or(QString::fromLatin1(kCameraMotionAlertSendFailedMessage));
  }
  return {};
}

QString clipStatus(const CameraMotionEventClipState &state) {
  switch (state.phase) {
    case CameraMotionEventClipPhase::unavailable: return QStringLiteral("Unavailable on this platform");
    case CameraMotionEventClipPhase::disabled: return QStringLiteral("Off");
    case CameraMotionEventClipPhase::waitingForCamera: return QStringLiteral("Waiting for active Camera Mode");
    case CameraMotionEventClipPhase::preparing: return QStringLiteral("Preparing private recorder…");
    case CameraMotionEventClipPhase::ready:
      return state.committedClipCount > 0
                 ? QStringLiteral("Ready · %1 saved this session").arg(state.committedClipCount)
                 : QStringLiteral("Ready · no clips saved this session");
    case CameraMotionEventClipPhase::recording:
      return QStringLiteral("Recording motion clip · extends with continued activity, 30s max…");
    case CameraMotionEventClipPhase::error:
      return state.errorMessage.value_or(QStringLiteral("Motion event recording needs attention"));
  }
  return {};
}

QString backgroundStatus(const AndroidCameraBackgroundServiceState &state) {
  switch (state.phase) {
    // Empty because buildBackground() leaves out the whole row in this phase, so the text is not
    // needed there.
    case AndroidCameraBackgroundServicePhase::unsupported: return {};
    case AndroidCameraBackgroundServicePhase::stopped:
      return QStringLiteral("Off · Camera Mode stops when the app is hidden");
    case AndroidCameraBackgroundServicePhase::starting: return QStringLiteral("Starting persistent notification…");
    case AndroidCameraBackgroundServicePhase::running:
      return state.microphoneEnabled ? QStringLiteral("Protected by notification · camera and microphone")
                                     : QStringLiteral("Protected by notification · camera only");
    case AndroidCameraBackgroundServicePhase::stopping: return QStringLiteral("Stopping background Camera Mode…");
    case AndroidCameraBackgroundServicePhase::failed:
      return QStringLiteral("Unavailable · foreground protection failed");
  }
  return {};
}

// Replaces one of the panel's two rebuilt containers. The container is passed by reference, so the
// caller's member points to the new, still empty widget afterwards. On the first render there is
// nothing to remove and only the creation runs.
void clearInto(QWidget *&container, QVBoxLayout *column, int index, QWidget *parent) {
  if (container) {
    // Out of the tree at once (a click may still be running inside it), deleted from the loop.
    container->hide();
    // Removing the parent also takes the widget out of the column's layout, so the index given to
    // insertWidget() below counts only what is left. It also keeps the discarded rows out of the
    // findChildren() search in render().
    container->setParent(nullptr);
    // Deleting directly could destroy the button whose click handler led to this render while that
    // handler is still on the stack. deleteLater() waits until control is back in the event loop.
    container->deleteLater();
  }
  container = new QWidget(parent);
  column->insertWidget(index, container);
}

// Shown once its rows are in, rather than from the loop: the card never draws without its rows, and
// the rows show with it at once, so the layouts measure their wrapped heights in one pass.
void showFilled(QWidget *container, QWidget *parent) {
  // A child added to a parent that is already visible stays hidden until it is shown, so it needs
  // the explicit call. While the panel itself is hidden nothing is done, because the container
  // appears together with the panel.
  if (parent->isVisible()) container->show();
}

}  // namespace

// Sets up the fixed frame of the panel and renders it for the first time. The station pointer is
// kept and also copied into the click handlers, so the station has to outlive any click on the
// panel.
CameraStationControls::CameraStationControls(CameraStationController *station, std::function<void()> onStopCameraMode,
                                             QWidget *parent)
    : QWidget(parent), station_(station), onStopCameraMode_(std::move(onStopCameraMode)) {
  setObjectName(QStringLiteral("station-controls"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(20, 20, 20, 20);
  column_->setSpacing(12);
  // Created once and never rebuilt by render(), so the section survives state changes that replace
  // every row around it. The applier it receives does nothing once the station is gone.
  motionSettings_ = new CameraMotionSettingsSection(&station->motionSettings(), station->motionProfileApplier());
  column_->addWidget(motionSettings_);
  // Has to come last: render() inserts into column_ and counts on the settings section already
  // being there, with the top container going before it and the bottom container after it.
  render();
}

// Rebuilds the rows in a fixed order: remember focus and scroll position, park the focus, replace
// the top and then the bottom container, then restore both. Saving has to come before the first
// clearInto(), which hides the old rows and takes them out of the tree.
void CameraStationControls::render() {
  // The rows are made again on every change: the control a person just used keeps the focus and the
  // panel stays where it was scrolled, rather than the focus falling to the first row and the panel
  // scrolling up to it.
  QWidget *focused = window() ? window()->focusWidget() : nullptr;
  // The focused control is remembered by object name, since the widget itself may be gone after
  // the rebuild. Row names therefore have to stay the same between renders and be unique in the
  // panel. Focus outside the panel, or on the panel itself, gives an empty key and is left alone.
  const QString focusedKey = focused && isAncestorOf(focused) ? focused->objectName() : QString();
  QAbstractScrollArea *area = nullptr;
  // Walks up to the nearest enclosing scroll area, stopping at the first one found. When the panel
  // is not inside one, area stays null and the scroll steps are skipped.
  for (QWidget *parent = parentWidget(); parent && !area; parent = parent->parentWidget()) {
    area = qobject_cast<QAbstractScrollArea *>(parent);
  }
  const int scrolled = area ? area->verticalScrollBar()->value() : 0;
  // Parks the focus on the panel, which outlives the rebuild. Otherwise hiding the focused row
  // would make Qt hand the focus to another control, and a scroll area may follow it there.
  if (!focusedKey.isEmpty()) setFocus(Qt::OtherFocusReason);
  clearInto(top_, column_, 0, this);
  auto *topColumn = new QVBoxLayout(top_);
  topColumn->setContentsMargins(0, 0, 0, 0);
  topColumn->setSpacing(12);
  buildTop(topColumn);
  showFilled(top_, this);
  // Index 2 holds because the new top container is at 0 and the settings section at 1. Replacing
  // the bottom before the top is back in place would break that count.
  clearInto(bottom_, column_, 2, this);
  auto *bottomColumn = new QVBoxLayout(bottom_);
  bottomColumn->setContentsMargins(0, 0, 0, 0);
  bottomColumn->setSpacing(12);
  buildBottom(bottomColumn);
  showFilled(bottom_, this);
  if (!focusedKey.isEmpty()) {
    // Finds the newly built control with the remembered name, or the same old one if the focus was
    // inside the settings section. If the row no longer exists after the state change, the focus
    // simply stays on the panel.
    for (QWidget *candidate : findChildren<QWidget *>(focusedKey)) {
      if (candidate->isVisible() && candidate->focusPolicy() != Qt::NoFocus) {
        candidate->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
  // Restored after the focus, because setting the focus can itself scroll the area. The scroll bar
  // limits the value to its current range, so a panel that has become shorter ends at its new
  // bottom.
  if (area) area->verticalScrollBar()->setValue(scrolled);
}

// Fills the container above the motion settings: the introduction, the wake lock notice, then
// capture, background, rolling history and motion. Rows appear in the order of these calls.
void CameraStationControls::buildTop(QVBoxLayout *column) {
  CameraStationController *station = station_;
  const bool active = station->capture().state().phase == CameraCapturePhase::active;
  StationRowBuilder rows(column, this);
  rows.title(QStringLiteral("Station controls"));
  rows.text(
      QStringLiteral("Camera Mode preserves system privacy indicators. While visible, the display stays awake "
                     "until capture is paused or stopped."));
  // The warning takes precedence over the reassuring notice, so the two are never shown together.
  // The notice also needs capture to be active; a lock that is held while the camera is paused or
  // starting shows nothing.
  if (station->displayWakeLockWarning()) {
    rows.notice(QStringLiteral("display-wake-lock-warning"),
                QStringLiteral("Automatic screen lock could not be prevented. Keep this device unlocked or pause "
                               "Camera Mode."),
                kControlsAmber, true);
  } else if (station->displayWakeLockActive() && active) {
    rows.notice(QStringLiteral("display-wake-lock-active"),
                QStringLiteral("Display stays awake while Camera Mode is visible."), kControlsBlue, false);
  }
  buildCapture(rows);
  buildBackground(rows);
  buildRollingHistory(rows);
  buildMotion(rows);
}

// Builds the shutter, camera, microphone, light and preview rows from one reading of the capture
// state. Two conditions shape most of them: whether capture is active, and whether a viewer is in
// a live session that depends on the current source.
void CameraStationControls::buildCapture(StationRowBuilder &rows) {
  CameraStationController *station = station_;
  const CameraCaptureState &capture = station->capture().state();
  const bool active = capture.phase == CameraCapturePhase::active;
  const bool paused = capture.phase == CameraCapturePhase::paused && capture.pauseReason.has_value();
  const bool starting = capture.phase == CameraCapturePhase::starting;
  const bool error = capture.phase == CameraCapturePhase::error;
  // An active Space viewer holds the camera as a paired viewer in session does.
  const std::optional<LivePeerState> publisher = station->publisherState();
  const DurableCameraLiveRuntime *runtime = station->durableLive();
  // True when at least one Space viewer is active or the paired peer is in one of the four phases
  // from negotiating to reconnecting. Reconnecting counts, so the controls stay locked through a
  // short interruption. With no runtime and no publisher the result is false.
  const bool liveSessionActive =
      (runtime && runtime->state().activeViewerCount > 0) ||
      (publisher && (publisher->phase == LivePeerPhase::negotiating || publisher->phase == LivePeerPhase::connecting ||
                     publisher->phase == LivePeerPhase::connected || publisher->phase == LivePeerPhase::reconnecting));

  // The default text also covers phases not tested below. In those the button is disabled by
  // shutterEnabled, so "Close privacy shutter" can be pressed only while capture is active.
  QString shutterText = QStringLiteral("Close privacy shutter");
  if (error)
    shutterText = QStringLiteral("Retry camera");
  else if (starting)
    shutterText = QStringLiteral("Starting camera…");
  else if (paused || capture.phase == CameraCapturePhase::paused)
    shutterText = QStringLiteral("Resume camera");
  // Starting is left out on purpose of the condition, so a camera that is still opening can be
  // neither paused nor retried from here. Error, active and paused each have an action to offer.
  const bool shutterEnabled = error || active || capture.phase == CameraCapturePhase::paused;
  rows.button(QStringLiteral("privacy-shutter"), shutterText, ButtonKind::filled, shutterEnabled,
              error ? StationRowBuilder::Action([station] { station->retryCamera(); })
                    : StationRowBuilder::Action([station] { station->togglePrivacy(); }),
              capture.phase == CameraCapturePhase::paused ? kControlsBlue : kControlsTeal);

  // A list is worth showing only with a real choice. With one device, or without selection
  // support, the single camera row below is used instead. Choosing a device is blocked during any
  // live session, which is stricter than the front and rear switch.
  if (capture.supportsCameraSelection && capture.cameraDevices.size() >= 2) {
    rows.deviceSelector(capture.cameraDevices, capture.selectedCameraDeviceId, active && !liveSessionActive,
                        [station](QString id) { station->selectCamera(std::move(id)); });
  } else {
    QString value;
    if (starting)
      value = QStringLiteral("Starting");
    else if (error)
      value = QStringLiteral("Unavailable");
    else if (capture.supportsCameraSwitch)
      value = capture.isFrontCamera ? QStringLiteral("Front") : QStringLiteral("Rear");
    else if (!capture.cameraLabel.value_or(QString()).trimmed().isEmpty())
      value = capture.cameraLabel->trimmed();
    else
      value = active ? QStringLiteral("Fixed source") : QStringLiteral("Suspended");
    // During a live session switching stays possible if the platform can do it without acquiring a
    // new stream. For example, an active camera with a viewer connected has the row enabled when
    // cameraSwitchReacquiresStream is false and disabled when it is true.
    const bool enabled =
        active && capture.supportsCameraSwitch && (!liveSessionActive || !capture.cameraSwitchReacquiresStream);
    rows.row(QStringLiteral("switch-camera-control"), "camera"_icon, QStringLiteral("Camera"), value, enabled,
             [station] { station->switchCamera(); });
  }

  QString microphone;
  // The live session is tested first, so its lock text replaces the enabled or muted text. Only
  // the icon still tells whether the microphone is on during a session.
  if (liveSessionActive)
    microphone = QStringLiteral("Locked during live session");
  else if (!active)
    microphone = starting ? QStringLiteral("Starting") : QStringLiteral("Suspended");
  else if (capture.supportsMicrophoneToggle)
    microphone = capture.microphoneEnabled ? QStringLiteral("Enabled") : QStringLiteral("Muted");
  else
    microphone = capture.microphoneEnabled ? QStringLiteral("Enabled • fixed") : QStringLiteral("Muted • fixed");
  rows.row(
      QStringLiteral("microphone-control"),
      !active || !capture.microphoneEnabled ? "muted-microphone"_icon : "microphone"_icon, QStringLiteral("Microphone"),
      microphone, active && capture.supportsMicrophoneToggle && !liveSessionActive,
      [station] { station->toggleMicrophone(); }, !active || !capture.microphoneEnabled);

  // The light row exists only on cameras that support it, whereas the preview row is always
  // present and enabled because hiding the preview does not depend on the capture phase.
  if (capture.supportsTorch) {
    rows.row(QStringLiteral("torch-control"), capture.torchEnabled ? "flashlight-on"_icon : "flashlight-off"_icon,
             QStringLiteral("Camera light"), capture.torchEnabled ? QStringLiteral("On") : QStringLiteral("Off"),
             active, [station] { station->toggleTorch(); });
  }
  rows.row(QStringLiteral("local-preview-control"),
           station->previewVisible() ? "visibility"_icon : "visibility-off"_icon, QStringLiteral("Local preview"),
           station->previewVisible() ? QStringLiteral("Visible") : QStringLiteral("Hidden"), true,
           [station] { station->togglePreview(); });
}

void CameraStationControls::buildBackground(StationRowBuilder &rows) {
  CameraStationFlows *flows = &station_->flows();
  const AndroidCameraBackgroundServiceState &background = station_->backgroundService().state();
  if (background.phase == AndroidCameraBackgroundServicePhase::unsupported) return;
  const bool active = station_->capture().state().phase == CameraCapturePhase::active;
  const bool busy = background.phase == AndroidCameraBackgroundServicePhase::starting ||
                    background.phase == AndroidCameraBackgroundServicePhase::stopping;
  // The switch position comes from the flows' setting, while the text beneath comes from the
  // service's phase, so the two can differ for a moment while the service starts or stops. The
  // toggle is locked in both directions during that time and whenever capture is not active.
  rows.toggle(QStringLiteral("android-background-camera-mode"), QStringLiteral("Keep Camera Mode running"),
              backgroundStatus(background), QString(), flows->backgroundModeEnabled(), active && !busy,
              [flows](bool on) { flows->setBackgroundModeEnabled(on); });
  rows.text(
      QStringLiteral("Android only. Requires a persistent Camera Mode notification. Notification Stop, task "
                     "removal, Privacy Paused, or service loss releases capture."));
}

void CameraStationControls::buildRollingHistory(StationRowBuilder &rows) {
  CameraStationFlows *flows = &station_->flows();
  const bool active = station_->capture().state().phase == CameraCapturePhase::active;
  const CameraContinuousRecordingState &rolling = station_->continuousRecording().state();
  const bool rollingError = rolling.phase == CameraContinuousRecordingPhase::error;
  // Rolling history that is on can be switched off whenever it is available, even with the camera
  // paused. Switching it on also needs active capture, no recorder being prepared and no recording
  // mode change under way.
  bool rollingEnabled = rolling.available;
  if (rollingEnabled && !rolling.enabled) {
    rollingEnabled =
        rolling.phase != CameraContinuousRecordingPhase::preparing && !flows->recordingModeChangeInProgress() && active;
  }
  const QString status = rollingStatus(rolling);
  rows.toggle(
      QStringLiteral("continuous-recording-toggle"),
      rollingError ? QStringLiteral("Rolling history — stopped") : QStringLiteral("Rolling history"), status,
      QStringLiteral("continuous-recording-status"), rolling.enabled, rollingEnabled,
      [flows](bool on) { flows->setContinuousRecordingEnabled(on); },
      rollingError ? QStringLiteral("Rolling history stopped. ") + status : QString(),
      // An error mark when stopped and a record dot while recording, both red; a video collection otherwise.
      rollingError ? std::pair("error"_icon, QColor(0xFF, 0x66, 0x75))
      : rolling.phase == CameraContinuousRecordingPhase::recording
          ? std::pair("record"_icon, QColor(0xFF, 0x66, 0x75))
          : std::pair("video-collection"_icon, QColor(0x78, 0xA6, 0xFF)));
  const int minutes = continuousRecordingWindowMinutes(rolling.window);
  // Converts bytes to whole GiB with 64-bit integer division, which rounds down: 5 × 2^30 bytes
  // give 5, and so would five and a half GiB.
  const auto gib = continuousRecordingWindowMaximumTotalBytes(rolling.window) / (std::int64_t{1} << 30);
  rows.keyedText(
      QStringLiteral("continuous-recording-disclosure"),
      rolling.available
          ? QStringLiteral("Off by default and session-only. Saves encrypted video-only segments of up to 30 seconds "
                           "under the selected %1-minute capacity, with an independent %2 GiB ceiling. It may "
                           "permanently remove only older rolling segments from this camera. Rotation can contain "
                           "gaps; hiding the app or Privacy Pause discards the current segment and may resume within "
                           "this session, while lens/microphone source replacement disables Rolling history and "
                           "requires fresh consent.")
                .arg(minutes)
                .arg(gib)
          : QStringLiteral("Rolling history is unavailable on this platform because its native WebRTC recorder cannot "
                           "safely finalize local video segments."));
  if (rollingError) {
    // Offered only in the error phase, and held back during a mode change so that a retry cannot
    // overlap with a switch between rolling history and event clips.
    rows.button(QStringLiteral("continuous-recording-retry"), QStringLiteral("Retry rolling history"),
                ButtonKind::outlined, active && !flows->recordingModeChangeInProgress(),
                [flows] { flows->retryContinuousRecording(); });
  }
}

void CameraStationControls::buildMotion(StationRowBuilder &rows) {
  CameraStationController *station = station_;
  const CameraMotionDetectionState &motion = station->motion().state();
  const auto &settings = station->motionSettings().state();
  // Switching motion on needs confirmed preferences to be present. Until then the toggle works
  // only for switching off.
  const bool profileForLens = settings.confirmedPreferences.has_value();
  // Motion that is already enabled can be switched off at any time, even while starting or while
  // its settings are busy. Switching on waits until the settings are idle and no start is running.
  const bool motionSwitchEnabled =
      motion.enabled || (profileForLens && !settings.isBusy() && motion.phase != CameraMotionPhase::starting);
  rows.toggle(QStringLiteral("motion-detection-toggle"), QStringLiteral("On-device motion"), motionStatus(motion),
              QStringLiteral("motion-detection-status"), motion.enabled, motionSwitchEnabled,
              [station](bool on) { station->setMotionEnabled(on); });
  rows.text(
      QStringLiteral("Off by default. Analysis stays on this camera device and saves only triggered evidence "
                     "to its private library."));
}

// Adds the alert rows, or nothing when this device has no alert controller. buildBottom() calls it
// only while motion is enabled, since alerts arise from motion events.
void CameraStationControls::buildMotionAlerts(StationRowBuilder &rows) {
  CameraStationController *station = station_;
  const CameraMotionAlertController *alerts = station->motionAlerts();
  if (!alerts) return;
  const CameraMotionAlertState &state = alerts->state();
  // Unlike the motion toggle, this one is locked in both directions while enrollment is checked or
  // motion is starting, whatever its current position.
  const bool switchEnabled = state.available && state.phase != CameraMotionAlertPhase::checkingEnrollment &&
                             station->motion().state().phase != CameraMotionPhase::starting;
  rows.toggle(QStringLiteral("foreground-space-alerts-toggle"), QStringLiteral("Send foreground Space alerts"),
              alertStatus(state), QStringLiteral("foreground-space-alerts-status"), state.enabled, switchEnabled,
              [station](bool on) { station->setMotionAlertsEnabled(on); });
  rows.text(QStringLiteral(
      "Off by default for this Camera Mode session. Every alert sends motion time, camera identity, and the SHA-256 "
      "digest of a fresh event key. When encrypted clip sharing successfully prepares this event, that digest binds "
      "the matching clip; otherwise the alert remains unbound and no clip binding is created. It never sends raw "
      "keys, images, clips, local paths, zones, or classifications. Viewers receive it inside Quillfence while "
      "foregrounded."));
  if (state.droppedCount > 0) {
    rows.keyedText(
        QStringLiteral("foreground-space-alerts-dropped"),
        state.droppedCount == 1
            ? QStringLiteral("1 alert was not sent because too many were waiting.")
            : QStringLiteral("%1 alerts were not sent because too many were waiting.").arg(state.droppedCount),
        kControlsAmber, true);
  }
  // An error alone is not enough: when alerts are still available, a failed send shows only in the
  // status text. The recheck is for an error that has left alerts unavailable.
  if (state.phase == CameraMotionAlertPhase::error && !state.available) {
    rows.button(QStringLiteral("motion-alert-enrollment-retry"), QStringLiteral("Recheck camera enrollment"),
                ButtonKind::outlined, true, [station] { station->retryMotionAlerts(); });
  }
}

QString encryptedMotionClipShareStatus(const CameraEncryptedMotionClipShareState &state) {
  using Phase = CameraEncryptedMotionClipSharePhase;
  // A message set by the share controller replaces the phase text in every phase, including ready
  // and disabled.
  if (state.statusMessage) return *state.statusMessage;
  switch (state.phase) {
    case Phase::unavailable:
      return QStringLiteral(
          "Encrypted sharing needs an enrolled camera and a current non-empty authorized recipient set.");
    case Phase::checking: return QStringLiteral("Checking enrollment and authorized recipients…");
    case Phase::disabled:
      // In the disabled phase the text tells whether the toggle can be used now or which other
      // features have to be on first, matching the canEnable() test behind the toggle.
      return state.canEnable()
                 ? QStringLiteral("Off · applies only to newly committed clips")
                 : QStringLiteral(
                       "Enable motion detection, 10–30 second event clips, and foreground Space alerts first.");
    case Phase::ready: return QStringLiteral("On · waiting for a newly committed local clip and matching alert");
    case Phase::uploading:
      // The clip being uploaded is counted on top of the waiting ones. With pendingUploadCount 0
      // the text says "1 new clip", with 2 it says "3 new clips", which is why the singular is
      // chosen at 0 rather than 1.
      return QStringLiteral("Encrypting and sharing %1 new %2…")
          .arg(state.pendingUploadCount + 1)
          .arg(state.pendingUploadCount == 0 ? QStringLiteral("clip") : QStringLiteral("clips"));
    case Phase::failure: return QStringLiteral("Cloud sharing failed. The encrypted local clip is still saved.");
  }
  return QString();
}

// Adds the sharing rows in a section widget of their own, so the group carries one accessible
// name. Nothing is added when this device cannot share clips.
void CameraStationControls::buildClipSharing(QVBoxLayout *column) {
  using Phase = CameraEncryptedMotionClipSharePhase;
  CameraStationController *station = station_;
  const CameraEncryptedMotionClipShareController *sharing = station->clipSharing();
  if (!sharing) return;
  const CameraEncryptedMotionClipShareState &state = sharing->state();
  auto *section = new QWidget;
  section->setObjectName(QStringLiteral("encrypted-motion-clip-sharing-section"));
  section->setAccessibleName(QStringLiteral("Encrypted motion clip sharing"));
  auto *inner = new QVBoxLayout(section);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(8);
  // The section is created without a parent; adding it to the column makes the bottom container
  // its owner, so it is deleted with that container at the next render.
  column->addWidget(section);
  StationRowBuilder rows(inner, this);
  // Sharing that is on can be switched off even during a check or an upload. Switching it on needs
  // canEnable() and neither of those running.
  const bool switchEnabled =
      state.enabled || (state.canEnable() && state.phase != Phase::checking && state.phase != Phase::uploading);
  rows.toggle(QStringLiteral("encrypted-motion-clip-sharing-toggle"), QStringLiteral("Share encrypted motion clips"),
              encryptedMotionClipShareStatus(state), QStringLiteral("encrypted-motion-clip-sharing-status"),
              state.enabled, switchEnabled, [station](bool on) { station->setClipSharingEnabled(on); });
  rows.text(QStringLiteral(
      "Off by default. Requires motion detection, 10–30 second motion-extended clips, and foreground Space alerts. "
      "New local MP4s stay encrypted on this camera device; a separately encrypted stream lets the server store "
      "ciphertext only. Authorized devices may decrypt for playback, and downloaded plaintext cannot be recalled. No "
      "backfill, continuous recording, or cloud-retention guarantee."));
  const int confirmed = state.confirmedRecoverableUploadCount;
  // The rows appear whenever confirmed uploads wait, whether or not sharing is on. The count
  // decides that they are shown, and canRecoverConfirmedUpload() decides separately whether the
  // button can be pressed now.
  if (confirmed > 0) {
    rows.keyedText(QStringLiteral("recover-confirmed-encrypted-motion-upload-disclosure"),
                   QStringLiteral("Asset creation is already confirmed. Recovery may finish only that exact prior "
                                  "sealed share. It does not turn on sharing, create a new cloud asset, or backfill "
                                  "another clip."));
    rows.button(
        QStringLiteral("recover-confirmed-encrypted-motion-upload"),
        QStringLiteral("Resolve %1 server-started %2")
            .arg(confirmed)
            .arg(confirmed == 1 ? QStringLiteral("upload") : QStringLiteral("uploads")),
        ButtonKind::outlined, state.canRecoverConfirmedUpload(), [station] { station->recoverConfirmedClipUploads(); },
        std::nullopt, false, "cloud-sync"_icon);
  }
  // An unreadable journal takes precedence over the note about an earlier repair, so a journal
  // that becomes unreadable again offers the repair and not the success text. The button waits
  // while a check or upload is running.
  if (state.uploadJournalUnreadable) {
    rows.keyedText(QStringLiteral("repair-encrypted-motion-upload-journal-disclosure"),
                   QStringLiteral("Quillfence will not erase sealed pending uploads automatically. Repair keeps every "
                                  "pending upload that still verifies and removes only the unreadable records; their "
                                  "local clips stay saved on this camera but are not shared."),
                   kControlsAmber, true);
    rows.button(QStringLiteral("repair-encrypted-motion-upload-journal"),
                QStringLiteral("Repair sealed upload journal"), ButtonKind::outlined,
                state.phase != Phase::checking && state.phase != Phase::uploading,
                [station] { station->repairClipSharingJournal(); });
  } else if (state.uploadJournalRepaired) {
    rows.keyedText(QStringLiteral("encrypted-motion-upload-journal-repaired"),
                   QStringLiteral("Unreadable sealed upload records were removed. Pending uploads that still verified "
                                  "were kept; every local encrypted clip stays saved on this camera."));
  }
  // Both branches use the same object name for what is one button in two states. While checking it
  // is disabled, so its empty action is never run by a click; the remaining phases show no such
  // button.
  if (state.phase == Phase::checking) {
    rows.button(
        QStringLiteral("retry-encrypted-motion-clip-sharing"), QStringLiteral("Checking encrypted sharing…"),
        ButtonKind::outlined, false, [] {}, std::nullopt, true, "refresh"_icon);
  } else if (state.phase == Phase::unavailable) {
    rows.button(
        QStringLiteral("retry-encrypted-motion-clip-sharing"), QStringLiteral("Recheck encrypted sharing"),
        ButtonKind::outlined, true, [station] { station->retryClipSharing(); }, std::nullopt, false, "refresh"_icon);
  }
}

// Fills the container below the motion settings. Event clips, alerts and clip sharing appear only
// while motion is enabled, in the order in which sharing depends on them; the sound and viewer
// parts follow whatever the motion state is.
void CameraStationControls::buildBottom(QVBoxLayout *column) {
  CameraStationController *station = station_;
  const CameraCaptureState &capture = station->capture().state();
  const bool active = capture.phase == CameraCapturePhase::active;
  const CameraMotionDetectionState &motion = station->motion().state();
  CameraStationFlows *flows = &station->flows();
  StationRowBuilder rows(column, this);

  if (motion.enabled) {
    const CameraMotionEventClipState &clips = station->motionClips().state();
    // Enabled clips can be switched off with the camera inactive, but switching them on needs
    // active capture. Both directions wait while the recorder is being prepared or a recording
    // mode change is running, because clips and rolling history share one recorder.
    const bool clipsEnabled = clips.available && clips.phase != CameraMotionEventClipPhase::preparing &&
                              !flows->recordingModeChangeInProgress() && (clips.enabled || active);
    rows.toggle(QStringLiteral("motion-event-clips-toggle"), QStringLiteral("10–30 second event clips"),
                clipStatus(clips), QStringLiteral("motion-event-clips-status"), clips.enabled, clipsEnabled,
                [flows](bool on) { flows->setMotionClipsEnabled(on); });
    rows.text(QStringLiteral(
        "Off by default. Starts video-only after a durable motion event for 10 seconds; confirmed continued motion "
        "may extend the same clip up to 30 seconds while Camera Mode stays active. Enabling event clips stops Rolling "
        "history because both need the same native recorder; an unfinished rolling segment is stopped and will not "
        "be saved. No audio, pre-roll, background, or continuous-recording claim for this event clip."));
    if (clips.phase == CameraMotionEventClipPhase::error) {
      rows.button(QStringLiteral("motion-event-clips-retry"), QStringLiteral("Retry event clips"), ButtonKind::outlined,
                  active && !flows->recordingModeChangeInProgress(), [flows] { flows->retryMotionClips(); });
    }
  }
  if (motion.enabled) {
    buildMotionAlerts(rows);
    buildClipSharing(column);
  }
  // Tested apart from motion.enabled, so the retry is offered for a motion error even when the
  // enabled flag is off and the rows above are absent.
  if (motion.phase == CameraMotionPhase::error) {
    rows.button(QStringLiteral("motion-detection-retry"), QStringLiteral("Retry motion detection"),
                ButtonKind::outlined, true, [station] { station->retryMotion(); });
  }
  buildSound(column);
  buildSpaceViewers(column);
  buildViewers(column);
}

}  // namespace qf
