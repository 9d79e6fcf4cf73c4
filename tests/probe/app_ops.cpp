// Probe operations of the application runtime: the deployment configuration rules.
#include "app/configuration/quillfence_configuration.h"
#include "probe/probe_registry.h"

namespace qf::probe {
namespace {

// fromStrings with this build's authentication origin and audiences.
QF_PROBE_OPERATION("config.validate", [](const Json &request) -> Json {
  const QString serverUrl = requireQString(request, "serverUrl");
  const bool allowInsecure = requireBool(request, "allowInsecure");
  const std::string iceJson = requireString(request, "iceJson");
  try {
    const QuillfenceConfiguration configuration =
        QuillfenceConfiguration::fromStrings(serverUrl, allowInsecure, iceJson);
    Json origin = nullptr;
    if (configuration.authenticationOrigin()) origin = configuration.authenticationOrigin()->toString().toStdString();
    return Json{{"ok", true}, {"authenticationOrigin", origin}};
  } catch (const std::invalid_argument &error) {
    return Json{{"ok", false}, {"message", error.what()}};
  } catch (const QuillfenceIceConfigurationException &error) {
    return Json{{"ok", false}, {"message", error.what()}};
  }
});

}  // namespace
}  // namespace qf::probe
