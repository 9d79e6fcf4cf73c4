#pragma once
// The kinds of the machine's active network links as NetworkManager reports them on the system
// bus. Bounded: each D-Bus call has a time-out and at most kMaximumConnections active connections
// are read. A missing service or a malformed answer fails the read. UI thread only.
#include <QDBusConnection>

#include <QCoroTask>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace qf {

enum class NetworkLinkKind { ethernet, wifi, mobile, bluetooth, vpn, satellite, other };

class NetworkLinkReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NetworkManagerLinkReader {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{2000};
  static constexpr int kMaximumConnections = 32;

  explicit NetworkManagerLinkReader(QDBusConnection bus = QDBusConnection::systemBus());

  // The kind of every activated connection, in NetworkManager's order; empty when none is active.
  QCoro::Task<std::vector<NetworkLinkKind>> activeLinkKinds();

 private:
  QDBusConnection bus_;
};

// NetworkManager's connection type name ("802-3-ethernet", "802-11-wireless", "gsm", ...).
NetworkLinkKind networkLinkKindOfConnectionType(const QString &type);

}  // namespace qf
