/*
 * Tests the two records kept in the platform secret store around a media key registration, here
 * over an in-memory keychain. The attempt ties an idempotency key to one request, so that a retry
 * gets the same key and a different request in the same scope is refused. The state holds the
 * finished registration and is replaced only when the caller names the state it expects to find.
 * The tests write raw JSON through the store to reach old and damaged records, and count keychain
 * writes to show when a vault left a record alone.
 */
#include "core/async/wait_for_task.h"
#include "core/encoding/canonical_base64url.h"
#include "network/cloud_media/device_media_key_registration_records.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

constexpr auto attemptCode = testing::codeOf<DeviceMediaKeyRegistrationAttemptException>;
constexpr auto stateCode = testing::codeOf<DeviceMediaKeyRegistrationStateException>;

const QString kAttemptKey = QString::fromLatin1(DeviceMediaKeyRegistrationAttemptRecord::kStorageKey);
const QString kStateKey = QString::fromLatin1(DeviceMediaKeyRegistrationStateRecord::kStorageKey);
const QString kOrigin = QStringLiteral("https://auth.example");

// Sixteen equal bytes give a canonical 22-character id, so one letter is enough to tell accounts,
// device keys and recipients apart.
QString id(char c) { return canonicalBase64Url(QByteArray(16, c)); }
QByteArray bytes32(char c) { return QByteArray(32, c); }
std::string b64(const QByteArray &b) { return canonicalBase64Url(b).toStdString(); }
SecretBytes text(const std::string &value) { return SecretBytes(value.begin(), value.end()); }

// With the same arguments this builds equal states, so sameAs and the repeated-store checks can
// compare separate objects.
DeviceMediaKeyRegistrationState stateOf(char account, char recipient = 'r', qint64 createdMs = 1'700'000'000'000) {
  return DeviceMediaKeyRegistrationState(id(account), id('d'), id(recipient), 1, bytes32('f'),
                                         QDateTime::fromMSecsSinceEpoch(createdMs, Qt::UTC));
}

class DeviceMediaKeyRegistrationRecordsTest : public ::testing::Test {
 protected:
  DeviceMediaKeyRegistrationRecordsTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    // The raw pointer has to be taken before the move. It does not own the keychain and is only
    // for looking at items and call counts while store_ lives.
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
  }
  // Each call uses a new vault, so an idempotency key that comes back a second time must have been
  // read from the store and not from the vault's memory. digest_ is read at the time of the call,
  // which lets a test swap it between calls.
  DeviceMediaKeyRegistrationAttempt create(const QString &account, const QByteArray &fingerprint,
                                           const QString &origin = kOrigin) {
    DeviceMediaKeyRegistrationAttemptVault vault(*store_);
    return waitForTask(vault.loadOrCreate(account, origin, id('d'), fingerprint, digest_));
  }
  bool has(const QString &key) const {
    for (const auto &[k, v] : keychain_->items()) {
      // Matching by suffix lets the keychain item carry a prefix in front of the storage key.
      if (k.endsWith(key)) return true;
    }
    return false;
  }
  // Counts every write since the fixture was built, including those a test makes itself through
  // store_.
  int writes() const { return keychain_->callCount(KeychainOperation::write); }

  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
  // The digest depends on the idempotency key alone, so recomputing it for a reloaded key gives
  // the stored value again. The key must not be empty, as its first character is read.
  DeviceMediaKeyRegistrationAttemptVault::RequestDigestFactory digest_ = [](const QString &key) {
    return QByteArray(32, static_cast<char>(key.at(0).unicode()));
  };
};

TEST_F(DeviceMediaKeyRegistrationRecordsTest, AnAttemptIsReusedOnlyForTheSameRequest) {
  const auto first = create(id('a'), bytes32('f'));
  const auto again = create(id('a'), bytes32('f'));
  EXPECT_EQ(again.idempotencyKey(), first.idempotencyKey());
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(first.toString(),
            "DeviceMediaKeyRegistrationAttempt(idempotencyKey: [REDACTED], registrationScope: [REDACTED], "
            "expectedMediaKeyRevision: 0, publicKeyFingerprintSha256: [REDACTED], requestDigestSha256: [REDACTED])");
  // Within the same scope, a different fingerprint is refused and the attempt stays. The next call
  // also changes the account, and that makes a new attempt in place of the old one.
  EXPECT_EQ(attemptCode([&] { create(id('a'), bytes32('g')); }), "media_key_registration_attempt_mismatch");
  const auto other = create(id('b'), bytes32('g'));
  EXPECT_NE(other.idempotencyKey(), first.idempotencyKey());
  EXPECT_EQ(other.scope()->accountId, id('b'));

  DeviceMediaKeyRegistrationAttemptVault vault(*store_);
  // The store now holds the attempt for account b, so completing the first key must not remove it.
  EXPECT_EQ(attemptCode(vault.complete(first.idempotencyKey())), "media_key_registration_write_conflict");
  EXPECT_TRUE(has(kAttemptKey));
  EXPECT_EQ(attemptCode(vault.complete("short")), "invalid_idempotency_key");
  waitForTask(vault.complete(other.idempotencyKey()));
  EXPECT_FALSE(has(kAttemptKey));
  waitForTask(vault.complete(other.idempotencyKey()));  // nothing left to complete
}

TEST_F(DeviceMediaKeyRegistrationRecordsTest, AVersionOneRecordIsAdoptedWhenItMatches) {
  const QString key = canonicalBase64Url(bytes32('k'));
  // A version 1 record has no scope fields. The digest has to be the one digest_ gives for this
  // key, or the record would not match the request and could not be adopted.
  const std::string v1 = R"({"version":1,"idempotencyKey":")" + key.toStdString() +
                         R"(","expectedMediaKeyRevision":0,"publicKeyFingerprintSha256":")" + b64(bytes32('f')) +
                         R"(","requestDigestSha256":")" + b64(digest_(key)) + "\"}";
  waitForTask(store_->write(kAttemptKey, text(v1)));
  const auto adopted = create(id('a'), bytes32('f'));
  EXPECT_EQ(adopted.idempotencyKey(), key);
  EXPECT_FALSE(adopted.scope());
  // The one write is the test's own, so adopting the record did not rewrite it; that is also why
  // the scope is still empty.
  EXPECT_EQ(writes(), 1);
  // With another fingerprint it is replaced by a new attempt of the given scope.
  const auto replaced = create(id('a'), bytes32('g'));
  EXPECT_NE(replaced.idempotencyKey(), key);
  EXPECT_TRUE(replaced.scope());
}

TEST_F(DeviceMediaKeyRegistrationRecordsTest, RefusesBadScopesValuesAndRecords) {
  // An origin must be in its one normal form: no default port, no upper case, no trailing slash or
  // path, and https. A port other than the default, such as 8443 below, is part of the origin and
  // accepted.
  for (const char *origin : {"https://auth.example:443", "https://Auth.example", "https://auth.example/",
                             "https://auth.example/path", "http://auth.example"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(attemptCode([&] { create(id('a'), bytes32('f'), QString::fromLatin1(origin)); }),
              "invalid_registration_scope");
  }
  create(id('a'), bytes32('f'), "https://auth.example:8443");
  EXPECT_EQ(attemptCode([&] { create(id('a'), QByteArray(31, 'f')); }), "invalid_binary_value");
  // Account c is not the scope of the stored attempt, so a new attempt has to be built and the
  // factory's result is put to the test. A digest of the wrong length and a factory that throws
  // end in the same code.
  digest_ = [](const QString &) { return QByteArray(31, 'x'); };
  EXPECT_EQ(attemptCode([&] { create(id('c'), bytes32('f')); }), "invalid_request_digest");
  digest_ = [](const QString &) -> QByteArray { throw std::runtime_error("no"); };
  EXPECT_EQ(attemptCode([&] { create(id('c'), bytes32('f')); }), "invalid_request_digest");
  // A working factory is put back so that the next failure can only come from the random source,
  // which returns 31 values where the key takes 32 bytes.
  digest_ = [](const QString &) { return QByteArray(32, 'x'); };
  DeviceMediaKeyRegistrationAttemptVault shortRandom(*store_, [](std::size_t) { return std::vector<int>(31, 1); });
  EXPECT_EQ(attemptCode(shortRandom.loadOrCreate(id('c'), kOrigin, id('d'), bytes32('f'), digest_)),
            "entropy_unavailable");

  // A record with "expectedMediaKeyRevision" 1 is corrupt; it blocks until discarded.
  const std::string corrupt = R"({"version":1,"idempotencyKey":")" + b64(bytes32('k')) +
                              R"(","expectedMediaKeyRevision":1,"publicKeyFingerprintSha256":")" + b64(bytes32('f')) +
                              R"(","requestDigestSha256":")" + b64(bytes32('k')) + "\"}";
  waitForTask(store_->write(kAttemptKey, text(corrupt)));
  DeviceMediaKeyRegistrationAttemptVault vault(*store_);
  EXPECT_EQ(attemptCode(vault.load()), "stored_media_key_registration_attempt_corrupt");
  EXPECT_EQ(attemptCode([&] { create(id('a'), bytes32('f')); }), "stored_media_key_registration_attempt_corrupt");
  waitForTask(vault.discardCorrupt());
  EXPECT_FALSE(has(kAttemptKey));
  create(id('a'), bytes32('f'));
  // Discarding is for corrupt records only: with the readable attempt just created in place, it is
  // refused.
  EXPECT_EQ(attemptCode(vault.discardCorrupt()), "media_key_registration_repair_not_required");
}

TEST_F(DeviceMediaKeyRegistrationRecordsTest, TheStateIsStoredOnceAndReplacedOnlyOverTheExpectedState) {
  DeviceMediaKeyRegistrationStateVault vault(*store_);
  EXPECT_FALSE(waitForTask(vault.load()));
  // With nothing stored, the expected state cannot match, so replace() does not act as a first
  // store().
  EXPECT_EQ(stateCode(vault.replace(stateOf('a'), stateOf('b'))), "registration_state_write_conflict");
  waitForTask(vault.store(stateOf('a')));
  waitForTask(vault.store(stateOf('a')));
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(stateCode(vault.store(stateOf('b'))), "registration_state_write_conflict");
  EXPECT_EQ(stateCode(vault.replace(stateOf('c'), stateOf('b'))), "registration_state_write_conflict");
  waitForTask(vault.replace(stateOf('a'), stateOf('b')));
  // The stored state is no longer the expected one, but it already equals the new one, so
  // repeating a replace that went through succeeds.
  waitForTask(vault.replace(stateOf('a'), stateOf('b')));  // already stored: no write
  EXPECT_EQ(writes(), 2);
  const auto loaded = waitForTask(vault.load());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->sameAs(stateOf('b')));
  EXPECT_EQ(loaded->toString(),
            "DeviceMediaKeyRegistrationState(accountId: [REDACTED], deviceKeyId: [REDACTED], recipientMediaKeyId: "
            "[REDACTED], mediaKeyRevision: 1, fingerprint: [REDACTED], createdAtUtc: 2023-11-14T22:13:20.000Z)");

  EXPECT_EQ(stateCode([] {
              DeviceMediaKeyRegistrationState(id('a'), id('d'), id('r'), 2, bytes32('f'),
                                              QDateTime::fromMSecsSinceEpoch(1, Qt::UTC));
            }),
            "invalid_registration_state");
  // The time must be marked as UTC; the same instant given as local time is refused.
  EXPECT_EQ(stateCode([] {
              DeviceMediaKeyRegistrationState(id('a'), id('d'), id('r'), 1, bytes32('f'),
                                              QDateTime::fromMSecsSinceEpoch(1, Qt::LocalTime));
            }),
            "invalid_registration_state");
  // base stops just before the revision and tail just before the time, so a record is base,
  // revision, tail, time and a closing brace. Each case changes one of those parts, apart from the
  // 2049 spaces, which replace the whole record.
  const std::string base =
      R"({"version":1,"algorithm":"quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1","accountId":")" +
      id('a').toStdString() + R"(","deviceKeyId":")" + id('d').toStdString() + R"(","recipientMediaKeyId":")" +
      id('r').toStdString() + R"(","mediaKeyRevision":)";
  const std::string tail = R"(,"publicKeyFingerprintSha256":")" + b64(bytes32('f')) + R"(","createdAtEpochMs":)";
  // A time past what a date can hold, the lowest 64-bit value among them, is corrupt too.
  for (const std::string &record :
       {base + "2" + tail + "1700000000000}", base + "1" + tail + "\"1700000000000\"}", std::string(2049, ' '),
        base + "1" + tail + "-9223372036854775808}", base + "1" + tail + "8640000000000001}",
        base + "1" + tail + "-8640000000000001}"}) {
    waitForTask(store_->write(kStateKey, text(record)));
    EXPECT_EQ(stateCode(vault.load()), "stored_registration_state_corrupt");
  }
  // The same pieces with valid values load and equal stateOf('a'), which shows that the refusals
  // above came from the changed parts and not from base or tail.
  waitForTask(store_->write(kStateKey, text(base + "1" + tail + "1700000000000}")));
  EXPECT_TRUE(waitForTask(vault.load())->sameAs(stateOf('a')));
}

}  // namespace
}  // namespace qf
