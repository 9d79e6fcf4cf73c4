// The camera's alert controller over scripted publisher and outbox operations: the queue and what it
// drops, each outcome told once to the clip side, the phases, recovery timing and teardown.
#include "core/async/wait_for_task.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace qf {
namespace {

constexpr qint64 kAt = 1'700'000'000'000;

// The time is the one value that varies, so it identifies an event in the published list.
MotionDetectionEvent motionAt(qint64 epochMs) {
  return MotionDetectionEvent(QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC), QByteArray("evidence"),
                              MotionEncodedImageFormat::png, 4, 4, 4, 4, 1,
                              {{QStringLiteral("full-frame"), MotionZoneMetrics{0.5, 16}}});
}

// Carries back the occurrence time it is given. The controller treats a time other than the one it
// sent as a failure, which shiftOccurrenceMs provokes.
ControlPlaneMotionAlertPublication publicationAt(qint64 epochMs) {
  const QString id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ");
  return ControlPlaneMotionAlertPublication(id, id, id, 1, epochMs, epochMs + 10, false);
}

// Publishes wait until released, so a test sees what is queued behind the one in flight.
struct ScriptedAlerts {
  std::deque<std::pair<qint64, std::shared_ptr<bool>>> published;
  int inFlight = 0;
  bool holdPublishes = false;
  // Each publish takes one entry from the front. A null entry lets that publish succeed, and so
  // does an empty queue.
  std::deque<std::exception_ptr> failures;
  qint64 shiftOccurrenceMs = 0;
  int recoveries = 0;
  int revokes = 0;
  bool recoveryLeavesWaiting = false;

  // The operations point at this script, so it must outlive their use, and a test can change its
  // fields while a controller is running.
  CameraMotionAlertOperations operations() {
    CameraMotionAlertOperations ops;
    const auto publishAt = [this](QDateTime at) -> QCoro::Task<ControlPlaneMotionAlertPublication> {
      ++inFlight;
      while (holdPublishes) co_await QCoro::sleepFor(std::chrono::milliseconds(2));
      --inFlight;
      // Recorded after the hold and before a scripted failure is thrown, so the list holds failed
      // attempts too, in the order they ended.
      published.emplace_back(at.toMSecsSinceEpoch(), nullptr);
      if (!failures.empty()) {
        auto failure = failures.front();
        failures.pop_front();
        if (failure) std::rethrow_exception(failure);
      }
      co_return publicationAt(at.toMSecsSinceEpoch() + shiftOccurrenceMs);
    };
    ops.publish = publishAt;
    // Bound alerts run through the same script, and the digest is ignored here.
    ops.publishBound = [publishAt](QDateTime at, QByteArray) { return publishAt(at); };
    ops.hasActiveEnrollment = []() -> QCoro::Task<bool> { co_return true; };
    ops.recoverPending = [this]() -> QCoro::Task<bool> {
      ++recoveries;
      co_return recoveryLeavesWaiting;
    };
    ops.revokePending = [this]() -> QCoro::Task<> {
      ++revokes;
      co_return;
    };
    // An exception_ptr cannot be inspected directly, so it is rethrown to learn its type. A
    // protocol exception counts as lost authorisation, other exceptions as ordinary failures.
    ops.isAuthorizationFailure = [](std::exception_ptr failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const ControlPlaneProtocolException &) {
        return true;
      } catch (...) {
        return false;
      }
    };
    return ops;
  }
};

class CameraMotionAlertControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = std::make_unique<CameraMotionAlertController>(script_.operations());
    // Outcomes are appended and not overwritten, so telling a clip twice would show up as
    // "failed;failed;" and break the comparisons.
    controller_->setEncryptedClipSharingCallbacks(
        [this](const CameraMotionAlertBinding &b) { outcomes_[b.eventKeyDigestSha256] += "failed;"; },
        [this](const CameraMotionAlertBinding &b, const ControlPlaneMotionAlertPublication &) {
          outcomes_[b.eventKeyDigestSha256] += "published;";
        });
    waitForTask(controller_->initialize());
    waitForTask(controller_->setEnabled(true));
  }
  void settle() {
    // A resumed coroutine may post further events, so the loop is turned many times. Each turn
    // lasts at most about 5 ms and returns early when nothing is waiting.
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // 32 equal bytes have the length of a SHA-256 digest, and n picks the letter, so small indices
  // give distinct map keys.
  static CameraMotionAlertBinding binding(int n) { return {QByteArray(32, static_cast<char>('a' + n))}; }

  ScriptedAlerts script_;
  std::unique_ptr<CameraMotionAlertController> controller_;
  std::map<QByteArray, std::string> outcomes_;
};

TEST_F(CameraMotionAlertControllerTest, TenQuickEventsDropTheOldestWaitingAlertWithoutCountingAFailure) {
  script_.holdPublishes = true;
  for (int i = 0; i < 10; ++i) controller_->handleCommittedMotionEvent(motionAt(kAt + i), binding(i));
  settle();
  // Of the ten events, number 0 is in flight and 1 to 9 would wait. The queue holds 8, so the
  // arrival of number 9 pushes out number 1, the oldest still waiting.
  EXPECT_EQ(script_.inFlight, 1);
  EXPECT_EQ(controller_->state().pendingCount, 8);
  EXPECT_EQ(controller_->state().droppedCount, 1);
  // A drop by design is counted and told to its clip, but is no failure of sending.
  EXPECT_EQ(controller_->state().failedCount, 0);
  EXPECT_EQ(controller_->state().errorMessage, std::nullopt);
  EXPECT_EQ(outcomes_[binding(1).eventKeyDigestSha256], "failed;");
  script_.holdPublishes = false;
  // Ten events less the one dropped gives nine. The macro keeps the event loop running, which the
  // released publishes need.
  QTRY_COMPARE_WITH_TIMEOUT(controller_->state().publishedCount, 9, 5000);
  EXPECT_EQ(controller_->state().phase, CameraMotionAlertPhase::ready);
  EXPECT_EQ(controller_->state().errorMessage, std::nullopt);
  std::vector<qint64> times;
  for (const auto &[at, _] : script_.published) times.push_back(at - kAt);
  // Number 1 is missing and the rest keep their order, so a drop does not reorder the queue.
  EXPECT_EQ(times, (std::vector<qint64>{0, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(outcomes_[binding(i).eventKeyDigestSha256], i == 1 ? "failed;" : "published;") << i;
  }
}

TEST_F(CameraMotionAlertControllerTest, FailuresAreCountedAndEndInError) {
  struct Case {
    const char *name;
    std::function<void(ScriptedAlerts &)> arrange;
    CameraMotionAlertPhase phase;
    bool available;
    // The whole outcome text expected for the second event. An empty string means that neither
    // callback was called for it.
    std::string second;
  };
  const Case cases[] = {
      {"occurrence differs", [](ScriptedAlerts &s) { s.shiftOccurrenceMs = 1; }, CameraMotionAlertPhase::error, true,
       "failed;"},
      {"server failure then success",
       [](ScriptedAlerts &s) {
         // The null entry lets the second publish succeed. The phase still ends in error, so a
         // later success does not hide an earlier failure.
         s.failures = {std::make_exception_ptr(std::runtime_error("x")), nullptr};
       },
       CameraMotionAlertPhase::error, true, "published;"},
      {"authorisation lost",
       [](ScriptedAlerts &s) { s.failures = {std::make_exception_ptr(ControlPlaneProtocolException("x"))}; },
       CameraMotionAlertPhase::error, false, ""},
  };
  for (const Case &c : cases) {
    // Assigned in place, so the pointer held by the controller's operations stays valid.
    // Initialising and enabling again brings the controller back from the previous case's error
    // before the next one starts.
    script_ = ScriptedAlerts{};
    waitForTask(controller_->initialize());
    waitForTask(controller_->setEnabled(true));
    outcomes_.clear();
    c.arrange(script_);
    controller_->handleCommittedMotionEvent(motionAt(kAt), binding(0));
    controller_->handleCommittedMotionEvent(motionAt(kAt + 1), binding(1));
    settle();
    EXPECT_EQ(controller_->state().phase, c.phase) << c.name;
    EXPECT_EQ(controller_->state().available, c.available) << c.name;
    // A lower bound, because the first case fails both alerts and the others fail one.
    EXPECT_GE(controller_->state().failedCount, 1) << c.name;
    EXPECT_EQ(controller_->state().errorMessage, QString::fromLatin1(kCameraMotionAlertSendFailedMessage)) << c.name;
    // Told once; after a lost authorisation the next event is ignored entirely.
    EXPECT_EQ(outcomes_[binding(0).eventKeyDigestSha256], "failed;") << c.name;
    // Looking up a missing key creates an empty string, which matches the expected value for an
    // ignored event.
    const std::string second = outcomes_[binding(1).eventKeyDigestSha256];
    EXPECT_EQ(second, c.second) << c.name;
  }
}

TEST_F(CameraMotionAlertControllerTest, IgnoresEventsWhileOffAndRevokesOnTurnOff) {
  waitForTask(controller_->setEnabled(false));
  // SetUp turned alerts on, so this one revocation comes from turning them off.
  EXPECT_EQ(script_.revokes, 1);
  EXPECT_EQ(controller_->state().phase, CameraMotionAlertPhase::disabled);
  controller_->handleCommittedMotionEvent(motionAt(kAt), binding(0));
  settle();
  EXPECT_TRUE(script_.published.empty());
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(CameraMotionAlertControllerTest, RecoveryDelayDoublesWhileAlertsWait) {
  settle();
  EXPECT_GE(script_.recoveries, 1);  // turning on asks at once
  script_.recoveryLeavesWaiting = true;
  std::vector<qint64> delays;
  // The delay starts at 5 s and doubles after each recovery that leaves alerts waiting: 10, 20,
  // 40, then 80 cut to 60. The last two rounds show that it stays at the cap.
  for (int i = 0; i < 6; ++i) {
    controller_->retryRecovery();
    settle();
    delays.push_back(controller_->recoveryDelay().count());
  }
  EXPECT_EQ(delays, (std::vector<qint64>{10'000, 20'000, 40'000, 60'000, 60'000, 60'000}));
  script_.recoveryLeavesWaiting = false;
  controller_->retryRecovery();
  settle();
  // A recovery that leaves nothing waiting puts the delay back to its start at once, without
  // stepping down.
  EXPECT_EQ(controller_->recoveryDelay().count(), 5'000);
}

TEST_F(CameraMotionAlertControllerTest, CloseWaitsForTheAlertInFlightAndTellsItFailed) {
  script_.holdPublishes = true;
  controller_->handleCommittedMotionEvent(motionAt(kAt), binding(0));
  controller_->handleCommittedMotionEvent(motionAt(kAt + 1), binding(1));
  settle();
  auto closing = controller_->close();
  // Both outcomes are told before close() first waits, since the publish is still held and no
  // event loop has run since the call.
  EXPECT_EQ(outcomes_[binding(0).eventKeyDigestSha256], "failed;");
  EXPECT_EQ(outcomes_[binding(1).eventKeyDigestSha256], "failed;");
  // Must come before the wait: close() waits for the alert in flight, which cannot end while
  // publishes are held.
  script_.holdPublishes = false;
  waitForTask(std::move(closing));
  EXPECT_TRUE(controller_->isClosed());
  // The one entry is the alert that was in flight; the waiting one was not sent during the close.
  EXPECT_EQ(script_.published.size(), 1u);
  // The publish succeeded after the clip had been told of a failure, and that late result must not
  // add a second outcome.
  EXPECT_EQ(outcomes_[binding(0).eventKeyDigestSha256], "failed;");
}

// A controller destroyed without close() still reports its bound alerts failed and takes its unsent
// alerts out of private storage, without waiting for the alert in flight.
TEST_F(CameraMotionAlertControllerTest, DestroyingAnUnclosedControllerRevokesItsUnsentAlerts) {
  script_.holdPublishes = true;
  controller_->handleCommittedMotionEvent(motionAt(kAt), binding(0));
  controller_->handleCommittedMotionEvent(motionAt(kAt + 1), binding(1));
  settle();
  // Compared as a difference, so the check does not depend on revocations made earlier.
  const int revokes = script_.revokes;
  controller_.reset();
  // The revocation may run as a task of its own after the controller has gone, so the event loop
  // is turned before counting.
  settle();
  EXPECT_EQ(script_.revokes, revokes + 1);
  EXPECT_EQ(outcomes_[binding(0).eventKeyDigestSha256], "failed;");
  EXPECT_EQ(outcomes_[binding(1).eventKeyDigestSha256], "failed;");
  // The alert in flight ends later (the script outlives it); nothing more is told of it.
  script_.holdPublishes = false;
  QTRY_COMPARE_WITH_TIMEOUT(script_.published.size(), std::size_t{1}, 5000);
  settle();
  EXPECT_EQ(outcomes_[binding(0).eventKeyDigestSha256], "failed;");

  // A closed controller revoked on close, and not once more when it goes.
  controller_ = std::make_unique<CameraMotionAlertController>(script_.operations());
  waitForTask(controller_->close());
  // Taken after the close has finished, so its own revocation is included and any further one from
  // the destructor would show.
  const int afterClose = script_.revokes;
  controller_.reset();
  settle();
  EXPECT_EQ(script_.revokes, afterClose);
}

}  // namespace
}  // namespace qf
