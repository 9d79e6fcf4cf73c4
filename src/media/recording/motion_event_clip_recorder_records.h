#pragma once
// The motion clip recorder's private records: the active clip, the progress of a start and the link
// its custody reaches it through. Not for other users.
#include "media/recording/motion_event_clip_recorder.h"

#include <optional>

namespace qf {

struct MotionEventClipRecorder::ActiveClip {
  qint64 generation = 0;
  MotionEventClipReservationRef reservation;
  HandleRef handle;
  MediaStreamPtr stream;
  Micros start{0};
  Micros hardCap{0};
  Micros end{0};
};

// What one start has made so far; `ended` when it was overtaken by cancelActive or close.
struct MotionEventClipRecorder::StartProgress {
  qint64 generation = 0;
  MediaStreamPtr stream;
  MotionEventClipReservationRef reservation;
  std::shared_ptr<MotionEventClipCustody::Record> custody;
  HandleRef handle;
  bool leftToLateCleanup = false;
  std::optional<MotionEventClipTriggerResult> ended;
};

struct MotionEventClipRecorder::Link {
  MotionEventClipRecorder *recorder = nullptr;
};

namespace detail {

inline MotionEventClipException motionClipRecorderFailure(MotionEventClipFailure failure, const char *message) {
  return MotionEventClipException(failure, QString::fromUtf8(message));
}

}  // namespace detail
}  // namespace qf
