#pragma once
// A monotonic clock that moves only when a test says so, and bounded waits that run out on it.
#include "core/monotonic_clock.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>

#include <QCoroFuture>
#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace qf::testing {

class ManualMonotonicClock final : public MonotonicClock {
 public:
  explicit ManualMonotonicClock(Micros start = Micros::zero()) : now_(start) {}
  Micros now() const override { return now_; }
  void advance(Micros by) { now_ += by; }
  void set(Micros to) { now_ = to; }

 private:
  Micros now_;
};

// Waits of the shape "until `settled` completes or `bound` has passed; true when the time ran out
// first" whose time passes only when the test advances the clock: a wait ends with false as soon as
// what it watches settles, and with true once advance() has reached its deadline first. UI thread.
class ManualDeadlines {
 public:
  using Wait = std::function<QCoro::Task<bool>(QFuture<void> settled, std::chrono::milliseconds bound)>;

  ManualDeadlines() = default;
  // Waits still running end as if what they watch had settled.
  ~ManualDeadlines() {
    for (const auto &pending : pending_) decide(*pending, false);
  }
  ManualDeadlines(const ManualDeadlines &) = delete;
  ManualDeadlines &operator=(const ManualDeadlines &) = delete;

  Wait wait() {
    return [this](QFuture<void> settled, std::chrono::milliseconds bound) { return waitOn(this, settled, bound); };
  }
  // Moves the clock on and runs out every wait whose deadline it reached.
  void advance(Micros by) {
    clock_.advance(by);
    for (const auto &pending : pending_) {
      if (!pending->decided && pending->deadline <= clock_.now()) decide(*pending, true);
    }
    std::erase_if(pending_, [](const auto &pending) { return pending->decided; });
  }
  // The bounds asked for, in order, and how many waits are still running.
  const std::vector<std::chrono::milliseconds> &bounds() const { return bounds_; }
  std::size_t running() const {
    return std::count_if(pending_.begin(), pending_.end(), [](const auto &pending) { return !pending->decided; });
  }
  const ManualMonotonicClock &clock() const { return clock_; }

 private:
  struct Pending {
    Micros deadline{};
    QPromise<void> wake;
    QFutureWatcher<void> watcher;
    bool decided = false;
    bool timedOut = false;
  };

  static void decide(Pending &pending, bool timedOut) {
    if (pending.decided) return;
    pending.decided = true;
    pending.timedOut = timedOut;
    pending.wake.finish();
  }

  static QCoro::Task<bool> waitOn(ManualDeadlines *self, QFuture<void> settled, std::chrono::milliseconds bound) {
    self->bounds_.push_back(bound);
    if (settled.isFinished()) co_return false;
    auto pending = std::make_shared<Pending>();
    pending->deadline = self->clock_.now() + std::chrono::duration_cast<Micros>(bound);
    pending->wake.start();
    QObject::connect(&pending->watcher, &QFutureWatcher<void>::finished,
                     [raw = pending.get()] { decide(*raw, false); });
    pending->watcher.setFuture(settled);
    self->pending_.push_back(pending);
    auto woken = pending->wake.future();
    co_await woken;
    co_return pending->timedOut;
  }

  ManualMonotonicClock clock_;
  std::vector<std::shared_ptr<Pending>> pending_;
  std::vector<std::chrono::milliseconds> bounds_;
};

}  // namespace qf::testing
