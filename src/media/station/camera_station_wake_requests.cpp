/*
 * Turns wishes to keep the display awake into queued enable and disable calls on a shared lock.
 * Each request takes a new generation, and a step that finds itself outdated ends without touching
 * the lock. A failure of the latest request raises the warning, and its success clears it.
 */
#include "media/station/camera_station_wake_requests.h"

#include "core/async/shared_operation.h"

#include <QPointer>
#include <QTimer>

#include <stdexcept>
#include <utility>

namespace qf {

namespace {

QCoro::Task<> completedWakeRequest() { co_return; }

}  // namespace

CameraStationWakeRequests::CameraStationWakeRequests(std::shared_ptr<CameraDisplayWakeLock> lock, QObject *parent)
    : QObject(parent), lock_(std::move(lock)) {
  if (!lock_) throw std::invalid_argument("a display wake lock is required");
}

void CameraStationWakeRequests::request(bool wanted, bool allowReleaseRetry) {
  requested_ = wanted;
  const qint64 generation = ++generation_;
  QPointer<CameraStationWakeRequests> self(this);
  auto queued = requests_.run([self, generation, wanted, allowReleaseRetry]() {
    return self ? self->applyRequest(generation, wanted, allowReleaseRetry) : completedWakeRequest();
  });
  // The step reports its own failure through the warning; the chain never sees it.
  SharedOperation<>::start([&queued]() { return std::move(queued); });
}

QCoro::Task<> CameraStationWakeRequests::drain() { return requests_.drainUntilIdle(); }

QCoro::Task<> CameraStationWakeRequests::applyRequest(qint64 generation, bool wanted, bool allowReleaseRetry) {
  // Example: on and then off are requested before the first step runs. The generation is 2, so
  // step 1 ends here and just the release is carried out.
  if (generation != generation_ || wanted != requested_) co_return;
  QPointer<CameraStationWakeRequests> self(this);
  // This copy keeps the lock alive during the await even if this object is destroyed.
  auto lock = lock_;
  bool failed = false;
  try {
    auto applying = wanted ? lock->enable() : lock->disable();
    co_await std::move(applying);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  // Tested again because a newer request may have come during the await; the warning is then left
  // to that one.
  const bool current = generation == generation_ && wanted == requested_;
  if (current && !disposed_) setWarning(failed);
  if (failed && !wanted && allowReleaseRetry && current) {
    // One retry, right after this step, so a refused release does not keep the display awake.
    QTimer::singleShot(0, this, [this, generation]() {
      // A request made before the timer fires cancels the retry. Passing false keeps a second
      // failure from being retried.
      if (generation == generation_ && !requested_) request(false, false);
    });
  }
}

void CameraStationWakeRequests::setWarning(bool warning) {
  if (warning_ == warning) return;
  warning_ = warning;
  emit warningChanged();
}

}  // namespace qf
