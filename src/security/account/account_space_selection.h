#pragma once
// The Space the user last chose on this device, for one account and device key. Kept under
// "quillfence.account.space_selection.v1" as an exact record; every selection vault of the process
// shares one queue. Replaced only by a selection of the same principal, removed by deleteExact.
// A corrupt record fails every load closed. UI thread only.
#include "security/account/account_trust_errors.h"
#include "security/store/secret_store.h"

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

class AccountSpaceSelectionVault {
 public:
  static constexpr const char *kStorageKey = "quillfence.account.space_selection.v1";
  static constexpr std::size_t kMaxRecordBytes = 4096;

  explicit AccountSpaceSelectionVault(SecretStore &store);

  QCoro::Task<std::optional<AccountSpaceSelection>> load();
  // Returns the selection stored afterwards.
  QCoro::Task<AccountSpaceSelection> save(AccountSpaceSelection selection);
  QCoro::Task<> deleteExact(QString accountId, QString deviceKeyId);

 private:
  QCoro::Task<std::optional<AccountSpaceSelection>> read();

  SecretStore &store_;
};

}  // namespace qf
