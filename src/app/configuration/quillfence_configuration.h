#pragma once
// The deployment values fixed when the application is built: server origin, the loopback-only
// cleartext flag, the optional control-plane authentication origin, the two protocol audiences and the
// default ICE servers. Validated once at start-up; the object is immutable and shared freely.
// Nothing here reads command-line options, environment variables or files.
#include "domain/ice/quillfence_ice_server.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

struct ServerUri;

// Every rejected distribution configuration; it never carries the offending value.
class QuillfenceDeploymentConfigurationException : public std::runtime_error {
 public:
  QuillfenceDeploymentConfigurationException() : std::runtime_error("deployment configuration unavailable") {}
  QString toString() const {
    return QStringLiteral("QuillfenceDeploymentConfigurationException(deployment configuration unavailable)");
  }
};

// The build-time inputs. fromBuild() gives this build's generated constants.
struct QuillfenceDeploymentValues {
  QString serverUrl;
  QString serverUrlSha256;  // expected SHA-256 of serverUrl's UTF-8, 64 lower-case hex digits
  std::optional<QString> authenticationOrigin;
  QString controlPlaneAudience;
  QString liveSignalingAudience;
  std::string iceServersJson;

  static QuillfenceDeploymentValues fromBuild();
};

class QuillfenceConfiguration {
 public:
  // Validates the six fields; throws std::invalid_argument with the fixed messages.
  QuillfenceConfiguration(const QUrl &serverUri, bool allowInsecure, const std::optional<QUrl> &authenticationOrigin,
                          const QString &controlPlaneAudience, const QString &liveSignalingAudience,
                          QuillfenceIceServerList iceServers);

  // The validated distribution configuration of this build, or QuillfenceDeploymentConfigurationException.
  static QuillfenceConfiguration fromBuildValues();
  static QuillfenceConfiguration fromBuildValues(const QuillfenceDeploymentValues &values);
  // The bootstrap's loader. A distribution build runs fromBuildValues(); a development build points at
  // the local test service through fromStrings() without the distribution rules. Every refusal is a
  // QuillfenceDeploymentConfigurationException.
  static QuillfenceConfiguration fromEnvironment();
  // Parses and validates without the distribution rules; the authentication origin and the audiences
  // are the build's. Throws std::invalid_argument or QuillfenceIceConfigurationException.
  static QuillfenceConfiguration fromStrings(const QString &serverUrl, bool allowInsecure,
                                             std::string_view iceServersJson);
  static QuillfenceConfiguration fromStrings(const QString &serverUrl, bool allowInsecure,
                                             std::string_view iceServersJson, const QuillfenceDeploymentValues &build);

  // SHA-256 of the UTF-8 bytes of the build's server URL text, 64 lower-case hex digits.
  static QString deploymentServerUrlSha256();
  static QString serverUrlSha256(const QString &serverUrl);
  // The one loopback test of the system: "127.0.0.1", "::1" or "0:0:0:0:0:0:0:1", case-insensitive.
  static bool isLoopbackHost(const QString &host);

  const QUrl &serverUri() const { return serverUri_; }
  bool allowInsecure() const { return allowInsecure_; }
  // "https://host[:port]", or absent: then every control-plane request is refused.
  const std::optional<QUrl> &authenticationOrigin() const { return authenticationOrigin_; }
  // The origin as the clients and records that bind to it take it (fully encoded), or absent.
  std::optional<QString> authenticationOriginText() const;
  const QString &controlPlaneAudience() const { return controlPlaneAudience_; }
  const QString &liveSignalingAudience() const { return liveSignalingAudience_; }
  const QuillfenceIceServerList &iceServers() const { return iceServers_; }
  bool isDistributionServer() const;

 private:
  QuillfenceConfiguration(const ServerUri &serverUri, bool allowInsecure,
                          const std::optional<QString> &authenticationOrigin, const QString &controlPlaneAudience,
                          const QString &liveSignalingAudience, QuillfenceIceServerList iceServers);

  QUrl serverUri_;
  bool allowInsecure_ = false;
  std::optional<QUrl> authenticationOrigin_;
  QString controlPlaneAudience_;
  QString liveSignalingAudience_;
  QuillfenceIceServerList iceServers_;
  bool isDistributionServer_ = false;
};

}  // namespace qf
