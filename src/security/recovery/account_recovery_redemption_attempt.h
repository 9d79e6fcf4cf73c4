#pragma once
// The one pending Recovery Kit redemption of this installation: the kit being redeemed, this
// device's new account key and label, the replacement kit the server is asked to install, one
// idempotency key, and each server answer as soon as it arrives (challenge, the kit's signature over
// it, the receipt digest), so a crash or a lost answer never leads to a second, different
// redemption. The record holds two manual codes (two private keys) and lives only in the keychain.
// Every transition writes the new value and requires the raw read-back to equal it; decoding a stored
// record (two code parses, up to four point derivations) runs on a worker thread while the record's
// lane waits, and any failure there is the one state error that leaves the record in place.
// UI thread only; the store outlives the vault.
#include "security/recovery/account_recovery_kit.h"
#include "security/store/exact_record_vault.h"

#include <QCoroTask>

#include <optional>

namespace qf {

class AccountRecoveryRedemptionAttemptException : public AccountTrustCodeException {
 public:
  explicit AccountRecoveryRedemptionAttemptException(std::string code)
      : AccountTrustCodeException("AccountRecoveryRedemptionAttemptException", std::move(code)) {}
};

enum class AccountRecoveryRedemptionState { prepared, challengeBound, proofBound, redeemed };
const char *accountRecoveryRedemptionStateName(AccountRecoveryRedemptionState state);

inline constexpr const char *kRecoveredDestinationLabel = "Recovered Quillfence viewer";

class AccountRecoveryDestinationIdentityBinding {
 public:
  // validateRecoveryP256PublicIdentity: "invalid_destination_identity".
  AccountRecoveryDestinationIdentityBinding(QByteArray publicKeySpki, QByteArray fingerprintSha256);
  QByteArray publicKeySpki() const { return spki_; }
  QByteArray fingerprintSha256() const { return fingerprint_; }
  bool hasSameIdentity(const AccountRecoveryDestinationIdentityBinding &other) const;
  std::string printed() const;

 private:
  QByteArray spki_;
  QByteArray fingerprint_;
};

struct AccountRecoveryRedemptionFields {
  AccountRecoveryRedemptionState state;
  AccountRecoveryKit originalKit;
  AccountRecoveryDestinationIdentityBinding destinationIdentity;
  QString destinationLabel;
  AccountRecoveryKit replacementKit;
  QString idempotencyKey;
  QByteArray requestDigestSha256;
  std::optional<QString> challengeId;
  std::optional<QString> destinationDeviceKeyId;
  std::optional<QByteArray> challenge;
  std::optional<QByteArray> authorizationTranscript;
  std::optional<QByteArray> proofSignature;
  std::optional<QByteArray> redemptionReceiptDigestSha256;
};

class AccountRecoveryRedemptionAttempt {
 public:
  // Checks every field and their fit with the state; AccountRecoveryRedemptionAttemptException.
  explicit AccountRecoveryRedemptionAttempt(AccountRecoveryRedemptionFields fields);

  AccountRecoveryRedemptionState state() const { return f_.state; }
  const AccountRecoveryKit &originalKit() const { return f_.originalKit; }
  const AccountRecoveryDestinationIdentityBinding &destinationIdentity() const { return f_.destinationIdentity; }
  const QString &destinationLabel() const { return f_.destinationLabel; }
  const AccountRecoveryKit &replacementKit() const { return f_.replacementKit; }
  const QString &idempotencyKey() const { return f_.idempotencyKey; }
  QByteArray requestDigestSha256() const { return f_.requestDigestSha256; }
  const std::optional<QString> &challengeId() const { return f_.challengeId; }
  const std::optional<QString> &destinationDeviceKeyId() const { return f_.destinationDeviceKeyId; }
  const std::optional<QByteArray> &challenge() const { return f_.challenge; }
  const std::optional<QByteArray> &authorizationTranscript() const { return f_.authorizationTranscript; }
  std::optional<QByteArray> proofSignature() const { return f_.proofSignature; }
  std::optional<QByteArray> redemptionReceiptDigestSha256() const { return f_.redemptionReceiptDigestSha256; }
  const AccountRecoveryRedemptionFields &fields() const { return f_; }

  bool hasSameIntent(const AccountRecoveryRedemptionAttempt &other) const;
  bool hasSameAttempt(const AccountRecoveryRedemptionAttempt &other) const;
  // "invalid_recovery_proof" unless the redeemed kit signs the stored transcript to the stored signature.
  void requireValidBoundProof() const;
  std::string printed() const;

 private:
  AccountRecoveryRedemptionFields f_;
};

// SHA-256 over "quillfence.account-recovery-redemption.request.v1", 0x00 and the request's JSON.
QByteArray deriveRecoveryRedemptionRequestDigest(const AccountRecoveryKit &originalKit,
                                                 const AccountRecoveryDestinationIdentityBinding &destination,
                                                 const QString &destinationLabel,
                                                 const AccountRecoveryKit &replacementKit);

// The stored text of an attempt (version 2) and its reader (versions 1 and 2): nothing when it is
// not exactly a valid record. Pure; any thread.
SecretBytes encodeRecoveryRedemptionAttempt(const AccountRecoveryRedemptionAttempt &attempt);
std::optional<AccountRecoveryRedemptionAttempt> decodeRecoveryRedemptionAttempt(const SecretBytes &stored);

// The raw stored text under its key; decoding is the vault's own (off the UI thread).
struct AccountRecoveryRedemptionAttemptRecord {
  using Record = SecretBytes;
  static constexpr char kStorageKey[] = "quillfence.account.recovery_redemption_attempt.v1";
  static constexpr std::size_t kMaxRecordBytes = 65536;
  std::optional<SecretBytes> encode(const SecretBytes &text) const;
  std::optional<SecretBytes> decode(const SecretBytes &stored) const;
  static AccountRecoveryRedemptionAttemptException unavailable();
  static AccountTrustStateError corrupt();
  static AccountRecoveryRedemptionAttemptException tooLarge();
  static AccountRecoveryRedemptionAttemptException writeConflict();
  static AccountRecoveryRedemptionAttemptException deleteConflict();
};

class AccountRecoveryRedemptionAttemptVault {
 public:
  using RandomSource = std::function<std::vector<int>(std::size_t)>;

  explicit AccountRecoveryRedemptionAttemptVault(SecretStore &store, RandomSource random = {});

  QCoro::Task<std::optional<AccountRecoveryRedemptionAttempt>> load();
  QCoro::Task<AccountRecoveryRedemptionAttempt> loadOrCreate(AccountRecoveryDestinationIdentityBinding destination,
                                                             AccountRecoveryKit kit);
  QCoro::Task<AccountRecoveryRedemptionAttempt> bindChallenge(QByteArray transcript, QString challengeId,
                                                              QString destinationDeviceKeyId, QString idempotencyKey);
  QCoro::Task<AccountRecoveryRedemptionAttempt> createProof(QByteArray transcript, QString challengeId,
                                                            QString idempotencyKey);
  QCoro::Task<AccountRecoveryRedemptionAttempt> bindAuthoritativeScope(QString accountId, QString challengeId,
                                                                       QString spaceId, QString idempotencyKey);
  QCoro::Task<AccountRecoveryRedemptionAttempt> bindRedemptionReceipt(QString challengeId, QString idempotencyKey,
                                                                      QByteArray receiptDigestSha256);
  QCoro::Task<> complete(QString idempotencyKey, QByteArray receiptDigestSha256);
  QCoro::Task<> discardDefinitivelyRejected(QString challengeId, QString idempotencyKey);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
