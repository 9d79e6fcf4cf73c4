// The pair credential vault over a real secret store and an in-memory keychain: the exact record,
// list rules, fail-closed reading of unreadable records with their guarded reset, and crashes and
// keychain failures at every step of a mutation.
#include "security/pairing/pair_credential_vault.h"

#include "core/async/wait_for_task.h"
#include "domain/pairing/pairing_values.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Thrown from a plain function: GCC 12 miscompiles a throw of a temporary with members inside a
// coroutine body.
[[noreturn]] void keychainFails(KeychainFailure failure) { throw KeychainException(failure); }

constexpr qint64 kNowMicros = 1797163200000000LL;  // 2026-12-13T12:00:00Z
const QString kKey = QString::fromLatin1(kPairCredentialsStorageKey);

std::string text(const SecretBytes &value) { return std::string(value.begin(), value.end()); }

// The expiry counts from the fixed kNowMicros and not from the fixture's clock, so moving the
// clock makes credentials expire: the default 3600 gives 13:00:00Z.
PairCredential credential(const QString &pairId, PairingRole role = PairingRole::camera, qint64 expiresInSeconds = 3600,
                          const QString &deviceId = QStringLiteral("qf_device"),
                          PairingPurpose purpose = PairingPurpose::legacyLive, const std::string &token = "token-1") {
  return PairCredential(testing::secretOf(token), pairId, deviceId, role, purpose,
                        utcFromEpochMicros(kNowMicros + expiresInSeconds * 1000000));
}

// Pads the number to 20 digits, so pairId(1) is "pair00000000000000000001", a valid id of 24
// characters.
QString pairId(int index) { return QStringLiteral("pair%1").arg(index, 20, 10, QLatin1Char('0')); }

// "ok", the exception's message, or "protocol:<code>".
template <typename T>
std::string outcomeOf(QCoro::Task<T> task) {
  // The pairing exception is tried first so that its code is shown. The vault's own refusals, such
  // as kCorrupt, arrive as logic errors and are compared by their text. An exception of another
  // kind escapes and fails the test.
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const PairingProtocolException &failure) {
    return "protocol:" + failure.code();
  } catch (const std::logic_error &failure) {
    return failure.what();
  } catch (const KeychainException &) {
    return "keychain failure";
  }
}

const std::string kCorrupt = "Stored pair credentials are invalid; device re-enrollment is required.";
const std::string kUnconfirmed = "The pair-credential mutation was not confirmed.";

class PairCredentialVaultTest : public ::testing::Test {
 protected:
  PairCredentialVaultTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    // Taken before the keychain moves into the store, which owns it from then on.
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
    vault_ = makeVault();
  }
  std::unique_ptr<PairCredentialVault> makeVault() {
    // The clock reads nowMicros_ at each call, so a test can move time under a vault that already
    // exists. Several vaults made here share one store.
    return std::make_unique<PairCredentialVault>(*store_, [this] { return utcFromEpochMicros(nowMicros_); });
  }
  // Plants a record without going through the vault, so it can be malformed and does not show up
  // in the call counts.
  void put(const std::string &value) { keychain_->items()[kKey] = testing::secretOf(value); }
  std::optional<std::string> stored() const {
    const auto found = keychain_->items().find(kKey);
    if (found == keychain_->items().end()) return std::nullopt;
    return text(found->second);
  }
  std::vector<PairCredential> loadAll() { return waitForTask(vault_->loadAll()); }
  int writes() const { return keychain_->callCount(KeychainOperation::write); }
  // Adds up all three operations, for tests that must show the keychain was not touched at all,
  // not even read.
  int calls() const {
    int total = 0;
    for (auto operation : {KeychainOperation::read, KeychainOperation::write, KeychainOperation::remove}) {
      total += keychain_->callCount(operation);
    }
    return total;
  }

  qint64 nowMicros_ = kNowMicros;
  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
  // Declared after store_ and so destroyed before it, because the vault was given the store by
  // reference.
  std::unique_ptr<PairCredentialVault> vault_;
};

TEST_F(PairCredentialVaultTest, RecordIsExactVersionTwoJson) {
  // A missing record reads as an empty list and not as an error.
  EXPECT_TRUE(loadAll().empty());
  waitForTask(vault_->save(credential(pairId(1), PairingRole::viewer)));
  // Compared as text, so the order of the keys, the lack of spaces and the expiry in UTC with
  // milliseconds are all part of the format.
  EXPECT_EQ(stored(),
            "{\"version\":2,\"credentials\":[{\"accessToken\":\"token-1\",\"pairId\":\"pair00000000000000000001\","
            "\"deviceId\":\"qf_device\",\"role\":\"viewer\",\"purpose\":\"legacy_live\",\"expiresAt\":"
            "\"2026-12-13T13:00:00.000Z\"}]}");
  const auto loaded = loadAll();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0].sameAs(credential(pairId(1), PairingRole::viewer)));

  // Deleting the last credential deletes the record; deleting from no record confirms it absent.
  waitForTask(vault_->deletePair(pairId(1)));
  EXPECT_FALSE(stored().has_value());
  waitForTask(vault_->deletePair(pairId(2)));
  EXPECT_FALSE(stored().has_value());
  // A malformed id is refused even though there is no record to delete from.
  EXPECT_EQ(outcomeOf(vault_->deletePair(QStringLiteral("bad"))), "protocol:invalid_pair_id");
}

TEST_F(PairCredentialVaultTest, SavingReplacesTheSameScopeDropsExpiredAndKeepsTheNewestLast) {
  // The four saves end as viewer of pair 1, pair 2, camera of pair 1. The last one removes the
  // "old" camera entry and goes to the end, while the viewer entry stays because a different role
  // is a different scope.
  waitForTask(vault_->save(credential(pairId(1), PairingRole::camera, 3600, QStringLiteral("qf_device"),
                                      PairingPurpose::legacyLive, "old")));
  waitForTask(vault_->save(credential(pairId(1), PairingRole::viewer)));
  // Expires ten seconds after the start, so it survives the save below and is gone after the clock
  // moves.
  waitForTask(vault_->save(credential(pairId(2), PairingRole::camera, 10)));
  waitForTask(vault_->save(credential(pairId(1), PairingRole::camera, 3600, QStringLiteral("qf_device"),
                                      PairingPurpose::legacyLive, "new")));
  auto loaded = loadAll();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].role(), PairingRole::viewer);
  EXPECT_EQ(loaded[1].pairId(), pairId(2));
  EXPECT_EQ(text(loaded[2].accessToken()), "new");

  // Ten seconds later the second pair has expired: the next save drops it.
  nowMicros_ += 10 * 1000000;
  waitForTask(vault_->save(credential(pairId(3))));
  loaded = loadAll();
  // Still three: pair 2 has dropped out and pair 3 has joined at the end.
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[2].pairId(), pairId(3));

  // deletePair removes every device and role of the pair.
  waitForTask(vault_->deletePair(pairId(1)));
  loaded = loadAll();
  // The viewer and the camera entry of pair 1 both went with one call.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].pairId(), pairId(3));
}

TEST_F(PairCredentialVaultTest, PurgeAndActiveListFollowTheClock) {
  // The three expiries of 100, 300 and 200 seconds are out of order on purpose, so that the order
  // of saving and the order by expiry differ.
  waitForTask(vault_->save(credential(pairId(1), PairingRole::camera, 100)));
  waitForTask(vault_->save(credential(pairId(2), PairingRole::camera, 300)));
  waitForTask(vault_->save(credential(pairId(3), PairingRole::viewer, 200)));
  const int writesBefore = writes();
  EXPECT_EQ(waitForTask(vault_->purgeExpired()), 0);
  // With nothing expired the purge leaves the record alone instead of writing the same list again.
  EXPECT_EQ(writes(), writesBefore);

  const auto active = waitForTask(loadActivePairCredentials(*vault_));
  ASSERT_EQ(active.size(), 3u);
  // The active list puts the latest expiry first: 300, 200 and then 100 seconds, which is pairs 2,
  // 3 and 1.
  EXPECT_EQ(active[0].pairId(), pairId(2));
  EXPECT_EQ(active[1].pairId(), pairId(3));
  EXPECT_EQ(active[2].pairId(), pairId(1));

  // A credential expiring exactly now counts as expired.
  nowMicros_ += 100 * 1000000;
  // The clock now stands at exactly 100 seconds, the expiry of pair 1. The result is the number of
  // credentials removed.
  EXPECT_EQ(waitForTask(vault_->purgeExpired()), 1);
  EXPECT_EQ(loadAll().size(), 2u);
}

TEST_F(PairCredentialVaultTest, OnlyStorableCredentialsAreSavedAndTheLimitsHold) {
  // Each value has one property that must keep it out of the record: a purpose that is not live, a
  // malformed id, or a token with a space.
  const struct {
    const char *name;
    PairCredential value;
    const char *expected;
  } refused[] = {
      {"camera enrollment",
       credential(pairId(1), PairingRole::camera, 3600, QStringLiteral("qf_device"), PairingPurpose::cameraEnrollment),
       "protocol:non_live_credential_not_persistable"},
      {"device transfer",
       credential(pairId(1), PairingRole::viewer, 3600, QStringLiteral("qf_device"),
                  PairingPurpose::accountDeviceTransfer),
       "protocol:non_live_credential_not_persistable"},
      {"bad pair id", credential(QStringLiteral("short")), "protocol:invalid_pair_id"},
      {"bad device id", credential(pairId(1), PairingRole::camera, 3600, QStringLiteral("a b")),
       "protocol:invalid_device_id"},
      {"token with a space",
       credential(pairId(1), PairingRole::camera, 3600, QStringLiteral("qf_device"), PairingPurpose::legacyLive, "a b"),
       "protocol:invalid_access_token"},
  };
  for (const auto &c : refused) {
    // The count is taken before the save and must not change, so these checks come before even the
    // first read of the record.
    const int before = calls();
    EXPECT_EQ(outcomeOf(vault_->save(c.value)), c.expected) << c.name;
    EXPECT_EQ(calls(), before) << c.name << ": the record was touched";
  }

  // 256 credentials fill the record; a 257th is refused and the record stays as it was.
  const auto putList = [this](const std::vector<PairCredential> &list) {
    // Encodes with the record's own rules and plants the result directly, which saves hundreds of
    // calls through the vault. The dereference relies on the list being within the limits.
    keychain_->items()[kKey] = *PairCredentialRecordRules().encode(list);
  };
  std::vector<PairCredential> list;
  // None of these has expired at the fixture's time, so a later save cannot make room by dropping
  // old entries.
  for (int i = 0; i < 256; ++i) list.push_back(credential(pairId(i)));
  putList(list);
  const auto full = stored();
  // Pair 999 is not in the list, so this save would add an entry and not replace one.
  EXPECT_EQ(outcomeOf(vault_->save(credential(pairId(999)))), "The pair-credential capacity has been reached.");
  EXPECT_EQ(stored(), full);
  EXPECT_EQ(loadAll().size(), 256u);

  // Long tokens: 61 fit within 262,144 bytes, a 62nd is refused before any write.
  const std::string longToken(4096, 't');
  // Each such entry takes 4252 bytes as JSON. With commas and 30 bytes of wrapper, 61 entries make
  // 259,462 bytes, which fits, and 62 make 263,715, which does not. The count of 62 is far below
  // 256, so it is the size limit that refuses.
  const auto longCredential = [&](int i) {
    return credential(pairId(i), PairingRole::camera, 3600, QStringLiteral("qf_device"), PairingPurpose::legacyLive,
                      longToken);
  };
  list.clear();
  for (int i = 0; i < 61; ++i) list.push_back(longCredential(i));
  putList(list);
  const int writesBefore = writes();
  EXPECT_EQ(outcomeOf(vault_->save(longCredential(61))), "Stored pair credentials exceed the safety limit.");
  EXPECT_EQ(writes(), writesBefore);
  EXPECT_EQ(loadAll().size(), 61u);
}

TEST_F(PairCredentialVaultTest, VersionOneRecordsReadAsLiveAndAreRewrittenOnlyByTheNextMutation) {
  // The entry has no purpose, and its expiry carries an offset: 13:00 at +01:00 is 12:00 UTC,
  // exactly the test's "now".
  const std::string v1 =
      "{\"version\":1,\"credentials\":[{\"accessToken\":\"t1\",\"pairId\":\"pair00000000000000000001\",\"deviceId\":"
      "\"qf_device\",\"role\":\"camera\",\"expiresAt\":\"2026-12-13T13:00:00+01:00\"}]}";
  put(v1);
  const auto loaded = loadAll();
  // The entry is returned although it has already expired: loadAll does not filter by time, unlike
  // a save or a purge.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].purpose(), PairingPurpose::legacyLive);
  EXPECT_EQ(epochMicros(loaded[0].expiresAt()), kNowMicros);
  // Reading alone must not convert the record to version 2.
  EXPECT_EQ(stored(), v1);
  // Already expired at "now": the next mutation drops it and writes version 2.
  waitForTask(vault_->save(credential(pairId(2))));
  // A search that may match at position 0 alone, which makes it a test for the prefix.
  EXPECT_EQ(stored()->rfind("{\"version\":2,", 0), 0u);
  EXPECT_EQ(loadAll().size(), 1u);
}

TEST_F(PairCredentialVaultTest, UnreadableRecordsFailClosedUntilTheirGuardedReset) {
  // A valid entry that serves as the pattern: most cases below change one piece of it, so the
  // refusal is due to that piece.
  const std::string element =
      "{\"accessToken\":\"t\",\"pairId\":\"pair00000000000000000001\",\"deviceId\":\"d\",\"role\":\"camera\","
      "\"purpose\":\"legacy_live\",\"expiresAt\":\"2026-12-13T13:00:00.000Z\"}";
  const auto withElement = [](const std::string &object) { return "{\"version\":2,\"credentials\":[" + object + "]}"; };
  // The text in from must occur in the entry. Otherwise find gives npos and replace throws
  // out_of_range, so a mistyped case cannot pass unnoticed.
  const auto replaced = [&](const std::string &from, const std::string &to) {
    std::string changed = element;
    changed.replace(changed.find(from), from.size(), to);
    return withElement(changed);
  };
  std::string many = "{\"version\":2,\"credentials\":[";
  // A comma goes in front of each entry but the first, which makes 257 entries, one above the
  // limit.
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + element;
  many += "]}";
  // One unreadable entry or one wrong key makes the whole record corrupt; the good rest is not
  // returned. In the last case the padding alone is 262,144 characters, so the wrapper around it
  // takes the record over the size limit.
  const struct {
    const char *name;
    std::string record;
  } cases[] = {
      {"not JSON", "{"},
      {"version 3", "{\"version\":3,\"credentials\":[]}"},
      {"version as text", "{\"version\":\"2\",\"credentials\":[]}"},
      {"third top-level key", "{\"version\":2,\"credentials\":[],\"extra\":1}"},
      {"257 elements", many},
      {"role owner", replaced("\"camera\"", "\"owner\"")},
      {"camera enrollment purpose", replaced("\"legacy_live\"", "\"camera_enrollment\"")},
      {"unknown purpose", replaced("\"legacy_live\"", "\"live\"")},
      {"version 1 element in version 2", replaced(",\"purpose\":\"legacy_live\"", "")},
      {"token with a space", replaced("\"t\"", "\"a b\"")},
      {"bad pair id", replaced("pair00000000000000000001", "short")},
      {"expiry without zone", replaced("13:00:00.000Z", "13:00:00")},
      {"token as number", replaced("\"t\"", "7")},
      {"duplicate key", replaced("\"role\":\"camera\"", "\"role\":\"camera\",\"role\":\"camera\"")},
      {"over 262,144 bytes", "{\"version\":2,\"credentials\":[],\"pad\":\"" + std::string(262144, 'a') + "\"}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    put(c.record);
    EXPECT_EQ(outcomeOf(vault_->loadAll()), kCorrupt);
    // The failed read leaves this mark, and resetCorrupt needs it: a record that was not seen to
    // be corrupt cannot be reset.
    EXPECT_TRUE(vault_->hasObservedCorruptRecord());
    // Nothing repairs it on the side: saving and purging fail closed and leave it in place.
    EXPECT_EQ(outcomeOf(vault_->save(credential(pairId(9)))), kCorrupt);
    EXPECT_EQ(outcomeOf(vault_->purgeExpired()), kCorrupt);
    // Still the planted text after a load, a save and a purge.
    EXPECT_EQ(stored(), c.record);
    waitForTask(vault_->resetCorrupt());
    EXPECT_FALSE(stored().has_value());
    // A successful reset clears the mark as well, so the vault works again with an empty list.
    EXPECT_FALSE(vault_->hasObservedCorruptRecord());
    EXPECT_TRUE(loadAll().empty());
  }

  // The last round of the loop has cleared the mark, so there is nothing to reset.
  EXPECT_EQ(outcomeOf(vault_->resetCorrupt()), "No corrupt pair-credential record was observed.");
  // A record replaced between the failed read and the reset is not deleted.
  put("{");
  EXPECT_EQ(outcomeOf(vault_->loadAll()), kCorrupt);
  put("{\"different\":true}");
  // The reset compares the record with the one that failed to read. The new text is just as
  // unreadable but is a different value, so it stays.
  EXPECT_EQ(outcomeOf(vault_->resetCorrupt()), "The pair-credential record changed before reset.");
  EXPECT_EQ(stored(), "{\"different\":true}");
  // A reset whose delete does not take is reported.
  EXPECT_EQ(outcomeOf(vault_->loadAll()), kCorrupt);
  // Puts the very same text back after the delete. The load above has observed that text, so the
  // comparison passes and it is the check after the delete that fails.
  keychain_->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::remove)
      keychain_->items()[kKey] = testing::secretOf("{\"different\":true}");
    co_return;
  });
  EXPECT_EQ(outcomeOf(vault_->resetCorrupt()), "The corrupt pair-credential record was not cleared.");
}

TEST_F(PairCredentialVaultTest, ACrashAtAnyStepLeavesTheOldListOrTheNewOneWhole) {
  waitForTask(vault_->save(credential(pairId(1))));
  const std::string before = *stored();
  // save() reads, writes, then reads back: a process that dies before or after any of these calls
  // leaves a record that a fresh vault reads whole.
  for (const bool afterCall : {false, true}) {
    // Step 0 is the first read, step 1 the write and step 2 the read back.
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(std::string(afterCall ? "after" : "before") + " call " + std::to_string(step));
      put(before);
      // Shared because the hook is stored as a copy of the lambda, and the count has to go on from
      // one keychain call to the next.
      auto counter = std::make_shared<int>(0);
      const auto crash = [counter, step](const KeychainCall &) -> QCoro::Task<> {
        // Fails at one call and lets others through, since the count moves on past step.
        if ((*counter)++ == step) keychainFails(KeychainFailure::failed);
        co_return;
      };
      if (afterCall) {
        keychain_->setAfterCall(crash);
      } else {
        keychain_->setBeforeCall(crash);
      }
      EXPECT_NE(outcomeOf(vault_->save(credential(pairId(2), PairingRole::viewer))), "ok");
      // Both hooks go before the next vault reads, or its calls would still be counted and could
      // fail.
      keychain_->setAfterCall({});
      keychain_->setBeforeCall({});

      // A new vault remembers nothing of the failed save, so it sees what a restarted process
      // would see.
      auto restarted = makeVault();
      const auto loaded = waitForTask(restarted->loadAll());
      // Exactly one of two lists is acceptable: pair 1 alone, or pair 1 followed by the new
      // viewer.
      const bool old = loaded.size() == 1 && loaded[0].sameAs(credential(pairId(1)));
      const bool updated = loaded.size() == 2 && loaded[0].sameAs(credential(pairId(1))) &&
                           loaded[1].sameAs(credential(pairId(2), PairingRole::viewer));
      EXPECT_TRUE(old || updated);
      // A write that landed before the crash is the whole new list.
      EXPECT_EQ(updated, afterCall ? step >= 1 : step == 2);
    }
  }
}

TEST_F(PairCredentialVaultTest, MutationsAreConfirmedOnlyByTheirReadBack) {
  waitForTask(vault_->save(credential(pairId(1))));
  // The keychain keeps another value than the one written.
  keychain_->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
    // The substituted value is a valid empty list, so nothing about it looks corrupt. It differs
    // from the list that was written, and after a delete it is a record where there should be
    // none.
    if (call.operation == KeychainOperation::write)
      keychain_->items()[kKey] = testing::secretOf("{\"version\":2,\"credentials\":[]}");
    if (call.operation == KeychainOperation::remove)
      keychain_->items()[kKey] = testing::secretOf("{\"version\":2,\"credentials\":[]}");
    co_return;
  });
  EXPECT_EQ(outcomeOf(vault_->save(credential(pairId(2)))), kUnconfirmed);
  // The hook covers writes and deletes alike, so whichever of them deletePair uses, a record is
  // left behind and the delete is not confirmed.
  EXPECT_EQ(outcomeOf(vault_->deletePair(pairId(1))), kUnconfirmed);
  keychain_->setAfterCall({});

  // Keychain failures reach the caller unchanged.
  keychain_->setBeforeCall([](const KeychainCall &) -> QCoro::Task<> {
    keychainFails(KeychainFailure::unavailable);
    // Not reached, but it makes the lambda a coroutine, so the exception comes out of the awaited
    // task and not out of the call to the hook.
    co_return;
  });
  try {
    waitForTask(vault_->loadAll());
    ADD_FAILURE() << "the read succeeded";
  } catch (const KeychainException &failure) {
    EXPECT_EQ(failure.failure(), KeychainFailure::unavailable);
  }
  // A keychain that cannot be read says nothing about the record, so this failure must not open
  // the way to a reset.
  EXPECT_FALSE(vault_->hasObservedCorruptRecord());
}

TEST_F(PairCredentialVaultTest, TwoVaultsOverOneStoreNeverInterleave) {
  // A second object on the same store, so the order of the two saves cannot come from state inside
  // one vault.
  auto other = makeVault();
  // Both saves start before either has read: the lane runs them one after the other, so neither
  // overwrites the other's credential.
  auto first = vault_->save(credential(pairId(1)));
  auto second = other->save(credential(pairId(2)));
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  // Had both read the empty record before either wrote, the later write would have left one
  // credential.
  EXPECT_EQ(loadAll().size(), 2u);
}

}  // namespace
}  // namespace qf
