#pragma once
// Flushes a file that is still being written, from a thread of its own, each time another stride of
// bytes has been written since its last flush. The disk then takes the early bytes while the writer is
// still producing the later ones, and the writer's own final flush waits only for the bytes since the
// last of these. The thread works on a duplicate of the file's descriptor, so it never touches one the
// file has closed or that was reused. A flush that fails is kept and thrown by finish() or settle(), so
// a failure the kernel reports only once is never lost before the writer's final flush. wrote() and
// finish() belong to the writer's thread; settle() and the destructor come once the writer has ended.
#include "platform/filesystem/local_file_layer.h"

#include <QFuture>

#include <QCoroTask>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace qf {

// The name the flushing thread carries.
inline constexpr const char *kWriteBehindThreadName = "qf-flush-behind";

class WriteBehindFlush {
 public:
  static constexpr std::int64_t kDefaultStride = 8 * 1'048'576;

  explicit WriteBehindFlush(const LocalFile &file, std::int64_t stride = kDefaultStride);
  // Asks the thread to stop and waits for it: at most for the flush under way.
  ~WriteBehindFlush();
  WriteBehindFlush(const WriteBehindFlush &) = delete;
  WriteBehindFlush &operator=(const WriteBehindFlush &) = delete;

  // The writer has written `bytes` more; never waits for the disk. The thread starts with the first
  // full stride, so a short file costs none.
  void wrote(std::int64_t bytes);
  // Stops the thread after the flush under way and waits for it; throws FileSystemError if any of
  // its flushes failed. For a worker thread, right before the writer's final flush.
  void finish();
  // finish() without holding the calling thread: the wait runs on a pool thread.
  QCoro::Task<> settle();
  // Awaits the writer's `work` (a pipeline's finish), then settle(); the work's failure comes first.
  QCoro::Task<> settleAfter(QCoro::Task<> work);
  // For tests: the flushes the thread has completed, and whether one has failed.
  int completedFlushes() const;
  bool failed() const;

 private:
  void run();
  void stopAndJoin();
  void rethrowFailure() const;

  int descriptor_ = -1;
  std::int64_t stride_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::int64_t written_ = 0;
  std::int64_t flushed_ = 0;
  int completed_ = 0;
  bool stopping_ = false;
  std::optional<int> failedErrno_;
  std::thread thread_;
  QFuture<void> joining_;
};

}  // namespace qf
