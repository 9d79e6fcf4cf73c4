#pragma once
// The camera station's state: composes the capture, motion, sound, motion settings, event clip,
// rolling history, motion alert and background controllers and the display wake lock behind the station's intent
// machine and detection work (camera_station_parts), holds the station's own flags and carries out
// the user's actions: privacy pause, camera and microphone, detection switches, stopping, and through
// CameraStationFlows the recording mode chain, background mode, pairing a viewer and enrolling in a
// Space. An action starts its work and returns; what follows shows in the state. It notifies
// changed() whenever the screen has something new to show and transientMessage() for the fixed
// messages of a failed action. Every continuation re-checks disposal. UI thread only; close() is
// awaited before destruction.
#include "core/async/shared_operation.h"
#include "domain/motion/motion_detection_preferences.h"
#include "media/live/live_peer_state.h"
#include "media/sound/sound_detection_types.h"
#include "presentation/camera_station/camera_station_services.h"
#include "presentation/common/dialog_step.h"

#include <QObject>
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
class CameraMotionDetectionController;
class CameraMotionEventClipController;
class CameraMotionSettingsController;
class CameraSoundDetectionController;
class CameraStationFlows;
class CameraStationIntentMachine;
class CameraStationPublisher;

namespace camera_station_detail {
struct StationParts;
class StationPorts;
class StationDetectionPorts;
class StationControlPorts;
}  // namespace camera_station_detail

class CameraStationController : public QObject {
  Q_OBJECT

 public:
  // The screen's dialogs; without one, the action that needs it does nothing.
  struct Dialogs {
    std::function<QDialog *()> stop;
    std::function<DialogQuestion<CameraContinuousRecordingWindow>(CameraContinuousRecordingWindow current)>
        rollingWindow;
    std::function<DialogQuestion<QString>()> cameraName;
    std::function<QDialog *()> abandonDurableRecovery;
    // "Share new motion clips?": accepted only for "Share new clips".
    std::function<QDialog *()> shareClips;
    // "Repair sealed upload journal?": accepted only for "Repair journal".
    std::function<QDialog *()> repairUploadJournal;
    // "Remove this camera's Space enrollment?": accepted only for "Remove enrollment".
    std::function<QDialog *()> clearEndedEnrollment;
  };

  // Creates every controller and queues the first transition. Throws std::invalid_argument when a
  // required service is missing.
  CameraStationController(CameraStationServices services, std::optional<PairCredential> pairedCredential,
                          QObject *parent = nullptr);
  ~CameraStationController() override;

  void setDialogs(Dialogs dialogs);
  const Dialogs &dialogs() const { return dialogs_; }

  CameraCaptureController &capture() const;
  CameraMotionDetectionController &motion() const;
  CameraSoundDetectionController &sound() const;
  CameraMotionSettingsController &motionSettings() const;
  CameraMotionEventClipController &motionClips() const;
  CameraContinuousRecordingController &continuousRecording() const;
  AndroidCameraBackgroundServiceController &backgroundService() const;
  // Null when this device sends no foreground Space alerts.
  CameraMotionAlertController *motionAlerts() const;
  // Null when this device cannot share encrypted motion clips.
  CameraEncryptedMotionClipShareController *clipSharing() const;
  CameraStationIntentMachine &intents() const;
  // The recording mode chain, background mode, pairing and enrollment.
  CameraStationFlows &flows() const { return *flows_; }
  // The paired publisher, or null when this device serves no paired viewer.
  CameraStationPublisher *publisher() const;
  // The held live peer's state, when there is one.
  std::optional<LivePeerState> publisherState() const;
  bool publisherRetryOffered() const;
  // The pairing service no longer knows the paired viewer's link: only pairing a viewer again helps.
  bool pairedLinkEnded() const { return pairedLinkEnded_; }
  // The Space viewers' runtime, or null when this device serves none.
  DurableCameraLiveRuntime *durableLive() const;
  bool publisherRetryInProgress() const;

  bool previewVisible() const { return previewVisible_; }
  bool stopConfirmed() const { return stopConfirmed_; }
  bool remoteCameraControlsAllowed() const;
  bool displayWakeLockActive() const;
  bool displayWakeLockWarning() const;
  const std::optional<PairCredential> &pairedCredential() const { return pairedCredential_; }
  bool isDisposed() const;

  // Application lifecycle and App Lock: the station re-derives whether it is visible.
  void handleApplicationState(Qt::ApplicationState state);

  // User actions. None throws towards the screen.
  void togglePrivacy();
  void retryCamera();
  void switchCamera();
  void selectCamera(QString deviceId);
  void toggleTorch();
  void toggleMicrophone();
  void togglePreview();
  void setMotionEnabled(bool enabled);
  void retryMotion();
  // The "Send foreground Space alerts" switch and "Recheck camera enrollment".
  void setMotionAlertsEnabled(bool enabled);
  void retryMotionAlerts();
  // The "Share encrypted motion clips" switch (on asks first), "Recheck encrypted sharing" and the
  // resolution of server-started uploads.
  void setClipSharingEnabled(bool enabled);
  void retryClipSharing();
  void recoverConfirmedClipUploads();
  // Asks first; the repair of the clip sharing's unreadable upload journal runs only when confirmed.
  void repairClipSharingJournal();
  void setSoundEnabled(bool enabled);
  void setSoundSensitivity(CameraSoundSensitivity sensitivity);
  void retrySound();
  void setRemoteCameraControlsAllowed(bool allowed);
  void retryPublisher();
  // Space viewers: wait, stop (ending every current viewer), retry a halted recovery, cancel it.
  void startDurableWaiting();
  void stopDurableWaiting();
  void retryDurableLive();
  void abandonDurableRecovery();
  // Asks "Stop Camera Mode?" and, when confirmed, stops; once capture has released (stopped or
  // error) the stop counts as confirmed and closeRequested() follows.
  void requestStop();
  // The motion settings' confirmed profile, applied to the running session; awaited by the settings.
  QCoro::Task<> handleConfirmedMotionProfile(MotionDetectionProfile profile);
  // handleConfirmedMotionProfile for the motion settings; does nothing once the station is gone.
  std::function<QCoro::Task<>(MotionDetectionProfile profile)> motionProfileApplier();
  // Awaited teardown in the intent machine's fixed order; later calls await the same.
  QCoro::Task<> close();

  // The station's own parts; for its ports and flows.
  camera_station_detail::StationParts &parts() const { return *parts_; }

 signals:
  void changed();
  void transientMessage(QString message);
  // Camera Mode has stopped with capture released and the stop confirmed: the host may close the page.
  void closeRequested();

 private:
  friend class CameraStationFlows;
  friend struct camera_station_detail::StationParts;
  friend class camera_station_detail::StationPorts;
  friend class camera_station_detail::StationDetectionPorts;
  friend class camera_station_detail::StationControlPorts;

  void wireListeners();
  void handleCaptureChanged();
  // Camera Mode may serve Space viewers while it is wanted on screen with capture running.
  void syncDurableEligibility();
  void handleMotionSettingsChanged();
  void notifyChanged();
  // A failed publisher asks once whether its link still exists.
  void checkPairedLinkAfterFailure();
  QCoro::Task<> checkPairedLink(PairCredential credential, quint64 generation);
  void handleSoundTeardownFailure();
  QCoro::Task<> initializeMotionSettings();
  QCoro::Task<> runClose();
  QCoro::Task<> confirmAndStop();
  QCoro::Task<> confirmAbandonDurableRecovery();
  QCoro::Task<> confirmAndShareClips();
  QCoro::Task<> confirmAndRepairClipSharingJournal();
  // Camera Mode, alerts and event clips as clip sharing needs them, told to the share controller.
  void refreshClipSharingEligibility();
  QCoro::Task<> stopAndConfirm();
  QCoro::Task<> toggleMicrophoneWork();
  QCoro::Task<bool> updateBackgroundMicrophone(bool enabled, std::optional<QString> reasonOnFailure);
  QCoro::Task<> setMotionEnabledWork(bool enabled);
  QCoro::Task<bool> changeLens(std::function<QCoro::Task<bool>()> change, QString failureText);
  QCoro::Task<> reactivateDetectionIfDesired();
  std::optional<MotionDetectionProfile> confirmedProfileFor(MotionDetectionLens lens) const;
  MotionDetectionLens activeMotionLens() const;

  std::unique_ptr<camera_station_detail::StationParts> parts_;
  CameraStationFlows *flows_ = nullptr;
  std::optional<PairCredential> pairedCredential_;
  bool pairedLinkEnded_ = false;
  bool publisherFailed_ = false;
  quint64 linkCheckGeneration_ = 0;
  Dialogs dialogs_;

  bool previewVisible_ = true;
  bool resumed_ = true;  // as last reported by the application
  bool stopConfirmed_ = false;
  bool stopDialogOpen_ = false;
  bool listenersDetached_ = false;
  QMetaObject::Connection lifecycleConnection_;
  std::optional<SharedOperation<>> closing_;
  // Cleared on destruction: continuations still running afterwards touch nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qf
