#pragma once
// The records of motion alerts between a camera, the control plane and the viewers of a Space: the
// camera's retry-stable signed publish request and its byte transcript, the server's answer to a
// publish, and one page of the viewer's feed with its opaque, ordered cursors. Every record checks
// itself when built; every refusal is ControlPlaneProtocolException with the field's code. Times are
// UTC, whole milliseconds, from 2020-01-01T00:00:00.000Z to 2100-01-01T00:00:00.000Z inclusive.
// Immutable; any thread.
#include "core/strict_json.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qf {

class CameraDeviceIdentity;

inline constexpr qint64 kMotionAlertEarliestEpochMs = 1'577'836'800'000;  // 2020-01-01T00:00:00.000Z
inline constexpr qint64 kMotionAlertLatestEpochMs = 4'102'444'800'000;    // 2100-01-01T00:00:00.000Z
inline constexpr int kMotionAlertFeedMaxLimit = 100;

// The epoch milliseconds of a valid UTC time within the window; otherwise `failureCode`.
qint64 validatedMotionAlertTime(const QDateTime &time, const std::string &failureCode);
// The same for epoch milliseconds.
qint64 validatedMotionAlertTime(qint64 epochMs, const std::string &failureCode);
QDateTime motionAlertUtc(qint64 epochMs);

// A positive 63-bit big-endian number in 8 bytes; ordered by its bytes.
class ControlPlaneMotionAlertCursor {
 public:
  // Canonical unpadded base64url of exactly 8 bytes, first byte below 0x80, not all zero;
  // "invalid_motion_alert_cursor".
  static ControlPlaneMotionAlertCursor fromWire(const QString &text);
  static ControlPlaneMotionAlertCursor fromBytes(const QByteArray &bytes);

  QString wireValue() const;
  const QByteArray &bytes() const { return bytes_; }
  int compareTo(const ControlPlaneMotionAlertCursor &other) const;
  bool operator==(const ControlPlaneMotionAlertCursor &other) const { return compareTo(other) == 0; }
  bool operator<(const ControlPlaneMotionAlertCursor &other) const { return compareTo(other) < 0; }
  bool operator>(const ControlPlaneMotionAlertCursor &other) const { return compareTo(other) > 0; }
  std::string toString() const { return "ControlPlaneMotionAlertCursor([REDACTED])"; }

 private:
  explicit ControlPlaneMotionAlertCursor(QByteArray bytes) : bytes_(std::move(bytes)) {}
  QByteArray bytes_;
};

class ControlPlaneEncryptedMotionMedia {
 public:
  // "invalid_media_asset_id", "invalid_encrypted_media_available_at".
  ControlPlaneEncryptedMotionMedia(QString assetId, qint64 availableAtEpochMs);
  const QString &assetId() const { return assetId_; }
  qint64 availableAtEpochMs() const { return availableAtEpochMs_; }
  QDateTime availableAtUtc() const { return motionAlertUtc(availableAtEpochMs_); }
  bool operator==(const ControlPlaneEncryptedMotionMedia &) const = default;
  std::string toString() const {
    return "ControlPlaneEncryptedMotionMedia(assetId: [REDACTED], availableAtUtc: [REDACTED])";
  }

 private:
  QString assetId_;
  qint64 availableAtEpochMs_;
};

// One feed entry.
class ControlPlaneMotionAlert {
 public:
  ControlPlaneMotionAlert(QString alertId, QString cameraId, qint64 cameraRevision, qint64 occurredAtEpochMs,
                          qint64 recordedAtEpochMs, ControlPlaneMotionAlertCursor cursor,
                          std::optional<ControlPlaneEncryptedMotionMedia> encryptedMedia);
  const QString &alertId() const { return alertId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  qint64 occurredAtEpochMs() const { return occurredAtEpochMs_; }
  qint64 recordedAtEpochMs() const { return recordedAtEpochMs_; }
  QDateTime occurredAt() const { return motionAlertUtc(occurredAtEpochMs_); }
  QDateTime recordedAt() const { return motionAlertUtc(recordedAtEpochMs_); }
  const ControlPlaneMotionAlertCursor &cursor() const { return cursor_; }
  const std::optional<ControlPlaneEncryptedMotionMedia> &encryptedMedia() const { return encryptedMedia_; }
  bool operator==(const ControlPlaneMotionAlert &) const = default;
  std::string toString() const;

 private:
  QString alertId_;
  QString cameraId_;
  qint64 cameraRevision_;
  qint64 occurredAtEpochMs_;
  qint64 recordedAtEpochMs_;
  ControlPlaneMotionAlertCursor cursor_;
  std::optional<ControlPlaneEncryptedMotionMedia> encryptedMedia_;
};

// One page of a Space's feed, checked against the request that asked for it.
class ControlPlaneMotionAlertFeed {
 public:
  // "invalid_space_id"; "invalid_motion_alert_feed" (limit, count, repeated id, cursors not rising);
  // "invalid_motion_alert_feed_cursor" (nextCursor not the last alert's, or the after-cursor when empty).
  ControlPlaneMotionAlertFeed(std::vector<ControlPlaneMotionAlert> alerts,
                              std::optional<ControlPlaneMotionAlertCursor> nextCursor,
                              const std::optional<ControlPlaneMotionAlertCursor> &requestAfter, int requestLimit,
                              QString spaceId);
  const QString &spaceId() const { return spaceId_; }
  const std::vector<ControlPlaneMotionAlert> &alerts() const { return alerts_; }
  const std::optional<ControlPlaneMotionAlertCursor> &nextCursor() const { return nextCursor_; }
  std::string toString() const;

 private:
  QString spaceId_;
  std::vector<ControlPlaneMotionAlert> alerts_;
  std::optional<ControlPlaneMotionAlertCursor> nextCursor_;
};

// The answer to a publish.
class ControlPlaneMotionAlertPublication {
 public:
  ControlPlaneMotionAlertPublication(QString alertId, QString spaceId, QString cameraId, qint64 cameraRevision,
                                     qint64 occurredAtEpochMs, qint64 recordedAtEpochMs, bool replayed);
  const QString &alertId() const { return alertId_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  qint64 occurredAtEpochMs() const { return occurredAtEpochMs_; }
  qint64 recordedAtEpochMs() const { return recordedAtEpochMs_; }
  QDateTime occurredAtUtc() const { return motionAlertUtc(occurredAtEpochMs_); }
  QDateTime recordedAtUtc() const { return motionAlertUtc(recordedAtEpochMs_); }
  bool replayed() const { return replayed_; }
  std::string toString() const;

 private:
  QString alertId_;
  QString spaceId_;
  QString cameraId_;
  qint64 cameraRevision_;
  qint64 occurredAtEpochMs_;
  qint64 recordedAtEpochMs_;
  bool replayed_;
};

// The camera's retry-stable publish request: the same attempt always gives the same transcript and,
// signed with the same key, the same body.
class ControlPlaneMotionAlertPublishAttempt {
 public:
  struct Fields {
    QString audience;
    QString cameraId;
    qint64 cameraRevision = 0;
    QByteArray deviceFingerprintSha256;
    QString deviceKeyId;
    QByteArray eventKeyDigestSha256;
    QDateTime occurredAtUtc;
    QString origin;
    QString spaceId;
  };
  // Checks in order: both digests ("invalid_motion_alert_identity"), the occurrence
  // ("invalid_motion_alert_occurrence", then cut to whole milliseconds), the Space, camera, revision,
  // device key, origin ("invalid_authentication_origin", at most 512 UTF-8 bytes) and audience
  // ("invalid_motion_alert_audience").
  static ControlPlaneMotionAlertPublishAttempt restore(const Fields &fields);
  // The same for the 0..255 elements a caller holds as integers.
  static QByteArray digestFromValues(const std::vector<int> &values);
  // An alert without a clip: the digest of 32 fresh random bytes, erased afterwards on every path
  // ("invalid_motion_alert_event_key" when the draw fails), and the audience of motion alerts.
  // `random` fills the 32 bytes; the operating system's generator when empty.
  static ControlPlaneMotionAlertPublishAttempt create(Fields fields,
                                                      const std::function<void(QByteArray &)> &random = {});

  const QString &spaceId() const { return f_.spaceId; }
  const QString &cameraId() const { return f_.cameraId; }
  qint64 cameraRevision() const { return f_.cameraRevision; }
  const QString &deviceKeyId() const { return f_.deviceKeyId; }
  QByteArray deviceFingerprintSha256() const { return f_.deviceFingerprintSha256; }
  QByteArray eventKeyDigestSha256() const { return f_.eventKeyDigestSha256; }
  QString eventKeyDigestWireValue() const;
  qint64 occurredAtEpochMs() const { return occurredAtEpochMs_; }
  QDateTime occurredAtUtc() const { return f_.occurredAtUtc; }
  const QString &origin() const { return f_.origin; }
  const QString &audience() const { return f_.audience; }

  QByteArray transcriptBytes() const;
  // The signed JSON body, members in wire order; "motion_alert_identity_mismatch"
  // when the identity is not the attempt's, "invalid_motion_alert_signature" for a signature not of 64 bytes.
  Json createSignedBody(const CameraDeviceIdentity &identity) const;
  // The same with a signature given (the probe and tests): "invalid_motion_alert_signature" unless 64 bytes.
  Json signedBodyWith(const QByteArray &signature) const;
  bool hasSameRetryIdentity(const ControlPlaneMotionAlertPublishAttempt &other) const;
  std::string toString() const;

 private:
  explicit ControlPlaneMotionAlertPublishAttempt(Fields fields, qint64 occurredAtEpochMs)
      : f_(std::move(fields)), occurredAtEpochMs_(occurredAtEpochMs) {}
  Fields f_;
  qint64 occurredAtEpochMs_;
};

}  // namespace qf
