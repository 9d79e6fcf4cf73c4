/*
 * Splits one CameraStationController into three narrow views, one per port interface, so that a
 * client of one cannot reach the calls of another. The adapters keep no state of their own beyond
 * a guarded pointer to the shared station: phases, flags and profiles are read from it at the
 * moment of the call. Commands turn into calls on the station's members, and the asynchronous ones
 * hand back tasks for the caller to await. Teardown is offered as separate steps (detach, close,
 * dispose), and running them in a sensible order is left to the caller.
 */
#pragma once
// The adapters that implement the station's ports (media/station's CameraStationPorts,
// CameraStationDetectionPorts and CameraStationControlPorts) over its real controllers: what the
// intent machine and the detection work drive, one controller call each. Internal to the station.
// UI thread only.
#include "media/station/camera_station_detection.h"
#include "media/station/camera_station_ports.h"
#include "media/station/camera_station_remote_control.h"
#include "presentation/camera_station/camera_station_controller.h"

#include <QPointer>

namespace qf::camera_station_detail {

// Covers capture, publisher, background service and teardown. The publisher calls have one more
// condition than the rest: a station may have no publisher, and then they do nothing.
class StationPorts final : public CameraStationPorts {
 public:
  explicit StationPorts(CameraStationController *station);

  CameraCapturePhase capturePhase() const override;
  QCoro::Task<> startCapture() override;
  QCoro::Task<> retryCapture() override;
  QCoro::Task<> stopCapture() override;
  QCoro::Task<> pauseCaptureForLifecycle() override;
  QCoro::Task<> resumeCaptureAfterLifecycle() override;
  QCoro::Task<> setCapturePrivacyPaused(bool paused) override;
  QCoro::Task<> activateDetectionWork() override;
  QCoro::Task<> deactivateDetectionWork() override;
  void requestDisplayWakeLock(bool wanted) override;
  void cancelMotionSettingsEditing() override;
  bool contentAccessAllowed() const override;
  bool hasPairedCredential() const override;
  QCoro::Task<> startPublisher() override;
  QCoro::Task<> stopPublisher(QString reason) override;
  void invalidatePublisherOperations() override;
  void releaseCurrentPublisher(QString reason) override;
  void setRemoteCameraControlsAllowed(bool allowed) override;
  QCoro::Task<> pendingDurablePeerRelease() override;
  bool backgroundServiceRunning() const override;
  QCoro::Task<> refreshBackgroundStatus() override;
  QCoro::Task<> stopBackgroundService() override;
  void backgroundPreferenceChanged(bool preferred) override;
  void unregisterLifecycleObserver() override;
  void detachControllerListeners() override;
  std::vector<QCoro::Task<>> closeDetectionControllers() override;
  void disposeDetectionControllers() override;
  QCoro::Task<> closeBackgroundService() override;
  void disposeCapture() override;
  void disposeBackgroundService() override;

 private:
  // Not owned: the adapter neither deletes the station nor keeps it alive.
  QPointer<CameraStationController> station_;
};

// Reads the capture state and passes activity on with a separate setter for each controller, so
// the order in which history, sound, clips and motion are switched is the caller's choice.
class StationDetectionPorts final : public CameraStationDetectionPorts {
 public:
  explicit StationDetectionPorts(CameraStationController *station);

  bool stationDisposed() const override;
  bool detectionDesired() const override;
  CameraCapturePhase capturePhase() const override;
  bool captureMicrophoneEnabled() const override;
  bool captureUsesFrontCamera() const override;
  void selectMotionLens(MotionDetectionLens lens) override;
  std::optional<MotionDetectionProfile> confirmedProfile(MotionDetectionLens lens) const override;
  QCoro::Task<> setRollingHistoryCameraActive(bool active) override;
  QCoro::Task<> setSoundMediaActive(bool cameraActive, bool microphoneActive) override;
  QCoro::Task<> setEventClipsCameraActive(bool active) override;
  QCoro::Task<> setMotionCameraActive(bool active) override;
  QCoro::Task<> applyMotionConfig(MotionDetectionConfig config) override;
  QCoro::Task<> handleClipMotionEvent(MotionDetectionEvent event) override;
  QCoro::Task<> noteClipActivity() override;

 private:
  QPointer<CameraStationController> station_;
};

// Repeats several calls of the two adapters above and asks the same station members for them, so a
// change to one copy has to be made in the other as well.
class StationControlPorts final : public CameraStationControlPorts {
 public:
  explicit StationControlPorts(CameraStationController *station);

  bool stationDisposed() const override;
  bool publisherDesired() const override;
  bool detectionDesired() const override;
  void cancelMotionSettingsEditing() override;
  QCoro::Task<> activateDetectionWork() override;
  QCoro::Task<> deactivateDetectionWork() override;
  QCoro::Task<> disableContinuousRecording() override;
  bool localEvidenceEnabled() const override;
  void showCameraControlFailure(const QString &text) override;

 private:
  QPointer<CameraStationController> station_;
};

}  // namespace qf::camera_station_detail
