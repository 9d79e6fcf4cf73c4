#pragma once
// How far the user has read a Space's motion-alert feed, per account, device key and Space: one
// keychain record per scope under a key derived from the scope ("quillfence.motion_alert.seen.<64
// hex digits>.v1"), holding the feed cursor of the newest alert counted as seen. A cursor never moves
// backwards; this store never deletes a record. Every load and save of every store runs on one
// process-wide lane, so a save's read, compare, write and read-back cannot interleave. UI thread only.
#include "core/coded_exception.h"

#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

class SecretStore;

// Codes: "invalid_account_id", "invalid_device_key_id", "invalid_space_id", "invalid_cursor",
// "cursor_regression", "cursor_too_large", "secure_storage_unavailable", "cursor_write_conflict".
class MotionAlertSeenCursorStoreException : public CodedException<std::string> {
 public:
  explicit MotionAlertSeenCursorStoreException(std::string code)
      : CodedException("MotionAlertSeenCursorStoreException", std::move(code)) {}
};

// A stored record that cannot be read or belongs to another scope, on every load and save of it.
inline constexpr const char *kInvalidMotionAlertSeenCursorMessage =
    "Stored motion-alert cursor is invalid; explicit account recovery is required.";

class MotionAlertSeenCursorRecord {
 public:
  // Identifiers: canonical base64url of 16 bytes; cursor: of 8 bytes, first below 0x80, not all zero.
  MotionAlertSeenCursorRecord(QString accountId, QString cursor, QString deviceKeyId, QString spaceId);
  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &cursor() const { return cursor_; }
  bool hasSameScope(const MotionAlertSeenCursorRecord &other) const;
  bool hasSameRecord(const MotionAlertSeenCursorRecord &other) const;
  std::string toString() const {
    return "MotionAlertSeenCursorRecord(accountId: [REDACTED], deviceKeyId: [REDACTED], spaceId: [REDACTED], "
           "cursor: [REDACTED])";
  }

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString spaceId_;
  QString cursor_;
};

// -1, 0 or 1 for two valid cursor texts ("invalid_cursor" otherwise), as positive big-endian numbers.
int compareMotionAlertCursorTexts(const QString &a, const QString &b);
// The scope's keychain key (96 characters).
QString motionAlertSeenCursorStorageKey(const QString &accountId, const QString &deviceKeyId, const QString &spaceId);

class SecureMotionAlertSeenCursorStore {
 public:
  explicit SecureMotionAlertSeenCursorStore(SecretStore &store);
  ~SecureMotionAlertSeenCursorStore();

  QCoro::Task<std::optional<MotionAlertSeenCursorRecord>> load(QString accountId, QString deviceKeyId, QString spaceId);
  // The record as stored: the given one, or the stored one when its cursor is equal (nothing written).
  QCoro::Task<MotionAlertSeenCursorRecord> save(MotionAlertSeenCursorRecord record);

 private:
  SecretStore &store_;
};

}  // namespace qf
