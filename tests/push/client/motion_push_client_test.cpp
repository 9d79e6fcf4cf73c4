// The motion-push client and registration service against the local service on loopback: a signed
// upsert, its replay after a lost answer, the revoke, status and reconciliation; a registration that
// stays registered and replays after the service restarts; statuses and Retry-After; malformed and
// unbound answers; and the one sign-in again after 401.
#include "push/client/motion_push_client.h"

#include "control_plane_service/restartable_control_plane_service.h"
#include "core/async/wait_for_task.h"
#include "network/transport/bounded_json_http_client.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace qf::testing {
namespace {

using Api = ControlPlaneMotionPushApiException;
using Endpoint = MotionPushTestEndpoints::Endpoint;

// Folds the outcome into one string whose prefix tells where it arose: "api:" for the client's API
// exception, "protocol:" for an answer or session that breaks the wire rules, "other:" for any
// remaining standard exception. The general handler comes last, since handlers are tried in order
// and it would otherwise hide the codes. A run that throws nothing gives "none".
std::string pushFailure(const std::function<void()> &run) {
  try {
    run();
  } catch (const Api &failure) {
    return "api:" + failure.code();
  } catch (const ControlPlaneProtocolException &failure) {
    return "protocol:" + failure.code();
  } catch (const std::exception &failure) {
    return std::string("other:") + failure.what();
  }
  return "none";
}

QString pushPath(const char *tail) { return QLatin1String(MotionPushTestEndpoints::kPrefix) + QLatin1String(tail); }

// Idempotency key made of 32 equal bytes. The same character repeats a mutation, another character
// starts a new one.
QByteArray key(char fill) { return QByteArray(32, fill); }

class MotionPushClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The service must listen before the clients are built, because they take its origin and
    // authorities at construction.
    ASSERT_TRUE(server_.listen());
    connectClients();
    // Enrolment happens once, here and not in connectClients(), because its records lie in the
    // keychain file and are found again by the clients built after a restart.
    const auto request = waitForTask(owner_->ownerRequest("Ada", "Home", "UTC"));
    const AccountEnrollment enrollment = waitForTask(owner_->service.bootstrapOwnerOrResume(request));
    accountId_ = enrollment.accountId();
  }

  // Builds everything that depends on the running service's address and authorities, for the first
  // start as well as after a restart. The keychain path stays the same, so a new stack finds the
  // identity and session of the previous one.
  void connectClients() {
    owner_ = std::make_unique<ControlPlaneClientStack>(std::make_unique<FileBackedKeychain>(dir_.filePath("k.json")),
                                                       server_.origin(), server_.trustedAuthorities());
    ControlPlaneMotionPushClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(server_.trustedAuthorities());
    client_ =
        std::make_unique<ControlPlaneMotionPushClient>(false, server_.baseUri(), server_.origin(), std::move(options));
    // The service keeps using *client_ and calls back into owner_ through the lambdas, so both
    // must outlive it.
    service_ = std::make_unique<ControlPlaneMotionPushRegistrationService>(
        *client_, [this] { return loadSession(); },
        [this]() -> QCoro::Task<AccountSession> {
          // Counts only the sign-ins the registration service asks for. The session() helper goes
          // straight to the owner's service and leaves the counter alone.
          ++authentications_;
          co_return co_await owner_->service.authenticateEnrollment();
        },
        [this] { return owner_->identities.loadExisting(); });
  }

  // Stops the service and starts it again over the records it kept, on the same port; the clients are
  // built again over the same keychain to trust its new authority.
  void restartServer() {
    // Torn down in the reverse of the order in which they were built: the registration service
    // uses the other two, so it goes first.
    service_.reset();
    client_.reset();
    owner_.reset();
    ASSERT_TRUE(running_.restart());
    connectClients();
  }

  // A session set by the test takes precedence over the stored one. This lets a test present an
  // expired session, while an empty override falls back to the keychain.
  QCoro::Task<std::optional<AccountSession>> loadSession() {
    if (storedSession_) co_return storedSession_;
    co_return co_await owner_->sessions.load();
  }

  AccountSession session() { return waitForTask(owner_->service.authenticateEnrollment()); }

  // Built in place, so a restart builds the next service where `server_` refers.
  QTemporaryDir dir_;
  testing::RestartableControlPlaneService running_{dir_.filePath("state")};
  ControlPlaneTestService &server_ = running_.service();
  // Declared after the directory and the service, so the clients are destroyed before the service
  // they talk to and the directory goes last.
  std::unique_ptr<ControlPlaneClientStack> owner_;
  std::unique_ptr<ControlPlaneMotionPushClient> client_;
  std::unique_ptr<ControlPlaneMotionPushRegistrationService> service_;
  std::optional<AccountSession> storedSession_;
  QString accountId_;
  int authentications_ = 0;
  const PlatformPushToken token_{PlatformPushProvider::apns, PlatformPushEnvironment::production,
                                 QStringLiteral("org.quillfence.viewer"), QStringLiteral("0a0b0c0d")};
};

TEST_F(MotionPushClientTest, RegistersOnceReplaysALostAnswerAndRevokes) {
  (void)session();
  const auto absent = waitForTask(service_->status());
  EXPECT_FALSE(absent.registered());
  EXPECT_EQ(absent.state(), ControlPlaneMotionPushRegistrationState::absent);

  // The service commits the registration and then drops the connection. The client sees a failure
  // although revision 1 already exists.
  server_.injectFault(pushPath("/complete"), ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  // rfind with position 0 tests for the prefix only, leaving open which API code a lost connection
  // gets.
  EXPECT_EQ(pushFailure([&] { waitForTask(service_->upsert(token_, 0, key('a'))); }).rfind("api:", 0), 0u);
  // The key and the expected revision 0 are those of the lost attempt, so the service answers with
  // the first receipt. The revision stays 1 and the service counts one completed mutation, not
  // two.
  const auto replay = waitForTask(service_->upsert(token_, 0, key('a')));
  EXPECT_TRUE(replay.replayed());
  EXPECT_EQ(replay.revision(), 1);
  EXPECT_EQ(replay.state(), ControlPlaneMotionPushRegistrationState::active);
  EXPECT_EQ(server_.motionPush().completedMutationCount(), 1);

  const auto status = waitForTask(service_->status());
  EXPECT_TRUE(status.registered());
  EXPECT_EQ(status.appId(), token_.appId());
  EXPECT_TRUE(waitForTask(service_->reconcile(token_)).matchesCurrentEndpoint());
  // Differs from the registered token only in the token value, so the mismatch cannot come from
  // the provider, environment or application.
  const PlatformPushToken other(PlatformPushProvider::apns, PlatformPushEnvironment::production, token_.appId(),
                                QStringLiteral("ffff"));
  EXPECT_FALSE(waitForTask(service_->reconcile(other)).matchesCurrentEndpoint());

  // Expects revision 0 like the replay above, but under a new key it counts as a new mutation. The
  // registration is already at 1, hence the conflict.
  EXPECT_EQ(pushFailure([&] { waitForTask(service_->upsert(token_, 0, key('b'))); }), "api:registration_conflict");
  // A revocation also names the revision it builds on and moves it forward, here from 1 to 2. The
  // state afterwards is revoked, which the status keeps apart from absent.
  const auto revoked = waitForTask(service_->revoke(1, key('c')));
  EXPECT_EQ(revoked.state(), ControlPlaneMotionPushRegistrationState::revoked);
  EXPECT_EQ(revoked.revision(), 2);
  const auto after = waitForTask(service_->status());
  EXPECT_FALSE(after.registered());
  EXPECT_EQ(after.state(), ControlPlaneMotionPushRegistrationState::revoked);
  EXPECT_EQ(server_.motionPush().activeCount(), 0);
}

TEST_F(MotionPushClientTest, ARegistrationStaysRegisteredAndReplaysAfterTheServiceRestarts) {
  // Kept because the service's own record is looked up by device key at the end.
  const QString deviceKeyId = session().deviceKeyId();
  const auto registered = waitForTask(service_->upsert(token_, 0, key('a')));

  restartServer();
  EXPECT_TRUE(waitForTask(service_->status()).registered());
  EXPECT_TRUE(waitForTask(service_->reconcile(token_)).matchesCurrentEndpoint());
  // A completion repeated under its idempotency key replays the receipt and registers nothing again.
  const auto replay = waitForTask(service_->upsert(token_, 0, key('a')));
  EXPECT_TRUE(replay.replayed());
  EXPECT_EQ(replay.registrationId(), registered.registrationId());
  EXPECT_EQ(replay.revision(), 1);
  // The counter belongs to the newly built service, so the registration made before the restart is
  // not in it. Zero therefore shows that the replay completed no new mutation.
  EXPECT_EQ(server_.motionPush().completedMutationCount(), 0);
  EXPECT_EQ(server_.motionPush().registrationOf(deviceKeyId).revision, 1);
}

TEST_F(MotionPushClientTest, MapsStatusesAndRetryAfter) {
  struct Case {
    int status;
    QByteArray retryAfter;
    bool notConfigured;
    std::string code;
    bool retryable;
    std::optional<int> retryAfterSeconds;
  };
  // Retry-After is capped and filtered: "900" becomes 600 and " 7 " is trimmed to 7, while "0" and
  // "+30" yield no delay at all. An unusable value does not change the code or the retryable flag.
  // The two 503 rows differ only in notConfigured, which turns a temporary outage into a feature
  // that is not worth retrying.
  const Case cases[] = {
      {409, "", false, "registration_conflict", false, {}}, {429, "5", false, "rate_limited", true, 5},
      {429, "900", false, "rate_limited", true, 600},       {429, "0", false, "rate_limited", true, {}},
      {429, "+30", false, "rate_limited", true, {}},        {429, " 7 ", false, "rate_limited", true, 7},
      {503, "", false, "service_unavailable", true, {}},    {503, "", true, "feature_unavailable", false, {}},
      {401, "", false, "authentication_failed", false, {}}, {500, "", false, "server_error", true, {}},
  };
  const AccountSession current = session();
  for (const Case &k : cases) {
    server_.motionPush().refuseNext(Endpoint::registration, k.status, k.retryAfter, k.notConfigured);
    try {
      // Calls the client directly, because the registration service would answer the 401 row with
      // a new sign-in and a second request.
      waitForTask(client_->fetchStatus(current));
      // Records the failure and lets the loop go on, so one wrong row does not hide the others.
      ADD_FAILURE() << k.status;
    } catch (const Api &failure) {
      EXPECT_EQ(failure.code(), k.code) << k.status;
      EXPECT_EQ(failure.statusCode(), k.status);
      EXPECT_EQ(failure.retryable(), k.retryable) << k.status;
      // Compared as optionals, so an absent delay and a wrong number are both caught by one check.
      EXPECT_EQ(failure.retryAfter() ? std::optional<int>(failure.retryAfter()->count()) : std::nullopt,
                k.retryAfterSeconds)
          << k.status << " " << k.retryAfter.toStdString();
    }
  }
  // Only the exact error body counts, and only with 503.
  for (const auto &[status, body, code] :
       {std::tuple{500, R"({"error":{"code":"motion_push_not_configured","message":"x"}})", "server_error"},
        std::tuple{503, R"({"error":{"code":"motion_push_not_configured","message":"x","more":1}})",
                   "service_unavailable"}}) {
    server_.injectFault(pushPath("/registration"), ControlPlaneFault::replacing(status, body));
    EXPECT_EQ(pushFailure([&] { waitForTask(client_->fetchStatus(current)); }), std::string("api:") + code);
  }
  client_->close();
  EXPECT_EQ(pushFailure([&] { waitForTask(client_->fetchStatus(current)); }), "api:client_closed");
}

TEST_F(MotionPushClientTest, RefusesMalformedAndUnboundAnswers) {
  struct Case {
    const char *name;
    const char *path;
    // Edits the service's real answer before the client receives it, so each case differs from a
    // valid exchange in just the altered field.
    std::function<void(Json &)> change;
    std::string outcome;
  };
  // The lifetime rows pin the limit: 90,000 ms is accepted, 90,001 ms and 0 are not. Some rows
  // come in pairs that separate form from binding. An unused-endpoint flag of false is malformed,
  // while true is well formed but not what this attempt asked for. Likewise a receipt at revision
  // 0 is invalid in itself, while revision 2 is a valid number that does not follow the expected
  // one.
  const Case cases[] = {
      {"lifetime 90 s", "/challenges",
       [](Json &j) { j["expiresAtEpochMs"] = j["createdAtEpochMs"].get<qint64>() + 90'000; }, "none"},
      {"lifetime 90.001 s", "/challenges",
       [](Json &j) { j["expiresAtEpochMs"] = j["createdAtEpochMs"].get<qint64>() + 90'001; },
       "protocol:invalid_motion_push_challenge_lifetime"},
      {"lifetime 0", "/challenges", [](Json &j) { j["expiresAtEpochMs"] = j["createdAtEpochMs"]; },
       "protocol:invalid_motion_push_challenge_lifetime"},
      {"unused endpoint demanded", "/challenges", [](Json &j) { j["requireUnusedEndpoint"] = true; },
       "protocol:motion_push_challenge_attempt_mismatch"},
      {"unused endpoint false", "/challenges", [](Json &j) { j["requireUnusedEndpoint"] = false; },
       "protocol:invalid_motion_push_unused_endpoint_policy"},
      {"other audience", "/challenges", [](Json &j) { j["audience"] = "other"; },
       "protocol:motion_push_challenge_deployment_mismatch"},
      {"other revision", "/challenges", [](Json &j) { j["accountAuthRevision"] = 7; },
       "protocol:motion_push_challenge_session_mismatch"},
      {"other digest", "/challenges", [](Json &j) { j["endpointTokenDigestSha256"] = std::string(43, 'A'); },
       "protocol:motion_push_challenge_attempt_mismatch"},
      {"receipt revision not one more", "/complete", [](Json &j) { j["revision"] = 0; },
       "protocol:invalid_motion_push_registration_revision"},
      {"receipt same revision", "/complete", [](Json &j) { j["revision"] = 2; },
       "protocol:motion_push_receipt_binding_mismatch"},
      {"receipt before challenge", "/complete", [](Json &j) { j["completedAtEpochMs"] = 1000; },
       "protocol:motion_push_receipt_binding_mismatch"},
      {"receipt state", "/complete", [](Json &j) { j["status"] = "revoked"; },
       "protocol:motion_push_receipt_state_mismatch"},
      {"receipt replayed text", "/complete", [](Json &j) { j["replayed"] = "no"; },
       "protocol:invalid_motion_push_receipt"},
  };
  const QString deviceKeyId = session().deviceKeyId();
  // The revision the next upsert must expect, reread from the service after each case. The first
  // case commits revision 1, and the refused challenges leave it there. The first altered receipt
  // then commits 2, so the next upsert expects 2, commits 3 and is told 2, which fails the binding
  // check.
  qint64 revision = 0;
  char fill = 'a';
  for (const Case &k : cases) {
    server_.injectFault(pushPath(k.path), ControlPlaneFault::mutating(k.change));
    // Each case takes a fresh key. With a reused one the service could replay an earlier receipt
    // instead of running the exchange under test.
    const std::string outcome = pushFailure([&] { waitForTask(service_->upsert(token_, revision, key(fill++))); });
    EXPECT_EQ(outcome, k.outcome) << k.name;
    // A changed receipt still committed on the server.
    revision = server_.motionPush().registrationOf(deviceKeyId).revision;
  }
  // The repeated commits moved one registration forward and did not add others.
  EXPECT_EQ(server_.motionPush().activeCount(), 1);

  const struct {
    const char *name;
    std::function<void(Json &)> change;
  } statuses[] = {
      {"absent with a time", [](Json &j) { j["updatedAtEpochMs"] = 5; }},
      {"revoked at revision 0",
       [](Json &j) {
         // Assigns a whole new object, so nothing of the prepared absent answer remains. The first
         // row, in contrast, changes a single field of it.
         j = Json{{"registered", false}, {"revision", 0}, {"status", "revoked"}, {"updatedAtEpochMs", 5}};
       }},
      {"registered missing key",
       [](Json &j) {
         j = Json{{"registered", true}, {"revision", 1}};
       }},
      {"active not registered",
       [](Json &j) {
         j = Json{{"registered", false}, {"revision", 1}, {"status", "active"}, {"updatedAtEpochMs", 5}};
       }},
  };
  storedSession_ = session();
  for (const auto &k : statuses) {
    server_.injectFault(
        pushPath("/registration"), ControlPlaneFault::mutating([&](Json &j) {
          // Replaces the service's real status, since the device is registered by now, with a
          // well-formed absent one. The refusal then comes from the row's change alone. The lambda
          // may hold k by reference because it is used up within the same iteration.
          j = Json{{"registered", false}, {"revision", 0}, {"status", "absent"}, {"updatedAtEpochMs", nullptr}};
          k.change(j);
        }));
    EXPECT_EQ(pushFailure([&] { waitForTask(client_->fetchStatus(*storedSession_)); }),
              "protocol:invalid_motion_push_registration_status")
        << k.name;
  }
}

TEST_F(MotionPushClientTest, SignsInAgainOnceAfter401) {
  (void)session();
  authentications_ = 0;
  // The refusal hits the second step, after a challenge was already issued. The service signs in
  // and repeats the whole exchange, which is why two challenge requests are counted for one
  // registration.
  server_.motionPush().refuseNext(Endpoint::complete, 401);
  EXPECT_EQ(waitForTask(service_->upsert(token_, 0, key('a'))).revision(), 1);
  EXPECT_EQ(authentications_, 1);
  EXPECT_EQ(server_.requestCount(pushPath("/challenges")), 2);

  server_.motionPush().refuseNext(Endpoint::registration, 401);
  // Two refusals are queued, one for the first request and one for the repeat after signing in.
  // The second 401 is final, so the counter rises by one only, from 1 to 2.
  server_.motionPush().refuseNext(Endpoint::registration, 401);
  EXPECT_EQ(pushFailure([&] { waitForTask(service_->status()); }), "api:authentication_failed");
  EXPECT_EQ(authentications_, 2);

  // An expired stored session of an older authentication revision stops before any request.
  const AccountSession current = session();
  // An expiry of 1,000 ms after the epoch is long past, while account, device and space stay those
  // of the real session. Only the revision, set to 2, can make the service stop.
  storedSession_ =
      AccountSession(current.accessToken(), 2, current.accountId(), current.deviceKeyId(), 1'000, current.spaceId());
  const int before = server_.requestCount(pushPath("/registration"));
  EXPECT_EQ(pushFailure([&] { waitForTask(service_->status()); }), "protocol:motion_push_auth_epoch_changed");
  // The unchanged count proves that no status request left the client.
  EXPECT_EQ(server_.requestCount(pushPath("/registration")), before);

  // The override is cleared first, or loadSession() would still return it and never look at the
  // emptied store. With no session at all the service fails with a plain standard exception, hence
  // the "other:" prefix.
  storedSession_.reset();
  waitForTask(owner_->sessions.remove());
  EXPECT_EQ(pushFailure([&] { waitForTask(service_->status()); }), "other:An active account session is required.");
}

}  // namespace
}  // namespace qf::testing
