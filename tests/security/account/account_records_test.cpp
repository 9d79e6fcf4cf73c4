// The account trust records over a real secret store and an in-memory keychain: enrollment,
// session, Space selection and the durable bootstrap attempt, their exact reading, verified writes,
// scope rules and explicit resets.
#include "security/account/account_bootstrap_attempt.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/account/account_space_selection.h"

#include "core/async/wait_for_task.h"
#include "core/encoding/canonical_base64url.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/crypto/sha256.h"
#include "security/store/platform_secret_store.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Ids are 22 characters of unpadded base64url, which is 132 bits for 16 bytes. The last character
// carries 4 spare bits that must be zero, so the ids here end in "A" (000000) or "Q" (010000).
// Changing a final letter freely would make the constructors throw before a test reaches its
// vault.
const QString kAccount = QString(21, 'A') + "Q";
const QString kDevice = QString(21, 'B') + "A";
const QString kSpace = QString(21, 'C') + "A";
const QString kOtherSpace = QString(21, 'D') + "A";

std::string text(const SecretBytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs the task to its end and turns the outcome into one comparable string: "ok", the code of a
// coded exception, or the whole message of a state error. The task's value is dropped, and other
// exception types pass through and fail the test. An exception thrown while the argument is still
// being built escapes too, because that happens outside this try block.
template <typename T>
std::string codeOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const AccountTrustCodeException &error) {
    return error.code();
  } catch (const AccountTrustStateError &error) {
    return error.what();
  }
}

// Gives each test a fresh store over its own keychain. Tests drive a vault through store_, while
// put and stored reach past it into the keychain's map, to plant records a vault would refuse to
// write and to see the exact text left behind.
class AccountRecordsTest : public ::testing::Test {
 protected:
  AccountRecordsTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    // The pointer has to be taken before the move below, which leaves the local unique_ptr null.
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
  }
  // Goes straight into the map, so planting a record does not add to writes() and replaces
  // whatever the key held.
  void put(const char *key, const std::string &value) {
    keychain_->items()[QString::fromLatin1(key)] = testing::secretOf(value);
  }
  std::optional<std::string> stored(const char *key) {
    const auto found = keychain_->items().find(QString::fromLatin1(key));
    if (found == keychain_->items().end()) return std::nullopt;
    return text(found->second);
  }
  int writes() const { return keychain_->callCount(KeychainOperation::write); }

  // Not owned: it points into the keychain that store_ holds, so it is valid only as long as
  // store_ is.
  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
};

TEST_F(AccountRecordsTest, EnrollmentIsWrittenOnceAndNeverReplacedByAnotherScope) {
  AccountEnrollmentVault vault(*store_);
  const AccountEnrollment enrollment(kAccount, kDevice, kSpace);
  waitForTask(vault.save(enrollment));
  // Saving an equal enrollment succeeds without touching the keychain, which is why the count
  // below stays at 1.
  waitForTask(vault.save(enrollment));
  EXPECT_EQ(writes(), 1);
  // The whole text is compared, so key order and the absence of whitespace are part of the stored
  // format.
  EXPECT_EQ(*stored(AccountEnrollmentVault::kStorageKey), "{\"version\":1,\"accountId\":\"" + kAccount.toStdString() +
                                                              "\",\"deviceKeyId\":\"" + kDevice.toStdString() +
                                                              "\",\"spaceId\":\"" + kSpace.toStdString() + "\"}");
  // One differing field is enough for a conflict, even with the same account and device. The load
  // that follows shows that the refused save left the first record in place.
  EXPECT_EQ(codeOf(vault.save(AccountEnrollment(kAccount, kDevice, kOtherSpace))), "enrollment_scope_conflict");
  EXPECT_TRUE(waitForTask(vault.load())->hasSameScope(enrollment));
  // The reset refuses a record that reads correctly, so it cannot serve as a general delete.
  EXPECT_EQ(codeOf(vault.clearCorrupt()), "corrupt_enrollment_clear_not_allowed");
  // Padding is refused by the constructor, so a badly encoded id fails before any vault sees it.
  EXPECT_THROW(AccountEnrollment(kAccount + "=", kDevice, kSpace), AccountEnrollmentException);
}

TEST_F(AccountRecordsTest, CorruptEnrollmentBlocksUntilClearedExplicitly) {
  AccountEnrollmentVault vault(*store_);
  // Stops just inside the spaceId string, so that each case below can supply its own ending.
  const std::string base = "{\"version\":1,\"accountId\":\"" + kAccount.toStdString() + "\",\"deviceKeyId\":\"" +
                           kDevice.toStdString() + "\",\"spaceId\":\"";
  // The cases are an unknown key, another version, an id of 20 characters (15 bytes rather than
  // 16) and text that is not JSON. The opening {"version":1 is 12 characters long, so substr(12)
  // keeps everything after the version number.
  for (const std::string &bad : {base + kSpace.toStdString() + "\",\"extra\":1}",
                                 "{\"version\":2" + base.substr(12) + kSpace.toStdString() + "\"}",
                                 base + std::string(20, 'A') + "\"}", std::string("not json")}) {
    put(AccountEnrollmentVault::kStorageKey, bad);
    EXPECT_EQ(codeOf(vault.load()), "invalid_stored_enrollment") << bad;
  }
  // The failed loads left the last bad record in place, and that is what gets erased here. A
  // second call finds nothing stored and is refused, just as it is for a valid record.
  EXPECT_EQ(codeOf(vault.clearCorrupt()), "ok");
  EXPECT_FALSE(stored(AccountEnrollmentVault::kStorageKey));
  EXPECT_EQ(codeOf(vault.clearCorrupt()), "corrupt_enrollment_clear_not_allowed");
}

TEST_F(AccountRecordsTest, SessionReadsBothVersionsWritesVersionTwoAndFailsClosed) {
  AccountSessionVault vault(*store_);
  const std::string token = canonicalBase64Url(QByteArray(32, '\x07')).toStdString();
  // Left without its closing brace so that the cases below can append fields before closing it.
  const std::string v1 = "{\"version\":1,\"accountId\":\"" + kAccount.toStdString() + "\",\"deviceKeyId\":\"" +
                         kDevice.toStdString() + "\",\"spaceId\":\"" + kSpace.toStdString() + "\",\"accessToken\":\"" +
                         token + "\",\"expiresAtEpochMs\":5000";
  put(AccountSessionVault::kStorageKey, v1 + "}");
  const auto loaded = waitForTask(vault.load());
  ASSERT_TRUE(loaded);
  // A version 1 record has no accountAuthRevision, and reading it supplies 1.
  EXPECT_EQ(loaded->accountAuthRevision(), 1);
  // The expiry instant itself counts as expired: with 5000 stored, 4999 is the last valid
  // millisecond.
  EXPECT_TRUE(loaded->isExpiredAt(5000));
  EXPECT_FALSE(loaded->isExpiredAt(4999));
  EXPECT_EQ(loaded->printed().find(token), std::string::npos);

  waitForTask(vault.save(*loaded));
  // Saving what was read from version 1 rewrites it as version 2, with the same fields in the same
  // order and the revision added at the end.
  EXPECT_EQ(*stored(AccountSessionVault::kStorageKey),
            "{\"version\":2" + v1.substr(12) + ",\"accountAuthRevision\":1}");

  const std::string invalid = "Stored account session is invalid; account re-authentication is required.";
  // The cases are a version 1 record with an unknown key, one carrying a revision of 0, a version
  // 2 record without its revision, and an array in place of an object. The default revision
  // therefore applies to version 1 alone.
  for (const std::string &bad : {v1 + ",\"extra\":1}", v1 + ",\"accountAuthRevision\":0}",
                                 "{\"version\":2" + v1.substr(12) + "}", std::string("[]")}) {
    put(AccountSessionVault::kStorageKey, bad);
    EXPECT_EQ(codeOf(vault.load()), invalid) << bad;
  }
  // The explicit reset removes only a record that fails its checks.
  EXPECT_EQ(codeOf(vault.clearCorrupt()), "ok");
  EXPECT_FALSE(waitForTask(vault.load()).has_value());
  EXPECT_EQ(codeOf(vault.clearCorrupt()), "corrupt_session_clear_not_allowed");
  EXPECT_THROW(AccountSession(testing::secretOf("short"), 1, kAccount, kDevice, 1, kSpace), AccountSessionException);
}

TEST_F(AccountRecordsTest, SelectionChangesOnlyForItsPrincipal) {
  AccountSpaceSelectionVault vault(*store_);
  const AccountSpaceSelection selection(kAccount, kDevice, kSpace);
  // An equal selection is returned as stored and costs no second write.
  waitForTask(vault.save(selection));
  EXPECT_TRUE(waitForTask(vault.save(selection)).hasSameSelection(selection));
  EXPECT_EQ(writes(), 1);
  // The principal is the account together with the device. kOtherSpace stands in the device
  // position merely as a well-formed id that differs from kDevice.
  EXPECT_EQ(codeOf(vault.save(AccountSpaceSelection(kAccount, kOtherSpace, kSpace))), "selection_principal_conflict");
  EXPECT_EQ(codeOf(vault.deleteExact(kAccount, kOtherSpace)), "selection_principal_conflict");
  // For the same principal a different Space replaces the stored one, where the enrollment vault
  // would report a conflict.
  EXPECT_TRUE(waitForTask(vault.save(AccountSpaceSelection(kAccount, kDevice, kOtherSpace)))
                  .hasSameSelection(AccountSpaceSelection(kAccount, kDevice, kOtherSpace)));
  waitForTask(vault.deleteExact(kAccount, kDevice));
  EXPECT_FALSE(waitForTask(vault.load()).has_value());
  // Deleting again with nothing stored succeeds, so a caller may repeat the call after an
  // uncertain outcome.
  waitForTask(vault.deleteExact(kAccount, kDevice));
  // The id is the right one with "==" added. Padding makes the record invalid; it is not stripped
  // on reading.
  put(AccountSpaceSelectionVault::kStorageKey, "{\"version\":1,\"accountId\":\"" + kAccount.toStdString() +
                                                   "\",\"deviceKeyId\":\"" + kDevice.toStdString() +
                                                   "\",\"selectedSpaceId\":\"" + kSpace.toStdString() + "==\"}");
  EXPECT_EQ(codeOf(vault.load()), "Stored account Space selection is invalid; explicit account recovery is required.");
}

class BootstrapAttemptTest : public AccountRecordsTest {
 protected:
  // Hashes the payload's exact bytes. loadOrCreate checks the digest against the payload, so the
  // two arguments have to be made from the same string.
  static QByteArray digest(const std::string &payload) {
    return sha256(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())));
  }
  const std::string first_ = "{\"n\":1}";
  const std::string second_ = "{\"n\":2}";
  const QByteArray scope_ = QByteArray(32, '\x09');
};

TEST_F(BootstrapAttemptTest, FirstRequestOfAScopeWinsAndKeepsItsKey) {
  AccountBootstrapAttemptVault vault(*store_);
  const auto created = waitForTask(vault.loadOrCreate(digest(first_), first_, scope_));
  // 32 bytes take 43 characters in unpadded base64url.
  EXPECT_EQ(created.idempotencyKey().size(), 43);
  const int afterCreate = writes();
  // Within one scope the stored attempt wins: the second payload is ignored and the caller gets
  // the first key and payload back, with no write. A retry must therefore send the returned
  // payload, not the one it passed in.
  const auto again = waitForTask(vault.loadOrCreate(digest(second_), second_, scope_));
  EXPECT_EQ(again.idempotencyKey(), created.idempotencyKey());
  EXPECT_EQ(again.requestPayload(), first_);
  EXPECT_EQ(writes(), afterCreate);
  EXPECT_EQ(codeOf(vault.loadOrCreate(digest(first_), first_, QByteArray(32, '\x01'))), "bootstrap_scope_mismatch");

  const std::string result = "{\"accountId\":\"x\"}";
  waitForTask(vault.bindVerifiedResult(created.idempotencyKey(), created.requestDigestSha256(), result));
  const int afterBind = writes();
  // Binding the same result again is accepted without a write, while a different one is refused,
  // so a bound result cannot change.
  waitForTask(vault.bindVerifiedResult(created.idempotencyKey(), created.requestDigestSha256(), result));
  EXPECT_EQ(writes(), afterBind);
  EXPECT_EQ(codeOf(vault.bindVerifiedResult(created.idempotencyKey(), created.requestDigestSha256(), "{}")),
            "bootstrap_result_mismatch");
  // Once a result is bound the attempt can no longer be discarded; it has to leave through
  // complete.
  EXPECT_EQ(codeOf(vault.discardUnverified(created.idempotencyKey())), "bootstrap_result_requires_commit");
  const QString otherKey = canonicalBase64Url(QByteArray(32, '\x02'));
  EXPECT_EQ(codeOf(vault.complete(otherKey)), "bootstrap_attempt_write_conflict");
  EXPECT_TRUE(waitForTask(vault.load()).has_value());
  // The first call removes the record and the second finds none, which also counts as success. A
  // wrong key, as above, leaves the record alone.
  waitForTask(vault.complete(created.idempotencyKey()));
  waitForTask(vault.complete(created.idempotencyKey()));
  EXPECT_FALSE(stored(AccountBootstrapAttemptVault::kStorageKey));
}

TEST_F(BootstrapAttemptTest, LegacyRecordsAreUpgradedUnderTheirKey) {
  AccountBootstrapAttemptVault vault(*store_);
  const QString key = canonicalBase64Url(QByteArray(32, '\x03'));
  // The old form holds just a key and a digest, with neither payload nor scope.
  put(AccountBootstrapAttemptVault::kStorageKey, "{\"version\":1,\"idempotencyKey\":\"" + key.toStdString() +
                                                     "\",\"requestDigestSha256\":\"" +
                                                     canonicalBase64Url(digest(first_)).toStdString() + "\"}");
  // With no stored payload to hand back, a request with another digest is refused here, unlike in
  // the test above. The matching request then fills in the missing parts and keeps the old key.
  EXPECT_EQ(codeOf(vault.loadOrCreate(digest(second_), second_, scope_)), "bootstrap_request_mismatch");
  const auto upgraded = waitForTask(vault.loadOrCreate(digest(first_), first_, scope_));
  EXPECT_EQ(upgraded.idempotencyKey(), key);
  EXPECT_EQ(stored(AccountBootstrapAttemptVault::kStorageKey)->substr(0, 12), "{\"version\":2");
}

TEST_F(BootstrapAttemptTest, PayloadRulesEntropyAndCorruptRecords) {
  // The text around the filler, {"p":" and "}, takes 8 characters, so these payloads are exactly
  // 4096 and 4097 bytes long, one on each side of the limit.
  const std::string at4096 = "{\"p\":\"" + std::string(4096 - 8, 'x') + "\"}";
  const std::string at4097 = "{\"p\":\"" + std::string(4097 - 8, 'x') + "\"}";
  EXPECT_TRUE(isCanonicalAttemptPayload(at4096));
  EXPECT_FALSE(isCanonicalAttemptPayload(at4097));
  EXPECT_TRUE(isCanonicalAttemptPayload("{}"));
  for (const char *refused : {"{ }", "[]", ""}) EXPECT_FALSE(isCanonicalAttemptPayload(refused)) << refused;

  AccountBootstrapAttemptVault::Options options;
  // One byte fewer than the 32 a key is made of. The short result is reported as missing entropy
  // and nothing is stored.
  options.randomSource = [](std::size_t) { return QByteArray(31, '\x01'); };
  AccountBootstrapAttemptVault starved(*store_, options);
  EXPECT_EQ(codeOf(starved.loadOrCreate(digest(first_), first_, scope_)), "entropy_unavailable");
  EXPECT_EQ(writes(), 0);
  // Argument checks throw before anything is queued.
  try {
    // The digest belongs to the other payload. The call itself throws, before there is a task to
    // wait for, so codeOf could not catch it and the test needs its own try block.
    auto refused = starved.loadOrCreate(digest(second_), first_, scope_);
    ADD_FAILURE();
  } catch (const AccountBootstrapAttemptException &error) {
    EXPECT_EQ(error.code(), "request_payload_digest_mismatch");
  }

  AccountBootstrapAttemptVault vault(*store_);
  const std::string invalid = "Stored account bootstrap attempt is invalid; explicit account recovery is required.";
  for (const std::string &bad : {std::string(8193, ' '), std::string("{\"version\":3}"), std::string("{}")}) {
    put(AccountBootstrapAttemptVault::kStorageKey, bad);
    EXPECT_EQ(codeOf(vault.load()), invalid);
    // An unreadable record is not treated as absent, so complete fails on it instead of reporting
    // success.
    EXPECT_EQ(codeOf(vault.complete(canonicalBase64Url(QByteArray(32, '\x01')))), invalid);
  }
  // A serialization key of 97 characters is refused when the vault is constructed, not at its
  // first operation.
  EXPECT_THROW(AccountBootstrapAttemptVault(*store_,
                                            [] {
                                              AccountBootstrapAttemptVault::Options o;
                                              o.storageSerializationKey = QString(97, 'a');
                                              return o;
                                            }()),
               std::invalid_argument);
}

}  // namespace
}  // namespace qf
