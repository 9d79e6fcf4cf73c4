#pragma once
// Passes over a stream of chunks, each pass (a stage) on its own worker thread, the chunks moving
// through a small ring of buffers that are allocated once and reused, so memory stays at the ring
// whatever the stream's length. Every stage sees the chunks in index order. By default each stage
// follows the one before it; a pipeline may instead name, for each stage, the earlier stages it
// follows (none: it follows the feeder), so that two passes over the same bytes (a digest and a write)
// run side by side and the faster runs ahead of the slower. A chunk reaches a stage only after every
// stage it follows has finished with it, so a digest covers exactly the bytes those stages left, and
// its place is reused only once every stage has finished with it. A failure ends every worker: the
// stages still finish the chunks before the failing one (their own failures could come first in a
// serial pass), and finish() rethrows the failure a serial pass would have met first (lowest chunk,
// then earliest stage; the feeder counts as the stage before the first). Every worker has ended when
// finish() returns or the pipeline is destroyed; the destructor stops the workers and waits for them.
// The buffers are erased when the pipeline goes. The feeding side (claim, submit, fail, finish)
// belongs to one thread, usually the UI thread; claim() and finish() never block it.
#include <QFuture>

#include <QCoroTask>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace qf {

// A buffer of a fixed size, not filled: its memory is touched only where a stage writes, so a ring
// place no chunk reaches costs no new pages, and no pass over the whole ring runs on the feeder's
// thread before the first chunk can start. Its bytes are unspecified until written.
//
// Blocks come from, and go back to, a small process-wide store of recent blocks, so one pass after
// another (a commit's encryption, then its validation; clip after clip) works in memory already in
// use rather than in pages new to the process, each of which costs the system a fault and, on a
// virtual machine that hands freed memory back to its host, the host a fault as well. The store
// keeps at most kPooledBytes; its owner erases a block's written bytes before it goes back.
class ChunkBuffer {
 public:
  // One ring of eight places, each with two blocks of a sealed chunk's size (1 MiB and its tag).
  static constexpr std::size_t kPooledBytes = 16 * (1'048'576 + 64);

  ChunkBuffer() = default;
  explicit ChunkBuffer(std::size_t size);
  ~ChunkBuffer();
  ChunkBuffer(ChunkBuffer &&other) noexcept;
  ChunkBuffer &operator=(ChunkBuffer &&other) noexcept;
  ChunkBuffer(const ChunkBuffer &) = delete;
  ChunkBuffer &operator=(const ChunkBuffer &) = delete;

  std::uint8_t *data() { return bytes_.get(); }
  const std::uint8_t *data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::uint8_t &operator[](std::size_t at) { return bytes_[at]; }
  std::uint8_t operator[](std::size_t at) const { return bytes_[at]; }
  std::uint8_t *begin() { return data(); }
  std::uint8_t *end() { return data() + size_; }
  const std::uint8_t *begin() const { return data(); }
  const std::uint8_t *end() const { return data() + size_; }

  // The bytes the store holds now, and letting all of them go (for memory measurements).
  static std::size_t pooledBytes();
  static void releasePooled();

 private:
  void giveBack() noexcept;

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// One place in the ring: the chunk's index and two reused buffers with the lengths in use. The
// feeder or a stage sets a length before a later stage reads that many bytes.
struct PipelineChunk {
  std::int64_t index = 0;
  ChunkBuffer input;
  ChunkBuffer output;
  std::size_t inputLength = 0;
  std::size_t outputLength = 0;
  std::span<std::uint8_t> inputBytes() { return {input.data(), inputLength}; }
  std::span<std::uint8_t> outputBytes() { return {output.data(), outputLength}; }
};

// The name each worker carries, so that a process can tell its pipelines' threads apart.
inline constexpr const char *kChunkPassThreadName = "qf-chunk-pass";

class ChunkPipeline {
 public:
  using Stage = std::function<void(PipelineChunk &chunk)>;
  // For each stage, the earlier stages it follows; empty for a stage that follows the feeder. An
  // empty list of lists: each stage follows the one before it.
  using Follows = std::vector<std::vector<std::size_t>>;

  // `ringSlots` places, each with buffers of `inputCapacity` and `outputCapacity` bytes; at least
  // one stage and as many places as stages (more lets a slow stage's neighbours run ahead).
  ChunkPipeline(std::size_t ringSlots, std::size_t inputCapacity, std::size_t outputCapacity, std::vector<Stage> stages,
                Follows follows = {});
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline &) = delete;
  ChunkPipeline &operator=(const ChunkPipeline &) = delete;

  // The place for the next chunk once the last stage has let it go; its index is set, its lengths
  // are zero. Null once a stage has failed: the feeder then calls finish(), which rethrows.
  QCoro::Task<PipelineChunk *> claim();
  // Hands the claimed chunk to the first stage.
  void submit(PipelineChunk *chunk);
  // The feeder's own failure at the chunk it would claim next: the stages finish what was submitted
  // before it and stop, and finish() rethrows the earliest failure.
  void fail(std::exception_ptr failure);
  // No more chunks: waits for every submitted chunk to leave the last stage and for every worker to
  // end, then rethrows the earliest failure. Call once.
  QCoro::Task<> finish();

  // Runs `chunkCount` chunks through the stages, fed from a worker of its own (the first stage
  // fills each chunk, and every other stage follows it or a stage after it), and waits as finish() does.
  static QCoro::Task<> run(std::int64_t chunkCount, std::size_t ringSlots, std::size_t inputCapacity,
                           std::size_t outputCapacity, std::vector<Stage> stages, Follows follows = {});

 private:
  void start();
  bool mayStart(std::size_t stage, std::int64_t chunk) const;
  bool pastLimit(std::size_t stage, std::int64_t chunk) const;
  std::int64_t finishedByEveryStage() const;
  void work(std::size_t stage);
  void recordFailure(std::int64_t chunk, std::ptrdiff_t stage, std::exception_ptr failure);
  PipelineChunk *claimBlocking();
  void awaitWorkers();
  void stopAndJoin();

  std::vector<Stage> stages_;
  Follows follows_;
  Follows followers_;  // for each stage, the stages that follow it
  std::vector<PipelineChunk> ring_;
  void wakeEveryone();

  std::mutex mutex_;
  // Each stage sleeps on its own condition, woken by the stages it follows, so that a chunk's step
  // wakes only the workers that can use it; claims sleep on slotFree_.
  std::unique_ptr<std::condition_variable[]> stageReady_;
  std::condition_variable slotFree_;
  std::vector<std::int64_t> done_;  // chunks each stage has finished
  std::int64_t started_ = 0;        // chunks handed to the feeder or the first stage so far
  std::int64_t claimed_ = 0;
  std::int64_t submitted_ = 0;
  // No stage starts a chunk past limit_, and at limit_ only the stages before limitStage_.
  std::int64_t limit_;
  std::ptrdiff_t limitStage_ = -1;
  bool ended_ = false;
  bool stopping_ = false;
  bool selfFed_ = false;            // run(): the first stage takes its chunks from the ring itself
  std::vector<std::size_t> roots_;  // the stages that follow the feeder
  int blockedClaims_ = 0;
  std::exception_ptr failure_;
  std::int64_t failedChunk_ = 0;
  std::ptrdiff_t failedStage_ = 0;
  std::vector<std::thread> workers_;
  QFuture<void> joining_;
};

}  // namespace qf
