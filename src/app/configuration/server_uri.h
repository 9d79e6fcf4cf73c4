#pragma once
// An absolute URI split into its parts the way the deployment configuration reads server URLs:
// scheme and host in lower case, an IPv6 host without its brackets, and a port equal to the scheme's
// default (80 for http, 443 for https) dropped. The port is kept as text so that a port outside
// 1..65535 can be refused by the configuration with its own message rather than as a format error.
#include <QString>
#include <QUrl>

#include <optional>

namespace qf {

struct ServerUri {
  QString scheme;                   // empty when the text has none
  bool hasAuthority = false;        // "//" followed the scheme
  std::optional<QString> userInfo;  // as written
  QString host;                     // lower case, brackets removed
  std::optional<QString> port;      // decimal digits without leading zeros; absent when not written or default
  QString path;                     // percent-encoded as written
  std::optional<QString> query;
  std::optional<QString> fragment;

  // Returns nothing when the text is not a well-formed URI: a bad scheme, a character outside its
  // part's set, bad percent-encoding, a malformed IP literal or a port that is not decimal digits.
  // Host names are limited to letters, digits, "-", ".", "_" and "~".
  static std::optional<ServerUri> parse(const QString &text);

  // The host as written in an authority: "[" + host + "]" for an IPv6 host.
  QString hostForm() const;
  // [userInfo "@"] hostForm [":" port]
  QString authority() const;
  // The text form: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
  QString toString() const;
  QUrl toQUrl() const;
};

}  // namespace qf
