/*
 * Holds three checked identifiers as one enrollment and stores them as a write-once record. The
 * record rules turn an enrollment into JSON and back through its checking constructor, and the
 * vault runs its changes on its lane. save() never replaces a readable record with another scope,
 * and clearCorrupt() is the way to drop one that cannot be read.
 */
#include "security/account/account_enrollment.h"

namespace qf {
namespace {

AccountEnrollmentException enrollmentFailure(const char *code) { return AccountEnrollmentException(code); }

// The decoded bytes are dropped and the text is kept. The exception to raise is passed in
// ready-made, so a bad identifier fails with this class's own type.
QString checkedEnrollmentIdentifier(QString text) {
  decodeVaultIdentifier(text, enrollmentFailure("invalid_identifier"));
  return text;
}

}  // namespace

AccountEnrollment::AccountEnrollment(QString accountId, QString deviceKeyId, QString spaceId)
    : accountId_(checkedEnrollmentIdentifier(std::move(accountId))),
      deviceKeyId_(checkedEnrollmentIdentifier(std::move(deviceKeyId))),
      spaceId_(checkedEnrollmentIdentifier(std::move(spaceId))) {}

bool AccountEnrollment::hasSameScope(const AccountEnrollment &other) const {
  return accountId_ == other.accountId_ && deviceKeyId_ == other.deviceKeyId_ && spaceId_ == other.spaceId_;
}

std::string AccountEnrollment::printed() const {
  return "AccountEnrollment(accountId: [REDACTED], deviceKeyId: [REDACTED], spaceId: [REDACTED])";
}

Json AccountEnrollmentRecord::toJson(const AccountEnrollment &enrollment) {
  return Json{{"version", kVersion},
              {"accountId", enrollment.accountId().toStdString()},
              {"deviceKeyId", enrollment.deviceKeyId().toStdString()},
              {"spaceId", enrollment.spaceId().toStdString()}};
}

AccountEnrollment AccountEnrollmentRecord::fromJson(const Json &record) {
  return AccountEnrollment(requireField<QString>(record, "accountId", CorruptVaultField()),
                           requireField<QString>(record, "deviceKeyId", CorruptVaultField()),
                           requireField<QString>(record, "spaceId", CorruptVaultField()));
}

AccountEnrollmentException AccountEnrollmentRecord::unavailable() {
  return enrollmentFailure("secure_storage_unavailable");
}
AccountEnrollmentException AccountEnrollmentRecord::corrupt() { return enrollmentFailure("invalid_stored_enrollment"); }
// Shares its code with writeConflict(), so a caller cannot tell the two apart by the code.
AccountEnrollmentException AccountEnrollmentRecord::tooLarge() {
  return enrollmentFailure("enrollment_write_conflict");
}
AccountEnrollmentException AccountEnrollmentRecord::writeConflict() {
  return enrollmentFailure("enrollment_write_conflict");
}

AccountEnrollmentVault::AccountEnrollmentVault(SecretStore &store) : vault_(store) {}

QCoro::Task<std::optional<AccountEnrollment>> AccountEnrollmentVault::load() { return vault_.load(); }

QCoro::Task<> AccountEnrollmentVault::save(AccountEnrollment enrollment) {
  return vault_.onLane([this, enrollment]() -> QCoro::Task<> {
    const auto stored = co_await vault_.read();
    // A stored enrollment is compared on all three identifiers. If all match, nothing is written;
    // if even one differs, the call fails and the record stays as it was.
    if (stored) {
      if (!stored->hasSameScope(enrollment)) throw enrollmentFailure("enrollment_scope_conflict");
      co_return;
    }
    co_await vault_.write(enrollment);
  });
}

QCoro::Task<> AccountEnrollmentVault::clearCorrupt() {
  return vault_.onLane([this] {
    // The first exception is for a record that is readable or absent, the second for a removal
    // that does not succeed.
    return vault_.removeCorrupt(enrollmentFailure("corrupt_enrollment_clear_not_allowed"),
                                enrollmentFailure("corrupt_enrollment_delete_conflict"));
  });
}

}  // namespace qf
