/*
 * Turns logind's D-Bus signals into two flags and one changed() notification. The constructor
 * subscribes to the manager's sleep signal at once, then asks asynchronously for the path of the
 * session object; only a successful reply adds the Lock and Unlock subscriptions. Each slot stores
 * its new state before emitting, so a receiver that reads the getters from changed() sees the new
 * value.
 */
#include "platform/session/session_lifecycle_monitor.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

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
  // watching_ records the outcome of this subscription alone; the later Lock and Unlock connects
  // do not touch it.
  watching_ = systemBus.connect(service, QString::fromLatin1(kLogindPath), QString::fromLatin1(kLogindManager),
                                QStringLiteral("PrepareForSleep"), this, SLOT(handlePrepareForSleep(bool)));
  // This process's session is asked for without blocking; without logind the call just fails.
  QDBusMessage request =
      QDBusMessage::createMethodCall(service, QString::fromLatin1(kLogindPath), QString::fromLatin1(kLogindManager),
                                     QStringLiteral("GetSessionByPID"));
  request << static_cast<quint32>(QCoreApplication::applicationPid());
  auto *watcher = new QDBusPendingCallWatcher(systemBus.asyncCall(request), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, systemBus, service](QDBusPendingCallWatcher *call) {
    call->deleteLater();
    QDBusPendingReply<QDBusObjectPath> reply = *call;
    if (reply.isError()) return;
    const QString path = reply.value().path();
    // The capture is const inside the lambda and connect() is not a const member, so a copy is
    // needed; copies share the same underlying connection.
    QDBusConnection bus = systemBus;
    bus.connect(service, path, QString::fromLatin1(kLogindSession), QStringLiteral("Lock"), this, SLOT(handleLock()));
    bus.connect(service, path, QString::fromLatin1(kLogindSession), QStringLiteral("Unlock"), this,
                SLOT(handleUnlock()));
  });
}

void SessionLifecycleMonitor::handleLock() {
  // A repeated Lock emits nothing, so each changed() stands for a real transition.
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
  if (sleeping_ == sleeping) return;
  sleeping_ = sleeping;
  emit changed();
}

}  // namespace qf
