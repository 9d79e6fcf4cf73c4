/*
 * Reads ICE servers in two steps: iceServerList takes the list out of a configuration, and
 * iceServerUris turns one of its entries into URIs. An entry is converted whole or not at all,
 * since any bad URL in it throws before the result is returned.
 */
#include "webrtc/engine/ice_servers.h"

#include "webrtc/engine/engine_error.h"
#include "webrtc/engine/gst_holders.h"

#include <QRegularExpression>

namespace qf::gst {

namespace {

// A missing value and one that is not text both become an empty text, without an error.
QString iceServerText(const Json &value, const char *key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Escapes everything but unreserved characters, non-ASCII ones included. A ":" or "@" in a
// credential would otherwise be read as a separator of the URI: "a:b" becomes "a%3Ab".
std::string uriEscape(const QString &value) {
  GTextHolder escaped(g_uri_escape_string(value.toUtf8().constData(), nullptr, FALSE));
  return std::string(escaped.get());
}

}  // namespace

Json iceServerList(const Json &configuration) {
  if (configuration.is_object()) {
    auto it = configuration.find("iceServers");
    // A null list counts as absent.
    if (it != configuration.end() && !it->is_null()) {
      if (!it->is_array()) failEngine("invalid_configuration", "The ICE servers are not a list.");
      return *it;
    }
  }
  return Json::array();
}

std::vector<IceServerUri> iceServerUris(const Json &server) {
  if (!server.is_object()) failEngine("invalid_configuration", "An ICE server is not a map.");
  std::vector<QString> urls;
  auto urlValue = server.find("urls");
  if (urlValue != server.end() && urlValue->is_string()) {
    urls.push_back(QString::fromStdString(urlValue->get<std::string>()));
  } else if (urlValue != server.end() && urlValue->is_array()) {
    // An empty array is accepted and yields no URIs.
    for (const auto &url : *urlValue) {
      if (!url.is_string()) failEngine("invalid_configuration", "An ICE server URL is not a text.");
      urls.push_back(QString::fromStdString(url.get<std::string>()));
    }
  } else {
    failEngine("invalid_configuration", "An ICE server has no URL.");
  }
  const QString username = iceServerText(server, "username");
  const QString credential = iceServerText(server, "credential");
  // Anchored at both ends, so nothing may follow the optional query. Brackets and colons admit
  // IPv6 addresses and ports; "@" and "/" are refused.
  static const QRegularExpression hostPort(QStringLiteral("\\A[A-Za-z0-9.\\-\\[\\]:]+(\\?transport=(udp|tcp))?\\z"));
  std::vector<IceServerUri> uris;
  for (const QString &url : urls) {
    if (url.startsWith(QLatin1String("stun:"))) {
      const QString rest = url.mid(5);
      if (!hostPort.match(rest).hasMatch()) failEngine("invalid_configuration", "An ICE server URL is malformed.");
      uris.push_back({false, "stun://" + rest.toStdString()});
    } else if (url.startsWith(QLatin1String("turn:")) || url.startsWith(QLatin1String("turns:"))) {
      // "turns:" does not match the "turn:" prefix, so the two tests cannot be confused.
      const bool secure = url.startsWith(QLatin1String("turns:"));
      QString rest = url.mid(secure ? 6 : 5);
      if (!hostPort.match(rest).hasMatch()) failEngine("invalid_configuration", "An ICE server URL is malformed.");
      // webrtcbin 1.22 gathers no relayed candidate for an explicit "?transport=udp", and reports
      // nothing; without the query it allocates over UDP, which is what the query asks for.
      if (!secure && rest.endsWith(QLatin1String("?transport=udp"))) rest.chop(14);
      uris.push_back({true, std::string(secure ? "turns://" : "turn://") + uriEscape(username) + ":" +
                                uriEscape(credential) + "@" + rest.toStdString()});
    } else {
      // Prefixes are compared case-sensitively, so "TURN:" ends here too.
      failEngine("invalid_configuration", "An ICE server URL has an unknown scheme.");
    }
  }
  return uris;
}

}  // namespace qf::gst
