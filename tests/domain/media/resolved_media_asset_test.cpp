/*
 * Exercises the two forms in which a stored item is handed out: a clip as a playback address and a
 * snapshot as bytes in memory. Both must match the kind of their item and both end with release(),
 * which frees the clip's lease or wipes the snapshot's bytes. The clip tests count runs of a
 * release callback to show that overlapping calls share one run, a failure allows a retry, and
 * destruction releases what nobody released. The callbacks sleep briefly so that calls can
 * overlap, and waitForTask drives them to their end.
 */
#include "core/async/wait_for_task.h"
#include "domain/media/media_library_exception.h"
#include "domain/media/resolved_media_asset.h"

#include <QTimer>

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace qf {
namespace {

using namespace std::chrono_literals;

const QString kAssetId = QStringLiteral("m_0123456789abcdef0123456789abcdef");

MediaLibraryItem item(MediaLibraryKind kind) {
  MediaLibraryItemFields f;
  f.id = kAssetId;
  f.kind = kind;
  f.cameraId = "camera-1";
  f.capturedAtUtc = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
  f.fileName = kAssetId + (kind == MediaLibraryKind::clip ? ".mp4" : ".png");
  f.mimeType = kind == MediaLibraryKind::clip ? "video/mp4" : "image/png";
  f.byteLength = 3;
  f.sha256Digest = QString(64, QLatin1Char('a'));
  // A duration is mandatory for clips and refused for snapshots.
  if (kind == MediaLibraryKind::clip) f.duration = 1000ms;
  return MediaLibraryItem(f);
}

TEST(ResolvedClipAssetTest, AcceptsOnlyFileAndLoopbackPlaybackAddresses) {
  const QString token = QString(64, QLatin1Char('a'));
  const QString good = "http://127.0.0.1:8080/v1/media/" + token;
  EXPECT_TRUE(ResolvedClipAsset::isAcceptedUri(QUrl(good)));
  EXPECT_TRUE(ResolvedClipAsset::isAcceptedUri(QUrl("file:///tmp/clip.mp4")));
  // Each address departs from an accepted one in a single respect, such as a query, port 0, a host
  // name in place of the IP, user info, or a file URL with a host or no file path.
  for (const QString &bad :
       {good + "?x=1", good + "#f", QString("http://127.0.0.1:0/v1/media/" + token),
        QString("http://127.0.0.1/v1/media/" + token), QString("http://localhost:8080/v1/media/" + token),
        QString("http://127.0.0.1:8080/v1/media/" + token.toUpper()),
        QString("http://127.0.0.1:8080/v1/media/" + token + "/x"), QString("http://u@127.0.0.1:8080/v1/media/" + token),
        QString("https://127.0.0.1:8080/v1/media/" + token), QString("file:///"),
        QString("file://host/tmp/clip.mp4")}) {
    EXPECT_FALSE(ResolvedClipAsset::isAcceptedUri(QUrl(bad))) << bad.toStdString();
  }
  // The address is acceptable, so the throw comes from pairing a clip address with a snapshot
  // item.
  EXPECT_THROW(ResolvedClipAsset(QUrl(good), item(MediaLibraryKind::snapshot)), MediaLibraryException);
}

TEST(ResolvedSnapshotAssetTest, KeepsAPrivateCopyAndErasesItOnce) {
  QByteArray bytes("abc");
  ResolvedSnapshotAsset asset(bytes, item(MediaLibraryKind::snapshot));
  // Changing the caller's array afterwards must not reach the asset.
  bytes[0] = 'x';
  EXPECT_EQ(asset.bytes(), QByteArray("abc"));
  waitForTask(asset.release());
  // Release overwrites the content with zeros but keeps the length of three; a second release must
  // be harmless.
  EXPECT_EQ(asset.bytes(), QByteArray(3, '\0'));
  waitForTask(asset.release());
  EXPECT_THROW(ResolvedSnapshotAsset(QByteArray(), item(MediaLibraryKind::snapshot)), MediaLibraryException);
  EXPECT_THROW(ResolvedSnapshotAsset(QByteArray("a"), item(MediaLibraryKind::clip)), MediaLibraryException);
}

TEST(ResolvedClipAssetTest, ReleaseRunsOnceSharesTheRunningCallAndRetriesAfterFailure) {
  int calls = 0;
  bool failNext = true;
  ResolvedClipAsset asset(QUrl("file:///tmp/clip.mp4"), item(MediaLibraryKind::clip), [&]() -> QCoro::Task<> {
    ++calls;
    co_await QCoro::sleepFor(10ms);
    // Only the first run fails, which sets up the retry below.
    if (failNext) {
      failNext = false;
      throw std::runtime_error("release failed");
    }
  });
  auto both = [&]() -> QCoro::Task<int> {
    int failures = 0;
    // A QCoro task starts running when it is called, so the first release is already asleep in the
    // callback when the second one is requested and can join it.
    auto first = asset.release();
    auto second = asset.release();
    try {
      co_await std::move(first);
    } catch (const std::runtime_error &) {
      ++failures;
    }
    try {
      co_await std::move(second);
    } catch (const std::runtime_error &) {
      ++failures;
    }
    co_return failures;
  };
  // One run, two failures: both callers receive the exception of the run they share.
  EXPECT_EQ(waitForTask(both()), 2);
  EXPECT_EQ(calls, 1);
  // The failure was not remembered as a finished release, so this pair starts a second run and
  // succeeds.
  EXPECT_EQ(waitForTask(both()), 0);
  EXPECT_EQ(calls, 2);
  // After a success, further calls return without invoking the callback.
  waitForTask(asset.release());
  EXPECT_EQ(calls, 2);
}

// Whoever drops a clip's address without releasing it (a screen that went while its load was in
// flight) still gives its lease back; a released one is never released twice.
TEST(ResolvedClipAssetTest, AClipDroppedWithoutItsReleaseReleasesItselfOnce) {
  struct Case {
    const char *name;
    bool releasedFirst;
    bool droppedWhileReleasing;
    int expectedCalls;
  };
  for (const Case &c : {Case{"dropped unreleased", false, false, 1}, Case{"dropped after its release", true, false, 1},
                        Case{"dropped while its release runs", false, true, 1}}) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<int>(0);
    auto finished = std::make_shared<int>(0);
    auto asset = std::make_unique<ResolvedClipAsset>(
        QUrl("file:///tmp/clip.mp4"), item(MediaLibraryKind::clip), [calls, finished]() -> QCoro::Task<> {
          // The inner lambda captures nothing and takes the counters as parameters, which are
          // copied into the coroutine frame. Captures would live in the callback object and could
          // be destroyed with the asset while the coroutine still sleeps.
          return [](std::shared_ptr<int> calls, std::shared_ptr<int> finished) -> QCoro::Task<> {
            ++*calls;
            co_await QCoro::sleepFor(5ms);
            ++*finished;
          }(calls, finished);
        });
    if (c.releasedFirst) waitForTask(asset->release());
    std::optional<QCoro::Task<>> running;
    // Holding the task keeps the running release available to await after the asset is gone.
    if (c.droppedWhileReleasing) running.emplace(asset->release());
    asset.reset();
    // 30 ms leaves ample time for the 5 ms release that may still be running, or that the
    // destructor has just started.
    waitForTask(QCoro::sleepFor(30ms));
    EXPECT_EQ(*calls, c.expectedCalls);
    EXPECT_EQ(*finished, c.expectedCalls) << "the release runs to its end after the asset went";
    if (running) waitForTask(std::move(*running));
  }
}

}  // namespace
}  // namespace qf
