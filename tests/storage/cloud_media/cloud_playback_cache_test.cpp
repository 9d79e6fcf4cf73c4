// The viewer's ciphertext caches after a crash: what a killed or abandoned session left is removed
// before the next session caches and by the reconciliation a start runs, while a cache that a live
// session holds (here or in another process) is never touched, a planted link is removed as a link,
// and entries of other names stay.
#include "cloud_media_test_support.h"

#include "core/async/shared_operation.h"
#include "storage/cloud_media/cloud_media_read_session.h"
#include "storage/cloud_media/cloud_playback_cache.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"
#include "support/child_process.h"
#include "support/file_size_limit.h"
#include "support/pipeline_threads.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace qf {
namespace {

using namespace qf::testing;

constexpr int kKilled = 42;

// Runs the event loop until `done` holds or `bound` has passed; returns whether it holds.
bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const QDeadlineTimer deadline(bound);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

class CloudPlaybackCacheTest : public ::testing::Test {
 protected:
  CloudPlaybackCacheTest()
      : container_([this]() -> QCoro::Task<QString> {
          QString parent = cacheParent_;
          co_return parent;
        }),
        bytes_(files_.encryptToBytes(mp4Clip(5000))) {}

  std::unique_ptr<CloudMediaReadSession> validatedSession() {
    auto session = waitForTask(container_.openReadSession(testEventKey(), manifestFor(bytes_),
                                                          std::make_unique<MemoryCiphertextSource>(bytes_)));
    StreamingMp4PlaintextValidator validator;
    waitForTask(session->validateForPlayback(validator));
    return session;
  }

  QStringList caches() const {
    return QDir(cacheParent_)
        .entryList({QStringLiteral("quillfence-cloud-playback.*")}, QDir::AllEntries | QDir::System | QDir::Hidden);
  }

  void plant(const QString &relative, const QByteArray &bytes) const {
    const QString path = cacheParent_ + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

  QTemporaryDir cacheRoot_;
  QString cacheParent_ = cacheRoot_.path();
  CloudMediaFiles files_;
  CloudEventMediaContainer container_;
  QByteArray bytes_;
};

TEST_F(CloudPlaybackCacheTest, LeftoversGoBeforeTheNextCacheAndLiveCachesStay) {
  plant(QStringLiteral("quillfence-cloud-playback.crashed/ciphertext.cache"), bytes_);
  plant(QStringLiteral("unrelated/ciphertext.cache"), "kept");
  QTemporaryDir elsewhere;
  QFile target(elsewhere.filePath(QStringLiteral("ciphertext.cache")));
  ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  target.write("not ours to follow");
  target.close();
  ASSERT_TRUE(QFile::link(elsewhere.path(), cacheParent_ + QStringLiteral("/quillfence-cloud-playback.link")));

  auto first = validatedSession();
  ASSERT_EQ(caches().size(), 1);  // its own only: the crashed one and the link went first
  const QString firstCache = caches().front();
  EXPECT_TRUE(QFile::exists(target.fileName()));
  EXPECT_TRUE(QFile::exists(cacheParent_ + QStringLiteral("/unrelated/ciphertext.cache")));

  // A second playback, and a start's reconciliation, leave the first session's cache alone.
  auto second = validatedSession();
  EXPECT_EQ(caches().size(), 2);
  EXPECT_EQ(reconcileCloudPlaybackCache(cacheParent_), 0);
  EXPECT_EQ(caches().size(), 2);
  EXPECT_EQ(waitForTask(first->readPlaintextRange(0, 8)), mp4Clip(5000).left(8));

  // A session dropped without its close leaves its cache unheld: the next reconciliation takes it.
  first.reset();
  EXPECT_EQ(reconcileCloudPlaybackCache(cacheParent_), 1);
  EXPECT_FALSE(caches().contains(firstCache));
  EXPECT_EQ(caches().size(), 1);
  waitForTask(second->close());
  EXPECT_TRUE(caches().isEmpty());
  EXPECT_EQ(reconcileCloudPlaybackCache(cacheRoot_.filePath(QStringLiteral("missing"))), 0);
}

// A cache held by another process (its lock) is not a leftover.
TEST_F(CloudPlaybackCacheTest, ACacheHeldElsewhereIsNotALeftover) {
  plant(QStringLiteral("quillfence-cloud-playback.held/ciphertext.cache"), bytes_);
  QProcess holder;
  holder.start(QStringLiteral("python3"), {QStringLiteral("-c"),
                                           QStringLiteral("import fcntl, os, sys, time\n"
                                                          "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                                          "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                                          "print('held', flush=True)\n"
                                                          "time.sleep(60)\n"),
                                           cacheParent_ + QStringLiteral("/quillfence-cloud-playback.held")});
  ASSERT_TRUE(holder.waitForReadyRead(30000));
  EXPECT_EQ(reconcileCloudPlaybackCache(cacheParent_), 0);
  EXPECT_EQ(caches(), QStringList{QStringLiteral("quillfence-cloud-playback.held")});
  holder.kill();
  holder.waitForFinished();
  EXPECT_EQ(reconcileCloudPlaybackCache(cacheParent_), 1);
  EXPECT_TRUE(caches().isEmpty());
}

// A cache that another process has just created and not yet locked is no leftover: a session makes
// and locks its cache only while it holds the folder, and a removal waits for the folder, then gives up
// and leaves everything. A session waits for the folder the same way before it makes its cache.
TEST_F(CloudPlaybackCacheTest, ACacheMadeWhileTheFolderIsHeldElsewhereIsNoLeftover) {
  std::optional<LocalDirectoryLock> creating = tryHoldCloudPlaybackCacheParent(cacheParent_);
  ASSERT_TRUE(creating.has_value());
  plant(QStringLiteral("quillfence-cloud-playback.fresh/ciphertext.cache"), bytes_);
  EXPECT_EQ(failureOf([&] { (void)reconcileCloudPlaybackCache(cacheParent_); }),
            CloudEventMediaContainerFailure::destinationUnavailable);
  EXPECT_EQ(caches(), QStringList{QStringLiteral("quillfence-cloud-playback.fresh")});

  auto session = waitForTask(container_.openReadSession(testEventKey(), manifestFor(bytes_),
                                                        std::make_unique<MemoryCiphertextSource>(bytes_)));
  StreamingMp4PlaintextValidator validator;
  SharedOperation<> validating = SharedOperation<>::start([&] { return session->validateForPlayback(validator); });
  runUntil([] { return false; }, kCloudPlaybackParentWait + std::chrono::milliseconds(200));
  EXPECT_FALSE(validating.isSettled()) << "the session made its cache while the folder was held";
  EXPECT_EQ(caches().size(), 1);

  creating.reset();
  ASSERT_TRUE(runUntil([&] { return validating.isSettled(); }));
  waitForTask(validating.result());
  EXPECT_EQ(waitForTask(session->readPlaintextRange(0, 8)), mp4Clip(5000).left(8));
  waitForTask(session->close());
  EXPECT_EQ(reconcileCloudPlaybackCache(cacheParent_), 1);
  EXPECT_TRUE(caches().isEmpty());
}

// A download that outgrows a file-size limit is refused like one that fills the disk, and leaves no
// partial cache behind: a short clip, and a long one that fails many MiB into its download, with
// chunks still in the pipeline's ring, whose workers have all ended as well.
TEST_F(CloudPlaybackCacheTest, ADownloadPastAFileSizeLimitIsRefusedAndLeavesNoCache) {
  const struct {
    const char *name;
    QByteArray container;
    rlim_t limit;
  } cases[] = {
      {"short clip", bytes_, 64 * 1024},
      {"long clip", files_.encryptToBytes(mp4Clip(24 * 1'048'576)), 18 * 1'048'576},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto session = waitForTask(container_.openReadSession(testEventKey(), manifestFor(c.container),
                                                          std::make_unique<MemoryCiphertextSource>(c.container)));
    StreamingMp4PlaintextValidator validator;
    {
      const testing::FileSizeLimit full(c.limit);
      EXPECT_EQ(failureOf([&] { waitForTask(session->validateForPlayback(validator)); }),
                CloudEventMediaContainerFailure::destinationUnavailable);
    }
    EXPECT_TRUE(caches().isEmpty());
    EXPECT_TRUE(pipelineThreadsBecome(0));
    waitForTask(session->close());
  }
}

// A playback killed at each step of its download and while serving leaves at most its cache, and
// both the next session and a start's reconciliation remove it.
TEST_F(CloudPlaybackCacheTest, APlaybackKilledAtEveryStepLeavesNothingOnceReconciled) {
  const auto runChild = [this](int step) {
    return exitCodeOfChild(QStringLiteral(QF_CLOUD_PLAYBACK_INTERRUPTION_CHILD), {cacheParent_, QString::number(step)});
  };

  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE(step);
    const int code = runChild(step);
    if (step <= 4) {
      ASSERT_EQ(code, kKilled);
      // The header read comes before any cache; every later step leaves one behind.
      EXPECT_EQ(caches().size(), step == 1 ? 0 : 1);
    } else {
      ASSERT_EQ(code, 0);  // ran to its end and closed: nothing left
      EXPECT_TRUE(caches().isEmpty());
    }
    if (step % 2 == 0) {
      EXPECT_EQ(reconcileCloudPlaybackCache(cacheParent_), 1);
    } else {
      auto session = validatedSession();
      EXPECT_EQ(caches().size(), 1);
      waitForTask(session->close());
    }
    EXPECT_TRUE(caches().isEmpty());
  }
}

}  // namespace
}  // namespace qf
