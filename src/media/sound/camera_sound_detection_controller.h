#pragma once
// The observable behind Camera Mode's sound detection switch: creates, starts and disposes sound
// detection engines as the user's choice and the media availability change, turns engine reports
// into a phase and a message, counts what this visit saved against a route budget, and latches an
// error that only retry (or turning the switch off) clears. Nothing fails towards the screen. A
// failed engine disposal goes to the teardown-failure callback. UI thread only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "media/feature/camera_feature_controller.h"
#include "media/sound/sound_detection_engine.h"

#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

enum class CameraSoundPhase { disabled, waitingForCamera, waitingForMicrophone, starting, active, error };

struct CameraSoundDetectionState {
  bool enabled = false;
  bool cameraActive = false;
  bool microphoneActive = false;
  CameraSoundPhase phase = CameraSoundPhase::disabled;
  CameraSoundSensitivity sensitivity = CameraSoundSensitivity::balanced;
  int committedEventCount = 0;
  bool requiresExplicitRetry = false;
  std::optional<QString> errorMessage;
  bool operator==(const CameraSoundDetectionState &) const = default;
};

class CameraSoundDetectionController : public CameraFeatureController<CameraSoundDetectionState> {
  Q_OBJECT

 public:
  static constexpr int kRouteEventBudget = 60;
  static constexpr qint64 kRouteEvidenceBudgetBytes = 134217728;

  using EngineFactory = std::function<std::shared_ptr<SoundDetectionEngine>(
      SoundDetectionConfig config, SoundDetectionEngine::EventCallback onEvent,
      SoundDetectionEngine::ErrorCallback onError)>;
  using TeardownFailureCallback = std::function<void(std::exception_ptr failure)>;

  CameraSoundDetectionController(EngineFactory factory, TeardownFailureCallback onTeardownFailure,
                                 QObject *parent = nullptr);
  ~CameraSoundDetectionController() override;

  SoundDetectionConfig config() const;

  QCoro::Task<> setMediaActive(bool cameraActive, bool microphoneActive);
  QCoro::Task<> setEnabled(bool enabled);
  QCoro::Task<> setSensitivity(CameraSoundSensitivity sensitivity);
  QCoro::Task<> retry();

 private:
  QCoro::Task<> closeFeature() override;
  CameraSoundPhase waitingPhase(const CameraSoundDetectionState &state) const;
  bool routeBudgetUsedUp() const;
  QCoro::Task<> reconcile(bool force);
  QCoro::Task<> tail() const;
  QCoro::Task<> applyDesiredState(qint64 generation);
  QCoro::Task<> disposeEngine();
  bool isEngineCurrent(qint64 generation, const SoundDetectionEngine *engine) const;
  void onEngineError(qint64 generation, const SoundDetectionEngine *engine, const SoundDetectionException &failure);
  void onEngineEvent(qint64 generation, const SoundDetectionEngine *engine, const SoundDetectionEvent &event);
  void latch(SoundDetectionFailure failure, const QString &message);

  EngineFactory factory_;
  TeardownFailureCallback onTeardownFailure_;
  std::shared_ptr<SoundDetectionEngine> engine_;
  SerialOperationQueue applySteps_;
  std::optional<SharedOperation<>> tail_;
  bool restartRequired_ = false;
  int routeEventCount_ = 0;
  qint64 routeEvidenceBytes_ = 0;
  int consecutiveFrameCaptureFailures_ = 0;
  std::optional<SoundDetectionFailure> lastFailure_;
};

}  // namespace qf
