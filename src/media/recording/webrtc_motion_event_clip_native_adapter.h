#pragma once
// Starts motion clip recordings on the engine's media recorder: video only, from the one enabled
// video track of a local stream, into the reservation's file. The handle stops a start that has not
// been dispatched yet without touching the engine; a native stop is bounded and a release without a
// usable clip is remembered for every later stop. UI thread only.
#include "media/recording/motion_event_clip_native.h"

#include <chrono>

namespace qf {

class WebRTC;

class WebRtcMotionEventClipNativeAdapter final : public MotionEventClipOwnedStartAdapter {
 public:
  static constexpr std::chrono::seconds kDefaultNativeStopTimeout{5};

  // std::invalid_argument for a stop time-out outside 1 ms..30 s.
  explicit WebRtcMotionEventClipNativeAdapter(WebRTC &webrtc,
                                              std::chrono::microseconds nativeStopTimeout = kDefaultNativeStopTimeout);

  // invalidLocalStream for a stream that is not local or has not exactly one enabled video track;
  // storageUnavailable for a relative path.
  MotionEventClipStartAttempt beginStart(MediaStreamPtr stream, QString recordingPath) override;

 private:
  WebRTC *webrtc_;
  std::chrono::microseconds nativeStopTimeout_;
};

}  // namespace qf
