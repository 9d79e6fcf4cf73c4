#pragma once
// Builds a sound detection engine for an already-active Camera Mode: its level source reads the
// capture controller's one microphone track, and its evidence frames come from the controller's
// one camera track through the motion frame source over the process's frame capture coordinator. The owner's onEvent
// stores the evidence (the composition root saves it in the local media library first). UI thread only.
#include "media/sound/sound_detection_engine.h"

#include <memory>
#include <stdexcept>

namespace qf {

class CameraCaptureController;
class WebRTC;
class WebRtcFrameCaptureCoordinator;

class SoundDetectionStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws SoundDetectionStateError "Sound detection requires an already-active Camera Mode
// microphone." or "Sound detection requires exactly one active microphone and camera track.".
std::unique_ptr<SoundDetectionEngine> createSoundDetectionEngine(CameraCaptureController &controller, WebRTC &webrtc,
                                                                 WebRtcFrameCaptureCoordinator &coordinator,
                                                                 SoundDetectionConfig config,
                                                                 SoundDetectionEngine::EventCallback onEvent,
                                                                 SoundDetectionEngine::ErrorCallback onError,
                                                                 SoundDetectionEngine::Seams seams = {});

}  // namespace qf
