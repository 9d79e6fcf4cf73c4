#pragma once
// Which account this device key belongs to and the account's home Space: the input of every
// authentication. AccountEnrollmentVault keeps it under "quillfence.account.enrollment.v1" as an exact
// record, written once with read-back, on the enrollment lane of its store. A corrupt record blocks
// authentication until clearCorrupt() removes it. UI thread only; the store outlives the vault.
#include "security/account/account_trust_errors.h"
#include "security/store/exact_record_vault.h"

#include <QString>

#include <QCoroTask>

#include <optional>
#include <string>

namespace qf {

class AccountEnrollment {
 public:
  // Each identifier must be canonical base64url of 16 bytes, else "invalid_identifier".
  AccountEnrollment(QString accountId, QString deviceKeyId, QString spaceId);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &spaceId() const { return spaceId_; }
  bool hasSameScope(const AccountEnrollment &other) const;
  std::string printed() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString spaceId_;
};

// {"version":1,"accountId","deviceKeyId","spaceId"}; every failure is an AccountEnrollmentException.
struct AccountEnrollmentRecord : ExactJsonRecordRules<AccountEnrollmentRecord> {
  using Record = AccountEnrollment;
  static constexpr char kStorageKey[] = "quillfence.account.enrollment.v1";
  static constexpr std::size_t kMaxRecordBytes = 4096;
  static constexpr qint64 kVersion = 1;
  static constexpr std::array<std::string_view, 4> kKeys{"version", "accountId", "deviceKeyId", "spaceId"};
  static Json toJson(const AccountEnrollment &enrollment);
  static AccountEnrollment fromJson(const Json &record);
  static AccountEnrollmentException unavailable();
  static AccountEnrollmentException corrupt();
  static AccountEnrollmentException tooLarge();
  static AccountEnrollmentException writeConflict();
};

class AccountEnrollmentVault {
 public:
  static constexpr const char *kStorageKey = AccountEnrollmentRecord::kStorageKey;
  static constexpr std::size_t kMaxRecordBytes = AccountEnrollmentRecord::kMaxRecordBytes;

  explicit AccountEnrollmentVault(SecretStore &store);

  // The stored enrollment or nothing; "invalid_stored_enrollment" for a corrupt record.
  QCoro::Task<std::optional<AccountEnrollment>> load();
  // Writes the enrollment once; the same enrollment again writes nothing.
  QCoro::Task<> save(AccountEnrollment enrollment);
  // Removes a record that cannot be read; refused while it is readable or absent.
  QCoro::Task<> clearCorrupt();

 private:
  ExactRecordVault<AccountEnrollmentRecord> vault_;
};

}  // namespace qf
