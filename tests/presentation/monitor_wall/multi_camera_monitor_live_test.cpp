// The monitor wall with real components: four cameras of one Space on the local service, each camera
// end a live peer serving the engine's test pattern at a picture shape of its own over the durable
// relay, its media through coturn, and the wall's screen over real durable viewer sessions in monitor
// mode on a second engine. Each tile draws its own camera's stream, a tile whose camera is not ready
// shows that while the others keep playing, nothing of sound, talk or camera control reaches a tile,
// and closing the wall ends every session on the server and every peer on both ends.
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"
#include "presentation/monitor_wall/multi_camera_monitor_screen.h"

#include "media/live_driver/webrtc_live_peer_driver.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"
#include "presentation/common/status_pill.h"
#include "presentation/monitor_wall/monitor_wall_video_view.h"
#include "presentation/monitor_wall/viewer_low_light_filter.h"
#include "scripted_monitor_sessions.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/durable_live_session_fixture.h"
#include "support/local_turn_relay.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/rtc_peer_connection_native.h"
#include "webrtc/channel/rtc_video_renderer.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QApplication>
#include <QDialog>
#include <QRadioButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::ViewerDurableCameraService;
using testing::waitUntil;
using P = DurableViewerSessionPhase;

// Upper bound in milliseconds, 90 seconds, for each wait in this file. It is spent in full only
// when the awaited condition never comes true.
constexpr int kTimeoutMs = 90000;

// Wraps an already captured stream as a task, the form in which the controller options take their
// stream provider. The pointer is a parameter by value, so the coroutine keeps its own copy until
// it returns.
QCoro::Task<MediaStreamPtr> provideStream(MediaStreamPtr stream) { co_return stream; }
// Both ends take the relay their session's lease names and gather relayed candidates only, so every
// picture goes through coturn.
QCoro::Task<std::unique_ptr<LivePeerDriver>> makeDriver(WebRTC *webrtc, QuillfenceIceServerList servers) {
  // Only this one setting is overridden; the rest of the configuration and the constraints pass
  // through as the driver built them. With the "relay" policy, host and reflexive candidates are
  // not used, so a connected pair is itself evidence that the relay carried the media.
  LivePeerConnectionFactory relayOnly = [webrtc](Json configuration, Json constraints) {
    configuration["iceTransportPolicy"] = "relay";
    return RTCFactoryNative::createPeerConnection(*webrtc, std::move(configuration), std::move(constraints));
  };
  std::unique_ptr<LivePeerDriver> driver =
      std::make_unique<WebRtcLivePeerDriver>(*webrtc, std::move(servers), std::move(relayOnly));
  co_return driver;
}

// A credential may come without a lease, and then the list is empty. Under the relay-only policy
// such a peer has no server to gather a candidate from, so it fails to connect rather than falling
// back to a direct path.
QuillfenceIceServerList leasedServers(const ControlPlaneLiveSessionCredential &credential) {
  const auto &lease = credential.iceServerLease();
  return lease ? lease->iceServers() : QuillfenceIceServerList{};
}

// One more camera of the fixture's Space: its own key, enrollment, presence and claims.
class SpaceCameraEnd {
 public:
  // The private key is one byte repeated 32 times, so each camera in a test needs a different
  // scalarByte to have an identity of its own; the test uses 0x22, 0x23 and 0x24. Construction
  // blocks until the camera is enrolled and has published itself as ready.
  SpaceCameraEnd(testing::DurableLiveSessionFixture &fixture, const QString &name, char scalarByte)
      : fixture_(fixture), identity_(AccountDeviceIdentity::fromPrivateScalar(byteView(QByteArray(32, scalarByte)))) {
    const AccountSession &session = fixture.accountSession();
    auto request = ControlPlaneCameraEnrollmentRequest::fromIdentity(identity_, name)
                       .withIdempotencyKey(testing::DurableLiveSessionFixture::freshKey());
    // Enrollment has to come first: the viewer capacity, the presence and each challenge scope
    // below read the camera's id, space and revision out of this result.
    camera_.emplace(waitForTask(enrollCamera(*fixture.client(), session.accessToken(), request, session.spaceId())));
    fixture.server.spaces().setViewerCapacity(camera_->cameraId(), 4);
    publish(ControlPlaneCameraPresenceStatus::ready);
  }

  QString id() const { return camera_->cameraId(); }

  // Proves possession of the key before publishing: a challenge scoped to the presence action is
  // signed with this camera's identity and redeemed for a token, which then authorizes the status.
  // Each call goes through a new challenge, so the status can be changed again later, as the test
  // does with Garage.
  void publish(ControlPlaneCameraPresenceStatus status) {
    auto api = fixture_.client();
    const auto challenge = waitForTask(createCameraAuthenticationChallenge(*api, scopeOf(kCameraPresenceAction)));
    const auto token = waitForTask(redeemCameraPresenceAuthenticationChallenge(*api, challenge.createProof(identity_)));
    waitForTask(publishCameraPresence(*fixture_.client(), camera_->spaceId(), camera_->cameraId(), camera_->revision(),
                                      token.cameraPresenceToken(), status, std::nullopt));
  }

  // Runs the same challenge and proof as publish, but scoped to the connection action, whose token
  // fetches the live session credential. It throws while there is nothing to fetch. Since no
  // challenge or token is kept between calls, serve can simply call it again.
  ControlPlaneCameraLiveSessionCredential claim() {
    auto api = fixture_.client();
    const auto challenge = waitForTask(createCameraAuthenticationChallenge(*api, scopeOf(kCameraConnectionAction)));
    const auto token = waitForTask(redeemCameraAuthenticationChallenge(*api, challenge.createProof(identity_)));
    return waitForTask(retrieveCameraLiveSessionCredential(*fixture_.client(), token.cameraConnectionToken(),
                                                           camera_->cameraId(), camera_->deviceKeyId(),
                                                           camera_->spaceId()));
  }

 private:
  // The action is the only part that differs between the two kinds of challenge. The other fields
  // come from the account session and the enrollment result, so this may be called only once
  // camera_ is filled.
  CameraChallengeScope scopeOf(const char *action) const {
    return CameraChallengeScope{fixture_.accountSession().accountId(),
                                camera_->spaceId(),
                                camera_->cameraId(),
                                camera_->revision(),
                                camera_->deviceKeyId(),
                                QString::fromLatin1(action)};
  }

  // A plain reference: the fixture must outlive this object. It does in the test, where the
  // cameras are locals and the fixture is a member of the test class.
  testing::DurableLiveSessionFixture &fixture_;
  CameraDeviceIdentity identity_;
  // Optional because it is filled in the constructor body, after the request has been built from
  // identity_. The methods dereference it without a check.
  std::optional<ControlPlaneCameraEnrollmentResult> camera_;
};

// Holds both ends of the wall's sessions. The wall calls monitorSession once it wants a camera,
// and the port made there calls viewerPeer when a credential arrives; serve builds the matching
// camera end from the same server's claim. TearDown then takes the parts down in dependency order,
// including after an assertion has stopped a test halfway.
class MultiCameraMonitorLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture.start());
    ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
    // Both ends learn their ICE servers from the session's lease, so the server has to know the
    // local relay before the first session is created.
    fixture.server.spaces().setRelay(relay.url() + QStringLiteral("?transport=udp"), relay.secret());
    auto &stack = fixture.stack();
    // records owns the service and service only points into it, so the pointer is good for as long
    // as records lives.
    records = std::make_unique<ViewerDurableCameraService>(stack);
    service = &records->service;
  }

  // The screen goes first because it holds a plain pointer to the wall. The wall is then closed
  // and awaited before it is disposed, so its sessions end in an orderly way. Wall and screen may
  // both be null here if a test stopped early.
  void TearDown() override {
    screen.reset();
    if (wall) {
      waitForTask(wall->close());
      wall->dispose();
      wall.reset();
    }
    for (auto &camera : cameraPeers) {
      camera->dispose();
      waitForTask(camera->closed());
    }
    cameraPeers.clear();
    // Streams go last, once the camera peers that send them have reported themselves closed.
    for (auto &stream : streams) waitForTask(stream->dispose());
  }

  // A wall tile's live peer as the root builds it: camera audio off in the driver, every feature off.
  std::shared_ptr<DurableLivePeerBundle> viewerPeer(const ControlPlaneViewerLiveSessionCredential &credential) {
    auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture.viewerClient(credential));
    // The pointer has to be read before the adapter is moved into the controller, because the
    // local is null after that. The bundle receives both the controller and this view of its
    // signaling.
    LiveSignalingPort *port = adapter.get();
    WebRTC *bridge = &viewerWebrtc;
    LivePeerControllerOptions options;
    options.initialRemoteAudioMuted = true;
    options.viewerFeaturePolicy = LivePeerViewerFeaturePolicy::allOff();
    // The server list is copied into the lambda when it is created, since credential is only a
    // reference and the factory may run after this call has returned. The bridge pointer refers to
    // a fixture member, which outlives the wall.
    auto controller = std::make_unique<LivePeerController>(
        [bridge, servers = leasedServers(credential)] { return makeDriver(bridge, servers); }, std::move(adapter),
        options);
    return std::make_shared<DurableLivePeerBundle>(std::move(controller), port);
  }

  std::unique_ptr<DurableViewerSessionController> monitorSession(const QString &spaceId, const QString &cameraId) {
    // Monitor mode and background priority are fixed here for each tile. The test later reads the
    // priority back from the session state as the effective one.
    auto port = std::make_unique<ControlPlaneDurableViewerAuthorizationPort>(
        *service, [this](const ControlPlaneViewerLiveSessionCredential &c) { return viewerPeer(c); },
        LiveViewerPriority::background, ViewerLiveSessionMode::monitor, false, false);
    return std::make_unique<DurableViewerSessionController>(testing::monitorSessionOptions(spaceId, cameraId),
                                                            std::move(port));
  }

  // The camera end of `camera`: claims its viewer's session once asked and serves it a pattern of
  // that size (with a microphone tone the wall must never receive).
  bool serve(const std::function<ControlPlaneCameraLiveSessionCredential()> &claim, QSize size) {
    std::optional<ControlPlaneCameraLiveSessionCredential> credential;
    // The claim fails until the wall's viewer session for this camera exists on the server, so a
    // throw just means another try. An error that lasts looks the same and surfaces as a false
    // return when the time is up.
    const bool claimed = waitUntil(
        [&] {
          try {
            credential = claim();
            return true;
          } catch (...) {
            return false;
          }
        },
        kTimeoutMs);
    if (!claimed) return false;
    MediaStreamPtr stream = waitForTask(
        MediaDeviceNative::getUserMedia(cameraWebrtc, captureConstraints(size.width(), size.height(), 15, true)));
    streams.push_back(stream);
    auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture.cameraClient(*credential));
    WebRTC *bridge = &cameraWebrtc;
    LivePeerControllerOptions options;
    options.localMediaStreamProvider = [stream] { return provideStream(stream); };
    cameraPeers.push_back(std::make_unique<LivePeerController>(
        [bridge, servers = leasedServers(*credential)] { return makeDriver(bridge, servers); }, std::move(adapter),
        options));
    // The vector holds owning pointers, so the controller itself stays at this address when a
    // later serve makes the vector grow. That is what lets the start operation below keep a plain
    // pointer.
    LivePeerController *camera = cameraPeers.back().get();
    const QString sessionId = credential->sessionId();
    sessionIds.push_back(sessionId);
    // The start is kept but not awaited: serve returns as soon as the camera end is under way, and
    // the next camera can be served while this one is still connecting. The test waits for the
    // pictures instead.
    cameraStarts.push_back(
        SharedOperation<>::start([camera, sessionId] { return camera->start(LivePeerRole::camera, sessionId); }));
    return true;
  }

  // Each side has an engine of its own, so peer connections and audio tracks can be counted per
  // end. Each engine is declared before the WebRTC object built on it, and is therefore destroyed
  // after it.
  GstWebRtcEngine cameraEngine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC cameraWebrtc{cameraEngine};
  GstWebRtcEngine viewerEngine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC viewerWebrtc{viewerEngine};
  testing::LocalTurnRelay relay;
  testing::DurableLiveSessionFixture fixture;
  std::unique_ptr<ViewerDurableCameraService> records;
  ControlPlaneDurableCameraService *service = nullptr;
  std::vector<MediaStreamPtr> streams;
  std::vector<std::unique_ptr<LivePeerController>> cameraPeers;
  std::vector<SharedOperation<>> cameraStarts;
  QStringList sessionIds;
  // Declared before screen so that, in the reverse order of destruction, the screen's plain
  // pointer to the wall never outlives the wall.
  std::unique_ptr<MultiCameraMonitorController> wall;
  std::unique_ptr<MultiCameraMonitorScreen> screen;
};

TEST_F(MultiCameraMonitorLiveTest, EachTilePlaysItsOwnCameraAFailedTileStaysItsOwnAndClosingEndsEverySession) {
  SpaceCameraEnd gate(fixture, QStringLiteral("Gate"), '\x22');
  SpaceCameraEnd yard(fixture, QStringLiteral("Yard"), '\x23');
  SpaceCameraEnd garage(fixture, QStringLiteral("Garage"), '\x24');
  const QString porchId = fixture.camera().cameraId();
  // The wall's entries follow this order, and so do the shapes below: index 0 is Porch, 1 is Gate,
  // 2 is Yard. Garage is index 3 and has no shape because it is never served.
  std::vector<AccountSpaceCameraView> cameras{testing::wallCamera(porchId, QStringLiteral("Porch")),
                                              testing::wallCamera(gate.id(), QStringLiteral("Gate")),
                                              testing::wallCamera(yard.id(), QStringLiteral("Yard")),
                                              testing::wallCamera(garage.id(), QStringLiteral("Garage"))};
  // Ready in the snapshot the wall was chosen from, gone from the server since.
  garage.publish(ControlPlaneCameraPresenceStatus::unavailable);

  wall = std::make_unique<MultiCameraMonitorController>(
      cameras, [this](const QString &spaceId, const QString &cameraId) { return monitorSession(spaceId, cameraId); },
      fixture.camera().spaceId());
  screen = std::make_unique<MultiCameraMonitorScreen>(wall.get(), defaultMonitorWallVideoBuilder);
  screen->resize(1280, 900);
  // The screen must be up before the first serve, because each claim waits for a viewer session
  // that the running wall creates.
  screen->show();

  // Each camera serves a picture of its own shape: 4:3, 16:9 and square.
  const std::vector<QSize> shapes{{320, 240}, {320, 180}, {240, 240}};
  ASSERT_TRUE(serve([this] { return fixture.claim(); }, shapes[0]));
  ASSERT_TRUE(serve([&] { return gate.claim(); }, shapes[1]));
  ASSERT_TRUE(serve([&] { return yard.claim(); }, shapes[2]));
  // Three and not four, since Garage is no longer available on the server.
  ASSERT_TRUE(waitUntil([&] { return wall->videoCount() == 3; }, kTimeoutMs)) << wall->connectedCount() << " connected";

  const auto &entries = wall->entries();
  ASSERT_TRUE(waitUntil([&] { return entries[3]->sessionState().phase == P::failed; }, kTimeoutMs));
  EXPECT_EQ(entries[3]->sessionState().failureReason, DurableViewerSessionFailureReason::cameraNotReady);
  for (int index = 0; index < 3; ++index) {
    const MultiCameraMonitorEntry *entry = entries[index];
    SCOPED_TRACE(entry->camera().name.toStdString());
    // The view is looked up by camera id and its renderer compared with that entry's own, so two
    // tiles with swapped streams would fail here.
    auto *view =
        screen->findChild<MonitorWallVideoView *>(QStringLiteral("monitor-wall-rtc-video-") + entry->camera().id);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->renderer(), entry->liveController()->remoteRenderer());
    // The tile draws this camera's own stream, and it moves.
    const double expected = static_cast<double>(shapes[index].width()) / shapes[index].height();
    ASSERT_TRUE(waitUntil([&] { return view->hasFrame(); }, kTimeoutMs));
    const QImage frame = view->renderer()->currentFrame();
    // The aspect ratios are about 1.33, 1.78 and 1.0. The smallest gap between them, 0.33, is well
    // above the tolerance of 0.06, so one camera's picture cannot pass for another's, while small
    // size changes by the encoder are still accepted.
    EXPECT_NEAR(static_cast<double>(frame.width()) / frame.height(), expected, 0.06)
        << frame.width() << "x" << frame.height();
    // At least six more paints are needed, so a tile frozen on its first frame does not pass.
    const int painted = view->paintedFrames();
    EXPECT_TRUE(waitUntil([&] { return view->paintedFrames() > painted + 5; }, kTimeoutMs));
    // Video only, at background priority: no sound, talk or camera control reaches the tile.
    const LivePeerState &live = *entry->liveState();
    // The camera end does send a microphone tone, so these values show that audio was kept out,
    // not merely that there was none to receive.
    EXPECT_FALSE(live.remoteAudioAvailable);
    EXPECT_FALSE(live.capabilities.receiveAudio);
    EXPECT_EQ(live.talkPhase, LiveTalkPhase::unavailable);
    EXPECT_TRUE(live.availableRemoteCameraControls.empty());
    EXPECT_FALSE(entry->sessionState().mayTalk);
    EXPECT_FALSE(entry->sessionState().mayControlCamera);
    EXPECT_EQ(entry->sessionState().effectivePriority, LiveViewerPriority::background);
  }
  // Asks the engine itself, across all the viewer's peers, so an audio track that the tile state
  // does not mention would still be found.
  EXPECT_TRUE(viewerEngine.remoteAudioTrackIds().isEmpty());
  QApplication::processEvents();
  EXPECT_EQ(screen->findChild<StatusPill *>(QStringLiteral("monitor-wall-tile-status-") + garage.id())->label(),
            "Not ready");
  EXPECT_EQ(screen->findChild<StatusPill *>(QStringLiteral("monitor-wall-status"))->label(), "3 of 4 connected");
  EXPECT_EQ(screen->findChild<StatusPill *>(QStringLiteral("monitor-wall-tile-status-") + porchId)->label(), "Live");

  // A gentle lift filters every live tile's video, and only this viewer's drawing.
  screen->chooseLowLightLevel();
  QDialog *chooser = nullptr;
  // The dialog may not exist yet on the first polls, so it is looked up again each time and tested
  // for null before its visibility is read.
  ASSERT_TRUE(waitUntil(
      [&] {
        chooser = screen->findChild<QDialog *>(QStringLiteral("monitor-wall-low-light-dialog"));
        return chooser && chooser->isVisible();
      },
      kTimeoutMs));
  chooser->findChild<QRadioButton *>(QStringLiteral("monitor-wall-low-light-gentle"))->click();
  ASSERT_TRUE(waitUntil([&] { return screen->lowLightLevel() == ViewerLowLightLevel::gentle; }, kTimeoutMs));
  for (int index = 0; index < 3; ++index) {
    const QString id = entries[index]->camera().id;
    auto *view = screen->findChild<MonitorWallVideoView *>(QStringLiteral("monitor-wall-rtc-video-") + id);
    ASSERT_NE(view, nullptr);
    // The cast gives null both for a view with no effect and for one with an effect of another
    // type, so the assertion covers both.
    auto *filter = qobject_cast<ViewerLowLightFilter *>(view->graphicsEffect());
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->level(), ViewerLowLightLevel::gentle);
    EXPECT_NE(screen->findChild<QWidget *>(QStringLiteral("monitor-wall-low-light-indicator-") + id), nullptr);
  }
  // Garage has no live video to filter, so its tile gets no indicator even though the level
  // applies to the whole wall.
  EXPECT_EQ(screen->findChild<QWidget *>(QStringLiteral("monitor-wall-low-light-indicator-") + garage.id()), nullptr);

  // The person ends the wall: every session ends on the server and every peer on both ends.
  screen->endAndLeave();
  ASSERT_TRUE(waitUntil([&] { return screen->mayPop(); }, kTimeoutMs));
  EXPECT_TRUE(wall->closed());
  // entries refers into the wall, which stays alive until TearDown, so the final state of each
  // session can still be read after closing.
  for (int index = 0; index < 3; ++index) {
    EXPECT_EQ(entries[index]->sessionState().phase, P::cancelled);
    EXPECT_EQ(entries[index]->sessionState().cancellationConfirmed, true);
    EXPECT_EQ(entries[index]->liveController(), nullptr);
  }
  // This local name hides the fixture's coturn member: here it is the server's signaling relay,
  // which knows which role is connected to which session.
  auto &relay = fixture.server.durableRelay();
  for (const QString &sessionId : sessionIds) {
    EXPECT_TRUE(waitUntil([&] { return !relay.isConnected(sessionId, QStringLiteral("viewer")); }, kTimeoutMs));
  }
  // Each camera end is over too: the viewer's hang-up or the server's end of the session, whichever
  // reaches it first.
  for (auto &camera : cameraPeers) {
    // The test has not disposed the camera controllers yet, so a final phase here was caused by
    // the wall's closing and not by cleanup.
    EXPECT_TRUE(waitUntil(
        [&] {
          const LivePeerPhase phase = camera->state().phase;
          return phase == LivePeerPhase::ended || phase == LivePeerPhase::error;
        },
        kTimeoutMs))
        << livePeerPhaseName(camera->state().phase).toStdString();
  }
  // Both counts have to reach zero before TearDown runs, which shows that ending the sessions
  // releases the native connections by itself.
  EXPECT_TRUE(waitUntil([&] { return viewerEngine.peerConnectionCount() == 0; }, kTimeoutMs));
  EXPECT_TRUE(waitUntil([&] { return cameraEngine.peerConnectionCount() == 0; }, kTimeoutMs))
      << cameraEngine.peerConnectionCount() << " camera peer connections left";
}

}  // namespace
}  // namespace qf
