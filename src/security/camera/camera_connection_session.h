#pragma once
// The camera connection token with the scope it belongs to: what lets an enrolled camera fetch live
// session credentials and cancel a pending connection without repeating its proof after a restart.
// CameraConnectionSessionVault keeps at most one under "quillfence.camera.connection_session.v1" on
// the record's lane: a different session is stored only after the stored one was deleted, and
// deletions remove only what they were shown exactly. An invalid record blocks every operation (a
// state error) and is never removed here; the vault never judges expiry. UI thread only.
#include "core/secret_bytes.h"
#include "security/camera/camera_trust_errors.h"
#include "security/store/exact_record_vault.h"

#include <QString>

#include <QCoroTask>

#include <optional>
#include <string>

namespace qf {

class CameraConnectionSession {
 public:
  // Checks, in order: the four ids and the token ("invalid_encoding"), the audience
  // ("invalid_audience"), the expiry ("invalid_expiry": at least 1 ms after the epoch).
  CameraConnectionSession(QString accountId, QString spaceId, QString cameraId, QString deviceKeyId,
                          SecretBytes cameraConnectionToken, QString audience, qint64 expiresAtEpochMs);

  const QString &accountId() const { return accountId_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  // The token's text (canonical base64url of 32 bytes).
  const SecretBytes &cameraConnectionToken() const { return cameraConnectionToken_; }
  const QString &audience() const { return audience_; }
  qint64 expiresAtEpochMs() const { return expiresAtEpochMs_; }

  // True when the expiry is not after `nowEpochMs` (UTC).
  bool isExpiredAt(qint64 nowEpochMs) const { return expiresAtEpochMs_ <= nowEpochMs; }
  bool isExpired() const;
  // The four ids, the token (constant time), the audience and the expiry all equal.
  bool hasSameScopeAndToken(const CameraConnectionSession &other) const;
  std::string printed() const;

 private:
  QString accountId_;
  QString spaceId_;
  QString cameraId_;
  QString deviceKeyId_;
  SecretBytes cameraConnectionToken_;
  QString audience_;
  qint64 expiresAtEpochMs_;
};

struct CameraConnectionSessionRecord : ExactJsonRecordRules<CameraConnectionSessionRecord> {
  using Record = CameraConnectionSession;
  static constexpr char kStorageKey[] = "quillfence.camera.connection_session.v1";
  static constexpr std::size_t kMaxRecordBytes = 408;
  static constexpr qint64 kVersion = 1;
  static constexpr std::array<std::string_view, 8> kKeys{"version",  "accountId",       "spaceId",
                                                         "cameraId", "deviceKeyId",     "cameraConnectionToken",
                                                         "audience", "expiresAtEpochMs"};
  static Json toJson(const CameraConnectionSession &session);
  static CameraConnectionSession fromJson(const Json &record);
  static CameraConnectionSessionException unavailable();
  static CameraTrustStateError corrupt();
  static CameraConnectionSessionException tooLarge();
  static CameraConnectionSessionException writeConflict();
  static CameraConnectionSessionException deleteConflict();
};

class CameraConnectionSessionVault {
 public:
  static constexpr const char *kStorageKey = CameraConnectionSessionRecord::kStorageKey;

  explicit CameraConnectionSessionVault(SecretStore &store);
  QCoro::Task<std::optional<CameraConnectionSession>> load();
  // Stores the session when none is stored; the same one again writes nothing; a different one is
  // "connection_session_conflict".
  QCoro::Task<> save(CameraConnectionSession session);
  // Deletes the record only while it holds this token ("connection_session_conflict" otherwise).
  QCoro::Task<> deleteExact(SecretBytes cameraConnectionToken);
  // Deletes the record only while it belongs to this camera scope ("connection_session_scope_conflict").
  QCoro::Task<> deleteForCameraScope(QString accountId, QString cameraId, QString deviceKeyId, QString spaceId);

 private:
  ExactRecordVault<CameraConnectionSessionRecord> vault_;
};

}  // namespace qf
