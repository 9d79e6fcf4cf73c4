// The three motion-push records and the opt-in latch: every vault's table of unreadable stored
// records, the forward-only and exact-intent rules, the read-backs that alone confirm a mutation,
// the pairing of the preference record with its latch, and the bound on a keychain that never answers.
#include "push/vault/motion_push_preference_vault.h"
#include "push/vault/motion_push_registration_attempt_vault.h"
#include "push/vault/motion_push_registration_state_vault.h"

#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "platform/keychain/keychain.h"
#include "security/store/platform_secret_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace qf::testing {
namespace {

using namespace std::chrono_literals;

// Drives the three vaults over an in-memory keychain, and the preference vault also over a latch
// file in a temporary directory. The tests write good records through a vault, then change the
// keychain's items or the latch file behind its back and check what the next call reports. Hooks
// around the keychain calls make a write fail before it happens, report failure after it happened,
// or hang. Steps build on what earlier steps left stored, so their order within a test matters.
const QString kAccount = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
const QString kDevice = QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ");
const QByteArray kFingerprint(32, '\x05');

// Catches only the failure family named by the template argument. If a vault lets an exception of
// another kind through, such as a raw keychain failure, it escapes from here and fails the test
// instead of passing as a code.
template <typename Failure>
std::string failureOf(const std::function<void()> &run) {
  try {
    run();
  } catch (const CodedException<Failure> &failure) {
    return failure.code();
  }
  return "none";
}

class MotionPushVaultTest : public ::testing::Test {
 protected:
  MotionPushVaultTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
  }
  // Runs while the store and its keychain still exist, since members are destroyed after the
  // destructor body. The vaults and latch of a derived fixture are already gone by then.
  ~MotionPushVaultTest() override { waitForTask(store_->quiesceForAccountDeletion()); }

  // Writes past the vault and its checks, which is how a test plants a record that no vault would
  // store.
  void put(const char *key, const std::string &value) { keychain_->items()[QLatin1String(key)] = secretText(value); }
  bool holds(const char *key) const { return keychain_->items().count(QLatin1String(key)) > 0; }
  // Expects the key to be present; at() throws when it is missing, so call it only after a
  // successful write.
  std::string stored(const char *key) const {
    const SecretBytes &bytes = keychain_->items().at(QLatin1String(key));
    return std::string(bytes.begin(), bytes.end());
  }
  // Throws before the write takes place, so the keychain keeps its old content. Reads and removes
  // still work, which lets a vault read back and see that nothing changed.
  void failWrites() {
    keychain_->setBeforeCall([](const KeychainCall &call) -> QCoro::Task<> {
      if (call.operation == KeychainOperation::write) throw KeychainException(KeychainFailure::unavailable);
      co_return;
    });
  }

  // Not owned: the store owns the keychain, so this pointer is valid only as long as store_ is.
  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
};

// --- Registration state ---

using StateRecord = MotionPushRegistrationStateRecord;
using StateFailureCode = MotionPushRegistrationStateFailure;

// Account, device, endpoint and fingerprint are fixed, so two records from here differ only in the
// arguments. Without completedAt the record has no completion at all; with it, the digest is the
// same each time and only the time varies.
StateRecord activeRecord(qint64 revision, qint64 observedAt, std::optional<qint64> completedAt = std::nullopt,
                         qint64 authRevision = 1) {
  std::optional<StateRecord::Completion> completion;
  if (completedAt) completion = StateRecord::Completion{*completedAt, QByteArray(32, '\x09')};
  return StateRecord(kAccount, kDevice, authRevision, MotionPushRemoteRegistrationState::active, revision,
                     StateRecord::Endpoint{PlatformPushProvider::apns, PlatformPushEnvironment::production,
                                           QStringLiteral("org.app"), QByteArray(32, '\x02')},
                     observedAt, completion, kFingerprint);
}

TEST_F(MotionPushVaultTest, StateVaultRefusesEveryUnreadableRecord) {
  MotionPushRegistrationStateVault vault(*store_);
  // Stored with a completion, so that the text edited below contains the optional keys as well.
  waitForTask(vault.replace(activeRecord(1, 100, 90)));
  const std::string good = stored(detail::MotionPushRegistrationStateRules::kStorageKey);
  // Changes one place in a good record, so that the rest stays readable. The search is checked
  // because a key that is no longer spelled this way would otherwise leave the record unchanged,
  // with no hint of the cause.
  const auto replaced = [&](const std::string &from, const std::string &to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Several rows are readable one key at a time and fail only as a whole: an active record needs
  // its app id, a revoked one may not keep its endpoint, and a completion's time and digest come
  // together or not at all.
  const struct {
    const char *name;
    std::string value;
  } cases[] = {
      {"not JSON", "{"},
      {"extra key", replaced("\"version\":1", "\"version\":1,\"x\":1")},
      {"version 2", replaced("\"version\":1", "\"version\":2")},
      {"active without app id", replaced("\"appId\":\"org.app\",", "")},
      {"revoked with provider", replaced("\"remoteState\":\"active\"", "\"remoteState\":\"revoked\"")},
      {"absent at revision 1",
       R"({"accountId":"AAAAAAAAAAAAAAAAAAAAAA","accountAuthRevision":1,"deviceFingerprintSha256":"BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU","deviceKeyId":"AQEBAQEBAQEBAQEBAQEBAQ","observedAtEpochMs":5,"remoteState":"absent","revision":1,"version":1})"},
      {"fcm in sandbox", replaced("\"environment\":\"production\"", "\"environment\":\"sandbox\"")
                             .replace(good.find("\"apns\""), 6, "\"fcm\"")},
      {"padded digest", replaced("\"endpointTokenDigestSha256\":\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI\"",
                                 "\"endpointTokenDigestSha256\":\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\"")},
      {"digest without completion", replaced("\"completedAtEpochMs\":90,", "")},
      {"4097 bytes", std::string(4097, ' ')},
  };
  for (const auto &k : cases) {
    put(detail::MotionPushRegistrationStateRules::kStorageKey, k.value);
    EXPECT_EQ(failureOf<StateFailureCode>([&] { waitForTask(vault.load()); }), "storedRecordCorrupt") << k.name;
  }
  // The last bad record is still stored, because a failed load does not remove it. Purging works
  // only on an unreadable record: the second call finds none and is refused, so it cannot serve as
  // a general delete.
  waitForTask(vault.purgeUnreadable());
  EXPECT_FALSE(holds(detail::MotionPushRegistrationStateRules::kStorageKey));
  EXPECT_EQ(failureOf<StateFailureCode>([&] { waitForTask(vault.purgeUnreadable()); }), "corruptRecoveryNotRequired");
  // The constructor applies the same rule as the stored form: absent does not go with revision 1.
  // The absent record with revision 0 in the next test is accepted.
  EXPECT_EQ(failureOf<StateFailureCode>([&] {
              StateRecord(kAccount, kDevice, 1, MotionPushRemoteRegistrationState::absent, 1, std::nullopt, 5,
                          std::nullopt, kFingerprint);
            }),
            "invalidValue");
}

TEST_F(MotionPushVaultTest, StateVaultMovesOnlyForward) {
  MotionPushRegistrationStateVault vault(*store_);
  waitForTask(vault.replace(activeRecord(1, 100)));
  // Counted after the first write, so the check shows that replacing a record with an equal one
  // writes nothing.
  const int writes = keychain_->callCount(KeychainOperation::write);
  waitForTask(vault.replace(activeRecord(1, 100)));
  EXPECT_EQ(keychain_->callCount(KeychainOperation::write), writes);
  waitForTask(vault.replace(activeRecord(1, 110, 105)));  // completion added at the same revision
  // The stored record now has revision 1, observation 110 and completion 105. Observation 50 is
  // refused even with the higher revision 2, and revision 0 even with the later observation 200,
  // so neither may go back. Another auth revision is a different scope and has its own code. No
  // refused row may change the stored record, since the next one is measured against it.
  const struct {
    const char *name;
    StateRecord record;
    std::string code;
  } cases[] = {
      {"changed completion", activeRecord(1, 120, 106), "invalidTransition"},
      {"dropped completion", activeRecord(1, 120), "invalidTransition"},
      {"older observation", activeRecord(2, 50), "invalidTransition"},
      {"lower revision",
       StateRecord(kAccount, kDevice, 1, MotionPushRemoteRegistrationState::absent, 0, std::nullopt, 200, std::nullopt,
                   kFingerprint),
       "invalidTransition"},
      {"other auth revision", activeRecord(2, 200, std::nullopt, 2), "scopeMismatch"},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(failureOf<StateFailureCode>([&] { waitForTask(vault.replace(k.record)); }), k.code) << k.name;
  }
  // This record has no completion. At revision 1 dropping it was refused; a higher revision starts
  // without one.
  waitForTask(vault.replace(activeRecord(2, 200)));
  // One millisecond of difference in the observation is enough to refuse the delete, so a caller
  // holding an outdated record cannot remove a newer one.
  EXPECT_EQ(failureOf<StateFailureCode>([&] { waitForTask(vault.deleteExact(activeRecord(2, 201))); }),
            "recordMismatch");
  waitForTask(vault.deleteExact(activeRecord(2, 200)));
  EXPECT_FALSE(waitForTask(vault.load()).has_value());
  // Deleting a record that is already gone succeeds without another remove call, so a delete can
  // be repeated.
  const int removes = keychain_->callCount(KeychainOperation::remove);
  waitForTask(vault.deleteExact(activeRecord(2, 200)));
  EXPECT_EQ(keychain_->callCount(KeychainOperation::remove), removes);
  // A write that reports failure but whose read-back shows the record counts as done.
  keychain_->setAfterCall([](const KeychainCall &call) -> QCoro::Task<> {
    // Thrown after the write has reached the keychain, unlike in failWrites, where nothing is
    // stored.
    if (call.operation == KeychainOperation::write) throw KeychainException(KeychainFailure::unavailable);
    co_return;
  });
  // Nothing is stored at this point, so revision 3 is accepted as a first record; revisions need
  // not start at 1.
  waitForTask(vault.replace(activeRecord(3, 300)));
  keychain_->setAfterCall({});
  EXPECT_EQ(waitForTask(vault.load())->revision(), 3);
}

// --- Registration attempt ---

using AttemptFailureCode = MotionPushRegistrationAttemptFailure;

// The two parameters are the parts a test varies to get a different upsert: the expected revision
// and the endpoint token's digest.
MotionPushAttemptIntent upsertIntent(qint64 expected = 0, char digest = '\x03') {
  return MotionPushAttemptIntent(
      MotionPushRegistrationOperation::upsert, kAccount, kDevice, kFingerprint, 1, expected,
      MotionPushAttemptIntent::Endpoint{PlatformPushProvider::apns, PlatformPushEnvironment::sandbox,
                                        QStringLiteral("org.app"), QByteArray(32, digest)});
}

// A revoke names no endpoint, and its expected revision is 1 by default. The constructor refuses
// one that has an endpoint and expects revision 0.
MotionPushAttemptIntent revokeIntent(qint64 expected = 1) {
  return MotionPushAttemptIntent(MotionPushRegistrationOperation::revoke, kAccount, kDevice, kFingerprint, 1, expected,
                                 std::nullopt);
}

TEST_F(MotionPushVaultTest, AttemptVaultKeepsOneIntentUnderOneKey) {
  qint64 now = 1'000;
  // The clock reads the local variable by reference, so assigning to now moves time for the vault.
  // The variable must outlive it.
  MotionPushRegistrationAttemptVault vault(*store_, [&] { return now; });
  const auto first = waitForTask(vault.loadOrCreate(upsertIntent()));
  now = 2'000;
  // The same intent returns the open attempt. Its creation time stays 1000 although the clock now
  // says 2000, so a restart continues the attempt instead of beginning a new one.
  const auto again = waitForTask(vault.loadOrCreate(upsertIntent()));
  EXPECT_TRUE(first.hasExactValue(again));
  EXPECT_EQ(again.createdAtEpochMs(), 1'000);
  // Another operation, another token digest or another expected revision is a different intent. It
  // is refused while an attempt is open and does not replace it.
  for (const auto &intent : {revokeIntent(), upsertIntent(0, '\x04'), upsertIntent(1)}) {
    EXPECT_EQ(failureOf<AttemptFailureCode>([&] { waitForTask(vault.loadOrCreate(intent)); }), "intentMismatch");
  }
  EXPECT_EQ(failureOf<AttemptFailureCode>([&] {
              MotionPushAttemptIntent(MotionPushRegistrationOperation::revoke, kAccount, kDevice, kFingerprint, 1, 0,
                                      upsertIntent().endpoint);
            }),
            "invalidValue");
  // The stored retry count is 0, so the next must be 1; a jump to 2 is refused with the same time
  // that is accepted below.
  EXPECT_EQ(failureOf<AttemptFailureCode>([&] { waitForTask(vault.updateRetry(first, 3'000, 2)); }), "invalidValue");
  // The count is right here, but 999 lies before the creation time of 1000.
  EXPECT_EQ(failureOf<AttemptFailureCode>([&] { waitForTask(vault.updateRetry(first, 999, 1)); }), "invalidValue");
  const auto retried = waitForTask(vault.updateRetry(first, 3'000, 1));
  EXPECT_EQ(retried.retryCount(), 1);
  // The key must survive a retry, so that the receiver can recognise the repeated request as the
  // same one.
  EXPECT_EQ(retried.idempotencyKey(), first.idempotencyKey());
  // The copy from before the retry still has count 0 and no longer matches the stored record.
  // Callers must go on with the value that updateRetry returns.
  EXPECT_EQ(failureOf<AttemptFailureCode>([&] { waitForTask(vault.completeExact(first)); }), "recordMismatch");
  waitForTask(vault.completeExact(retried));
  EXPECT_FALSE(waitForTask(vault.load()).has_value());
  // Completing an attempt that is already gone succeeds, so this step can be repeated too.
  waitForTask(vault.completeExact(retried));
}

TEST_F(MotionPushVaultTest, AttemptVaultRefusesEveryUnreadableRecord) {
  // With the clock fixed at 1000, the new attempt is eligible at 1000 as well, which is the text
  // that the table below edits.
  MotionPushRegistrationAttemptVault vault(*store_, [] { return qint64(1'000); });
  waitForTask(vault.loadOrCreate(upsertIntent()));
  const char *key = detail::MotionPushRegistrationAttemptRules::kStorageKey;
  const std::string good = stored(key);
  const auto replaced = [&](const std::string &from, const std::string &to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // In the binding row, expected revision 1 is a valid value for an upsert, as the test before
  // shows. The record is refused because the changed field no longer fits the rest of what was
  // stored. Likewise, a revoke is refused when the upsert's endpoint keys remain.
  const struct {
    const char *name;
    std::string value;
  } cases[] = {
      {"extra key", replaced("\"version\":1", "\"version\":1,\"x\":1")},
      {"version 2", replaced("\"version\":1", "\"version\":2")},
      {"revoke with endpoint keys", replaced("\"operation\":\"upsert\"", "\"operation\":\"revoke\"")},
      {"binding mismatch", replaced("\"expectedRevision\":0", "\"expectedRevision\":1")},
      {"next before created", replaced("\"nextEligibleAtEpochMs\":1000", "\"nextEligibleAtEpochMs\":999")},
      {"padded fingerprint",
       replaced("BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU\"", "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=\"")},
      {"not JSON", "[]"},
  };
  for (const auto &k : cases) {
    put(key, k.value);
    EXPECT_EQ(failureOf<AttemptFailureCode>([&] { waitForTask(vault.load()); }), "storedRecordCorrupt") << k.name;
  }
  // Acts on the last bad record from the table. With the key gone, there is nothing to recover and
  // a second purge is refused.
  waitForTask(vault.purgeUnreadable());
  EXPECT_FALSE(holds(key));
  EXPECT_EQ(failureOf<AttemptFailureCode>([&] { waitForTask(vault.purgeUnreadable()); }), "corruptRecoveryNotRequired");
}

// --- Preference and latch ---

using PreferenceFailureCode = MotionPushPreferenceFailure;

// Only the setting and its time vary, so the tests can rebuild an equal preference instead of
// keeping the stored object.
MotionPushPreference preference(bool enabled, qint64 at) {
  return MotionPushPreference(kAccount, kDevice, enabled, at, kFingerprint);
}

// Adds a real latch file to the in-memory keychain. The member order matters: the latch asks dir_
// for its path and the vault is built on the latch, so the directory must come first and be
// destroyed last.
class MotionPushPreferenceTest : public MotionPushVaultTest {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  // Names the file the latch itself uses, so that a test can delete or overwrite it directly.
  QString latchFile() const { return dir_.filePath(QLatin1String(kMotionPushOptInLatchPath)); }
  MotionPushPreferenceLoadResult load() { return waitForTask(vault_.load()); }
  // A disagreement between record and latch is part of the load result and is not thrown; "none"
  // means that no recovery is needed.
  std::string reason() {
    const auto result = load();
    return result.recoveryReason ? motionPushPreferenceRecoveryReasonName(*result.recoveryReason) : "none";
  }

  QTemporaryDir dir_;
  IoMotionPushOptInLatch latch_{ExactRecordAppSupportLatch(kMotionPushOptInLatchPath, [this] { return dir_.path(); })};
  MotionPushPreferenceVault vault_{*store_, latch_};
};

TEST_F(MotionPushPreferenceTest, RecordAndLatchAreReadTogether) {
  EXPECT_EQ(load().state, MotionPushPreferenceLoadState::absent);
  // Nothing is stored yet, and the first preference must be an enabled one.
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(vault_.store(preference(false, 10))); }),
            "invalidTransition");
  waitForTask(vault_.store(preference(true, 10)));
  EXPECT_TRUE(load().preference->hasExactValue(preference(true, 10)));
  // Time 10 is already taken by the enabled preference, so a changed setting needs a later time;
  // 20 is accepted below.
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(vault_.store(preference(false, 10))); }),
            "invalidTransition");
  // An enabled preference cannot be deleted even with an exact match. It must first be stored as
  // disabled, and then that record is the one to delete.
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(vault_.deleteExact(preference(true, 10))); }),
            "invalidTransition");
  waitForTask(vault_.store(preference(false, 20)));
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(vault_.deleteExact(preference(false, 21))); }),
            "recordMismatch");
  waitForTask(vault_.deleteExact(preference(false, 20)));
  EXPECT_EQ(load().state, MotionPushPreferenceLoadState::absent);
  // The delete clears both halves. A latch file left behind would show up as
  // latchEnabledSecureMissing at the next load.
  EXPECT_FALSE(QFile::exists(latchFile()));

  // Each disagreement has its reason; the repair without an expected preference clears them all.
  const char *key = detail::MotionPushPreferenceRules::kStorageKey;
  waitForTask(vault_.store(preference(true, 30)));
  const std::string good = stored(key);
  QFile::remove(latchFile());
  EXPECT_EQ(reason(), "securePresentLatchMissing");
  // Restores the latch before the keychain is emptied, so that only the record is missing and the
  // opposite reason is reported.
  waitForTask(latch_.storeEnabled());
  keychain_->items().clear();
  EXPECT_EQ(reason(), "latchEnabledSecureMissing");
  // The second value drops the closing brace of a good record and adds an extra key, so it is
  // complete JSON with one key too many.
  for (const std::string &bad :
       {std::string("{"), good.substr(0, good.size() - 1) + ",\"x\":1}", std::string(2049, ' ')}) {
    put(key, bad);
    EXPECT_EQ(reason(), "secureRecordInvalid");
  }
  QFile file(latchFile());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Well-formed JSON that names a version and a state is still refused, so the latch needs more
  // than readable content. The keychain also holds a bad record from the loop, which shows that
  // the latch's reason is reported first.
  file.write("{\"version\":1,\"state\":\"enabled\"}\n");
  // QFile buffers its writes, so the file must be closed before the vault reads it.
  file.close();
  EXPECT_EQ(reason(), "latchInvalid");
  // While the two halves disagree, even a valid new preference is refused; the repair has to come
  // first.
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(vault_.store(preference(true, 40))); }),
            "recoveryRequired");
  // With neither half readable, an expected preference cannot be confirmed, so the repair accepts
  // only an empty one here.
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(vault_.resetForRecovery(preference(true, 30))); }),
            "invalidTransition");
  waitForTask(vault_.resetForRecovery(std::nullopt));
  EXPECT_EQ(load().state, MotionPushPreferenceLoadState::absent);
  EXPECT_FALSE(holds(key));
}

// A latch that fails with something other than its own failures.
class UnreadableLatch final : public MotionPushOptInLatch {
 public:
  QCoro::Task<MotionPushOptInLatchState> load() override {
    // The co_return after the throw is never reached, but it makes this function a coroutine. The
    // exception is therefore kept in the task and appears where the vault awaits it, not at the
    // call.
    throw std::runtime_error("file system gone");
    co_return MotionPushOptInLatchState::absent;
  }
  QCoro::Task<> storeEnabled() override { co_return; }
  QCoro::Task<> clear() override { co_return; }
};

TEST_F(MotionPushPreferenceTest, AnyOtherLatchFailureIsStorageUnavailable) {
  UnreadableLatch latch;
  MotionPushPreferenceVault vault(*store_, latch);
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(vault.load()); }), "secureStorageUnavailable");
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(vault.store(preference(true, 1))); }),
            "secureStorageUnavailable");
  // When the latch cannot be read, store must fail before it writes the record, or the two halves
  // would disagree afterwards.
  EXPECT_TRUE(keychain_->items().empty());
}

TEST_F(MotionPushPreferenceTest, AHungKeychainFailsInsteadOfFreezing) {
  KeychainCallGate gate;
  // Each keychain call waits here until the gate is released. The hook holds a copy, and releasing
  // the original below must free it.
  keychain_->setBeforeCall([gate](const KeychainCall &) -> QCoro::Task<> { co_await gate.wait(); });
  // Only this vault gets the short limit of 50 ms, so the test sees the timeout quickly. The same
  // code as for a broken keychain is expected.
  MotionPushPreferenceVault quick(*store_, latch_, 50ms);
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(quick.load()); }), "secureStorageUnavailable");
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(quick.store(preference(true, 1))); }),
            "secureStorageUnavailable");
  // Lets the held calls finish before the hook is replaced and the fixture is torn down.
  gate.release();
  keychain_->setBeforeCall({});
  failWrites();
  // Reads work again and only the write fails. The read-back then finds no record, so the vault
  // reports that the change is not confirmed, not that storage is unavailable.
  EXPECT_EQ(failureOf<PreferenceFailureCode>([&] { waitForTask(vault_.store(preference(true, 2))); }),
            "mutationUnconfirmed");
}

}  // namespace
}  // namespace qf::testing
