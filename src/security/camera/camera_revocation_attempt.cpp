/*
 * Keeps one pending camera revocation in storage so that it can be resumed and later removed. The
 * attempt's constructor validates new and stored values alike, and the record struct turns
 * attempts into JSON and back and names the failure codes. loadOrCreate() starts or resumes an
 * attempt, loadExact() demands the very one given, and complete() deletes it. Apart from load(),
 * the vault's methods run their whole read, check and change inside one onLane() call, so the
 * check and the change it allows belong to the same step.
 */
#include "security/camera/camera_revocation_attempt.h"

#include "core/json_fields.h"
#include "core/safe_display_text.h"
#include "security/camera/camera_record_vault_steps.h"
#include "security/store/secret_vault_support.h"

#include <limits>

namespace qf {
namespace {

using RevocationFailure = CameraRevocationAttemptException;

// Raised by loadOrCreate(), loadExact() and complete() when another attempt than the one asked for
// is stored.
constexpr const char *kRevocationScopeConflict = "camera_revocation_scope_conflict";

}  // namespace

CameraRevocationAttempt::CameraRevocationAttempt(QString spaceId, QString cameraId, qint64 expectedCameraRevision,
                                                 QString cameraName)
    : spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      expectedCameraRevision_(expectedCameraRevision),
      cameraName_(std::move(cameraName)) {
  // Decoding serves only as the check here; the decoded bytes are dropped and the text form is
  // kept.
  decodeVaultIdentifier(spaceId_, RevocationFailure("invalid_space_id"));
  decodeVaultIdentifier(cameraId_, RevocationFailure("invalid_camera_id"));
  // With the maximum refused, the revision plus one still fits a qint64.
  if (expectedCameraRevision_ < 1 || expectedCameraRevision_ == std::numeric_limits<qint64>::max()) {
    throw RevocationFailure("invalid_camera_revision");
  }
  if (!isSafeDisplayText(cameraName_, 256, 128)) throw RevocationFailure("invalid_camera_name");
}

bool CameraRevocationAttempt::hasSameScope(const CameraRevocationAttempt &other) const {
  return spaceId_ == other.spaceId_ && cameraId_ == other.cameraId_ &&
         expectedCameraRevision_ == other.expectedCameraRevision_;
}

std::string CameraRevocationAttempt::printed() const {
  return "CameraRevocationAttempt(spaceId: [REDACTED], cameraId: [REDACTED], expectedCameraRevision: " +
         std::to_string(expectedCameraRevision_) + ", cameraName: [REDACTED])";
}

Json CameraRevocationAttemptRecord::toJson(const CameraRevocationAttempt &attempt) {
  return Json{{"version", kVersion},
              {"spaceId", attempt.spaceId().toStdString()},
              {"cameraId", attempt.cameraId().toStdString()},
              {"expectedCameraRevision", attempt.expectedCameraRevision()},
              {"cameraName", attempt.cameraName().toStdString()}};
}

// The constructor checks the values again: a stored revision of 0 reads as a number but is refused
// there with "invalid_camera_revision".
CameraRevocationAttempt CameraRevocationAttemptRecord::fromJson(const Json &record) {
  return CameraRevocationAttempt(requireField<QString>(record, "spaceId", CorruptVaultField()),
                                 requireField<QString>(record, "cameraId", CorruptVaultField()),
                                 requireField<qint64>(record, "expectedCameraRevision", CorruptVaultField()),
                                 requireField<QString>(record, "cameraName", CorruptVaultField()));
}

// complete() compares against this code text to recognise a delete with an open outcome, so both
// places must change together.
CameraRevocationAttemptException CameraRevocationAttemptRecord::unavailable() {
  return RevocationFailure("secure_storage_unavailable");
}
CameraRevocationAttemptException CameraRevocationAttemptRecord::corrupt() {
  return RevocationFailure("camera_revocation_attempt_corrupt");
}
CameraRevocationAttemptException CameraRevocationAttemptRecord::tooLarge() {
  return RevocationFailure("camera_revocation_attempt_too_large");
}
CameraRevocationAttemptException CameraRevocationAttemptRecord::writeConflict() {
  return RevocationFailure("camera_revocation_attempt_write_conflict");
}
CameraRevocationAttemptException CameraRevocationAttemptRecord::deleteConflict() {
  return RevocationFailure("camera_revocation_attempt_delete_conflict");
}

CameraRevocationAttemptVault::CameraRevocationAttemptVault(SecretStore &store) : vault_(store) {}

QCoro::Task<std::optional<CameraRevocationAttempt>> CameraRevocationAttemptVault::load() { return vault_.load(); }

QCoro::Task<CameraRevocationAttempt> CameraRevocationAttemptVault::loadOrCreate(CameraRevocationAttempt attempt) {
  // The lambda keeps its own copy of the attempt but captures this, so the vault must outlive the
  // returned task.
  return vault_.onLane([this, attempt]() -> QCoro::Task<CameraRevocationAttempt> {
    // A stored attempt of the same scope is resumed whatever its name.
    return storedOrWrittenCameraRecord(
        vault_, attempt, [](const auto &stored, const auto &fresh) { return stored.hasSameScope(fresh); },
        [](const auto &written, const auto &fresh) {
          // The name counts here, unlike in the match above: a fresh write must read back exactly
          // as given.
          return written.hasSameScope(fresh) && written.cameraName() == fresh.cameraName();
        },
        RevocationFailure(kRevocationScopeConflict));
  });
}

// Writes nothing. A missing attempt is a failure, and a stored name that differs is a conflict
// even when Space, camera and revision agree.
QCoro::Task<CameraRevocationAttempt> CameraRevocationAttemptVault::loadExact(CameraRevocationAttempt attempt) {
  return vault_.onLane([this, attempt]() -> QCoro::Task<CameraRevocationAttempt> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    if (!stored) throw RevocationFailure("camera_revocation_attempt_missing");
    if (!stored->hasSameScope(attempt) || stored->cameraName() != attempt.cameraName()) {
      throw RevocationFailure(kRevocationScopeConflict);
    }
    CameraRevocationAttempt copy = *stored;
    co_return copy;
  });
}

QCoro::Task<> CameraRevocationAttemptVault::complete(CameraRevocationAttempt attempt) {
  return vault_.onLane([this, attempt]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    // Completing twice is harmless: the second call finds nothing and returns.
    if (!stored) co_return;
    // The name is not compared, since loadOrCreate() may have resumed the attempt under an older
    // stored name.
    if (!stored->hasSameScope(attempt)) throw RevocationFailure(kRevocationScopeConflict);
    bool unconfirmed = false;
    try {
      auto removing = vault_.remove();
      co_await std::move(removing);
    } catch (const RevocationFailure &error) {
      // Only unavailable storage leaves the outcome open; a delete conflict, for one, goes
      // straight to the caller. C++ forbids co_await in a catch handler, so the handler just sets
      // a flag and the recovery follows it.
      if (error.code() != "secure_storage_unavailable") throw;
      unconfirmed = true;
    }
    if (!unconfirmed) co_return;
    // The delete or its read-back failed: write the attempt back and report it gone only when a
    // read finds nothing, so an unconfirmed delete never loses an attempt that still exists.
    try {
      auto restoring = vault_.write(*stored);
      co_await std::move(restoring);
    } catch (...) {
    }
    // Starts as false so that a read that throws counts as still stored. If the restore worked,
    // the read finds the attempt and the caller gets "secure_storage_unavailable" and can retry;
    // if the restore failed and the read finds nothing, the delete did happen and the call
    // succeeds.
    bool gone = false;
    try {
      auto confirming = vault_.readStored();
      gone = !(co_await std::move(confirming)).has_value();
    } catch (...) {
    }
    if (!gone) throw RevocationFailure("secure_storage_unavailable");
  });
}

// Nothing stored is done; a record that still reads properly is kept and reported as
// "camera_revocation_repair_not_required".
QCoro::Task<> CameraRevocationAttemptVault::discardCorrupt() {
  return vault_.onLane([this]() -> QCoro::Task<> {
    return discardUnreadableCameraRecord(vault_, RevocationFailure("camera_revocation_repair_not_required"));
  });
}

}  // namespace qf
