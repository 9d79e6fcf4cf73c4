/*
 * Builds a window around one fixed screen; the screen builder ignores the failure code, so the
 * window is the same for each failure.
 */
#include "app/startup/quillfence_configuration_unavailable_app.h"

#include "presentation/startup/configuration_unavailable_screen.h"

namespace qf {

QuillfenceConfigurationUnavailableApp::QuillfenceConfigurationUnavailableApp(QuillfenceBootstrapFailure failure)
    : failure_(failure),
      window_(std::make_unique<QuillfenceWindow>([] { return new ConfigurationUnavailableScreen; })) {}

void QuillfenceConfigurationUnavailableApp::show() { window_->show(); }

}  // namespace qf
