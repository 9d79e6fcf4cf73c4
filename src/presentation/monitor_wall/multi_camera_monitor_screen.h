#pragma once
// The monitor wall's full-screen route over a MultiCameraMonitorController. It starts the wall when it
// is created in the foreground (created hidden, it ends the wall at once and never starts it), ends
// the wall without leaving when the application is hidden or App Lock hides content, and ends it when
// the person leaves, asking first when failed tiles hold saved recoveries ("Leave and keep" is the
// default: Enter never removes a retry key). One low-light level applies to every tile; a choice made
// before an ending is dropped. The controller is observed, not owned: its owner closes and disposes
// it after the screen. A thin screen; UI thread only.
#include "presentation/live_view/live_video_presentation.h"
#include "presentation/monitor_wall/monitor_wall_presentation.h"
#include "presentation/monitor_wall/monitor_wall_video_view.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;
class QTimer;

namespace qf {

class MultiCameraMonitorController;
class MultiCameraMonitorEntry;

namespace detail {
class MonitorWallHeader;
class MonitorWallGrid;
class MonitorWallTile;
}  // namespace detail

class MultiCameraMonitorScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kCompactBelowWidth = 700;
  static constexpr int kTransientMs = 4000;

  // `canAccessContent` answers whether App Lock lets content show (always, when not given).
  MultiCameraMonitorScreen(MultiCameraMonitorController *controller, MonitorWallVideoBuilder videoBuilder,
                           std::function<bool()> canAccessContent = {}, QWidget *parent = nullptr);
  ~MultiCameraMonitorScreen() override;

  bool isClosing() const { return closing_; }
  bool mayPop() const { return canPop_; }
  bool endedByLifecycle() const { return endedByLifecycle_; }
  ViewerLowLightLevel lowLightLevel() const { return lowLight_; }
  // The transient message shown last, while it shows.
  QString transientMessage() const;
  detail::MonitorWallHeader *header() const { return header_; }
  detail::MonitorWallGrid *grid() const { return grid_; }

  // The back guard: true once the screen has finished; otherwise it ends the wall and leaves.
  bool mayLeave();
  // The back and end actions: end the wall, settle saved recoveries, then leave.
  void endAndLeave();
  void chooseLowLightLevel();
  void confirmAbandonEntry(const MultiCameraMonitorEntry *entry);
  void applyLifecycleState(Qt::ApplicationState state);

  // The dialogs, built for the screen (and for tests that read them).
  static QDialog *leaveRecoveryDialog(QWidget *parent, const QStringList &cameraNames);
  static QDialog *abandonRecoveryDialog(QWidget *parent, const QString &cameraId);
  static QDialog *lowLightDialog(QWidget *parent, ViewerLowLightLevel current);

 signals:
  // The screen has finished and its route may go.
  void popRequested();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  bool preserves(Qt::ApplicationState state) const;
  void render();
  void endWall(bool leaving);
  void afterEnd(bool leaving);
  void askLeaveChoice();
  void abandonInTurn(std::vector<const MultiCameraMonitorEntry *> entries, std::size_t next, bool allRemoved);
  void finish(bool leaving);
  void showTransient(const QString &message);

  QPointer<MultiCameraMonitorController> controller_;
  MonitorWallVideoBuilder videoBuilder_;
  std::function<bool()> canAccessContent_;
  bool closing_ = false;
  bool canPop_ = false;
  bool endedByLifecycle_ = false;
  ViewerLowLightLevel lowLight_ = ViewerLowLightLevel::off;
  quint64 generation_ = 0;
  bool disposed_ = false;

  detail::MonitorWallHeader *header_ = nullptr;
  QScrollArea *scroll_ = nullptr;
  detail::MonitorWallGrid *grid_ = nullptr;
  std::vector<detail::MonitorWallTile *> tiles_;
  QLabel *transient_ = nullptr;
  QTimer *transientTimer_ = nullptr;
};

}  // namespace qf
