#pragma once
// What a live viewer's capture service needs of the place its snapshots and recordings are saved:
// a reservation per capture (a pending capture, recognised by identity), the check that a recording
// is written where the reservation says, the commit of a finished snapshot or recording, and the
// discard of a reservation. Failures are ViewerCaptureStoreException with a message shown to the
// user unchanged. UI thread only.
#include "core/coded_exception.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

enum class ViewerCaptureKind { snapshot, recording };

// Every failure of a viewer capture, of the service and of its store.
enum class ViewerCaptureFailure {
  disposed,
  snapshotBusy,
  recordingBusy,
  notRecording,
  remoteStreamUnavailable,
  videoTrackUnavailable,
  videoFrameUnavailable,
  invalidMedia,
  emptyMedia,
  permissionDenied,
  storageFull,
  storageUnavailable,
  internalContract,
  frameCaptureFailed,
  recorderStartFailed,
  recorderStopFailed,
};

const char *viewerCaptureFailureName(ViewerCaptureFailure failure);

// A store's refusal; what() is the fixed user-facing message.
class ViewerCaptureStoreException : public CodedException<ViewerCaptureFailure> {
 public:
  ViewerCaptureStoreException(ViewerCaptureFailure failure, const char *message)
      : CodedException(failure, viewerCaptureFailureName(failure), ExceptionText{message}) {}
  QString message() const { return QString::fromUtf8(what()); }
};

// Issued by reserve; the store accepts back only the very object it issued.
struct PendingViewerCapture {
  QString itemId;
  ViewerCaptureKind kind;
  QDateTime reservedAt;     // UTC
  QString destinationPath;  // absolute path of the staging file the plaintext is written to
};

using PendingViewerCapturePtr = std::shared_ptr<const PendingViewerCapture>;

struct ViewerCaptureCommitDetails {
  QDateTime completedAt;                              // UTC
  QString cameraLabel;                                // as the caller gave it
  std::optional<std::chrono::microseconds> duration;  // recordings only
  std::optional<int> width;                           // snapshots only
  std::optional<int> height;
};

// What a saved capture reports to the live view.
struct LocalViewerCapture {
  ViewerCaptureKind kind = ViewerCaptureKind::snapshot;
  std::optional<QString> cameraLabel;
  bool operator==(const LocalViewerCapture &) const = default;
};

class ViewerCaptureStore {
 public:
  virtual ~ViewerCaptureStore() = default;
  virtual QCoro::Task<PendingViewerCapturePtr> reserve(QDateTime reservedAt, QString extension, ViewerCaptureKind kind,
                                                       QString mediaType) = 0;
  virtual QCoro::Task<LocalViewerCapture> commitSnapshot(QByteArray bytes, ViewerCaptureCommitDetails details,
                                                         PendingViewerCapturePtr pending) = 0;
  virtual QCoro::Task<LocalViewerCapture> commitRecording(ViewerCaptureCommitDetails details,
                                                          PendingViewerCapturePtr pending) = 0;
  virtual QCoro::Task<> discard(PendingViewerCapturePtr pending) = 0;
};

class ViewerRecordingDestinationGuard {
 public:
  virtual ~ViewerRecordingDestinationGuard() = default;
  virtual QCoro::Task<> verifyRecordingDestination(PendingViewerCapturePtr pending) = 0;
};

}  // namespace qf
