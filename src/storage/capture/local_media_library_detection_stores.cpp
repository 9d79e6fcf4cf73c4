/*
 * Stores detection frames in the media library under one fixed camera per store. The event store
 * unpacks an event and hands it to its snapshot store, which does all the work: it validates the
 * input, reserves an id, writes the bytes and commits. After an error it uses the reserved id to
 * find out whether the commit took effect, and only otherwise discards the reservation. Neither
 * store owns the library, so the library must outlive both them and any save still running.
 */
#include "storage/capture/local_media_library_detection_stores.h"

#include "domain/media/media_asset_reservation.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "security/crypto/sha256.h"
#include "storage/library/local_media_library.h"

#include <exception>
#include <optional>

namespace qf {
namespace {

bool isDetectionTrigger(MediaLibraryTrigger trigger) {
  return trigger == MediaLibraryTrigger::motion || trigger == MediaLibraryTrigger::sound;
}

}  // namespace

LocalMediaLibraryDetectionSnapshotStore::LocalMediaLibraryDetectionSnapshotStore(LocalMediaLibrary *library,
                                                                                 QString cameraId)
    : library_(library), cameraId_(std::move(cameraId)) {
  // Checked once here, so save can use the pointer and the camera id without testing them again.
  if (library_ == nullptr || !MediaLibraryConstraints::isValidCameraId(cameraId_)) {
    throwMediaLibraryFailure(MediaLibraryFailureCode::invalidInput);
  }
}

QCoro::Task<MediaLibraryItem> LocalMediaLibraryDetectionSnapshotStore::save(QByteArray encodedFrame,
                                                                            MotionEncodedImageFormat format,
                                                                            QDateTime time,
                                                                            MediaLibraryTrigger trigger) {
  if (!isDetectionTrigger(trigger)) throwMediaLibraryFailure(MediaLibraryFailureCode::invalidInput);
  if (!time.isValid()) throwMediaLibraryFailure(MediaLibraryFailureCode::invalidInput);
  // The value is cut to milliseconds before the commit, and the same value is compared after a
  // failure.
  const QDateTime capturedAtUtc = QDateTime::fromMSecsSinceEpoch(time.toMSecsSinceEpoch(), Qt::UTC);
  if (encodedFrame.isEmpty()) throwMediaLibraryFailure(MediaLibraryFailureCode::invalidInput);
  // Any format other than JPEG is filed as "png"; the bytes themselves are not inspected.
  const QString extension = format == MotionEncodedImageFormat::jpeg ? QStringLiteral("jpg") : QStringLiteral("png");

  auto allocating = library_->allocateAsset(extension, MediaLibraryKind::snapshot);
  // Awaited outside the try block, since a failed allocation leaves no reservation to look up or
  // discard.
  const MediaAssetReservation reservation = co_await allocating;
  std::exception_ptr failure;
  try {
    auto writing = library_->writeSnapshotBytesAtomically(reservation, encodedFrame);
    co_await writing;
    auto committing = library_->commitCompletedAsset(cameraId_, capturedAtUtc, reservation, trigger);
    MediaLibraryItem item = co_await committing;
    co_return item;
  } catch (...) {
    // A handler cannot contain co_await, so the exception is kept and the recovery runs after the
    // block.
    failure = std::current_exception();
  }

  // The confirmation may be what was lost: a snapshot with exactly these bytes is the save.
  std::optional<MediaLibraryItem> found;
  try {
    auto finding = library_->findById(reservation.id());
    found = co_await finding;
    // The id alone is not enough: every field this save would have set must agree, including the
    // digest of the frame and the absence of a duration. On one difference the result is cleared,
    // and the original failure is raised after the discard attempt.
    if (found && !(found->kind() == MediaLibraryKind::snapshot && found->trigger() == trigger &&
                   found->cameraId() == cameraId_ && found->capturedAtUtc() == capturedAtUtc &&
                   found->originalExtension() == extension &&
                   found->mimeType() == MediaLibraryConstraints::mimeTypeFor(MediaLibraryKind::snapshot, extension) &&
                   found->byteLength() == encodedFrame.size() &&
                   found->sha256Digest() == QString::fromLatin1(sha256(encodedFrame).toHex()) && !found->duration())) {
      found.reset();
    }
  } catch (...) {
    // A lookup that fails proves nothing, so it is treated as not found.
    found.reset();
  }
  if (found) co_return *found;
  try {
    auto discarding = library_->discardReservation(reservation);
    co_await discarding;
  } catch (...) {
    // The save's own failure is what the caller needs; the library reconciles the rest.
  }
  std::rethrow_exception(failure);
}

LocalMediaLibraryDetectionEventStore::LocalMediaLibraryDetectionEventStore(QString cameraId, LocalMediaLibrary *library,
                                                                           MediaLibraryTrigger trigger)
    : trigger_(trigger), snapshots_(library, std::move(cameraId)) {
  if (!isDetectionTrigger(trigger_)) throwMediaLibraryFailure(MediaLibraryFailureCode::invalidInput);
}

// The event is taken by value, so its frame stays alive in this coroutine while the save is
// suspended. The trigger comes from the store, not from the event.
QCoro::Task<MediaLibraryItem> LocalMediaLibraryDetectionEventStore::save(DetectionEvidenceEvent event) {
  auto saving = snapshots_.save(event.readOnlyEvidenceFrame, event.evidenceFormat, event.occurredAt, trigger_);
  MediaLibraryItem item = co_await saving;
  co_return item;
}

}  // namespace qf
