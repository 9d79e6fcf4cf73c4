/*
 * Runs fdatasync on a second thread while the writer goes on. The writer adds to written_, the
 * thread moves flushed_ up behind it, and a gap of at least one stride wakes the thread. The mutex
 * guards these counters, the stop flag and the kept errno, but is released during the disk call so
 * that wrote() can go on counting. Stopping leaves the bytes since the last flush to the writer.
 */
#include "platform/filesystem/write_behind_flush.h"

#include "platform/filesystem/file_system_error.h"

#include <QtConcurrent>

#include <QCoroFuture>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

namespace qf {

WriteBehindFlush::WriteBehindFlush(const LocalFile &file, std::int64_t stride) : stride_(stride) {
  if (file.descriptor() < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  if (stride <= 0) throw std::invalid_argument("A write-behind flush needs a positive stride");
  // The duplicate refers to the same open file, so syncing it covers what the writer wrote through
  // its own descriptor, yet it has a separate lifetime and is closed here.
  descriptor_ = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (descriptor_ < 0)
    throw FileSystemError(QStringLiteral("Cannot flush the file."), std::nullopt, currentPosixError());
}

WriteBehindFlush::~WriteBehindFlush() {
  stopAndJoin();
  if (descriptor_ >= 0) ::close(descriptor_);
}

void WriteBehindFlush::wrote(std::int64_t bytes) {
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    written_ += bytes;
    if (written_ - flushed_ < stride_) return;
    // A thread that ended after a failed flush is still joinable until joined, so it is not
    // started a second time.
    start = !thread_.joinable();
  }
  if (start) {
    thread_ = std::thread([this] { run(); });
  } else {
    wake_.notify_one();
  }
}

void WriteBehindFlush::run() {
  pthread_setname_np(pthread_self(), kWriteBehindThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    // Rechecks the gap before sleeping, so a stride completed during a flush is seen although its
    // notification found nobody waiting.
    wake_.wait(lock, [this] { return stopping_ || written_ - flushed_ >= stride_; });
    if (stopping_) return;
    // Only bytes counted before the flush may be credited to it. With a stride of 8 and 10
    // written, target is 10; if written_ reaches 16 meanwhile, the gap afterwards is 6 and the
    // thread waits again.
    const std::int64_t target = written_;
    lock.unlock();
    const int result = ::fdatasync(descriptor_);
    // Saved before the lock is taken again, since later calls may overwrite errno.
    const int error = errno;
    lock.lock();
    if (result != 0) {
      failedErrno_ = error;
      return;
    }
    flushed_ = target;
    ++completed_;
  }
}

void WriteBehindFlush::stopAndJoin() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, so the thread cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  // A settle() whose coroutine went away may still be joining on a pool thread.
  if (joining_.isValid()) joining_.waitForFinished();
  if (thread_.joinable()) thread_.join();
}

void WriteBehindFlush::rethrowFailure() const {
  const std::lock_guard lock(mutex_);
  if (!failedErrno_) return;
  throw FileSystemError(QStringLiteral("Cannot flush the file."), std::nullopt,
                        OsError{QStringLiteral("POSIX filesystem operation failed."), *failedErrno_});
}

void WriteBehindFlush::finish() {
  stopAndJoin();
  rethrowFailure();
}

QCoro::Task<> WriteBehindFlush::settle() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && !joining_.isValid()) {
    // The join blocks for as long as the flush under way, so a pool thread does it. The future is
    // kept in joining_ for the destructor to wait on, as the pool thread uses this object.
    joining_ = QtConcurrent::run([this] { thread_.join(); });
    QFuture<void> joining = joining_;
    co_await joining;
  }
  rethrowFailure();
}

QCoro::Task<> WriteBehindFlush::settleAfter(QCoro::Task<> work) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    // Kept rather than handled here, because co_await is not allowed inside a catch block and the
    // thread must be settled even when the work failed.
    failure = std::current_exception();
  }
  try {
    auto settling = settle();
    co_await std::move(settling);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

int WriteBehindFlush::completedFlushes() const {
  const std::lock_guard lock(mutex_);
  return completed_;
}

bool WriteBehindFlush::failed() const {
  const std::lock_guard lock(mutex_);
  return failedErrno_.has_value();
}

}  // namespace qf
