// The camera station's intent machine over scripted ports: every port call is logged in order, and
// any asynchronous call can be held open or made to fail, so the cut-offs, the serial chain, the
// generation guard and the disposal order are observed exactly as the controllers would see them.
#include "media/station/camera_station_intents.h"

#include "core/async/wait_for_task.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf {
namespace {

using Log = std::vector<std::string>;
using Intent = CameraStationDesiredIntent;

// Synchronous calls go straight into the log, while asynchronous ones pass through step, which
// logs, waits on a gate if there is one, fails if told to, and only then changes the state. The
// station reads that state back through capturePhase and the other getters, so a held or failed
// call leaves it seeing the old phase.
class ScriptedStationPorts : public CameraStationPorts {
 public:
  Log log;
  CameraCapturePhase phase = CameraCapturePhase::idle;
  bool privacyPaused = false;
  bool lifecyclePaused = false;
  bool contentAllowed = true;
  bool credential = true;
  bool serviceRunning = false;
  // Names are full log entries, including any reason, as in "stopPublisher:camera-mode-stopped". A
  // name stays here until a test removes it, so every later call of it fails too.
  std::set<std::string> failing;

  // The next call of `name` waits until the returned gate is settled.
  SharedOperation<> hold(const std::string &name) {
    SharedOperation<> gate;
    // Holding a name again before its gate is picked up replaces the first gate, which then no
    // longer holds anything.
    holds_[name] = gate;
    return gate;
  }
  bool called(const std::string &name) const { return std::find(log.begin(), log.end(), name) != log.end(); }
  long count(const std::string &name) const { return std::count(log.begin(), log.end(), name); }

  CameraCapturePhase capturePhase() const override { return phase; }
  QCoro::Task<> startCapture() override {
    // The phase changes only when the call completes. While a start is held the station still sees
    // idle, and a start that fails leaves the phase untouched.
    return step("startCapture", [this]() { phase = CameraCapturePhase::active; });
  }
  QCoro::Task<> retryCapture() override {
    return step("retryCapture", [this]() { phase = CameraCapturePhase::active; });
  }
  QCoro::Task<> stopCapture() override {
    return step("stopCapture", [this]() { phase = CameraCapturePhase::stopped; });
  }
  QCoro::Task<> pauseCaptureForLifecycle() override {
    return step("pauseForLifecycle", [this]() {
      // The lifecycle and privacy pauses are kept as separate flags, so lifting one cannot lift
      // the other. settlePhase works out the phase from both.
      lifecyclePaused = true;
      settlePhase();
    });
  }
  QCoro::Task<> resumeCaptureAfterLifecycle() override {
    return step("resumeAfterLifecycle", [this]() {
      lifecyclePaused = false;
      settlePhase();
    });
  }
  QCoro::Task<> setCapturePrivacyPaused(bool paused) override {
    return step(paused ? "privacyPause:true" : "privacyPause:false", [this, paused]() {
      privacyPaused = paused;
      settlePhase();
    });
  }
  QCoro::Task<> activateDetectionWork() override { return step("activateDetection"); }
  QCoro::Task<> deactivateDetectionWork() override { return step("deactivateDetection"); }
  void requestDisplayWakeLock(bool wanted) override { log.push_back(wanted ? "wake:true" : "wake:false"); }
  void cancelMotionSettingsEditing() override { log.push_back("cancelEditing"); }
  bool contentAccessAllowed() const override { return contentAllowed; }
  bool hasPairedCredential() const override { return credential; }
  QCoro::Task<> startPublisher() override { return step("startPublisher"); }
  QCoro::Task<> stopPublisher(QString reason) override { return step("stopPublisher:" + reason.toStdString()); }
  void invalidatePublisherOperations() override { log.push_back("invalidatePublisher"); }
  void releaseCurrentPublisher(QString reason) override { log.push_back("releasePublisher:" + reason.toStdString()); }
  void setRemoteCameraControlsAllowed(bool allowed) override {
    log.push_back(allowed ? "remoteControl:true" : "remoteControl:false");
  }
  // Logged only when held, so the common transitions read as before.
  QCoro::Task<> pendingDurablePeerRelease() override {
    // The check has to come before runStep, which erases the gate when it picks it up.
    if (holds_.count("durablePeerRelease") != 0) log.push_back("durablePeerRelease");
    return runStep(this, "durablePeerRelease", {});
  }
  bool backgroundServiceRunning() const override { return serviceRunning; }
  QCoro::Task<> refreshBackgroundStatus() override { return step("refreshBackground"); }
  QCoro::Task<> stopBackgroundService() override {
    return step("stopBackground", [this]() { serviceRunning = false; });
  }
  void backgroundPreferenceChanged(bool preferred) override {
    log.push_back(preferred ? "backgroundPreference:true" : "backgroundPreference:false");
  }
  void unregisterLifecycleObserver() override { log.push_back("unregisterLifecycle"); }
  void detachControllerListeners() override { log.push_back("detachListeners"); }
  std::vector<QCoro::Task<>> closeDetectionControllers() override {
    std::vector<QCoro::Task<>> closes;
    for (const char *name :
         {"close:motion", "close:sound", "close:motionSettings", "close:eventClips", "close:rollingHistory"}) {
      // All five closes are started in this loop and handed back unfinished, so holding one delays
      // neither the start nor the logging of the rest.
      closes.push_back(step(name));
    }
    return closes;
  }
  void disposeDetectionControllers() override { log.push_back("disposeDetectionControllers"); }
  QCoro::Task<> closeBackgroundService() override { return step("closeBackground"); }
  void disposeCapture() override { log.push_back("disposeCapture"); }
  void disposeBackgroundService() override { log.push_back("disposeBackground"); }

 private:
  // Either flag turns active into paused, and only clearing both turns it back. With both set,
  // resuming from the lifecycle pause leaves the phase paused because the privacy flag remains.
  // The idle, stopped and error phases match neither line, so a pause or resume cannot revive a
  // stopped capture.
  void settlePhase() {
    if (phase == CameraCapturePhase::active && (privacyPaused || lifecyclePaused)) phase = CameraCapturePhase::paused;
    if (phase == CameraCapturePhase::paused && !privacyPaused && !lifecyclePaused) phase = CameraCapturePhase::active;
  }

  // Logging happens before the coroutine is entered, so the log shows the order in which calls
  // were made even when they finish in another order.
  QCoro::Task<> step(std::string name, std::function<void()> effect = {}) {
    log.push_back(name);
    return runStep(this, std::move(name), std::move(effect));
  }

  // The name and effect are taken by value so that they live as long as the suspended call. The
  // ports are only pointed to and must outlive it.
  static QCoro::Task<> runStep(ScriptedStationPorts *ports, std::string name, std::function<void()> effect) {
    auto held = ports->holds_.find(name);
    if (held != ports->holds_.end()) {
      // The copy keeps the gate usable after its map entry is erased; the erase limits the hold to
      // a single call.
      SharedOperation<> gate = held->second;
      ports->holds_.erase(held);
      auto waiting = gate.result();
      co_await std::move(waiting);
    }
    // Failing comes before the effect, so a failed call never changes the phase or the flags.
    if (ports->failing.count(name) != 0) throw std::runtime_error("scripted failure of " + name);
    if (effect) effect();
  }

  std::map<std::string, SharedOperation<>> holds_;
};

// The ports exist as soon as the fixture does, while the station stays null until it is created.
// Tests rely on that gap to set holds, failures and permissions before the first transition can
// run.
struct StationFixture {
  std::shared_ptr<ScriptedStationPorts> ports = std::make_shared<ScriptedStationPorts>();
  std::unique_ptr<CameraStationIntentMachine> station;

  // A station that has reached the visible intent with capture, detection and its publisher running.
  void startVisible(bool visible = true) {
    // Passing false creates the station hidden, and it then settles in the suspended intent
    // without starting capture.
    station = std::make_unique<CameraStationIntentMachine>(ports, visible);
    waitForTask(station->begin());
  }
  // Waits for the transition that is last in the chain at the time of the call, so the input under
  // test has to be given first.
  void settle() { waitForTask(station->transitionTail()); }
  // The calls logged since `mark`.
  Log since(size_t mark) const { return Log(ports->log.begin() + static_cast<long>(mark), ports->log.end()); }
};

TEST(CameraStationIntents, CreationWhileVisibleStartsCaptureThenDetectionThenThePublisher) {
  StationFixture fixture;
  fixture.startVisible();
  // Both pause reasons are lifted before capture starts, and detection and the publisher follow
  // only once capture is running.
  EXPECT_EQ(fixture.ports->log, (Log{"privacyPause:false", "resumeAfterLifecycle", "startCapture", "wake:true",
                                     "activateDetection", "startPublisher"}));
  EXPECT_EQ(fixture.station->desiredIntent(), Intent::visible);
  EXPECT_TRUE(fixture.station->desiredDetectionActive());
  EXPECT_TRUE(fixture.station->desiredPublisherActive());
}

TEST(CameraStationIntents, CreationWhileHiddenOrWithoutCredentialStartsNoPublisher) {
  StationFixture hidden;
  hidden.startVisible(false);
  EXPECT_EQ(hidden.station->desiredIntent(), Intent::lifecycleSuspended);
  EXPECT_FALSE(hidden.ports->called("startCapture"));
  EXPECT_FALSE(hidden.ports->called("startPublisher"));

  StationFixture unpaired;
  // A missing credential holds back the publisher alone; capture and detection still run for an
  // unpaired station.
  unpaired.ports->credential = false;
  unpaired.startVisible();
  EXPECT_TRUE(unpaired.ports->called("activateDetection"));
  EXPECT_FALSE(unpaired.ports->called("startPublisher"));
}

struct TransitionCase {
  const char *name;
  // Gives the input and returns what awaits its transition.
  std::function<QCoro::Task<>(CameraStationIntentMachine &)> input;
  Log cutOffs;     // logged synchronously by the input itself
  Log transition;  // logged by the queued transition
  Intent intent;
};

TEST(CameraStationIntents, EachInputCutsOffAtOnceThenItsTransitionDrivesTheControllers) {
  // Shared by the first two rows, since a hidden application must behave exactly like a direct
  // request to hide. It repeats the remote control, detection and pause calls of the cut-offs,
  // because a call still in flight at the cut-off may change the state afterwards.
  const Log suspended = {
      "remoteControl:false", "wake:false",         "deactivateDetection", "stopPublisher:camera-lifecycle-suspended",
      "pauseForLifecycle",   "privacyPause:false", "stopBackground"};
  const std::vector<TransitionCase> cases = {
      {"hidden",
       [](CameraStationIntentMachine &s) {
         s.requestLifecycleTransition(false);
         return s.transitionTail();
       },
       {"cancelEditing", "remoteControl:false", "deactivateDetection", "pauseForLifecycle"},
       suspended,
       Intent::lifecycleSuspended},
      {"application hidden",
       [](CameraStationIntentMachine &s) {
         s.handleApplicationState(Qt::ApplicationHidden);
         return s.transitionTail();
       },
       {"cancelEditing", "remoteControl:false", "deactivateDetection", "pauseForLifecycle"},
       suspended,
       Intent::lifecycleSuspended},
      {"privacy shutter closed",
       [](CameraStationIntentMachine &s) { return s.togglePrivacy(true); },
       {"cancelEditing", "remoteControl:false", "deactivateDetection", "privacyPause:true"},
       {"remoteControl:false", "wake:false", "deactivateDetection", "stopPublisher:privacy-shutter-closed",
        "privacyPause:true", "resumeAfterLifecycle", "stopBackground"},
       Intent::privacyPaused},
      {"stop",
       [](CameraStationIntentMachine &s) { return s.stopCameraMode(QStringLiteral("camera-mode-stopped")); },
       {"remoteControl:false", "deactivateDetection", "stopCapture"},
       {"remoteControl:false", "wake:false", "deactivateDetection", "stopPublisher:camera-mode-stopped",
        "stopBackground"},
       Intent::stopped},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    // Every row gets its own station, as a stopped one accepts no further input.
    StationFixture fixture;
    fixture.startVisible();
    fixture.ports->log.clear();
    auto transition = row.input(*fixture.station);
    // The input has returned but nothing has been awaited, so the log may hold only what the input
    // did itself. An entry from the queued transition here would be a failure.
    EXPECT_EQ(fixture.ports->log, row.cutOffs);
    EXPECT_EQ(fixture.station->desiredIntent(), row.intent);
    EXPECT_FALSE(fixture.station->desiredDetectionActive());
    EXPECT_FALSE(fixture.station->desiredPublisherActive());
    waitForTask(std::move(transition));
    // Skipping the cut-offs leaves the transition's share. For the stop row that is index 3
    // onwards: three cut-offs, then five queued calls. Capture is stopped only in the first part.
    EXPECT_EQ(fixture.since(row.cutOffs.size()), row.transition);
  }
}

TEST(CameraStationIntents, AShownButUnfocusedWindowKeepsServing) {
  for (const auto state : {Qt::ApplicationActive, Qt::ApplicationInactive}) {
    StationFixture fixture;
    fixture.startVisible();
    fixture.ports->log.clear();
    fixture.station->handleApplicationState(state);
    EXPECT_EQ(fixture.station->desiredIntent(), Intent::visible);
    EXPECT_TRUE(fixture.station->desiredDetectionActive());
    EXPECT_TRUE(fixture.station->desiredPublisherActive());
    fixture.settle();
    for (const std::string &call : fixture.ports->log) {
      // These are prefix tests. "pause" catches "pauseForLifecycle" but not "privacyPause:false",
      // which a visible station may rightly call.
      EXPECT_FALSE(call.rfind("pause", 0) == 0 || call.rfind("stopPublisher", 0) == 0 || call == "deactivateDetection")
          << call;
    }
  }
  EXPECT_FALSE(cameraStationResumed(Qt::ApplicationHidden));
  EXPECT_FALSE(cameraStationResumed(Qt::ApplicationSuspended));
}

TEST(CameraStationIntents, StopReleasesEverythingWithItsReasonAndIsTerminal) {
  StationFixture fixture;
  fixture.startVisible();
  fixture.ports->log.clear();
  auto first = fixture.station->stopCameraMode(QStringLiteral("camera-mode-stopped"));
  // The second stop comes before the first has finished. It adds no calls and its reason is
  // dropped, so the log and the stored reason both show the first one.
  auto second = fixture.station->stopCameraMode(QStringLiteral("background-protection-lost"));
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_EQ(fixture.ports->log,
            (Log{"remoteControl:false", "deactivateDetection", "stopCapture", "remoteControl:false", "wake:false",
                 "deactivateDetection", "stopPublisher:camera-mode-stopped", "stopBackground"}));
  EXPECT_EQ(fixture.station->stopReason(), QStringLiteral("camera-mode-stopped"));
  EXPECT_EQ(fixture.ports->phase, CameraCapturePhase::stopped);

  // Every later wish is ignored.
  const qint64 generation = fixture.station->stationGeneration();
  fixture.ports->log.clear();
  fixture.station->requestLifecycleTransition(false);
  waitForTask(fixture.station->togglePrivacy(true));
  EXPECT_FALSE(fixture.station->recordStoppedIntent(QStringLiteral("camera-mode-stopped")).has_value());
  EXPECT_EQ(fixture.station->stationGeneration(), generation);
  EXPECT_TRUE(fixture.ports->log.empty());
}

TEST(CameraStationIntents, StopWhileSuspendedStillStopsCaptureAndTheBackgroundService) {
  StationFixture fixture;
  fixture.startVisible();
  fixture.station->requestLifecycleTransition(false);
  fixture.settle();
  // Set only after the suspension has settled, because its own "stopBackground" would have reset
  // the flag.
  fixture.ports->serviceRunning = true;
  fixture.ports->log.clear();
  waitForTask(fixture.station->stopCameraMode(QStringLiteral("camera-mode-stopped")));
  EXPECT_EQ(fixture.ports->count("stopCapture"), 1);
  EXPECT_TRUE(fixture.ports->called("stopBackground"));
  EXPECT_FALSE(fixture.ports->serviceRunning);
}

TEST(CameraStationIntents, HidingWhileStartIsAwaitedEndsTheOlderTransitionWithoutDetectionOrPublisher) {
  StationFixture fixture;
  SharedOperation<> start = fixture.ports->hold("startCapture");
  fixture.station = std::make_unique<CameraStationIntentMachine>(fixture.ports, true);
  auto first = fixture.station->begin();
  // Runs the event loop until the first transition sits inside the held start, so that the hide
  // arrives in the middle of its wait.
  ASSERT_TRUE(testing::processUntil([&]() { return fixture.ports->called("startCapture"); }));
  fixture.station->requestLifecycleTransition(false);
  // Capture is paused at once, not after the start completes.
  EXPECT_TRUE(fixture.ports->called("pauseForLifecycle"));
  start.succeed();
  waitForTask(std::move(first));
  fixture.settle();
  EXPECT_FALSE(fixture.ports->called("activateDetection"));
  EXPECT_FALSE(fixture.ports->called("startPublisher"));
  EXPECT_FALSE(fixture.ports->called("wake:true"));
  // The released start sets the phase to active although the pause was already requested. The
  // queued transition pauses a second time, and that call brings the phase to paused.
  EXPECT_EQ(fixture.ports->phase, CameraCapturePhase::paused);
}

TEST(CameraStationIntents, AStaleTransitionStopsEvenWhenTheSameIntentIsWantedAgain) {
  StationFixture fixture;
  SharedOperation<> start = fixture.ports->hold("startCapture");
  fixture.station = std::make_unique<CameraStationIntentMachine>(fixture.ports, true);
  auto first = fixture.station->begin();
  ASSERT_TRUE(testing::processUntil([&]() { return fixture.ports->called("startCapture"); }));
  // Hidden and shown again while the first start is still running: visible is wanted again, but by a
  // newer transition, which alone may go on.
  fixture.station->requestLifecycleTransition(false);
  fixture.station->requestLifecycleTransition(true);
  start.succeed();
  waitForTask(std::move(first));
  fixture.settle();
  EXPECT_EQ(fixture.station->desiredIntent(), Intent::visible);
  // Comparing intents would not be enough, since both transitions want visible. If the older one
  // went on as well, these counts would be 2.
  EXPECT_EQ(fixture.ports->count("activateDetection"), 1);
  EXPECT_EQ(fixture.ports->count("startPublisher"), 1);
  EXPECT_EQ(fixture.ports->phase, CameraCapturePhase::active);
}

TEST(CameraStationIntents, AnIntentThatChangesWhileThePublisherStartsHangsItUpAsSuperseded) {
  StationFixture fixture;
  SharedOperation<> publishing = fixture.ports->hold("startPublisher");
  fixture.station = std::make_unique<CameraStationIntentMachine>(fixture.ports, true);
  auto first = fixture.station->begin();
  ASSERT_TRUE(testing::processUntil([&]() { return fixture.ports->called("startPublisher"); }));
  // The privacy pause arrives while the publisher start is still held, so the first transition
  // learns of it only after the start has succeeded.
  auto pausing = fixture.station->togglePrivacy(true);
  publishing.succeed();
  waitForTask(std::move(first));
  waitForTask(std::move(pausing));
  // Two stops with different reasons are expected: the older transition hangs up the publisher it
  // has just started, and the privacy transition stops it as part of its own work.
  EXPECT_TRUE(fixture.ports->called("stopPublisher:station-intent-superseded"));
  EXPECT_TRUE(fixture.ports->called("stopPublisher:privacy-shutter-closed"));
}

TEST(CameraStationIntents, ResumingWaitsForTheSpaceViewersToBeReleasedBeforeCaptureResumes) {
  StationFixture fixture;
  fixture.startVisible();
  fixture.station->requestLifecycleTransition(false);
  fixture.settle();
  // Holding this call is also what makes it appear in the log, so the entry marks the point at
  // which the resume is waiting.
  auto release = fixture.ports->hold("durablePeerRelease");
  const size_t mark = fixture.ports->log.size();
  fixture.station->requestLifecycleTransition(true);
  auto resuming = fixture.station->transitionTail();
  testing::processUntil([&] { return fixture.ports->called("durablePeerRelease"); });
  EXPECT_EQ(fixture.since(mark), (Log{"durablePeerRelease"}));
  release.succeed();
  waitForTask(std::move(resuming));
  // There is no "startCapture" in this list. Capture was only paused, and "resumeAfterLifecycle"
  // takes it back to active.
  EXPECT_EQ(fixture.since(mark), (Log{"durablePeerRelease", "privacyPause:false", "resumeAfterLifecycle", "wake:true",
                                      "activateDetection", "startPublisher"}));
}

TEST(CameraStationIntents, AppLockKeepsAResumedStationSuspendedUntilContentIsAllowed) {
  StationFixture fixture;
  fixture.ports->contentAllowed = false;
  fixture.startVisible(false);
  fixture.station->handleApplicationState(Qt::ApplicationActive);
  fixture.settle();
  EXPECT_FALSE(fixture.station->isLifecycleVisible());
  EXPECT_FALSE(fixture.ports->called("startCapture"));

  fixture.ports->contentAllowed = true;
  // The same application state is passed in again, now with content allowed, and this time the
  // station becomes visible.
  fixture.station->handleApplicationState(Qt::ApplicationActive);
  fixture.settle();
  EXPECT_EQ(fixture.station->desiredIntent(), Intent::visible);
  EXPECT_TRUE(fixture.ports->called("activateDetection"));
  EXPECT_EQ(fixture.ports->phase, CameraCapturePhase::active);
}

TEST(CameraStationIntents, APrivacyPauseOutlivesHidingAndResuming) {
  StationFixture fixture;
  fixture.startVisible();
  waitForTask(fixture.station->togglePrivacy(true));
  fixture.station->requestLifecycleTransition(false);
  fixture.settle();
  // Hiding does not replace the privacy pause: the shutter's intent wins while both apply.
  EXPECT_EQ(fixture.station->desiredIntent(), Intent::privacyPaused);
  fixture.ports->log.clear();
  fixture.station->requestLifecycleTransition(true);
  fixture.settle();
  EXPECT_EQ(fixture.station->desiredIntent(), Intent::privacyPaused);
  // Lifting the privacy pause here would open the shutter merely because the window came back.
  // Only the lifecycle flag may be cleared, and the phase stays paused on the remaining one.
  EXPECT_FALSE(fixture.ports->called("privacyPause:false"));
  EXPECT_TRUE(fixture.ports->called("resumeAfterLifecycle"));
  EXPECT_TRUE(fixture.ports->privacyPaused);
  EXPECT_FALSE(fixture.ports->lifecyclePaused);
  EXPECT_EQ(fixture.ports->phase, CameraCapturePhase::paused);

  // Opening the shutter brings the station back to work.
  waitForTask(fixture.station->togglePrivacy(false));
  EXPECT_EQ(fixture.ports->phase, CameraCapturePhase::active);
  // The log was cleared before the resume, so a count of 1 also shows that resuming behind the
  // closed shutter did not start detection.
  EXPECT_EQ(fixture.ports->count("activateDetection"), 1);
}

TEST(CameraStationIntents, BackgroundModeKeepsCaptureAndPublisherWhileHiddenAndStopsWhenItsServiceIsGone) {
  StationFixture fixture;
  fixture.startVisible();
  fixture.ports->serviceRunning = true;
  fixture.station->setBackgroundPreference(true);
  fixture.ports->log.clear();
  fixture.station->requestLifecycleTransition(false);
  fixture.settle();
  // The first three entries are cut-offs and the last three come from the transition. Detection
  // still ends when hidden, but there is no pause and no publisher stop.
  EXPECT_EQ(fixture.ports->log, (Log{"cancelEditing", "remoteControl:false", "deactivateDetection",
                                     "remoteControl:false", "wake:false", "deactivateDetection"}));
  EXPECT_EQ(fixture.ports->phase, CameraCapturePhase::active);
  EXPECT_TRUE(fixture.station->desiredPublisherActive());

  // The service disappears while the station is hidden. Becoming visible again then ends in a stop
  // instead of a resume, and the preference for background mode is dropped with it.
  fixture.ports->serviceRunning = false;
  fixture.ports->log.clear();
  fixture.station->requestLifecycleTransition(true);
  fixture.settle();
  EXPECT_EQ(fixture.station->desiredIntent(), Intent::stopped);
  EXPECT_EQ(fixture.station->stopReason(), QStringLiteral("background-protection-lost"));
  EXPECT_FALSE(fixture.station->backgroundModePreferred());
  EXPECT_TRUE(fixture.ports->called("refreshBackground"));
  EXPECT_TRUE(fixture.ports->called("stopPublisher:background-protection-lost"));
  EXPECT_TRUE(fixture.ports->called("stopBackground"));
  EXPECT_EQ(fixture.ports->phase, CameraCapturePhase::stopped);
}

TEST(CameraStationIntents, AFailedTransitionFailsItsOwnCallerOnlyAndRetryWorksFromTheErrorPhaseOnly) {
  StationFixture fixture;
  fixture.ports->failing.insert("startCapture");
  fixture.station = std::make_unique<CameraStationIntentMachine>(fixture.ports, true);
  EXPECT_THROW(waitForTask(fixture.station->begin()), std::runtime_error);
  // The fake does not enter the error phase when a start fails, so the test sets it by hand; the
  // retry depends on it.
  fixture.ports->phase = CameraCapturePhase::error;

  fixture.ports->log.clear();
  // "startCapture" is still set to fail, so the retry can succeed only through "retryCapture". It
  // also shows that a failed transition does not block the ones queued after it.
  waitForTask(fixture.station->retryCamera());
  EXPECT_TRUE(fixture.ports->called("retryCapture"));
  EXPECT_TRUE(fixture.ports->called("startPublisher"));

  // Not from the active phase, and not while privacy-paused.
  const qint64 generation = fixture.station->stationGeneration();
  waitForTask(fixture.station->retryCamera());
  EXPECT_EQ(fixture.station->stationGeneration(), generation);
  waitForTask(fixture.station->togglePrivacy(true));
  // The phase is put back to error so that the privacy pause is the only thing left that can
  // refuse the retry.
  fixture.ports->phase = CameraCapturePhase::error;
  const qint64 paused = fixture.station->stationGeneration();
  waitForTask(fixture.station->retryCamera());
  EXPECT_EQ(fixture.station->stationGeneration(), paused);
}

TEST(CameraStationIntents, DisposalRunsInItsOrderAndClosesTheServiceOnlyAfterEveryClose) {
  StationFixture fixture;
  // Disposal is made to arrive while a transition is still waiting for detection to start.
  SharedOperation<> activating = fixture.ports->hold("activateDetection");
  fixture.station = std::make_unique<CameraStationIntentMachine>(fixture.ports, true);
  auto first = fixture.station->begin();
  ASSERT_TRUE(testing::processUntil([&]() { return fixture.ports->called("activateDetection"); }));
  SharedOperation<> soundClose = fixture.ports->hold("close:sound");
  fixture.ports->log.clear();
  auto teardown = fixture.station->dispose();
  // These twelve entries are logged before dispose returns. Every close is started before the
  // controllers are disposed, and stopping capture comes last, without waiting for the held sound
  // close.
  EXPECT_EQ(fixture.ports->log,
            (Log{"invalidatePublisher", "wake:false", "unregisterLifecycle", "releasePublisher:camera-screen-disposed",
                 "detachListeners", "close:motion", "close:sound", "close:motionSettings", "close:eventClips",
                 "close:rollingHistory", "disposeDetectionControllers", "stopCapture"}));
  // The service and capture stay until every close has ended.
  ASSERT_TRUE(testing::processUntil([&]() { return fixture.ports->phase == CameraCapturePhase::stopped; }));
  EXPECT_FALSE(fixture.ports->called("closeBackground"));
  EXPECT_FALSE(fixture.ports->called("disposeCapture"));
  soundClose.succeed();
  // The first transition is still inside this call and could not end without the release.
  activating.succeed();
  waitForTask(std::move(teardown));
  waitForTask(std::move(first));
  // The twelve entries checked above are skipped. What remains runs only after the closes: the
  // service is closed, then capture is disposed, then the service.
  EXPECT_EQ(fixture.since(12), (Log{"closeBackground", "disposeCapture", "disposeBackground"}));
  EXPECT_TRUE(fixture.station->isDisposed());
  // A second dispose awaits the same teardown.
  waitForTask(fixture.station->dispose());
  EXPECT_EQ(fixture.ports->count("disposeCapture"), 1);
}

TEST(CameraStationIntents, AFailedCloseSkipsTheServiceCloseButStillDisposes) {
  // A failed controller close and a failed capture stop are treated alike.
  for (const char *failing : {"close:eventClips", "stopCapture"}) {
    SCOPED_TRACE(failing);
    StationFixture fixture;
    fixture.startVisible();
    fixture.ports->failing.insert(failing);
    // The failure does not reach the caller: dispose completes normally, and only the service
    // close is left out.
    waitForTask(fixture.station->dispose());
    EXPECT_FALSE(fixture.ports->called("closeBackground"));
    EXPECT_TRUE(fixture.ports->called("disposeCapture"));
    EXPECT_TRUE(fixture.ports->called("disposeBackground"));
  }
}

}  // namespace
}  // namespace qf
