/*
 * Reads battery level, charge state and network links through three caller-supplied readers and
 * folds them into one snapshot. Each reader runs through the same time-bounded wrapper, which
 * turns an absent, failing or late reader into an unsuccessful result, so one bad source does not
 * spoil the others. Two mapping functions then reduce the raw values to coarser states, with
 * unknown where a value is missing.
 */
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
    // Should starting throw, the reading counts as unsuccessful instead of failing the whole
    // probe.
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

CameraPowerState cameraPowerStateOf(const std::optional<CameraBatteryChargeState> &state) {
  if (!state) return CameraPowerState::unknown;
  switch (*state) {
    case CameraBatteryChargeState::discharging: return CameraPowerState::battery;
    case CameraBatteryChargeState::charging: return CameraPowerState::charging;
    case CameraBatteryChargeState::full: return CameraPowerState::full;
    case CameraBatteryChargeState::connectedNotCharging: return CameraPowerState::external;
    // Leaves the switch to share the final unknown with a missing reading.
    case CameraBatteryChargeState::undetermined: break;
  }
  return CameraPowerState::unknown;
}

CameraNetworkTransport cameraNetworkTransportOf(const std::optional<std::vector<CameraLinkKind>> &links) {
  if (!links) return CameraNetworkTransport::unknown;
  auto has = [&links](CameraLinkKind kind) { return std::find(links->begin(), links->end(), kind) != links->end(); };
  // The order of these tests sets the precedence, not the order of the list: {vpn, wifi} gives
  // wifi and {mobile, ethernet} gives ethernet. An empty list matches nothing and ends as unknown.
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
  // The bounds run side by side, so with 2 s each, three silent readers cost about 2 s in all, not
  // 6. No member is used from here on.
  const ProbeResult<int> levelResult = co_await std::move(level);
  const ProbeResult<CameraBatteryChargeState> stateResult = co_await std::move(state);
  const ProbeResult<std::vector<CameraLinkKind>> linksResult = co_await std::move(links);
  // One successful reading is enough for a snapshot; the failed ones show up in it as an empty
  // percentage or as unknown.
  if (!levelResult.succeeded && !stateResult.succeeded && !linksResult.succeeded) co_return std::nullopt;
  std::optional<int> percentage;
  // A level outside 0 to 100, such as -1, is dropped, yet its reading still counted as a success
  // above, so a snapshot without a percentage follows.
  if (levelResult.succeeded && levelResult.value && *levelResult.value >= 0 && *levelResult.value <= 100) {
    percentage = levelResult.value;
  }
  co_return CameraHealthSnapshot(percentage, cameraPowerStateOf(stateResult.value),
                                 cameraNetworkTransportOf(linksResult.value));
}

}  // namespace qf
