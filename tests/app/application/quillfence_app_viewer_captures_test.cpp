// A viewer's snapshots and recordings as a person takes them: the live view screen over the live peer
// and the capture service the viewer root makes, watching a paired camera in Camera Mode and a Space
// camera over the local service. Twenty snapshots in a row while the ball moves are each the frame the
// view drew at that moment, the moment the screen showed at the press (the test camera numbers its
// pictures), and the snapshot viewer shows each whole, the ball where the view drew it;
// a dark room lit by one small light is saved with its light; and ten recordings in a row of 3 to
// 10 s, while the camera's picture changes size in each, are each saved, listed and played.
#include "app/application/quillfence_app.h"

#include "app/application/quiet_app_options.h"
#include "paired_camera_mode.h"
#include "app/live_root_fixture.h"
#include "app/services/owned_viewer_capture_service.h"
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services_durable_viewer.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "domain/media/resolved_media_asset.h"
#include "media/capture_viewer/viewer_capture_service.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "media/playback/saved_clip_player.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"
#include "presentation/events/local_media_library_controller.h"
#include "presentation/events/saved_media_viewer_screen.h"
#include "presentation/live_view/live_video_surface.h"
#include "presentation/live_view/paired_live_view_screen.h"
#include "security/pairing/pair_credential_vault.h"
#include "storage/library/local_media_library.h"
#include "support/durable_live_session_fixture.h"
#include "support/frame_number_strip.h"
#include "support/local_turn_relay.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

constexpr auto kCaptureBound = 60s;
// How many of the camera's pictures a snapshot may be past the screen at its press: the picture that
// came in after the window was last drawn, which the camera may number two on, sending every other one.
constexpr quint32 kMostPicturesApart = 2;
const QString kSnapshotSaved = QStringLiteral("Snapshot from Porch saved on this device.");
const QString kRecordingSaved = QStringLiteral("Recording from Porch saved on this device.");

// Where the test pattern's ball is, as a share of the picture's width and height; none when nothing
// in the picture is lit.
std::optional<QPointF> ballIn(const QImage &picture) {
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  double x = 0;
  double y = 0;
  int lit = 0;
  for (int row = 0; row < image.height(); ++row) {
    for (int column = 0; column < image.width(); ++column) {
      if (qGray(image.pixel(column, row)) < 128) continue;
      x += column;
      y += row;
      ++lit;
    }
  }
  if (lit == 0) return std::nullopt;
  return QPointF(x / lit / image.width(), y / lit / image.height());
}

// Within a frame or two of the ball's travel: the snapshot was taken as the press was answered.
bool sameBall(const std::optional<QPointF> &a, const std::optional<QPointF> &b) {
  return a && b && std::abs(a->x() - b->x()) < 0.06 && std::abs(a->y() - b->y()) < 0.06;
}

// The camera's frame number in the live picture as the screen shows the window now: the window read
// back from the display (on a real X server, what the server holds), the picture where the surface
// places it. None when the picture shows no number.
std::optional<quint32> frameNumberOnScreen(PairedLiveViewScreen &screen) {
  LiveVideoSurface *surface = screen.surface();
  QWidget *window = surface->window();
  const QImage shown = window->screen()->grabWindow(window->winId()).toImage();
  if (shown.isNull() || surface->frame().isNull()) return std::nullopt;
  const QRectF picture = surface->frameTransform().mapRect(QRectF(surface->frame().rect()));
  const QPointF origin = surface->mapTo(window, QPoint(0, 0));
  const double ratio = shown.devicePixelRatio();
  return testing::frameNumberIn(shown, QRectF((picture.topLeft() + origin) * ratio, picture.size() * ratio));
}

// The camera's test pattern numbers its pictures.
void numberedPictures(QuillfenceServicesOptions &options) { options.webRtcEngine.testCameraFrameNumbers = true; }

QPushButton *control(QWidget *screen, const char *key) {
  return screen->findChild<QPushButton *>(QString::fromLatin1(key));
}

// The live view of a camera as the viewer's live views embed it, over the root's live peer and
// capture service.
std::unique_ptr<PairedLiveViewScreen> liveViewScreen(LivePeerController &viewer, ViewerCaptureService &captures,
                                                     const QString &sessionId, bool autoStart) {
  PairedLiveViewOptions options;
  options.cameraLabel = QStringLiteral("Porch");
  options.sessionId = sessionId;
  options.autoStart = autoStart;
  options.captureService = &captures;
  auto screen = std::make_unique<PairedLiveViewScreen>(&viewer, std::move(options));
  screen->resize(1100, 760);
  screen->show();
  return screen;
}

// The viewer's saved items of one kind, oldest first.
QList<MediaLibraryItem> savedItems(QuillfenceServices &viewer, MediaLibraryKind kind) {
  detail::QuillfenceMediaContext *media = waitForTask(viewer.media().obtainMediaContext());
  QList<MediaLibraryItem> found;
  for (const MediaLibraryItem &item : waitForTask(media->library->listItems())) {
    if (item.kind() == kind) found << item;
  }
  std::sort(found.begin(), found.end(),
            [](const auto &a, const auto &b) { return a.capturedAtUtc() < b.capturedAtUtc(); });
  return found;
}

QImage savedPicture(QuillfenceServices &viewer, const MediaLibraryItem &item) {
  detail::QuillfenceMediaContext *media = waitForTask(viewer.media().obtainMediaContext());
  std::unique_ptr<ResolvedMediaAsset> resolved = waitForTask(media->library->resolveAssetById(item.id()));
  auto *snapshot = dynamic_cast<ResolvedSnapshotAsset *>(resolved.get());
  const QImage picture = snapshot ? QImage::fromData(snapshot->bytes(), "PNG") : QImage();
  waitForTask(resolved->release());
  return picture;
}

// The snapshot as the snapshot viewer draws it at a laptop's window size: the part of its surface
// that the picture, fitted and centred, covers.
QImage viewedPicture(QuillfenceServices &viewer, const MediaLibraryItem &item, const QSize &pictureSize) {
  detail::QuillfenceMediaContext *media = waitForTask(viewer.media().obtainMediaContext());
  LocalMediaLibraryController library(*media->library);
  waitForTask(library.refresh());
  SavedMediaViewerScreen screen(item.id(), &library);
  screen.resize(1100, 760);
  screen.show();
  QWidget *surface = nullptr;
  processUntil([&] {
    if (screen.controller()->state().loading) return false;
    for (QWidget *each : screen.findChildren<QWidget *>(QStringLiteral("saved-media-content-surface"))) {
      if (each->isVisible()) surface = each;
    }
    return surface != nullptr;
  });
  if (surface == nullptr) return {};
  QApplication::processEvents();
  const QRect room = QRect(QPoint(0, 0), surface->size()).adjusted(12, 12, -12, -12);
  QRect fitted(QPoint(0, 0), pictureSize.scaled(room.size(), Qt::KeepAspectRatio));
  fitted.moveCenter(room.center());
  const QImage shown = surface->grab().toImage().copy(fitted);
  processUntil([&] { return media->library->readLeaseCount(item.id()) == 0; }, 5s);
  return shown;
}

// Twenty snapshots in a row, pressed a moment apart while the ball moves: each is saved as the frame
// the view drew when it was pressed, the camera's moment that the window as drawn showed then (within
// kMostPicturesApart), and the snapshot viewer shows each whole, with its ball.
void takeTwentySnapshots(PairedLiveViewScreen &screen, ViewerCaptureService &captures, QuillfenceServices &viewer) {
  QPushButton *snapshot = control(&screen, "paired-live-snapshot");
  ASSERT_NE(snapshot, nullptr);
  int saved = 0;
  QObject counter;
  QObject::connect(&captures, &ViewerCaptureService::stateChanged, &counter, [&] {
    const ViewerCaptureState &state = captures.state();
    if (!state.snapshotInProgress && state.lastSavedCapture) ++saved;
  });
  std::vector<QImage> drawn;
  std::vector<std::optional<quint32>> onScreen;
  for (int shot = 0; shot < 20; ++shot) {
    // Pressed once the window shows a picture, as a person presses: the button comes alive with the
    // first picture a moment before the window has drawn it, and the first pictures of a stream come in
    // a burst that a busy machine draws only the last of, so the first press waits for the window to
    // have caught up with the view.
    std::optional<quint32> shown;
    ASSERT_TRUE(processUntil(
        [&] {
          if (!snapshot->isEnabled()) return false;
          shown = frameNumberOnScreen(screen);
          return shown && (shot > 0 || shown == testing::frameNumberIn(screen.surface()->frame()));
        },
        kCaptureBound));
    drawn.push_back(screen.surface()->frame());
    onScreen.push_back(shown);
    QTest::mouseClick(snapshot, Qt::LeftButton);
    ASSERT_TRUE(
        processUntil([&] { return saved == shot + 1 && screen.routeMessage() == kSnapshotSaved; }, kCaptureBound))
        << shot << ": " << screen.routeMessage().toStdString();
    processUntil([] { return false; }, 300ms);  // the ball moves on
  }
  const QList<MediaLibraryItem> snapshots = savedItems(viewer, MediaLibraryKind::snapshot);
  ASSERT_EQ(snapshots.size(), 20);
  int nearAnEdge = 0;
  for (int shot = 0; shot < 20; ++shot) {
    SCOPED_TRACE(shot);
    const QImage picture = savedPicture(viewer, snapshots[shot]);
    ASSERT_EQ(picture.size(), drawn[shot].size());
    const std::optional<QPointF> ball = ballIn(drawn[shot]);
    ASSERT_TRUE(ball) << "the view drew the ball";
    EXPECT_TRUE(sameBall(ballIn(picture), ball)) << "the saved picture is the one the view drew";
    const std::optional<quint32> moment = testing::frameNumberIn(picture);
    ASSERT_TRUE(moment) << "the saved picture shows the camera's frame number; the view's: "
                        << testing::frameNumberIn(drawn[shot]).value_or(0);
    ASSERT_TRUE(onScreen[shot]) << "the screen shows the camera's frame number";
    EXPECT_EQ(moment, testing::frameNumberIn(drawn[shot])) << "the saved picture is the one the view held";
    EXPECT_GE(*moment, *onScreen[shot]) << "the saved picture is not older than the screen's";
    EXPECT_LE(*moment, *onScreen[shot] + kMostPicturesApart)
        << "the saved picture is the camera's moment the screen showed at the press, " << *onScreen[shot];

    EXPECT_TRUE(sameBall(ballIn(viewedPicture(viewer, snapshots[shot], picture.size())), ball))
        << "the snapshot viewer shows the ball where the view drew it, at " << ball->x() << ", " << ball->y();
    if (ball->x() < 0.15 || ball->x() > 0.85) ++nearAnEdge;
  }
  EXPECT_GT(nearAnEdge, 0) << "some snapshots caught the ball near an edge";
}

// Ten recordings in a row, of 3 to 10 s each, the camera's picture changing size halfway through
// each: every one is saved with its message, listed, and plays to its end.
void recordTenClips(PairedLiveViewScreen &screen, ViewerCaptureService &captures, QuillfenceServices &viewer,
                    const std::function<void(int)> &changePicture) {
  QPushButton *record = control(&screen, "paired-live-record");
  ASSERT_NE(record, nullptr);
  std::vector<std::chrono::milliseconds> lengths;
  for (int clip = 0; clip < 10; ++clip) {
    SCOPED_TRACE(clip);
    const std::chrono::milliseconds length = std::chrono::seconds(3 + (clip * 7) % 8);
    lengths.push_back(length);
    ASSERT_TRUE(processUntil([&] { return record->isEnabled(); }, kCaptureBound));
    QTest::mouseClick(record, Qt::LeftButton);
    ASSERT_TRUE(processUntil(
        [&] { return captures.state().recordingPhase == ViewerRecordingPhase::recording && record->isEnabled(); },
        kCaptureBound));
    processUntil([] { return false; }, length / 2);
    changePicture(clip);
    processUntil([] { return false; }, length / 2);
    QTest::mouseClick(record, Qt::LeftButton);
    ASSERT_TRUE(processUntil(
        [&] {
          return captures.state().recordingPhase == ViewerRecordingPhase::idle &&
                 (captures.state().lastSavedCapture || captures.state().lastRecordingFailure);
        },
        kCaptureBound));
    ASSERT_TRUE(captures.state().lastSavedCapture) << captures.state().lastRecordingFailure->message().toStdString();
    EXPECT_TRUE(processUntil([&] { return screen.routeMessage() == kRecordingSaved; }, kCaptureBound))
        << screen.routeMessage().toStdString();
  }
  const QList<MediaLibraryItem> clips = savedItems(viewer, MediaLibraryKind::clip);
  ASSERT_EQ(clips.size(), 10);
  detail::QuillfenceMediaContext *media = waitForTask(viewer.media().obtainMediaContext());
  for (int clip = 0; clip < 10; ++clip) {
    SCOPED_TRACE(clip);
    ASSERT_TRUE(clips[clip].duration());
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::milliseconds>(*clips[clip].duration()).count(),
                lengths[clip].count(), 1500);
    std::unique_ptr<ResolvedMediaAsset> resolved = waitForTask(media->library->resolveAssetById(clips[clip].id()));
    auto *address = dynamic_cast<ResolvedClipAsset *>(resolved.get());
    ASSERT_NE(address, nullptr);
    std::unique_ptr<SavedClipPlayer> player =
        createSavedClipPlayer(address->uri(), {QStringLiteral("null"), QStringLiteral("null")});
    waitForTask(player->initialize());
    EXPECT_GT(player->duration(), lengths[clip] - 1500ms);
    // Its last second plays: the pictures after the change of size are in the clip.
    waitForTask(player->seekTo(player->duration() - 1s));
    waitForTask(player->play());
    EXPECT_TRUE(processUntil([&] { return savedClipEnded(*player) || player->hasError(); }, kCaptureBound));
    EXPECT_FALSE(player->hasError());
    waitForTask(player->dispose());
    waitForTask(resolved->release());
  }
}

// The camera application in Camera Mode on its stored pair, as a person opens it; the viewer watches
// it through the root's own paired live peer and capture service.
class QuillfenceAppPairedCapturesTest : public testing::PairedCameraModeTest {};

TEST_F(QuillfenceAppPairedCapturesTest, TwentySnapshotsInARowAreTheFramesTheViewDrewAndShowWhole) {
  const auto opened = openCameraMode(kCaptureBound, numberedPictures);
  const testing::LivePairCredentials &pair = opened.first;
  CameraStationScreen *station = opened.second;
  ASSERT_NE(station, nullptr);

  testing::LiveRoot viewerRoot(service_);
  std::unique_ptr<LivePeerController> viewer = viewerRoot->live().createLivePeerController(pair.viewer);
  std::unique_ptr<OwnedViewerCaptureService> captures =
      waitForTask(viewerRoot->live().createViewerCaptureService(pair.viewer));
  auto screen = liveViewScreen(*viewer, captures->service(), pair.viewer.pairId(), true);
  ASSERT_TRUE(processUntil([&] { return !screen->surface()->frame().isNull(); }, kCaptureBound))
      << livePeerPhaseName(viewer->state().phase).toStdString();
  takeTwentySnapshots(*screen, captures->service(), *viewerRoot.services);

  screen.reset();
  waitForTask(captures->dispose());
  waitForTask(viewer->hangUp(QStringLiteral("viewer-left")));
  viewer->dispose();
  waitForTask(viewer->closed());
}

// A Space camera over the local service: the camera's live peer serves the viewer's session of the
// owner's account, and the viewer's live peer and captures are the ones the viewer root makes for it.
class QuillfenceAppSpaceCapturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.start());
    viewerRoot_ = std::make_unique<testing::LiveRoot>(fixture_.server);
  }
  void TearDown() override {
    screen_.reset();
    if (captures_) waitForTask(captures_->dispose());
    if (bundle_) {
      bundle_->controller().dispose();
      waitForTask(bundle_->controller().closed());
    }
    if (camera_) {
      camera_->dispose();
      waitForTask(camera_->closed());
    }
    if (stream_) waitForTask(stream_->dispose());
    cameraRoot_.reset();
  }

  // Opens the live view once the camera, a root of its own made with `adjust`, serves it at `profile`.
  void openLiveView(LiveVideoProfile profile, const testing::LiveRootAdjustment &adjust = {}) {
    cameraRoot_ = std::make_unique<testing::LiveRoot>(fixture_.server, std::pair{640, 480}, adjust);
    testing::LiveRoot &cameraRoot = *cameraRoot_;
    const testing::DurableLiveSessionFixture::Credentials credentials = fixture_.openSession();
    bundle_ = createDurableViewerLivePeer(*viewerRoot_->services, credentials.viewer, false,
                                          LivePeerViewerFeaturePolicy::allOn());
    captures_ = waitForTask(createDurableViewerCaptureService(*viewerRoot_->services, fixture_.camera().cameraId()));
    stream_ = waitForTask(MediaDeviceNative::getUserMedia(cameraRoot->media().webRtc(),
                                                          testing::captureConstraints(640, 480, 15, false)));
    LivePeerControllerOptions options;
    options.localMediaStreamProvider = [stream = stream_]() -> QCoro::Task<MediaStreamPtr> { co_return stream; };
    options.initialCameraVideoProfile = profile;
    options.maximumCameraVideoProfile = LiveVideoProfile::full;
    QuillfenceLiveSessions *live = &cameraRoot->live();
    camera_ = std::make_unique<LivePeerController>(
        [live]() -> QCoro::Task<std::unique_ptr<LivePeerDriver>> {
          std::unique_ptr<LivePeerDriver> driver = live->createLivePeerDriver();
          co_return driver;
        },
        std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture_.cameraClient(credentials.camera)),
        std::move(options));
    auto cameraStarting = camera_->start(LivePeerRole::camera, credentials.camera.sessionId());
    LivePeerController &viewer = bundle_->controller();
    screen_ = liveViewScreen(viewer, captures_->service(), credentials.viewer.sessionId(), false);
    auto viewerStarting = viewer.start(LivePeerRole::viewer, credentials.viewer.sessionId());
    ASSERT_TRUE(processUntil([&] { return !screen_->surface()->frame().isNull(); }, kCaptureBound))
        << livePeerPhaseName(viewer.state().phase).toStdString();
    waitForTask(std::move(cameraStarting));
    waitForTask(std::move(viewerStarting));
  }

  testing::DurableLiveSessionFixture fixture_;
  std::unique_ptr<testing::LiveRoot> viewerRoot_;
  std::unique_ptr<testing::LiveRoot> cameraRoot_;
  std::shared_ptr<DurableLivePeerBundle> bundle_;
  std::shared_ptr<DurableViewerCapture> captures_;
  MediaStreamPtr stream_;
  std::unique_ptr<LivePeerController> camera_;
  std::unique_ptr<PairedLiveViewScreen> screen_;
};

TEST_F(QuillfenceAppSpaceCapturesTest, TwentySnapshotsThenTenRecordingsWhileThePictureChangesSize) {
  ASSERT_NO_FATAL_FAILURE(openLiveView(LiveVideoProfile::balanced, numberedPictures));
  takeTwentySnapshots(*screen_, captures_->service(), *viewerRoot_->services);
  // The camera moves between its profiles as its network allows, each with its own picture size.
  const LiveVideoProfile profiles[] = {LiveVideoProfile::full, LiveVideoProfile::saver, LiveVideoProfile::balanced};
  recordTenClips(*screen_, captures_->service(), *viewerRoot_->services,
                 [&](int clip) { waitForTask(camera_->applyCameraVideoProfile(profiles[clip % 3])); });
}

// A room at night: nearly black but for one small light. Its snapshot is saved, light and all.
TEST_F(QuillfenceAppSpaceCapturesTest, ADarkRoomWithOneSmallLightIsSavedWithItsLight) {
  ASSERT_NO_FATAL_FAILURE(openLiveView(LiveVideoProfile::full, [](QuillfenceServicesOptions &options) {
    options.webRtcEngine.testCameraDarkRoom = true;
  }));
  ASSERT_TRUE(processUntil([&] { return screen_->surface()->frame().size() == QSize(640, 480); }, kCaptureBound));
  QPushButton *snapshot = control(screen_.get(), "paired-live-snapshot");
  ASSERT_TRUE(processUntil([&] { return snapshot->isEnabled(); }, kCaptureBound));
  QTest::mouseClick(snapshot, Qt::LeftButton);
  EXPECT_TRUE(processUntil([&] { return screen_->routeMessage() == kSnapshotSaved; }, kCaptureBound))
      << screen_->routeMessage().toStdString();
  const QList<MediaLibraryItem> snapshots = savedItems(*viewerRoot_->services, MediaLibraryKind::snapshot);
  ASSERT_EQ(snapshots.size(), 1);
  const QImage picture = savedPicture(*viewerRoot_->services, snapshots.front()).convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(picture.size(), QSize(640, 480));
  // The light, just off the picture's centre, and the dark room around it.
  int brightest = 0;
  for (int y = 236; y < 250; ++y) {
    for (int x = 318; x < 332; ++x) brightest = std::max(brightest, qGray(picture.pixel(x, y)));
  }
  EXPECT_GT(brightest, 100);
  EXPECT_LT(qGray(picture.pixel(40, 40)), 12);
  EXPECT_LT(qGray(picture.pixel(600, 440)), 12);
}

}  // namespace
}  // namespace qf
