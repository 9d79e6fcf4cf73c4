#pragma once
// The machine's battery as UPower reports it on the system bus (its display device). Each read is
// one bounded D-Bus call; a missing service, a missing battery or a malformed answer fails the
// read (the caller then has no reading: nothing is guessed). UI thread only.
#include <QDBusConnection>

#include <QCoroTask>

#include <chrono>
#include <stdexcept>

namespace qf {

enum class BatteryChargeState { full, charging, connectedNotCharging, discharging, undetermined };

class BatteryReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UPowerBatteryReader {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{2000};

  explicit UPowerBatteryReader(QDBusConnection bus = QDBusConnection::systemBus());

  // The charge level in percent, rounded to a whole number; fails without a present battery.
  QCoro::Task<int> batteryLevel();
  // The charging state; undetermined when UPower knows none (or no battery is present).
  QCoro::Task<BatteryChargeState> batteryState();

 private:
  QCoro::Task<QVariantMap> displayDeviceProperties();

  QDBusConnection bus_;
};

}  // namespace qf
