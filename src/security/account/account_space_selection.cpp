#include "security/account/account_space_selection.h"

#include "core/encoding/canonical_identifiers.h"
#include "core/encoding/encoding_exception.h"
#include "security/store/secret_vault_support.h"

namespace qf {
namespace {

AccountSpaceSelectionException failure(const char *code) { return AccountSpaceSelectionException(code); }

QString checkedIdentifier(QString text) {
  try {
    decodeIdentifier(text, "invalid_identifier");
  } catch (const EncodingException &) {
    throw failure("invalid_identifier");
  }
  return text;
}

// One queue for every selection vault of the process.
SerialOperationQueue &selectionQueue() {
  static SerialOperationQueue queue;
  return queue;
}

}  // namespace

AccountSpaceSelection::AccountSpaceSelection(QString accountId, QString deviceKeyId, QString selectedSpaceId)
    : accountId_(checkedIdentifier(std::move(accountId))),
      deviceKeyId_(checkedIdentifier(std::move(deviceKeyId))),
      selectedSpaceId_(checkedIdentifier(std::move(selectedSpaceId))) {}

bool AccountSpaceSelection::hasSameSelection(const AccountSpaceSelection &other) const {
  return accountId_ == other.accountId_ && deviceKeyId_ == other.deviceKeyId_ &&
         selectedSpaceId_ == other.selectedSpaceId_;
}

std::string AccountSpaceSelection::printed() const {
  return "AccountSpaceSelection(accountId: [REDACTED], deviceKeyId: [REDACTED], selectedSpaceId: [REDACTED])";
}

AccountSpaceSelectionVault::AccountSpaceSelectionVault(SecretStore &store) : store_(store) {}

QCoro::Task<std::optional<AccountSpaceSelection>> AccountSpaceSelectionVault::read() {
  std::optional<SecretBytes> stored;
  try {
    stored = co_await store_.read(QString::fromLatin1(kStorageKey));
  } catch (const std::exception &) {
    throw failure("secure_storage_unavailable");
  }
  if (!stored) co_return std::nullopt;
  const auto record =
      decodeExactVaultRecord(*stored, kMaxRecordBytes, {"version", "accountId", "deviceKeyId", "selectedSpaceId"}, 1);
  const auto accountId = record ? jsonString(*record, "accountId") : std::nullopt;
  const auto deviceKeyId = record ? jsonString(*record, "deviceKeyId") : std::nullopt;
  const auto selectedSpaceId = record ? jsonString(*record, "selectedSpaceId") : std::nullopt;
  if (!accountId || !deviceKeyId || !selectedSpaceId) {
    throw AccountTrustStateError(account_trust_messages::kInvalidStoredSelection);
  }
  try {
    co_return AccountSpaceSelection(*accountId, *deviceKeyId, *selectedSpaceId);
  } catch (const AccountSpaceSelectionException &) {
    throw AccountTrustStateError(account_trust_messages::kInvalidStoredSelection);
  }
}

QCoro::Task<std::optional<AccountSpaceSelection>> AccountSpaceSelectionVault::load() {
  return selectionQueue().run([this]() { return read(); });
}

QCoro::Task<AccountSpaceSelection> AccountSpaceSelectionVault::save(AccountSpaceSelection selection) {
  return selectionQueue().run([this, selection]() -> QCoro::Task<AccountSpaceSelection> {
    const auto stored = co_await read();
    if (stored) {
      if (stored->accountId() != selection.accountId() || stored->deviceKeyId() != selection.deviceKeyId()) {
        throw failure("selection_principal_conflict");
      }
      if (stored->hasSameSelection(selection)) co_return *stored;
    }
    const Json record{{"version", 1},
                      {"accountId", selection.accountId().toStdString()},
                      {"deviceKeyId", selection.deviceKeyId().toStdString()},
                      {"selectedSpaceId", selection.selectedSpaceId().toStdString()}};
    const auto encoded = encodeExactVaultRecord(record, kMaxRecordBytes);
    if (!encoded) throw failure("selection_write_conflict");
    try {
      co_await store_.write(QString::fromLatin1(kStorageKey), *encoded);
    } catch (const std::exception &) {
      throw failure("secure_storage_unavailable");
    }
    std::optional<AccountSpaceSelection> readBack;
    try {
      readBack = co_await read();
    } catch (const AccountTrustStateError &) {
      throw failure("selection_write_conflict");
    }
    if (!readBack || !readBack->hasSameSelection(selection)) throw failure("selection_write_conflict");
    co_return *readBack;
  });
}

QCoro::Task<> AccountSpaceSelectionVault::deleteExact(QString accountId, QString deviceKeyId) {
  checkedIdentifier(accountId);
  checkedIdentifier(deviceKeyId);
  return selectionQueue().run([this, accountId, deviceKeyId]() -> QCoro::Task<> {
    const auto stored = co_await read();
    if (!stored) co_return;
    if (stored->accountId() != accountId || stored->deviceKeyId() != deviceKeyId) {
      throw failure("selection_principal_conflict");
    }
    try {
      co_await store_.remove(QString::fromLatin1(kStorageKey));
    } catch (const std::exception &) {
      throw failure("secure_storage_unavailable");
    }
    std::optional<AccountSpaceSelection> readBack;
    try {
      readBack = co_await read();
    } catch (const AccountTrustStateError &) {
      throw failure("selection_delete_conflict");
    }
    if (readBack) throw failure("selection_delete_conflict");
  });
}

}  // namespace qf
