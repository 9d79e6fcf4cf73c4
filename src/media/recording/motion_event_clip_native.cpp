/*
 * Turns a delay in microseconds into a running one-shot Qt timer behind the recorder's timer
 * interface, and checks the stop bound that the recorder's constructor is given.
 */
#include "media/recording/motion_event_clip_native.h"

#include <QTimer>

#include <stdexcept>

namespace qf {
namespace {

class PlatformMotionEventClipTimer final : public MotionEventClipTimerHandle {
 public:
  PlatformMotionEventClipTimer(std::chrono::microseconds delay, std::function<void()> fire) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    // Rounding up keeps the timer from being set short: 1500 microseconds become 2 milliseconds. A
    // delay below zero is raised to zero on the next line.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay);
    timer_.setInterval(std::max<std::chrono::milliseconds>(milliseconds, std::chrono::milliseconds::zero()));
    // Queued, so the owner may destroy this timer from `fire`; a destroyed timer drops the call.
    QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(fire), Qt::QueuedConnection);
    timer_.start();
  }
  void cancel() override { timer_.stop(); }

 private:
  QTimer timer_;
};

}  // namespace

void validateMotionEventClipStopTimeout(std::chrono::microseconds timeout) {
  // Both ends are allowed: exactly 1 millisecond and exactly 30 seconds pass.
  if (timeout < std::chrono::milliseconds(1) || timeout > std::chrono::seconds(30)) {
    throw std::invalid_argument("stopTimeout: must be between 1 millisecond and 30 seconds");
  }
}

MotionEventClipTimerFactory platformMotionEventClipTimerFactory() {
  return
      [](std::chrono::microseconds delay, std::function<void()> fire) -> std::unique_ptr<MotionEventClipTimerHandle> {
        return std::make_unique<PlatformMotionEventClipTimer>(delay, std::move(fire));
      };
}

}  // namespace qf
