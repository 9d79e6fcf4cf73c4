// The camera's durable live runtime against the local service's durable relay: sessions opened and
// claimed at the service, each viewer end a live peer over its own durable signalling client, and the
// camera's peers made the way the composition root makes them (durable client, durable adapter). Four
// viewers share the camera by priority and a fifth is refused; with real engine peers the media goes
// only through coturn, named by the sessions' relay leases, and the camera's samples of that clean
// path raise its viewer to full.
#include "durable_camera_runtime_doubles.h"
#include "media/live/live_ice_rotation_doubles.h"
#include "media/capture/camera_capture_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"
#include "webrtc/engine/gst_webrtc_engine.h"
#include "support/durable_live_session_fixture.h"
#include "support/local_turn_relay.h"
#include "webrtc/channel/rtc_peer_connection_native.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace qf {
namespace {

using testing::DurablePeerRecord;
using testing::LiveDriverRecord;
using testing::processUntil;
using testing::DurableRuntimeRig;
using RelayFault = testing::DurableLiveRelayEndpoint::Fault;

struct ViewerEnd {
  std::shared_ptr<LiveDriverRecord> driver = std::make_shared<LiveDriverRecord>();
  std::unique_ptr<LivePeerController> controller;
  QString sessionId;
  bool mayTalk = false;
  bool mayControlCamera = false;
};

// Real engine peers: with `relayOnly` they gather and pair relayed candidates only.
struct EnginePeers {
  WebRTC *engine = nullptr;
  bool relayOnly = false;
};

QuillfenceIceServerList leasedServers(const ControlPlaneLiveSessionCredential &credential) {
  const auto &lease = credential.iceServerLease();
  return lease ? lease->iceServers() : QuillfenceIceServerList{};
}

std::unique_ptr<LivePeerDriver> engineDriver(EnginePeers peers, QuillfenceIceServerList servers) {
  LivePeerConnectionFactory factory;
  if (peers.relayOnly) {
    WebRTC *engine = peers.engine;
    factory = [engine](Json configuration, Json constraints) {
      configuration["iceTransportPolicy"] = "relay";
      return RTCFactoryNative::createPeerConnection(*engine, std::move(configuration), std::move(constraints));
    };
  }
  return std::make_unique<WebRtcLivePeerDriver>(*peers.engine, std::move(servers), std::move(factory));
}

class DurableCameraRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.start());
    // The camera's peers use the real durable client and adapter over the relay.
    rig_.makePeerOverride = [this](DurableCameraLivePeerRequest request) { return makeRelayPeer(std::move(request)); };
  }
  void TearDown() override {
    waitForTask(rig_.runtime->close());
    for (auto &viewer : viewers_) {
      viewer->controller->dispose();
      waitForTask(viewer->controller->closed());
    }
  }

  static QCoro::Task<std::unique_ptr<LivePeerDriver>> viewerDriver(std::shared_ptr<LiveDriverRecord> record,
                                                                   EnginePeers peers, QuillfenceIceServerList servers) {
    if (peers.engine) co_return engineDriver(peers, std::move(servers));
    co_return std::make_unique<testing::RotatingLiveDriver>(record, nullptr);
  }
  static QCoro::Task<std::unique_ptr<LivePeerDriver>> cameraDriver(std::shared_ptr<DurablePeerRecord> record,
                                                                   EnginePeers peers, QuillfenceIceServerList servers) {
    if (peers.engine) co_return engineDriver(peers, std::move(servers));
    auto scripted = DurableRuntimeRig::makeDriver(record);
    co_return co_await std::move(scripted);
  }

  DurableLivePeerBundle makeRelayPeer(DurableCameraLivePeerRequest request) {
    const auto &credential = request.handoff.credential();
    const ViewerLiveMediaPolicy &policy = credential.mediaPolicy();
    const LiveVideoProfile initial =
        checkedDurableCameraVideoProfile(policy, request.initialVideoProfile, request.videoPriority);
    auto record = std::make_shared<DurablePeerRecord>();
    record->sessionId = credential.sessionId();
    auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture_.cameraClient(credential));
    LiveSignalingPort *port = adapter.get();
    LivePeerControllerOptions options;
    options.localMediaStreamProvider = request.localMediaStreamProvider;
    options.remoteCameraControlHandler = request.remoteCameraControlHandler;
    options.remoteCameraControlAvailabilityProvider = request.remoteCameraControlAvailabilityProvider;
    options.initialCameraVideoProfile = initial;
    options.maximumCameraVideoProfile = liveVideoCeilingOf(policy.maximumVideoProfile());
    options.initialCameraVideoPriority = liveVideoPriorityOf(policy.priorityClass());
    options.applyRemoteVideoQualityInternally = false;
    const EnginePeers peers{engine_, relayOnly_};
    QuillfenceIceServerList servers = leasedServers(credential);
    auto controller =
        std::make_unique<LivePeerController>([record, peers, servers] { return cameraDriver(record, peers, servers); },
                                             std::move(adapter), std::move(options));
    record->controller = controller.get();
    LivePeerController *raw = controller.get();
    QObject::connect(raw, &LivePeerController::stateChanged, [raw, record] {
      record->phases.push_back(livePeerPhaseName(raw->state().phase) + QStringLiteral(":") +
                               raw->state().errorMessage.value_or(QString()));
    });
    rig_.peers.push_back(record);
    return DurableLivePeerBundle(std::move(controller), port);
  }

  // A viewer opens a session at the service and the camera's next claim will receive it.
  ViewerEnd &openViewer(LiveViewerPriority priority = LiveViewerPriority::primary) {
    auto credentials = fixture_.openSession(priority);
    auto viewer = std::make_unique<ViewerEnd>();
    viewer->sessionId = credentials.viewer.sessionId();
    viewer->mayTalk = credentials.viewer.mayTalk();
    viewer->mayControlCamera = credentials.viewer.mayControlCamera();
    auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture_.viewerClient(credentials.viewer));
    auto record = viewer->driver;
    const EnginePeers peers{engine_, relayOnly_};
    QuillfenceIceServerList servers = leasedServers(credentials.viewer);
    viewer->controller =
        std::make_unique<LivePeerController>([record, peers, servers] { return viewerDriver(record, peers, servers); },
                                             std::move(adapter), LivePeerControllerOptions{});
    rig_.claimed.push_back(ControlPlaneCameraLiveSessionHandoff(std::move(credentials.camera), SecretBytes(32, 0x05)));
    viewers_.push_back(std::move(viewer));
    return *viewers_.back();
  }

  // The viewer joins; offer and answer cross the relay and both transports come up.
  bool watch(ViewerEnd &viewer, const std::shared_ptr<DurablePeerRecord> &camera) {
    auto starting =
        SharedOperation<>::start([&] { return viewer.controller->start(LivePeerRole::viewer, viewer.sessionId); });
    if (!processUntil([&] { return camera->driver->calls.contains(QStringLiteral("setRemote:v=0 offer")); },
                      std::chrono::seconds(20))) {
      ADD_FAILURE() << rig_.runtime->state().printed() << " camera " << camera->phases.join(',').toStdString()
                    << " viewer " << livePeerPhaseName(viewer.controller->state().phase).toStdString() << " "
                    << viewer.controller->state().errorMessage.value_or(QString()).toStdString() << " "
                    << camera->driver->calls.join(',').toStdString() << " | "
                    << viewer.driver->calls.join(',').toStdString();
      return false;
    }
    if (!processUntil([&] { return viewer.driver->calls.contains(QStringLiteral("setRemote:v=0 answer")); },
                      std::chrono::seconds(20))) {
      return false;
    }
    camera->driver->callbacks.onConnectionState(LivePeerTransportState::connected);
    viewer.driver->callbacks.onConnectionState(LivePeerTransportState::connected);
    return processUntil([&] {
      return viewer.controller->state().phase == LivePeerPhase::connected &&
             camera->controller->state().phase == LivePeerPhase::connected;
    });
  }

  testing::DurableLiveSessionFixture fixture_;
  DurableRuntimeRig rig_;
  std::vector<std::unique_ptr<ViewerEnd>> viewers_;
  // Real engine peers on both ends when set.
  WebRTC *engine_ = nullptr;
  // Engine peers use relayed candidates only.
  bool relayOnly_ = false;
};

TEST_F(DurableCameraRelayTest, AViewerWatchesOverTheRelayAndClosingTheCameraEndsIt) {
  ViewerEnd &viewer = openViewer();
  rig_.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig_.peers.size() == 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(watch(viewer, rig_.peers[0]));
  ASSERT_TRUE(processUntil([&] { return rig_.completedHandoffs == 1; }));
  ASSERT_TRUE(rig_.phaseIs(DurableCameraLivePhase::live));
  EXPECT_EQ(rig_.runtime->state().connectedViewerCount, 1);

  waitForTask(rig_.runtime->close());
  ASSERT_TRUE(
      processUntil([&] { return viewer.controller->state().phase == LivePeerPhase::ended; }, std::chrono::seconds(10)));
  EXPECT_EQ(viewer.controller->state().endReason, LivePeerEndReason::remoteHangup);
  EXPECT_EQ(rig_.presence.back(), ControlPlaneCameraPresenceStatus::unavailable);
}

TEST_F(DurableCameraRelayTest, ARelayDropOrALeaseExpiryEndsOnlyThatViewerAndTheNextSessionIsServed) {
  for (const RelayFault fault : {RelayFault::dropSocket, RelayFault::expireLease}) {
    const std::size_t before = rig_.peers.size();
    ViewerEnd &viewer = openViewer();
    if (before == 0) {
      rig_.startWaiting();
    } else {
      rig_.nextClaim();
    }
    ASSERT_TRUE(processUntil([&] { return rig_.peers.size() == before + 1; }, std::chrono::seconds(10)));
    auto camera = rig_.peers.back();
    ASSERT_TRUE(watch(viewer, camera));
    ASSERT_TRUE(rig_.phaseIs(DurableCameraLivePhase::live));

    ASSERT_TRUE(fixture_.server.durableRelay().inject(
        viewer.sessionId, fault == RelayFault::dropSocket ? QStringLiteral("camera") : QString(), fault));
    // The camera lets that session go and keeps waiting: the hand-off was complete, so nothing halts.
    ASSERT_TRUE(processUntil([&] { return rig_.runtime->state().activeViewerCount == 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(rig_.phaseIs(DurableCameraLivePhase::waitingForViewer));
    EXPECT_FALSE(rig_.runtime->state().recoveryRetained);
    viewer.controller->dispose();
  }
  // A fresh session after both faults is served again.
  ViewerEnd &again = openViewer();
  rig_.nextClaim();
  ASSERT_TRUE(processUntil([&] { return rig_.peers.size() == 3; }, std::chrono::seconds(10)));
  ASSERT_TRUE(watch(again, rig_.peers.back()));
  ASSERT_TRUE(rig_.phaseIs(DurableCameraLivePhase::live));
}

TEST_F(DurableCameraRelayTest, FourViewersShareTheCameraByPriorityAndAFifthIsRefused) {
  // The primary viewer comes last and still gets the larger share; talk and camera control stay
  // with the one viewer that had them first.
  const LiveViewerPriority arrivals[] = {LiveViewerPriority::background, LiveViewerPriority::standard,
                                         LiveViewerPriority::standard, LiveViewerPriority::primary};
  for (std::size_t i = 0; i < std::size(arrivals); ++i) {
    ViewerEnd &viewer = openViewer(arrivals[i]);
    const auto claimed = [&] { return rig_.peers.size() == i + 1; };
    if (i == 0) {
      rig_.startWaiting();
    } else {
      rig_.nextClaim();
    }
    // The next claim timer is set once the previous hand-off has settled.
    for (int tries = 0; tries < 5 && !processUntil(claimed, std::chrono::seconds(2)); ++tries) rig_.nextClaim();
    ASSERT_TRUE(claimed()) << rig_.runtime->state().printed();
    ASSERT_TRUE(watch(viewer, rig_.peers.back()));
  }
  ASSERT_TRUE(processUntil([&] { return rig_.runtime->state().connectedViewerCount == 4; }, std::chrono::seconds(20)))
      << rig_.runtime->state().printed();
  EXPECT_EQ(rig_.runtime->state().phase, DurableCameraLivePhase::live);
  EXPECT_TRUE(viewers_[0]->mayTalk && viewers_[0]->mayControlCamera);
  for (std::size_t i = 1; i < viewers_.size(); ++i) {
    EXPECT_FALSE(viewers_[i]->mayTalk || viewers_[i]->mayControlCamera) << i;
  }
  // Within 3,000,000 bit/s: the primary viewer at balanced, every other one at saver.
  const auto shares = [&] {
    return rig_.peers[3]->applied == LiveVideoProfile::balanced &&
           std::all_of(rig_.peers.begin(), rig_.peers.begin() + 3,
                       [](const auto &peer) { return peer->applied == LiveVideoProfile::saver; });
  };
  EXPECT_TRUE(processUntil(shares, std::chrono::seconds(20))) << rig_.runtime->state().printed();
  EXPECT_EQ(rig_.runtime->state().videoQualityPhase, DurableCameraVideoQualityPhase::adapting);

  // A fifth viewer: the service refuses it, asking first where a lower-priority viewer could go, and
  // the camera claims no fifth session.
  const int claims = rig_.claimCalls;
  const std::pair<LiveViewerPriority, std::string> fifths[] = {
      {LiveViewerPriority::background, "camera_busy"},
      {LiveViewerPriority::primary, "priority_preemption_confirmation_required"}};
  for (const auto &[priority, code] : fifths) {
    try {
      fixture_.openViewerSession(priority, false);
      ADD_FAILURE() << "a fifth session was granted";
    } catch (const ControlPlaneApiException &refused) {
      EXPECT_EQ(refused.code(), code);
      EXPECT_EQ(refused.statusCode(), 409);
    }
  }
  rig_.nextClaim();
  processUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(rig_.claimCalls, claims);
  EXPECT_EQ(rig_.runtime->state().activeViewerCount, 4);
}

TEST_F(DurableCameraRelayTest, AViewerSeesTheTestPatternOverRealEnginePeersAndTheCameraEndsIt) {
  // The media can go only through coturn: both ends take the relay their session's lease names, and
  // gather relayed candidates only.
  testing::LocalTurnRelay relay;
  ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  fixture_.server.spaces().setRelay(relay.url() + QStringLiteral("?transport=udp"), relay.secret());
  relayOnly_ = true;
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  configuration.audioOutput = false;
  configuration.testCameraMaximumSize = std::pair{640, 480};
  GstWebRtcEngine engine{configuration};
  WebRTC webrtc{engine};
  engine_ = &webrtc;
  auto capture = createCameraCaptureController(webrtc);
  waitForTask(capture->start());
  ASSERT_EQ(capture->state().phase, CameraCapturePhase::active);
  CameraCaptureController *held = capture.get();
  rig_.streamOverride = [held]() -> QCoro::Task<MediaStreamPtr> {
    return [](CameraCaptureController *capture) -> QCoro::Task<MediaStreamPtr> {
      MediaStreamPtr local = capture->localStream();
      co_return local;
    }(held);
  };
  constexpr auto kBound = std::chrono::seconds(60);

  ViewerEnd &viewer = openViewer(LiveViewerPriority::primary);
  rig_.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig_.peers.size() == 1; }, std::chrono::seconds(10)));
  waitForTask(viewer.controller->start(LivePeerRole::viewer, viewer.sessionId));
  ASSERT_TRUE(processUntil([&] { return rig_.completedHandoffs == 1; }, kBound));

  RTCVideoRenderer *renderer = viewer.controller->remoteRenderer();
  ASSERT_NE(renderer, nullptr);
  ASSERT_TRUE(processUntil([&] { return !renderer->currentFrame().isNull(); }, kBound));
  // A primary viewer starts at balanced: the 640x480 pattern scaled down by 1.5.
  EXPECT_TRUE(processUntil([&] { return renderer->currentFrame().size() == QSize(426, 320); }, kBound))
      << renderer->currentFrame().width() << "x" << renderer->currentFrame().height();
  ASSERT_TRUE(processUntil([&] { return rig_.runtime->state().connectedViewerCount == 1; }, kBound));
  EXPECT_EQ(rig_.runtime->state().phase, DurableCameraLivePhase::live);
  EXPECT_TRUE(viewer.controller->state().capabilities.turnServerConfigured);
  EXPECT_TRUE(rig_.peers[0]->controller->state().capabilities.turnServerConfigured);
  EXPECT_EQ(rig_.runtime->state().videoQualityPhase, DurableCameraVideoQualityPhase::balanced);

  // The camera samples its viewer every five seconds. The clean path leaves its sender room for full,
  // which the camera applies once half a minute of samples has been clean: within a minute.
  const auto isFull = [&] { return rig_.runtime->state().videoQualityPhase == DurableCameraVideoQualityPhase::full; };
  for (int sample = 0; sample < 12 && !isFull(); ++sample) {
    processUntil(isFull, DurableCameraLiveRuntime::kSampleInterval);
    rig_.clock.advance(DurableCameraLiveRuntime::kSampleInterval);
    rig_.timers.fire(DurableCameraLiveRuntime::kSampleInterval);
  }
  if (!processUntil(isFull, DurableCameraLiveRuntime::kSampleBound)) {
    const LiveVideoNetworkSample last = waitForTask(rig_.peers[0]->controller->sampleCameraVideoNetwork());
    ADD_FAILURE() << "the camera stayed below full: " << rig_.runtime->state().printed() << "; its sender reads loss "
                  << last.lossFraction.value_or(-1) << ", round trip "
                  << (last.roundTripTime ? last.roundTripTime->count() : -1) << " us, available "
                  << last.availableOutgoingBitrate.value_or(-1) << " bit/s";
  }
  EXPECT_TRUE(processUntil([&] { return renderer->currentFrame().size() == QSize(640, 480); }, kBound))
      << renderer->currentFrame().width() << "x" << renderer->currentFrame().height();

  // Closing the camera ends the viewer with the camera's hang-up, and nothing is left running.
  waitForTask(rig_.runtime->close());
  EXPECT_TRUE(processUntil([&] { return viewer.controller->state().phase == LivePeerPhase::ended; }, kBound));
  EXPECT_EQ(viewer.controller->state().endReason, LivePeerEndReason::remoteHangup);
  viewer.controller->dispose();
  waitForTask(viewer.controller->closed());
  viewers_.clear();
  waitForTask(capture->stop());
  capture->dispose();
  EXPECT_EQ(engine.peerConnectionCount(), 0);
  EXPECT_EQ(engine.localTrackCount(), 0);
  engine_ = nullptr;
}

}  // namespace
}  // namespace qf
