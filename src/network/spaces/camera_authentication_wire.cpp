/*
 * Carries a camera from a challenge request to a bearer token, and checks what the server answers
 * to a presence publication or a cancel. A scope is validated, turned into a request body and
 * later compared with the challenge that comes back; that challenge builds the bytes to sign and
 * yields a proof. The parsers share one order: the key set first, then the fields, then a
 * comparison with what the caller asked for, and last the constructor, which repeats the field
 * rules so that directly built objects obey them too. No state is shared between calls. The
 * printed forms reveal only revisions, actions, purposes, states and instants.
 */
#include "network/spaces/camera_authentication_wire.h"

#include "network/spaces/authorized_camera_snapshot.h"
#include "network/spaces/spaces_wire_fields.h"
#include "network/transport/bounded_json_http.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/identity/camera_device_identity.h"
#include "security/identity/control_plane_signature.h"

#include <QDateTime>

namespace qf {
namespace {

// Latin-1 turns each byte into exactly one character, so the validator sees the token's true
// length and content. The explicit size matters because the bytes are not read as a
// zero-terminated string.
QString cameraTokenText(const SecretBytes &bytes) {
  return QString::fromLatin1(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Exact, case-sensitive match. Both the scope check and the challenge constructor ask here, so a
// new action has to be added here before either accepts it.
bool isCameraAction(const QString &action) {
  return action == QLatin1String(kCameraConnectionAction) || action == QLatin1String(kCameraPresenceAction);
}

void requireCameraAudience(const QString &audience) {
  if (!isSafeBoundedJsonAudience(audience)) throw ControlPlaneProtocolException("invalid_audience");
}

// Both token answers: exact keys, "Bearer" and the purpose, the audience, then the fields.
template <typename Token>
Token parseCameraToken(const Json &response, const char *tokenKey, const char *purpose,
                       const QString &expectedAudience) {
  // The token's own key is part of the required set, so a presence answer handed to the connection
  // parser already fails here: its token sits under a different key.
  spaces_wire::requireShape(
      response, {tokenKey, "tokenType", "cameraId", "deviceKeyId", "audience", "purpose", "expiresAtEpochMs"});
  // Built once and handed to the field reads as well, so a badly typed "tokenType" or "purpose"
  // reports the same code as one with the wrong word.
  const ControlPlaneProtocolException invalidScope("invalid_token_scope");
  if (requireField<QString>(response, "tokenType", invalidScope) != QStringLiteral("Bearer") ||
      requireField<QString>(response, "purpose", invalidScope) != QLatin1String(purpose)) {
    throw invalidScope;
  }
  // After this check the answered audience equals the expected one, which is why the token below
  // can be built from expectedAudience.
  if (requireText(response, "audience", 128, invalidWireField) != expectedAudience) {
    throw ControlPlaneProtocolException("token_binding_mismatch");
  }
  // Base64url text is ASCII, so Latin-1 keeps one byte per character. A token of 32 bytes takes 43
  // characters before any padding, which fits the limit of 64; the exact form is checked later by
  // the token's constructor.
  const QByteArray token = requireText(response, tokenKey, 64, invalidWireField).toLatin1();
  const QString cameraId = requireText(response, "cameraId", 64, invalidWireField);
  const QString deviceKeyId = requireText(response, "deviceKeyId", 64, invalidWireField);
  const qint64 expiresAt = spaces_wire::epochMs(response, "expiresAtEpochMs");
  // Relies on both token types taking the same constructor arguments in the same order. Camera id
  // and device key id are adjacent strings, so swapping them would still compile.
  return Token(SecretBytes(token.begin(), token.end()), cameraId, deviceKeyId, expectedAudience, expiresAt);
}

}  // namespace

// The instant is converted as UTC, which makes the literal "Z" added at the end true. For example,
// 1500 gives "1970-01-01 00:00:01.500Z".
std::string printedUtcInstant(qint64 epochMs) {
  return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC)
             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
             .toStdString() +
         "Z";
}

// Tests whether a value is present, not whether it is zero: an empty optional prints "null", while
// 0 prints the instant 1970-01-01 00:00:00.000Z.
std::string printedOptionalUtcInstant(const std::optional<qint64> &epochMs) {
  return epochMs ? printedUtcInstant(*epochMs) : std::string("null");
}

// The arguments are moved into the members first, so the body must check the members and not the
// moved-from parameters. The envelope is filled by position: action, origin, audience and nonce
// are neighbouring strings, so reordering those fields in the struct would compile and silently
// mix them up.
ControlPlaneCameraAuthenticationChallenge::ControlPlaneCameraAuthenticationChallenge(
    QString challengeId, QString accountId, QString spaceId, QString cameraId, qint64 cameraRevision,
    QString deviceKeyId, QByteArray deviceFingerprintSha256, QString action, QString origin, QString audience,
    QString nonce, qint64 createdAtEpochMs, qint64 expiresAtEpochMs)
    : envelope_{std::move(challengeId), std::move(deviceFingerprintSha256),
                std::move(action),      std::move(origin),
                std::move(audience),    std::move(nonce),
                createdAtEpochMs,       expiresAtEpochMs},
      accountId_(std::move(accountId)),
      spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      deviceKeyId_(std::move(deviceKeyId)) {
  // The order of these checks decides which code is reported when several fields are bad: the
  // first failing one wins.
  validateControlPlaneChallengeId(envelope_);
  validateControlPlaneIdentifier(accountId_, "invalid_account_id");
  validateControlPlaneIdentifier(spaceId_, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
  detail::validateRevision(cameraRevision_, "invalid_camera_revision");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  // Counts raw digest bytes. The same digest written as hex would have 64 characters and be
  // refused.
  if (envelope_.deviceFingerprintSha256.size() != 32) throw ControlPlaneProtocolException("invalid_device_fingerprint");
  if (!isCameraAction(envelope_.action)) throw ControlPlaneProtocolException("invalid_challenge_action");
  // Runs after the camera-specific checks, so an action that is no camera action is reported as
  // "invalid_challenge_action" before the shared envelope rules are applied.
  validateControlPlaneChallengeEnvelope(envelope_);
}

// Ids and nonce are signed as decoded bytes, not as their base64url text. They have fixed widths
// and so need no length prefix: the label takes 25 bytes and the zero byte one, so the challenge
// id starts at offset 26, the account id at 42, the Space id at 58 and the camera id at 74. Any
// change to order, width or label changes the signed bytes, and the verifier would no longer
// accept the signature.
QByteArray ControlPlaneCameraAuthenticationChallenge::transcriptBytes() const {
  QByteArray out("quillfence-camera-auth-v1");
  // Appended separately because constructing the array from a C string stops at the terminator and
  // leaves it out.
  out.append('\0');
  out.append(decodeCanonicalBase64Url(envelope_.challengeId, "invalid_challenge_id", 16));
  out.append(decodeCanonicalBase64Url(accountId_, "invalid_account_id", 16));
  out.append(decodeCanonicalBase64Url(spaceId_, "invalid_space_id", 16));
  out.append(decodeCanonicalBase64Url(cameraId_, "invalid_camera_id", 16));
  // Signing the revision ties the proof to this state of the camera; the same ids with another
  // revision give a different transcript.
  appendControlPlaneTranscriptInt64(out, cameraRevision_);
  out.append(decodeCanonicalBase64Url(deviceKeyId_, "invalid_device_key_id", 16));
  out.append(envelope_.deviceFingerprintSha256);
  out.append(decodeCanonicalBase64Url(envelope_.nonce, "invalid_nonce", 32));
  appendControlPlaneChallengeClosing(out, envelope_);
  return out;
}

// The proof repeats the challenge id and nonce as text, while the signature covers their decoded
// bytes. The proof's constructor checks the signature again, so a signer that returns another
// encoding or a high s fails here with "invalid_signature" and not later at the server.
ControlPlaneCameraAuthenticationProof ControlPlaneCameraAuthenticationChallenge::createProof(
    const CameraDeviceIdentity &identity) const {
  requireControlPlaneChallengeSigner(envelope_, identity.fingerprintSha256());
  return ControlPlaneCameraAuthenticationProof(envelope_.challengeId, envelope_.nonce,
                                               identity.sign(transcriptBytes()));
}

// Only the revision, the action and the two instants are printed in clear. The other fields are
// fixed text, so a field added later should start as [REDACTED] too.
std::string ControlPlaneCameraAuthenticationChallenge::printed() const {
  return "ControlPlaneCameraAuthenticationChallenge(challengeId: [REDACTED], accountId: [REDACTED], spaceId: "
         "[REDACTED], cameraId: [REDACTED], cameraRevision: " +
         std::to_string(cameraRevision_) +
         ", deviceKeyId: [REDACTED], deviceFingerprintSha256: [REDACTED], action: " + envelope_.action.toStdString() +
         ", origin: [REDACTED], audience: [REDACTED], nonce: [REDACTED], createdAt: " +
         printedUtcInstant(envelope_.createdAtEpochMs) +
         ", expiresAt: " + printedUtcInstant(envelope_.expiresAtEpochMs) + ")";
}

ControlPlaneCameraAuthenticationProof::ControlPlaneCameraAuthenticationProof(QString challengeId, QString nonce,
                                                                             QByteArray signature)
    : challengeId_(std::move(challengeId)), nonce_(std::move(nonce)), signature_(std::move(signature)) {
  validateControlPlaneIdentifier(challengeId_, "invalid_challenge_id");
  // Called only for its exception; the decoded bytes are dropped and the nonce is kept as text for
  // toJson.
  decodeCanonicalBase64Url(nonce_, "invalid_nonce", 32);
  // The size is tested first, so the range check only ever receives 64 bytes, 32 for r and 32 for
  // s. The low-s rule matters because with ECDSA (r, n - s) verifies whenever (r, s) does;
  // accepting just the lower half leaves one valid form per signature.
  if (signature_.size() != 64 || !isControlPlaneRawLowSP256Signature(signature_)) {
    throw ControlPlaneProtocolException("invalid_signature");
  }
}

// The id and nonce are already base64url text and go out unchanged. Only the signature is raw and
// needs encoding: its 64 bytes become 86 characters before any padding.
Json ControlPlaneCameraAuthenticationProof::toJson() const {
  return Json{{"challengeId", challengeId_.toStdString()},
              {"nonce", nonce_.toStdString()},
              {"signature", canonicalBase64Url(signature_).toStdString()}};
}

std::string ControlPlaneCameraAuthenticationProof::printed() const {
  return "ControlPlaneCameraAuthenticationProof(challengeId: [REDACTED], nonce: [REDACTED], signature: [REDACTED], "
         "role: camera)";
}

// The token is held as its base64url text, not as the 32 decoded bytes, so that text is what gets
// validated. The purpose is supplied by the derived class.
ControlPlaneCameraBearerToken::ControlPlaneCameraBearerToken(Purpose purpose, SecretBytes token, QString cameraId,
                                                             QString deviceKeyId, QString audience,
                                                             qint64 expiresAtEpochMs)
    : purpose_(purpose),
      token_(std::move(token)),
      cameraId_(std::move(cameraId)),
      deviceKeyId_(std::move(deviceKeyId)),
      audience_(std::move(audience)),
      expiresAtEpochMs_(expiresAtEpochMs) {
  validateControlPlaneAccessToken(cameraTokenText(token_));
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  requireCameraAudience(audience_);
  // Given only the instant and no current time. Whether a presence token still has enough time
  // left is a separate question for isUsableAt.
  detail::validateTokenExpiry(expiresAtEpochMs_);
}

// Protected, and the base class has no printed() of its own, so each concrete token supplies its
// names. The purpose word is passed in and not derived from purpose_, so the two have to be kept
// in step by the derived class.
std::string ControlPlaneCameraBearerToken::printedAs(const char *type, const char *tokenName,
                                                     const char *purposeWord) const {
  return std::string(type) + "(" + tokenName +
         ": [REDACTED], cameraId: [REDACTED], deviceKeyId: [REDACTED], audience: [REDACTED], purpose: " + purposeWord +
         ", expiresAt: " + printedUtcInstant(expiresAtEpochMs_) + ")";
}

// Fixes the purpose, so a caller cannot build a presence token that reports itself as a connection
// token.
ControlPlaneCameraPresenceToken::ControlPlaneCameraPresenceToken(SecretBytes cameraPresenceToken, QString cameraId,
                                                                 QString deviceKeyId, QString audience,
                                                                 qint64 expiresAtEpochMs)
    : ControlPlaneCameraBearerToken(Purpose::presence, std::move(cameraPresenceToken), std::move(cameraId),
                                    std::move(deviceKeyId), std::move(audience), expiresAtEpochMs) {}

// The comparison is strict. With an expiry at 100000, a clock at 84999 leaves 15001 ms and the
// token is usable; at 85000 exactly 15000 remain and it is not. Past the expiry the difference is
// negative, so the answer is false without a separate check.
bool ControlPlaneCameraPresenceToken::isUsableAt(WallInstant now) const {
  if (!now.isUtc) throw ControlPlaneProtocolException("invalid_presence_clock");
  return expiresAtEpochMs() - now.epochMs > kMinimumRemainingMs;
}

std::string ControlPlaneCameraPresenceToken::printed() const {
  return printedAs("ControlPlaneCameraPresenceToken", "cameraPresenceToken", "camera_presence");
}

ControlPlaneCameraConnectionToken::ControlPlaneCameraConnectionToken(SecretBytes cameraConnectionToken,
                                                                     QString cameraId, QString deviceKeyId,
                                                                     QString audience, qint64 expiresAtEpochMs)
    : ControlPlaneCameraBearerToken(Purpose::connection, std::move(cameraConnectionToken), std::move(cameraId),
                                    std::move(deviceKeyId), std::move(audience), expiresAtEpochMs) {}

// The purpose word repeats the literal that parseCameraConnectionToken demands from the server;
// change both together.
std::string ControlPlaneCameraConnectionToken::printed() const {
  return printedAs("ControlPlaneCameraConnectionToken", "cameraConnectionToken", "camera_session.retrieve");
}

ControlPlaneCameraPresencePublication::ControlPlaneCameraPresencePublication(QString spaceId, QString cameraId,
                                                                             qint64 cameraRevision,
                                                                             ControlPlaneCameraReadiness readiness,
                                                                             std::optional<qint64> lastReadyAtUtcMs,
                                                                             std::optional<qint64> readyUntilUtcMs)
    : spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      readiness_(readiness),
      lastReadyAtUtcMs_(lastReadyAtUtcMs),
      readyUntilUtcMs_(readyUntilUtcMs) {
  validateControlPlaneIdentifier(spaceId_, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
  detail::validateRevision(cameraRevision_, "invalid_camera_revision");
  // Readiness and both instants are handed over in one call, because the instants are judged
  // together with the state they belong to.
  validateCameraReadinessTimestamps(readiness_, lastReadyAtUtcMs_, readyUntilUtcMs_);
}

std::string ControlPlaneCameraPresencePublication::printed() const {
  return "ControlPlaneCameraPresencePublication(spaceId: [REDACTED], cameraId: [REDACTED], cameraRevision: " +
         std::to_string(cameraRevision_) + ", readiness: " + wireWord(readiness_).toStdString() +
         ", lastReadyAtUtc: " + printedOptionalUtcInstant(lastReadyAtUtcMs_) +
         ", readyUntilUtc: " + printedOptionalUtcInstant(readyUntilUtcMs_) + ")";
}

// Both values of claimedSessionRevoked are valid results, so only the camera id is checked.
ControlPlaneCameraConnectionCancellation::ControlPlaneCameraConnectionCancellation(QString cameraId,
                                                                                   bool claimedSessionRevoked)
    : cameraId_(std::move(cameraId)), claimedSessionRevoked_(claimedSessionRevoked) {
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
}

std::string ControlPlaneCameraConnectionCancellation::printed() const {
  // The first literal is wrapped in std::string because two C strings cannot be added, and the
  // parentheses are needed because + binds tighter than ?:.
  return std::string("ControlPlaneCameraConnectionCancellation(cameraId: [REDACTED], claimedSessionRevoked: ") +
         (claimedSessionRevoked_ ? "true" : "false") + ")";
}

// Applies the same id, revision and action checks as the challenge constructor. A scope refused
// here could never have matched a valid challenge, so failing early saves the round trip.
void validateCameraChallengeScope(const CameraChallengeScope &scope) {
  validateControlPlaneIdentifier(scope.accountId, "invalid_account_id");
  validateControlPlaneIdentifier(scope.spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(scope.cameraId, "invalid_camera_id");
  detail::validateRevision(scope.cameraRevision, "invalid_camera_revision");
  validateControlPlaneIdentifier(scope.deviceKeyId, "invalid_device_key_id");
  if (!isCameraAction(scope.action)) throw ControlPlaneProtocolException("invalid_challenge_action");
}

// Account id and camera revision are not sent, yet parseCameraChallenge compares both with the
// answer. The server therefore states them from its own records, and a caller with an outdated
// revision finds out there.
Json cameraChallengeRequestBody(const CameraChallengeScope &scope) {
  return Json{{"spaceId", scope.spaceId.toStdString()},
              {"cameraId", scope.cameraId.toStdString()},
              {"deviceKeyId", scope.deviceKeyId.toStdString()},
              {"action", scope.action.toStdString()}};
}

ControlPlaneCameraAuthenticationChallenge parseCameraChallenge(const Json &response, const CameraChallengeScope &scope,
                                                               const QString &expectedOrigin,
                                                               const QString &expectedAudience) {
  spaces_wire::requireShape(response, {"challengeId", "accountId", "spaceId", "cameraId", "cameraRevision",
                                       "deviceKeyId", "deviceFingerprintSha256", "action", "origin", "audience",
                                       "nonce", "createdAtEpochMs", "expiresAtEpochMs"});
  // Every scope field is read before any is compared, so a malformed field reports a wire error
  // and never a scope mismatch.
  const QString spaceId = requireText(response, "spaceId", 64, invalidWireField);
  const QString accountId = requireText(response, "accountId", 64, invalidWireField);
  const QString cameraId = requireText(response, "cameraId", 64, invalidWireField);
  const QString deviceKeyId = requireText(response, "deviceKeyId", 64, invalidWireField);
  const qint64 revision = spaces_wire::integer(response, "cameraRevision");
  const QString action = requireText(response, "action", 64, invalidWireField);
  // Each value must match exactly. If the scope holds revision 3 and the server answers 4, the
  // challenge is refused and nothing gets signed for it.
  if (spaceId != scope.spaceId || accountId != scope.accountId || cameraId != scope.cameraId ||
      deviceKeyId != scope.deviceKeyId || revision != scope.cameraRevision || action != scope.action) {
    throw ControlPlaneProtocolException("challenge_scope_mismatch");
  }
  const ControlPlaneChallengeEnvelope envelope =
      readControlPlaneChallengeEnvelope(response, action, expectedOrigin, expectedAudience);
  // Matching the scope does not prove that the ids are well formed, so the constructor still
  // applies its own checks to them.
  return ControlPlaneCameraAuthenticationChallenge(envelope.challengeId, accountId, spaceId, cameraId, revision,
                                                   deviceKeyId, envelope.deviceFingerprintSha256, envelope.action,
                                                   envelope.origin, envelope.audience, envelope.nonce,
                                                   envelope.createdAtEpochMs, envelope.expiresAtEpochMs);
}

ControlPlaneCameraPresenceToken parseCameraPresenceToken(const Json &response, const QString &expectedAudience) {
  return parseCameraToken<ControlPlaneCameraPresenceToken>(response, "cameraPresenceToken", "camera_presence",
                                                           expectedAudience);
}

// The purpose word differs from the action requested in the challenge: "camera_connection.issue"
// asks for the token, "camera_session.retrieve" is what the token is for. They are not
// interchangeable.
ControlPlaneCameraConnectionToken parseCameraConnectionToken(const Json &response, const QString &expectedAudience) {
  return parseCameraToken<ControlPlaneCameraConnectionToken>(response, "cameraConnectionToken",
                                                             "camera_session.retrieve", expectedAudience);
}

ControlPlaneCameraPresencePublication parseCameraPresencePublication(const Json &response, const QString &spaceId,
                                                                     const QString &cameraId, qint64 cameraRevision,
                                                                     ControlPlaneCameraPresenceStatus status) {
  spaces_wire::requireShape(
      response, {"spaceId", "cameraId", "cameraRevision", "readiness", "lastReadyAtEpochMs", "readyUntilEpochMs"});
  const QString echoedSpace = requireText(response, "spaceId", 64, invalidWireField);
  const QString echoedCamera = requireText(response, "cameraId", 64, invalidWireField);
  const qint64 echoedRevision = spaces_wire::integer(response, "cameraRevision");
  const auto readiness = cameraReadinessFromWire(requireField<QString>(response, "readiness", invalidWireField));
  // Every status other than ready is expected back as unavailable, so a status added to the enum
  // would fall into that branch without a compiler error. Publishing ready and reading back
  // unavailable is a mismatch.
  const auto expected = status == ControlPlaneCameraPresenceStatus::ready ? ControlPlaneCameraReadiness::ready
                                                                          : ControlPlaneCameraReadiness::unavailable;
  if (echoedSpace != spaceId || echoedCamera != cameraId || echoedRevision != cameraRevision || readiness != expected) {
    throw ControlPlaneProtocolException("camera_presence_scope_mismatch");
  }
  // Both timestamp keys must be present even when their value is null, since the shape check lists
  // them. They are read only after the scope matched, so a mismatch is reported ahead of a bad
  // timestamp.
  return ControlPlaneCameraPresencePublication(echoedSpace, echoedCamera, echoedRevision, readiness,
                                               spaces_wire::nullableEpochMs(response, "lastReadyAtEpochMs"),
                                               spaces_wire::nullableEpochMs(response, "readyUntilEpochMs"));
}

ControlPlaneCameraConnectionCancellation parseCameraConnectionCancellation(const Json &response,
                                                                           const QString &cameraId) {
  spaces_wire::requireShape(response, {"cameraId", "status", "claimedSessionRevoked"});
  const QString echoed = requireText(response, "cameraId", 64, invalidWireField);
  // The camera id is compared first, so "status" is not read for a foreign camera. A status of the
  // wrong type gives a wire error; a different word gives the mismatch code.
  if (echoed != cameraId ||
      requireField<QString>(response, "status", invalidWireField) != QStringLiteral("cancelled")) {
    throw ControlPlaneProtocolException("camera_connection_cancellation_scope_mismatch");
  }
  return ControlPlaneCameraConnectionCancellation(echoed, spaces_wire::flag(response, "claimedSessionRevoked"));
}

}  // namespace qf
