#pragma once
// The durable attempt of an owner's revocation of another device's camera: the Space, the camera, the
// revision the owner saw and the camera's name, stored under "quillfence.camera.revocation_attempt.v1"
// before the request is sent and deleted once the server has confirmed it. At most one attempt
// exists; every write and delete is read back, a delete that cannot be confirmed writes the attempt
// back rather than lose it, and an unreadable record stays until discardCorrupt() removes it. UI
// thread only; the store outlives the vault.
#include "security/camera/camera_trust_errors.h"
#include "security/store/exact_record_vault.h"

#include <QString>

#include <QCoroTask>

#include <optional>
#include <string>

namespace qf {

class CameraRevocationAttemptException : public AccountTrustCodeException {
 public:
  explicit CameraRevocationAttemptException(std::string code)
      : AccountTrustCodeException("CameraRevocationAttemptException", std::move(code)) {}
};

class CameraRevocationAttempt {
 public:
  // Checks, in order: the Space and camera ids are identifiers of 16 bytes ("invalid_space_id",
  // "invalid_camera_id"), the revision is at least 1 and below 2^63 - 1 ("invalid_camera_revision"),
  // the name is safe display text of at most 256 bytes and 128 code points ("invalid_camera_name").
  CameraRevocationAttempt(QString spaceId, QString cameraId, qint64 expectedCameraRevision, QString cameraName);

  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 expectedCameraRevision() const { return expectedCameraRevision_; }
  const QString &cameraName() const { return cameraName_; }

  // Space, camera and revision; the name does not take part.
  bool hasSameScope(const CameraRevocationAttempt &other) const;
  std::string printed() const;

 private:
  QString spaceId_;
  QString cameraId_;
  qint64 expectedCameraRevision_;
  QString cameraName_;
};

struct CameraRevocationAttemptRecord : ExactJsonRecordRules<CameraRevocationAttemptRecord> {
  using Record = CameraRevocationAttempt;
  static constexpr char kStorageKey[] = "quillfence.camera.revocation_attempt.v1";
  static constexpr std::size_t kMaxRecordBytes = 4096;
  static constexpr qint64 kVersion = 1;
  static constexpr std::array<std::string_view, 5> kKeys{"version", "spaceId", "cameraId", "expectedCameraRevision",
                                                         "cameraName"};
  static Json toJson(const CameraRevocationAttempt &attempt);
  static CameraRevocationAttempt fromJson(const Json &record);
  static CameraRevocationAttemptException unavailable();
  static CameraRevocationAttemptException corrupt();
  static CameraRevocationAttemptException tooLarge();
  static CameraRevocationAttemptException writeConflict();
  static CameraRevocationAttemptException deleteConflict();
};

class CameraRevocationAttemptVault {
 public:
  static constexpr const char *kStorageKey = CameraRevocationAttemptRecord::kStorageKey;

  explicit CameraRevocationAttemptVault(SecretStore &store);

  QCoro::Task<std::optional<CameraRevocationAttempt>> load();
  // The stored attempt of the same scope (its stored name wins), or the given one written; another
  // scope is "camera_revocation_scope_conflict".
  QCoro::Task<CameraRevocationAttempt> loadOrCreate(CameraRevocationAttempt attempt);
  QCoro::Task<CameraRevocationAttempt> loadExact(CameraRevocationAttempt attempt);
  // Deletes the attempt of this scope; nothing stored is done.
  QCoro::Task<> complete(CameraRevocationAttempt attempt);
  QCoro::Task<> discardCorrupt();

 private:
  ExactRecordVault<CameraRevocationAttemptRecord> vault_;
};

}  // namespace qf
