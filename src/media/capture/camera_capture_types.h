#pragma once
// The camera capture controller's immutable state and the records it exchanges with its media
// driver, plus the driver interface itself. Values only; any thread.
#include "webrtc/channel/media_stream_native.h"

#include <QString>

#include <QCoroTask>

#include <optional>
#include <vector>

namespace qf {

class RTCVideoRenderer;

enum class CameraCapturePhase { idle, starting, active, paused, error, stopped };
enum class CameraPauseReason { privacy, lifecycle };
enum class CameraCaptureFailure { permissionDenied, noCamera, noMicrophone, deviceBusy, unsupported, unknown };

struct CameraInputDevice {
  QString deviceId;
  QString label;
  bool operator==(const CameraInputDevice &) const = default;
};

struct CameraMediaDescriptor {
  bool hasMultipleCameras = false;
  bool supportsCameraSwitch = false;
  bool supportsMicrophoneToggle = false;
  std::vector<CameraInputDevice> cameraDevices;
  bool supportsCameraSelection = false;
  std::optional<QString> selectedCameraDeviceId;
  bool cameraSwitchReacquiresStream = false;
  bool supportsTorch = false;
  bool supportsSensorZoom = false;
  double maximumSensorZoom = 1.0;
  std::optional<bool> isFrontCamera;  // none: the camera does not report its facing
  std::optional<QString> cameraLabel;
};

struct CameraAdvancedControlCapabilities {
  bool supportsTorch = false;
  bool supportsSensorZoom = false;
  double maximumSensorZoom = 1.0;
};

struct CameraCaptureState {
  CameraCapturePhase phase = CameraCapturePhase::idle;
  bool isFrontCamera = false;
  bool microphoneEnabled = true;
  bool hasMultipleCameras = false;
  bool supportsCameraSwitch = false;
  bool supportsMicrophoneToggle = false;
  std::vector<CameraInputDevice> cameraDevices;
  bool supportsCameraSelection = false;
  std::optional<QString> selectedCameraDeviceId;
  bool cameraSwitchReacquiresStream = false;
  bool supportsTorch = false;
  bool supportsSensorZoom = false;
  bool torchEnabled = false;
  double sensorZoom = 1.0;
  double maximumSensorZoom = 1.0;
  std::optional<CameraPauseReason> pauseReason;
  std::optional<QString> cameraLabel;
  std::optional<CameraCaptureFailure> failure;
  std::optional<QString> errorMessage;
  std::optional<QString> controlErrorMessage;

  bool audioActive() const { return phase == CameraCapturePhase::active && microphoneEnabled; }
  bool operator==(const CameraCaptureState &) const = default;
};

// The fixed text the camera station shows for a failure (none: the generic text).
QString cameraCaptureFailureText(std::optional<CameraCaptureFailure> failure);

// Classifies a failure text by its lower-cased words; the first matching rule decides.
CameraCaptureFailure classifyCameraCaptureFailure(const QString &text);

// Owns the local camera and microphone stream for one controller. Every operation may be called
// at any time; stop is safe repeatedly. UI thread only.
class CameraMediaDriver {
 public:
  virtual ~CameraMediaDriver() = default;

  // Releases any current stream, then acquires the camera and, when asked, the microphone.
  virtual QCoro::Task<CameraMediaDescriptor> start(bool microphoneEnabled, bool preferFrontCamera) = 0;
  // Releases the current stream; fails when a track could not be confirmed stopped.
  virtual QCoro::Task<> stop() = 0;
  virtual QCoro::Task<bool> switchCamera() = 0;
  virtual QCoro::Task<CameraMediaDescriptor> selectCameraDevice(QString deviceId) = 0;
  virtual QCoro::Task<> setTorchEnabled(bool enabled) = 0;
  virtual QCoro::Task<> setMicrophoneEnabled(bool enabled) = 0;
  virtual QCoro::Task<CameraAdvancedControlCapabilities> inspectAdvancedControls() = 0;
  virtual QCoro::Task<> close() = 0;

  virtual MediaStreamPtr localStream() const = 0;
  virtual std::vector<CameraInputDevice> cameraDevices() const = 0;
  virtual std::optional<QString> selectedCameraDeviceId() const = 0;
  virtual RTCVideoRenderer *renderer() const = 0;
};

}  // namespace qf
