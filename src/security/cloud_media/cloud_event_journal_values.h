#pragma once
// The values of the camera's cloud event binding journal: its scope, the handle of one motion event,
// what a recoverable upload looks like from outside, the stored record with its exact JSON form,
// its integrity MAC and the HPKE seal inputs of its event key. Pure; any thread.
#include "core/coded_exception.h"
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "security/crypto/byte_view.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>
#include <vector>

namespace qf {

enum class CloudEventJournalFailure {
  invalidInput,
  recordCorrupt,
  journalFull,
  secureStorageUnavailable,
  writeConflict,
  cryptographicFailure,
  alreadyClaimed,
  bindingNotFound,
  bindingMismatch,
  localClipNotRecorded,
  alertNotPublished,
  secretDestroyed,
  entropyUnavailable,
  repairNotRequired,
};

const char *cloudEventJournalFailureName(CloudEventJournalFailure failure);

// Printed "CloudEventJournalException(<failure>; details: [REDACTED])".
class CloudEventJournalException : public CodedException<CloudEventJournalFailure, std::exception> {
 public:
  explicit CloudEventJournalException(CloudEventJournalFailure failure)
      : CodedException("CloudEventJournalException", failure, cloudEventJournalFailureName(failure),
                       PrintedDetails::redacted) {}
};

class CloudEventJournalScope {
 public:
  // Canonical 16-byte identifiers and a revision above 0, else invalidInput.
  CloudEventJournalScope(QString spaceId, QString cameraId, qint64 cameraRevision);
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  bool operator==(const CloudEventJournalScope &) const = default;

 private:
  QString spaceId_;
  QString cameraId_;
  qint64 cameraRevision_;
};

class CloudEventBindingHandle {
 public:
  // Every part validated, else invalidInput.
  CloudEventBindingHandle(QString value, QString spaceId, QString cameraId, qint64 cameraRevision,
                          QByteArray eventKeyDigestSha256, QDateTime occurredAtUtc);
  const QString &value() const { return value_; }
  const QByteArray &valueBytes() const { return valueBytes_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  const QDateTime &occurredAtUtc() const { return occurredAtUtc_; }
  QByteArray eventKeyDigestSha256() const { return QByteArray(digest_.constData(), digest_.size()); }
  QString toString() const;

 private:
  QString value_;
  QByteArray valueBytes_;
  QString spaceId_;
  QString cameraId_;
  qint64 cameraRevision_;
  QByteArray digest_;
  QDateTime occurredAtUtc_;
};

struct CloudEventRecoverableUpload {
  CloudEventBindingHandle handle;
  QString alertId;
  QString localMediaItemId;
  QDateTime createdAtUtc;
  QDateTime expiresAtUtc;
  std::optional<QString> serverAssetId;
  bool commitConfirmed = false;
  QString toString() const;
};

namespace cloud_event_journal {

inline constexpr char kStorageKey[] = "quillfence.cloud_media.upload_journal.v2";
inline constexpr qint64 kVersion = 3;
inline constexpr std::size_t kMaxJournalBytes = 24576;
inline constexpr std::size_t kMaxRecords = 8;
inline constexpr qint64 kRecordLifetimeMs = 86'400'000;
inline constexpr qint64 kMaxRecordLifetimeMs = 604'800'000;
inline constexpr qint64 kStallMs = 300'000;
inline constexpr qint64 kMaxPlaintextBytes = 133'169'152;

enum class Stage { prepared, published, clipRecorded, uploadCreated, commitConfirmed };

struct Record {
  QString handle;
  QString spaceId;
  QString cameraId;
  qint64 cameraRevision = 0;
  qint64 occurredAtMs = 0;
  QByteArray eventKeyDigest;
  QString assetNonce;
  QString uploadIdempotencyKey;
  QByteArray sealedEncapsulatedKey;
  QByteArray sealedEventKey;
  qint64 createdAtMs = 0;
  qint64 expiresAtMs = 0;
  std::optional<QString> alertId;
  Stage stage = Stage::prepared;
  std::optional<QString> localMediaItemId;
  std::optional<qint64> plaintextByteLength;
  std::optional<QByteArray> plaintextSha256;
  std::optional<QString> serverAssetId;
  QByteArray integrityMac;

  bool inScope(const CloudEventJournalScope &scope) const;
  QByteArray handleBytes() const;
  CloudEventBindingHandle bindingHandle() const;
};

// The stored journal: readable when the top level is exactly right; each record is nothing when it
// breaks the format or the stage table, or repeats an earlier handle.
struct ParsedJournal {
  bool readable = false;
  std::vector<std::optional<Record>> records;
  bool allReadable() const;
};
ParsedJournal parseJournal(const SecretBytes &stored);
// Compact UTF-8 JSON; nothing when it would exceed the cap.
std::optional<SecretBytes> serializeJournal(const std::vector<Record> &records);
// The record's JSON, with or without "integrityMac".
Json recordJson(const Record &record, bool withMac);

// HMAC-SHA-256 of the record's first 18 keys under the identity-derived key.
QByteArray integrityMacOf(const Record &record, ByteView identityPrivateKey);
// The HPKE info (120 bytes) and associated data (80 bytes) of the record's sealed event key.
QByteArray sealInfo(const Record &record);
QByteArray sealAssociatedData(const Record &record);

// A local media item id: 1 to 256 UTF-8 bytes, trimmed, no control character.
bool isValidLocalMediaItemId(const QString &id);
// The canonical form of a time given to the journal (UTC, whole ms, not before 1970); else invalidInput.
qint64 canonicalEpochMs(const QDateTime &time);

}  // namespace cloud_event_journal
}  // namespace qf
