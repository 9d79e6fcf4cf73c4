#include "media/health/camera_health.h"

#include "core/async/shared_operation.h"

#include <algorithm>
#include <stdexcept>

namespace qf {

namespace {

template <typename T>
struct ProbeResult {
  bool succeeded = false;
  std::optional<T> value;
};

// One reader, bounded without being cancelled: a late answer is ignored.
template <typename T>
QCoro::Task<ProbeResult<T>> boundedReading(std::function<QCoro::Task<T>()> reader, std::chrono::milliseconds bound) {
  ProbeResult<T> result;
  if (!reader) co_return result;
  SharedOperation<T> reading;
  try {
    reading = SharedOperation<T>::start([reader]() { return reader(); });
  } catch (...) {
    co_return result;
  }
  auto waited = settledWithin(reading, bound);
  const bool late = co_await std::move(waited);
  if (late || !reading.succeeded()) co_return result;
  try {
    auto value = reading.result();
    result.value = co_await std::move(value);
    result.succeeded = true;
  } catch (...) {
    result.succeeded = false;
  }
  co_return result;
}

}  // namespace

const char *cameraPowerStateWire(CameraPowerState state) {
  switch (state) {
    case CameraPowerState::battery: return "battery";
    case CameraPowerState::charging: return "charging";
    case CameraPowerState::full: return "full";
    case CameraPowerState::external: return "external";
    case CameraPowerState::unknown: break;
  }
  return "unknown";
}

const char *cameraNetworkTransportWire(CameraNetworkTransport transport) {
  switch (transport) {
    case CameraNetworkTransport::wifi: return "wifi";
    case CameraNetworkTransport::cellular: return "cellular";
    case CameraNetworkTransport::ethernet: return "ethernet";
    case CameraNetworkTransport::other: return "other";
    case CameraNetworkTransport::unknown: break;
  }
  return "unknown";
}

CameraPowerState cameraPowerStateFromWire(const Json &value) {
  if (!value.is_string()) return CameraPowerState::unknown;
  const std::string text = value.get<std::string>();
  for (auto state : {CameraPowerState::battery, CameraPowerState::charging, CameraPowerState::full,
                     CameraPowerState::external, CameraPowerState::unknown}) {
    if (text == cameraPowerStateWire(state)) return state;
  }
  return CameraPowerState::unknown;
}

CameraNetworkTransport cameraNetworkTransportFromWire(const Json &value) {
  if (!value.is_string()) return CameraNetworkTransport::unknown;
  const std::string text = value.get<std::string>();
  for (auto transport :
       {CameraNetworkTransport::wifi, CameraNetworkTransport::cellular, CameraNetworkTransport::ethernet,
        CameraNetworkTransport::other, CameraNetworkTransport::unknown}) {
    if (text == cameraNetworkTransportWire(transport)) return transport;
  }
  return CameraNetworkTransport::unknown;
}

CameraHealthSnapshot::CameraHealthSnapshot(std::optional<int> batteryPercentage, CameraPowerState powerState,
                                           CameraNetworkTransport networkTransport)
    : batteryPercentage_(batteryPercentage), powerState_(powerState), networkTransport_(networkTransport) {
  if (batteryPercentage_ && (*batteryPercentage_ < 0 || *batteryPercentage_ > 100)) {
    throw std::invalid_argument("batteryPercentage: must be null or between zero and 100");
  }
}

Json CameraHealthSnapshot::toWireObject() const {
  Json wire = Json::object();
  wire["version"] = 1;
  wire["batteryPercentage"] = batteryPercentage_ ? Json(*batteryPercentage_) : Json(nullptr);
  wire["powerState"] = cameraPowerStateWire(powerState_);
  wire["networkTransport"] = cameraNetworkTransportWire(networkTransport_);
  return wire;
}

QString CameraHealthSnapshot::toString() const {
  return QStringLiteral("CameraHealthSnapshot(batteryPercentage: ") +
         (batteryPercentage_ ? QString::number(*batteryPercentage_) : QStringLiteral("null")) +
         QStringLiteral(", powerState: ") + QString::fromLatin1(cameraPowerStateWire(powerState_)) +
         QStringLiteral(", networkTransport: ") + QString::fromLatin1(cameraNetworkTransportWire(networkTransport_)) +
         QStringLiteral(")");
}

CameraHealthObservation::CameraHealthObservation(CameraHealthSnapshot snapshot, QDateTime observedAtUtc)
    : snapshot_(std::move(snapshot)), observedAtUtc_(std::move(observedAtUtc)) {
  if (!observedAtUtc_.isValid() || observedAtUtc_.timeSpec() != Qt::UTC || observedAtUtc_.toMSecsSinceEpoch() <= 0) {
    throw std::invalid_argument("observedAtUtc: must be a positive UTC timestamp");
  }
}

QString CameraHealthObservation::toString() const {
  return QStringLiteral("CameraHealthObservation(snapshot: ") + snapshot_.toString() +
         QStringLiteral(", observedAtUtc: ") + observedAtUtc_.toString(Qt::ISODateWithMs) + QStringLiteral(")");
}

CameraPowerState cameraPowerStateOf(const std::optional<CameraBatteryChargeState> &state) {
  if (!state) return CameraPowerState::unknown;
  switch (*state) {
    case CameraBatteryChargeState::discharging: return CameraPowerState::battery;
    case CameraBatteryChargeState::charging: return CameraPowerState::charging;
    case CameraBatteryChargeState::full: return CameraPowerState::full;
    case CameraBatteryChargeState::connectedNotCharging: return CameraPowerState::external;
    case CameraBatteryChargeState::undetermined: break;
  }
  return CameraPowerState::unknown;
}

CameraNetworkTransport cameraNetworkTransportOf(const std::optional<std::vector<CameraLinkKind>> &links) {
  if (!links) return CameraNetworkTransport::unknown;
  auto has = [&links](CameraLinkKind kind) { return std::find(links->begin(), links->end(), kind) != links->end(); };
  if (has(CameraLinkKind::ethernet)) return CameraNetworkTransport::ethernet;
  if (has(CameraLinkKind::wifi)) return CameraNetworkTransport::wifi;
  if (has(CameraLinkKind::mobile)) return CameraNetworkTransport::cellular;
  if (has(CameraLinkKind::bluetooth) || has(CameraLinkKind::vpn) || has(CameraLinkKind::satellite) ||
      has(CameraLinkKind::other)) {
    return CameraNetworkTransport::other;
  }
  return CameraNetworkTransport::unknown;
}

PluginCameraHealthProbe::PluginCameraHealthProbe(BatteryLevelReader batteryLevel, BatteryStateReader batteryState,
                                                 ConnectivityReader connectivity, std::chrono::milliseconds bound)
    : batteryLevel_(std::move(batteryLevel)),
      batteryState_(std::move(batteryState)),
      connectivity_(std::move(connectivity)),
      bound_(bound) {}

QCoro::Task<std::optional<CameraHealthSnapshot>> PluginCameraHealthProbe::read() {
  // All three start before any is awaited, so they run at once.
  auto level = boundedReading<int>(batteryLevel_, bound_);
  auto state = boundedReading<CameraBatteryChargeState>(batteryState_, bound_);
  auto links = boundedReading<std::vector<CameraLinkKind>>(connectivity_, bound_);
  const ProbeResult<int> levelResult = co_await std::move(level);
  const ProbeResult<CameraBatteryChargeState> stateResult = co_await std::move(state);
  const ProbeResult<std::vector<CameraLinkKind>> linksResult = co_await std::move(links);
  if (!levelResult.succeeded && !stateResult.succeeded && !linksResult.succeeded) co_return std::nullopt;
  std::optional<int> percentage;
  if (levelResult.succeeded && levelResult.value && *levelResult.value >= 0 && *levelResult.value <= 100) {
    percentage = levelResult.value;
  }
  co_return CameraHealthSnapshot(percentage, cameraPowerStateOf(stateResult.value),
                                 cameraNetworkTransportOf(linksResult.value));
}

}  // namespace qf
