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

// The application of an accepted configuration, as the launch hands it on: it owns its window.
class QuillfenceRunningRuntime {
 public:
  virtual ~QuillfenceRunningRuntime() = default;
  virtual QuillfenceWindow *window() const = 0;
};

using QuillfenceRunningApp =
    std::variant<std::unique_ptr<QuillfenceConfigurationUnavailableApp>, std::unique_ptr<QuillfenceRunningRuntime>>;

struct QuillfenceLaunchOptions {
  std::function<QuillfenceBootstrapResolution()> resolve;  // QuillfenceBootstrap::resolve() unless given
  // Builds and shows the runtime for a configuration; without one an accepted configuration still ends
  // in the unavailable application.
  std::function<std::unique_ptr<QuillfenceRunningRuntime>(const QuillfenceConfiguration &)> launchRuntime;
};

// Returns the application that was started and shown; never throws.
QuillfenceRunningApp launchQuillfence(QApplication &application, const QuillfenceLaunchOptions &options = {});

}  // namespace qf
