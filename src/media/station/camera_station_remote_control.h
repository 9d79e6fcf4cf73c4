#pragma once
// Remote camera control of the Camera Mode station under the user's per-session consent: the commands
// offered to viewers, the answers to their requests (consent re-checked after every await, a change
// rolled back when consent ended meanwhile) and the lens selection and switching that also serve the
// station's own controls, with detection work stopped around them. Consent is never persisted.
// UI thread only.
#include "core/async/shared_operation.h"
#include "media/live/remote_camera_control.h"
#include "live/contract/live_signaling_port.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace qf {

class CameraCaptureController;

// What the publisher and remote control need from the station besides its capture controller. The
// names match CameraStationPorts and CameraStationDetectionPorts, so one implementation can serve all.
class CameraStationControlPorts {
 public:
  virtual ~CameraStationControlPorts() = default;
  virtual bool stationDisposed() const = 0;
  // The intent machine's desiredPublisherActive().
  virtual bool publisherDesired() const = 0;
  virtual bool detectionDesired() const = 0;
  virtual void cancelMotionSettingsEditing() = 0;
  virtual QCoro::Task<> activateDetectionWork() = 0;
  virtual QCoro::Task<> deactivateDetectionWork() = 0;
  // Turns rolling history off (and drops its binding load once it is off).
  virtual QCoro::Task<> disableContinuousRecording() = 0;
  // Rolling history, motion detection or event clips enabled: a remote lens switch would lose them.
  virtual bool localEvidenceEnabled() const = 0;
  // A transient message at the bottom of the station, never persisted.
  virtual void showCameraControlFailure(const QString &text) = 0;
};

namespace station_text {
inline const QString kLensSwitchFailed = QStringLiteral("The camera lens could not be switched.");
inline const QString kCameraSelectionFailed = QStringLiteral("The selected camera could not be opened.");
}  // namespace station_text

// The live transport remote control is granted over: whether a connected viewer can use the consent,
// and how to tell connected viewers that the offered commands changed.
class CameraStationControlTransport {
 public:
  virtual ~CameraStationControlTransport() = default;
  virtual bool remoteControlTransportAvailable() const = 0;
  virtual void refreshRemoteControlAvailability() = 0;
};

class CameraStationRemoteControl : public QObject {
  Q_OBJECT

 public:
  // `capture` and `transport` are watched, not owned.
  CameraStationRemoteControl(std::shared_ptr<CameraStationControlPorts> ports, CameraCaptureController *capture,
                             CameraStationControlTransport *transport, QObject *parent = nullptr);
  ~CameraStationRemoteControl() override;

  bool remoteCameraControlsAllowed() const { return allowed_; }
  // The user's consent switch. Turning it on is ignored unless a connected viewer may control the
  // camera; a change is published to connected viewers.
  void setRemoteCameraControlsAllowed(bool allowed);
  // Every publisher release withdraws consent without a change notification of its own.
  void withdrawSilently() { allowed_ = false; }
  // Withdraws consent once no transport can use it; otherwise notifies a change.
  void handleTransportChanged();

  // The commands offered now: switchLens, setTorch, setVideoQuality as the capture state allows.
  std::set<RemoteCameraControlCommand> availableCommands() const;
  QCoro::Task<std::set<RemoteCameraControlCommand>> availableRemoteCameraControls();
  QCoro::Task<RemoteCameraControlStatus> handleRemoteCameraControl(RemoteCameraControlRequest request,
                                                                   RemoteCameraControlConsentContext context);
  // Providers for a LivePeerController in the camera role; each answers safely once this is gone.
  RemoteCameraControlHandler handler();
  RemoteCameraControlAvailabilityProvider availabilityProvider();

  // The station controls' lens selection and switch; false when it did not happen.
  QCoro::Task<bool> selectCameraSafely(QString deviceId, bool reportFailure = true);
  QCoro::Task<bool> switchCameraSafely(bool reportFailure = true, std::function<bool()> stillAllowed = {});

 signals:
  // Consent or what the screen shows about it changed; the screen rebuilds.
  void changed();

 private:
  bool captureActive() const;
  bool allowedFor(const RemoteCameraControlConsentContext &context) const;
  bool remoteLensSwitchPreservesLocalEvidence() const;
  QCoro::Task<RemoteCameraControlStatus> handleTorch(bool enabled, RemoteCameraControlConsentContext context);
  QCoro::Task<RemoteCameraControlStatus> handleLensSwitch(RemoteCameraControlConsentContext context);
  // The lens change both station controls make: detection and rolling history stop around it, the
  // change runs unless stillAllowed says no once they stopped, detection comes back as wanted, and a
  // failure shows failureText when asked to.
  QCoro::Task<bool> changeCameraSafely(std::function<QCoro::Task<bool>(CameraCaptureController &)> change,
                                       std::function<bool()> stillAllowed, QString failureText, bool reportFailure);
  QCoro::Task<> reactivateDetectionIfDesired();

  std::shared_ptr<CameraStationControlPorts> ports_;
  QPointer<CameraCaptureController> capture_;
  CameraStationControlTransport *transport_ = nullptr;
  bool allowed_ = false;
};

}  // namespace qf
