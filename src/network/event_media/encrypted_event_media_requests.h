#pragma once
// The requests of cloud encrypted event media: the registration of a device's X25519 media key
// (signed by the account device key) and the camera's signed requests (recipient readiness, upload
// creation, recipient set, commit with its envelopes). Each record checks every field on
// construction in the order the protocol fixes (lengths of fixed byte fields first, then
// identifiers and key texts, then the rest): the first failing check decides the code of the
// ControlPlaneEncryptedEventProtocolException; an invalid origin is the shared
// ControlPlaneProtocolException "invalid_authentication_origin". Records own copies of their bytes
// and hold no private key: the signing identity is passed to the methods that sign. Any thread.
#include "core/strict_json.h"
#include "network/event_media/encrypted_event_transcripts.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace qf {

class AccountDeviceIdentity;
class CameraDeviceIdentity;
class ErasableX25519KeyPair;

class ControlPlaneDeviceMediaKeyRegistrationAttempt {
 public:
  ControlPlaneDeviceMediaKeyRegistrationAttempt(QString accountId, QString deviceKeyId, QString idempotencyKey,
                                                QString origin, QByteArray publicKey,
                                                QByteArray publicKeyFingerprintSha256);
  // The attempt for this device's X25519 media key pair: a copy of its public key and that key's
  // SHA-256. A destroyed pair throws X25519KeyPairDestroyed.
  static ControlPlaneDeviceMediaKeyRegistrationAttempt fromIdentity(QString accountId, QString deviceKeyId,
                                                                    QString idempotencyKey,
                                                                    const ErasableX25519KeyPair &identity,
                                                                    QString origin);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &idempotencyKey() const { return idempotencyKey_; }
  const QString &origin() const { return origin_; }
  QByteArray publicKey() const { return publicKey_; }
  QByteArray publicKeyFingerprintSha256() const { return publicKeyFingerprintSha256_; }
  static qint64 expectedMediaKeyRevision() { return 0; }

  QByteArray transcriptBytes() const;
  // The deterministic low-S P-256 signature of the transcript (the same bytes on every call).
  QByteArray bindingSignature(const AccountDeviceIdentity &identity) const;
  Json signedBody(const AccountDeviceIdentity &identity) const;
  // SHA-256 of the compact JSON text of signedBody, to recognise the same request on retry.
  QByteArray requestDigestSha256(const AccountDeviceIdentity &identity) const;
  QString toString() const {
    return QStringLiteral(
        "ControlPlaneDeviceMediaKeyRegistrationAttempt(fields: [REDACTED], expectedMediaKeyRevision: 0)");
  }

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString idempotencyKey_;
  QString origin_;
  QByteArray publicKey_;
  QByteArray publicKeyFingerprintSha256_;
};

// The signed readiness question and, with an asset id, the signed recipient-set request.
class ControlPlaneRecipientReadinessAttempt {
 public:
  ControlPlaneRecipientReadinessAttempt(QString spaceId, QString cameraId, qint64 cameraRevision, QString deviceKeyId,
                                        QString origin);
  const encrypted_event_transcripts::CameraRequest &fields() const { return fields_; }
  QByteArray transcriptBytes() const;
  Json signedBody(const CameraDeviceIdentity &identity) const;

 private:
  encrypted_event_transcripts::CameraRequest fields_;
};

class ControlPlaneRecipientSetAttempt {
 public:
  ControlPlaneRecipientSetAttempt(QString spaceId, QString cameraId, QString assetId, qint64 cameraRevision,
                                  QString deviceKeyId, QString origin);
  const encrypted_event_transcripts::CameraRequest &fields() const { return fields_; }
  const QString &assetId() const { return assetId_; }
  QByteArray transcriptBytes() const;
  Json signedBody(const CameraDeviceIdentity &identity) const;

 private:
  encrypted_event_transcripts::CameraRequest fields_;
  QString assetId_;
};

class ControlPlaneEncryptedEventUploadAttempt {
 public:
  ControlPlaneEncryptedEventUploadAttempt(QString spaceId, QString cameraId, QString alertId, qint64 cameraRevision,
                                          QString deviceKeyId, QString idempotencyKey, QString assetNonce,
                                          qint64 ciphertextByteLength, QString origin, QByteArray eventKeyDigestSha256,
                                          QByteArray ciphertextSha256);
  const encrypted_event_transcripts::Upload &fields() const { return fields_; }
  QByteArray transcriptBytes() const;
  Json signedBody(const CameraDeviceIdentity &identity) const;
  QString toString() const;

 private:
  encrypted_event_transcripts::Upload fields_;
};

// The event key sealed for one recipient.
class ControlPlaneEncryptedEventEnvelope {
 public:
  ControlPlaneEncryptedEventEnvelope(QString recipientMediaKeyId, qint64 mediaKeyRevision, QString algorithm,
                                     QByteArray encapsulatedKey, QByteArray encryptedEventKey);
  const encrypted_event_transcripts::Envelope &fields() const { return fields_; }
  Json toJson() const;

 private:
  encrypted_event_transcripts::Envelope fields_;
};

class ControlPlaneEncryptedEventCommitAttempt {
 public:
  // 1 to 32 envelopes in strictly ascending recipientMediaKeyId text order.
  ControlPlaneEncryptedEventCommitAttempt(ControlPlaneEncryptedEventUploadAttempt uploadAttempt, QString assetId,
                                          QByteArray recipientSetDigestSha256,
                                          std::vector<ControlPlaneEncryptedEventEnvelope> envelopes);
  const ControlPlaneEncryptedEventUploadAttempt &uploadAttempt() const { return uploadAttempt_; }
  const QString &assetId() const { return assetId_; }
  const QByteArray &recipientSetDigestSha256() const { return recipientSetDigestSha256_; }
  const std::vector<ControlPlaneEncryptedEventEnvelope> &envelopes() const { return envelopes_; }
  QByteArray manifestTranscriptBytes() const;
  QByteArray envelopeSetTranscriptBytes() const;
  Json signedBody(const CameraDeviceIdentity &identity) const;

 private:
  ControlPlaneEncryptedEventUploadAttempt uploadAttempt_;
  QString assetId_;
  QByteArray recipientSetDigestSha256_;
  std::vector<ControlPlaneEncryptedEventEnvelope> envelopes_;
};

}  // namespace qf
