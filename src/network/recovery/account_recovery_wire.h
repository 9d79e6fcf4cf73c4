#pragma once
// The Recovery Kit protocol between this device and the control plane: the recovery status of an
// account, the signed exchange that sets up (or rotates) a kit on a signed-in device, and the signed
// exchange that redeems a kit on a new installation. Each exchange is intent, server challenge,
// proof over a binary transcript, result. Every record checks itself on construction and throws
// ControlPlaneProtocolException with a snake_case code, and every server record is compared field by
// field with the intent this device sent. Immutable; byte fields are copied in and out; printed forms
// never show keys, identifiers, digests or signatures. Any thread.
#include "core/strict_json.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

namespace qf {

class AccountDeviceIdentity;

inline constexpr qint64 kMaxAccountRecoveryGeneration = 9223372036854775806;  // 2^63 - 2
inline constexpr qint64 kMaxRecoveryChallengeLifetimeMs = 120000;
inline constexpr qint64 kRecoveryChallengeGraceMs = 30000;

const QString &recoveryConfigureAction();  // "account_recovery.configure"
const QString &recoveryCompleteAction();   // "account_recovery.complete"

class ControlPlaneAccountRecoveryStatus {
 public:
  ControlPlaneAccountRecoveryStatus(bool configured, qint64 generation, std::optional<QByteArray> fingerprintSha256,
                                    std::optional<qint64> configuredAtEpochMs);
  bool configured() const { return configured_; }
  qint64 generation() const { return generation_; }
  std::optional<QByteArray> recoveryFingerprintSha256() const { return fingerprint_; }
  std::optional<qint64> configuredAtEpochMs() const { return configuredAt_; }
  std::string printed() const;

 private:
  bool configured_;
  qint64 generation_;
  std::optional<QByteArray> fingerprint_;
  std::optional<qint64> configuredAt_;
};

class ControlPlaneAccountRecoveryConfigurationIntent {
 public:
  ControlPlaneAccountRecoveryConfigurationIntent(qint64 expectedGeneration, QString idempotencyKey,
                                                 QString recoveryMethodId, QByteArray recoveryPublicKeySpki,
                                                 QByteArray recoveryFingerprintSha256);
  qint64 expectedGeneration() const { return expectedGeneration_; }
  const QString &idempotencyKey() const { return idempotencyKey_; }
  const QString &recoveryMethodId() const { return recoveryMethodId_; }
  QByteArray recoveryPublicKeySpki() const { return spki_; }
  QByteArray recoveryFingerprintSha256() const { return fingerprint_; }
  Json toJson() const;
  std::string printed() const;

  // SHA-256 over "quillfence-account-recovery-setup-scope-v1", 0x00, the generation (signed 64-bit
  // big-endian), the 16 method id bytes, the 91 key bytes and the 32 fingerprint bytes.
  static QByteArray setupScopeDigest(qint64 expectedGeneration, const QByteArray &fingerprintSha256,
                                     const QString &methodId, const QByteArray &publicKeySpki);

 private:
  qint64 expectedGeneration_;
  QString idempotencyKey_;
  QString recoveryMethodId_;
  QByteArray spki_;
  QByteArray fingerprint_;
};

// The fields every recovery challenge carries around its scope.
struct ControlPlaneRecoveryChallengeEnvelope {
  QString action;
  QString origin;
  QString audience;
  QString nonce;
  qint64 createdAtEpochMs = 0;
  qint64 expiresAtEpochMs = 0;
};

class ControlPlaneAccountRecoveryConfigurationProof;

class ControlPlaneAccountRecoveryConfigurationChallenge {
 public:
  // `nowEpochMs` is the wall-clock time the challenge is read at (its expiry check).
  ControlPlaneAccountRecoveryConfigurationChallenge(ControlPlaneAccountRecoveryConfigurationIntent intent,
                                                    QString challengeId, QString accountId, QString deviceKeyId,
                                                    qint64 accountAuthRevision, qint64 expectedGeneration,
                                                    QByteArray recoveryMethodIdDigestSha256,
                                                    QByteArray recoveryFingerprintSha256,
                                                    ControlPlaneRecoveryChallengeEnvelope envelope, qint64 nowEpochMs);
  const ControlPlaneAccountRecoveryConfigurationIntent &intent() const { return intent_; }
  const QString &challengeId() const { return challengeId_; }
  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  qint64 accountAuthRevision() const { return accountAuthRevision_; }
  const ControlPlaneRecoveryChallengeEnvelope &envelope() const { return envelope_; }
  QByteArray transcriptBytes() const;
  // Signs the configure transcript with this device's account key and checks the signature.
  ControlPlaneAccountRecoveryConfigurationProof createProof(const AccountDeviceIdentity &identity) const;
  std::string printed() const;

 private:
  ControlPlaneAccountRecoveryConfigurationIntent intent_;
  QString challengeId_;
  QString accountId_;
  QString deviceKeyId_;
  qint64 accountAuthRevision_;
  QByteArray methodDigest_;
  QByteArray fingerprint_;
  ControlPlaneRecoveryChallengeEnvelope envelope_;
};

class ControlPlaneAccountRecoveryConfigurationProof {
 public:
  ControlPlaneAccountRecoveryConfigurationProof(ControlPlaneAccountRecoveryConfigurationChallenge challenge,
                                                QByteArray signature);
  const ControlPlaneAccountRecoveryConfigurationChallenge &challenge() const { return challenge_; }
  QByteArray signature() const { return signature_; }
  Json toJson() const;

 private:
  ControlPlaneAccountRecoveryConfigurationChallenge challenge_;
  QByteArray signature_;
};

class ControlPlaneAccountRecoveryConfigurationResult {
 public:
  ControlPlaneAccountRecoveryConfigurationResult(QString accountId, qint64 generation,
                                                 QByteArray recoveryMethodIdDigestSha256,
                                                 QByteArray recoveryFingerprintSha256, qint64 configuredAtEpochMs,
                                                 bool replayed);
  const QString &accountId() const { return accountId_; }
  qint64 generation() const { return generation_; }
  QByteArray recoveryMethodIdDigestSha256() const { return methodDigest_; }
  QByteArray recoveryFingerprintSha256() const { return fingerprint_; }
  qint64 configuredAtEpochMs() const { return configuredAt_; }
  bool replayed() const { return replayed_; }

 private:
  QString accountId_;
  qint64 generation_;
  QByteArray methodDigest_;
  QByteArray fingerprint_;
  qint64 configuredAt_;
  bool replayed_;
};

class ControlPlaneAccountRecoveryIntent {
 public:
  ControlPlaneAccountRecoveryIntent(qint64 expectedGeneration, QString idempotencyKey, QString recoveryMethodId,
                                    QString replacementRecoveryMethodId, QString destinationLabel,
                                    QByteArray destinationPublicKeySpki, QByteArray destinationFingerprintSha256,
                                    QByteArray replacementRecoveryPublicKeySpki,
                                    QByteArray replacementRecoveryFingerprintSha256);
  qint64 expectedGeneration() const { return expectedGeneration_; }
  const QString &idempotencyKey() const { return idempotencyKey_; }
  const QString &recoveryMethodId() const { return methodId_; }
  const QString &replacementRecoveryMethodId() const { return replacementMethodId_; }
  const QString &destinationLabel() const { return label_; }
  QByteArray destinationPublicKeySpki() const { return destinationSpki_; }
  QByteArray destinationFingerprintSha256() const { return destinationFingerprint_; }
  QByteArray replacementRecoveryPublicKeySpki() const { return replacementSpki_; }
  QByteArray replacementRecoveryFingerprintSha256() const { return replacementFingerprint_; }
  Json toJson() const;
  std::string printed() const;

 private:
  qint64 expectedGeneration_;
  QString idempotencyKey_;
  QString methodId_;
  QString replacementMethodId_;
  QString label_;
  QByteArray destinationSpki_;
  QByteArray destinationFingerprint_;
  QByteArray replacementSpki_;
  QByteArray replacementFingerprint_;
};

class ControlPlaneAccountRecoveryProof;

class ControlPlaneAccountRecoveryChallenge {
 public:
  ControlPlaneAccountRecoveryChallenge(ControlPlaneAccountRecoveryIntent intent, QString challengeId,
                                       QString destinationDeviceKeyId, qint64 expectedGeneration,
                                       QByteArray recoveryMethodIdDigestSha256, QByteArray destinationFingerprintSha256,
                                       QByteArray replacementRecoveryMethodIdDigestSha256,
                                       QByteArray replacementRecoveryFingerprintSha256,
                                       ControlPlaneRecoveryChallengeEnvelope envelope, qint64 nowEpochMs);
  const ControlPlaneAccountRecoveryIntent &intent() const { return intent_; }
  const QString &challengeId() const { return challengeId_; }
  const QString &destinationDeviceKeyId() const { return destinationDeviceKeyId_; }
  const ControlPlaneRecoveryChallengeEnvelope &envelope() const { return envelope_; }
  // What the kit signs ("quillfence-account-recovery-authorize-v1") and what the new device key signs
  // ("quillfence-account-recovery-destination-v1"); identical after their labels.
  QByteArray recoveryTranscriptBytes() const;
  QByteArray destinationTranscriptBytes() const;
  // Checks the kit's signature, then signs the destination transcript with the new device key.
  ControlPlaneAccountRecoveryProof createProof(const AccountDeviceIdentity &identity,
                                               const QByteArray &kitPublicKeySpki,
                                               const QByteArray &kitSignature) const;
  std::string printed() const;

 private:
  QByteArray transcriptWith(const char *label) const;

  ControlPlaneAccountRecoveryIntent intent_;
  QString challengeId_;
  QString destinationDeviceKeyId_;
  QByteArray methodDigest_;
  QByteArray destinationFingerprint_;
  QByteArray replacementMethodDigest_;
  QByteArray replacementFingerprint_;
  ControlPlaneRecoveryChallengeEnvelope envelope_;
};

class ControlPlaneAccountRecoveryProof {
 public:
  ControlPlaneAccountRecoveryProof(ControlPlaneAccountRecoveryChallenge challenge, QByteArray recoverySignature,
                                   QByteArray destinationSignature);
  const ControlPlaneAccountRecoveryChallenge &challenge() const { return challenge_; }
  Json toJson() const;

 private:
  ControlPlaneAccountRecoveryChallenge challenge_;
  QByteArray recoverySignature_;
  QByteArray destinationSignature_;
};

class ControlPlaneAccountRecoveryResult {
 public:
  ControlPlaneAccountRecoveryResult(QString accountId, QString deviceKeyId, QString spaceId, qint64 generation,
                                    QByteArray recoveryMethodIdDigestSha256, QByteArray recoveryFingerprintSha256,
                                    qint64 recoveredAtEpochMs, bool replayed);
  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &spaceId() const { return spaceId_; }
  qint64 generation() const { return generation_; }
  QByteArray recoveryMethodIdDigestSha256() const { return methodDigest_; }
  QByteArray recoveryFingerprintSha256() const { return fingerprint_; }
  qint64 recoveredAtEpochMs() const { return recoveredAt_; }
  bool replayed() const { return replayed_; }
  // SHA-256 over "quillfence-account-recovery-receipt-v1", 0x00, the three identifiers' bytes, the
  // generation, the method id digest, the fingerprint and the recovery time.
  QByteArray receiptDigestSha256() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString spaceId_;
  qint64 generation_;
  QByteArray methodDigest_;
  QByteArray fingerprint_;
  qint64 recoveredAt_;
  bool replayed_;
};

// The SHA-256 of a method id's 16 bytes ("invalid_recovery_method_id" for another text).
QByteArray accountRecoveryMethodDigest(const QString &methodId);

}  // namespace qf
