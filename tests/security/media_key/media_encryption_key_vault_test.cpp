/*
 * These tests cover a vault that creates a master key once, keeps it as one fixed-format record,
 * and hands out separate copies. Its creation path looks for a record, asks a probe whether
 * encrypted media already exists, draws random bytes, writes the record and reads it back. The
 * tests break this path at one point after another and expect a specific failure, mostly with a
 * check that nothing was written or replaced. Vaults made by the fixture share one store and one
 * probe counter, so state seen by a second vault comes from the keychain.
 */
#include "platform/keychain/in_memory_keychain.h"
#include "security/media_key/media_encryption_key_vault.h"
#include "security/store/platform_secret_store.h"
#include "support/test_helpers.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

constexpr auto failureOf = testing::failureOf<MediaEncryptionKeyVaultException>;
using namespace std::chrono_literals;
using VF = MediaEncryptionKeyVaultFailure;

const QString kKey = QString::fromLatin1(kMediaEncryptionMasterKeyRecordKey);

SecretBytes text(const std::string &value) { return SecretBytes(value.begin(), value.end()); }
std::string textOf(const SecretBytes &value) { return std::string(value.begin(), value.end()); }

class MediaEncryptionKeyVaultTest : public ::testing::Test {
 protected:
  MediaEncryptionKeyVaultTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
  }
  // An empty random leaves the choice of source to the vault. The 200 ms limit is short so that
  // the timeout test ends quickly.
  MediaEncryptionKeyVault vault(MediaEncryptionKeyVault::RandomBytes random = {}) {
    return MediaEncryptionKeyVault(
        *store_,
        [this]() -> QCoro::Task<bool> {
          // Counted before the possible throw, so failing probes count too.
          ++probes_;
          if (probeThrows_) throw std::runtime_error("listing failed");
          co_return mediaExists_;
        },
        std::move(random), 200ms);
  }
  // Looks into the keychain's map past the vault and matches the end of the name, so a prefix in
  // front of kKey would not matter.
  std::optional<std::string> stored() const {
    const auto &items = keychain_->items();
    const auto found =
        std::find_if(items.begin(), items.end(), [](const auto &item) { return item.first.endsWith(kKey); });
    if (found == items.end()) return std::nullopt;
    return textOf(found->second);
  }

  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
  bool mediaExists_ = false;
  bool probeThrows_ = false;
  int probes_ = 0;
};

TEST_F(MediaEncryptionKeyVaultTest, CreatesTheRecordOnceAndLoadsItAfterwards) {
  auto v = vault();
  // With no record loadExisting gives null and creates nothing; the key comes from the next call.
  EXPECT_EQ(waitForTask(v.loadExisting()), nullptr);
  auto key = waitForTask(v.loadOrCreate());
  ASSERT_TRUE(key);
  const std::optional<std::string> record = stored();
  ASSERT_TRUE(record);
  // 22 characters up to the key id, 32 for the id, 15 up to the key, 43 for the key and 2 to close
  // make 114.
  ASSERT_EQ(record->size(), 114u);
  EXPECT_EQ(record->substr(0, 22), R"({"version":1,"keyId":")");
  EXPECT_EQ(record->substr(22, 32), key->keyId().toStdString());
  EXPECT_EQ(key->toString(), "MediaEncryptionMasterKey(keyId: [REDACTED], key: [REDACTED])");
  auto again = waitForTask(v.loadOrCreate());
  auto existing = waitForTask(vault().loadExisting());
  EXPECT_EQ(again->keyId(), key->keyId());
  EXPECT_EQ(existing->exportSecretForRecord(), key->exportSecretForRecord());
  EXPECT_EQ(keychain_->callCount(KeychainOperation::write), 1);
  // The second loadOrCreate found the record and did not ask about media again; the probe belongs
  // to creation.
  EXPECT_EQ(probes_, 1);
  // A destroyed copy keeps its id and lends nothing.
  key->destroy();
  EXPECT_EQ(key->keyId(), again->keyId());
  EXPECT_EQ(failureOf(key->useSecretKey<int>([](const SecretBytes &) -> QCoro::Task<int> { co_return 1; })),
            VF::keyDestroyed);
  // The other copy still lends its 32 bytes after the first was destroyed, so the two do not share
  // their secret.
  EXPECT_EQ(waitForTask(again->useSecretKey<std::size_t>(
                [](const SecretBytes &secret) -> QCoro::Task<std::size_t> { co_return secret.size(); })),
            32u);
}

TEST_F(MediaEncryptionKeyVaultTest, ConcurrentCallersShareOneCreationAndGetSeparateCopies) {
  auto v = vault();
  // Both calls start before either is awaited. The coroutine reads v through the lambda's capture,
  // so the lambda needs a name and must outlive the waitForTask below.
  auto both = [&]()
      -> QCoro::Task<std::pair<std::unique_ptr<MediaEncryptionMasterKey>, std::unique_ptr<MediaEncryptionMasterKey>>> {
    auto first = v.loadOrCreate();
    auto second = v.loadOrCreate();
    auto a = co_await std::move(first);
    auto b = co_await std::move(second);
    co_return std::make_pair(std::move(a), std::move(b));
  };
  auto [a, b] = waitForTask(both());
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->exportSecretForRecord(), b->exportSecretForRecord());
  a->destroy();
  EXPECT_FALSE(b->isDestroyed());
  EXPECT_EQ(keychain_->callCount(KeychainOperation::write), 1);
}

TEST_F(MediaEncryptionKeyVaultTest, NeverCreatesAKeyWhenEncryptedMediaExists) {
  mediaExists_ = true;
  // A new key could not open media encrypted with the lost one, so the vault reports the loss
  // instead of creating a replacement.
  EXPECT_EQ(failureOf(vault().loadOrCreate()), VF::keyMissingForExistingMedia);
  mediaExists_ = false;
  probeThrows_ = true;
  // A probe that fails is not taken as "no media": creation stops here as well.
  EXPECT_EQ(failureOf(vault().loadOrCreate()), VF::secureStorageUnavailable);
  EXPECT_FALSE(stored());
  EXPECT_EQ(keychain_->callCount(KeychainOperation::write), 0);
}

TEST_F(MediaEncryptionKeyVaultTest, CorruptRecordsFailClosedAndAreNeverReplaced) {
  const std::string id(32, 'a');
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43 characters, 32 zero bytes
  const std::string good = R"({"version":1,"keyId":")" + id + R"(","masterKey":")" + key + R"("})";
  ASSERT_EQ(good.size(), 114u);
  waitForTask(store_->write(kKey, text(good)));
  // The unchanged record has to load first, so that each refusal below is due to its one change.
  EXPECT_EQ(waitForTask(vault().loadExisting())->keyId().toStdString(), id);
  // Apart from "spaces" and "short" these keep the length of 114, so a length check would not find
  // them. In the trailing-bits case 43 characters carry 258 bits, two more than the key needs; the
  // final B sets one of the spare bits, and a lenient decoder would still give the same 32 zero
  // bytes.
  const std::vector<std::pair<const char *, std::string>> corrupt = {
      {"keys in another order", R"({"keyId":")" + id + R"(","version":1,"masterKey":")" + key + R"("})"},
      {"spaces", R"({"version": 1,"keyId":")" + id + R"(","masterKey":")" + key + R"("})"},
      {"upper-case hex", R"({"version":1,"keyId":")" + std::string(32, 'A') + R"(","masterKey":")" + key + R"("})"},
      {"padding", R"({"version":1,"keyId":")" + id + R"(","masterKey":")" + key.substr(1) + R"(="})"},
      {"non-zero trailing bits",
       R"({"version":1,"keyId":")" + id + R"(","masterKey":")" + key.substr(0, 42) + R"(B"})"},
      {"version 2", R"({"version":2,"keyId":")" + id + R"(","masterKey":")" + key + R"("})"},
      {"short", good.substr(0, 113)},
  };
  for (const auto &[name, record] : corrupt) {
    waitForTask(store_->write(kKey, text(record)));
    EXPECT_EQ(failureOf(vault().loadOrCreate()), VF::recordCorrupt) << name;
    EXPECT_EQ(failureOf(vault().loadExisting()), VF::recordCorrupt) << name;
    // Compared byte for byte after both loads, so neither of them repaired or replaced the record.
    EXPECT_EQ(stored(), std::optional<std::string>(record)) << name;
  }
}

TEST_F(MediaEncryptionKeyVaultTest, EntropyTimeoutsAndDisagreeingReadBacks) {
  EXPECT_EQ(failureOf(vault([](std::size_t) -> SecretBytes { throw std::runtime_error("no entropy"); }).loadOrCreate()),
            VF::entropyUnavailable);
  // One byte more than asked for is refused like no bytes at all.
  EXPECT_EQ(failureOf(vault([](std::size_t n) { return SecretBytes(n + 1); }).loadOrCreate()), VF::entropyUnavailable);
  EXPECT_FALSE(stored());

  // The keychain rewrites what it was given: the read-back disagrees.
  keychain_->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::write) {
      for (auto &[name, value] : keychain_->items()) {
        // The third character from the end is the last one of the key. A and Q both leave the two
        // spare bits zero, so the record stays well formed with a different key, and the outcome
        // is a conflict and not a corrupt record.
        if (name.endsWith(kKey)) value[value.size() - 3] = value[value.size() - 3] == 'A' ? 'Q' : 'A';
      }
    }
    co_return;
  });
  EXPECT_EQ(failureOf(vault().loadOrCreate()), VF::writeConflict);
  keychain_->setAfterCall({});

  // A keychain that does not answer in time.
  KeychainCallGate gate;
  keychain_->setBeforeCall([gate](const KeychainCall &) -> QCoro::Task<> { co_await gate.wait(); });
  // The gate is still closed, so the vault's 200 ms limit has to end this call.
  EXPECT_EQ(failureOf(vault().loadExisting()), VF::secureStorageUnavailable);
  // Lets the keychain call that the vault gave up on run to its end.
  gate.release();
}

}  // namespace
}  // namespace qf
