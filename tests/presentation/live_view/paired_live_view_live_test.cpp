// The paired live view over a real session: a camera live peer controller sends the engine's test
// pattern on loopback to the viewer's controller, and the live view draws what arrives.
#include "presentation/live_view/paired_live_view_screen.h"

#include "core/async/wait_for_task.h"
#include "media/live_driver/linked_live_ports.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::LinkedLivePort;
using testing::LinkedLiveRelay;

// Bounds each wait on its own, not the test as a whole.
constexpr int kLiveViewTimeoutMs = 60000;

// The ICE server list is empty: both peers run on this machine, so their host candidates are
// enough to connect them.
QCoro::Task<std::unique_ptr<LivePeerDriver>> liveViewDriver(WebRTC *webrtc) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, QuillfenceIceServerList{});
  co_return driver;
}

// Hands out a stream that is already open. It can be called again for a later start, and then
// gives the same stream.
QCoro::Task<MediaStreamPtr> liveViewStream(MediaStreamPtr stream) { co_return stream; }

// Sums the differences of the three colour channels, so the result runs from 0 to 765, and alpha
// is ignored. For example, (10, 20, 30) against (20, 10, 40) gives 10 + 10 + 10 = 30.
int colourDistance(QRgb a, QRgb b) {
  return qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b));
}

TEST(PairedLiveViewLiveTest, ShowsTheCamerasTestPatternAsSent) {
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  MediaStreamPtr stream =
      waitForTask(MediaDeviceNative::getUserMedia(webrtc, testing::captureConstraints(320, 240, 15, false)));
  auto relay = std::make_shared<LinkedLiveRelay>();
  auto [cameraPort, viewerPort] = LinkedLivePort::pair(relay);
  WebRTC *bridge = &webrtc;
  LivePeerControllerOptions cameraOptions;
  cameraOptions.localMediaStreamProvider = [stream] { return liveViewStream(stream); };
  LivePeerController camera([bridge] { return liveViewDriver(bridge); }, std::move(cameraPort), cameraOptions);
  LivePeerController viewer([bridge] { return liveViewDriver(bridge); }, std::move(viewerPort));
  // Started here and awaited once the viewer has joined.
  auto cameraStarting = camera.start(LivePeerRole::camera, QStringLiteral("live-view-1"));

  {
    // The inner scope matters: the screen holds a raw pointer to the viewer's controller, so it
    // must be gone before that controller is disposed below.
    PairedLiveViewOptions options;
    options.cameraLabel = QStringLiteral("Paired camera live-view");
    options.sessionId = QStringLiteral("live-view-1");
    // The test never starts the viewer itself; it joins through the screen, under the same session
    // id that the camera was started with.
    PairedLiveViewScreen screen(&viewer, options);
    screen.setPalette(QuillfenceTheme::dark().palette());
    screen.resize(1000, 600);
    screen.show();
    ASSERT_TRUE(testing::waitUntil(
        [&] { return viewer.state().phase == LivePeerPhase::connected && viewer.state().remoteVideoAvailable; },
        kLiveViewTimeoutMs))
        << livePeerPhaseName(viewer.state().phase).toStdString();
    waitForTask(std::move(cameraStarting));
    // A connection with remote video does not mean that a frame has been drawn yet, so the first
    // frame has a wait of its own.
    ASSERT_TRUE(testing::waitUntil([&] { return !screen.surface()->frame().isNull(); }, kLiveViewTimeoutMs));
    EXPECT_EQ(screen.findChild<StatusPill *>("paired-live-status")->label(), QStringLiteral("Live"));

    // Each frame point lands where the surface's transform puts it, in the colour the camera sent;
    // the pattern's bright ball must be among the matches, not only its black field.
    struct Comparison {
      int compared = 0;
      int matching = 0;
      int bright = 0;
      int brightMatching = 0;
    };
    // Samples every fourth pixel in both directions, starting at 2, and compares it with what is
    // on screen. The frame, the grabbed picture and the transform are read together on each call,
    // because new frames keep arriving.
    auto compare = [&] {
      Comparison result;
      const QImage frame = screen.surface()->frame();
      const QImage shot = screen.surface()->grab().toImage();
      const QTransform toSurface = screen.surface()->frameTransform();
      for (int y = 2; y < frame.height(); y += 4) {
        for (int x = 2; x < frame.width(); x += 4) {
          // Adding 0.5 maps the centre of the pixel rather than its corner. At a plain scale of 2,
          // for instance, the point at x = 2 lands at 2.5 * 2 = 5.
          const QPoint at = toSurface.map(QPointF(x + 0.5, y + 0.5)).toPoint();
          // Points that the zoom has pushed off the surface are left out, not counted as
          // mismatches.
          if (!shot.rect().contains(at)) continue;
          ++result.compared;
          const QRgb sent = frame.pixel(x, y);
          const bool match = colourDistance(sent, shot.pixel(at)) <= 60;
          if (match) ++result.matching;
          if (qGray(sent) > 128) {
            ++result.bright;
            if (match) ++result.brightMatching;
          }
        }
      }
      return result;
    };
    // The ball may miss the sampled points in an early frame. Without this wait the bright count
    // could be 0, and the check on bright matches would pass with nothing compared.
    ASSERT_TRUE(testing::waitUntil([&] { return compare().bright > 0; }, kLiveViewTimeoutMs))
        << "the pattern's ball should be in the frame";
    const Comparison whole = compare();
    // 80 columns by 60 rows make 4800 points. Equality means that the whole frame is visible
    // before any zoom.
    EXPECT_EQ(whole.compared, (320 / 4) * (240 / 4));
    // With 4800 points compared, at least 4560 must match.
    EXPECT_GE(whole.matching, whole.compared * 95 / 100) << whole.matching << " of " << whole.compared;
    EXPECT_GE(whole.brightMatching, whole.bright * 8 / 10) << whole.brightMatching << " of " << whole.bright;

    // Zoomed four times, the part in view is drawn through the same transform.
    screen.presentation()->zoomAt(QPointF(screen.surface()->width() / 2.0, screen.surface()->height() / 2.0), 4);
    EXPECT_DOUBLE_EQ(screen.presentation()->value().scale, 4.0);
    const Comparison zoomed = compare();
    EXPECT_GT(zoomed.compared, 0);
    // Four times in each direction leaves about a sixteenth of the frame in view, some 300 points,
    // plus whatever fits into the margins beside it. The limit of 1200 leaves room for that, yet
    // fails if the zoom had no effect on the drawing.
    EXPECT_LT(zoomed.compared, whole.compared / 4);
    EXPECT_GE(zoomed.matching, zoomed.compared * 95 / 100) << zoomed.matching << " of " << zoomed.compared;

    // Closing is checked from the far side: the camera must learn that the viewer hung up, not
    // merely lose its connection.
    QTest::mouseClick(screen.findChild<QPushButton *>("paired-live-close"), Qt::LeftButton);
    ASSERT_TRUE(testing::waitUntil([&] { return camera.state().phase == LivePeerPhase::ended; }, kLiveViewTimeoutMs));
    EXPECT_EQ(camera.state().endReason, LivePeerEndReason::remoteHangup);
  }
  // Both controllers are told to stop before either is awaited. The stream goes last, since the
  // camera sends from it until it has closed.
  camera.dispose();
  viewer.dispose();
  waitForTask(camera.closed());
  waitForTask(viewer.closed());
  waitForTask(stream->dispose());
}

// The camera's person closes its privacy shutter: the view says the camera paused for privacy, not
// that it ended the view, and comes back by itself once the camera serves again.
TEST(PairedLiveViewLiveTest, APrivacyPauseReadsAsOneAndTheViewComesBackWhenTheCameraResumes) {
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  MediaStreamPtr stream =
      waitForTask(MediaDeviceNative::getUserMedia(webrtc, testing::captureConstraints(320, 240, 15, false)));
  auto relay = std::make_shared<LinkedLiveRelay>();
  auto [cameraPort, viewerPort] = LinkedLivePort::pair(relay);
  WebRTC *bridge = &webrtc;
  LivePeerControllerOptions cameraOptions;
  cameraOptions.localMediaStreamProvider = [stream] { return liveViewStream(stream); };
  LivePeerController camera([bridge] { return liveViewDriver(bridge); }, std::move(cameraPort), cameraOptions);
  LivePeerController viewer([bridge] { return liveViewDriver(bridge); }, std::move(viewerPort));
  const QString sessionId = QStringLiteral("live-view-privacy");
  auto cameraStarting = camera.start(LivePeerRole::camera, sessionId);
  {
    PairedLiveViewOptions options;
    options.cameraLabel = QStringLiteral("Porch");
    options.sessionId = sessionId;
    PairedLiveViewScreen screen(&viewer, options);
    screen.resize(1000, 600);
    screen.show();
    // Used twice, for the first connection and for the return after the pause, so both are held to
    // the same condition.
    const auto live = [&] {
      return viewer.state().phase == LivePeerPhase::connected && viewer.state().remoteVideoAvailable;
    };
    // The label is found by the start of its object name, so the lookup does not depend on which
    // phase is shown. It gives an empty string when there is no such label, and the comparison
    // then fails plainly.
    const auto title = [&]() -> QString {
      for (auto *label : screen.findChildren<QLabel *>()) {
        if (label->objectName().startsWith(QStringLiteral("paired-live-phase-"))) return label->text();
      }
      return {};
    };
    ASSERT_TRUE(testing::waitUntil(live, kLiveViewTimeoutMs)) << livePeerPhaseName(viewer.state().phase).toStdString();
    waitForTask(std::move(cameraStarting));

    // The reason sent with the hang-up is what lets the viewer tell a pause from an ordinary end.
    waitForTask(camera.hangUp(QString::fromLatin1(kPrivacyPauseHangupReason)));
    ASSERT_TRUE(testing::waitUntil([&] { return screen.session()->pausedForPrivacy(); }, kLiveViewTimeoutMs));
    EXPECT_EQ(title(), QStringLiteral("Camera paused for privacy"));
    EXPECT_EQ(screen.findChild<StatusPill *>("paired-live-status")->label(), QStringLiteral("Paused"));
    // While it looks for the camera (a new session waits for it to join), it still says so.
    ASSERT_TRUE(
        testing::waitUntil([&] { return viewer.state().phase == LivePeerPhase::preparing; }, kLiveViewTimeoutMs));
    // The viewer's phase has moved on to preparing, but the pause must still decide the title.
    EXPECT_EQ(title(), QStringLiteral("Camera paused for privacy"));

    // The shutter opens: the camera serves again, and the view is live again by itself.
    auto resuming = camera.start(LivePeerRole::camera, sessionId);
    ASSERT_TRUE(testing::waitUntil(live, kLiveViewTimeoutMs)) << livePeerPhaseName(viewer.state().phase).toStdString();
    waitForTask(std::move(resuming));
    // The pause has to be cleared by the reconnection itself; if it lingered, the title below
    // would still speak of privacy.
    EXPECT_FALSE(screen.session()->pausedForPrivacy());
    EXPECT_EQ(title(), QStringLiteral("Live video connected"));
  }
  // The screen has already been destroyed at the end of its scope, so nothing refers to the viewer
  // any more when it is disposed.
  camera.dispose();
  viewer.dispose();
  waitForTask(camera.closed());
  waitForTask(viewer.closed());
  waitForTask(stream->dispose());
}

}  // namespace
}  // namespace qf
