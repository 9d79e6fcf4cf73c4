// Camera control and talk between a camera and a viewer live peer controller over engine-backed
// drivers on loopback: commands applied and answered over the session's signalling with the video
// still flowing, and the viewer's microphone heard by the camera only while the viewer talks, as
// the engine's level meter on the received track shows.
#include "core/async/wait_for_task.h"
#include "linked_live_ports.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LinkedLivePort;
using testing::LinkedLiveRelay;
using testing::waitUntil;

constexpr int kControlSessionTimeoutMs = 60000;
// Well above the decoded silence of a stopped sender, well below the test tone.
constexpr double kAudibleRms = 0.02;

// A free coroutine rather than a coroutine lambda: its parameters are copied into the coroutine
// frame, while lambda captures would live in the lambda object and could be gone after a
// suspension. The bridge is held by pointer and must outlive the task. The server list is empty
// because both peers run in this process.
QCoro::Task<std::unique_ptr<LivePeerDriver>> makeControlSessionDriver(WebRTC *webrtc) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, QuillfenceIceServerList{});
  co_return driver;
}

// Hands out the stream the fixture already holds. The fixture disposes it in TearDown.
QCoro::Task<MediaStreamPtr> provideControlSessionStream(MediaStreamPtr stream) { co_return stream; }

// Captures audio without video, and makes a new getUserMedia request on each call.
QCoro::Task<MediaStreamPtr> openTestMicrophone(WebRTC *webrtc) {
  auto opening = MediaDeviceNative::getUserMedia(*webrtc, Json{{"audio", true}, {"video", false}});
  co_return co_await std::move(opening);
}

// The camera's owner as a station would be: it offers what its camera can do and applies it.
struct ControlSessionOwner {
  // The fixture opens this stream before either static function can run, and both take its first
  // video track without checking for one.
  MediaStreamPtr stream;
  // Keeps accepted requests in order. A request turned away for an inactive session or a failing
  // torch returns before it is added.
  std::vector<RemoteCameraControlRequest> applied;
  std::optional<double> zoom;

  // Three commands are offered unconditionally, and the torch is added if the track reports one.
  // The owner is passed by pointer and has to live until the task has finished.
  static QCoro::Task<std::set<RemoteCameraControlCommand>> available(ControlSessionOwner *owner) {
    std::set<RemoteCameraControlCommand> commands{RemoteCameraControlCommand::switchLens,
                                                  RemoteCameraControlCommand::setSensorZoom,
                                                  RemoteCameraControlCommand::setVideoQuality};
    auto probing = owner->stream->getVideoTracks().front()->hasTorch();
    if (co_await std::move(probing)) commands.insert(RemoteCameraControlCommand::setTorch);
    co_return commands;
  }
  static QCoro::Task<RemoteCameraControlStatus> handle(ControlSessionOwner *owner, RemoteCameraControlRequest request,
                                                       RemoteCameraControlConsentContext context) {
    // Consent is checked before the request is looked at, so a session that has ended changes
    // neither the camera nor the record.
    if (!context.isSessionActive()) co_return RemoteCameraControlStatus::rejected;
    if (const auto *torch = std::get_if<SetRemoteCameraTorchRequest>(&request)) {
      try {
        auto switching = owner->stream->getVideoTracks().front()->setTorch(torch->enabled);
        co_await std::move(switching);
      } catch (...) {
        // A torch that cannot be switched becomes an answer instead of an exception leaving the
        // handler.
        co_return RemoteCameraControlStatus::unsupported;
      }
    }
    // The zoom value is kept here, while lens and quality requests are just recorded; the change
    // of video quality itself is checked on the camera controller.
    if (const auto *zoom = std::get_if<SetRemoteCameraSensorZoomRequest>(&request)) owner->zoom = zoom->zoom;
    owner->applied.push_back(request);
    co_return RemoteCameraControlStatus::applied;
  }
};

// The engine's level meter on one audio track, remembering when it last heard the tone.
class ControlSessionLevel {
 public:
  // The monitor id is derived from the track id, so meters on different tracks can run on one
  // engine and still tell their events apart.
  ControlSessionLevel(GstWebRtcEngine &engine, const QString &trackId)
      : engine_(engine), monitorId_(QStringLiteral("level-") + trackId) {
    // Started before the handler is connected, because the handler stamps audible readings with
    // this clock.
    clock_.start();
    // With context_ as the receiver, Qt drops the connection when the meter is destroyed, so the
    // captured this is not used after that. Connecting comes before the monitor starts, so its
    // first readings are not missed.
    QObject::connect(&engine_, &WebRtcEngineChannel::globalEvent, &context_, [this](const Json &event) {
      // The signal carries all global engine events, so other events and other meters' readings
      // are filtered out here.
      if (event.value("event", "") != "onLocalAudioLevel" || event.value("monitorId", "") != monitorId_.toStdString())
        return;
      ++measurements_;
      if (event.value("normalizedRms", 0.0) > kAudibleRms) {
        ++audible_;
        lastAudibleMs_ = clock_.elapsed();
      }
    });
    started_ = waitForTask(engine_.invokeMethod(QStringLiteral("startLocalAudioLevelMonitor"),
                                                Json{{"monitorId", monitorId_.toStdString()},
                                                     {"trackId", trackId.toStdString()},
                                                     {"intervalMs", 100}}))
                   .get<bool>();
  }
  // Stops the monitor only if the engine reported that it started.
  ~ControlSessionLevel() {
    if (started_) {
      waitForTask(engine_.invokeMethod(QStringLiteral("stopLocalAudioLevelMonitor"),
                                       Json{{"monitorId", monitorId_.toStdString()}}));
    }
  }
  bool started() const { return started_; }
  int audible() const { return audible_; }
  // Heard the tone at least `count` times more than now.
  bool hearsMore(int count = 3) {
    // Counts from the moment of the call, so tones heard earlier do not satisfy it. With 40
    // audible readings so far and the default count, it waits for the 43rd.
    const int from = audible_;
    return waitUntil([&] { return audible_ >= from + count; }, kControlSessionTimeoutMs);
  }
  // A second without the tone, while the meter keeps measuring or the track has gone quiet.
  bool fallsSilent() {
    // Measures the time since the last audible reading, so it needs no further events: with the
    // tone last heard at 4200 ms, it succeeds once the clock is past 5200 ms. lastAudibleMs_
    // starts at 0, so the tests call hearsMore() first to show that there was a tone to lose.
    return waitUntil([&] { return clock_.elapsed() - lastAudibleMs_ > 1000; }, kControlSessionTimeoutMs);
  }

 private:
  GstWebRtcEngine &engine_;
  QString monitorId_;
  QObject context_;
  QElapsedTimer clock_;
  bool started_ = false;
  int measurements_ = 0;
  int audible_ = 0;
  qint64 lastAudibleMs_ = 0;
};

GstWebRtcEngineConfiguration silentControlSessionEngine() {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  // Received audio is measured by the level meter, so the test does not need a sound device to
  // play it.
  configuration.audioOutput = false;
  return configuration;
}

class LiveSessionControlTest : public ::testing::Test {
 protected:
  // The order of the members matters: engine and bridge come first and the controllers last, so
  // the controllers are destroyed before the objects they point to.
  GstWebRtcEngine engine{silentControlSessionEngine()};
  WebRTC webrtc{engine};
  std::shared_ptr<LinkedLiveRelay> relay = std::make_shared<LinkedLiveRelay>();
  ControlSessionOwner owner;
  std::unique_ptr<LivePeerController> camera;
  std::unique_ptr<LivePeerController> viewer;

  void SetUp() override {
    owner.stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, true)));
    // The two ports are the linked ends of one signalling channel. Each is moved into its
    // controller, which then owns it.
    auto [cameraPort, viewerPort] = LinkedLivePort::pair(relay);
    // The lambdas below outlive SetUp, so they capture these pointers by value. The pointers lead
    // to fixture members, which stay in place for the whole test.
    WebRTC *bridge = &webrtc;
    ControlSessionOwner *station = &owner;
    LivePeerControllerOptions cameraOptions;
    cameraOptions.localMediaStreamProvider = [stream = owner.stream] { return provideControlSessionStream(stream); };
    // Balanced is both the start and the ceiling, so the command test can ask for saver below the
    // limit and for full above it.
    cameraOptions.initialCameraVideoProfile = LiveVideoProfile::balanced;
    cameraOptions.maximumCameraVideoProfile = LiveVideoProfile::balanced;
    cameraOptions.remoteCameraControlAvailabilityProvider = [station] {
      return ControlSessionOwner::available(station);
    };
    cameraOptions.remoteCameraControlHandler = [station](RemoteCameraControlRequest request,
                                                         RemoteCameraControlConsentContext context) {
      return ControlSessionOwner::handle(station, std::move(request), std::move(context));
    };
    LivePeerControllerOptions viewerOptions;
    viewerOptions.viewerMicrophone = [bridge] { return openTestMicrophone(bridge); };
    camera = std::make_unique<LivePeerController>([bridge] { return makeControlSessionDriver(bridge); },
                                                  std::move(cameraPort), cameraOptions);
    viewer = std::make_unique<LivePeerController>([bridge] { return makeControlSessionDriver(bridge); },
                                                  std::move(viewerPort), viewerOptions);
  }
  void TearDown() override {
    // Both controllers are told to shut down before either is waited for. The stream is disposed
    // after both have closed, because the camera sends from it, and the connection count is
    // meaningful only then.
    camera->dispose();
    viewer->dispose();
    waitForTask(camera->closed());
    waitForTask(viewer->closed());
    waitForTask(owner.stream->dispose());
    EXPECT_EQ(engine.peerConnectionCount(), 0);
  }

  void connect() {
    // Both starts are under way before either is awaited, so neither side has to finish before the
    // other begins. The session id must be the same on both sides.
    auto cameraStarting = camera->start(LivePeerRole::camera, QStringLiteral("live-control"));
    auto viewerStarting = viewer->start(LivePeerRole::viewer, QStringLiteral("live-control"));
    waitForTask(std::move(cameraStarting));
    waitForTask(std::move(viewerStarting));
    ASSERT_TRUE(waitUntil(
        [&] {
          return camera->state().phase == LivePeerPhase::connected && viewer->state().phase == LivePeerPhase::connected;
        },
        kControlSessionTimeoutMs));
    RTCVideoRenderer *renderer = viewer->remoteRenderer();
    ASSERT_NE(renderer, nullptr);
    // Waiting for a decoded frame as well as the connected phase means each test begins with video
    // really flowing.
    ASSERT_TRUE(waitUntil([&] { return !renderer->currentFrame().isNull(); }, kControlSessionTimeoutMs));
  }
};

TEST_F(LiveSessionControlTest, ViewerCommandsAreAppliedWithinTheCameraBoundsAndAnswered) {
  connect();
  ASSERT_TRUE(
      waitUntil([&] { return viewer->state().remoteCameraControlCapabilitiesKnown; }, kControlSessionTimeoutMs));
  // The engine has no torch, so the camera does not offer it.
  EXPECT_EQ(viewer->state().availableRemoteCameraControls,
            (std::set<RemoteCameraControlCommand>{RemoteCameraControlCommand::switchLens,
                                                  RemoteCameraControlCommand::setSensorZoom,
                                                  RemoteCameraControlCommand::setVideoQuality}));
  try {
    // The viewer refuses this itself by throwing, since the command is not among those offered.
    // That differs from the request for full quality further down, which completes and brings back
    // an unsupported status.
    waitForTask(viewer->setRemoteCameraTorch(true));
    ADD_FAILURE() << "the torch request was sent";
  } catch (const RemoteCameraControlException &error) {
    EXPECT_EQ(error.failure(), RemoteCameraControlFailure::unsupported);
  }

  const auto zoomed = waitForTask(viewer->setRemoteCameraSensorZoom(2.5));
  EXPECT_EQ(zoomed.command, RemoteCameraControlCommand::setSensorZoom);
  EXPECT_EQ(zoomed.status, RemoteCameraControlStatus::applied);
  EXPECT_EQ(owner.zoom, 2.5);
  EXPECT_EQ(waitForTask(viewer->switchRemoteCameraLens()).status, RemoteCameraControlStatus::applied);

  // Quality moves the camera's real sender: the viewer's picture shrinks to the saver scale.
  RTCVideoRenderer *renderer = viewer->remoteRenderer();
  EXPECT_EQ(camera->appliedCameraVideoProfile(), LiveVideoProfile::balanced);
  const auto saver = waitForTask(viewer->setRemoteCameraVideoQuality(LiveVideoProfile::saver));
  EXPECT_EQ(saver.status, RemoteCameraControlStatus::applied);
  EXPECT_EQ(camera->appliedCameraVideoProfile(), LiveVideoProfile::saver);
  // The capture is 240 lines high and the saver scale halves it to 120. The profile is applied at
  // once on the sender, but the picture changes only when smaller frames arrive, so this has to
  // wait.
  EXPECT_TRUE(waitUntil([&] { return renderer->videoHeight() == 120; }, kControlSessionTimeoutMs))
      << renderer->videoHeight();
  // Above the camera's ceiling: answered, never applied.
  const auto full = waitForTask(viewer->setRemoteCameraVideoQuality(LiveVideoProfile::full));
  EXPECT_EQ(full.status, RemoteCameraControlStatus::unsupported);
  EXPECT_EQ(camera->appliedCameraVideoProfile(), LiveVideoProfile::saver);
  // The four are zoom, lens, saver and full. The owner's handler also accepts and records the
  // request for full, although the camera answers it as unsupported and stays at saver. The torch
  // request is not among them.
  EXPECT_EQ(owner.applied.size(), 4u);
  EXPECT_EQ(viewer->state().pendingRemoteCameraControlCount, 0);
  EXPECT_EQ(viewer->state().phase, LivePeerPhase::connected);
  EXPECT_EQ(camera->state().phase, LivePeerPhase::connected);
}

TEST_F(LiveSessionControlTest, TheCameraHearsTheViewerOnlyWhileItTalksAndTheViewerCanSilenceTheCamera) {
  connect();
  ASSERT_TRUE(waitUntil([&] { return viewer->state().remoteAudioAvailable; }, kControlSessionTimeoutMs));
  // The viewer's own received audio (the camera's microphone) is the only received track so far.
  const QStringList beforeTalk = engine.remoteAudioTrackIds();
  ASSERT_EQ(beforeTalk.size(), 1);
  ASSERT_EQ(viewer->state().talkPhase, LiveTalkPhase::ready);

  ASSERT_TRUE(waitForTask(viewer->startTalking()));
  EXPECT_EQ(viewer->state().talkPhase, LiveTalkPhase::active);
  QString talkTrack;
  // The track appears some time after talking starts, so the list is read again until an id turns
  // up that was not in the snapshot.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto &id : engine.remoteAudioTrackIds())
          if (!beforeTalk.contains(id)) talkTrack = id;
        return !talkTrack.isEmpty();
      },
      kControlSessionTimeoutMs));
  EXPECT_TRUE(waitUntil([&] { return camera->state().remoteAudioAvailable; }, kControlSessionTimeoutMs));
  ControlSessionLevel heard(engine, talkTrack);
  ASSERT_TRUE(heard.started());
  EXPECT_TRUE(heard.hearsMore());

  waitForTask(viewer->stopTalking());
  EXPECT_EQ(viewer->state().talkPhase, LiveTalkPhase::ready);
  EXPECT_TRUE(heard.fallsSilent());
  // The same meter is used for the second round, so this also shows that the voice comes back on
  // the track already being measured.
  ASSERT_TRUE(waitForTask(viewer->startTalking()));
  EXPECT_TRUE(heard.hearsMore());
  waitForTask(viewer->stopTalking());
  EXPECT_TRUE(heard.fallsSilent());

  // Muting on the viewer silences what it plays of the camera; unmuting brings it back.
  ControlSessionLevel played(engine, beforeTalk.front());
  ASSERT_TRUE(played.started());
  EXPECT_TRUE(played.hearsMore());
  // The meter must hear the camera before the mute and again after it; otherwise silence could
  // mean that no audio had arrived at all.
  EXPECT_TRUE(waitForTask(viewer->setRemoteAudioMuted(true)));
  EXPECT_TRUE(viewer->state().remoteAudioMuted);
  EXPECT_TRUE(played.fallsSilent());
  EXPECT_TRUE(waitForTask(viewer->setRemoteAudioMuted(false)));
  EXPECT_TRUE(played.hearsMore());
  EXPECT_EQ(viewer->state().phase, LivePeerPhase::connected);
}

}  // namespace
}  // namespace qf
