#include "media/frame_capture/frame_capture_coordinator.h"

#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "media/frame_capture/frame_capture_residue.h"

#include <QTimer>

#include <list>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qf {

const char *frameCaptureFailureName(FrameCaptureFailure value) noexcept {
  switch (value) {
    case FrameCaptureFailure::sourceInactive: return "sourceInactive";
    case FrameCaptureFailure::captureFailed: return "captureFailed";
    case FrameCaptureFailure::emptyFrame: return "emptyFrame";
    case FrameCaptureFailure::encodedFrameTooLarge: return "encodedFrameTooLarge";
    case FrameCaptureFailure::temporaryFrameCleanupFailed: return "temporaryFrameCleanupFailed";
  }
  return "temporaryFrameCleanupFailed";
}

namespace {

const char *const kInactiveMessage = "Frame capture is no longer active.";
const char *const kTimedOutMessage = "The native frame capture did not complete in time.";

std::exception_ptr frameCaptureFailureOf(FrameCaptureFailure failure, const char *message) {
  return std::make_exception_ptr(FrameCaptureException(failure, message));
}

// One process-wide queue for every coordinator: captures and scrubs never overlap.
SerialOperationQueue &globalFrameOperations() {
  static SerialOperationQueue queue;
  return queue;
}

// The engine call that outlived its hold limit and has not answered yet, process-wide like the
// queue: while it may still answer, the engine is busy and no capture starts beside it.
std::optional<SharedOperation<QByteArray>> &unansweredEngineCapture() {
  static std::optional<SharedOperation<QByteArray>> capture;
  return capture;
}

bool engineMayStillAnswer() {
  auto &unanswered = unansweredEngineCapture();
  if (unanswered && unanswered->isSettled()) unanswered.reset();
  return unanswered.has_value();
}

QCoro::Task<QByteArray> validatedFrame(WebRtcFrameCaptureCoordinator::EncodedFrameOperation operation,
                                       qint64 maximumEncodedBytes) {
  auto produced = operation();
  QByteArray bytes = co_await std::move(produced);
  if (bytes.isEmpty()) {
    throw FrameCaptureException(FrameCaptureFailure::emptyFrame, "The captured video frame was empty.");
  }
  if (bytes.size() > maximumEncodedBytes) {
    throw FrameCaptureException(FrameCaptureFailure::encodedFrameTooLarge,
                                "The captured video frame exceeded the configured byte limit.");
  }
  // A detached copy: nothing of the engine's buffer is kept.
  QByteArray copy(bytes.constData(), bytes.size());
  co_return copy;
}

QCoro::Task<QByteArray> engineCapture(MediaStreamTrackPtr track, QString directory) {
  auto captured = track->captureFrame(directory);
  QByteArray bytes = co_await std::move(captured);
  co_return bytes;
}

}  // namespace

struct FrameCaptureRequest {
  SharedOperation<QByteArray> result;  // settled by hand; the first settle wins
  SharedOperation<> finished;          // settled when the request leaves the pending set
  bool accepted = false;

  void reject(FrameCaptureFailure failure, const char *message) {
    result.fail(frameCaptureFailureOf(failure, message));
  }
};

struct WebRtcFrameCaptureCoordinator::State {
  Seams seams;
  std::list<std::shared_ptr<FrameCaptureRequest>> pending;
  bool quiesced = false;
  std::optional<SharedOperation<>> drain;

  void release(const std::shared_ptr<FrameCaptureRequest> &request) {
    pending.remove(request);
    request->finished.succeed();
  }

  bool isPending(const std::shared_ptr<FrameCaptureRequest> &request) const {
    for (const auto &entry : pending) {
      if (entry == request) return true;
    }
    return false;
  }
};

namespace {

using CoordinatorState = WebRtcFrameCaptureCoordinator::State;

// The queue step of one request. It lasts until the engine call settles, also after the caller
// was answered, so a late engine capture never overlaps the next one; but never longer than the
// hold limit, so an engine that never answers cannot hold the whole process's captures.
QCoro::Task<> runCaptureStep(std::shared_ptr<CoordinatorState> state, std::shared_ptr<FrameCaptureRequest> request,
                             qint64 maximumEncodedBytes,
                             WebRtcFrameCaptureCoordinator::EncodedFrameOperation operation) {
  if (state->quiesced) {
    request->reject(FrameCaptureFailure::sourceInactive, kInactiveMessage);
    co_return;
  }
  // Its caller stopped waiting for its turn: nothing would receive this frame.
  if (request->result.isSettled()) co_return;
  // An earlier engine call that outlived the hold limit may still be writing its frame.
  if (engineMayStillAnswer()) {
    request->reject(FrameCaptureFailure::captureFailed, kTimedOutMessage);
    co_return;
  }
  request->accepted = true;
  auto capture = SharedOperation<QByteArray>::start(
      [operation, maximumEncodedBytes]() { return validatedFrame(operation, maximumEncodedBytes); });
  const FrameCaptureTiming timing = state->seams.timing;
  auto bounded = settledWithin(capture, timing.captureTimeout);
  const bool timedOut = co_await std::move(bounded);
  if (timedOut) {
    request->reject(FrameCaptureFailure::captureFailed, kTimedOutMessage);
    const auto rest = timing.captureHoldLimit - timing.captureTimeout;
    bool unanswered = true;
    if (rest.count() > 0) {
      auto held = settledWithin(capture, rest);
      unanswered = co_await std::move(held);
    }
    if (unanswered) unansweredEngineCapture() = capture;
    co_return;
  }
  try {
    auto answered = capture.result();
    QByteArray bytes = co_await std::move(answered);
    if (state->quiesced) {
      request->reject(FrameCaptureFailure::sourceInactive, kInactiveMessage);
    } else {
      request->result.succeed(std::move(bytes));
    }
  } catch (...) {
    request->result.fail(std::current_exception());
  }
}

QCoro::Task<> runQueuedRequest(std::shared_ptr<CoordinatorState> state, std::shared_ptr<FrameCaptureRequest> request,
                               qint64 maximumEncodedBytes,
                               WebRtcFrameCaptureCoordinator::EncodedFrameOperation operation) {
  try {
    auto step = runCaptureStep(state, request, maximumEncodedBytes, std::move(operation));
    co_await std::move(step);
  } catch (...) {
    request->result.fail(std::current_exception());
  }
  if (state->isPending(request)) state->release(request);
}

QCoro::Task<> drainPending(std::shared_ptr<CoordinatorState> state) {
  while (!state->pending.empty()) {
    std::vector<SharedOperation<>> finished;
    for (const auto &request : state->pending) finished.push_back(request->finished);
    for (auto &operation : finished) {
      auto done = operation.result();
      co_await std::move(done);
    }
  }
}

QCoro::Task<> runResidueScrub(WebRtcFrameCaptureCoordinator::DirectoryProvider directory,
                              WebRtcFrameCaptureCoordinator::ResidueDeleteFunction deleteEntry) {
  scrubFrameResidue(directory, deleteEntry);
  co_return;
}

QCoro::Task<QByteArray> awaitRequest(std::shared_ptr<FrameCaptureRequest> request) {
  auto result = request->result.result();
  QByteArray bytes = co_await std::move(result);
  co_return bytes;
}

}  // namespace

QString privateFrameCaptureDirectory() { return privateFrameResidueDirectory(); }

WebRtcFrameCaptureCoordinator::WebRtcFrameCaptureCoordinator() : WebRtcFrameCaptureCoordinator(Seams{}) {}

WebRtcFrameCaptureCoordinator::WebRtcFrameCaptureCoordinator(Seams seams) : state_(std::make_shared<State>()) {
  const FrameCaptureTiming &timing = seams.timing;
  if (timing.captureTimeout.count() <= 0 || timing.captureHoldLimit < timing.captureTimeout ||
      timing.queueWaitTimeout <= timing.captureHoldLimit) {
    throw std::invalid_argument("timing: the queue wait must outlast the hold limit, and that the capture bound");
  }
  if (!seams.capture) seams.capture = engineCapture;
  if (!seams.temporaryDirectory) seams.temporaryDirectory = privateFrameCaptureDirectory;
  if (!seams.deleteEntry) seams.deleteEntry = deleteFrameResidueEntry;
  state_->seams = std::move(seams);
}

WebRtcFrameCaptureCoordinator::~WebRtcFrameCaptureCoordinator() = default;

bool WebRtcFrameCaptureCoordinator::isQuiesced() const { return state_->quiesced; }

QCoro::Task<QByteArray> WebRtcFrameCaptureCoordinator::capture(qint64 maximumEncodedBytes, MediaStreamTrackPtr track) {
  if (!track) throw std::invalid_argument("track");
  CaptureFunction function = state_->seams.capture;
  DirectoryProvider directory = state_->seams.temporaryDirectory;
  // The directory is resolved inside the queue step, so a directory that cannot be made private
  // fails this capture only.
  return captureOperation(maximumEncodedBytes, [function, directory, track]() { return function(track, directory()); });
}

QCoro::Task<QByteArray> WebRtcFrameCaptureCoordinator::captureOperation(qint64 maximumEncodedBytes,
                                                                        EncodedFrameOperation operation) {
  if (state_->quiesced) throw FrameCaptureException(FrameCaptureFailure::sourceInactive, kInactiveMessage);
  if (maximumEncodedBytes < 1) throw std::invalid_argument("maximumEncodedBytes: must be positive");
  if (!operation) throw std::invalid_argument("operation");

  auto request = std::make_shared<FrameCaptureRequest>();
  state_->pending.push_back(request);
  // The caller's bound on its turn: a request still waiting then is answered and dropped, and its
  // step will find it settled and not start the engine.
  std::weak_ptr<State> weakState = state_;
  std::weak_ptr<FrameCaptureRequest> weakRequest = request;
  QTimer::singleShot(state_->seams.timing.queueWaitTimeout, [weakState, weakRequest]() {
    auto state = weakState.lock();
    auto waiting = weakRequest.lock();
    if (!state || !waiting || waiting->accepted || waiting->result.isSettled()) return;
    waiting->reject(FrameCaptureFailure::captureFailed, kTimedOutMessage);
    if (state->isPending(waiting)) state->release(waiting);
  });
  auto queued = globalFrameOperations().run([state = state_, request, maximumEncodedBytes, operation]() {
    return runQueuedRequest(state, request, maximumEncodedBytes, operation);
  });
  // The queue keeps the step alive; the caller awaits the request's own result.
  SharedOperation<>::start([&queued]() { return std::move(queued); });
  return awaitRequest(std::move(request));
}

QCoro::Task<> WebRtcFrameCaptureCoordinator::quiesce() {
  state_->quiesced = true;
  const auto pending = state_->pending;
  for (const auto &request : pending) {
    request->reject(FrameCaptureFailure::sourceInactive, kInactiveMessage);
    if (!request->accepted) state_->release(request);
  }
  if (!state_->drain) {
    auto state = state_;
    state_->drain = SharedOperation<>::start([state]() { return drainPending(state); });
  }
  return state_->drain->result();
}

QCoro::Task<> WebRtcFrameCaptureCoordinator::scrubTemporaryResidue() {
  DirectoryProvider directory = state_->seams.temporaryDirectory;
  ResidueDeleteFunction deleteEntry = state_->seams.deleteEntry;
  return globalFrameOperations().run([directory, deleteEntry]() { return runResidueScrub(directory, deleteEntry); });
}

}  // namespace qf
