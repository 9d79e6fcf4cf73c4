/*
 * Joins the Linux battery and network readers to the platform-neutral health probe. Each reader
 * coroutine awaits one reading and translates its platform enum into the camera one, and the
 * factory binds these coroutines into the three callbacks that `PluginCameraHealthProbe` takes.
 * Both battery callbacks share a single battery reader. Errors are not handled here: an exception
 * from a reading passes through to the probe.
 */
#include "media/health/linux_camera_health_probe.h"

#include "platform/connectivity/network_manager_link_reader.h"
#include "platform/power/upower_battery_reader.h"

namespace qf {

namespace {

CameraBatteryChargeState chargeStateOf(BatteryChargeState state) {
  switch (state) {
    case BatteryChargeState::full: return CameraBatteryChargeState::full;
    case BatteryChargeState::charging: return CameraBatteryChargeState::charging;
    case BatteryChargeState::connectedNotCharging: return CameraBatteryChargeState::connectedNotCharging;
    case BatteryChargeState::discharging: return CameraBatteryChargeState::discharging;
    case BatteryChargeState::undetermined: break;
  }
  return CameraBatteryChargeState::undetermined;
}

// Never yields `CameraLinkKind::none`, since the source enum has no such case here; having no link
// shows as an empty list from `readLinks`.
CameraLinkKind linkKindOf(NetworkLinkKind kind) {
  switch (kind) {
    case NetworkLinkKind::ethernet: return CameraLinkKind::ethernet;
    case NetworkLinkKind::wifi: return CameraLinkKind::wifi;
    case NetworkLinkKind::mobile: return CameraLinkKind::mobile;
    case NetworkLinkKind::bluetooth: return CameraLinkKind::bluetooth;
    case NetworkLinkKind::vpn: return CameraLinkKind::vpn;
    case NetworkLinkKind::satellite: return CameraLinkKind::satellite;
    case NetworkLinkKind::other: break;
  }
  return CameraLinkKind::other;
}

// The reader is taken by value so that the coroutine frame owns a share of it. A reading that
// outlasts the probe's time bound, or the probe itself, therefore still has a live reader.
QCoro::Task<int> readBatteryLevel(std::shared_ptr<UPowerBatteryReader> reader) {
  auto reading = reader->batteryLevel();
  const int level = co_await std::move(reading);
  co_return level;
}

QCoro::Task<CameraBatteryChargeState> readBatteryState(std::shared_ptr<UPowerBatteryReader> reader) {
  auto reading = reader->batteryState();
  const BatteryChargeState state = co_await std::move(reading);
  co_return chargeStateOf(state);
}

// Keeps the order and any duplicates of the active links: wifi, vpn, wifi comes out as the same
// three entries.
QCoro::Task<std::vector<CameraLinkKind>> readLinks(std::shared_ptr<NetworkManagerLinkReader> reader) {
  auto reading = reader->activeLinkKinds();
  const std::vector<NetworkLinkKind> kinds = co_await std::move(reading);
  std::vector<CameraLinkKind> links;
  for (NetworkLinkKind kind : kinds) links.push_back(linkKindOf(kind));
  co_return links;
}

}  // namespace

std::unique_ptr<CameraHealthProbe> createLinuxCameraHealthProbe(QDBusConnection systemBus) {
  auto battery = std::make_shared<UPowerBatteryReader>(systemBus);
  auto network = std::make_shared<NetworkManagerLinkReader>(systemBus);
  return std::make_unique<PluginCameraHealthProbe>([battery]() { return readBatteryLevel(battery); },
                                                   [battery]() { return readBatteryState(battery); },
                                                   [network]() { return readLinks(network); });
}

}  // namespace qf
