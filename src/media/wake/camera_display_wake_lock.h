#pragma once
// Keeps the display awake while Camera Mode is active, through the desktop's screen saver
// inhibition. enable() and disable() are idempotent; a platform failure propagates and leaves the
// flag as it was (the station retries a failed release). UI thread only.
#include "platform/keep_awake/screen_saver_inhibitor.h"

#include <QCoroTask>

#include <memory>

namespace qf {

class CameraDisplayWakeLock {
 public:
  virtual ~CameraDisplayWakeLock() = default;
  virtual QCoro::Task<> enable() = 0;
  virtual QCoro::Task<> disable() = 0;
};

class PlatformCameraDisplayWakeLock : public CameraDisplayWakeLock {
 public:
  explicit PlatformCameraDisplayWakeLock(
      std::unique_ptr<ScreenSaverInhibitor> inhibitor = std::make_unique<ScreenSaverInhibitor>());

  QCoro::Task<> enable() override;
  QCoro::Task<> disable() override;
  bool isEnabled() const { return enabled_; }

 private:
  std::shared_ptr<ScreenSaverInhibitor> inhibitor_;
  bool enabled_ = false;
};

}  // namespace qf
