#pragma once
// Saves the clips of one camera and one trigger (motion event clips, or rolling-history segments)
// into the media library: reserve a clip item, let the native recorder write its staging file,
// then validate the finished MP4 and commit it encrypted, or discard the reservation. A save
// whose confirmation was lost is recovered when the library holds exactly the clip being saved.
// Keeps no state on disk: open reservations are the library's to reconcile after a restart.
// UI thread only; one recorder drives a store, one operation at a time per reservation.
#include "domain/media/media_asset_reservation.h"
#include "domain/media/media_library_kinds.h"
#include "domain/media/motion_event_clip.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace qf {

class LocalMediaLibrary;
class MediaLibraryFileSystem;

class LocalMediaLibraryMotionClipStore final : public MotionEventClipStore {
 public:
  static constexpr std::int64_t kMaxClipBytes = 134'217'728;
  static constexpr std::chrono::seconds kMaxClipDuration{30};

  // MotionEventClipException(storageUnavailable) "The video segment scope is invalid." for a
  // camera id the library would refuse or a trigger other than motion and continuous.
  LocalMediaLibraryMotionClipStore(LocalMediaLibrary *library, MediaLibraryFileSystem *fileSystem, QString cameraId,
                                   MediaLibraryTrigger trigger = MediaLibraryTrigger::motion);
  ~LocalMediaLibraryMotionClipStore() override;
  LocalMediaLibraryMotionClipStore(const LocalMediaLibraryMotionClipStore &) = delete;
  LocalMediaLibraryMotionClipStore &operator=(const LocalMediaLibraryMotionClipStore &) = delete;

  QCoro::Task<MotionEventClipReservationRef> reserve(QDateTime triggerTimeUtc) override;
  QCoro::Task<> verifyRecordingDestination(MotionEventClipReservationRef reservation) override;
  QCoro::Task<MediaLibraryItem> commit(std::chrono::microseconds duration,
                                       MotionEventClipReservationRef reservation) override;
  QCoro::Task<> discard(MotionEventClipReservationRef reservation) override;

  const QString &cameraId() const { return cameraId_; }
  MediaLibraryTrigger trigger() const { return trigger_; }
  // Reservations handed out and not yet committed or discarded.
  int openReservationCount() const { return static_cast<int>(bridges_.size()); }

 private:
  enum class ReservationStatus { reserved, committing, discarding };
  struct BridgeReservation {
    MediaAssetReservation asset;
    MotionEventClipReservationRef clip;
    ReservationStatus status = ReservationStatus::reserved;
  };
  using BridgeRef = std::shared_ptr<BridgeReservation>;

  BridgeRef claim(const MotionEventClipReservationRef &reservation, ReservationStatus status);
  void releaseAfterFailure(const BridgeRef &bridge);
  void forget(const BridgeRef &bridge);
  QCoro::Task<MediaLibraryItem> commitClaimed(BridgeRef bridge, std::chrono::microseconds duration,
                                              std::optional<std::chrono::milliseconds> *cutDuration);
  QCoro::Task<std::optional<MediaLibraryItem>> findCommittedClip(BridgeRef bridge,
                                                                 std::optional<std::chrono::milliseconds> duration);

  LocalMediaLibrary *library_;
  MediaLibraryFileSystem *fileSystem_;
  QString cameraId_;
  MediaLibraryTrigger trigger_;
  std::map<QString, BridgeRef> bridges_;
};

}  // namespace qf
