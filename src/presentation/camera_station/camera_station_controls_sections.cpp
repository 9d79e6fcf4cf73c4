// The lower sections of the station controls: sound snapshots, the protected viewers status, and
// the pairing, enrollment and stop buttons.
#include "media/capture/camera_capture_controller.h"
#include "media/live/live_peer_state.h"
#include "media/sound/camera_sound_detection_controller.h"
#include "media/station/durable_camera_live_runtime.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_controls.h"
#include "presentation/camera_station/camera_station_flows.h"
#include "presentation/camera_station/camera_station_rows.h"
#include "presentation/common/status_pill.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace qf {

namespace {

// Kept as a plain QRgb so it can be a compile-time constant; livePillFor wraps it in a QColor
// where the pill needs one.
constexpr QRgb kViewersBlue = qRgb(0x78, 0xA6, 0xFF);

// Only the disabled phase looks at microphoneOn, because that is where the user must be told what
// to turn on first. The other phases already name what they wait for. In the active phase a count
// of 0 gets its own sentence, while 3 gives "Active · 3 saved this session".
QString soundStatus(const CameraSoundDetectionState &state, bool microphoneOn) {
  switch (state.phase) {
    case CameraSoundPhase::disabled:
      return microphoneOn ? QStringLiteral("Off")
                          : QStringLiteral("Off · turn on the Camera Mode microphone to enable");
    case CameraSoundPhase::waitingForCamera: return QStringLiteral("Waiting for active camera");
    case CameraSoundPhase::waitingForMicrophone: return QStringLiteral("Waiting for the Camera Mode microphone");
    case CameraSoundPhase::starting: return QStringLiteral("Starting local sound analysis…");
    case CameraSoundPhase::active:
      return state.committedEventCount > 0
                 ? QStringLiteral("Active · %1 saved this session").arg(state.committedEventCount)
                 : QStringLiteral("Active · no sound snapshots this session");
    case CameraSoundPhase::error:
      // The detector's own message wins; the general sentence stands in when the error phase
      // carries none.
      return state.errorMessage.value_or(QStringLiteral("Local sound detection needs attention"));
  }
  // The switch has no default case, so a phase value outside the listed ones ends here with an
  // empty status.
  return {};
}

// These keys become the object names of the chips, so they must stay fixed and distinct; the
// visible text comes from cameraSoundSensitivityLabel instead.
QString sensitivityKey(CameraSoundSensitivity sensitivity) {
  switch (sensitivity) {
    case CameraSoundSensitivity::loudSounds: return QStringLiteral("sound-sensitivity-loudSounds");
    case CameraSoundSensitivity::balanced: return QStringLiteral("sound-sensitivity-balanced");
    case CameraSoundSensitivity::quieterSounds: return QStringLiteral("sound-sensitivity-quieterSounds");
  }
  return {};
}

// An open flow outranks the availability: even an enrolled camera reads "Opening protected setup…"
// until the flow closes. buildViewers disables the button in that case too, so text and state
// agree.
QString enrollmentButtonText(CameraEnrollmentAvailability availability, bool flowOpen) {
  if (flowOpen) return QStringLiteral("Opening protected setup…");
  switch (availability) {
    case CameraEnrollmentAvailability::enrolled: return QStringLiteral("Camera already enrolled");
    case CameraEnrollmentAvailability::checking: return QStringLiteral("Checking camera enrollment…");
    case CameraEnrollmentAvailability::unavailable: return QStringLiteral("Camera enrollment unavailable");
    case CameraEnrollmentAvailability::available: return QStringLiteral("Add this camera to a Space");
  }
  return {};
}

// The icon is optional: the live and error pills go without one, while the recovery, retrying and
// standby pills carry one.
struct LivePill {
  QString label;
  QColor tone;
  std::optional<IconName> icon;
};

// An absent publisher and an idle one are different answers: without a publisher the line says no
// viewer is connected, while an idle one is ready to publish.
QString publisherStatusText(const std::optional<LivePeerState> &publisher) {
  if (!publisher) return QStringLiteral("No viewer connected");
  switch (publisher->phase) {
    case LivePeerPhase::idle: return QStringLiteral("Ready to publish");
    case LivePeerPhase::preparing: return QStringLiteral("Waiting for the paired viewer");
    case LivePeerPhase::waitingForPeer: return QStringLiteral("Waiting for a viewer offer");
    case LivePeerPhase::negotiating: return QStringLiteral("Negotiating protected media");
    case LivePeerPhase::connecting: return QStringLiteral("Establishing peer media");
    case LivePeerPhase::connected: return QStringLiteral("Viewer connected");
    case LivePeerPhase::reconnecting: return QStringLiteral("Reconnecting signaling");
    case LivePeerPhase::ended: return QStringLiteral("Live session ended");
    case LivePeerPhase::error: return publisher->errorMessage.value_or(QStringLiteral("Live session failed"));
  }
  return {};
}

// A retained Space recovery comes first, then connected Space viewers, then the paired publisher.
LivePill livePillFor(const std::optional<LivePeerState> &publisher, const DurableCameraLiveState *space) {
  // The recovery test must stay ahead of the viewer count. With a saved recovery and 2 connected
  // viewers the pill still reads "Recovery", matching the paused claims in protectedViewersStatus.
  if (space && space->recoveryRetained) return {QStringLiteral("Recovery"), QColor(0xF4, 0xB8, 0x60), "warning"_icon};
  if (space && space->connectedViewerCount > 0)
    return {QStringLiteral("%1 live").arg(space->connectedViewerCount), QColor(0x5F, 0xE0, 0xC0), std::nullopt};
  // A missing publisher counts as idle, so it ends in the default case as "Standby". The phases
  // before a connection and the ended phase land there as well; only connected, error and
  // reconnecting stand out.
  const LivePeerPhase phase = publisher ? publisher->phase : LivePeerPhase::idle;
  switch (phase) {
    case LivePeerPhase::connected: return {QStringLiteral("Live"), QColor(0x5F, 0xE0, 0xC0), std::nullopt};
    case LivePeerPhase::error: return {QStringLiteral("Error"), QColor(0xFF, 0x66, 0x75), std::nullopt};
    case LivePeerPhase::reconnecting: return {QStringLiteral("Retrying"), QColor(0xF4, 0xB8, 0x60), "sync"_icon};
    default: return {QStringLiteral("Standby"), QColor(kViewersBlue), "shield"_icon};
  }
}

}  // namespace

QString protectedViewersStatus(const std::optional<LivePeerState> &publisher, const DurableCameraLiveState *space) {
  // Viewers that are active but not yet connected are enough to let the Space speak here, whereas
  // livePillFor asks for a connected one. With 2 active and 0 connected the line reads "0 of 2
  // viewers connected" and the pill follows the publisher.
  if (space && (space->activeViewerCount > 0 || space->recoveryRetained)) {
    const int connected = space->connectedViewerCount;
    // Under a saved recovery the active total is left out and the verb follows the connected
    // count: 1 gives "1 viewer remains connected · new claims paused", 2 gives "2 viewers remain
    // connected · new claims paused".
    if (space->recoveryRetained) {
      if (connected == 0) return QStringLiteral("New Space viewer claims paused for saved recovery");
      return QStringLiteral("%1 %2 connected · new claims paused")
          .arg(connected)
          .arg(connected == 1 ? QStringLiteral("viewer remains") : QStringLiteral("viewers remain"));
    }
    // The noun follows the active total, not the connected count, so 1 connected of 3 active reads
    // "1 of 3 viewers connected" and 1 of 1 reads "1 of 1 viewer connected".
    const int active = space->activeViewerCount;
    return QStringLiteral("%1 of %2 %3 connected")
        .arg(connected)
        .arg(active)
        .arg(active == 1 ? QStringLiteral("viewer") : QStringLiteral("viewers"));
  }
  return publisherStatusText(publisher);
}

void CameraStationControls::buildSound(QVBoxLayout *column) {
  // The row callbacks capture this local pointer and not the controls, so they depend only on the
  // station, which must outlive the rows.
  CameraStationController *station = station_;
  const CameraCaptureState &capture = station->capture().state();
  const CameraSoundDetectionState &sound = station->sound().state();
  const bool microphoneOn = capture.audioActive();
  StationRowBuilder rows(column, this);
  // Sound detection on this desktop build is always supported: the engine reads the capture's own track.
  const bool switchEnabled = sound.enabled || (sound.phase != CameraSoundPhase::starting && microphoneOn);
  // Detection that is on can be switched off in every phase, even after the microphone has gone.
  // Switching it on needs an active microphone and a phase other than starting.
  rows.toggle(QStringLiteral("sound-detection-toggle"), QStringLiteral("On-device sound snapshots"),
              soundStatus(sound, microphoneOn), QStringLiteral("sound-detection-status"), sound.enabled, switchEnabled,
              [station](bool on) { station->setSoundEnabled(on); });
  rows.text(QStringLiteral(
      "Off by default for this Camera Mode session. Uses relative level aggregates from the existing microphone and "
      "saves one private camera snapshot after a sound threshold. Sound detection does not record or send audio, "
      "level data, waveforms, or classifications over the network, and levels are not calibrated dB. Motion clips, "
      "Space alerts, and encrypted sharing remain motion-only. Detection pauses for Retry if levels stop, local saves "
      "repeatedly fail, or this session reaches 60 snapshots or 128 MiB of evidence."));
  if (sound.enabled) {
    rows.title(QStringLiteral("Relative trigger sensitivity"));
    const CameraSoundSensitivity presets[] = {CameraSoundSensitivity::loudSounds, CameraSoundSensitivity::balanced,
                                              CameraSoundSensitivity::quieterSounds};
    std::vector<std::pair<QString, QString>> chips;
    // Stays -1, meaning no chip is marked, if the current sensitivity matches none of the presets.
    int selected = -1;
    for (const auto preset : presets) {
      // The size is read before the chip is added, so it equals the position the chip is about to
      // take: for balanced one chip is already in the list, giving 1.
      if (preset == sound.sensitivity) selected = static_cast<int>(chips.size());
      chips.emplace_back(sensitivityKey(preset), cameraSoundSensitivityLabel(preset));
    }
    rows.chips(QStringLiteral("sound-sensitivity-options"), chips, selected, sound.phase != CameraSoundPhase::starting,
               [station](int index) {
                 // The chip index is turned back into a sensitivity here, so this order must match
                 // the presets array above; if only one of them changes, a tap sets a different
                 // sensitivity from the one shown. The array is static because the callback runs
                 // after this function and its locals are gone.
                 static const CameraSoundSensitivity order[] = {CameraSoundSensitivity::loudSounds,
                                                                CameraSoundSensitivity::balanced,
                                                                CameraSoundSensitivity::quieterSounds};
                 station->setSoundSensitivity(order[index]);
               });
  }
  if (sound.phase == CameraSoundPhase::error) {
    // Retry appears only in the error phase and can be pressed only with the microphone on, the
    // input the detection needs.
    rows.button(QStringLiteral("sound-detection-retry"), QStringLiteral("Retry sound detection"), ButtonKind::outlined,
                microphoneOn, [station] { station->retrySound(); });
  }
}

// The publisher state is read once and shared by the status line, the pill and the consent switch,
// so within one render they describe the same moment.
void CameraStationControls::buildViewers(QVBoxLayout *column) {
  CameraStationController *station = station_;
  StationRowBuilder rows(column, this);
  const std::optional<LivePeerState> publisher = station->publisherState();

  // Active Space viewers or a saved Space recovery speak first; otherwise the paired publisher does.
  auto *header = new QWidget;
  auto *line = new QHBoxLayout(header);
  line->setContentsMargins(0, 8, 0, 0);
  auto *texts = new QVBoxLayout;
  texts->addWidget(plainTextLabel(QStringLiteral("Protected viewers"), QuillfenceTextStyle::titleMedium));
  DurableCameraLiveRuntime *runtime = station->durableLive();
  // This points into the runtime's own state and is null without a runtime. It is used only during
  // this call; no callback captures it.
  const DurableCameraLiveState *space = runtime ? &runtime->state() : nullptr;
  // The same test opens protectedViewersStatus, and the two must change together: it keeps the
  // ended-link sentence from hiding Space viewers or a saved recovery.
  const bool spaceShown = space && (space->activeViewerCount > 0 || space->recoveryRetained);
  // The ended link counts only while the publisher is in its error phase, so a publisher in
  // another phase keeps its ordinary text.
  const bool linkEnded = station->pairedLinkEnded() && publisher && publisher->phase == LivePeerPhase::error;
  QLabel *status =
      plainTextLabel(linkEnded && !spaceShown ? QStringLiteral("This protected device link is no longer valid. Pair a "
                                                               "viewer again to serve live video.")
                                              : protectedViewersStatus(publisher, space),
                     QuillfenceTextStyle::bodyMedium);
  status->setObjectName(QStringLiteral("camera-live-status"));
  texts->addWidget(status);
  // The stretch gives the texts the spare width, while the pill keeps its own size at the right.
  line->addLayout(texts, 1);
  const LivePill look = livePillFor(publisher, space);
  auto *pill = new StatusPill(look.label, look.tone, look.icon);
  pill->setObjectName(QStringLiteral("camera-live-status-pill"));
  line->addWidget(pill, 0, Qt::AlignVCenter);
  column->addWidget(header);

  const bool captureActive = station->capture().state().phase == CameraCapturePhase::active;
  const bool publisherConnected = publisher && publisher->phase == LivePeerPhase::connected;
  // A connected Space viewer is not enough by itself; control must also be authorized. With 2
  // Space viewers, no authorization and no connected publisher, the switch below stays disabled.
  const bool controlViewerConnected = space && space->connectedViewerCount > 0 && space->cameraControlAuthorized;
  rows.toggle(
      QStringLiteral("remote-camera-control-consent"), QStringLiteral("Allow remote camera controls"),
      QStringLiteral("For the one server-authorized control viewer only: lens, camera light, sensor zoom, and "
                     "a bounded per-viewer video-quality ceiling. Lens changes are unavailable while local "
                     "recording, motion clips, or alerts are enabled. Actual quality may adapt lower. Never "
                     "camera start, microphone, privacy shutter, or snapshots."),
      QString(), station->remoteCameraControlsAllowed(),
      captureActive && station->remoteCameraControlSupported() && (publisherConnected || controlViewerConnected),
      [station](bool on) { station->setRemoteCameraControlsAllowed(on); });

  // An ended link hides the retry, since the status line asks for a new pairing instead. A retry
  // already under way keeps the row visible, disabled and with its progress text.
  if ((station->publisherRetryOffered() && !linkEnded) || station->publisherRetryInProgress()) {
    const bool retrying = station->publisherRetryInProgress();
    rows.button(
        QStringLiteral("camera-live-retry"),
        retrying ? QStringLiteral("Retrying live connection…") : QStringLiteral("Retry live connection"),
        ButtonKind::outlined, !retrying, [station] { station->retryPublisher(); }, std::nullopt, retrying);
  }

  CameraStationFlows *flows = &station->flows();
  // One open flow blocks both enrolling and pairing, so the two cannot be started side by side
  // from these buttons.
  const bool flowOpen = flows->pairingFlowOpen();
  rows.button(QStringLiteral("enroll-camera-in-space-button"),
              enrollmentButtonText(flows->enrollmentAvailability(), flowOpen), ButtonKind::outlined,
              flows->enrollmentAvailability() == CameraEnrollmentAvailability::available && !flowOpen,
              [flows] { flows->enrollInSpace(); });
  rows.button(
      QStringLiteral("pair-viewer-button"),
      flowOpen ? QStringLiteral("Opening pairing…") : QStringLiteral("Pair a viewer"), ButtonKind::outlined,
      !flowOpen && flows->canPairViewer(), [flows] { flows->pairViewer(); }, std::nullopt, flowOpen);
  // The button gets its own copy of the callback, so pressing it does not reach back into this
  // widget.
  std::function<void()> onStop = onStopCameraMode_;
  rows.button(QStringLiteral("stop-camera-button"), QStringLiteral("Stop Camera Mode"), ButtonKind::destructiveOutlined,
              true, [onStop] {
                // Calling an empty std::function throws, so a station built without a stop
                // callback simply does nothing here.
                if (onStop) onStop();
              });
}

}  // namespace qf
