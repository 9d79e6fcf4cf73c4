// The account client stack end to end against the local HTTPS control plane: owner bootstrap on a
// fresh device, a lost answer resumed after a restart of the client objects, authentication with its
// single flight and logout race, session expiry, the corrupt-session reset, review bootstrap, refusal
// of malformed or unbound answers, and the probe operations across processes.
#include "network/controlplane/control_plane_account_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_trust_errors.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/test_helpers.h"
#include "support/file_backed_keychain.h"
#include "support/probe_session.h"
#include "support/test_bytes.h"
#include "support/threaded_control_plane_service.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;
using testing::ThreadedControlPlaneService;
using Kind = ControlPlaneFault::Kind;

// These strings select both the answers to disturb and the requests to count, so a fault and the
// count that checks it always mean the same endpoint.
const QString kOwnerPath = QStringLiteral("/v1/control-plane/owner/bootstrap");
const QString kChallengePath = QStringLiteral("/v1/control-plane/auth/challenges");
const QString kTokenPath = QStringLiteral("/v1/control-plane/auth/tokens");

// Keeps one server and one keychain file for a whole test while restart() replaces everything on
// the client side. What survives a restart is therefore what the server committed and what the
// client wrote to the file, which is how these tests imitate an app that was killed and started
// again.
class ControlPlaneAccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to listen and the directory has to exist before restart(), which takes the
    // origin and the keychain path from them. A failed assertion returns from here, so no stack is
    // built on a missing server.
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    restart();
  }

  // Drops every client object and builds them anew over the same keychain file.
  void restart() {
    // The old stack must be gone before its successor is built. With the assignment alone,
    // make_unique would finish first and two stacks would briefly work over the same keychain
    // file.
    stack_.reset();
    stack_ = std::make_unique<ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
  }

  // For calls that are expected to succeed: a failure leaves as an exception and ends the test.
  // Only the display name varies, which is enough to make a second request differ from the first.
  AccountEnrollment bootstrapOwner(const QString &displayName = QStringLiteral("Ada")) {
    auto request =
        waitForTask(stack_->ownerRequest(displayName, QStringLiteral("Home"), QStringLiteral("Europe/Oslo")));
    return waitForTask(stack_->service.bootstrapOwnerOrResume(request));
  }

  // The same call for expected failures. The result is "ok" or a text whose prefix names the kind
  // of failure, such as "api:network_error" for the exchange or "protocol:invalid_owner_role" for
  // a refused answer.
  std::string bootstrapOutcome(const QString &displayName = QStringLiteral("Ada")) {
    auto request =
        waitForTask(stack_->ownerRequest(displayName, QStringLiteral("Home"), QStringLiteral("Europe/Oslo")));
    return testing::controlPlaneOutcome(stack_->service.bootstrapOwnerOrResume(request));
  }

  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  // Declared last and so destroyed first, while the keychain directory and the server it talks to
  // still exist.
  std::unique_ptr<ControlPlaneClientStack> stack_;
};

TEST_F(ControlPlaneAccountServiceTest, FirstOwnerBootstrapOnAFreshDevice) {
  const AccountEnrollment enrollment = bootstrapOwner();
  EXPECT_EQ(server_.accountCount(), 1);
  EXPECT_TRUE(server_.hasDevice(enrollment.accountId(), enrollment.deviceKeyId()));
  const auto stored = waitForTask(stack_->enrollments.load());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->hasSameScope(enrollment));
  // The stored attempt exists only to resume an unfinished bootstrap. Once the enrollment is saved
  // it must be gone, or a later start would find work to resume.
  EXPECT_FALSE(waitForTask(stack_->ownerAttempts.load()).has_value());
  const auto &body = server_.requests().back().body;
  EXPECT_EQ(body["deviceKey"]["label"], "Quillfence device");
  // One client for the one exchange; building the request and reading the vaults needed none.
  EXPECT_EQ(stack_->clientsMade, 1);

  // Once enrolled, an owner call returns the enrollment and sends nothing, whatever it asks for.
  const auto again = bootstrapOwner(QStringLiteral("Someone else"));
  EXPECT_TRUE(again.hasSameScope(enrollment));
  EXPECT_EQ(server_.requestCount(kOwnerPath), 1);
}

TEST_F(ControlPlaneAccountServiceTest, LostAnswerIsResumedWithTheSameKeyAfterARestart) {
  // The server creates the account and then drops the connection. The client sees the same network
  // error as for a request that never arrived, so it has to keep its attempt.
  server_.injectFault(kOwnerPath, ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(bootstrapOutcome(), "api:network_error");
  EXPECT_EQ(server_.accountCount(), 1);  // the server committed it
  const auto attempt = waitForTask(stack_->ownerAttempts.load());
  ASSERT_TRUE(attempt);
  // No result payload means that no answer was ever checked, so resuming has to ask the server
  // again. An attempt that already holds a verified result is finished locally instead.
  EXPECT_FALSE(attempt->verifiedResultPayload());
  // Read before the restart and compared at the end: a resumed bootstrap must not create a new
  // device key, because the account on the server is bound to this one.
  const QByteArray deviceKey = waitForTask(stack_->identities.loadOrCreate()).publicKeySpki();

  restart();
  // A new request with other texts: the stored first request wins and is resent with its key.
  const AccountEnrollment enrollment = bootstrapOwner(QStringLiteral("Changed name"));
  EXPECT_EQ(server_.accountCount(), 1);
  EXPECT_EQ(server_.deviceCount(), 1);
  // Fatal on purpose, since the two indexed reads that follow need both requests to be there.
  ASSERT_EQ(server_.requestCount(kOwnerPath), 2);
  const Json &first = server_.requests()[0].body;
  const Json &second = server_.requests()[1].body;
  // The whole body has to be equal, not just the key. The server refuses a known idempotency key
  // that arrives with other contents, so resending the changed name would end in a conflict
  // instead of the enrollment.
  EXPECT_EQ(first, second);
  EXPECT_EQ(second["idempotencyKey"], attempt->idempotencyKey().toStdString());
  EXPECT_EQ(second["displayName"], "Ada");
  EXPECT_TRUE(server_.hasDevice(enrollment.accountId(), enrollment.deviceKeyId()));
  EXPECT_EQ(waitForTask(stack_->identities.loadOrCreate()).publicKeySpki(), deviceKey);
  EXPECT_FALSE(waitForTask(stack_->ownerAttempts.load()).has_value());
}

TEST_F(ControlPlaneAccountServiceTest, OnlyAnUnverifiedAttemptCanBeAbandoned) {
  // With nothing stored, abandoning reports false and is not an error.
  EXPECT_FALSE(waitForTask(stack_->service.abandonUnverifiedBootstrapAttempt()));
  // This fault drops the request before the server commits, so no account exists when the attempt
  // is thrown away. To the client it looks just like a drop after the commit; the account count of
  // 0 below tells the two apart.
  server_.injectFault(kOwnerPath, ControlPlaneFault::of(Kind::dropBeforeCommit));
  EXPECT_EQ(bootstrapOutcome(), "api:network_error");
  EXPECT_TRUE(waitForTask(stack_->service.hasAbandonableBootstrapAttempt()));
  EXPECT_TRUE(waitForTask(stack_->service.abandonUnverifiedBootstrapAttempt()));
  EXPECT_FALSE(waitForTask(stack_->ownerAttempts.load()).has_value());
  EXPECT_EQ(server_.accountCount(), 0);
  // The earlier attempt is gone, so this starts a new one and runs to the end.
  bootstrapOwner();
  EXPECT_FALSE(waitForTask(stack_->service.hasAbandonableBootstrapAttempt()));
  // After enrollment the call fails with a code, where the same call on an empty device returned
  // false. Callers must expect both forms of "nothing was abandoned".
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.abandonUnverifiedBootstrapAttempt()),
            "record:enrollment_already_exists");
}

TEST_F(ControlPlaneAccountServiceTest, AVerifiedResultIsCommittedWithoutAskingTheServer) {
  auto request = waitForTask(stack_->ownerRequest("Ada", "Home", "UTC"));
  // Builds by hand the state left by a client that stopped after checking the answer but before
  // saving the enrollment. The digests come from the same request that is passed to the service
  // below, so the stored attempt belongs to it.
  const auto attempt = waitForTask(stack_->ownerAttempts.loadOrCreate(
      request.intentDigestSha256(), request.canonicalIntentPayload(), request.replayScopeDigestSha256()));
  // Each identifier has 22 characters, the unpadded base64url length of 16 bytes. Those characters
  // carry 132 bits for 128 bits of data, so the last four bits must be zero in canonical text: A
  // is 0 and Q is 16 (010000), and both fit.
  const AccountEnrollment expected(QString(21, 'A') + "Q", QString(21, 'B') + "A", QString(21, 'C') + "A");
  // The result is bound by idempotency key and request digest together, which ties it to the
  // attempt created above.
  waitForTask(stack_->ownerAttempts.bindVerifiedResult(attempt.idempotencyKey(), attempt.requestDigestSha256(),
                                                       accountEnrollmentPayload(expected)));
  restart();
  const auto enrollment = waitForTask(stack_->service.bootstrapOwnerOrResume(request));
  EXPECT_TRUE(enrollment.hasSameScope(expected));
  // The identifiers were invented here and the server saw no request, so the enrollment can only
  // have come from the stored payload.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(waitForTask(stack_->ownerAttempts.load()).has_value());
}

TEST_F(ControlPlaneAccountServiceTest, ARequestForAnotherKeyIsRefusedBeforeAnythingIsStored) {
  QByteArray scalar(32, '\0');
  // A fixed scalar, 31 zero bytes and then 7, gives a valid key that is not the one this
  // installation holds.
  scalar[31] = 7;
  const auto other = AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
  const ControlPlaneOwnerBootstrapRequest request("Ada", "Home", "UTC",
                                                  controlPlanePublicKeyInputFromIdentity(other, "Quillfence device"));
  // The key in the request is compared with the device's own before the attempt is written or
  // sent. Otherwise the device would store an attempt, and perhaps gain an account, for a key it
  // cannot sign with.
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.bootstrapOwnerOrResume(request)),
            "protocol:bootstrap_identity_mismatch");
  EXPECT_FALSE(waitForTask(stack_->ownerAttempts.load()).has_value());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ControlPlaneAccountServiceTest, ServerReplaysAKeyAndRefusesItForAnotherRequest) {
  auto request = waitForTask(stack_->ownerRequest("Ada", "Home", "UTC"));
  const QString key = canonicalBase64Url(QByteArray(32, '\x11'));
  auto client = stack_->makeClient();
  // The qf:: qualifier is required: inside the fixture the member bootstrapOwner() hides the free
  // function of the same name. Calling the free function also goes around the service and its
  // stored attempt, so the test can choose the idempotency key itself.
  const auto first = waitForTask(qf::bootstrapOwner(*client, request.withIdempotencyKey(key)));
  const auto replay = waitForTask(qf::bootstrapOwner(*client, request.withIdempotencyKey(key)));
  EXPECT_EQ(first.accountId(), replay.accountId());
  // Only the display name differs; device key and idempotency key are the same. That is enough for
  // a conflict, so the server compares the contents and not just the key.
  const ControlPlaneOwnerBootstrapRequest changed("Bea", "Home", "UTC", request.deviceKey(), key);
  EXPECT_EQ(testing::controlPlaneOutcome(qf::bootstrapOwner(*client, changed)), "api:idempotency_conflict");
  EXPECT_EQ(server_.accountCount(), 1);
}

TEST_F(ControlPlaneAccountServiceTest, MalformedOrUnboundAnswersAreRefusedWithTheirCodes) {
  const auto enrollment = bootstrapOwner();
  // Each row spoils one field of an otherwise good answer, so the expected code names the check
  // that caught it. In the expiry row, 120001 puts the end of the challenge one millisecond past
  // two minutes after its creation. The rows for the token path let the challenge through
  // untouched, since redemption only follows an accepted challenge.
  const struct {
    QString path;
    std::function<void(Json &)> change;
    std::string expected;
  } cases[] = {
      {kChallengePath, [](Json &j) { j["extra"] = 1; }, "protocol:unexpected_response_shape"},
      {kChallengePath, [](Json &j) { j["deviceKeyId"] = std::string(22, 'Z'); }, "protocol:challenge_scope_mismatch"},
      {kChallengePath, [](Json &j) { j["origin"] = "https://other.example"; }, "protocol:challenge_binding_mismatch"},
      {kChallengePath, [](Json &j) { j["audience"] = "quillfence-live-signaling"; },
       "protocol:challenge_binding_mismatch"},
      {kChallengePath, [](Json &j) { j["assurance"] = "hardware"; }, "protocol:invalid_key_assurance"},
      {kChallengePath, [](Json &j) { j["expiresAtEpochMs"] = j["createdAtEpochMs"].get<qint64>() + 120001; },
       "protocol:invalid_challenge_expiry"},
      {kChallengePath,
       [](Json &j) { j["deviceFingerprintSha256"] = canonicalBase64Url(QByteArray(32, '\x01')).toStdString(); },
       "protocol:challenge_identity_mismatch"},
      {kChallengePath, [](Json &j) { j["createdAtEpochMs"] = "1"; }, "protocol:invalid_createdAtEpochMs"},
      {kTokenPath, [](Json &j) { j["purpose"] = "camera_presence"; }, "protocol:invalid_token_scope"},
      {kTokenPath, [](Json &j) { j["accountAuthRevision"] = 2; }, "protocol:token_binding_mismatch"},
      {kTokenPath, [](Json &j) { j["audience"] = "quillfence-motion-alerts"; }, "protocol:token_binding_mismatch"},
      {kTokenPath, [](Json &j) { j.erase("tokenType"); }, "protocol:unexpected_response_shape"},
      {kTokenPath, [](Json &j) { j["accessToken"] = "short"; }, "protocol:invalid_access_token"},
  };
  for (const auto &c : cases) {
    // A fault is used up by one answer, so every round injects its own and the next one starts
    // from normal behaviour.
    server_.injectFault(c.path, ControlPlaneFault::mutating(c.change));
    EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.authenticateEnrollment()), c.expected) << c.expected;
    // A refused answer must leave no session behind, whether it failed at the challenge or only at
    // the token.
    EXPECT_FALSE(waitForTask(stack_->sessions.load()).has_value()) << c.expected;
  }
  // The body {} would also fail the shape check. The expected code shows that the content type is
  // judged before the body.
  server_.injectFault(kChallengePath, ControlPlaneFault::replacing(201, "{}", "text/html"));
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.authenticateEnrollment()), "protocol:invalid_content_type");
  // Every client the service made was closed; a clean exchange still works afterwards.
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.authenticateEnrollment()), "ok");
  EXPECT_EQ(waitForTask(stack_->sessions.load())->accountId(), enrollment.accountId());
}

TEST_F(ControlPlaneAccountServiceTest, RefusedBootstrapAnswersKeepTheAttemptForAnExactRetry) {
  // The rows fail at different depths: a wrong value, an extra field, an identifier of 65
  // characters, and "AAAA", which is valid base64url but decodes to only three bytes.
  const struct {
    std::function<void(Json &)> change;
    std::string expected;
  } cases[] = {
      {[](Json &j) { j["role"] = "member"; }, "protocol:invalid_owner_role"},
      {[](Json &j) { j["extra"] = true; }, "protocol:unexpected_response_shape"},
      {[](Json &j) { j["accountId"] = std::string(65, 'A'); }, "protocol:invalid_accountId"},
      {[](Json &j) { j["spaceId"] = "AAAA"; }, "protocol:invalid_space_id"},
  };
  // Nothing is abandoned between rounds, so each one resends the attempt stored by the first. With
  // the clean call afterwards the server gets the same request five times and still holds one
  // account.
  for (const auto &c : cases) {
    server_.injectFault(kOwnerPath, ControlPlaneFault::mutating(c.change));
    EXPECT_EQ(bootstrapOutcome(), c.expected);
    // An answer that fails its checks must not become an enrollment, not even with the fields that
    // were good.
    EXPECT_FALSE(waitForTask(stack_->enrollments.load()).has_value());
  }
  const auto enrollment = bootstrapOwner();
  EXPECT_EQ(server_.accountCount(), 1);
  EXPECT_TRUE(server_.hasDevice(enrollment.accountId(), enrollment.deviceKeyId()));
}

TEST_F(ControlPlaneAccountServiceTest, ConcurrentAuthenticationsShareOneExchange) {
  bootstrapOwner();
  // Both calls are made before either is awaited. QCoro tasks start running when they are called,
  // so the second finds the first already under way and has to join it; awaiting them one by one
  // would not test that.
  auto first = stack_->service.authenticateEnrollment();
  auto second = stack_->service.authenticateEnrollment();
  const AccountSession a = waitForTask(std::move(first));
  const AccountSession b = waitForTask(std::move(second));
  EXPECT_TRUE(a.isSameSession(b));
  EXPECT_EQ(server_.requestCount(kChallengePath), 1);
  EXPECT_EQ(server_.requestCount(kTokenPath), 1);
  const auto stored = waitForTask(stack_->sessions.load());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isSameSession(a));
  // The token is given with its length, 43 characters for 32 bytes in base64url, because the byte
  // container promises no terminating zero.
  EXPECT_EQ(server_.tokenState(QString::fromLatin1(reinterpret_cast<const char *>(a.accessToken().data()), 43)),
            ControlPlaneTestService::TokenState::valid);
}

TEST_F(ControlPlaneAccountServiceTest, AnExpiredSessionIsReplacedByOneNewAuthentication) {
  bootstrapOwner();
  // One millisecond of lifetime and a sleep of five make the expiry certain without a long wait.
  server_.setTokenLifetimeMs(1);
  const AccountSession expiring = waitForTask(stack_->service.authenticateEnrollment());
  QThread::msleep(5);
  EXPECT_TRUE(expiring.isExpired());
  // Copied as text so that it can be presented again after the new session has replaced this one.
  const std::string oldToken(reinterpret_cast<const char *>(expiring.accessToken().data()), 43);
  EXPECT_EQ(server_.tokenState(QString::fromStdString(oldToken)), ControlPlaneTestService::TokenState::expired);
  // The stored session stays until the caller authenticates again.
  EXPECT_TRUE(waitForTask(stack_->sessions.load())->isSameSession(expiring));

  // Back to 15 minutes (900,000 ms), so that the new session cannot run out during the remaining
  // checks.
  server_.setTokenLifetimeMs(15 * 60 * 1000);
  const AccountSession fresh = waitForTask(stack_->service.authenticateEnrollment());
  EXPECT_FALSE(fresh.isExpired());
  EXPECT_FALSE(fresh.isSameSession(expiring));
  // One redemption for each of the two authentications: the expired session was not handed out
  // again, and replacing it took a single exchange.
  EXPECT_EQ(server_.requestCount(kTokenPath), 2);
  auto client = stack_->makeClient();
  // Uses a bare client, not the service, to show that the server itself turns the old token down.
  // The check after it shows that such a refusal does not disturb the session stored since.
  EXPECT_EQ(testing::controlPlaneOutcome(client->requestJson(200, "POST", "/v1/control-plane/session-probe",
                                                             testing::secretOf(oldToken), Json::object())),
            "api:invalid_credential");
  EXPECT_TRUE(waitForTask(stack_->sessions.load())->isSameSession(fresh));
}

TEST_F(ControlPlaneAccountServiceTest, LogoutDuringRedemptionWinsAndLeavesNoSession) {
  bootstrapOwner();
  // The token answer is held until the logout has begun.
  server_.injectFault(kTokenPath, ControlPlaneFault::of(Kind::holdAnswer));
  // The service is a parameter and not a capture. This lambda object is a temporary that dies at
  // the end of the statement, while the coroutine is still suspended, so captures would dangle.
  // Only the trust state error is turned into text; any other failure comes out of waitForTask.
  auto authenticating = [](ControlPlaneAccountService &service) -> QCoro::Task<std::string> {
    try {
      co_await service.authenticateEnrollment();
    } catch (const AccountTrustStateError &error) {
      co_return error.what();
    }
    co_return "ok";
  }(stack_->service);
  // Waiting for the held answer proves that the token request has reached the server. Without it
  // the logout could start before there was a redemption to interrupt.
  ASSERT_TRUE(testing::processUntil([&] { return server_.heldAnswerCount() == 1; }));
  // Started but not awaited, and before the answers are released. This order creates the race: the
  // token arrives when a logout is already under way, and it must not be stored.
  auto logout = stack_->service.logout();
  server_.releaseHeldAnswers();
  EXPECT_EQ(waitForTask(std::move(authenticating)), account_service_messages::kCancelledByLogout);
  waitForTask(std::move(logout));
  EXPECT_FALSE(waitForTask(stack_->sessions.load()).has_value());
  // A cancelled authentication gives up and does not redeem again.
  EXPECT_EQ(server_.requestCount(kTokenPath), 1);
}

TEST_F(ControlPlaneAccountServiceTest, LogoutClearsTheSessionAfterItsPreflight) {
  bootstrapOwner();
  int clears = 0;
  auto hook = std::make_shared<ControlPlaneAccountSessionMutationPreflight>();
  // Counts its runs, so that the test can tell a logout that cleared a session from one that found
  // none.
  hook->beforeSessionClear = [&clears]() -> QCoro::Task<> {
    ++clears;
    co_return;
  };
  stack_->service.attachSessionMutationPreflight(hook);
  // Attaching the same hook again is accepted. A different one is refused, so a second owner
  // cannot silently replace the first.
  stack_->service.attachSessionMutationPreflight(hook);
  EXPECT_THROW(
      stack_->service.attachSessionMutationPreflight(std::make_shared<ControlPlaneAccountSessionMutationPreflight>()),
      AccountTrustStateError);
  waitForTask(stack_->service.authenticateEnrollment());
  waitForTask(stack_->service.logout());
  EXPECT_EQ(clears, 1);
  EXPECT_FALSE(waitForTask(stack_->sessions.load()).has_value());
  waitForTask(stack_->service.logout());
  // The second logout succeeds without a session to clear, and the hook does not run for it.
  EXPECT_EQ(clears, 1);
}

TEST_F(ControlPlaneAccountServiceTest, ACorruptSessionHasAnExplicitReset) {
  bootstrapOwner();
  // With no corrupt record present the reset is refused, so it cannot serve as a second way to log
  // out.
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.clearCorruptSession()),
            "record:corrupt_session_clear_not_allowed");
  // Written straight into the store under the session's own key. It is well-formed JSON but not a
  // session the vault accepts.
  waitForTask(stack_->store.write(AccountSessionVault::kStorageKey, testing::secretOf("{\"version\":2}")));
  const std::string blocked = std::string("state:") + account_trust_messages::kInvalidStoredSession;
  // Neither authentication nor logout overwrites or removes the unreadable record; both stop with
  // the error that loading gives. Only the explicit reset gets past it, and then authentication
  // works again with the enrollment intact.
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.authenticateEnrollment()), blocked);
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.logout()), blocked);
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->sessions.load()), blocked);
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.clearCorruptSession()), "ok");
  EXPECT_FALSE(waitForTask(stack_->sessions.load()).has_value());
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.authenticateEnrollment()), "ok");
}

TEST_F(ControlPlaneAccountServiceTest, ReviewBootstrapSignsItsIntentAndResumesALostAnswer) {
  const std::string password = canonicalBase64Url(QByteArray(32, '\x5a')).toStdString();
  server_.addReviewAccount("reviewer@example", QString::fromStdString(password));
  EXPECT_TRUE(waitForTask(stack_->service.canBootstrapForReview()));
  // The wrong password has the same 43 characters as the right one, so it is the server that
  // denies it and not a check of its form.
  EXPECT_EQ(testing::controlPlaneOutcome(
                stack_->service.bootstrapReviewOrResume("reviewer@example", testing::secretOf(std::string(43, 'A')))),
            "api:review_access_denied");
  // A lost answer is resumed from the stored attempt without verifying the credentials again.
  server_.injectFault("/v1/control-plane/review-access/bootstrap", ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(
                stack_->service.bootstrapReviewOrResume("reviewer@example", testing::secretOf(password))),
            "api:network_error");
  // The attempt was stored before the answer was lost; this is what the restarted client resumes
  // from.
  EXPECT_TRUE(waitForTask(stack_->reviewAttempts.load()).has_value());
  // Taken after the commit. The count must not change on the resume, or the retry would have
  // registered a second device.
  const int devices = server_.deviceCount();
  restart();
  const auto enrollment =
      waitForTask(stack_->service.bootstrapReviewOrResume("reviewer@example", testing::secretOf(password)));
  EXPECT_TRUE(server_.hasDevice(enrollment.accountId(), enrollment.deviceKeyId()));
  EXPECT_EQ(server_.deviceCount(), devices);
  // The two verifications are the denied password and the call whose answer was lost; the resume
  // added none. The two bootstraps are the lost one and its resend, as the denied password never
  // got that far.
  EXPECT_EQ(server_.requestCount("/v1/control-plane/review-access/verify-credentials"), 2);
  EXPECT_EQ(server_.requestCount("/v1/control-plane/review-access/bootstrap"), 2);
  EXPECT_EQ(server_.requests().back().body["deviceKey"]["label"], "Review device");
  EXPECT_FALSE(waitForTask(stack_->reviewAttempts.load()).has_value());
  EXPECT_FALSE(waitForTask(stack_->service.canBootstrapForReview()));
  EXPECT_EQ(testing::controlPlaneOutcome(stack_->service.authenticateEnrollment()), "ok");
}

TEST(ControlPlaneProbeTest, ProbeOperationsRunTheClientStackAcrossProcesses) {
  // The service runs on a thread of its own so that it can answer while this thread waits for a
  // probe. Its state is read and changed only inside onThread().
  ThreadedControlPlaneService threaded;
  QTemporaryDir dir;
  QString origin;
  int accounts = 0;
  // The lambda fills `origin` by reference and the next statement reads it, so onThread() has to
  // return only after the lambda has run.
  threaded.onThread([&] {
    origin = threaded.service().origin();
    testing::writeAuthorityCertificate(threaded.service().tlsMaterial(), dir.filePath("ca.pem"));
    threaded.service().injectFault(kOwnerPath, ControlPlaneFault::of(Kind::dropAfterCommit));
  });
  const Json common{{"origin", origin.toStdString()},
                    {"caFile", dir.filePath("ca.pem").toStdString()},
                    {"stateFile", dir.filePath("state.json").toStdString()}};
  Json bootstrap = common;
  bootstrap["op"] = "controlplane.bootstrapOwner";
  bootstrap["displayName"] = "Ada";
  bootstrap["spaceName"] = "Home";
  bootstrap["timeZone"] = "Europe/Oslo";
  {
    // This probe ends with the enclosing block. The next one shares only the state file with it,
    // so the attempt has to be found there.
    testing::ProbeSession probe;
    EXPECT_EQ(probe.ask(writeCanonicalJson(bootstrap)), (Json{{"ok", false}, {"code", "network_error"}}));
  }
  testing::ProbeSession probe;
  // The same request as before, now without a fault. It has to pick up the committed account,
  // which the count of 1 confirms.
  const Json enrolled = probe.ask(writeCanonicalJson(bootstrap));
  ASSERT_EQ(enrolled["ok"], true) << enrolled.dump();
  threaded.onThread([&] { accounts = threaded.service().accountCount(); });
  EXPECT_EQ(accounts, 1);
  Json authenticate = common;
  authenticate["op"] = "controlplane.authenticate";
  const Json session = probe.ask(writeCanonicalJson(authenticate));
  ASSERT_EQ(session["ok"], true) << session.dump();
  EXPECT_GT(session["expiresAtEpochMs"].get<qint64>(), QDateTime::currentMSecsSinceEpoch());
  Json logout = common;
  logout["op"] = "controlplane.logout";
  EXPECT_EQ(probe.ask(writeCanonicalJson(logout)), (Json{{"ok", true}}));
  Json untrusted = common;
  untrusted["op"] = "controlplane.authenticate";
  // Port 1 on the loopback address is expected to have no listener, so the connection fails and
  // the probe reports it with the same code as a dropped answer.
  untrusted["origin"] = "https://127.0.0.1:1";
  EXPECT_EQ(probe.ask(writeCanonicalJson(untrusted)), (Json{{"ok", false}, {"code", "network_error"}}));
}

}  // namespace
}  // namespace qf
