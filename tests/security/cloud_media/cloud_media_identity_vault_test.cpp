/*
 * Checks that the identity vault keeps one X25519 key pair in secure storage and hands out
 * separate, erasable copies of it. A first use creates the pair, writes it and reads it back
 * before trusting it; later uses read the stored record. A record that is not exact is reported
 * and left in place until discardCorruptIdentity is called. Keychain hooks and replaced random
 * sources then force each kind of failure, so that every cause maps to its own code.
 */
#include "core/encoding/canonical_base64url.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/crypto/erasable_x25519_key_pair.h"
#include "security/crypto/sha256.h"
#include "security/store/platform_secret_store.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

constexpr auto failureOf = testing::failureOf<CloudMediaIdentityException>;
using namespace std::chrono_literals;
using IF = CloudMediaIdentityFailure;

const QString kKey = QString::fromLatin1(kCloudMediaIdentityRecordKey);

SecretBytes text(const std::string &value) { return SecretBytes(value.begin(), value.end()); }
std::string textOf(const SecretBytes &value) { return std::string(value.begin(), value.end()); }

std::string b64(const QByteArray &bytes) { return canonicalBase64Url(bytes).toStdString(); }

// A record text with the given fields, in the written order.
std::string recordText(const QByteArray &privateKey, const QByteArray &publicKey, int version = 1,
                       const std::string &extra = {}) {
  // Writes the fields in the vault's own order, so a text built from a valid pair is accepted and
  // each refusal comes from the one altered part. The extra text follows the last field and must
  // begin with a comma.
  return R"({"version":)" + std::to_string(version) +
         R"(,"algorithm":"quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1","privateKey":")" + b64(privateKey) +
         R"(","publicKey":")" + b64(publicKey) + "\"" + extra + "}";
}

// Applies the X25519 clamp by hand. Byte 0 goes from 0x11 to 0x10, because the low three bits are
// cleared; byte 31 goes from 0x11 to 0x51, because the top bit is cleared and bit 6 is set.
QByteArray clampedSeed() {
  QByteArray seed(32, '\x11');
  seed[0] = static_cast<char>(seed[0] & 248);
  seed[31] = static_cast<char>((seed[31] & 127) | 64);
  return seed;
}

// Holds the storage but no vault: each test builds its own, so it can start one afresh on an
// existing record or give it another random source.
class CloudMediaIdentityVaultTest : public ::testing::Test {
 protected:
  CloudMediaIdentityVaultTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
  }
  // Reads the keychain map directly, so checking the record adds nothing to the call counts and
  // triggers no hook.
  std::optional<std::string> stored() const {
    for (const auto &[key, value] : keychain_->items()) {
      if (key.endsWith(kKey)) return textOf(value);
    }
    return std::nullopt;
  }
  void storeRaw(const std::string &value) { waitForTask(store_->write(kKey, text(value))); }

  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
};

TEST_F(CloudMediaIdentityVaultTest, ConcurrentFirstUsesCreateOneIdentityAndSeparateCopies) {
  CloudMediaIdentityVault vault(*store_);
  // Looking for an identity that does not exist returns null and must not create one, hence the
  // write count of zero.
  EXPECT_EQ(waitForTask(vault.loadExisting()), nullptr);
  EXPECT_EQ(keychain_->callCount(KeychainOperation::write), 0);
  // Both tasks are started before either is waited for, so the two first uses overlap. They must
  // share one creation: a second write could replace the key that the first caller already holds.
  auto first = vault.loadOrCreate();
  auto second = vault.loadOrCreate();
  auto a = waitForTask(std::move(first));
  auto b = waitForTask(std::move(second));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(keychain_->callCount(KeychainOperation::write), 1);
  EXPECT_EQ(a->publicKey(), b->publicKey());
  EXPECT_EQ(a->publicKeyFingerprintSha256(), sha256(a->publicKey()));
  EXPECT_EQ(a->toString(),
            "CloudMediaIdentity(algorithm: quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1, privateKey: [REDACTED], "
            "publicKey: [REDACTED], fingerprintSha256: [REDACTED], assurance: software_protected)");
  const std::optional<std::string> record = stored();
  ASSERT_TRUE(record);
  // rfind with position 0 tests for a prefix, which pins the order and spelling of the leading
  // fields without fixing the random key.
  EXPECT_EQ(
      record->rfind(R"({"version":1,"algorithm":"quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1","privateKey":")", 0),
      0u);
  // Destroying one copy leaves the other usable; the destroyed one refuses every use.
  a->destroy();
  a->destroy();
  EXPECT_EQ(failureOf([&] { (void)a->publicKey(); }), IF::identityDestroyed);
  EXPECT_EQ(failureOf(a->usePrivateKey<int>([](ByteView) -> QCoro::Task<int> { co_return 1; })), IF::identityDestroyed);
  // Deriving the public key again from the lent private key proves that the surviving copy still
  // holds the matching pair.
  const QByteArray derived = waitForTask(b->usePrivateKey<QByteArray>(
      [](ByteView key) -> QCoro::Task<QByteArray> { co_return ErasableX25519KeyPair::fromSeed(key).publicKey(); }));
  EXPECT_EQ(derived, b->publicKey());
  // A later vault reads the same identity back without writing.
  auto again = waitForTask(CloudMediaIdentityVault(*store_).loadOrCreate());
  EXPECT_EQ(again->publicKey(), b->publicKey());
  EXPECT_EQ(keychain_->callCount(KeychainOperation::write), 1);
}

TEST_F(CloudMediaIdentityVaultTest, RefusesEveryRecordThatIsNotExactlyAnIdentity) {
  const QByteArray privateKey = clampedSeed();
  const QByteArray publicKey = ErasableX25519KeyPair::fromSeed(byteView(privateKey)).publicKey();
  QByteArray unclamped = privateKey;
  // Turns byte 0 from 0x10 back into 0x11. The public key in that case is derived from the same
  // altered seed, so the missing clamp is its sole fault.
  unclamped[0] = static_cast<char>(unclamped[0] | 1);
  QByteArray otherPublic = publicKey;
  // One flipped bit keeps the length right but breaks the match with the private key.
  otherPublic[3] = static_cast<char>(otherPublic[3] ^ 1);
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"not clamped", recordText(unclamped, ErasableX25519KeyPair::fromSeed(byteView(unclamped)).publicKey())},
      {"public key of another key", recordText(privateKey, otherPublic)},
      {"a fifth key", recordText(privateKey, publicKey, 1, R"(,"extra":1)")},
      {"version 2", recordText(privateKey, publicKey, 2)},
      {"short key", recordText(privateKey.left(31), publicKey)},
      {"not JSON", "{"},
      {"1,025 bytes", std::string(1025, ' ')},
  };
  for (const auto &[name, record] : cases) {
    SCOPED_TRACE(name);
    storeRaw(record);
    // A new vault for each record, so nothing remembered from an earlier case can answer for the
    // storage.
    CloudMediaIdentityVault vault(*store_);
    EXPECT_EQ(failureOf(vault.loadOrCreate()), IF::recordCorrupt);
    EXPECT_EQ(failureOf(vault.loadExisting()), IF::recordCorrupt);
    EXPECT_EQ(stored(), record);  // never replaced by itself
  }
  // The control case: the same builder with unaltered keys is accepted, so the refusals above are
  // not caused by the text format itself.
  storeRaw(recordText(privateKey, publicKey));
  auto identity = waitForTask(CloudMediaIdentityVault(*store_).loadExisting());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->publicKey(), publicKey);
}

TEST_F(CloudMediaIdentityVaultTest, DiscardsOnlyACorruptRecord) {
  CloudMediaIdentityVault vault(*store_);
  waitForTask(vault.discardCorruptIdentity());
  // Nothing was stored, so the discard must not even issue a remove.
  EXPECT_EQ(keychain_->callCount(KeychainOperation::remove), 0);
  auto identity = waitForTask(vault.loadOrCreate());
  EXPECT_EQ(failureOf(vault.discardCorruptIdentity()), IF::repairNotRequired);
  EXPECT_TRUE(stored());
  storeRaw(R"({"version":2})");
  waitForTask(vault.discardCorruptIdentity());
  EXPECT_FALSE(stored());
  auto fresh = waitForTask(vault.loadOrCreate());
  // The old identity is still usable in memory after its record was discarded, which allows this
  // check that the new pair is really a different one.
  EXPECT_NE(fresh->publicKey(), identity->publicKey());
}

TEST_F(CloudMediaIdentityVaultTest, ReportsEntropyStorageAndWriteFailures) {
  // The vault must check what a random source returns: 31 values instead of those asked for, or
  // 256, which is one above the largest byte. A source that throws ends in the same failure.
  const std::vector<std::pair<const char *, CloudMediaIdentityVault::RandomSource>> sources = {
      {"short", [](std::size_t) { return std::vector<int>(31, 1); }},
      {"out of range", [](std::size_t n) { return std::vector<int>(n, 256); }},
      {"failing", [](std::size_t) -> std::vector<int> { throw std::runtime_error("no entropy"); }},
  };
  for (const auto &[name, source] : sources) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureOf(CloudMediaIdentityVault(*store_, source).loadOrCreate()), IF::entropyUnavailable);
  }
  EXPECT_FALSE(stored());

  keychain_->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
    // The write succeeds and the record then vanishes, so the read-back finds nothing and the
    // vault reports a conflict instead of returning a key that was not kept.
    if (call.operation == KeychainOperation::write) keychain_->items().clear();
    co_return;
  });
  EXPECT_EQ(failureOf(CloudMediaIdentityVault(*store_).loadOrCreate()), IF::writeConflict);
  // What reads back after the write decides: a record that is no identity is corrupt, another
  // identity is a conflict.
  const std::pair<std::string, IF> readBacks[] = {
      {"not json", IF::recordCorrupt},
      {recordText(clampedSeed(), QByteArray(32, '\x01')), IF::recordCorrupt},
      {recordText(clampedSeed(), ErasableX25519KeyPair::fromSeed(byteView(clampedSeed())).publicKey()),
       IF::writeConflict},
  };
  for (const auto &[answer, failure] : readBacks) {
    const std::string readBack = answer;
    keychain_->setAfterCall([this, readBack](const KeychainCall &call) -> QCoro::Task<> {
      if (call.operation != KeychainOperation::write) co_return;
      // Replaces the value after the write and before the vault reads it back, as if another
      // writer had come in between.
      for (auto &[key, value] : keychain_->items()) {
        if (key.endsWith(kKey)) value = text(readBack);
      }
    });
    EXPECT_EQ(failureOf(CloudMediaIdentityVault(*store_).loadOrCreate()), failure) << readBack;
    // The next round must start without a record, or loadOrCreate would read the old one and never
    // reach the write that the hook waits for.
    keychain_->items().clear();
  }
  keychain_->setAfterCall({});
  keychain_->setBeforeCall([](const KeychainCall &) -> QCoro::Task<> {
    throw std::runtime_error("locked");
    // Never reached, but it makes the lambda a coroutine, so the exception arrives through the
    // returned task.
    co_return;
  });
  EXPECT_EQ(failureOf(CloudMediaIdentityVault(*store_).loadOrCreate()), IF::secureStorageUnavailable);
  EXPECT_EQ(failureOf(CloudMediaIdentityVault(*store_).loadExisting()), IF::secureStorageUnavailable);
}

}  // namespace
}  // namespace qf
