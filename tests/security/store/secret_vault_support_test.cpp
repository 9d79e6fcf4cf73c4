/*
 * Drives the vault record helpers against a real PlatformSecretStore sitting on an in-memory
 * keychain. The first two tests call the pure helpers: strict JSON decoding and encoding,
 * fixed-size fields and key sets. The other two write and delete through the store, while hooks on
 * the keychain alter stored values, throw or stall around each call. What they pin down is that
 * the outcome follows what a later read finds, not what the write or delete reported. Hooks stay
 * installed until replaced, so the order of steps inside a test matters.
 */
#include "security/store/secret_vault_support.h"

#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

struct VaultFailure {
  int code;
};

class ExactRecordTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before ownership moves into the store. It stays usable for as long as
  // the store lives, and lets a test install hooks beneath it.
  ExactRecordTest() {
    auto owned = std::make_unique<InMemoryKeychain>();
    keychain = owned.get();
    store = std::make_unique<PlatformSecretStore>(std::move(owned));
  }
  InMemoryKeychain *keychain;
  std::unique_ptr<PlatformSecretStore> store;
  const QString key = QStringLiteral("quillfence.test-record.v1");
};

TEST_F(ExactRecordTest, DecodingRefusesEverythingButTheExactShape) {
  const auto decode = [](std::string_view text) {
    return decodeExactVaultRecord(secretText(text), 64, {"version", "id"}, 1);
  };
  EXPECT_TRUE(decode(R"({"version":1,"id":"AAAAAAAAAAAAAAAAAAAAAA"})"));
  EXPECT_TRUE(decode(R"({"id":"x","version":1})"));
  // Each text breaks one rule: wrong version, missing key, extra key, repeated key, version as a
  // string, version as a real number, not an object, and finally a length over the 64-byte limit.
  for (std::string_view bad :
       {R"({"version":2,"id":"x"})", R"({"version":1})", R"({"version":1,"id":"x","more":1})",
        R"({"version":1,"id":"x","id":"y"})", R"({"version":"1","id":"x"})", R"({"version":1.0,"id":"x"})", R"([1])",
        R"({"version":1,"id":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
  const Json record = *decode(R"({"version":1,"id":"AAAAAAAAAAAAAAAAAAAAAA"})");
  // 22 base64url characters carry 132 bits: 16 bytes plus 4 spare bits.
  EXPECT_EQ(*vaultBinaryField(record, "id", 16), QByteArray(16, '\0'));
  EXPECT_FALSE(vaultBinaryField(record, "id", 32));
  // The final B sets one of the spare bits. Accepting it would give the same 16 bytes a second
  // spelling.
  EXPECT_FALSE(vaultBinaryField(*decode(R"({"version":1,"id":"AAAAAAAAAAAAAAAAAAAAAB"})"), "id", 16));
  EXPECT_FALSE(vaultBinaryField(record, "version", 16));
  EXPECT_EQ(*vaultSecretField(*decode(R"({"version":1,"id":"AAAAAAAAAAAAAAAAAAAAAA"})"), "id", 16), SecretBytes(16, 0));

  // The limit is inclusive: {"version":1} is exactly 13 bytes.
  EXPECT_TRUE(encodeExactVaultRecord(Json{{"version", 1}}, 13));
  EXPECT_FALSE(encodeExactVaultRecord(Json{{"version", 1}}, 12));
}

TEST_F(ExactRecordTest, FixedBytesAndIdentifiersThrowTheVaultsOwnFailure) {
  std::vector<int> values(32, 7);
  EXPECT_EQ(copyFixedVaultBytes(values, VaultFailure{1}), QByteArray(32, 7));
  // 256 does not fit in a byte and must be refused, not wrapped to 0.
  values[3] = 256;
  EXPECT_THROW(copyFixedVaultBytes(values, VaultFailure{1}), VaultFailure);
  EXPECT_THROW(copyFixedVaultBytes(std::vector<int>(31, 0), VaultFailure{1}), VaultFailure);
  EXPECT_EQ(decodeVaultIdentifier(QString(22, u'A'), VaultFailure{2}), QByteArray(16, '\0'));
  // 43 characters decode to 32 bytes, so the text is well formed but too long for a 16-byte
  // identifier.
  EXPECT_THROW(decodeVaultIdentifier(QString(43, u'A'), VaultFailure{2}), VaultFailure);
  EXPECT_TRUE(hasExactVaultKeys(Json{{"a", 1}, {"b", 2}}, {"b", "a"}));
  EXPECT_FALSE(hasExactVaultKeys(Json{{"a", 1}}, {"a", "b"}));
}

TEST_F(ExactRecordTest, AReadBackThatDisagreesIsAConflictNeverSuccess) {
  EXPECT_TRUE(waitForTask(writeVaultRecordAndReadBack(*store, key, secretText("new"))));
  // The keychain reports success but keeps the older value.
  keychain->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
    // The hook runs after the keychain has done its work, so the read-back finds "old" after a
    // write and also after a remove.
    if (call.operation == KeychainOperation::write) keychain->items()[call.key] = secretText("old");
    if (call.operation == KeychainOperation::remove) keychain->items()[call.key] = secretText("old");
    co_return;
  });
  EXPECT_FALSE(waitForTask(writeVaultRecordAndReadBack(*store, key, secretText("newer"))));
  EXPECT_FALSE(waitForTask(deleteVaultRecordAndReadBack(*store, key)));
  EXPECT_EQ(waitForTask(boundedWriteVaultRecord(*store, key, secretText("newer"))), VaultMutationOutcome::unconfirmed);
  EXPECT_EQ(waitForTask(boundedDeleteVaultRecord(*store, key)), VaultMutationOutcome::unconfirmed);
  // The hook has to go first, or it would put the entry back after this delete as well.
  keychain->setAfterCall({});
  EXPECT_TRUE(waitForTask(deleteVaultRecordAndReadBack(*store, key)));
}

TEST_F(ExactRecordTest, BoundedMutationsResolveAmbiguousFailuresByReadingBack) {
  // The write lands but the call reports a failure: the read-back confirms it.
  keychain->setAfterCall([](const KeychainCall &call) -> QCoro::Task<> {
    // Reads are left alone, since the read-back needs one that works to settle the outcome.
    if (call.operation == KeychainOperation::write || call.operation == KeychainOperation::remove) {
      throw KeychainException(KeychainFailure::failed);
    }
    co_return;
  });
  EXPECT_EQ(waitForTask(boundedWriteVaultRecord(*store, key, secretText("v"))), VaultMutationOutcome::confirmed);
  EXPECT_EQ(waitForTask(boundedDeleteVaultRecord(*store, key)), VaultMutationOutcome::confirmed);
  // Nothing lands and the read-back fails too: unconfirmed, never success.
  keychain->setAfterCall({});
  // The co_return after the throw is what makes this lambda a coroutine; without it the exception
  // would leave the call itself instead of the task.
  keychain->setBeforeCall([](const KeychainCall &) -> QCoro::Task<> {
    throw KeychainException(KeychainFailure::unavailable);
    co_return;
  });
  EXPECT_EQ(waitForTask(boundedWriteVaultRecord(*store, key, secretText("v"))), VaultMutationOutcome::unconfirmed);
  // A write that never answers within the bound: the read-back, also held, cannot confirm it.
  KeychainCallGate gate;
  keychain->setBeforeCall([gate](const KeychainCall &) -> QCoro::Task<> { co_await gate.wait(); });
  EXPECT_EQ(waitForTask(boundedWriteVaultRecord(*store, key, secretText("v"), std::chrono::milliseconds(30))),
            VaultMutationOutcome::unconfirmed);
  // Held calls outlast the 30 ms bound. They must be let go before quiescing, which would
  // otherwise wait on them forever.
  gate.release();
  waitForTask(store->quiesceForAccountDeletion());
  EXPECT_EQ(store->nativeCallsInFlight(), 0);
}

}  // namespace
}  // namespace qf
