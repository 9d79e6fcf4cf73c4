#pragma once
// The durable progress of turning this installation back from a Space camera into a plain device:
// the enrollment being decommissioned, the camera's name, and whether the server has confirmed the
// revocation ("awaiting_server", then "server_confirmed" with the revoked camera's terminal
// revision). At most one attempt exists, under "quillfence.camera.local_decommission.v1"; every
// change is read back, and an unreadable record stays until discardCorrupt() removes it. The clean-up
// after the confirmation needs no account session, so an interrupted clean-up finishes without one.
// UI thread only; the store outlives the vault.
#include "security/camera/camera_enrollment.h"

#include <QString>

#include <QCoroTask>

#include <optional>
#include <string>

namespace qf {

class LocalCameraDecommissionAttemptException : public AccountTrustCodeException {
 public:
  explicit LocalCameraDecommissionAttemptException(std::string code)
      : AccountTrustCodeException("LocalCameraDecommissionAttemptException", std::move(code)) {}
};

enum class LocalCameraDecommissionStage { awaitingServer, serverConfirmed };

// "awaiting_server" or "server_confirmed".
const char *storedStageText(LocalCameraDecommissionStage stage);
// "LocalCameraDecommissionStage.awaitingServer" and so on.
std::string printedStage(LocalCameraDecommissionStage stage);

class LocalCameraDecommissionAttempt {
 public:
  // Checks, in order: the revision is below 2^63 - 1 ("invalid_camera_revision"), the name is safe
  // display text of at most 256 bytes and 128 code points ("invalid_camera_name"), a confirmed stage
  // carries a terminal revision above the enrolled one ("invalid_terminal_camera_revision") and an
  // awaiting stage none ("invalid_decommission_stage").
  LocalCameraDecommissionAttempt(CameraEnrollment enrollment, QString cameraName, LocalCameraDecommissionStage stage,
                                 std::optional<qint64> terminalCameraRevision);

  const CameraEnrollment &enrollment() const { return enrollment_; }
  const QString &cameraName() const { return cameraName_; }
  LocalCameraDecommissionStage stage() const { return stage_; }
  const std::optional<qint64> &terminalCameraRevision() const { return terminalCameraRevision_; }

  // The enrollments' scopes only; name and stage do not take part.
  bool hasSameScope(const LocalCameraDecommissionAttempt &other) const;
  bool hasSameScopeAndName(const LocalCameraDecommissionAttempt &other) const;
  LocalCameraDecommissionAttempt serverConfirmed(qint64 terminalCameraRevision) const;
  std::string printed() const;

 private:
  CameraEnrollment enrollment_;
  QString cameraName_;
  LocalCameraDecommissionStage stage_;
  std::optional<qint64> terminalCameraRevision_;
};

struct LocalCameraDecommissionRecord : ExactJsonRecordRules<LocalCameraDecommissionRecord> {
  using Record = LocalCameraDecommissionAttempt;
  static constexpr char kStorageKey[] = "quillfence.camera.local_decommission.v1";
  static constexpr std::size_t kMaxRecordBytes = 8192;
  static constexpr qint64 kVersion = 1;
  static constexpr auto kKeys = withCameraEnrollmentFieldKeys(
      std::array<std::string_view, 4>{"version", "stage", "cameraName", "terminalCameraRevision"});
  static Json toJson(const LocalCameraDecommissionAttempt &attempt);
  static LocalCameraDecommissionAttempt fromJson(const Json &record);
  static LocalCameraDecommissionAttemptException unavailable();
  static LocalCameraDecommissionAttemptException corrupt();
  static LocalCameraDecommissionAttemptException tooLarge();
  static LocalCameraDecommissionAttemptException writeConflict();
  static LocalCameraDecommissionAttemptException deleteConflict();
};

class LocalCameraDecommissionAttemptVault {
 public:
  static constexpr const char *kStorageKey = LocalCameraDecommissionRecord::kStorageKey;

  explicit LocalCameraDecommissionAttemptVault(SecretStore &store);

  QCoro::Task<std::optional<LocalCameraDecommissionAttempt>> load();
  // The stored attempt of this scope and name in whatever stage, or a new awaiting one; another
  // scope or name is "local_camera_decommission_scope_conflict". The new attempt's checks run here,
  // before anything is queued.
  QCoro::Task<LocalCameraDecommissionAttempt> loadOrCreate(QString cameraName, CameraEnrollment enrollment);
  QCoro::Task<LocalCameraDecommissionAttempt> loadExact(QString cameraName, CameraEnrollment enrollment);
  // Confirms the stored attempt with exactly this terminal revision; a confirmation with another
  // revision is "local_camera_decommission_confirmation_conflict".
  QCoro::Task<LocalCameraDecommissionAttempt> markServerConfirmed(LocalCameraDecommissionAttempt attempt,
                                                                  qint64 terminalCameraRevision);
  // Deletes the confirmed attempt; a delete that cannot be confirmed writes it back.
  QCoro::Task<> complete(LocalCameraDecommissionAttempt attempt);
  // Deletes an attempt the server never confirmed.
  QCoro::Task<> abandonUnconfirmed(LocalCameraDecommissionAttempt attempt);
  // Deletes a record that cannot be read; a readable one is "local_camera_decommission_repair_not_required".
  QCoro::Task<> discardCorrupt();

 private:
  ExactRecordVault<LocalCameraDecommissionRecord> vault_;
};

}  // namespace qf
