#pragma once
// The viewer capture store over the local media library, for one camera: each capture is a library
// reservation; a snapshot's PNG is written into it, a recording is written by the recorder into its
// staging file, checked to be a finished MP4, published; both are committed as items of that camera
// with the trigger `manual` and the reservation time as capture time. Overlapping calls on one
// capture are refused, never interleaved: the claim happens before the first wait. Every library
// failure becomes a ViewerCaptureStoreException with its user message. Nothing is persisted here.
// UI thread only.
#include "domain/media/media_asset_reservation.h"
#include "storage/viewer_capture/viewer_capture_store.h"

#include <map>

namespace qf {

class LocalMediaLibrary;
class MediaLibraryFileSystem;

class LocalMediaLibraryViewerCaptureStore final : public ViewerCaptureStore, public ViewerRecordingDestinationGuard {
 public:
  static constexpr int kMaxLabelCodePoints = 80;
  static constexpr std::chrono::seconds kCompletionTolerance{5};
  static constexpr std::chrono::microseconds kMaxClipDuration{86'400'000'000};

  // `cameraId` is the pair id of a paired camera or the control-plane id of a Space camera; an
  // invalid one throws ViewerCaptureStoreException(storageUnavailable).
  LocalMediaLibraryViewerCaptureStore(QString cameraId, MediaLibraryFileSystem *fileSystem, LocalMediaLibrary *library);

  QCoro::Task<PendingViewerCapturePtr> reserve(QDateTime reservedAt, QString extension, ViewerCaptureKind kind,
                                               QString mediaType) override;
  QCoro::Task<> verifyRecordingDestination(PendingViewerCapturePtr pending) override;
  QCoro::Task<LocalViewerCapture> commitSnapshot(QByteArray bytes, ViewerCaptureCommitDetails details,
                                                 PendingViewerCapturePtr pending) override;
  QCoro::Task<LocalViewerCapture> commitRecording(ViewerCaptureCommitDetails details,
                                                  PendingViewerCapturePtr pending) override;
  QCoro::Task<> discard(PendingViewerCapturePtr pending) override;

  // Open reservations (for tests of the release paths).
  int reservationCount() const { return static_cast<int>(reservations_.size()); }

 private:
  enum class Status { reserved, committing, discarding };
  struct Bridge {
    MediaAssetReservation reservation;
    PendingViewerCapturePtr pending;
    Status status;
  };

  Bridge &claim(const PendingViewerCapturePtr &pending, std::optional<ViewerCaptureKind> expected);
  // Back to `reserved` when the entry still belongs to this capture, so the caller can discard it.
  void unclaim(const PendingViewerCapturePtr &pending);

  QString cameraId_;
  MediaLibraryFileSystem *fileSystem_;
  LocalMediaLibrary *library_;
  std::map<QString, Bridge> reservations_;
};

// The label kept with a saved capture: unsafe code points become spaces, whitespace runs one space,
// trimmed, at most 80 code points; none when nothing is left.
std::optional<QString> sanitizeCaptureLabel(const QString &text);

}  // namespace qf
