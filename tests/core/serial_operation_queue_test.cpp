/*
 * Checks that queued coroutines run one after another, that a failed one does not stop those
 * behind it, and when the queue counts as idle. run() takes a function that makes the task, not a
 * finished task: a QCoro task starts as soon as it is created, so the queue has to decide when to
 * create it.
 */
#include "core/serial_operation_queue.h"
#include "core/async/wait_for_task.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The name is taken by value so that it lives in the coroutine frame across the sleep; the log is
// a reference and must outlive the task.
QCoro::Task<int> record(std::vector<std::string> &log, std::string name, int value, bool fail = false) {
  log.push_back(name + ":start");
  // Gives up control in the middle, so overlapping operations would log "b:start" before "a:end".
  co_await QCoro::sleepFor(5ms);
  log.push_back(name + ":end");
  if (fail) throw std::runtime_error(name);
  co_return value;
}

TEST(SerialOperationQueueTest, RunsInOrderAndAFailureDoesNotBlockTheRest) {
  qf::SerialOperationQueue queue;
  std::vector<std::string> log;
  auto first = queue.run([&] { return record(log, "a", 1); });
  auto second = queue.run([&] { return record(log, "b", 2, true); });
  auto third = queue.run([&] { return record(log, "c", 3); });
  EXPECT_TRUE(log.empty()) << "an operation must not start inside run()";
  EXPECT_EQ(qf::waitForTask(std::move(first)), 1);
  EXPECT_THROW(qf::waitForTask(std::move(second)), std::runtime_error);
  EXPECT_EQ(qf::waitForTask(std::move(third)), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"a:start", "a:end", "b:start", "b:end", "c:start", "c:end"}));
  EXPECT_TRUE(queue.isIdle());
}

TEST(SerialOperationQueueTest, IdleBeforeTheCallerContinues) {
  qf::SerialOperationQueue queue;
  bool idleSeen = false;
  qf::waitForTask([&]() -> QCoro::Task<> {
    co_await queue.run([]() -> QCoro::Task<> { co_return; });
    // Read right after the await: the queue must be idle before it resumes its caller.
    idleSeen = queue.isIdle();
  }());
  EXPECT_TRUE(idleSeen);
}

TEST(SerialOperationQueueTest, DrainWaitsForWorkAddedWhileWaiting) {
  qf::SerialOperationQueue queue;
  qf::waitForTask(queue.drainUntilIdle());  // idle: completes at once
  std::vector<std::string> log;
  // Declared outside so that the inner task outlives the operation that queues it.
  std::optional<QCoro::Task<>> late;
  auto first = queue.run([&]() -> QCoro::Task<> {
    co_await QCoro::sleepFor(5ms);
    log.push_back("first");
    // Queued while the drain waits on the first operation.
    late.emplace(queue.run([&]() -> QCoro::Task<> {
      co_await QCoro::sleepFor(5ms);
      log.push_back("late");
    }));
  });
  qf::waitForTask(queue.drainUntilIdle());
  EXPECT_EQ(log, (std::vector<std::string>{"first", "late"}));
  EXPECT_TRUE(queue.isIdle());
  qf::waitForTask(std::move(first));
  qf::waitForTask(std::move(*late));
}

}  // namespace
