// The station's detection work over scripted controllers: what runs without a confirmed profile,
// when a profile is applied again, and how deactivations are shared and awaited.
#include "media/station/camera_station_detection.h"

#include "core/async/wait_for_task.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf {
namespace {

using DetectionLog = std::vector<std::string>;

// The fake logs each asynchronous call by name at the moment it is made, and only then lets it
// wait, fail or finish. A log entry therefore proves that a call was made, not that it completed.
// The public fields are the state the work reads back through the const getters, so a test changes
// them directly between calls.
class ScriptedDetectionPorts : public CameraStationDetectionPorts {
 public:
  DetectionLog log;
  bool disposed = false;
  bool desired = true;
  CameraCapturePhase phase = CameraCapturePhase::active;
  bool microphone = true;
  bool front = false;
  std::map<MotionDetectionLens, MotionDetectionProfile> profiles;
  std::set<std::string> failing;

  SharedOperation<> hold(const std::string &name) {
    SharedOperation<> gate;
    // The key must be the exact log entry, such as "rolling:off". One gate is kept per name, so a
    // second hold before the first is picked up replaces it.
    holds_[name] = gate;
    return gate;
  }
  long count(const std::string &name) const { return std::count(log.begin(), log.end(), name); }

  bool stationDisposed() const override { return disposed; }
  bool detectionDesired() const override { return desired; }
  CameraCapturePhase capturePhase() const override { return phase; }
  bool captureMicrophoneEnabled() const override { return microphone; }
  bool captureUsesFrontCamera() const override { return front; }
  void selectMotionLens(MotionDetectionLens lens) override {
    log.push_back(lens == MotionDetectionLens::user ? "lens:user" : "lens:environment");
  }
  std::optional<MotionDetectionProfile> confirmedProfile(MotionDetectionLens lens) const override {
    auto found = profiles.find(lens);
    if (found == profiles.end()) return std::nullopt;
    return found->second;
  }
  QCoro::Task<> setRollingHistoryCameraActive(bool active) override { return step(flag("rolling", active)); }
  // Both flags travel in one entry, so camera on with the microphone off reads
  // "sound:on/microphone:off", and that whole string is the name to hold or fail.
  QCoro::Task<> setSoundMediaActive(bool cameraActive, bool microphoneActive) override {
    return step(flag("sound", cameraActive) + "/" + flag("microphone", microphoneActive));
  }
  QCoro::Task<> setEventClipsCameraActive(bool active) override { return step(flag("clips", active)); }
  QCoro::Task<> setMotionCameraActive(bool active) override { return step(flag("motion", active)); }
  // Sensitivity is a fraction here, so it is scaled and rounded to a whole percent: 0.4 gives
  // "apply:40". Rounding rather than truncating keeps a product just below 40 from being logged as
  // 39.
  QCoro::Task<> applyMotionConfig(MotionDetectionConfig config) override {
    return step("apply:" + std::to_string(std::lround(config.sensitivity() * 100)));
  }
  QCoro::Task<> handleClipMotionEvent(MotionDetectionEvent event) override {
    return step("event:" + std::to_string(event.occurredAt().toMSecsSinceEpoch()));
  }
  QCoro::Task<> noteClipActivity() override { return step("activity"); }

 private:
  static std::string flag(const std::string &name, bool on) { return name + (on ? ":on" : ":off"); }
  // This is a plain function, not a coroutine, so the entry is in the log before any waiting
  // begins and calls appear in the order they were made.
  QCoro::Task<> step(std::string name) {
    log.push_back(name);
    return runDetectionStep(this, std::move(name));
  }
  // The name is taken by value because the coroutine may still need it after the caller has
  // returned. The ports pointer is not owned, so the ports must outlive every unfinished step.
  static QCoro::Task<> runDetectionStep(ScriptedDetectionPorts *ports, std::string name) {
    auto held = ports->holds_.find(name);
    if (held != ports->holds_.end()) {
      // The gate is copied out before its map entry is erased. Erasing it makes the hold apply to
      // one call only, and the next call of the same name runs straight through.
      SharedOperation<> gate = held->second;
      ports->holds_.erase(held);
      auto waiting = gate.result();
      co_await std::move(waiting);
    }
    // Checked after the gate, so a held call fails only once it is released. The name stays in the
    // set, so later calls of it fail as well.
    if (ports->failing.count(name) != 0) throw std::runtime_error("scripted failure of " + name);
  }
  std::map<std::string, SharedOperation<>> holds_;
};

// Only the sensitivity departs from the defaults, which lets a test tell profiles apart by their
// "apply:" entry.
MotionDetectionProfile profileWithSensitivity(int percent) {
  return MotionDetectionProfile::defaults().copyWith({.sensitivityPercent = percent});
}

TEST(CameraStationDetection, WithoutAConfirmedProfileOnlyRollingHistoryAndSoundRun) {
  auto ports = std::make_shared<ScriptedDetectionPorts>();
  CameraStationDetectionWork work(ports);
  waitForTask(work.activate());
  // Without a profile, motion and clips are switched off explicitly rather than left as they were.
  // The lens is still selected.
  EXPECT_EQ(ports->log,
            (DetectionLog{"rolling:on", "sound:on/microphone:on", "lens:environment", "motion:off", "clips:off"}));

  // A confirmed profile starts motion and clips without a camera restart.
  ports->profiles.emplace(MotionDetectionLens::environment, profileWithSensitivity(40));
  ports->log.clear();
  work.forgetAppliedProfile();
  waitForTask(work.activate());
  // Clips come on first and the configuration is applied before motion starts, so motion never
  // runs here on an unapplied profile.
  EXPECT_EQ(ports->log, (DetectionLog{"rolling:on", "sound:on/microphone:on", "lens:environment", "clips:on",
                                      "apply:40", "motion:on"}));
}

TEST(CameraStationDetection, AProfileIsAppliedOncePerLensAndAgainAfterASwitchOrAConfirmation) {
  auto ports = std::make_shared<ScriptedDetectionPorts>();
  ports->microphone = false;
  ports->profiles.emplace(MotionDetectionLens::environment, profileWithSensitivity(40));
  ports->profiles.emplace(MotionDetectionLens::user, profileWithSensitivity(80));
  CameraStationDetectionWork work(ports);
  struct Step {
    bool front;
    bool forget;
    const char *expectedApply;  // nullptr: nothing applied
  };
  // Row two repeats the lens and applies nothing. Row four returns to the environment lens and
  // applies 40 again, although row one already had: only the last applied lens counts. Row five
  // keeps the lens, so its second application comes from forgetting alone.
  const std::vector<Step> steps = {{false, false, "apply:40"},
                                   {false, false, nullptr},
                                   {true, false, "apply:80"},
                                   {false, false, "apply:40"},
                                   {false, true, "apply:40"}};
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    ports->front = steps[i].front;
    if (steps[i].forget) work.forgetAppliedProfile();
    // Each row goes through a full deactivation first, so row two also shows that deactivating
    // does not make the work forget its applied profile.
    waitForTask(work.deactivate());
    // Clearing here leaves only the activation's own calls, which is why the counts below are 1 in
    // each row.
    ports->log.clear();
    waitForTask(work.activate());
    const bool applied = std::any_of(ports->log.begin(), ports->log.end(),
                                     [](const std::string &entry) { return entry.rfind("apply:", 0) == 0; });
    EXPECT_EQ(applied, steps[i].expectedApply != nullptr);
    if (steps[i].expectedApply) EXPECT_EQ(ports->count(steps[i].expectedApply), 1);
    EXPECT_EQ(ports->count("sound:on/microphone:off"), 1);
    EXPECT_EQ(ports->count("motion:on"), 1);
  }
}

TEST(CameraStationDetection, DeactivationsAreSharedAndAnActivationWaitsForTheOneInFlight) {
  auto ports = std::make_shared<ScriptedDetectionPorts>();
  ports->profiles.emplace(MotionDetectionLens::environment, profileWithSensitivity(40));
  CameraStationDetectionWork work(ports);
  SharedOperation<> rollingOff = ports->hold("rolling:off");
  // The three tasks are started without being awaited. The held "rolling:off" keeps the first
  // deactivation open while the other two arrive.
  auto first = work.deactivate();
  auto second = work.deactivate();
  auto activating = work.activate();
  // A second "motion:off" would mean that the second call had begun its own deactivation instead
  // of joining the first.
  EXPECT_EQ(ports->count("motion:off"), 1);
  EXPECT_EQ(ports->count("rolling:on"), 0);
  rollingOff.succeed();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  waitForTask(std::move(activating));
  EXPECT_EQ(ports->count("rolling:on"), 1);
  EXPECT_EQ(ports->count("motion:on"), 1);
}

TEST(CameraStationDetection, ADeactivationDuringActivationAbandonsItAndFailuresSurfaceAfterAllSteps) {
  auto ports = std::make_shared<ScriptedDetectionPorts>();
  ports->profiles.emplace(MotionDetectionLens::environment, profileWithSensitivity(40));
  CameraStationDetectionWork work(ports);
  // The activation is parked at "clips:on", the step before the profile is applied, so the
  // deactivation arrives halfway through it.
  SharedOperation<> clipsOn = ports->hold("clips:on");
  auto activating = work.activate();
  ports->desired = false;
  auto deactivating = work.deactivate();
  clipsOn.succeed();
  // The abandoned activation ends normally instead of throwing, and its remaining steps, the
  // profile and motion, are skipped.
  waitForTask(std::move(activating));
  waitForTask(std::move(deactivating));
  EXPECT_EQ(ports->count("apply:40"), 0);
  EXPECT_EQ(ports->count("motion:on"), 0);

  // The failing step is the second of four. The log must still hold the two after it, and the
  // exception reaches the caller only at the end.
  ports->failing.insert("clips:off");
  ports->log.clear();
  EXPECT_THROW(waitForTask(work.deactivate()), std::runtime_error);
  EXPECT_EQ(ports->log, (DetectionLog{"motion:off", "clips:off", "rolling:off", "sound:off/microphone:off"}));
}

TEST(CameraStationDetection, CommittedMotionEventsReachTheClipsOncePerMillisecondWhileDetectionIsDesired) {
  auto ports = std::make_shared<ScriptedDetectionPorts>();
  CameraStationDetectionWork work(ports);
  const QDateTime base = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
  // Events built here differ only in their time; the image, sizes and zone stay fixed.
  auto eventWhen = [](const QDateTime &when) {
    return MotionDetectionEvent(when, QByteArray("evidence"), MotionEncodedImageFormat::png, 4, 4, 4, 4, 1,
                                {{QStringLiteral("full-frame"), MotionZoneMetrics{0.5, 16}}});
  };
  auto eventAt = [&](qint64 offsetMs) { return eventWhen(base.addMSecs(offsetMs)); };
  // This matches the entry written by handleClipMotionEvent, here "event:1700000000000".
  const std::string first = "event:" + std::to_string(base.toMSecsSinceEpoch());
  work.handleCommittedMotionEvent(eventAt(0));
  // The same UTC millisecond seen in another time zone is the same event.
  work.handleCommittedMotionEvent(eventWhen(base.toOffsetFromUtc(3600)));
  EXPECT_EQ(ports->count(first), 1);

  // After 128 newer keys the first one is forgotten.
  for (qint64 i = 1; i <= static_cast<qint64>(CameraStationDetectionWork::kMaximumCommittedEventKeys); ++i) {
    // Together with offset 0 these make one key more than the limit, which pushes out the oldest.
    // The repeat of offset 0 below then counts as new.
    work.handleCommittedMotionEvent(eventAt(i));
  }
  work.handleCommittedMotionEvent(eventAt(0));
  EXPECT_EQ(ports->count(first), 2);

  ports->desired = false;
  ports->log.clear();
  // Offset 5000 has not been used before, so the empty log below is due to detection being
  // unwanted, not to a repeated key.
  work.handleCommittedMotionEvent(eventAt(5000));
  waitForTask(work.handleConfirmedMotionActivity());
  EXPECT_TRUE(ports->log.empty());
  ports->desired = true;
  waitForTask(work.handleConfirmedMotionActivity());
  EXPECT_EQ(ports->log, (DetectionLog{"activity"}));
}

}  // namespace
}  // namespace qf
