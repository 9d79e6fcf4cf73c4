/*
 * Connects a live view to the native recorder and to the frame-capture coordinator. Both entry
 * points first resolve the renderer's video track and throw a capture error if there is none. A
 * recording attempt pairs a stop handle with the running start, and both share one native
 * recording, so the caller can stop it before the start has settled. A snapshot takes the shown
 * picture at the call and leaves its encoding to the coordinator.
 */
#include "media/capture_viewer/webrtc_viewer_media_capture_adapter.h"

#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/native_recording/native_video_recording.h"
#include "webrtc/channel/rtc_video_renderer.h"

#include <QBuffer>
#include <QDir>
#include <QImage>

namespace qf {
namespace {

using Failure = ViewerCaptureFailure;
using ViewerNativeStart = NativeVideoRecording::StartEnd;
using ViewerNativeStop = NativeVideoRecording::StopEnd;

// Once stopped (a release reported included), every later stop succeeds; an unconfirmed stop may be
// tried again.
class PlatformViewerRecordingHandle final : public ViewerRecordingHandle {
 public:
  explicit PlatformViewerRecordingHandle(std::shared_ptr<NativeVideoRecording> recording)
      : recording_(std::move(recording)), stopped_(std::make_shared<bool>(false)) {}

  // The native stop is requested on each call, before the flag is looked at; the flag only decides
  // how the result is reported. The helper is static and receives the shared flag by value, so a
  // stop that is still waiting does not depend on this handle staying alive.
  QCoro::Task<> stop() override { return stopped(NativeVideoRecording::stop(recording_), stopped_); }

 private:
  static QCoro::Task<> stopped(SharedOperation<NativeVideoRecording::StopOutcome> stopping,
                               std::shared_ptr<bool> stopped) {
    if (*stopped) co_return;
    auto waiting = stopping.result();
    const NativeVideoRecording::StopOutcome outcome = co_await std::move(waiting);
    // This throw leaves the flag unset, so the next call waits for a new native outcome instead of
    // returning early.
    if (outcome.end == ViewerNativeStop::failed) {
      throw ViewerCaptureException(
          Failure::recorderStopFailed,
          QStringLiteral("Native recording cleanup remains unverified. Try stopping it again."));
    }
    *stopped = true;
    // The flag is already set here, so the terminal errors below reach only stops that began
    // before the release was known. For example, the first stop throws for an empty clip and a
    // second one, begun afterwards, returns normally.
    if (outcome.end != ViewerNativeStop::released) co_return;
    if (outcome.receipt && outcome.receipt->failureCode() == QStringLiteral("recording_no_video_frame")) {
      throw ViewerRecordingTerminalStopException(
          Failure::emptyMedia, QStringLiteral("No video frame was recorded, so the empty clip was discarded."));
    }
    throw ViewerRecordingTerminalStopException(
        Failure::recorderStopFailed, QStringLiteral("The recorder stopped with an error, so no clip was saved."));
  }

  std::shared_ptr<NativeVideoRecording> recording_;
  std::shared_ptr<bool> stopped_;
};

// Only the first video track counts: if it is disabled, the call fails even when a later track is
// enabled. The returned pointer shares ownership, so the track outlives a change of the renderer's
// stream.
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

// Empty when the picture cannot be encoded, which the coordinator reports as an empty frame.
QCoro::Task<QByteArray> viewerPictureAsPng(QImage picture) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // A failed save may have written part of the file already, so the buffer is emptied and no
  // truncated PNG gets through.
  if (!picture.save(&buffer, "PNG")) png.clear();
  co_return png;
}

std::exception_ptr viewerStartFailure(const NativeVideoRecording::StartOutcome &outcome,
                                      const std::shared_ptr<ViewerRecordingHandle> &handle) {
  switch (outcome.end) {
    case ViewerNativeStart::cancelled:
      return std::make_exception_ptr(ViewerCaptureException(
          Failure::recorderStartFailed, QStringLiteral("The recording start was cancelled before native dispatch.")));
    // This is the one outcome whose exception carries the handle: the recorder may still hold
    // resources, and the receiver needs the handle to stop it.
    case ViewerNativeStart::cleanupRequired:
      return std::make_exception_ptr(ViewerRecordingStartCleanupException(
          Failure::recorderStartFailed,
          QStringLiteral("The recording did not start safely; native cleanup remains required."), handle));
    case ViewerNativeStart::released:
      return std::make_exception_ptr(ViewerCaptureException(
          Failure::recorderStartFailed, QStringLiteral("The recording start ended without a usable clip.")));
    case ViewerNativeStart::started:
    case ViewerNativeStart::failed: break;
  }
  // Reached for a start that failed or was reported as started; the failure stored in the outcome
  // is passed on unchanged.
  return outcome.failure;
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
  // The track is resolved before any recording object exists, so a bad path or a missing track
  // throws straight from this call and not through the started operation.
  MediaStreamTrackPtr track = viewerVideoTrackOf(renderer);
  auto recording = std::make_shared<NativeVideoRecording>(*webrtc_);
  auto handle = std::make_shared<PlatformViewerRecordingHandle>(recording);
  ViewerRecordingStartAttempt attempt{handle, SharedOperation<>()};
  // The closure keeps the recording, handle and track alive for as long as the operation needs
  // them, even if the caller drops the attempt.
  attempt.started.run([recording, handle, destinationPath, track]() {
    return NativeVideoRecording::start(recording, destinationPath, track,
                                       [handle](const auto &outcome) { return viewerStartFailure(outcome, handle); });
  });
  return attempt;
}

QCoro::Task<QByteArray> WebRtcViewerMediaCaptureAdapter::captureVideoFrame(RTCVideoRenderer *renderer) {
  // The checks come before the first wait, so a missing track fails without reaching the engine.
  viewerVideoTrackOf(renderer);
  // The picture the view shows now, whatever it shows (a dark room is a picture): the track's latest
  // decoded frame may be one the view skipped while it was busy, so it is not what the person saw.
  // Only a view that has drawn nothing yet has nothing to keep.
  const QImage shown = renderer->currentFrame();
  if (renderer->videoWidth() <= 0 || renderer->videoHeight() <= 0 || shown.isNull()) {
    throw ViewerCaptureException(Failure::videoFrameUnavailable,
                                 QStringLiteral("Wait for the live video to render before taking a snapshot."));
  }
  // The picture is captured by value, so the PNG shows what was on view at the call even if the
  // view draws again before the coordinator runs this step.
  auto capturing = frames_->captureOperation(WebRtcFrameCaptureCoordinator::kSnapshotFrameLimitBytes,
                                             [shown]() { return viewerPictureAsPng(shown); });
  const QByteArray frame = co_await std::move(capturing);
  co_return frame;
}

}  // namespace qf
