// The source's durable transfer attempt over a real secret store: fixed idempotency material, the
// activation and acknowledgement bound to the scope and read back, settled attempts removed only by
// their own evidence, and an unreadable record kept until its explicit repair.
#include "network/transfer/account_device_transfer_source_attempt.h"

#include "core/async/wait_for_task.h"
#include "network/transfer/transfer_test_values.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using testing::TransferFixture;
using testing::transferIdOf;
using testing::transferLongIdOf;

// The helpers below reach the keychain through this literal and not through the vault, so the
// tests pin where the record lives. A vault that stored it under another name would leave stored()
// empty.
const char *const kAttemptKey = "quillfence.account.device_transfer_source_attempt.v1";

// Takes the call itself: arguments refused before the work is queued throw at once.
template <typename Call>
std::string attemptOutcomeOf(Call call) {
  try {
    waitForTask(call());
    return "ok";
  } catch (const AccountTrustCodeException &error) {
    return error.code();
  } catch (const ControlPlaneProtocolException &error) {
    // The prefix keeps a protocol refusal apart from a trust code of the same text. An exception
    // of another type is not caught here, so it fails the test.
    return "protocol:" + error.code();
  }
}
// The lambda delays the expression until attemptOutcomeOf is inside its try. Capturing by
// reference is enough because the helper waits for the task before it returns.
#define attemptOutcome(...) attemptOutcomeOf([&] { return __VA_ARGS__; })

class SourceAttemptVaultTest : public ::testing::Test {
 protected:
  SourceAttemptVaultTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    // The raw pointer has to be taken before the move, which hands ownership to the store. It is
    // valid only while store_ lives.
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
    // The vault draws through random_ at each call, not through a copy of it, so a test can swap
    // the generator after the vault is built.
    vault_ = std::make_unique<AccountDeviceTransferSourceAttemptVault>(
        *store_, [this](std::size_t length) { return random_(length); });
  }

  AccountDeviceTransferSourceAttempt create() {
    // The ids come from the fixture's activation, so the attempt has the scope that bindActivation
    // later checks. Calling this twice asks for the same scope again.
    const auto a = fx_.activation();
    return waitForTask(vault_->loadOrCreate(a.accountId(), a.homeSpaceId(), fx_.intent(), a.sourceDeviceKeyId()));
  }
  // The fixture's activation, under the nonce the attempt drew.
  ControlPlaneAccountDeviceTransferActivation activationFor(const AccountDeviceTransferSourceAttempt &attempt) {
    auto fields = fx_.activationFields();
    fields.activationNonce = attempt.activationNonce();
    return ControlPlaneAccountDeviceTransferActivation(fields);
  }
  // Reads the raw item past the vault, so a record that the vault refuses to load still shows up.
  // An empty result means that no item exists.
  std::optional<std::string> stored() {
    const auto found = keychain_->items().find(QString::fromLatin1(kAttemptKey));
    if (found == keychain_->items().end()) return std::nullopt;
    return std::string(found->second.begin(), found->second.end());
  }
  void put(const std::string &text) { keychain_->items()[QString::fromLatin1(kAttemptKey)] = testing::secretOf(text); }
  // An unchanged count shows that a repeated call returned the stored attempt without writing it
  // again.
  int writes() const { return keychain_->callCount(KeychainOperation::write); }

  TransferFixture fx_;
  int draws_ = 0;
  // Each draw fills the whole length with the next counter value: the first is all 0x01, the
  // second all 0x02. Values from separate draws therefore differ, yet stay the same from run to
  // run.
  std::function<QByteArray(std::size_t)> random_ = [this](std::size_t length) {
    return QByteArray(static_cast<qsizetype>(length), static_cast<char>(++draws_));
  };
  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
  std::unique_ptr<AccountDeviceTransferSourceAttemptVault> vault_;
};

TEST_F(SourceAttemptVaultTest, FixesItsIdempotencyMaterialAndBindsEachStepToTheScope) {
  const auto created = create();
  EXPECT_NE(created.idempotencyKey(), created.activationNonce());
  // Searching backwards from position 0 can match only at the start, so this fixes the version as
  // the first key and accountId as the second.
  EXPECT_EQ(stored()->rfind("{\"version\":1,\"accountId\":\"AgIC", 0), 0u);
  // The same scope returns the stored attempt unchanged; another scope is refused and changes nothing.
  const int afterCreate = writes();
  EXPECT_TRUE(create().hasSameAttempt(created));
  EXPECT_EQ(writes(), afterCreate);
  const auto a = fx_.activation();
  const AccountDeviceTransferIntent other(transferLongIdOf('\x0e'), fx_.label, fx_.destination.publicKeySpki(),
                                          fx_.destination.fingerprintSha256());
  EXPECT_EQ(attemptOutcome(vault_->loadOrCreate(a.accountId(), a.homeSpaceId(), other, a.sourceDeviceKeyId())),
            "device_transfer_request_mismatch");

  const auto activation = activationFor(created);
  EXPECT_EQ(attemptOutcome(vault_->bindActivation(activation, transferLongIdOf('\x0f'))),
            "device_transfer_attempt_write_conflict");
  // Here the idempotency key is right, but the activation carries the fixture's own nonce instead
  // of the one drawn for this attempt. The call before it had the right activation and a wrong
  // key.
  EXPECT_EQ(attemptOutcome(vault_->bindActivation(fx_.activation(), created.idempotencyKey())),
            "device_transfer_scope_conflict");
  const auto bound = waitForTask(vault_->bindActivation(activation, created.idempotencyKey()));
  ASSERT_TRUE(bound.activation());
  EXPECT_TRUE(waitForTask(vault_->bindActivation(activation, created.idempotencyKey())).hasSameAttempt(bound));

  const QByteArray digest(32, '\x0d');
  EXPECT_EQ(attemptOutcome(vault_->acknowledge(transferIdOf('\x06'), digest, transferIdOf('\x0b'))),
            "device_transfer_ack_scope_mismatch");
  // Both ids are the ones accepted below, so only the digest's length, 31 bytes instead of 32, is
  // at fault.
  EXPECT_EQ(attemptOutcome(vault_->acknowledge(transferIdOf('\x06'), digest.left(31), transferIdOf('\x01'))),
            "invalid_receipt_digest");
  const auto acknowledged = waitForTask(vault_->acknowledge(transferIdOf('\x06'), digest, transferIdOf('\x01')));
  EXPECT_EQ(acknowledged.acknowledgedReceiptDigestSha256(), digest);
  const int afterAck = writes();
  waitForTask(vault_->acknowledge(transferIdOf('\x06'), digest, transferIdOf('\x01')));
  EXPECT_EQ(writes(), afterAck);

  // Settled only by its own evidence.
  EXPECT_EQ(attemptOutcome(vault_->clearAfterReconciliation(transferIdOf('\x06'), created.idempotencyKey(),
                                                            fx_.requestId, transferIdOf('\x0b'))),
            "device_transfer_attempt_write_conflict");
  // Once an activation is bound, a foreign last id is enough for a refusal. The clearing call
  // above also failed on it, although its key and request id fit the attempt.
  EXPECT_EQ(attemptOutcome(vault_->abandonAfterInvalidation(transferIdOf('\x0b'))),
            "device_transfer_attempt_write_conflict");
  EXPECT_TRUE(stored());
  EXPECT_EQ(attemptOutcome(vault_->abandonAfterInvalidation(transferIdOf('\x01'))), "ok");
  EXPECT_FALSE(stored());
  // Abandoning again with no record left still succeeds, so a caller can repeat it.
  EXPECT_EQ(attemptOutcome(vault_->abandonAfterInvalidation(transferIdOf('\x01'))), "ok");
}

TEST_F(SourceAttemptVaultTest, EntropyAndClearingRules) {
  // Every draw returns the same bytes, so the idempotency key and the nonce would be equal. The
  // vault refuses that instead of storing the pair.
  random_ = [](std::size_t length) { return QByteArray(static_cast<qsizetype>(length), '\x01'); };
  const auto a = fx_.activation();
  EXPECT_EQ(attemptOutcome(vault_->loadOrCreate(a.accountId(), a.homeSpaceId(), fx_.intent(), a.sourceDeviceKeyId())),
            "entropy_unavailable");
  // This generator returns 31 bytes whatever length was asked for.
  random_ = [](std::size_t) { return QByteArray(31, '\x02'); };
  EXPECT_EQ(attemptOutcome(vault_->loadOrCreate(a.accountId(), a.homeSpaceId(), fx_.intent(), a.sourceDeviceKeyId())),
            "entropy_unavailable");
  EXPECT_FALSE(stored());

  random_ = [this](std::size_t length) {
    return QByteArray(static_cast<qsizetype>(length), static_cast<char>(++draws_));
  };
  // With nothing stored, clearing is a conflict, whereas abandonAfterInvalidation accepts a
  // missing record.
  EXPECT_EQ(attemptOutcome(vault_->clearAfterReconciliation(transferIdOf('\x06'), transferLongIdOf('\x01'),
                                                            fx_.requestId, transferIdOf('\x01'))),
            "device_transfer_attempt_write_conflict");
  const auto created = create();
  // An attempt the server never bound is cleared on its idempotency key and request id alone.
  EXPECT_EQ(attemptOutcome(vault_->clearAfterReconciliation(transferIdOf('\x0a'), created.idempotencyKey(),
                                                            fx_.requestId, transferIdOf('\x0b'))),
            "ok");
  EXPECT_FALSE(stored());
}

TEST_F(SourceAttemptVaultTest, UnreadableRecordsAreKeptUntilTheirExplicitRepair) {
  const auto created = create();
  waitForTask(vault_->bindActivation(activationFor(created), created.idempotencyKey()));
  // The snapshot is taken after binding, so it holds an activation that the cases below can
  // contradict.
  const std::string good = *stored();
  // A record that still loads cannot be discarded, so the repair is no way to drop a usable
  // attempt.
  EXPECT_EQ(attemptOutcome(vault_->discardUnreadable()), "device_transfer_attempt_repair_not_required");

  struct Case {
    const char *name;
    std::function<void(Json &)> change;
  };
  const Case cases[] = {
      {"a digest without an activation",
       [](Json &j) {
         // The activation is removed along with adding a well-formed 32-byte digest, which leaves
         // an acknowledgement with nothing to acknowledge.
         j["activation"] = nullptr;
         j["acknowledgedReceiptDigestSha256"] = canonicalBase64Url(QByteArray(32, '\x01')).toStdString();
       }},
      {"a nonce other than the activation's",
       [](Json &j) { j["activationNonce"] = transferLongIdOf('\x1f').toStdString(); }},
      {"an intent digest of another intent",
       [](Json &j) { j["intentDigestSha256"] = canonicalBase64Url(QByteArray(32, '\x01')).toStdString(); }},
      {"a 14th key", [](Json &j) { j["note"] = "x"; }},
      {"version 2", [](Json &j) { j["version"] = 2; }},
      {"an activation given as text", [](Json &j) { j["activation"] = "{}"; }},
      {"a label over 128 bytes", [](Json &j) { j["deviceLabel"] = std::string(129, 'a'); }},
  };
  for (const auto &c : cases) {
    // Each case parses the good text afresh, so changes do not add up, and canonical writing
    // leaves the edit as the only difference.
    Json record = *parseStrictJson(QByteArray::fromStdString(good));
    c.change(record);
    put(writeCanonicalJson(record));
    EXPECT_EQ(attemptOutcome(vault_->load()), "device_transfer_attempt_corrupt") << c.name;
  }
  Json padded = *parseStrictJson(QByteArray::fromStdString(good));
  // This oversized record stays in the keychain and is the one that the steps below try to replace
  // and then discard.
  padded["deviceLabel"] = std::string(17000, 'a');
  put(writeCanonicalJson(padded));
  EXPECT_EQ(attemptOutcome(vault_->load()), "device_transfer_attempt_corrupt");
  // Nothing but the explicit repair removes it.
  const auto a = fx_.activation();
  // Treating an unreadable record as absent would draw a new idempotency key over an attempt that
  // may already be under way.
  EXPECT_EQ(attemptOutcome(vault_->loadOrCreate(a.accountId(), a.homeSpaceId(), fx_.intent(), a.sourceDeviceKeyId())),
            "device_transfer_attempt_corrupt");
  EXPECT_TRUE(stored());
  EXPECT_EQ(attemptOutcome(vault_->discardUnreadable()), "ok");
  EXPECT_FALSE(stored());
  // Discarding succeeds for an unreadable record and for none at all. Only a readable one is
  // refused, as at the start of this test.
  EXPECT_EQ(attemptOutcome(vault_->discardUnreadable()), "ok");
}

#undef attemptOutcome

}  // namespace
}  // namespace qf
