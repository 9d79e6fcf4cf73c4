// Feeds the deployment configuration its build-time texts. The first byte holds flags (bit 0: allow
// cleartext to loopback, bit 1: also run the distribution rules, bit 2: an authentication origin is
// given); the rest is up to five lines: server URL, authentication origin, control-plane audience,
// live-signalling audience, then the ICE servers JSON (the remainder, newlines included). Only the
// documented refusals may escape.
#include "app/configuration/quillfence_configuration.h"
#include "fuzz_support.h"

#include <string>

namespace {

using qf::QuillfenceConfiguration;

void checkAccepted(const QuillfenceConfiguration &configuration) {
  QF_FUZZ_CHECK(configuration.serverUri().isValid());
  QF_FUZZ_CHECK(configuration.iceServers().size() <= qf::QuillfenceIceServer::kMaxEntries);
  // Cleartext only ever reaches loopback, whatever the flag says.
  const QUrl &uri = configuration.serverUri();
  QF_FUZZ_CHECK(uri.scheme() == QStringLiteral("https") ||
                (uri.scheme() == QStringLiteral("http") && QuillfenceConfiguration::isLoopbackHost(uri.host())));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const QByteArray rest = qf::fuzz::bytesOf(data + 1, size - 1);
  QList<QByteArray> fields;
  qsizetype at = 0;
  while (fields.size() < 4) {
    const qsizetype newline = rest.indexOf('\n', at);
    if (newline < 0) break;
    fields.append(rest.mid(at, newline - at));
    at = newline + 1;
  }
  while (fields.size() < 4) fields.append(QByteArray());
  const QByteArray iceJson = rest.mid(at);
  const QString serverUrl = QString::fromUtf8(fields[0]);
  const std::string ice(iceJson.constData(), static_cast<std::size_t>(iceJson.size()));

  try {
    checkAccepted(QuillfenceConfiguration::fromStrings(serverUrl, (flags & 1) != 0, ice));
  } catch (const std::invalid_argument &) {
  } catch (const qf::QuillfenceIceConfigurationException &) {
  }

  if ((flags & 2) == 0) return 0;
  qf::QuillfenceDeploymentValues values;
  values.serverUrl = serverUrl;
  values.serverUrlSha256 = QuillfenceConfiguration::serverUrlSha256(serverUrl);
  if ((flags & 4) != 0) values.authenticationOrigin = QString::fromUtf8(fields[1]);
  values.controlPlaneAudience = QString::fromUtf8(fields[2]);
  values.liveSignalingAudience = QString::fromUtf8(fields[3]);
  values.iceServersJson = ice;
  try {
    const QuillfenceConfiguration configuration = QuillfenceConfiguration::fromBuildValues(values);
    checkAccepted(configuration);
    QF_FUZZ_CHECK(configuration.isDistributionServer());
    QF_FUZZ_CHECK(!configuration.allowInsecure());
  } catch (const qf::QuillfenceDeploymentConfigurationException &) {
  }
  return 0;
}
