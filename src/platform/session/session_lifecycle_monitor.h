#pragma once
// What the desktop session tells the application beyond its own window state: the screen being
// locked and the machine preparing to sleep, both from logind on the system bus. Where the bus or
// logind is absent nothing is ever reported and nothing fails. UI thread only.
#include <QDBusConnection>
#include <QObject>

namespace qf {

class SessionLifecycleMonitor : public QObject {
  Q_OBJECT

 public:
  // Watches logind on `systemBus` (the system bus unless given).
  explicit SessionLifecycleMonitor(QDBusConnection systemBus = QDBusConnection::systemBus(), QObject *parent = nullptr);

  bool screenLocked() const { return screenLocked_; }
  bool sleeping() const { return sleeping_; }
  // Whether logind's signals are being received.
  bool watching() const { return watching_; }

 signals:
  // Either reading changed.
  void changed();

 private slots:
  void handleLock();
  void handleUnlock();
  void handlePrepareForSleep(bool sleeping);

 private:
  bool screenLocked_ = false;
  bool sleeping_ = false;
  bool watching_ = false;
};

}  // namespace qf
