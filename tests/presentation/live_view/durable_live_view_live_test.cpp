// The Space camera's live view over a real durable viewer session: the local service grants it, a
// scripted camera end claims it and serves the engine's test pattern over the service's relay, and
// the screen embeds the live view once the session is live. Hiding the application then ends the live
// session at once (nothing live is kept while nobody can see it), and the view leaves when the
// application returns. A media path that drops shows as reconnecting until it is back; one that never
// comes up is named, its attempts counted, and Retry stands in view.
#include "presentation/live_view/durable_live_view_screen.h"

#include "media/live_driver/webrtc_live_peer_driver.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/camera_device_identity_repository.h"
#include "presentation/live_view/paired_live_view_screen.h"
#include "support/applied_theme.h"
#include "support/blockable_media_path.h"
#include "support/durable_live_session_fixture.h"
#include "support/manual_clock.h"
#include "support/screen_text.h"
#include "support/text_fit.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/rtc_peer_connection_native.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <QCoroTimer>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::processUntil;
using testing::ViewerDurableCameraService;
using testing::waitUntil;
using P = DurableViewerSessionPhase;

constexpr int kTimeoutMs = 60000;

QCoro::Task<MediaStreamPtr> provideStream(MediaStreamPtr stream) { co_return stream; }
QCoro::Task<std::set<RemoteCameraControlCommand>> offerQuality() {
  co_return std::set<RemoteCameraControlCommand>{RemoteCameraControlCommand::setVideoQuality};
}
QCoro::Task<RemoteCameraControlStatus> applyRequest() { co_return RemoteCameraControlStatus::applied; }
QCoro::Task<std::unique_ptr<LivePeerDriver>> makeDriver(WebRTC *webrtc,
                                                        std::shared_ptr<testing::BlockableMediaPath> path) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(
      *webrtc, QuillfenceIceServerList{}, testing::blockableConnections(*webrtc, std::move(path)));
  co_return driver;
}

// The engine of the test pattern, which can also report a state of one of its peer connections as
// its ICE agent would.
class ReportingEngine final : public GstWebRtcEngine {
 public:
  ReportingEngine() : GstWebRtcEngine({GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}) {}
  void report(const QString &peerConnectionId, const char *state) {
    deliverPeerConnectionEvent(peerConnectionId, Json{{"event", "peerConnectionState"}, {"state", state}});
  }
};

class DurableLiveViewLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture.start());
    records = std::make_unique<ViewerDurableCameraService>(fixture.stack());
    stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, false)));
  }

  void TearDown() override {
    screen.reset();
    if (session) {
      waitForTask(session->cancelOrEnd());
      session->dispose();
      session.reset();
    }
    for (auto &camera : cameras) {
      camera->dispose();
      waitForTask(camera->closed());
    }
    cameras.clear();
    if (stream) waitForTask(stream->dispose());
  }

  std::shared_ptr<DurableLivePeerBundle> viewerPeer(const ControlPlaneViewerLiveSessionCredential &credential) {
    auto adapter =
        std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture.viewerClient(credential), readinessWait);
    LiveSignalingPort *port = adapter.get();
    LivePeerControllerOptions options;
    options.viewerFeaturePolicy = LivePeerViewerFeaturePolicy::allOn();
    auto controller = std::make_unique<LivePeerController>(
        [this] { return makeViewerDriver(webrtc, viewerPath, mediaPathBounds.wait()); }, std::move(adapter), options);
    return std::make_shared<DurableLivePeerBundle>(std::move(controller), port);
  }

  // The camera end: claims the viewer's session once asked and serves it the test pattern.
  bool serveViewer() {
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
        kTimeoutMs);
    if (!claimed) return false;
    auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture.cameraClient(*credential));
    WebRTC *bridge = &webrtc;
    LivePeerControllerOptions options;
    MediaStreamPtr shared = stream;
    options.localMediaStreamProvider = [shared] { return provideStream(shared); };
    if (offersQuality) {
      // As a station that lets its viewers ask for a video quality, whose runtime carries it out.
      options.remoteCameraControlAvailabilityProvider = [] { return offerQuality(); };
      options.remoteCameraControlHandler = [](RemoteCameraControlRequest, RemoteCameraControlConsentContext) {
        return applyRequest();
      };
      options.applyRemoteVideoQualityInternally = false;
    }
    cameras.push_back(std::make_unique<LivePeerController>(
        [bridge, path = cameraPath] { return makeDriver(bridge, path); }, std::move(adapter), options));
    LivePeerController *camera = cameras.back().get();
    const QString sessionId = credential->sessionId();
    cameraStarts.push_back(
        SharedOperation<>::start([camera, sessionId] { return camera->start(LivePeerRole::camera, sessionId); }));
    return true;
  }

  ReportingEngine engine;
  WebRTC webrtc{engine};
  testing::DurableLiveSessionFixture fixture;
  std::unique_ptr<ViewerDurableCameraService> records;
  MediaStreamPtr stream;
  std::unique_ptr<DurableViewerSessionController> session;
  std::unique_ptr<DurableLiveViewScreen> screen;
  std::vector<std::unique_ptr<LivePeerController>> cameras;
  std::vector<SharedOperation<>> cameraStarts;
  // The owner's session for the fixture's camera, over the real authorization port.
  void openSession() {
    DurableViewerSessionOptions options;
    options.spaceId = fixture.camera().spaceId();
    options.cameraId = fixture.camera().cameraId();
    auto port = std::make_unique<ControlPlaneDurableViewerAuthorizationPort>(
        records->service, [this](const ControlPlaneViewerLiveSessionCredential &c) { return viewerPeer(c); },
        LiveViewerPriority::primary, ViewerLiveSessionMode::focused, false, false);
    // The view's own back-off, held while a test holds it.
    options.backoffDelay = [this](std::chrono::milliseconds delay) { return backoff(heldBackoff, delay); };
    session = std::make_unique<DurableViewerSessionController>(options, std::move(port));
  }

  // The screen over the session, shown at `size` in the foreground.
  void showScreen(QSize size = {1100, 760}, const QString &name = QStringLiteral("Porch")) {
    screen = std::make_unique<DurableLiveViewScreen>(session.get(), name, QStringList{QStringLiteral("live_view")},
                                                     false, [] { return true; });
    screen->resize(size);
    screen->show();
    screen->applyLifecycleState(Qt::ApplicationActive);
  }

  // The viewer's peer connections, whose media path a test may block.
  std::shared_ptr<testing::BlockableMediaPath> viewerPath = std::make_shared<testing::BlockableMediaPath>();
  // The camera end's peer connections, never blocked: noted so that a test can fail one.
  std::shared_ptr<testing::BlockableMediaPath> cameraPath = std::make_shared<testing::BlockableMediaPath>();
  // How long each viewer connection's media path may take to come up: it runs out only when told.
  testing::ManualDeadlines mediaPathBounds;
  // How the viewer's port waits for the camera to join; empty: its own timer.
  LivePeerReadinessWait readinessWait;
  // While set, every back-off wait lasts until it ends.
  std::optional<SharedOperation<>> heldBackoff;
  // The camera end offers its viewers the video-quality control.
  bool offersQuality = false;

  static QCoro::Task<> backoff(std::optional<SharedOperation<>> &held, std::chrono::milliseconds delay) {
    if (const std::optional<SharedOperation<>> gate = held) {
      co_await gate->result();
      co_return;
    }
    co_await QCoro::sleepFor(delay);
  }
  static QCoro::Task<std::unique_ptr<LivePeerDriver>> makeViewerDriver(
      WebRTC &webrtc, std::shared_ptr<testing::BlockableMediaPath> path, LiveMediaPathWait bound) {
    std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(
        webrtc, QuillfenceIceServerList{}, testing::blockableConnections(webrtc, path), std::move(bound));
    co_return driver;
  }
};

TEST_F(DurableLiveViewLiveTest, HidingTheApplicationEndsALiveSessionAndTheViewLeavesOnReturn) {
  openSession();
  int pops = 0;
  showScreen({900, 700});
  QObject::connect(screen.get(), &DurableLiveViewScreen::popRequested, [&] { ++pops; });

  ASSERT_TRUE(serveViewer());
  ASSERT_TRUE(
      waitUntil([&] { return session->state().phase == P::live && screen->liveView() != nullptr; }, kTimeoutMs));
  const QString sessionId = *session->sessionId();
  auto &relay = fixture.server.durableRelay();
  ASSERT_TRUE(waitUntil([&] { return relay.isConnected(sessionId, QStringLiteral("viewer")); }, kTimeoutMs));

  // Hidden: the live session ends at once, on the server too; nothing leaves while hidden.
  screen->applyLifecycleState(Qt::ApplicationHidden);
  ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::cancelled; }, kTimeoutMs));
  EXPECT_TRUE(session->state().cancellationConfirmed);
  EXPECT_EQ(session->peerBundle(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return !relay.isConnected(sessionId, QStringLiteral("viewer")); }, kTimeoutMs));
  QApplication::processEvents();
  EXPECT_EQ(pops, 0);
  EXPECT_FALSE(screen->mayPop());

  // Back in the foreground: the view leaves, and no new session was asked for.
  screen->applyLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(waitUntil([&] { return pops == 1; }, kTimeoutMs));
  EXPECT_TRUE(screen->mayPop());
  EXPECT_EQ(session->state().phase, P::cancelled);
  EXPECT_FALSE(session->sessionId().has_value());
}

// The media path of a live Space view drops and comes back: the view says it is reconnecting, never
// "Live" over a frozen picture, and shows live video again once the connection is back. The durable
// session is not restarted for it.
TEST_F(DurableLiveViewLiveTest, ADroppedMediaPathShowsReconnectingAndLiveAgainWhenItIsBack) {
  openSession();
  showScreen();

  ASSERT_TRUE(serveViewer());
  ASSERT_TRUE(waitUntil(
      [&] {
        return session->state().phase == P::live && screen->liveView() != nullptr &&
               session->peerBundle()->controller().state().phase == LivePeerPhase::connected &&
               session->peerBundle()->controller().state().remoteVideoAvailable;
      },
      kTimeoutMs));
  const QString sessionId = *session->sessionId();
  LivePeerController &viewer = session->peerBundle()->controller();
  const auto title = [&]() -> QString {
    QApplication::processEvents();
    for (auto *label : screen->liveView()->findChildren<QLabel *>()) {
      if (label->objectName().startsWith(QStringLiteral("paired-live-phase-")) && label->isVisible()) {
        return label->text();
      }
    }
    return {};
  };
  ASSERT_EQ(title(), QStringLiteral("Live video connected"));
  const auto detail = [&](const char *key) {
    auto *value = screen->liveView()->findChild<QLabel *>(QStringLiteral("paired-live-detail-") + key);
    return value ? value->text() : QString();
  };
  EXPECT_EQ(detail("video"), QStringLiteral("Receiving"));

  engine.report(viewerPath->lastConnection, "disconnected");
  ASSERT_TRUE(waitUntil([&] { return viewer.state().phase == LivePeerPhase::reconnecting; }, kTimeoutMs));
  EXPECT_EQ(title(), QStringLiteral("Reconnecting to camera"));
  // Nothing arrives while the path is down, whatever tracks stay attached.
  EXPECT_EQ(detail("video"), QStringLiteral("Not received"));
  EXPECT_EQ(detail("audio"), QStringLiteral("Not received"));
  EXPECT_EQ(viewer.state().talkPhase, LiveTalkPhase::unavailable);
  // The transport's own connecting does not claim more than reconnecting.
  engine.report(viewerPath->lastConnection, "connecting");
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(viewer.state().phase, LivePeerPhase::reconnecting);

  engine.report(viewerPath->lastConnection, "connected");
  ASSERT_TRUE(waitUntil([&] { return viewer.state().phase == LivePeerPhase::connected; }, kTimeoutMs));
  EXPECT_EQ(title(), QStringLiteral("Live video connected"));
  EXPECT_EQ(detail("video"), QStringLiteral("Receiving"));
  EXPECT_EQ(session->state().phase, P::live);
  EXPECT_EQ(session->sessionId(), sessionId) << "the same session came back";
}

// Only the control plane gets through: the Space view's signalling comes up, its media path never does
// (the driver ends each at its bound). While it waits for the camera the view says for how long. Each
// failed path is named as the media path, the attempts count on, and Retry stands in view of a small
// window: offline it tries at once, while an attempt runs it says so.
TEST_F(DurableLiveViewLiveTest, AMediaPathThatNeverComesUpIsNamedCountedAndRetriedFromTheView) {
  viewerPath->blocked = true;
  heldBackoff.emplace();
  openSession();
  showScreen({360, 640});
  const auto text = [&](const char *name) {
    QApplication::processEvents();
    auto *label = screen->findChild<QLabel *>(QString::fromLatin1(name));
    return label && label->isVisible() ? label->text() : QString();
  };
  const QString bound = QStringLiteral(
      "The camera checks for new live sessions about every 25 seconds, so this can take up to 30 seconds.");
  ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::waitingForCamera; }, kTimeoutMs));
  EXPECT_EQ(text("durable-live-headline"), QStringLiteral("Waiting for the camera"));
  EXPECT_EQ(text("durable-live-waiting-bound"), bound);

  auto *retry = screen->findChild<QPushButton *>(QStringLiteral("durable-live-retry"));
  ASSERT_NE(retry, nullptr);
  auto *scroll = screen->findChild<QScrollArea *>();
  ASSERT_NE(scroll, nullptr);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(serveViewer());
    ASSERT_TRUE(waitUntil(
        [&] {
          return session->state().phase == P::live && screen->liveView() != nullptr &&
                 session->peerBundle()->controller().state().phase == LivePeerPhase::connecting &&
                 mediaPathBounds.running() == 1;
        },
        kTimeoutMs));
    mediaPathBounds.advance(WebRtcLivePeerDriver::kMediaPathBound);
    ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::offline; }, kTimeoutMs));
    EXPECT_EQ(text("durable-live-headline"), QStringLiteral("Camera connection is offline"));
    EXPECT_EQ(text("durable-live-message"),
              QStringLiteral("The live media connection ended unexpectedly. The old one-use session is closed. "
                             "Quillfence will retry with a fresh non-preemptive authorization after a bounded delay. "
                             "Attempt %1.")
                  .arg(attempt));
    // Retry is in view of the window, brought there when it appeared.
    ASSERT_TRUE(waitUntil(
        [&] {
          const QRect shown(retry->mapTo(scroll->viewport(), QPoint(0, 0)), retry->size());
          return retry->isVisible() && scroll->viewport()->rect().contains(shown);
        },
        kTimeoutMs));
    EXPECT_EQ(retry->text(), QStringLiteral("Retry connection"));
    ASSERT_TRUE(retry->isEnabled());
    retry->click();
    ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::reconnecting; }, kTimeoutMs));
    QApplication::processEvents();
    EXPECT_TRUE(retry->isVisible());
    EXPECT_EQ(retry->text(), QStringLiteral("Retrying…"));
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_EQ(text("durable-live-waiting-bound"), bound);
  }
  std::exchange(heldBackoff, std::nullopt)->succeed();
}

// The camera may give up on a media path that never comes up before this side does: it ends its own peer
// of the session, by a hang-up or by its peer failing (and leaving the relay, which tells this side the
// session ended), and the view names the media path all the same, each attempt counted on from the one
// before (never "Attempt 0" while the ended session is revoked).
TEST_F(DurableLiveViewLiveTest, AMediaPathTheCameraGaveUpOnIsNamedAndCounted) {
  const std::vector<std::function<void()>> givingUp = {
      [&] { waitForTask(cameras.back()->hangUp(QString::fromUtf8(kCameraPeerEndedHangupReason))); },
      [&] { engine.report(cameraPath->lastConnection, "failed"); },
  };
  viewerPath->blocked = true;
  heldBackoff.emplace();
  openSession();
  std::vector<DurableViewerSessionState> published;
  QObject watching;  // ends the connection before the list goes
  QObject::connect(session.get(), &DurableViewerSessionController::stateChanged, &watching,
                   [&] { published.push_back(session->state()); });
  showScreen({360, 640});
  const auto text = [&](const char *name) {
    QApplication::processEvents();
    auto *label = screen->findChild<QLabel *>(QString::fromLatin1(name));
    return label && label->isVisible() ? label->text() : QString();
  };
  auto *retry = screen->findChild<QPushButton *>(QStringLiteral("durable-live-retry"));
  ASSERT_NE(retry, nullptr);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::size_t asked = mediaPathBounds.bounds().size();
    ASSERT_TRUE(serveViewer());
    ASSERT_TRUE(waitUntil(
        [&] {
          return session->state().phase == P::live && session->peerBundle() &&
                 session->peerBundle()->controller().state().phase == LivePeerPhase::connecting &&
                 mediaPathBounds.bounds().size() > asked;
        },
        kTimeoutMs));
    givingUp[(attempt - 1) % givingUp.size()]();
    ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::offline; }, kTimeoutMs));
    EXPECT_EQ(text("durable-live-headline"), QStringLiteral("Camera connection is offline"));
    EXPECT_EQ(text("durable-live-message"),
              QStringLiteral("The live media connection ended unexpectedly. The old one-use session is closed. "
                             "Quillfence will retry with a fresh non-preemptive authorization after a bounded delay. "
                             "Attempt %1.")
                  .arg(attempt));
    ASSERT_TRUE(waitUntil([&] { return retry->isVisible() && retry->isEnabled(); }, kTimeoutMs));
    retry->click();
    ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::reconnecting; }, kTimeoutMs));
  }
  for (const DurableViewerSessionState &state : published) {
    if (state.phase == P::reconnecting || state.phase == P::offline) EXPECT_GE(state.reconnectAttempt, 1);
  }
  std::exchange(heldBackoff, std::nullopt)->succeed();
}

// The person ends the live view from its own controls: the view says so plainly, with none of the text
// for an ending nobody asked for; the session is ended on the server.
TEST_F(DurableLiveViewLiveTest, EndingTheViewOneselfSaysSoPlainly) {
  openSession();
  showScreen();
  ASSERT_TRUE(serveViewer());
  ASSERT_TRUE(
      waitUntil([&] { return session->state().phase == P::live && screen->liveView() != nullptr; }, kTimeoutMs));
  auto *end = screen->liveView()->findChild<QAbstractButton *>(QStringLiteral("paired-live-hangup"));
  ASSERT_NE(end, nullptr);
  end->click();
  ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::failed; }, kTimeoutMs));
  QApplication::processEvents();
  const auto text = [&](const char *name) {
    auto *label = screen->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QString();
  };
  EXPECT_EQ(text("durable-live-headline"), QStringLiteral("Live session ended"));
  EXPECT_EQ(text("durable-live-message"), QStringLiteral("You ended this live view."));
  EXPECT_FALSE(testing::visibleTexts(screen.get()).join(QLatin1Char(' ')).contains(QStringLiteral("proven")));
  EXPECT_EQ(session->state().cancellationConfirmed, true);
}

// A camera whose viewer slots are all taken refuses a first session, and the view says why with the
// refusal's own words: at capacity when only equal or higher priorities watch, a confirmation needed
// when a lower-priority view could be replaced; never that an authorization was cancelled.
TEST_F(DurableLiveViewLiveTest, AFullCameraSaysWhyItRefusedTheView) {
  struct Case {
    LiveViewerPriority holder;
    const char *headline;
    const char *message;
    DurableViewerSessionFailureReason reason;
  };
  const Case cases[] = {
      {LiveViewerPriority::primary, "Camera is at capacity",
       "All viewer slots of this camera are in use, so no live session was opened. Return to the Glimboard: the "
       "camera's card shows when a slot is free again.",
       DurableViewerSessionFailureReason::cameraAtCapacity},
      {LiveViewerPriority::background, "Replacing a view needs confirmation",
       "Opening this camera requires explicit priority preemption confirmation.",
       DurableViewerSessionFailureReason::preemptionConfirmationRequired},
  };
  const QString cameraId = fixture.camera().cameraId();
  int holders = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.headline);
    // The views holding the slots stay, and the camera serves exactly them: a later case adds a
    // lower-priority one.
    fixture.server.spaces().setViewerCapacity(cameraId, 4);
    fixture.openViewerSession(c.holder);
    fixture.server.spaces().setViewerCapacity(cameraId, ++holders);
    openSession();
    showScreen();
    ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::failed; }, kTimeoutMs));
    QApplication::processEvents();
    const auto text = [&](const char *name) {
      auto *label = screen->findChild<QLabel *>(QString::fromLatin1(name));
      return label ? label->text() : QString();
    };
    EXPECT_EQ(text("durable-live-headline"), QString::fromUtf8(c.headline));
    EXPECT_EQ(text("durable-live-message"), QString::fromUtf8(c.message));
    EXPECT_FALSE(testing::visibleTexts(screen.get()).join(QLatin1Char(' ')).contains(QStringLiteral("cancelled")));
    EXPECT_EQ(session->state().failureReason, c.reason);
    screen.reset();
    session->dispose();
    session.reset();
  }
}

// The camera does not join a first session within the port's wait (after a restart it takes its
// waiting viewers one claim at a time): the view says the camera did not answer and how to keep
// waiting, the pending authorization is gone from the server, and opening the camera again is served
// once the camera claims.
TEST_F(DurableLiveViewLiveTest, ACameraThatDoesNotJoinInTimeIsToldAndOpeningAgainIsServed) {
  SharedOperation<bool> timedOut;
  std::optional<std::chrono::milliseconds> waited;
  readinessWait = [timedOut, &waited](QFuture<void>, std::chrono::milliseconds bound) -> QCoro::Task<bool> {
    waited = bound;
    return timedOut.result();
  };
  openSession();
  showScreen();
  ASSERT_TRUE(waitUntil([&] { return waited.has_value(); }, kTimeoutMs));
  EXPECT_EQ(*waited, std::chrono::seconds(30));
  EXPECT_EQ(session->state().phase, P::waitingForCamera);
  timedOut.succeed(true);
  ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::failed; }, kTimeoutMs));
  QApplication::processEvents();
  const auto text = [&](const char *name) {
    auto *label = screen->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QString();
  };
  EXPECT_EQ(text("durable-live-headline"), QStringLiteral("The camera did not answer"));
  EXPECT_TRUE(
      text("durable-live-message").contains(QStringLiteral("Open it again from the Glimboard to keep waiting")));
  EXPECT_EQ(session->state().failureReason, DurableViewerSessionFailureReason::cameraDidNotJoin);
  EXPECT_EQ(session->state().cancellationConfirmed, true);
  EXPECT_THROW(fixture.claim(), ControlPlaneApiException) << "nothing is left waiting for the camera";

  // Opened again: a fresh session that the camera's next claim serves.
  screen.reset();
  session->dispose();
  session.reset();
  readinessWait = {};
  openSession();
  showScreen();
  ASSERT_TRUE(serveViewer());
  ASSERT_TRUE(
      waitUntil([&] { return session->state().phase == P::live && screen->liveView() != nullptr; }, kTimeoutMs));
}

// Waiting for the camera in a compact window, the view scrolls as one page: its status card shows the
// whole of what it says without a scroll bar of its own, and the camera's name beside the "Waiting"
// pill shows whole where it fits.
TEST_F(DurableLiveViewLiveTest, WaitingForTheCameraInACompactWindowTheViewScrollsAsOnePage) {
  const testing::AppliedTheme theme;
  SharedOperation<bool> neverAnswers;
  bool waiting = false;
  readinessWait = [neverAnswers, &waiting](QFuture<void>, std::chrono::milliseconds) -> QCoro::Task<bool> {
    waiting = true;
    return neverAnswers.result();
  };
  openSession();
  showScreen({360, 720}, QStringLiteral("Porch camera"));
  ASSERT_TRUE(waitUntil([&] { return waiting; }, kTimeoutMs));
  ASSERT_EQ(session->state().phase, P::waitingForCamera);
  processUntil([] { return false; }, std::chrono::milliseconds(300));
  auto *title = screen->findChild<QLabel *>(QStringLiteral("durable-live-title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), QStringLiteral("Porch camera"));
  QStringList scrolling;
  for (QScrollArea *area : screen->findChildren<QScrollArea *>()) {
    if (!area->isVisibleTo(screen.get())) continue;
    if (area->verticalScrollBar()->isVisibleTo(screen.get()) && area->verticalScrollBar()->maximum() > 0) {
      scrolling << area->objectName() + QStringLiteral(" (") + QString::number(area->verticalScrollBar()->maximum()) +
                       QStringLiteral(" px)");
    }
  }
  EXPECT_LE(scrolling.size(), 1) << scrolling.join(QStringLiteral(", ")).toStdString();
  EXPECT_FALSE(scrolling.join(QLatin1Char(' ')).contains(QStringLiteral("durable-live-status-scroll")))
      << scrolling.join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(testing::cutTexts(screen.get()).join(QLatin1Char('\n')).toStdString(), "");
  neverAnswers.succeed(false);
}

// The quality chooser of a Space camera's live view marks, before any choice, the quality the camera
// holds this viewer to: the profile cap of its live authorization, which the page names too.
TEST_F(DurableLiveViewLiveTest, TheQualityChooserMarksTheCapTheSessionWasAdmittedAt) {
  offersQuality = true;
  openSession();
  showScreen();
  ASSERT_TRUE(serveViewer());
  ASSERT_TRUE(
      waitUntil([&] { return session->state().phase == P::live && screen->liveView() != nullptr; }, kTimeoutMs));
  ASSERT_EQ(session->state().maximumVideoProfile, ViewerMaximumVideoProfile::full);
  QPushButton *quality = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        quality = screen->liveView()->findChild<QPushButton *>(QStringLiteral("paired-live-remote-video-quality"));
        return quality && quality->isVisibleTo(screen.get()) && quality->isEnabled();
      },
      kTimeoutMs));
  quality->click();
  QWidget *dialog = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (QWidget *found :
             screen->window()->findChildren<QWidget *>(QStringLiteral("paired-live-video-quality-dialog"))) {
          if (found->isVisible()) dialog = found;
        }
        return dialog != nullptr;
      },
      kTimeoutMs));
  for (const auto &[key, inForce] :
       {std::pair{"paired-live-video-quality-saver", false}, std::pair{"paired-live-video-quality-balanced", false},
        std::pair{"paired-live-video-quality-full", true}}) {
    auto *choice = dialog->findChild<QPushButton *>(QString::fromLatin1(key));
    ASSERT_NE(choice, nullptr) << key;
    EXPECT_EQ(choice->isChecked(), inForce) << key;
  }
  dialog->close();
}

// Two views of a camera whose grant gives talk: the first holds talk, and the second, live beside it,
// was granted none, since talk stays with one viewer at a time. Its talk note says so instead of
// asking for a compatible session, and its talk control stays off.
TEST_F(DurableLiveViewLiveTest, ASecondViewerLiveWhileAnotherHoldsTalkIsToldSo) {
  const QStringList granted{QStringLiteral("live_view"), QStringLiteral("talk")};
  const auto talkNote = [](DurableLiveViewScreen &shown) {
    auto *note =
        shown.liveView() ? shown.liveView()->findChild<QLabel *>(QStringLiteral("paired-live-talk-note")) : nullptr;
    return note ? note->text() : QString();
  };
  const auto talkEnabled = [](DurableLiveViewScreen &shown) {
    auto *talk =
        shown.liveView() ? shown.liveView()->findChild<QWidget *>(QStringLiteral("paired-live-talk")) : nullptr;
    return talk && talk->isEnabled();
  };
  openSession();
  screen = std::make_unique<DurableLiveViewScreen>(session.get(), QStringLiteral("Porch"), granted, false,
                                                   [] { return true; });
  screen->resize(900, 700);
  screen->show();
  screen->applyLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(serveViewer());
  ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::live && screen->liveView(); }, kTimeoutMs));
  ASSERT_TRUE(session->state().mayTalk);
  const QString hold = QStringLiteral("Hold Talk while speaking. The microphone is released when you let go.");
  ASSERT_TRUE(waitUntil([&] { return talkNote(*screen) == hold; }, kTimeoutMs)) << talkNote(*screen).toStdString();

  std::unique_ptr<DurableViewerSessionController> first = std::move(session);
  openSession();
  auto second = std::make_unique<DurableLiveViewScreen>(session.get(), QStringLiteral("Porch"), granted, false,
                                                        [] { return true; });
  second->resize(900, 700);
  second->show();
  second->applyLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(serveViewer());
  ASSERT_TRUE(waitUntil([&] { return session->state().phase == P::live && second->liveView(); }, kTimeoutMs));
  EXPECT_FALSE(session->state().mayTalk);
  const QString held =
      QStringLiteral("Another viewer holds talk on this camera. Talk is exclusive to one viewer at a time.");
  EXPECT_TRUE(waitUntil([&] { return talkNote(*second) == held; }, kTimeoutMs)) << talkNote(*second).toStdString();
  EXPECT_FALSE(talkEnabled(*second));
  EXPECT_EQ(talkNote(*screen), hold);

  second.reset();
  waitForTask(session->cancelOrEnd());
  session->dispose();
  session = std::move(first);
}

}  // namespace
}  // namespace qf
