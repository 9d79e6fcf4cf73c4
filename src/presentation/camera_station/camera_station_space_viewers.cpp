// The Space viewers block of the station controls: the account live runtime's phase, its viewers and
// video cap, the presence warning and the actions to wait, stop, retry or cancel a saved recovery.
#include "media/capture/camera_capture_controller.h"
#include "media/station/durable_camera_live_runtime.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_controls.h"
#include "presentation/camera_station/camera_station_flows.h"
#include "presentation/camera_station/camera_station_rows.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qf {

namespace {

// Red marks a status the user has to act on (recovery, error, ended authority), amber the milder
// warnings beside it (unanswered claim, presence, unavailable video), and grey ordinary status
// text.
const QColor kAttentionRed(0xFF, 0x66, 0x75);
const QColor kQuietGrey(0xAF, 0xBA, 0xC9);
const QColor kAmber(0xF4, 0xB8, 0x60);

// Zero takes the plural: 0 viewers, 1 viewer, 2 viewers.
QString viewerWord(int count) { return count == 1 ? QStringLiteral("viewer") : QStringLiteral("viewers"); }

// The phase selects the sentence, and the active count (a) and connected count (c) fill it in.
// There is no default case, so a compiler with switch warnings on can point out a phase that has
// no sentence; the empty string at the end is the answer for such a value.
QString spaceViewersStatus(const DurableCameraLiveState &state) {
  const int a = state.activeViewerCount;
  const int c = state.connectedViewerCount;
  switch (state.phase) {
    case DurableCameraLivePhase::inactive:
      return QStringLiteral("Start Camera Mode and open the privacy shutter first.");
    case DurableCameraLivePhase::checkingEnrollment:
      return QStringLiteral("Checking this installation\u2019s durable camera enrollment\u2026");
    case DurableCameraLivePhase::notEnrolled:
      return QStringLiteral("Enroll this installation from Account and Space before waiting for Space viewers.");
    case DurableCameraLivePhase::ready:
      return QStringLiteral("Ready. Waiting starts only after you choose the action below.");
    case DurableCameraLivePhase::claiming: return QStringLiteral("Checking once for an authorized Space viewer\u2026");
    case DurableCameraLivePhase::waitingForViewer:
      return QStringLiteral("Waiting for authorized Space viewers \u00b7 checking about every 25 seconds.");
    case DurableCameraLivePhase::connecting:
      return a == 1 ? QStringLiteral("Authenticating one Space viewer session\u2026")
                    : QStringLiteral("Authenticating %1 independent Space viewer sessions\u2026").arg(a);
    case DurableCameraLivePhase::live:
      // The noun follows the second number, the active count: 1 connected out of 3 active reads "1
      // of 3 authorized viewers connected". The chained arg() calls fill %1, %2 and %3 in that
      // order, so swapping them would swap the counts.
      return QStringLiteral("%1 of %2 authorized %3 connected \u00b7 up to four total.")
          .arg(c)
          .arg(a)
          .arg(viewerWord(a));
    case DurableCameraLivePhase::cancellingRecovery:
      // The runtime's own message wins; the fixed text is used only when the state carries none.
      return state.message.value_or(QString::fromUtf8(durable_camera_text::kCancelling));
    case DurableCameraLivePhase::authorityEnded:
      return state.message.value_or(QString::fromUtf8(durable_camera_text::kAuthorityEnded));
    case DurableCameraLivePhase::recoveryRequired:
    case DurableCameraLivePhase::error:
      // With viewers still active the sentence adds how many stay connected, so that an error is
      // not read as the end of every session. The test uses the active count but the number shown
      // is the connected one: 3 active with 2 connected gives "2 viewers remain connected; new
      // claims are paused."
      if (a > 0) {
        const QString remaining = c == 1 ? QStringLiteral("1 viewer remains connected")
                                         : QStringLiteral("%1 viewers remain connected").arg(c);
        return state.message.value_or(QStringLiteral("A new viewer recovery needs attention.")) + QStringLiteral(" ") +
               remaining + QStringLiteral("; new claims are paused.");
      }
      return state.message.value_or(QStringLiteral("Durable viewer waiting needs attention."));
  }
  return {};
}

// Inactive and unavailable share one text; the caller tells them apart by colour, turning the line
// amber only for unavailable.
QString videoLine(DurableCameraVideoQualityPhase phase) {
  switch (phase) {
    case DurableCameraVideoQualityPhase::full: return QStringLiteral("Auto video \u00b7 Full");
    case DurableCameraVideoQualityPhase::balanced: return QStringLiteral("Auto video \u00b7 Balanced");
    case DurableCameraVideoQualityPhase::saver: return QStringLiteral("Auto video \u00b7 Saver");
    case DurableCameraVideoQualityPhase::adapting: return QStringLiteral("Auto video \u00b7 Adapting");
    case DurableCameraVideoQualityPhase::inactive:
    case DurableCameraVideoQualityPhase::unavailable: return QStringLiteral("Auto video \u00b7 Unavailable");
  }
  return {};
}

}  // namespace

// Appends the block's rows to the column from the runtime's current state. Nothing here updates a
// row afterwards, so a changed state needs a new build. The button handlers capture the station or
// flows pointer and not the state reference, which is read only while building; both objects have
// to outlive the buttons.
void CameraStationControls::buildSpaceViewers(QVBoxLayout *column) {
  CameraStationController *station = station_;
  DurableCameraLiveRuntime *runtime = station->durableLive();
  // Without a runtime the whole block is left out, title included, rather than shown disabled.
  if (!runtime) return;
  const DurableCameraLiveState &state = runtime->state();
  // Ended and attention both colour the status red but lead to different actions: attention offers
  // a retry, while ended has none and offers to remove the enrollment when the flows allow it.
  const bool ended = state.phase == DurableCameraLivePhase::authorityEnded;
  const bool attention =
      state.phase == DurableCameraLivePhase::recoveryRequired || state.phase == DurableCameraLivePhase::error;
  StationRowBuilder rows(column, this);
  // An hourglass beside the title while the runtime checks, claims, connects or cancels.
  const bool working =
      state.phase == DurableCameraLivePhase::checkingEnrollment || state.phase == DurableCameraLivePhase::claiming ||
      state.phase == DurableCameraLivePhase::connecting || state.phase == DurableCameraLivePhase::cancellingRecovery;
  if (working) {
    rows.titleWithIcon(QStringLiteral("Space viewers"), QStringLiteral("space-viewers-busy-icon"), "hourglass"_icon,
                       kQuietGrey);
  } else {
    rows.title(QStringLiteral("Space viewers"));
  }
  rows.keyedText(QStringLiteral("durable-camera-live-status"), spaceViewersStatus(state),
                 attention || ended ? kAttentionRed : kQuietGrey, true);
  const int active = state.activeViewerCount;
  // The cap describes video sent to viewers, so the line is left out while none is active.
  if (active > 0) {
    const bool unavailable = state.videoQualityPhase == DurableCameraVideoQualityPhase::unavailable;
    const QString line = videoLine(state.videoQualityPhase);
    QLabel *quality = rows.keyedText(QStringLiteral("durable-camera-video-quality"), line,
                                     unavailable ? std::optional<QColor>(kAmber) : std::nullopt);
    // Spoken with what the line means, so that nobody hears it as the resolution achieved.
    quality->setAccessibleName(
        line + QStringLiteral(". This is a verified policy cap, not a claim about achieved resolution or bitrate."));
  }
  // A claim the control plane left unanswered: waiting goes on and repeats it at the next check.
  const bool checking =
      state.phase == DurableCameraLivePhase::waitingForViewer || state.phase == DurableCameraLivePhase::claiming;
  // The status sentence ignores state.message in these two phases, so the message gets a row of
  // its own. Phases such as error already put it in the status sentence and would show it twice.
  if (checking && state.message) {
    rows.keyedText(QStringLiteral("durable-camera-claim-warning"), *state.message, kAmber, true);
  }
  // Presence has its own phase, so this warning can stand under a live status as well as a waiting
  // one.
  if (state.presencePhase == DurableCameraPresencePhase::error && state.presenceMessage) {
    rows.keyedText(QStringLiteral("durable-camera-presence-warning"), *state.presenceMessage, kAmber, true);
  }
  if (attention) {
    rows.button(QStringLiteral("retry-durable-camera-live"), QStringLiteral("Retry safely"), ButtonKind::filled, true,
                [station] { station->retryDurableLive(); });
    // Retry is offered in both attention phases, but cancelling only while a saved recovery is
    // retained.
    if (state.recoveryRetained) {
      rows.button(QStringLiteral("abandon-durable-camera-recovery"), QStringLiteral("Cancel saved recovery"),
                  ButtonKind::outlined, true, [station] { station->abandonDurableRecovery(); });
    }
  }
  CameraStationFlows *flows = &station->flows();
  if (ended && flows->canClearEndedCameraEnrollment()) {
    // The one way on: nothing can be served until the enrollment the server refuses is cleared.
    const bool clearing = flows->clearingEndedCameraEnrollment();
    // A build made while the removal runs keeps the button in place, relabelled and disabled, so
    // that a second click cannot start it again.
    rows.button(
        QStringLiteral("clear-ended-camera-enrollment"),
        clearing ? QStringLiteral("Removing Space enrollment\u2026") : QStringLiteral("Remove Space enrollment"),
        ButtonKind::filled, !clearing, [flows] { flows->clearEndedCameraEnrollment(); }, std::nullopt, clearing);
  }
  // Active viewers count here whatever the phase, so the stop button can stand beside the retry:
  // recoveryRequired with 2 active viewers shows both "Retry safely" and "End all 2 viewers and
  // stop waiting".
  const bool waitingOrServing = state.phase == DurableCameraLivePhase::claiming ||
                                state.phase == DurableCameraLivePhase::waitingForViewer || active > 0;
  // While a recovery is being cancelled neither the stop nor the wait button is built, so waiting
  // cannot be changed from here until the phase moves on.
  if (state.phase != DurableCameraLivePhase::cancellingRecovery && waitingOrServing) {
    const QString text = active == 0   ? QStringLiteral("Stop waiting for viewers")
                         : active == 1 ? QStringLiteral("End viewer and stop waiting")
                                       : QStringLiteral("End all %1 viewers and stop waiting").arg(active);
    rows.button(QStringLiteral("stop-waiting-for-space-viewers"), text, ButtonKind::outlined, true,
                [station] { station->stopDurableWaiting(); });
  } else if (!attention && !ended && state.phase != DurableCameraLivePhase::cancellingRecovery) {
    // In the phases left over the wait button is visible, but usable only when the runtime is
    // ready and capture is active. With notEnrolled, for example, it is disabled under the
    // sentence that says to enroll first.
    const bool canStart = station->capture().state().phase == CameraCapturePhase::active;
    rows.button(QStringLiteral("wait-for-space-viewers"), QStringLiteral("Wait for Space viewers"), ButtonKind::filled,
                canStart && state.phase == DurableCameraLivePhase::ready,
                [station] { station->startDurableWaiting(); });
  }
  // The limit of four viewers is also written into the live status sentence above; the two texts
  // have to agree.
  rows.text(QStringLiteral(
      "The camera checks only while this screen is active and capture is running. While waiting, authenticated "
      "readiness plus coarse power and network type are shared with Space owners; Quillfence sends no network name, "
      "address, signal strength, device identifier, media, or health history. Up to four viewers share this capture; "
      "server priority and automatic per-peer video stay within verified caps, while talk and camera control each "
      "remain exclusive to one authorized viewer. Privacy Pause, app lifecycle suspension, or Stop ends waiting and "
      "every current session."));
}

}  // namespace qf
