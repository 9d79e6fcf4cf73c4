/*
 * Turns a JSON array of ICE server entries into validated server values, or throws an error that
 * names the failing entry by its index without quoting its contents. The text is limited in size
 * and parsed first, then the array and its entry count are checked, and then each entry goes
 * through the parser class. There the keys come first, then the URLs, and last the authentication,
 * because the schemes found in the URLs decide whether credentials are required or forbidden. One
 * refused entry refuses the whole list.
 */
#include "domain/ice/quillfence_ice_server.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace qf {
namespace {

// Compared case-sensitively, so "TURN:" is refused.
const QStringList kSchemes = {QStringLiteral("stun"), QStringLiteral("stuns"), QStringLiteral("turn"),
                              QStringLiteral("turns")};

// It does not return, so callers rely on a checked condition right after the call. The index
// counts from zero: the third entry is reported as "ICE server entry 2".
[[noreturn]] void refuse(const char *prefix, std::size_t index, const char *ending) {
  throw QuillfenceIceConfigurationException(std::string(prefix) + std::to_string(index) + ending);
}

[[noreturn]] void refuseEntry(std::size_t index, const char *ending) { refuse("ICE server entry ", index, ending); }

bool containsControlCharacter(const QString &text) {
  for (const char32_t codePoint : text.toUcs4()) {
    if (codePoint <= 31 || codePoint == 127) return true;
  }
  return false;
}

// Explicit ranges, because QChar's own letter and digit tests also accept characters outside
// ASCII.
bool isAsciiLetterOrDigit(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool isAsciiDigits(const QString &text) {
  // all_of is true for an empty range, so emptiness is tested separately.
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

bool isValidLabel(const QString &label) {
  // This must come first, since front() and back() need a character.
  if (label.isEmpty() || label.size() > 63) return false;
  if (label.front() == u'-' || label.back() == u'-') return false;
  return std::all_of(label.begin(), label.end(), [](QChar c) { return isAsciiLetterOrDigit(c) || c == u'-'; });
}

bool isValidHost(const QString &host) {
  // Only an IPv6 literal may hold a colon. This is a coarse test of characters and colon count
  // ("::1" passes, "1:2" does not); the exact form is left to QUrl in isValidUriEndpoint.
  if (host.contains(u':')) {
    const bool hexColonDot = std::all_of(host.begin(), host.end(), [](QChar c) {
      return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.';
    });
    return hexColonDot && host.count(u':') >= 2;
  }
  QString name = host;
  // One final dot marks a fully qualified name and is dropped. A second one leaves an empty last
  // label, which isValidLabel refuses.
  if (name.endsWith(u'.')) name.chop(1);
  if (name.isEmpty() || name.size() > 253) return false;
  const QStringList parts = name.split(u'.');
  if (std::all_of(parts.begin(), parts.end(), isAsciiDigits)) {
    if (parts.size() != 4) return false;
    for (const QString &part : parts) {
      if (part.size() > 1 && part.front() == u'0') return false;
      // The length is tested before the conversion because toInt() gives 0 on overflow, which
      // would pass as a valid part.
      if (part.size() > 3 || part.toInt() > 255) return false;
    }
  }
  return std::all_of(parts.begin(), parts.end(), isValidLabel);
}

bool isValidPortText(const QString &port) {
  // At most five digits without a leading zero, so "0" and "080" fail here and 65536 fails the
  // numeric test. \z is used because $ would also match before a final line break.
  static const QRegularExpression pattern(QStringLiteral("\\A[1-9][0-9]{0,4}\\z"));
  return pattern.match(port).hasMatch() && port.toInt() <= 65535;
}

// The endpoint as written: a host (an IPv6 literal in brackets) and an optional port.
bool isValidLiteralEndpoint(const QString &endpoint) {
  QString host;
  std::optional<QString> port;
  if (endpoint.startsWith(u'[')) {
    const qsizetype close = endpoint.indexOf(u']');
    // Covers a missing bracket (-1) and empty brackets (1). For "[::1]:3478" close is 4, the host
    // is "::1" and the rest is ":3478".
    if (close < 2) return false;
    host = endpoint.mid(1, close - 1);
    const QString rest = endpoint.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(u':') || rest.size() < 2) return false;
      port = rest.mid(1);
    }
  } else {
    // More than one colon means an IPv6 address without brackets, where the port could not be told
    // apart.
    if (endpoint.count(u':') > 1) return false;
    const qsizetype colon = endpoint.indexOf(u':');
    if (colon < 0) {
      host = endpoint;
    } else {
      host = endpoint.left(colon);
      // With "example.org:" the port is present but empty, and isValidPortText refuses it; without
      // a colon it stays unset.
      port = endpoint.mid(colon + 1);
    }
  }
  if (!isValidHost(host)) return false;
  return !port || isValidPortText(*port);
}

// The same endpoint read as a URI must agree with the literal reading.
bool isValidUriEndpoint(const QString &scheme, const QString &endpoint) {
  // ICE URLs have no "//", so QUrl would take the endpoint for a path. Adding it makes QUrl parse
  // a host and port.
  const QUrl uri(scheme + QStringLiteral("://") + endpoint, QUrl::StrictMode);
  if (!uri.isValid()) return false;
  if (uri.host().isEmpty() || !isValidHost(uri.host())) return false;
  if (!uri.userInfo().isEmpty() || !uri.path().isEmpty() || uri.hasQuery() || uri.hasFragment()) return false;
  const int port = uri.port();
  // QUrl reports -1 when no port is given.
  return port == -1 || (port >= 1 && port <= 65535);
}

// Returns the URL's scheme.
QString validateUrl(const QString &url, std::size_t index) {
  // The limit counts UTF-8 bytes, not characters. Refusing an empty URL here also makes front()
  // and back() below valid.
  if (url.isEmpty() || static_cast<std::size_t>(url.toUtf8().size()) > QuillfenceIceServer::kMaxUrlBytes) {
    refuseEntry(index, " contains an invalid URL length.");
  }
  const qsizetype colon = url.indexOf(u':');
  // colon < 1 covers both no colon (-1) and an empty scheme (0).
  if (url.front().isSpace() || url.back().isSpace() || containsControlCharacter(url) || colon < 1) {
    refuseEntry(index, " contains an invalid URL.");
  }
  const QString scheme = url.left(colon);
  if (!kSchemes.contains(scheme)) refuseEntry(index, " uses an unsupported URL scheme.");

  const QString rest = url.mid(colon + 1);
  // For "turn:example.org:3478?transport=tcp" the endpoint is "example.org:3478" and the query is
  // "transport=tcp". A bare "?" gives a present but empty query, which is refused below.
  const qsizetype question = rest.indexOf(u'?');
  const QString endpoint = question < 0 ? rest : rest.left(question);
  const std::optional<QString> query = question < 0 ? std::nullopt : std::optional<QString>(rest.mid(question + 1));
  if (endpoint.isEmpty() || endpoint.contains(u'/') || endpoint.contains(u'#') || (query && query->isEmpty())) {
    refuseEntry(index, " contains an invalid endpoint.");
  }
  if (!isValidLiteralEndpoint(endpoint) || !isValidUriEndpoint(scheme, endpoint)) {
    refuseEntry(index, " contains an invalid endpoint.");
  }
  const bool isStun = scheme == u"stun" || scheme == u"stuns";
  if (isStun && query) refuse("STUN entry ", index, " must not contain query parameters.");
  if (!isStun && query && *query != u"transport=udp" && *query != u"transport=tcp") {
    refuse("TURN entry ", index, " has an invalid transport query.");
  }
  // The turns scheme runs TURN over TLS on TCP. Leaving the query out is accepted.
  if (scheme == u"turns" && query && *query == u"transport=udp") {
    refuse("Secure TURN entry ", index, " cannot use UDP transport.");
  }
  return scheme;
}

// An absent key gives nothing; a present one must be a non-empty text within maxBytes without
// control characters.
std::optional<QString> parseOptionalSecret(const Json &entry, const char *key, std::size_t maxBytes,
                                           std::size_t index) {
  // One message serves every refusal here, so the error does not tell which rule a secret broke.
  const auto refused = [index] { refuseEntry(index, " contains invalid authentication."); };
  const std::optional<QString> text = optionalText(entry, key, static_cast<qsizetype>(maxBytes), refused);
  if (text && containsControlCharacter(*text)) refused();
  return text;
}

}  // namespace

QString QuillfenceIceConfigurationException::toString() const {
  return QStringLiteral("QuillfenceIceConfigurationException: ") + QString::fromUtf8(what());
}

// Holds the checks that stand between raw JSON and the QuillfenceIceServer constructor, which
// itself checks nothing.
class QuillfenceIceServerParser {
 public:
  static QuillfenceIceServer parseEntry(const Json &entry, std::size_t index, bool requireCredentialEntries) {
    if (!entry.is_object()) refuseEntry(index, " must be a JSON object.");
    const auto unsupported = [index] { refuseEntry(index, " contains unsupported fields."); };
    requireKeys(entry, {}, {"urls", "username", "credential"}, unsupported);
    if (requireCredentialEntries) {
      requireKeys(entry, {"urls", "username", "credential"}, {}, unsupported);
      // In this stricter mode a single bare string is not accepted, although it is below.
      if (!exactField<JsonArray>(entry, "urls")) refuseEntry(index, " requires a URL array.");
    }

    const Json *urlsValue = exactField<JsonValue>(entry, "urls");
    // These point into entry, so a single string and an array share one loop without copying;
    // entry must outlive them.
    std::vector<const Json *> items;
    if (urlsValue != nullptr && urlsValue->is_string()) {
      items.push_back(urlsValue);
    } else if (urlsValue != nullptr && urlsValue->is_array()) {
      for (const Json &item : *urlsValue) items.push_back(&item);
    } else {
      refuseEntry(index, " requires a URL or URL array.");
    }
    if (items.empty() || items.size() > QuillfenceIceServer::kMaxUrlsPerEntry) {
      refuseEntry(index, " has an invalid URL count.");
    }
    QStringList urls;
    QStringList schemes;
    for (const Json *item : items) {
      const QString url = requireValue<QString>(*item, [index] { refuseEntry(index, " contains a non-string URL."); });
      const QString scheme = validateUrl(url, index);
      if (!schemes.contains(scheme)) schemes.append(scheme);
      urls.append(url);
    }
    // Compares the exact text, so the same endpoint with and without a transport query counts as
    // two URLs.
    if (urls.removeDuplicates() != 0) refuseEntry(index, " contains duplicate URLs.");
    // Sorting makes the scheme list independent of the URL order: turn before stun still gives
    // "stun", "turn".
    schemes.sort();

    const std::optional<QString> username =
        parseOptionalSecret(entry, "username", QuillfenceIceServer::kMaxUsernameBytes, index);
    const std::optional<QString> credentialText =
        parseOptionalSecret(entry, "credential", QuillfenceIceServer::kMaxCredentialBytes, index);
    // One TURN URL is enough to require both values, even if the other URLs of the entry are STUN.
    const bool hasTurn = schemes.contains(QStringLiteral("turn")) || schemes.contains(QStringLiteral("turns"));
    if (hasTurn && (!username || !credentialText))
      refuse("TURN entry ", index, " requires both username and credential.");
    if (!hasTurn && (username || credentialText))
      refuse("STUN-only entry ", index, " must not contain authentication.");

    std::optional<SecretBytes> credential;
    if (credentialText) {
      // The credential's bytes as sent, kept as secret bytes; the plain copy is wiped.
      std::string utf8 = requireField<std::string>(entry, "credential", unsupported);
      credential = SecretBytes(utf8.begin(), utf8.end());
      eraseBytes(utf8);
    }
    return QuillfenceIceServer(std::move(urls), std::move(schemes), username, std::move(credential));
  }
};

QuillfenceIceServer::QuillfenceIceServer(QStringList urls, QStringList schemes, std::optional<QString> username,
                                         std::optional<SecretBytes> credential)
    : urls_(std::move(urls)),
      schemes_(std::move(schemes)),
      username_(std::move(username)),
      credential_(std::move(credential)) {}

bool QuillfenceIceServer::hasTurnUrl() const {
  return schemes_.contains(QStringLiteral("turn")) || schemes_.contains(QStringLiteral("turns"));
}

QString QuillfenceIceServer::toString() const {
  // Prints only a count, the schemes and whether authentication is set, which keeps URLs, username
  // and credential out of logs. The username can stand for both values because the parser accepts
  // both or neither.
  return QStringLiteral("QuillfenceIceServer(urlCount: %1, schemes: [%2], authentication: %3)")
      .arg(urls_.size())
      .arg(schemes_.join(QStringLiteral(", ")), username_ ? QStringLiteral("configured") : QStringLiteral("none"));
}

QuillfenceIceServerList QuillfenceIceServer::parseJsonArray(std::string_view jsonText) {
  // Tested before parsing, so an oversized text costs no parsing work.
  if (jsonText.size() > kMaxJsonBytes) {
    throw QuillfenceIceConfigurationException("ICE server configuration exceeds the size limit.");
  }
  const std::optional<Json> decoded = parseStrictJson(jsonText);
  if (!decoded) throw QuillfenceIceConfigurationException("ICE server configuration is not valid JSON.");
  // Text input uses the lenient mode, in which a bare URL string and STUN entries without
  // authentication are accepted.
  return parseObjectValue(*decoded, false);
}

QuillfenceIceServerList QuillfenceIceServer::parseObjectValue(const Json &value, bool requireCredentialEntries) {
  // An empty array is valid and gives an empty list.
  if (!value.is_array()) throw QuillfenceIceConfigurationException("ICE server configuration must be a JSON array.");
  if (value.size() > kMaxEntries) {
    throw QuillfenceIceConfigurationException("ICE server configuration contains too many entries.");
  }
  QuillfenceIceServerList servers;
  servers.reserve(value.size());
  for (std::size_t index = 0; index < value.size(); ++index) {
    // A refusal throws out of the loop, so the servers built so far are discarded and no partial
    // list is returned.
    servers.push_back(QuillfenceIceServerParser::parseEntry(value.at(index), index, requireCredentialEntries));
  }
  return servers;
}

}  // namespace qf
