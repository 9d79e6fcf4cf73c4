#pragma once
// What the camera station's intent machine drives: the capture controller, the detection work, the
// display wake lock, the paired publisher and the background camera service, each behind one narrow
// call. The station composition implements it over the real controllers; tests script it. UI thread.
#include "media/capture/camera_capture_types.h"

#include <QString>

#include <QCoroTask>

#include <vector>

namespace qf {

class CameraStationPorts {
 public:
  virtual ~CameraStationPorts() = default;

  // Capture controller.
  virtual CameraCapturePhase capturePhase() const = 0;
  virtual QCoro::Task<> startCapture() = 0;
  virtual QCoro::Task<> retryCapture() = 0;
  virtual QCoro::Task<> stopCapture() = 0;
  virtual QCoro::Task<> pauseCaptureForLifecycle() = 0;
  virtual QCoro::Task<> resumeCaptureAfterLifecycle() = 0;
  virtual QCoro::Task<> setCapturePrivacyPaused(bool paused) = 0;

  // Detection work, the display wake lock and the motion settings editor.
  virtual QCoro::Task<> activateDetectionWork() = 0;
  virtual QCoro::Task<> deactivateDetectionWork() = 0;
  virtual void requestDisplayWakeLock(bool wanted) = 0;
  virtual void cancelMotionSettingsEditing() = 0;
  // Whether App Lock lets protected content be shown now.
  virtual bool contentAccessAllowed() const = 0;

  // Paired publisher and remote camera control.
  virtual bool hasPairedCredential() const = 0;
  virtual QCoro::Task<> startPublisher() = 0;
  virtual QCoro::Task<> stopPublisher(QString reason) = 0;
  // Makes every queued publisher operation stale.
  virtual void invalidatePublisherOperations() = 0;
  // Releases the held publisher at once, without a rebuild.
  virtual void releaseCurrentPublisher(QString reason) = 0;
  virtual void setRemoteCameraControlsAllowed(bool allowed) = 0;
  // The release of every Space viewer that began when the durable live runtime last lost
  // eligibility (completed at once without a runtime); never fails.
  virtual QCoro::Task<> pendingDurablePeerRelease() = 0;

  // Background camera service.
  virtual bool backgroundServiceRunning() const = 0;
  virtual QCoro::Task<> refreshBackgroundStatus() = 0;
  virtual QCoro::Task<> stopBackgroundService() = 0;
  // The background preference changed; the screen rebuilds.
  virtual void backgroundPreferenceChanged(bool preferred) = 0;

  // Disposal.
  virtual void unregisterLifecycleObserver() = 0;
  virtual void detachControllerListeners() = 0;
  // Starts `close` on the detection controllers (motion detection, sound detection, motion settings,
  // event clips, rolling history), in that order.
  virtual std::vector<QCoro::Task<>> closeDetectionControllers() = 0;
  virtual void disposeDetectionControllers() = 0;
  virtual QCoro::Task<> closeBackgroundService() = 0;
  virtual void disposeCapture() = 0;
  virtual void disposeBackgroundService() = 0;
};

}  // namespace qf
