/*
 * Checks how camera health is represented and how it is read. The first tests pin the snapshot's
 * exact wire text, its accepted ranges and the choice of one transport from several links. The
 * probe tests then feed a plugin probe with coroutine readers that give bad values, throw or
 * answer too late, and expect the affected part to degrade instead of the whole read failing. The
 * last test reads through real D-Bus connections to fake services, which have to be registered
 * before the read.
 */
#include "media/health/camera_health.h"
#include "media/health/linux_camera_health_probe.h"

#include "platform/keep_awake/fake_desktop_services.h"
#include "support/test_helpers.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(CameraHealthSnapshotTest, WireObjectPrintedFormAndWireValues) {
  const CameraHealthSnapshot snapshot(std::nullopt, CameraPowerState::charging, CameraNetworkTransport::wifi);
  // The comparison is with the exact text, so key order counts, and an unknown battery level is
  // written as null instead of being left out.
  EXPECT_EQ(snapshot.toWireObject().dump(),
            R"({"version":1,"batteryPercentage":null,"powerState":"charging","networkTransport":"wifi"})");
  EXPECT_EQ(
      CameraHealthSnapshot(42, CameraPowerState::battery, CameraNetworkTransport::ethernet).toString(),
      QStringLiteral("CameraHealthSnapshot(batteryPercentage: 42, powerState: battery, networkTransport: ethernet)"));
  EXPECT_THROW(CameraHealthSnapshot(101, CameraPowerState::full, CameraNetworkTransport::other), std::invalid_argument);
  EXPECT_THROW(CameraHealthSnapshot(-1, CameraPowerState::full, CameraNetworkTransport::other), std::invalid_argument);
  EXPECT_EQ(cameraNetworkTransportFromWire(Json("wifi")), CameraNetworkTransport::wifi);
  EXPECT_EQ(cameraNetworkTransportFromWire(Json("WiFi")), CameraNetworkTransport::unknown);
  EXPECT_EQ(cameraNetworkTransportFromWire(Json(3)), CameraNetworkTransport::unknown);
  EXPECT_EQ(cameraPowerStateFromWire(Json("external")), CameraPowerState::external);
  EXPECT_EQ(cameraPowerStateFromWire(Json(nullptr)), CameraPowerState::unknown);
  // An observation needs a time after the epoch in UTC: 0 ms is refused, and so is 5 ms given as
  // local time, while 5 ms in UTC passes.
  EXPECT_THROW(CameraHealthObservation(snapshot, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)), std::invalid_argument);
  EXPECT_THROW(CameraHealthObservation(snapshot, QDateTime::fromMSecsSinceEpoch(5, Qt::LocalTime)),
               std::invalid_argument);
  EXPECT_NO_THROW(CameraHealthObservation(snapshot, QDateTime::fromMSecsSinceEpoch(5, Qt::UTC)));
}

TEST(CameraHealthSnapshotTest, TransportPrefersWiredThenWirelessThenMobile) {
  using K = CameraLinkKind;
  struct Case {
    std::optional<std::vector<K>> links;
    CameraNetworkTransport transport;
  };
  // Priority decides, not list position: ethernet wins although wifi is listed first. A VPN counts
  // only when nothing better is present.
  const std::vector<Case> cases{
      {std::vector{K::wifi, K::ethernet}, CameraNetworkTransport::ethernet},
      {std::vector{K::vpn, K::wifi}, CameraNetworkTransport::wifi},
      {std::vector{K::vpn}, CameraNetworkTransport::other},
      {std::vector{K::mobile, K::bluetooth}, CameraNetworkTransport::cellular},
      {std::vector{K::none}, CameraNetworkTransport::unknown},
      {std::vector<K>{}, CameraNetworkTransport::unknown},
      {std::nullopt, CameraNetworkTransport::unknown},
  };
  for (const auto &entry : cases) EXPECT_EQ(cameraNetworkTransportOf(entry.links), entry.transport);
}

QCoro::Task<int> levelOf(int level) { co_return level; }
// Sleeps 10 s against the probes' 200 ms limit. The 50 it would return is a valid level, so a
// missing battery value can only come from the limit.
QCoro::Task<int> neverAnswers() {
  auto longWait = QCoro::sleepFor(10s);
  co_await std::move(longWait);
  co_return 50;
}
// With no co_return this is an ordinary function, so it throws at the call itself, before any task
// exists to await.
QCoro::Task<CameraBatteryChargeState> failingState() { throw std::runtime_error("no battery service"); }
QCoro::Task<std::vector<CameraLinkKind>> wifiOnly() { co_return std::vector{CameraLinkKind::wifi}; }

TEST(PluginCameraHealthProbeTest, DegradesForFailedOrLateReadersAndNeverFails) {
  // A level of 101 would make the snapshot constructor throw, so the probe has to turn it into "no
  // value" and still report wifi.
  PluginCameraHealthProbe outOfRange([] { return levelOf(101); }, failingState, wifiOnly, 200ms);
  const auto snapshot = waitForTask(outOfRange.read());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->batteryPercentage(), std::nullopt);
  EXPECT_EQ(snapshot->powerState(), CameraPowerState::unknown);
  EXPECT_EQ(snapshot->networkTransport(), CameraNetworkTransport::wifi);

  PluginCameraHealthProbe late(
      neverAnswers, failingState, [] { return wifiOnly(); }, 200ms);
  const auto lateSnapshot = waitForTask(late.read());
  ASSERT_TRUE(lateSnapshot);
  EXPECT_EQ(lateSnapshot->batteryPercentage(), std::nullopt);

  auto failingLinks = []() -> QCoro::Task<std::vector<CameraLinkKind>> { throw std::runtime_error("down"); };
  // With no reader giving a usable value, the result is no snapshot at all, not a snapshot full of
  // unknowns.
  PluginCameraHealthProbe nothing(neverAnswers, failingState, failingLinks, 200ms);
  EXPECT_EQ(waitForTask(nothing.read()), std::nullopt);
}

TEST(LinuxCameraHealthProbeTest, ReadsUPowerAndNetworkManagerOverTheBus) {
  testing::PrivateDesktopBus bus;
  if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  // Neither service on the bus: no snapshot at all.
  EXPECT_EQ(waitForTask(createLinuxCameraHealthProbe(bus.connect(QStringLiteral("empty")))->read()), std::nullopt);

  testing::FakeUPowerDevice device;
  testing::FakeNetworkManager manager;
  QDBusConnection service = bus.connect(QStringLiteral("services"));
  ASSERT_TRUE(device.registerOn(service));
  ASSERT_TRUE(manager.registerOn(service, {"802-11-wireless", "802-3-ethernet"}));
  device.percentage = 80.0;
  device.state = 1;
  // The probe is a temporary that lives to the end of this full expression, so the wait has to
  // stay inside it.
  const auto snapshot = waitForTask(createLinuxCameraHealthProbe(bus.connect(QStringLiteral("client")))->read());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, CameraHealthSnapshot(80, CameraPowerState::charging, CameraNetworkTransport::ethernet));
}

}  // namespace
}  // namespace qf
