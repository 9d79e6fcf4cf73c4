#pragma once
// What the two authentication challenges of the control plane share, the account device's and the
// enrolled camera's: the challenge id, the signing key's fingerprint, the action, the server's origin
// and audience, the nonce and the two instants; their rules (identifier, 32 bytes, origin, audience,
// a 32-byte nonce, a lifetime of at most 120 s); the reading of those fields from an answer with its
// binding to this client's origin and the expected audience; the transcript's closing fields; and
// the rule that only the named key signs. Each challenge adds its own scope before these. Any thread.
#include "core/strict_json.h"

#include <QByteArray>
#include <QString>

namespace qf {

struct ControlPlaneChallengeEnvelope {
  static constexpr qint64 kMaxLifetimeMs = 120000;

  QString challengeId;
  QByteArray deviceFingerprintSha256;
  QString action;
  QString origin;
  QString audience;
  QString nonce;
  qint64 createdAtEpochMs = 0;
  qint64 expiresAtEpochMs = 0;
};

// The envelope's fields of a challenge answer, read after the challenge's own scope: the origin and
// audience first, bound to the expected ones ("challenge_binding_mismatch"), then the id, the
// fingerprint ("invalid_device_fingerprint"), the nonce and the instants; "invalid_<key>" otherwise.
// The action is the challenge's own scope and is passed in.
ControlPlaneChallengeEnvelope readControlPlaneChallengeEnvelope(const Json &answer, QString action,
                                                                const QString &expectedOrigin,
                                                                const QString &expectedAudience);

// The envelope's rules after the challenge's own fields and action: origin, audience, nonce, lifetime
// ("invalid_challenge_expiry").
void validateControlPlaneChallengeEnvelope(const ControlPlaneChallengeEnvelope &envelope);
void validateControlPlaneChallengeId(const ControlPlaneChallengeEnvelope &envelope);

// The transcript's closing fields: the length-prefixed action, origin and audience, then both instants.
void appendControlPlaneChallengeClosing(QByteArray &transcript, const ControlPlaneChallengeEnvelope &envelope);
// 8 bytes big-endian.
void appendControlPlaneTranscriptInt64(QByteArray &transcript, qint64 value);

// Only the key the challenge names may sign it ("challenge_identity_mismatch").
void requireControlPlaneChallengeSigner(const ControlPlaneChallengeEnvelope &envelope,
                                        const QByteArray &signerFingerprintSha256);

}  // namespace qf
