/*
 * Races the ways a wait from nextSignal can end, namely an emission, the sender's destruction and
 * a time-out, and checks that the first one decides the result and that the waiter resumes once.
 * The coroutine watch stores the outcome and a resume count in a Watch that the test reads after
 * letting the loop run on. Resumption comes from the event loop, so nothing is recorded until the
 * test runs it.
 */
#include "core/async/next_signal.h"

#include "support/test_helpers.h"

#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

// Declaring a Q_OBJECT class in a source file requires the generated moc file to be included at
// the end of that file.
class Emitter : public QObject {
  Q_OBJECT
 public:
  void fire(int value) { emit fired(value); }
 signals:
  void fired(int value);
};

struct Watch {
  // A count instead of a flag exposes a second resumption. An empty outcome means the wait has not
  // ended.
  int resumed = 0;
  std::optional<SignalWait> outcome;
};

// Counts how often the waiting coroutine goes on past its wait.
QCoro::Task<> watch(Emitter *emitter, std::chrono::milliseconds timeout, Watch *into) {
  // QCoro tasks start running when called, so the wait is already set up when watch returns and a
  // test may emit straight away.
  auto next = nextSignal(emitter, &Emitter::fired, timeout);
  into->outcome = co_await std::move(next);
  ++into->resumed;
}

TEST(NextSignalTest, ResumesExactlyOnceWhateverHappensAfterTheFirstEnd) {
  struct Case {
    const char *name;
    std::chrono::milliseconds timeout;
    // Receives the owning pointer by reference so that a case can destroy the sender.
    std::function<void(std::unique_ptr<Emitter> &)> act;
    SignalWait expected;
  };
  const std::vector<Case> cases{
      {"two emissions in one turn", kWaitForever,
       [](auto &emitter) {
         emitter->fire(1);
         emitter->fire(2);
       },
       SignalWait::emitted},
      {"an emission, then the sender is destroyed", kWaitForever,
       [](auto &emitter) {
         emitter->fire(1);
         emitter.reset();
       },
       SignalWait::emitted},
      {"the sender is destroyed while waiting", kWaitForever, [](auto &emitter) { emitter.reset(); },
       SignalWait::senderDestroyed},
      {"the sender is destroyed, then its time-out would elapse", 10ms, [](auto &emitter) { emitter.reset(); },
       SignalWait::senderDestroyed},
      {"the time-out elapses, then two emissions", 5ms,
       [](auto &emitter) {
         // The predicate is never true, so this just runs the loop for 30 ms, long past the 5 ms
         // time-out. Both emissions then arrive after the wait has ended.
         processUntil([] { return false; }, 30ms);
         emitter->fire(1);
         emitter->fire(2);
       },
       SignalWait::timedOut},
      {"an emission just before the time-out", 5ms, [](auto &emitter) { emitter->fire(1); }, SignalWait::emitted},
  };
  for (const auto &c : cases) {
    auto emitter = std::make_unique<Emitter>();
    Watch seen;
    auto waiting = watch(emitter.get(), c.timeout, &seen);
    c.act(emitter);
    waitForTask(std::move(waiting));
    // Let anything late (a queued emission, the timer, a deferred deletion) reach the loop.
    processUntil([] { return false; }, 40ms);
    // Some cases have destroyed the sender. Where it survives, one more emission checks that the
    // finished wait no longer reacts.
    if (emitter) emitter->fire(3);
    processUntil([] { return false; }, 20ms);
    EXPECT_EQ(seen.resumed, 1) << c.name;
    EXPECT_EQ(seen.outcome, c.expected) << c.name;
  }
}

TEST(NextSignalTest, TheWaitStartsAtTheCallAndResumesFromTheLoop) {
  Emitter emitter;
  Watch seen;
  auto waiting = watch(&emitter, kWaitForever, &seen);
  emitter.fire(1);
  EXPECT_EQ(seen.resumed, 0) << "a waiter is resumed from the loop, never inside the emission";
  waitForTask(std::move(waiting));
  EXPECT_EQ(seen.resumed, 1);

  auto next = nextSignal(&emitter, &Emitter::fired);
  emitter.fire(1);  // before anyone awaits the task
  EXPECT_EQ(waitForTask(std::move(next)), SignalWait::emitted);

  // A typed null lets the signal's class be deduced. The long time-out shows that a null sender
  // ends the wait as destroyed instead of waiting for the timer.
  Emitter *none = nullptr;
  EXPECT_EQ(waitForTask(nextSignal(none, &Emitter::fired, 10s)), SignalWait::senderDestroyed);
}

TEST(NextSignalTest, SuccessiveWaitsEachSeeTheirOwnEmission) {
  Emitter emitter;
  int emitted = 0;
  for (int round = 0; round < 3; ++round) {
    // The wait is created before the timer that emits, so the emission cannot come too early.
    // Waiting inside the same iteration also keeps round alive for the lambda that refers to it.
    auto next = nextSignal(&emitter, &Emitter::fired, 5s);
    QTimer::singleShot(1ms, &emitter, [&] { emitter.fire(round); });
    if (waitForTask(std::move(next)) == SignalWait::emitted) ++emitted;
  }
  EXPECT_EQ(emitted, 3);
  // With no further emission this must time out, which shows that the three earlier ones are not
  // remembered.
  EXPECT_EQ(waitForTask(nextSignal(&emitter, &Emitter::fired, 5ms)), SignalWait::timedOut);
}

}  // namespace
}  // namespace qf

#include "next_signal_test.moc"
