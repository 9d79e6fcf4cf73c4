#pragma once
// A camera's small health snapshot (battery level, power source, network transport), its wire
// object, and the probe that reads it from the platform. The probe starts its three readers at
// once, bounds each by 2 s without cancelling it, and never fails: a reader that fails or is late
// only degrades the snapshot, and with no reader answering there is no snapshot. UI thread only.
#include "core/strict_json.h"
#include "domain/camera/camera_health.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace qf {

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
