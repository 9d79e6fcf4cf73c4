/*
 * Reads NetworkManager's list of active connections, then asks for the properties of each one in
 * turn and maps its type name to a link kind. Both steps use the same GetAll call and the same
 * reply check, and any unexpected reply ends the whole read with NetworkLinkReadError, so a caller
 * never gets a partial list.
 */
#include "platform/connectivity/network_manager_link_reader.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <QCoroDBus>

namespace qf {

namespace {

const char *const kService = "org.freedesktop.NetworkManager";
constexpr uint kActivated = 2;

[[noreturn]] void failLinkRead() { throw NetworkLinkReadError("NetworkManager did not answer as expected."); }

QDBusMessage propertiesCall(const QString &path, const QString &interface) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kService), path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
  call << interface;
  return call;
}

QVariantMap propertiesOf(const QDBusMessage &reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) failLinkRead();
  const QVariant first = reply.arguments().constFirst();
  // QtDBus hands over the a{sv} map still marshalled, as a QDBusArgument that has to be streamed
  // out.
  if (!first.canConvert<QDBusArgument>()) failLinkRead();
  QVariantMap properties;
  first.value<QDBusArgument>() >> properties;
  return properties;
}

}  // namespace

NetworkLinkKind networkLinkKindOfConnectionType(const QString &type) {
  if (type == QLatin1String("802-3-ethernet") || type == QLatin1String("pppoe")) return NetworkLinkKind::ethernet;
  if (type == QLatin1String("802-11-wireless")) return NetworkLinkKind::wifi;
  if (type == QLatin1String("gsm") || type == QLatin1String("cdma")) return NetworkLinkKind::mobile;
  if (type == QLatin1String("bluetooth")) return NetworkLinkKind::bluetooth;
  if (type == QLatin1String("vpn") || type == QLatin1String("wireguard")) return NetworkLinkKind::vpn;
  // Names not listed above, such as "bridge", count as other.
  return NetworkLinkKind::other;
}

NetworkManagerLinkReader::NetworkManagerLinkReader(QDBusConnection bus) : bus_(std::move(bus)) {}

QCoro::Task<std::vector<NetworkLinkKind>> NetworkManagerLinkReader::activeLinkKinds() {
  // A copy: the loop below must not reach back into this object after a suspension.
  QDBusConnection bus = bus_;
  if (!bus.isConnected()) throw NetworkLinkReadError("The system bus is unavailable.");
  auto managerCall =
      bus.asyncCall(propertiesCall(QStringLiteral("/org/freedesktop/NetworkManager"), QString::fromLatin1(kService)),
                    static_cast<int>(kCallTimeout.count()));
  const QDBusMessage managerReply = co_await managerCall;
  const QVariantMap manager = propertiesOf(managerReply);
  const QVariant activeConnections = manager.value(QStringLiteral("ActiveConnections"));
  // The array of object paths stays marshalled inside the map. A missing property is an invalid
  // QVariant, which fails here as well.
  if (!activeConnections.canConvert<QDBusArgument>()) failLinkRead();
  QList<QDBusObjectPath> paths;
  activeConnections.value<QDBusArgument>() >> paths;
  // A longer list is cut without an error: of 40 paths the first 32 are read.
  if (paths.size() > kMaximumConnections) paths = paths.mid(0, kMaximumConnections);

  std::vector<NetworkLinkKind> kinds;
  for (const QDBusObjectPath &path : paths) {
    auto connectionCall =
        bus.asyncCall(propertiesCall(path.path(), QStringLiteral("org.freedesktop.NetworkManager.Connection.Active")),
                      static_cast<int>(kCallTimeout.count()));
    // The calls run one after another, so the longest wait is 33 calls of 2 seconds, 66 seconds in
    // all.
    const QDBusMessage connectionReply = co_await connectionCall;
    const QVariantMap connection = propertiesOf(connectionReply);
    const QVariant type = connection.value(QStringLiteral("Type"));
    const QVariant state = connection.value(QStringLiteral("State"));
    // Checked strictly because toUInt() on a missing state would give 0, and the connection would
    // silently be skipped as inactive.
    if (type.typeId() != QMetaType::QString || state.typeId() != QMetaType::UInt) failLinkRead();
    // Connections still coming up or going down are left out; two of the same kind give two
    // entries.
    if (state.toUInt() == kActivated) kinds.push_back(networkLinkKindOfConnectionType(type.toString()));
  }
  co_return kinds;
}

}  // namespace qf
