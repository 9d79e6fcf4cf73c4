// The destination's durable transfer record over a real secret store: its three stages, every
// signature and digest re-verified on reading, records of another deployment reported as such, and
// removal only with the evidence each ending needs.
#include "network/transfer/account_device_transfer_authorization.h"

#include "core/async/wait_for_task.h"
#include "network/transfer/transfer_test_values.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using testing::kTransferOrigin;
using testing::TransferFixture;
using testing::transferIdOf;
using Phase = AccountDeviceTransferAuthorizationPhase;

// The tests read and write this keychain entry behind the vault's back, so the name must be the
// one the vault uses; otherwise stored() would find nothing.
const char *const kAuthorizationKey = "quillfence.account.device_transfer_authorization.v1";

// Takes the call itself: arguments refused before the work is queued throw at once.
template <typename Call>
std::string authorizationOutcomeOf(Call call) {
  // Both the call and the wait are inside the try, so a refusal thrown at once and one that comes
  // through the task give the same text.
  try {
    waitForTask(call());
    return "ok";
  } catch (const AccountTrustCodeException &error) {
    return error.code();
  } catch (const ControlPlaneProtocolException &error) {
    // The prefix keeps the two exception types apart: a test that expects a bare code fails if the
    // protocol layer raised it. Exceptions of other types pass through and fail the test.
    return "protocol:" + error.code();
  }
}
// Wraps the expression in a lambda so that it is evaluated inside the try above and not while the
// arguments are built. It is variadic so that commas in the expression do not split it.
#define authorizationOutcome(...) authorizationOutcomeOf([&] { return __VA_ARGS__; })

// Runs the vault over a real PlatformSecretStore with an in-memory keychain beneath it. Tests
// drive the vault, then look at the stored bytes directly or replace them through the keychain.
class AuthorizationVaultTest : public ::testing::Test {
 protected:
  AuthorizationVaultTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    // The raw pointer is taken before the move, since the unique_ptr is empty afterwards.
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
    vault_ = vaultFor(kTransferOrigin);
  }
  // The first request id drawn is the fixture's, so that its activation is the one for this intent;
  // later draws differ unless `repeats`.
  std::unique_ptr<AccountDeviceTransferAuthorizationVault> vaultFor(std::optional<QString> origin,
                                                                    bool repeats = false) {
    // The counter is shared because the callable may be copied: all copies then go on from the
    // same draw and do not each start again at 5.
    auto draws = std::make_shared<char>('\x05');
    return std::make_unique<AccountDeviceTransferAuthorizationVault>(
        *store_, std::move(origin), [draws, repeats](std::size_t length) {
          // A draw is one byte repeated to the length asked for: the first is all 0x05, the next
          // all 0x06, unless `repeats` holds it at 0x05.
          const QByteArray drawn(static_cast<qsizetype>(length), *draws);
          if (!repeats) ++*draws;
          return drawn;
        });
  }
  // The material the source hands over, signed by the source's key. The proof is made over the
  // fixture's receipt, so a field altered afterwards no longer matches it.
  AccountDeviceTransferReceiptMaterial receipt() const {
    return AccountDeviceTransferReceiptMaterial{
        fx_.pairId,       fx_.relaySessionId,         QStringLiteral("dest:1"),       QStringLiteral("source:1"),
        fx_.activation(), fx_.source.publicKeySpki(), fx_.source.fingerprintSha256(), fx_.receipt().sign(fx_.source)};
  }
  // A time at which authorizing still works. The first test also tries 1700000300000, 200 seconds
  // later, and is refused as expired.
  QDateTime beforeExpiry() const { return QDateTime::fromMSecsSinceEpoch(1700000100000, Qt::UTC); }
  AccountDeviceTransferAuthorization prepare() {
    return waitForTask(vault_->prepare(fx_.destination.fingerprintSha256(), fx_.destination.publicKeySpki()));
  }
  // Reads the raw record past the vault, so that a check on storage does not rest on the code
  // under test. std::nullopt means that no entry exists.
  std::optional<std::string> stored() {
    const auto found = keychain_->items().find(QString::fromLatin1(kAuthorizationKey));
    if (found == keychain_->items().end()) return std::nullopt;
    return std::string(found->second.begin(), found->second.end());
  }
  // Replaces the stored record without any of the vault's checks, which is how damaged or foreign
  // records get in.
  void put(const Json &record) {
    keychain_->items()[QString::fromLatin1(kAuthorizationKey)] = testing::secretOf(writeCanonicalJson(record));
  }
  // Lets a test show that a repeated call left storage alone, by comparing the count before and
  // after.
  int writes() const { return keychain_->callCount(KeychainOperation::write); }

  TransferFixture fx_;
  // Not owned here: the keychain was moved into store_, so this pointer is good only while that
  // store lives.
  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
  // Declared after store_ and therefore destroyed before it, as the vault is built on a reference
  // to that store.
  std::unique_ptr<AccountDeviceTransferAuthorizationVault> vault_;
};

// Walks one record through its whole life, trying the refusals of each stage just before the step
// that succeeds. The steps depend on each other, so their order matters.
TEST_F(AuthorizationVaultTest, PreparedAuthorizedActivatedAndCompleted) {
  // With nothing prepared there is no intent for the receipt to belong to.
  EXPECT_EQ(authorizationOutcome(vault_->authorize(receipt(), beforeExpiry())), "destination_transfer_not_prepared");
  const auto prepared = prepare();
  EXPECT_EQ(prepared.phase(), Phase::prepared);
  EXPECT_EQ(prepared.intent().requestId(), fx_.requestId);
  EXPECT_EQ(prepared.intent().deviceLabel(), QStringLiteral("Quillfence viewer"));
  // Preparing again with the same key returns the pending intent. A new one would carry the second
  // draw, all 0x06, and no longer fit the activation.
  EXPECT_EQ(prepare().intent().requestId(), fx_.requestId);
  // A different key may not take over the pending intent.
  EXPECT_EQ(authorizationOutcome(vault_->prepare(fx_.source.fingerprintSha256(), fx_.source.publicKeySpki())),
            "destination_transfer_intent_conflict");

  auto forged = receipt();
  // One flipped bit in the signature is enough.
  forged.sourceProof[10] = static_cast<char>(forged.sourceProof[10] ^ 1);
  EXPECT_EQ(authorizationOutcome(vault_->authorize(forged, beforeExpiry())), "invalid_source_receipt_proof");
  auto elsewhere = receipt();
  // Here the proof is untouched and a field it covers is changed, so the ids of the paired devices
  // cannot be swapped under a valid signature.
  elsewhere.sourcePairDeviceId = QStringLiteral("source:2");
  EXPECT_EQ(authorizationOutcome(vault_->authorize(elsewhere, beforeExpiry())), "invalid_source_receipt_proof");
  EXPECT_EQ(authorizationOutcome(vault_->authorize(receipt(), QDateTime::fromMSecsSinceEpoch(1700000300000, Qt::UTC))),
            "destination_authorization_expired");
  // Both vaults share the store and so see the same prepared record; they differ only in the
  // origin they were given.
  const auto withoutOrigin = vaultFor(std::nullopt);
  const auto otherDeployment = vaultFor(QStringLiteral("https://other.example"));
  EXPECT_EQ(authorizationOutcome(withoutOrigin->authorize(receipt(), beforeExpiry())),
            "control_plane_authentication_origin_required");
  EXPECT_EQ(authorizationOutcome(otherDeployment->authorize(receipt(), beforeExpiry())),
            "destination_authorization_binding_conflict");
  // The same record can still be authorized, so none of the refusals above spoiled it.
  EXPECT_EQ(waitForTask(vault_->authorize(receipt(), beforeExpiry())).phase(), Phase::authorized);

  const auto proof = fx_.activation().createProof(fx_.destination).signature();
  // The proof is right but the id is not the one that belongs to this activation, so the call
  // fails on scope.
  EXPECT_EQ(authorizationOutcome(vault_->markActivated(proof, transferIdOf('\x0b'))),
            "destination_authorization_scope_conflict");
  // Now the id is right and the signature comes from the right key, but it was made over the
  // request and not the activation.
  EXPECT_EQ(authorizationOutcome(vault_->markActivated(fx_.request().sign(fx_.destination), transferIdOf('\x01'))),
            "invalid_destination_activation_proof");
  const auto activated = waitForTask(vault_->markActivated(proof, transferIdOf('\x01')));
  EXPECT_EQ(activated.phase(), Phase::activated);
  // Worked out apart from the vault, from the receipt and both proofs, and then used as the
  // evidence that complete() asks for.
  const QByteArray digest = fx_.receipt().receiptDigestSha256(proof, receipt().sourceProof);
  EXPECT_EQ(activated.receiptDigestSha256(), digest);
  // Neither the repeated activation nor the load from a second vault may write; the count is
  // compared after both.
  const int afterActivation = writes();
  waitForTask(vault_->markActivated(proof, transferIdOf('\x01')));
  // After a restart the same record reads back and verifies from scratch.
  const auto restarted = vaultFor(kTransferOrigin);
  EXPECT_TRUE(waitForTask(restarted->load())->sameAuthorization(activated));
  EXPECT_EQ(writes(), afterActivation);
  // Once activated, a record can no longer be dropped as unactivated, even with the right request
  // id.
  EXPECT_EQ(authorizationOutcome(vault_->discardUnactivated(fx_.requestId)),
            "destination_authorization_scope_conflict");

  QByteArray otherDigest = digest;
  // A digest of the right length with one bit changed must not remove the record.
  otherDigest[0] = static_cast<char>(otherDigest[0] ^ 1);
  EXPECT_EQ(authorizationOutcome(vault_->complete(otherDigest, transferIdOf('\x01'))),
            "destination_authorization_scope_conflict");
  EXPECT_EQ(authorizationOutcome(vault_->complete(digest, transferIdOf('\x01'))), "ok");
  EXPECT_FALSE(stored());
  // Completing again after the record is gone succeeds, so a caller that missed the first answer
  // can repeat the call.
  EXPECT_EQ(authorizationOutcome(vault_->complete(digest, transferIdOf('\x01'))), "ok");
}

// Takes sound records from storage, changes one thing and puts them back. Loading must notice even
// though the vault itself never wrote such a record.
TEST_F(AuthorizationVaultTest, EveryReadReverifiesTheRecord) {
  prepare();
  // Copied before authorize() runs, because the later stages replace the record under the same
  // key.
  const Json prepared = *parseStrictJson(QByteArray::fromStdString(*stored()));
  waitForTask(vault_->authorize(receipt(), beforeExpiry()));
  const auto proof = fx_.activation().createProof(fx_.destination).signature();
  waitForTask(vault_->markActivated(proof, transferIdOf('\x01')));
  const Json activated = *parseStrictJson(QByteArray::fromStdString(*stored()));

  struct Case {
    const char *name;
    // Points at one of the two sound records above, which outlive the table; the loop copies it
    // before changing it.
    const Json *base;
    std::function<void(Json &)> change;
    const char *code;
  };
  // Changes the last character but one, to 'A' or, if it is 'A' already, to 'B', so the text
  // always differs while its length and alphabet stay the same. The value must be a string of at
  // least two characters.
  const auto flipLastCharacter = [](Json &j, const char *key) {
    std::string text = j[key].get<std::string>();
    text[text.size() - 2] = text[text.size() - 2] == 'A' ? 'B' : 'A';
    j[key] = text;
  };
  // The key set is exact: an extra key is refused even when null, and a missing key is not the
  // same as a null one. The other rows break the match between phase and fields, or between a
  // field and the proof or digest that covers it.
  const Case cases[] = {
      {"a prepared record with a pair id", &prepared, [](Json &j) { j["pairId"] = "pair_ABCdef-123"; },
       "invalid_stored_authorization"},
      {"an 18th key", &prepared, [](Json &j) { j["note"] = nullptr; }, "invalid_stored_authorization"},
      {"a null key left out", &prepared, [](Json &j) { j.erase("pairId"); }, "invalid_stored_authorization"},
      {"an authorized record with a receipt digest", &activated,
       [](Json &j) {
         // Phase and activation proof are put back to the authorized stage, which leaves the
         // receipt digest as the one field that does not belong.
         j["phase"] = "authorized";
         j["destinationActivationProof"] = nullptr;
       },
       "invalid_stored_authorization"},
      {"a changed receipt digest", &activated, [&](Json &j) { flipLastCharacter(j, "receiptDigestSha256"); },
       "invalid_stored_authorization"},
      {"a changed source proof", &activated, [&](Json &j) { flipLastCharacter(j, "sourceProof"); },
       "invalid_stored_authorization"},
      {"a changed relay session", &activated, [](Json &j) { j["relaySessionId"] = std::string(22, 'S'); },
       "invalid_stored_authorization"},
      {"an origin changed in place", &activated, [](Json &j) { j["activation"]["origin"] = "https://other.example"; },
       "invalid_stored_authorization"},
  };
  for (const auto &c : cases) {
    Json record = *c.base;
    c.change(record);
    put(record);
    // load() must read storage each time for these rows to work, since one vault serves them all.
    EXPECT_EQ(authorizationOutcome(vault_->load()), c.code) << c.name;
  }
  // A sound record of another deployment is reported as such, not as damage.
  put(activated);
  // Compare the row with an origin changed in place: there the record contradicts its own proofs,
  // here it is intact and only the reader differs.
  const auto withoutOrigin = vaultFor(std::nullopt);
  const auto otherDeployment = vaultFor(QStringLiteral("https://other.example"));
  EXPECT_EQ(authorizationOutcome(withoutOrigin->load()), "control_plane_authentication_origin_required");
  EXPECT_EQ(authorizationOutcome(otherDeployment->load()), "destination_authorization_binding_conflict");
  // Apart from its size this is the sound prepared record, with a label of 70,000 characters.
  Json oversized = prepared;
  oversized["deviceLabel"] = std::string(70000, 'a');
  put(oversized);
  EXPECT_EQ(authorizationOutcome(vault_->load()), "invalid_stored_authorization");
  // A record that load() refuses can still be cleared, so damage does not block the destination
  // for good.
  EXPECT_EQ(authorizationOutcome(vault_->discardUnreadable()), "ok");
  EXPECT_FALSE(stored());
}

TEST_F(AuthorizationVaultTest, RestartAndEvidenceRules) {
  // With no record stored there is nothing to abandon, and the call succeeds.
  EXPECT_EQ(authorizationOutcome(vault_->abandonActivatedAfterEvidence(
                transferIdOf('\x06'), fx_.destination.fingerprintSha256(), fx_.requestId, transferIdOf('\x01'))),
            "ok");
  // The evidence is checked even when nothing is stored: a fingerprint cut to 31 bytes, one short
  // of a SHA-256 digest, is refused.
  EXPECT_EQ(
      authorizationOutcome(vault_->abandonActivatedAfterEvidence(
          transferIdOf('\x06'), fx_.destination.fingerprintSha256().left(31), fx_.requestId, transferIdOf('\x01'))),
      "invalid_destination_inventory_evidence");
  prepare();
  waitForTask(vault_->authorize(receipt(), beforeExpiry()));
  // The same evidence that passed on an empty store is refused now, because the record is
  // authorized and not activated.
  EXPECT_EQ(authorizationOutcome(vault_->abandonActivatedAfterEvidence(
                transferIdOf('\x06'), fx_.destination.fingerprintSha256(), fx_.requestId, transferIdOf('\x01'))),
            "destination_authorization_scope_conflict");
  // An authorized record is bound to an activation, so a restart must name its id; the request id
  // alone is not enough.
  EXPECT_EQ(authorizationOutcome(vault_->restartAfterInvalidation(fx_.requestId, std::nullopt)),
            "destination_authorization_scope_conflict");
  const auto fresh = waitForTask(vault_->restartAfterInvalidation(fx_.requestId, transferIdOf('\x01')));
  EXPECT_EQ(fresh.phase(), Phase::prepared);
  // A restart keeps the device's key and changes only the request, so the key pair does not have
  // to be made again.
  EXPECT_TRUE(fresh.intent().publicKeySpki() == fx_.destination.publicKeySpki());
  EXPECT_NE(fresh.intent().requestId(), fx_.requestId);
  // The old request id no longer reaches the record, so a late call for the earlier attempt cannot
  // remove the new one.
  EXPECT_EQ(authorizationOutcome(vault_->discardUnactivated(fx_.requestId)),
            "destination_authorization_scope_conflict");
  EXPECT_EQ(authorizationOutcome(vault_->discardUnactivated(fresh.intent().requestId())), "ok");
  EXPECT_FALSE(stored());
}

// A restart must give the request a new identity: a source that repeats the old request id is no
// source of one, and the record stays as it was.
TEST_F(AuthorizationVaultTest, ARestartRefusesARequestIdEqualToTheOldOne) {
  // With `repeats` each draw is all 0x05, so the restart is offered the very id it has to replace.
  vault_ = vaultFor(kTransferOrigin, true);
  prepare();
  const std::optional<std::string> before = stored();
  // The record is only prepared, so leaving out the id is allowed here, and the refusal comes from
  // the repeated draw alone.
  EXPECT_EQ(authorizationOutcome(vault_->restartAfterInvalidation(fx_.requestId, std::nullopt)), "entropy_unavailable");
  // The new id must be checked before anything is written; otherwise a failed restart would cost
  // the destination its pending intent.
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(waitForTask(vault_->load())->intent().requestId(), fx_.requestId);
  // With a source that draws afresh the same restart goes through under a new request id.
  vault_ = std::make_unique<AccountDeviceTransferAuthorizationVault>(
      *store_, kTransferOrigin, [](std::size_t length) { return QByteArray(static_cast<qsizetype>(length), '\x09'); });
  // This source is constant too, but its 0x09 bytes differ from the stored 0x05, and a difference
  // from the old id is all that the restart asks for.
  const auto restarted = waitForTask(vault_->restartAfterInvalidation(fx_.requestId, std::nullopt));
  EXPECT_NE(restarted.intent().requestId(), fx_.requestId);
}

#undef authorizationOutcome

}  // namespace
}  // namespace qf
