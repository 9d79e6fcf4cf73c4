#pragma once
// The value types of motion push: a device's push endpoint (only its SHA-256 digest is compared,
// hashed or printed in any form), a tap's 16-byte notification id and the tap itself, and the rules
// every endpoint and app id must pass. Malformed input throws PushModelException with a snake_case
// code; nothing is partly accepted. Values are immutable; any thread.
#include "core/coded_exception.h"
#include "core/strict_json.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <string>

namespace qf {

enum class PlatformPushAuthorizationStatus { unsupported, notDetermined, denied, authorized, provisional };
enum class PlatformPushProvider { apns, fcm };
enum class PlatformPushEnvironment { sandbox, production };

QString wireText(PlatformPushAuthorizationStatus status);
QString wireText(PlatformPushProvider provider);
QString wireText(PlatformPushEnvironment environment);
std::optional<PlatformPushAuthorizationStatus> authorizationStatusFromWire(const QString &text);
// Throw PushModelException "invalid_push_provider" / "invalid_push_environment".
PlatformPushProvider pushProviderFromWire(const QString &text);
PlatformPushEnvironment pushEnvironmentFromWire(const QString &text);

class PushModelException : public CodedException<std::string> {
 public:
  explicit PushModelException(std::string code) : CodedException("PushModelException", std::move(code)) {}
};

inline constexpr qsizetype kPushNotificationIdBytes = 16;
inline constexpr qsizetype kMaxApnsTokenChars = 4096;

// 1 to 255 letters, digits, '.', '_' and '-', beginning and ending with a letter or digit.
bool isValidPushAppId(const QString &text);
// The endpoint rule of the provider (an FCM token only in production).
bool isValidPushEndpointToken(PlatformPushProvider provider, PlatformPushEnvironment environment,
                              const QString &endpointToken);

class PlatformPushToken {
 public:
  // Checks the endpoint token ("invalid_push_endpoint_token"), then the app id ("invalid_push_app_id").
  PlatformPushToken(PlatformPushProvider provider, PlatformPushEnvironment environment, QString appId,
                    QString endpointToken);

  PlatformPushProvider provider() const { return provider_; }
  PlatformPushEnvironment environment() const { return environment_; }
  const QString &appId() const { return appId_; }
  // The provider's routing material; it leaves the device only inside a signed upsert completion.
  const QString &endpointToken() const { return endpointToken_; }
  const QByteArray &endpointTokenDigestSha256() const { return digest_; }
  QString endpointTokenDigestSha256Wire() const;
  bool hasExactEndpointTokenDigest(const QByteArray &digest) const;

  // Provider, environment and app id equal and digests equal in constant time.
  bool operator==(const PlatformPushToken &other) const;
  std::size_t hashCode() const;
  std::string printed() const;

 private:
  PlatformPushProvider provider_;
  PlatformPushEnvironment environment_;
  QString appId_;
  QString endpointToken_;
  QByteArray digest_;
};

class PushNotificationId {
 public:
  // Exactly 16 bytes ("invalid_push_notification_id").
  explicit PushNotificationId(QByteArray bytes);
  // Strict canonical unpadded base64url of 16 bytes ("invalid_push_notification_id").
  static PushNotificationId fromText(const QString &text);

  const QByteArray &bytes() const { return bytes_; }
  QString text() const;
  bool operator==(const PushNotificationId &other) const;
  std::string printed() const { return "PushNotificationId([REDACTED])"; }

 private:
  QByteArray bytes_;
};

class PlatformPushActivation {
 public:
  explicit PlatformPushActivation(PushNotificationId notificationId) : notificationId_(std::move(notificationId)) {}
  // {"v": 1, "kind": "motion_alert_available", "notificationId": text} exactly.
  static PlatformPushActivation fromPayload(const Json &payload);

  const PushNotificationId &notificationId() const { return notificationId_; }
  bool operator==(const PlatformPushActivation &other) const { return notificationId_ == other.notificationId_; }
  std::string printed() const {
    return "PlatformPushActivation(kind: motion_alert_available, notificationId: [REDACTED])";
  }

 private:
  PushNotificationId notificationId_;
};

}  // namespace qf

template <>
struct std::hash<qf::PlatformPushToken> {
  std::size_t operator()(const qf::PlatformPushToken &token) const { return token.hashCode(); }
};
