#pragma once
// The snapshots and recordings of one live view. At most one snapshot and one recording transition
// run at a time, each a guarded sequence of reserve, capture, check and commit; every failure becomes
// a ViewerCaptureException whose message the screen shows unchanged. A reservation whose discard
// failed blocks every new capture until dispose() cleans it up, so nothing is left behind silently.
// Each public operation does its refusal checks and in-flight bookkeeping at once and its work on a
// later turn, so two calls in one turn cannot both pass; refusals arrive as failed tasks. The owner
// awaits dispose() before destroying the service. UI thread only.
#include "media/capture_viewer/viewer_capture_ports.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace qf {

class ViewerCaptureService : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kMaxRecordingDuration{86'340};

  using WallClock = std::function<QDateTime()>;
  using Stopwatch = std::function<std::chrono::microseconds()>;  // a monotonic reading

  struct Options {
    WallClock clock;                         // default: the local clock, taken as UTC
    Stopwatch stopwatch;                     // default: the monotonic clock
    ViewerCaptureDeadlineFactory deadlines;  // default: a one-shot Qt timer
    std::chrono::milliseconds maxRecordingDuration = kMaxRecordingDuration;
  };

  // `store` and `destinationGuard` are usually one object; all three outlive the service.
  ViewerCaptureService(ViewerMediaCaptureAdapter *adapter, ViewerCaptureStore *store,
                       ViewerRecordingDestinationGuard *destinationGuard, Options options, QObject *parent = nullptr);
  ViewerCaptureService(ViewerMediaCaptureAdapter *adapter, ViewerCaptureStore *store,
                       ViewerRecordingDestinationGuard *destinationGuard)
      : ViewerCaptureService(adapter, store, destinationGuard, Options()) {}
  ~ViewerCaptureService() override;

  const ViewerCaptureState &state() const { return state_; }

  QCoro::Task<LocalViewerCapture> takeSnapshot(QString cameraLabel, RTCVideoRenderer *renderer);
  QCoro::Task<> startRecording(QString cameraLabel, RTCVideoRenderer *renderer);
  QCoro::Task<LocalViewerCapture> stopRecording();
  QCoro::Task<> dispose();

 signals:
  // Delivered synchronously on every change until the service has been disposed.
  void stateChanged();

 private:
  struct ActiveRecording;
  struct DisposeNotes;

  void emitState(const ViewerCaptureState::Change &change);
  std::optional<ViewerCaptureException> unavailableError() const;
  ViewerCaptureException disposedError() const;
  QDateTime nowUtc() const;

  void trackTransition(SharedOperation<> settled);
  QCoro::Task<LocalViewerCapture> runSnapshot(QString cameraLabel, QCoro::Task<QByteArray> capturing);
  QCoro::Task<> runStart(QString cameraLabel, RTCVideoRenderer *renderer);
  QCoro::Task<LocalViewerCapture> runStop(std::shared_ptr<ActiveRecording> active);
  QCoro::Task<> cancelRecording(std::shared_ptr<ActiveRecording> active);
  QCoro::Task<> cancelPendingStart();
  QCoro::Task<> runCancelPendingStart();
  void handleRecordingDeadline(const std::weak_ptr<ActiveRecording> &recording);
  void dropActive(const std::shared_ptr<ActiveRecording> &active);

  QCoro::Task<> discardTracked(PendingViewerCapturePtr pending);
  QCoro::Task<> runDiscard(PendingViewerCapturePtr pending);
  QCoro::Task<> discardAfterFailure(PendingViewerCapturePtr pending);

  QCoro::Task<> runDispose();
  QCoro::Task<> settleRecordingForDispose(std::optional<SharedOperation<>> transition,
                                          std::shared_ptr<DisposeNotes> notes);

  ViewerMediaCaptureAdapter *adapter_;
  ViewerCaptureStore *store_;
  ViewerRecordingDestinationGuard *destinationGuard_;
  Options options_;
  ViewerCaptureState state_;

  std::optional<SharedOperation<LocalViewerCapture>> snapshot_;
  quint64 snapshotGeneration_ = 0;
  std::optional<SharedOperation<>> transition_;
  quint64 transitionGeneration_ = 0;
  std::shared_ptr<ActiveRecording> active_;
  std::optional<SharedOperation<>> dispose_;
  quint64 disposeGeneration_ = 0;
  std::optional<SharedOperation<>> cancelPendingStart_;
  std::set<PendingViewerCapturePtr> awaitingCleanup_;
  std::map<PendingViewerCapturePtr, SharedOperation<>> discards_;
  bool disposing_ = false;
  bool streamClosed_ = false;
};

// The user-facing form of any error met by a capture: capture errors unchanged, store errors with
// their own message (an internal contract breach with a fixed one), file-system permission and space
// errors by their system code, anything else as the fallback.
ViewerCaptureException mapViewerCaptureError(std::exception_ptr error, ViewerCaptureFailure fallback,
                                             const QString &fallbackMessage);

}  // namespace qf
