/*
 * Ties a reserved id to the paths a capture moves through. The constructor refuses a relative path
 * other than the one it derives itself, and the remaining names are computed on demand from id and
 * extension, so they cannot drift apart.
 */
#include "domain/media/media_asset_reservation.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"

namespace qf {

MediaAssetReservation::MediaAssetReservation(QString id, MediaLibraryKind kind, QString extension, QString relativePath)
    : id_(std::move(id)), kind_(kind), extension_(std::move(extension)), relativePath_(std::move(relativePath)) {
  // The id and extension are checked before the path is compared, so a path that matches is built
  // from vetted parts with no separators in them. fileName() may be called here because the
  // members it reads are already initialised.
  if (!MediaLibraryConstraints::isValidId(id_) || !MediaLibraryConstraints::isSupportedExtension(kind_, extension_) ||
      relativePath_ != QStringLiteral("media/") + fileName()) {
    throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
  }
}

QString MediaAssetReservation::fileName() const { return id_ + QLatin1Char('.') + extension_; }
QString MediaAssetReservation::encryptedFileName() const { return id_ + QStringLiteral(".qfm"); }
QString MediaAssetReservation::stagingRelativePath() const {
  return QStringLiteral("staging/") + fileName() + QStringLiteral(".part");
}
QString MediaAssetReservation::encryptedRelativePath() const { return QStringLiteral("media/") + encryptedFileName(); }
QString MediaAssetReservation::encryptedStagingRelativePath() const {
  return QStringLiteral("staging/") + encryptedFileName() + QStringLiteral(".part");
}

// The id and paths are left out so that printing a reservation does not reveal them.
QString MediaAssetReservation::toString() const {
  return QStringLiteral("MediaAssetReservation(kind: ") + mediaLibraryKindName(kind_) +
         QStringLiteral(", fields: [REDACTED])");
}

}  // namespace qf
