/*
 * Checks a camera connection token together with its scope, audience and expiry, maps it to and
 * from the stored record, and controls when that record may change. Fresh and stored values pass
 * through one constructor, so a session object exists only after its checks succeeded. Each
 * changing operation reads the record and acts on it within one lane callback. Saving never
 * overwrites a different session, and the two deletions differ in their proof: one compares the
 * token, the other the four scope identifiers.
 */
#include "security/camera/camera_connection_session.h"

#include "core/constant_time_bytes.h"
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "security/store/secret_vault_support.h"

#include <QDateTime>
#include <QRegularExpression>

namespace qf {
namespace {

CameraConnectionSessionException connectionSessionFailure(const char *code) {
  return CameraConnectionSessionException(code);
}

// Hands the text back as it came, so it can sit in a member initializer; a malformed identifier
// leaves as the exception passed to the decoder.
QString checkedConnectionSessionId(QString text) {
  decodeVaultIdentifier(text, connectionSessionFailure("invalid_encoding"));
  return text;
}

// Latin-1 turns each byte into one character, so this step cannot fail or change the length; the
// explicit size means no terminator is needed.
QString connectionTokenText(const SecretBytes &token) {
  return QString::fromLatin1(reinterpret_cast<const char *>(token.data()), static_cast<qsizetype>(token.size()));
}

// The token is held as text, not as decoded bytes. Thirty-two bytes take 43 characters of unpadded
// base64url, so passing the raw 32 bytes here is not the expected form.
void requireConnectionToken(const SecretBytes &token) {
  try {
    decodeBase64UrlBytes(connectionTokenText(token), "invalid_encoding", 32);
  } catch (const EncodingException &) {
    throw connectionSessionFailure("invalid_encoding");
  }
}

bool isConnectionAudience(const QString &audience) {
  // \A and \z anchor the whole string; a $ would also accept a trailing newline. Empty text and
  // 129 characters fail, while "camera:eu-1" passes.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  return pattern.match(audience).hasMatch();
}

}  // namespace

CameraConnectionSession::CameraConnectionSession(QString accountId, QString spaceId, QString cameraId,
                                                 QString deviceKeyId, SecretBytes cameraConnectionToken,
                                                 QString audience, qint64 expiresAtEpochMs)
    : accountId_(checkedConnectionSessionId(std::move(accountId))),
      spaceId_(checkedConnectionSessionId(std::move(spaceId))),
      cameraId_(checkedConnectionSessionId(std::move(cameraId))),
      deviceKeyId_(checkedConnectionSessionId(std::move(deviceKeyId))),
      cameraConnectionToken_(std::move(cameraConnectionToken)),
      audience_(std::move(audience)),
      expiresAtEpochMs_(expiresAtEpochMs) {
  // The checks read the members because the parameters have been moved from. The identifiers were
  // already checked in the initializer list, so a bad identifier is reported ahead of a bad token,
  // audience or expiry.
  requireConnectionToken(cameraConnectionToken_);
  if (!isConnectionAudience(audience_)) throw connectionSessionFailure("invalid_audience");
  if (expiresAtEpochMs_ < 1 || !isRepresentableEpochMs(expiresAtEpochMs_))
    throw connectionSessionFailure("invalid_expiry");
}

bool CameraConnectionSession::isExpired() const { return isExpiredAt(QDateTime::currentMSecsSinceEpoch()); }

bool CameraConnectionSession::hasSameScopeAndToken(const CameraConnectionSession &other) const {
  // Computed before the && chain, so that a difference in an earlier field cannot skip the token
  // comparison.
  const bool tokens = constantTimeBytesEqual(cameraConnectionToken_, other.cameraConnectionToken_);
  return accountId_ == other.accountId_ && spaceId_ == other.spaceId_ && cameraId_ == other.cameraId_ &&
         deviceKeyId_ == other.deviceKeyId_ && tokens && audience_ == other.audience_ &&
         expiresAtEpochMs_ == other.expiresAtEpochMs_;
}

std::string CameraConnectionSession::printed() const {
  // Of the session's values only the expiry is shown. It is formatted in UTC, which the literal
  // "Z" relies on: an expiry of 1 prints as 1970-01-01 00:00:00.001Z.
  return "CameraConnectionSession(accountId: [REDACTED], spaceId: [REDACTED], cameraId: [REDACTED], deviceKeyId: "
         "[REDACTED], cameraConnectionToken: [REDACTED], audience: [REDACTED], purpose: camera_session.retrieve, "
         "expiresAt: " +
         QDateTime::fromMSecsSinceEpoch(expiresAtEpochMs_, Qt::UTC)
             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
             .toStdString() +
         "Z, role: camera)";
}

// With 22-character identifiers, a 43-character token, a 128-character audience and a 16-digit
// expiry, the compact JSON is exactly 408 bytes, the value of kMaxRecordBytes. A new field or a
// longer audience therefore needs a higher limit.
Json CameraConnectionSessionRecord::toJson(const CameraConnectionSession &session) {
  return Json{{"version", kVersion},
              {"accountId", session.accountId().toStdString()},
              {"spaceId", session.spaceId().toStdString()},
              {"cameraId", session.cameraId().toStdString()},
              {"deviceKeyId", session.deviceKeyId().toStdString()},
              {"cameraConnectionToken", connectionTokenText(session.cameraConnectionToken()).toStdString()},
              {"audience", session.audience().toStdString()},
              {"expiresAtEpochMs", session.expiresAtEpochMs()}};
}

CameraConnectionSession CameraConnectionSessionRecord::fromJson(const Json &record) {
  // Kept in a named variable because the begin and end iterators below must come from the same
  // byte array.
  const QByteArray token = requireField<QString>(record, "cameraConnectionToken", CorruptVaultField()).toLatin1();
  return CameraConnectionSession(requireField<QString>(record, "accountId", CorruptVaultField()),
                                 requireField<QString>(record, "spaceId", CorruptVaultField()),
                                 requireField<QString>(record, "cameraId", CorruptVaultField()),
                                 requireField<QString>(record, "deviceKeyId", CorruptVaultField()),
                                 SecretBytes(token.begin(), token.end()),
                                 requireField<QString>(record, "audience", CorruptVaultField()),
                                 requireField<qint64>(record, "expiresAtEpochMs", CorruptVaultField()));
}

CameraConnectionSessionException CameraConnectionSessionRecord::unavailable() {
  return connectionSessionFailure("secure_storage_unavailable");
}
CameraTrustStateError CameraConnectionSessionRecord::corrupt() {
  return CameraTrustStateError(camera_trust_messages::kInvalidStoredConnectionSession);
}
// An oversized record is reported with the same code as a failed write.
CameraConnectionSessionException CameraConnectionSessionRecord::tooLarge() {
  return connectionSessionFailure("connection_session_write_conflict");
}
CameraConnectionSessionException CameraConnectionSessionRecord::writeConflict() {
  return connectionSessionFailure("connection_session_write_conflict");
}
CameraConnectionSessionException CameraConnectionSessionRecord::deleteConflict() {
  return connectionSessionFailure("connection_session_delete_conflict");
}

CameraConnectionSessionVault::CameraConnectionSessionVault(SecretStore &store) : vault_(store) {}

QCoro::Task<std::optional<CameraConnectionSession>> CameraConnectionSessionVault::load() { return vault_.load(); }

QCoro::Task<> CameraConnectionSessionVault::save(CameraConnectionSession session) {
  return vault_.onLane([this, session]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    if (stored) {
      // Expiry is part of the comparison, so the same token with a later expiry is also a
      // conflict; the stored session has to be deleted before the new one can be saved.
      if (!stored->hasSameScopeAndToken(session)) throw connectionSessionFailure("connection_session_conflict");
      co_return;
    }
    auto writing = vault_.write(session);
    const CameraConnectionSession written = co_await std::move(writing);
    // Compares what the write returned with what was asked for, so a save does not finish normally
    // on a differing record.
    if (!written.hasSameScopeAndToken(session)) throw connectionSessionFailure("connection_session_write_conflict");
  });
}

QCoro::Task<> CameraConnectionSessionVault::deleteExact(SecretBytes cameraConnectionToken) {
  // Checked before the lane: a malformed token never touches the store.
  requireConnectionToken(cameraConnectionToken);
  auto queued = vault_.onLane([this, cameraConnectionToken]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    if (!stored) co_return;
    // The token alone decides; scope, audience and expiry are not compared. With no record stored
    // the deletion has already ended quietly above, so repeating it is harmless.
    if (!constantTimeBytesEqual(stored->cameraConnectionToken(), cameraConnectionToken)) {
      throw connectionSessionFailure("connection_session_conflict");
    }
    auto removing = vault_.remove();
    co_await std::move(removing);
  });
  co_await std::move(queued);
}

QCoro::Task<> CameraConnectionSessionVault::deleteForCameraScope(QString accountId, QString cameraId,
                                                                 QString deviceKeyId, QString spaceId) {
  // Only the throw matters here; the returned copies are dropped. As this function is a coroutine,
  // a malformed identifier surfaces when the task is awaited, and the lane is not entered.
  for (const QString *id : {&accountId, &cameraId, &deviceKeyId, &spaceId}) checkedConnectionSessionId(*id);
  auto queued = vault_.onLane([this, accountId, cameraId, deviceKeyId, spaceId]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const auto stored = co_await std::move(reading);
    if (!stored) co_return;
    // The token is not compared, so a caller that no longer has it can still remove the session of
    // its own scope.
    if (stored->accountId() != accountId || stored->cameraId() != cameraId || stored->deviceKeyId() != deviceKeyId ||
        stored->spaceId() != spaceId) {
      throw connectionSessionFailure("connection_session_scope_conflict");
    }
    auto removing = vault_.remove();
    co_await std::move(removing);
  });
  co_await std::move(queued);
}

}  // namespace qf
