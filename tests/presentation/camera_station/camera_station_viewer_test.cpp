// The station serving a paired viewer: the screen is given a camera credential and a live peer
// factory over the real engine, a viewer's live peer connects through linked signalling ports and
// sees the camera, and the station shows it; privacy pause ends the viewer's session and resume
// offers the camera again.
#include "camera_station_rig.h"

#include "media/capture/camera_capture_controller.h"
#include "media/live/live_peer_controller.h"
#include "media/live/live_peer_test_doubles.h"
#include "media/live_driver/linked_live_ports.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "media/station/camera_station_publisher.h"
#include "presentation/common/status_pill.h"
#include "support/moving_picture.h"
#include "support/text_fit.h"
#include "webrtc/channel/rtc_video_renderer.h"

#include <QAbstractButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using namespace std::chrono_literals;

// Runs as the driver factory of each LivePeerController here. The local is typed as the base
// pointer so that co_return can move it out as the task's result. The ICE server list is empty, so
// the peers get no STUN or TURN server and must reach each other directly.
QCoro::Task<std::unique_ptr<LivePeerDriver>> stationViewerDriver(WebRTC *webrtc) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, QuillfenceIceServerList{});
  co_return driver;
}

// Each call builds a new credential with the same pair id, so the station and the viewer can call
// it separately and still name one pairing. The expiry is counted from the moment of the call,
// which keeps it a day ahead whenever the suite runs.
PairCredential viewerPairCredential() {
  return PairCredential(SecretBytes(32, 0x51), QStringLiteral("station-pair-1"), QStringLiteral("qf_station_device"),
                        PairingRole::camera, PairingPurpose::legacyLive, systemUtcNow() + std::chrono::hours(24));
}

// The publisher is up and waits for its viewer (before or after the signalling channel is joined).
bool waitingForViewer(testing::CameraStationRig &rig) {
  const QString status = rig.text(QStringLiteral("camera-live-status"));
  return status == QStringLiteral("Waiting for the paired viewer") ||
         status == QStringLiteral("Waiting for a viewer offer");
}

TEST(CameraStationViewerTest, ServesAPairedViewerAndPrivacyPauseEndsItsSession) {
  testing::CameraStationRig rig;
  WebRTC *webrtc = &rig.webrtc();
  // Both signalling ports must be built on this one relay, since it is what links them. The
  // factory below copies the shared pointer, so the relay lives as long as the factory does.
  auto relay = std::make_shared<testing::LinkedLiveRelay>();
  CameraStationServices services = rig.services();
  // Every call makes a new controller with its own port on the shared relay. The credential
  // argument goes unused because the relay alone joins the two ends.
  services.createPublisherPeer = [webrtc, relay](const PairCredential &, LivePeerControllerOptions options) {
    return std::make_unique<LivePeerController>([webrtc] { return stationViewerDriver(webrtc); },
                                                std::make_unique<testing::LinkedLivePort>(relay, LivePeerRole::camera),
                                                std::move(options));
  };
  CameraStationScreen *screen = rig.show(QSize(1200, 820), std::move(services), viewerPairCredential());
  CameraStationController *station = screen->controller();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  // publisherState() is an optional that is dereferenced further down, so the test stops here if
  // no publisher appears.
  ASSERT_TRUE(processUntil([&] { return station->publisherState().has_value(); }, 30s));
  EXPECT_TRUE(processUntil([&] { return waitingForViewer(rig); }))
      << rig.text(QStringLiteral("camera-live-status")).toStdString();

  // The viewer runs on the same WebRTC engine as the station; only the role given to its port and
  // to start() sets it apart.
  auto viewer =
      std::make_unique<LivePeerController>([webrtc] { return stationViewerDriver(webrtc); },
                                           std::make_unique<testing::LinkedLivePort>(relay, LivePeerRole::viewer));
  waitForTask(viewer->start(LivePeerRole::viewer, viewerPairCredential().pairId()));
  ASSERT_NE(viewer->remoteRenderer(), nullptr);
  // A frame that is not null shows that video really arrived, which finished signalling alone
  // would not prove.
  ASSERT_TRUE(processUntil([&] { return !viewer->remoteRenderer()->currentFrame().isNull(); }, 60s));
  ASSERT_TRUE(processUntil([&] { return station->publisherState()->phase == LivePeerPhase::connected; }, 60s));

  // The station shows the connected viewer and locks what a live session must keep.
  ASSERT_TRUE(processUntil(
      [&] { return rig.text(QStringLiteral("camera-live-status")) == QStringLiteral("Viewer connected"); }));
  auto *pill = rig.named<StatusPill>(QStringLiteral("camera-live-status-pill"));
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->label(), QStringLiteral("Live"));
  EXPECT_EQ(rig.text(QStringLiteral("microphone-control-value")), QStringLiteral("Locked during live session"));
  EXPECT_FALSE(rig.named(QStringLiteral("microphone-control"))->isEnabled());
  // While the viewer watches, the station's own preview keeps showing what the camera captures.
  EXPECT_EQ(rig.text(QStringLiteral("local-preview-control-value")), QStringLiteral("Visible"));
  EXPECT_TRUE(testing::drawsMovingPicture(rig.named(QStringLiteral("camera-preview-surface"))));
  // With a viewer every text of the station is whole, on a laptop's window and a full-HD one.
  for (const QSize size : {QSize(1100, 760), QSize(1920, 1080)}) {
    rig.resize(size);
    QStringList cut;
    // The result is dropped on purpose: the layout gets up to three seconds to settle, and `cut`
    // keeps what the last poll found for the check below.
    processUntil(
        [&] {
          cut = testing::cutTexts(screen);
          return cut.isEmpty();
        },
        3s);
    EXPECT_TRUE(cut.isEmpty()) << size.width() << ": " << cut.join(QLatin1Char('\n')).toStdString();
  }
  rig.resize(QSize(1200, 820));
  auto *consent = rig.named<QAbstractButton>(QStringLiteral("remote-camera-control-consent"));
  ASSERT_TRUE(consent->isEnabled());
  consent->click();
  // Consent has to be on before the pause, or the later check that it was withdrawn would pass
  // without proving anything.
  ASSERT_TRUE(processUntil([&] { return station->remoteCameraControlsAllowed(); }));

  // Privacy pause releases the camera, and with it the viewer's session and the consent.
  rig.named<QAbstractButton>(QStringLiteral("privacy-shutter"))->click();
  // Nothing is called on the viewer itself here, so its session can only end through what the
  // station does.
  ASSERT_TRUE(processUntil([&] { return viewer->state().phase == LivePeerPhase::ended; }, 60s));
  EXPECT_EQ(viewer->state().endReason, LivePeerEndReason::remoteHangup);
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::paused; }, 30s));
  EXPECT_FALSE(station->remoteCameraControlsAllowed());
  EXPECT_TRUE(processUntil(
      [&] { return rig.text(QStringLiteral("camera-live-status")) == QStringLiteral("No viewer connected"); }));
  EXPECT_EQ(rig.engine().localTrackCount(), 0);

  // Resuming offers the camera to the paired viewer again.
  rig.named<QAbstractButton>(QStringLiteral("privacy-shutter"))->click();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  EXPECT_TRUE(processUntil([&] { return waitingForViewer(rig); }, 30s))
      << rig.text(QStringLiteral("camera-live-status")).toStdString();

  // The order matters: dispose, wait for closed(), then destroy. With the viewer gone before the
  // screen closes, the last track count is taken after both ends are down.
  viewer->dispose();
  waitForTask(viewer->closed());
  viewer.reset();
  rig.closeScreen();
  EXPECT_EQ(rig.engine().localTrackCount(), 0);
}

// The counter is taken by value, so the coroutine frame shares ownership of it and does not rely
// on the caller's copy.
QCoro::Task<bool> stationLinkAnswer(bool ended, std::shared_ptr<int> asked) {
  ++*asked;
  co_return ended;
}

// Both cases fail to connect in the same way; only the answer about the link differs, so any
// difference in status or retry comes from that answer.
TEST(CameraStationViewerTest, AFailedPublisherWhoseLinkTheServiceForgotAsksToPairAgain) {
  const struct {
    const char *name;
    bool linkEnded;
    // In the first case this is the text of the exception thrown by the port, expected on screen
    // unchanged.
    const char *status;
    bool retryOffered;
  } cases[] = {
      {"viewer away", false, "peer_unavailable", true},
      {"link forgotten", true,
       "This protected device link is no longer valid. Pair a viewer again to serve live video.", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::CameraStationRig rig;
    WebRTC *webrtc = &rig.webrtc();
    CameraStationServices services = rig.services();
    services.createPublisherPeer = [webrtc](const PairCredential &, LivePeerControllerOptions options) {
      auto port = std::make_unique<testing::ScriptedLivePort>();
      // Makes the port's connect fail with this error, so the publisher fails without any viewer
      // taking part.
      port->connectFailure = std::make_exception_ptr(std::runtime_error("peer_unavailable"));
      return std::make_unique<LivePeerController>([webrtc] { return stationViewerDriver(webrtc); }, std::move(port),
                                                  std::move(options));
    };
    auto asked = std::make_shared<int>(0);
    // A plain lambda that hands its captures to a coroutine function as arguments. Were the lambda
    // itself the coroutine, its captures would dangle if the lambda were destroyed before the task
    // finished.
    services.pairedLinkEnded = [ended = c.linkEnded, asked](PairCredential) { return stationLinkAnswer(ended, asked); };
    CameraStationScreen *screen = rig.show(QSize(1200, 820), std::move(services), viewerPairCredential());
    CameraStationController *station = screen->controller();
    ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
    // At least one question is required rather than exactly one, so a repeated question does not
    // fail the test.
    ASSERT_TRUE(processUntil([&] { return *asked >= 1; }, 30s));
    EXPECT_TRUE(processUntil(
        [&] {
          // Status and retry button must agree in the same poll. For the forgotten link the button
          // must be absent: the lookup gives null, and false equals the expected false.
          return rig.text(QStringLiteral("camera-live-status")) == QString::fromUtf8(c.status) &&
                 (rig.named(QStringLiteral("camera-live-retry")) != nullptr) == c.retryOffered;
        },
        30s))
        << rig.text(QStringLiteral("camera-live-status")).toStdString();
    EXPECT_EQ(station->pairedLinkEnded(), c.linkEnded);
    // Pairing a viewer again stays offered.
    EXPECT_NE(rig.named(QStringLiteral("pair-viewer-button")), nullptr);
    rig.closeScreen();
  }
}

}  // namespace
}  // namespace qf
