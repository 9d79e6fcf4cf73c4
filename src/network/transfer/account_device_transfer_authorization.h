#pragma once
// The destination's durable record of a trusted device transfer, in three stages: prepared (its own
// intent), authorized (the source's signed receipt and the server activation it relayed) and
// activated (its activation proof and the receipt digest it acknowledged). Every read re-verifies
// each signature and digest the record holds, so a record altered in the keychain is refused, not
// trusted; an unchanged text is not parsed twice. One record under
// "quillfence.account.device_transfer_authorization.v1"; every change is read back. UI thread only.
#include "network/transfer/account_device_transfer_activation.h"
#include "network/transfer/account_device_transfer_transcripts.h"
#include "security/store/exact_record_vault.h"
#include "security/store/secret_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qf {

enum class AccountDeviceTransferAuthorizationPhase { prepared, authorized, activated };

inline constexpr const char *kTransferDestinationLabel = "Quillfence viewer";

// The pairing and the source's signed receipt an authorized record holds.
struct AccountDeviceTransferReceiptMaterial {
  QString pairId;
  QString relaySessionId;
  QString destinationPairDeviceId;
  QString sourcePairDeviceId;
  ControlPlaneAccountDeviceTransferActivation activation;
  QByteArray sourcePublicKeySpki;
  QByteArray sourceFingerprintSha256;
  QByteArray sourceProof;
};

class AccountDeviceTransferAuthorization {
 public:
  AccountDeviceTransferAuthorization(AccountDeviceTransferAuthorizationPhase phase, AccountDeviceTransferIntent intent,
                                     std::optional<AccountDeviceTransferReceiptMaterial> receipt,
                                     std::optional<QByteArray> destinationActivationProof,
                                     std::optional<QByteArray> receiptDigestSha256);

  AccountDeviceTransferAuthorizationPhase phase() const { return phase_; }
  const AccountDeviceTransferIntent &intent() const { return intent_; }
  const std::optional<AccountDeviceTransferReceiptMaterial> &receipt() const { return receipt_; }
  const ControlPlaneAccountDeviceTransferActivation *activation() const {
    return receipt_ ? &receipt_->activation : nullptr;
  }
  const std::optional<QByteArray> &destinationActivationProof() const { return destinationActivationProof_; }
  const std::optional<QByteArray> &receiptDigestSha256() const { return receiptDigest_; }

  // The receipt transcript of an authorized or activated record.
  AccountDeviceTransferReceiptTranscript receiptTranscript() const;
  bool sameAuthorization(const AccountDeviceTransferAuthorization &other) const;
  std::string printed() const;

 private:
  AccountDeviceTransferAuthorizationPhase phase_;
  AccountDeviceTransferIntent intent_;
  std::optional<AccountDeviceTransferReceiptMaterial> receipt_;
  std::optional<QByteArray> destinationActivationProof_;
  std::optional<QByteArray> receiptDigest_;
};

// The scope check of an authorized record: the activation is for this intent and this source, and
// the source proof verifies over the receipt transcript ("destination_authorization_scope_conflict",
// "invalid_source_receipt_proof").
void validateTransferAuthorizationScope(const AccountDeviceTransferIntent &intent,
                                        const AccountDeviceTransferReceiptMaterial &receipt);

struct AccountDeviceTransferAuthorizationRecord {
  using Record = AccountDeviceTransferAuthorization;
  static constexpr char kStorageKey[] = "quillfence.account.device_transfer_authorization.v1";
  static constexpr std::size_t kMaxRecordBytes = 65536;

  std::optional<QString> expectedOrigin;
  // The last text read or written and its record: an unchanged text is not verified again.
  struct Cache {
    std::optional<SecretBytes> text;
    std::optional<AccountDeviceTransferAuthorization> record;
  };
  std::shared_ptr<Cache> cache = std::make_shared<Cache>();

  std::optional<SecretBytes> encode(const AccountDeviceTransferAuthorization &record) const;
  // Nothing for a malformed record; a record of another deployment, or one that needs an origin this
  // build lacks, throws its own failure.
  std::optional<AccountDeviceTransferAuthorization> decode(const SecretBytes &stored) const;
  static AccountDeviceTransferAuthorizationException unavailable();
  static AccountDeviceTransferAuthorizationException corrupt();
  static AccountDeviceTransferAuthorizationException tooLarge();
  static AccountDeviceTransferAuthorizationException writeConflict();
  static AccountDeviceTransferAuthorizationException deleteConflict();
};

class AccountDeviceTransferAuthorizationVault {
 public:
  using RandomSource = std::function<QByteArray(std::size_t)>;

  AccountDeviceTransferAuthorizationVault(SecretStore &store, std::optional<QString> expectedOrigin,
                                          RandomSource random = {});

  QCoro::Task<std::optional<AccountDeviceTransferAuthorization>> load();
  // The record of this device key, prepared with a fresh request id when none exists; a record of
  // another key is "destination_transfer_intent_conflict".
  QCoro::Task<AccountDeviceTransferAuthorization> prepare(QByteArray fingerprintSha256, QByteArray publicKeySpki);
  QCoro::Task<AccountDeviceTransferAuthorization> authorize(AccountDeviceTransferReceiptMaterial receipt,
                                                            QDateTime now);
  QCoro::Task<AccountDeviceTransferAuthorization> markActivated(QByteArray destinationActivationProof,
                                                                QString transferId);
  QCoro::Task<> complete(QByteArray receiptDigestSha256, QString transferId);
  QCoro::Task<> discardUnactivated(QString requestId);
  QCoro::Task<AccountDeviceTransferAuthorization> restartAfterInvalidation(QString requestId,
                                                                           std::optional<QString> transferId);
  QCoro::Task<> discardUnreadable();
  QCoro::Task<> abandonActivatedAfterEvidence(QString destinationDeviceKeyId, QByteArray destinationFingerprintSha256,
                                              QString requestId, QString transferId);

 private:
  QString freshRequestId();
  QCoro::Task<AccountDeviceTransferAuthorization> writeAndReadBack(AccountDeviceTransferAuthorization record);
  QCoro::Task<> removeAndConfirm();

  ExactRecordVault<AccountDeviceTransferAuthorizationRecord> vault_;
  std::optional<QString> expectedOrigin_;
  RandomSource random_;
};

}  // namespace qf
