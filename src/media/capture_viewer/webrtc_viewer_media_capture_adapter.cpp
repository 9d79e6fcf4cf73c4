#include "media/capture_viewer/webrtc_viewer_media_capture_adapter.h"

#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/native_recording/native_video_recording.h"
#include "webrtc/channel/rtc_video_renderer.h"

#include <QDir>

namespace qf {
namespace {

using Failure = ViewerCaptureFailure;
using ViewerNativeStart = NativeVideoRecording::StartEnd;
using ViewerNativeStop = NativeVideoRecording::StopEnd;

class PlatformViewerRecordingHandle final : public ViewerRecordingHandle,
                                            public std::enable_shared_from_this<PlatformViewerRecordingHandle> {
 public:
  explicit PlatformViewerRecordingHandle(std::shared_ptr<NativeVideoRecording> recording)
      : recording_(std::move(recording)) {}

  QCoro::Task<> stop() override {
    if (stopped_) return completedViewerStop();
    if (!inFlight_) {
      auto self = shared_from_this();
      inFlight_ = SharedOperation<>::start([self]() { return performStop(self); },
                                           [self](bool) {
                                             // A stop that did not end stopped is forgotten: the next one tries again.
                                             if (!self->stopped_) self->inFlight_.reset();
                                           });
    }
    return inFlight_->result();
  }

 private:
  static QCoro::Task<> completedViewerStop() { co_return; }

  static QCoro::Task<> performStop(std::shared_ptr<PlatformViewerRecordingHandle> self) {
    auto stopping = NativeVideoRecording::stop(self->recording_);
    const NativeVideoRecording::StopOutcome outcome = co_await std::move(stopping);
    if (outcome.end == ViewerNativeStop::failed) {
      throw ViewerCaptureException(
          Failure::recorderStopFailed,
          QStringLiteral("Native recording cleanup remains unverified. Try stopping it again."));
    }
    self->stopped_ = true;
    if (outcome.end != ViewerNativeStop::released) co_return;
    if (outcome.receipt && outcome.receipt->failureCode() == QStringLiteral("recording_no_video_frame")) {
      throw ViewerRecordingTerminalStopException(
          Failure::emptyMedia, QStringLiteral("No video frame was recorded, so the empty clip was discarded."));
    }
    throw ViewerRecordingTerminalStopException(
        Failure::recorderStopFailed, QStringLiteral("The recorder stopped with an error, so no clip was saved."));
  }

  std::shared_ptr<NativeVideoRecording> recording_;
  std::optional<SharedOperation<>> inFlight_;
  bool stopped_ = false;
};

MediaStreamTrackPtr viewerVideoTrackOf(RTCVideoRenderer *renderer) {
  const MediaStreamPtr stream = renderer ? renderer->srcObject() : nullptr;
  if (!stream) {
    throw ViewerCaptureException(Failure::remoteStreamUnavailable,
                                 QStringLiteral("The live viewer has no remote media stream."));
  }
  const auto &tracks = stream->getVideoTracks();
  if (tracks.empty() || !tracks.front() || !tracks.front()->enabled()) {
    throw ViewerCaptureException(Failure::videoTrackUnavailable,
                                 QStringLiteral("The remote stream has no active video track."));
  }
  return tracks.front();
}

QCoro::Task<> dispatchViewerRecordingStart(std::shared_ptr<NativeVideoRecording> recording,
                                           std::shared_ptr<ViewerRecordingHandle> handle, QString path,
                                           MediaStreamTrackPtr track) {
  auto starting = NativeVideoRecording::start(std::move(recording), std::move(path), std::move(track));
  const NativeVideoRecording::StartOutcome outcome = co_await std::move(starting);
  switch (outcome.end) {
    case ViewerNativeStart::started: co_return;
    case ViewerNativeStart::cancelled:
      throw ViewerCaptureException(Failure::recorderStartFailed,
                                   QStringLiteral("The recording start was cancelled before native dispatch."));
    case ViewerNativeStart::cleanupRequired:
      throw ViewerRecordingStartCleanupException(
          Failure::recorderStartFailed,
          QStringLiteral("The recording did not start safely; native cleanup remains required."), handle);
    case ViewerNativeStart::released:
      throw ViewerCaptureException(Failure::recorderStartFailed,
                                   QStringLiteral("The recording start ended without a usable clip."));
    case ViewerNativeStart::failed: break;
  }
  std::rethrow_exception(outcome.failure);
}

}  // namespace

WebRtcViewerMediaCaptureAdapter::WebRtcViewerMediaCaptureAdapter(WebRTC &webrtc, WebRtcFrameCaptureCoordinator *frames)
    : webrtc_(&webrtc), frames_(frames) {}

ViewerRecordingStartAttempt WebRtcViewerMediaCaptureAdapter::beginRecording(RTCVideoRenderer *renderer,
                                                                            const QString &destinationPath) {
  if (destinationPath.isEmpty() || !QDir::isAbsolutePath(destinationPath)) {
    throw ViewerCaptureException(Failure::storageUnavailable,
                                 QStringLiteral("The recording destination is not an absolute local path."));
  }
  MediaStreamTrackPtr track = viewerVideoTrackOf(renderer);
  auto recording = std::make_shared<NativeVideoRecording>(*webrtc_);
  auto handle = std::make_shared<PlatformViewerRecordingHandle>(recording);
  ViewerRecordingStartAttempt attempt{handle, SharedOperation<>()};
  attempt.started.run([recording, handle, destinationPath, track]() {
    return dispatchViewerRecordingStart(recording, handle, destinationPath, track);
  });
  return attempt;
}

QCoro::Task<QByteArray> WebRtcViewerMediaCaptureAdapter::captureVideoFrame(RTCVideoRenderer *renderer) {
  // The checks come before the first wait, so a missing track fails without reaching the engine.
  MediaStreamTrackPtr track = viewerVideoTrackOf(renderer);
  if (renderer->videoWidth() <= 0 || renderer->videoHeight() <= 0) {
    throw ViewerCaptureException(Failure::videoFrameUnavailable,
                                 QStringLiteral("Wait for the live video to render before taking a snapshot."));
  }
  auto capturing = frames_->capture(WebRtcFrameCaptureCoordinator::kSnapshotFrameLimitBytes, track);
  const QByteArray frame = co_await std::move(capturing);
  co_return frame;
}

}  // namespace qf
