/*
 * Builds the settings for reaching the signaling server, either from strings and URLs given by the
 * caller or from values compiled into the program, and throws instead of returning a partly valid
 * configuration. Each route ends in the constructor that takes a ServerUri: it validates the
 * address and both audiences, settles the authentication origin, and only then converts to QUrl.
 * The build-value route adds stricter rules on top: a matching digest, a public DNS host, one
 * exact spelling and an origin equal to the server's own. Rule violations surface as
 * std::invalid_argument from the constructors and fromStrings, while fromBuildValues and
 * fromEnvironment turn them into QuillfenceDeploymentConfigurationException.
 */
#include "app/configuration/quillfence_configuration.h"

#include "app/configuration/quillfence_deployment_values.h"
#include "app/configuration/server_uri.h"
#include "security/crypto/sha256.h"

#include <QRegularExpression>

#include <array>

namespace qf {
namespace {

// Neither the control plane nor live signaling may use these; validateAudience compares the whole
// text, case included.
constexpr std::array<QStringView, 2> kReservedAudiences = {u"quillfence-account-recovery", u"quillfence-motion-alerts"};

// Names reserved for documentation, private networks and special use; never a distribution host.
constexpr std::array<QStringView, 29> kReservedDistributionDomainNames = {u"alt",
                                                                          u"arpa",
                                                                          u"corp",
                                                                          u"example",
                                                                          u"example.com",
                                                                          u"example.edu",
                                                                          u"example.net",
                                                                          u"example.org",
                                                                          u"home",
                                                                          u"home.arpa",
                                                                          u"internal",
                                                                          u"invalid",
                                                                          u"lan",
                                                                          u"local",
                                                                          u"localdomain",
                                                                          u"localhost",
                                                                          u"onion",
                                                                          u"test",
                                                                          u"xn--kgbechtv",
                                                                          u"xn--hgbk6aj7f53bba",
                                                                          u"xn--0zwm56d",
                                                                          u"xn--g6w251d",
                                                                          u"xn--80akhbyknj4f",
                                                                          u"xn--11b5bs3a9aj6g",
                                                                          u"xn--jxalpdlp",
                                                                          u"xn--9t4b11yi5a",
                                                                          u"xn--deba0ad",
                                                                          u"xn--zckzah",
                                                                          u"xn--hlcj6aya9esc7a"};

// Since this never returns, callers may dereference an optional straight after the check that
// calls it. Messages are fixed literals, so the rejected value does not end up in the exception
// text.
[[noreturn]] void refuse(const char *message) { throw std::invalid_argument(message); }

// A missing port is valid. The pattern limits the text to five digits before toInt, so the number
// cannot overflow, and it refuses signs, spaces and an empty port. "0" and "65536" match the
// pattern but fail the range; "65535" passes both.
bool hasValidExplicitPort(const ServerUri &uri) {
  if (!uri.port) return true;
  static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,5}\\z"));
  if (!digits.match(*uri.port).hasMatch()) return false;
  const int port = uri.port->toInt();
  return port >= 1 && port <= 65535;
}

// The minimum for any configuration, development ones included. A path is still accepted here;
// isDistributionServerUri is what rules it out.
void validateServerUri(const ServerUri &uri) {
  if (uri.scheme.isEmpty() || !uri.hasAuthority || uri.host.isEmpty())
    refuse("An absolute HTTP(S) server URL is required.");
  if (uri.scheme != u"http" && uri.scheme != u"https") refuse("Only HTTP or HTTPS server URLs are supported.");
  if (uri.userInfo || uri.query || uri.fragment)
    refuse("Credentials, query parameters, and fragments are not allowed.");
  if (!hasValidExplicitPort(uri)) refuse("The server URL port is invalid.");
  if (uri.scheme == u"http" && !QuillfenceConfiguration::isLoopbackHost(uri.host)) {
    refuse("Cleartext signaling is restricted to loopback. Use HTTPS for LAN or remote servers.");
  }
}

// "https://" + host form + the explicit port, normalised as a parsed URI would be (a port of 443 drops).
ServerUri httpsOrigin(const ServerUri &uri) {
  if (!hasValidExplicitPort(uri)) refuse("The server URL port is invalid.");
  QString text = QStringLiteral("https://") + uri.hostForm();
  if (uri.port) text += u':' + *uri.port;
  // Only host and port went into the text, so a path is left behind. Parsing the result again
  // gives it normal form, which the equality tests in isCanonicalDistributionServerUrl and
  // fromBuildValues rely on.
  const std::optional<ServerUri> origin = ServerUri::parse(text);
  if (!origin) refuse("The server URL port is invalid.");
  return *origin;
}

std::optional<ServerUri> normalizeControlPlaneAuthenticationOrigin(const std::optional<QString> &origin,
                                                                   const ServerUri &server) {
  if (!origin) {
    if (server.scheme == u"https") return httpsOrigin(server);
    return std::nullopt;
  }
  const std::optional<ServerUri> parsed = ServerUri::parse(*origin);
  if (!parsed || parsed->scheme != u"https" || !parsed->hasAuthority || parsed->host.isEmpty() || parsed->userInfo ||
      (!parsed->path.isEmpty() && parsed->path != u"/") || parsed->query || parsed->fragment ||
      !hasValidExplicitPort(*parsed)) {
    refuse("The control-plane authentication origin must be an HTTPS origin.");
  }
  return httpsOrigin(*parsed);
}

// Requires 1 to 128 characters from the listed ASCII set, so an empty audience is refused. The
// caller's message tells which of the two audiences failed.
void validateAudience(const QString &audience, const char *message) {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  if (!pattern.match(audience).hasMatch()) refuse(message);
  for (const QStringView reserved : kReservedAudiences) {
    if (audience == reserved) refuse(message);
  }
}

// The added dot keeps the match on a label boundary: "nas.lan" falls under "lan", but "mylan" does
// not. The name must already be in lower case.
bool isDomainOrDescendant(const QString &name, QStringView domain) {
  return name == domain || name.endsWith(u'.' + domain.toString());
}

// Accepts a host only if it has the form of a public DNS name; no lookup is made. The reserved
// list is matched on whole labels, so every name beneath an entry is refused too.
bool isNonReservedDistributionDnsName(const QString &host) {
  const QString name = host.toLower();
  if (QuillfenceConfiguration::isLoopbackHost(name) || name == u"0.0.0.0" || name == u"::" ||
      name == u"0:0:0:0:0:0:0:0") {
    return false;
  }
  for (const QStringView reserved : kReservedDistributionDomainNames) {
    if (isDomainOrDescendant(name, reserved)) return false;
  }
  if (name.size() > 253) return false;
  // At least two labels of 1 to 63 characters, with no hyphen at either end. Single names such as
  // "server" fail, and so does a trailing dot, which would otherwise let "nas.lan." slip past the
  // suffix test above.
  static const QRegularExpression dnsName(
      QStringLiteral("\\A[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+\\z"));
  static const QRegularExpression lastLabel(QStringLiteral("\\A[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?\\z"));
  if (!dnsName.match(name).hasMatch()) return false;
  return lastLabel.match(name.mid(name.lastIndexOf(u'.') + 1)).hasMatch();
}

// Stricter than validateServerUri: even a path of "/" gives false. In the constructor a false
// result is only recorded, not refused.
bool isDistributionServerUri(const ServerUri &uri) {
  return uri.scheme == u"https" && uri.path.isEmpty() && !uri.userInfo && !uri.query && !uri.fragment &&
         hasValidExplicitPort(uri) && isNonReservedDistributionDnsName(uri.host);
}

// The build value must be written exactly as "https://host" or "https://host:port" (non-default port):
// no trailing slash, no upper-case letter, no default port.
bool isCanonicalDistributionServerUrl(const QString &text, const ServerUri &uri) {
  if (!uri.path.isEmpty() || uri.scheme != u"https" || uri.host != uri.host.toLower()) return false;
  return text == httpsOrigin(uri).toString();
}

ServerUri parseServerUrl(const QString &text) {
  const std::optional<ServerUri> uri = ServerUri::parse(text);
  if (!uri) refuse("The signaling server URL is invalid.");
  return *uri;
}

// QUrl applies rules of its own, so a ServerUri that passed the checks is tested once more here.
// Failure raises the same exception type as the other checks.
QUrl toUrl(const ServerUri &uri) {
  const QUrl url = uri.toQUrl();
  if (!url.isValid()) refuse("The signaling server URL is invalid.");
  return url;
}

}  // namespace

QuillfenceDeploymentValues QuillfenceDeploymentValues::fromBuild() {
  QuillfenceDeploymentValues values;
  values.serverUrl = QString::fromUtf8(deployment::kServerUrl);
  values.serverUrlSha256 = QString::fromUtf8(deployment::kServerUrlSha256);
  // Unset and present differ: an unset origin is derived from the server URL, while a present one
  // is parsed and must pass the origin checks.
  if (deployment::kHasAuthenticationOrigin)
    values.authenticationOrigin = QString::fromUtf8(deployment::kAuthenticationOrigin);
  values.controlPlaneAudience = QString::fromUtf8(deployment::kControlPlaneAudience);
  values.liveSignalingAudience = QString::fromUtf8(deployment::kLiveSignalingAudience);
  values.iceServersJson = deployment::kIceServersJson;
  return values;
}

QuillfenceConfiguration::QuillfenceConfiguration(const ServerUri &serverUri, bool allowInsecure,
                                                 const std::optional<QString> &authenticationOrigin,
                                                 const QString &controlPlaneAudience,
                                                 const QString &liveSignalingAudience,
                                                 QuillfenceIceServerList iceServers)
    : allowInsecure_(allowInsecure),
      controlPlaneAudience_(controlPlaneAudience),
      liveSignalingAudience_(liveSignalingAudience),
      iceServers_(std::move(iceServers)) {
  // The server is validated first because the authentication origin may be derived from it. A
  // throw from any step leaves no object behind.
  validateServerUri(serverUri);
  validateAudience(controlPlaneAudience, "The control-plane audience is invalid.");
  validateAudience(liveSignalingAudience, "The live-signaling audience is invalid.");
  const std::optional<ServerUri> origin = normalizeControlPlaneAuthenticationOrigin(authenticationOrigin, serverUri);
  serverUri_ = toUrl(serverUri);
  if (origin) authenticationOrigin_ = toUrl(*origin);
  isDistributionServer_ = isDistributionServerUri(serverUri);
}

// Goes through text so that a QUrl meets the same parser and rules as a string. User info is kept
// in that text, so it is refused rather than silently removed.
QuillfenceConfiguration::QuillfenceConfiguration(const QUrl &serverUri, bool allowInsecure,
                                                 const std::optional<QUrl> &authenticationOrigin,
                                                 const QString &controlPlaneAudience,
                                                 const QString &liveSignalingAudience,
                                                 QuillfenceIceServerList iceServers)
    : QuillfenceConfiguration(parseServerUrl(serverUri.toString(QUrl::FullyEncoded)), allowInsecure,
                              authenticationOrigin
                                  ? std::optional<QString>(authenticationOrigin->toString(QUrl::FullyEncoded))
                                  : std::nullopt,
                              controlPlaneAudience, liveSignalingAudience, std::move(iceServers)) {}

QuillfenceConfiguration QuillfenceConfiguration::fromStrings(const QString &serverUrl, bool allowInsecure,
                                                             std::string_view iceServersJson) {
  return fromStrings(serverUrl, allowInsecure, iceServersJson, QuillfenceDeploymentValues::fromBuild());
}

// Only the authentication origin and the two audiences are taken from the build values; their
// server URL, digest and ICE list are not read, as the arguments replace them. An origin set in
// the build therefore stays in force even with another server URL.
QuillfenceConfiguration QuillfenceConfiguration::fromStrings(const QString &serverUrl, bool allowInsecure,
                                                             std::string_view iceServersJson,
                                                             const QuillfenceDeploymentValues &build) {
  const ServerUri uri = parseServerUrl(serverUrl);
  QuillfenceIceServerList iceServers = QuillfenceIceServer::parseJsonArray(iceServersJson);
  return QuillfenceConfiguration(uri, allowInsecure, build.authenticationOrigin, build.controlPlaneAudience,
                                 build.liveSignalingAudience, std::move(iceServers));
}

QuillfenceConfiguration QuillfenceConfiguration::fromBuildValues() {
  return fromBuildValues(QuillfenceDeploymentValues::fromBuild());
}

// All conditions must hold: digest, general validation, distribution host, exact spelling and
// matching origin. Cleartext cannot pass, because the distribution test demands https.
QuillfenceConfiguration QuillfenceConfiguration::fromBuildValues(const QuillfenceDeploymentValues &values) {
  // The digest is compared before anything is parsed, so a refusal says nothing about the value.
  if (serverUrlSha256(values.serverUrl) != values.serverUrlSha256) throw QuillfenceDeploymentConfigurationException();
  try {
    QuillfenceConfiguration configuration = fromStrings(values.serverUrl, false, values.iceServersJson, values);
    const ServerUri uri = parseServerUrl(values.serverUrl);
    const QUrl expectedOrigin = toUrl(httpsOrigin(uri));
    if (!configuration.isDistributionServer() || !isCanonicalDistributionServerUrl(values.serverUrl, uri) ||
        configuration.authenticationOrigin() != expectedOrigin) {
      throw QuillfenceDeploymentConfigurationException();
    }
    return configuration;
  } catch (const QuillfenceIceConfigurationException &) {
    // The detailed message is dropped here, so callers see one exception type whichever rule
    // failed.
    throw QuillfenceDeploymentConfigurationException();
  } catch (const std::invalid_argument &) {
    throw QuillfenceDeploymentConfigurationException();
  }
}

// Reads compiled constants, not process environment variables. The flavor is settled at compile
// time, so a build other than development always takes the strict route.
QuillfenceConfiguration QuillfenceConfiguration::fromEnvironment() {
  if constexpr (!deployment::kIsDevelopmentFlavor) {
    return fromBuildValues();
  } else {
    try {
      // The development server skips the digest, distribution and spelling checks, which permits
      // loopback http. The constructor's own rules still apply, as do the build's audiences and
      // authentication origin.
      return fromStrings(QString::fromUtf8(deployment::kDevelopmentServerUrl), deployment::kDevelopmentAllowInsecure,
                         deployment::kIceServersJson, QuillfenceDeploymentValues::fromBuild());
    } catch (const QuillfenceIceConfigurationException &) {
      throw QuillfenceDeploymentConfigurationException();
    } catch (const std::invalid_argument &) {
      throw QuillfenceDeploymentConfigurationException();
    }
  }
}

// Computed from the compiled URL rather than read from the stored digest; fromBuildValues is where
// the two kinds are compared.
QString QuillfenceConfiguration::deploymentServerUrlSha256() {
  return serverUrlSha256(QString::fromUtf8(deployment::kServerUrl));
}

QString QuillfenceConfiguration::serverUrlSha256(const QString &serverUrl) {
  return QString::fromLatin1(sha256(serverUrl.toUtf8()).toHex());
}

bool QuillfenceConfiguration::isLoopbackHost(const QString &host) {
  const QString lower = host.toLower();
  return lower == u"127.0.0.1" || lower == u"::1" || lower == u"0:0:0:0:0:0:0:1";
}

bool QuillfenceConfiguration::isDistributionServer() const { return isDistributionServer_; }

// Empty only for a loopback http server configured without an origin; an https server always
// yields one.
std::optional<QString> QuillfenceConfiguration::authenticationOriginText() const {
  if (!authenticationOrigin_) return std::nullopt;
  return authenticationOrigin_->toString(QUrl::FullyEncoded);
}

}  // namespace qf
