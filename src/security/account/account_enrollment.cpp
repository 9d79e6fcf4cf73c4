#include "security/account/account_enrollment.h"

#include "security/store/secret_vault_support.h"

namespace qf {
namespace {

AccountEnrollmentException failure(const char *code) { return AccountEnrollmentException(code); }

QString checkedIdentifier(QString text) {
  decodeVaultIdentifier(text, failure("invalid_identifier"));
  return text;
}

}  // namespace

AccountEnrollment::AccountEnrollment(QString accountId, QString deviceKeyId, QString spaceId)
    : accountId_(checkedIdentifier(std::move(accountId))),
      deviceKeyId_(checkedIdentifier(std::move(deviceKeyId))),
      spaceId_(checkedIdentifier(std::move(spaceId))) {}

bool AccountEnrollment::hasSameScope(const AccountEnrollment &other) const {
  return accountId_ == other.accountId_ && deviceKeyId_ == other.deviceKeyId_ && spaceId_ == other.spaceId_;
}

std::string AccountEnrollment::printed() const {
  return "AccountEnrollment(accountId: [REDACTED], deviceKeyId: [REDACTED], spaceId: [REDACTED])";
}

AccountEnrollmentVault::AccountEnrollmentVault(SecretStore &store)
    : store_(store), lane_(sharedSecretVaultOperationQueue(store, QString::fromLatin1(kStorageKey))) {}

QCoro::Task<std::optional<AccountEnrollment>> AccountEnrollmentVault::read() {
  std::optional<SecretBytes> stored;
  try {
    stored = co_await store_.read(QString::fromLatin1(kStorageKey));
  } catch (const std::exception &) {
    throw failure("secure_storage_unavailable");
  }
  if (!stored) co_return std::nullopt;
  const auto record =
      decodeExactVaultRecord(*stored, kMaxRecordBytes, {"version", "accountId", "deviceKeyId", "spaceId"}, 1);
  if (!record) throw failure("invalid_stored_enrollment");
  const auto accountId = jsonString(*record, "accountId");
  const auto deviceKeyId = jsonString(*record, "deviceKeyId");
  const auto spaceId = jsonString(*record, "spaceId");
  if (!accountId || !deviceKeyId || !spaceId) throw failure("invalid_stored_enrollment");
  try {
    co_return AccountEnrollment(*accountId, *deviceKeyId, *spaceId);
  } catch (const AccountEnrollmentException &) {
    throw failure("invalid_stored_enrollment");
  }
}

QCoro::Task<std::optional<AccountEnrollment>> AccountEnrollmentVault::load() {
  return lane_.run([this]() { return read(); });
}

QCoro::Task<> AccountEnrollmentVault::save(AccountEnrollment enrollment) {
  return lane_.run([this, enrollment]() -> QCoro::Task<> {
    const auto stored = co_await read();
    if (stored) {
      if (!stored->hasSameScope(enrollment)) throw failure("enrollment_scope_conflict");
      co_return;
    }
    const Json record{{"version", 1},
                      {"accountId", enrollment.accountId().toStdString()},
                      {"deviceKeyId", enrollment.deviceKeyId().toStdString()},
                      {"spaceId", enrollment.spaceId().toStdString()}};
    const auto encoded = encodeExactVaultRecord(record, kMaxRecordBytes);
    if (!encoded) throw failure("enrollment_write_conflict");
    try {
      co_await store_.write(QString::fromLatin1(kStorageKey), *encoded);
    } catch (const std::exception &) {
      throw failure("secure_storage_unavailable");
    }
    std::optional<AccountEnrollment> readBack;
    try {
      readBack = co_await read();
    } catch (const AccountEnrollmentException &error) {
      if (error.code() == "secure_storage_unavailable") throw;
      throw failure("enrollment_write_conflict");
    }
    if (!readBack || !readBack->hasSameScope(enrollment)) throw failure("enrollment_write_conflict");
  });
}

QCoro::Task<> AccountEnrollmentVault::clearCorrupt() {
  return lane_.run([this]() -> QCoro::Task<> {
    bool corrupt = false;
    try {
      co_await read();
    } catch (const AccountEnrollmentException &error) {
      if (error.code() != "invalid_stored_enrollment") throw;
      corrupt = true;
    }
    if (!corrupt) throw failure("corrupt_enrollment_clear_not_allowed");
    try {
      co_await store_.remove(QString::fromLatin1(kStorageKey));
    } catch (const std::exception &) {
      throw failure("secure_storage_unavailable");
    }
    try {
      if (co_await read()) throw failure("corrupt_enrollment_delete_conflict");
    } catch (const AccountEnrollmentException &error) {
      if (error.code() == "secure_storage_unavailable") throw;
      throw failure("corrupt_enrollment_delete_conflict");
    }
  });
}

}  // namespace qf
