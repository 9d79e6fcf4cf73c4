/*
 * Turns logind's sleep, lock and unlock signals on the system bus into two flags and emits
 * changed() only when one of them flips. All subscriptions are made once, in the constructor;
 * without a bus or a running logind there are none and the flags keep their initial values.
 */
#include "app/application/session_lifecycle_monitor.h"

#include <QCoreApplication>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>

namespace qf {
namespace {

constexpr char kLogindService[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
constexpr char kLogindSession[] = "org.freedesktop.login1.Session";

}  // namespace

SessionLifecycleMonitor::SessionLifecycleMonitor(QDBusConnection systemBus, QObject *parent) : QObject(parent) {
  if (!systemBus.isConnected()) return;
  const QString service = QString::fromLatin1(kLogindService);
  // Only a running logind is watched: a bus without it gives no signal and no error.
  QDBusInterface manager(service, QString::fromLatin1(kLogindPath), QString::fromLatin1(kLogindManager), systemBus);
  if (!manager.isValid()) return;
  // This call blocks until logind answers. A process that belongs to no session gets an error, and
  // then only sleep is watched.
  QDBusReply<QDBusObjectPath> session =
      manager.call(QStringLiteral("GetSessionByPID"), static_cast<quint32>(QCoreApplication::applicationPid()));
  // watching_ reflects the sleep subscription alone, not those for lock and unlock.
  watching_ = systemBus.connect(service, QString::fromLatin1(kLogindPath), QString::fromLatin1(kLogindManager),
                                QStringLiteral("PrepareForSleep"), this, SLOT(handlePrepareForSleep(bool)));
  if (session.isValid()) {
    const QString path = session.value().path();
    systemBus.connect(service, path, QString::fromLatin1(kLogindSession), QStringLiteral("Lock"), this,
                      SLOT(handleLock()));
    systemBus.connect(service, path, QString::fromLatin1(kLogindSession), QStringLiteral("Unlock"), this,
                      SLOT(handleUnlock()));
  }
}

void SessionLifecycleMonitor::handleLock() {
  // Repeated signals are absorbed: Lock, Lock, Unlock gives two changes, not three.
  if (screenLocked_) return;
  screenLocked_ = true;
  emit changed();
}

void SessionLifecycleMonitor::handleUnlock() {
  if (!screenLocked_) return;
  screenLocked_ = false;
  emit changed();
}

void SessionLifecycleMonitor::handlePrepareForSleep(bool sleeping) {
  // logind sends true before the machine sleeps and false after it wakes.
  if (sleeping_ == sleeping) return;
  sleeping_ = sleeping;
  emit changed();
}

}  // namespace qf
