#pragma once
// The launch sequence: apply the theme and locale, resolve the configuration, then run either the
// runtime for an accepted configuration or, for any failure on the way, the configuration-unavailable
// application. UI thread, before the event loop starts.
#include "app/startup/quillfence_bootstrap.h"
#include "app/startup/quillfence_configuration_unavailable_app.h"

#include <QApplication>

#include <functional>
#include <memory>
#include <variant>

namespace qf {

// Stands for the application object of an accepted configuration until the composition root and the
// shell exist: the same window, cover and boundary, showing only that the configuration was accepted.
class QuillfenceRuntimeApp {
 public:
  explicit QuillfenceRuntimeApp(QuillfenceConfiguration configuration);

  const QuillfenceConfiguration &configuration() const { return configuration_; }
  QuillfenceWindow *window() const { return window_.get(); }
  void show();

 private:
  QuillfenceConfiguration configuration_;
  std::unique_ptr<QuillfenceWindow> window_;
};

using QuillfenceRunningApp =
    std::variant<std::unique_ptr<QuillfenceConfigurationUnavailableApp>, std::unique_ptr<QuillfenceRuntimeApp>>;

struct QuillfenceLaunchOptions {
  std::function<QuillfenceBootstrapResolution()> resolve;  // QuillfenceBootstrap::resolve() unless given
  // Builds and shows the runtime for a configuration; a default one is used unless given.
  std::function<std::unique_ptr<QuillfenceRuntimeApp>(const QuillfenceConfiguration &)> launchRuntime;
};

// Returns the application that was started and shown; never throws.
QuillfenceRunningApp launchQuillfence(QApplication &application, const QuillfenceLaunchOptions &options = {});

}  // namespace qf
