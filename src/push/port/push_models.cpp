/*
 * Checks and converts the values that cross the push boundary. Constructors validate before an
 * object can exist, so code holding a token or notification id need not check it again. Names on
 * the wire are matched to enumerators by position in the name tables. Equality of tokens and ids
 * rests on constant-time byte comparison, for tokens over a digest computed once at construction.
 */
#include "push/port/push_models.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/json_fields.h"
#include "security/crypto/sha256.h"

#include <QRegularExpression>

#include <array>

namespace qf {
namespace {

// ASCII ranges on purpose: QChar's own letter and digit tests would also accept other scripts.
bool isDigitOrLetter(QChar c) {
  return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
         (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

// Capitals are refused, so the same bytes have one spelling and therefore one digest, which is
// taken over the text.
bool isLowerHex(QChar c) {
  return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
}

bool isBase64UrlChar(QChar c) { return isDigitOrLetter(c) || c == QLatin1Char('-') || c == QLatin1Char('_'); }

// The index found is cast straight to the enum, so each table must follow its enum's declaration
// order, starting at zero. "denied" is found at index 2 and becomes the third enumerator. Matching
// is case-sensitive.
template <typename Enum, std::size_t N>
std::optional<Enum> fromNames(const QString &text, const std::array<const char *, N> &names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == QLatin1String(names[i])) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// The wireText() overloads index these tables with the enumerator's value: a new enumerator needs
// its name at the same position, or the read runs past the end.
constexpr std::array<const char *, 5> kStatusNames = {"unsupported", "notDetermined", "denied", "authorized",
                                                      "provisional"};
constexpr std::array<const char *, 2> kProviderNames = {"apns", "fcm"};
constexpr std::array<const char *, 2> kEnvironmentNames = {"sandbox", "production"};

}  // namespace

QString wireText(PlatformPushAuthorizationStatus status) {
  return QLatin1String(kStatusNames[static_cast<std::size_t>(status)]);
}
QString wireText(PlatformPushProvider provider) {
  return QLatin1String(kProviderNames[static_cast<std::size_t>(provider)]);
}
QString wireText(PlatformPushEnvironment environment) {
  return QLatin1String(kEnvironmentNames[static_cast<std::size_t>(environment)]);
}

// Returns none for an unknown name instead of throwing, unlike the two parsers below; the caller
// chooses the error.
std::optional<PlatformPushAuthorizationStatus> authorizationStatusFromWire(const QString &text) {
  return fromNames<PlatformPushAuthorizationStatus>(text, kStatusNames);
}

PlatformPushProvider pushProviderFromWire(const QString &text) {
  const auto provider = fromNames<PlatformPushProvider>(text, kProviderNames);
  if (!provider) throw PushModelException("invalid_push_provider");
  return *provider;
}

PlatformPushEnvironment pushEnvironmentFromWire(const QString &text) {
  const auto environment = fromNames<PlatformPushEnvironment>(text, kEnvironmentNames);
  if (!environment) throw PushModelException("invalid_push_environment");
  return *environment;
}

bool isValidPushAppId(const QString &text) {
  // The empty check must come before front() and back(), which need at least one character.
  if (text.isEmpty() || text.size() > 255) return false;
  if (!isDigitOrLetter(text.front()) || !isDigitOrLetter(text.back())) return false;
  for (const QChar c : text) {
    // Separators are restricted only at the ends: "a.b" and "a..b" pass, ".ab" and "ab-" do not.
    if (!isDigitOrLetter(c) && c != QLatin1Char('.') && c != QLatin1Char('_') && c != QLatin1Char('-')) return false;
  }
  return true;
}

bool isValidPushEndpointToken(PlatformPushProvider provider, PlatformPushEnvironment environment,
                              const QString &endpointToken) {
  if (provider == PlatformPushProvider::apns) {
    // Two hex digits make one byte, so an odd length cannot be whole; the limit of 4096 characters
    // allows 2048 bytes.
    if (endpointToken.isEmpty() || endpointToken.size() > kMaxApnsTokenChars || endpointToken.size() % 2 != 0) {
      return false;
    }
    return std::all_of(endpointToken.begin(), endpointToken.end(), isLowerHex);
  }
  if (environment != PlatformPushEnvironment::production || endpointToken.size() != 22) return false;
  const QChar first = endpointToken.front();
  // In base64url the letters c to f have the values 28 to 31, so this fixes the first four bits as
  // 0111 and leaves the next two free.
  if (first < QLatin1Char('c') || first > QLatin1Char('f')) return false;
  return std::all_of(endpointToken.begin(), endpointToken.end(), isBase64UrlChar);
}

PlatformPushToken::PlatformPushToken(PlatformPushProvider provider, PlatformPushEnvironment environment, QString appId,
                                     QString endpointToken)
    : provider_(provider),
      environment_(environment),
      appId_(std::move(appId)),
      endpointToken_(std::move(endpointToken)) {
  // The checks read the members because the parameters have been moved from. When both values are
  // bad, the endpoint token's code is the one reported.
  if (!isValidPushEndpointToken(provider_, environment_, endpointToken_)) {
    throw PushModelException("invalid_push_endpoint_token");
  }
  if (!isValidPushAppId(appId_)) throw PushModelException("invalid_push_app_id");
  // Taken over the token's text, not over decoded bytes. Both accepted forms are plain ASCII, so
  // each character gives one byte.
  digest_ = sha256(endpointToken_.toUtf8());
}

QString PlatformPushToken::endpointTokenDigestSha256Wire() const { return canonicalBase64Url(digest_); }

bool PlatformPushToken::hasExactEndpointTokenDigest(const QByteArray &digest) const {
  return constantTimeBytesEqual(digest_, digest);
}

bool PlatformPushToken::operator==(const PlatformPushToken &other) const {
  // Evaluate the digest comparison whatever the other fields say.
  const bool sameDigest = constantTimeBytesEqual(digest_, other.digest_);
  return sameDigest && provider_ == other.provider_ && environment_ == other.environment_ && appId_ == other.appId_;
}

// Mixes the same four values that equality compares, so equal tokens hash alike; a field added to
// one must be added to the other.
std::size_t PlatformPushToken::hashCode() const {
  std::size_t seed = qHash(digest_);
  seed = seed * 31 + static_cast<std::size_t>(provider_);
  seed = seed * 31 + static_cast<std::size_t>(environment_);
  return seed * 31 + qHash(appId_);
}

std::string PlatformPushToken::printed() const {
  return "PlatformPushToken(provider: " + wireText(provider_).toStdString() +
         ", environment: " + wireText(environment_).toStdString() +
         ", appId: [REDACTED], endpointToken/routingMaterial: [REDACTED], endpointTokenDigestSha256: [REDACTED])";
}

PushNotificationId::PushNotificationId(QByteArray bytes) : bytes_(std::move(bytes)) {
  // fromText() ends here as well, so no id of another length can be built.
  if (bytes_.size() != kPushNotificationIdBytes) throw PushModelException("invalid_push_notification_id");
}

PushNotificationId PushNotificationId::fromText(const QString &text) {
  // Restricts the alphabet before decoding. Sixteen bytes take 22 characters without padding.
  if (text.isEmpty() || text.contains(QLatin1Char('=')) || !std::all_of(text.begin(), text.end(), isBase64UrlChar)) {
    throw PushModelException("invalid_push_notification_id");
  }
  try {
    return PushNotificationId(decodeBase64UrlBytes(text, "invalid_push_notification_id", kPushNotificationIdBytes));
  } catch (const EncodingException &) {
    throw PushModelException("invalid_push_notification_id");
  }
}

QString PushNotificationId::text() const { return canonicalBase64Url(bytes_); }

bool PushNotificationId::operator==(const PushNotificationId &other) const {
  return constantTimeBytesEqual(bytes_, other.bytes_);
}

PlatformPushActivation PlatformPushActivation::fromPayload(const Json &payload) {
  const PushModelException malformed("invalid_push_activation");
  // Extra keys are refused as well as missing ones, so a payload with an added field needs a
  // change here first.
  if (!payload.is_object() || !hasExactKeys(payload, {"v", "kind", "notificationId"})) throw malformed;
  const auto version = exactField<qint64>(payload, "v");
  const auto kind = exactField<std::string>(payload, "kind");
  const auto id = exactField<QString>(payload, "notificationId");
  // The version is tested for presence before it is read. A missing kind needs no such test, since
  // an empty optional is unequal to the text.
  if (!version || *version != 1 || kind != "motion_alert_available" || !id) throw malformed;
  // An id of the wrong form leaves with its own code, "invalid_push_notification_id", rather than
  // "invalid_push_activation".
  return PlatformPushActivation(PushNotificationId::fromText(*id));
}

}  // namespace qf
