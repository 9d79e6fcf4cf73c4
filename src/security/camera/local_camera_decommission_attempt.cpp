/*
 * Carries the decommission of an enrolled camera through two stored stages, awaiting the server
 * and confirmed by it. loadOrCreate() stores the first stage, markServerConfirmed() rewrites the
 * record with the terminal revision, and complete() deletes it only from the confirmed stage;
 * abandonUnconfirmed() is the way out of the first stage. The attempt's constructor ties the stage
 * to the terminal revision for new and stored attempts alike. Apart from load(), the vault's
 * methods do their storage work inside one onLane() call, checking the stored attempt before
 * changing it.
 */
#include "security/camera/local_camera_decommission_attempt.h"

#include "core/json_fields.h"
#include "core/safe_display_text.h"
#include "security/camera/camera_record_vault_steps.h"
#include "security/store/secret_vault_support.h"

#include <limits>

namespace qf {
namespace {

using DecommissionFailure = LocalCameraDecommissionAttemptException;

// Covers more than a foreign scope or name: markServerConfirmed() also raises it when nothing is
// stored, complete() for a wrong stage or terminal revision, and abandonUnconfirmed() for a wrong
// stage.
constexpr const char *kDecommissionScopeConflict = "local_camera_decommission_scope_conflict";

// The inverse of storedStageText(). The match is exact, and fromJson() turns an unknown text into
// a corrupt field.
std::optional<LocalCameraDecommissionStage> decommissionStageFromText(const std::string &text) {
  if (text == "awaiting_server") return LocalCameraDecommissionStage::awaitingServer;
  if (text == "server_confirmed") return LocalCameraDecommissionStage::serverConfirmed;
  return std::nullopt;
}

// Full equality, stage and terminal revision included, where hasSameScopeAndName() would accept
// the same attempt in another stage.
bool sameDecommissionAttempt(const LocalCameraDecommissionAttempt &a, const LocalCameraDecommissionAttempt &b) {
  return a.hasSameScopeAndName(b) && a.stage() == b.stage() && a.terminalCameraRevision() == b.terminalCameraRevision();
}

}  // namespace

// These texts are part of the stored format: a changed one would no longer be recognised in
// existing records. Whatever is not awaitingServer becomes "server_confirmed", so a further stage
// would need its own branch.
const char *storedStageText(LocalCameraDecommissionStage stage) {
  return stage == LocalCameraDecommissionStage::awaitingServer ? "awaiting_server" : "server_confirmed";
}

std::string printedStage(LocalCameraDecommissionStage stage) {
  return std::string("LocalCameraDecommissionStage.") +
         (stage == LocalCameraDecommissionStage::awaitingServer ? "awaitingServer" : "serverConfirmed");
}

LocalCameraDecommissionAttempt::LocalCameraDecommissionAttempt(CameraEnrollment enrollment, QString cameraName,
                                                               LocalCameraDecommissionStage stage,
                                                               std::optional<qint64> terminalCameraRevision)
    : enrollment_(std::move(enrollment)),
      cameraName_(std::move(cameraName)),
      stage_(stage),
      terminalCameraRevision_(terminalCameraRevision) {
  // The terminal revision has to be greater than the enrolled one, and no qint64 is greater than
  // the maximum.
  if (enrollment_.cameraRevision() >= std::numeric_limits<qint64>::max()) {
    throw DecommissionFailure("invalid_camera_revision");
  }
  if (!isSafeDisplayText(cameraName_, 256, 128)) throw DecommissionFailure("invalid_camera_name");
  if (stage_ == LocalCameraDecommissionStage::serverConfirmed) {
    // With an enrolled revision of 7, a terminal revision of 8 is accepted, while 7 or none is
    // refused.
    if (!terminalCameraRevision_ || *terminalCameraRevision_ <= enrollment_.cameraRevision()) {
      throw DecommissionFailure("invalid_terminal_camera_revision");
    }
  } else if (terminalCameraRevision_) {
    // Together with the check above, a terminal revision is present exactly when the stage is
    // confirmed.
    throw DecommissionFailure("invalid_decommission_stage");
  }
}

bool LocalCameraDecommissionAttempt::hasSameScope(const LocalCameraDecommissionAttempt &other) const {
  return enrollment_.hasSameScope(other.enrollment_);
}

bool LocalCameraDecommissionAttempt::hasSameScopeAndName(const LocalCameraDecommissionAttempt &other) const {
  return hasSameScope(other) && cameraName_ == other.cameraName_;
}

// Builds a new attempt through the constructor, so a revision that is too low throws
// "invalid_terminal_camera_revision" and this attempt stays as it was.
LocalCameraDecommissionAttempt LocalCameraDecommissionAttempt::serverConfirmed(qint64 terminalCameraRevision) const {
  return LocalCameraDecommissionAttempt(enrollment_, cameraName_, LocalCameraDecommissionStage::serverConfirmed,
                                        terminalCameraRevision);
}

std::string LocalCameraDecommissionAttempt::printed() const {
  return std::string("LocalCameraDecommissionAttempt(scope: [REDACTED], cameraName: [REDACTED], stage: ") +
         storedStageText(stage_) + ", terminalCameraRevision: " +
         (terminalCameraRevision_ ? std::to_string(*terminalCameraRevision_) : std::string("null")) + ")";
}

Json LocalCameraDecommissionRecord::toJson(const LocalCameraDecommissionAttempt &attempt) {
  // An unconfirmed attempt stores an explicit null, so the key is present in both stages.
  Json terminal = nullptr;
  if (attempt.terminalCameraRevision()) terminal = *attempt.terminalCameraRevision();
  Json record{{"version", kVersion},
              {"stage", storedStageText(attempt.stage())},
              {"cameraName", attempt.cameraName().toStdString()},
              {"terminalCameraRevision", terminal}};
  appendCameraEnrollmentFields(record, attempt.enrollment());
  return record;
}

// Any refusal here marks the record corrupt, whichever check it was.
LocalCameraDecommissionAttempt LocalCameraDecommissionRecord::fromJson(const Json &record) {
  const auto stageText = requireField<std::string>(record, "stage", CorruptVaultField());
  const auto name = requireField<QString>(record, "cameraName", CorruptVaultField());
  // Only the type is checked here. A record with "awaiting_server" and a terminal revision of 8
  // gets past this line and is refused by the constructor.
  const auto terminal = nullableField<qint64>(record, "terminalCameraRevision", CorruptVaultField());
  CameraEnrollment enrollment = cameraEnrollmentFromFields(record);
  const auto stage = decommissionStageFromText(stageText);
  if (!stage) throw CorruptVaultField();
  return LocalCameraDecommissionAttempt(std::move(enrollment), name, *stage, terminal);
}

LocalCameraDecommissionAttemptException LocalCameraDecommissionRecord::unavailable() {
  return DecommissionFailure("secure_storage_unavailable");
}
LocalCameraDecommissionAttemptException LocalCameraDecommissionRecord::corrupt() {
  return DecommissionFailure("local_camera_decommission_attempt_corrupt");
}
LocalCameraDecommissionAttemptException LocalCameraDecommissionRecord::tooLarge() {
  return DecommissionFailure("local_camera_decommission_too_large");
}
// markServerConfirmed() compares against this code text, so both places must change together.
LocalCameraDecommissionAttemptException LocalCameraDecommissionRecord::writeConflict() {
  return DecommissionFailure("local_camera_decommission_write_conflict");
}
LocalCameraDecommissionAttemptException LocalCameraDecommissionRecord::deleteConflict() {
  return DecommissionFailure("local_camera_decommission_delete_conflict");
}

LocalCameraDecommissionAttemptVault::LocalCameraDecommissionAttemptVault(SecretStore &store) : vault_(store) {}

QCoro::Task<std::optional<LocalCameraDecommissionAttempt>> LocalCameraDecommissionAttemptVault::load() {
  return vault_.load();
}

QCoro::Task<LocalCameraDecommissionAttempt> LocalCameraDecommissionAttemptVault::loadOrCreate(
    QString cameraName, CameraEnrollment enrollment) {
  // Built before the lane is entered: as this function is no coroutine, an invalid name throws
  // directly to the caller, before storage is touched.
  LocalCameraDecommissionAttempt fresh(std::move(enrollment), std::move(cameraName),
                                       LocalCameraDecommissionStage::awaitingServer, std::nullopt);
  return vault_.onLane([this, fresh]() -> QCoro::Task<LocalCameraDecommissionAttempt> {
    // A stored attempt of this scope and name is resumed in whatever stage it reached.
    return storedOrWrittenCameraRecord(
        vault_, fresh, [](const auto &stored, const auto &wanted) { return stored.hasSameScopeAndName(wanted); },
        [](const auto &written, const auto &wanted) {
          // A fresh write must come back in the first stage; a stored attempt that is resumed
          // skips this check.
          return written.hasSameScopeAndName(wanted) && written.stage() == LocalCameraDecommissionStage::awaitingServer;
        },
        DecommissionFailure(kDecommissionScopeConflict));
  });
}

QCoro::Task<LocalCameraDecommissionAttempt> LocalCameraDecommissionAttemptVault::loadExact(
    QString cameraName, CameraEnrollment enrollment) {
  // The stage given here is only needed to build the object. The comparison below uses scope and
  // name, so a confirmed attempt is returned too.
  LocalCameraDecommissionAttempt wanted(std::move(enrollment), std::move(cameraName),
                                        LocalCameraDecommissionStage::awaitingServer, std::nullopt);
  return vault_.onLane([this, wanted]() -> QCoro::Task<LocalCameraDecommissionAttempt> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    if (!stored) throw DecommissionFailure("local_camera_decommission_attempt_missing");
    if (!stored->hasSameScopeAndName(wanted)) throw DecommissionFailure(kDecommissionScopeConflict);
    LocalCameraDecommissionAttempt copy = *stored;
    co_return copy;
  });
}

QCoro::Task<LocalCameraDecommissionAttempt> LocalCameraDecommissionAttemptVault::markServerConfirmed(
    LocalCameraDecommissionAttempt attempt, qint64 terminalCameraRevision) {
  return vault_.onLane([this, attempt, terminalCameraRevision]() -> QCoro::Task<LocalCameraDecommissionAttempt> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    // A missing attempt is a conflict here, not a finished job, because there is nothing to
    // confirm.
    if (!stored || !stored->hasSameScopeAndName(attempt)) throw DecommissionFailure(kDecommissionScopeConflict);
    // Derived from the stored attempt, not from the caller's copy, and before the write, so an
    // invalid revision leaves the record untouched.
    const LocalCameraDecommissionAttempt confirmed = stored->serverConfirmed(terminalCameraRevision);
    // A confirmed record is not written again. If 8 is stored, a repeated call with 8 skips the
    // write and returns the record, while a call with 9 skips it too and fails the comparison
    // below.
    if (stored->stage() == LocalCameraDecommissionStage::awaitingServer) {
      try {
        auto writing = vault_.write(confirmed);
        co_await std::move(writing);
      } catch (const DecommissionFailure &error) {
        // A write conflict is not final, because the read below decides by what is actually
        // stored; other failures end the call.
        if (error.code() != "local_camera_decommission_write_conflict") throw;
      }
    }
    auto readingBack = vault_.read();
    const auto readBack = co_await std::move(readingBack);
    // An attempt confirmed earlier with another revision ends here too.
    if (!readBack || !sameDecommissionAttempt(*readBack, confirmed)) {
      throw DecommissionFailure("local_camera_decommission_confirmation_conflict");
    }
    LocalCameraDecommissionAttempt copy = *readBack;
    co_return copy;
  });
}

QCoro::Task<> LocalCameraDecommissionAttemptVault::complete(LocalCameraDecommissionAttempt attempt) {
  return vault_.onLane([this, attempt]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    if (!stored) co_return;
    // The caller must pass the confirmed attempt, such as the one markServerConfirmed() returned.
    // One still awaiting the server has no terminal revision and so never equals a stored 8.
    if (!stored->hasSameScopeAndName(attempt) || stored->stage() != LocalCameraDecommissionStage::serverConfirmed ||
        stored->terminalCameraRevision() != attempt.terminalCameraRevision()) {
      throw DecommissionFailure(kDecommissionScopeConflict);
    }
    // An unconfirmed delete must never lose the attempt: it is written back before the failure is
    // reported, so the clean-up can be retried.
    std::optional<DecommissionFailure> failure;
    // C++ forbids co_await in a catch handler, so the failure is kept and the write-back follows
    // after it. Every DecommissionFailure takes this path, a delete conflict included.
    try {
      auto removing = vault_.remove();
      co_await std::move(removing);
    } catch (const DecommissionFailure &error) {
      failure = error;
    }
    if (!failure) co_return;
    // A failed write-back is swallowed so that the caller sees the delete's own failure. That
    // failure is reported even if the record is in fact gone; a retry then finds nothing and
    // returns.
    try {
      auto restoring = vault_.write(*stored);
      co_await std::move(restoring);
    } catch (...) {
    }
    throw *failure;
  });
}

QCoro::Task<> LocalCameraDecommissionAttemptVault::abandonUnconfirmed(LocalCameraDecommissionAttempt attempt) {
  return vault_.onLane([this, attempt]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    if (!stored) co_return;
    // Both copies must still be awaiting the server. If the record was confirmed after the caller
    // took its copy, the stored stage refuses the delete and the record is left for complete().
    if (!stored->hasSameScopeAndName(attempt) || stored->stage() != LocalCameraDecommissionStage::awaitingServer ||
        attempt.stage() != LocalCameraDecommissionStage::awaitingServer) {
      throw DecommissionFailure(kDecommissionScopeConflict);
    }
    // Unlike in complete(), a failed delete goes straight to the caller and nothing is written
    // back.
    auto removing = vault_.remove();
    co_await std::move(removing);
  });
}

// Removes only a record that cannot be read; a readable one stays and is reported as
// "local_camera_decommission_repair_not_required".
QCoro::Task<> LocalCameraDecommissionAttemptVault::discardCorrupt() {
  return vault_.onLane([this]() -> QCoro::Task<> {
    return discardUnreadableCameraRecord(vault_, DecommissionFailure("local_camera_decommission_repair_not_required"));
  });
}

}  // namespace qf
