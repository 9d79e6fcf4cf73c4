/*
 * Takes PNG snapshots and MP4 recordings of a live view, reserving a file in the store for each;
 * one that is not committed is discarded or stays listed for another try. Public calls decide on a
 * refusal at once and do their work as a shared operation on a later event-loop turn. Snapshots
 * and recordings have separate slots and may overlap. active_ holds the recording from start to
 * stop, transition_ bars a second start or stop meanwhile, and awaitingCleanup_ blocks new
 * captures while a discard is unfinished. disposing_ is read again after waits, because dispose()
 * can be called during them.
 */
#include "media/capture_viewer/viewer_capture_service.h"

#include "media/capture_viewer/viewer_capture_png.h"
#include "platform/filesystem/file_system_error.h"

#include <QCoroFuture>
#include <QCoroTimer>

#include <cerrno>

namespace qf {

using Failure = ViewerCaptureFailure;
using Phase = ViewerRecordingPhase;
using namespace std::chrono_literals;

// Lives from the native start request until dropActive, shared by the coroutines that work on it.
// startPending covers the wait for the native start. started is set when that succeeds and cleared
// by a cancel, after which a stop can only discard. stopped means the recorder is released, so
// cancelRecording does not stop its handle again.
struct ViewerCaptureService::ActiveRecording {
  PendingViewerCapturePtr capture;
  std::shared_ptr<ViewerRecordingHandle> handle;
  QDateTime startedAt;
  std::chrono::microseconds stopwatchStart{0};
  std::optional<std::chrono::microseconds> stopwatchStop;
  QString cameraLabel;
  std::unique_ptr<ViewerCaptureDeadlineHandle> deadline;
  bool stopped = false;
  bool started = false;
  bool startPending = false;
  bool cancelRequested = false;

  void cancelDeadline() {
    if (deadline) deadline->cancel();
    deadline.reset();
  }
};

// What one disposal run has learned: the first failure, which is the one reported, and the
// captures whose discard the recording step has already tried, so that the final sweep does not
// repeat them.
struct ViewerCaptureService::DisposeNotes {
  std::exception_ptr firstFailure;
  std::set<PendingViewerCapturePtr> handled;
  void record(std::exception_ptr failure) {
    if (!firstFailure) firstFailure = std::move(failure);
  }
};

namespace {

// The zero-length timer hands control back to the event loop, so the caller can store the new
// operation in its slot before any work runs that could finish it and clear that slot.
QCoro::Task<> viewerCaptureNextTurn() {
  auto turn = QCoro::sleepFor(0ms);
  co_await std::move(turn);
}

// Keeps the failure's category but replaces its text with one fixed message, so the empty fallback
// message is never shown. Mapping an error a second time gives the same result.
ViewerCaptureException viewerCaptureCleanupError(std::exception_ptr error) {
  const auto mapped = mapViewerCaptureError(std::move(error), Failure::storageUnavailable, QString());
  return ViewerCaptureException(mapped.failure(), QStringLiteral("The capture cleanup remains incomplete."));
}

// Turns a refusal into a task that fails when awaited, so callers meet refusals and later failures
// in the same way. The unreachable co_return is what makes this a coroutine; without it the
// exception would leave the call itself.
template <typename T>
QCoro::Task<T> viewerCaptureRefused(ViewerCaptureException error) {
  throw error;
  co_return T();
}

template <>
QCoro::Task<> viewerCaptureRefused<void>(ViewerCaptureException error) {
  throw error;
  co_return;
}

bool isTerminalStop(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const ViewerRecordingTerminalStopException &) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

ViewerCaptureException mapViewerCaptureError(std::exception_ptr error, ViewerCaptureFailure fallback,
                                             const QString &fallbackMessage) {
  try {
    std::rethrow_exception(error);
  } catch (const ViewerCaptureException &capture) {
    // Rebuilding the exception as the base type drops a subclass such as the terminal stop, so
    // that has to be tested before mapping, as runStop does.
    return ViewerCaptureException(capture.failure(), capture.message());
  } catch (const ViewerCaptureStoreException &store) {
    if (store.failure() == Failure::internalContract) {
      return ViewerCaptureException(Failure::internalContract,
                                    QStringLiteral("Quillfence could not prepare this capture."));
    }
    return ViewerCaptureException(store.failure(), store.message());
  } catch (const FileSystemError &fileSystem) {
    const int code = fileSystem.osError() ? fileSystem.osError()->errorCode : 0;
    if (code == EPERM || code == EACCES) {
      return ViewerCaptureException(Failure::permissionDenied,
                                    QStringLiteral("Quillfence does not have permission to save this capture."));
    }
    // A full device, a quota and a file-size limit all mean no room for this capture.
    if (fileSystem.isStorageFull()) {
      return ViewerCaptureException(Failure::storageFull,
                                    QStringLiteral("Local storage is full, so the capture was not saved."));
    }
  } catch (...) {
  }
  return ViewerCaptureException(fallback, fallbackMessage);
}

ViewerCaptureService::ViewerCaptureService(ViewerMediaCaptureAdapter *adapter, ViewerCaptureStore *store,
                                           ViewerRecordingDestinationGuard *destinationGuard, Options options,
                                           QObject *parent)
    : QObject(parent),
      adapter_(adapter),
      store_(store),
      destinationGuard_(destinationGuard),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return QDateTime::currentDateTime(); };
  if (!options_.stopwatch) {
    // Dates come from the wall clock but length from a steady one, so a change of the system time
    // during a recording does not change its measured duration.
    options_.stopwatch = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
    };
  }
  if (!options_.deadlines) options_.deadlines = timerViewerCaptureDeadlines();
}

ViewerCaptureService::~ViewerCaptureService() {
  // The deadline callback captures this, and its weak pointer guards only the recording, so the
  // timer must not outlive the service.
  if (active_) active_->cancelDeadline();
}

void ViewerCaptureService::emitState(const ViewerCaptureState::Change &change) {
  state_ = state_.copyWith(change);
  if (!streamClosed_) emit stateChanged();
}

QDateTime ViewerCaptureService::nowUtc() const { return options_.clock().toUTC(); }

ViewerCaptureException ViewerCaptureService::disposedError() const {
  return ViewerCaptureException(Failure::disposed, QStringLiteral("The viewer capture service has been disposed."));
}

std::optional<ViewerCaptureException> ViewerCaptureService::unavailableError() const {
  // Disposal is tested first and so wins over pending cleanup. Cleanup left by a snapshot also
  // refuses a recording, and the reverse, since both share awaitingCleanup_.
  if (disposing_ || state_.disposed) return disposedError();
  if (!awaitingCleanup_.empty()) {
    return ViewerCaptureException(
        Failure::storageUnavailable,
        QStringLiteral("The previous capture cleanup must finish before starting another capture."));
  }
  return std::nullopt;
}

// ---- snapshot ----

QCoro::Task<LocalViewerCapture> ViewerCaptureService::takeSnapshot(QString cameraLabel, RTCVideoRenderer *renderer) {
  if (auto refusal = unavailableError()) return viewerCaptureRefused<LocalViewerCapture>(*refusal);
  if (snapshot_) {
    return viewerCaptureRefused<LocalViewerCapture>(
        ViewerCaptureException(Failure::snapshotBusy, QStringLiteral("A snapshot is already being captured.")));
  }
  // The number ties the finish callback to its own operation: if snapshot 3 finished after number
  // 4 was issued, it would leave the slot alone.
  const quint64 generation = ++snapshotGeneration_;
  // The picture is taken at the press: a frame the view draws before the snapshot's turn comes is not
  // the one the person saw. The rest of the snapshot runs on that turn.
  auto operation = SharedOperation<LocalViewerCapture>::start(
      [this, cameraLabel, capturing = adapter_->captureVideoFrame(renderer)]() mutable {
        return runSnapshot(cameraLabel, std::move(capturing));
      },
      [this, generation](bool) {
        if (snapshotGeneration_ == generation) snapshot_.reset();
      });
  snapshot_ = operation;
  return operation.result();
}

QCoro::Task<LocalViewerCapture> ViewerCaptureService::runSnapshot(QString cameraLabel,
                                                                  QCoro::Task<QByteArray> capturing) {
  auto turn = viewerCaptureNextTurn();
  co_await std::move(turn);
  emitState({.snapshotInProgress = true, .clearLastSavedCapture = true, .clearLastSnapshotFailure = true});

  std::exception_ptr failure;
  PendingViewerCapturePtr pending;
  bool discardFirst = false;
  std::optional<LocalViewerCapture> saved;
  try {
    const QByteArray frame = co_await std::move(capturing);
    if (disposing_) throw disposedError();
    if (frame.isEmpty()) {
      throw ViewerCaptureException(Failure::emptyMedia,
                                   QStringLiteral("The live camera returned an empty snapshot frame."));
    }
    const auto dimensions = inspectViewerCapturePng(frame);
    if (!dimensions) {
      throw ViewerCaptureException(Failure::invalidMedia,
                                   QStringLiteral("The live camera did not return a valid PNG snapshot."));
    }
    auto reserving =
        store_->reserve(nowUtc(), QStringLiteral("png"), ViewerCaptureKind::snapshot, QStringLiteral("image/png"));
    pending = co_await std::move(reserving);
    if (disposing_) {
      discardFirst = true;
      throw disposedError();
    }
    ViewerCaptureCommitDetails details{nowUtc(), cameraLabel, std::nullopt, dimensions->width, dimensions->height};
    discardFirst = true;
    auto committing = store_->commitSnapshot(frame, details, pending);
    saved = co_await std::move(committing);
  } catch (...) {
    // co_await is not allowed in a catch handler, so the exception is kept and the cleanup that
    // has to be awaited runs after the block. The recording methods do the same.
    failure = std::current_exception();
  }
  if (failure) {
    // pending is null when the frame was rejected or the reservation failed, and then there is
    // nothing to discard. The discard is awaited before the failure is published, so by then it
    // has succeeded or the reservation is listed for cleanup.
    if (discardFirst && pending) {
      auto discarding = discardAfterFailure(pending);
      co_await std::move(discarding);
    }
    const auto mapped = mapViewerCaptureError(failure, Failure::frameCaptureFailed,
                                              QStringLiteral("The live frame could not be captured."));
    emitState({.snapshotInProgress = false, .lastSnapshotFailure = mapped});
    throw mapped;
  }
  emitState({.snapshotInProgress = false, .lastSavedCapture = saved, .clearLastSnapshotFailure = true});
  const LocalViewerCapture result = *saved;
  co_return result;
}

// ---- recording ----

void ViewerCaptureService::trackTransition(SharedOperation<> settled) { transition_ = std::move(settled); }

QCoro::Task<> ViewerCaptureService::startRecording(QString cameraLabel, RTCVideoRenderer *renderer) {
  if (auto refusal = unavailableError()) return viewerCaptureRefused<void>(*refusal);
  if (transition_ || active_) {
    return viewerCaptureRefused<void>(ViewerCaptureException(
        Failure::recordingBusy, QStringLiteral("A recording is already active or changing state.")));
  }
  const quint64 generation = ++transitionGeneration_;
  auto operation = SharedOperation<>::start([this, cameraLabel, renderer]() { return runStart(cameraLabel, renderer); },
                                            [this, generation](bool) {
                                              if (transitionGeneration_ == generation) transition_.reset();
                                            });
  trackTransition(operation);
  return operation.result();
}

// Reserves a file, has its destination verified, then starts the recorder on it. Who cleans up
// after a failure depends on how far this got: until beginRecording returns, this method discards
// the reservation itself; afterwards the recording in active_ owns it and cancelRecording does the
// discard.
QCoro::Task<> ViewerCaptureService::runStart(QString cameraLabel, RTCVideoRenderer *renderer) {
  auto turn = viewerCaptureNextTurn();
  co_await std::move(turn);
  emitState({.recordingPhase = Phase::starting,
             .clearRecordingStartedAt = true,
             .clearLastSavedCapture = true,
             .clearLastRecordingFailure = true});

  std::exception_ptr failure;
  PendingViewerCapturePtr pending;
  std::shared_ptr<ActiveRecording> active;
  try {
    const QDateTime startedAt = nowUtc();
    auto reserving =
        store_->reserve(startedAt, QStringLiteral("mp4"), ViewerCaptureKind::recording, QStringLiteral("video/mp4"));
    pending = co_await std::move(reserving);
    if (disposing_) throw disposedError();
    auto verifying = destinationGuard_->verifyRecordingDestination(pending);
    co_await std::move(verifying);
    if (disposing_) throw disposedError();

    ViewerRecordingStartAttempt attempt = adapter_->beginRecording(renderer, pending->destinationPath);
    active = std::make_shared<ActiveRecording>();
    active->stopwatchStart = options_.stopwatch();
    active->capture = pending;
    active->handle = attempt.handle;
    active->startedAt = startedAt;
    active->cameraLabel = cameraLabel;
    active->startPending = true;
    // Published before the wait, so that cancelPendingStart and disposal can reach the handle
    // while the native start is still pending.
    active_ = active;

    auto starting = attempt.started.result();
    co_await std::move(starting);
    active->startPending = false;
    // The native start may succeed although a cancel was requested meanwhile; it is then treated
    // as a failed start and no deadline is armed.
    if (active->cancelRequested || disposing_) {
      throw ViewerCaptureException(Failure::recorderStartFailed,
                                   QStringLiteral("The pending recording was cancelled."));
    }
    active->started = true;
    // A strong reference would let the timer's callback keep alive the very recording that owns
    // the timer.
    const std::weak_ptr<ActiveRecording> weak = active;
    active->deadline =
        options_.deadlines(options_.maxRecordingDuration, [this, weak]() { handleRecordingDeadline(weak); });
    if (disposing_) throw disposedError();
    emitState({.recordingPhase = Phase::recording, .recordingStartedAt = startedAt, .clearLastRecordingFailure = true});
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }

  if (active) active->startPending = false;
  if (!active && pending) {
    auto discarding = discardAfterFailure(pending);
    co_await std::move(discarding);
  }
  const auto mapped = disposing_ ? disposedError()
                                 : mapViewerCaptureError(failure, Failure::recorderStartFailed,
                                                         QStringLiteral("The live recording could not be started."));
  // active_ no longer matches when a cancel dropped the recording while its start was pending.
  // Nothing is left to stop then, and the phase goes to idle.
  if (active && active_ == active) {
    // The native side may still hold the recorder: keep it so that a stop finishes the cleanup.
    emitState(
        {.recordingPhase = Phase::recording, .recordingStartedAt = active->startedAt, .lastRecordingFailure = mapped});
  } else {
    emitState({.recordingPhase = Phase::idle, .lastRecordingFailure = mapped, .clearRecordingStartedAt = true});
  }
  throw mapped;
}

QCoro::Task<LocalViewerCapture> ViewerCaptureService::stopRecording() {
  if (disposing_ || state_.disposed) return viewerCaptureRefused<LocalViewerCapture>(disposedError());
  if (transition_) {
    return viewerCaptureRefused<LocalViewerCapture>(
        ViewerCaptureException(Failure::recordingBusy, QStringLiteral("The recording is already changing state.")));
  }
  if (!active_) {
    return viewerCaptureRefused<LocalViewerCapture>(
        ViewerCaptureException(Failure::notRecording, QStringLiteral("There is no active recording to stop.")));
  }
  const quint64 generation = ++transitionGeneration_;
  auto operation = SharedOperation<LocalViewerCapture>::start([this, active = active_]() { return runStop(active); },
                                                              [this, generation](bool) {
                                                                if (transitionGeneration_ == generation)
                                                                  transition_.reset();
                                                              });
  // The transition marker only needs to know when the stop settles.
  SharedOperation<> settled;
  // The lambda captures nothing and takes both operations by value: parameters are copied into the
  // coroutine's frame, while captures would die with the lambda object. It reports success even
  // when the stop failed, because disposal waits only for the stop to settle.
  auto marker = [](SharedOperation<LocalViewerCapture> stop, SharedOperation<> done) -> QCoro::Task<> {
    auto finished = stop.settledFuture();
    co_await finished;
    done.succeed();
  };
  auto watching = marker(operation, settled);
  Q_UNUSED(watching);
  trackTransition(settled);
  return operation.result();
}

void ViewerCaptureService::handleRecordingDeadline(const std::weak_ptr<ActiveRecording> &recording) {
  const auto active = recording.lock();
  // A late timer must not stop a newer recording or cut into a transition, so it acts only while
  // its own recording is the active one.
  if (disposing_ || !active || active_ != active || transition_) return;
  Q_UNUSED(stopRecording());
}

void ViewerCaptureService::dropActive(const std::shared_ptr<ActiveRecording> &active) {
  if (active_ == active) {
    active_->cancelDeadline();
    active_.reset();
  }
}

// Stops the recorder, then commits the clip. A stop failure that can be retried leaves active_ in
// place, so stopRecording can be called again. A terminal stop, a disposal noticed after the stop
// or a failed commit drops the recording and discards its reservation.
QCoro::Task<LocalViewerCapture> ViewerCaptureService::runStop(std::shared_ptr<ActiveRecording> active) {
  auto turn = viewerCaptureNextTurn();
  co_await std::move(turn);
  // A recording whose start failed, or that a cancel could not finish, comes here for cleanup
  // only. This throws even when the cancel succeeds, because there is no clip to return.
  if (!active->started) {
    auto cancelling = cancelRecording(active);
    co_await std::move(cancelling);
    throw ViewerCaptureException(Failure::recorderStartFailed,
                                 QStringLiteral("The failed recording start cannot produce a saved clip."));
  }
  active->cancelDeadline();
  emitState({.recordingPhase = Phase::stopping, .clearLastSavedCapture = true, .clearLastRecordingFailure = true});

  std::exception_ptr stopFailure;
  try {
    auto stopping = active->handle->stop();
    co_await std::move(stopping);
  } catch (...) {
    stopFailure = std::current_exception();
  }
  if (stopFailure) {
    if (isTerminalStop(stopFailure)) {
      active->stopped = true;
      dropActive(active);
      auto discarding = discardAfterFailure(active->capture);
      co_await std::move(discarding);
      const auto plain = mapViewerCaptureError(stopFailure, Failure::recorderStopFailed, QString());
      emitState({.recordingPhase = Phase::idle, .lastRecordingFailure = plain, .clearRecordingStartedAt = true});
      throw plain;
    }
    const auto mapped =
        mapViewerCaptureError(stopFailure, Failure::recorderStopFailed,
                              QStringLiteral("The recorder did not stop cleanly. Try stopping it again."));
    emitState({.recordingPhase = Phase::recording, .lastRecordingFailure = mapped});
    throw mapped;
  }
  active->stopped = true;
  // A disposal that began during the stop discards the clip. Once the commit below has begun it
  // runs to its end, and disposal waits for it.
  if (disposing_) {
    dropActive(active);
    auto discarding = discardAfterFailure(active->capture);
    co_await std::move(discarding);
    const auto disposed = disposedError();
    emitState({.recordingPhase = Phase::idle, .lastRecordingFailure = disposed, .clearRecordingStartedAt = true});
    throw disposed;
  }

  // The floor of 1,000 microseconds puts the completion time at least one whole millisecond after
  // the start.
  const auto elapsed = std::max(options_.stopwatch() - active->stopwatchStart, std::chrono::microseconds(1000));
  const QDateTime lower =
      active->startedAt.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Holds the completion time between start plus measured length and five seconds after that, even
  // if the wall clock jumped. With a start at 12:00:00 and 30 s elapsed, a clock reading of
  // 11:59:00 becomes 12:00:30, and 12:01:00 becomes 12:00:35.
  QDateTime completedAt = nowUtc();
  if (completedAt < lower) completedAt = lower;
  if (completedAt > lower.addSecs(5)) completedAt = lower.addSecs(5);

  std::exception_ptr commitFailure;
  std::optional<LocalViewerCapture> saved;
  try {
    auto committing = store_->commitRecording({completedAt, active->cameraLabel, elapsed, std::nullopt, std::nullopt},
                                              active->capture);
    saved = co_await std::move(committing);
  } catch (...) {
    commitFailure = std::current_exception();
  }
  // The recorder is finished whatever the commit did, so the recording is dropped on both paths; a
  // failed save cannot be retried through stopRecording.
  dropActive(active);
  if (commitFailure) {
    auto discarding = discardAfterFailure(active->capture);
    co_await std::move(discarding);
    const auto mapped = mapViewerCaptureError(
        commitFailure, Failure::storageUnavailable,
        QStringLiteral("Quillfence could not confirm the recording save. Check Events before recording again."));
    emitState({.recordingPhase = Phase::idle, .lastRecordingFailure = mapped, .clearRecordingStartedAt = true});
    throw mapped;
  }
  emitState({.recordingPhase = Phase::idle,
             .lastSavedCapture = saved,
             .clearRecordingStartedAt = true,
             .clearLastRecordingFailure = true});
  const LocalViewerCapture result = *saved;
  co_return result;
}

// Stops the recorder if it has not stopped yet and discards its file. When the stop fails but can
// be retried, the recording stays in active_ with started false, so the next stopRecording comes
// back here instead of trying to save.
QCoro::Task<> ViewerCaptureService::cancelRecording(std::shared_ptr<ActiveRecording> active) {
  active->cancelRequested = true;
  active->started = false;
  active->cancelDeadline();
  emitState({.recordingPhase = Phase::cancelling, .clearLastSavedCapture = true, .clearLastRecordingFailure = true});
  if (!active->stopped) {
    std::exception_ptr stopFailure;
    try {
      auto stopping = active->handle->stop();
      co_await std::move(stopping);
    } catch (...) {
      stopFailure = std::current_exception();
    }
    if (stopFailure && !isTerminalStop(stopFailure)) {
      const auto mapped =
          mapViewerCaptureError(stopFailure, Failure::recorderStopFailed,
                                QStringLiteral("The recorder did not stop cleanly. Try cancelling it again."));
      emitState({.recordingPhase = Phase::recording, .lastRecordingFailure = mapped});
      throw mapped;
    }
    active->stopped = true;
  }
  // Listed before active_ is cleared, so that unavailableError refuses a new start from the moment
  // active_ no longer does.
  awaitingCleanup_.insert(active->capture);
  dropActive(active);
  std::exception_ptr cleanupFailure;
  try {
    auto discarding = discardTracked(active->capture);
    co_await std::move(discarding);
  } catch (...) {
    cleanupFailure = std::current_exception();
  }
  if (cleanupFailure) {
    const auto cleanup = viewerCaptureCleanupError(cleanupFailure);
    emitState({.recordingPhase = Phase::idle, .lastRecordingFailure = cleanup, .clearRecordingStartedAt = true});
    throw cleanup;
  }
  emitState({.recordingPhase = Phase::idle, .clearRecordingStartedAt = true, .clearLastRecordingFailure = true});
}

QCoro::Task<> ViewerCaptureService::cancelPendingStart() {
  // Calls made while a cancel is running share it. cancelRequested is set here, ahead of the
  // operation's first turn, so a native start that settles in between is not announced as a
  // success.
  if (!cancelPendingStart_) {
    if (active_) active_->cancelRequested = true;
    cancelPendingStart_ = SharedOperation<>::start([this]() { return runCancelPendingStart(); },
                                                   [this](bool) { cancelPendingStart_.reset(); });
  }
  return cancelPendingStart_->result();
}

QCoro::Task<> ViewerCaptureService::runCancelPendingStart() {
  auto turn = viewerCaptureNextTurn();
  co_await std::move(turn);
  // Read on this turn, not at the call: the recording may have been dropped since, and with none
  // active the cancel completes without doing anything.
  if (const auto active = active_) {
    auto cancelling = cancelRecording(active);
    co_await std::move(cancelling);
  }
}

// ---- discards ----

QCoro::Task<> ViewerCaptureService::discardTracked(PendingViewerCapturePtr pending) {
  // Callers that discard the same reservation at the same time share one store call and its
  // outcome.
  if (const auto running = discards_.find(pending); running != discards_.end()) return running->second.result();
  awaitingCleanup_.insert(pending);
  auto operation = SharedOperation<>::start([this, pending]() { return runDiscard(pending); },
                                            [this, pending](bool failed) {
                                              // After a failure the reservation leaves discards_
                                              // but stays in awaitingCleanup_: another discard may
                                              // be tried, while new captures remain refused.
                                              discards_.erase(pending);
                                              if (!failed) awaitingCleanup_.erase(pending);
                                            });
  discards_.emplace(pending, operation);
  return operation.result();
}

QCoro::Task<> ViewerCaptureService::runDiscard(PendingViewerCapturePtr pending) {
  auto turn = viewerCaptureNextTurn();
  co_await std::move(turn);
  std::exception_ptr failure;
  try {
    auto discarding = store_->discard(pending);
    co_await std::move(discarding);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw viewerCaptureCleanupError(failure);
}

QCoro::Task<> ViewerCaptureService::discardAfterFailure(PendingViewerCapturePtr pending) {
  try {
    auto discarding = discardTracked(std::move(pending));
    co_await std::move(discarding);
  } catch (...) {
    // The reservation stays awaiting cleanup, which blocks new captures until dispose retries it.
  }
}

// ---- dispose ----

QCoro::Task<> ViewerCaptureService::dispose() {
  // Set before any turn passes, so running operations see it at their next check. It stays set
  // when disposal fails, so new captures remain refused until the end.
  disposing_ = true;
  if (!dispose_) {
    const quint64 generation = ++disposeGeneration_;
    dispose_ = SharedOperation<>::start([this]() { return runDispose(); },
                                        [this, generation](bool failed) {
                                          // A failed disposal is forgotten so that a later call runs it again.
                                          if (failed && disposeGeneration_ == generation) dispose_.reset();
                                        });
  }
  return dispose_->result();
}

QCoro::Task<> ViewerCaptureService::settleRecordingForDispose(std::optional<SharedOperation<>> transition,
                                                              std::shared_ptr<DisposeNotes> notes) {
  // A pending start is cancelled before its transition is awaited, because that transition cannot
  // settle until the native start does. Whatever is still active after that, even a recording that
  // runs normally, is cancelled and its clip discarded, not saved.
  if (active_ && active_->startPending) {
    const auto pendingStart = active_;
    try {
      auto cancelling = cancelPendingStart();
      co_await std::move(cancelling);
    } catch (...) {
      notes->record(std::current_exception());
    }
    if (pendingStart->stopped) notes->handled.insert(pendingStart->capture);
  }
  if (transition) {
    auto settled = transition->settledFuture();
    co_await settled;
  }
  if (const auto active = active_) {
    try {
      auto cancelling = cancelRecording(active);
      co_await std::move(cancelling);
    } catch (...) {
      notes->record(std::current_exception());
    }
    if (active->stopped) notes->handled.insert(active->capture);
  }
}

QCoro::Task<> ViewerCaptureService::runDispose() {
  auto turn = viewerCaptureNextTurn();
  co_await std::move(turn);
  // Copies, because the finish callbacks clear the members while this coroutine waits.
  const auto snapshot = snapshot_;
  const auto transition = transition_;
  auto notes = std::make_shared<DisposeNotes>();

  // Started before the snapshot is awaited, so that a slow snapshot does not hold up stopping the
  // recorder.
  auto settling =
      SharedOperation<>::start([this, transition, notes]() { return settleRecordingForDispose(transition, notes); });
  if (snapshot) {
    auto snapshotSettled = snapshot->settledFuture();
    co_await snapshotSettled;
  }
  auto recordingSettled = settling.settledFuture();
  co_await recordingSettled;

  // A copy, since each successful discard erases from awaitingCleanup_ during the loop. The sweep
  // picks up reservations whose earlier discard failed, and one more failure does not keep the
  // rest from being tried.
  const std::set<PendingViewerCapturePtr> leftovers = awaitingCleanup_;
  for (const auto &pending : leftovers) {
    if (notes->handled.contains(pending)) continue;
    try {
      auto discarding = discardTracked(pending);
      co_await std::move(discarding);
    } catch (...) {
      notes->record(std::current_exception());
    }
  }

  // A recorded failure fails this run even if a later step got past it. dispose() then forgets the
  // run, and the next call starts with empty notes and retries what is left.
  if (notes->firstFailure || active_ || !awaitingCleanup_.empty()) {
    const auto error = notes->firstFailure
                           ? viewerCaptureCleanupError(notes->firstFailure)
                           : ViewerCaptureException(Failure::storageUnavailable,
                                                    QStringLiteral("The capture cleanup remains incomplete."));
    emitState({.lastRecordingFailure = error});
    throw error;
  }
  emitState(
      {.snapshotInProgress = false, .recordingPhase = Phase::idle, .disposed = true, .clearRecordingStartedAt = true});
  // Closed only after the disposed state has gone out; the other way round, emitState would hold
  // back that last signal.
  streamClosed_ = true;
}

}  // namespace qf
