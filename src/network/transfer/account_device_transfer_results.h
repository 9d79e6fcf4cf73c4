#pragma once
// The small values a trusted device transfer hands between the endpoints, the service and the
// transfer controller: the server's creation, activation and revocation answers, the pairing a
// transfer runs over, the terminal scope both sides compare at the end, and the prepared request,
// authorized receipt and activation result of the two sides. Immutable; any thread.
#include "network/transfer/account_device_transfer_activation.h"
#include "network/transfer/account_device_transfer_transcripts.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace qf {

class ControlPlaneCreatedAccountDeviceTransfer {
 public:
  ControlPlaneCreatedAccountDeviceTransfer(ControlPlaneAccountDeviceTransferActivation activation, bool replayed)
      : activation_(std::move(activation)), replayed_(replayed) {}
  const ControlPlaneAccountDeviceTransferActivation &activation() const { return activation_; }
  bool replayed() const { return replayed_; }
  std::string printed() const;

 private:
  ControlPlaneAccountDeviceTransferActivation activation_;
  bool replayed_;
};

class ControlPlaneActivatedAccountDeviceTransfer {
 public:
  // Each id is an identifier ("invalid_account_id", "invalid_device_key_id", "invalid_home_space_id").
  ControlPlaneActivatedAccountDeviceTransfer(QString accountId, QString deviceKeyId, QString homeSpaceId,
                                             bool replayed);
  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &homeSpaceId() const { return homeSpaceId_; }
  bool replayed() const { return replayed_; }
  std::string printed() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString homeSpaceId_;
  bool replayed_;
};

struct ControlPlaneDeviceTransferRevocation {
  QString transferId;
};

class AccountDeviceTransferPairScope {
 public:
  // The pairing's ids are checked as the transcripts check them.
  AccountDeviceTransferPairScope(QString pairId, QString relaySessionId, QString localPairDeviceId,
                                 QString peerPairDeviceId);
  const QString &pairId() const { return pairId_; }
  const QString &relaySessionId() const { return relaySessionId_; }
  const QString &localPairDeviceId() const { return localPairDeviceId_; }
  const QString &peerPairDeviceId() const { return peerPairDeviceId_; }
  std::string printed() const;

 private:
  QString pairId_;
  QString relaySessionId_;
  QString localPairDeviceId_;
  QString peerPairDeviceId_;
};

class AccountDeviceTransferTerminalScope {
 public:
  // The digest is exactly 32 bytes (AccountDeviceTransferServiceException "invalid_receipt_digest");
  // the ids are checked as ControlPlaneProtocolException.
  AccountDeviceTransferTerminalScope(QString requestId, QString transferId, QString destinationDeviceKeyId,
                                     QByteArray receiptDigestSha256);
  const QString &requestId() const { return requestId_; }
  const QString &transferId() const { return transferId_; }
  const QString &destinationDeviceKeyId() const { return destinationDeviceKeyId_; }
  QByteArray receiptDigestSha256() const { return QByteArray(receiptDigest_.constData(), receiptDigest_.size()); }
  bool hasSameScope(const AccountDeviceTransferTerminalScope &other) const;
  std::string printed() const;

 private:
  QString requestId_;
  QString transferId_;
  QString destinationDeviceKeyId_;
  QByteArray receiptDigest_;
};

struct PreparedAccountDeviceTransferRequest {
  AccountDeviceTransferRequestTranscript transcript;
  QByteArray destinationProof;
  bool isRecovery = false;
  bool didRestartAfterInvalidation = false;
  std::string printed() const;
};

struct AuthorizedAccountDeviceTransferReceipt {
  ControlPlaneAccountDeviceTransferActivation activation;
  AccountDeviceTransferReceiptTranscript transcript;
  QByteArray sourcePublicKeySpki;
  QByteArray sourceFingerprintSha256;
  QByteArray sourceProof;
  bool isRecovery = false;
  std::string printed() const;
};

struct ActivatedAccountDeviceTransfer {
  AccountDeviceTransferTerminalScope terminalScope;
  bool serverReplayed = false;
  bool isRecovery = false;
  std::string printed() const;
};

}  // namespace qf
