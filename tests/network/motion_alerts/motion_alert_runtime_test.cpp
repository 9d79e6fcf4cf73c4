// The camera's alert publisher over the real outbox and client against the local service, and the
// viewer's foreground port over the real feed.
#include "motion_alert_camera_rig.h"
#include "network/motion_alerts/motion_alert_runtime.h"
#include "network/motion_alerts/motion_alert_seen_cursor_store.h"

#include <cmath>
#include <utility>

namespace qf::testing {
namespace {

// Runs the camera publisher with its delay, jitter and, in one test, its clock replaced by
// lambdas, while sends still pass through the rig's outbox to the local server. An attempt is
// built from the current enrollment and sent; after a retryable answer the publisher draws jitter,
// waits, and sends again if the enrollment is still the same. Injected server faults choose which
// answer comes back. The rig's enrollment fields and the outbox's pending work are shared between
// table rows, so they are put back after each one. The last test uses the same server for the
// viewer's feed port and its seen cursors.
class MotionAlertPublisherTest : public MotionAlertCameraRig {
 protected:
  // Picks the attempt by whether a digest is given: with one, the attempt is bound to it; without
  // one, the client is given no digest at all. The lambda holds this, so it must not outlive the
  // fixture.
  QuillfenceCameraMotionAlertPublisher::AttemptFactory attempts() {
    return [this](const CameraEnrollment &e, const QDateTime &at, const std::optional<QByteArray> &digest) {
      return digest ? client_->createBoundPublishAttempt(e.cameraId(), e.cameraRevision(), e.deviceFingerprintSha256(),
                                                         e.deviceKeyId(), *digest, at, e.spaceId())
                    : client_->createPublishAttempt(e.cameraId(), e.cameraRevision(), e.deviceFingerprintSha256(),
                                                    e.deviceKeyId(), at, e.spaceId());
    };
  }
};

// Every refusal of the publisher: no enrollment (looked at before the missing outbox is told), an
// enrollment that changed or went during the retry delay, and a jitter source out of range.
TEST_F(MotionAlertPublisherTest, RefusesWithoutTheSameEnrollmentOrAValidJitter) {
  const std::string enrollmentRequired = std::string("other:") + kMotionAlertEnrollmentRequiredMessage;
  const std::string invalidJitter = "other:The motion-alert retry jitter source returned an invalid value.";
  // unavailableFirst makes the first answer a 503, which is what brings a row to the jitter and
  // delay steps. sends counts entries into the publish operation, so 0 means refused before
  // sending and 1 means refused between the first send and the retry.
  struct Case {
    const char *name;
    bool enrolled;
    bool outbox;
    bool unavailableFirst;
    double unit;
    std::function<void()> duringDelay;
    std::string failure;
    int sends;
  };
  // The range for jitter includes its upper end: 1.0 leads to a second send, 1.001 does not. NaN
  // has its own row because it compares false with both bounds, so a check written as below zero
  // or above one would let it through.
  const Case cases[] = {
      {"no enrollment and no outbox", false, false, false, 0.5, {}, enrollmentRequired, 0},
      {"no outbox", true, false, false, 0.5, {}, std::string("other:") + kMotionAlertOriginRequiredMessage, 0},
      {"no enrollment", false, true, false, 0.5, {}, enrollmentRequired, 0},
      {"re-enrolled with another intent", true, true, true, 0.5, [this] { intent_ = 'j'; }, enrollmentRequired, 1},
      {"re-enrolled at another revision", true, true, true, 0.5, [this] { revision_ = 2; }, enrollmentRequired, 1},
      {"un-enrolled", true, true, true, 0.5, [this] { enrolled_ = false; }, enrollmentRequired, 1},
      {"jitter below zero", true, true, true, -0.001, {}, invalidJitter, 1},
      {"jitter above one", true, true, true, 1.001, {}, invalidJitter, 1},
      {"jitter not a number", true, true, true, std::nan(""), {}, invalidJitter, 1},
      {"jitter of one", true, true, true, 1.0, {}, "none", 2},
  };
  for (const Case &c : cases) {
    enrolled_ = c.enrolled;
    intent_ = 'i';
    revision_ = 1;
    QuillfenceCameraMotionAlertPublisher::Options options;
    // Returns without waiting, after running the row's change, so the enrollment changes exactly
    // between the first send and the retry.
    options.delay = [&c](std::chrono::microseconds) -> QCoro::Task<> {
      if (c.duringDelay) c.duringDelay();
      co_return;
    };
    const double unit = c.unit;
    options.randomUnit = [unit] { return unit; };
    int sends = 0;
    // Stays an empty function when the row has no outbox, which is how the publisher is told that
    // there is nothing to send through.
    QuillfenceCameraMotionAlertPublisher::PublishOperation counted;
    if (c.outbox) {
      counted = [this, &sends](ControlPlaneMotionAlertPublishAttempt a, QuillfenceCameraMotionAlertRuntimeScope s) {
        ++sends;
        return outbox_->publishAttempt(std::move(a), std::move(s));
      };
    }
    QuillfenceCameraMotionAlertPublisher publisher(*loader_, attempts(), counted, options);
    // One injected fault serves one request: in the row with a jitter of one, the first send meets
    // the 503 and the second succeeds.
    if (c.unavailableFirst) {
      server_.injectFault(publishPath(), ControlPlaneFault::replacing(503, R"({"error":{"code":"x","message":"y"}})"));
    }
    EXPECT_EQ(motionAlertFailure(
                  [&] { waitForTask(publisher.publish(QDateTime::fromMSecsSinceEpoch(nowMs() - 1'000, Qt::UTC))); }),
              c.failure)
        << c.name;
    EXPECT_EQ(sends, c.sends) << c.name;
    // Restores the enrollment and then drops pending work, so that a row which stopped after its
    // first send cannot affect the next one.
    enrolled_ = true;
    intent_ = 'i';
    revision_ = 1;
    waitForTask(outbox_->revokePending());
  }
}

TEST_F(MotionAlertPublisherTest, PublisherRetriesARetryableAnswerOnceWithTheSameAttempt) {
  std::vector<std::chrono::microseconds> delays;
  QuillfenceCameraMotionAlertPublisher::Options options;
  // A hand-driven clock that moves only when the publish operation adds to it, so time spent on a
  // send is exact and costs no real waiting.
  qint64 monotonic = 0;
  qint64 firstTookMs = 0;
  options.monotonicMs = [&monotonic] { return monotonic; };
  options.delay = [&delays](std::chrono::microseconds d) -> QCoro::Task<> {
    delays.push_back(d);
    co_return;
  };
  // A fixed draw makes the wait a single exact number; with 0.5 the test expects 1.5 s.
  options.randomUnit = [] { return 0.5; };
  QuillfenceCameraMotionAlertPublisher publisher(
      *loader_,
      [this](const CameraEnrollment &e, const QDateTime &at, const std::optional<QByteArray> &digest) {
        return digest
                   ? client_->createBoundPublishAttempt(e.cameraId(), e.cameraRevision(), e.deviceFingerprintSha256(),
                                                        e.deviceKeyId(), *digest, at, e.spaceId())
                   : client_->createPublishAttempt(e.cameraId(), e.cameraRevision(), e.deviceFingerprintSha256(),
                                                   e.deviceKeyId(), at, e.spaceId());
      },
      [this, &monotonic, &firstTookMs](ControlPlaneMotionAlertPublishAttempt a,
                                       QuillfenceCameraMotionAlertRuntimeScope s) {
        // Takes the duration and leaves zero behind, so the first send moves the clock and a retry
        // does not move it again.
        monotonic += std::exchange(firstTookMs, 0);
        return outbox_->publishAttempt(std::move(a), std::move(s));
      },
      options);
  const auto at = QDateTime::fromMSecsSinceEpoch(nowMs() - 1'000, Qt::UTC);
  const auto unavailable = ControlPlaneFault::replacing(503, R"({"error":{"code":"x","message":"y"}})");
  // The first send uses up this fault, so the retry after the one recorded wait gets a normal
  // answer and the server ends with one alert.
  server_.injectFault(publishPath(), unavailable);
  const auto publication = waitForTask(publisher.publish(at));
  EXPECT_EQ(delays, std::vector<std::chrono::microseconds>{std::chrono::microseconds(1'500'000)});
  EXPECT_EQ(serverAlerts(), 1);

  // Two faults cover the first send and its retry. A third try would have succeeded, so the error
  // that comes out shows that the publisher stops after one retry.
  server_.injectFault(publishPath(), unavailable);
  server_.injectFault(publishPath(), unavailable);
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(publisher.publish(at)); }), "api:service_unavailable");
  waitForTask(outbox_->revokePending());

  // A retry happens only if the server's requested wait fits in what is left of the budget. Asking
  // for 5 s exceeds 3 s at once; 1 s fits when no time has passed; after a 2.5 s first send, 1 s
  // more would make 3.5 s, so no wait is started.
  struct RateCase {
    QByteArray retryAfter;
    qint64 firstTookMs;
    std::size_t retries;
  };
  // The last case's first attempt takes 2.5 s of the 3 s budget: too little is left for a retry.
  const RateCase rates[] = {{"5", 0, 0}, {"1", 0, 1}, {"1", 2'500, 0}};
  for (const RateCase &r : rates) {
    delays.clear();
    auto fault = ControlPlaneFault::of(ControlPlaneFault::Kind::rateLimit);
    fault.retryAfter = r.retryAfter;
    server_.injectFault(publishPath(), fault);
    firstTookMs = r.firstTookMs;
    // The fault is injected once, so where a retry is made it succeeds and the result is none;
    // where it is not made, the first answer's rate_limited error comes out unchanged.
    const auto result = motionAlertFailure([&] { waitForTask(publisher.publish(at)); });
    EXPECT_EQ(delays.size(), r.retries) << r.retryAfter.toStdString();
    EXPECT_EQ(result, r.retries ? "none" : "api:rate_limited");
    waitForTask(outbox_->revokePending());
  }
  // Two publishes of one occurrence are two alerts; a bound one carries the clip's digest.
  const int before = serverAlerts();
  waitForTask(publisher.publish(at));
  waitForTask(publisher.publishBound(QByteArray(32, 'k'), at));
  EXPECT_EQ(serverAlerts(), before + 2);
  // The bound alert was published last, so it is at the back, and its digest is the 32 bytes
  // passed in, not a hash of them.
  EXPECT_EQ(server_.motionAlerts().alertsOf(spaceId_).back().eventKeyDigest, QByteArray(32, 'k'));
  EXPECT_TRUE(waitForTask(publisher.hasActiveEnrollment()));
}

// The foreground port: a fetch without a limit asks for 50 alerts; a refusal of this device's
// authorisation (401, 403, 404, 410) is the authorisation failure, any other failure stays the
// server's; the seen cursor belongs to the session's account only.
TEST_F(MotionAlertPublisherTest, ForegroundPortTellsLostAuthorisationAndKeepsCursorsToTheSessionsAccount) {
  const AccountSession session = waitForTask(owner_->service.authenticateEnrollment());
  SecureMotionAlertSeenCursorStore cursors(*store_);
  std::vector<int> limits;
  // The port is given the feed call, the session lookup and the cursor store separately; the
  // lambda notes each limit before passing the request on to the client.
  QuillfenceForegroundMotionAlertPort port(
      [this, &session, &limits](QString space, std::optional<ControlPlaneMotionAlertCursor> after, int limit) {
        limits.push_back(limit);
        return client_->fetchFeed(session.accessToken(), std::move(after), false, limit, std::move(space));
      },
      [&session]() -> QCoro::Task<std::optional<AccountSession>> { co_return session; }, cursors);
  // A fetch that names no limit asks for a page of 50.
  (void)waitForTask(port.fetchFeed(spaceId_));
  EXPECT_EQ(limits, std::vector<int>{50});
  // Names a limit of 100 explicitly and turns the two expected exception types into text. Another
  // type escapes the lambda and fails the test.
  const auto outcome = [&] {
    try {
      waitForTask(port.fetchFeed(spaceId_, std::nullopt, 100));
    } catch (const ForegroundMotionAlertAuthorizationException &) {
      return std::string("authorization");
    } catch (const ControlPlaneMotionAlertApiException &error) {
      return "api:" + error.code();
    }
    return std::string("none");
  };
  struct Case {
    int status;
    std::string outcome;
  };
  // The fault's body carries the code x, yet 500 is reported as server_error, so the code follows
  // the status. The 200 row injects no fault and shows that fetching works again after the earlier
  // refusals.
  const Case cases[] = {{401, "authorization"}, {403, "authorization"},    {404, "authorization"},
                        {410, "authorization"}, {500, "api:server_error"}, {200, "none"}};
  for (const Case &c : cases) {
    if (c.status != 200) {
      server_.injectFault(feedPath(),
                          ControlPlaneFault::replacing(c.status, R"({"error":{"code":"x","message":"y"}})"));
    }
    EXPECT_EQ(outcome(), c.outcome) << c.status;
  }
  // The fetches above returned pages without saving a seen cursor, so the session's own account
  // still has none.
  EXPECT_FALSE(waitForTask(port.loadSeenCursor(accountId_, spaceId_)));
  // A well-formed 16-byte id, so the refusal concerns whose account it is and not its form.
  const QString stranger = alertB64(QByteArray(16, 'z'));
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(port.loadSeenCursor(stranger, spaceId_)); }),
            std::string("other:") + kMotionAlertSessionScopeMessage);
}

}  // namespace
}  // namespace qf::testing
