// The durable outbox with the real client against the local service and a file-backed keychain
// that a "restarted" outbox reads again.
#include "motion_alert_camera_rig.h"
#include "network/motion_alerts/motion_alert_outbox.h"

#include <QFile>

namespace qf::testing {
namespace {

using Failure = QuillfenceMotionAlertOutboxFailure;

class MotionAlertOutboxTest : public MotionAlertCameraRig {
 protected:
  std::string publishFailure(const ControlPlaneMotionAlertPublishAttempt &a) {
    try {
      waitForTask(outbox_->publishAttempt(a, scope()));
    } catch (const QuillfenceMotionAlertOutboxException &error) {
      return std::string(motionAlertOutboxFailureName(error.failure()));
    } catch (const ControlPlaneMotionAlertApiException &error) {
      return "api:" + error.code();
    }
    return "none";
  }
};

TEST_F(MotionAlertOutboxTest, DeliversAndRemovesTheRecord) {
  const auto a = attemptAged(1'000);
  const auto publication = waitForTask(outbox_->publishAttempt(a, scope()));
  EXPECT_FALSE(publication.replayed());
  EXPECT_FALSE(stored());
  EXPECT_EQ(serverAlerts(), 1);
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
}

// A camera stopped after each step of the road publishes exactly one alert once it runs again.
TEST_F(MotionAlertOutboxTest, ACrashAfterEachStepEndsInExactlyOneAlert) {
  struct Case {
    const char *name;
    ControlPlaneFault::Kind fault;
    std::string failure;
  };
  const Case cases[] = {
      {"stored, never sent", ControlPlaneFault::Kind::dropBeforeCommit, "api:network_error"},
      {"accepted, answer lost", ControlPlaneFault::Kind::dropAfterCommit, "api:network_error"},
  };
  int expected = 0;
  for (const Case &c : cases) {
    server_.injectFault(publishPath(), ControlPlaneFault::of(c.fault));
    EXPECT_EQ(publishFailure(attemptAged(1'000 + expected)), c.failure) << c.name;
    EXPECT_EQ(storedCount(), 1) << c.name;
    restart();
    EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0) << c.name;
    EXPECT_EQ(serverAlerts(), ++expected) << c.name;
    EXPECT_FALSE(stored()) << c.name;
    EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0) << c.name;
    EXPECT_EQ(serverAlerts(), expected) << c.name;
  }
  // An answer that does not match keeps the record; recovery finds the server's replay.
  server_.injectFault(publishPath(), ControlPlaneFault::mutating([](Json &j) { j["cameraRevision"] = 7; }));
  EXPECT_EQ(publishFailure(attemptAged(900)), "ambiguousDelivery");
  EXPECT_EQ(storedCount(), 1);
  restart();
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
  EXPECT_EQ(serverAlerts(), expected + 1);
}

TEST_F(MotionAlertOutboxTest, RetryOfTheSameAttemptReusesItsRecord) {
  const auto a = attemptAged(1'000);
  server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(publishFailure(a), "api:network_error");
  const Json first = *stored();
  clockOffsetMs_ = 2'000;
  server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(publishFailure(a), "api:network_error");
  EXPECT_EQ(*stored(), first);  // same id and stored times
  EXPECT_EQ(first["attempts"][0]["attemptId"].get<std::string>().size(), 43u);
  EXPECT_EQ(publishFailure(a), "none");
  EXPECT_EQ(serverAlerts(), 1);
}

TEST_F(MotionAlertOutboxTest, StatusDecidesWhetherTheRecordStays) {
  struct Case {
    int status;
    std::string failure;
    int storedAfter;
  };
  const Case cases[] = {
      {409, "api:motion_alert_conflict", 0},
      {500, "api:server_error", 1},
      {404, "api:server_error", 1},
  };
  for (const Case &c : cases) {
    waitForTask(outbox_->revokePending());
    server_.injectFault(publishPath(),
                        ControlPlaneFault::replacing(c.status, R"({"error":{"code":"x","message":"y"}})"));
    EXPECT_EQ(publishFailure(attemptAged(1'000)), c.failure) << c.status;
    EXPECT_EQ(storedCount(), c.storedAfter) << c.status;
  }
}

TEST_F(MotionAlertOutboxTest, RefusesOutsideTheLifetimeAndBeyondCapacity) {
  EXPECT_EQ(publishFailure(attemptAged(299'000)), "expired");
  EXPECT_EQ(publishFailure(attemptAged(-31'000)), "invalidInput");
  for (int i = 0; i < 8; ++i) {
    server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
    EXPECT_EQ(publishFailure(attemptAged(1'000 + i)), "api:network_error");
  }
  EXPECT_EQ(storedCount(), 8);
  EXPECT_EQ(publishFailure(attemptAged(500)), "outboxFull");
  // Old records lapse: once past 299 s they are pruned and never sent.
  clockOffsetMs_ = 300'000;
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
  EXPECT_FALSE(stored());
  EXPECT_EQ(serverAlerts(), 0);
}

// A record dated beyond the clock skew (a clock that was set wrong when it was stored) is dropped at
// the next read, never sent, and the outbox is rewritten without it.
TEST_F(MotionAlertOutboxTest, ARecordDatedInTheFutureIsDroppedAtTheNextRead) {
  for (int i = 0; i < 2; ++i) {
    server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
    EXPECT_EQ(publishFailure(attemptAged(1'000 + i)), "api:network_error");
  }
  Json value = *stored();
  value["attempts"][0]["createdAtEpochMs"] = nowMs() + 31'000;
  const std::string text = writeCanonicalJson(value);
  waitForTask(store_->write(QString::fromLatin1(QuillfenceCameraMotionAlertOutbox::kStorageKey),
                            SecretBytes(text.begin(), text.end())));
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
  EXPECT_EQ(serverAlerts(), 1);
  EXPECT_FALSE(stored());
}

TEST_F(MotionAlertOutboxTest, RecoveryKeepsRecordsOfAnotherEnrollmentAndStopsAtFirstFailure) {
  for (int i = 0; i < 3; ++i) {
    server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
    EXPECT_EQ(publishFailure(attemptAged(1'000 + i)), "api:network_error");
  }
  intent_ = 'j';  // re-enrolled: the records no longer match
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 3);
  intent_ = 'i';
  server_.injectFault(publishPath(), ControlPlaneFault::replacing(503, R"({"error":{"code":"x","message":"y"}})"));
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 3);
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
  EXPECT_EQ(serverAlerts(), 3);
}

// A record that went from storage while it was being delivered was not removed by the delivery:
// recovery does not count it as removed.
TEST_F(MotionAlertOutboxTest, ARecordGoneDuringDeliveryIsNotCountedAsRemoved) {
  server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(publishFailure(attemptAged(1'000)), "api:network_error");
  ASSERT_EQ(storedCount(), 1);
  beforeSend_ = [this] { QFile::remove(keychainPath_); };
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 1);
  beforeSend_ = nullptr;
  EXPECT_EQ(serverAlerts(), 1);
  EXPECT_FALSE(stored());
}

TEST_F(MotionAlertOutboxTest, ACorruptRecordBlocksUntilRevoked) {
  const QString key = QString::fromLatin1(QuillfenceCameraMotionAlertOutbox::kStorageKey);
  const std::string values[] = {R"({"version":2,"attempts":[]})", R"({"version":1,"attempts":[]})",
                                R"({"version":1,"attempts":[],"x":1})", "not json"};
  for (const std::string &value : values) {
    waitForTask(store_->write(key, SecretBytes(value.begin(), value.end())));
    EXPECT_EQ(publishFailure(attemptAged(1'000)), "recordCorrupt") << value;
    EXPECT_THROW(waitForTask(outbox_->recoverPending()), QuillfenceMotionAlertOutboxException);
    waitForTask(outbox_->revokePending());
    EXPECT_FALSE(stored());
  }
  EXPECT_EQ(publishFailure(attemptAged(1'000)), "none");
}

}  // namespace
}  // namespace qf::testing
