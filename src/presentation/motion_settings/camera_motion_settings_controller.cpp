/*
 * Runs the editing of per-lens motion profiles as a phase machine over a local store: load, edit a
 * draft, then save or reset, with each step published as a new state. Changes to draft values go
 * through one function, which checks the phase and turns refused values into false. The
 * asynchronous bodies carry the generation they began with and publish nothing once it is no
 * longer current. Saving and resetting need a store opened by an earlier load. A lens chosen while
 * either runs is queued and applied when it ends.
 */
#include "presentation/motion_settings/camera_motion_settings_controller.h"

#include "domain/motion/motion_detection_failure.h"

#include <QPointer>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qf {
namespace {

using Phase = CameraMotionSettingsPhase;

const QString kLoadingMessage = QStringLiteral("Loading saved motion settings\u2026");
const QString kUnavailableMessage =
    QStringLiteral("Motion settings are unavailable on this device. No motion setting was changed.");
const QString kStorageUnopenedMessage = QStringLiteral(
    "Motion settings storage could not be opened. No motion setting was authorized. Retry loading "
    "when local secure storage is available.");
const QString kUnreadableMessage = QStringLiteral(
    "Saved motion settings could not be read. No motion setting was authorized. Reset can restore safe "
    "local defaults.");
const QString kEditingBegunMessage = QStringLiteral("Changes are a local draft until you choose Save settings.");
const QString kDraftMatchesMessage = QStringLiteral("Draft matches the saved settings.");
const QString kDraftDiffersMessage = QStringLiteral("Changes are not saved yet.");
const QString kEditingCancelledMessage = QStringLiteral("Unsaved motion-setting changes were discarded.");
const QString kSavingMessage = QStringLiteral("Saving and verifying motion settings\u2026");
const QString kSavedMessage = QStringLiteral(
    "Motion settings were saved on this device. Camera Mode still requires separate consent each session.");
// Used when the re-read after a doubtful save fails too; the next message is for a re-read that
// works.
const QString kSaveUnknownMessage = QStringLiteral(
    "The new motion settings could not be confirmed or re-read. The saved outcome is unknown; retry "
    "loading before making more changes.");
const QString kSaveRereadMessage = QStringLiteral(
    "The new motion settings could not be confirmed. Saved settings were re-read from this device; "
    "review them before retrying.");
const QString kResettingMessage = QStringLiteral("Resetting and verifying local motion settings\u2026");
const QString kResetMessage = QStringLiteral(
    "Motion settings were reset to safe local defaults. Camera Mode still requires separate consent each session.");
const QString kResetFailedMessage = QStringLiteral(
    "Motion settings could not be reset and verified. The saved outcome is unknown; retry loading "
    "before making more changes.");

// Gives a plain method a finished task to return when there is nothing to wait for.
QCoro::Task<> motionSettingsDone() { co_return; }

QCoro::Task<std::optional<MotionDetectionProfile>> motionSettingsNoProfile() { co_return std::nullopt; }

}  // namespace

QString cameraMotionLensLabel(MotionDetectionLens lens) {
  return lens == MotionDetectionLens::user ? QStringLiteral("user-facing lens") : QStringLiteral("environment lens");
}

QString cameraMotionLensTitle(MotionDetectionLens lens) {
  QString label = cameraMotionLensLabel(lens);
  // Raises only the first letter: "user-facing lens" becomes "User-facing lens". Both labels are
  // non-empty, so index 0 exists.
  label[0] = label[0].toUpper();
  return label;
}

// The answer follows the selected lens, so switching lens changes it without touching the
// preferences.
std::optional<MotionDetectionProfile> CameraMotionSettingsState::confirmedProfile() const {
  if (!confirmedPreferences) return std::nullopt;
  return confirmedPreferences->profileFor(selectedLens);
}

// A clear flag wins over a new value for the same field, and a change left empty keeps the old
// value. An empty optional therefore means "keep", which is why the optional fields need clear
// flags of their own.
CameraMotionSettingsState CameraMotionSettingsState::copyWith(const CameraMotionSettingsStateChanges &c) const {
  CameraMotionSettingsState next = *this;
  if (c.phase) next.phase = *c.phase;
  if (c.selectedLens) next.selectedLens = *c.selectedLens;
  if (c.clearConfirmedPreferences) {
    next.confirmedPreferences.reset();
  } else if (c.confirmedPreferences) {
    next.confirmedPreferences = c.confirmedPreferences;
  }
  if (c.clearDraft) {
    next.draft.reset();
  } else if (c.draft) {
    next.draft = c.draft;
  }
  if (c.clearFailure) {
    next.failure.reset();
  } else if (c.failure) {
    next.failure = c.failure;
  }
  if (c.statusMessage) next.statusMessage = *c.statusMessage;
  return next;
}

// No load starts here; that takes ensureLoaded() or load().
CameraMotionSettingsController::CameraMotionSettingsController(StoreLoader loadStore, QObject *parent)
    : CameraFeatureController(parent, CameraMotionSettingsState{.statusMessage = kLoadingMessage}),
      loadStore_(std::move(loadStore)) {}

CameraMotionSettingsController::~CameraMotionSettingsController() = default;

// Runs the work as a shared operation and registers it so that closing can wait for it. onSettled
// is called without regard to the flag the operation reports.
template <typename T, typename Start>
SharedOperation<T> CameraMotionSettingsController::startTracked(Start start, std::function<void()> onSettled) {
  SharedOperation<T> operation;
  ++nextOperationId_;
  // Kept before the work starts: work that settles at once must still be waited for.
  track(operation);
  // onSettled holds a bare pointer to the controller, so it may run only while the controller
  // still exists.
  QPointer<CameraMotionSettingsController> self(this);
  operation.run(std::move(start), [self, onSettled = std::move(onSettled)](bool) {
    if (self && onSettled) onSettled();
  });
  return operation;
}

// Acts only in the loading phase. After a failed or unavailable load it does nothing; a retry has
// to call load().
QCoro::Task<> CameraMotionSettingsController::ensureLoaded() {
  if (state().phase == Phase::loading) return load();
  return motionSettingsDone();
}

QCoro::Task<> CameraMotionSettingsController::load() {
  // A second caller shares the running load instead of starting another.
  if (loadOperation_) return loadOperation_->result();
  // A load must not start during a save or reset: it would take a new generation, and their bodies
  // would then drop their outcome.
  if (isClosed() || state().phase == Phase::saving || state().phase == Phase::resetting) return motionSettingsDone();
  startLoad();
  // A load that settled at once has already cleared the field, so there may be nothing left to
  // wait for.
  return loadOperation_ ? loadOperation_->result() : motionSettingsDone();
}

void CameraMotionSettingsController::startLoad() {
  const std::int64_t generation = nextGeneration();
  // The confirmed preferences go at once, so old values are not taken for confirmed ones if this
  // load fails.
  setState(state().copyWith({.phase = Phase::loading,
                             .statusMessage = kLoadingMessage,
                             .clearConfirmedPreferences = true,
                             .clearDraft = true,
                             .clearFailure = true}));
  // Read before startTracked advances the counter. With the counter at 4, this load gets id 4 and
  // the counter moves to 5, so a later load has a different id and this load's callback cannot
  // clear it.
  const std::uint64_t id = nextOperationId_;
  loadOperationId_ = id;
  // Set before the work runs, so that a load that settles at once is cleared by its own callback.
  loadOperation_ = SharedOperation<void>();
  SharedOperation<void> operation = startTracked<void>([this, generation] { return loadBody(generation); },
                                                       [this, id] {
                                                         if (loadOperationId_ == id) loadOperation_.reset();
                                                       });
  // Replaces the placeholder only if the callback has not cleared it yet. Storing a finished
  // operation here would make every later load() return its old result.
  if (loadOperationId_ == id && loadOperation_) loadOperation_ = operation;
}

// Opens the store if needed, then reads the preferences. The generation is checked after each
// wait, because the state may have moved on while the coroutine was suspended.
QCoro::Task<> CameraMotionSettingsController::loadBody(std::int64_t generation) {
  bool failed = false;
  try {
    // A store opened earlier is reused, so a retry after a failed read goes straight to reading.
    if (!store_) {
      auto loading = loadStore_();
      MotionDetectionPreferencesStore *store = co_await std::move(loading);
      if (!isCurrent(generation)) co_return;
      // A null store is reported as unavailable, not as a failure. Nothing is kept, so a later
      // load() asks the loader again.
      if (!store) {
        setState(state().copyWith({.phase = Phase::unavailable,
                                   .statusMessage = kUnavailableMessage,
                                   .clearConfirmedPreferences = true,
                                   .clearDraft = true,
                                   .clearFailure = true}));
        co_return;
      }
      store_ = store;
    }
    auto reading = store_->load();
    MotionDetectionPreferences preferences = co_await std::move(reading);
    if (!isCurrent(generation)) co_return;
    // The lens is read when the load lands, so a lens chosen in the meantime is the one named in
    // the message.
    setState(state().copyWith(
        {.phase = Phase::ready,
         .confirmedPreferences = preferences,
         .statusMessage =
             QStringLiteral("Saved settings loaded for %1.").arg(cameraMotionLensLabel(state().selectedLens)),
         .clearDraft = true,
         .clearFailure = true}));
  } catch (...) {
    failed = true;
  }
  // A superseded load stays silent about its failure too, as the state no longer belongs to it.
  if (!failed || !isCurrent(generation)) co_return;
  // store_ tells the two failures apart: if it is still null, opening failed; if it is set,
  // reading did.
  setState(state().copyWith({.phase = Phase::failure,
                             .failure = CameraMotionSettingsFailure::load,
                             .statusMessage = store_ ? kUnreadableMessage : kStorageUnopenedMessage,
                             .clearConfirmedPreferences = true,
                             .clearDraft = true}));
}

// Outside a save or reset, switching lens discards the draft, because a draft belongs to the lens
// it was begun for.
void CameraMotionSettingsController::selectLens(MotionDetectionLens lens) {
  if (isClosed() || lens == state().selectedLens) return;
  const QString label = cameraMotionLensLabel(lens);
  if (state().phase == Phase::saving || state().phase == Phase::resetting) {
    // Kept apart from the state so that the end of the operation can apply it. A further choice
    // overwrites this one.
    queuedLens_ = lens;
    setState(state().copyWith(
        {.selectedLens = lens,
         .statusMessage =
             QStringLiteral("Switching to %1 after the current settings operation finishes.").arg(label)}));
    return;
  }
  // A running load still lands, and it covers both lenses.
  if (!loadOperation_) nextGeneration();
  // The confirmed preferences cover both lenses, so no read is needed. This also takes an open
  // edit or a failed save back to ready.
  if (state().confirmedPreferences) {
    setState(state().copyWith({.phase = Phase::ready,
                               .selectedLens = lens,
                               .statusMessage = QStringLiteral("Showing saved settings for %1.").arg(label),
                               .clearDraft = true,
                               .clearFailure = true}));
    return;
  }
  // Without confirmed preferences only the lens changes and a failure stays on show. The next line
  // starts a load only if the phase is still loading and none is running.
  setState(state().copyWith({.selectedLens = lens, .clearDraft = true}));
  if (state().phase == Phase::loading && !loadOperation_ && !isClosed()) startLoad();
}

// Opens a draft from the ready phase or after a failed save. Both need confirmed preferences, so
// it returns false after a save whose re-read failed as well.
bool CameraMotionSettingsController::beginEditing() {
  if (isClosed()) return false;
  const bool failedSave = state().phase == Phase::failure && state().failure == CameraMotionSettingsFailure::save;
  if (state().phase != Phase::ready && !failedSave) return false;
  const auto confirmed = state().confirmedProfile();
  if (!confirmed) return false;
  nextGeneration();
  // A failed save keeps its draft only while the lens it was made for is shown; otherwise editing
  // starts from the confirmed profile.
  const MotionDetectionProfile draft = failedSave && state().draft ? *state().draft : *confirmed;
  setState(state().copyWith(
      {.phase = Phase::editing, .draft = draft, .statusMessage = kEditingBegunMessage, .clearFailure = true}));
  return true;
}

void CameraMotionSettingsController::cancelEditing() {
  if (isClosed()) return;
  const bool failedSave = state().phase == Phase::failure && state().failure == CameraMotionSettingsFailure::save;
  if (state().phase != Phase::editing && !failedSave) return;
  nextGeneration();
  // The failure and its message stay; only the draft goes, so the next edit starts from the
  // confirmed profile.
  if (failedSave) {
    setState(state().copyWith({.clearDraft = true}));
    return;
  }
  setState(state().copyWith(
      {.phase = Phase::ready, .statusMessage = kEditingCancelledMessage, .clearDraft = true, .clearFailure = true}));
}

// The way in for changes to draft values. The change receives the current draft and returns a
// whole new profile. If it throws one of the two exceptions caught here, the result is false and
// the draft stays as it was; other exceptions reach the caller.
bool CameraMotionSettingsController::edit(
    const std::function<MotionDetectionProfile(const MotionDetectionProfile &)> &change) {
  if (isClosed() || state().phase != Phase::editing || !state().draft) return false;
  std::optional<MotionDetectionProfile> next;
  try {
    next = change(*state().draft);
  } catch (const MotionDetectionPreferencesException &) {
    return false;
  } catch (const std::invalid_argument &) {
    return false;
  }
  // The message comes from a comparison, not from a "changed" flag: moving a value from 50 to 60
  // and back to 50 reports a match again.
  const auto confirmed = state().confirmedProfile();
  const QString message = confirmed && *next == *confirmed ? kDraftMatchesMessage : kDraftDiffersMessage;
  setState(state().copyWith({.draft = std::move(next), .statusMessage = message, .clearFailure = true}));
  return true;
}

bool CameraMotionSettingsController::replaceDraft(MotionDetectionProfile profile) {
  return edit([&](const MotionDetectionProfile &) { return profile; });
}

// The four number setters check no range themselves. A value that copyWith refuses with an
// exception edit() catches makes them return false.
bool CameraMotionSettingsController::setSensitivityPercent(int value) {
  return edit([value](const MotionDetectionProfile &p) { return p.copyWith({.sensitivityPercent = value}); });
}

bool CameraMotionSettingsController::setChangedAreaPercent(int value) {
  return edit([value](const MotionDetectionProfile &p) { return p.copyWith({.changedAreaPercent = value}); });
}

bool CameraMotionSettingsController::setConsecutiveHits(int value) {
  return edit([value](const MotionDetectionProfile &p) { return p.copyWith({.consecutiveHits = value}); });
}

bool CameraMotionSettingsController::setCooldownSeconds(int value) {
  return edit([value](const MotionDetectionProfile &p) { return p.copyWith({.cooldownSeconds = value}); });
}

// Adds a square zone with an unused identifier and name. It returns false outside editing or when
// the zone limit is reached.
bool CameraMotionSettingsController::addZone() {
  if (isClosed() || state().phase != Phase::editing || !state().draft) return false;
  std::vector<MotionDetectionProfileZone> zones = state().draft->zones();
  if (zones.size() >= static_cast<std::size_t>(kMaxEditableZones)) return false;
  const auto usesId = [&](const QString &id) {
    return std::any_of(zones.begin(), zones.end(), [&](const auto &zone) { return zone.id() == id; });
  };
  const auto usesName = [&](const QString &name) {
    return std::any_of(zones.begin(), zones.end(), [&](const auto &zone) { return zone.displayName() == name; });
  };
  // Takes the lowest free number, so gaps are filled: with zone-1 and zone-3 present, the new
  // identifier is zone-2. If the name "Zone 2" is taken, the name search moves on to "Zone 3".
  int n = 1;
  while (usesId(QStringLiteral("zone-%1").arg(n))) ++n;
  // The name search starts at the identifier's number, so zone-2 is never named "Zone 1".
  int m = n;
  while (usesName(QStringLiteral("Zone %1").arg(m))) ++m;
  // The inset grows by 500 for each zone already there, so successive squares do not coincide.
  // With one zone present c is 2000, and the corners run from 2000 to 8000 on a scale of 0 to
  // 10000.
  const int c = 1500 + 500 * static_cast<int>(zones.size());
  try {
    zones.emplace_back(
        QStringLiteral("zone-%1").arg(n), QStringLiteral("Zone %1").arg(m),
        std::vector<MotionDetectionProfilePoint>{{c, c}, {10000 - c, c}, {10000 - c, 10000 - c}, {c, 10000 - c}});
  } catch (const std::exception &) {
    return false;
  }
  return edit([&](const MotionDetectionProfile &p) { return p.copyWith({.zones = zones}); });
}

bool CameraMotionSettingsController::removeZone(const QString &zoneId) {
  if (isClosed() || state().phase != Phase::editing || !state().draft) return false;
  std::vector<MotionDetectionProfileZone> zones = state().draft->zones();
  // The last remaining zone cannot be removed.
  if (zones.size() <= 1) return false;
  const auto found = std::find_if(zones.begin(), zones.end(), [&](const auto &zone) { return zone.id() == zoneId; });
  if (found == zones.end()) return false;
  zones.erase(found);
  return edit([&](const MotionDetectionProfile &p) { return p.copyWith({.zones = zones}); });
}

// Finds the zone by identifier, then applies the change inside edit(), which also checks the phase
// and turns a refused change into false. An unknown identifier returns false.
bool CameraMotionSettingsController::replaceZone(
    const QString &zoneId,
    const std::function<MotionDetectionProfileZone(const MotionDetectionProfileZone &)> &change) {
  if (!state().draft) return false;
  const auto &current = state().draft->zones();
  const auto found =
      std::find_if(current.begin(), current.end(), [&](const auto &zone) { return zone.id() == zoneId; });
  if (found == current.end()) return false;
  // An index is kept instead of the iterator, because the change is made on a copy of the list.
  const auto position = static_cast<std::size_t>(found - current.begin());
  return edit([&](const MotionDetectionProfile &p) {
    std::vector<MotionDetectionProfileZone> zones = p.zones();
    zones[position] = change(zones[position]);
    return p.copyWith({.zones = std::move(zones)});
  });
}

bool CameraMotionSettingsController::setZoneName(const QString &zoneId, const QString &name) {
  const QString trimmed = name.trimmed();
  // A blank name is refused; other names are stored without surrounding spaces.
  if (trimmed.isEmpty()) return false;
  return replaceZone(zoneId, [&](const MotionDetectionProfileZone &zone) { return zone.copyWith(trimmed, {}); });
}

bool CameraMotionSettingsController::setZoneVertex(const QString &zoneId, int vertexIndex, int x, int y) {
  // Coordinates beyond the scale are pulled to its edge, so 10250 becomes 10000, while a wrong
  // vertex index is refused.
  const int clampedX = std::clamp(x, 0, 10000);
  const int clampedY = std::clamp(y, 0, 10000);
  return replaceZone(zoneId, [&](const MotionDetectionProfileZone &zone) {
    std::vector<MotionDetectionProfilePoint> vertices = zone.vertices();
    if (vertexIndex < 0 || vertexIndex >= static_cast<int>(vertices.size())) {
      // Caught by edit(), which returns false and leaves the draft alone.
      throw std::invalid_argument("vertexIndex");
    }
    vertices[static_cast<std::size_t>(vertexIndex)] = MotionDetectionProfilePoint(clampedX, clampedY);
    return zone.copyWith(std::nullopt, std::move(vertices));
  });
}

// Moves a vertex along one axis or both; a missing axis keeps its present value. For a vertex at
// (2000, 3000), giving only x as 2500 results in (2500, 3000).
bool CameraMotionSettingsController::setZoneVertexCoordinate(const QString &zoneId, int vertexIndex,
                                                             std::optional<int> xBasisPoints,
                                                             std::optional<int> yBasisPoints) {
  if (isClosed() || state().phase != Phase::editing || !state().draft) return false;
  if (!xBasisPoints && !yBasisPoints) return false;
  const auto &zones = state().draft->zones();
  const auto found = std::find_if(zones.begin(), zones.end(), [&](const auto &zone) { return zone.id() == zoneId; });
  // The index is checked here as well, because the current point is read before setZoneVertex
  // makes its own check.
  if (found == zones.end() || vertexIndex < 0 || vertexIndex >= static_cast<int>(found->vertices().size())) {
    return false;
  }
  const MotionDetectionProfilePoint current = found->vertices()[static_cast<std::size_t>(vertexIndex)];
  return setZoneVertex(zoneId, vertexIndex, xBasisPoints.value_or(current.x), yBasisPoints.value_or(current.y));
}

// Reduces a schedule to one start, one end and a set of weekdays, which works only if all windows
// have the same times. The result is empty for differing times, for an always-on schedule and for
// one without windows.
std::optional<CameraMotionSharedSchedule> CameraMotionSettingsController::sharedScheduleShapeOf(
    const std::optional<MotionDetectionProfile> &profile) {
  if (!profile || profile->schedule().isAlways() || profile->schedule().windowList().empty()) return std::nullopt;
  const auto &windows = profile->schedule().windowList();
  const MotionScheduleWindow &first = windows.front();
  CameraMotionSharedSchedule shape;
  for (const auto &window : windows) {
    if (window.startMinuteOfDay() != first.startMinuteOfDay() || window.endMinuteOfDay() != first.endMinuteOfDay()) {
      return std::nullopt;
    }
    shape.weekdays.insert(window.startWeekday());
  }
  shape.startMinuteOfDay = first.startMinuteOfDay();
  // An end stored as 0 means midnight at the close of the day and is given as 1440, so a window
  // from 1320 to 0 reads as 1320 to 1440.
  shape.endMinuteOfDay = first.endMinuteOfDay() == 0 ? 1440 : first.endMinuteOfDay();
  shape.clock = profile->schedule().clock();
  return shape;
}

// Gates the weekday and time setters: outside editing there is no shape, so they return false.
std::optional<CameraMotionSharedSchedule> CameraMotionSettingsController::customScheduleShape() const {
  if (state().phase != Phase::editing) return std::nullopt;
  return sharedScheduleShapeOf(state().draft);
}

// The clock of the old schedule is carried over, so only the windows are lost.
bool CameraMotionSettingsController::setScheduleAlways() {
  return edit([](const MotionDetectionProfile &p) {
    return p.copyWith({.schedule = MotionDetectionSchedulePreferences::always(p.schedule().clock())});
  });
}

bool CameraMotionSettingsController::setScheduleCustom() {
  if (isClosed() || state().phase != Phase::editing || !state().draft) return false;
  const auto &schedule = state().draft->schedule();
  // A schedule that already has windows counts as success and is left alone, even if its times
  // differ from window to window.
  if (!schedule.isAlways()) return true;
  // Starts with 22:00 to 07:00 on all seven days: 1320 is 22 times 60 and 420 is 7 times 60.
  return setSharedSchedule(schedule.clock(), 1320, 420, {1, 2, 3, 4, 5, 6, 7});
}

bool CameraMotionSettingsController::setScheduleWeekday(int weekday, bool selected) {
  if (weekday < 1 || weekday > 7) return false;
  const auto shape = customScheduleShape();
  if (!shape) return false;
  std::set<int> weekdays = shape->weekdays;
  if (selected) {
    weekdays.insert(weekday);
  } else {
    weekdays.erase(weekday);
  }
  // Deselecting the last day is refused, since a custom schedule needs at least one window.
  if (weekdays.empty()) return false;
  return setSharedSchedule(shape->clock, shape->startMinuteOfDay, shape->endMinuteOfDay, weekdays);
}

bool CameraMotionSettingsController::setScheduleStartMinute(int minute) {
  const auto shape = customScheduleShape();
  // The shape gives a midnight end as 1440, so a start of 0 with that end is accepted and spans
  // the whole day. Equal times are refused.
  if (!shape || minute == shape->endMinuteOfDay) return false;
  return setSharedSchedule(shape->clock, minute, shape->endMinuteOfDay, shape->weekdays);
}

bool CameraMotionSettingsController::setScheduleEndMinute(int minute) {
  const auto shape = customScheduleShape();
  if (!shape || minute == shape->startMinuteOfDay) return false;
  return setSharedSchedule(shape->clock, shape->startMinuteOfDay, minute, shape->weekdays);
}

// Replaces the whole schedule with one window per weekday, all with the same times, which is the
// form sharedScheduleShapeOf can read back.
bool CameraMotionSettingsController::setSharedSchedule(MotionScheduleClock clock, int start, int end,
                                                       const std::set<int> &weekdays) {
  // Midnight as an end becomes 1440 before the checks, so 1320 to 0 is handled as 1320 to 1440.
  if (end == 0) end = 1440;
  // The start must lie in 0 to 1439 and the end in 1 to 1440. An end below the start is allowed,
  // as in 1320 to 420.
  if (weekdays.empty() || start < 0 || start > 1439 || end < 0 || end > 1440 || start == end) return false;
  return edit([&](const MotionDetectionProfile &p) {
    std::vector<MotionScheduleWindow> windows;
    // The set yields weekdays in ascending order, so the order in which days were picked does not
    // affect the windows or the comparison with the saved profile.
    for (const int weekday : weekdays) windows.emplace_back(weekday, start, end);
    return p.copyWith({.schedule = MotionDetectionSchedulePreferences::windows(clock, std::move(windows))});
  });
}

// Reads and clears in one step, so a queued lens is applied once and does not carry over into a
// later operation.
std::optional<MotionDetectionLens> CameraMotionSettingsController::takeQueuedLens() {
  return std::exchange(queuedLens_, std::nullopt);
}

// Gives an empty result if there is nothing to save or the save is not confirmed. Otherwise it
// gives the confirmed profile of the lens then shown, which may differ from the lens saved.
QCoro::Task<std::optional<MotionDetectionProfile>> CameraMotionSettingsController::save() {
  if (isClosed() || state().phase != Phase::editing || !state().draft || !state().confirmedPreferences || !store_) {
    return motionSettingsNoProfile();
  }
  const std::int64_t generation = nextGeneration();
  const MotionDetectionLens lens = state().selectedLens;
  const MotionDetectionProfile draft = *state().draft;
  // What the store should hold afterwards: the confirmed preferences with only this lens's profile
  // replaced. saveBody measures the store's answer against it.
  const MotionDetectionPreferences expected = state().confirmedPreferences->copyWithProfile(lens, draft);
  setState(state().copyWith({.phase = Phase::saving, .statusMessage = kSavingMessage, .clearFailure = true}));
  auto operation = startTracked<std::optional<MotionDetectionProfile>>(
      [this, generation, lens, draft, expected] { return saveBody(generation, lens, draft, expected); });
  return operation.result();
}

// The arguments are taken by value because the coroutine can outlive the call that started it, and
// the selected lens may change while it waits.
QCoro::Task<std::optional<MotionDetectionProfile>> CameraMotionSettingsController::saveBody(
    std::int64_t generation, MotionDetectionLens lens, MotionDetectionProfile draft,
    MotionDetectionPreferences expected) {
  std::optional<MotionDetectionPreferences> returned;
  try {
    auto saving = store_->saveProfile(lens, draft);
    returned.emplace(co_await std::move(saving));
  } catch (...) {
    // An exception is treated like a wrong answer: neither shows what was stored, so both lead to
    // the re-read below.
    returned.reset();
  }
  if (!isCurrent(generation)) co_return std::nullopt;
  // Both lenses are compared: a save that changed the other lens's profile is not what was asked for.
  if (returned && *returned == expected && returned->profileFor(lens) == draft) {
    // A lens chosen during the save is shown now, and the profile returned below is that lens's.
    const MotionDetectionLens shown = takeQueuedLens().value_or(lens);
    setState(state().copyWith({.phase = Phase::ready,
                               .selectedLens = shown,
                               .confirmedPreferences = *returned,
                               .statusMessage = kSavedMessage,
                               .clearDraft = true,
                               .clearFailure = true}));
    MotionDetectionProfile confirmed = returned->profileFor(shown);
    co_return confirmed;
  }
  // The re-read stands outside the handler because co_await is not allowed there, and because a
  // mismatched answer needs it too.
  std::optional<MotionDetectionPreferences> reread;
  try {
    auto reading = store_->load();
    reread.emplace(co_await std::move(reading));
  } catch (...) {
    reread.reset();
  }
  if (!isCurrent(generation)) co_return std::nullopt;
  const MotionDetectionLens shown = takeQueuedLens().value_or(state().selectedLens);
  // Even a successful re-read ends in the failure phase: it shows what is stored now, but the save
  // itself was not confirmed.
  CameraMotionSettingsStateChanges changes{.phase = Phase::failure,
                                           .selectedLens = shown,
                                           .failure = CameraMotionSettingsFailure::save,
                                           .statusMessage = reread ? kSaveRereadMessage : kSaveUnknownMessage};
  if (reread) {
    changes.confirmedPreferences = *reread;
  } else {
    changes.clearConfirmedPreferences = true;
  }
  // The draft survives only while its own lens is shown, and beginEditing can then reopen it.
  // Under the other lens it would be edited into the wrong profile.
  if (shown == lens) {
    changes.draft = draft;
  } else {
    changes.clearDraft = true;
  }
  setState(state().copyWith(changes));
  co_return std::nullopt;
}

// Needs an open store but no confirmed preferences, so it also works after saved settings could
// not be read.
QCoro::Task<std::optional<MotionDetectionProfile>> CameraMotionSettingsController::reset() {
  if (isClosed() || state().isBusy() || !store_) return motionSettingsNoProfile();
  const std::int64_t generation = nextGeneration();
  // The confirmed preferences are dropped before the work starts, so a failed reset leaves no old
  // values that look confirmed.
  setState(state().copyWith({.phase = Phase::resetting,
                             .statusMessage = kResettingMessage,
                             .clearConfirmedPreferences = true,
                             .clearDraft = true,
                             .clearFailure = true}));
  auto operation =
      startTracked<std::optional<MotionDetectionProfile>>([this, generation] { return resetBody(generation); });
  return operation.result();
}

QCoro::Task<std::optional<MotionDetectionProfile>> CameraMotionSettingsController::resetBody(std::int64_t generation) {
  std::optional<MotionDetectionPreferences> returned;
  try {
    auto resetting = store_->reset();
    returned.emplace(co_await std::move(resetting));
  } catch (...) {
    returned.reset();
  }
  if (!isCurrent(generation)) co_return std::nullopt;
  // Only an answer equal to the full defaults counts as a reset; anything else is handled as a
  // failure.
  if (returned && *returned == MotionDetectionPreferences::defaults()) {
    const MotionDetectionLens shown = takeQueuedLens().value_or(state().selectedLens);
    setState(state().copyWith({.phase = Phase::ready,
                               .selectedLens = shown,
                               .confirmedPreferences = *returned,
                               .statusMessage = kResetMessage,
                               .clearDraft = true,
                               .clearFailure = true}));
    MotionDetectionProfile confirmed = returned->profileFor(shown);
    co_return confirmed;
  }
  // With no lens queued this is empty, and copyWith then keeps the lens already in the state.
  const auto queued = takeQueuedLens();
  // Unlike saveBody, a failed reset does no re-read; the preferences stay unconfirmed until a load
  // or another reset succeeds.
  setState(state().copyWith({.phase = Phase::failure,
                             .selectedLens = queued,
                             .failure = CameraMotionSettingsFailure::reset,
                             .statusMessage = kResetFailedMessage,
                             .clearConfirmedPreferences = true,
                             .clearDraft = true}));
  co_return std::nullopt;
}

// Repeats the conditions reset() checks on entry; the two must stay in step, or reset would be
// offered and then do nothing.
bool CameraMotionSettingsController::canReset() const { return !isClosed() && !state().isBusy() && store_ != nullptr; }

QCoro::Task<> CameraMotionSettingsController::closeFeature() {
  // A queued lens is dropped on closing. The task returned then waits for the loads, saves and
  // resets registered by startTracked.
  queuedLens_.reset();
  return settleTracked();
}

}  // namespace qf
