#pragma once
// Camera Mode's motion detection: turns the user's switch, whether the local camera captures and
// the confirmed configuration of the active lens into at most one running engine, publishes one
// immutable state for the screen, keeps the session's evidence budget across engine restarts and
// forwards committed events and confirmed activity. Every change is applied by a queued step; of
// several quick changes only the last one acts. It never fails towards the screen. UI thread;
// close() is awaited (bounded by 3 s for the queue and 3 s for the engine) before destruction.
#include "domain/motion/motion_detection_config.h"
#include "domain/motion/motion_detection_event.h"
#include "media/feature/camera_feature_controller.h"
#include "media/motion/motion_detection_engine.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

enum class CameraMotionPhase { disabled, waitingForCamera, starting, active, error };

struct CameraMotionDetectionState {
  bool enabled = false;
  bool cameraActive = false;
  CameraMotionPhase phase = CameraMotionPhase::disabled;
  int committedEventCount = 0;
  std::optional<QString> errorMessage;

  // clearError drops the message and wins over a given one; without either the message stays.
  CameraMotionDetectionState copyWith(CameraMotionPhase phase, std::optional<bool> enabled = {},
                                      std::optional<bool> cameraActive = {},
                                      std::optional<int> committedEventCount = {},
                                      std::optional<QString> errorMessage = {}, bool clearError = false) const;
  bool operator==(const CameraMotionDetectionState &) const = default;
};

namespace camera_motion_detail {
struct CameraMotionCore;
}

class CameraMotionDetectionController : public CameraFeatureController<CameraMotionDetectionState> {
  Q_OBJECT

 public:
  using CreateEngine = std::function<QCoro::Task<std::unique_ptr<MotionDetectionEngine>>(
      MotionDetectionConfig config, MotionDetectionEngine::OnEvent onEvent,
      MotionDetectionEngine::OnActivity onActivity, MotionDetectionEngine::OnError onError)>;
  using OnCommittedMotionEvent = std::function<QCoro::Task<>(MotionDetectionEvent)>;
  using OnConfirmedMotionActivity = std::function<QCoro::Task<>(QDateTime)>;

  static constexpr const char *kCouldNotStart = "On-device motion detection could not start.";

  CameraMotionDetectionController(CreateEngine createEngine, OnCommittedMotionEvent onCommittedMotionEvent,
                                  OnConfirmedMotionActivity onConfirmedMotionActivity, QObject *parent = nullptr);
  ~CameraMotionDetectionController() override;

  // Each completes when its queued step has run; after close each completes at once and changes nothing.
  QCoro::Task<> setEnabled(bool enabled);
  QCoro::Task<> setCameraActive(bool active);
  QCoro::Task<> applyConfirmedConfig(MotionDetectionConfig config);
  QCoro::Task<> retry();

 private:
  friend struct camera_motion_detail::CameraMotionCore;
  QCoro::Task<> closeFeature() override;

  std::shared_ptr<camera_motion_detail::CameraMotionCore> core_;
};

}  // namespace qf
