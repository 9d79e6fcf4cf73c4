#pragma once
// The destination's admission intent and the two relay transcripts of a trusted device transfer:
// the request the destination signs with its new key and the receipt the source signs with its own.
// Every value is checked at construction, so no ill-formed one exists; byte getters return copies.
// Failures are AccountDeviceTransferProtocolException. Immutable; any thread.
#include "core/strict_json.h"
#include "network/transfer/account_device_transfer_errors.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace qf {

class AccountDeviceIdentity;

inline constexpr const char *kTransferDeviceKind = "viewer";
inline constexpr const char *kTransferDeviceAssurance = "software_protected";
inline constexpr const char *kTransferSourceProofLabel = "Trusted transfer source proof";

namespace transfer_detail {

// The length-prefixed transcript of the control plane, with its format failures as transfer
// protocol failures: "invalid_transcript_value" for texts and bytes, "invalid_transcript_timestamp"
// for integers (a negative one never reaches the builder).
class TransferTranscriptWriter {
 public:
  explicit TransferTranscriptWriter(const char *label);
  TransferTranscriptWriter &text(const QString &value);
  TransferTranscriptWriter &bytes(const QByteArray &value);
  TransferTranscriptWriter &int64(qint64 value);
  const QByteArray &result() const { return bytes_; }

 private:
  QByteArray bytes_;
};

// Exactly 22 characters of [A-Za-z0-9_-] (no trailing line break), else "invalid_relay_session_id".
void validateTransferRelaySessionId(const QString &relaySessionId);
// The 32 bytes of a canonical request id ("invalid_device_transfer_request_id").
QByteArray decodeTransferRequestId(const QString &requestId);

}  // namespace transfer_detail

class AccountDeviceTransferIntent {
 public:
  // Checks the request id, the label (safe text of at most 128 bytes and 128 code points) and the
  // key with its fingerprint.
  AccountDeviceTransferIntent(QString requestId, QString deviceLabel, QByteArray publicKeySpki,
                              QByteArray fingerprintSha256);

  const QString &requestId() const { return requestId_; }
  const QString &deviceLabel() const { return deviceLabel_; }
  QByteArray publicKeySpki() const { return QByteArray(publicKeySpki_.constData(), publicKeySpki_.size()); }
  QByteArray fingerprintSha256() const { return QByteArray(fingerprintSha256_.constData(), fingerprintSha256_.size()); }

  QByteArray transcriptBytes() const;
  QByteArray digestSha256() const;
  // {"publicKeySpki","fingerprintSha256","label","kind":"viewer","assurance":"software_protected"}.
  Json toDeviceKeyJson() const;
  // Same request id and label, same key and fingerprint (constant time).
  bool sameIntentAs(const AccountDeviceTransferIntent &other) const;
  // Whether `identity` holds this intent's key (constant time).
  bool isHeldBy(const AccountDeviceIdentity &identity) const;
  std::string printed() const;

 private:
  QString requestId_;
  QString deviceLabel_;
  QByteArray publicKeySpki_;
  QByteArray fingerprintSha256_;
};

class AccountDeviceTransferRequestTranscript {
 public:
  AccountDeviceTransferRequestTranscript(QString destinationPairDeviceId, QString deviceLabel,
                                         QByteArray fingerprintSha256, QByteArray intentDigestSha256, QString pairId,
                                         QByteArray publicKeySpki, QString relaySessionId, QString requestId);
  static AccountDeviceTransferRequestTranscript forIntent(const AccountDeviceTransferIntent &intent, QString pairId,
                                                          QString relaySessionId, QString destinationPairDeviceId);

  const QString &pairId() const { return pairId_; }
  const QString &relaySessionId() const { return relaySessionId_; }
  const QString &destinationPairDeviceId() const { return destinationPairDeviceId_; }
  const AccountDeviceTransferIntent &intent() const { return intent_; }
  const QString &requestId() const { return intent_.requestId(); }
  const QString &deviceLabel() const { return intent_.deviceLabel(); }
  QByteArray publicKeySpki() const { return intent_.publicKeySpki(); }
  QByteArray fingerprintSha256() const { return intent_.fingerprintSha256(); }
  QByteArray intentDigestSha256() const { return intent_.digestSha256(); }

  QByteArray transcriptBytes() const;
  QByteArray digestSha256() const;
  // The destination proof: "destination_identity_mismatch" unless `identity` holds the request's key.
  QByteArray sign(const AccountDeviceIdentity &identity) const;
  // Never throws: false for anything but a valid low-S signature under the request's key.
  bool verify(const QByteArray &destinationProof) const;
  std::string printed() const;

 private:
  AccountDeviceTransferRequestTranscript(QString pairId, QString relaySessionId, QString destinationPairDeviceId,
                                         AccountDeviceTransferIntent intent);

  QString pairId_;
  QString relaySessionId_;
  QString destinationPairDeviceId_;
  AccountDeviceTransferIntent intent_;
};

class AccountDeviceTransferReceiptTranscript {
 public:
  AccountDeviceTransferReceiptTranscript(QByteArray activationTranscriptDigestSha256, QString pairId,
                                         QString relaySessionId, QString requestId,
                                         QByteArray requestTranscriptDigestSha256, QByteArray sourceFingerprintSha256,
                                         QString sourcePairDeviceId, QByteArray sourcePublicKeySpki);

  const QString &pairId() const { return pairId_; }
  const QString &relaySessionId() const { return relaySessionId_; }
  const QString &requestId() const { return requestId_; }
  const QString &sourcePairDeviceId() const { return sourcePairDeviceId_; }
  QByteArray requestTranscriptDigestSha256() const { return QByteArray(requestDigest_.constData(), 32); }
  QByteArray activationTranscriptDigestSha256() const { return QByteArray(activationDigest_.constData(), 32); }
  QByteArray sourcePublicKeySpki() const { return QByteArray(sourceKey_.constData(), sourceKey_.size()); }
  QByteArray sourceFingerprintSha256() const {
    return QByteArray(sourceFingerprint_.constData(), sourceFingerprint_.size());
  }

  QByteArray transcriptBytes() const;
  // SHA-256 of the transcript, the source proof and the destination activation proof, in this order;
  // both proofs must be raw low-S signatures ("invalid_signature").
  QByteArray receiptDigestSha256(const QByteArray &destinationActivationProof, const QByteArray &sourceProof) const;
  // The source proof: "source_identity_mismatch" unless `identity` holds the source key.
  QByteArray sign(const AccountDeviceIdentity &identity) const;
  bool verify(const QByteArray &sourceProof) const;
  std::string printed() const;

 private:
  QString pairId_;
  QString relaySessionId_;
  QString requestId_;
  QString sourcePairDeviceId_;
  QByteArray requestDigest_;
  QByteArray activationDigest_;
  QByteArray sourceKey_;
  QByteArray sourceFingerprint_;
};

}  // namespace qf
