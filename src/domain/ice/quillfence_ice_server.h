#pragma once
// One validated STUN or TURN server entry and the one parser of ICE server lists. Entries are made
// only by the parser and are immutable; the printed form never shows URLs or secrets.
// Any thread; no shared state. The parser stops at the first fault and returns nothing partial.
#include "core/secret_bytes.h"
#include "core/strict_json.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// An ICE server list that cannot be used; the message is one of the parser's fixed texts.
class QuillfenceIceConfigurationException : public std::runtime_error {
 public:
  explicit QuillfenceIceConfigurationException(const std::string &message) : std::runtime_error(message) {}
  // "QuillfenceIceConfigurationException: " followed by the message.
  QString toString() const;
};

class QuillfenceIceServer;
using QuillfenceIceServerList = std::vector<QuillfenceIceServer>;

class QuillfenceIceServer {
 public:
  static constexpr std::size_t kMaxJsonBytes = 16384;
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr int kMaxUrlsPerEntry = 4;
  static constexpr std::size_t kMaxUrlBytes = 512;
  static constexpr std::size_t kMaxUsernameBytes = 256;
  static constexpr std::size_t kMaxCredentialBytes = 512;

  // The ICE servers as JSON text (UTF-8): at most kMaxJsonBytes, strict JSON, then parseObjectValue
  // without requireCredentialEntries.
  static QuillfenceIceServerList parseJsonArray(std::string_view jsonText);
  // An already decoded value: an array of at most kMaxEntries entries. Server-issued lists set
  // requireCredentialEntries: every entry then carries "urls" (an array), "username" and "credential".
  static QuillfenceIceServerList parseObjectValue(const Json &value, bool requireCredentialEntries = false);

  // 1 to 4 URL texts in the order given, no two equal.
  const QStringList &urls() const { return urls_; }
  // The schemes those URLs use ("stun", "stuns", "turn", "turns"), sorted, each once.
  const QStringList &schemes() const { return schemes_; }
  bool hasTurnUrl() const;
  // Both present exactly when hasTurnUrl().
  const std::optional<QString> &username() const { return username_; }
  const std::optional<SecretBytes> &credential() const { return credential_; }

  // "QuillfenceIceServer(urlCount: 2, schemes: [stun, turn], authentication: configured)".
  QString toString() const;

 private:
  QuillfenceIceServer(QStringList urls, QStringList schemes, std::optional<QString> username,
                      std::optional<SecretBytes> credential);
  friend class QuillfenceIceServerParser;

  QStringList urls_;
  QStringList schemes_;
  std::optional<QString> username_;
  std::optional<SecretBytes> credential_;
};

}  // namespace qf
