#include "platform/filesystem/write_behind_flush.h"

#include "core/async/wait_for_task.h"
#include "platform/filesystem/file_system_error.h"
#include "support/pipeline_threads.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace qf {
namespace {

constexpr std::int64_t kPiece = 1'048'576;

// Waits until the flushing thread has completed a flush or met a failure.
bool flushTried(const WriteBehindFlush &behind) {
  QElapsedTimer waited;
  waited.start();
  while (behind.completedFlushes() == 0 && !behind.failed()) {
    if (waited.elapsed() > 30'000) return false;
    QThread::msleep(1);
  }
  return true;
}

std::vector<std::uint8_t> pieceNumbered(int n) {
  return std::vector<std::uint8_t>(kPiece, static_cast<std::uint8_t>(n));
}

// A long file is flushed while the writer is still writing, and the flushes' thread ends with the writer;
// what was written is on disk whole.
TEST(WriteBehindFlushTest, ALongFileIsFlushedBehindItsWriterAndTheThreadEndsWithIt) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("clip.bin"));
  ASSERT_EQ(testing::threadsNamed(kWriteBehindThreadName), 0);
  {
    LocalFile file = LocalFile::createExclusively(path);
    WriteBehindFlush behind(file, 4 * kPiece);
    for (int n = 0; n < 12; ++n) {
      file.writeAll(pieceNumbered(n));
      behind.wrote(kPiece);
      if (n == 8) {
        // Two strides are written: a flush must come while the writer is still going.
        ASSERT_TRUE(flushTried(behind));
        EXPECT_FALSE(behind.failed());
        EXPECT_GE(behind.completedFlushes(), 1);
        EXPECT_EQ(testing::threadsNamed(kWriteBehindThreadName), 1);
      }
    }
    behind.finish();
    EXPECT_TRUE(testing::threadsNamedBecome(kWriteBehindThreadName, 0));
    file.flush();
    file.close();
  }
  QFile written(path);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  ASSERT_EQ(written.size(), 12 * kPiece);
  for (int n = 0; n < 12; ++n) {
    const QByteArray piece = written.read(kPiece);
    ASSERT_EQ(piece, QByteArray(kPiece, static_cast<char>(n))) << "piece " << n;
  }
}

// A file shorter than one stride starts no thread and needs no flush of its own; settling then and
// destroying afterwards are both quiet.
TEST(WriteBehindFlushTest, AShortFileStartsNoThread) {
  QTemporaryDir dir;
  LocalFile file = LocalFile::createExclusively(dir.filePath(QStringLiteral("short.bin")));
  WriteBehindFlush behind(file, 4 * kPiece);
  for (int n = 0; n < 3; ++n) {
    file.writeAll(pieceNumbered(n));
    behind.wrote(kPiece);
  }
  EXPECT_EQ(testing::threadsNamed(kWriteBehindThreadName), 0);
  EXPECT_NO_THROW(waitForTask(behind.settle()));
  EXPECT_EQ(behind.completedFlushes(), 0);
}

// A flush that fails is kept for the writer: finish() and settle() throw it (a failure the kernel
// reports once must not be lost before the final flush), and later strides start no more flushes.
// A descriptor the kernel cannot flush stands in for a disk that fails.
TEST(WriteBehindFlushTest, AFailedFlushIsThrownByFinishAndBySettle) {
  for (const bool settling : {false, true}) {
    SCOPED_TRACE(settling ? "settle" : "finish");
    LocalFile unflushable = LocalFile::openForReading(QStringLiteral("/dev/null"));
    WriteBehindFlush behind(unflushable, kPiece);
    behind.wrote(kPiece);
    ASSERT_TRUE(flushTried(behind));
    behind.wrote(kPiece);
    try {
      if (settling) {
        waitForTask(behind.settle());
      } else {
        behind.finish();
      }
      ADD_FAILURE() << "the failed flush was not reported";
    } catch (const FileSystemError &error) {
      ASSERT_TRUE(error.osError().has_value());
      EXPECT_EQ(error.osError()->errorCode, EINVAL);
    }
    EXPECT_EQ(behind.completedFlushes(), 0);
  }
}

// The flushes work on a descriptor of their own: the writer's file closing first (a failed write's
// clean-up) leaves them nothing to touch but their own.
TEST(WriteBehindFlushTest, TheWritersFileClosingFirstLeavesTheFlushesTheirOwnDescriptor) {
  QTemporaryDir dir;
  LocalFile file = LocalFile::createExclusively(dir.filePath(QStringLiteral("closed.bin")));
  WriteBehindFlush behind(file, kPiece);
  file.writeAll(pieceNumbered(1));
  file.close();
  behind.wrote(kPiece);
  ASSERT_TRUE(flushTried(behind));
  EXPECT_NO_THROW(behind.finish());
  EXPECT_EQ(behind.completedFlushes(), 1);
  EXPECT_THROW(WriteBehindFlush(file, kPiece), FileSystemError);
}

}  // namespace
}  // namespace qf
