#include "media/recording/webrtc_motion_event_clip_native_adapter.h"

#include "media/native_recording/native_video_recording.h"

#include <QDir>

#include <optional>

namespace qf {
namespace {

using Failure = MotionEventClipFailure;
using NativeStart = NativeVideoRecording::StartEnd;
using NativeStop = NativeVideoRecording::StopEnd;

class WebRtcMotionEventClipHandle final : public MotionEventClipRecordingHandle,
                                          public std::enable_shared_from_this<WebRtcMotionEventClipHandle> {
 public:
  WebRtcMotionEventClipHandle(std::shared_ptr<NativeVideoRecording> recording, std::chrono::microseconds stopTimeout)
      : recording_(std::move(recording)), stopTimeout_(stopTimeout) {}

  QCoro::Task<> stop() override {
    auto self = shared_from_this();
    if (!inFlight_) {
      inFlight_ = SharedOperation<>::start([self]() { return runNativeStop(self); });
    }
    const SharedOperation<> stopping = *inFlight_;
    auto waiting = settledWithin(stopping, std::chrono::ceil<std::chrono::milliseconds>(stopTimeout_));
    if (co_await std::move(waiting)) {
      throw MotionEventClipException(Failure::recorderStopFailed,
                                     QStringLiteral("The native motion event recorder could not finalize."));
    }
    auto result = stopping.result();
    co_await std::move(result);
  }

 private:
  static QCoro::Task<> runNativeStop(std::shared_ptr<WebRtcMotionEventClipHandle> self) {
    auto stopping = NativeVideoRecording::stop(self->recording_);
    const NativeVideoRecording::StopOutcome outcome = co_await std::move(stopping);
    // A release stays the answer of every later stop; any other failure lets the next stop retry.
    if (outcome.end == NativeStop::released) throw MotionEventClipReleasedException();
    if (outcome.end == NativeStop::failed) {
      self->inFlight_.reset();
      throw MotionEventClipException(Failure::recorderStopFailed,
                                     QStringLiteral("The native motion event recorder could not finalize."));
    }
  }

  std::shared_ptr<NativeVideoRecording> recording_;
  std::chrono::microseconds stopTimeout_;
  std::optional<SharedOperation<>> inFlight_;
};

QCoro::Task<> dispatchNativeClipStart(std::shared_ptr<NativeVideoRecording> recording,
                                      std::shared_ptr<MotionEventClipRecordingHandle> handle, QString path,
                                      MediaStreamTrackPtr track) {
  auto starting = NativeVideoRecording::start(std::move(recording), std::move(path), std::move(track));
  const NativeVideoRecording::StartOutcome outcome = co_await std::move(starting);
  switch (outcome.end) {
    case NativeStart::started: co_return;
    case NativeStart::cancelled:
      throw MotionEventClipException(Failure::recorderStartFailed,
                                     QStringLiteral("The motion recorder start was cancelled before dispatch."));
    case NativeStart::cleanupRequired: throw MotionEventClipStartCleanupException(handle);
    case NativeStart::released:
    case NativeStart::failed: break;
  }
  throw MotionEventClipException(Failure::recorderStartFailed,
                                 QStringLiteral("The native motion event recorder could not start."));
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
  if (enabledVideo != 1) {
    throw MotionEventClipException(
        Failure::invalidLocalStream,
        QStringLiteral("Motion event recording requires exactly one active local video track."));
  }
  auto recording = std::make_shared<NativeVideoRecording>(*webrtc_);
  auto handle = std::make_shared<WebRtcMotionEventClipHandle>(recording, nativeStopTimeout_);
  MotionEventClipStartAttempt attempt;
  attempt.handle = handle;
  attempt.started = SharedOperation<>::start([recording, handle, recordingPath, track]() {
    return dispatchNativeClipStart(recording, handle, recordingPath, track);
  });
  return attempt;
}

}  // namespace qf
