/*
 * Prepares the application object, then passes through three gates: the icon font, the
 * configuration and the runtime. A gate that fails ends the launch early through runUnavailable,
 * which shows the fallback window. The returned variant owns whichever application was started, so
 * the caller must keep it for as long as the window is needed.
 */
#include "app/startup/quillfence_launch.h"

#include "presentation/common/icon_source.h"
#include "presentation/common/quillfence_theme.h"

#include <QLocale>

namespace qf {
namespace {

std::unique_ptr<QuillfenceConfigurationUnavailableApp> runUnavailable(QuillfenceBootstrapFailure failure) {
  auto app = std::make_unique<QuillfenceConfigurationUnavailableApp>(failure);
  app->show();
  return app;
}

}  // namespace

QuillfenceRunningApp launchQuillfence(QApplication &application, const QuillfenceLaunchOptions &options) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  application.setApplicationName(QStringLiteral("Quillfence"));
  application.setApplicationDisplayName(QStringLiteral("Quillfence"));
  application.setLayoutDirection(Qt::LeftToRight);
  QuillfenceTheme::dark().applyTo(application);
  // Every screen draws its icons from the built-in icon font: without it, nothing past here runs.
  try {
    // Called only to make a missing font throw here, before a screen needs it.
    IconFont::instance();
  } catch (const IconFontUnavailable &) {
    return runUnavailable(QuillfenceBootstrapFailure::unexpected);
  }

  // Declared outside the try block so that the result outlives it.
  std::optional<QuillfenceBootstrapResolution> resolution;
  try {
    resolution = options.resolve ? options.resolve() : QuillfenceBootstrap::resolve();
  } catch (...) {
    return runUnavailable(QuillfenceBootstrapFailure::unexpected);
  }
  if (!resolution->configuration) {
    return runUnavailable(resolution->failure.value_or(QuillfenceBootstrapFailure::unexpected));
  }
  try {
    std::unique_ptr<QuillfenceRunningRuntime> runtime;
    // With no launchRuntime set, the pointer stays null and the next line falls back, just as for
    // a launcher that returns null.
    if (options.launchRuntime) runtime = options.launchRuntime(*resolution->configuration);
    if (!runtime) return runUnavailable(QuillfenceBootstrapFailure::unexpected);
    return runtime;
  } catch (...) {
    // Whatever the launch built has been released with its owner by now.
    return runUnavailable(QuillfenceBootstrapFailure::unexpected);
  }
}

}  // namespace qf
