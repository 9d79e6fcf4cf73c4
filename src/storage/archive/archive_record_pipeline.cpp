/*
 * Moves work items between stage threads through bounded blocking queues and tells a waiting
 * coroutine how far the last stage has got. The constructor fills the free pool, startStage runs
 * each body on its own thread, and entryFinished reads what was reported to EntryCompletions. Each
 * queue and the completions guard their state with one mutex and one condition variable; stopping
 * them wakes the blocked threads so they can be joined.
 */
#include "storage/archive/archive_record_pipeline.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <stdexcept>

namespace qf::archive_pipeline {

bool BoundedHandoff::push(PipelineItem item) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopped_ || items_.size() < capacity_; });
  if (stopped_) return false;
  items_.push_back(std::move(item));
  // Producers and consumers wait on the same condition variable, so notify_one could wake a thread
  // whose condition still fails and leave the right one asleep.
  changed_.notify_all();
  return true;
}

std::optional<PipelineItem> BoundedHandoff::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopped_ || !items_.empty(); });
  if (stopped_) return std::nullopt;
  PipelineItem item = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return item;
}

void BoundedHandoff::stop() {
  // Declared outside the locked block so the items are destroyed after the mutex is released.
  std::deque<PipelineItem> dropped;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(items_);
    changed_.notify_all();
  }
  // The dropped buffers are zeroed by their allocator as they go.
}

void EntryCompletions::complete(std::size_t entry) {
  const std::lock_guard lock(mutex_);
  if (!failedEntry_ && entry + 1 > completed_) completed_ = entry + 1;
  changed_.notify_all();
}

void EntryCompletions::fail(std::size_t entry, std::exception_ptr failure) {
  const std::lock_guard lock(mutex_);
  if (!failedEntry_) {
    failedEntry_ = entry;
    failure_ = std::move(failure);
  }
  changed_.notify_all();
}

void EntryCompletions::stop() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

std::exception_ptr EntryCompletions::wait(std::size_t entry) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || failedEntry_ || completed_ > entry; });
  // A finished entry keeps its success even if a later one failed, so this test comes first. With
  // entries 0 and 1 complete, completed_ is 2; if entry 2 then fails, wait(1) returns null while
  // wait(2) and wait(5) return the failure.
  if (completed_ > entry) return nullptr;
  if (failedEntry_) return failure_;
  return std::make_exception_ptr(std::runtime_error("archive pipeline stopped"));
}

bool EntryCompletions::finished(std::size_t entry) {
  const std::lock_guard lock(mutex_);
  return stopped_ || failedEntry_ || completed_ > entry;
}

PipelineItem failureItem(std::size_t entry, std::exception_ptr failure) {
  PipelineItem item;
  item.kind = PipelineItem::Kind::failure;
  item.entry = entry;
  item.failure = std::move(failure);
  return item;
}

RecordPipeline::RecordPipeline(std::size_t stages, std::size_t buffers, std::size_t bufferBytes)
    : free_(std::make_unique<BoundedHandoff>(buffers)), completions_(std::make_shared<EntryCompletions>()) {
  for (std::size_t i = 1; i < stages; ++i) handoffs_.push_back(std::make_unique<BoundedHandoff>(buffers + 1));
  for (std::size_t i = 0; i < buffers; ++i) {
    PipelineItem item;
    item.buffer.resize(bufferBytes);
    free_->push(std::move(item));
  }
}

RecordPipeline::~RecordPipeline() { stop(); }

void RecordPipeline::startStage(std::function<void()> body) {
  threads_.emplace_back([this, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // Stages report their own failures in order; anything else ends every wait.
      completions_->fail(SIZE_MAX, std::current_exception());
    }
  });
}

QCoro::Task<> RecordPipeline::entryFinished(std::size_t entry) {
  // The coroutine and the worker hold their own references to the completions, so both can outlive
  // the pipeline; nothing after this line touches a member.
  std::shared_ptr<EntryCompletions> completions = completions_;
  std::exception_ptr failure;
  if (completions->finished(entry)) {
    failure = completions->wait(entry);
  } else {
    // The wait blocks a worker, never the UI thread; stopping the pipeline ends it.
    QFuture<std::exception_ptr> waiting = QtConcurrent::run([completions, entry] { return completions->wait(entry); });
    failure = co_await waiting;
  }
  if (failure) std::rethrow_exception(failure);
}

void RecordPipeline::stop() {
  free_->stop();
  for (const auto &handoff : handoffs_) handoff->stop();
  completions_->stop();
  // Joining comes last, since a stage still blocked on a queue might never return. A stage must
  // not call this, as a thread cannot join itself.
  for (std::thread &thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace qf::archive_pipeline
