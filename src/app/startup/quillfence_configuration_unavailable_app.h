#pragma once
// The minimal application of a start-up without an accepted configuration: one window whose only
// screen says "Deployment configuration unavailable". It creates no secret store, vault, service,
// timer or channel, and stays so until the process ends. The failure is carried, never shown.
#include "app/startup/quillfence_bootstrap.h"
#include "app/startup/quillfence_window.h"

#include <memory>

namespace qf {

class QuillfenceConfigurationUnavailableApp {
 public:
  explicit QuillfenceConfigurationUnavailableApp(QuillfenceBootstrapFailure failure);

  QuillfenceBootstrapFailure failure() const { return failure_; }
  QuillfenceWindow *window() const { return window_.get(); }
  void show();

 private:
  QuillfenceBootstrapFailure failure_;
  std::unique_ptr<QuillfenceWindow> window_;
};

}  // namespace qf
