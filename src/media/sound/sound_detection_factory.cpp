/*
 * Refuses to build a sound detection engine unless Camera Mode is running with exactly one enabled
 * microphone track and one enabled camera track. The engine then takes ownership of two sources
 * made here, one for sound levels and one for evidence frames. These checks describe only the
 * moment of the call; the level source checks the microphone again when it is opened.
 */
#include "media/sound/sound_detection_factory.h"

#include "media/capture/camera_capture_controller.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/motion/webrtc_motion_frame_source.h"

namespace qf {

namespace {

// Disabled tracks are not counted, so one enabled and one disabled track yield the enabled one,
// while none or two enabled yield null.
MediaStreamTrackPtr soleEnabledVideoTrack(const CameraCaptureController &controller) {
  const MediaStreamPtr stream = controller.localStream();
  if (!stream) return nullptr;
  MediaStreamTrackPtr found;
  int count = 0;
  for (const auto &track : stream->getVideoTracks()) {
    if (track->enabled()) {
      found = track;
      ++count;
    }
  }
  return count == 1 ? found : nullptr;
}

}  // namespace

std::unique_ptr<SoundDetectionEngine> createSoundDetectionEngine(CameraCaptureController &controller, WebRTC &webrtc,
                                                                 WebRtcFrameCaptureCoordinator &coordinator,
                                                                 SoundDetectionConfig config,
                                                                 SoundDetectionEngine::EventCallback onEvent,
                                                                 SoundDetectionEngine::ErrorCallback onError,
                                                                 SoundDetectionEngine::Seams seams) {
  const CameraCaptureState &state = controller.state();
  // Tested before the tracks, so that an inactive camera or microphone gets its own message and
  // not the one about track counts.
  if (state.phase != CameraCapturePhase::active || !state.microphoneEnabled || !controller.localStream()) {
    throw SoundDetectionStateError("Sound detection requires an already-active Camera Mode microphone.");
  }
  if (!soleEnabledLocalAudioTrack(controller) || !soleEnabledVideoTrack(controller)) {
    throw SoundDetectionStateError("Sound detection requires exactly one active microphone and camera track.");
  }
  return std::make_unique<SoundDetectionEngine>(std::make_unique<WebRtcSoundLevelSource>(controller, webrtc),
                                                std::make_unique<WebRtcMotionFrameSource>(&controller, &coordinator),
                                                config, std::move(onEvent), std::move(onError), std::move(seams));
}

}  // namespace qf
