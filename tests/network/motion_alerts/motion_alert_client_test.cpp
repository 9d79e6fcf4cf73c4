// The motion-alert client against the local service on loopback: a camera's signed publish, its
// replay, the feed pages and their cursors, and the refusals of answers and statuses.
#include "motion_alert_fixture.h"

#include <QtEndian>

namespace qf::testing {
namespace {

using Api = ControlPlaneMotionAlertApiException;

class MotionAlertClientTest : public MotionAlertFixture {};

// One attempt object is sent twice, so the second request repeats the first one's identity. The
// service must answer it with the first alert's id and store nothing new.
TEST_F(MotionAlertClientTest, PublishesOnceAndReplaysTheSameAttempt) {
  auto c = client();
  const auto a = attempt(*c);
  const auto first = waitForTask(c->publish(a, *camera_));
  EXPECT_FALSE(first.replayed());
  EXPECT_EQ(first.spaceId(), spaceId_);
  EXPECT_EQ(first.occurredAtEpochMs(), a.occurredAtEpochMs());
  const auto again = waitForTask(c->publish(a, *camera_));
  EXPECT_TRUE(again.replayed());
  EXPECT_EQ(again.alertId(), first.alertId());
  EXPECT_EQ(server_.motionAlerts().alertsOf(spaceId_).size(), 1u);

  const auto page = waitForTask(c->fetchFeed(accessToken(), std::nullopt, false, 100, spaceId_));
  ASSERT_EQ(page.alerts().size(), 1u);
  EXPECT_EQ(page.alerts()[0].alertId(), first.alertId());
  EXPECT_EQ(page.alerts()[0].cameraId(), cameraId_);
  ASSERT_TRUE(page.nextCursor());
  // Reading on from the last page's cursor gives an empty page with that same cursor, not a null
  // one, so a poller can keep passing back whatever it last received.
  const auto empty = waitForTask(c->fetchFeed(accessToken(), page.nextCursor(), false, 100, spaceId_));
  EXPECT_TRUE(empty.alerts().empty());
  EXPECT_TRUE(*empty.nextCursor() == *page.nextCursor());
}

// These refusals come from the client itself, which the count of publish requests at the end
// confirms.
TEST_F(MotionAlertClientTest, RefusesBeforeSending) {
  auto c = client();
  ControlPlaneMotionAlertClientOptions options;
  options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(server_.trustedAuthorities());
  // Differs from `c` only in the origin it is given. An attempt made here is tied to that origin,
  // so `c` must refuse to publish it.
  ControlPlaneMotionAlertClient other(false, server_.baseUri(), QStringLiteral("https://other.example"),
                                      std::move(options));
  const auto foreign = attempt(other);
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(c->publish(foreign, *camera_)); }),
            "protocol:motion_alert_binding_mismatch");
  const SecretBytes token = accessToken();
  // The values just outside the accepted range: 100 is used as a valid limit by the other tests.
  for (int limit : {0, 101}) {
    EXPECT_EQ(motionAlertFailure([&] { waitForTask(c->fetchFeed(token, std::nullopt, false, limit, spaceId_)); }),
              "protocol:invalid_motion_alert_limit");
  }
  // A second fixed key, different from the fixture's. `attempt()` names the fingerprint of
  // `camera_`, so handing in this identity makes the two disagree.
  QByteArray scalar(32, 'd');
  scalar[0] = 0x21;
  const CameraDeviceIdentity stranger(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(c->publish(attempt(*c), stranger)); }),
            "protocol:motion_alert_identity_mismatch");
  // Taken before `close()`, so it covers the foreign attempt and the wrong identity, both of which
  // must have stopped short of the network.
  EXPECT_EQ(server_.requestCount(publishPath()), 0);
  c->close();
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(c->publish(attempt(*c), *camera_)); }), "api:client_closed");
}

// The error code alone does not tell whether a retry makes sense: 404 and 502 both give
// server_error, but only 502 is retryable. Callers have to ask `retryable()`.
TEST_F(MotionAlertClientTest, MapsStatusesAndRetryAfter) {
  struct Case {
    int status;
    QByteArray retryAfter;
    std::string code;
    bool retryable;
    std::optional<int> retryAfterSeconds;
  };
  // A wait above ten minutes is cut down, so 900 becomes 600. Zero, negative and non-numeric
  // values yield no wait at all, yet the answer stays retryable.
  const Case cases[] = {
      {429, "5", "rate_limited", true, 5},     {429, "900", "rate_limited", true, 600},
      {429, "0", "rate_limited", true, {}},    {429, "-3", "rate_limited", true, {}},
      {429, "abc", "rate_limited", true, {}},  {503, "", "service_unavailable", true, {}},
      {404, "", "server_error", false, {}},    {502, "", "server_error", true, {}},
      {400, "", "invalid_request", false, {}}, {401, "", "authentication_failed", false, {}},
      {403, "", "access_denied", false, {}},   {409, "", "motion_alert_conflict", false, {}},
      {408, "", "server_error", true, {}},
  };
  auto c = client();
  for (const Case &k : cases) {
    // The body's own code is "x" in each replaced answer, so the expected codes can only come from
    // the HTTP status.
    ControlPlaneFault fault = ControlPlaneFault::replacing(k.status, R"({"error":{"code":"x","message":"y"}})");
    // Only the rate-limit fault is given a Retry-After value here; the replaced answers carry just
    // a status and a body.
    if (k.status == 429) {
      fault = ControlPlaneFault::of(ControlPlaneFault::Kind::rateLimit);
      fault.retryAfter = k.retryAfter;
    }
    server_.injectFault(publishPath(), fault);
    // Caught here rather than through `motionAlertFailure`, which would keep the code and lose the
    // status, the retryable flag and the wait.
    try {
      waitForTask(c->publish(attempt(*c), *camera_));
      ADD_FAILURE() << k.status;
    } catch (const Api &error) {
      EXPECT_EQ(error.code(), k.code) << k.status;
      EXPECT_EQ(error.statusCode(), k.status);
      EXPECT_EQ(error.retryable(), k.retryable) << k.status;
      // Turns the optional duration into an optional int, so that a missing wait compares equal to
      // the `{}` in the table.
      EXPECT_EQ(error.retryAfter() ? std::optional<int>(static_cast<int>(error.retryAfter()->count())) : std::nullopt,
                k.retryAfterSeconds)
          << k.status << " " << k.retryAfter.toStdString();
    }
  }
}

// Each case starts from the service's genuine answer and changes one thing, so the expected code
// belongs to that change alone.
TEST_F(MotionAlertClientTest, RefusesAnswersThatDoNotMatch) {
  struct Case {
    const char *name;
    bool feed;
    std::function<void(Json &)> change;
    std::string code;
  };
  // Shifts the value already in the answer, which stays well formed. An offset of 1 ms is enough
  // to fail, so the occurrence time is compared exactly with the attempt's.
  const auto shiftTime = [](qint64 delta) {
    return [delta](Json &j) { j["occurredAtEpochMs"] = j["occurredAtEpochMs"].get<qint64>() + delta; };
  };
  // The cases at 61 s and 59 s sit on either side of the tolerance for a recording time ahead of
  // the local clock. Their lambdas read the clock when the answer is changed, not when the table
  // is built, so slow earlier cases do not eat into the margin.
  const Case cases[] = {
      {"occurrence 1 ms off", false, shiftTime(1), "protocol:motion_alert_publication_scope_mismatch"},
      {"replayed not boolean", false, [](Json &j) { j["replayed"] = 1; }, "protocol:invalid_motion_alert_publication"},
      {"extra key", false, [](Json &j) { j["extra"] = 1; }, "protocol:unexpected_response_shape"},
      {"bad cursor", false, [](Json &j) { j["cursor"] = "AAAAAAAAAAA"; }, "protocol:invalid_motion_alert_cursor"},
      {"other Space", true, [](Json &j) { j["spaceId"] = "AAAAAAAAAAAAAAAAAAAAAA"; },
       "protocol:motion_alert_feed_scope_mismatch"},
      {"alerts not a list", true, [](Json &j) { j["alerts"] = Json::object(); }, "protocol:invalid_motion_alert_feed"},
      {"alert not an object", true, [](Json &j) { j["alerts"][0] = 1; }, "protocol:invalid_motion_alert"},
      {"media not an object", true, [](Json &j) { j["alerts"][0]["encryptedMedia"] = 1; },
       "protocol:invalid_encrypted_media"},
      {"next cursor a number", true, [](Json &j) { j["nextCursor"] = 1; }, "protocol:invalid_motion_alert_feed_cursor"},
      {"recorded 61 s ahead", true,
       [](Json &j) { j["alerts"][0]["recordedAtEpochMs"] = QDateTime::currentMSecsSinceEpoch() + 61'000; },
       "protocol:invalid_response_timestamp"},
      {"recorded 59 s ahead", true,
       [](Json &j) { j["alerts"][0]["recordedAtEpochMs"] = QDateTime::currentMSecsSinceEpoch() + 59'000; }, "none"},
      {"revision a text", true, [](Json &j) { j["alerts"][0]["cameraRevision"] = "1"; },
       "protocol:invalid_response_value"},
  };
  auto c = client();
  // Puts one real alert in the feed, which the feed cases need in order to change `alerts[0]`.
  waitForTask(c->publish(attempt(*c), *camera_));
  const SecretBytes token = accessToken();
  for (const Case &k : cases) {
    if (k.feed) {
      // `feedPath()` is built for a limit of 100, the same limit the fetch passes. Change both
      // together.
      server_.injectFault(feedPath(), ControlPlaneFault::mutating(k.change));
      EXPECT_EQ(motionAlertFailure([&] { waitForTask(c->fetchFeed(token, std::nullopt, false, 100, spaceId_)); }),
                k.code)
          << k.name;
    } else {
      server_.injectFault(publishPath(), ControlPlaneFault::mutating(k.change));
      EXPECT_EQ(motionAlertFailure([&] { waitForTask(c->publish(attempt(*c, 2'000), *camera_)); }), k.code) << k.name;
    }
  }
}

TEST_F(MotionAlertClientTest, FeedServiceSignsInAgainOnceAfter401) {
  auto c = client();
  int refreshes = 0;
  // The first callback reads the stored session; the second signs in again and counts how often
  // the service asks for that.
  ControlPlaneMotionAlertFeedService service(
      *c, [this]() { return owner_->sessions.load(); },
      [this, &refreshes]() -> QCoro::Task<AccountSession> {
        ++refreshes;
        co_return co_await owner_->service.authenticateEnrollment();
      });
  (void)accessToken();
  const auto unauthorised = ControlPlaneFault::replacing(401, R"({"error":{"code":"x","message":"y"}})");
  // A single 401 is absorbed: the service signs in again and repeats the fetch, which returns the
  // still empty feed.
  server_.injectFault(feedPath(), unauthorised);
  EXPECT_EQ(waitForTask(service.fetchFeed(std::nullopt, 100, spaceId_)).alerts().size(), 0u);
  EXPECT_EQ(refreshes, 1);

  // With two refusals queued, the repeated fetch fails as well. The error then reaches the caller
  // instead of starting another round: two requests, and one more sign-in.
  server_.injectFault(feedPath(), unauthorised);
  server_.injectFault(feedPath(), unauthorised);
  // The server's count is a running total that already includes the earlier fetch, hence the
  // difference.
  const int before = server_.requestCount(feedPath());
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(service.fetchFeed(std::nullopt, 100, spaceId_)); }),
            "api:authentication_failed");
  EXPECT_EQ(server_.requestCount(feedPath()) - before, 2);
  EXPECT_EQ(refreshes, 2);
}

TEST_F(MotionAlertClientTest, ServiceRefusesForgedAndForeignPublishes) {
  auto c = client();
  // Signed by another key: the service checks the enrolled camera key.
  QByteArray scalar(32, 'd');
  scalar[0] = 0x21;
  const CameraDeviceIdentity stranger(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
  // Names the stranger's own fingerprint, so the client's identity check passes and the refusal
  // has to come from the service.
  const auto forged = c->createPublishAttempt(cameraId_, 1, stranger.fingerprintSha256(), cameraDeviceKeyId_,
                                              QDateTime::fromMSecsSinceEpoch(server_.nowEpochMs(), Qt::UTC), spaceId_);
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(c->publish(forged, stranger)); }), "api:authentication_failed");
  // Signed by the right camera but naming revision 2, while the fixture's valid attempts name
  // revision 1. The service reports this as a conflict, not as failed authentication.
  const auto stale = c->createPublishAttempt(cameraId_, 2, camera_->fingerprintSha256(), cameraDeviceKeyId_,
                                             QDateTime::fromMSecsSinceEpoch(server_.nowEpochMs(), Qt::UTC), spaceId_);
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(c->publish(stale, *camera_)); }), "api:motion_alert_conflict");
  EXPECT_TRUE(server_.motionAlerts().alertsOf(spaceId_).empty());
}

}  // namespace
}  // namespace qf::testing
