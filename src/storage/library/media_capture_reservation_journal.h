#pragma once
// The capture reservation journal ("capture-reservations.json"): reservations that a capture
// recorded before it created its file. The library only reads it: its ids count as reserved for
// the library object's whole life and are never committed, recovered or deleted by the library.
// Decoding is exact; every defect is MediaLibraryException(manifestCorrupt).
#include "domain/media/media_asset_reservation.h"

#include "core/strict_json.h"

#include <QList>
#include <QString>

#include <optional>

namespace qf {

class MediaCaptureFileIdentity {
 public:
  // Throws MediaLibraryException(invalidInput) unless every field follows its rule.
  MediaCaptureFileIdentity(QString deviceHex, QString inodeHex, QString birthSeconds, qint64 birthNanoseconds);
  Json toJson() const;
  QString toString() const { return QStringLiteral("MediaCaptureFileIdentity(fields: [REDACTED])"); }

 private:
  QString deviceHex_;
  QString inodeHex_;
  QString birthSeconds_;
  qint64 birthNanoseconds_;
};

class MediaCaptureReservationRecord {
 public:
  // A clip reservation of "mp4" with a canonical 16-byte nonce, else invalidInput.
  MediaCaptureReservationRecord(MediaAssetReservation reservation, QString reservationNonce,
                                std::optional<MediaCaptureFileIdentity> createdIdentity);
  const MediaAssetReservation &reservation() const { return reservation_; }
  const QString &reservationNonce() const { return reservationNonce_; }
  const std::optional<MediaCaptureFileIdentity> &createdIdentity() const { return createdIdentity_; }
  Json toJson() const;
  QString toString() const;

  // 22 characters of unpadded base64url that decode to exactly 16 bytes and encode back the same.
  static bool isValidNonce(const QString &nonce);

 private:
  MediaAssetReservation reservation_;
  QString reservationNonce_;
  std::optional<MediaCaptureFileIdentity> createdIdentity_;
};

class MediaCaptureReservationJournal {
 public:
  static constexpr int kMaxRecords = 1024;

  // At most 1,024 records with distinct ids and nonces, else invalidInput.
  explicit MediaCaptureReservationJournal(QList<MediaCaptureReservationRecord> reservations = {});
  const QList<MediaCaptureReservationRecord> &reservations() const { return reservations_; }
  QString toString() const;

  // Absent text: the empty journal.
  static MediaCaptureReservationJournal decode(const std::optional<QString> &text);

 private:
  QList<MediaCaptureReservationRecord> reservations_;
};

}  // namespace qf
