// The two durable Recovery Kit records over the real secret store: one setup attempt per installation
// with its idempotency key kept across calls, and the redemption attempt through its states, with
// the stored forms that must read as the one state error and the guards that keep one redemption
// from turning into another.
#include "security/recovery/account_recovery_redemption_attempt.h"
#include "security/recovery/account_recovery_setup_attempt.h"

#include "core/async/wait_for_task.h"
#include "core/encoding/canonical_base64url.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/identity/account_device_identity.h"
#include "security/store/platform_secret_store.h"
#include "security/store/secret_vault_support.h"
#include "support/test_helpers.h"

#include <functional>

#include <gtest/gtest.h>

namespace qf {
namespace {

// These helpers take either a vault task or a plain callable, and yield nullopt when nothing was
// thrown, which is how a case can also assert acceptance.
constexpr auto setupCodeOf = testing::codeOf<AccountRecoverySetupAttemptException>;
constexpr auto redemptionCodeOf = testing::codeOf<AccountRecoveryRedemptionAttemptException>;
constexpr auto stateMessageOf = testing::messageOf<AccountTrustStateError>;

const QString kAttemptAccount = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
const QString kAttemptSpace = QStringLiteral("EBESExQVFhcYGRobHB0eHw");
const QString kRedemptionKey = QString::fromLatin1(AccountRecoveryRedemptionAttemptRecord::kStorageKey);

// The method id is filled with the byte after the key's, so kitOf('\x21') has a key of 0x21 bytes
// and a method id of 0x22 bytes. Another fill therefore changes both, while account and space stay
// equal.
AccountRecoveryKit kitOf(char fill, qint64 generation = 1) {
  QByteArray key(32, fill);
  return AccountRecoveryKit(kAttemptAccount, generation, kAttemptSpace, QByteArray(16, static_cast<char>(fill + 1)),
                            SecretBytes(key.begin(), key.end()));
}

// The public key and its fingerprint come from one private scalar, so they agree with each other.
// The same fill gives the same binding, and another fill stands for another destination device.
AccountRecoveryDestinationIdentityBinding bindingOf(char fill) {
  const auto identity = AccountDeviceIdentity::fromPrivateScalar(byteView(QByteArray(32, fill)));
  return AccountRecoveryDestinationIdentityBinding(identity.publicKeySpki(), identity.fingerprintSha256());
}

// Layout: the label, one NUL, the challenge id, the device key id, then 60 filler bytes. With
// 16-byte ids that is the label plus 93 bytes. The NUL is appended by hand because building a
// QByteArray from a C string leaves its terminator out. The fill gives transcripts that share both
// ids and differ only in their tail.
QByteArray authorizationTranscript(const QByteArray &challengeId, const QByteArray &deviceKeyId, char fill = 'x') {
  QByteArray transcript(kRecoveryAuthorizationLabel);
  transcript.append('\0').append(challengeId).append(deviceKeyId).append(QByteArray(60, fill));
  return transcript;
}

class AccountRecoveryAttemptsTest : public ::testing::Test {
 protected:
  AccountRecoveryAttemptsTest() : store_(std::make_unique<InMemoryKeychain>()), setups_(store_), redemptions_(store_) {}

  // Reads below the vaults, so a test sees the exact bytes kept. The marker keeps a missing record
  // apart from one that holds an empty text.
  std::string stored(const QString &key) {
    const auto value = waitForTask(store_.read(key));
    return value ? std::string(value->begin(), value->end()) : std::string("<absent>");
  }
  // Writes past the vaults' own checks, which is the way these tests plant records that a vault
  // would not write itself.
  void put(const QString &key, const std::string &text) { waitForTask(store_.write(key, secretText(text))); }

  // Must stay declared before the two vaults: members are constructed in declaration order, and
  // both vaults are built from this store. Sharing it is also what lets stored() and put() reach
  // the vaults' records.
  PlatformSecretStore store_;
  AccountRecoverySetupAttemptVault setups_;
  AccountRecoveryRedemptionAttemptVault redemptions_;
};

TEST_F(AccountRecoveryAttemptsTest, OneSetupAttemptKeepsItsKeyAndRefusesAnotherRequest) {
  const AccountRecoveryKit kit = kitOf('\x21');
  const QByteArray digest(32, '\x03');
  const auto first = waitForTask(setups_.loadOrCreate(kit, digest));
  // The second call finds the record of the first and returns its key, so a repeated request goes
  // out under the same idempotency key.
  const auto second = waitForTask(setups_.loadOrCreate(kit, digest));
  EXPECT_EQ(first.idempotencyKey(), second.idempotencyKey());
  // Another digest for the same kit is refused and does not replace the stored attempt; otherwise
  // one key could come to cover two different requests.
  EXPECT_EQ(setupCodeOf(setups_.loadOrCreate(kit, QByteArray(32, '\x04'))), "recovery_setup_request_mismatch");
  // A 31-byte digest also differs from the stored one, so this code shows that the length is
  // checked before the comparison with the record.
  EXPECT_EQ(setupCodeOf(setups_.loadOrCreate(kit, QByteArray(31, '\x04'))), "invalid_request_digest");
  // Key and digest match here and only the kit differs, which is enough to refuse. Deletion needs
  // all three to match the stored attempt.
  EXPECT_EQ(setupCodeOf(setups_.deleteExact(second.idempotencyKey(), kitOf('\x22'), digest)),
            "recovery_setup_attempt_write_conflict");
  waitForTask(setups_.deleteExact(second.idempotencyKey(), kit, digest));
  EXPECT_FALSE(waitForTask(setups_.load()).has_value());
  waitForTask(setups_.deleteExact(second.idempotencyKey(), kit, digest));  // nothing stored: nothing to do

  // A random source that returns the kit's own key writes nothing.
  AccountRecoverySetupAttemptVault leaking(store_, [](std::size_t) { return std::vector<int>(32, 0x21); });
  // The source yields 0x21 for each byte, exactly the key of kitOf('\x21'). The record has to be
  // deleted before this call, since a stored attempt would be returned without needing a new key.
  EXPECT_EQ(setupCodeOf(leaking.loadOrCreate(kit, digest)), "entropy_unavailable");
  EXPECT_EQ(stored(QString::fromLatin1(AccountRecoverySetupAttemptRecord::kStorageKey)), "<absent>");
}

TEST_F(AccountRecoveryAttemptsTest, AnUnreadableSetupRecordBlocksWithTheStateError) {
  const auto attempt = waitForTask(setups_.loadOrCreate(kitOf('\x21'), QByteArray(32, '\x03')));
  const QString key = QString::fromLatin1(AccountRecoverySetupAttemptRecord::kStorageKey);
  std::string text = stored(key);
  // Drops the closing brace and adds one more member, so the text is still well-formed JSON and
  // only the unknown member can be the reason for refusing it.
  const std::string extra = text.substr(0, text.size() - 1) + ",\"x\":1}";
  std::string version2 = text;
  // The 11 replaced characters are exactly "version":1 with its quotes. If the stored spelling
  // changed, find would return npos and replace would throw, so the case cannot quietly test an
  // unchanged record.
  version2.replace(version2.find("\"version\":1"), 11, "\"version\":2");
  // The blank text holds no JSON value at all, yet it gives the same message as the two
  // well-formed records: a caller sees one state error whatever is wrong with the stored form.
  for (const std::string &broken : {extra, version2, std::string(4097, ' ')}) {
    put(key, broken);
    EXPECT_EQ(stateMessageOf(setups_.load()),
              "Stored account recovery setup attempt is invalid; explicit recovery reconciliation is required.");
  }
  (void)attempt;
}

TEST_F(AccountRecoveryAttemptsTest, SupersessionEvidence) {
  const AccountRecoveryKit four = kitOf('\x21', 4);
  const AccountRecoveryKit five = kitOf('\x21', 5);
  // A higher generation is proof by itself: 5 is past the kit's 4, so no fingerprint is needed.
  EXPECT_TRUE(AccountRecoverySetupSupersessionEvidence(5, std::nullopt).provesSupersessionOf(four));
  // At an equal generation the number alone proves nothing, because the kit at 5 may be this very
  // one. Only a fingerprint that differs from the kit's own settles it, as the next two checks
  // show.
  EXPECT_FALSE(AccountRecoverySetupSupersessionEvidence(5, std::nullopt).provesSupersessionOf(five));
  EXPECT_TRUE(AccountRecoverySetupSupersessionEvidence(5, QByteArray(32, '\x01')).provesSupersessionOf(five));
  EXPECT_FALSE(AccountRecoverySetupSupersessionEvidence(5, five.fingerprintSha256()).provesSupersessionOf(five));
  // Evidence of generation 4 is behind the kit's 5, so it says nothing about the kit having been
  // replaced.
  EXPECT_FALSE(AccountRecoverySetupSupersessionEvidence(4, std::nullopt).provesSupersessionOf(five));
  EXPECT_EQ(setupCodeOf([] { AccountRecoverySetupSupersessionEvidence(-1, std::nullopt); }),
            "invalid_supersession_evidence");
}

TEST_F(AccountRecoveryAttemptsTest, ARedemptionMovesThroughItsStatesWithOneKey) {
  const AccountRecoveryKit kit = kitOf('\x31');
  const auto binding = bindingOf('\x41');
  const auto created = waitForTask(redemptions_.loadOrCreate(binding, kit));
  EXPECT_EQ(created.state(), AccountRecoveryRedemptionState::prepared);
  EXPECT_EQ(created.destinationLabel(), QStringLiteral("Recovered Quillfence viewer"));
  // The replacement takes the generation after the original's, here 1 + 1 = 2.
  EXPECT_EQ(created.replacementKit().generation(), 2);
  const auto again = waitForTask(redemptions_.loadOrCreate(binding, kit));
  EXPECT_TRUE(again.hasSameAttempt(created)) << "same key and replacement kit, written once";
  // The attempt belongs to one destination identity. A second device with the same kit is refused
  // and does not take over the stored key.
  EXPECT_EQ(redemptionCodeOf(redemptions_.loadOrCreate(bindingOf('\x42'), kit)), "redemption_scope_mismatch");
  // A kit at the highest generation leaves no number for its replacement. This kit also differs
  // from the stored one, so the code shows that the generation is checked before the scope.
  EXPECT_EQ(redemptionCodeOf(redemptions_.loadOrCreate(binding, kitOf('\x33', kMaxRecoveryKitGeneration))),
            "recovery_generation_exhausted");

  const QByteArray challengeId(16, '\x51');
  const QByteArray deviceKeyId(16, '\x52');
  const QString challengeText = canonicalBase64Url(challengeId);
  const QString deviceText = canonicalBase64Url(deviceKeyId);
  const QByteArray transcript = authorizationTranscript(challengeId, deviceKeyId);
  const QString key = created.idempotencyKey();
  EXPECT_EQ(redemptionCodeOf(redemptions_.discardDefinitivelyRejected(challengeText, key)), "redemption_state_conflict")
      << "prepared: no challenge bound, the discard refuses";
  auto bound = waitForTask(redemptions_.bindChallenge(transcript, challengeText, deviceText, key));
  EXPECT_EQ(bound.state(), AccountRecoveryRedemptionState::challengeBound);
  // Challenge and key both match now, but without a proof the discard still refuses: the state
  // decides, not just the identifiers.
  EXPECT_EQ(redemptionCodeOf(redemptions_.discardDefinitivelyRejected(challengeText, key)),
            "redemption_state_conflict");
  const auto proven = waitForTask(redemptions_.createProof(transcript, challengeText, key));
  EXPECT_EQ(proven.state(), AccountRecoveryRedemptionState::proofBound);
  // Repeating the call with the same transcript gives the same attempt back, so a caller may retry
  // after losing the answer.
  EXPECT_TRUE(waitForTask(redemptions_.createProof(transcript, challengeText, key)).hasSameAttempt(proven));
  // Both ids and the length are unchanged and only the tail goes from 'x' to 'y', so checking the
  // ids alone would not catch this. A proof stays tied to the whole transcript.
  EXPECT_EQ(redemptionCodeOf(
                redemptions_.createProof(authorizationTranscript(challengeId, deviceKeyId, 'y'), challengeText, key)),
            "recovery_transcript_mismatch");

  // A fresh challenge for the same device key drops the proof.
  const QByteArray otherChallenge(16, '\x53');
  // The step goes back from proofBound to challengeBound under the same idempotency key. The old
  // signature covered the old transcript and would not fit the new challenge.
  const auto rebound = waitForTask(redemptions_.bindChallenge(authorizationTranscript(otherChallenge, deviceKeyId),
                                                              canonicalBase64Url(otherChallenge), deviceText, key));
  EXPECT_EQ(rebound.state(), AccountRecoveryRedemptionState::challengeBound);
  EXPECT_FALSE(rebound.proofSignature().has_value());
  // The text names device key 0x54, while the transcript and the bound attempt carry 0x52. A
  // challenge may change within one redemption, the device key may not.
  EXPECT_EQ(redemptionCodeOf(
                redemptions_.bindChallenge(transcript, challengeText, canonicalBase64Url(QByteArray(16, '\x54')), key)),
            "recovery_challenge_mismatch");

  // Rebinding removed the proof, so a new one is made over the new transcript before the receipt
  // is bound.
  waitForTask(redemptions_.createProof(authorizationTranscript(otherChallenge, deviceKeyId),
                                       canonicalBase64Url(otherChallenge), key));
  const QByteArray receipt(32, '\x61');
  const auto redeemed =
      waitForTask(redemptions_.bindRedemptionReceipt(canonicalBase64Url(otherChallenge), key, receipt));
  EXPECT_EQ(redeemed.state(), AccountRecoveryRedemptionState::redeemed);
  // Once redeemed, the attempt keeps its first receipt, and a different one is refused, not
  // written over it.
  EXPECT_EQ(redemptionCodeOf(
                redemptions_.bindRedemptionReceipt(canonicalBase64Url(otherChallenge), key, QByteArray(32, '\x62'))),
            "redemption_receipt_mismatch");
  // Completion removes the record, so it asks for the same key and receipt. With the wrong receipt
  // it refuses, and the load that follows shows the record is still there.
  EXPECT_EQ(redemptionCodeOf(redemptions_.complete(key, QByteArray(32, '\x62'))), "redemption_state_conflict");
  EXPECT_TRUE(waitForTask(redemptions_.load()).has_value());
  waitForTask(redemptions_.complete(key, receipt));
  EXPECT_EQ(stored(kRedemptionKey), "<absent>");
  waitForTask(redemptions_.complete(key, receipt));  // nothing stored: nothing to do
}

TEST_F(AccountRecoveryAttemptsTest, StoredRedemptionFormsThatMustNotBeRead) {
  const auto created = waitForTask(redemptions_.loadOrCreate(bindingOf('\x41'), kitOf('\x31')));
  const QByteArray challengeId(16, '\x51');
  const QByteArray deviceKeyId(16, '\x52');
  // A challenge is bound first so that the stored record carries a transcript and a device key id,
  // which the altered forms below depend on.
  waitForTask(redemptions_.bindChallenge(authorizationTranscript(challengeId, deviceKeyId),
                                         canonicalBase64Url(challengeId), canonicalBase64Url(deviceKeyId),
                                         created.idempotencyKey()));
  const std::string bound = stored(kRedemptionKey);
  Json record = *parseStrictJson(bound);

  // The earlier form without the device key id reads it from the transcript, after the challenge id.
  Json version1 = record;
  version1.erase("destinationDeviceKeyId");
  version1["version"] = 1;
  put(kRedemptionKey, writeCanonicalJson(version1));
  const auto legacy = waitForTask(redemptions_.load());
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->destinationDeviceKeyId(), canonicalBase64Url(deviceKeyId));

  // Each variant starts from a fresh copy of the valid record, so its change does not carry over
  // into the next case.
  const auto variant = [&](const std::function<void(Json &)> &change) {
    Json copy = record;
    change(copy);
    return writeCanonicalJson(copy);
  };
  const std::string message =
      "Stored account recovery redemption attempt is invalid; exact server reconciliation is required.";
  // The first two cases change only the state: prepared contradicts the challenge that is still
  // present, and redeemed lacks a proof and a receipt. Then come a label with a leading space, an
  // unknown version, and an unknown member, refused even though its value is null.
  const std::string cases[] = {
      variant([](Json &r) { r["state"] = "prepared"; }),
      variant([](Json &r) { r["state"] = "redeemed"; }),
      variant([](Json &r) { r["destinationLabel"] = " Recovered Quillfence viewer"; }),
      variant([](Json &r) { r["version"] = 3; }),
      variant([](Json &r) { r["extra"] = nullptr; }),
      variant([&](Json &r) {
        // A record of the earlier form has only its transcript to take the device key id from, so
        // one cut to its first 72 bytes makes the whole record unreadable.
        r.erase("destinationDeviceKeyId");
        r["version"] = 1;
        QByteArray shortChallenge = authorizationTranscript(challengeId, deviceKeyId).left(72);
        r["challenge"] = canonicalBase64Url(shortChallenge).toStdString();
      }),
      std::string(65537, ' '),
  };
  for (const std::string &text : cases) {
    put(kRedemptionKey, text);
    EXPECT_EQ(stateMessageOf(redemptions_.load()), message) << text.substr(0, 80);
    // The record carries the idempotency key and the replacement kit. Were the reader to drop or
    // rewrite it, the means to reconcile with the server would be lost.
    EXPECT_EQ(stored(kRedemptionKey), text) << "never deleted or rewritten by the reader";
  }
}

TEST_F(AccountRecoveryAttemptsTest, DestinationLabels) {
  const AccountRecoveryKit original = kitOf('\x31');
  const AccountRecoveryKit replacement =
      AccountRecoveryKit(kAttemptAccount, 2, kAttemptSpace, QByteArray(16, '\x77'), SecretBytes(32, 0x35));
  const auto binding = bindingOf('\x41');
  // The digest is derived from the same kits, binding and label, so the label is the only thing
  // that varies. The arguments are evaluated before the constructor runs, so a refusal may come
  // from the derivation as well as from the constructor. The six nullopt fields hold what later
  // states bind.
  const auto build = [&](const QString &label) {
    return AccountRecoveryRedemptionAttempt(AccountRecoveryRedemptionFields{
        AccountRecoveryRedemptionState::prepared, original, binding, label, replacement,
        canonicalBase64Url(QByteArray(32, '\x09')),
        deriveRecoveryRedemptionRequestDigest(original, binding, label, replacement), std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  };
  EXPECT_EQ(redemptionCodeOf([&] { build(QStringLiteral(" Viewer")); }), "invalid_destination_label");
  EXPECT_EQ(redemptionCodeOf([&] { build(QStringLiteral("View\ter")); }), "invalid_destination_label");
  // The limit sits between these two lengths: 129 characters are refused, 128 accepted.
  EXPECT_EQ(redemptionCodeOf([&] { build(QString(129, QLatin1Char('v'))); }), "invalid_destination_label");
  EXPECT_EQ(redemptionCodeOf([&] { build(QString(128, QLatin1Char('v'))); }), std::nullopt);
  // The original is passed as its own replacement, so the generation does not advance. The digest
  // is not derived from these fields either, and the code shows that the kit check comes first.
  EXPECT_EQ(redemptionCodeOf([&] {
              AccountRecoveryRedemptionAttempt(AccountRecoveryRedemptionFields{
                  AccountRecoveryRedemptionState::prepared, original, binding, QStringLiteral("Viewer"), original,
                  canonicalBase64Url(QByteArray(32, '\x09')), QByteArray(32, '\0'), std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt, std::nullopt});
            }),
            "replacement_kit_scope_mismatch");
}

}  // namespace
}  // namespace qf
