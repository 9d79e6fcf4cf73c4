// The local decommission record over a real secret store and an in-memory keychain: exact reading of
// both stages, the scope and name rules of every operation, the confirmation that never changes an
// earlier one, a completion whose delete cannot be confirmed keeping the attempt, and the explicit
// repair of an unreadable record.
#include "security/camera/local_camera_decommission_attempt.h"

#include "core/async/wait_for_task.h"
#include "core/encoding/canonical_base64url.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Twenty-two base64url characters carry 132 bits for a 16-byte id, so the last character must end
// in four zero bits for the text to be canonical. Both endings used here qualify: "A" is 000000
// and "Q" is 010000. Changing the last letter to, say, "B" would leave stray bits.
const QString kDecommissionAccount = QString(21, 'A') + "Q";
const QString kDecommissionSpace = QString(21, 'C') + "A";
const QString kDecommissionCamera = QString(21, 'E') + "A";
const QString kDecommissionKey = QString(21, 'F') + "A";

// The defaults (revision 3, digest of 'd') match what decommissionRecordText writes, so a
// hand-made record and a built enrollment describe the same camera. Passing another digest keeps
// the ids and the revision but gives a different enrollment, which the scope conflict test relies
// on.
CameraEnrollment decommissionedEnrollment(qint64 revision = 3, char digest = 'd') {
  return CameraEnrollment(kDecommissionAccount, kDecommissionSpace, kDecommissionCamera, revision, kDecommissionKey,
                          QByteArray(32, 'f'), QByteArray(32, digest));
}

// Runs the task to its end and turns the outcome into text, so a success and a refusal can be
// compared with one EXPECT_EQ. An exception of another type is not caught here and fails the test,
// which means a storage error must already have been translated into a coded one.
template <typename T>
std::string decommissionCodeOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const AccountTrustCodeException &error) {
    return error.code();
  }
}

// The synchronous counterpart of decommissionCodeOf, for constructors that throw directly instead
// of through a task.
std::string decommissionConstructionCode(const std::function<void()> &build) {
  try {
    build();
    return "ok";
  } catch (const AccountTrustCodeException &error) {
    return error.code();
  }
}

// The stored text of an attempt with its fields replaced.
std::string decommissionRecordText(const std::string &stage, const std::string &terminal,
                                   const std::string &revision = "3", const std::string &extra = "") {
  // Both byte patterns must stay equal to those in decommissionedEnrollment, or the text would
  // describe another enrollment.
  const std::string fingerprint = canonicalBase64Url(QByteArray(32, 'f')).toStdString();
  const std::string digest = canonicalBase64Url(QByteArray(32, 'd')).toStdString();
  // The terminal and enrolled revisions are inserted without quotes, so callers pass raw JSON:
  // null, 4, 3.0 or even a quoted "4". The extra text lands just before the closing brace and
  // therefore has to bring its own leading comma.
  return R"({"version":1,"stage":")" + stage + R"(","cameraName":"Porch","terminalCameraRevision":)" + terminal +
         R"(,"accountId":")" + kDecommissionAccount.toStdString() + R"(","spaceId":")" +
         kDecommissionSpace.toStdString() + R"(","cameraId":")" + kDecommissionCamera.toStdString() +
         R"(","cameraRevision":)" + revision + R"(,"deviceKeyId":")" + kDecommissionKey.toStdString() +
         R"(","deviceFingerprintSha256":")" + fingerprint + R"(","enrollmentIntentDigestSha256":")" + digest + "\"" +
         extra + "}";
}

// Puts a vault over a real store whose keychain lives in memory, so a test can drive the vault and
// also inspect or replace the stored bytes behind it. Members are destroyed in reverse order, so
// the vault goes before the store it was built on.
class LocalDecommissionRecordTest : public ::testing::Test {
 protected:
  LocalDecommissionRecordTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    // The pointer is taken before ownership moves into the store; it stays usable for as long as
    // store_ lives.
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
    vault_ = std::make_unique<LocalCameraDecommissionAttemptVault>(*store_);
  }
  // Writes straight into the keychain map, past the vault and the store, so that records the vault
  // would refuse to produce can still be put in front of its reader.
  void put(const std::string &value) {
    keychain_->items()[LocalCameraDecommissionAttemptVault::kStorageKey] = testing::secretOf(value);
  }
  // Looks at the map rather than asking the vault, which tells a deleted record apart from one
  // that is present but unreadable.
  bool isStored() const { return keychain_->items().count(LocalCameraDecommissionAttemptVault::kStorageKey) == 1; }

  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
  std::unique_ptr<LocalCameraDecommissionAttemptVault> vault_;
};

TEST_F(LocalDecommissionRecordTest, ConstructionChecksRunInOrder) {
  using Stage = LocalCameraDecommissionStage;
  struct Case {
    const char *name;
    QString cameraName;
    Stage stage;
    std::optional<qint64> terminal;
    std::string code;
  } cases[] = {
      {"awaiting", "Porch", Stage::awaitingServer, std::nullopt, "ok"},
      {"confirmed", "Porch", Stage::serverConfirmed, 4, "ok"},
      {"control character in name", QString("Por") + QChar(0x07) + "ch", Stage::awaitingServer, std::nullopt,
       "invalid_camera_name"},
      {"name of 129 code points", QString(129, 'a'), Stage::awaitingServer, std::nullopt, "invalid_camera_name"},
      {"empty name", "", Stage::awaitingServer, std::nullopt, "invalid_camera_name"},
      {"confirmed at the enrolled revision", "Porch", Stage::serverConfirmed, 3, "invalid_terminal_camera_revision"},
      {"confirmed without revision", "Porch", Stage::serverConfirmed, std::nullopt, "invalid_terminal_camera_revision"},
      {"awaiting with revision", "Porch", Stage::awaitingServer, 4, "invalid_decommission_stage"},
      {"bad name wins over bad stage", "", Stage::awaitingServer, 4, "invalid_camera_name"},
  };
  // The enrollment has revision 3, so a confirmed attempt needs a terminal revision above it: 4 is
  // accepted and 3 is refused. The last case breaks two rules at once to fix their order, with the
  // name checked before the stage.
  for (const auto &c : cases) {
    EXPECT_EQ(decommissionConstructionCode([&] {
                LocalCameraDecommissionAttempt(decommissionedEnrollment(), c.cameraName, c.stage, c.terminal);
              }),
              c.code)
        << c.name;
  }
  // The printed form hides the scope and the camera name but shows the stage and the revision. It
  // uses the stored spelling server_confirmed, whereas printedStage gives the enumerator's name.
  const LocalCameraDecommissionAttempt confirmed(decommissionedEnrollment(), "Porch", Stage::serverConfirmed, 4);
  EXPECT_EQ(confirmed.printed(),
            "LocalCameraDecommissionAttempt(scope: [REDACTED], cameraName: [REDACTED], stage: server_confirmed, "
            "terminalCameraRevision: 4)");
  EXPECT_EQ(printedStage(Stage::awaitingServer), "LocalCameraDecommissionStage.awaitingServer");
}

TEST_F(LocalDecommissionRecordTest, StoredRecordsAreReadExactly) {
  struct Case {
    const char *name;
    std::string text;
    bool readable;
  } cases[] = {
      {"awaiting", decommissionRecordText("awaiting_server", "null"), true},
      {"confirmed", decommissionRecordText("server_confirmed", "4"), true},
      {"confirmed at the enrolled revision", decommissionRecordText("server_confirmed", "3"), false},
      {"awaiting with a terminal revision", decommissionRecordText("awaiting_server", "4"), false},
      {"confirmed without a revision", decommissionRecordText("server_confirmed", "null"), false},
      {"unknown stage", decommissionRecordText("revoked", "null"), false},
      {"revision written as a real", decommissionRecordText("awaiting_server", "null", "3.0"), false},
      {"terminal written as text", decommissionRecordText("server_confirmed", "\"4\""), false},
      {"extra key", decommissionRecordText("awaiting_server", "null", "3", R"(,"note":1)"), false},
      {"not JSON", "{", false},
      {"too large", decommissionRecordText("awaiting_server", "null") + std::string(8192, ' '), false},
  };
  // Each text replaces the previous one under the same key, so no case depends on another. The
  // oversized case is a valid record followed by 8192 spaces; JSON allows trailing whitespace, so
  // its length is the one thing wrong with it.
  for (const auto &c : cases) {
    put(c.text);
    EXPECT_EQ(decommissionCodeOf(vault_->load()), c.readable ? "ok" : "local_camera_decommission_attempt_corrupt")
        << c.name;
  }
}

TEST_F(LocalDecommissionRecordTest, StagesMoveForwardForOneScopeAndName) {
  const auto enrollment = decommissionedEnrollment();
  const auto created = waitForTask(vault_->loadOrCreate("Porch", enrollment));
  EXPECT_EQ(created.stage(), LocalCameraDecommissionStage::awaitingServer);
  // Another name or another enrollment of the same camera is a conflict; the same pair resumes.
  EXPECT_EQ(decommissionCodeOf(vault_->loadOrCreate("Garden", enrollment)), "local_camera_decommission_scope_conflict");
  // Ids and revision are unchanged here and the intent digest alone differs, which is enough to
  // make it another scope.
  EXPECT_EQ(decommissionCodeOf(vault_->loadOrCreate("Porch", decommissionedEnrollment(3, 'e'))),
            "local_camera_decommission_scope_conflict");
  EXPECT_EQ(decommissionCodeOf(vault_->loadExact("Garden", enrollment)), "local_camera_decommission_scope_conflict");
  EXPECT_EQ(waitForTask(vault_->loadExact("Porch", enrollment)).stage(), LocalCameraDecommissionStage::awaitingServer);

  // Completing needs the confirmation; abandoning an awaiting one is allowed.
  EXPECT_EQ(decommissionCodeOf(vault_->complete(created)), "local_camera_decommission_scope_conflict");
  const auto confirmed = waitForTask(vault_->markServerConfirmed(created, 4));
  EXPECT_EQ(confirmed.terminalCameraRevision(), 4);
  // The stale awaiting attempt may be confirmed again with the same revision 4, so a caller that
  // missed the first answer can repeat the step. Revision 5 is then refused instead of overwriting
  // the 4.
  EXPECT_EQ(waitForTask(vault_->markServerConfirmed(created, 4)).terminalCameraRevision(), 4);
  EXPECT_EQ(decommissionCodeOf(vault_->markServerConfirmed(created, 5)),
            "local_camera_decommission_confirmation_conflict");
  // Starting again after the confirmation resumes at the confirmed stage; it does not fall back to
  // awaiting.
  EXPECT_EQ(waitForTask(vault_->loadOrCreate("Porch", enrollment)).stage(),
            LocalCameraDecommissionStage::serverConfirmed);
  EXPECT_EQ(decommissionCodeOf(vault_->abandonUnconfirmed(created)), "local_camera_decommission_scope_conflict");
  // serverConfirmed(5) builds an attempt that is valid in itself, but the store holds revision 4,
  // and complete requires the two to agree.
  EXPECT_EQ(decommissionCodeOf(vault_->complete(confirmed.serverConfirmed(5))),
            "local_camera_decommission_scope_conflict");
  waitForTask(vault_->complete(confirmed));
  EXPECT_FALSE(isStored());
  // Completing once more with nothing stored succeeds, so a retry after a finished delete does no
  // harm.
  waitForTask(vault_->complete(confirmed));
  EXPECT_EQ(decommissionCodeOf(vault_->loadExact("Porch", enrollment)), "local_camera_decommission_attempt_missing");
  // With the record gone, loadExact reports it missing, while a confirmation reports a scope
  // conflict and does not recreate it.
  EXPECT_EQ(decommissionCodeOf(vault_->markServerConfirmed(created, 4)), "local_camera_decommission_scope_conflict");

  const auto again = waitForTask(vault_->loadOrCreate("Porch", enrollment));
  waitForTask(vault_->abandonUnconfirmed(again));
  EXPECT_FALSE(isStored());
}

TEST_F(LocalDecommissionRecordTest, UnconfirmedDeleteKeepsTheConfirmedAttempt) {
  const auto created = waitForTask(vault_->loadOrCreate("Porch", decommissionedEnrollment()));
  const auto confirmed = waitForTask(vault_->markServerConfirmed(created, 4));
  // The delete happens but its answer is lost: the attempt is written back for a later retry.
  keychain_->setAfterCall([](const KeychainCall &call) -> QCoro::Task<> {
    // The hook runs after the keychain has carried out the call, so the entry is already gone when
    // this exception is thrown.
    if (call.operation == KeychainOperation::remove) throw std::runtime_error("lost answer");
    co_return;
  });
  EXPECT_EQ(decommissionCodeOf(vault_->complete(confirmed)), "secure_storage_unavailable");
  // The hook must be cleared first, or the retry below would lose its answer too.
  keychain_->setAfterCall({});
  EXPECT_EQ(waitForTask(vault_->load())->stage(), LocalCameraDecommissionStage::serverConfirmed);
  waitForTask(vault_->complete(confirmed));
  EXPECT_FALSE(isStored());
}

TEST_F(LocalDecommissionRecordTest, OnlyAnUnreadableRecordIsDiscarded) {
  // With no record stored there is nothing to repair, and the call returns without an error.
  waitForTask(vault_->discardCorrupt());
  const auto created = waitForTask(vault_->loadOrCreate("Porch", decommissionedEnrollment()));
  EXPECT_EQ(decommissionCodeOf(vault_->discardCorrupt()), "local_camera_decommission_repair_not_required");
  EXPECT_TRUE(isStored());
  // Well-formed JSON that still breaks a rule: terminal revision 3 is not above the enrolled
  // revision 3. Such a record counts as unreadable, just like broken text.
  put(decommissionRecordText("server_confirmed", "3"));
  // Abandoning must read the record before deleting it, so an unreadable one is reported and left
  // in place; discardCorrupt is the call that removes it.
  EXPECT_EQ(decommissionCodeOf(vault_->abandonUnconfirmed(created)), "local_camera_decommission_attempt_corrupt");
  EXPECT_TRUE(isStored());
  waitForTask(vault_->discardCorrupt());
  EXPECT_FALSE(isStored());
  waitForTask(vault_->discardCorrupt());
}

}  // namespace
}  // namespace qf
