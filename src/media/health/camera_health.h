#pragma once
// A camera's small health snapshot (battery level, power source, network transport), its wire
// object, and the probe that reads it from the platform. The probe starts its three readers at
// once, bounds each by 2 s without cancelling it, and never fails: a reader that fails or is late
// only degrades the snapshot, and with no reader answering there is no snapshot. UI thread only.
#include "core/strict_json.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace qf {

enum class CameraPowerState { battery, charging, full, external, unknown };
enum class CameraNetworkTransport { wifi, cellular, ethernet, other, unknown };

const char *cameraPowerStateWire(CameraPowerState state);
const char *cameraNetworkTransportWire(CameraNetworkTransport transport);
// Exact comparison with the wire values; anything else, text or not, is unknown.
CameraPowerState cameraPowerStateFromWire(const Json &value);
CameraNetworkTransport cameraNetworkTransportFromWire(const Json &value);

class CameraHealthSnapshot {
 public:
  // A percentage outside 0..100 throws std::invalid_argument "batteryPercentage: must be null or
  // between zero and 100".
  CameraHealthSnapshot(std::optional<int> batteryPercentage, CameraPowerState powerState,
                       CameraNetworkTransport networkTransport);

  const std::optional<int> &batteryPercentage() const { return batteryPercentage_; }
  CameraPowerState powerState() const { return powerState_; }
  CameraNetworkTransport networkTransport() const { return networkTransport_; }

  // {"version": 1, "batteryPercentage": n or null, "powerState": ..., "networkTransport": ...}
  Json toWireObject() const;
  QString toString() const;
  bool operator==(const CameraHealthSnapshot &) const = default;

 private:
  std::optional<int> batteryPercentage_;
  CameraPowerState powerState_;
  CameraNetworkTransport networkTransport_;
};

class CameraHealthObservation {
 public:
  // The time must be UTC and after the epoch, else std::invalid_argument "observedAtUtc: must be
  // a positive UTC timestamp".
  CameraHealthObservation(CameraHealthSnapshot snapshot, QDateTime observedAtUtc);
  const CameraHealthSnapshot &snapshot() const { return snapshot_; }
  const QDateTime &observedAtUtc() const { return observedAtUtc_; }
  QString toString() const;
  bool operator==(const CameraHealthObservation &) const = default;

 private:
  CameraHealthSnapshot snapshot_;
  QDateTime observedAtUtc_;
};

class CameraHealthProbe {
 public:
  virtual ~CameraHealthProbe() = default;
  virtual QCoro::Task<std::optional<CameraHealthSnapshot>> read() = 0;
};

enum class CameraBatteryChargeState { full, charging, connectedNotCharging, discharging, undetermined };
enum class CameraLinkKind { ethernet, wifi, mobile, bluetooth, vpn, satellite, other, none };

class PluginCameraHealthProbe : public CameraHealthProbe {
 public:
  static constexpr std::chrono::milliseconds kReaderBound{2000};

  using BatteryLevelReader = std::function<QCoro::Task<int>()>;
  using BatteryStateReader = std::function<QCoro::Task<CameraBatteryChargeState>()>;
  using ConnectivityReader = std::function<QCoro::Task<std::vector<CameraLinkKind>>()>;

  PluginCameraHealthProbe(BatteryLevelReader batteryLevel, BatteryStateReader batteryState,
                          ConnectivityReader connectivity, std::chrono::milliseconds bound = kReaderBound);

  QCoro::Task<std::optional<CameraHealthSnapshot>> read() override;

 private:
  BatteryLevelReader batteryLevel_;
  BatteryStateReader batteryState_;
  ConnectivityReader connectivity_;
  std::chrono::milliseconds bound_;
};

// The power state and transport the probe derives from its readers' answers (none: failed).
CameraPowerState cameraPowerStateOf(const std::optional<CameraBatteryChargeState> &state);
CameraNetworkTransport cameraNetworkTransportOf(const std::optional<std::vector<CameraLinkKind>> &links);

}  // namespace qf
