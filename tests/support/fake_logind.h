/*
 * Puts one object on a bus chosen by the test under logind's name and path, and sends signals over
 * that same bus. registerOn() comes first, as it stores the connection the signal methods use.
 * Session queries are answered with the fixed path that session signals are sent from.
 */
#pragma once
// A stand-in for logind on a private bus: it answers this process's session and sends the screen
// lock and sleep signals the application listens for. Test-only.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>

namespace qf::testing {

class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  static constexpr const char *kSessionPath = "/org/freedesktop/login1/session/quillfence_test";

  bool registerOn(QDBusConnection &bus) {
    bus_ = bus;
    // The object goes up before the name is claimed, so a client that sees the name can already
    // call it.
    return bus.registerObject(QStringLiteral("/org/freedesktop/login1"), this,
                              QDBusConnection::ExportScriptableSlots) &&
           bus.registerService(QStringLiteral("org.freedesktop.login1"));
  }

  void prepareForSleep(bool sleeping) {
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    bus_.send(signal);
  }

  void sessionSignal(const QString &name) {
    bus_.send(QDBusMessage::createSignal(QString::fromLatin1(kSessionPath),
                                         QStringLiteral("org.freedesktop.login1.Session"), name));
  }

  int sessionQueries = 0;

 public slots:
  // The process id is ignored: each caller gets the same path.
  Q_SCRIPTABLE QDBusObjectPath GetSessionByPID(uint) {
    ++sessionQueries;
    return QDBusObjectPath(QString::fromLatin1(kSessionPath));
  }

 private:
  // QDBusConnection has no default constructor, so this names a connection that is not open until
  // registerOn() replaces it.
  QDBusConnection bus_{QStringLiteral("quillfence-fake-logind-unset")};
};

}  // namespace qf::testing
