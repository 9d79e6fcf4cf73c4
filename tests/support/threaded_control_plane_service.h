#pragma once
// The local control-plane service on a thread of its own, so that a child process (the probe) can
// reach it while the test's own thread waits for the child's answer. Test-only.
#include "control_plane_service/control_plane_test_service.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace qf::testing {

class ThreadedControlPlaneService {
 public:
  ThreadedControlPlaneService() {
    thread_.start();
    context_.moveToThread(&thread_);
    onThread([this] {
      service_ = new ControlPlaneTestService();
      service_->listen();
    });
  }
  ~ThreadedControlPlaneService() {
    onThread([this] { delete service_; });
    thread_.quit();
    thread_.wait();
  }
  // Runs `f` on the service's thread and waits for it.
  template <typename F>
  void onThread(F f) {
    QMetaObject::invokeMethod(&context_, f, Qt::BlockingQueuedConnection);
  }
  ControlPlaneTestService &service() { return *service_; }

 private:
  QThread thread_;
  QObject context_;
  ControlPlaneTestService *service_ = nullptr;
};

}  // namespace qf::testing
