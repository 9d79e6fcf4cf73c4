#pragma once
// The immutable records around a cloud event media container: the scope a container is bound to,
// what the viewer was told about a container (the playback manifest), the facts of its sealed
// header, the result of an encryption, and the camera cache's file names. Constructors check every
// field and refuse with CloudEventMediaContainerException(invalidInput). Printed forms show
// "[REDACTED]" for identifiers and digests. Any thread.
#include "core/secret_bytes.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>

namespace qf {

namespace cloud_media_values {
// The bytes of a canonical base64url text of exactly `length` bytes, else invalidInput.
QByteArray decodeCanonical(const QString &text, qsizetype length);
// The time in UTC; a time that is invalid or before the epoch is invalidInput. QDateTime holds
// whole milliseconds, so no finer part can reach here.
QDateTime canonicalTime(const QDateTime &time);
// A private copy of exactly 32 bytes, else invalidInput.
QByteArray copyFixed32(const QByteArray &bytes);
}  // namespace cloud_media_values

class CloudEventMediaScope {
 public:
  // Decodes the Space, camera and alert ids and the asset nonce (16 bytes each, in that order), makes
  // the time canonical and requires cameraRevision >= 1.
  CloudEventMediaScope(QString spaceId, QString cameraId, std::int64_t cameraRevision, QString alertId,
                       QString assetNonce, QDateTime occurredAtUtc);

  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  std::int64_t cameraRevision() const { return cameraRevision_; }
  const QString &alertId() const { return alertId_; }
  const QString &assetNonce() const { return assetNonce_; }
  const QDateTime &occurredAtUtc() const { return occurredAtUtc_; }
  std::int64_t occurredAtEpochMs() const { return occurredAtUtc_.toMSecsSinceEpoch(); }
  const QByteArray &spaceIdBytes() const { return spaceIdBytes_; }
  const QByteArray &cameraIdBytes() const { return cameraIdBytes_; }
  const QByteArray &alertIdBytes() const { return alertIdBytes_; }
  const QByteArray &assetNonceBytes() const { return assetNonceBytes_; }
  QString toString() const;

 private:
  QString spaceId_;
  QString cameraId_;
  std::int64_t cameraRevision_;
  QString alertId_;
  QString assetNonce_;
  QDateTime occurredAtUtc_;
  QByteArray spaceIdBytes_;
  QByteArray cameraIdBytes_;
  QByteArray alertIdBytes_;
  QByteArray assetNonceBytes_;
};

class CloudMediaContainerEncryptionResult {
 public:
  CloudMediaContainerEncryptionResult(std::int64_t ciphertextByteLength, std::int64_t chunkCount,
                                      QByteArray ciphertextSha256, QByteArray eventKeyDigestSha256)
      : ciphertextByteLength_(ciphertextByteLength),
        chunkCount_(chunkCount),
        ciphertextSha256_(std::move(ciphertextSha256)),
        eventKeyDigestSha256_(std::move(eventKeyDigestSha256)) {}

  std::int64_t ciphertextByteLength() const { return ciphertextByteLength_; }
  std::int64_t chunkCount() const { return chunkCount_; }
  // Fresh copies.
  QByteArray ciphertextSha256() const { return QByteArray(ciphertextSha256_.constData(), ciphertextSha256_.size()); }
  QByteArray eventKeyDigestSha256() const {
    return QByteArray(eventKeyDigestSha256_.constData(), eventKeyDigestSha256_.size());
  }
  QString toString() const;

 private:
  std::int64_t ciphertextByteLength_;
  std::int64_t chunkCount_;
  QByteArray ciphertextSha256_;
  QByteArray eventKeyDigestSha256_;
};

class CloudMediaPlaybackManifest {
 public:
  // ciphertextByteLength 1,056..134,217,728; both digests exactly 32 bytes (private copies).
  CloudMediaPlaybackManifest(CloudEventMediaScope scope, std::int64_t ciphertextByteLength, QByteArray ciphertextSha256,
                             QByteArray eventKeyDigestSha256);

  const CloudEventMediaScope &scope() const { return scope_; }
  std::int64_t ciphertextByteLength() const { return ciphertextByteLength_; }
  const QByteArray &ciphertextSha256() const { return ciphertextSha256_; }
  const QByteArray &eventKeyDigestSha256() const { return eventKeyDigestSha256_; }

 private:
  CloudEventMediaScope scope_;
  std::int64_t ciphertextByteLength_;
  QByteArray ciphertextSha256_;
  QByteArray eventKeyDigestSha256_;
};

// The facts of a container's sealed header once it has been opened and checked.
struct CloudMediaDecryptedHeader {
  std::int64_t plaintextByteLength = 0;
  QString plaintextSha256;
  std::int64_t chunkCount = 0;
};

// Names of the camera's cached containers: "e_" + the event's 43-character binding handle + ".qfc".
class CloudEventCiphertextCacheName {
 public:
  CloudEventCiphertextCacheName() = delete;
  // Throws std::invalid_argument ("handleValue: must be one canonical 32-byte base64url value")
  // unless the value is 43 characters of the base64url alphabet.
  static QString fromHandleValue(const QString &handleValue);
  // The handle value of a cache file name, or an empty text for a name that is not one.
  static QString handleValueOf(const QString &fileName);
};

}  // namespace qf
