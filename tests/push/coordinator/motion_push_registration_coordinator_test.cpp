// The registration coordinator driven against a scripted native push layer and the local service:
// every phase a user can reach, the issues of server refusals with their back-off and Retry-After,
// a restart after each durable step that never registers twice, logout and account deletion that
// leave nothing registered, and the user's ways out of recovery.
#include "push/coordinator/motion_push_registration_coordinator.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/transport/bounded_json_http_client.h"
#include "platform/keychain/in_memory_keychain.h"
#include "push/port/scripted_native_push_layer.h"
#include "support/control_plane_client_stack.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qf::testing {
namespace {

using Phase = MotionPushRegistrationPhase;
using Issue = MotionPushRegistrationIssue;
using Failure = MotionPushRegistrationCoordinatorFailure;
using Endpoint = MotionPushTestEndpoints::Endpoint;
using Answer = ScriptedNativePushLayer::Answer;

// Spelled out here and not taken from the vaults, so a renamed key shows up: the checks that a
// record is present would fail. The checks that one is absent would pass with any wrong key, so
// they lean on the former.
constexpr char kPreferenceKey[] = "quillfence.motion_push.preference.v1";
constexpr char kAttemptKey[] = "quillfence.motion_push.registration_attempt.v1";
constexpr char kStateKey[] = "quillfence.motion_push.registration_state.v1";

// Turns a run into one comparable word: the coordinator's own code, "other:" with the text for a
// different standard exception, or "none" when nothing was thrown. The specific handler stands
// first, so a coordinator failure is not reported as "other:".
std::string failureOf(const std::function<void()> &run) {
  try {
    run();
  } catch (const MotionPushRegistrationCoordinatorException &failure) {
    return failure.code();
  } catch (const std::exception &failure) {
    return std::string("other:") + failure.what();
  }
  return "none";
}

// Retry timers the test fires by hand.
class ManualRetryTimers {
 public:
  // Shared between the test and the Timer handed to the coordinator, so a cancellation stays
  // readable here after the coordinator has dropped its Timer.
  struct Entry {
    qint64 delayMs;
    std::function<void()> fire;
    bool cancelled = false;
  };
  class Timer final : public MotionPushRetryTimer {
   public:
    explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    // Marks the entry and keeps its callback. Dropping a Timer without cancel() leaves the entry
    // live, so a timer the coordinator forgets to cancel is caught by liveCount().
    void cancel() override { entry_->cancelled = true; }

   private:
    std::shared_ptr<Entry> entry_;
  };

  MotionPushRetryTimerFactory factory() {
    // The lambda keeps a pointer to this object, so ManualRetryTimers has to outlive the
    // coordinator that holds the factory; the fixture declares timers_ before coordinator_ for
    // that order of destruction.
    return [this](std::chrono::milliseconds delay, std::function<void()> fire) {
      auto entry = std::make_shared<Entry>(Entry{delay.count(), std::move(fire)});
      entries_.push_back(entry);
      return std::make_unique<Timer>(entry);
    };
  }
  // The one live timer, if any.
  std::shared_ptr<Entry> live() const {
    // With several live entries the newest one wins, so a test that needs exactly one checks
    // liveCount() as well.
    std::shared_ptr<Entry> found;
    for (const auto &entry : entries_) {
      if (!entry->cancelled) found = entry;
    }
    return found;
  }
  int liveCount() const {
    int count = 0;
    for (const auto &entry : entries_) count += entry->cancelled ? 0 : 1;
    return count;
  }

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
};

class MotionPushRegistrationCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    auto keychain = std::make_unique<InMemoryKeychain>();
    // A borrowed pointer, taken before the keychain moves into the client stack. It is good as
    // long as owner_ lives and lets tests read, corrupt or fail records underneath the vaults.
    keychain_ = keychain.get();
    owner_ =
        std::make_unique<ControlPlaneClientStack>(std::move(keychain), server_.origin(), server_.trustedAuthorities());
    const auto request = waitForTask(owner_->ownerRequest("Ada", "Home", "UTC"));
    // The owner has to be bootstrapped before the enrollment can be authenticated; the two ids
    // kept here are what the server-side checks look up later.
    accountId_ = waitForTask(owner_->service.bootstrapOwnerOrResume(request)).accountId();
    deviceKeyId_ = waitForTask(owner_->service.authenticateEnrollment()).deviceKeyId();
    ControlPlaneMotionPushClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(server_.trustedAuthorities());
    client_ =
        std::make_unique<ControlPlaneMotionPushClient>(false, server_.baseUri(), server_.origin(), std::move(options));
    // The session, enrollment and identity are handed over as callbacks, so they are read from
    // owner_ when the service asks and not frozen at this point.
    service_ = std::make_unique<ControlPlaneMotionPushRegistrationService>(
        *client_, [this] { return owner_->sessions.load(); },
        [this] { return owner_->service.authenticateEnrollment(); },
        [this] { return owner_->identities.loadExisting(); });
    transport_ = std::make_unique<ControlPlaneMotionPushRegistrationTransport>(*service_);
    // Standing answers: both native calls yield the same APNs token unless a test scripts another
    // answer. A scripted answer serves one call, after which the standing one applies again.
    native_->answerAlways("startRegistration", Answer::of(apnsTokenPayload()));
    native_->answerAlways("currentToken", Answer::of(apnsTokenPayload()));
    start();
  }

  void TearDown() override {
    // The coordinator goes first because it holds a reference to the port, which is closed after
    // it. Clearing it here also ends the writes to phases_, a member that is destroyed before
    // coordinator_.
    crash();
    waitForTask(port_->close());
  }

  // A fresh coordinator and fresh vault objects over the same keychain and latch file.
  void start() {
    // The port is made once and survives crash(), as does the scripted layer behind it with its
    // call counts. The objects below are replaced, so a running coordinator has to be gone first:
    // it refers to the latch and vaults by reference.
    if (!port_) port_ = std::make_unique<MethodChannelPlatformPushPort>(native_);
    latch_ = std::make_unique<IoMotionPushOptInLatch>(
        ExactRecordAppSupportLatch(kMotionPushOptInLatchPath, [this] { return dir_.path(); }));
    preferences_ = std::make_unique<MotionPushPreferenceVault>(owner_->store, *latch_);
    attempts_ = std::make_unique<MotionPushRegistrationAttemptVault>(owner_->store);
    states_ = std::make_unique<MotionPushRegistrationStateVault>(owner_->store);
    MotionPushRegistrationCoordinator::Options options;
    options.retryTimerFactory = timers_.factory();
    // Zero jitter pins the back-off to its lower bound, so the first retry is due after 1'000 ms
    // and the delays in the tests can be given as numbers.
    options.jitterSource = [] { return 0.0; };
    coordinator_ = std::make_unique<MotionPushRegistrationCoordinator>(
        *port_, *transport_, *preferences_, *latch_, *attempts_, *states_,
        [this] { return loadMotionPushRegistrationScope(owner_->sessions, owner_->identities); }, std::move(options));
    // Phases of the former coordinator are dropped, so a recorded sequence belongs to the current
    // one.
    phases_.clear();
    QObject::connect(coordinator_.get(), &MotionPushRegistrationCoordinator::snapshotChanged,
                     [this](const MotionPushRegistrationSnapshot &snapshot) { phases_.push_back(snapshot.phase); });
  }

  // Everything in memory is lost; the keychain, the latch file and the server stay.
  void crash() {
    // Null before the first start and after an earlier crash(), hence the check. The close is
    // awaited before the object is destroyed.
    if (coordinator_) waitForTask(coordinator_->close());
    coordinator_.reset();
  }
  // A restart as the application runs it: initialize, then the network that was already up.
  void restart() {
    crash();
    start();
    waitForTask(coordinator_->initialize());
    waitForTask(coordinator_->onConnectivityRestored());
  }

  const MotionPushRegistrationSnapshot &snapshot() const { return coordinator_->snapshot(); }
  // Looks at the raw keychain items and not through a vault, so a corrupt record still counts as
  // present.
  bool holds(const char *key) const { return keychain_->items().count(QLatin1String(key)) > 0; }
  bool latchPresent() const { return QFile::exists(dir_.filePath(QLatin1String(kMotionPushOptInLatchPath))); }
  QString serverStatus() { return server_.motionPush().registrationOf(deviceKeyId_).status; }
  // Counts committed registrations and revocations together: enabling, disabling and enabling
  // again gives 3. A request that the server refused adds nothing.
  int mutations() { return server_.motionPush().completedMutationCount(); }

  // Takes a new coordinator through initialize(), which has to come first, to a settled
  // registration. The server has then counted one mutation, the base for the counts in the tests
  // that start here.
  void enable() {
    waitForTask(coordinator_->initialize());
    waitForTask(coordinator_->enableFromUserAction());
    ASSERT_EQ(snapshot().phase, Phase::enabled) << snapshot().printed();
  }
  void fireRetry() {
    auto timer = timers_.live();
    ASSERT_TRUE(timer);
    // A timer that has fired is no longer pending, so it is marked by hand before its callback
    // runs. A retry armed by that callback then is the one live entry, and a count of 0 afterwards
    // means none was armed.
    timer->cancelled = true;
    timer->fire();
    // The expiry runs on the coordinator's chain; a resume queued behind it changes nothing settled.
    waitForTask(coordinator_->onAppResumed());
  }
  void failKeychain(KeychainOperation operation, const char *key) {
    // The hook throws before the operation runs, so the record stays as it was. Other operations
    // and keys pass. It stays in force until setBeforeCall({}) takes it out, and it keeps the key
    // as a pointer, which suits the constants above.
    keychain_->setBeforeCall([operation, key](const KeychainCall &call) -> QCoro::Task<> {
      if (call.operation == operation && call.key == QLatin1String(key)) {
        throw KeychainException(KeychainFailure::unavailable);
      }
      co_return;
    });
  }

  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<ControlPlaneClientStack> owner_;
  std::unique_ptr<ControlPlaneMotionPushClient> client_;
  std::unique_ptr<ControlPlaneMotionPushRegistrationService> service_;
  std::unique_ptr<ControlPlaneMotionPushRegistrationTransport> transport_;
  std::shared_ptr<ScriptedNativePushLayer> native_ = std::make_shared<ScriptedNativePushLayer>();
  std::unique_ptr<MethodChannelPlatformPushPort> port_;
  std::unique_ptr<IoMotionPushOptInLatch> latch_;
  std::unique_ptr<MotionPushPreferenceVault> preferences_;
  std::unique_ptr<MotionPushRegistrationAttemptVault> attempts_;
  std::unique_ptr<MotionPushRegistrationStateVault> states_;
  ManualRetryTimers timers_;
  std::unique_ptr<MotionPushRegistrationCoordinator> coordinator_;
  std::vector<Phase> phases_;
  QString accountId_;
  QString deviceKeyId_;
};

// The expected values fit a window of 1'000 ms times 2 to the power n, capped at 900'000, of which
// the lower half is fixed and the upper half is scaled by the jitter.
TEST(MotionPushRetryTiming, BackOffWithJitterAndRetryAfterFloor) {
  using C = MotionPushRegistrationCoordinator;
  struct Case {
    qint64 n;
    double jitter;
    qint64 expected;
  };
  // For n = 3 the window is 8'000, so jitter 0 gives 4'000. For n = 9 it is 512'000, still under
  // the cap. For n = 10 it would be 1'024'000 and is cut to 900'000, hence 450'000 to 900'000. At
  // n = 40 the cap still holds: 450'000 + 0.999 * 450'000 = 899'550.
  for (const Case &c :
       {Case{1, 0.0, 1'000}, Case{1, 1.0, 2'000}, Case{1, 0.5, 1'500}, Case{3, 0.0, 4'000}, Case{9, 1.0, 512'000},
        Case{10, 0.0, 450'000}, Case{10, 1.0, 900'000}, Case{40, 0.999, 899'550}}) {
    EXPECT_EQ(C::backoffFor(c.n, c.jitter), c.expected) << c.n << " " << c.jitter;
  }
  // Both ends, 0 and 1, are valid jitter, as the cases above show; just outside them is refused.
  // NaN needs its own case because it compares false with both bounds and would slip through a
  // plain "below 0 or above 1" test.
  for (const double bad : {-0.01, 1.01, std::nan("")}) {
    EXPECT_EQ(failureOf([&] { (void)C::backoffFor(1, bad); }), "recoveryRequired");
  }
  using std::chrono::seconds;
  // The larger of back-off and Retry-After wins, with the result capped at 900'000: 120 s lifts
  // 3'000 to 120'000, 1'000 s is cut to the cap, and a back-off of 200'000 already exceeds 120 s
  // and stays.
  EXPECT_EQ(C::withRetryAfterFloor(3'000, seconds(120)), 120'000);
  EXPECT_EQ(C::withRetryAfterFloor(3'000, seconds(1'000)), 900'000);
  EXPECT_EQ(C::withRetryAfterFloor(200'000, seconds(120)), 200'000);
  EXPECT_EQ(C::withRetryAfterFloor(3'000, std::nullopt), 3'000);
}

TEST_F(MotionPushRegistrationCoordinatorTest, PermissionPromptEndpointAndRegistrationReachEveryPhase) {
  EXPECT_EQ(snapshot().phase, Phase::uninitialized);
  // The status is undecided, so enabling has to go through the prompt, whose answer is scripted
  // below.
  native_->answerAlways("authorizationStatus", Answer::of("notDetermined"));
  waitForTask(coordinator_->initialize());
  EXPECT_EQ(snapshot().phase, Phase::disabled);
  EXPECT_EQ(snapshot().desiredEnabled, false);

  // Denied at the prompt: nothing is stored.
  native_->script("requestAuthorization", Answer::of("denied"));
  waitForTask(coordinator_->enableFromUserAction());
  EXPECT_EQ(snapshot().phase, Phase::authorizationDenied) << snapshot().printed();
  // The whole sequence is compared, so order and number of snapshots both count. The phase
  // disabled appears twice: a snapshot is published even when the phase did not change.
  EXPECT_EQ((std::vector<Phase>{Phase::disabled, Phase::disabled, Phase::authorizing, Phase::authorizationDenied}),
            phases_);
  EXPECT_FALSE(holds(kPreferenceKey));
  EXPECT_FALSE(latchPresent());

  // Granted, but the provider has no endpoint yet: the endpoint event finishes the registration.
  native_->answerAlways("authorizationStatus", Answer::of("authorized"));
  // Both calls have to report no endpoint, since the standing answer of either carries a token
  // that could complete the registration at once.
  native_->script("startRegistration", Answer::of(Json{{"registered", false}}));
  native_->script("currentToken", Answer::of(Json{{"registered", false}}));
  waitForTask(coordinator_->enableFromUserAction());
  EXPECT_EQ(snapshot().phase, Phase::waitingForEndpoint);
  // The user's choice is durable before an endpoint exists, so it does not depend on the provider
  // answering; the server still knows nothing of this device.
  EXPECT_TRUE(holds(kPreferenceKey));
  EXPECT_TRUE(latchPresent());
  EXPECT_EQ(serverStatus(), QStringLiteral("absent"));

  phases_.clear();
  native_->tokenEvents()->send(apnsTokenPayload());
  // send() gives nothing to wait for. The resume is queued behind the event, so awaiting it awaits
  // both; it also accounts for the second enabled in the list below.
  waitForTask(coordinator_->onAppResumed());
  EXPECT_EQ((std::vector<Phase>{Phase::registering, Phase::enabled, Phase::enabled}), phases_);
  EXPECT_EQ(serverStatus(), QStringLiteral("active"));
  EXPECT_EQ(mutations(), 1);
  EXPECT_TRUE(holds(kStateKey));
  // The attempt record exists while a registration is under way; once its result is stored as
  // state, the attempt is gone.
  EXPECT_FALSE(holds(kAttemptKey));

  // Settled: a resume proves the registration from the stored state alone.
  const int reconciles = native_->callCount("currentToken");
  waitForTask(coordinator_->onAppResumed());
  EXPECT_EQ(snapshot().phase, Phase::enabled);
  EXPECT_EQ(mutations(), 1);
  EXPECT_EQ(native_->callCount("currentToken"), reconciles + 1);

  // A new endpoint from the provider registers again, once.
  native_->answerAlways("currentToken", Answer::of(apnsTokenPayload(QStringLiteral("ffee0011"))));
  native_->tokenEvents()->send(apnsTokenPayload(QStringLiteral("ffee0011")));
  waitForTask(coordinator_->onAppResumed());
  EXPECT_EQ(snapshot().phase, Phase::enabled);
  EXPECT_EQ(mutations(), 2);
  EXPECT_EQ(server_.motionPush().registrationOf(deviceKeyId_).endpointToken, QStringLiteral("ffee0011"));

  // Permission withdrawn in system settings, and a platform without push.
  native_->answerAlways("authorizationStatus", Answer::of("denied"));
  waitForTask(coordinator_->onAppResumed());
  EXPECT_EQ(snapshot().phase, Phase::authorizationDenied);
  native_->answerAlways("authorizationStatus", Answer::of("unsupported"));
  waitForTask(coordinator_->onAppResumed());
  EXPECT_EQ(snapshot().phase, Phase::unsupported);
  // Neither a withdrawn permission nor a platform without push overrides what the user chose; the
  // phase changes, the wish stays.
  EXPECT_EQ(snapshot().desiredEnabled, true);
}

TEST_F(MotionPushRegistrationCoordinatorTest, ServerRefusalsScheduleRetriesThatRegisterOnce) {
  struct Case {
    const char *name;
    Endpoint endpoint;
    int status;
    QByteArray retryAfter;
    Phase phase;
    Issue issue;
    qint64 minimumDelayMs;
  };
  // The minimum is the Retry-After where one is sent, as 120 s and 300 s exceed the first
  // back-off, and otherwise that back-off with zero jitter, 1'000 ms. A 409 is retried like a 503,
  // although the 400 in the next test is final.
  const std::vector<Case> cases{
      {"rate limited", Endpoint::complete, 429, "120", Phase::retryScheduled, Issue::transientFailure, 120'000},
      {"unavailable", Endpoint::challenges, 503, "", Phase::retryScheduled, Issue::transientFailure, 1'000},
      {"conflict", Endpoint::challenges, 409, "", Phase::retryScheduled, Issue::transientFailure, 1'000},
      {"reconcile rate limited", Endpoint::reconcile, 429, "300", Phase::retryScheduled, Issue::transientFailure,
       300'000},
  };
  // Grows by two in each round, one for the registration made by the retry and one for the
  // revocation by the disable, so the check after the retry sees 1, 3, 5 and 7.
  int expectedMutations = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    waitForTask(coordinator_->initialize());
    // Refuses one request, so the retry fired later in the round meets a server that answers
    // normally.
    server_.motionPush().refuseNext(c.endpoint, c.status, c.retryAfter);
    // The retry is due at least the floor after the refusal; the timer is armed for what is left of it
    // then, however long a loaded machine took to get there.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    waitForTask(coordinator_->enableFromUserAction());
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - before;
    EXPECT_EQ(snapshot().phase, c.phase) << snapshot().printed();
    EXPECT_EQ(snapshot().issue, c.issue);
    ASSERT_TRUE(snapshot().nextRetryAtEpochMs);
    EXPECT_GE(*snapshot().nextRetryAtEpochMs, before + c.minimumDelayMs);
    ASSERT_EQ(timers_.liveCount(), 1);
    // With a floor of 120'000 ms and 40 ms spent in the call, a delay of 119'960 is still right.
    // The absolute due time above is compared without this allowance.
    EXPECT_GE(timers_.live()->delayMs, c.minimumDelayMs - elapsed);
    EXPECT_LE(timers_.live()->delayMs, 900'000);
    // Checked as "not active" and not as "absent", because from the second round on the server
    // still holds the revoked registration of the round before.
    EXPECT_EQ(serverStatus() == QStringLiteral("active"), false);

    fireRetry();
    EXPECT_EQ(snapshot().phase, Phase::enabled) << snapshot().printed();
    EXPECT_EQ(mutations(), ++expectedMutations);
    // Success leaves no retry behind; a leftover timer would also spoil the count of one in the
    // next round.
    EXPECT_EQ(timers_.liveCount(), 0);
    waitForTask(coordinator_->disableFromUserAction());
    EXPECT_EQ(snapshot().phase, Phase::disabled);
    ++expectedMutations;
  }
}

TEST_F(MotionPushRegistrationCoordinatorTest, ARefusalForGoodAndABrokenAnswerAreRecoveries) {
  waitForTask(coordinator_->initialize());
  // A 400 will not get better by waiting, so no timer is armed and the next try is left to the
  // user.
  server_.motionPush().refuseNext(Endpoint::reconcile, 400);
  waitForTask(coordinator_->enableFromUserAction());
  EXPECT_EQ(snapshot().phase, Phase::recoveryRequired);
  EXPECT_EQ(snapshot().issue, Issue::serviceRejected);
  EXPECT_EQ(timers_.liveCount(), 0);

  // The native layer refuses the call as invalid.
  native_->script("startRegistration", Answer::error("invalid_arguments"));
  // Here the failure is thrown to the caller as well as shown in the snapshot, while the refused
  // enable above returned normally and reported through the snapshot alone.
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->retryNow()); }), "recoveryRequired");
  EXPECT_EQ(snapshot().issue, Issue::serviceRejected);

  // The same native call fails with a permission code, which is a state the user can change and
  // not a recovery: retryNow() returns normally and the phase says what is missing.
  native_->script("startRegistration", Answer::error("notification_permission_required"));
  waitForTask(coordinator_->retryNow());
  EXPECT_EQ(snapshot().phase, Phase::authorizationDenied);
  waitForTask(coordinator_->retryNow());
  EXPECT_EQ(snapshot().phase, Phase::enabled);
  // The scripted errors are used up, so the last retry gets the standing token. None of the failed
  // tries before it had reached the server as a committed registration.
  EXPECT_EQ(mutations(), 1);
}

TEST_F(MotionPushRegistrationCoordinatorTest, ARestartAfterEachDurableStepNeverRegistersTwice) {
  // 1. The attempt is stored and the server committed the upsert, but its answer was lost.
  waitForTask(coordinator_->initialize());
  // The server commits and then drops the connection, so the client sees a failure although the
  // count is already 1. The fault serves one request; the later disable goes through the same path
  // undisturbed.
  server_.injectFault(QLatin1String(MotionPushTestEndpoints::kPrefix) + QStringLiteral("/complete"),
                      ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  waitForTask(coordinator_->enableFromUserAction());
  EXPECT_EQ(snapshot().phase, Phase::retryScheduled);
  // The stored attempt is what a new process has left of the unanswered request. After the restart
  // the registration is enabled with the count still at 1, so the committed result was taken up
  // and not produced again.
  EXPECT_TRUE(holds(kAttemptKey));
  EXPECT_EQ(mutations(), 1);
  restart();
  EXPECT_EQ(snapshot().phase, Phase::enabled) << snapshot().printed();
  EXPECT_FALSE(holds(kAttemptKey));
  EXPECT_EQ(mutations(), 1);

  // 2. The receipt is stored but the attempt could not be removed.
  waitForTask(coordinator_->disableFromUserAction());
  ASSERT_EQ(snapshot().phase, Phase::disabled);
  // Only the removal of the attempt fails, which stops the coordinator between its last two
  // durable steps.
  failKeychain(KeychainOperation::remove, kAttemptKey);
  waitForTask(coordinator_->enableFromUserAction());
  EXPECT_NE(snapshot().phase, Phase::enabled);
  EXPECT_TRUE(holds(kAttemptKey));
  // Registration from step 1, revocation by the disable, and the new registration.
  EXPECT_EQ(mutations(), 3);
  // The hook has to go before the restart, or the removal of the attempt would fail there again.
  keychain_->setBeforeCall({});
  restart();
  EXPECT_EQ(snapshot().phase, Phase::enabled) << snapshot().printed();
  EXPECT_FALSE(holds(kAttemptKey));
  EXPECT_EQ(mutations(), 3);

  // 3. The disable's preference is stored and the server revoked, but the answer was lost.
  server_.injectFault(QLatin1String(MotionPushTestEndpoints::kPrefix) + QStringLiteral("/complete"),
                      ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  waitForTask(coordinator_->disableFromUserAction());
  // The user has opted out but the revocation is unconfirmed, so the phase is not yet disabled.
  // The restart finishes the cleanup without a second revocation: the count stays at 4.
  EXPECT_EQ(snapshot().phase, Phase::cleanupPending);
  EXPECT_EQ(serverStatus(), QStringLiteral("revoked"));
  EXPECT_EQ(mutations(), 4);
  restart();
  EXPECT_EQ(snapshot().phase, Phase::disabled) << snapshot().printed();
  EXPECT_EQ(mutations(), 4);
  // Disabled means no trace on the device, neither a keychain record nor the latch file.
  for (const char *key : {kPreferenceKey, kAttemptKey, kStateKey}) EXPECT_FALSE(holds(key)) << key;
  EXPECT_FALSE(latchPresent());
}

TEST_F(MotionPushRegistrationCoordinatorTest, LogoutRevokesAndLeavesNothingBehind) {
  enable();
  server_.motionPush().refuseNext(Endpoint::challenges, 503);
  // An unconfirmed revocation makes the logout preparation throw, so the caller learns that the
  // server still holds an active registration. Calling it again, once the server answers,
  // completes the work.
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->prepareForLogout()); }), "cleanupPending");
  EXPECT_EQ(serverStatus(), QStringLiteral("active"));

  waitForTask(coordinator_->prepareForLogout());
  EXPECT_EQ(snapshot().phase, Phase::disabled);
  EXPECT_EQ(serverStatus(), QStringLiteral("revoked"));
  EXPECT_EQ(server_.motionPush().activeCount(), 0);
  for (const char *key : {kPreferenceKey, kAttemptKey, kStateKey}) EXPECT_FALSE(holds(key)) << key;
  EXPECT_FALSE(latchPresent());
  EXPECT_GE(native_->callCount("stopRegistration"), 1);
}

TEST_F(MotionPushRegistrationCoordinatorTest, AccountDeletionStopsEverythingAndClearsTheLatchLast) {
  enable();
  waitForTask(coordinator_->quiesceForAccountDeletion());
  EXPECT_EQ(snapshot().phase, Phase::accountDeletionQuiesced);
  // The code reads the wrong way round: it is thrown while the coordinator is quiesced, for
  // enabling and disabling alike. Regained connectivity, below, does not wake it either.
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->enableFromUserAction()); }), "accountDeletionNotQuiesced");
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->disableFromUserAction()); }), "accountDeletionNotQuiesced");
  waitForTask(coordinator_->onConnectivityRestored());
  EXPECT_EQ(snapshot().phase, Phase::accountDeletionQuiesced);

  server_.motionPush().eraseAccount(accountId_);
  // Taken as a base because stops may have been counted earlier; the cleanup has to add exactly
  // one.
  const int stops = native_->callCount("stopRegistration");
  waitForTask(coordinator_->completeAccountDeletionCleanupAfterServerConfirmation());
  EXPECT_EQ(native_->callCount("stopRegistration"), stops + 1);

  // The latch stays until the keychain erase is verified.
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->clearLatchAfterVerifiedAccountDeletionSecureErase()); }),
            "accountDeletionEraseUnconfirmed");
  EXPECT_TRUE(latchPresent());
  // Stands in for the erase of the whole keychain. Until then the records left from enable() make
  // the coordinator refuse to clear the latch.
  keychain_->items().clear();
  waitForTask(coordinator_->clearLatchAfterVerifiedAccountDeletionSecureErase());
  EXPECT_FALSE(latchPresent());
  EXPECT_EQ(snapshot().phase, Phase::disabled);
  EXPECT_EQ(server_.motionPush().activeCount(), 0);
}

TEST_F(MotionPushRegistrationCoordinatorTest, AfterTheVerifiedEraseTheLatchIsClearedThroughTheVerificationsLease) {
  enable();
  waitForTask(coordinator_->quiesceForAccountDeletion());
  server_.motionPush().eraseAccount(accountId_);
  waitForTask(coordinator_->completeAccountDeletionCleanupAfterServerConfirmation());
  waitForTask(owner_->store.deleteAllVerified());
  // The quiesced store refuses the coordinator's own reads: the erase cannot be confirmed that way.
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->clearLatchAfterVerifiedAccountDeletionSecureErase()); }),
            "accountDeletionEraseUnconfirmed");
  EXPECT_TRUE(latchPresent());
  // Inside the verification the erased records are read back through its lease; the verification
  // holds, since every read under it succeeded.
  std::function<QCoro::Task<>(SecretStoreErasureLease &)> clear = [this](SecretStoreErasureLease &lease) {
    return coordinator_->clearLatchAfterVerifiedAccountDeletionSecureErase(&lease);
  };
  waitForTask(owner_->store.withVerifiedErasureReads<void>(clear));
  EXPECT_FALSE(latchPresent());
  EXPECT_EQ(snapshot().phase, Phase::disabled);
  EXPECT_EQ(server_.motionPush().activeCount(), 0);
}

TEST_F(MotionPushRegistrationCoordinatorTest, ACancelledDeletionResumesTheRegistration) {
  enable();
  waitForTask(coordinator_->quiesceForAccountDeletion());
  // The records are still there, so the latch may not go. The refusal leaves the coordinator
  // quiesced and able to resume.
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->clearLatchAfterVerifiedAccountDeletionSecureErase()); }),
            "accountDeletionEraseUnconfirmed");
  waitForTask(coordinator_->resumeAfterCancelledAccountDeletion());
  EXPECT_EQ(snapshot().phase, Phase::enabled);
  // Quiescing did not revoke anything, so resuming finds the first registration and needs no new
  // one.
  EXPECT_EQ(mutations(), 1);
}

TEST_F(MotionPushRegistrationCoordinatorTest, RecoveryAndRepairAreTheUsersWayOut) {
  enable();
  // A corrupt state record: only the repair removes it, and registration is proven again.
  keychain_->items()[QLatin1String(kStateKey)] = secretText("{}");
  waitForTask(coordinator_->onAppResumed());
  EXPECT_EQ(snapshot().phase, Phase::recoveryRequired);
  EXPECT_EQ(snapshot().issue, Issue::durableStateCorrupt);
  waitForTask(coordinator_->resetCorruptStateFromUserAction());
  EXPECT_EQ(snapshot().phase, Phase::enabled) << snapshot().printed();
  EXPECT_EQ(mutations(), 1);
  // The repair applies to corrupt state alone; with healthy records it is refused and does not
  // wipe them.
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->resetCorruptStateFromUserAction()); }), "recoveryRequired");

  // A missing latch file is rewritten by a retry.
  ASSERT_TRUE(QFile::remove(dir_.filePath(QLatin1String(kMotionPushOptInLatchPath))));
  waitForTask(coordinator_->onAppResumed());
  EXPECT_EQ(snapshot().issue, Issue::preferenceRecoveryRequired);
  waitForTask(coordinator_->retryNow());
  EXPECT_EQ(snapshot().phase, Phase::enabled);
  EXPECT_TRUE(latchPresent());

  // A preference of another account: the reset revokes what the server holds for this device and
  // removes every record.
  const auto stored = waitForTask(preferences_->load()).preference;
  waitForTask(preferences_->resetForRecovery(stored));
  waitForTask(
      preferences_->store(MotionPushPreference(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), stored->deviceKeyId(), true,
                                               stored->updatedAtEpochMs() + 1, stored->deviceFingerprintSha256())));
  waitForTask(coordinator_->onAppResumed());
  EXPECT_EQ(snapshot().phase, Phase::recoveryRequired);
  EXPECT_EQ(snapshot().issue, Issue::scopeMismatch);
  // Disabling has to work out of recoveryRequired too, otherwise a user with a foreign preference
  // could not get rid of the registration.
  waitForTask(coordinator_->disableFromUserAction());
  EXPECT_EQ(snapshot().phase, Phase::disabled) << snapshot().printed();
  EXPECT_EQ(serverStatus(), QStringLiteral("revoked"));
  for (const char *key : {kPreferenceKey, kAttemptKey, kStateKey}) EXPECT_FALSE(holds(key)) << key;
  EXPECT_FALSE(latchPresent());
}

TEST_F(MotionPushRegistrationCoordinatorTest, CloseIsFinal) {
  enable();
  waitForTask(coordinator_->close());
  EXPECT_EQ(snapshot().phase, Phase::closed);
  // A second close is accepted, which crash() in TearDown relies on after this test.
  waitForTask(coordinator_->close());
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->initialize()); }), "closed");
  EXPECT_EQ(failureOf([&] { waitForTask(coordinator_->enableFromUserAction()); }), "closed");
  // A late native event is dropped and does not throw. The snapshot can still be read after
  // close() and stays at closed.
  native_->tokenEvents()->send(apnsTokenPayload(QStringLiteral("0102")));
  EXPECT_EQ(snapshot().phase, Phase::closed);
}

}  // namespace
}  // namespace qf::testing
