// The deletion attempt record over the real secret store: stored forms of both versions, the
// quarantine of every unreadable form, the idempotency key kept across calls, and the guards that
// keep one deletion from turning into another.
#include "network/account_deletion/account_deletion_attempt_vault.h"

#include "core/async/wait_for_task.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/crypto/sha256.h"
#include "security/store/platform_secret_store.h"
#include "security/store/secret_vault_support.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

constexpr auto attemptCodeOf = testing::codeOf<AccountDeletionAttemptException>;

const QString kAccount = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
const QString kOtherAccount = QStringLiteral("AQAAAAAAAAAAAAAAAAAAAA");
const QString kDevice = QStringLiteral("AgAAAAAAAAAAAAAAAAAAAA");
const QString kOtherDevice = QStringLiteral("AwAAAAAAAAAAAAAAAAAAAA");
const QString kKey = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA");
const QString kRecordKey = QString::fromLatin1(AccountDeletionAttemptRecord::kStorageKey);
const QString kQuarantineKey = QString::fromLatin1(AccountDeletionAttemptVault::kQuarantineKey);

std::string storedText(const std::optional<SecretBytes> &value) {
  // Gives a missing entry a visible text, so that absence can be compared like any content and is
  // not confused with an empty value.
  return value ? std::string(value->begin(), value->end()) : std::string("<absent>");
}

class AccountDeletionAttemptVaultTest : public ::testing::Test {
 protected:
  // The vault works on the same store that the tests read and write directly, so store_ must be
  // declared before vault_.
  AccountDeletionAttemptVaultTest() : store_(std::make_unique<InMemoryKeychain>()), vault_(store_) {}

  // Writes around the vault, which lets a test plant text the vault would never produce.
  void put(const std::string &text) { waitForTask(store_.write(kRecordKey, secretText(text))); }
  std::string read(const QString &key) { return storedText(waitForTask(store_.read(key))); }

  PlatformSecretStore store_;
  AccountDeletionAttemptVault vault_;
};

TEST_F(AccountDeletionAttemptVaultTest, StoredFormsOfBothVersionsLoadWithTheirPhase) {
  // Holds the fields common to both versions, so the cases differ in version and phase alone.
  const std::string base =
      R"("accountId":"AAAAAAAAAAAAAAAAAAAAAA","deviceKeyId":"AgAAAAAAAAAAAAAAAAAAAA","idempotencyKey":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA")";
  const struct {
    std::string text;
    AccountDeletionAttemptPhase phase;
  } cases[] = {
      {"{\"version\":1," + base + "}", AccountDeletionAttemptPhase::mayHaveBeenDispatched},
      {"{\"version\":2," + base + ",\"phase\":\"prepared\"}", AccountDeletionAttemptPhase::prepared},
      {"{\"version\":2," + base + ",\"phase\":\"may_have_been_dispatched\"}",
       AccountDeletionAttemptPhase::mayHaveBeenDispatched},
  };
  // Version 1 has no phase field, so its records load as mayHaveBeenDispatched. That is the
  // cautious reading: a request that may already have gone out must not be cancelled as if it were
  // merely prepared.
  for (const auto &entry : cases) {
    put(entry.text);
    const auto loaded = waitForTask(vault_.load());
    ASSERT_TRUE(loaded) << entry.text;
    EXPECT_EQ(loaded->phase(), entry.phase) << entry.text;
    EXPECT_EQ(loaded->idempotencyKey(), kKey);
    // A readable record must leave the quarantine entry alone.
    EXPECT_EQ(read(kQuarantineKey), "<absent>");
  }
}

TEST_F(AccountDeletionAttemptVaultTest, UnreadableRecordsAreQuarantinedAndRemoved) {
  const std::string base =
      R"("accountId":"AAAAAAAAAAAAAAAAAAAAAA","deviceKeyId":"AgAAAAAAAAAAAAAAAAAAAA","idempotencyKey":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA")";
  // The fields must fit the version exactly: version 2 without a phase fails, and so does version
  // 1 with one. An extra field, an unknown phase or version, and a malformed id fail too. The last
  // text is exactly 4,096 bytes long, the largest size still copied whole.
  const std::string cases[] = {
      "{\"version\":2," + base + ",\"phase\":\"prepared\",\"extra\":1}",
      "{\"version\":2," + base + "}",
      "{\"version\":2," + base + ",\"phase\":\"dispatched\"}",
      "{\"version\":3," + base + ",\"phase\":\"prepared\"}",
      "{\"version\":1," + base + ",\"phase\":\"prepared\"}",
      R"({"version":2,"accountId":"short","deviceKeyId":"AgAAAAAAAAAAAAAAAAAAAA","idempotencyKey":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA","phase":"prepared"})",
      "not json",
      std::string(4096, 'x'),
  };
  for (const std::string &text : cases) {
    // The load in the previous round removed the record, so each case plants its own. The
    // quarantine holds one entry, which the newest unreadable text replaces.
    put(text);
    EXPECT_FALSE(waitForTask(vault_.load()).has_value()) << text;
    EXPECT_EQ(read(kRecordKey), "<absent>") << text;
    EXPECT_EQ(read(kQuarantineKey), text) << "copied unchanged up to 4,096 bytes";
  }
}

TEST_F(AccountDeletionAttemptVaultTest, AnOversizedRecordIsQuarantinedAsItsLengthAndDigest) {
  // One byte over the limit of 4,096, so the quarantine receives a short description instead of
  // the text.
  const std::string text(4097, 'y');
  put(text);
  EXPECT_FALSE(waitForTask(vault_.load()).has_value());
  // Computed over the whole text. toHex() gives lower-case digits, and the comparison below is
  // exact, field order included.
  const std::string digest = sha256(QByteArray::fromStdString(text)).toHex().toStdString();
  EXPECT_EQ(read(kQuarantineKey), R"({"version":1,"reason":"oversized","byteLength":4097,"sha256":")" + digest + "\"}");
  EXPECT_EQ(read(kRecordKey), "<absent>");
}

TEST_F(AccountDeletionAttemptVaultTest, OneIdempotencyKeyPerScopeAcrossEveryStep) {
  const AccountDeletionAttempt created = waitForTask(vault_.loadOrCreate(kAccount, kDevice));
  EXPECT_EQ(created.phase(), AccountDeletionAttemptPhase::prepared);
  // A key is made from 32 random bytes: 256 bits at 6 bits per character need 43 characters
  // without padding.
  EXPECT_EQ(created.idempotencyKey().size(), 43);
  // The second call must return the stored key, not draw a new one, so that a repeated request
  // counts as the same deletion.
  EXPECT_EQ(waitForTask(vault_.loadOrCreate(kAccount, kDevice)).idempotencyKey(), created.idempotencyKey());
  // A difference in either half of the scope is enough to refuse; the stored attempt is not
  // replaced.
  EXPECT_EQ(attemptCodeOf(vault_.loadOrCreate(kAccount, kOtherDevice)), "deletion_scope_mismatch");
  EXPECT_EQ(attemptCodeOf(vault_.loadOrCreate(kOtherAccount, kDevice)), "deletion_scope_mismatch");

  // Same account and device but another key, which shows that the vault compares the key as well
  // as the scope.
  const AccountDeletionAttempt other(kAccount, kDevice, kKey, AccountDeletionAttemptPhase::prepared);
  EXPECT_EQ(attemptCodeOf(vault_.markMayHaveBeenDispatched(other)), "deletion_attempt_write_conflict");
  EXPECT_EQ(waitForTask(vault_.load())->phase(), AccountDeletionAttemptPhase::prepared) << "nothing written";

  const AccountDeletionAttempt marked = waitForTask(vault_.markMayHaveBeenDispatched(created));
  EXPECT_EQ(marked.phase(), AccountDeletionAttemptPhase::mayHaveBeenDispatched);
  EXPECT_EQ(marked.idempotencyKey(), created.idempotencyKey());
  EXPECT_FALSE(waitForTask(vault_.cancelPrepared())) << "a possibly dispatched attempt is never cancelled";
  EXPECT_TRUE(waitForTask(vault_.load()).has_value());
  // Marking does not end the attempt: asking again still yields the first key.
  EXPECT_EQ(waitForTask(vault_.loadOrCreate(kAccount, kDevice)).idempotencyKey(), created.idempotencyKey());

  EXPECT_EQ(attemptCodeOf(vault_.removeExact(other)), "deletion_attempt_write_conflict");
  // The passed attempt still says prepared, while the stored one is marked as possibly dispatched.
  // Removal succeeds, so a difference in phase does not count as a conflict.
  waitForTask(vault_.removeExact(created));
  EXPECT_FALSE(waitForTask(vault_.load()).has_value());
  // With nothing stored, cancelling reports success, because no attempt is left that could stand
  // in the way.
  EXPECT_TRUE(waitForTask(vault_.cancelPrepared()));
}

TEST_F(AccountDeletionAttemptVaultTest, CancellingAPreparedAttemptRemovesIt) {
  waitForTask(vault_.loadOrCreate(kAccount, kDevice));
  EXPECT_TRUE(waitForTask(vault_.cancelPrepared()));
  EXPECT_EQ(read(kRecordKey), "<absent>");
}

TEST_F(AccountDeletionAttemptVaultTest, ARandomSourceThatFailsItsPromiseCreatesNothing) {
  // Each draw breaks one rule: 31 values are one too few, 33 one too many, 256 is just above the
  // range of a byte and -1 just below it. The filler value 7 is valid.
  const std::vector<std::vector<int>> draws = {std::vector<int>(31, 7), std::vector<int>(33, 7),
                                               [] {
                                                 std::vector<int> values(32, 7);
                                                 values[5] = 256;
                                                 return values;
                                               }(),
                                               [] {
                                                 std::vector<int> values(32, 7);
                                                 values[0] = -1;
                                                 return values;
                                               }()};
  for (const auto &draw : draws) {
    // The source ignores the count it is asked for, which is how a draw of the wrong length
    // reaches the vault.
    AccountDeletionAttemptVault vault(store_, [draw](std::size_t) { return draw; });
    EXPECT_EQ(attemptCodeOf(vault.loadOrCreate(kAccount, kDevice)), "entropy_unavailable");
    // The cases share one store, so this also shows that the next one starts without a record.
    EXPECT_EQ(read(kRecordKey), "<absent>");
  }
}

TEST_F(AccountDeletionAttemptVaultTest, MalformedScopesAreRefusedBeforeTheStore) {
  // The lambda throws the returned task away, so the code can be seen only if the call itself
  // throws, before there is a task to await.
  EXPECT_EQ(testing::codeOf<ControlPlaneProtocolException>([&] { (void)vault_.loadOrCreate("short", kDevice); }),
            "invalid_account_id");
  EXPECT_EQ(testing::codeOf<ControlPlaneProtocolException>([&] { (void)vault_.loadOrCreate(kAccount, "bad"); }),
            "invalid_device_key_id");
}

}  // namespace
}  // namespace qf
