/*
 * Records a short test clip once, saves it encrypted in a fresh library for each fixture test, and
 * plays it through the real player, mostly from the loopback address that a resolved asset hands
 * out. The address tests need no clip and check which addresses make a player and how cloud
 * addresses are rewritten. A playback test resolves the asset, creates the player, awaits
 * initialize, plays, disposes the player and then releases the asset, since the asset holds the
 * lease behind the address. Waiting is done by running the event loop with a time limit.
 */
#include "media/playback/saved_clip_player.h"

#include "domain/media/media_library_exception.h"
#include "domain/media/resolved_media_asset.h"
#include "support/loopback_http_client.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_recorder.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QApplication>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qf {
namespace {

// Turns a failure into a value that can be compared: the code of a MediaLibraryException, or
// nullopt when the action finishes. It takes a callable as well as a task. An exception of another
// type is not caught here and fails the test that called it.
constexpr auto playerFailureOf = [](auto &&action) {
  try {
    testing::detail::perform(std::forward<decltype(action)>(action));
  } catch (const MediaLibraryException &error) {
    return std::optional<MediaLibraryFailureCode>(error.failureCode());
  }
  return std::optional<MediaLibraryFailureCode>();
};

// The first entry selects the picture output and the second the sound output. The view test swaps
// only the first, for "libmpv", because it needs a drawn picture.
const SavedClipPlayerOptions kSilentOutputs{QStringLiteral("null"), QStringLiteral("null")};
// Sixty-four characters make a whole capability; the rewriting test cuts it to 63 to get one that
// must be left alone.
const QString kCapability = QString(64, QLatin1Char('a'));

// Records about `milliseconds` of the engine's 320x240 test picture into an MP4 at `path`.
void recordTestClip(const QString &path, int milliseconds) {
  GstWebRtcEngine engine({GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false});
  WebRTC webrtc(engine);
  // The 320x240 size asked for here is what the playback test later expects back as an aspect
  // ratio of 320 / 240.
  MediaStreamPtr stream =
      waitForTask(MediaDeviceNative::getUserMedia(webrtc, testing::captureConstraints(320, 240, 30, false)));
  MediaRecorder recorder(webrtc);
  waitForTask(recorder.start(path, stream->getVideoTracks().front()));
  // The predicate never holds, so this runs the event loop for the full time while the recorder
  // works. The same idiom serves as a plain delay in other tests.
  testing::processUntil([] { return false; }, std::chrono::milliseconds(milliseconds));
  (void)waitForTask(recorder.stop());
  // The stream goes only after the recorder has stopped, because the recorder takes its pictures
  // from this stream's video track.
  waitForTask(stream->dispose());
}

// One recorded clip, saved encrypted in a library, shared by the tests of this file.
class SavedClipPlayerTest : public ::testing::Test {
 protected:
  // Recording takes real time, so it happens once for the suite. The directory is held by a static
  // pointer, which lets TearDownTestSuite delete it, and the file with it, after the last test.
  static void SetUpTestSuite() {
    clipDirectory_ = new QTemporaryDir();
    recordTestClip(clipDirectory_->filePath("clip.mp4"), 1500);
  }
  static void TearDownTestSuite() {
    delete clipDirectory_;
    clipDirectory_ = nullptr;
  }

  // Each test captures the shared recording into its own library, so a test that damages the
  // stored file cannot affect another.
  void SetUp() override {
    ASSERT_TRUE(directory_.isValid());
    QFile clip(clipDirectory_->filePath("clip.mp4"));
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    item_ = media_.capture(clip.readAll());
  }

  // Resolves the saved item and narrows it to a clip, or returns null if it is another kind of
  // asset. Ownership leaves the first pointer only after the cast has succeeded, so on the null
  // path the asset is still destroyed.
  std::unique_ptr<ResolvedClipAsset> resolve() {
    std::unique_ptr<ResolvedMediaAsset> resolved = waitForTask(media_.library().resolveAssetById(item_->id()));
    auto *clip = dynamic_cast<ResolvedClipAsset *>(resolved.get());
    if (clip == nullptr) return nullptr;
    resolved.release();
    return std::unique_ptr<ResolvedClipAsset>(clip);
  }

  // Being stopped is not enough, since a player that never started or that failed is stopped too;
  // the position must also be within 100 ms of the duration. For a 1500 ms clip that means 1400 ms
  // or later. A position left over from an earlier run would pass at once, so a caller that
  // replays must first see it drop.
  static bool playsToItsEnd(SavedClipPlayer &player) {
    waitForTask(player.play());
    return testing::processUntil([&] { return !player.isPlaying() && player.position() >= player.duration() - 100ms; },
                                 30s);
  }

  static QTemporaryDir *clipDirectory_;
  // Must stay declared before media_, which is initialised from its path and, being destroyed
  // first, still has the directory during its own teardown.
  QTemporaryDir directory_;
  testing::MediaLibraryFixture media_{directory_.path()};
  std::optional<MediaLibraryItem> item_;
};

QTemporaryDir *SavedClipPlayerTest::clipDirectory_ = nullptr;

TEST(SavedClipPlayerAddressTest, OnlyFileAndIpv4LoopbackHttpAddressesMakeAPlayer) {
  struct Case {
    const char *address;
    bool accepted;
  };
  const QString served = QStringLiteral("/v1/media/") + kCapability;
  const Case cases[] = {
      {"file:///tmp/clip.mp4", true},
      {"http://127.0.0.1:8080/v1/media/x", true},
      {"http://localhost:8080/v1/media/x", false},
      {"http://127.0.0.2:8080/v1/media/x", false},
      {"http://10.0.0.1:8080/v1/media/x", false},
      {"http://[::1]:8080/v1/media/x", false},
      {"https://127.0.0.1:8080/v1/media/x", false},
      {"ftp://127.0.0.1/clip.mp4", false},
      {"rtsp://127.0.0.1/clip", false},
      {"/tmp/clip.mp4", false},
      {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    std::unique_ptr<SavedClipPlayer> player;
    // When creation throws, the assignment never happens and player stays null, so a refused
    // address has nothing to dispose.
    const auto failure = playerFailureOf([&] { player = createSavedClipPlayer(QUrl(c.address), kSilentOutputs); });
    if (c.accepted) {
      EXPECT_EQ(failure, std::nullopt);
      ASSERT_NE(player, nullptr);
      EXPECT_FALSE(player->isInitialized());
      // Before a clip is opened the player reports 16:9; the 320x240 recording changes this to 4:3
      // once initialize has finished.
      EXPECT_DOUBLE_EQ(player->aspectRatio(), 16.0 / 9.0);
      waitForTask(player->dispose());
    } else {
      EXPECT_EQ(failure, MediaLibraryFailureCode::invalidInput);
    }
  }
  EXPECT_TRUE(supportsSavedClipPlayback());
  EXPECT_EQ(savedClipPlaybackBackendFor(), SavedClipPlaybackBackend::libmpv);
}

TEST(SavedClipPlayerAddressTest, CloudClipAddressesAreOpenedUnderTheServersOneMediaPath) {
  struct Case {
    QString address;
    QString opened;
  };
  const QString media = QStringLiteral("http://127.0.0.1:4242/v1/media/") + kCapability;
  const Case cases[] = {
      {QStringLiteral("http://127.0.0.1:4242/v1/remote-media/") + kCapability, media},
      {media, media},
      // Only a whole capability is rewritten; anything else is left for the server to refuse.
      {QStringLiteral("http://127.0.0.1:4242/v1/remote-media/") + kCapability.left(63),
       QStringLiteral("http://127.0.0.1:4242/v1/remote-media/") + kCapability.left(63)},
      {QStringLiteral("http://127.0.0.1:4242/v2/remote-media/") + kCapability,
       QStringLiteral("http://127.0.0.1:4242/v2/remote-media/") + kCapability},
      {QStringLiteral("file:///v1/remote-media/") + kCapability,
       QStringLiteral("file:///v1/remote-media/") + kCapability},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    EXPECT_EQ(servedSavedClipAddress(QUrl(c.address)).toString(), c.opened);
  }
}

TEST_F(SavedClipPlayerTest, PlaysASavedClipFromTheLoopbackServerToItsEnd) {
  std::unique_ptr<ResolvedClipAsset> asset = resolve();
  ASSERT_NE(asset, nullptr);
  auto player = createSavedClipPlayer(asset->uri(), kSilentOutputs);
  int notifications = 0;
  // Connected before initialize, so that no notification is missed and the count can be compared
  // with the player's revision below.
  QObject::connect(player.get(), &SavedClipPlayer::changed, [&] { ++notifications; });
  waitForTask(player->initialize());
  EXPECT_TRUE(player->isInitialized());
  EXPECT_FALSE(player->hasError());
  EXPECT_FALSE(player->isPlaying());
  // The recording aims at 1500 ms, but starting and stopping are not exact, so the duration is
  // only bounded on both sides.
  EXPECT_GT(player->duration(), 1000ms);
  EXPECT_LT(player->duration(), 3000ms);
  EXPECT_DOUBLE_EQ(player->aspectRatio(), 320.0 / 240.0);
  EXPECT_EQ(player->revision(), notifications);

  EXPECT_TRUE(playsToItsEnd(*player));
  EXPECT_FALSE(player->hasError());
  // Seeking back and playing again reaches the end once more.
  waitForTask(player->seekTo(0us));
  // Waits for the seek to show in the position. Without this, the old position at the end could
  // satisfy playsToItsEnd before the second run had begun.
  EXPECT_TRUE(testing::processUntil([&] { return player->position() < 500ms; }, 10s));
  EXPECT_TRUE(playsToItsEnd(*player));

  waitForTask(player->dispose());
  // Taken after the first dispose: neither a second dispose nor 200 ms of further events may
  // change the revision, and play must then fail instead of restarting the clip.
  const qint64 revision = player->revision();
  waitForTask(player->dispose());
  testing::processUntil([] { return false; }, 200ms);
  EXPECT_EQ(player->revision(), revision);
  EXPECT_EQ(playerFailureOf(player->play()), MediaLibraryFailureCode::storageReadFailed);
  waitForTask(asset->release());
}

// Counts the colours on a grid of every fourth pixel in both directions; a 480x360 image gives 120
// x 90 = 10,800 samples. A plain black image yields 1, well under the 8 the view test asks for.
int distinctColours(const QImage &image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
  }
  return static_cast<int>(colours.size());
}

TEST_F(SavedClipPlayerTest, ItsVideoViewDrawsTheClipWithoutAGraphicsCardOrANewWindow) {
  std::unique_ptr<ResolvedClipAsset> asset = resolve();
  ASSERT_NE(asset, nullptr);
  QWidget window;
  window.resize(480, 360);
  window.show();
  // Asking for the id forces the native window into existence, so a later difference would mean
  // that the window had been recreated.
  const WId before = window.winId();
  // The view is built before the clip loads, as the saved media viewer builds it.
  auto player = createSavedClipPlayer(asset->uri(), {QStringLiteral("libmpv"), QStringLiteral("null")});
  QWidget *video = player->buildVideo(&window);
  video->setGeometry(0, 0, 480, 360);
  video->show();
  QApplication::processEvents();
  waitForTask(player->initialize());
  // Embedding the player keeps the window it was put in.
  EXPECT_EQ(window.winId(), before);
  EXPECT_TRUE(playsToItsEnd(*player));
  EXPECT_FALSE(player->hasError());
  // The last picture of the test pattern stays drawn, not a black box.
  EXPECT_TRUE(testing::processUntil([&] { return distinctColours(video->grab().toImage()) >= 8; }, 10s));
  EXPECT_EQ(window.winId(), before);
  waitForTask(player->dispose());
  // The view is deleted while the player object still exists. The window is declared before the
  // player and so outlives it, and a child view left to the window would be destroyed too late.
  delete video;
  waitForTask(asset->release());
}

TEST_F(SavedClipPlayerTest, ACloudClipAddressPlaysFromTheServedPathAndKeepsTheLeaseOpen) {
  std::unique_ptr<ResolvedClipAsset> asset = resolve();
  ASSERT_NE(asset, nullptr);
  const QString served = asset->uri().toString();
  QString cloud = served;
  cloud.replace(QStringLiteral("/v1/media/"), QStringLiteral("/v1/remote-media/"));
  // Guards the test itself: if the replacement matched nothing, the rest would play the ordinary
  // address and prove nothing.
  ASSERT_NE(cloud, served);

  // The server itself serves only its media path.
  const int port = asset->uri().port();
  const std::string cloudTarget = QUrl(cloud).path().toStdString();
  // A 404 for the cloud path shows that the playback below can succeed only because the player
  // opens a different path from the one it was given.
  const auto refused = testing::runClient([&] {
    testing::LoopbackHttpConnection connection(port);
    return connection.exchange(testing::getRequest(cloudTarget, {"range: bytes=0-15"}));
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 404);

  auto player = createSavedClipPlayer(QUrl(cloud), kSilentOutputs);
  waitForTask(player->initialize());
  EXPECT_TRUE(playsToItsEnd(*player));
  waitForTask(player->dispose());
  // Disposing the player leaves the count at 1, because the lease belongs to the asset; releasing
  // the asset brings it to 0.
  EXPECT_EQ(media_.protector().activePlaybackCount(), 1);
  waitForTask(asset->release());
  EXPECT_EQ(media_.protector().activePlaybackCount(), 0);
}

TEST_F(SavedClipPlayerTest, ATamperedClipFailsToOpenAndReportsTheError) {
  const QString stored = QStringLiteral("media/") + item_->fileName();
  const QByteArray original = media_.readFile(stored);
  // Keeps both kinds of damage inside the file: bytes 1200 to 1399 exist, and cutting off 700
  // bytes still leaves more than 1300.
  ASSERT_GT(original.size(), 2000);

  // Damage found before an address is handed out leaves nothing to play.
  QByteArray flipped = original;
  // XOR with a non-zero value changes each of these 200 bytes, whatever it held before.
  for (int i = 1200; i < 1400; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
  media_.writeFile(stored, flipped);
  EXPECT_NE(playerFailureOf(media_.library().resolveAssetById(item_->id())), std::nullopt);

  // Damage after the address was handed out reaches the server's reads, and through them the player.
  media_.writeFile(stored, original);
  std::unique_ptr<ResolvedClipAsset> asset = resolve();
  ASSERT_NE(asset, nullptr);
  media_.writeFile(stored, original.left(original.size() - 700));

  auto player = createSavedClipPlayer(asset->uri(), kSilentOutputs);
  int notifications = 0;
  QObject::connect(player.get(), &SavedClipPlayer::changed, [&] { ++notifications; });
  EXPECT_EQ(playerFailureOf(player->initialize()), MediaLibraryFailureCode::storageReadFailed);
  EXPECT_TRUE(player->hasError());
  EXPECT_FALSE(player->isInitialized());
  EXPECT_GT(notifications, 0);
  waitForTask(player->dispose());
  waitForTask(asset->release());
}

TEST_F(SavedClipPlayerTest, AMissingFileFailsToOpen) {
  // A local file address is accepted without looking for the file, so the failure appears at
  // initialize and not at creation.
  auto player = createSavedClipPlayer(QUrl::fromLocalFile(directory_.filePath("absent.mp4")), kSilentOutputs);
  EXPECT_EQ(playerFailureOf(player->initialize()), MediaLibraryFailureCode::storageReadFailed);
  EXPECT_TRUE(player->hasError());
  waitForTask(player->dispose());
}

TEST_F(SavedClipPlayerTest, DisposingWhileTheServerNeverAnswersEndsTheWaitingInitialize) {
  // A server that accepts and then says nothing, as a stalled playback server would.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  // Holds only pointers; the sockets are children of the server and go with it. A non-empty list
  // tells the test that the player has connected.
  std::vector<QTcpSocket *> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (QTcpSocket *socket = silent.nextPendingConnection()) held.push_back(socket);
  });
  const QUrl address(QStringLiteral("http://127.0.0.1:%1/v1/media/%2").arg(silent.serverPort()).arg(kCapability));
  auto player = createSavedClipPlayer(address, kSilentOutputs);
  auto initializing = player->initialize();
  std::optional<MediaLibraryFailureCode> failure;
  bool ended = false;
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. The two pointers refer to locals of this test, so the task has to end before
  // the test returns.
  auto watch = [](QCoro::Task<> task, std::optional<MediaLibraryFailureCode> *failure, bool *ended) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (const MediaLibraryException &error) {
      *failure = error.failureCode();
    }
    *ended = true;
  };
  auto watching = watch(std::move(initializing), &failure, &ended);
  ASSERT_TRUE(testing::processUntil([&] { return !held.empty(); }, 10s));
  // Gives initialize time to end by itself. As it is still waiting afterwards, the end seen later
  // is the work of dispose.
  testing::processUntil([] { return false; }, 200ms);
  EXPECT_FALSE(ended);
  waitForTask(player->dispose());
  ASSERT_TRUE(testing::processUntil([&] { return ended; }, 5s));
  EXPECT_EQ(failure, MediaLibraryFailureCode::storageReadFailed);
  EXPECT_FALSE(player->isInitialized());
}

}  // namespace
}  // namespace qf
