/*
 * Validates the chosen Space of one account and device key, turns it into the fields of a stored
 * record and back, and guards replacement and deletion of that record. Stored fields go through
 * the same constructor as fresh values, so both meet the same identifier checks. Saving and
 * deleting each read the record first, inside the lane callback that then changes it, and refuse
 * when it belongs to another account or device key.
 */
#include "security/account/account_space_selection.h"

#include "core/encoding/canonical_identifiers.h"
#include "core/encoding/encoding_exception.h"

namespace qf {
namespace {

AccountSpaceSelectionException selectionFailure(const char *code) { return AccountSpaceSelectionException(code); }

// Returns the text unchanged; decoding serves only as the check and its bytes are dropped. The
// encoding error is translated so that callers see the selection's own exception type.
QString checkedSelectionIdentifier(QString text) {
  try {
    decodeIdentifier(text, "invalid_identifier");
  } catch (const EncodingException &) {
    throw selectionFailure("invalid_identifier");
  }
  return text;
}

}  // namespace

AccountSpaceSelection::AccountSpaceSelection(QString accountId, QString deviceKeyId, QString selectedSpaceId)
    : accountId_(checkedSelectionIdentifier(std::move(accountId))),
      deviceKeyId_(checkedSelectionIdentifier(std::move(deviceKeyId))),
      selectedSpaceId_(checkedSelectionIdentifier(std::move(selectedSpaceId))) {}

bool AccountSpaceSelection::hasSameSelection(const AccountSpaceSelection &other) const {
  return accountId_ == other.accountId_ && deviceKeyId_ == other.deviceKeyId_ &&
         selectedSpaceId_ == other.selectedSpaceId_;
}

std::string AccountSpaceSelection::printed() const {
  return "AccountSpaceSelection(accountId: [REDACTED], deviceKeyId: [REDACTED], selectedSpaceId: [REDACTED])";
}

Json AccountSpaceSelectionRecord::toJson(const AccountSpaceSelection &selection) {
  return Json{{"version", kVersion},
              {"accountId", selection.accountId().toStdString()},
              {"deviceKeyId", selection.deviceKeyId().toStdString()},
              {"selectedSpaceId", selection.selectedSpaceId().toStdString()}};
}

// The version is not read here. A missing or mistyped field raises CorruptVaultField, while a
// malformed identifier raises the constructor's "invalid_identifier".
AccountSpaceSelection AccountSpaceSelectionRecord::fromJson(const Json &record) {
  return AccountSpaceSelection(requireField<QString>(record, "accountId", CorruptVaultField()),
                               requireField<QString>(record, "deviceKeyId", CorruptVaultField()),
                               requireField<QString>(record, "selectedSpaceId", CorruptVaultField()));
}

AccountSpaceSelectionException AccountSpaceSelectionRecord::unavailable() {
  return selectionFailure("secure_storage_unavailable");
}
AccountTrustStateError AccountSpaceSelectionRecord::corrupt() {
  return AccountTrustStateError(account_trust_messages::kInvalidStoredSelection);
}
// Shares its code with writeConflict(), so callers cannot tell the two apart by code.
AccountSpaceSelectionException AccountSpaceSelectionRecord::tooLarge() {
  return selectionFailure("selection_write_conflict");
}
AccountSpaceSelectionException AccountSpaceSelectionRecord::writeConflict() {
  return selectionFailure("selection_write_conflict");
}
AccountSpaceSelectionException AccountSpaceSelectionRecord::deleteConflict() {
  return selectionFailure("selection_delete_conflict");
}

AccountSpaceSelectionVault::AccountSpaceSelectionVault(SecretStore &store) : vault_(store) {}

QCoro::Task<std::optional<AccountSpaceSelection>> AccountSpaceSelectionVault::load() { return vault_.load(); }

QCoro::Task<AccountSpaceSelection> AccountSpaceSelectionVault::save(AccountSpaceSelection selection) {
  // Captures by value, because the parameter is gone once this function has returned the task.
  return vault_.onLane([this, selection]() -> QCoro::Task<AccountSpaceSelection> {
    const auto stored = co_await vault_.read();
    if (stored) {
      if (stored->accountId() != selection.accountId() || stored->deviceKeyId() != selection.deviceKeyId()) {
        throw selectionFailure("selection_principal_conflict");
      }
      // An equal selection ends here without a write. With Space A stored, saving A returns the
      // stored record, while saving B for the same principal goes on to replace it.
      if (stored->hasSameSelection(selection)) co_return *stored;
    }
    co_return co_await vault_.write(selection);
  });
}

QCoro::Task<> AccountSpaceSelectionVault::deleteExact(QString accountId, QString deviceKeyId) {
  // This function is not itself a coroutine, so a malformed identifier throws at the call, before
  // anything is queued on the lane.
  checkedSelectionIdentifier(accountId);
  checkedSelectionIdentifier(deviceKeyId);
  return vault_.onLane([this, accountId, deviceKeyId]() -> QCoro::Task<> {
    const auto stored = co_await vault_.read();
    if (!stored) co_return;
    // The selected Space is not compared: whichever Space this principal has stored is removed.
    if (stored->accountId() != accountId || stored->deviceKeyId() != deviceKeyId) {
      throw selectionFailure("selection_principal_conflict");
    }
    co_await vault_.remove();
  });
}

}  // namespace qf
