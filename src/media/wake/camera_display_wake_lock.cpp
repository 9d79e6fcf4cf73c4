/*
 * Guards the inhibitor's asynchronous calls with one flag that changes only after the awaited call
 * succeeds, so after a throw the next call asks the inhibitor again instead of returning early.
 */
#include "media/wake/camera_display_wake_lock.h"

namespace qf {

PlatformCameraDisplayWakeLock::PlatformCameraDisplayWakeLock(std::unique_ptr<ScreenSaverInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)) {}

QCoro::Task<> PlatformCameraDisplayWakeLock::enable() {
  if (enabled_) co_return;
  auto inhibitor = inhibitor_;
  auto asking = inhibitor->keepAwake();
  co_await std::move(asking);
  enabled_ = true;
}

QCoro::Task<> PlatformCameraDisplayWakeLock::disable() {
  if (!enabled_) co_return;
  auto inhibitor = inhibitor_;
  auto releasing = inhibitor->release();
  co_await std::move(releasing);
  enabled_ = false;
}

}  // namespace qf
