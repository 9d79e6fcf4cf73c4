#pragma once
// An item id reserved for one capture, with the plaintext, staging and encrypted paths derived
// from it. Immutable; construction validates (MediaLibraryException(invalidInput)).
#include "domain/media/media_library_kinds.h"

#include <QString>

namespace qf {

class MediaAssetReservation {
 public:
  MediaAssetReservation(QString id, MediaLibraryKind kind, QString extension, QString relativePath);

  const QString &id() const { return id_; }
  MediaLibraryKind kind() const { return kind_; }
  const QString &extension() const { return extension_; }
  const QString &relativePath() const { return relativePath_; }  // "media/<id>.<ext>"

  QString fileName() const;                      // <id>.<ext>
  QString encryptedFileName() const;             // <id>.qfm
  QString stagingRelativePath() const;           // staging/<id>.<ext>.part
  QString encryptedRelativePath() const;         // media/<id>.qfm
  QString encryptedStagingRelativePath() const;  // staging/<id>.qfm.part

  bool operator==(const MediaAssetReservation &other) const = default;
  QString toString() const;

 private:
  QString id_;
  MediaLibraryKind kind_;
  QString extension_;
  QString relativePath_;
};

}  // namespace qf
