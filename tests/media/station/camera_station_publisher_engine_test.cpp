// The station publisher over the real engine: the capture controller's test-pattern camera is served
// by the publisher's camera-role peer to a viewer's live peer through linked signalling ports, the
// viewer sees its frames, asks for a quality under consent, and hears the station's stop.
#include "media/station/camera_station_publisher.h"

#include "media/live_driver/linked_live_ports.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "media/station/camera_station_intents.h"
#include "station_publisher_doubles.h"
#include "support/manual_clock.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::LinkedLivePort;
using testing::LinkedLiveRelay;
using testing::processUntil;

constexpr std::chrono::milliseconds kStationLiveBound{60000};

// A driver over the engine; with `wait`, its media path's bound passes when the test says so.
QCoro::Task<std::unique_ptr<LivePeerDriver>> stationEngineDriver(WebRTC *webrtc, LiveMediaPathWait wait = {}) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(
      *webrtc, QuillfenceIceServerList{}, LivePeerConnectionFactory{}, std::move(wait));
  co_return driver;
}

GstWebRtcEngineConfiguration stationEngineConfiguration() {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  configuration.audioOutput = false;
  configuration.testCameraMaximumSize = std::pair{640, 480};
  return configuration;
}

// The engine with the capture controller's camera running, and the station's camera-role peers over
// linked ports, made as the application's paired factory makes them: balanced at first, full at most.
class CameraStationPublisherEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    waitForTask(capture->start());
    ASSERT_EQ(capture->state().phase, CameraCapturePhase::active);
  }
  void TearDown() override {
    waitForTask(capture->stop());
    capture->dispose();
    EXPECT_EQ(engine.localTrackCount(), 0);
  }

  // Each peer's driver waits on `wait` when given.
  CameraStationLivePeerFactory peers(std::function<void(const PairCredential &)> made, LiveMediaPathWait wait = {}) {
    WebRTC *bridge = &webrtc;
    std::shared_ptr<LinkedLiveRelay> linked = relay;
    return [bridge, linked, made, wait](const PairCredential &credential, LiveLocalMediaStreamProvider stream,
                                        RemoteCameraControlHandler handler,
                                        RemoteCameraControlAvailabilityProvider availability) {
      made(credential);
      LivePeerControllerOptions options;
      options.initialCameraVideoProfile = LiveVideoProfile::balanced;
      options.maximumCameraVideoProfile = LiveVideoProfile::full;
      options.localMediaStreamProvider = std::move(stream);
      options.remoteCameraControlHandler = std::move(handler);
      options.remoteCameraControlAvailabilityProvider = std::move(availability);
      return std::make_unique<LivePeerController>([bridge, wait] { return stationEngineDriver(bridge, wait); },
                                                  std::make_unique<LinkedLivePort>(linked, LivePeerRole::camera),
                                                  std::move(options));
    };
  }

  GstWebRtcEngine engine{stationEngineConfiguration()};
  WebRTC webrtc{engine};
  std::unique_ptr<CameraCaptureController> capture = createCameraCaptureController(webrtc);
  std::shared_ptr<LinkedLiveRelay> relay = std::make_shared<LinkedLiveRelay>();
  std::shared_ptr<testing::StationControlScript> ports = std::make_shared<testing::StationControlScript>();
};

TEST_F(CameraStationPublisherEngineTest, ServesTheCaptureCameraToAPairedViewerUnderConsent) {
  WebRTC *bridge = &webrtc;
  std::vector<QString> madeFor;
  auto publisher = std::make_unique<CameraStationPublisher>(
      peers([&](const PairCredential &credential) { madeFor.push_back(credential.pairId()); }), ports, capture.get());
  LivePeerController viewer([bridge] { return stationEngineDriver(bridge); },
                            std::make_unique<LinkedLivePort>(relay, LivePeerRole::viewer));

  const auto credential = testing::stationCredential(QStringLiteral("station-live-1"));
  waitForTask(publisher->startPublisher(credential));
  ASSERT_NE(publisher->publisher(), nullptr);
  auto viewerStarting = viewer.start(LivePeerRole::viewer, credential.pairId());
  waitForTask(std::move(viewerStarting));

  RTCVideoRenderer *renderer = viewer.remoteRenderer();
  ASSERT_NE(renderer, nullptr);
  ASSERT_TRUE(processUntil([&] { return !renderer->currentFrame().isNull(); }, kStationLiveBound));
  // The 640x480 camera, scaled down by 1.5 for the balanced start.
  EXPECT_TRUE(processUntil([&] { return renderer->currentFrame().size() == QSize(426, 320); }, kStationLiveBound))
      << renderer->currentFrame().width() << "x" << renderer->currentFrame().height();
  ASSERT_TRUE(processUntil([&] { return publisher->publisher()->state().phase == LivePeerPhase::connected; },
                           kStationLiveBound));

  // Consent opens what this camera can do: the engine has no torch and one lens.
  publisher->remoteControl().setRemoteCameraControlsAllowed(true);
  ASSERT_TRUE(publisher->remoteControl().remoteCameraControlsAllowed());
  ASSERT_TRUE(processUntil(
      [&] {
        return viewer.state().availableRemoteCameraControls ==
               std::set<RemoteCameraControlCommand>{RemoteCameraControlCommand::setVideoQuality};
      },
      kStationLiveBound));
  const auto quality = waitForTask(viewer.setRemoteCameraVideoQuality(LiveVideoProfile::saver));
  EXPECT_EQ(quality.status, RemoteCameraControlStatus::applied);
  EXPECT_EQ(publisher->publisher()->appliedCameraVideoProfile(), LiveVideoProfile::saver);
  EXPECT_TRUE(processUntil([&] { return renderer->currentFrame().size() == QSize(320, 240); }, kStationLiveBound))
      << "the saver profile halves the camera's size";

  waitForTask(publisher->stopPublisher(station_reason::kCameraModeStopped));
  EXPECT_FALSE(publisher->remoteControl().remoteCameraControlsAllowed());
  ASSERT_TRUE(processUntil([&] { return viewer.state().phase == LivePeerPhase::ended; }, kStationLiveBound));
  EXPECT_EQ(viewer.state().endReason, LivePeerEndReason::remoteHangup);
  EXPECT_EQ(madeFor, std::vector<QString>{credential.pairId()});

  waitForTask(publisher->releasedPeersClosed());
  publisher.reset();
  viewer.dispose();
  waitForTask(viewer.closed());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

// A first session whose media path never comes up (the relay passes no candidate either way) fails on
// both sides at the media-path bound; the camera then serves the viewer's next attempt by itself,
// with nothing done on the camera.
TEST_F(CameraStationPublisherEngineTest, AfterASessionFailedAtTheMediaPathBoundTheNextViewConnects) {
  WebRTC *bridge = &webrtc;
  testing::ManualDeadlines deadlines;
  relay->relayOnly = true;
  int made = 0;
  auto publisher = std::make_unique<CameraStationPublisher>(
      peers([&](const PairCredential &) { ++made; }, deadlines.wait()), ports, capture.get());
  LiveMediaPathWait viewerWait = deadlines.wait();
  LivePeerController viewer([bridge, viewerWait] { return stationEngineDriver(bridge, viewerWait); },
                            std::make_unique<LinkedLivePort>(relay, LivePeerRole::viewer));

  const auto credential = testing::stationCredential(QStringLiteral("station-live-2"));
  waitForTask(publisher->startPublisher(credential));
  waitForTask(viewer.start(LivePeerRole::viewer, credential.pairId()));
  ASSERT_TRUE(processUntil([&] { return deadlines.running() == 2; }, kStationLiveBound));
  deadlines.advance(WebRtcLivePeerDriver::kMediaPathBound);
  ASSERT_TRUE(processUntil([&] { return viewer.state().phase == LivePeerPhase::error; }, kStationLiveBound));
  EXPECT_EQ(viewer.state().failure, LivePeerFailure::connection);
  // The camera offers itself again at once, as after a viewer that left, without waiting out a grace.
  EXPECT_TRUE(processUntil([&] { return made == 2; }, CameraStationPublisher::kRearmGrace / 2));

  // The network is back; the viewer tries again, as its live view does.
  relay->relayOnly = false;
  waitForTask(viewer.reconnect());
  RTCVideoRenderer *renderer = viewer.remoteRenderer();
  ASSERT_NE(renderer, nullptr);
  ASSERT_TRUE(processUntil(
      [&] { return viewer.state().phase == LivePeerPhase::connected && !renderer->currentFrame().isNull(); },
      kStationLiveBound))
      << livePeerPhaseName(viewer.state().phase).toStdString() << " "
      << viewer.state().errorMessage.value_or(QString()).toStdString() << " camera "
      << (publisher->publisher() ? livePeerPhaseName(publisher->publisher()->state().phase).toStdString() : "none");
  EXPECT_EQ(publisher->publisher()->state().phase, LivePeerPhase::connected);
  EXPECT_EQ(made, 2);

  waitForTask(publisher->stopPublisher(station_reason::kCameraModeStopped));
  waitForTask(publisher->releasedPeersClosed());
  publisher.reset();
  viewer.dispose();
  waitForTask(viewer.closed());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

}  // namespace
}  // namespace qf
