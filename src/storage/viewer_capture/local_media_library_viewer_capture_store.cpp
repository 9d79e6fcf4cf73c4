/*
 * Takes viewer snapshots and recordings from a reservation to a finished library item. reserve
 * allocates a library asset and files it in reservations_ under its id. A commit or discard then
 * claims that entry, works through the library, and erases it on success or returns it to reserved
 * on failure. The claim is made before the operation first awaits, which keeps two operations off
 * the same reservation.
 */
#include "storage/viewer_capture/local_media_library_viewer_capture_store.h"

#include "core/safe_display_text.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/local_media_library.h"
#include "storage/mp4/mp4_container_validator.h"

#include <QRegularExpression>

#include <exception>

namespace qf {

namespace {

using Failure = ViewerCaptureFailure;

const char *const kInvalidCameraId = "The paired camera identifier is invalid.";
const char *const kInvalidReservation = "The capture reservation is not valid for this media type.";
// Used alike for an unknown, replaced, busy or wrong-kind reservation, so the caller cannot tell
// these apart.
const char *const kStaleReservation = "The capture reservation is missing, stale, or already in use.";
const char *const kStaleDestination = "The recording destination is missing, stale, or already in use.";
const char *const kUnverifiedDestination = "The recording destination could not be verified.";
const char *const kInvalidCompletion = "The capture completion metadata is invalid.";
const char *const kDurationOutsideWindow = "The recording duration does not match its bounded capture window.";
const char *const kUnboundedDuration = "A completed recording must have a positive bounded duration.";
const char *const kSubMillisecondDuration = "A completed recording must be at least one millisecond long.";
const char *const kUnfinishedMp4 = "The recorder did not finalize a valid MP4 file.";
const char *const kEmptySnapshot = "The snapshot frame was empty and was not saved.";

[[noreturn]] void refuseViewerCapture(Failure failure, const char *message) {
  throw ViewerCaptureStoreException(failure, message);
}

MediaLibraryKind libraryKindOf(ViewerCaptureKind kind) {
  return kind == ViewerCaptureKind::recording ? MediaLibraryKind::clip : MediaLibraryKind::snapshot;
}

ViewerCaptureStoreException mappedLibraryFailure(const MediaLibraryException &error) {
  switch (error.failureCode()) {
    case MediaLibraryFailureCode::assetMissing:
    case MediaLibraryFailureCode::assetEmpty:
      return {Failure::emptyMedia, "The recorder produced no local media file."};
    case MediaLibraryFailureCode::assetTooLarge:
    case MediaLibraryFailureCode::capacityExceeded:
      return {Failure::storageFull, "The local media library cannot accept this capture."};
    case MediaLibraryFailureCode::manifestCorrupt:
      return {Failure::storageUnavailable, "The local media manifest is unavailable."};
    // Takes every code not listed above, including ones added later. The text leaves the outcome
    // open, so the user is sent to look before repeating the capture.
    default:
      return {Failure::storageUnavailable,
              "The local media library operation could not be confirmed. Check Events before trying again."};
  }
}

// A store refusal and any error that is not the library's pass unchanged.
[[noreturn]] void throwMappedViewerCaptureFailure(const std::exception_ptr &failure) {
  // Rethrowing inside the try lets the type of the stored exception choose the path: only a
  // MediaLibraryException is caught and replaced, and anything else leaves straight from the
  // rethrow. failure must not be null.
  try {
    std::rethrow_exception(failure);
  } catch (const MediaLibraryException &error) {
    throw mappedLibraryFailure(error);
  }
}

// The time specification itself must be UTC; a local time is refused even where its offset happens
// to be zero.
bool isUtc(const QDateTime &time) { return time.isValid() && time.timeSpec() == Qt::UTC; }

// The checks of the completion data the service hands in.
void checkViewerCaptureCompletion(const PendingViewerCapture &pending, const ViewerCaptureCommitDetails &details,
                                  bool recording) {
  // A snapshot has no length, so a duration supplied with one is refused rather than ignored.
  if (!isUtc(details.completedAt) || (!recording && details.duration)) {
    refuseViewerCapture(Failure::invalidMedia, kInvalidCompletion);
  }
  const qint64 reservedMs = pending.reservedAt.toMSecsSinceEpoch();
  const qint64 completedMs = details.completedAt.toMSecsSinceEpoch();
  // Completion may precede the reservation by up to the tolerance, which absorbs small clock
  // steps; beyond that the pair of times is refused.
  if (reservedMs - completedMs > LocalMediaLibraryViewerCaptureStore::kCompletionTolerance.count() * 1000) {
    refuseViewerCapture(Failure::invalidMedia, kInvalidCompletion);
  }
  if (recording && details.duration) {
    // A completion slightly before the reservation would give a negative window, so it is raised
    // to 0 and the duration may then be at most the tolerance. Reserved at 10000 ms and completed
    // at 15000 ms, the window is 5 s plus the tolerance.
    const std::chrono::microseconds window = std::chrono::milliseconds(std::max<qint64>(completedMs - reservedMs, 0));
    if (window + LocalMediaLibraryViewerCaptureStore::kCompletionTolerance < *details.duration) {
      refuseViewerCapture(Failure::invalidMedia, kDurationOutsideWindow);
    }
  }
}

// A missing duration passes checkViewerCaptureCompletion and is refused here, so a recording
// cannot be committed without one.
std::chrono::milliseconds normalizedClipDuration(const std::optional<std::chrono::microseconds> &duration) {
  if (!duration || duration->count() <= 0 || *duration > LocalMediaLibraryViewerCaptureStore::kMaxClipDuration) {
    refuseViewerCapture(Failure::invalidMedia, kUnboundedDuration);
  }
  // The cast drops the fraction: 1999 microseconds become 1 ms, and 999 become 0, which is why
  // zero needs its own refusal after the positive check above.
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(*duration);
  if (whole.count() == 0) refuseViewerCapture(Failure::invalidMedia, kSubMillisecondDuration);
  return whole;
}

// QDateTime keeps whole milliseconds, so the reservation time already is its capture time.
QDateTime captureTimeOf(const PendingViewerCapture &pending) {
  return QDateTime::fromMSecsSinceEpoch(pending.reservedAt.toMSecsSinceEpoch(), Qt::UTC);
}

LocalViewerCapture localCaptureOf(const MediaLibraryItem &item, const ViewerCaptureCommitDetails &details) {
  // The reverse of libraryKindOf; any library kind other than snapshot is reported as a recording.
  return {item.kind() == MediaLibraryKind::snapshot ? ViewerCaptureKind::snapshot : ViewerCaptureKind::recording,
          sanitizeCaptureLabel(details.cameraLabel)};
}

}  // namespace

const char *viewerCaptureFailureName(ViewerCaptureFailure failure) {
  switch (failure) {
    case Failure::disposed: return "disposed";
    case Failure::snapshotBusy: return "snapshotBusy";
    case Failure::recordingBusy: return "recordingBusy";
    case Failure::notRecording: return "notRecording";
    case Failure::remoteStreamUnavailable: return "remoteStreamUnavailable";
    case Failure::videoTrackUnavailable: return "videoTrackUnavailable";
    case Failure::videoFrameUnavailable: return "videoFrameUnavailable";
    case Failure::invalidMedia: return "invalidMedia";
    case Failure::emptyMedia: return "emptyMedia";
    case Failure::permissionDenied: return "permissionDenied";
    case Failure::storageFull: return "storageFull";
    case Failure::storageUnavailable: return "storageUnavailable";
    case Failure::internalContract: return "internalContract";
    case Failure::frameCaptureFailed: return "frameCaptureFailed";
    case Failure::recorderStartFailed: return "recorderStartFailed";
    case Failure::recorderStopFailed: return "recorderStopFailed";
  }
  // Reached only by a value that matches no enumerator. The switch has no default label, so
  // compilers can warn when a new enumerator lacks its name.
  return "unknown";
}

// Makes a label fit for display, or gives nothing when no visible text remains. Unsafe code points
// become spaces before runs are collapsed, so a word, an unsafe character, a space and another
// word end up with one space between the words.
std::optional<QString> sanitizeCaptureLabel(const QString &text) {
  static const QRegularExpression whitespace(QStringLiteral("\\s+"));
  // Working in code points keeps a surrogate pair together, both for the safety test and for the
  // length limit, where a character outside the basic plane counts as one.
  QList<uint> points = text.toUcs4();
  for (uint &point : points) {
    if (isUnsafeDisplayCodePoint(static_cast<char32_t>(point))) point = U' ';
  }
  QString cleaned = QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), points.size());
  cleaned = cleaned.replace(whitespace, QStringLiteral(" ")).trimmed();
  if (cleaned.isEmpty()) return std::nullopt;
  const QList<uint> kept = cleaned.toUcs4();
  if (kept.size() <= LocalMediaLibraryViewerCaptureStore::kMaxLabelCodePoints) return cleaned;
  // The cut can fall just after a space between words, so trailing spaces are taken off again
  // below; the result may be shorter than the limit.
  QString cut = QString::fromUcs4(reinterpret_cast<const char32_t *>(kept.constData()),
                                  LocalMediaLibraryViewerCaptureStore::kMaxLabelCodePoints);
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  if (cut.isEmpty()) return std::nullopt;
  return cut;
}

// Later operations dereference both pointers without a check, so they must be non-null and stay
// alive while any task of this store runs.
LocalMediaLibraryViewerCaptureStore::LocalMediaLibraryViewerCaptureStore(QString cameraId,
                                                                         MediaLibraryFileSystem *fileSystem,
                                                                         LocalMediaLibrary *library)
    : cameraId_(std::move(cameraId)), fileSystem_(fileSystem), library_(library) {
  // Tests the member because the parameter has already been moved from.
  if (!MediaLibraryConstraints::isValidCameraId(cameraId_)) {
    refuseViewerCapture(Failure::storageUnavailable, kInvalidCameraId);
  }
}

QCoro::Task<PendingViewerCapturePtr> LocalMediaLibraryViewerCaptureStore::reserve(QDateTime reservedAt,
                                                                                  QString extension,
                                                                                  ViewerCaptureKind kind,
                                                                                  QString mediaType) {
  const MediaLibraryKind libraryKind = libraryKindOf(kind);
  // The extension must suit the kind and the media type must be exactly the one the constraints
  // give for it. This runs before the allocation, so a refusal leaves nothing to discard.
  if (!isUtc(reservedAt) || !MediaLibraryConstraints::isSupportedExtension(libraryKind, extension) ||
      MediaLibraryConstraints::mimeTypeFor(libraryKind, extension) != mediaType) {
    refuseViewerCapture(Failure::invalidMedia, kInvalidReservation);
  }
  // Declared outside the try so that the code after it can tell whether the allocation succeeded.
  std::optional<MediaAssetReservation> reservation;
  std::exception_ptr failure;
  try {
    auto allocating = library_->allocateAsset(extension, libraryKind);
    reservation = co_await std::move(allocating);
    const QString destination = fileSystem_->absolutePathFor(reservation->stagingRelativePath());
    // Computed only so that a path the policy rejects fails here rather than at the commit.
    (void)fileSystem_->absolutePathFor(reservation->relativePath());
    // The caller and the map share this one object, and its address later serves as proof of the
    // reservation.
    auto pending = std::make_shared<const PendingViewerCapture>(
        PendingViewerCapture{reservation->id(), kind, reservedAt, destination});
    // Filed only after both paths were accepted, so a failed reserve normally leaves no entry
    // behind.
    reservations_.insert_or_assign(reservation->id(), Bridge{*reservation, pending, Status::reserved});
    co_return pending;
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after the handler because co_await is not allowed inside a catch block. It is skipped
  // when the allocation itself failed, as there is nothing to give back.
  if (reservation) {
    try {
      auto discarding = library_->discardReservation(*reservation);
      co_await std::move(discarding);
    } catch (...) {
      // The refusal below is what the caller needs; the library reconciles what is left.
    }
  }
  throwMappedViewerCaptureFailure(failure);
}

LocalMediaLibraryViewerCaptureStore::Bridge &LocalMediaLibraryViewerCaptureStore::claim(
    const PendingViewerCapturePtr &pending, std::optional<ViewerCaptureKind> expected) {
  auto it = pending ? reservations_.find(pending->itemId) : reservations_.end();
  // The pointers are compared, not the contents: a copy with equal fields is refused, and so is a
  // pointer whose entry was replaced under the same id. A null pointer ends up at end() and is
  // refused too.
  if (it == reservations_.end() || it->second.pending != pending || it->second.status != Status::reserved ||
      (expected && pending->kind != *expected)) {
    refuseViewerCapture(Failure::storageUnavailable, kStaleReservation);
  }
  // Set with no await between the test and the change, so a second commit or discard started
  // meanwhile finds the entry busy.
  it->second.status = Status::committing;
  return it->second;
}

// Makes the entry available for another try. It looks the entry up again because the map may have
// changed during the awaits, and does nothing if the entry is gone or replaced. pending must be
// non-null, which a successful claim guarantees.
void LocalMediaLibraryViewerCaptureStore::unclaim(const PendingViewerCapturePtr &pending) {
  auto it = reservations_.find(pending->itemId);
  if (it != reservations_.end() && it->second.pending == pending) it->second.status = Status::reserved;
}

// Checks without claiming: the status stays reserved, so the same reservation can still be
// committed or discarded afterwards.
QCoro::Task<> LocalMediaLibraryViewerCaptureStore::verifyRecordingDestination(PendingViewerCapturePtr pending) {
  auto it = pending ? reservations_.find(pending->itemId) : reservations_.end();
  if (it == reservations_.end() || it->second.pending != pending || pending->kind != ViewerCaptureKind::recording ||
      it->second.status != Status::reserved) {
    refuseViewerCapture(Failure::storageUnavailable, kStaleDestination);
  }
  QString destination;
  try {
    destination = fileSystem_->absolutePathFor(it->second.reservation.stagingRelativePath());
  } catch (...) {
    throwMappedViewerCaptureFailure(std::current_exception());
  }
  // The path is worked out anew and compared with the one handed out by reserve, so a recorder is
  // not started on a destination that now resolves differently.
  if (destination != pending->destinationPath) refuseViewerCapture(Failure::storageUnavailable, kUnverifiedDestination);
  co_return;
}

QCoro::Task<LocalViewerCapture> LocalMediaLibraryViewerCaptureStore::commitSnapshot(QByteArray bytes,
                                                                                    ViewerCaptureCommitDetails details,
                                                                                    PendingViewerCapturePtr pending) {
  // The claim stands outside the try: if it is refused, unclaim must not run, or it would free an
  // entry that another operation holds. The reservation is copied so that no reference into the
  // map is kept across an await.
  const MediaAssetReservation reservation = claim(pending, ViewerCaptureKind::snapshot).reservation;
  std::exception_ptr failure;
  try {
    checkViewerCaptureCompletion(*pending, details, false);
    if (bytes.isEmpty()) refuseViewerCapture(Failure::emptyMedia, kEmptySnapshot);
    // The bytes are in place before the commit makes an item of them. The capture time is that of
    // the reservation, not details.completedAt, which serves only the checks.
    auto writing = library_->writeSnapshotBytesAtomically(reservation, bytes);
    co_await std::move(writing);
    auto committing =
        library_->commitCompletedAsset(cameraId_, captureTimeOf(*pending), reservation, MediaLibraryTrigger::manual);
    const MediaLibraryItem item = co_await std::move(committing);
    // Erased only once the library has returned the item, so any earlier failure still finds the
    // entry and can offer it again.
    reservations_.erase(pending->itemId);
    co_return localCaptureOf(item, details);
  } catch (...) {
    failure = std::current_exception();
  }
  unclaim(pending);
  throwMappedViewerCaptureFailure(failure);
}

QCoro::Task<LocalViewerCapture> LocalMediaLibraryViewerCaptureStore::commitRecording(ViewerCaptureCommitDetails details,
                                                                                     PendingViewerCapturePtr pending) {
  const MediaAssetReservation reservation = claim(pending, ViewerCaptureKind::recording).reservation;
  std::exception_ptr failure;
  try {
    checkViewerCaptureCompletion(*pending, details, true);
    // Settled before any file work, so a bad duration is refused without measuring, validating or
    // publishing the recording.
    const std::chrono::milliseconds duration = normalizedClipDuration(details.duration);
    auto measuring = fileSystem_->fileLength(reservation.stagingRelativePath());
    const std::optional<std::int64_t> length = co_await std::move(measuring);
    // A missing or empty file is left to the library, which refuses it with its own failure.
    if (length && *length > 0) {
      // Only the validator's own exception becomes invalidMedia; a read error during validation
      // goes to the outer handler and keeps its type unless it is a library failure.
      try {
        auto validating = Mp4ContainerValidator::validateFile(pending->destinationPath);
        co_await std::move(validating);
      } catch (const InvalidMp4ContainerException &) {
        refuseViewerCapture(Failure::invalidMedia, kUnfinishedMp4);
      }
    }
    // Publishing follows validation, so a recording the validator rejects stays in staging, and
    // the commit then refers to an asset already published.
    auto publishing = library_->publishStagedAsset(reservation);
    co_await std::move(publishing);
    auto committing = library_->commitCompletedAsset(cameraId_, captureTimeOf(*pending), reservation,
                                                     MediaLibraryTrigger::manual, duration);
    const MediaLibraryItem item = co_await std::move(committing);
    reservations_.erase(pending->itemId);
    co_return localCaptureOf(item, details);
  } catch (...) {
    failure = std::current_exception();
  }
  unclaim(pending);
  throwMappedViewerCaptureFailure(failure);
}

QCoro::Task<> LocalMediaLibraryViewerCaptureStore::discard(PendingViewerCapturePtr pending) {
  // No expected kind is given, so snapshots and recordings are both accepted. The reference is
  // used only before the first await.
  Bridge &bridge = claim(pending, std::nullopt);
  // claim has set committing; this records the real operation. Either status keeps further claims
  // out.
  bridge.status = Status::discarding;
  const MediaAssetReservation reservation = bridge.reservation;
  std::exception_ptr failure;
  try {
    auto discarding = library_->discardReservation(reservation);
    co_await std::move(discarding);
    reservations_.erase(pending->itemId);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // After a failed discard the entry is reserved again, so the caller can repeat the discard with
  // the same pointer.
  unclaim(pending);
  throwMappedViewerCaptureFailure(failure);
}

}  // namespace qf
