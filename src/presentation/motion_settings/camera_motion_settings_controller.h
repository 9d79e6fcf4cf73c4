#pragma once
// What the Camera Mode screens show of this device's saved motion-detection profiles and the one
// local draft the editor changes. Saves and resets count only once the store's answer equals what
// was asked for; refused input and store failures never throw: they become false results or phases
// with fixed messages. Every asynchronous step re-checks the generation counter. UI thread only; the
// store the loader yields must outlive the controller.
#include "core/async/shared_operation.h"
#include "domain/motion/motion_detection_preferences.h"
#include "media/feature/camera_feature_controller.h"
#include "storage/preferences/motion_detection_preferences_store.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace qf {

enum class CameraMotionSettingsPhase { loading, ready, editing, saving, resetting, failure, unavailable };

// The operation that left the phase `failure`.
enum class CameraMotionSettingsFailure { load, save, reset };

struct CameraMotionSettingsState;

// Changes for CameraMotionSettingsState::copyWith: an absent value keeps the old one, a set clear
// flag wins over a given value.
struct CameraMotionSettingsStateChanges {
  std::optional<CameraMotionSettingsPhase> phase{};
  std::optional<MotionDetectionLens> selectedLens{};
  std::optional<MotionDetectionPreferences> confirmedPreferences{};
  std::optional<MotionDetectionProfile> draft{};
  std::optional<CameraMotionSettingsFailure> failure{};
  std::optional<QString> statusMessage{};
  bool clearConfirmedPreferences = false;
  bool clearDraft = false;
  bool clearFailure = false;
};

struct CameraMotionSettingsState {
  CameraMotionSettingsPhase phase = CameraMotionSettingsPhase::loading;
  MotionDetectionLens selectedLens = MotionDetectionLens::environment;
  std::optional<MotionDetectionPreferences> confirmedPreferences;
  std::optional<MotionDetectionProfile> draft;
  std::optional<CameraMotionSettingsFailure> failure;
  QString statusMessage;

  // The selected lens's profile of the confirmed preferences.
  std::optional<MotionDetectionProfile> confirmedProfile() const;
  CameraMotionSettingsState copyWith(const CameraMotionSettingsStateChanges &changes) const;
  bool isBusy() const {
    return phase == CameraMotionSettingsPhase::loading || phase == CameraMotionSettingsPhase::saving ||
           phase == CameraMotionSettingsPhase::resetting;
  }
  bool operator==(const CameraMotionSettingsState &) const = default;
};

// The editor's view of a custom schedule whose windows all share one start and one end.
struct CameraMotionSharedSchedule {
  std::set<int> weekdays;  // 1 = Monday to 7 = Sunday
  int startMinuteOfDay = 0;
  int endMinuteOfDay = 1440;  // a stored end of 0 reads as 1440
  MotionScheduleClock clock = MotionScheduleClock::local;
  bool operator==(const CameraMotionSharedSchedule &) const = default;
};

// "environment lens" or "user-facing lens".
QString cameraMotionLensLabel(MotionDetectionLens lens);
// The label with a capital first letter.
QString cameraMotionLensTitle(MotionDetectionLens lens);

class CameraMotionSettingsController : public CameraFeatureController<CameraMotionSettingsState> {
  Q_OBJECT

 public:
  static constexpr int kMaxEditableZones = 4;
  // Yields the store, or null when this device has none.
  using StoreLoader = std::function<QCoro::Task<MotionDetectionPreferencesStore *>()>;

  explicit CameraMotionSettingsController(StoreLoader loadStore, QObject *parent = nullptr);
  ~CameraMotionSettingsController() override;

  QCoro::Task<> ensureLoaded();
  QCoro::Task<> load();
  void selectLens(MotionDetectionLens lens);
  bool beginEditing();
  void cancelEditing();

  bool replaceDraft(MotionDetectionProfile profile);
  bool setSensitivityPercent(int value);
  bool setChangedAreaPercent(int value);
  bool setConsecutiveHits(int value);
  bool setCooldownSeconds(int value);

  bool addZone();
  bool removeZone(const QString &zoneId);
  bool setZoneName(const QString &zoneId, const QString &name);
  bool setZoneVertex(const QString &zoneId, int vertexIndex, int x, int y);
  bool setZoneVertexCoordinate(const QString &zoneId, int vertexIndex, std::optional<int> xBasisPoints,
                               std::optional<int> yBasisPoints);

  std::optional<CameraMotionSharedSchedule> customScheduleShape() const;
  static std::optional<CameraMotionSharedSchedule> sharedScheduleShapeOf(
      const std::optional<MotionDetectionProfile> &profile);
  bool setScheduleAlways();
  bool setScheduleCustom();
  bool setScheduleWeekday(int weekday, bool selected);
  bool setScheduleStartMinute(int minute);
  bool setScheduleEndMinute(int minute);

  // The confirmed profile of the lens now shown, or none when refused or not confirmed.
  QCoro::Task<std::optional<MotionDetectionProfile>> save();
  QCoro::Task<std::optional<MotionDetectionProfile>> reset();
  bool canReset() const;

 private:
  using ProfileOperation = SharedOperation<std::optional<MotionDetectionProfile>>;

  // Closing completes when every running load, save and reset has settled; it never fails.
  QCoro::Task<> closeFeature() override;
  // Starts `start()` as a tracked operation; `onSettled` runs when it settles.
  template <typename T, typename Start>
  SharedOperation<T> startTracked(Start start, std::function<void()> onSettled = {});
  void startLoad();
  QCoro::Task<> loadBody(std::int64_t generation);
  QCoro::Task<std::optional<MotionDetectionProfile>> saveBody(std::int64_t generation, MotionDetectionLens lens,
                                                              MotionDetectionProfile draft,
                                                              MotionDetectionPreferences expected);
  QCoro::Task<std::optional<MotionDetectionProfile>> resetBody(std::int64_t generation);
  bool edit(const std::function<MotionDetectionProfile(const MotionDetectionProfile &)> &change);
  bool replaceZone(const QString &zoneId,
                   const std::function<MotionDetectionProfileZone(const MotionDetectionProfileZone &)> &change);
  bool setSharedSchedule(MotionScheduleClock clock, int start, int end, const std::set<int> &weekdays);
  std::optional<MotionDetectionLens> takeQueuedLens();

  MotionDetectionPreferencesStore *store_ = nullptr;
  StoreLoader loadStore_;
  std::uint64_t nextOperationId_ = 0;
  std::optional<SharedOperation<void>> loadOperation_;
  std::uint64_t loadOperationId_ = 0;
  std::optional<MotionDetectionLens> queuedLens_;
};

}  // namespace qf
