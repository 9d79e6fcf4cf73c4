#pragma once
// The native side of the motion clip recorder: a start that hands out its stopping handle before
// it completes, the adapter that begins such starts over a local stream, and the one-shot finish
// timers the recorder schedules. UI thread only.
#include "core/async/shared_operation.h"
#include "domain/media/motion_event_clip.h"
#include "webrtc/channel/media_stream_native.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace qf {

// `handle` stops this attempt, even before `started` has settled.
struct MotionEventClipStartAttempt {
  std::shared_ptr<MotionEventClipRecordingHandle> handle;
  SharedOperation<> started;
};

class MotionEventClipOwnedStartAdapter {
 public:
  virtual ~MotionEventClipOwnedStartAdapter() = default;
  // May throw MotionEventClipException at once.
  virtual MotionEventClipStartAttempt beginStart(MediaStreamPtr stream, QString recordingPath) = 0;
};

class MotionEventClipTimerHandle {
 public:
  virtual ~MotionEventClipTimerHandle() = default;
  virtual void cancel() = 0;
};

// Calls `fire` once after `delay` unless cancelled first; never calls it before returning.
using MotionEventClipTimerFactory = std::function<std::unique_ptr<MotionEventClipTimerHandle>(
    std::chrono::microseconds delay, std::function<void()> fire)>;

// std::invalid_argument "stopTimeout: must be between 1 millisecond and 30 seconds".
void validateMotionEventClipStopTimeout(std::chrono::microseconds timeout);

// One-shot Qt timers with millisecond precision, rounded up.
MotionEventClipTimerFactory platformMotionEventClipTimerFactory();

}  // namespace qf
