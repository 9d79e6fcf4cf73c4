#pragma once
// How an enrolled camera proves itself without an account session: the challenge bound to its
// account, Space, camera, revision, device key, this server's origin and the live-signalling
// audience; the camera key's low-S signature over the challenge's transcript; the presence and
// connection tokens the proof redeems; and what a presence publication and a connection cancel
// answer. Immutable; constructors and parsers throw ControlPlaneProtocolException with the field's
// code. Tokens stay in SecretBytes and print as [REDACTED]. Any thread.
#include "core/monotonic_clock.h"
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "network/spaces/control_plane_challenge.h"
#include "network/spaces/space_camera_enums.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

namespace qf {

class CameraDeviceIdentity;
class ControlPlaneCameraAuthenticationProof;

inline constexpr const char *kCameraConnectionAction = "camera_connection.issue";
inline constexpr const char *kCameraPresenceAction = "camera_presence.publish";

class ControlPlaneCameraAuthenticationChallenge {
 public:
  static constexpr qint64 kMaxLifetimeMs = ControlPlaneChallengeEnvelope::kMaxLifetimeMs;

  ControlPlaneCameraAuthenticationChallenge(QString challengeId, QString accountId, QString spaceId, QString cameraId,
                                            qint64 cameraRevision, QString deviceKeyId,
                                            QByteArray deviceFingerprintSha256, QString action, QString origin,
                                            QString audience, QString nonce, qint64 createdAtEpochMs,
                                            qint64 expiresAtEpochMs);

  const QString &challengeId() const { return envelope_.challengeId; }
  const QString &accountId() const { return accountId_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  QByteArray deviceFingerprintSha256() const { return envelope_.deviceFingerprintSha256; }
  const QString &action() const { return envelope_.action; }
  const QString &origin() const { return envelope_.origin; }
  const QString &audience() const { return envelope_.audience; }
  const QString &nonce() const { return envelope_.nonce; }
  qint64 createdAtEpochMs() const { return envelope_.createdAtEpochMs; }
  qint64 expiresAtEpochMs() const { return envelope_.expiresAtEpochMs; }

  // The camera transcript: label, zero byte, the six ids and the revision, fingerprint, nonce, the
  // length-prefixed action, origin and audience, and both instants.
  QByteArray transcriptBytes() const;
  // Signs the transcript with the camera key the challenge names ("challenge_identity_mismatch"
  // before anything is signed).
  ControlPlaneCameraAuthenticationProof createProof(const CameraDeviceIdentity &identity) const;
  std::string printed() const;

 private:
  ControlPlaneChallengeEnvelope envelope_;
  QString accountId_;
  QString spaceId_;
  QString cameraId_;
  qint64 cameraRevision_;
  QString deviceKeyId_;
};

class ControlPlaneCameraAuthenticationProof {
 public:
  // "invalid_challenge_id", "invalid_nonce", "invalid_signature" (64 bytes, 0 < r < n, 0 < s <= n/2).
  ControlPlaneCameraAuthenticationProof(QString challengeId, QString nonce, QByteArray signature);
  const QString &challengeId() const { return challengeId_; }
  const QString &nonce() const { return nonce_; }
  const QByteArray &signature() const { return signature_; }
  // {"challengeId","nonce","signature"} with the signature in canonical base64url.
  Json toJson() const;
  std::string printed() const;

 private:
  QString challengeId_;
  QString nonce_;
  QByteArray signature_;
};

// A camera bearer token of one purpose: presence ("camera_presence") or connection
// ("camera_session.retrieve").
class ControlPlaneCameraBearerToken {
 public:
  enum class Purpose { presence, connection };
  // The token's text (canonical base64url of 32 bytes, "invalid_access_token"), the identifiers,
  // the audience ("invalid_audience") and the expiry ("invalid_token_expiry").
  ControlPlaneCameraBearerToken(Purpose purpose, SecretBytes token, QString cameraId, QString deviceKeyId,
                                QString audience, qint64 expiresAtEpochMs);
  Purpose purpose() const { return purpose_; }
  const SecretBytes &token() const { return token_; }
  const QString &cameraId() const { return cameraId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &audience() const { return audience_; }
  qint64 expiresAtEpochMs() const { return expiresAtEpochMs_; }

 protected:
  std::string printedAs(const char *type, const char *tokenName, const char *purposeWord) const;

 private:
  Purpose purpose_;
  SecretBytes token_;
  QString cameraId_;
  QString deviceKeyId_;
  QString audience_;
  qint64 expiresAtEpochMs_;
};

class ControlPlaneCameraPresenceToken : public ControlPlaneCameraBearerToken {
 public:
  static constexpr qint64 kMinimumRemainingMs = 15000;
  ControlPlaneCameraPresenceToken(SecretBytes cameraPresenceToken, QString cameraId, QString deviceKeyId,
                                  QString audience, qint64 expiresAtEpochMs);
  const SecretBytes &cameraPresenceToken() const { return token(); }
  // True while more than 15 s remain before the expiry; a local-time instant is "invalid_presence_clock".
  bool isUsableAt(WallInstant now) const;
  std::string printed() const;
};

class ControlPlaneCameraConnectionToken : public ControlPlaneCameraBearerToken {
 public:
  ControlPlaneCameraConnectionToken(SecretBytes cameraConnectionToken, QString cameraId, QString deviceKeyId,
                                    QString audience, qint64 expiresAtEpochMs);
  const SecretBytes &cameraConnectionToken() const { return token(); }
  std::string printed() const;
};

class ControlPlaneCameraPresencePublication {
 public:
  ControlPlaneCameraPresencePublication(QString spaceId, QString cameraId, qint64 cameraRevision,
                                        ControlPlaneCameraReadiness readiness, std::optional<qint64> lastReadyAtUtcMs,
                                        std::optional<qint64> readyUntilUtcMs);
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  ControlPlaneCameraReadiness readiness() const { return readiness_; }
  const std::optional<qint64> &lastReadyAtUtcMs() const { return lastReadyAtUtcMs_; }
  const std::optional<qint64> &readyUntilUtcMs() const { return readyUntilUtcMs_; }
  std::string printed() const;

 private:
  QString spaceId_;
  QString cameraId_;
  qint64 cameraRevision_;
  ControlPlaneCameraReadiness readiness_;
  std::optional<qint64> lastReadyAtUtcMs_;
  std::optional<qint64> readyUntilUtcMs_;
};

class ControlPlaneCameraConnectionCancellation {
 public:
  ControlPlaneCameraConnectionCancellation(QString cameraId, bool claimedSessionRevoked);
  const QString &cameraId() const { return cameraId_; }
  bool claimedSessionRevoked() const { return claimedSessionRevoked_; }
  std::string printed() const;

 private:
  QString cameraId_;
  bool claimedSessionRevoked_;
};

// UTC instants as the printed forms show them: "2024-05-01 12:00:00.000Z".
std::string printedUtcInstant(qint64 epochMs);
std::string printedOptionalUtcInstant(const std::optional<qint64> &epochMs);

// The scope a challenge request names; the answer must echo all of it.
struct CameraChallengeScope {
  QString accountId;
  QString spaceId;
  QString cameraId;
  qint64 cameraRevision = 1;
  QString deviceKeyId;
  QString action = QString::fromLatin1(kCameraConnectionAction);
};
// Checks the scope's identifiers, revision and action before anything is sent.
void validateCameraChallengeScope(const CameraChallengeScope &scope);
Json cameraChallengeRequestBody(const CameraChallengeScope &scope);
// The challenge answer: exact keys, the echoed scope ("challenge_scope_mismatch"), this server's
// origin and the live-signalling audience ("challenge_binding_mismatch"), then the challenge's rules.
ControlPlaneCameraAuthenticationChallenge parseCameraChallenge(const Json &response, const CameraChallengeScope &scope,
                                                               const QString &expectedOrigin,
                                                               const QString &expectedAudience);
ControlPlaneCameraPresenceToken parseCameraPresenceToken(const Json &response, const QString &expectedAudience);
ControlPlaneCameraConnectionToken parseCameraConnectionToken(const Json &response, const QString &expectedAudience);
// The presence answer must echo the Space, camera, revision and the published status
// ("camera_presence_scope_mismatch").
ControlPlaneCameraPresencePublication parseCameraPresencePublication(const Json &response, const QString &spaceId,
                                                                     const QString &cameraId, qint64 cameraRevision,
                                                                     ControlPlaneCameraPresenceStatus status);
ControlPlaneCameraConnectionCancellation parseCameraConnectionCancellation(const Json &response,
                                                                           const QString &cameraId);

}  // namespace qf
