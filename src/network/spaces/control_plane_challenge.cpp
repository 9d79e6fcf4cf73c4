/*
 * Turns the shared part of a challenge answer into an envelope, checks it, and writes its closing
 * fields into a transcript. Reading checks field form, the expected origin and audience, and the
 * fingerprint's length, but leaves the id, nonce and lifetime rules to the two validators, so a
 * freshly read envelope is not yet a validated one. The functions share no state beyond the
 * envelope and transcript passed to them.
 */
#include "network/spaces/control_plane_challenge.h"

#include "core/constant_time_bytes.h"
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "network/transport/bounded_json_http.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/identity/control_plane_transcript_builder.h"

#include <QtEndian>

namespace qf {
namespace {

// Checks only that the instant is representable; how the two instants relate is judged in
// validateControlPlaneChallengeEnvelope.
qint64 readInstant(const Json &answer, std::string_view key) {
  const qint64 value = requireField<qint64>(answer, key, invalidWireField);
  if (!isRepresentableEpochMs(value)) throw invalidWireField(key);
  return value;
}

}  // namespace

ControlPlaneChallengeEnvelope readControlPlaneChallengeEnvelope(const Json &answer, QString action,
                                                                const QString &expectedOrigin,
                                                                const QString &expectedAudience) {
  ControlPlaneChallengeEnvelope envelope;
  envelope.action = std::move(action);
  envelope.origin = requireText(answer, "origin", 512, invalidWireField);
  envelope.audience = requireText(answer, "audience", 128, invalidWireField);
  // Compared before the remaining fields are read, so an answer bound elsewhere gets this code
  // even when its nonce or instants are malformed too.
  if (envelope.origin != expectedOrigin || envelope.audience != expectedAudience) {
    throw ControlPlaneProtocolException("challenge_binding_mismatch");
  }
  envelope.challengeId = requireText(answer, "challengeId", 64, invalidWireField);
  // Kept as the 32 decoded bytes, the form the signer check compares; the nonce below stays text.
  envelope.deviceFingerprintSha256 = decodeCanonicalBase64Url(
      requireText(answer, "deviceFingerprintSha256", 64, invalidWireField), "invalid_device_fingerprint", 32);
  envelope.nonce = requireText(answer, "nonce", 64, invalidWireField);
  envelope.createdAtEpochMs = readInstant(answer, "createdAtEpochMs");
  envelope.expiresAtEpochMs = readInstant(answer, "expiresAtEpochMs");
  return envelope;
}

void validateControlPlaneChallengeId(const ControlPlaneChallengeEnvelope &envelope) {
  validateControlPlaneIdentifier(envelope.challengeId, "invalid_challenge_id");
}

void validateControlPlaneChallengeEnvelope(const ControlPlaneChallengeEnvelope &envelope) {
  validateControlPlaneAuthenticationOrigin(envelope.origin);
  if (!isSafeBoundedJsonAudience(envelope.audience)) throw ControlPlaneProtocolException("invalid_audience");
  decodeCanonicalBase64Url(envelope.nonce, "invalid_nonce", 32);
  const qint64 created = envelope.createdAtEpochMs;
  const qint64 expires = envelope.expiresAtEpochMs;
  // The order matters: expires is known to exceed a positive created before the subtraction, so
  // the difference cannot overflow. With created 1000, expires 121000 passes and 121001 is
  // refused.
  if (created < 1 || !isRepresentableEpochMs(expires) || expires <= created ||
      expires - created > ControlPlaneChallengeEnvelope::kMaxLifetimeMs) {
    throw ControlPlaneProtocolException("invalid_challenge_expiry");
  }
}

// Fixed width, so no length prefix is needed: 1 becomes seven zero bytes and then 01.
void appendControlPlaneTranscriptInt64(QByteArray &transcript, qint64 value) {
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  transcript.append(bytes, 8);
}

// The field order is part of the transcript's bytes, so reordering these lines changes what is
// signed. The nonce is not appended here.
void appendControlPlaneChallengeClosing(QByteArray &transcript, const ControlPlaneChallengeEnvelope &envelope) {
  transcript.append(controlPlaneLengthPrefixedText(envelope.action));
  transcript.append(controlPlaneLengthPrefixedText(envelope.origin));
  transcript.append(controlPlaneLengthPrefixedText(envelope.audience));
  appendControlPlaneTranscriptInt64(transcript, envelope.createdAtEpochMs);
  appendControlPlaneTranscriptInt64(transcript, envelope.expiresAtEpochMs);
}

void requireControlPlaneChallengeSigner(const ControlPlaneChallengeEnvelope &envelope,
                                        const QByteArray &signerFingerprintSha256) {
  if (!constantTimeBytesEqual(signerFingerprintSha256, envelope.deviceFingerprintSha256)) {
    throw ControlPlaneProtocolException("challenge_identity_mismatch");
  }
}

}  // namespace qf
