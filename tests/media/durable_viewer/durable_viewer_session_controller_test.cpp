// A durable viewer session against the local service's relay, over real engine peers playing the
// test pattern, with the camera end scripted by the test: each fault of the relay (a dropped socket,
// an expired lease, renewals refused until the lease runs out, a restarted relay) ends the session
// and a fresh one takes its place; a revoked member is ended for good; leaving ends the session on
// the server. Replacements whose media path never comes up are counted as attempts of one drop, and
// a retry cuts the view's own wait short.
#include "media/durable_viewer/durable_viewer_session_controller.h"

#include "media/live_driver/webrtc_live_peer_driver.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/blockable_media_path.h"
#include "support/durable_live_session_fixture.h"
#include "support/manual_clock.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::ControlPlaneFault;
using testing::ViewerDurableCameraService;
using testing::waitUntil;
using P = DurableViewerSessionPhase;
using Fault = testing::DurableLiveRelayEndpoint::Fault;

constexpr int kSessionTimeoutMs = 60000;

QCoro::Task<MediaStreamPtr> provideStream(MediaStreamPtr stream) { co_return stream; }
QCoro::Task<std::unique_ptr<LivePeerDriver>> makeDriver(WebRTC *webrtc) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, QuillfenceIceServerList{});
  co_return driver;
}
// Notes the back-off asked for; waits briefly, or for `held` to end while it is set.
QCoro::Task<> shortDelay(std::vector<std::chrono::milliseconds> *asked, std::optional<SharedOperation<>> *held,
                         std::chrono::milliseconds delay) {
  asked->push_back(delay);
  if (const std::optional<SharedOperation<>> gate = *held) {
    co_await gate->result();
    co_return;
  }
  co_await QCoro::sleepFor(std::chrono::milliseconds(20));
}

class DurableViewerSessionControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture.start());
    auto &stack = fixture.stack();
    records = std::make_unique<ViewerDurableCameraService>(stack);
    service = &records->service;
    stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, false)));
  }

  void TearDown() override {
    if (viewer) {
      waitForTask(viewer->cancelOrEnd());
      viewer.reset();
    }
    for (auto &camera : cameras) {
      camera->dispose();
      waitForTask(camera->closed());
    }
    cameras.clear();
    if (stream) waitForTask(stream->dispose());
  }

  std::shared_ptr<DurableLivePeerBundle> viewerPeer(const ControlPlaneViewerLiveSessionCredential &credential) {
    auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture.viewerClient(credential));
    LiveSignalingPort *port = adapter.get();
    LivePeerControllerOptions options;
    options.viewerFeaturePolicy = LivePeerViewerFeaturePolicy::allOn();
    auto controller = std::make_unique<LivePeerController>(
        [this] { return makeViewerDriver(webrtc, viewerPath, mediaPathBounds.wait()); }, std::move(adapter), options);
    return std::make_shared<DurableLivePeerBundle>(std::move(controller), port);
  }
  // The viewer's driver: its connections over `path`, its media path's bound run out by the test.
  static QCoro::Task<std::unique_ptr<LivePeerDriver>> makeViewerDriver(
      WebRTC &webrtc, std::shared_ptr<testing::BlockableMediaPath> path, LiveMediaPathWait bound) {
    std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(
        webrtc, QuillfenceIceServerList{}, testing::blockableConnections(webrtc, path), std::move(bound));
    co_return driver;
  }

  void open(bool requireRecovery = false) {
    DurableViewerSessionOptions options;
    options.spaceId = fixture.camera().spaceId();
    options.cameraId = fixture.camera().cameraId();
    options.requireRecovery = requireRecovery;
    options.backoffDelay = [this](std::chrono::milliseconds delay) { return shortDelay(&delays, &heldBackoff, delay); };
    auto port = std::make_unique<ControlPlaneDurableViewerAuthorizationPort>(
        *service, [this](const ControlPlaneViewerLiveSessionCredential &c) { return viewerPeer(c); },
        LiveViewerPriority::primary, ViewerLiveSessionMode::focused, false, requireRecovery);
    viewer = std::make_unique<DurableViewerSessionController>(options, std::move(port));
    QObject::connect(viewer.get(), &DurableViewerSessionController::stateChanged,
                     [this] { phases.push_back(viewer->state().phase); });
  }

  // The scripted camera end: claims the next viewer session (once the viewer has asked for one) and
  // serves it the test pattern.
  bool serveNextViewer() {
    std::optional<ControlPlaneCameraLiveSessionCredential> credential;
    const bool claimed = waitUntil(
        [&] {
          try {
            credential = fixture.claim();
            return true;
          } catch (...) {
            return false;
          }
        },
        kSessionTimeoutMs);
    if (!claimed) return false;
    auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture.cameraClient(*credential));
    WebRTC *bridge = &webrtc;
    LivePeerControllerOptions options;
    MediaStreamPtr shared = stream;
    options.localMediaStreamProvider = [shared] { return provideStream(shared); };
    cameras.push_back(
        std::make_unique<LivePeerController>([bridge] { return makeDriver(bridge); }, std::move(adapter), options));
    LivePeerController *camera = cameras.back().get();
    const QString sessionId = credential->sessionId();
    cameraStarts.push_back(
        SharedOperation<>::start([camera, sessionId] { return camera->start(LivePeerRole::camera, sessionId); }));
    return true;
  }

  // Any attempt when `reconnectAttempt` is negative.
  bool viewerSeesVideo(int reconnectAttempt) {
    return waitUntil(
        [&] {
          const auto &state = viewer->state();
          auto *bundle = viewer->peerBundle();
          return state.phase == P::live && (reconnectAttempt < 0 || state.reconnectAttempt == reconnectAttempt) &&
                 bundle && bundle->controller().state().phase == LivePeerPhase::connected &&
                 bundle->controller().state().remoteVideoAvailable;
        },
        kSessionTimeoutMs);
  }

  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  std::shared_ptr<testing::BlockableMediaPath> viewerPath = std::make_shared<testing::BlockableMediaPath>();
  // How long each viewer connection's media path may take to come up: it runs out only when told.
  testing::ManualDeadlines mediaPathBounds;
  testing::DurableLiveSessionFixture fixture;
  std::unique_ptr<ViewerDurableCameraService> records;
  ControlPlaneDurableCameraService *service = nullptr;
  MediaStreamPtr stream;
  std::unique_ptr<DurableViewerSessionController> viewer;
  std::vector<std::unique_ptr<LivePeerController>> cameras;
  std::vector<SharedOperation<>> cameraStarts;
  std::vector<std::chrono::milliseconds> delays;
  std::optional<SharedOperation<>> heldBackoff;
  std::vector<P> phases;

  QString liveSessionsPath() {
    return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/live-sessions")
        .arg(fixture.camera().spaceId(), fixture.camera().cameraId());
  }
  ViewerLiveSessionIntent intent() {
    return ViewerLiveSessionIntent{fixture.camera().spaceId(), fixture.camera().cameraId(), LiveViewerPriority::primary,
                                   ViewerLiveSessionMode::focused, false};
  }
};

TEST_F(DurableViewerSessionControllerTest, EachRelayFaultIsReconnectedAndVideoResumes) {
  open();
  auto starting = SharedOperation<>::start([this] { return viewer->start(); });
  ASSERT_TRUE(serveNextViewer());
  ASSERT_TRUE(viewerSeesVideo(0));
  EXPECT_TRUE(viewer->state().authorizationResolved);
  EXPECT_EQ(viewer->state().effectivePriority, LiveViewerPriority::primary);
  EXPECT_EQ(phases.front(), P::requestingAuthorization);
  EXPECT_TRUE(std::count(phases.begin(), phases.end(), P::waitingForCamera) == 1);

  struct Case {
    const char *name;
    std::function<void(const QString &sessionId)> fault;
  };
  auto &relay = fixture.server.durableRelay();
  const std::vector<Case> cases = {
      {"viewer socket dropped",
       [&](const QString &id) { relay.inject(id, QStringLiteral("viewer"), Fault::dropSocket); }},
      {"lease expired", [&](const QString &id) { relay.inject(id, QStringLiteral("viewer"), Fault::expireLease); }},
      {"server ended the session",
       [&](const QString &id) { relay.endSession(id, QStringLiteral("session_ended"), true); }},
      {"relay restarted", [&](const QString &) { relay.restart(); }},
  };
  int attempt = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QString> sessionId = viewer->sessionId();
    ASSERT_TRUE(sessionId.has_value());
    // The old camera end goes with its session.
    c.fault(*sessionId);
    ASSERT_TRUE(waitUntil([&] { return viewer->state().phase != P::live; }, kSessionTimeoutMs));
    ASSERT_TRUE(serveNextViewer());
    ASSERT_TRUE(waitUntil([&] { return viewer->state().phase == P::live; }, kSessionTimeoutMs));
    attempt = viewer->state().reconnectAttempt;
    EXPECT_GE(attempt, 1);
    EXPECT_TRUE(viewerSeesVideo(attempt));
    EXPECT_NE(viewer->sessionId(), sessionId) << "a fresh session replaced the old one";
  }
  ASSERT_FALSE(delays.empty());
  EXPECT_EQ(delays.front(), std::chrono::seconds(1));

  const QString last = *viewer->sessionId();
  waitForTask(viewer->cancelOrEnd());
  EXPECT_EQ(viewer->state().phase, P::cancelled);
  EXPECT_EQ(viewer->state().cancellationConfirmed, true);
  EXPECT_FALSE(viewer->sessionId().has_value());
  EXPECT_EQ(viewer->peerBundle(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return !relay.isConnected(last, QStringLiteral("viewer")); }, kSessionTimeoutMs));
  waitForTask(starting.result());
}

TEST_F(DurableViewerSessionControllerTest, ALeaseThatRunsOutUnrenewedIsReconnected) {
  // Sessions hold the relay's long lease, so none runs out while a loaded machine connects it. Only
  // the live session gets a short lease, by one renewal, and then no further renewal.
  auto &relay = fixture.server.durableRelay();
  const auto lasting = relay.settings();
  open();
  auto starting = SharedOperation<>::start([this] { return viewer->start(); });
  ASSERT_TRUE(serveNextViewer());
  ASSERT_TRUE(viewerSeesVideo(0));
  const QString first = *viewer->sessionId();
  auto shortLease = lasting;
  shortLease.leaseLifetimeMs = 3000;
  relay.setSettings(shortLease);
  ASSERT_TRUE(relay.renewNow(first));
  relay.setSettings(lasting);
  ASSERT_TRUE(relay.inject(first, QStringLiteral("viewer"), Fault::refuseRenewals));
  ASSERT_TRUE(waitUntil([&] { return relay.renewalsCommitted(first) == 1 || viewer->state().phase != P::live; },
                        kSessionTimeoutMs));
  ASSERT_TRUE(waitUntil([&] { return viewer->state().phase != P::live; }, kSessionTimeoutMs));
  ASSERT_TRUE(serveNextViewer());
  ASSERT_TRUE(waitUntil([&] { return viewer->state().phase == P::live; }, kSessionTimeoutMs));
  EXPECT_TRUE(viewerSeesVideo(-1));
  EXPECT_NE(*viewer->sessionId(), first);
  waitForTask(starting.result());
}

TEST_F(DurableViewerSessionControllerTest, ARevokedOrPreemptedViewerIsEndedWithoutReconnecting) {
  const struct {
    const char *code;
    DurableViewerSessionFailureReason reason;
  } cases[] = {
      {"authorization_revoked", DurableViewerSessionFailureReason::authorizationRevoked},
      {"priority_preempted", DurableViewerSessionFailureReason::priorityPreempted},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    delays.clear();
    phases.clear();
    open();
    auto starting = SharedOperation<>::start([this] { return viewer->start(); });
    ASSERT_TRUE(serveNextViewer());
    ASSERT_TRUE(viewerSeesVideo(0));
    fixture.server.durableRelay().endSession(*viewer->sessionId(), QString::fromLatin1(c.code), false);
    ASSERT_TRUE(waitUntil([&] { return viewer->state().phase == P::failed; }, kSessionTimeoutMs));
    EXPECT_EQ(viewer->state().failureReason, c.reason);
    EXPECT_EQ(viewer->peerBundle(), nullptr);
    EXPECT_TRUE(delays.empty()) << "no reconnect was tried";
    EXPECT_EQ(std::count(phases.begin(), phases.end(), P::live), 1);
    waitForTask(starting.result());
    waitForTask(viewer->cancelOrEnd());
    viewer.reset();
  }
}

TEST_F(DurableViewerSessionControllerTest, AServersRetryAfterStretchesOnlyTheNextWaitAndAtMostTenMinutes) {
  open();
  auto starting = SharedOperation<>::start([this] { return viewer->start(); });
  ASSERT_TRUE(serveNextViewer());
  ASSERT_TRUE(viewerSeesVideo(0));
  const auto limited = [](const char *retryAfter) {
    ControlPlaneFault fault = ControlPlaneFault::of(ControlPlaneFault::Kind::rateLimit);
    fault.retryAfter = retryAfter;
    return fault;
  };
  fixture.server.injectFault(liveSessionsPath(), limited("40"));
  fixture.server.injectFault(liveSessionsPath(), limited("900"));
  fixture.server.durableRelay().inject(*viewer->sessionId(), QStringLiteral("viewer"), Fault::dropSocket);
  // The camera end serves only the session asked for after both refusals, never the dropped one.
  ASSERT_TRUE(waitUntil([&] { return delays.size() == 4; }, kSessionTimeoutMs));
  ASSERT_TRUE(serveNextViewer());
  ASSERT_TRUE(viewerSeesVideo(-1));
  using std::chrono::seconds;
  const std::vector<std::chrono::milliseconds> expected = {seconds(1), seconds(40), seconds(600), seconds(8)};
  EXPECT_EQ(delays, expected);
  EXPECT_EQ(viewer->state().reconnectAttempt, 4);
  waitForTask(starting.result());
}

// Only the control plane gets through: each replacement's signalling comes up but its media path never
// does, and the driver ends it at its bound. Every such replacement is one more attempt of the same
// drop: the count and the back-off go on, and the state says it is the media path. A retry ends the
// view's own wait at once, never a wait the server asked for. Once a replacement's media path comes
// up, the next drop counts from 1 again.
TEST_F(DurableViewerSessionControllerTest, ReplacementsWhoseMediaPathNeverComesUpCountOnAndARetryTriesAtOnce) {
  open();
  auto starting = SharedOperation<>::start([this] { return viewer->start(); });
  ASSERT_TRUE(serveNextViewer());
  ASSERT_TRUE(viewerSeesVideo(0));
  auto &relay = fixture.server.durableRelay();
  // Every wait is held: only a retry moves the reconnect on.
  heldBackoff.emplace();
  const auto offlineAt = [&](int attempt) {
    return waitUntil([&] { return viewer->state().phase == P::offline && viewer->state().reconnectAttempt == attempt; },
                     kSessionTimeoutMs);
  };
  const auto retried = [&](int attempt) {
    viewer->retryNow();
    return waitUntil(
        [&] { return viewer->state().phase == P::reconnecting && viewer->state().reconnectAttempt == attempt; },
        kSessionTimeoutMs);
  };

  viewerPath->blocked = true;
  relay.inject(*viewer->sessionId(), QStringLiteral("viewer"), Fault::dropSocket);
  ASSERT_TRUE(offlineAt(1));
  EXPECT_FALSE(viewer->state().mediaPathFailed) << "the signalling dropped, not the media path";
  ASSERT_TRUE(retried(1));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(serveNextViewer());
    // Handed off: signalling is ready, the media path never comes.
    ASSERT_TRUE(waitUntil(
        [&] {
          auto *bundle = viewer->peerBundle();
          return viewer->state().phase == P::live && bundle &&
                 bundle->controller().state().phase == LivePeerPhase::connecting && mediaPathBounds.running() == 1;
        },
        kSessionTimeoutMs));
    EXPECT_EQ(viewer->state().reconnectAttempt, attempt);
    mediaPathBounds.advance(WebRtcLivePeerDriver::kMediaPathBound);
    ASSERT_TRUE(offlineAt(attempt + 1)) << viewer->state().printed();
    EXPECT_TRUE(viewer->state().mediaPathFailed);
    EXPECT_FALSE(viewer->state().waitingForServer);
    ASSERT_TRUE(retried(attempt + 1));
    EXPECT_TRUE(viewer->state().mediaPathFailed);
  }
  using std::chrono::seconds;
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8)}));

  // The path is back: the replacement is live with video, and its own drop counts from 1.
  viewerPath->blocked = false;
  ASSERT_TRUE(serveNextViewer());
  ASSERT_TRUE(viewerSeesVideo(4));
  fixture.server.injectFault(liveSessionsPath(), [] {
    ControlPlaneFault fault = ControlPlaneFault::of(ControlPlaneFault::Kind::rateLimit);
    fault.retryAfter = "40";
    return fault;
  }());
  relay.inject(*viewer->sessionId(), QStringLiteral("viewer"), Fault::dropSocket);
  ASSERT_TRUE(offlineAt(1));
  EXPECT_FALSE(viewer->state().mediaPathFailed);
  // Refused with a retry-after: that wait is the server's, and a retry does not cut it short.
  viewer->retryNow();
  ASSERT_TRUE(offlineAt(2));
  EXPECT_TRUE(viewer->state().waitingForServer);
  EXPECT_EQ(delays.back(), seconds(40));
  viewer->retryNow();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(viewer->state().phase, P::offline);
  // The server's wait runs out. The refused request left its attempt, so the next request takes it
  // up again: a grant left over, which the view cancels before it asks for one of its own on the next
  // attempt. That attempt's wait is held as well, so that the camera end serves the session the view
  // goes on with, not the cancelled one it could otherwise claim first.
  std::exchange(heldBackoff, SharedOperation<>())->succeed();
  ASSERT_TRUE(offlineAt(3));
  EXPECT_FALSE(viewer->state().waitingForServer);
  EXPECT_EQ(delays.back(), seconds(4));
  std::exchange(heldBackoff, std::nullopt)->succeed();
  ASSERT_TRUE(serveNextViewer());
  ASSERT_TRUE(viewerSeesVideo(-1));
  waitForTask(starting.result());
}

TEST_F(DurableViewerSessionControllerTest, LeavingTheForegroundEndsAWaitingReconnectButNotALiveSession) {
  open();
  auto starting = SharedOperation<>::start([this] { return viewer->start(); });
  ASSERT_TRUE(serveNextViewer());
  ASSERT_TRUE(viewerSeesVideo(0));
  const QString live = *viewer->sessionId();
  // A live session stays up while the application is away.
  waitForTask(viewer->suspendReconnectForLifecycle());
  EXPECT_EQ(viewer->state().phase, P::live);
  EXPECT_EQ(viewer->sessionId(), live);
  viewer->resumeReconnectAfterLifecycle();

  // A reconnect waiting out its back-off is ended, on the server too.
  heldBackoff.emplace();
  fixture.server.durableRelay().inject(live, QStringLiteral("viewer"), Fault::dropSocket);
  ASSERT_TRUE(waitUntil([&] { return !delays.empty(); }, kSessionTimeoutMs));
  EXPECT_EQ(viewer->state().phase, P::offline);
  waitForTask(viewer->suspendReconnectForLifecycle());
  EXPECT_EQ(viewer->state().phase, P::cancelled);
  std::exchange(heldBackoff, std::nullopt)->succeed();
  waitForTask(starting.result());
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(viewer->state().phase, P::cancelled);
  EXPECT_EQ(delays.size(), 1u);
}

// A first request the control plane leaves unanswered (a server gone from the network, an answer lost
// on the way back) is sent again after each back-off, saying that the server could not be reached,
// until it answers: the grant that repeat brings back is revoked and a fresh one goes live, so no
// second session stands beside the saved one.
TEST_F(DurableViewerSessionControllerTest, AStartTheServerLeftUnansweredGoesOnOnceItAnswers) {
  // A refusal for too many requests is unanswered too, but its retry-after is the server's wait: the
  // view says so, and a retry from the view does not cut it short.
  const struct {
    const char *name;
    bool unreachable;
    bool rateLimited;
  } cases[] = {{"server unreachable", true, false}, {"answer lost", false, false}, {"rate limited", false, true}};
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    const auto sent = [&] {
      QStringList keys;
      for (const auto &request : fixture.server.requests()) {
        if (request.path == liveSessionsPath())
          keys << QString::fromStdString(request.body.value("idempotencyKey", std::string()));
      }
      return keys;
    };
    const int before = fixture.server.spaces().liveSessionTotal();
    const int revokedBefore =
        fixture.server.spaces().liveSessionCount(fixture.camera().cameraId(), QStringLiteral("revoked"));
    const QStringList sentBefore = sent();
    delays.clear();
    if (row.unreachable) {
      fixture.server.setUnreachable(true);
    } else if (row.rateLimited) {
      ControlPlaneFault fault = ControlPlaneFault::of(ControlPlaneFault::Kind::rateLimit);
      fault.retryAfter = "40";
      fixture.server.injectFault(liveSessionsPath(), fault);
    } else {
      fixture.server.injectFault(liveSessionsPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
    }
    open();
    // Each back-off is held open while the test looks at it.
    heldBackoff.emplace();
    auto starting = SharedOperation<>::start([this] { return viewer->start(); });
    const int waits = row.unreachable ? 3 : 1;
    for (int attempt = 1; attempt <= waits; ++attempt) {
      ASSERT_TRUE(waitUntil([&] { return static_cast<int>(delays.size()) == attempt; }, kSessionTimeoutMs));
      const DurableViewerSessionState &state = viewer->state();
      EXPECT_EQ(state.phase, P::offline) << state.printed();
      EXPECT_EQ(state.failureReason, DurableViewerSessionFailureReason::controlPlaneUnreachable);
      EXPECT_EQ(state.reconnectAttempt, attempt);
      EXPECT_EQ(state.waitingForServer, row.rateLimited);
      if (row.rateLimited) {
        EXPECT_EQ(delays.back(), std::chrono::seconds(40));
        viewer->retryNow();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(viewer->state().phase, P::offline) << "a retry cut the server's wait short";
      }
      SharedOperation<> waited = *heldBackoff;
      if (attempt < waits) {
        heldBackoff.emplace();
      } else {
        heldBackoff.reset();
        fixture.server.setUnreachable(false);
      }
      waited.succeed();
    }
    // The camera end claims only once the grant the repeat brought back is revoked: the fresh one is
    // then the only session waiting.
    ASSERT_TRUE(waitUntil([&] { return viewer->state().phase == P::waitingForCamera; }, kSessionTimeoutMs))
        << viewer->state().printed();
    ASSERT_TRUE(serveNextViewer());
    ASSERT_TRUE(viewerSeesVideo(0));
    EXPECT_EQ(viewer->state().failureReason, std::nullopt);
    // The saved request went again with its key; its grant was revoked before the fresh one.
    const QStringList keys = sent().mid(sentBefore.size());
    ASSERT_EQ(keys.size(), row.unreachable ? 2 : 3);
    if (!row.unreachable) EXPECT_EQ(keys[0], keys[1]);
    EXPECT_NE(keys.front(), keys.back());
    EXPECT_EQ(fixture.server.spaces().liveSessionTotal() - before, 2);
    EXPECT_EQ(fixture.server.spaces().liveSessionCount(fixture.camera().cameraId(), QStringLiteral("revoked")) -
                  revokedBefore,
              1);
    EXPECT_FALSE(waitForTask(service->hasViewerLiveSessionRecovery(intent())));
    waitForTask(viewer->cancelOrEnd());
    waitForTask(starting.result());
    viewer.reset();
  }
}

// The person leaves while the server cannot be reached: the saved request stays for a later retry, and
// only its person's explicit choice abandons it.
TEST_F(DurableViewerSessionControllerTest, LeavingWhileTheServerIsUnreachableKeepsARecoveryThatCanBeAbandoned) {
  fixture.server.setUnreachable(true);
  open();
  auto starting = SharedOperation<>::start([this] { return viewer->start(); });
  ASSERT_TRUE(waitUntil([&] { return !delays.empty(); }, kSessionTimeoutMs));
  waitForTask(viewer->cancelOrEnd());
  waitForTask(starting.result());
  ASSERT_EQ(viewer->state().phase, P::failed);
  EXPECT_EQ(viewer->state().cancellationConfirmed, false);
  ASSERT_TRUE(viewer->canAbandonFailedRecovery());
  ASSERT_TRUE(waitForTask(service->hasViewerLiveSessionRecovery(intent())));

  EXPECT_TRUE(waitForTask(viewer->abandonFailedRecovery()));
  EXPECT_EQ(viewer->state().phase, P::recoveryAbandoned);
  EXPECT_FALSE(viewer->state().recoveryAbandonFailed);
  EXPECT_FALSE(viewer->canAbandonFailedRecovery());
  EXPECT_FALSE(waitForTask(viewer->abandonFailedRecovery()));
  EXPECT_FALSE(waitForTask(service->hasViewerLiveSessionRecovery(intent())));
  fixture.server.setUnreachable(false);
}

TEST_F(DurableViewerSessionControllerTest, LeavingWhileWaitingForTheCameraCancelsTheGrant) {
  open();
  auto starting = SharedOperation<>::start([this] { return viewer->start(); });
  ASSERT_TRUE(waitUntil([&] { return viewer->state().phase == P::waitingForCamera; }, kSessionTimeoutMs));
  waitForTask(viewer->cancelOrEnd());
  EXPECT_EQ(viewer->state().phase, P::cancelled);
  EXPECT_EQ(viewer->state().cancellationConfirmed, true);
  EXPECT_FALSE(viewer->canAbandonFailedRecovery());
  waitForTask(starting.result());
  // Nothing is left to recover: the attempt was settled on the server and here.
  EXPECT_FALSE(waitForTask(service->hasViewerLiveSessionRecovery(intent())));
}

TEST_F(DurableViewerSessionControllerTest, TheRecoveryRouteRefusesAFreshGrant) {
  open(true);
  waitForTask(viewer->start());
  EXPECT_EQ(viewer->state().phase, P::failed);
  EXPECT_EQ(viewer->peerBundle(), nullptr);
}

}  // namespace
}  // namespace qf
