#pragma once
// Owns the local camera and microphone of Camera Mode through one media driver and publishes one
// immutable CameraCaptureState. Every pause and stop cuts the hardware off at once, before its
// queued transition runs; a generation counter discards overtaken results (their streams are
// released); failures fail closed (the driver is stopped before the error state is published),
// and a pause or stop whose release the driver could not confirm ends in `error`, never in
// `paused` or `stopped`. UI thread only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "media/capture/camera_capture_types.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class WebRTC;

class CameraCaptureController : public QObject {
  Q_OBJECT

 public:
  explicit CameraCaptureController(std::unique_ptr<CameraMediaDriver> driver, QObject *parent = nullptr);
  ~CameraCaptureController() override;

  const CameraCaptureState &state() const { return state_; }
  // The driver's stream while capture is active, else none.
  MediaStreamPtr localStream() const;
  RTCVideoRenderer *previewRenderer() const;

  QCoro::Task<> start();
  QCoro::Task<> stop();
  QCoro::Task<> retry();
  QCoro::Task<> pauseForLifecycle();
  QCoro::Task<> resumeAfterLifecycle();
  QCoro::Task<> setPrivacyPaused(bool paused);
  QCoro::Task<bool> switchCamera();
  QCoro::Task<bool> selectCameraDevice(QString deviceId);
  QCoro::Task<bool> setTorchEnabled(bool enabled);
  QCoro::Task<> setMicrophoneEnabled(bool enabled);
  void dispose();
  bool isDisposed() const { return disposed_; }

 signals:
  void stateChanged();

 private:
  struct Cutoff {
    qint64 generation = 0;
    SharedOperation<> operation;
  };
  struct ControlCount;

  using Transition = std::function<QCoro::Task<>()>;
  QCoro::Task<> queueTransition(Transition transition);
  QCoro::Task<> transitionTail() const;
  Cutoff beginNativeCutoff();

  // One driver call of a transition: none when the transition must end, because the call failed
  // (capture fails closed while still current) or was overtaken (what it acquired is released).
  template <typename T>
  QCoro::Task<std::optional<T>> driverStep(qint64 generation, QCoro::Task<T> call);
  // Waits for a native cut-off: false when overtaken; an unconfirmed release fails closed and throws.
  QCoro::Task<bool> cutoffStep(Cutoff cutoff);
  QCoro::Task<> startCapture(qint64 generation);
  QCoro::Task<> failClosed(std::exception_ptr failure);
  QCoro::Task<> stopTransition(Cutoff cutoff);
  QCoro::Task<> lifecycleTransition(Cutoff cutoff);
  QCoro::Task<> resumeTransition();
  QCoro::Task<> privacyPauseTransition(Cutoff cutoff);
  QCoro::Task<> privacyReleaseTransition();
  QCoro::Task<> awaitStartInFlight();
  QCoro::Task<bool> selectDevice(QString deviceId);
  QCoro::Task<bool> runMicrophoneChange(bool enabled);

  bool controlsAllowed(bool capability) const;
  bool isCurrentGeneration(qint64 generation) const { return !disposed_ && generation_ == generation; }
  CameraCaptureState activeStateFrom(const CameraMediaDescriptor &descriptor) const;
  CameraCaptureState pausedState(CameraPauseReason reason) const;
  void setFailure(const QString &text);
  void setState(CameraCaptureState state);

  std::shared_ptr<CameraMediaDriver> driver_;
  CameraCaptureState state_;
  std::optional<SharedOperation<>> startOperation_;
  std::optional<SharedOperation<>> nativeCutoff_;
  SerialOperationQueue transitions_;
  std::optional<SharedOperation<>> transitionTail_;
  int activeControlOperations_ = 0;
  bool privacyPaused_ = false;
  bool lifecyclePaused_ = false;
  bool stopRequested_ = false;
  bool disposed_ = false;
  qint64 generation_ = 0;
};

// A new engine driver and a controller over it, one per Camera Mode visit.
std::unique_ptr<CameraCaptureController> createCameraCaptureController(WebRTC &webrtc);

}  // namespace qf
