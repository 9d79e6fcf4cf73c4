#pragma once
// What a live view's capture service works with: its failures (each with the message shown to the
// user unchanged), its published state, and the ports through which it reaches the engine (a frame of
// the remote video, a native recording of it) and a timer for the recording's deadline. UI thread
// only.
#include "core/coded_exception.h"
#include "core/async/shared_operation.h"
#include "storage/viewer_capture/viewer_capture_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qf {

class RTCVideoRenderer;

enum class ViewerRecordingPhase { idle, starting, recording, stopping, cancelling };

// A capture refusal or failure; what() is the fixed user-facing message.
class ViewerCaptureException : public CodedException<ViewerCaptureFailure> {
 public:
  ViewerCaptureException(ViewerCaptureFailure failure, const QString &message)
      : CodedException(failure, viewerCaptureFailureName(failure), ExceptionText{message.toStdString()}) {}
  QString message() const { return QString::fromUtf8(what()); }
  bool operator==(const ViewerCaptureException &other) const {
    return failure() == other.failure() && std::string_view(what()) == std::string_view(other.what());
  }
};

// The native recorder released itself without a clip: the stop is final and must not be retried.
class ViewerRecordingTerminalStopException : public ViewerCaptureException {
 public:
  using ViewerCaptureException::ViewerCaptureException;
};

class ViewerRecordingHandle;

// The native start failed and left the recorder needing cleanup, done through `handle`.
class ViewerRecordingStartCleanupException : public ViewerCaptureException {
 public:
  ViewerRecordingStartCleanupException(ViewerCaptureFailure failure, const QString &message,
                                       std::shared_ptr<ViewerRecordingHandle> handle)
      : ViewerCaptureException(failure, message), handle_(std::move(handle)) {}
  const std::shared_ptr<ViewerRecordingHandle> &handle() const { return handle_; }

 private:
  std::shared_ptr<ViewerRecordingHandle> handle_;
};

// One native recording. stop() completes once the recorder has stopped or its start was cancelled;
// it fails with ViewerRecordingTerminalStopException (final) or a ViewerCaptureException that a later
// stop may retry.
class ViewerRecordingHandle {
 public:
  virtual ~ViewerRecordingHandle() = default;
  virtual QCoro::Task<> stop() = 0;
};

struct ViewerRecordingStartAttempt {
  std::shared_ptr<ViewerRecordingHandle> handle;
  SharedOperation<> started;  // settles when the native recording runs, or fails
};

class ViewerMediaCaptureAdapter {
 public:
  virtual ~ViewerMediaCaptureAdapter() = default;
  // Synchronous; may throw ViewerCaptureException.
  virtual ViewerRecordingStartAttempt beginRecording(RTCVideoRenderer *renderer, const QString &destinationPath) = 0;
  // The PNG bytes of one frame of the renderer's remote video.
  virtual QCoro::Task<QByteArray> captureVideoFrame(RTCVideoRenderer *renderer) = 0;
};

class ViewerCaptureDeadlineHandle {
 public:
  virtual ~ViewerCaptureDeadlineHandle() = default;
  virtual void cancel() = 0;
};

using ViewerCaptureDeadlineFactory = std::function<std::unique_ptr<ViewerCaptureDeadlineHandle>(
    std::chrono::milliseconds after, std::function<void()> onFired)>;

// A one-shot Qt timer; cancel (or destruction) stops it.
ViewerCaptureDeadlineFactory timerViewerCaptureDeadlines();

struct ViewerCaptureState {
  bool snapshotInProgress = false;
  ViewerRecordingPhase recordingPhase = ViewerRecordingPhase::idle;
  std::optional<QDateTime> recordingStartedAt;
  std::optional<LocalViewerCapture> lastSavedCapture;
  std::optional<ViewerCaptureException> lastSnapshotFailure;
  std::optional<ViewerCaptureException> lastRecordingFailure;
  bool disposed = false;

  struct Change {
    std::optional<bool> snapshotInProgress{};
    std::optional<ViewerRecordingPhase> recordingPhase{};
    std::optional<QDateTime> recordingStartedAt{};
    std::optional<LocalViewerCapture> lastSavedCapture{};
    std::optional<ViewerCaptureException> lastSnapshotFailure{};
    std::optional<ViewerCaptureException> lastRecordingFailure{};
    std::optional<bool> disposed{};
    // Each wins over a value given for its field.
    bool clearRecordingStartedAt = false;
    bool clearLastSavedCapture = false;
    bool clearLastSnapshotFailure = false;
    bool clearLastRecordingFailure = false;
  };
  ViewerCaptureState copyWith(const Change &change) const;

  // The recording failure's message, then the snapshot failure's when it differs, joined by a space.
  std::optional<QString> combinedFailureMessage() const;
};

}  // namespace qf
