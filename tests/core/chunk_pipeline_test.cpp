#include "core/chunk_pipeline.h"

#include "core/async/wait_for_task.h"
#include "support/pipeline_threads.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf {
namespace {

using testing::pipelineThreadsBecome;

// What each stage saw, in order; stage s records the chunk index and the first byte it found.
struct Trace {
  std::vector<std::vector<std::int64_t>> seen;
  std::vector<std::vector<std::uint8_t>> bytes;
  explicit Trace(std::size_t stages) : seen(stages), bytes(stages) {}
};

// The (stage, chunk) places where a test's stages fail.
using FailAt = std::vector<std::pair<std::size_t, std::int64_t>>;

// Throws "stage s chunk k" when `failAt` names stage s at chunk k.
void failIfNamed(const FailAt &failAt, std::size_t s, std::int64_t index) {
  for (const auto &[stage, at] : failAt) {
    if (stage == s && at == index) {
      throw std::runtime_error("stage " + std::to_string(s) + " chunk " + std::to_string(index));
    }
  }
}

// Stage 0 writes the chunk's index into its input; each later stage checks the byte the stage
// before left and adds one; a stage named in `failAt` throws "stage s chunk k" there instead.
std::vector<ChunkPipeline::Stage> tracingStages(Trace &trace, std::size_t count, FailAt failAt = {}) {
  std::vector<ChunkPipeline::Stage> stages;
  for (std::size_t s = 0; s < count; ++s) {
    stages.push_back([&trace, s, failAt](PipelineChunk &chunk) {
      failIfNamed(failAt, s, chunk.index);
      if (s == 0) {
        chunk.inputLength = 1;
        chunk.input[0] = static_cast<std::uint8_t>(chunk.index);
      } else {
        ++chunk.input[0];
      }
      trace.seen[s].push_back(chunk.index);
      trace.bytes[s].push_back(chunk.input[0]);
    });
  }
  return stages;
}

std::vector<std::int64_t> upTo(std::int64_t n) {
  std::vector<std::int64_t> indices;
  for (std::int64_t i = 0; i < n; ++i) indices.push_back(i);
  return indices;
}

std::string failureOf(QCoro::Task<> task) {
  try {
    waitForTask(std::move(task));
  } catch (const std::runtime_error &error) {
    return error.what();
  }
  return "none";
}

TEST(ChunkPipelineTest, EveryStageSeesEveryChunkInOrderAfterTheStageBefore) {
  struct Case {
    std::int64_t chunks;
    std::size_t stages;
    std::size_t ring;
  };
  for (const Case &c : {Case{0, 1, 1}, Case{1, 3, 3}, Case{5, 5, 5}, Case{200, 5, 6}, Case{37, 2, 8}}) {
    Trace trace(c.stages);
    waitForTask(ChunkPipeline::run(c.chunks, c.ring, 1, 0, tracingStages(trace, c.stages)));
    for (std::size_t s = 0; s < c.stages; ++s) {
      EXPECT_EQ(trace.seen[s], upTo(c.chunks)) << c.chunks << " chunks, stage " << s;
      for (std::int64_t i = 0; i < c.chunks; ++i) {
        EXPECT_EQ(trace.bytes[s][static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i + static_cast<int>(s)));
      }
    }
  }
}

// A feeder on this thread fills each claimed chunk; the stages see exactly what it wrote.
QCoro::Task<> feed(ChunkPipeline &pipeline, std::int64_t chunks, std::int64_t failBefore) {
  for (std::int64_t i = 0; i < chunks; ++i) {
    if (i == failBefore) {
      pipeline.fail(std::make_exception_ptr(std::runtime_error("feeder chunk " + std::to_string(i))));
      break;
    }
    auto claiming = pipeline.claim();
    PipelineChunk *chunk = co_await std::move(claiming);
    if (!chunk) break;
    chunk->inputLength = 1;
    chunk->input[0] = static_cast<std::uint8_t>(100 + i);
    pipeline.submit(chunk);
  }
  auto finishing = pipeline.finish();
  co_await std::move(finishing);
}

TEST(ChunkPipelineTest, AFedPipelinePassesTheFeedersBytesAndStopsAtItsFailure) {
  std::vector<std::int64_t> seen;
  std::vector<std::uint8_t> bytes;
  ChunkPipeline pipeline(3, 1, 0,
                         {[](PipelineChunk &) {},
                          [&](PipelineChunk &chunk) {
                            seen.push_back(chunk.index);
                            bytes.push_back(chunk.input[0]);
                          }});
  EXPECT_EQ(failureOf(feed(pipeline, 40, 25)), "feeder chunk 25");
  EXPECT_EQ(seen, upTo(25));
  ASSERT_EQ(bytes.size(), 25U);
  EXPECT_EQ(bytes[24], 124);
}

TEST(ChunkPipelineTest, TheFailureASerialPassMeetsFirstWinsAndEarlierChunksStillFinish) {
  struct Case {
    FailAt failAt;
    std::string expected;
    std::int64_t lastStageSaw;  // chunks the last stage finished
  };
  const std::vector<Case> cases{
      {{{0, 0}}, "stage 0 chunk 0", 0},
      {{{2, 9}}, "stage 2 chunk 9", 9},
      {{{4, 30}}, "stage 4 chunk 30", 30},
      // A later stage's failure on an earlier chunk beats an earlier stage's on a later chunk.
      {{{0, 12}, {3, 10}}, "stage 3 chunk 10", 10},
      // On one chunk the earlier stage wins.
      {{{3, 7}, {1, 7}}, "stage 1 chunk 7", 7},
  };
  for (const Case &c : cases) {
    Trace trace(5);
    EXPECT_EQ(failureOf(ChunkPipeline::run(64, 6, 1, 0, tracingStages(trace, 5, c.failAt))), c.expected);
    EXPECT_EQ(trace.seen[4], upTo(c.lastStageSaw)) << c.expected;
    EXPECT_TRUE(pipelineThreadsBecome(0)) << c.expected;
  }
}

// Side by side: stage 0 fills chunk i with i; stages 1 and 2 both follow it, each writing its own
// byte; stage 3 follows both and records what the three left. Stage 1 holds chunk 0 until stage 2 has
// run `lead` chunks ahead of it (or a wait of ten seconds has passed), which only a stage that does not
// follow stage 1 can do; a stage named in `failAt` throws "stage s chunk k" there instead.
struct SideBySide {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t secondDone = 0;
  bool secondFailed = false;
  bool ranAhead = false;
  std::int64_t lastDone = 0;
  std::int64_t widestFill = 0;  // how far the fill ran ahead of the last stage
  std::vector<std::array<std::uint8_t, 3>> left;
};

std::vector<ChunkPipeline::Stage> sideBySideStages(SideBySide &side, std::int64_t lead, FailAt failAt = {}) {
  return {
      [&side](PipelineChunk &chunk) {
        const std::lock_guard lock(side.mutex);
        side.widestFill = std::max(side.widestFill, chunk.index + 1 - side.lastDone);
        chunk.inputLength = 3;
        chunk.input[0] = static_cast<std::uint8_t>(chunk.index);
        chunk.input[1] = chunk.input[2] = 0;
      },
      [&side, lead, failAt](PipelineChunk &chunk) {
        if (chunk.index == 0) {
          std::unique_lock lock(side.mutex);
          side.ranAhead = side.changed.wait_for(lock, std::chrono::seconds(10),
                                                [&] { return side.secondDone >= lead || side.secondFailed; });
        }
        failIfNamed(failAt, 1, chunk.index);
        chunk.input[1] = static_cast<std::uint8_t>(chunk.input[0] + 1);
      },
      [&side, failAt](PipelineChunk &chunk) {
        try {
          failIfNamed(failAt, 2, chunk.index);
        } catch (...) {
          const std::lock_guard lock(side.mutex);
          side.secondFailed = true;
          side.changed.notify_all();
          throw;
        }
        chunk.input[2] = static_cast<std::uint8_t>(chunk.input[0] + 2);
        const std::lock_guard lock(side.mutex);
        side.secondDone = chunk.index + 1;
        side.changed.notify_all();
      },
      [&side](PipelineChunk &chunk) {
        const std::lock_guard lock(side.mutex);
        side.left.push_back({chunk.input[0], chunk.input[1], chunk.input[2]});
        side.lastDone = chunk.index + 1;
      },
  };
}

const ChunkPipeline::Follows kSideBySide{{}, {0}, {0}, {1, 2}};

TEST(ChunkPipelineTest, AStageThatFollowsTheFeederRunsAheadOfASlowerSiblingWithinTheRing) {
  SideBySide side;
  constexpr std::int64_t kChunks = 40;
  constexpr std::size_t kRing = 6;
  // Stage 2 runs through the whole ring while stage 1 holds chunk 0, so the fill reaches the ring's
  // end before any place is free again.
  waitForTask(
      ChunkPipeline::run(kChunks, kRing, 3, 0, sideBySideStages(side, static_cast<std::int64_t>(kRing)), kSideBySide));
  EXPECT_TRUE(side.ranAhead) << "the second stage waited for its sibling";
  // A place is filled again only once every stage, the slow sibling's follower included, is done with it.
  EXPECT_EQ(side.widestFill, static_cast<std::int64_t>(kRing));
  ASSERT_EQ(side.left.size(), static_cast<std::size_t>(kChunks));
  for (std::size_t i = 0; i < side.left.size(); ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    EXPECT_EQ(side.left[i], (std::array<std::uint8_t, 3>{index, static_cast<std::uint8_t>(index + 1),
                                                         static_cast<std::uint8_t>(index + 2)}))
        << "chunk " << i;
  }
  EXPECT_TRUE(pipelineThreadsBecome(0));
}

TEST(ChunkPipelineTest, ASiblingsFailureAheadLosesToAnEarlierChunksFailureBehindIt) {
  struct Case {
    FailAt failAt;
    std::string expected;
    std::size_t lastStageSaw;
  };
  // Stage 2 runs ahead to chunk 12 while stage 1 still holds chunk 0.
  const std::vector<Case> cases{
      {{{2, 12}}, "stage 2 chunk 12", 12},
      {{{2, 12}, {1, 4}}, "stage 1 chunk 4", 4},
      {{{2, 3}, {1, 3}}, "stage 1 chunk 3", 3},
  };
  for (const Case &c : cases) {
    SideBySide side;
    EXPECT_EQ(failureOf(ChunkPipeline::run(40, 16, 3, 0, sideBySideStages(side, 13, c.failAt), kSideBySide)),
              c.expected);
    EXPECT_EQ(side.left.size(), c.lastStageSaw) << c.expected;
    EXPECT_TRUE(pipelineThreadsBecome(0)) << c.expected;
  }
}

TEST(ChunkPipelineTest, StagesFollowOnlyEarlierStagesAndASelfFedPipelineHasOneFirst) {
  const auto none = [](PipelineChunk &) {};
  EXPECT_THROW(ChunkPipeline(3, 1, 0, {none, none}, {{}, {1}}), std::invalid_argument);
  EXPECT_THROW(ChunkPipeline(3, 1, 0, {none, none}, {{}}), std::invalid_argument);
  EXPECT_THROW(waitForTask(ChunkPipeline::run(4, 3, 1, 0, {none, none}, {{}, {}})), std::invalid_argument);
}

TEST(ChunkPipelineTest, DestroyingARunningPipelineEndsItsWorkers) {
  std::atomic<int> ran{0};
  {
    ChunkPipeline pipeline(2, 1, 0, {[&](PipelineChunk &) { ++ran; }, [](PipelineChunk &) {}});
    auto claiming = pipeline.claim();
    PipelineChunk *chunk = waitForTask(std::move(claiming));
    ASSERT_NE(chunk, nullptr);
    pipeline.submit(chunk);
    EXPECT_TRUE(pipelineThreadsBecome(2));
    // Never finished: the destructor stops the workers wherever they are.
  }
  EXPECT_LE(ran.load(), 1);
  EXPECT_TRUE(pipelineThreadsBecome(0));
}

// The process's resident bytes now.
std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0;
  std::int64_t resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(ChunkPipelineTest, AShortStreamTouchesOnlyTheRingPlacesItsChunksReach) {
  // Eight places of 8 MiB in and 8 MiB out; one chunk of a few bytes reaches only the first place.
  constexpr std::size_t kCapacity = std::size_t{8} << 20;
  constexpr std::int64_t kRing = 8 * 2 * static_cast<std::int64_t>(kCapacity);
  const std::int64_t before = residentBytes();
  std::int64_t during = 0;
  waitForTask(ChunkPipeline::run(1, 8, kCapacity, kCapacity,
                                 {[](PipelineChunk &chunk) {
                                    chunk.inputLength = 4;
                                    std::memcpy(chunk.input.data(), "clip", 4);
                                  },
                                  [&](PipelineChunk &chunk) {
                                    chunk.outputLength = chunk.inputLength;
                                    std::memcpy(chunk.output.data(), chunk.input.data(), chunk.inputLength);
                                    during = residentBytes();
                                  }}));
  EXPECT_LT(during - before, kRing / 4) << "resident growth " << (during - before) << " of a ring of " << kRing;
}

// Each pass of the ring's size writes `fill` over every input block it is given and records where the
// blocks are; whether any block came holding a byte other than zero is kept in `dirty`.
std::set<const std::uint8_t *> passOver(std::size_t ring, std::size_t capacity, std::uint8_t fill, bool &dirty) {
  std::mutex mutex;
  std::set<const std::uint8_t *> blocks;
  waitForTask(ChunkPipeline::run(static_cast<std::int64_t>(ring), ring, capacity, capacity,
                                 {[&](PipelineChunk &chunk) {
                                    const std::lock_guard lock(mutex);
                                    if (blocks.insert(chunk.input.data()).second &&
                                        std::any_of(chunk.input.begin(), chunk.input.end(),
                                                    [](std::uint8_t byte) { return byte != 0; })) {
                                      dirty = true;
                                    }
                                    std::memset(chunk.input.data(), fill, capacity);
                                    chunk.inputLength = capacity;
                                  },
                                  [](PipelineChunk &chunk) {
                                    chunk.outputLength = chunk.inputLength;
                                    std::memcpy(chunk.output.data(), chunk.input.data(), chunk.inputLength);
                                  }}));
  return blocks;
}

TEST(ChunkPipelineTest, TheNextPassWorksInTheLastOnesErasedMemoryAndTheStoreStaysBounded) {
  ChunkBuffer::releasePooled();
  constexpr std::size_t kCapacity = std::size_t{1} << 20;
  bool dirty = false;
  // The first pass's blocks are new; the second is given the same blocks, erased.
  const auto first = passOver(4, kCapacity, 0xa5, dirty);
  EXPECT_EQ(ChunkBuffer::pooledBytes(), 8 * kCapacity);
  dirty = false;
  const auto second = passOver(4, kCapacity, 0x5a, dirty);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(dirty) << "a block came back holding a byte of the pass before";
  // A ring larger than the store keeps only what fits.
  (void)passOver(12, kCapacity, 0x77, dirty);
  EXPECT_EQ(ChunkBuffer::pooledBytes(), 16 * kCapacity);
  EXPECT_LE(ChunkBuffer::pooledBytes(), ChunkBuffer::kPooledBytes);
  ChunkBuffer::releasePooled();
  EXPECT_EQ(ChunkBuffer::pooledBytes(), 0u);
}

}  // namespace
}  // namespace qf
