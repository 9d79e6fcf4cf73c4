#pragma once
// The controllers the camera station composes, made once in a fixed order: capture, sound, motion
// settings, event clips, rolling history, motion, the motion alerts (when built here), the background service, the
// display wake lock and its requests, the detection work, the paired publisher (only when this device serves one) and
// the intent machine. The rolling-history binding loads on first use and is forgotten when a run ends. Internal to the
// station. UI thread only.
#include "core/async/shared_operation.h"
#include "media/recording/camera_continuous_recording_controller.h"
#include "presentation/camera_station/camera_station_services.h"

#include <QPointer>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace qf {

class AndroidCameraBackgroundServiceController;
class CameraCaptureController;
class CameraDisplayWakeLock;
class CameraEncryptedMotionClipShareController;
class CameraMotionAlertController;
class CameraMotionDetectionController;
class CameraMotionEventClipController;
class CameraMotionSettingsController;
class CameraSoundDetectionController;
class CameraStationController;
class CameraStationDetectionWork;
class CameraStationIntentMachine;
class CameraStationPublisher;
class CameraStationWakeRequests;

namespace camera_station_detail {

struct StationParts {
  static constexpr std::int64_t kSegmentMediaLimitBytes = 134'217'728;

  // Throws std::invalid_argument when a required service is missing. The QObject parts are children
  // of `station`; the machine starts with `visible`.
  StationParts(CameraStationController *station, CameraStationServices services, bool visible);
  ~StationParts();

  // The binding of the current rolling-history run, loaded once.
  QCoro::Task<ContinuousRecordingBinding> continuousBinding();
  void forgetContinuousBinding() { continuousBindingLoad.reset(); }

  CameraStationServices services;
  std::unique_ptr<CameraCaptureController> capture;
  std::unique_ptr<CameraSoundDetectionController> sound;
  std::unique_ptr<CameraMotionSettingsController> motionSettings;
  std::unique_ptr<CameraMotionEventClipController> motionClips;
  std::unique_ptr<CameraContinuousRecordingController> continuousRecording;
  std::unique_ptr<CameraMotionDetectionController> motion;
  // Null when this device sends no foreground Space alerts.
  std::unique_ptr<CameraMotionAlertController> motionAlerts;
  std::unique_ptr<CameraEncryptedMotionClipShareController> clipSharing;
  std::unique_ptr<AndroidCameraBackgroundServiceController> background;
  std::shared_ptr<CameraDisplayWakeLock> wakeLock;
  CameraStationWakeRequests *wakeRequests = nullptr;
  CameraStationDetectionWork *detection = nullptr;
  CameraStationPublisher *publisher = nullptr;
  // Null when this device serves no Space viewer.
  std::unique_ptr<DurableCameraLiveRuntime> durableLive;
  // Null when the application gives no received-audio monitor.
  ReceivedTalkIndicator *talk = nullptr;
  CameraStationIntentMachine *machine = nullptr;

 private:
  void makeRecorders(QPointer<CameraStationController> station);
  void makeMotion(QPointer<CameraStationController> station);
  void joinClipSharingToAlerts();

  std::optional<SharedOperation<ContinuousRecordingBinding>> continuousBindingLoad;
  qint64 continuousBindingLoadId = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace camera_station_detail
}  // namespace qf
