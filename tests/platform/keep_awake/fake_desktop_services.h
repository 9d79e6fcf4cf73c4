/*
 * The fakes are QObjects whose properties or slots QtDBus exports, so a test can change a reply by
 * setting a public field between calls. A test starts the bus, checks that it runs, registers a
 * fake on one named connection and hands another to the code under test. Objects are registered
 * before the service name is claimed, so a client that sees the name also finds the objects.
 */
#pragma once
// A private D-Bus bus for tests (the shared private session bus, without a keyring) and tiny stand-ins
// for the desktop services the camera reads: UPower's display device, NetworkManager with its
// active connections, and the ScreenSaver inhibit interface. Services and clients use separate
// connections to the one private bus; nothing touches the user's buses.
#include "support/private_secret_service.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QObject>

#include <map>
#include <memory>
#include <set>

namespace qf::testing {

// An empty address_ stands for "no bus": it stays empty when a tool is missing or the start fails,
// and tests ask isRunning() to decide whether to skip.
class PrivateDesktopBus {
 public:
  PrivateDesktopBus() {
    if (!PrivateSecretService::missingToolReason().isEmpty()) return;
    if (bus_.start(PrivateSecretService::Keyring::absent)) address_ = bus_.busAddress();
  }
  ~PrivateDesktopBus() {
    // Qt keeps named connections in a table for the whole process. Without this a later bus asking
    // for the same name would get the old connection back. The loop runs before bus_ is destroyed,
    // because members go after the destructor's body.
    for (const auto &name : names_) QDBusConnection::disconnectFromBus(name);
  }
  PrivateDesktopBus(const PrivateDesktopBus &) = delete;
  PrivateDesktopBus &operator=(const PrivateDesktopBus &) = delete;

  bool isRunning() const { return !address_.isEmpty(); }
  // A new connection to the private bus.
  QDBusConnection connect(const QString &name) {
    // Asking twice for one name gives the same connection, so a service and its client need
    // different names.
    const QString unique = QStringLiteral("desktop-") + name;
    names_.insert(unique);
    return QDBusConnection::connectToBus(address_, unique);
  }

 private:
  PrivateSecretService bus_;
  QString address_;
  std::set<QString> names_;
};

class FakeUPowerDevice : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower.Device")
  Q_PROPERTY(double Percentage MEMBER percentage)
  Q_PROPERTY(uint State MEMBER state)
  Q_PROPERTY(bool IsPresent MEMBER present)

 public:
  double percentage = 57.0;
  uint state = 2;  // discharging
  bool present = true;

  bool registerOn(QDBusConnection &bus) {
    return bus.registerObject(QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice"), this,
                              QDBusConnection::ExportAllProperties) &&
           bus.registerService(QStringLiteral("org.freedesktop.UPower"));
  }
};

class FakeActiveConnection : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager.Connection.Active")
  Q_PROPERTY(QString Type MEMBER type)
  Q_PROPERTY(uint State MEMBER state)

 public:
  QString type;
  uint state = 2;  // activated
};

class FakeNetworkManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
  Q_PROPERTY(QList<QDBusObjectPath> ActiveConnections READ activeConnections)

 public:
  // Registers the manager and one active connection per type.
  bool registerOn(QDBusConnection &bus, const QStringList &types, uint state = 2) {
    bool ok = bus.registerObject(QStringLiteral("/org/freedesktop/NetworkManager"), this,
                                 QDBusConnection::ExportAllProperties);
    int index = 0;
    for (const auto &type : types) {
      // QtDBus does not own the objects registered with it, so connections_ keeps them alive. The
      // pointers also keep each object's address fixed while the vector grows.
      auto connection = std::make_unique<FakeActiveConnection>();
      connection->type = type;
      connection->state = state;
      // Numbering starts at 1: the types "vpn" and "gsm" get paths ending in /1 and /2, listed in
      // that order.
      const QString path = QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/%1").arg(++index);
      ok = ok && bus.registerObject(path, connection.get(), QDBusConnection::ExportAllProperties);
      paths_.append(QDBusObjectPath(path));
      connections_.push_back(std::move(connection));
    }
    // The name is claimed last, and only if each object was registered.
    return ok && bus.registerService(QStringLiteral("org.freedesktop.NetworkManager"));
  }
  QList<QDBusObjectPath> activeConnections() const { return paths_; }

 private:
  QList<QDBusObjectPath> paths_;
  std::vector<std::unique_ptr<FakeActiveConnection>> connections_;
};

// QDBusContext lets a slot answer its caller with a D-Bus error instead of a normal reply.
class FakeScreenSaver : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

 public:
  // Cookies handed out and not yet given back.
  std::set<uint> inhibitions;
  int inhibitCalls = 0;
  int unInhibitCalls = 0;
  bool refuseRelease = false;

  bool registerOn(QDBusConnection &bus) {
    return bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), this,
                              QDBusConnection::ExportScriptableSlots) &&
           bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
  }

 public slots:
  Q_SCRIPTABLE uint Inhibit(const QString &, const QString &) {
    ++inhibitCalls;
    // The counter is raised before use, so the first cookie is 41 and the next 42.
    inhibitions.insert(++nextCookie_);
    return nextCookie_;
  }
  Q_SCRIPTABLE void UnInhibit(uint cookie) {
    ++unInhibitCalls;
    // A refused call is still counted, and its cookie stays in inhibitions.
    if (refuseRelease) {
      sendErrorReply(QDBusError::AccessDenied, QStringLiteral("refused"));
      return;
    }
    inhibitions.erase(cookie);
  }

 private:
  uint nextCookie_ = 40;
};

}  // namespace qf::testing
