// The camera trust records over a real secret store and an in-memory keychain: the enrollment and
// connection session with their exact reading, verified writes, scope rules and exact deletions; the
// camera enrollment attempt's renamed failures; the owner's camera revocation attempt, which an
// unreadable record blocks until its explicit repair; and the viewer's per-camera live-session attempt with
// its retry window, old record forms and unreadable records.
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/camera_revocation_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"

#include "core/async/wait_for_task.h"
#include "core/encoding/canonical_base64url.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/crypto/sha256.h"
#include "security/store/platform_secret_store.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Each id uses its own fill letter, so a search in stored text finds the intended field. The final
// "A" or "Q" leaves the 4 spare bits of a 22-character base64url id at zero, as the records
// require.
const QString kCameraAccount = QString(21, 'A') + "Q";
const QString kCameraSpace = QString(21, 'C') + "A";
const QString kCameraId = QString(21, 'E') + "A";
const QString kCameraKey = QString(21, 'F') + "A";

std::string cameraRecordText(const SecretBytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reduces a task's outcome to "ok", an error code or a message. The coded exception is tried first
// so that its short code is reported; the second handler returns the full text of other
// std::logic_error types, such as the messages for invalid stored records. Anything else passes
// through and fails the test.
template <typename T>
std::string cameraCodeOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const AccountTrustCodeException &error) {
    return error.code();
  } catch (const std::logic_error &error) {
    return error.what();
  }
}

// Only the revision and the second digest can vary, so an enrollment built with one changed
// argument differs from the default in exactly that field.
CameraEnrollment enrollmentOf(qint64 revision = 3, char digest = 'd') {
  return CameraEnrollment(kCameraAccount, kCameraSpace, kCameraId, revision, kCameraKey, QByteArray(32, 'f'),
                          QByteArray(32, digest));
}

// Encodes 32 equal bytes, which gives a canonical 43-character token. Different fills give
// different tokens of the same valid shape.
SecretBytes tokenOf(char fill) {
  const QByteArray text = canonicalBase64Url(QByteArray(32, fill)).toLatin1();
  return SecretBytes(text.begin(), text.end());
}

// The default expiry has 13 digits, and the ConnectionSession test counts on that length when it
// cuts the field out of the stored text.
CameraConnectionSession sessionOf(char token = 't', qint64 expiresAt = 1'800'000'000'000) {
  return CameraConnectionSession(kCameraAccount, kCameraSpace, kCameraId, kCameraKey, tokenOf(token),
                                 QStringLiteral("quillfence-live-signaling"), expiresAt);
}

// Builds a new keychain and store for each test. Vaults work through store_, while put and stored
// use the keychain's map directly, so a test can damage a record between two vault calls and then
// check that its bytes were left as they were.
class CameraRecordsTest : public ::testing::Test {
 protected:
  CameraRecordsTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    // Read before the move, since the local unique_ptr is null afterwards.
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
  }
  // Adds no keychain call, so it neither counts in writes() nor triggers the hooks some tests
  // install. That lets a hook call it without recursion.
  void put(const QString &key, const std::string &value) { keychain_->items()[key] = testing::secretOf(value); }
  std::optional<std::string> stored(const QString &key) {
    const auto found = keychain_->items().find(key);
    if (found == keychain_->items().end()) return std::nullopt;
    return cameraRecordText(found->second);
  }
  int writes() const { return keychain_->callCount(KeychainOperation::write); }

  // Borrowed from store_, which owns the keychain.
  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
};

TEST_F(CameraRecordsTest, EnrollmentIsSavedOnceAndDeletedOnlyExactly) {
  CameraEnrollmentVault vault(*store_);
  const auto enrollment = enrollmentOf();
  waitForTask(vault.save(enrollment));
  // An equal enrollment is recognised from the stored record, so this save performs no write.
  waitForTask(vault.save(enrollment));
  EXPECT_EQ(writes(), 1);
  const QString key = QString::fromLatin1(CameraEnrollmentVault::kStorageKey);
  // rfind with position 0 looks at the start of the text alone, so this is a prefix check.
  EXPECT_EQ(stored(key)->rfind("{\"version\":1,\"accountId\":", 0), 0u);
  // A newer revision does not replace the stored enrollment, and neither does another digest.
  // Deletion compares the whole enrollment too, so the record stays until it is shown exactly.
  EXPECT_EQ(cameraCodeOf(vault.save(enrollmentOf(4))), "enrollment_scope_conflict");
  EXPECT_EQ(cameraCodeOf(vault.save(enrollmentOf(3, 'e'))), "enrollment_scope_conflict");
  EXPECT_EQ(cameraCodeOf(vault.deleteExact(enrollmentOf(4))), "enrollment_scope_conflict");
  EXPECT_TRUE(stored(key).has_value());
  waitForTask(vault.deleteExact(enrollment));
  EXPECT_FALSE(stored(key).has_value());
  // Nothing is stored any more, and deleting is still a success.
  waitForTask(vault.deleteExact(enrollment));
  // The printed form shows the revision but leaves out the camera id.
  EXPECT_EQ(enrollment.printed().find(kCameraId.toStdString()), std::string::npos);
  EXPECT_NE(enrollment.printed().find("cameraRevision: 3"), std::string::npos);
}

TEST_F(CameraRecordsTest, InvalidStoredEnrollmentBlocksEveryOperation) {
  CameraEnrollmentVault vault(*store_);
  const QString key = QString::fromLatin1(CameraEnrollmentVault::kStorageKey);
  waitForTask(vault.save(enrollmentOf()));
  // The cases start from text the vault wrote itself, so each one is wrong in a single place and
  // its rejection can be put down to that place.
  const std::string good = *stored(key);
  const std::string blocked = camera_trust_messages::kInvalidStoredEnrollment;
  const std::string revisionText = "\"cameraRevision\":3";
  // A valid record has eight keys. The largest revision that fits a signed 32-bit integer is
  // 2147483647, and one more is refused. In the last row the id keeps its 22 characters but ends
  // in "B" (000001), which sets a spare bit.
  const struct {
    const char *name;
    std::string value;
  } cases[] = {
      {"ninth key", good.substr(0, good.size() - 1) + ",\"extra\":1}"},
      {"version 2", "{\"version\":2" + good.substr(good.find(','))},
      {"revision 0", std::string(good).replace(good.find(revisionText), revisionText.size(), "\"cameraRevision\":0")},
      {"revision 2^31",
       std::string(good).replace(good.find(revisionText), revisionText.size(), "\"cameraRevision\":2147483648")},
      {"23-character id",
       std::string(good).replace(good.find(kCameraId.toStdString()), 22, kCameraId.toStdString() + "A")},
      {"spare bits",
       std::string(good).replace(good.find(kCameraId.toStdString()), 22, QString(21, 'E').toStdString() + "B")},
  };
  for (const auto &row : cases) {
    put(key, row.value);
    EXPECT_EQ(cameraCodeOf(vault.load()), blocked) << row.name;
    // Saving reads the stored record first and stops on an invalid one, so even a good enrollment
    // does not overwrite it. The final check in this loop shows that the bytes are unchanged.
    EXPECT_EQ(cameraCodeOf(vault.save(enrollmentOf())), blocked) << row.name;
    EXPECT_EQ(cameraCodeOf(vault.deleteExact(enrollmentOf())), blocked) << row.name;
    EXPECT_EQ(*stored(key), row.value) << row.name;
  }
  // The constructor applies the same spare-bit rule as reading does.
  EXPECT_THROW(CameraEnrollment(kCameraAccount, kCameraSpace, QString(21, 'E') + "B", 1, kCameraKey,
                                QByteArray(32, 'f'), QByteArray(32, 'd')),
               CameraEnrollmentException);
}

TEST_F(CameraRecordsTest, ConnectionSessionKeepsOneAndDeletesOnlyWhatItIsShown) {
  CameraConnectionSessionVault vault(*store_);
  const auto session = sessionOf();
  waitForTask(vault.save(session));
  waitForTask(vault.save(session));
  EXPECT_EQ(writes(), 1);
  // The token is the same and the expiry is one millisecond later, yet this counts as another
  // session and is refused.
  EXPECT_EQ(cameraCodeOf(vault.save(sessionOf('t', 1'800'000'000'001))), "connection_session_conflict");
  EXPECT_EQ(cameraCodeOf(vault.deleteExact(tokenOf('o'))), "connection_session_conflict");
  SecretBytes shortToken = tokenOf('o');
  // With 42 characters left the token is malformed, and that is reported ahead of any comparison
  // with the stored one.
  shortToken.pop_back();
  EXPECT_EQ(cameraCodeOf(vault.deleteExact(shortToken)), "invalid_encoding");
  // This deletion needs no token but must match the account, camera, key and Space; here the
  // camera id alone differs.
  EXPECT_EQ(cameraCodeOf(vault.deleteForCameraScope(kCameraAccount, QString(21, 'G') + "A", kCameraKey, kCameraSpace)),
            "connection_session_scope_conflict");
  EXPECT_TRUE(waitForTask(vault.load())->hasSameScopeAndToken(session));
  waitForTask(vault.deleteForCameraScope(kCameraAccount, kCameraId, kCameraKey, kCameraSpace));
  EXPECT_FALSE(waitForTask(vault.load()).has_value());
  // The session has already been deleted by scope, so deleting by its token finds nothing and
  // succeeds.
  waitForTask(vault.deleteExact(tokenOf('t')));
  // The session is expired from its expiry millisecond on, and valid one millisecond earlier.
  EXPECT_TRUE(session.isExpiredAt(session.expiresAtEpochMs()));
  EXPECT_FALSE(session.isExpiredAt(session.expiresAtEpochMs() - 1));
  EXPECT_EQ(session.printed().find(cameraRecordText(tokenOf('t'))), std::string::npos);

  const QString key = QString::fromLatin1(CameraConnectionSessionVault::kStorageKey);
  waitForTask(vault.save(session));
  const std::string good = *stored(key);
  // The first case replaces 33 characters: 19 for "expiresAtEpochMs": with its quotes and colon,
  // 13 digits and the closing brace. It depends on the expiry being the last field. The second
  // puts a space where the hyphen was, and the third adds an unknown key.
  for (const std::string &bad :
       {std::string(good).replace(good.find("\"expiresAtEpochMs\":"), 33, "\"expiresAtEpochMs\":0}"),
        std::string(good).replace(good.find("quillfence-live"), 15, "quillfence live"),
        good.substr(0, good.size() - 1) + ",\"x\":1}"}) {
    put(key, bad);
    EXPECT_EQ(cameraCodeOf(vault.load()), camera_trust_messages::kInvalidStoredConnectionSession) << bad;
  }
}

CameraRevocationAttempt revocationOf(qint64 revision = 2, const char *name = "Porch") {
  return CameraRevocationAttempt(kCameraSpace, kCameraId, revision, QString::fromUtf8(name));
}

TEST_F(CameraRecordsTest, AnUnreadableRevocationAttemptBlocksUntilItIsRepaired) {
  CameraRevocationAttemptVault vault(*store_);
  const QString key = QString::fromLatin1(CameraRevocationAttemptVault::kStorageKey);
  waitForTask(vault.loadOrCreate(revocationOf()));
  const std::string good = *stored(key);
  const std::string revisionText = "\"expectedCameraRevision\":2";
  // The first row is cut off before its closing brace. In the control character row the doubled
  // backslash leaves the escape in the JSON text, so the JSON itself parses and it is the decoded
  // name that is refused.
  const struct {
    const char *name;
    std::string value;
  } unreadable[] = {
      {"not JSON", "{\"version\":1"},
      {"an extra key", good.substr(0, good.size() - 1) + ",\"extra\":1}"},
      {"version 2", "{\"version\":2" + good.substr(good.find(','))},
      {"revision 0",
       std::string(good).replace(good.find(revisionText), revisionText.size(), "\"expectedCameraRevision\":0")},
      {"a name with a control character", std::string(good).replace(good.find("Porch"), 5, "Por\\u0007ch")},
      {"a 23-character camera id",
       std::string(good).replace(good.find(kCameraId.toStdString()), 22, kCameraId.toStdString() + "A")},
  };
  for (const auto &row : unreadable) {
    SCOPED_TRACE(row.name);
    put(key, row.value);
    // Every operation stops on it and leaves it as it is.
    EXPECT_EQ(cameraCodeOf(vault.load()), "camera_revocation_attempt_corrupt");
    EXPECT_EQ(cameraCodeOf(vault.loadOrCreate(revocationOf())), "camera_revocation_attempt_corrupt");
    EXPECT_EQ(cameraCodeOf(vault.loadExact(revocationOf())), "camera_revocation_attempt_corrupt");
    EXPECT_EQ(cameraCodeOf(vault.complete(revocationOf())), "camera_revocation_attempt_corrupt");
    EXPECT_EQ(*stored(key), row.value);
    // The explicit repair removes exactly it; a new attempt can then begin.
    EXPECT_EQ(cameraCodeOf(vault.discardCorrupt()), "ok");
    EXPECT_FALSE(stored(key).has_value());
    EXPECT_EQ(cameraCodeOf(vault.loadOrCreate(revocationOf())), "ok");
  }

  // A readable attempt is never repaired away; with nothing stored the repair does nothing.
  EXPECT_EQ(cameraCodeOf(vault.discardCorrupt()), "camera_revocation_repair_not_required");
  EXPECT_EQ(*stored(key), good);
  waitForTask(vault.complete(revocationOf()));
  // With nothing stored this repair reports success, whereas a readable attempt is refused.
  EXPECT_EQ(cameraCodeOf(vault.discardCorrupt()), "ok");
  EXPECT_FALSE(stored(key).has_value());

  // A repair whose delete does not take reports the conflict and keeps the record.
  put(key, "{\"version\":1");
  // Puts the damaged record back right after each remove, as if the delete had not worked. The
  // vault looks again after deleting, finds the record and reports a conflict instead of success.
  keychain_->setAfterCall([this, key](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::remove) put(key, "{\"version\":1");
    co_return;
  });
  EXPECT_EQ(cameraCodeOf(vault.discardCorrupt()), "camera_revocation_attempt_delete_conflict");
  EXPECT_EQ(*stored(key), "{\"version\":1");
  keychain_->setAfterCall({});
}

TEST_F(CameraRecordsTest, EnrollmentAttemptRenamesTheBootstrapFailures) {
  CameraEnrollmentAttemptVault vault(*store_);
  const std::string payload = "{\"domain\":\"quillfence-camera-enrollment-client-v1\"}";
  const QByteArray digest = sha256(QByteArray::fromStdString(payload));
  // The digest must be that of the payload, and the scope is part of the attempt: the repeated
  // call below gets the same key, while another scope is refused.
  const auto attempt = waitForTask(vault.loadOrCreate(digest, payload, QByteArray(32, 's')));
  const auto again = waitForTask(vault.loadOrCreate(digest, payload, QByteArray(32, 's')));
  EXPECT_EQ(again.idempotencyKey(), attempt.idempotencyKey());
  EXPECT_TRUE(stored(QString::fromLatin1(CameraEnrollmentAttemptVault::kStorageKey)).has_value());
  EXPECT_EQ(cameraCodeOf(vault.loadOrCreate(digest, payload, QByteArray(32, 'r'))), "enrollment_scope_mismatch");
  EXPECT_EQ(cameraCodeOf(vault.complete(canonicalBase64Url(QByteArray(32, 'k')))), "enrollment_attempt_write_conflict");
  // The result is bound under the attempt's own key and digest. A different result for the same
  // attempt is then refused, and complete removes the record.
  waitForTask(vault.bindVerifiedResult(attempt.idempotencyKey(), digest, "{\"cameraId\":\"a\"}"));
  EXPECT_EQ(cameraCodeOf(vault.bindVerifiedResult(attempt.idempotencyKey(), digest, "{\"cameraId\":\"b\"}")),
            "enrollment_result_mismatch");
  waitForTask(vault.complete(attempt.idempotencyKey()));
  EXPECT_FALSE(waitForTask(vault.load()).has_value());
  // Repeating complete after the record is gone succeeds.
  waitForTask(vault.complete(attempt.idempotencyKey()));
  put(QString::fromLatin1(CameraEnrollmentAttemptVault::kStorageKey), "{\"version\":9}");
  EXPECT_EQ(cameraCodeOf(vault.load()), camera_trust_messages::kInvalidStoredEnrollmentAttempt);
}

class ViewerAttemptTest : public CameraRecordsTest {
 protected:
  // Any 32 bytes will do here, since this vault takes a request digest without its payload. The
  // Space and camera ids are likewise plain text, not 22-character base64url.
  const QByteArray digest_ = QByteArray(32, 'q');
  const QString space_ = QStringLiteral("space-1");
  const QString camera_ = QStringLiteral("camera-1");
};

TEST_F(ViewerAttemptTest, ReusesTheKeyInsideTheWindowAndStartsAfreshAfterIt) {
  qint64 now = 1'000'000;
  // The clock captures now by reference, so changing the variable moves the vault's time without
  // waiting.
  ViewerLiveSessionAttemptVault vault(*store_, {}, [&now] { return now; });
  const auto first = waitForTask(vault.loadOrCreate(camera_, digest_, space_));
  EXPECT_FALSE(first.isRecovery());
  // The attempt is now 119,999 ms old, still inside the window: it is returned with its key and
  // marked as a recovery. The single millisecond added below makes its age 120,000, and it is
  // gone.
  now += 119'999;
  const auto second = waitForTask(vault.loadOrCreate(camera_, digest_, space_));
  EXPECT_EQ(second.idempotencyKey(), first.idempotencyKey());
  EXPECT_TRUE(second.isRecovery());
  // Inside the window another request digest is an error, not a missing attempt, so one key cannot
  // be used for two requests.
  EXPECT_EQ(cameraCodeOf(vault.load(camera_, QByteArray(32, 'z'), space_)), "live_session_request_mismatch");
  now += 1;
  EXPECT_FALSE(waitForTask(vault.load(camera_, digest_, space_)).has_value());
  const auto third = waitForTask(vault.loadOrCreate(camera_, digest_, space_));
  EXPECT_NE(third.idempotencyKey(), first.idempotencyKey());
  // A clock that went back treats the attempt as expired.
  now -= 10;
  EXPECT_FALSE(waitForTask(vault.load(camera_, digest_, space_)).has_value());

  const auto fourth = waitForTask(vault.loadOrCreate(camera_, digest_, space_));
  // Completing needs the key of the stored attempt; a well-formed but different key leaves it in
  // place for the proper call below.
  EXPECT_EQ(cameraCodeOf(vault.complete(camera_, canonicalBase64Url(QByteArray(32, 'x')), digest_, space_)),
            "live_session_attempt_write_conflict");
  waitForTask(vault.complete(camera_, fourth.idempotencyKey(), digest_, space_));
  EXPECT_FALSE(stored(ViewerLiveSessionAttemptVault::storageKeyFor(space_, camera_)).has_value());
}

TEST_F(ViewerAttemptTest, OldFormsAreMigratedAndUnreadableRecordsReported) {
  qint64 now = 5'000'000;
  ViewerLiveSessionAttemptVault vault(*store_, {}, [&now] { return now; });
  const QString key = ViewerLiveSessionAttemptVault::storageKeyFor(space_, camera_);
  EXPECT_EQ(key.size(), 90);
  const std::string idempotency = canonicalBase64Url(QByteArray(32, 'i')).toStdString();
  const std::string digestText = canonicalBase64Url(digest_).toStdString();

  // A matching legacy record moves to the first scope that asks for its request.
  put(QString::fromLatin1(ViewerLiveSessionAttemptVault::kLegacyStorageKey),
      "{\"version\":1,\"idempotencyKey\":\"" + idempotency + "\",\"requestDigestSha256\":\"" + digestText + "\"}");
  // The legacy record names no scope, so the requested camera and Space take it over. Its key is
  // kept, the record is rewritten under the scoped storage key, and the legacy entry is removed.
  // It counts as a recovery because that key may already have been used.
  const auto migrated = waitForTask(vault.loadOrCreate(camera_, digest_, space_));
  EXPECT_EQ(migrated.idempotencyKey().toStdString(), idempotency);
  EXPECT_TRUE(migrated.isRecovery());
  EXPECT_FALSE(stored(QString::fromLatin1(ViewerLiveSessionAttemptVault::kLegacyStorageKey)).has_value());
  EXPECT_NE(stored(key)->find("\"version\":3"), std::string::npos);

  // A version 2 record reads as a recovery and is rewritten as version 3.
  const std::string v3 = *stored(key);
  // The text "scopeDigestSha256":" is 21 characters long, and the digest after it takes 43, the
  // length of 32 bytes in base64url. Taking it from a record the vault wrote avoids computing the
  // scope digest here.
  const std::string scopeDigest = v3.substr(v3.find("\"scopeDigestSha256\":\"") + 21, 43);
  put(key, "{\"version\":2,\"scopeDigestSha256\":\"" + scopeDigest + "\",\"idempotencyKey\":\"" + idempotency +
               "\",\"requestDigestSha256\":\"" + digestText + "\"}");
  EXPECT_TRUE(waitForTask(vault.load(camera_, digest_, space_))->isRecovery());
  // Loading alone was enough to rewrite the record. Version 2 has no creation time, so the current
  // clock value of 5000000 is stored and the retry window starts at the migration.
  EXPECT_NE(stored(key)->find("\"createdAtEpochMs\":5000000"), std::string::npos);

  // The same record under another camera's key carries the wrong scope digest.
  const QString other = ViewerLiveSessionAttemptVault::storageKeyFor(space_, QStringLiteral("camera-2"));
  // The scope digest inside the record ties it to its camera, so a record copied to another key is
  // reported as unreadable and not used.
  put(other, *stored(key));
  EXPECT_THROW(waitForTask(vault.load(QStringLiteral("camera-2"), digest_, space_)),
               ViewerLiveSessionAttemptUnreadableError);
  // Discarding takes just the camera and Space, with no digest or key, because neither can be read
  // reliably from such a record.
  waitForTask(vault.discardUnreadable(QStringLiteral("camera-2"), space_));
  EXPECT_FALSE(waitForTask(vault.load(QStringLiteral("camera-2"), digest_, space_)).has_value());

  // An id with a leading space is refused, and so is one of 65 characters, while 64 are accepted.
  // In the accepted case "ok" means that nothing was stored, not that an attempt was found.
  EXPECT_EQ(cameraCodeOf(vault.load(QStringLiteral(" id"), digest_, space_)), "invalid_live_session_scope");
  EXPECT_EQ(cameraCodeOf(vault.load(QString(65, 'c'), digest_, space_)), "invalid_live_session_scope");
  EXPECT_EQ(cameraCodeOf(vault.load(QString(64, 'c'), digest_, space_)), "ok");
  EXPECT_EQ(cameraCodeOf(vault.load(camera_, QByteArray(31, 'q'), space_)), "invalid_request_digest");
}

// A write or delete that timed out may still have taken effect: the read-back decides, and only a
// read-back that disagrees fails (as the storage failure, not as a conflict).
TEST_F(ViewerAttemptTest, ATimedOutWriteOrDeleteIsDecidedByItsReadBack) {
  qint64 now = 1'000'000;
  ViewerLiveSessionAttemptVault vault(*store_, {}, [&now] { return now; });
  const QString key = ViewerLiveSessionAttemptVault::storageKeyFor(space_, camera_);
  // Simulates a timeout on one kind of operation. With landed false the exception comes before the
  // call, so the keychain stays unchanged; with landed true it comes after the change was made.
  // Both hooks are set every time, so the one from the previous step does not linger.
  const auto timeOut = [this](KeychainOperation operation, bool landed) {
    auto hook = [operation](const KeychainCall &call) -> QCoro::Task<> {
      if (call.operation == operation) throw KeychainException(KeychainFailure::timedOut);
      co_return;
    };
    keychain_->setBeforeCall(landed ? InMemoryKeychain::Hook{} : InMemoryKeychain::Hook(hook));
    keychain_->setAfterCall(landed ? InMemoryKeychain::Hook(hook) : InMemoryKeychain::Hook{});
  };

  timeOut(KeychainOperation::write, false);
  // The read-back finds no record, so the write is reported as failed. In the next step the same
  // timeout comes after the write has landed, the read-back finds the attempt, and the caller gets
  // it as usual.
  EXPECT_EQ(cameraCodeOf(vault.loadOrCreate(camera_, digest_, space_)), "secure_storage_unavailable");
  EXPECT_FALSE(stored(key).has_value());
  timeOut(KeychainOperation::write, true);
  const auto attempt = waitForTask(vault.loadOrCreate(camera_, digest_, space_));
  EXPECT_TRUE(stored(key).has_value());

  timeOut(KeychainOperation::remove, false);
  // The record is still there after the timed-out remove, so complete fails and can be repeated
  // with the same key. The second call succeeds, because its read-back finds the record gone.
  EXPECT_EQ(cameraCodeOf(vault.complete(camera_, attempt.idempotencyKey(), digest_, space_)),
            "secure_storage_unavailable");
  EXPECT_TRUE(stored(key).has_value());
  timeOut(KeychainOperation::remove, true);
  EXPECT_EQ(cameraCodeOf(vault.complete(camera_, attempt.idempotencyKey(), digest_, space_)), "ok");
  EXPECT_FALSE(stored(key).has_value());
  keychain_->setBeforeCall({});
  keychain_->setAfterCall({});
}

TEST_F(ViewerAttemptTest, DamagedLegacyRecordIsErasedSilently) {
  qint64 now = 5'000'000;
  ViewerLiveSessionAttemptVault vault(*store_, {}, [&now] { return now; });
  // Version 2 is not a valid form under the legacy key. A plain load erases such a record and
  // reports no attempt, whereas an unreadable record under a scoped key raises an error and waits
  // for discardUnreadable.
  put(QString::fromLatin1(ViewerLiveSessionAttemptVault::kLegacyStorageKey), "{\"version\":2}");
  EXPECT_FALSE(waitForTask(vault.load(camera_, digest_, space_)).has_value());
  EXPECT_FALSE(stored(QString::fromLatin1(ViewerLiveSessionAttemptVault::kLegacyStorageKey)).has_value());
}

}  // namespace
}  // namespace qf
