/*
 * Checks a stream and a path, then starts recording the stream's single enabled video track and
 * returns the pending start together with a handle that can stop it. Start and handle share one
 * NativeVideoRecording, so a stop can be requested while the start is still pending. Bad input
 * throws from beginStart itself, before a recording exists; later start failures arrive through
 * the attempt's started operation. Native outcomes are translated into clip exceptions whose types
 * tell the recorder whether cleanup is still needed or the writer has already let go.
 */
#include "media/recording/webrtc_motion_event_clip_native_adapter.h"

#include "media/native_recording/native_video_recording.h"

#include <QDir>

#include <optional>

namespace qf {
namespace {

using Failure = MotionEventClipFailure;
using NativeStart = NativeVideoRecording::StartEnd;
using NativeStop = NativeVideoRecording::StopEnd;

MotionEventClipException clipStopFailure() {
  return MotionEventClipException(Failure::recorderStopFailed,
                                  QStringLiteral("The native motion event recorder could not finalize."));
}

// A release stays the answer of every later stop; any other failure lets the next stop retry.
class WebRtcMotionEventClipHandle final : public MotionEventClipRecordingHandle {
 public:
  WebRtcMotionEventClipHandle(std::shared_ptr<NativeVideoRecording> recording, std::chrono::microseconds stopTimeout)
      : recording_(std::move(recording)), stopTimeout_(stopTimeout) {}

  QCoro::Task<> stop() override {
    const SharedOperation<NativeVideoRecording::StopOutcome> stopping = NativeVideoRecording::stop(recording_);
    // Rounded up so that the wait is not shorter than configured: 1500 µs becomes 2 ms, where a
    // plain cast would give 1 ms.
    auto waiting = settledWithin(stopping, std::chrono::ceil<std::chrono::milliseconds>(stopTimeout_));
    if (co_await std::move(waiting)) throw clipStopFailure();
    auto result = stopping.result();
    const NativeVideoRecording::StopOutcome outcome = co_await std::move(result);
    // A release has its own exception type because the recorder counts it as a finished stop,
    // while an ordinary failure leads to a new attempt.
    if (outcome.end == NativeStop::released) throw MotionEventClipReleasedException();
    if (outcome.end == NativeStop::failed) throw clipStopFailure();
  }

 private:
  std::shared_ptr<NativeVideoRecording> recording_;
  std::chrono::microseconds stopTimeout_;
};

// Only cleanupRequired carries the handle, since the caller must still stop that recording. The
// other failures differ just in their message.
std::exception_ptr clipStartFailure(const NativeVideoRecording::StartOutcome &outcome,
                                    const std::shared_ptr<MotionEventClipRecordingHandle> &handle) {
  if (outcome.end == NativeStart::cleanupRequired) {
    return std::make_exception_ptr(MotionEventClipStartCleanupException(handle));
  }
  return std::make_exception_ptr(MotionEventClipException(
      Failure::recorderStartFailed, outcome.end == NativeStart::cancelled
                                        ? QStringLiteral("The motion recorder start was cancelled before dispatch.")
                                        : QStringLiteral("The native motion event recorder could not start.")));
}

}  // namespace

WebRtcMotionEventClipNativeAdapter::WebRtcMotionEventClipNativeAdapter(WebRTC &webrtc,
                                                                       std::chrono::microseconds nativeStopTimeout)
    : webrtc_(&webrtc), nativeStopTimeout_(nativeStopTimeout) {
  validateMotionEventClipStopTimeout(nativeStopTimeout_);
}

MotionEventClipStartAttempt WebRtcMotionEventClipNativeAdapter::beginStart(MediaStreamPtr stream,
                                                                           QString recordingPath) {
  if (!stream || stream->ownerTag() != QStringLiteral("local")) {
    throw MotionEventClipException(Failure::invalidLocalStream,
                                   QStringLiteral("Motion event recording accepts only a local camera stream."));
  }
  if (recordingPath.isEmpty() || !QDir::isAbsolutePath(recordingPath)) {
    throw MotionEventClipException(Failure::storageUnavailable,
                                   QStringLiteral("The motion clip destination is unavailable."));
  }
  MediaStreamTrackPtr track;
  int enabledVideo = 0;
  for (const MediaStreamTrackPtr &candidate : stream->getVideoTracks()) {
    if (candidate && candidate->kind() == QStringLiteral("video") && candidate->enabled()) {
      ++enabledVideo;
      track = candidate;
    }
  }
  // One enabled and one disabled track give a count of 1 and are accepted, with track set to the
  // enabled one; two enabled tracks give 2 and are refused instead of picking one.
  if (enabledVideo != 1) {
    throw MotionEventClipException(
        Failure::invalidLocalStream,
        QStringLiteral("Motion event recording requires exactly one active local video track."));
  }
  auto recording = std::make_shared<NativeVideoRecording>(*webrtc_);
  auto handle = std::make_shared<WebRtcMotionEventClipHandle>(recording, nativeStopTimeout_);
  MotionEventClipStartAttempt attempt;
  attempt.handle = handle;
  // The captures keep the recording, handle and track alive until the start has answered, even if
  // the caller drops the attempt.
  attempt.started = SharedOperation<>::start([recording, handle, recordingPath, track]() {
    return NativeVideoRecording::start(recording, recordingPath, track,
                                       [handle](const auto &outcome) { return clipStartFailure(outcome, handle); });
  });
  return attempt;
}

}  // namespace qf
