/*
 * Validates a camera's enrollment, converts it to and from JSON fields, and keeps the stored
 * record from being replaced or deleted on behalf of a different enrollment. The field helpers
 * carry no version, so the record type adds its own around them. Saving and deleting run on the
 * vault's lane and both use hasSameScope, which covers the revision, fingerprint and digest as
 * well as the identifiers.
 */
#include "security/camera/camera_enrollment.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "security/camera/camera_record_vault_steps.h"
#include "security/store/secret_vault_support.h"

namespace qf {
namespace {

CameraEnrollmentException cameraEnrollmentFailure(const char *code) { return CameraEnrollmentException(code); }

QString checkedCameraEnrollmentId(QString text) {
  decodeVaultIdentifier(text, cameraEnrollmentFailure("invalid_encoding"));
  return text;
}

}  // namespace

// The checks run in the body, so their order is the order of the statements: both byte lengths,
// then account, Space and camera, then the revision, then the device key. A 31-byte fingerprint
// with a malformed account identifier is thus reported as "invalid_device_fingerprint". Reordering
// the lines changes which code callers see.
CameraEnrollment::CameraEnrollment(QString accountId, QString spaceId, QString cameraId, qint64 cameraRevision,
                                   QString deviceKeyId, QByteArray deviceFingerprintSha256,
                                   QByteArray enrollmentIntentDigestSha256)
    : cameraRevision_(cameraRevision) {
  if (deviceFingerprintSha256.size() != 32) throw cameraEnrollmentFailure("invalid_device_fingerprint");
  if (enrollmentIntentDigestSha256.size() != 32) throw cameraEnrollmentFailure("invalid_intent_digest");
  // Copies, so later changes to the caller's bytes never reach the record.
  deviceFingerprintSha256_ = QByteArray(deviceFingerprintSha256.constData(), 32);
  enrollmentIntentDigestSha256_ = QByteArray(enrollmentIntentDigestSha256.constData(), 32);
  accountId_ = checkedCameraEnrollmentId(std::move(accountId));
  spaceId_ = checkedCameraEnrollmentId(std::move(spaceId));
  cameraId_ = checkedCameraEnrollmentId(std::move(cameraId));
  // The field is 64 bits wide but limited to the positive signed 32-bit range: 1 and 2147483647
  // pass, 0 and 2147483648 do not.
  if (cameraRevision_ < 1 || cameraRevision_ > 2147483647) throw cameraEnrollmentFailure("invalid_camera_revision");
  deviceKeyId_ = checkedCameraEnrollmentId(std::move(deviceKeyId));
}

bool CameraEnrollment::hasSameScope(const CameraEnrollment &other) const {
  // Both byte comparisons run before the && chain, so a differing identifier does not cut them
  // short.
  const bool fingerprints = constantTimeBytesEqual(deviceFingerprintSha256_, other.deviceFingerprintSha256_);
  const bool digests = constantTimeBytesEqual(enrollmentIntentDigestSha256_, other.enrollmentIntentDigestSha256_);
  return accountId_ == other.accountId_ && spaceId_ == other.spaceId_ && cameraId_ == other.cameraId_ &&
         cameraRevision_ == other.cameraRevision_ && deviceKeyId_ == other.deviceKeyId_ && fingerprints && digests;
}

std::string CameraEnrollment::printed() const {
  return "CameraEnrollment(accountId: [REDACTED], spaceId: [REDACTED], cameraId: [REDACTED], cameraRevision: " +
         std::to_string(cameraRevision_) +
         ", deviceKeyId: [REDACTED], deviceFingerprintSha256: [REDACTED], enrollmentIntentDigestSha256: [REDACTED], "
         "role: camera)";
}

// Writes into the caller's record and leaves its other keys alone. The two hashes are stored as
// base64url text; cameraEnrollmentFromFields reads the same names back, so the two functions must
// change together.
void appendCameraEnrollmentFields(Json &record, const CameraEnrollment &enrollment) {
  record["accountId"] = enrollment.accountId().toStdString();
  record["spaceId"] = enrollment.spaceId().toStdString();
  record["cameraId"] = enrollment.cameraId().toStdString();
  record["cameraRevision"] = enrollment.cameraRevision();
  record["deviceKeyId"] = enrollment.deviceKeyId().toStdString();
  record["deviceFingerprintSha256"] = canonicalBase64Url(enrollment.deviceFingerprintSha256()).toStdString();
  record["enrollmentIntentDigestSha256"] = canonicalBase64Url(enrollment.enrollmentIntentDigestSha256()).toStdString();
}

CameraEnrollment cameraEnrollmentFromFields(const Json &record) {
  const auto fingerprint = vaultBinaryField(record, "deviceFingerprintSha256", 32);
  const auto digest = vaultBinaryField(record, "enrollmentIntentDigestSha256", 32);
  // Both values are tested before they are dereferenced below. A hash that could not be read
  // counts as a corrupt field, not as one of the constructor's length errors.
  if (!fingerprint || !digest) throw CorruptVaultField();
  return CameraEnrollment(requireField<QString>(record, "accountId", CorruptVaultField()),
                          requireField<QString>(record, "spaceId", CorruptVaultField()),
                          requireField<QString>(record, "cameraId", CorruptVaultField()),
                          requireField<qint64>(record, "cameraRevision", CorruptVaultField()),
                          requireField<QString>(record, "deviceKeyId", CorruptVaultField()), *fingerprint, *digest);
}

// The version is set here and not in the shared helper, which keeps that helper usable for a
// record with a different version.
Json CameraEnrollmentRecord::toJson(const CameraEnrollment &enrollment) {
  Json record = Json::object();
  record["version"] = kVersion;
  appendCameraEnrollmentFields(record, enrollment);
  return record;
}

CameraEnrollment CameraEnrollmentRecord::fromJson(const Json &record) { return cameraEnrollmentFromFields(record); }

CameraEnrollmentException CameraEnrollmentRecord::unavailable() {
  return cameraEnrollmentFailure("secure_storage_unavailable");
}
CameraTrustStateError CameraEnrollmentRecord::corrupt() {
  return CameraTrustStateError(camera_trust_messages::kInvalidStoredEnrollment);
}
// Reuses the write conflict code, so the code alone does not reveal that size was the cause.
CameraEnrollmentException CameraEnrollmentRecord::tooLarge() {
  return cameraEnrollmentFailure("enrollment_write_conflict");
}
CameraEnrollmentException CameraEnrollmentRecord::writeConflict() {
  return cameraEnrollmentFailure("enrollment_write_conflict");
}
CameraEnrollmentException CameraEnrollmentRecord::deleteConflict() {
  return cameraEnrollmentFailure("enrollment_delete_conflict");
}

CameraEnrollmentVault::CameraEnrollmentVault(SecretStore &store) : vault_(store) {}

QCoro::Task<std::optional<CameraEnrollment>> CameraEnrollmentVault::load() { return vault_.load(); }

QCoro::Task<> CameraEnrollmentVault::save(CameraEnrollment enrollment) {
  return vault_.onLane([this, enrollment]() -> QCoro::Task<> {
    // The same full comparison is passed for both checks. Enrollments that differ only in
    // cameraRevision, say 3 and 4, do not count as the same scope.
    const auto sameScope = [](const CameraEnrollment &a, const CameraEnrollment &b) { return a.hasSameScope(b); };
    auto saving = storedOrWrittenCameraRecord(vault_, enrollment, sameScope, sameScope,
                                              cameraEnrollmentFailure("enrollment_scope_conflict"));
    co_await std::move(saving);
  });
}

QCoro::Task<> CameraEnrollmentVault::deleteExact(CameraEnrollment enrollment) {
  // The enrollment is copied into the lambda because this function returns the task without
  // waiting for it.
  return vault_.onLane([this, enrollment]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    if (!stored) co_return;
    // The caller must present the complete enrollment: a copy with an outdated revision or digest
    // is refused and the record stays. When nothing is stored, the deletion has already succeeded
    // without comparing.
    if (!stored->hasSameScope(enrollment)) throw cameraEnrollmentFailure("enrollment_scope_conflict");
    auto removing = vault_.remove();
    co_await std::move(removing);
  });
}

}  // namespace qf
