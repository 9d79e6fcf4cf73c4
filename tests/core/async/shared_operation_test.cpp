/*
 * Exercises SharedOperation, in which several coroutines wait for one piece of work and each
 * receives its value or its exception. Copies refer to the same underlying state, so tests pass
 * them by value to waiters and settle the operation through any copy, either from the work given
 * to start or run, or by hand with succeed and fail. The first settle is final, and results can
 * still be requested after it. The small coroutines at the top supply work that ends after a
 * chosen delay.
 */
#include "core/async/shared_operation.h"

#include "support/test_helpers.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::messageOf;
using testing::processUntil;

// The value is taken by copy because the coroutine suspends before using it. A reference parameter
// could outlive its argument.
QCoro::Task<std::string> valueAfter(std::chrono::milliseconds delay, std::string value) {
  co_await QCoro::sleepFor(delay);
  co_return value;
}

QCoro::Task<std::string> failureAfter(std::chrono::milliseconds delay, std::string message) {
  co_await QCoro::sleepFor(delay);
  throw std::runtime_error(message);
}

// The counter is raised after the delay, so it tells work that finished from work that was merely
// started.
QCoro::Task<> doneAfter(std::chrono::milliseconds delay, int *ran) {
  co_await QCoro::sleepFor(delay);
  ++*ran;
}

// Each waiter records its value in arrival order.
QCoro::Task<> collect(SharedOperation<std::string> operation, std::vector<std::string> *into) {
  // The operation is a by-value parameter, so the coroutine frame keeps its own handle while
  // suspended. Calling result before awaiting registers the waiter as soon as collect is called.
  auto result = operation.result();
  into->push_back(co_await std::move(result));
}

TEST(SharedOperationTest, EveryAwaiterGetsItsOwnEqualCopy) {
  // Waiters that join before the end, and after it, must all see the whole value: a shared result
  // handed out by move would reach the second waiter empty.
  const std::string value(64, 'v');
  auto operation = SharedOperation<std::string>::start([&] { return valueAfter(10ms, value); });
  std::vector<std::string> seen;
  auto first = collect(operation, &seen);
  auto second = collect(operation, &seen);
  auto third = collect(operation, &seen);
  EXPECT_FALSE(operation.isSettled());
  // The tasks are awaited in a different order than they were created. Each has to finish
  // whichever one drives the loop first.
  waitForTask(std::move(third));
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  ASSERT_TRUE(operation.isSettled());
  EXPECT_TRUE(operation.succeeded());
  EXPECT_EQ(waitForTask(operation.result()), value) << "a waiter arriving after the end";
  EXPECT_EQ(waitForTask(operation.result()), value) << "and the one after it";
  EXPECT_EQ(seen, std::vector<std::string>(3, value));
}

TEST(SharedOperationTest, AFailureReachesEveryAwaiter) {
  struct Case {
    const char *name;
    std::function<SharedOperation<std::string>()> make;
  };
  const std::vector<Case> cases{
      {"thrown after suspending",
       [] { return SharedOperation<std::string>::start([] { return failureAfter(5ms, "late"); }); }},
      {"thrown by the start call itself",
       [] {
         // This lambda contains no co_await or co_return, so it is an ordinary function and throws
         // during the call, before any task exists. The start function must turn that into a
         // failed operation.
         return SharedOperation<std::string>::start(
             []() -> QCoro::Task<std::string> { throw std::runtime_error("late"); });
       }},
      {"failed by hand",
       [] {
         SharedOperation<std::string> operation;
         // The lambda holds a copy, and failing that copy settles the operation returned below
         // because the two share their state.
         QTimer::singleShot(
             5ms, [operation]() mutable { operation.fail(std::make_exception_ptr(std::runtime_error("late"))); });
         return operation;
       }},
  };
  for (const auto &c : cases) {
    auto operation = c.make();
    // Both results are requested before either is awaited, so one exception has to be delivered
    // more than once. The request after the end checks that it is kept.
    auto first = operation.result();
    auto second = operation.result();
    EXPECT_EQ(messageOf<std::runtime_error>(std::move(first)), "late") << c.name;
    EXPECT_EQ(messageOf<std::runtime_error>(std::move(second)), "late") << c.name;
    EXPECT_EQ(messageOf<std::runtime_error>(operation.result()), "late") << c.name << ": after the end";
    EXPECT_TRUE(operation.isSettled()) << c.name;
    EXPECT_FALSE(operation.succeeded()) << c.name;
  }
}

TEST(SharedOperationTest, TheFirstSettleWinsAndTheCallbackRunsOnceBeforeAnyWaiter) {
  std::vector<std::string> log;
  SharedOperation<std::string> operation;
  // The settle callback and the waiter append to the same log, which makes their relative order
  // visible.
  operation.run([&] { return valueAfter(5ms, "from the work"); },
                [&](bool failed) { log.push_back(failed ? "settled:failed" : "settled:ok"); });
  // State is passed as parameters, which are copied into the coroutine frame, rather than
  // captured, since captures live in the lambda object and not in the frame.
  auto waiter = [](SharedOperation<std::string> shared, std::vector<std::string> *into) -> QCoro::Task<> {
    auto result = shared.result();
    into->push_back("waiter:" + co_await std::move(result));
  };
  auto waiting = waiter(operation, &log);
  waitForTask(std::move(waiting));
  // Both calls come after the work has settled the operation. They must change neither the result
  // nor the log, which would gain an entry if the callback ran again.
  operation.succeed("by hand, too late");
  operation.fail(std::make_exception_ptr(std::runtime_error("too late")));
  EXPECT_EQ(waitForTask(operation.result()), "from the work");
  EXPECT_EQ(log, (std::vector<std::string>{"settled:ok", "waiter:from the work"}));

  SharedOperation<std::string> byHand;
  byHand.succeed("first");
  byHand.fail(std::make_exception_ptr(std::runtime_error("second")));
  byHand.succeed("third");
  EXPECT_EQ(waitForTask(byHand.result()), "first");
}

TEST(SharedOperationTest, AWaiterThatTimesOutLeavesTheOperationRunning) {
  int ran = 0;
  // Starts as true so that the later check for false passes just when the callback has really
  // written to it.
  bool settleFailed = true;
  int settles = 0;
  auto operation = SharedOperation<>::start([&] { return doneAfter(80ms, &ran); },
                                            [&](bool failed) {
                                              ++settles;
                                              settleFailed = failed;
                                            });
  // The work takes 80 ms and the bound is 5 ms, so true is returned here, meaning timed out. The
  // operation itself is neither cancelled nor settled by that.
  EXPECT_TRUE(waitForTask(settledWithin(operation, 5ms))) << "the bound passes first";
  EXPECT_FALSE(operation.isSettled());
  EXPECT_EQ(settles, 0);
  // Nobody waits any more; the work still ends, and its settle still fires.
  EXPECT_TRUE(processUntil([&] { return settles == 1; }));
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(settleFailed);
  EXPECT_TRUE(operation.settledFuture().isFinished());
  // Asking for the result after the end succeeds and does not run the settle callback a second
  // time.
  waitForTask(operation.result());
  EXPECT_EQ(settles, 1);
}

TEST(SharedOperationTest, SettledWithinReportsOnlyARealTimeOut) {
  struct Case {
    const char *name;
    std::chrono::milliseconds workTakes;
    std::chrono::milliseconds bound;
    bool timedOut;
  };
  const std::vector<Case> cases{
      {"ends well inside the bound", 5ms, 5000ms, false},
      {"still running at the bound", 5000ms, 5ms, true},
      {"a zero bound on running work", 5000ms, 0ms, true},
  };
  for (const auto &c : cases) {
    int ran = 0;
    auto operation = SharedOperation<>::start([&] { return doneAfter(c.workTakes, &ran); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(waitForTask(settledWithin(operation, c.bound)), c.timedOut) << c.name;
    // In each case one side lasts 5000 ms and the other at most 5 ms. Finishing in under 4000 ms
    // is possible just when the wait ends with the shorter side.
    EXPECT_LT(clock.elapsed(), 4000) << c.name << ": neither side waited for the other";
  }
  // Pairs with the zero bound case above: the same bound reports a time-out on running work but
  // not on an operation that has already settled.
  SharedOperation<> finished;
  finished.succeed();
  EXPECT_FALSE(waitForTask(settledWithin(finished, 0ms))) << "already settled";
}

TEST(SharedOperationTest, CopiesShareOneOperation) {
  SharedOperation<int> original;
  // The copy is made before settling, so seeing the value through it proves shared state and not a
  // copied result. The separate operation of the same type stays unsettled as the control.
  const SharedOperation<int> copy = original;
  SharedOperation<int> other;
  EXPECT_TRUE(copy.sameAs(original));
  EXPECT_FALSE(other.sameAs(original));
  original.succeed(7);
  EXPECT_TRUE(copy.isSettled());
  EXPECT_EQ(waitForTask(copy.result()), 7);
  EXPECT_FALSE(other.isSettled());
}

}  // namespace
}  // namespace qf
