#pragma once
// The device authentication exchange: a challenge bound to this device's account, key, the client's
// authentication origin and the control-plane audience; the device's signature over the challenge's
// transcript; and the interactive access token the proof redeems. All immutable; constructors check
// every field and throw ControlPlaneProtocolException with the field's code. The two endpoints of
// the exchange run over the shared control-plane client.
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "network/spaces/control_plane_challenge.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <string>

namespace qf {

class AccountDeviceIdentity;
class ControlPlaneApiClient;

class ControlPlaneDeviceAuthenticationChallenge {
 public:
  static constexpr qint64 kMaxLifetimeMs = ControlPlaneChallengeEnvelope::kMaxLifetimeMs;

  ControlPlaneDeviceAuthenticationChallenge(QString challengeId, QString accountId, QString deviceKeyId,
                                            QByteArray deviceFingerprintSha256, qint64 accountAuthRevision,
                                            QString action, QString origin, QString audience, QString nonce,
                                            qint64 createdAtEpochMs, qint64 expiresAtEpochMs);

  const QString &challengeId() const { return envelope_.challengeId; }
  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QByteArray &deviceFingerprintSha256() const { return envelope_.deviceFingerprintSha256; }
  qint64 accountAuthRevision() const { return accountAuthRevision_; }
  const QString &action() const { return envelope_.action; }
  const QString &origin() const { return envelope_.origin; }
  const QString &audience() const { return envelope_.audience; }
  const QString &nonce() const { return envelope_.nonce; }
  qint64 createdAtEpochMs() const { return envelope_.createdAtEpochMs; }
  qint64 expiresAtEpochMs() const { return envelope_.expiresAtEpochMs; }

  // The device-authentication transcript: 238 bytes plus the origin's UTF-8 length.
  QByteArray transcriptBytes() const;
  // Signs the transcript with the identity whose fingerprint the challenge names
  // ("challenge_identity_mismatch" before anything is signed).
  class ControlPlaneDeviceAuthenticationProof createProof(const AccountDeviceIdentity &identity) const;
  std::string printed() const;

 private:
  ControlPlaneChallengeEnvelope envelope_;
  QString accountId_;
  QString deviceKeyId_;
  qint64 accountAuthRevision_;
};

class ControlPlaneDeviceAuthenticationProof {
 public:
  ControlPlaneDeviceAuthenticationProof(QString challengeId, QString nonce, QByteArray signature,
                                        qint64 accountAuthRevision);

  const QString &challengeId() const { return challengeId_; }
  const QString &nonce() const { return nonce_; }
  const QByteArray &signature() const { return signature_; }
  qint64 accountAuthRevision() const { return accountAuthRevision_; }
  // {"challengeId","nonce","signature"}; the revision is not sent.
  Json toJson() const;
  std::string printed() const;

 private:
  QString challengeId_;
  QString nonce_;
  QByteArray signature_;
  qint64 accountAuthRevision_;
};

class ControlPlaneDeviceAccessToken {
 public:
  // The token's text as received (canonical base64url of 32 bytes).
  ControlPlaneDeviceAccessToken(SecretBytes accessToken, QString audience, qint64 expiresAtEpochMs,
                                qint64 accountAuthRevision);

  const SecretBytes &accessToken() const { return accessToken_; }
  const QString &audience() const { return audience_; }
  qint64 expiresAtEpochMs() const { return expiresAtEpochMs_; }
  qint64 accountAuthRevision() const { return accountAuthRevision_; }
  std::string printed() const;

 private:
  SecretBytes accessToken_;
  QString audience_;
  qint64 expiresAtEpochMs_;
  qint64 accountAuthRevision_;
};

// A challenge for this account and device key; the answer must echo both ("challenge_scope_mismatch")
// and carry the client's origin and the control-plane audience ("challenge_binding_mismatch").
QCoro::Task<ControlPlaneDeviceAuthenticationChallenge> createAuthenticationChallenge(ControlPlaneApiClient &client,
                                                                                     QString accountId,
                                                                                     QString deviceKeyId);
// The access token the proof redeems, bound to the control-plane audience and the proof's revision.
QCoro::Task<ControlPlaneDeviceAccessToken> redeemAuthenticationChallenge(ControlPlaneApiClient &client,
                                                                         ControlPlaneDeviceAuthenticationProof proof);

}  // namespace qf
