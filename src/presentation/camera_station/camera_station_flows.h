#pragma once
// The camera station's longer flows: the recording mode chain (event clips and rolling history take
// turns on the one native recorder, one change at a time), background mode, pairing a viewer and
// enrolling in a Space, each with the flag the screen shows while it runs. A flow starts its work and
// returns; failures end in the station's transient messages. Internal to the station, which owns it.
// UI thread only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class CameraStationController;

enum class CameraEnrollmentAvailability { checking, available, enrolled, unavailable };

class CameraStationFlows : public QObject {
  Q_OBJECT

 public:
  explicit CameraStationFlows(CameraStationController *station);
  ~CameraStationFlows() override;

  // Reads the enrollment record once the station is built.
  void begin();

  bool pairingFlowOpen() const { return pairingFlowOpen_; }
  bool canPairViewer() const;
  CameraEnrollmentAvailability enrollmentAvailability() const { return enrollmentAvailability_; }
  bool recordingModeChangeInProgress() const { return recordingModeChangeInProgress_; }
  bool backgroundModeEnabled() const;

  void setMotionClipsEnabled(bool enabled);
  void retryMotionClips();
  // Enabling asks for the rolling window first.
  void setContinuousRecordingEnabled(bool enabled);
  void retryContinuousRecording();
  void setBackgroundModeEnabled(bool enabled);
  void pairViewer();
  void enrollInSpace();
  // After the server ended the camera's authority: asks first, then clears its Space enrollment.
  void clearEndedCameraEnrollment();
  bool canClearEndedCameraEnrollment() const;
  bool clearingEndedCameraEnrollment() const { return clearingEndedEnrollment_; }

  // Ends rolling history and forgets its binding; a new run loads it again.
  QCoro::Task<> disableContinuousRecording();

 private:
  void setRecordingModeChangeInProgress(bool inProgress);
  QCoro::Task<> queueRecordingModeChange(std::function<QCoro::Task<>()> step);
  static QCoro::Task<> runRecordingModeStep(QPointer<CameraStationFlows> self, std::function<QCoro::Task<>()> step);
  QCoro::Task<> enableContinuousRecording();
  QCoro::Task<> backgroundModeChange(bool enabled);
  QCoro::Task<> applyBackgroundModeEnabled(bool enabled);
  QCoro::Task<> pairViewerFlow();
  QCoro::Task<bool> refreshEnrollmentAvailability();
  QCoro::Task<> enrollInSpaceFlow();
  QCoro::Task<> clearEndedEnrollmentFlow();

  CameraStationController *station_;
  bool pairingFlowOpen_ = false;
  bool clearEndedFlowOpen_ = false;
  bool clearingEndedEnrollment_ = false;
  CameraEnrollmentAvailability enrollmentAvailability_ = CameraEnrollmentAvailability::unavailable;
  SerialOperationQueue recordingModeChanges_;
  bool recordingModeChangeInProgress_ = false;
  std::optional<SharedOperation<>> backgroundModeOperation_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qf
