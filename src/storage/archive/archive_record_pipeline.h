#pragma once
// The bounded pipeline under archive export and import: a few record buffers, each allocated once,
// travel through stages that run on their own threads (reading, sealing or opening, hashing,
// writing) and come back to the first stage, so the stages overlap while memory stays bounded by
// the buffer count whatever the archive size. Items keep their order; a stage that fails passes its
// failure down in place of its next item, so the entry that failed is reported as it would be by a
// single pass. Entries end in order on the last stage; the awaiting coroutine waits for each one
// off the UI thread. Destroying the pipeline stops every stage and joins its thread.
#include "core/secret_bytes.h"

#include <QByteArray>

#include <QCoroTask>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qf::archive_pipeline {

// One record on its way, or an entry's end, or a stage's failure. A record buffer holds the
// record header, the payload and the tag in the order the archive stores them, so a record is
// sealed or opened in place and written or read in one call.
struct PipelineItem {
  enum class Kind { record, entryEnd, failure };
  Kind kind = Kind::record;
  std::size_t entry = 0;
  SecretBytes buffer;  // record only
  std::size_t payloadLength = 0;
  QByteArray digest;  // entryEnd, once a stage has computed it
  std::exception_ptr failure;
};

// A blocking hand-over between two threads, bounded by its capacity. Once stopped, every push and
// pop fails at once, so stages blocked on it end.
class BoundedHandoff {
 public:
  explicit BoundedHandoff(std::size_t capacity) : capacity_(capacity) {}

  bool push(PipelineItem item);
  std::optional<PipelineItem> pop();
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PipelineItem> items_;
  std::size_t capacity_;
  bool stopped_ = false;
};

// Which entries the last stage has finished, or the first failure; shared with the waiters.
class EntryCompletions {
 public:
  void complete(std::size_t entry);
  void fail(std::size_t entry, std::exception_ptr failure);
  void stop();
  // Blocks until `entry` is finished (null) or failed, or the pipeline stopped (a failure).
  std::exception_ptr wait(std::size_t entry);
  // True when `wait` would return at once.
  bool finished(std::size_t entry);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t completed_ = 0;
  std::optional<std::size_t> failedEntry_;
  std::exception_ptr failure_;
  bool stopped_ = false;
};

// Stages connected by handoffs, the pool of free buffers and the completions.
class RecordPipeline {
 public:
  // `stages` handoffs between consecutive stages plus the free pool, which starts with `buffers`
  // buffers of `bufferBytes` each.
  RecordPipeline(std::size_t stages, std::size_t buffers, std::size_t bufferBytes);
  ~RecordPipeline();
  RecordPipeline(const RecordPipeline &) = delete;
  RecordPipeline &operator=(const RecordPipeline &) = delete;

  // Runs `body` on a new thread; an exception that escapes it fails the entry in progress.
  void startStage(std::function<void()> body);

  BoundedHandoff &freeBuffers() { return *free_; }
  // The handoff into stage `index` (1 for the second stage).
  BoundedHandoff &into(std::size_t index) { return *handoffs_.at(index - 1); }
  EntryCompletions &completions() { return *completions_; }

  // Waits for `entry` on a worker thread and rethrows its failure.
  QCoro::Task<> entryFinished(std::size_t entry);
  // Stops every stage and joins them; idempotent.
  void stop();

 private:
  std::unique_ptr<BoundedHandoff> free_;
  std::vector<std::unique_ptr<BoundedHandoff>> handoffs_;
  std::shared_ptr<EntryCompletions> completions_;
  std::vector<std::thread> threads_;
};

// An item that carries the failure now in flight for `entry`.
PipelineItem failureItem(std::size_t entry, std::exception_ptr failure);

}  // namespace qf::archive_pipeline
