/*
 * Runs the two-step sign-in by which a device key earns an access token, and defines the values
 * that pass between the steps. createAuthenticationChallenge asks the server for a challenge and
 * binds the answer to the request; createProof signs that challenge's transcript;
 * redeemAuthenticationChallenge trades the proof for a token. The account auth revision travels
 * from challenge to proof to token, so a revision that changes midway is noticed at the end. Each
 * value checks its fields in its constructor, and the printed() forms keep identifiers, nonces,
 * signatures and token text out of logs.
 */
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

namespace qf {
namespace {

// Sent in the challenge request and required again by the challenge constructor, so the two uses
// must keep the same text.
const QString kTokenAction = QStringLiteral("access_token.issue");

// Gives UTC text with milliseconds for the printed() forms; 0 becomes 1970-01-01T00:00:00.000Z.
QString utcText(qint64 epochMs) { return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs); }

}  // namespace

// The arguments are moved into the members first, so the checks in the body must read the members:
// the parameters have been moved from by then. The first failing check decides which code the
// caller sees.
ControlPlaneDeviceAuthenticationChallenge::ControlPlaneDeviceAuthenticationChallenge(
    QString challengeId, QString accountId, QString deviceKeyId, QByteArray deviceFingerprintSha256,
    qint64 accountAuthRevision, QString action, QString origin, QString audience, QString nonce,
    qint64 createdAtEpochMs, qint64 expiresAtEpochMs)
    : envelope_{std::move(challengeId), std::move(deviceFingerprintSha256),
                std::move(action),      std::move(origin),
                std::move(audience),    std::move(nonce),
                createdAtEpochMs,       expiresAtEpochMs},
      accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      accountAuthRevision_(accountAuthRevision) {
  validateControlPlaneChallengeId(envelope_);
  validateControlPlaneIdentifier(accountId_, "invalid_account_id");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  // The transcript appends the fingerprint raw, with no length before it, so exactly 32 bytes (the
  // size of a SHA-256 digest) keeps the fields after it at fixed offsets.
  if (envelope_.deviceFingerprintSha256.size() != 32) throw ControlPlaneProtocolException("invalid_device_fingerprint");
  detail::validateRevision(accountAuthRevision_, "invalid_account_auth_revision");
  // A challenge for another action cannot become an object of this type, and therefore cannot
  // reach createProof.
  if (envelope_.action != kTokenAction) throw ControlPlaneProtocolException("invalid_challenge_action");
  validateControlPlaneChallengeEnvelope(envelope_);
}

// Builds the exact bytes that are signed. Field order and widths are part of the protocol: a
// change here makes signatures that no longer match what the verifying side computes. Identifiers
// and nonce go in as decoded bytes, not as their base64url text.
QByteArray ControlPlaneDeviceAuthenticationChallenge::transcriptBytes() const {
  QByteArray out("quillfence-device-auth-v1");
  // The QByteArray constructor stops at the literal's terminator, so the zero byte that ends the
  // label has to be appended explicitly. Label and zero take 25 + 1 = 26 bytes, the three 16-byte
  // ids bring that to 74, and the fingerprint to 106.
  out.append('\0');
  out.append(decodeCanonicalBase64Url(envelope_.challengeId, "invalid_challenge_id", 16));
  out.append(decodeCanonicalBase64Url(accountId_, "invalid_account_id", 16));
  out.append(decodeCanonicalBase64Url(deviceKeyId_, "invalid_device_key_id", 16));
  out.append(envelope_.deviceFingerprintSha256);
  appendControlPlaneTranscriptInt64(out, accountAuthRevision_);
  out.append(decodeCanonicalBase64Url(envelope_.nonce, "invalid_nonce", 32));
  // A constant rather than a stored field: createAuthenticationChallenge refuses a response with
  // any other assurance, so the signed text agrees with what the server stated.
  out.append(controlPlaneLengthPrefixedText(QStringLiteral("software_protected")));
  appendControlPlaneChallengeClosing(out, envelope_);
  return out;
}

// Copies the challenge's id and nonce into the proof beside the signature, and hands over the
// revision so that redeemAuthenticationChallenge can compare it with the token's.
ControlPlaneDeviceAuthenticationProof ControlPlaneDeviceAuthenticationChallenge::createProof(
    const AccountDeviceIdentity &identity) const {
  // Must come before sign(): a key other than the one the challenge names must not produce a
  // signature over it.
  requireControlPlaneChallengeSigner(envelope_, identity.fingerprintSha256());
  return ControlPlaneDeviceAuthenticationProof(envelope_.challengeId, envelope_.nonce, identity.sign(transcriptBytes()),
                                               accountAuthRevision_);
}

std::string ControlPlaneDeviceAuthenticationChallenge::printed() const {
  return "ControlPlaneDeviceAuthenticationChallenge(challengeId: [REDACTED], accountId: [REDACTED], deviceKeyId: "
         "[REDACTED], deviceFingerprintSha256: [REDACTED], accountAuthRevision: " +
         std::to_string(accountAuthRevision_) + ", action: " + envelope_.action.toStdString() +
         ", origin: [REDACTED], audience: [REDACTED], createdAt: " + utcText(envelope_.createdAtEpochMs).toStdString() +
         ", expiresAt: " + utcText(envelope_.expiresAtEpochMs).toStdString() + ", nonce: [REDACTED])";
}

// Checks the moved-in members, so a proof built directly meets the same conditions as one from
// createProof.
ControlPlaneDeviceAuthenticationProof::ControlPlaneDeviceAuthenticationProof(QString challengeId, QString nonce,
                                                                             QByteArray signature,
                                                                             qint64 accountAuthRevision)
    : challengeId_(std::move(challengeId)),
      nonce_(std::move(nonce)),
      signature_(std::move(signature)),
      accountAuthRevision_(accountAuthRevision) {
  validateControlPlaneIdentifier(challengeId_, "invalid_challenge_id");
  decodeCanonicalBase64Url(nonce_, "invalid_nonce", 32);
  // A raw P-256 signature is r and s of 32 bytes each, 64 in all; a DER-encoded one is refused
  // here.
  if (signature_.size() != 64) throw ControlPlaneProtocolException("invalid_signature");
  detail::validateRevision(accountAuthRevision_, "invalid_account_auth_revision");
  // For a valid (r, s), the pair (r, n - s) also verifies, so accepting just the low s leaves one
  // form per signature. A signer that returns the high form fails here, before anything is sent.
  if (!isControlPlaneRawLowSP256Signature(signature_)) throw ControlPlaneProtocolException("invalid_signature");
}

// The id and nonce go back as the text they arrived in, while the raw signature bytes are encoded
// for the wire.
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
  // Reads the member, since the accessToken parameter has been moved from.
  validateControlPlaneAccessToken(controlplane::secretAsciiText(accessToken_));
  if (!isSafeBoundedJsonAudience(audience_)) throw ControlPlaneProtocolException("invalid_audience");
  detail::validateRevision(accountAuthRevision_, "invalid_account_auth_revision");
  detail::validateTokenExpiry(expiresAtEpochMs_);
}

// Token type and purpose are printed as constants because the object does not store them;
// redeemAuthenticationChallenge has already refused a response with other values.
std::string ControlPlaneDeviceAccessToken::printed() const {
  return "ControlPlaneDeviceAccessToken(tokenType: Bearer, audience: [REDACTED], purpose: interactive_control_plane, "
         "accountAuthRevision: " +
         std::to_string(accountAuthRevision_) + ", expiresAt: " + utcText(expiresAtEpochMs_).toStdString() +
         ", accessToken: [REDACTED])";
}

// The strings are taken by value so that they survive the suspension and can be compared with the
// answer; the client is a reference and must outlive the task. As this is a coroutine, a failed
// argument check is thrown when the task is awaited, not at the call.
QCoro::Task<ControlPlaneDeviceAuthenticationChallenge> createAuthenticationChallenge(ControlPlaneApiClient &client,
                                                                                     QString accountId,
                                                                                     QString deviceKeyId) {
  validateControlPlaneIdentifier(accountId, "invalid_account_id");
  validateControlPlaneIdentifier(deviceKeyId, "invalid_device_key_id");
  Json body{{"accountId", accountId.toStdString()},
            {"deviceKeyId", deviceKeyId.toStdString()},
            {"action", kTokenAction.toStdString()}};
  // No bearer token is passed: this exchange is how one is obtained.
  auto exchange = client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/auth/challenges"),
                                     std::nullopt, std::move(body));
  const Json response = co_await std::move(exchange);
  // The key set must match exactly, so a missing field and an additional one both fail before any
  // value is read.
  requireExactKeys(response,
                   {"challengeId", "accountId", "deviceKeyId", "deviceFingerprintSha256", "accountAuthRevision",
                    "action", "origin", "audience", "assurance", "nonce", "createdAtEpochMs", "expiresAtEpochMs"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const QString echoedAccount = requireText(response, "accountId", 64, invalidWireField);
  const QString echoedDevice = requireText(response, "deviceKeyId", 64, invalidWireField);
  // Without this comparison the device could sign a challenge issued for another account or key.
  if (echoedAccount != accountId || echoedDevice != deviceKeyId) {
    throw ControlPlaneProtocolException("challenge_scope_mismatch");
  }
  // One exception serves both cases: a field that is absent or of the wrong type, and a text other
  // than the expected one.
  const ControlPlaneProtocolException invalidAssurance("invalid_key_assurance");
  if (requireField<QString>(response, "assurance", invalidAssurance) != QStringLiteral("software_protected")) {
    throw invalidAssurance;
  }
  const qint64 revision = requireField<qint64>(response, "accountAuthRevision", invalidWireField);
  const QString action = requireText(response, "action", 64, invalidWireField);
  // The action handed over is the response's own, so this call cannot tell whether it is the right
  // one; the constructor below compares it with kTokenAction. Origin and audience, in contrast,
  // come from the client's side.
  const ControlPlaneChallengeEnvelope envelope =
      readControlPlaneChallengeEnvelope(response, action, client.authenticationOrigin(), controlPlaneAudience());
  co_return ControlPlaneDeviceAuthenticationChallenge(
      envelope.challengeId, echoedAccount, echoedDevice, envelope.deviceFingerprintSha256, revision, envelope.action,
      envelope.origin, envelope.audience, envelope.nonce, envelope.createdAtEpochMs, envelope.expiresAtEpochMs);
}

// The proof is held by value because its revision is needed again after the response arrives.
QCoro::Task<ControlPlaneDeviceAccessToken> redeemAuthenticationChallenge(ControlPlaneApiClient &client,
                                                                         ControlPlaneDeviceAuthenticationProof proof) {
  auto exchange = client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/auth/tokens"),
                                     std::nullopt, proof.toJson());
  const Json response = co_await std::move(exchange);
  requireExactKeys(response,
                   {"accessToken", "tokenType", "audience", "purpose", "expiresAtEpochMs", "accountAuthRevision"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const ControlPlaneProtocolException invalidScope("invalid_token_scope");
  // A token of another type or purpose is refused before its text is copied out of the response.
  if (requireField<QString>(response, "tokenType", invalidScope) != QStringLiteral("Bearer") ||
      requireField<QString>(response, "purpose", invalidScope) != QStringLiteral("interactive_control_plane")) {
    throw invalidScope;
  }
  const QString audience = requireText(response, "audience", 128, invalidWireField);
  // The audience is compared with the client's own constant, so a well-formed token meant for a
  // different audience is not accepted.
  if (audience != controlPlaneAudience()) throw ControlPlaneProtocolException("token_binding_mismatch");
  const QString accessToken = requireText(response, "accessToken", 64, invalidWireField);
  const qint64 expiresAt = controlplane::epochMilliseconds(
      requireField<qint64>(response, "expiresAtEpochMs", invalidWireField), invalidWireField("expiresAtEpochMs"));
  const qint64 revision = requireField<qint64>(response, "accountAuthRevision", invalidWireField);
  const QByteArray tokenLatin1 = accessToken.toLatin1();
  // The constructor checks the token text, audience, revision and expiry, so the comparison below
  // works on a validated revision.
  ControlPlaneDeviceAccessToken token(SecretBytes(tokenLatin1.begin(), tokenLatin1.end()), audience, expiresAt,
                                      revision);
  // The revision is not part of the proof's JSON, so this is a local comparison with the value
  // signed in the transcript. If the proof was made at revision 7 and the token comes back with 8,
  // the token is dropped and the caller has to start from a new challenge.
  if (token.accountAuthRevision() != proof.accountAuthRevision()) {
    throw ControlPlaneProtocolException("token_binding_mismatch");
  }
  co_return token;
}

}  // namespace qf
