#pragma once
// This installation's enrollment as a camera of a Space: account, Space, camera, revision, the
// control plane's id of the camera key, and the fingerprint of the enrolled key and the digest of the
// intent that enrolled it. CameraEnrollmentVault keeps it under "quillfence.camera.enrollment.v1" on
// the record's lane: it never overwrites a different enrollment and deletes only the one it is shown.
// A stored record that fails its checks blocks every operation (a state error) and is never removed
// here. UI thread only; the store outlives the vault.
#include "security/camera/camera_trust_errors.h"
#include "security/store/exact_record_vault.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

class CameraEnrollment {
 public:
  // Checks, in order: the fingerprint ("invalid_device_fingerprint") and the intent digest
  // ("invalid_intent_digest") are 32 bytes, the account, Space and camera ids ("invalid_encoding"),
  // the revision ("invalid_camera_revision"), the device key id ("invalid_encoding").
  CameraEnrollment(QString accountId, QString spaceId, QString cameraId, qint64 cameraRevision, QString deviceKeyId,
                   QByteArray deviceFingerprintSha256, QByteArray enrollmentIntentDigestSha256);

  const QString &accountId() const { return accountId_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QByteArray &deviceFingerprintSha256() const { return deviceFingerprintSha256_; }
  const QByteArray &enrollmentIntentDigestSha256() const { return enrollmentIntentDigestSha256_; }

  // All five scope values equal and both digests equal (compared in constant time).
  bool hasSameScope(const CameraEnrollment &other) const;
  std::string printed() const;

 private:
  QString accountId_;
  QString spaceId_;
  QString cameraId_;
  qint64 cameraRevision_;
  QString deviceKeyId_;
  QByteArray deviceFingerprintSha256_;
  QByteArray enrollmentIntentDigestSha256_;
};

// The enrollment's fields as they stand in its own record and in every record that carries one.
inline constexpr std::array<std::string_view, 7> kCameraEnrollmentFieldKeys{"accountId",
                                                                            "spaceId",
                                                                            "cameraId",
                                                                            "cameraRevision",
                                                                            "deviceKeyId",
                                                                            "deviceFingerprintSha256",
                                                                            "enrollmentIntentDigestSha256"};

// A record's own keys followed by the enrollment's.
template <std::size_t N>
constexpr std::array<std::string_view, N + kCameraEnrollmentFieldKeys.size()> withCameraEnrollmentFieldKeys(
    const std::array<std::string_view, N> &own) {
  std::array<std::string_view, N + kCameraEnrollmentFieldKeys.size()> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = own[i];
  for (std::size_t i = 0; i < kCameraEnrollmentFieldKeys.size(); ++i) keys[N + i] = kCameraEnrollmentFieldKeys[i];
  return keys;
}

// Appends the enrollment's fields to `record`, in the order of kCameraEnrollmentFieldKeys.
void appendCameraEnrollmentFields(Json &record, const CameraEnrollment &enrollment);
// The enrollment in `record`'s fields; a missing or malformed field throws CorruptVaultField, a value
// the enrollment refuses its own failure.
CameraEnrollment cameraEnrollmentFromFields(const Json &record);

struct CameraEnrollmentRecord : ExactJsonRecordRules<CameraEnrollmentRecord> {
  using Record = CameraEnrollment;
  static constexpr char kStorageKey[] = "quillfence.camera.enrollment.v1";
  static constexpr std::size_t kMaxRecordBytes = 4096;
  static constexpr qint64 kVersion = 1;
  static constexpr auto kKeys = withCameraEnrollmentFieldKeys(std::array<std::string_view, 1>{"version"});
  static Json toJson(const CameraEnrollment &enrollment);
  static CameraEnrollment fromJson(const Json &record);
  static CameraEnrollmentException unavailable();
  static CameraTrustStateError corrupt();
  static CameraEnrollmentException tooLarge();
  static CameraEnrollmentException writeConflict();
  static CameraEnrollmentException deleteConflict();
};

class CameraEnrollmentVault {
 public:
  static constexpr const char *kStorageKey = CameraEnrollmentRecord::kStorageKey;

  explicit CameraEnrollmentVault(SecretStore &store);
  QCoro::Task<std::optional<CameraEnrollment>> load();
  // Stores the enrollment when none is stored; the same one again writes nothing; a different one is
  // "enrollment_scope_conflict".
  QCoro::Task<> save(CameraEnrollment enrollment);
  // Deletes the record only while it holds an enrollment of the same scope; none stored is done.
  QCoro::Task<> deleteExact(CameraEnrollment enrollment);

 private:
  ExactRecordVault<CameraEnrollmentRecord> vault_;
};

}  // namespace qf
