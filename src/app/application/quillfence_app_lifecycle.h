#pragma once
// The lifecycle the application acts on: Qt's application state, except that a locked screen or a
// sleeping machine (from the session's monitor) counts as suspended. Each change of that state is
// reported once, saying whether the session caused or ended it: the App Lock gate and the shell hear
// Qt's own state themselves, but not the session's. Reads Qt's state at construction. UI thread only.
#include <QObject>

#include <memory>

namespace qf {

class SessionLifecycleMonitor;

class QuillfenceAppLifecycle : public QObject {
  Q_OBJECT

 public:
  // `session` may be null: then only Qt's state counts.
  explicit QuillfenceAppLifecycle(std::unique_ptr<SessionLifecycleMonitor> session, QObject *parent = nullptr);
  ~QuillfenceAppLifecycle() override;

  Qt::ApplicationState state() const { return lifecycle_; }
  // Stops observing for good; nothing is reported after it.
  void stop();

 signals:
  void changed(Qt::ApplicationState state, bool fromSession);

 private:
  void update();

  std::unique_ptr<SessionLifecycleMonitor> session_;
  Qt::ApplicationState applicationState_ = Qt::ApplicationActive;
  Qt::ApplicationState lifecycle_ = Qt::ApplicationActive;
  bool sessionWasAway_ = false;
  bool stopped_ = false;
};

}  // namespace qf
