#pragma once
// Keeps the display awake through the freedesktop ScreenSaver inhibit interface on the session
// bus. One inhibition at most: keepAwake() takes it, release() gives it back; each call is bounded.
// The inhibition is also released when this object is destroyed (a call not waited for), and the
// desktop drops it anyway when our bus connection ends. UI thread only.
#include <QDBusConnection>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qf {

class KeepAwakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ScreenSaverInhibitor {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{2000};

  explicit ScreenSaverInhibitor(QDBusConnection bus = QDBusConnection::sessionBus());
  ~ScreenSaverInhibitor();
  ScreenSaverInhibitor(const ScreenSaverInhibitor &) = delete;
  ScreenSaverInhibitor &operator=(const ScreenSaverInhibitor &) = delete;

  // Takes the inhibition (nothing when already held); fails when the service refuses or is absent.
  QCoro::Task<> keepAwake();
  // Gives it back (nothing when not held); fails when the service refuses, keeping it held.
  QCoro::Task<> release();
  bool isHeld() const { return cookie_.has_value(); }

 private:
  QDBusConnection bus_;
  std::optional<uint> cookie_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qf
