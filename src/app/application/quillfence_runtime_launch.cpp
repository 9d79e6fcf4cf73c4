/*
 * Starts the application from a configuration with one services builder, either the caller's or
 * the production one made here. That builder makes the first root and is also handed to the
 * application as its factory, so later roots get the same configuration and options. Playback is
 * initialised before any root is built.
 */
#include "app/application/quillfence_runtime_launch.h"

#include "app/configuration/quillfence_deployment_values.h"
#include "media/playback/saved_clip_player.h"
#include "network/transport/bounded_json_http_client.h"

namespace qf {

std::optional<QList<QSslCertificate>> developmentTrustedAuthorities() {
  if constexpr (!deployment::kIsDevelopmentFlavor) {
    return std::nullopt;
  } else {
    // A development option only: scripts/run --local names the certificate of the local service it
    // started. An empty list trusts no server at all.
    const QString path = qEnvironmentVariable("QF_LOCAL_SERVICE_CA");
    if (path.isEmpty()) return QList<QSslCertificate>();
    try {
      return BoundedJsonHttpClient::loadAuthoritiesFromPemFile(path);
    } catch (...) {
      // A file that fails to load gives the same empty list as an unset variable, not nullopt,
      // which is the answer of a distribution build.
      return QList<QSslCertificate>();
    }
  }
}

bool developmentTestCameraFrameNumbers() {
  if constexpr (!deployment::kIsDevelopmentFlavor) {
    return false;
  } else {
    // Only the exact text 1 turns the numbers on; true or 01 leaves them off.
    return qEnvironmentVariable("QF_TEST_CAMERA_FRAME_NUMBERS") == QLatin1String("1");
  }
}

std::unique_ptr<QuillfenceApp> launchQuillfenceRuntime(const QuillfenceConfiguration &configuration,
                                                       QuillfenceRuntimeLaunchSteps steps) {
  auto buildServices = steps.services;
  if (!buildServices) {
    // The environment is read once, here, and captured by value, so a root built later does not
    // depend on what the variables hold then.
    const std::optional<QList<QSslCertificate>> authorities = developmentTrustedAuthorities();
    const bool frameNumbers = developmentTestCameraFrameNumbers();
    buildServices = [authorities, frameNumbers](const QuillfenceConfiguration &forConfiguration) {
      QuillfenceServicesOptions options;
      options.trustedAuthorities = authorities;
      options.webRtcEngine.testCameraFrameNumbers = frameNumbers;
      return QuillfenceServices::production(forConfiguration, std::move(options));
    };
  }
  if (steps.initializePlayback) {
    steps.initializePlayback();
  } else {
    initializeSavedClipPlayback();
  }
  // Outside the try block, since a throw here leaves no services to dispose.
  std::unique_ptr<QuillfenceServices> services = buildServices(configuration);
  try {
    QuillfenceApp::Options options = std::move(steps.app);
    // The factory outlives this call, so it holds copies of the builder and the configuration.
    options.servicesFactory = [buildServices, configuration] { return buildServices(configuration); };
    auto app = std::make_unique<QuillfenceApp>(std::move(services), std::move(options));
    app->start();
    app->show();
    return app;
  } catch (...) {
    // The services went with the application object if it was made; otherwise they are still here.
    if (services) QuillfenceServices::releaseWhenSettled(std::move(services));
    throw;
  }
}

}  // namespace qf
