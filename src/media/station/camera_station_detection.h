#pragma once
// Turns Camera Mode's detection work (rolling history, sound, event clips, motion) on and off
// around the capture state. Activation runs only while detection is desired and capture is active,
// and any deactivation in between abandons it; concurrent deactivations share one. Motion and event
// clips run only with a confirmed profile for the lens in use. UI thread only.
#include "core/async/shared_operation.h"
#include "domain/motion/motion_detection_event.h"
#include "domain/motion/motion_detection_preferences.h"
#include "media/capture/camera_capture_types.h"

#include <QObject>

#include <QCoroTask>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

namespace qf {

// The station's controllers as the detection work sees them.
class CameraStationDetectionPorts {
 public:
  virtual ~CameraStationDetectionPorts() = default;
  virtual bool stationDisposed() const = 0;
  virtual bool detectionDesired() const = 0;
  virtual CameraCapturePhase capturePhase() const = 0;
  virtual bool captureMicrophoneEnabled() const = 0;
  virtual bool captureUsesFrontCamera() const = 0;
  virtual void selectMotionLens(MotionDetectionLens lens) = 0;
  virtual std::optional<MotionDetectionProfile> confirmedProfile(MotionDetectionLens lens) const = 0;
  virtual QCoro::Task<> setRollingHistoryCameraActive(bool active) = 0;
  virtual QCoro::Task<> setSoundMediaActive(bool cameraActive, bool microphoneActive) = 0;
  virtual QCoro::Task<> setEventClipsCameraActive(bool active) = 0;
  virtual QCoro::Task<> setMotionCameraActive(bool active) = 0;
  virtual QCoro::Task<> applyMotionConfig(MotionDetectionConfig config) = 0;
  virtual QCoro::Task<> handleClipMotionEvent(MotionDetectionEvent event) = 0;
  virtual QCoro::Task<> noteClipActivity() = 0;
};

class CameraStationDetectionWork : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaximumCommittedEventKeys = 128;

  explicit CameraStationDetectionWork(std::shared_ptr<CameraStationDetectionPorts> ports, QObject *parent = nullptr);

  QCoro::Task<> activate();
  // Fails when any controller failed, after all have ended.
  QCoro::Task<> deactivate();
  // The next activation applies the confirmed profile again (it was confirmed anew or removed).
  void forgetAppliedProfile();
  MotionDetectionLens activeLens() const;
  // A committed motion event reaches the event clips once per UTC millisecond, and only while
  // detection is desired; the last kMaximumCommittedEventKeys keys are remembered.
  void handleCommittedMotionEvent(const MotionDetectionEvent &event);
  // Ongoing motion extends a clip being recorded, while detection is desired.
  QCoro::Task<> handleConfirmedMotionActivity();
  qint64 generation() const { return generation_; }

 private:
  bool stillWanted(qint64 generation) const;

  std::shared_ptr<CameraStationDetectionPorts> ports_;
  qint64 generation_ = 0;
  std::optional<SharedOperation<>> deactivation_;
  qint64 deactivationCount_ = 0;
  std::optional<MotionDetectionLens> appliedLens_;
  std::optional<MotionDetectionProfile> appliedProfile_;
  std::deque<qint64> committedEventKeys_;
};

}  // namespace qf
