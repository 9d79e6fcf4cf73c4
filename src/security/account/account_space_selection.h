#pragma once
// The Space the user last chose on this device, for one account and device key. Kept under
// "quillfence.account.space_selection.v1" as an exact record, on the record's lane of its store. Replaced only by a
// selection of the same principal, removed by deleteExact. A corrupt record fails every load closed. UI thread only.
#include "security/account/account_trust_errors.h"
#include "security/store/exact_record_vault.h"

#include <QString>

#include <QCoroTask>

#include <optional>
#include <string>

namespace qf {

class AccountSpaceSelection {
 public:
  // Canonical 16-byte identifiers, else "invalid_identifier".
  AccountSpaceSelection(QString accountId, QString deviceKeyId, QString selectedSpaceId);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &selectedSpaceId() const { return selectedSpaceId_; }
  bool hasSameSelection(const AccountSpaceSelection &other) const;
  std::string printed() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString selectedSpaceId_;
};

// {"version":1,"accountId","deviceKeyId","selectedSpaceId"}; a record that fails its checks is the
// invalid-selection state error, other failures AccountSpaceSelectionException.
struct AccountSpaceSelectionRecord : ExactJsonRecordRules<AccountSpaceSelectionRecord> {
  using Record = AccountSpaceSelection;
  static constexpr char kStorageKey[] = "quillfence.account.space_selection.v1";
  static constexpr std::size_t kMaxRecordBytes = 4096;
  static constexpr qint64 kVersion = 1;
  static constexpr std::array<std::string_view, 4> kKeys{"version", "accountId", "deviceKeyId", "selectedSpaceId"};
  static Json toJson(const AccountSpaceSelection &selection);
  static AccountSpaceSelection fromJson(const Json &record);
  static AccountSpaceSelectionException unavailable();
  static AccountTrustStateError corrupt();
  static AccountSpaceSelectionException tooLarge();
  static AccountSpaceSelectionException writeConflict();
  static AccountSpaceSelectionException deleteConflict();
};

class AccountSpaceSelectionVault {
 public:
  static constexpr const char *kStorageKey = AccountSpaceSelectionRecord::kStorageKey;
  static constexpr std::size_t kMaxRecordBytes = AccountSpaceSelectionRecord::kMaxRecordBytes;

  explicit AccountSpaceSelectionVault(SecretStore &store);

  QCoro::Task<std::optional<AccountSpaceSelection>> load();
  // Returns the selection stored afterwards.
  QCoro::Task<AccountSpaceSelection> save(AccountSpaceSelection selection);
  QCoro::Task<> deleteExact(QString accountId, QString deviceKeyId);

 private:
  ExactRecordVault<AccountSpaceSelectionRecord> vault_;
};

}  // namespace qf
