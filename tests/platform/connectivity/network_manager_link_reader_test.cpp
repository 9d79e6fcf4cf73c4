/*
 * Checks a link reader against a fake NetworkManager on a private bus. Reader and fake sit on
 * separate connections, so each answer crosses the bus. The first test covers an absent service
 * and the mapping of connection types, the second a connection that is listed but not active.
 */
#include "platform/connectivity/network_manager_link_reader.h"

#include "platform/keep_awake/fake_desktop_services.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(NetworkManagerLinkReaderTest, ReadsTheKindsOfActivatedConnections) {
  testing::PrivateDesktopBus bus;
  if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  NetworkManagerLinkReader reader(bus.connect(QStringLiteral("client")));
  // Nothing owns the NetworkManager name yet, so the read must throw instead of returning an empty
  // list. The same reader has to succeed once the fake is registered.
  EXPECT_THROW(waitForTask(reader.activeLinkKinds()), NetworkLinkReadError);

  testing::FakeNetworkManager manager;
  QDBusConnection service = bus.connect(QStringLiteral("nm"));
  ASSERT_TRUE(manager.registerOn(service, {"802-11-wireless", "802-3-ethernet", "vpn", "gsm", "tun"}));
  EXPECT_EQ(waitForTask(reader.activeLinkKinds()),
            (std::vector<NetworkLinkKind>{NetworkLinkKind::wifi, NetworkLinkKind::ethernet, NetworkLinkKind::vpn,
                                          NetworkLinkKind::mobile, NetworkLinkKind::other}));
}

TEST(NetworkManagerLinkReaderTest, SkipsConnectionsNotYetActivated) {
  testing::PrivateDesktopBus bus;
  if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  testing::FakeNetworkManager manager;
  QDBusConnection service = bus.connect(QStringLiteral("nm"));
  // State 1 replaces the fake's default of 2, so the connection is listed and has to be filtered
  // out by its state.
  ASSERT_TRUE(manager.registerOn(service, {"802-11-wireless"}, 1));
  NetworkManagerLinkReader reader(bus.connect(QStringLiteral("client")));
  EXPECT_TRUE(waitForTask(reader.activeLinkKinds()).empty());
}

}  // namespace
}  // namespace qf
