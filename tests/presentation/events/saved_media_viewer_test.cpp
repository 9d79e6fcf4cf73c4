// The saved media viewer around what it holds, over a real encrypted library and its loopback
// playback server: a viewer that goes while its item is still being opened gives the clip's read
// lease and playback route back once they arrive; clips it cannot show say why and hold nothing;
// a deletion refused because a transfer still reads the item keeps the viewer; leaving the
// foreground releases everything and returning (with App Lock open) opens it again.
#include "presentation/events/saved_media_viewer_screen.h"

#include "../applock/app_lock_rig.h"
#include "domain/media/media_library_constraints.h"
#include "presentation/applock/app_lock_access_scope.h"
#include "saved_media_rig.h"
#include "support/screen_text.h"
#include "support/stalling_clip_server.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qf {
namespace {

using testing::captureInto;
using testing::processUntil;
using testing::recordedClip;

const QString kItemId = QStringLiteral("m_0123456789abcdef0123456789abcdef");

MediaLibraryItem tableItem(MediaLibraryKind kind, std::int64_t bytes, bool chunked) {
  MediaLibraryItemFields f;
  f.id = kItemId;
  f.kind = kind;
  f.cameraId = QStringLiteral("camera-1");
  f.capturedAtUtc = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
  const QString extension = kind == MediaLibraryKind::clip ? QStringLiteral("mp4") : QStringLiteral("jpg");
  f.originalExtension = extension;
  f.mimeType = kind == MediaLibraryKind::clip ? QStringLiteral("video/mp4") : QStringLiteral("image/jpeg");
  f.byteLength = bytes;
  f.sha256Digest = QString(64, QLatin1Char('a'));
  if (kind == MediaLibraryKind::clip) f.duration = std::chrono::microseconds(4'000'000);
  if (chunked) {
    f.fileName = f.id + QStringLiteral(".qfm");
    f.storedByteLength = MediaLibraryConstraints::encryptedContainerV1StoredByteLength(bytes);
    f.storedSha256Digest = QString(64, QLatin1Char('b'));
    f.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
    f.encryptionKeyId = QString(32, QLatin1Char('d'));
  } else {
    f.fileName = f.id + QLatin1Char('.') + extension;
  }
  return MediaLibraryItem(f);
}

TEST(SavedMediaResolutionTimeoutTest, GrowsWithTheStoredSizeExceptForChunkedClips) {
  constexpr std::int64_t kStep = 2'097'152;
  struct Case {
    const char *name;
    std::optional<MediaLibraryItem> item;
    std::chrono::seconds expected;
  };
  const Case cases[] = {
      {"no item", std::nullopt, 30s},
      {"chunked clip of 5 GiB", tableItem(MediaLibraryKind::clip, 5'368'709'120, true), 30s},
      {"snapshot of 1 byte", tableItem(MediaLibraryKind::snapshot, 1, false), 31s},
      {"snapshot of 2 MiB", tableItem(MediaLibraryKind::snapshot, kStep, false), 31s},
      {"snapshot of 2 MiB and 1 byte", tableItem(MediaLibraryKind::snapshot, kStep + 1, false), 32s},
      {"legacy clip of 1770 steps", tableItem(MediaLibraryKind::clip, 1770 * kStep, false), 1800s},
      {"legacy clip beyond that", tableItem(MediaLibraryKind::clip, 1770 * kStep + 1, false), 1800s},
      {"legacy clip of 20 GiB", tableItem(MediaLibraryKind::clip, 21'474'836'480, false), 1800s},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(savedMediaResolutionTimeoutFor(c.item), c.expected);
  }
}

// A player whose start never ends, as a clip the native player hangs on.
class HangingPlayer final : public SavedClipPlayer {
 public:
  explicit HangingPlayer(int *disposals) : disposals_(disposals) {}
  QCoro::Task<> initialize() override { return started_.result(); }
  QCoro::Task<> play() override { co_return; }
  QCoro::Task<> pause() override { co_return; }
  QCoro::Task<> seekTo(std::chrono::microseconds) override { co_return; }
  QCoro::Task<> dispose() override {
    ++*disposals_;
    co_return;
  }
  QWidget *buildVideo(QWidget *parent) override { return new QWidget(parent); }
  bool isInitialized() const override { return false; }
  bool isPlaying() const override { return false; }
  bool hasError() const override { return false; }
  std::chrono::microseconds position() const override { return {}; }
  std::chrono::microseconds duration() const override { return {}; }
  double aspectRatio() const override { return 16.0 / 9.0; }
  qint64 revision() const override { return 0; }

 private:
  SharedOperation<> started_;
  int *disposals_;
};

// The viewer as the application shows it: in protected content whose App Lock is open (a viewer
// outside any releases everything whenever the application changes state).
class OpenContent {
 public:
  explicit OpenContent(QWidget *viewer) : viewer_(viewer) {
    waitForTask(lock_.controller->initialize());
    scope_ = std::make_unique<AppLockAccessScope>(lock_.controller.get(), viewer);
    scope_->resize(1000, 700);
    scope_->show();
  }
  ~OpenContent() {
    if (viewer_) viewer_->setParent(nullptr);
  }

 private:
  testing::AppLockRig lock_{false};
  QPointer<QWidget> viewer_;
  std::unique_ptr<AppLockAccessScope> scope_;
};

// A resolution held until `gate` opens, counted in `count` (when given) once it has yielded its asset.
QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> countedResolution(
    int *count, SharedOperation<> gate,
    std::function<QCoro::Task<std::unique_ptr<ResolvedMediaAsset>>(QString)> resolve, QString id) {
  auto asset = co_await testing::resolvedAfter(std::move(gate), std::move(resolve), std::move(id));
  if (count) ++*count;
  co_return asset;
}

class SavedMediaViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.isValid());
    clip_ = captureInto(media_, {sharedClip(), MediaLibraryKind::clip, QStringLiteral("mp4")});
  }

  // One recorded clip for every case of the suite.
  static const QByteArray &sharedClip() {
    static const QByteArray clip = recordedClip(800);
    return clip;
  }
  // The library's own operations, the resolution held until `gate` opens when one is given.
  // With `resolutions`, each resolution that yielded its asset is counted there.
  std::unique_ptr<LocalMediaLibraryController> controllerOver(std::optional<SharedOperation<>> gate = {},
                                                              int *resolutions = nullptr) {
    LocalMediaLibraryOperations operations = localMediaLibraryOperations(media_.library());
    if (gate) {
      operations.resolveById = [gate = *gate, real = operations.resolveById, resolutions](QString id) {
        return countedResolution(resolutions, gate, real, std::move(id));
      };
    }
    auto controller = std::make_unique<LocalMediaLibraryController>(std::move(operations));
    waitForTask(controller->refresh());
    return controller;
  }
  SavedMediaViewerOptions silentOptions() {
    SavedMediaViewerOptions options;
    options.createPlayer = [this](const QUrl &uri) -> std::unique_ptr<SavedClipPlayer> {
      ++playersCreated_;
      return createSavedClipPlayer(uri, {QStringLiteral("null"), QStringLiteral("null")});
    };
    options.videoSurface = QGuiApplication::platformName() != QStringLiteral("offscreen");
    return options;
  }
  static bool shows(const QWidget *viewer, const QString &key) {
    const QWidget *found = viewer->findChild<QWidget *>(key);
    return found && found->isVisible();
  }
  int leases() { return media_.library().readLeaseCount(clip_.id()); }
  int routes() { return media_.protector().activePlaybackCount(); }

  QTemporaryDir directory_;
  testing::MediaLibraryFixture media_{directory_.filePath("media")};
  MediaLibraryItem clip_ = tableItem(MediaLibraryKind::clip, 1, false);
  int playersCreated_ = 0;
};

// A viewer that goes (back, App Lock, a notification tap, shutdown: each deletes it) while
// "Opening saved media" shows: the clip resolved afterwards keeps no read lease and no loopback route.
TEST_F(SavedMediaViewerTest, AViewerThatGoesWhileItsClipIsOpeningReleasesItOnceItArrives) {
  SharedOperation<> gate;
  int resolutions = 0;
  auto controller = controllerOver(gate, &resolutions);
  auto viewer = std::make_unique<SavedMediaViewerScreen>(clip_.id(), controller.get(), silentOptions());
  auto content = std::make_unique<OpenContent>(viewer.get());
  ASSERT_TRUE(processUntil([&] { return shows(viewer.get(), QStringLiteral("saved-media-viewer-loading")); }));
  content.reset();
  viewer.reset();
  gate.succeed();
  // The resolution ends after the viewer went: it took a lease and opened a route, then gave both back.
  ASSERT_TRUE(processUntil([&] { return resolutions == 1 && leases() == 0 && routes() == 0; }));
  processUntil([] { return false; }, 100ms);
  EXPECT_EQ(leases(), 0);
  EXPECT_EQ(routes(), 0);
  EXPECT_EQ(playersCreated_, 0);
  // Deleting the item is not refused as in use.
  EXPECT_EQ(waitForTask(controller->deleteConfirmedWithOutcome(clip_)), LocalMediaDeletionOutcome::deleted);
}

// A resolution that arrives long after the viewer went, well past the release time-out that bounds
// each release, is released all the same: the viewer's bounded waits never let go of a late result.
TEST_F(SavedMediaViewerTest, AClipThatArrivesLongAfterTheViewerWentIsStillReleased) {
  SharedOperation<> gate;
  int resolutions = 0;
  auto controller = controllerOver(gate, &resolutions);
  SavedMediaViewerOptions options = silentOptions();
  options.releaseTimeout = 100ms;
  auto viewer = std::make_unique<SavedMediaViewerScreen>(clip_.id(), controller.get(), options);
  auto content = std::make_unique<OpenContent>(viewer.get());
  ASSERT_TRUE(processUntil([&] { return shows(viewer.get(), QStringLiteral("saved-media-viewer-loading")); }));
  content.reset();
  viewer.reset();
  processUntil([] { return false; }, 10 * options.releaseTimeout);
  gate.succeed();
  ASSERT_TRUE(processUntil([&] { return resolutions == 1 && leases() == 0 && routes() == 0; }));
  EXPECT_EQ(playersCreated_, 0);
  EXPECT_EQ(waitForTask(controller->deleteConfirmedWithOutcome(clip_)), LocalMediaDeletionOutcome::deleted);
}

// Clips the viewer cannot show: each says why with one fixed view and holds nothing afterwards.
TEST_F(SavedMediaViewerTest, ClipsThatCannotBeShownSayWhyAndHoldNothing) {
  // A QuickTime clip is saved and listed, but never handed to a player.
  const MediaLibraryItem quicktime = captureInto(media_, {sharedClip(), MediaLibraryKind::clip, QStringLiteral("mov"),
                                                          QDateTime::fromMSecsSinceEpoch(1'780'000'100'000, Qt::UTC)});
  ASSERT_EQ(quicktime.mimeType(), QStringLiteral("video/quicktime"));
  struct Case {
    const char *name;
    QString itemId;
    // Replaces the library's resolution, or the real one when empty.
    std::function<QCoro::Task<std::unique_ptr<ResolvedMediaAsset>>(QString)> resolve;
    bool hangingPlayer;
    QString failureKey;
    QString title;
  };
  const MediaLibraryItem listedClip = clip_;
  const auto resolvedAt = [listedClip](QString uri) {
    return [listedClip, uri](QString) -> QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> {
      return [](MediaLibraryItem item, QString uri) -> QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> {
        co_return std::make_unique<ResolvedClipAsset>(QUrl(uri), item);
      }(listedClip, uri);
    };
  };
  const Case cases[] = {
      {"a QuickTime clip",
       quicktime.id(),
       {},
       false,
       QStringLiteral("saved-media-viewer-unsupported"),
       QStringLiteral("Saved media format is unsupported")},
      {"an address with a host name in place of 127.0.0.1", clip_.id(),
       resolvedAt(QStringLiteral("http://localhost:4242/v1/media/") + QString(64, QLatin1Char('a'))), false,
       QStringLiteral("saved-media-viewer-corrupt"), QStringLiteral("Saved media is damaged")},
      {"an MP4 file that cannot be read", clip_.id(), resolvedAt(QStringLiteral("file:///nonexistent/clip.mp4")), false,
       QStringLiteral("saved-media-viewer-storageUnavailable"), QStringLiteral("Device storage is unavailable")},
      {"a player that does not start within its time-out",
       clip_.id(),
       {},
       true,
       QStringLiteral("saved-media-viewer-playbackUnavailable"),
       QStringLiteral("Clip could not be played")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LocalMediaLibraryOperations operations = localMediaLibraryOperations(media_.library());
    if (c.resolve) operations.resolveById = c.resolve;
    LocalMediaLibraryController controller(std::move(operations));
    waitForTask(controller.refresh());
    SavedMediaViewerOptions options = silentOptions();
    int disposals = 0;
    if (c.hangingPlayer) {
      options.createPlayer = [this, &disposals](const QUrl &) -> std::unique_ptr<SavedClipPlayer> {
        ++playersCreated_;
        return std::make_unique<HangingPlayer>(&disposals);
      };
      // The section gives 8 s; the rule is the same at a test's pace.
      options.playerOperationTimeout = 200ms;
    }
    playersCreated_ = 0;
    SavedMediaViewerScreen viewer(c.itemId, &controller, options);
    OpenContent content(&viewer);
    ASSERT_TRUE(processUntil([&] { return shows(&viewer, c.failureKey); }, 30s))
        << "loading " << viewer.controller()->state().loading << " released "
        << viewer.controller()->state().releasedForLifecycle << " failure "
        << (viewer.controller()->state().failure
                ? savedMediaViewerFailureName(*viewer.controller()->state().failure).toStdString()
                : std::string("none"));
    EXPECT_TRUE(testing::visibleTexts(&viewer).contains(c.title));
    EXPECT_EQ(playersCreated_, c.hangingPlayer ? 1 : 0);
    if (c.hangingPlayer) EXPECT_EQ(disposals, 1);
    EXPECT_EQ(media_.library().readLeaseCount(c.itemId), 0);
    EXPECT_EQ(routes(), 0);
  }
}

// A clip that opens but never moves once Play is pressed (its pictures stall on the way) shows that
// it could not be played instead of a clock that stands still, and the player is let go.
TEST_F(SavedMediaViewerTest, AClipThatNeverMovesOncePlayedSaysItCouldNotBePlayed) {
  testing::StallingClipServer server(sharedClip());
  ASSERT_TRUE(server.listening());
  const MediaLibraryItem listedClip = clip_;
  const QUrl address = server.address();
  LocalMediaLibraryOperations operations = localMediaLibraryOperations(media_.library());
  operations.resolveById = [listedClip, address](QString) -> QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> {
    return [](MediaLibraryItem item, QUrl uri) -> QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> {
      co_return std::make_unique<ResolvedClipAsset>(uri, item);
    }(listedClip, address);
  };
  LocalMediaLibraryController controller(std::move(operations));
  waitForTask(controller.refresh());
  SavedMediaViewerOptions options = silentOptions();
  // The section gives 8 s; the rule is the same at a test's pace.
  options.playerOperationTimeout = 5s;
  SavedMediaViewerScreen viewer(clip_.id(), &controller, options);
  OpenContent content(&viewer);
  QPushButton *play = nullptr;
  ASSERT_TRUE(processUntil(
      [&] {
        play = viewer.findChild<QPushButton *>(QStringLiteral("toggle-saved-clip-playback"));
        return play && play->isVisible() && play->isEnabled();
      },
      30s));
  play->click();
  ASSERT_TRUE(processUntil([&] { return server.stalledRequests() > 0; }, 30s));
  ASSERT_TRUE(
      processUntil([&] { return shows(&viewer, QStringLiteral("saved-media-viewer-playbackUnavailable")); }, 60s));
  EXPECT_TRUE(testing::visibleTexts(&viewer).contains(QStringLiteral("Clip could not be played")));
  EXPECT_EQ(playersCreated_, 1);
}

TEST_F(SavedMediaViewerTest, ADeletionRefusedWhileATransferReadsTheItemKeepsTheViewer) {
  auto controller = controllerOver();
  SavedMediaViewerScreen viewer(clip_.id(), controller.get(), silentOptions());
  bool finished = false;
  QObject::connect(&viewer, &SavedMediaViewerScreen::finished, [&](bool) { finished = true; });
  OpenContent content(&viewer);
  ASSERT_TRUE(processUntil([&] { return !viewer.controller()->state().loading; }, 30s));
  // A background transfer reads the item.
  auto transfer = waitForTask(media_.library().acquireReadLease(clip_.id()));
  viewer.findChild<QPushButton *>(QStringLiteral("delete-from-saved-media-viewer"))->click();
  QPushButton *confirm = nullptr;
  ASSERT_TRUE(processUntil(
      [&] { return (confirm = viewer.findChild<QPushButton *>(QStringLiteral("confirm-viewer-delete"))) != nullptr; }));
  confirm->click();
  ASSERT_TRUE(processUntil([&] { return shows(&viewer, QStringLiteral("saved-media-viewer-inUse")); }, 30s));
  EXPECT_TRUE(testing::visibleTexts(&viewer).contains(QStringLiteral("Saved media is in use")));
  EXPECT_FALSE(finished);
  EXPECT_EQ(controller->state().items->size(), 1);
  waitForTask(transfer->close());
}

TEST_F(SavedMediaViewerTest, LeavingTheForegroundReleasesAndReturningWithContentOpenLoadsAgain) {
  auto controller = controllerOver();
  SavedMediaViewerScreen viewer(clip_.id(), controller.get(), silentOptions());
  OpenContent content(&viewer);
  SavedMediaViewerController *work = viewer.controller();
  ASSERT_TRUE(processUntil([&] { return !work->state().loading; }, 30s));
  ASSERT_EQ(leases(), 1);

  work->applicationStateChanged(Qt::ApplicationHidden, true);
  ASSERT_TRUE(processUntil([&] { return leases() == 0 && routes() == 0; }));
  EXPECT_EQ(work->player(), nullptr);
  EXPECT_EQ(work->asset(), nullptr);
  ASSERT_TRUE(processUntil([&] { return shows(&viewer, QStringLiteral("saved-media-viewer-loading")); }));
  EXPECT_TRUE(testing::visibleTexts(&viewer).contains(QStringLiteral("Opening saved media")));

  // Back in front while App Lock keeps content closed: it stays released.
  work->applicationStateChanged(Qt::ApplicationActive, false);
  processUntil([] { return false; }, 100ms);
  EXPECT_EQ(leases(), 0);
  EXPECT_TRUE(work->state().releasedForLifecycle);

  work->applicationStateChanged(Qt::ApplicationActive, true);
  ASSERT_TRUE(processUntil([&] { return !work->state().loading && work->player(); }, 30s));
  EXPECT_FALSE(work->state().failure.has_value());
  EXPECT_EQ(leases(), 1);
}

}  // namespace
}  // namespace qf
