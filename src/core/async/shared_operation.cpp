/*
 * Bounds a wait on a future by letting a timer and a future watcher finish one shared promise,
 * which the coroutine awaits instead of the future itself.
 */
#include "core/async/shared_operation.h"

#include <QFutureWatcher>
#include <QTimer>

namespace qf {

QCoro::Task<bool> settledWithin(QFuture<void> settled, std::chrono::milliseconds bound) {
  // A future that has already finished never counts as timed out, even with a bound of 0 ms.
  if (settled.isFinished()) co_return false;
  // Whichever of the timer and the watched future comes first decides; the other is ignored.
  struct Race {
    QPromise<void> wake;
    bool decided = false;
    bool timedOut = false;
  };
  auto race = std::make_shared<Race>();
  race->wake.start();
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [race] {
    if (race->decided) return;
    race->decided = true;
    race->timedOut = true;
    race->wake.finish();
  });
  QFutureWatcher<void> watcher;
  QObject::connect(&watcher, &QFutureWatcher<void>::finished, [race] {
    if (race->decided) return;
    race->decided = true;
    race->wake.finish();
  });
  // Set only after the handler is connected, so the finished signal cannot be missed.
  watcher.setFuture(settled);
  timer.start(bound);
  auto woken = race->wake.future();
  co_await woken;
  co_return race->timedOut;
}

}  // namespace qf
