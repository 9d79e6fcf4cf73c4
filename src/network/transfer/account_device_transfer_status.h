#pragma once
// What the destination asks the server about its own transfer intent: the status transcript it
// signs with its new key (no bearer token: the proof authenticates the question), and the server's
// answer with the states it may report. Checked at construction; immutable; any thread.
#include "core/strict_json.h"
#include "network/transfer/account_device_transfer_transcripts.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

namespace qf {

enum class ControlPlaneAccountDeviceTransferStatus { absent, unobserved, pending, activated, invalidated };
enum class ControlPlaneDeviceTransferInvalidationReason {
  sourceRevoked,
  sourceDeviceRevoked,
  expired,
  clockRegression
};

QString controlPlaneAccountDeviceTransferStatusWire(ControlPlaneAccountDeviceTransferStatus status);
// "invalid_device_transfer_status" (ControlPlaneProtocolException) for any other text.
ControlPlaneAccountDeviceTransferStatus controlPlaneAccountDeviceTransferStatusFromWire(const QString &wire);
QString controlPlaneDeviceTransferInvalidationReasonWire(ControlPlaneDeviceTransferInvalidationReason reason);
// "invalid_device_transfer_invalidation_reason" (ControlPlaneProtocolException) for any other text.
ControlPlaneDeviceTransferInvalidationReason controlPlaneDeviceTransferInvalidationReasonFromWire(const QString &wire);
// "ControlPlaneAccountDeviceTransferStatus.pending" and the like.
std::string printedTransferStatus(ControlPlaneAccountDeviceTransferStatus status);

class ControlPlaneAccountDeviceTransferStatusResult {
 public:
  // Ids only for pending, activated and invalidated, a reason only for invalidated; otherwise
  // ControlPlaneProtocolException "device_transfer_status_scope_mismatch". Present ids are checked.
  ControlPlaneAccountDeviceTransferStatusResult(std::optional<QString> destinationDeviceKeyId,
                                                std::optional<ControlPlaneDeviceTransferInvalidationReason> reason,
                                                ControlPlaneAccountDeviceTransferStatus status,
                                                std::optional<QString> transferId);
  ControlPlaneAccountDeviceTransferStatus status() const { return status_; }
  const std::optional<QString> &transferId() const { return transferId_; }
  const std::optional<QString> &destinationDeviceKeyId() const { return destinationDeviceKeyId_; }
  const std::optional<ControlPlaneDeviceTransferInvalidationReason> &reason() const { return reason_; }
  std::string printed() const;

 private:
  ControlPlaneAccountDeviceTransferStatus status_;
  std::optional<QString> transferId_;
  std::optional<QString> destinationDeviceKeyId_;
  std::optional<ControlPlaneDeviceTransferInvalidationReason> reason_;
};

// Exactly {"status","transferId","destinationDeviceKeyId","reason"} ("unexpected_response_shape"),
// the ids null or texts of 1 to 64 bytes; then the result's own rules.
ControlPlaneAccountDeviceTransferStatusResult parseAccountDeviceTransferStatus(const Json &response);

class AccountDeviceTransferStatusTranscript {
 public:
  // Checks the origin ("invalid_authentication_origin") and the audience pattern.
  AccountDeviceTransferStatusTranscript(AccountDeviceTransferIntent intent, QString origin,
                                        QString audience = QStringLiteral("quillfence-control-plane"));
  const AccountDeviceTransferIntent &intent() const { return intent_; }
  const QString &origin() const { return origin_; }
  const QString &audience() const { return audience_; }
  QByteArray transcriptBytes() const;
  std::string printed() const;

 private:
  AccountDeviceTransferIntent intent_;
  QString origin_;
  QString audience_;
};

class AccountDeviceTransferStatusProof {
 public:
  // "destination_identity_mismatch" unless `identity` holds the intent's key.
  static AccountDeviceTransferStatusProof create(const AccountDeviceIdentity &identity,
                                                 const AccountDeviceTransferIntent &intent, const QString &origin);
  // A proof as received: the signature must be raw low-S ("invalid_signature").
  static AccountDeviceTransferStatusProof received(AccountDeviceTransferIntent intent, QString origin,
                                                   QByteArray signature);

  const AccountDeviceTransferIntent &intent() const { return transcript_.intent(); }
  const QString &origin() const { return transcript_.origin(); }
  const QString &audience() const { return transcript_.audience(); }
  QByteArray signature() const { return QByteArray(signature_.constData(), signature_.size()); }
  const AccountDeviceTransferStatusTranscript &transcript() const { return transcript_; }
  bool verify() const;
  // {"deviceKey","intentDigestSha256","origin","audience","signature"}.
  Json toJson() const;
  std::string printed() const;

 private:
  AccountDeviceTransferStatusProof(AccountDeviceTransferStatusTranscript transcript, QByteArray signature);
  AccountDeviceTransferStatusTranscript transcript_;
  QByteArray signature_;
};

}  // namespace qf
