// The Space viewers block of Camera Mode over the real station and a durable live runtime whose
// service calls are scripted: waiting starts and stops from the screen, presence follows, and privacy
// pause takes the camera out of reach. With a viewer watching and with the shutter closed, Camera
// Mode shows every text whole and legible at every window size and text scale.
#include "camera_station_rig.h"

#include "media/capture/camera_capture_controller.h"
#include "media/station/durable_camera_runtime_doubles.h"
#include "media/live/live_peer_state.h"
#include "presentation/camera_station/camera_station_controls.h"
#include "presentation/camera_station/camera_station_flows.h"
#include "presentation/common/status_pill.h"
#include "support/applied_theme.h"
#include "support/scaled_text.h"
#include "support/text_contrast.h"
#include "support/text_fit.h"

#include <QAbstractButton>
#include <QCoroTimer>
#include <QDialog>
#include <QLineEdit>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using namespace std::chrono_literals;

struct ServiceScript {
  std::vector<ControlPlaneCameraPresenceStatus> presence;
  int claims = 0;
  int abandons = 0;
  // Claims the server refuses (a malformed request: nothing a retry mends), or leaves unanswered.
  bool claimsFail = false;
  bool claimsUnanswered = false;
  bool enrolled = true;
  // The server refuses the camera itself: its owner removed it from the Space.
  bool removed = false;
  // The runtime asks the server whether its authority stands when Camera Mode opens, as the
  // application's does; the number of times it asked.
  bool asksAuthority = false;
  int authorityChecks = 0;
};

ControlPlaneApiException cameraRefused() {
  return ControlPlaneApiException("device_not_authorized", 403, false, std::nullopt);
}

QCoro::Task<ControlPlaneDurableCameraLiveClaim> noViewerWaiting(std::shared_ptr<ServiceScript> script) {
  ++script->claims;
  if (script->removed) throw cameraRefused();
  if (script->claimsFail) throw ControlPlaneApiException("invalid_request", 400, false, std::nullopt);
  if (script->claimsUnanswered) throw ControlPlaneApiException::networkError();
  throw testing::noViewerWaiting();
  co_return ControlPlaneDurableCameraLiveClaim(testing::testHandoff({testing::testIdentifier(9)}), {}, {});
}

QCoro::Task<ControlPlaneCameraPresencePublication> publishTo(std::shared_ptr<ServiceScript> script,
                                                             ControlPlaneCameraPresenceStatus status) {
  script->presence.push_back(status);
  if (script->removed) throw cameraRefused();
  co_return testing::testPublication(status == ControlPlaneCameraPresenceStatus::ready
                                         ? ControlPlaneCameraReadiness::ready
                                         : ControlPlaneCameraReadiness::unavailable);
}

CameraStationServices spaceServices(testing::CameraStationRig &rig, std::shared_ptr<ServiceScript> script) {
  CameraStationServices services = rig.services();
  services.createDurableLiveRuntime = [script](LiveLocalMediaStreamProvider stream,
                                               RemoteCameraControlAvailabilityProvider availability,
                                               RemoteCameraControlHandler handler) {
    DurableCameraLiveRuntime::Dependencies deps;
    deps.hasCameraEnrollment = [script]() -> QCoro::Task<bool> { co_return script->enrolled; };
    deps.claimNextSession = [script] { return noViewerWaiting(script); };
    deps.abandonConnectionRecovery = [script]() -> QCoro::Task<> {
      ++script->abandons;
      co_return;
    };
    deps.publishPresence = [script](ControlPlaneCameraPresenceStatus status, std::optional<CameraHealthSnapshot>) {
      return publishTo(script, status);
    };
    if (script->asksAuthority) {
      deps.confirmCameraAuthority = [script]() -> QCoro::Task<> {
        ++script->authorityChecks;
        if (script->removed) throw cameraRefused();
        co_return;
      };
    }
    deps.localMediaStreamProvider = std::move(stream);
    deps.remoteCameraControlAvailabilityProvider = std::move(availability);
    deps.remoteCameraControlHandler = std::move(handler);
    return std::make_unique<DurableCameraLiveRuntime>(std::move(deps));
  };
  return services;
}

TEST(CameraStationSpaceViewersTest, TheProtectedViewersLineSpeaksForActiveSpaceViewersBeforeThePairedPublisher) {
  LivePeerState connected;
  connected.phase = LivePeerPhase::connected;
  const auto space = [](int active, int viewing, bool recovery) {
    DurableCameraLiveState state;
    state.activeViewerCount = active;
    state.connectedViewerCount = viewing;
    state.recoveryRetained = recovery;
    return state;
  };
  const struct {
    std::optional<DurableCameraLiveState> space;
    std::optional<LivePeerState> publisher;
    const char *expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "No viewer connected"},
      {space(0, 0, false), connected, "Viewer connected"},
      {space(1, 0, false), std::nullopt, "0 of 1 viewer connected"},
      {space(3, 2, false), connected, "2 of 3 viewers connected"},
      {space(0, 0, true), connected, "New Space viewer claims paused for saved recovery"},
      {space(1, 1, true), std::nullopt, "1 viewer remains connected · new claims paused"},
      {space(2, 2, true), std::nullopt, "2 viewers remain connected · new claims paused"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(protectedViewersStatus(c.publisher, c.space ? &*c.space : nullptr), QString::fromUtf8(c.expected));
  }
}

// Services whose runtime claims the scripted viewers of `viewers`, each a real live peer the test connects.
CameraStationServices scriptedViewerServices(testing::CameraStationRig &rig, testing::DurableRuntimeRig *viewers) {
  CameraStationServices services = rig.services();
  // As in the application, a paired publisher is there too; remote camera control lives with it. No
  // camera pair is stored here, so it never makes a peer.
  services.createPublisherPeer = [](const PairCredential &, LivePeerControllerOptions) {
    return std::unique_ptr<LivePeerController>();
  };
  services.createDurableLiveRuntime = [viewers](LiveLocalMediaStreamProvider stream,
                                                RemoteCameraControlAvailabilityProvider availability,
                                                RemoteCameraControlHandler handler) {
    DurableCameraLiveRuntime::Dependencies deps;
    deps.hasCameraEnrollment = []() -> QCoro::Task<bool> { co_return true; };
    deps.claimNextSession = [viewers] { return testing::DurableRuntimeRig::claimNext(viewers); };
    deps.abandonConnectionRecovery = []() -> QCoro::Task<> { co_return; };
    deps.publishPresence = [viewers](ControlPlaneCameraPresenceStatus status, std::optional<CameraHealthSnapshot>) {
      return testing::DurableRuntimeRig::publish(viewers, status);
    };
    deps.localMediaStreamProvider = std::move(stream);
    deps.remoteCameraControlAvailabilityProvider = std::move(availability);
    deps.remoteCameraControlHandler = std::move(handler);
    return std::make_unique<DurableCameraLiveRuntime>(std::move(deps));
  };
  return services;
}

// Camera Mode over the scripted `viewers`, shown at `size`, once capture runs and waiting for Space
// viewers may start; none if it does not get there.
CameraStationController *showReadyToWait(testing::CameraStationRig &rig, testing::DurableRuntimeRig &viewers,
                                         QSize size) {
  CameraStationController *station = rig.show(size, scriptedViewerServices(rig, &viewers))->controller();
  const bool ready =
      processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s) &&
      processUntil(
          [&] {
            auto *wait = rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"));
            return wait && wait->isEnabled();
          },
          30s);
  return ready ? station : nullptr;
}

// A connected Space viewer holding camera control counts as a live session on the station's rows, as a
// connected paired viewer does: the viewers line counts it, the microphone is locked and the remote
// controls consent opens.
TEST(CameraStationSpaceViewersTest, AConnectedSpaceViewerLocksTheMicrophoneAndOpensTheControlsConsent) {
  testing::DurableRuntimeRig viewers;
  viewers.replies = {testing::ClaimSpec{testing::testIdentifier(21), LiveViewerPriority::primary, false, true}};
  testing::CameraStationRig rig;
  CameraStationController *station = showReadyToWait(rig, viewers, QSize(1200, 820));
  ASSERT_NE(station, nullptr);
  EXPECT_EQ(rig.text(QStringLiteral("camera-live-status")), QStringLiteral("No viewer connected"));
  EXPECT_NE(rig.text(QStringLiteral("microphone-control-value")), QStringLiteral("Locked during live session"));
  EXPECT_FALSE(rig.named(QStringLiteral("remote-camera-control-consent"))->isEnabled());

  rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"))->click();
  ASSERT_TRUE(processUntil([&] { return viewers.peers.size() == 1; }, 30s));
  ASSERT_TRUE(viewers.connect(viewers.peers.front()));
  ASSERT_TRUE(processUntil([&] { return station->durableLive()->state().connectedViewerCount == 1; }, 30s));
  ASSERT_TRUE(station->durableLive()->state().cameraControlAuthorized);
  EXPECT_TRUE(processUntil([&] {
    return rig.text(QStringLiteral("camera-live-status")) == QStringLiteral("1 of 1 viewer connected");
  })) << rig.text(QStringLiteral("camera-live-status")).toStdString();
  EXPECT_EQ(rig.text(QStringLiteral("microphone-control-value")), QStringLiteral("Locked during live session"));
  EXPECT_FALSE(rig.named(QStringLiteral("microphone-control"))->isEnabled());
  auto *consent = rig.named<QAbstractButton>(QStringLiteral("remote-camera-control-consent"));
  ASSERT_NE(consent, nullptr);
  EXPECT_TRUE(consent->isEnabled());
  // The quality cap is spoken with what it means.
  EXPECT_EQ(rig.named(QStringLiteral("durable-camera-video-quality"))->accessibleName(),
            rig.text(QStringLiteral("durable-camera-video-quality")) +
                QStringLiteral(". This is a verified policy cap, not a claim about achieved resolution or bitrate."));

  // Consent given for the Space viewer holds, and the viewer hears what it may now control.
  const auto offered = [&] {
    const auto sent = viewers.peers.front()->port->sentOf<LiveRemoteControlCapabilitiesMessage>();
    return sent.empty() ? std::set<RemoteCameraControlCommand>{} : sent.back().availableCommands;
  };
  EXPECT_TRUE(offered().empty());
  consent->click();
  EXPECT_TRUE(station->remoteCameraControlsAllowed());
  ASSERT_TRUE(processUntil([&] { return offered().contains(RemoteCameraControlCommand::setVideoQuality); }, 30s));
  ASSERT_TRUE(processUntil([&] {
    auto *shown = rig.named<QAbstractButton>(QStringLiteral("remote-camera-control-consent"));
    return shown && shown->isChecked();
  }));

  // The last viewer who may use it goes: consent is withdrawn by itself.
  viewers.peers.front()->driver->callbacks.onConnectionState(LivePeerTransportState::failed);
  ASSERT_TRUE(processUntil([&] { return station->durableLive()->state().connectedViewerCount == 0; }, 30s));
  EXPECT_FALSE(station->remoteCameraControlsAllowed());
  rig.closeScreen();
}

// What Camera Mode shows at each window size, settled: cut texts, then texts and icons that do not
// stand out from what is drawn behind them.
QStringList unreadableAtEverySize(testing::CameraStationRig &rig, const QString &where) {
  // The narrowest window the application allows, a laptop's and a full-HD one.
  const QSize sizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};
  QStringList findings;
  for (const QSize size : sizes) {
    rig.resize(size);
    QStringList found;
    processUntil(
        [&] {
          found = testing::cutTexts(rig.screen()) + testing::lowContrastTexts(&rig.window());
          return found.isEmpty();
        },
        3s);
    for (const QString &finding : found) {
      findings << QStringLiteral("%1 at %2x%3: %4").arg(where).arg(size.width()).arg(size.height()).arg(finding);
    }
  }
  return findings;
}

class CameraStationTextFitTest : public ::testing::TestWithParam<double> {};

// A Space viewer watching locks the microphone ("Locked during live session"); the closed shutter puts
// "Privacy shutter closed" over the preview. Both read whole and legible in the application's theme.
TEST_P(CameraStationTextFitTest, ViewerWatchingAndShutterClosedShowEveryTextWholeAndLegible) {
  testing::AppliedTheme theme;
  testing::ScaledText text(GetParam());
  testing::DurableRuntimeRig viewers;
  viewers.replies = {testing::ClaimSpec{testing::testIdentifier(22), LiveViewerPriority::primary, false, true}};
  testing::CameraStationRig rig;
  CameraStationController *station = showReadyToWait(rig, viewers, QSize(1100, 760));
  ASSERT_NE(station, nullptr);
  rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"))->click();
  ASSERT_TRUE(processUntil([&] { return viewers.peers.size() == 1; }, 30s));
  ASSERT_TRUE(viewers.connect(viewers.peers.front()));
  ASSERT_TRUE(processUntil([&] {
    return rig.text(QStringLiteral("microphone-control-value")) == QStringLiteral("Locked during live session");
  }));
  QStringList findings = unreadableAtEverySize(rig, QStringLiteral("viewer watching"));

  rig.named<QAbstractButton>(QStringLiteral("privacy-shutter"))->click();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::paused; }, 30s));
  ASSERT_TRUE(processUntil([&] { return rig.shown(QStringLiteral("camera-privacy-paused")); }));
  findings << unreadableAtEverySize(rig, QStringLiteral("shutter closed"));
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
  rig.closeScreen();
}

INSTANTIATE_TEST_SUITE_P(TextScales, CameraStationTextFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

TEST(CameraStationSpaceViewersTest, WaitingStartsAndStopsFromTheScreenAndPresenceFollows) {
  testing::CameraStationRig rig;
  auto script = std::make_shared<ServiceScript>();
  CameraStationScreen *screen = rig.show(QSize(1200, 820), spaceServices(rig, script));
  CameraStationController *station = screen->controller();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  const QString status = QStringLiteral("durable-camera-live-status");
  ASSERT_TRUE(processUntil(
      [&] {
        return rig.text(status) == QStringLiteral("Ready. Waiting starts only after you choose the action below.");
      },
      30s))
      << rig.text(status).toStdString();

  auto *wait = rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"));
  ASSERT_NE(wait, nullptr);
  ASSERT_TRUE(wait->isEnabled());
  wait->click();
  ASSERT_TRUE(processUntil([&] {
    return rig.text(status) ==
           QStringLiteral("Waiting for authorized Space viewers \u00b7 checking about every 25 seconds.");
  })) << rig.text(status).toStdString();
  EXPECT_EQ(script->claims, 1);
  EXPECT_EQ(script->presence, std::vector<ControlPlaneCameraPresenceStatus>{ControlPlaneCameraPresenceStatus::ready});
  EXPECT_EQ(rig.buttonText(QStringLiteral("stop-waiting-for-space-viewers")),
            QStringLiteral("Stop waiting for viewers"));

  rig.named<QAbstractButton>(QStringLiteral("stop-waiting-for-space-viewers"))->click();
  ASSERT_TRUE(processUntil([&] {
    return rig.text(status) == QStringLiteral("Ready. Waiting starts only after you choose the action below.");
  }));
  ASSERT_TRUE(processUntil([&] { return script->presence.size() == 2; }));
  EXPECT_EQ(script->presence.back(), ControlPlaneCameraPresenceStatus::unavailable);

  // Privacy pause takes Camera Mode out of reach of Space viewers.
  rig.named<QAbstractButton>(QStringLiteral("privacy-shutter"))->click();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::paused; }, 30s));
  EXPECT_TRUE(processUntil(
      [&] { return rig.text(status) == QStringLiteral("Start Camera Mode and open the privacy shutter first."); }));
  rig.closeScreen();
}

// Calls of the runtime that wait until the test lets them go on.
struct HeldCalls {
  bool enrollmentCheck = true;
  bool claim = true;
};

QCoro::Task<> released(std::shared_ptr<HeldCalls> held, bool HeldCalls::*call) {
  while ((*held).*call) co_await QCoro::sleepFor(10ms);
}

// The hourglass beside "Space viewers" shows while the runtime checks the enrollment or claims a viewer
// session, and goes once it is ready or waiting.
TEST(CameraStationSpaceViewersTest, AnHourglassStandsBesideTheTitleWhileTheRuntimeWorks) {
  testing::CameraStationRig rig;
  auto script = std::make_shared<ServiceScript>();
  auto held = std::make_shared<HeldCalls>();
  CameraStationServices services = spaceServices(rig, script);
  services.createDurableLiveRuntime = [script, held](LiveLocalMediaStreamProvider stream,
                                                     RemoteCameraControlAvailabilityProvider availability,
                                                     RemoteCameraControlHandler handler) {
    DurableCameraLiveRuntime::Dependencies deps;
    deps.hasCameraEnrollment = [held]() -> QCoro::Task<bool> {
      co_await released(held, &HeldCalls::enrollmentCheck);
      co_return true;
    };
    deps.claimNextSession = [script, held]() -> QCoro::Task<ControlPlaneDurableCameraLiveClaim> {
      co_await released(held, &HeldCalls::claim);
      co_return co_await noViewerWaiting(script);
    };
    deps.abandonConnectionRecovery = []() -> QCoro::Task<> { co_return; };
    deps.publishPresence = [script](ControlPlaneCameraPresenceStatus status, std::optional<CameraHealthSnapshot>) {
      return publishTo(script, status);
    };
    deps.localMediaStreamProvider = std::move(stream);
    deps.remoteCameraControlAvailabilityProvider = std::move(availability);
    deps.remoteCameraControlHandler = std::move(handler);
    return std::make_unique<DurableCameraLiveRuntime>(std::move(deps));
  };
  CameraStationScreen *screen = rig.show(QSize(1200, 820), services);
  CameraStationController *station = screen->controller();
  const auto phase = [&] { return station->durableLive()->state().phase; };
  const auto hourglass = [&] {
    auto *icon = rig.named<QWidget>(QStringLiteral("space-viewers-busy-icon"));
    return icon && icon->isVisible() ? icon->property("iconName").toString() : QString();
  };
  const struct {
    DurableCameraLivePhase phase;
    const char *icon;
    std::function<void()> next;
  } steps[] = {
      {DurableCameraLivePhase::checkingEnrollment, "hourglass_empty", [&] { held->enrollmentCheck = false; }},
      {DurableCameraLivePhase::ready, "",
       [&] {
         ASSERT_TRUE(processUntil([&] {
           auto *wait = rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"));
           return wait && wait->isEnabled();
         }));
         rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"))->click();
       }},
      {DurableCameraLivePhase::claiming, "hourglass_empty", [&] { held->claim = false; }},
      {DurableCameraLivePhase::waitingForViewer, "", [] {}},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(durableCameraLivePhaseName(step.phase).toStdString());
    ASSERT_TRUE(processUntil([&] { return phase() == step.phase; }, 60s));
    rig.settle();
    EXPECT_EQ(hourglass(), QString::fromLatin1(step.icon));
    step.next();
  }
  rig.closeScreen();
}

TEST(CameraStationSpaceViewersTest, EnrollingFromCameraModeLetsItWaitForSpaceViewersAtOnce) {
  testing::CameraStationRig rig;
  auto script = std::make_shared<ServiceScript>();
  script->enrolled = false;
  CameraStationServices services = spaceServices(rig, script);
  services.hasCameraEnrollment = [script]() -> QCoro::Task<bool> { co_return script->enrolled; };
  services.enrollInSpace = [script](QString) -> QCoro::Task<bool> {
    script->enrolled = true;
    co_return true;
  };
  CameraStationScreen *screen = rig.show(QSize(1200, 820), services);
  CameraStationController *station = screen->controller();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  const QString status = QStringLiteral("durable-camera-live-status");
  ASSERT_TRUE(processUntil(
      [&] {
        return rig.text(status) ==
               QStringLiteral("Enroll this installation from Account and Space before waiting for Space viewers.");
      },
      30s))
      << rig.text(status).toStdString();

  station->flows().enrollInSpace();
  QDialog *naming = rig.openDialog(QStringLiteral("enrollment-camera-name-dialog"));
  ASSERT_NE(naming, nullptr);
  naming->findChild<QLineEdit *>(QStringLiteral("enrollment-camera-name"))->setText(QStringLiteral("Porch"));
  naming->findChild<QAbstractButton *>(QStringLiteral("confirm-enrollment-camera-name"))->click();
  ASSERT_TRUE(processUntil(
      [&] {
        return rig.text(status) == QStringLiteral("Ready. Waiting starts only after you choose the action below.");
      },
      30s))
      << rig.text(status).toStdString();
  auto *wait = rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"));
  ASSERT_NE(wait, nullptr);
  EXPECT_TRUE(wait->isEnabled());
  rig.closeScreen();
}

TEST(CameraStationSpaceViewersTest, AHaltedRecoveryIsKeptByDefaultAndCancelledOnlyWhenConfirmed) {
  testing::CameraStationRig rig;
  auto script = std::make_shared<ServiceScript>();
  script->claimsFail = true;
  CameraStationScreen *screen = rig.show(QSize(1200, 820), spaceServices(rig, script));
  CameraStationController *station = screen->controller();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  const QString status = QStringLiteral("durable-camera-live-status");
  ASSERT_TRUE(processUntil(
      [&] {
        return rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers")) &&
               rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"))->isEnabled();
      },
      30s));
  rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"))->click();
  ASSERT_TRUE(processUntil([&] {
    return rig.text(status) ==
           QStringLiteral("Space viewer waiting could not continue. The saved camera recovery was preserved.");
  })) << rig.text(status).toStdString();
  ASSERT_TRUE(rig.shown(QStringLiteral("retry-durable-camera-live")));
  // The viewers' pill puts the saved recovery first.
  const auto pill = [&] {
    auto *shown = rig.named<StatusPill>(QStringLiteral("camera-live-status-pill"));
    return shown ? shown->label() + QLatin1Char('/') + shown->iconName() : QString();
  };
  EXPECT_EQ(pill(), QStringLiteral("Recovery/warning"));
  // So does the protected viewers line above it, which the paired publisher alone would call idle.
  EXPECT_EQ(rig.text(QStringLiteral("camera-live-status")),
            QStringLiteral("New Space viewer claims paused for saved recovery"));

  // "Retry safely" acts when pressed: the block shows the wait for the next check (claims stay 25 s
  // apart) and offers to stop it, not buttons that do nothing meanwhile.
  rig.named<QAbstractButton>(QStringLiteral("retry-durable-camera-live"))->click();
  ASSERT_TRUE(processUntil([&] {
    return rig.text(status) ==
           QStringLiteral("Waiting for authorized Space viewers \u00b7 checking about every 25 seconds.");
  })) << rig.text(status).toStdString();
  rig.settle();
  EXPECT_FALSE(rig.shown(QStringLiteral("retry-durable-camera-live")));
  EXPECT_FALSE(rig.shown(QStringLiteral("abandon-durable-camera-recovery")));
  EXPECT_TRUE(station->durableLive()->state().recoveryRetained);
  EXPECT_EQ(pill(), QStringLiteral("Recovery/warning"));
  rig.named<QAbstractButton>(QStringLiteral("stop-waiting-for-space-viewers"))->click();
  ASSERT_TRUE(processUntil([&] { return rig.shown(QStringLiteral("abandon-durable-camera-recovery")); }));

  // Enter keeps the recovery.
  rig.named<QAbstractButton>(QStringLiteral("abandon-durable-camera-recovery"))->click();
  QDialog *dialog = rig.openDialog(QStringLiteral("abandon-durable-recovery-dialog"));
  ASSERT_NE(dialog, nullptr);
  QTest::keyClick(dialog, Qt::Key_Return);
  ASSERT_TRUE(processUntil([&] { return !dialog->isVisible(); }));
  rig.settle();
  EXPECT_EQ(script->abandons, 0);
  EXPECT_TRUE(station->durableLive()->state().recoveryRetained);

  // Confirming cancels it at the server.
  rig.named<QAbstractButton>(QStringLiteral("abandon-durable-camera-recovery"))->click();
  dialog = rig.openDialog(QStringLiteral("abandon-durable-recovery-dialog"));
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QAbstractButton *>(QStringLiteral("confirm-abandon-durable-recovery"))->click();
  ASSERT_TRUE(processUntil([&] { return script->abandons == 1; }));
  EXPECT_TRUE(processUntil([&] {
    return rig.text(status) == QStringLiteral("Ready. Waiting starts only after you choose the action below.");
  })) << rig.text(status).toStdString();
  EXPECT_EQ(pill(), QStringLiteral("Standby/shield"));
  rig.closeScreen();
}

// Camera Mode opened on a camera its owner removed says so at once, without its person pressing Wait
// first, and offers no waiting; a camera still in its Space is asked about once and waits as before.
TEST(CameraStationSpaceViewersTest, ACameraRemovedFromItsSpaceSaysSoWhenCameraModeOpens) {
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed);
    testing::CameraStationRig rig;
    auto script = std::make_shared<ServiceScript>();
    script->removed = removed;
    script->asksAuthority = true;
    CameraStationServices services = spaceServices(rig, script);
    services.hasCameraEnrollment = [script]() -> QCoro::Task<bool> { co_return script->enrolled; };
    services.clearEndedCameraEnrollment = []() -> QCoro::Task<EndedCameraEnrollmentOutcome> {
      co_return EndedCameraEnrollmentOutcome::cleared;
    };
    CameraStationScreen *screen = rig.show(QSize(1200, 820), services);
    CameraStationController *station = screen->controller();
    ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
    const QString status = QStringLiteral("durable-camera-live-status");
    const QString gone = QString::fromUtf8(durable_camera_text::kAuthorityEnded);
    if (removed) {
      ASSERT_TRUE(processUntil([&] { return rig.text(status) == gone; }, 30s)) << rig.text(status).toStdString();
      rig.settle();
      EXPECT_FALSE(rig.shown(QStringLiteral("wait-for-space-viewers")));
      EXPECT_TRUE(rig.shown(QStringLiteral("clear-ended-camera-enrollment")));
      // Said where the person at the camera looks: over the picture, where the talk line stands, within
      // the window (the Space viewers block is far below it).
      auto *note = rig.named<QLabel>(QStringLiteral("camera-space-note"));
      ASSERT_NE(note, nullptr);
      EXPECT_TRUE(note->isVisible());
      EXPECT_EQ(note->text(), gone);
      const QRect shownAt(note->mapTo(&rig.window(), QPoint(0, 0)), note->size());
      EXPECT_TRUE(rig.window().rect().contains(shownAt)) << shownAt.y() << " + " << shownAt.height();
    } else {
      ASSERT_TRUE(processUntil(
          [&] {
            auto *wait = rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"));
            return wait && wait->isEnabled();
          },
          30s));
      rig.settle();
      EXPECT_NE(rig.text(status), gone);
      EXPECT_FALSE(rig.shown(QStringLiteral("camera-space-note")));
    }
    EXPECT_EQ(script->authorityChecks, 1);
    EXPECT_EQ(script->claims, 0);
    EXPECT_TRUE(script->presence.empty());
    rig.closeScreen();
  }
}

// A camera its owner removed from the Space elsewhere learns it from the server's refusal when it
// waits: the block says so instead of keeping a recovery that cannot be cancelled, offers only to
// remove the enrollment (asked first, kept on Enter), and afterwards the camera can be added to a
// Space again.
TEST(CameraStationSpaceViewersTest, ACameraRemovedFromItsSpaceSaysSoAndClearsItsEnrollmentWhenConfirmed) {
  testing::CameraStationRig rig;
  auto script = std::make_shared<ServiceScript>();
  script->removed = true;
  int clears = 0;
  CameraStationServices services = spaceServices(rig, script);
  services.hasCameraEnrollment = [script]() -> QCoro::Task<bool> { co_return script->enrolled; };
  services.enrollInSpace = [](QString) -> QCoro::Task<bool> { co_return false; };
  services.clearEndedCameraEnrollment = [script, &clears]() -> QCoro::Task<EndedCameraEnrollmentOutcome> {
    ++clears;
    script->enrolled = false;
    co_return EndedCameraEnrollmentOutcome::cleared;
  };
  CameraStationScreen *screen = rig.show(QSize(1200, 820), services);
  CameraStationController *station = screen->controller();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  const QString status = QStringLiteral("durable-camera-live-status");
  ASSERT_TRUE(processUntil(
      [&] {
        auto *wait = rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"));
        return wait && wait->isEnabled();
      },
      30s));
  EXPECT_EQ(rig.buttonText(QStringLiteral("enroll-camera-in-space-button")), QStringLiteral("Camera already enrolled"));
  rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"))->click();
  const QString removed = QStringLiteral(
      "This camera was removed from its Space, so it can no longer serve Space viewers. Remove its Space enrollment "
      "from this device to add it to a Space again.");
  ASSERT_TRUE(processUntil([&] { return rig.text(status) == removed; })) << rig.text(status).toStdString();
  ASSERT_TRUE(processUntil([&] { return script->presence.size() == 2; }));
  rig.settle();
  EXPECT_EQ(station->durableLive()->state().phase, DurableCameraLivePhase::authorityEnded);
  EXPECT_FALSE(station->durableLive()->state().recoveryRetained);
  // Nothing offers what is gone: no saved recovery, no retry, no waiting, no stale readiness warning.
  for (const char *gone : {"retry-durable-camera-live", "abandon-durable-camera-recovery", "wait-for-space-viewers",
                           "stop-waiting-for-space-viewers", "durable-camera-presence-warning"}) {
    EXPECT_FALSE(rig.shown(QString::fromLatin1(gone))) << gone;
  }
  EXPECT_EQ(rig.text(QStringLiteral("camera-live-status")), QStringLiteral("No viewer connected"));

  // Enter keeps the enrollment.
  rig.named<QAbstractButton>(QStringLiteral("clear-ended-camera-enrollment"))->click();
  QDialog *dialog = rig.openDialog(QStringLiteral("clear-ended-camera-enrollment-dialog"));
  ASSERT_NE(dialog, nullptr);
  QTest::keyClick(dialog, Qt::Key_Return);
  ASSERT_TRUE(processUntil([&] { return !dialog->isVisible(); }));
  rig.settle();
  EXPECT_EQ(clears, 0);
  EXPECT_EQ(rig.text(status), removed);

  rig.named<QAbstractButton>(QStringLiteral("clear-ended-camera-enrollment"))->click();
  dialog = rig.openDialog(QStringLiteral("clear-ended-camera-enrollment-dialog"));
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QAbstractButton *>(QStringLiteral("confirm-clear-ended-camera-enrollment"))->click();
  ASSERT_TRUE(processUntil([&] {
    return rig.text(status) ==
           QStringLiteral("Enroll this installation from Account and Space before waiting for Space viewers.");
  })) << rig.text(status).toStdString();
  EXPECT_EQ(clears, 1);
  EXPECT_FALSE(rig.shown(QStringLiteral("clear-ended-camera-enrollment")));
  ASSERT_TRUE(processUntil([&] {
    return rig.buttonText(QStringLiteral("enroll-camera-in-space-button")) ==
           QStringLiteral("Add this camera to a Space");
  }));
  EXPECT_TRUE(rig.named<QAbstractButton>(QStringLiteral("enroll-camera-in-space-button"))->isEnabled());
  rig.closeScreen();
}

// The control plane does not answer a claim: the block keeps saying that it waits, with the reason in
// amber below, and asks nothing of its person (no retry, no recovery to cancel).
TEST(CameraStationSpaceViewersTest, AClaimLeftUnansweredKeepsWaitingAndSaysWhy) {
  testing::CameraStationRig rig;
  auto script = std::make_shared<ServiceScript>();
  script->claimsUnanswered = true;
  CameraStationScreen *screen = rig.show(QSize(1200, 820), spaceServices(rig, script));
  CameraStationController *station = screen->controller();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  ASSERT_TRUE(processUntil(
      [&] {
        auto *wait = rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"));
        return wait && wait->isEnabled();
      },
      30s));
  rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"))->click();
  const QString warning = QStringLiteral("durable-camera-claim-warning");
  ASSERT_TRUE(processUntil([&] {
    return rig.text(warning) == QStringLiteral("The control-plane service could not be reached.");
  })) << rig.text(warning).toStdString();
  rig.settle();
  EXPECT_EQ(rig.text(QStringLiteral("durable-camera-live-status")),
            QStringLiteral("Waiting for authorized Space viewers \u00b7 checking about every 25 seconds."));
  for (const char *none : {"retry-durable-camera-live", "abandon-durable-camera-recovery"}) {
    EXPECT_FALSE(rig.shown(QString::fromLatin1(none))) << none;
  }
  EXPECT_TRUE(rig.shown(QStringLiteral("stop-waiting-for-space-viewers")));
  EXPECT_FALSE(station->durableLive()->state().recoveryRetained);
  EXPECT_EQ(script->claims, 1);
  rig.closeScreen();
}

}  // namespace
}  // namespace qf
