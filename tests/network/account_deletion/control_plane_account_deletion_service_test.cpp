// Permanent account deletion end to end: the real client stack, keychain file and media files against
// the local HTTPS control plane. A deleted account leaves nothing in the keychain or on disk; a lost
// answer or a crash at each durable step resumes with the same request; device clocks that disagree
// with the server's never refuse a committed deletion; a committed deletion's receipt replays after the
// server restarts; and the server's answers are read exactly.
#include "network/account_deletion/control_plane_account_deletion_service.h"

#include "control_plane_service/restartable_control_plane_service.h"
#include "core/async/wait_for_task.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"
#include "support/test_helpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qf {
namespace {

using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;
using Kind = ControlPlaneFault::Kind;

// The fault and count hooks take these same strings, and deletionBodies compares a recorded path
// for equality, so a request to the longer abandonment path is not counted as a deletion. The
// second constant is built from the first, so it has to stay below it.
const QString kDeletionPath = QStringLiteral("/v1/control-plane/accounts/self/deletion");
const QString kAbandonPath = kDeletionPath + QStringLiteral("/abandon");
const QString kChallengePath = QStringLiteral("/v1/control-plane/auth/challenges");

// The client stack of one run of the application, with the deletion service over it.
struct DeletionRun {
  // Members are built in declaration order: the stack first, because the vault, the cleanup and
  // the service all refer into it. The two lambdas capture `this`, so a run must stay at one
  // address, which is why the fixture holds it by pointer. They read events and failErase,
  // declared last, when called and not during construction.
  DeletionRun(const QString &keychainFile, const QString &mediaBase, ControlPlaneTestService &server)
      : stack(std::make_unique<testing::FileBackedKeychain>(keychainFile), server.origin(),
              server.trustedAuthorities()),
        attempts(stack.store),
        cleanup(
            [this]() -> QCoro::Task<> {
              // The event is recorded before the forced failure, so a failed erase still appears
              // in the list.
              events.push_back("erase");
              if (failErase) throw std::runtime_error("keychain unavailable");
              auto erasing = stack.store.deleteAllVerified();
              co_await std::move(erasing);
            },
            [mediaBase] { return mediaBase; }),
        service(
            attempts, stack.enrollments, stack.sessions, stack.service, [this] { return stack.makeClient(); },
            cleanup) {}

  // The callbacks write into this run's event list through `this`, so the returned steps must not
  // be used after the run is destroyed. The erase event comes from the cleanup above, and together
  // the three show the order in which the service calls them.
  AccountDeletionSteps steps() {
    AccountDeletionSteps result;
    result.quiesce = [this]() -> QCoro::Task<> {
      events.push_back("quiesce");
      co_return;
    };
    result.afterSecureErase = [this]() -> QCoro::Task<> {
      events.push_back("after");
      co_return;
    };
    return result;
  }

  testing::ControlPlaneClientStack stack;
  AccountDeletionAttemptVault attempts;
  AccountDeletionLocalCleanup cleanup;
  ControlPlaneAccountDeletionService service;
  std::vector<std::string> events;
  // Read at the moment of the erase, so a test can set it after construction. A restart builds a
  // new run with false, which amounts to the keychain working again.
  bool failErase = false;
};

class ControlPlaneAccountDeletionServiceTest : public ::testing::Test {
 protected:
  // The server has to listen before restart(), because building a run reads the server's origin
  // and authorities.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(server_.listen());
    mediaBase_ = dir_.filePath("media");
    restart();
  }

  void restart() {
    // Assigning the new run directly would construct it while the old one still existed over the
    // same keychain file. Resetting first makes this a true restart: what carries over is the
    // keychain file, the media directory and the server, while events and in-memory state start
    // empty.
    run_.reset();
    run_ = std::make_unique<DeletionRun>(dir_.filePath("keychain.json"), mediaBase_, server_);
  }

  // Stops the server and starts it again over the records it kept, on the same port; the application
  // restarts too, to trust the server's new authority.
  void restartServer() {
    run_.reset();
    ASSERT_TRUE(running_.restart());
    restart();
  }

  // Enrolls the owner, then authenticates, which leaves a stored session for the deletion to use.
  // It also plants a media file and an empty security directory, without which the check for
  // leftover directories would pass even if the cleanup did nothing. The file is closed, and so
  // written out, when `clip` goes out of scope.
  AccountEnrollment bootstrapOwner() {
    auto request = waitForTask(
        run_->stack.ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("Europe/Oslo")));
    auto enrollment = waitForTask(run_->stack.service.bootstrapOwnerOrResume(request));
    waitForTask(run_->stack.service.authenticateEnrollment());
    QDir().mkpath(mediaBase_ + "/quillfence-media-v1/items");
    QFile clip(mediaBase_ + "/quillfence-media-v1/items/clip.qfm");
    EXPECT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("sealed media");
    QDir().mkpath(mediaBase_ + "/security");
    return enrollment;
  }

  // Turns the result into one string: "ok" on success, otherwise a prefix for the kind of failure
  // and its code, as in "api:network_error" or "record:deletion_scope_mismatch". Tests that need
  // the receipt itself await deleteAccount directly.
  std::string deleteOutcome() { return testing::controlPlaneOutcome(run_->service.deleteAccount(run_->steps())); }

  // Nothing of the account left: no keychain item, no owned directory, no marker.
  void expectNothingLeft() {
    // A keychain file that does not exist counts as empty. One that exists must still parse as
    // JSON and hold no item, so a damaged file fails here and is not taken for an erased one.
    QFile keychain(dir_.filePath("keychain.json"));
    if (keychain.open(QIODevice::ReadOnly)) {
      const auto items = parseStrictJson(keychain.readAll());
      ASSERT_TRUE(items);
      EXPECT_TRUE(items->empty()) << items->dump();
    }
    // Hidden entries are listed too, so a leftover marker with a dot name would show. A media
    // directory that is gone altogether gives an empty list and passes.
    EXPECT_TRUE(QDir(mediaBase_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        << QDir(mediaBase_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(',').toStdString();
  }

  // Bodies come in the order the server recorded them, and they include requests whose answer was
  // dropped or whose token was refused. That is how the tests count resends and compare a replay
  // with the first request.
  std::vector<Json> deletionBodies() const {
    std::vector<Json> bodies;
    for (const auto &request : server_.requests()) {
      if (request.path == kDeletionPath) bodies.push_back(request.body);
    }
    return bodies;
  }

  // Built in place, so a restart builds the next server where `server_` refers.
  QTemporaryDir dir_;
  // Declared after `dir_`, whose path its initializer uses, and before `run_`, so the client stack
  // is destroyed before the server it talks to.
  testing::RestartableControlPlaneService running_{dir_.filePath("state")};
  ControlPlaneTestService &server_ = running_.service();
  QString mediaBase_;
  std::unique_ptr<DeletionRun> run_;
};

TEST_F(ControlPlaneAccountDeletionServiceTest, DeletingTheAccountLeavesNothingOfItOnTheDevice) {
  const AccountEnrollment enrollment = bootstrapOwner();
  const auto receipt = waitForTask(run_->service.deleteAccount(run_->steps()));
  EXPECT_FALSE(receipt.replayed());
  // The printed form must hide the receipt id and the deletion time, so that a logged receipt does
  // not reveal them.
  EXPECT_EQ(receipt.printed(),
            "ControlPlaneAccountDeletionReceipt(receiptId: [REDACTED], deletedAtUtc: [REDACTED], replayed: false)");
  EXPECT_TRUE(server_.accountDeletion().wasDeleted(enrollment.accountId()));
  EXPECT_FALSE(server_.hasDevice(enrollment.accountId(), enrollment.deviceKeyId()));
  // The application is quieted before the secrets go, and the last step runs after the erase has
  // succeeded.
  EXPECT_EQ(run_->events, (std::vector<std::string>{"quiesce", "erase", "after"}));
  expectNothingLeft();
  EXPECT_EQ(deletionBodies().size(), 1u);
  EXPECT_TRUE(deletionBodies().front().contains("idempotencyKey"));

  // A new run over the same files must find neither a cleanup marker nor an attempt, so the
  // start-up reconciliation has nothing to do and reports false.
  restart();
  EXPECT_FALSE(waitForTask(run_->service.reconcilePendingDeletion(run_->steps())));
  EXPECT_FALSE(waitForTask(run_->service.hasPendingLocalCleanup()));
  EXPECT_FALSE(waitForTask(run_->service.hasPendingDeletionAttempt()));
}

TEST_F(ControlPlaneAccountDeletionServiceTest, ACommittedDeletionReplaysItsReceiptAfterTheServerRestarts) {
  const AccountEnrollment enrollment = bootstrapOwner();
  const auto receipt = waitForTask(run_->service.deleteAccount(run_->steps()));
  // The key is taken from the request the server recorded, because the finished deletion has
  // already erased the local attempt that held it.
  const QString key = QString::fromStdString(deletionBodies().front()["idempotencyKey"].get<std::string>());

  restartServer();
  // The same request, without a bearer as after a lost answer, replays the receipt and deletes nothing more.
  const auto replay = waitForTask(deleteAccount(*run_->stack.makeClient(), key));
  EXPECT_TRUE(replay.replayed());
  EXPECT_EQ(replay.receiptId(), receipt.receiptId());
  EXPECT_EQ(replay.deletedAtUtc(), receipt.deletedAtUtc());
  // A count of one separates a replayed receipt from a second deletion that happened to succeed.
  EXPECT_EQ(server_.accountDeletion().committedDeletionCount(), 1);
  EXPECT_TRUE(server_.accountDeletion().wasDeleted(enrollment.accountId()));
}

TEST_F(ControlPlaneAccountDeletionServiceTest, ADeviceClockBehindTheServerStillAcceptsTheReceipt) {
  // The server deletes the account and dates its receipt two hours ahead of this device.
  server_.setNowEpochMs([] { return QDateTime::currentMSecsSinceEpoch() + 2 * 3600 * 1000; });
  const AccountEnrollment enrollment = bootstrapOwner();
  EXPECT_EQ(deleteOutcome(), "ok");
  EXPECT_TRUE(server_.accountDeletion().wasDeleted(enrollment.accountId()));
  expectNothingLeft();
}

TEST_F(ControlPlaneAccountDeletionServiceTest, ADeviceClockAheadOfTheServerDoesNotAgeAFreshSession) {
  // Every token the server issues has expired by this device's wall clock when it arrives.
  server_.setNowEpochMs([] { return QDateTime::currentMSecsSinceEpoch() - 3600 * 1000; });
  bootstrapOwner();
  // Counted after the bootstrap, whose own authentication already asked for a challenge. An
  // unchanged count after the deletion shows that no new session was fetched.
  const int authentications = server_.requestCount(kChallengePath);
  EXPECT_EQ(deleteOutcome(), "ok") << "the session's lifetime is judged on the monotonic clock";
  EXPECT_EQ(server_.requestCount(kChallengePath), authentications) << "the stored fresh session was used";
  expectNothingLeft();
}

TEST_F(ControlPlaneAccountDeletionServiceTest, ALostAnswerIsReconciledAtTheNextStartWithTheSameKey) {
  bootstrapOwner();
  // The server commits the deletion and then drops the answer. The client sees the same network
  // error as for a request that never arrived, so it must assume the account may be gone; that is
  // why the phase below rules out a plain cancel.
  server_.injectFault(kDeletionPath, ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(deleteOutcome(), "api:network_error");
  // Loaded before the restart, because a successful reconciliation erases the attempt and its key
  // could no longer be compared.
  const auto pending = waitForTask(run_->attempts.load());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->phase(), AccountDeletionAttemptPhase::mayHaveBeenDispatched);
  EXPECT_FALSE(waitForTask(run_->service.pendingDeletionCanBeCancelled()));
  EXPECT_EQ(testing::controlPlaneOutcome(run_->service.cancelPendingDeletion()),
            "record:account_deletion_cannot_be_cancelled");

  restart();
  EXPECT_TRUE(waitForTask(run_->service.reconcilePendingDeletion(run_->steps())));
  const auto bodies = deletionBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The whole body has to match, not just the key, for the server to see the same request again.
  EXPECT_EQ(bodies[0], bodies[1]) << "the replay repeats the same request";
  EXPECT_EQ(bodies[1]["idempotencyKey"].get<std::string>(), pending->idempotencyKey().toStdString());
  EXPECT_EQ(run_->events, (std::vector<std::string>{"quiesce", "erase", "after"}));
  expectNothingLeft();
}

TEST_F(ControlPlaneAccountDeletionServiceTest, ARequestThatNeverArrivedIsSentAgainUnderTheSameKey) {
  bootstrapOwner();
  server_.injectFault(kDeletionPath, ControlPlaneFault::of(Kind::dropBeforeCommit));
  EXPECT_EQ(deleteOutcome(), "api:network_error");
  const auto pending = waitForTask(run_->attempts.load());
  ASSERT_TRUE(pending);

  restart();
  // The bearer-less replay finds no committed deletion: nothing is erased, the attempt stays.
  EXPECT_FALSE(waitForTask(run_->service.reconcilePendingDeletion(run_->steps())));
  // An empty list means that not even the quiesce step ran: the local steps wait for a receipt.
  EXPECT_TRUE(run_->events.empty());
  EXPECT_TRUE(waitForTask(run_->service.hasPendingDeletionAttempt()));
  // A user-driven deletion picks up the stored attempt and does not create a new one. The loop
  // below then checks the first request, the replay and this last one against the single stored
  // key.
  EXPECT_EQ(deleteOutcome(), "ok");
  for (const Json &body : deletionBodies()) {
    EXPECT_EQ(body["idempotencyKey"].get<std::string>(), pending->idempotencyKey().toStdString());
  }
  expectNothingLeft();
}

TEST_F(ControlPlaneAccountDeletionServiceTest, ACrashDuringTheEraseIsFinishedBeforeAnythingElse) {
  bootstrapOwner();
  // The server has committed the deletion by the time the erase fails, so the run ends with a
  // deleted account and secrets still on the device. What remains is the cleanup marker, which
  // tells the next run to finish the erase without asking the server.
  run_->failErase = true;
  EXPECT_EQ(deleteOutcome(), "record:secret_cleanup_incomplete");
  EXPECT_TRUE(waitForTask(run_->service.hasPendingLocalCleanup()));
  EXPECT_FALSE(waitForTask(run_->service.hasPendingDeletionAttempt())) << "the marker replaced the attempt";

  restart();
  // With the marker present the account is known to be deleted, so both calls are refused. They
  // leave the unfinished cleanup as it is.
  EXPECT_EQ(testing::controlPlaneOutcome(run_->service.cancelPendingDeletion()), "record:account_already_deleted");
  EXPECT_EQ(testing::controlPlaneOutcome(run_->service.abandonPendingDeletion(run_->steps())),
            "record:account_already_deleted");
  EXPECT_TRUE(run_->events.empty()) << "neither cancel nor abandon erases";
  // This call finishes the whole local cleanup and still reports that the account was already
  // deleted, not "ok", because it deleted nothing on the server itself.
  EXPECT_EQ(deleteOutcome(), "record:account_already_deleted");
  EXPECT_EQ(run_->events, (std::vector<std::string>{"quiesce", "erase", "after"}));
  EXPECT_EQ(deletionBodies().size(), 1u) << "no second deletion is sent";
  expectNothingLeft();
}

TEST_F(ControlPlaneAccountDeletionServiceTest, OneRefusedTokenLeadsToExactlyOneFreshSessionAndResend) {
  bootstrapOwner();
  // The server's clock moves past the stored token's expiry; this device still holds it as fresh.
  server_.setNowEpochMs([] { return QDateTime::currentMSecsSinceEpoch() + 3600 * 1000; });
  const int authentications = server_.requestCount(kChallengePath);
  EXPECT_EQ(deleteOutcome(), "ok");
  EXPECT_EQ(server_.requestCount(kChallengePath), authentications + 1);
  const auto bodies = deletionBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  expectNothingLeft();
}

TEST_F(ControlPlaneAccountDeletionServiceTest, ASecondRefusedTokenIsReportedAndTheAttemptStays) {
  bootstrapOwner();
  // The first refusal falls on the stored session's token and the second on the token of the fresh
  // session. A client that kept retrying would get through on a third send, so the error and the
  // two bodies show that it stops.
  server_.accountDeletion().refuseNextBearers(2);
  const int authentications = server_.requestCount(kChallengePath);
  EXPECT_EQ(deleteOutcome(), "api:invalid_credential");
  EXPECT_EQ(deletionBodies().size(), 2u);
  EXPECT_EQ(server_.requestCount(kChallengePath), authentications + 1) << "exactly one fresh session";
  // The attempt keeps the phase that rules out a plain cancel, even though both answers were
  // refusals.
  EXPECT_EQ(waitForTask(run_->attempts.load())->phase(), AccountDeletionAttemptPhase::mayHaveBeenDispatched);
  EXPECT_TRUE(run_->events.empty());
}

TEST_F(ControlPlaneAccountDeletionServiceTest, AReplayThatIsNotMarkedReplayedErasesNothing) {
  bootstrapOwner();
  server_.injectFault(kDeletionPath, ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(deleteOutcome(), "api:network_error");
  // The deletion was committed by the first request, so a true replay is marked as one. An answer
  // that denies it contradicts the request, and the client must not erase anything on its word. No
  // cleanup marker may be written either, or the next start would carry out the erase.
  server_.injectFault(kDeletionPath, ControlPlaneFault::mutating([](Json &answer) { answer["replayed"] = false; }));
  EXPECT_EQ(testing::controlPlaneOutcome(run_->service.reconcilePendingDeletion(run_->steps())),
            "protocol:account_deletion_receipt_not_replayed");
  EXPECT_TRUE(run_->events.empty());
  EXPECT_FALSE(waitForTask(run_->service.hasPendingLocalCleanup()));
}

TEST_F(ControlPlaneAccountDeletionServiceTest, AFailureBeforeDispatchLeavesNoAttemptBehind) {
  bootstrapOwner();
  // Without a stored session the deletion has to authenticate first, so the fault on the challenge
  // path stops it before any deletion request exists. A leftover attempt would make later runs
  // treat the deletion as pending.
  waitForTask(run_->stack.sessions.remove());
  server_.injectFault(kChallengePath, ControlPlaneFault::of(Kind::dropBeforeCommit));
  EXPECT_EQ(deleteOutcome(), "api:network_error");
  EXPECT_FALSE(waitForTask(run_->service.hasPendingDeletionAttempt()));
  EXPECT_TRUE(deletionBodies().empty());
}

TEST_F(ControlPlaneAccountDeletionServiceTest, AnAttemptOfAnotherScopeStopsTheDeletion) {
  bootstrapOwner();
  // Nothing is stored yet, so this creates an attempt for an account and device other than the
  // enrolled ones. The service compares the two before it sends anything.
  waitForTask(
      run_->attempts.loadOrCreate(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("AgAAAAAAAAAAAAAAAAAAAA")));
  EXPECT_EQ(deleteOutcome(), "record:deletion_scope_mismatch");
  EXPECT_TRUE(deletionBodies().empty());
}

TEST_F(ControlPlaneAccountDeletionServiceTest, ASecondCallJoinsTheRunningDeletion) {
  bootstrapOwner();
  // A QCoro task starts running when it is called and goes on until its first suspension, so the
  // deletion is in flight before anything waits for it.
  auto first = run_->service.deleteAccount(run_->steps());
  EXPECT_TRUE(run_->service.isDeletionInFlight());
  EXPECT_EQ(testing::controlPlaneOutcome(run_->service.cancelPendingDeletion()), "record:account_deletion_in_progress");
  // The empty steps show that a joining call relies on the steps of the first one. Both tasks then
  // yield the same receipt from a single request.
  auto second = run_->service.deleteAccount(AccountDeletionSteps{});
  const auto one = waitForTask(std::move(first));
  const auto two = waitForTask(std::move(second));
  EXPECT_EQ(one.receiptId(), two.receiptId());
  EXPECT_EQ(deletionBodies().size(), 1u);
  EXPECT_FALSE(run_->service.isDeletionInFlight());
}

TEST_F(ControlPlaneAccountDeletionServiceTest, APossiblyDispatchedDeletionCanBeAbandoned) {
  bootstrapOwner();
  server_.injectFault(kDeletionPath, ControlPlaneFault::of(Kind::dropBeforeCommit));
  EXPECT_EQ(deleteOutcome(), "api:network_error");
  restart();
  // False means the account was not deleted. The server has recorded the abandonment, the local
  // attempt is gone, and neither the enrollment nor the secrets were touched.
  EXPECT_FALSE(waitForTask(run_->service.abandonPendingDeletion(run_->steps())));
  EXPECT_EQ(server_.accountDeletion().abandonedCount(), 1);
  EXPECT_FALSE(waitForTask(run_->service.hasPendingDeletionAttempt()));
  EXPECT_TRUE(waitForTask(run_->stack.enrollments.load()).has_value()) << "the account is kept";
  EXPECT_TRUE(run_->events.empty());
}

TEST_F(ControlPlaneAccountDeletionServiceTest, APreparedAttemptIsCancelledByTheUser) {
  const AccountEnrollment enrollment = bootstrapOwner();
  // Creates the attempt with the enrolled ids but sends nothing, so it is still in the phase that
  // a plain cancel may discard without asking the server.
  waitForTask(run_->attempts.loadOrCreate(enrollment.accountId(), enrollment.deviceKeyId()));
  EXPECT_TRUE(waitForTask(run_->service.pendingDeletionCanBeCancelled()));
  waitForTask(run_->service.cancelPendingDeletion());
  EXPECT_FALSE(waitForTask(run_->service.hasPendingDeletionAttempt()));
  EXPECT_EQ(deleteOutcome(), "ok") << "a later deletion starts afresh";
}

// The receipt readers through the real client: every answer below replaces the server's.
TEST_F(ControlPlaneAccountDeletionServiceTest, DeletionAnswersAreReadExactly) {
  const std::string id = "AAAAAAAAAAAAAAAAAAAAAA";
  // Builds one answer around a timestamp. `rest` replaces everything after it, so a case that
  // passes its own must repeat the replayed field: the default gives
  // {"receiptId":"...","deletedAt":"...","replayed":false}.
  const auto answer = [&](const std::string &deletedAt, const std::string &rest = R"(,"replayed":false)") {
    return QByteArray::fromStdString(R"({"receiptId":")" + id + R"(","deletedAt":")" + deletedAt + "\"" + rest + "}");
  };
  const QString hourAhead = QDateTime::currentDateTimeUtc().addSecs(3600).toString("yyyy-MM-ddTHH:mm:ss.zzzZ");
  // An instant has one accepted spelling: .678 and .678901 pass, but .678000 is refused because
  // .678 already says it. A missing fraction, an offset in place of Z, 30 February and the epoch
  // itself are refused too. A time one hour ahead passes, since the device clock does not bound
  // the receipt.
  const struct {
    QByteArray body;
    const char *outcome;
  } cases[] = {
      {answer("2026-01-02T03:04:05.678Z"), "ok"},
      {answer("2026-01-02T03:04:05.678901Z"), "ok"},
      {answer(hourAhead.toStdString()), "ok"},
      {answer("2026-01-02T03:04:05.678000Z"), "protocol:invalid_deletedAt"},
      {answer("2026-01-02T03:04:05Z"), "protocol:invalid_deletedAt"},
      {answer("2026-01-02T03:04:05.678+00:00"), "protocol:invalid_deletedAt"},
      {answer("2026-02-30T03:04:05.678Z"), "protocol:invalid_deletedAt"},
      {answer("1970-01-01T00:00:00.000Z"), "protocol:invalid_deletedAt"},
      {answer("2026-01-02T03:04:05.678Z", R"(,"replayed":"no")"), "protocol:invalid_replayed"},
      {answer("2026-01-02T03:04:05.678Z", R"(,"replayed":false,"extra":1)"), "protocol:unexpected_response_shape"},
      {R"({"receiptId":"short","deletedAt":"2026-01-02T03:04:05.678Z","replayed":false})",
       "protocol:invalid_receiptId"},
      {R"({"receiptId":"","deletedAt":"2026-01-02T03:04:05.678Z","replayed":false})", "protocol:invalid_receiptId"},
  };
  for (const auto &entry : cases) {
    server_.injectFault(kDeletionPath, ControlPlaneFault::replacing(200, entry.body));
    auto client = run_->stack.makeClient();
    // A well-formed key gets past the client's own argument check, so the outcome comes from
    // reading the answer. No account is enrolled here and none is needed, as the server's answer
    // is replaced.
    const QString key = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA");
    EXPECT_EQ(testing::controlPlaneOutcome(deleteAccount(*client, key)), entry.outcome) << entry.body.toStdString();
  }
}

TEST_F(ControlPlaneAccountDeletionServiceTest, AbandonmentAnswersAreReadExactly) {
  const QString token = QStringLiteral("CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA");
  const QString key = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA");
  // The status decides which fields may follow: "abandoned" stands alone, and "deleted" must bring
  // a full receipt. The `abandoned` column counts for the rows that read as "ok"; in the others it
  // is a filler.
  const struct {
    QByteArray body;
    const char *outcome;
    bool abandoned;
  } cases[] = {
      {R"({"status":"abandoned"})", "ok", true},
      {R"({"status":"deleted","receiptId":"AAAAAAAAAAAAAAAAAAAAAA","deletedAt":"2026-01-02T03:04:05.678Z","replayed":true})",
       "ok", false},
      {R"({"status":"abandoned","receiptId":"AAAAAAAAAAAAAAAAAAAAAA"})", "protocol:unexpected_response_shape", false},
      {R"({"status":"deleted"})", "protocol:unexpected_response_shape", false},
      {R"({"status":"pending"})", "protocol:invalid_account_deletion_abandonment", false},
      {R"({"state":"abandoned"})", "protocol:invalid_account_deletion_abandonment", false},
  };
  for (const auto &entry : cases) {
    server_.injectFault(kAbandonPath, ControlPlaneFault::replacing(200, entry.body));
    auto client = run_->stack.makeClient();
    auto task = abandonAccountDeletion(*client, secretText(token.toStdString()), key);
    std::optional<bool> abandoned;
    // The lambda captures nothing and takes the task by value, because a coroutine keeps its
    // parameters in its own frame, while captures would live in the temporary lambda object. `out`
    // refers to the local above, which outlives the wait.
    const std::string outcome = testing::controlPlaneOutcome(
        [](QCoro::Task<ControlPlaneAccountDeletionAbandonmentResult> t, std::optional<bool> &out) -> QCoro::Task<> {
          const auto result = co_await std::move(t);
          out = result.abandoned();
        }(std::move(task), abandoned));
    EXPECT_EQ(outcome, entry.outcome) << entry.body.toStdString();
    // The optional stays empty when reading the answer throws, so the flag is compared just for
    // answers that were understood.
    if (abandoned) EXPECT_EQ(*abandoned, entry.abandoned) << entry.body.toStdString();
  }
}

// This test must not bootstrap: the last check expects the server to have recorded no request at
// all, and enrolling would already have sent some.
TEST_F(ControlPlaneAccountDeletionServiceTest, MalformedArgumentsAreRefusedBeforeAnythingIsSent) {
  auto client = run_->stack.makeClient();
  EXPECT_EQ(testing::controlPlaneOutcome(deleteAccount(*client, QStringLiteral("short"))),
            "protocol:invalid_idempotency_key");
  // The key is well formed here, so the refusal comes from the token check and not from the key
  // check before it.
  EXPECT_EQ(testing::controlPlaneOutcome(deleteAccount(
                *client, QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA"), secretText("not a token"))),
            "protocol:invalid_access_token");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace qf
