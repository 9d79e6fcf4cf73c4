/*
 * Splits a URI text into checked parts and joins them again as text or as a QUrl. parse() cuts the
 * text with one pattern, tests each part against its own character set and then takes the
 * authority apart into user info, host and port; the first failure ends it without a result. The
 * writers build on each other, from hostForm() through authority() and toString() to toQUrl().
 * They check nothing themselves and rely on what parse() let through.
 */
#include "app/configuration/server_uri.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace qf {
namespace {

bool isAsciiAlpha(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }
bool isHexDigit(QChar c) { return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
bool isUnreserved(QChar c) {
  return isAsciiAlpha(c) || isAsciiDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}
bool isSubDelim(QChar c) { return QStringView(u"!$&'()*+,;=").contains(c); }

// True when every character is unreserved, a sub-delimiter, one of `extra`, or a valid %HH escape.
bool isEncodedText(const QString &text, QStringView extra) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == u'%') {
      // An escape needs two more characters: for "%4" the test 0 + 2 >= 2 refuses before at()
      // would read past the end.
      if (i + 2 >= text.size() || !isHexDigit(text.at(i + 1)) || !isHexDigit(text.at(i + 2))) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && !extra.contains(c)) {
      return false;
    }
  }
  return true;
}

std::optional<QString> defaultPort(const QString &scheme) {
  if (scheme == u"http") return QStringLiteral("80");
  if (scheme == u"https") return QStringLiteral("443");
  return std::nullopt;
}

}  // namespace

std::optional<ServerUri> ServerUri::parse(const QString &text) {
  // RFC 3986, appendix B.
  static const QRegularExpression pattern(
      QStringLiteral("\\A(?:([^:/?#]+):)?(?://([^/?#]*))?([^?#]*)(?:\\?([^#]*))?(?:#(.*))?\\z"),
      QRegularExpression::DotMatchesEverythingOption);
  // With $ in place of \z, a scheme ending in a line feed would match too.
  static const QRegularExpression schemePattern(QStringLiteral("\\A[A-Za-z][A-Za-z0-9+.-]*\\z"));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;

  ServerUri uri;
  // "localhost:8080" has a scheme by this rule: "localhost", with the path "8080" and no
  // authority.
  if (match.hasCaptured(1)) {
    if (!schemePattern.match(match.captured(1)).hasMatch()) return std::nullopt;
    uri.scheme = match.captured(1).toLower();
  }
  uri.path = match.captured(3);
  if (!isEncodedText(uri.path, u":@/")) return std::nullopt;
  // An empty query differs from a missing one: "/a?" keeps an empty query, so toString() writes
  // the "?" again.
  if (match.hasCaptured(4)) {
    uri.query = match.captured(4);
    if (!isEncodedText(*uri.query, u":@/?")) return std::nullopt;
  }
  if (match.hasCaptured(5)) {
    uri.fragment = match.captured(5);
    if (!isEncodedText(*uri.fragment, u":@/?")) return std::nullopt;
  }
  if (!match.hasCaptured(2)) return uri;

  uri.hasAuthority = true;
  QString authority = match.captured(2);
  // The last "@" ends the user info, so "a@b@host" yields "a@b", which is then refused because a
  // literal "@" is outside the user info's set.
  const qsizetype at = authority.lastIndexOf(u'@');
  if (at >= 0) {
    uri.userInfo = authority.left(at);
    if (!isEncodedText(*uri.userInfo, u":")) return std::nullopt;
    authority = authority.mid(at + 1);
  }
  QString portText;
  bool hasPortSeparator = false;
  if (authority.startsWith(u'[')) {
    const qsizetype close = authority.indexOf(u']');
    if (close < 0) return std::nullopt;
    const QString literal = authority.mid(1, close - 1);
    QHostAddress address;
    if (!address.setAddress(literal) || address.protocol() != QAbstractSocket::IPv6Protocol || literal.contains(u'%')) {
      return std::nullopt;
    }
    uri.host = literal.toLower();
    const QString rest = authority.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(u':')) return std::nullopt;
      hasPortSeparator = true;
      portText = rest.mid(1);
    }
  } else {
    // An IPv6 address without brackets does not get through: "::1" splits into the host ":" and
    // the port "1", and the host loop refuses the colon.
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon >= 0) {
      hasPortSeparator = true;
      portText = authority.mid(colon + 1);
      authority = authority.left(colon);
    }
    for (const QChar c : authority) {
      if (!isUnreserved(c)) return std::nullopt;
    }
    uri.host = authority.toLower();
  }
  // A colon with nothing after it, as in "host:", counts as no port.
  if (hasPortSeparator && !portText.isEmpty()) {
    for (const QChar c : portText) {
      if (!isAsciiDigit(c)) return std::nullopt;
    }
    // Zeros go before the default is compared, so "00443" becomes "443" and is dropped for https.
    // The last digit always stays: "000" becomes "0", not an empty port.
    qsizetype firstNonZero = 0;
    while (firstNonZero < portText.size() - 1 && portText.at(firstNonZero) == u'0') ++firstNonZero;
    const QString port = portText.mid(firstNonZero);
    // For a scheme without a default the right side is empty and equals no text, so the port is
    // kept.
    if (port != defaultPort(uri.scheme)) uri.port = port;
  }
  return uri;
}

QString ServerUri::hostForm() const { return host.contains(u':') ? u'[' + host + u']' : host; }

QString ServerUri::authority() const {
  QString text;
  if (userInfo) text += *userInfo + u'@';
  text += hostForm();
  if (port) text += u':' + *port;
  return text;
}

QString ServerUri::toString() const {
  QString text;
  if (!scheme.isEmpty()) text += scheme + u':';
  if (hasAuthority) text += QStringLiteral("//") + authority();
  text += path;
  if (query) text += u'?' + *query;
  if (fragment) text += u'#' + *fragment;
  return text;
}

// Text from parse() is pure ASCII, so toLatin1() loses nothing. Strict mode gives an invalid QUrl
// where Qt refuses the text, for example for port 70000.
QUrl ServerUri::toQUrl() const { return QUrl::fromEncoded(toString().toLatin1(), QUrl::StrictMode); }

}  // namespace qf
