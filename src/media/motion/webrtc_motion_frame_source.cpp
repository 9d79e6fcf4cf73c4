/*
 * Each capture picks the single enabled video track, has the coordinator take a frame of it, and
 * then looks at the tracks again before handing the frame over. The second look is needed because
 * the camera can change, or the source close, while the capture is awaited. Failures leave as
 * motion exceptions, so callers deal with one family of errors.
 */
#include "media/motion/webrtc_motion_frame_source.h"

#include "domain/motion/motion_detection_failure.h"
#include "media/capture/camera_capture_controller.h"
#include "media/frame_capture/frame_capture_coordinator.h"

namespace qf {
namespace {

MotionDetectionFailure motionFailureOfFrameCapture(FrameCaptureFailure failure) {
  switch (failure) {
    case FrameCaptureFailure::sourceInactive: return MotionDetectionFailure::sourceInactive;
    case FrameCaptureFailure::emptyFrame: return MotionDetectionFailure::emptyFrame;
    case FrameCaptureFailure::encodedFrameTooLarge: return MotionDetectionFailure::encodedFrameTooLarge;
    case FrameCaptureFailure::temporaryFrameCleanupFailed: return MotionDetectionFailure::temporaryFrameCleanupFailed;
    case FrameCaptureFailure::captureFailed: break;
  }
  // Reached by captureFailed and by a value outside the listed cases, so an unknown kind still
  // becomes a plain capture failure.
  return MotionDetectionFailure::captureFailed;
}

// Answers with an empty list instead of throwing when the camera is gone, inactive or without a
// stream. That lets captureEncodedFrame use it after the await, where such a loss has to be
// reported as a changed source.
std::vector<MediaStreamTrackPtr> enabledVideoTracks(const CameraCaptureController *controller) {
  std::vector<MediaStreamTrackPtr> tracks;
  if (controller == nullptr || controller->state().phase != CameraCapturePhase::active) return tracks;
  const MediaStreamPtr stream = controller->localStream();
  if (!stream) return tracks;
  for (const auto &track : stream->getTracks()) {
    if (track && track->enabled() && track->kind() == QLatin1String("video")) tracks.push_back(track);
  }
  return tracks;
}

MediaStreamTrackPtr activeVideoTrack(const CameraCaptureController *controller) {
  // Checked ahead of the track count so that an inactive camera is told apart from an active one
  // with no usable track. Otherwise both would give an empty list and the same failure.
  if (controller == nullptr || controller->state().phase != CameraCapturePhase::active || !controller->localStream()) {
    throw motionFailure(MotionDetectionFailure::sourceInactive, motion_messages::kSourceNotActive);
  }
  auto tracks = enabledVideoTracks(controller);
  // Two enabled tracks are refused just like none, because nothing here says which one to watch.
  if (tracks.size() != 1) {
    throw motionFailure(MotionDetectionFailure::noActiveVideoTrack, motion_messages::kNoActiveVideoTrack);
  }
  return tracks.front();
}

}  // namespace

WebRtcMotionFrameSource::WebRtcMotionFrameSource(CameraCaptureController *captureController,
                                                 WebRtcFrameCaptureCoordinator *coordinator)
    : captureController_(captureController), coordinator_(coordinator) {}

QCoro::Task<QByteArray> WebRtcMotionFrameSource::captureEncodedFrame(std::int64_t maximumEncodedBytes) {
  if (closed_) throw motionFailure(MotionDetectionFailure::sourceInactive, motion_messages::kSourceClosed);
  const MediaStreamTrackPtr track = activeVideoTrack(captureController_.data());
  std::optional<MotionDetectionException> failure;
  QByteArray frame;
  try {
    auto capturing = coordinator_->capture(maximumEncodedBytes, track);
    frame = co_await std::move(capturing);
  } catch (const MotionDetectionException &error) {
    failure.emplace(error);
  } catch (const FrameCaptureException &error) {
    // The coordinator's failures keep their kind and fixed message.
    failure.emplace(motionFailureOfFrameCapture(error.failure()), QString::fromUtf8(error.what()));
  } catch (...) {
    failure.emplace(motionFailure(MotionDetectionFailure::captureFailed, motion_messages::kCaptureFailed));
  }
  // A failed capture is reported with its own kind before the tracks are looked at again, even if
  // the track changed meanwhile.
  if (failure) throw *failure;
  const auto current = enabledVideoTracks(captureController_.data());
  // Compares track identity, not only the count: after a switch there is again exactly one track,
  // but the frame belongs to the old one.
  if (closed_ || current.size() != 1 || current.front() != track) {
    throw motionFailure(MotionDetectionFailure::sourceChanged, motion_messages::kSourceChanged);
  }
  co_return frame;
}

QCoro::Task<> WebRtcMotionFrameSource::close() {
  // A capture already waiting is not cancelled; if it brings a frame, the check after its await
  // sees this flag and discards it as sourceChanged.
  closed_ = true;
  co_return;
}

}  // namespace qf
