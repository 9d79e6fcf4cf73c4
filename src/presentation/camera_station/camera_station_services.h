#pragma once
// What the camera station is built with: one factory or access function per thing the application
// composes (presentation cannot see the composition root). A function left empty marks a feature
// this device does not have; the station then shows it as unavailable. UI thread only.
#include "domain/pairing/pair_credential.h"
#include "media/live/live_peer_controller.h"
#include "media/station/durable_camera_live_runtime.h"
#include "media/motion/motion_detection_engine.h"
#include "media/recording/camera_continuous_recording_controller.h"
#include "media/sound/sound_detection_engine.h"

#include <QString>
#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class AndroidCameraBackgroundServiceController;
class CameraCaptureController;
class CameraEncryptedMotionClipShareController;
class CameraMotionAlertController;
class CameraDisplayWakeLock;
class MotionDetectionPreferencesStore;
class MotionEventClipRecorder;

// How clearing a camera's Space enrollment after the server ended its authority went.
enum class EndedCameraEnrollmentOutcome {
  // The enrollment, its saved connection, camera key and pending uploads are gone from this device.
  cleared,
  // The server still serves the camera: nothing was changed.
  stillAuthorized,
};

struct CameraStationServices {
  using PublisherPeerFactory = std::function<std::unique_ptr<LivePeerController>(const PairCredential &credential,
                                                                                 LivePeerControllerOptions options)>;

  // One capture controller per Camera Mode visit. Required.
  std::function<std::unique_ptr<CameraCaptureController>()> createCaptureController;

  // A sound engine over the active capture (its microphone and camera tracks). Required.
  std::function<std::unique_ptr<SoundDetectionEngine>(CameraCaptureController &capture, SoundDetectionConfig config,
                                                      SoundDetectionEngine::EventCallback onEvent,
                                                      SoundDetectionEngine::ErrorCallback onError)>
      createSoundDetectionEngine;

  // A motion engine over the active capture's video; its onEvent saves the evidence first. Required.
  std::function<QCoro::Task<std::unique_ptr<MotionDetectionEngine>>(
      CameraCaptureController &capture, MotionDetectionConfig config, MotionDetectionEngine::OnEvent onEvent,
      MotionDetectionEngine::OnActivity onActivity, MotionDetectionEngine::OnError onError)>
      createMotionDetectionEngine;

  // A motion event clip recorder over the active capture, saving into the media library. Empty:
  // event clips are unavailable on this device.
  std::function<QCoro::Task<std::shared_ptr<MotionEventClipRecorder>>(
      CameraCaptureController &capture, std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
      std::function<QCoro::Task<>(MotionEventClipException)> onFailure)>
      createMotionEventClipRecorder;

  // The rolling-history binding (retention and segment recorders) over the capture, loaded on first
  // use. Empty: rolling history is unavailable on this device.
  std::function<QCoro::Task<ContinuousRecordingBinding>(CameraCaptureController &capture)>
      createContinuousRecordingBinding;

  // Camera Mode's foreground Space alert controller, one per visit. Empty: alerts are unavailable on
  // this device.
  std::function<std::unique_ptr<CameraMotionAlertController>()> createMotionAlertController;

  // Camera Mode's encrypted motion clip sharing, one per visit. Empty: sharing is unavailable on this
  // device.
  std::function<std::unique_ptr<CameraEncryptedMotionClipShareController>()> createEncryptedMotionClipShareController;

  // The motion preferences store of the media context, or null when this device has none. Required.
  std::function<QCoro::Task<MotionDetectionPreferencesStore *>()> loadMotionDetectionPreferencesStore;

  // Empty: the platform's own (unsupported on this desktop).
  std::function<std::unique_ptr<AndroidCameraBackgroundServiceController>()> createBackgroundServiceController;
  // Empty: the desktop's screen saver inhibition.
  std::function<std::unique_ptr<CameraDisplayWakeLock>()> createDisplayWakeLock;

  // Whether App Lock lets protected content be shown now. Empty: always.
  std::function<bool()> contentAccessAllowed;

  // The live peer of the paired publisher for a camera credential of the legacy live purpose, in the
  // camera role with the given options. Empty: this device serves no paired viewer.
  PublisherPeerFactory createPublisherPeer;

  // The account live runtime of this visit, serving Space viewers from the station's capture with the
  // station's remote camera control. Empty: this device serves no Space viewer.
  std::function<std::unique_ptr<DurableCameraLiveRuntime>(LiveLocalMediaStreamProvider localMediaStreamProvider,
                                                          RemoteCameraControlAvailabilityProvider availability,
                                                          RemoteCameraControlHandler handler)>
      createDurableLiveRuntime;

  // Whether the pairing service no longer knows the paired viewer's link (true); asked once each time
  // the paired publisher fails. Empty: never asked.
  std::function<QCoro::Task<bool>(PairCredential credential)> pairedLinkEnded;

  // Runs the pair-device flow in camera-offer mode for the legacy live purpose (simple flow) as a
  // full page over the station and answers the credential it produced, if any, once the page has
  // closed. Empty: "Pair a viewer" is disabled.
  std::function<QCoro::Task<std::optional<PairCredential>>()> pairViewer;

  // Reads this device's camera enrollment record: true when one exists; throws when it cannot be
  // read. Empty: enrollment is unavailable.
  std::function<QCoro::Task<bool>()> hasCameraEnrollment;
  // Runs the camera-enrollment pairing and the remote camera enrollment for the given camera name as
  // full pages; answers whether this camera ended enrolled. Throws when the flow could not be
  // opened. Empty: enrollment is unavailable.
  std::function<QCoro::Task<bool>(QString cameraName)> enrollInSpace;
  // Clears this camera's Space enrollment once the server no longer authorizes the camera (its owner
  // removed it elsewhere); the server is asked afresh first. Throws when the clearing could not be
  // confirmed. Empty: not offered.
  std::function<QCoro::Task<EndedCameraEnrollmentOutcome>()> clearEndedCameraEnrollment;
};

struct CameraStationScreenConfig {
  CameraStationServices services;
  // The paired credential of this camera (role camera, purpose legacy live), if any.
  std::optional<PairCredential> pairedCredential;
  // Camera Mode has stopped with capture released and the user confirmed: the host pops the page
  // and then awaits CameraStationScreen::close() before deleting it.
  std::function<void()> onClosed;
};

}  // namespace qf
