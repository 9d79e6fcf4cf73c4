#pragma once
// The source's durable attempt of a trusted device transfer: the scope it approved (account, its own
// key, home Space, the destination's intent), the idempotency key and activation nonce fixed before
// the first creation request, the server's activation once known and the receipt digest the
// destination acknowledged. A retry sends the identical request; the record is deleted only once the
// outcome is settled. One record per installation under
// "quillfence.account.device_transfer_source_attempt.v1"; every change is read back. UI thread only.
#include "network/transfer/account_device_transfer_activation.h"
#include "network/transfer/account_device_transfer_transcripts.h"
#include "security/store/exact_record_vault.h"
#include "security/store/secret_store.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

class AccountDeviceTransferSourceAttempt {
 public:
  // Checks the digest ("invalid_receipt_digest"), the ids and the two 32-byte texts
  // (ControlPlaneProtocolException), then that an activation is bound to this scope and a digest
  // comes only with an activation ("device_transfer_scope_conflict").
  AccountDeviceTransferSourceAttempt(QString accountId, QString sourceDeviceKeyId, QString homeSpaceId,
                                     AccountDeviceTransferIntent intent, QString idempotencyKey,
                                     QString activationNonce,
                                     std::optional<ControlPlaneAccountDeviceTransferActivation> activation,
                                     std::optional<QByteArray> acknowledgedReceiptDigestSha256);

  const QString &accountId() const { return accountId_; }
  const QString &sourceDeviceKeyId() const { return sourceDeviceKeyId_; }
  const QString &homeSpaceId() const { return homeSpaceId_; }
  const AccountDeviceTransferIntent &intent() const { return intent_; }
  const QString &idempotencyKey() const { return idempotencyKey_; }
  const QString &activationNonce() const { return activationNonce_; }
  const std::optional<ControlPlaneAccountDeviceTransferActivation> &activation() const { return activation_; }
  std::optional<QByteArray> acknowledgedReceiptDigestSha256() const;

  bool matchesScope(const QString &accountId, const QString &homeSpaceId, const AccountDeviceTransferIntent &intent,
                    const QString &sourceDeviceKeyId) const;
  bool hasSameAttempt(const AccountDeviceTransferSourceAttempt &other) const;
  AccountDeviceTransferSourceAttempt bindActivation(
      const ControlPlaneAccountDeviceTransferActivation &activation) const;
  AccountDeviceTransferSourceAttempt acknowledge(const QByteArray &receiptDigestSha256) const;
  std::string printed() const;

 private:
  QString accountId_;
  QString sourceDeviceKeyId_;
  QString homeSpaceId_;
  AccountDeviceTransferIntent intent_;
  QString idempotencyKey_;
  QString activationNonce_;
  std::optional<ControlPlaneAccountDeviceTransferActivation> activation_;
  std::optional<QByteArray> acknowledgedDigest_;
};

struct AccountDeviceTransferSourceAttemptRecord : ExactJsonRecordRules<AccountDeviceTransferSourceAttemptRecord> {
  using Record = AccountDeviceTransferSourceAttempt;
  static constexpr char kStorageKey[] = "quillfence.account.device_transfer_source_attempt.v1";
  static constexpr std::size_t kMaxRecordBytes = 16384;
  static constexpr qint64 kVersion = 1;
  static constexpr std::array<std::string_view, 13> kKeys{"version",
                                                          "accountId",
                                                          "sourceDeviceKeyId",
                                                          "homeSpaceId",
                                                          "requestId",
                                                          "deviceLabel",
                                                          "publicKeySpki",
                                                          "fingerprintSha256",
                                                          "intentDigestSha256",
                                                          "idempotencyKey",
                                                          "activationNonce",
                                                          "activation",
                                                          "acknowledgedReceiptDigestSha256"};
  static Json toJson(const AccountDeviceTransferSourceAttempt &attempt);
  static AccountDeviceTransferSourceAttempt fromJson(const Json &record);
  static AccountDeviceTransferAttemptException unavailable();
  static AccountDeviceTransferAttemptException corrupt();
  static AccountDeviceTransferAttemptException tooLarge();
  static AccountDeviceTransferAttemptException writeConflict();
  static AccountDeviceTransferAttemptException deleteConflict();
};

class AccountDeviceTransferSourceAttemptVault {
 public:
  using RandomSource = std::function<QByteArray(std::size_t)>;

  explicit AccountDeviceTransferSourceAttemptVault(SecretStore &store, RandomSource random = {});

  QCoro::Task<std::optional<AccountDeviceTransferSourceAttempt>> load();
  // The stored attempt of this scope, or a new one with fresh idempotency key and nonce; another
  // stored scope is "device_transfer_request_mismatch" and stays.
  QCoro::Task<AccountDeviceTransferSourceAttempt> loadOrCreate(QString accountId, QString homeSpaceId,
                                                               AccountDeviceTransferIntent intent,
                                                               QString sourceDeviceKeyId);
  QCoro::Task<AccountDeviceTransferSourceAttempt> bindActivation(ControlPlaneAccountDeviceTransferActivation activation,
                                                                 QString idempotencyKey);
  QCoro::Task<AccountDeviceTransferSourceAttempt> acknowledge(QString destinationDeviceKeyId,
                                                              QByteArray receiptDigestSha256, QString transferId);
  QCoro::Task<> abandonAfterInvalidation(QString transferId);
  QCoro::Task<> clearAfterReconciliation(QString destinationDeviceKeyId, QString idempotencyKey, QString requestId,
                                         QString transferId);
  // Removes only a record that cannot be read ("device_transfer_attempt_repair_not_required" otherwise).
  QCoro::Task<> discardUnreadable();

 private:
  QByteArray freshEntropy();

  ExactRecordVault<AccountDeviceTransferSourceAttemptRecord> vault_;
  RandomSource random_;
};

}  // namespace qf
