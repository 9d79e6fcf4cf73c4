#include "app/startup/quillfence_launch.h"

#include "presentation/common/quillfence_theme.h"
#include "presentation/common/surface_card.h"

#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

namespace qf {
namespace {

QWidget *buildConfigurationAcceptedScreen() {
  const QuillfenceTheme &theme = QuillfenceTheme::dark();
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setSpacing(12);
  auto *heading = new QLabel(QStringLiteral("Quillfence"));
  theme.styleLabel(heading, QuillfenceTextStyle::headlineMedium);
  auto *body = new QLabel(QStringLiteral(
      "The deployment configuration was accepted. The rest of the application is not part of this build yet."));
  theme.styleLabel(body, QuillfenceTextStyle::bodyLarge);
  body->setWordWrap(true);
  column->addWidget(heading);
  column->addWidget(body);
  return centeredColumn(new SurfaceCard(content, QMargins(24, 24, 24, 24)), 560);
}

std::unique_ptr<QuillfenceConfigurationUnavailableApp> runUnavailable(QuillfenceBootstrapFailure failure) {
  auto app = std::make_unique<QuillfenceConfigurationUnavailableApp>(failure);
  app->show();
  return app;
}

}  // namespace

QuillfenceRuntimeApp::QuillfenceRuntimeApp(QuillfenceConfiguration configuration)
    : configuration_(std::move(configuration)),
      window_(std::make_unique<QuillfenceWindow>(buildConfigurationAcceptedScreen)) {}

void QuillfenceRuntimeApp::show() { window_->show(); }

QuillfenceRunningApp launchQuillfence(QApplication &application, const QuillfenceLaunchOptions &options) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  application.setApplicationName(QStringLiteral("Quillfence"));
  application.setApplicationDisplayName(QStringLiteral("Quillfence"));
  application.setLayoutDirection(Qt::LeftToRight);
  QuillfenceTheme::dark().applyTo(application);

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
    std::unique_ptr<QuillfenceRuntimeApp> runtime;
    if (options.launchRuntime) {
      runtime = options.launchRuntime(*resolution->configuration);
    } else {
      runtime = std::make_unique<QuillfenceRuntimeApp>(*resolution->configuration);
      runtime->show();
    }
    if (!runtime) return runUnavailable(QuillfenceBootstrapFailure::unexpected);
    return runtime;
  } catch (...) {
    // Whatever the launch built has been released with its owner by now.
    return runUnavailable(QuillfenceBootstrapFailure::unexpected);
  }
}

}  // namespace qf
