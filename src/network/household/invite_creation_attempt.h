#pragma once
// The durable attempt to create one household invitation: the owner's account, device key and Space,
// the 32-byte invite secret drawn once, the expiry and the camera scope. It is written and read back
// before the first create request, so a repeated or resumed request for the same intent carries the
// very same secret; it is deleted only once the code was handed over, the server no longer holds the
// invitation as pending or refuses it for good, or it expired. At most one per installation, under
// "quillfence.account.invite_creation_attempt.v1"; the stored text must be its exact re-encoding.
// Failures are InviteCreationAttemptException. UI thread only; the store outlives the vault.
#include "network/spaces/space_camera_enums.h"
#include "security/account/account_trust_errors.h"
#include "security/store/exact_record_vault.h"
#include "security/store/secret_store.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

class InviteCreationAttemptException : public AccountTrustCodeException {
 public:
  explicit InviteCreationAttemptException(std::string code)
      : AccountTrustCodeException("InviteCreationAttemptException", std::move(code)) {}
};

inline constexpr int kMaxInviteCreationCameras = 16;

class InviteCreationCameraScope {
 public:
  // Any collection of permissions: 1 to 3 distinct, holding liveView ("invalid_camera_permissions");
  // the id must be canonical ("invalid_identifier").
  InviteCreationCameraScope(QString cameraId, const std::vector<ControlPlaneCameraPermission> &permissions);
  const QString &cameraId() const { return cameraId_; }
  // Canonical order: liveView, talk, cameraControl.
  const ControlPlaneCameraPermissions &permissions() const { return permissions_; }
  bool hasSameScope(const InviteCreationCameraScope &other) const;
  Json toJson() const;
  std::string printed() const;

 private:
  QString cameraId_;
  ControlPlaneCameraPermissions permissions_;
};

class InviteCreationAttempt {
 public:
  // Checks, in order: the expiry (UTC, at least 1 ms after the epoch; truncated to the millisecond:
  // "invalid_expiry"), the camera scope (1 to 16: "invalid_camera_scope"; "duplicate_camera"), the
  // three ids ("invalid_identifier"), the secret ("invalid_invite_secret"). Cameras are kept sorted
  // by id.
  InviteCreationAttempt(QString accountId, QString deviceKeyId, QString spaceId, SecretBytes inviteSecret,
                        const QDateTime &expiresAt, std::vector<InviteCreationCameraScope> cameras);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &spaceId() const { return spaceId_; }
  // The secret's text (canonical base64url of 32 bytes).
  const SecretBytes &inviteSecret() const { return inviteSecret_; }
  qint64 expiresAtEpochMs() const { return expiresAtMs_; }
  QDateTime expiresAt() const { return QDateTime::fromMSecsSinceEpoch(expiresAtMs_, Qt::UTC); }
  const std::vector<InviteCreationCameraScope> &cameras() const { return cameras_; }

  bool hasSameIntent(const InviteCreationAttempt &other) const;
  // The same intent and the same secret (compared in constant time).
  bool hasSameAttempt(const InviteCreationAttempt &other) const;
  std::string printed() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString spaceId_;
  SecretBytes inviteSecret_;
  qint64 expiresAtMs_;
  std::vector<InviteCreationCameraScope> cameras_;
};

struct InviteCreationAttemptRecord : ExactJsonRecordRules<InviteCreationAttemptRecord> {
  using Record = InviteCreationAttempt;
  static constexpr char kStorageKey[] = "quillfence.account.invite_creation_attempt.v1";
  static constexpr std::size_t kMaxRecordBytes = 16384;
  static constexpr qint64 kVersion = 1;
  static constexpr std::array<std::string_view, 7> kKeys{"version",      "accountId",        "deviceKeyId", "spaceId",
                                                         "inviteSecret", "expiresAtEpochMs", "cameras"};
  static Json toJson(const InviteCreationAttempt &attempt);
  static InviteCreationAttempt fromJson(const Json &record);
  // Only the exact re-encoding of the record it decodes to is read.
  std::optional<InviteCreationAttempt> decode(const SecretBytes &stored) const;
  static InviteCreationAttemptException unavailable() {
    return InviteCreationAttemptException("secure_storage_unavailable");
  }
  static InviteCreationAttemptException corrupt() {
    return InviteCreationAttemptException("invalid_stored_invite_attempt");
  }
  static InviteCreationAttemptException tooLarge() { return InviteCreationAttemptException("attempt_too_large"); }
  static InviteCreationAttemptException writeConflict() {
    return InviteCreationAttemptException("invite_attempt_write_conflict");
  }
  static InviteCreationAttemptException deleteConflict() {
    return InviteCreationAttemptException("invite_attempt_delete_conflict");
  }
};

class InviteCreationAttemptVault {
 public:
  // Byte values drawn for a length; each must be 0 to 255.
  using RandomSource = std::function<std::vector<int>(std::size_t)>;
  using Clock = std::function<QDateTime()>;

  explicit InviteCreationAttemptVault(SecretStore &store, RandomSource random = {}, Clock clock = {});

  // An unreadable record is "invalid_stored_invite_attempt".
  QCoro::Task<std::optional<InviteCreationAttempt>> load();
  // The stored attempt of this intent unchanged, or a new one written and read back. Another stored
  // intent is "invite_request_mismatch" and stays; an expiry not after the clock is "invite_expired".
  QCoro::Task<InviteCreationAttempt> loadOrCreate(QString accountId, std::vector<InviteCreationCameraScope> cameras,
                                                  QString deviceKeyId, QDateTime expiresAt, QString spaceId);
  // Deletes the attempt of this secret; nothing stored is done, another secret is
  // "invite_attempt_write_conflict".
  QCoro::Task<> complete(SecretBytes inviteSecret);
  // Deletes an unreadable record or one of another principal or Space; this principal's own readable
  // attempt is "invite_attempt_discard_not_allowed".
  QCoro::Task<> discardRecoverable(QString accountId, QString deviceKeyId, QString spaceId);

 private:
  ExactRecordVault<InviteCreationAttemptRecord> vault_;
  RandomSource random_;
  Clock clock_;
};

}  // namespace qf
