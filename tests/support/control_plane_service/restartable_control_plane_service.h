#pragma once
// A local service that keeps its records in a folder and starts again over them on the same port, as a
// server restarts. The service is built again in the same place, so a reference taken to it stays
// valid; clients are built again all the same, since the new service has a certificate authority of
// its own. Test fixture; UI thread only.
#include "control_plane_service/control_plane_test_service.h"

#include <QString>

#include <functional>
#include <optional>

namespace qf::testing {

class RestartableControlPlaneService {
 public:
  // Keeps the service's records in `folder`; the caller makes it listen.
  explicit RestartableControlPlaneService(QString folder) : folder_(std::move(folder)) { build(); }

  ControlPlaneTestService &service() { return *service_; }
  const QString &folder() const { return folder_; }

  // Stops the service and starts it again over its folder on the port it listened on; false when that
  // port cannot be bound again. `whileStopped` runs in between, when nothing holds the folder (a test
  // puts back the files a kill left).
  bool restart(const std::function<void()> &whileStopped = {}) {
    const quint16 port = service_->port();
    service_.reset();
    if (whileStopped) whileStopped();
    build();
    return service_->listen(port);
  }

 private:
  void build() {
    service_.emplace();
    service_->keepStateIn(folder_);
  }

  QString folder_;
  std::optional<ControlPlaneTestService> service_;
};

}  // namespace qf::testing
