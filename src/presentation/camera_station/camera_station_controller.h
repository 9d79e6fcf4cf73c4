#pragma once
// The camera station's state: composes the capture, motion, sound, motion settings, event clip,
// rolling history and background controllers and the display wake lock behind the station's intent
// machine and detection work, holds the station's own flags and carries out the user's actions
// (privacy pause, camera and microphone, detection switches, the recording mode chain, background
// mode, pairing a viewer, enrolling in a Space, stopping). It notifies changed() whenever the screen
// has something new to show and transientMessage() for the fixed messages of a failed action. Every
// continuation re-checks disposal. UI thread only; close() is awaited before destruction.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "domain/motion/motion_detection_preferences.h"
#include "media/live/live_peer_state.h"
#include "presentation/camera_station/camera_station_services.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class AndroidCameraBackgroundServiceController;
class CameraCaptureController;
class CameraContinuousRecordingController;
class CameraDisplayWakeLock;
class CameraMotionDetectionController;
class CameraMotionEventClipController;
class CameraMotionSettingsController;
class CameraSoundDetectionController;
class CameraStationDetectionWork;
class CameraStationIntentMachine;
class CameraStationPublisher;
class CameraStationWakeRequests;

enum class CameraEnrollmentAvailability { checking, available, enrolled, unavailable };

namespace camera_station_detail {
class StationPorts;
class StationDetectionPorts;
class StationControlPorts;
}  // namespace camera_station_detail

class CameraStationController : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int64_t kSegmentMediaLimitBytes = 134'217'728;

  // Asks the user for the rolling window (none: cancelled), given the controller's current one.
  using RollingWindowDialog =
      std::function<QCoro::Task<std::optional<CameraContinuousRecordingWindow>>(CameraContinuousRecordingWindow)>;
  // Asks the user for a camera name (none: cancelled).
  using CameraNameDialog = std::function<QCoro::Task<std::optional<QString>>()>;

  // Creates every controller and queues the first transition. Throws std::invalid_argument when a
  // required service is missing.
  CameraStationController(CameraStationServices services, std::optional<PairCredential> pairedCredential,
                          QObject *parent = nullptr);
  ~CameraStationController() override;

  // The screen's dialogs; without them the actions that need them do nothing.
  void setDialogs(RollingWindowDialog rollingWindow, CameraNameDialog cameraName);

  CameraCaptureController &capture() const { return *capture_; }
  CameraMotionDetectionController &motion() const { return *motion_; }
  CameraSoundDetectionController &sound() const { return *sound_; }
  CameraMotionSettingsController &motionSettings() const { return *motionSettings_; }
  CameraMotionEventClipController &motionClips() const { return *motionClips_; }
  CameraContinuousRecordingController &continuousRecording() const { return *continuousRecording_; }
  AndroidCameraBackgroundServiceController &backgroundService() const { return *background_; }
  CameraStationIntentMachine &intents() const { return *machine_; }
  // The paired publisher, or null when this device serves no paired viewer.
  CameraStationPublisher *publisher() const { return publisher_; }
  // The held live peer's state, when there is one.
  std::optional<LivePeerState> publisherState() const;
  bool publisherRetryOffered() const;
  bool publisherRetryInProgress() const;

  bool previewVisible() const { return previewVisible_; }
  bool stopConfirmed() const { return stopConfirmed_; }
  bool pairingFlowOpen() const { return pairingFlowOpen_; }
  bool canPairViewer() const { return static_cast<bool>(services_.pairViewer); }
  CameraEnrollmentAvailability enrollmentAvailability() const { return enrollmentAvailability_; }
  bool recordingModeChangeInProgress() const { return recordingModeChangeInProgress_; }
  bool backgroundModeEnabled() const;
  bool remoteCameraControlsAllowed() const;
  bool displayWakeLockActive() const;
  bool displayWakeLockWarning() const;
  const std::optional<PairCredential> &pairedCredential() const { return pairedCredential_; }
  bool isDisposed() const;

  // Application lifecycle and App Lock: the station re-derives whether it is visible.
  void handleApplicationState(Qt::ApplicationState state);

  // User actions. Each completes when its work has ended; none throws towards the screen.
  QCoro::Task<> togglePrivacy();
  QCoro::Task<> retryCamera();
  QCoro::Task<> switchCamera();
  QCoro::Task<> selectCamera(QString deviceId);
  QCoro::Task<> toggleTorch();
  QCoro::Task<> toggleMicrophone();
  void togglePreview();
  QCoro::Task<> setMotionEnabled(bool enabled);
  QCoro::Task<> retryMotion();
  QCoro::Task<> setSoundEnabled(bool enabled);
  QCoro::Task<> setSoundSensitivity(CameraSoundSensitivity sensitivity);
  QCoro::Task<> retrySound();
  QCoro::Task<> setMotionClipsEnabled(bool enabled);
  QCoro::Task<> retryMotionClips();
  QCoro::Task<> setContinuousRecordingEnabled(bool enabled);
  QCoro::Task<> retryContinuousRecording();
  QCoro::Task<> setBackgroundModeEnabled(bool enabled);
  void setRemoteCameraControlsAllowed(bool allowed);
  QCoro::Task<> handleConfirmedMotionProfile(MotionDetectionProfile profile);
  QCoro::Task<> pairViewer();
  QCoro::Task<> retryPublisher();
  QCoro::Task<> enrollInSpace();
  // Stops Camera Mode; afterwards, when capture has released (stopped or error), the stop counts as
  // confirmed and the host may pop the page.
  QCoro::Task<> stopAndConfirm();
  // Awaited teardown in the intent machine's fixed order; later calls await the same.
  QCoro::Task<> close();

 signals:
  void changed();
  void transientMessage(QString message);
  // The station stopped for a reason of its own and may be closed (stop already confirmed).
  void closeRequested();

 private:
  friend class camera_station_detail::StationPorts;
  friend class camera_station_detail::StationDetectionPorts;
  friend class camera_station_detail::StationControlPorts;

  void wireListeners();
  void handleCaptureChanged();
  void handleMotionSettingsChanged();
  void notifyChanged();
  void handleSoundTeardownFailure();
  QCoro::Task<> initializeMotionSettings();
  QCoro::Task<bool> refreshEnrollmentAvailability();
  QCoro::Task<> queueRecordingModeChange(std::function<QCoro::Task<>()> step);
  QCoro::Task<> disableContinuousRecording();
  QCoro::Task<> applyBackgroundModeEnabled(bool enabled);
  QCoro::Task<ContinuousRecordingBinding> continuousBinding();
  QCoro::Task<> runClose();
  QCoro::Task<bool> switchCameraSafely(bool reportFailure);
  QCoro::Task<bool> selectCameraSafely(QString deviceId, bool reportFailure);
  QCoro::Task<> reactivateDetectionIfDesired();
  void setRecordingModeChangeInProgress(bool inProgress);
  static QCoro::Task<> runRecordingModeStep(QPointer<CameraStationController> self,
                                            std::function<QCoro::Task<>()> step);
  std::optional<MotionDetectionProfile> confirmedProfileFor(MotionDetectionLens lens) const;
  MotionDetectionLens activeMotionLens() const;

  CameraStationServices services_;
  std::optional<PairCredential> pairedCredential_;
  RollingWindowDialog rollingWindowDialog_;
  CameraNameDialog cameraNameDialog_;

  std::unique_ptr<CameraCaptureController> capture_;
  std::unique_ptr<CameraSoundDetectionController> sound_;
  std::unique_ptr<CameraMotionSettingsController> motionSettings_;
  std::unique_ptr<CameraMotionEventClipController> motionClips_;
  std::unique_ptr<CameraContinuousRecordingController> continuousRecording_;
  std::unique_ptr<CameraMotionDetectionController> motion_;
  std::unique_ptr<AndroidCameraBackgroundServiceController> background_;
  std::shared_ptr<CameraDisplayWakeLock> wakeLock_;
  CameraStationWakeRequests *wakeRequests_;
  CameraStationDetectionWork *detection_;
  CameraStationIntentMachine *machine_;
  CameraStationPublisher *publisher_ = nullptr;
  std::optional<SharedOperation<ContinuousRecordingBinding>> continuousBindingLoad_;
  qint64 continuousBindingLoadId_ = 0;

  bool previewVisible_ = true;
  bool stopConfirmed_ = false;
  bool pairingFlowOpen_ = false;
  CameraEnrollmentAvailability enrollmentAvailability_ = CameraEnrollmentAvailability::unavailable;
  SerialOperationQueue recordingModeChanges_;
  bool recordingModeChangeInProgress_ = false;
  std::optional<SharedOperation<>> backgroundModeOperation_;
  bool listenersDetached_ = false;
  QMetaObject::Connection lifecycleConnection_;
  std::optional<SharedOperation<>> closing_;
  // Cleared on destruction: continuations still running afterwards touch nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qf
