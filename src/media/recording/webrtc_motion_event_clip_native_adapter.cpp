#include "media/recording/webrtc_motion_event_clip_native_adapter.h"

#include "webrtc/channel/media_recorder.h"

#include <QCoroTimer>
#include <QDir>

#include <optional>

namespace qf {
namespace {

using Failure = MotionEventClipFailure;

struct NativeClipRecording {
  std::unique_ptr<MediaRecorder> recorder;
  bool cancelled = false;
  bool dispatched = false;
};

class WebRtcMotionEventClipHandle final : public MotionEventClipRecordingHandle,
                                          public std::enable_shared_from_this<WebRtcMotionEventClipHandle> {
 public:
  WebRtcMotionEventClipHandle(std::shared_ptr<NativeClipRecording> recording, std::chrono::microseconds stopTimeout)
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
    const std::shared_ptr<NativeClipRecording> recording = self->recording_;
    recording->cancelled = true;
    if (!recording->dispatched) co_return;
    bool released = false;
    bool failed = false;
    try {
      auto stopping = recording->recorder->stop();
      co_await std::move(stopping);
    } catch (const RecorderReleasedException &) {
      released = true;
    } catch (...) {
      failed = true;
    }
    // A release stays the answer of every later stop; any other failure lets the next stop retry.
    if (released) throw MotionEventClipReleasedException();
    if (failed) {
      self->inFlight_.reset();
      throw MotionEventClipException(Failure::recorderStopFailed,
                                     QStringLiteral("The native motion event recorder could not finalize."));
    }
  }

  std::shared_ptr<NativeClipRecording> recording_;
  std::chrono::microseconds stopTimeout_;
  std::optional<SharedOperation<>> inFlight_;
};

QCoro::Task<> dispatchNativeClipStart(std::shared_ptr<NativeClipRecording> recording,
                                      std::shared_ptr<MotionEventClipRecordingHandle> handle, QString path,
                                      MediaStreamTrackPtr track) {
  // A later turn of the loop, so the caller holds the handle before anything reaches the engine.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (recording->cancelled) {
    throw MotionEventClipException(Failure::recorderStartFailed,
                                   QStringLiteral("The motion recorder start was cancelled before dispatch."));
  }
  bool cleanupRequired = false;
  bool failed = false;
  try {
    auto starting = recording->recorder->start(path, track);
    recording->dispatched = true;
    co_await std::move(starting);
  } catch (const RecorderStartCleanupRequiredException &) {
    cleanupRequired = true;
  } catch (...) {
    failed = true;
  }
  recording->dispatched = true;
  if (cleanupRequired) throw MotionEventClipStartCleanupException(handle);
  if (failed) {
    throw MotionEventClipException(Failure::recorderStartFailed,
                                   QStringLiteral("The native motion event recorder could not start."));
  }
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
  auto recording = std::make_shared<NativeClipRecording>();
  recording->recorder = std::make_unique<MediaRecorder>(*webrtc_);
  auto handle = std::make_shared<WebRtcMotionEventClipHandle>(recording, nativeStopTimeout_);
  MotionEventClipStartAttempt attempt;
  attempt.handle = handle;
  attempt.started = SharedOperation<>::start([recording, handle, recordingPath, track]() {
    return dispatchNativeClipStart(recording, handle, recordingPath, track);
  });
  return attempt;
}

}  // namespace qf
