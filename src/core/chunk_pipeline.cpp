#include "core/chunk_pipeline.h"

#include "core/constant_time_bytes.h"

#include <QFuture>
#include <pthread.h>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace qf {

namespace {

// The blocks kept for the next pass, newest last.
struct BlockStore {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::unique_ptr<std::uint8_t[]>>> blocks;
  std::size_t bytes = 0;
};

BlockStore &blockStore() {
  static BlockStore *store = new BlockStore;  // outlives every buffer, even at exit
  return *store;
}

}  // namespace

ChunkBuffer::ChunkBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  BlockStore &store = blockStore();
  {
    const std::lock_guard lock(store.mutex);
    for (auto at = store.blocks.rbegin(); at != store.blocks.rend(); ++at) {
      if (at->first != size) continue;
      bytes_ = std::move(at->second);
      store.bytes -= size;
      store.blocks.erase(std::next(at).base());
      return;
    }
  }
  bytes_.reset(new std::uint8_t[size]);
}

ChunkBuffer::~ChunkBuffer() { giveBack(); }

ChunkBuffer::ChunkBuffer(ChunkBuffer &&other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

ChunkBuffer &ChunkBuffer::operator=(ChunkBuffer &&other) noexcept {
  if (this != &other) {
    giveBack();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ChunkBuffer::giveBack() noexcept {
  if (!bytes_) return;
  BlockStore &store = blockStore();
  std::unique_ptr<std::uint8_t[]> block = std::move(bytes_);
  try {
    const std::lock_guard lock(store.mutex);
    if (store.bytes + size_ <= kPooledBytes) {
      store.blocks.emplace_back(size_, std::move(block));
      store.bytes += size_;
    }
  } catch (...) {
  }
  size_ = 0;
}

std::size_t ChunkBuffer::pooledBytes() {
  BlockStore &store = blockStore();
  const std::lock_guard lock(store.mutex);
  return store.bytes;
}

void ChunkBuffer::releasePooled() {
  BlockStore &store = blockStore();
  decltype(store.blocks) going;
  {
    const std::lock_guard lock(store.mutex);
    going.swap(store.blocks);
    store.bytes = 0;
  }
}

ChunkPipeline::ChunkPipeline(std::size_t ringSlots, std::size_t inputCapacity, std::size_t outputCapacity,
                             std::vector<Stage> stages, Follows follows)
    : stages_(std::move(stages)), follows_(std::move(follows)), limit_(std::numeric_limits<std::int64_t>::max()) {
  if (stages_.empty() || ringSlots < stages_.size()) {
    throw std::invalid_argument("A chunk pipeline needs a stage and a ring place for each stage");
  }
  if (follows_.empty()) {
    follows_.resize(stages_.size());
    for (std::size_t stage = 1; stage < stages_.size(); ++stage) follows_[stage] = {stage - 1};
  }
  if (follows_.size() != stages_.size()) throw std::invalid_argument("A chunk pipeline names what each stage follows");
  followers_.resize(stages_.size());
  for (std::size_t stage = 0; stage < stages_.size(); ++stage) {
    if (follows_[stage].empty()) roots_.push_back(stage);
    for (const std::size_t earlier : follows_[stage]) {
      if (earlier >= stage) throw std::invalid_argument("A chunk pipeline stage follows only earlier stages");
      followers_[earlier].push_back(stage);
    }
  }
  ring_.resize(ringSlots);
  for (PipelineChunk &chunk : ring_) {
    chunk.input = ChunkBuffer(inputCapacity);
    chunk.output = ChunkBuffer(outputCapacity);
  }
  done_.assign(stages_.size(), 0);
  stageReady_ = std::make_unique<std::condition_variable[]>(stages_.size());
}

// Called with the lock held.
void ChunkPipeline::wakeEveryone() {
  for (std::size_t stage = 0; stage < stages_.size(); ++stage) stageReady_[stage].notify_all();
  slotFree_.notify_all();
}

ChunkPipeline::~ChunkPipeline() {
  stopAndJoin();
  // Only the places a chunk reached hold anything; the others were never touched.
  const auto used = static_cast<std::size_t>(std::min<std::int64_t>(started_, static_cast<std::int64_t>(ring_.size())));
  for (std::size_t place = 0; place < used; ++place) {
    eraseBytes(ring_[place].input);
    eraseBytes(ring_[place].output);
  }
}

void ChunkPipeline::start() {
  workers_.reserve(stages_.size());
  try {
    for (std::size_t stage = 0; stage < stages_.size(); ++stage) {
      workers_.emplace_back([this, stage] {
        pthread_setname_np(pthread_self(), kChunkPassThreadName);
        work(stage);
      });
    }
  } catch (...) {
    stopAndJoin();
    throw;
  }
}

void ChunkPipeline::stopAndJoin() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    limit_ = 0;
    limitStage_ = -1;
    wakeEveryone();
    // A claim waiting on a pool thread still reads this pipeline until it wakes.
    slotFree_.wait(lock, [this] { return blockedClaims_ == 0; });
  }
  // A finish() whose coroutine went away may still be joining on a pool thread.
  if (joining_.isValid()) joining_.waitForFinished();
  for (std::thread &worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

// Called with the lock held: the chunks every stage has finished, whose places are free again.
std::int64_t ChunkPipeline::finishedByEveryStage() const { return *std::min_element(done_.begin(), done_.end()); }

// Called with the lock held: whether a failure or a stop keeps the stage from the chunk. A stage
// before the failing one still takes the failing chunk, as a serial pass would have, so that its own
// failure there can come first even when a later stage beside it failed sooner.
bool ChunkPipeline::pastLimit(std::size_t stage, std::int64_t chunk) const {
  return chunk > limit_ || (chunk == limit_ && static_cast<std::ptrdiff_t>(stage) >= limitStage_);
}

// Called with the lock held.
bool ChunkPipeline::mayStart(std::size_t stage, std::int64_t chunk) const {
  if (!follows_[stage].empty()) {
    return std::all_of(follows_[stage].begin(), follows_[stage].end(),
                       [&](std::size_t earlier) { return done_[earlier] > chunk; });
  }
  // The first stage of a self-fed pipeline waits for every stage to free the place.
  return chunk < submitted_ && (!selfFed_ || chunk - finishedByEveryStage() < static_cast<std::int64_t>(ring_.size()));
}

void ChunkPipeline::work(std::size_t stage) {
  for (std::int64_t next = 0;; ++next) {
    PipelineChunk *chunk = nullptr;
    {
      std::unique_lock lock(mutex_);
      stageReady_[stage].wait(
          lock, [&] { return pastLimit(stage, next) || (ended_ && next >= submitted_) || mayStart(stage, next); });
      if (pastLimit(stage, next) || !mayStart(stage, next)) return;
      chunk = &ring_[static_cast<std::size_t>(next) % ring_.size()];
      started_ = std::max(started_, next + 1);
      if (stage == 0 && selfFed_) {
        chunk->index = next;
        chunk->inputLength = 0;
        chunk->outputLength = 0;
      }
    }
    std::exception_ptr failure;
    try {
      stages_[stage](*chunk);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    if (failure) {
      recordFailure(next, static_cast<std::ptrdiff_t>(stage), std::move(failure));
      return;
    }
    done_[stage] = next + 1;
    for (const std::size_t later : followers_[stage]) stageReady_[later].notify_one();
    if (finishedByEveryStage() == next + 1) {
      // The chunk's place is free again: for the feeder, or for a self-fed first stage.
      slotFree_.notify_all();
      stageReady_[0].notify_one();
    }
  }
}

// Called with the lock held.
void ChunkPipeline::recordFailure(std::int64_t chunk, std::ptrdiff_t stage, std::exception_ptr failure) {
  if (!failure_ || chunk < failedChunk_ || (chunk == failedChunk_ && stage < failedStage_)) {
    failure_ = std::move(failure);
    failedChunk_ = chunk;
    failedStage_ = stage;
  }
  if (chunk < limit_ || (chunk == limit_ && stage < limitStage_)) {
    limit_ = chunk;
    limitStage_ = stage;
  }
  wakeEveryone();
}

PipelineChunk *ChunkPipeline::claimBlocking() {
  std::unique_lock lock(mutex_);
  slotFree_.wait(lock, [this] {
    return failure_ || stopping_ || claimed_ - finishedByEveryStage() < static_cast<std::int64_t>(ring_.size());
  });
  PipelineChunk *chunk = nullptr;
  if (!failure_ && !stopping_) {
    chunk = &ring_[static_cast<std::size_t>(claimed_) % ring_.size()];
    chunk->index = claimed_++;
    started_ = std::max(started_, claimed_);
    chunk->inputLength = 0;
    chunk->outputLength = 0;
  }
  --blockedClaims_;
  slotFree_.notify_all();
  return chunk;
}

QCoro::Task<PipelineChunk *> ChunkPipeline::claim() {
  {
    const std::lock_guard lock(mutex_);
    if (claimed_ != submitted_ || ended_) throw std::logic_error("A chunk pipeline claim out of turn");
    ++blockedClaims_;
  }
  // The workers start with the first claim, so a pipeline never fed costs no threads.
  if (workers_.empty()) start();
  // Mostly a place is free at once; otherwise a pool thread waits for one, not the caller's thread.
  {
    std::unique_lock lock(mutex_);
    if (failure_ || claimed_ - finishedByEveryStage() < static_cast<std::int64_t>(ring_.size())) {
      lock.unlock();
      co_return claimBlocking();
    }
  }
  QFuture<PipelineChunk *> waiting = QtConcurrent::run([this] { return claimBlocking(); });
  PipelineChunk *chunk = co_await waiting;
  co_return chunk;
}

void ChunkPipeline::submit(PipelineChunk *chunk) {
  const std::lock_guard lock(mutex_);
  if (!chunk || chunk->index != submitted_ || claimed_ != submitted_ + 1) {
    throw std::logic_error("A chunk pipeline submit out of turn");
  }
  ++submitted_;
  for (const std::size_t root : roots_) stageReady_[root].notify_one();
}

void ChunkPipeline::fail(std::exception_ptr failure) {
  const std::lock_guard lock(mutex_);
  recordFailure(submitted_, -1, std::move(failure));
}

void ChunkPipeline::awaitWorkers() {
  for (std::thread &worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

QCoro::Task<> ChunkPipeline::finish() {
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    wakeEveryone();
  }
  if (!workers_.empty()) {
    joining_ = QtConcurrent::run([this] { awaitWorkers(); });
    QFuture<void> joining = joining_;
    co_await joining;
    workers_.clear();
  }
  std::exception_ptr failure;
  {
    const std::lock_guard lock(mutex_);
    failure = failure_;
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> ChunkPipeline::run(std::int64_t chunkCount, std::size_t ringSlots, std::size_t inputCapacity,
                                 std::size_t outputCapacity, std::vector<Stage> stages, Follows follows) {
  ChunkPipeline pipeline(ringSlots, inputCapacity, outputCapacity, std::move(stages), std::move(follows));
  if (pipeline.roots_.size() != 1) throw std::invalid_argument("A self-fed chunk pipeline has one first stage");
  pipeline.selfFed_ = true;
  pipeline.claimed_ = pipeline.submitted_ = chunkCount;
  if (chunkCount > 0) pipeline.start();
  auto finishing = pipeline.finish();
  co_await std::move(finishing);
}

}  // namespace qf
