#pragma once
// The page the shell pushes for the monitor wall: the wall's screen over its controller, which the
// page owns with every session in it. When the page goes (the person left, App Lock retired the
// protected pages, the window closed) the screen goes first, then a tracked teardown ends every
// session on the server and their peers, disposes the controller and releases it, so the root is
// disposed only after it. UI thread only.
#include "app/application/quillfence_app_live.h"

#include <QWidget>

#include <memory>

namespace qf {

class MultiCameraMonitorController;
class MultiCameraMonitorScreen;

class MonitorWallPage : public QWidget {
  Q_OBJECT

 public:
  // Throws std::invalid_argument without a controller.
  MonitorWallPage(std::unique_ptr<MultiCameraMonitorController> controller,
                  std::shared_ptr<LiveViewTeardowns> teardowns, QWidget *parent = nullptr);
  ~MonitorWallPage() override;

  MultiCameraMonitorScreen *screen() const { return screen_; }
  MultiCameraMonitorController *controller() const { return controller_.get(); }

 private:
  std::unique_ptr<MultiCameraMonitorController> controller_;
  std::shared_ptr<LiveViewTeardowns> teardowns_;
  MultiCameraMonitorScreen *screen_ = nullptr;
};

}  // namespace qf
