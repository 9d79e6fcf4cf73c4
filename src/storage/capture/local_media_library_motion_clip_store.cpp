/*
 * Carries a recorded clip from a library reservation to a committed library item, keeping one
 * entry in bridges_ per open reservation. Reserving creates the entry, which pairs the library's
 * own asset reservation with the object handed back to the recorder. Commit and discard first
 * claim that entry, which blocks a second operation while they are suspended, and then either
 * forget it or return it to reserved so the caller can try again. When their work throws, both can
 * ask the library by asset id whether the clip was saved after all.
 */
#include "storage/capture/local_media_library_motion_clip_store.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/local_media_library.h"
#include "storage/mp4/mp4_container_validator.h"

#include <exception>

namespace qf {
namespace {

using Failure = MotionEventClipFailure;
using Code = MediaLibraryFailureCode;

// Used both to allocate the asset and to recognise it in findCommittedClip, so the two must stay
// the same.
const QString kClipExtension = QStringLiteral("mp4");

[[noreturn]] void throwClipFailure(Failure failure, const char *message) {
  throw MotionEventClipException(failure, QString::fromUtf8(message));
}

[[noreturn]] void throwStaleClipReservation() {
  throwClipFailure(Failure::storageUnavailable, "The motion clip reservation is missing, stale, or already in use.");
}

// What a failure means to the recorder: its own failures pass, the library's size and integrity
// failures get their clip meaning, and everything else is the step's own fallback.
MotionEventClipException mapClipStoreFailure(std::exception_ptr failure, const char *fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const MotionEventClipException &e) {
    return e;
  } catch (const MediaLibraryException &e) {
    switch (e.failureCode()) {
      case Code::assetTooLarge:
        return {Failure::outputTooLarge, QStringLiteral("The motion event clip exceeded its local size limit.")};
      case Code::assetMissing:
      case Code::assetEmpty:
      case Code::assetIntegrityFailed:
        return {Failure::invalidMedia, QStringLiteral("The motion recorder produced no valid completed media.")};
      default: break;
    }
  } catch (...) {
  }
  return {Failure::storageUnavailable, QString::fromUtf8(fallback)};
}

// A staging file's length as the commit checks it, twice: before and after the MP4 check.
void requireClipLength(const std::optional<std::int64_t> &length) {
  // A missing file and an empty one count alike as no media. The limit is inclusive: 134217728
  // bytes pass, one more is too large.
  if (!length || *length <= 0)
    throwClipFailure(Failure::invalidMedia, "The motion recorder produced no completed media.");
  if (*length > LocalMediaLibraryMotionClipStore::kMaxClipBytes) {
    throwClipFailure(Failure::outputTooLarge, "The motion event clip exceeded its local size limit.");
  }
}

}  // namespace

LocalMediaLibraryMotionClipStore::LocalMediaLibraryMotionClipStore(LocalMediaLibrary *library,
                                                                   MediaLibraryFileSystem *fileSystem, QString cameraId,
                                                                   MediaLibraryTrigger trigger)
    : library_(library), fileSystem_(fileSystem), cameraId_(std::move(cameraId)), trigger_(trigger) {
  // Null collaborators are refused here too, so the methods use both pointers without checking
  // them.
  if (library_ == nullptr || fileSystem_ == nullptr || !MediaLibraryConstraints::isValidCameraId(cameraId_) ||
      (trigger_ != MediaLibraryTrigger::motion && trigger_ != MediaLibraryTrigger::continuous)) {
    throwClipFailure(Failure::storageUnavailable, "The video segment scope is invalid.");
  }
}

LocalMediaLibraryMotionClipStore::~LocalMediaLibraryMotionClipStore() = default;

QCoro::Task<MotionEventClipReservationRef> LocalMediaLibraryMotionClipStore::reserve(QDateTime triggerTimeUtc) {
  // The epoch itself and earlier times are refused along with invalid and non-UTC ones.
  if (!triggerTimeUtc.isValid() || triggerTimeUtc.timeSpec() != Qt::UTC || triggerTimeUtc.toMSecsSinceEpoch() <= 0) {
    throwClipFailure(Failure::invalidTrigger, "A motion clip requires a valid UTC trigger time.");
  }
  // QDateTime holds whole milliseconds already; a fresh value drops any offset detail.
  const QDateTime occurredAtUtc = QDateTime::fromMSecsSinceEpoch(triggerTimeUtc.toMSecsSinceEpoch(), Qt::UTC);
  // Both live outside the try because a coroutine may not co_await inside a catch block: the
  // handler only stores the error, and the cleanup runs after it.
  std::optional<MediaAssetReservation> asset;
  std::exception_ptr failure;
  try {
    auto allocating = library_->allocateAsset(kClipExtension, MediaLibraryKind::clip);
    asset = co_await allocating;
    const QString recordingPath = fileSystem_->absolutePathFor(asset->stagingRelativePath());
    auto clip = std::make_shared<const MotionEventClipReservation>(asset->id(), occurredAtUtc, recordingPath);
    auto bridge = std::make_shared<BridgeReservation>(BridgeReservation{*asset, clip, ReservationStatus::reserved});
    // Registered last, so a failure in any earlier step leaves no entry behind.
    bridges_[asset->id()] = bridge;
    co_return clip;
  } catch (...) {
    failure = std::current_exception();
  }
  // Empty when the allocation itself failed, in which case there is nothing to give back.
  if (asset) {
    try {
      auto discarding = library_->discardReservation(*asset);
      co_await discarding;
    } catch (...) {
      // The library reconciles a reservation it still holds; the reserve failure is what matters.
    }
  }
  throw mapClipStoreFailure(failure, "The private motion clip destination is unavailable.");
}

// Checks without claiming: the status stays reserved, so a commit or discard can still follow.
QCoro::Task<> LocalMediaLibraryMotionClipStore::verifyRecordingDestination(MotionEventClipReservationRef reservation) {
  try {
    const auto found = reservation ? bridges_.find(reservation->id()) : bridges_.end();
    // Compares the pointer, not just the id, so only the very object that reserve returned is
    // accepted. The end check must come first because the other tests dereference the entry. The
    // staging path is resolved afresh and must still be the one the recorder was given.
    if (found == bridges_.end() || found->second->clip != reservation ||
        found->second->status != ReservationStatus::reserved ||
        fileSystem_->absolutePathFor(found->second->asset.stagingRelativePath()) != reservation->recordingPath()) {
      throwStaleClipReservation();
    }
  } catch (...) {
    throw mapClipStoreFailure(std::current_exception(), "The private motion clip destination could not be verified.");
  }
  co_return;
}

// Tests and changes the status with no suspension in between, so of two overlapping operations on
// one reservation the second finds it no longer reserved and throws. A null reservation is treated
// like an unknown one.
LocalMediaLibraryMotionClipStore::BridgeRef LocalMediaLibraryMotionClipStore::claim(
    const MotionEventClipReservationRef &reservation, ReservationStatus status) {
  const auto found = reservation ? bridges_.find(reservation->id()) : bridges_.end();
  if (found == bridges_.end() || found->second->clip != reservation ||
      found->second->status != ReservationStatus::reserved) {
    throwStaleClipReservation();
  }
  found->second->status = status;
  return found->second;
}

// Makes the reservation claimable again after a failed commit or discard. An entry that is gone or
// belongs to another bridge is left alone.
void LocalMediaLibraryMotionClipStore::releaseAfterFailure(const BridgeRef &bridge) {
  const auto found = bridges_.find(bridge->asset.id());
  if (found != bridges_.end() && found->second == bridge) bridge->status = ReservationStatus::reserved;
}

void LocalMediaLibraryMotionClipStore::forget(const BridgeRef &bridge) {
  const auto found = bridges_.find(bridge->asset.id());
  if (found != bridges_.end() && found->second == bridge) bridges_.erase(found);
}

// The claim sits outside the try: a stale reservation throws at once, without a recovery lookup
// and without releasing a claim that another operation holds.
QCoro::Task<MediaLibraryItem> LocalMediaLibraryMotionClipStore::commit(std::chrono::microseconds duration,
                                                                       MotionEventClipReservationRef reservation) {
  const BridgeRef bridge = claim(reservation, ReservationStatus::committing);
  // Filled in by commitClaimed through the pointer once the duration is accepted. Still empty
  // after a failure, it tells findCommittedClip that the library was never reached.
  std::optional<std::chrono::milliseconds> cut;
  std::exception_ptr failure;
  try {
    auto committing = commitClaimed(bridge, duration, &cut);
    MediaLibraryItem item = co_await committing;
    forget(bridge);
    co_return item;
  } catch (...) {
    failure = std::current_exception();
  }
  // An exception does not prove that nothing was saved, since the library may have stored the item
  // before the error came back. Finding the clip turns the failure into a normal result.
  auto recovering = findCommittedClip(bridge, cut);
  const std::optional<MediaLibraryItem> recovered = co_await recovering;
  if (recovered) {
    forget(bridge);
    co_return *recovered;
  }
  releaseAfterFailure(bridge);
  throw mapClipStoreFailure(
      failure, "The completed motion clip save could not be confirmed. Check Events before another attempt.");
}

QCoro::Task<MediaLibraryItem> LocalMediaLibraryMotionClipStore::commitClaimed(
    BridgeRef bridge, std::chrono::microseconds duration, std::optional<std::chrono::milliseconds> *cutDuration) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // The last test catches durations that are positive but truncate to zero: 999 microseconds
  // become 0 ms and are refused, while 1000 become 1 ms. Exactly 30 seconds is still allowed.
  if (duration <= std::chrono::microseconds::zero() || duration > kMaxClipDuration ||
      duration_cast<milliseconds>(duration) < milliseconds(1)) {
    throwClipFailure(Failure::invalidMedia, "The motion clip duration is invalid.");
  }
  // Truncates to whole milliseconds, so 1999 microseconds are saved as 1 ms. The caller's copy is
  // set before any file work because the recovery lookup compares against this value, not the
  // original duration.
  const milliseconds cut = duration_cast<milliseconds>(duration);
  *cutDuration = cut;
  const QString recordingPath = bridge->clip->recordingPath();
  const QString staging = bridge->asset.stagingRelativePath();
  if (fileSystem_->absolutePathFor(staging) != recordingPath) throwStaleClipReservation();

  // Measured before validation, so an empty or oversized file is refused without being parsed, and
  // there is a length to compare with afterwards.
  auto measuring = fileSystem_->fileLength(staging);
  const std::optional<std::int64_t> firstLength = co_await measuring;
  requireClipLength(firstLength);
  try {
    auto validating = Mp4ContainerValidator::validateFile(recordingPath);
    co_await validating;
  } catch (const InvalidMp4ContainerException &) {
    // Bad content and an unreadable file are kept apart, as invalid media and as unavailable
    // storage. Other exceptions pass on to commit, which maps them.
    throwClipFailure(Failure::invalidMedia, "The motion recorder did not finalize a valid MP4 file.");
  } catch (const Mp4ContainerReadException &) {
    throwClipFailure(Failure::storageUnavailable, "The finalized motion clip could not be read.");
  }
  auto remeasuring = fileSystem_->fileLength(staging);
  const std::optional<std::int64_t> secondLength = co_await remeasuring;
  requireClipLength(secondLength);
  // A recorder still writing would change the length, and the validation result would then not
  // describe the file being published.
  if (*secondLength != *firstLength)
    throwClipFailure(Failure::invalidMedia, "The motion clip changed during validation.");

  // Publishing must finish before the item is committed, and both calls take the same asset
  // reservation.
  auto publishing = library_->publishStagedAsset(bridge->asset);
  co_await publishing;
  auto committing =
      library_->commitCompletedAsset(cameraId_, bridge->clip->occurredAtUtc(), bridge->asset, trigger_, cut);
  MediaLibraryItem item = co_await committing;
  co_return item;
}

// Returns nothing when the lookup itself fails, so commit then reports the original error rather
// than this one.
QCoro::Task<std::optional<MediaLibraryItem>> LocalMediaLibraryMotionClipStore::findCommittedClip(
    BridgeRef bridge, std::optional<std::chrono::milliseconds> duration) {
  // Without a valid duration nothing was handed to the library, so nothing can have been committed.
  if (!duration) co_return std::nullopt;
  std::optional<MediaLibraryItem> found;
  try {
    auto finding = library_->findById(bridge->asset.id());
    found = co_await finding;
  } catch (...) {
    co_return std::nullopt;
  }
  // An id match alone is not enough; each property handed over at commit must agree too. The
  // duration is compared after truncation: a 1500 microsecond clip was saved as 1 ms, so the
  // stored value must equal 1000 microseconds.
  const bool matches = found && found->kind() == MediaLibraryKind::clip && found->kind() == bridge->asset.kind() &&
                       found->trigger() == trigger_ && found->cameraId() == cameraId_ &&
                       found->capturedAtUtc() == bridge->clip->occurredAtUtc() &&
                       found->originalExtension() == kClipExtension &&
                       found->mimeType() == QStringLiteral("video/mp4") && found->duration() &&
                       *found->duration() == std::chrono::microseconds(*duration);
  if (!matches) co_return std::nullopt;
  co_return found;
}

// Succeeds when the library drops the reservation, and also when it turns out to hold a finished
// item under that id.
QCoro::Task<> LocalMediaLibraryMotionClipStore::discard(MotionEventClipReservationRef reservation) {
  const BridgeRef bridge = claim(reservation, ReservationStatus::discarding);
  std::exception_ptr failure;
  try {
    auto discarding = library_->discardReservation(bridge->asset);
    co_await discarding;
    forget(bridge);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Here the item's existence is enough, without comparing its properties: a committed clip leaves
  // no unfinished one to remove.
  bool committed = false;
  try {
    auto finding = library_->findById(bridge->asset.id());
    committed = (co_await finding).has_value();
  } catch (...) {
    // An unanswered lookup counts as not committed, which keeps the entry so that discard can be
    // called again.
    committed = false;
  }
  if (committed) {
    forget(bridge);
    co_return;
  }
  releaseAfterFailure(bridge);
  throw mapClipStoreFailure(failure, "The unfinished private motion clip could not be removed.");
}

}  // namespace qf
