#pragma once
// The four signed messages that enroll a camera into an owner's Space over a pairing: the camera's
// request, the owner's receipt once the control plane has enrolled the key, the camera's
// acknowledgement once it has stored the enrollment, and the owner's commit once its durable attempt
// is closed. Each is a byte string under its own versioned label (the label, 0x00, then every text
// part and then every byte part, each as a 4-byte big-endian length and its bytes); later ones bind
// earlier ones through the receipt digest and the acknowledgement signature. Immutable values that
// copy their bytes in and are never stored; construction checks every part in order and throws
// CameraEnrollmentTranscriptException with the first failing part's code. verify() never throws. Any
// thread.
#include "core/coded_exception.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/camera_device_identity.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>
#include <string>

namespace qf {

class CameraEnrollmentTranscriptException : public CodedException<std::string> {
 public:
  explicit CameraEnrollmentTranscriptException(std::string code)
      : CodedException("CameraEnrollmentTranscriptException", code) {}
};

class CameraEnrollmentRequestTranscript {
 public:
  static constexpr const char *kLabel = "quillfence-remote-camera-enrollment-request-v1";

  CameraEnrollmentRequestTranscript(QString pairId, QString relaySessionId, QString requestId, QString cameraDeviceId,
                                    QString cameraName, QString keyLabel, const QByteArray &publicKeySpki,
                                    const QByteArray &fingerprintSha256);

  const QString &pairId() const { return pairId_; }
  const QString &relaySessionId() const { return relaySessionId_; }
  const QString &requestId() const { return requestId_; }
  const QString &cameraDeviceId() const { return cameraDeviceId_; }
  const QString &cameraName() const { return cameraName_; }
  const QString &keyLabel() const { return keyLabel_; }
  QByteArray publicKeySpki() const { return QByteArray(publicKeySpki_.constData(), publicKeySpki_.size()); }
  QByteArray fingerprintSha256() const { return QByteArray(fingerprintSha256_.constData(), fingerprintSha256_.size()); }

  QByteArray transcriptBytes() const;
  // "camera_identity_mismatch" unless the identity holds this transcript's key.
  QByteArray sign(const CameraDeviceIdentity &identity) const;
  bool verify(const QByteArray &signature) const noexcept;
  std::string printed() const;

 private:
  QString pairId_;
  QString relaySessionId_;
  QString requestId_;
  QString cameraDeviceId_;
  QString cameraName_;
  QString keyLabel_;
  QByteArray publicKeySpki_;
  QByteArray fingerprintSha256_;
};

class CameraEnrollmentReceiptTranscript {
 public:
  static constexpr const char *kLabel = "quillfence-remote-camera-enrollment-receipt-v1";

  CameraEnrollmentReceiptTranscript(QString pairId, QString relaySessionId, QString requestId, QString viewerDeviceId,
                                    QString accountId, QString spaceId, QString cameraId, qint64 cameraRevision,
                                    QString deviceKeyId, const QByteArray &cameraFingerprintSha256,
                                    const QByteArray &enrollmentIntentDigestSha256,
                                    const QByteArray &ownerPublicKeySpki, const QByteArray &ownerFingerprintSha256);

  const QString &pairId() const { return pairId_; }
  const QString &relaySessionId() const { return relaySessionId_; }
  const QString &requestId() const { return requestId_; }
  const QString &viewerDeviceId() const { return viewerDeviceId_; }
  const QString &accountId() const { return accountId_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  QByteArray cameraFingerprintSha256() const { return copyOf(cameraFingerprintSha256_); }
  QByteArray enrollmentIntentDigestSha256() const { return copyOf(enrollmentIntentDigestSha256_); }
  QByteArray ownerPublicKeySpki() const { return copyOf(ownerPublicKeySpki_); }
  QByteArray ownerFingerprintSha256() const { return copyOf(ownerFingerprintSha256_); }

  QByteArray transcriptBytes() const;
  // "owner_identity_mismatch" unless the identity holds the owner key.
  QByteArray sign(const AccountDeviceIdentity &identity) const;
  bool verify(const QByteArray &signature) const noexcept;
  // SHA-256 of the transcript bytes directly followed by the owner's 64-byte signature
  // ("invalid_owner_proof" unless it is a raw low-S signature).
  QByteArray receiptDigestSha256(const QByteArray &ownerProof) const;
  std::string printed() const;

 private:
  static QByteArray copyOf(const QByteArray &bytes) { return QByteArray(bytes.constData(), bytes.size()); }

  QString pairId_;
  QString relaySessionId_;
  QString requestId_;
  QString viewerDeviceId_;
  QString accountId_;
  QString spaceId_;
  QString cameraId_;
  qint64 cameraRevision_;
  QString deviceKeyId_;
  QByteArray cameraFingerprintSha256_;
  QByteArray enrollmentIntentDigestSha256_;
  QByteArray ownerPublicKeySpki_;
  QByteArray ownerFingerprintSha256_;
};

class CameraEnrollmentAcknowledgementTranscript {
 public:
  static constexpr const char *kLabel = "quillfence-remote-camera-enrollment-ack-v1";

  // The camera key verifies the acknowledgement and must hash to the fingerprint the owner enrolled.
  CameraEnrollmentAcknowledgementTranscript(CameraEnrollmentReceiptTranscript receipt,
                                            const QByteArray &receiptDigestSha256,
                                            const QByteArray &cameraPublicKeySpki);

  const CameraEnrollmentReceiptTranscript &receipt() const { return receipt_; }
  QByteArray transcriptBytes() const;
  QByteArray sign(const CameraDeviceIdentity &identity) const;
  bool verify(const QByteArray &signature) const noexcept;

 private:
  CameraEnrollmentReceiptTranscript receipt_;
  QByteArray receiptDigestSha256_;
  QByteArray cameraPublicKeySpki_;
};

class CameraEnrollmentCommitTranscript {
 public:
  static constexpr const char *kLabel = "quillfence-remote-camera-enrollment-commit-v1";

  CameraEnrollmentCommitTranscript(CameraEnrollmentReceiptTranscript receipt, const QByteArray &receiptDigestSha256,
                                   const QByteArray &cameraProof);

  const CameraEnrollmentReceiptTranscript &receipt() const { return receipt_; }
  QByteArray transcriptBytes() const;
  QByteArray sign(const AccountDeviceIdentity &identity) const;
  bool verify(const QByteArray &signature) const noexcept;

 private:
  CameraEnrollmentReceiptTranscript receipt_;
  QByteArray receiptDigestSha256_;
  QByteArray cameraProof_;
};

}  // namespace qf
