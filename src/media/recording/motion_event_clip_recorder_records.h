#pragma once
// The motion clip recorder's private records, shared by its sources: the active clip, the custody
// of each reservation it owns and the stop attempt of each native handle. Not for other users.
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

struct MotionEventClipRecorder::Custody {
  MotionEventClipReservationRef reservation;
  HandleRef handle;
  std::optional<SharedOperation<>> discard;
  bool inFlight = false;     // a start step still owns the reservation
  bool cleanupOwed = false;  // a discard was asked for and has not succeeded yet
};

struct MotionEventClipRecorder::StopAttempt {
  SharedOperation<> done;
  bool finished = false;  // the native writer is known to be done
  bool failed = false;    // may be tried again
};

namespace detail {

inline MotionEventClipException motionClipRecorderFailure(MotionEventClipFailure failure, const char *message) {
  return MotionEventClipException(failure, QString::fromUtf8(message));
}

}  // namespace detail
}  // namespace qf
