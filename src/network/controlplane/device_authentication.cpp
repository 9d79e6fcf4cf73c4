#include "network/controlplane/device_authentication.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/transport/bounded_json_http.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/control_plane_signature.h"
#include "security/identity/control_plane_transcript_builder.h"

#include <QDateTime>
#include <QtEndian>

namespace qf {
namespace {

const QString kTokenAction = QStringLiteral("access_token.issue");

QString utcText(qint64 epochMs) { return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs); }

void appendInt64(QByteArray &out, qint64 value) {
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}

}  // namespace

ControlPlaneDeviceAuthenticationChallenge::ControlPlaneDeviceAuthenticationChallenge(
    QString challengeId, QString accountId, QString deviceKeyId, QByteArray deviceFingerprintSha256,
    qint64 accountAuthRevision, QString action, QString origin, QString audience, QString nonce,
    qint64 createdAtEpochMs, qint64 expiresAtEpochMs)
    : challengeId_(std::move(challengeId)),
      accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      deviceFingerprintSha256_(std::move(deviceFingerprintSha256)),
      accountAuthRevision_(accountAuthRevision),
      action_(std::move(action)),
      origin_(std::move(origin)),
      audience_(std::move(audience)),
      nonce_(std::move(nonce)),
      createdAtEpochMs_(createdAtEpochMs),
      expiresAtEpochMs_(expiresAtEpochMs) {
  validateControlPlaneIdentifier(challengeId_, "invalid_challenge_id");
  validateControlPlaneIdentifier(accountId_, "invalid_account_id");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  if (deviceFingerprintSha256_.size() != 32) throw ControlPlaneProtocolException("invalid_device_fingerprint");
  detail::validateRevision(accountAuthRevision_, "invalid_account_auth_revision");
  if (action_ != kTokenAction) throw ControlPlaneProtocolException("invalid_challenge_action");
  validateControlPlaneAuthenticationOrigin(origin_);
  if (!isSafeBoundedJsonAudience(audience_)) throw ControlPlaneProtocolException("invalid_audience");
  decodeCanonicalBase64Url(nonce_, "invalid_nonce", 32);
  if (createdAtEpochMs_ < 1 || expiresAtEpochMs_ <= createdAtEpochMs_ ||
      expiresAtEpochMs_ - createdAtEpochMs_ > kMaxLifetimeMs) {
    throw ControlPlaneProtocolException("invalid_challenge_expiry");
  }
}

QByteArray ControlPlaneDeviceAuthenticationChallenge::transcriptBytes() const {
  QByteArray out("quillfence-device-auth-v1");
  out.append('\0');
  out.append(decodeCanonicalBase64Url(challengeId_, "invalid_challenge_id", 16));
  out.append(decodeCanonicalBase64Url(accountId_, "invalid_account_id", 16));
  out.append(decodeCanonicalBase64Url(deviceKeyId_, "invalid_device_key_id", 16));
  out.append(deviceFingerprintSha256_);
  appendInt64(out, accountAuthRevision_);
  out.append(decodeCanonicalBase64Url(nonce_, "invalid_nonce", 32));
  out.append(controlPlaneLengthPrefixedText(QStringLiteral("software_protected")));
  out.append(controlPlaneLengthPrefixedText(action_));
  out.append(controlPlaneLengthPrefixedText(origin_));
  out.append(controlPlaneLengthPrefixedText(audience_));
  appendInt64(out, createdAtEpochMs_);
  appendInt64(out, expiresAtEpochMs_);
  return out;
}

ControlPlaneDeviceAuthenticationProof ControlPlaneDeviceAuthenticationChallenge::createProof(
    const AccountDeviceIdentity &identity) const {
  if (!constantTimeBytesEqual(identity.fingerprintSha256(), deviceFingerprintSha256_)) {
    throw ControlPlaneProtocolException("challenge_identity_mismatch");
  }
  return ControlPlaneDeviceAuthenticationProof(challengeId_, nonce_, identity.sign(transcriptBytes()),
                                               accountAuthRevision_);
}

std::string ControlPlaneDeviceAuthenticationChallenge::printed() const {
  return "ControlPlaneDeviceAuthenticationChallenge(challengeId: [REDACTED], accountId: [REDACTED], deviceKeyId: "
         "[REDACTED], deviceFingerprintSha256: [REDACTED], accountAuthRevision: " +
         std::to_string(accountAuthRevision_) + ", action: " + action_.toStdString() +
         ", origin: [REDACTED], audience: [REDACTED], createdAt: " + utcText(createdAtEpochMs_).toStdString() +
         ", expiresAt: " + utcText(expiresAtEpochMs_).toStdString() + ", nonce: [REDACTED])";
}

ControlPlaneDeviceAuthenticationProof::ControlPlaneDeviceAuthenticationProof(QString challengeId, QString nonce,
                                                                             QByteArray signature,
                                                                             qint64 accountAuthRevision)
    : challengeId_(std::move(challengeId)),
      nonce_(std::move(nonce)),
      signature_(std::move(signature)),
      accountAuthRevision_(accountAuthRevision) {
  validateControlPlaneIdentifier(challengeId_, "invalid_challenge_id");
  decodeCanonicalBase64Url(nonce_, "invalid_nonce", 32);
  if (signature_.size() != 64) throw ControlPlaneProtocolException("invalid_signature");
  detail::validateRevision(accountAuthRevision_, "invalid_account_auth_revision");
  if (!isControlPlaneRawLowSP256Signature(signature_)) throw ControlPlaneProtocolException("invalid_signature");
}

Json ControlPlaneDeviceAuthenticationProof::toJson() const {
  return Json{{"challengeId", challengeId_.toStdString()},
              {"nonce", nonce_.toStdString()},
              {"signature", canonicalBase64Url(signature_).toStdString()}};
}

std::string ControlPlaneDeviceAuthenticationProof::printed() const {
  return "ControlPlaneDeviceAuthenticationProof(challengeId: [REDACTED], nonce: [REDACTED], accountAuthRevision: " +
         std::to_string(accountAuthRevision_) + ", signature: [REDACTED])";
}

ControlPlaneDeviceAccessToken::ControlPlaneDeviceAccessToken(SecretBytes accessToken, QString audience,
                                                             qint64 expiresAtEpochMs, qint64 accountAuthRevision)
    : accessToken_(std::move(accessToken)),
      audience_(std::move(audience)),
      expiresAtEpochMs_(expiresAtEpochMs),
      accountAuthRevision_(accountAuthRevision) {
  validateControlPlaneAccessToken(controlplane::secretAsciiText(accessToken_));
  if (!isSafeBoundedJsonAudience(audience_)) throw ControlPlaneProtocolException("invalid_audience");
  detail::validateRevision(accountAuthRevision_, "invalid_account_auth_revision");
  detail::validateTokenExpiry(expiresAtEpochMs_);
}

std::string ControlPlaneDeviceAccessToken::printed() const {
  return "ControlPlaneDeviceAccessToken(tokenType: Bearer, audience: [REDACTED], purpose: interactive_control_plane, "
         "accountAuthRevision: " +
         std::to_string(accountAuthRevision_) + ", expiresAt: " + utcText(expiresAtEpochMs_).toStdString() +
         ", accessToken: [REDACTED])";
}

QCoro::Task<ControlPlaneDeviceAuthenticationChallenge> createAuthenticationChallenge(ControlPlaneApiClient &client,
                                                                                     QString accountId,
                                                                                     QString deviceKeyId) {
  validateControlPlaneIdentifier(accountId, "invalid_account_id");
  validateControlPlaneIdentifier(deviceKeyId, "invalid_device_key_id");
  Json body{{"accountId", accountId.toStdString()},
            {"deviceKeyId", deviceKeyId.toStdString()},
            {"action", kTokenAction.toStdString()}};
  auto exchange = client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/auth/challenges"),
                                     std::nullopt, std::move(body));
  const Json response = co_await std::move(exchange);
  requireExactKeys(response,
                   {"challengeId", "accountId", "deviceKeyId", "deviceFingerprintSha256", "accountAuthRevision",
                    "action", "origin", "audience", "assurance", "nonce", "createdAtEpochMs", "expiresAtEpochMs"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const QString echoedAccount = requireText(response, "accountId", 64, invalidWireField);
  const QString echoedDevice = requireText(response, "deviceKeyId", 64, invalidWireField);
  if (echoedAccount != accountId || echoedDevice != deviceKeyId) {
    throw ControlPlaneProtocolException("challenge_scope_mismatch");
  }
  const ControlPlaneProtocolException invalidAssurance("invalid_key_assurance");
  if (requireField<QString>(response, "assurance", invalidAssurance) != QStringLiteral("software_protected")) {
    throw invalidAssurance;
  }
  const QString origin = requireText(response, "origin", 512, invalidWireField);
  const QString audience = requireText(response, "audience", 128, invalidWireField);
  if (origin != client.authenticationOrigin() || audience != controlPlaneAudience()) {
    throw ControlPlaneProtocolException("challenge_binding_mismatch");
  }
  const QString challengeId = requireText(response, "challengeId", 64, invalidWireField);
  const QString fingerprintText = requireText(response, "deviceFingerprintSha256", 64, invalidWireField);
  const QByteArray fingerprint = decodeCanonicalBase64Url(fingerprintText, "invalid_device_fingerprint", 32);
  const qint64 revision = requireField<qint64>(response, "accountAuthRevision", invalidWireField);
  const QString action = requireText(response, "action", 64, invalidWireField);
  const QString nonce = requireText(response, "nonce", 64, invalidWireField);
  const qint64 createdAt = controlplane::epochMilliseconds(
      requireField<qint64>(response, "createdAtEpochMs", invalidWireField), invalidWireField("createdAtEpochMs"));
  const qint64 expiresAt = controlplane::epochMilliseconds(
      requireField<qint64>(response, "expiresAtEpochMs", invalidWireField), invalidWireField("expiresAtEpochMs"));
  co_return ControlPlaneDeviceAuthenticationChallenge(challengeId, echoedAccount, echoedDevice, fingerprint, revision,
                                                      action, origin, audience, nonce, createdAt, expiresAt);
}

QCoro::Task<ControlPlaneDeviceAccessToken> redeemAuthenticationChallenge(ControlPlaneApiClient &client,
                                                                         ControlPlaneDeviceAuthenticationProof proof) {
  auto exchange = client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/auth/tokens"),
                                     std::nullopt, proof.toJson());
  const Json response = co_await std::move(exchange);
  requireExactKeys(response,
                   {"accessToken", "tokenType", "audience", "purpose", "expiresAtEpochMs", "accountAuthRevision"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const ControlPlaneProtocolException invalidScope("invalid_token_scope");
  if (requireField<QString>(response, "tokenType", invalidScope) != QStringLiteral("Bearer") ||
      requireField<QString>(response, "purpose", invalidScope) != QStringLiteral("interactive_control_plane")) {
    throw invalidScope;
  }
  const QString audience = requireText(response, "audience", 128, invalidWireField);
  if (audience != controlPlaneAudience()) throw ControlPlaneProtocolException("token_binding_mismatch");
  const QString accessToken = requireText(response, "accessToken", 64, invalidWireField);
  const qint64 expiresAt = controlplane::epochMilliseconds(
      requireField<qint64>(response, "expiresAtEpochMs", invalidWireField), invalidWireField("expiresAtEpochMs"));
  const qint64 revision = requireField<qint64>(response, "accountAuthRevision", invalidWireField);
  const QByteArray tokenLatin1 = accessToken.toLatin1();
  ControlPlaneDeviceAccessToken token(SecretBytes(tokenLatin1.begin(), tokenLatin1.end()), audience, expiresAt,
                                      revision);
  if (token.accountAuthRevision() != proof.accountAuthRevision()) {
    throw ControlPlaneProtocolException("token_binding_mismatch");
  }
  co_return token;
}

}  // namespace qf
