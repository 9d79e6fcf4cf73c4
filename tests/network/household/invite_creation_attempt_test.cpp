// The invitation creation attempt over a real secret store: one intent keeps one secret across
// restarts (canonical forms compared), another intent is refused and leaves the record alone, only
// the exact stored text is read, and completion and discard delete only what they may.
#include "network/household/invite_creation_attempt.h"

#include "core/async/wait_for_task.h"
#include "network/household/account_invitation_transfer_payload.h"
#include "network/wire/canonical_base64url.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

const QString kOwner = canonicalBase64Url(QByteArray(16, 'a'));
const QString kOwnerKey = canonicalBase64Url(QByteArray(16, 'k'));
const QString kHome = canonicalBase64Url(QByteArray(16, 'h'));
// The order of the encoded ids matters below: sixteen 'p' bytes encode to text starting with "c"
// and sixteen 'y' bytes to text starting with "e", so Porch sorts before Yard.
const QString kPorch = canonicalBase64Url(QByteArray(16, 'p'));
const QString kYard = canonicalBase64Url(QByteArray(16, 'y'));
// A fixed time in UTC makes the expiry limits exact to the millisecond.
const QDateTime kAttemptNow = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
// The vault's own storage key, so tests can read and overwrite the record behind its back.
const QString kAttemptKey = QString::fromLatin1(InviteCreationAttemptRecord::kStorageKey);

using Permission = ControlPlaneCameraPermission;

// Catches the attempt's own exception type alone; any other exception escapes and fails the test.
template <typename T>
std::string attemptOutcome(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const InviteCreationAttemptException &error) {
    return error.code();
  }
}

class InviteCreationAttemptTest : public ::testing::Test {
 protected:
  // The clock, entropy and draw count are declared after the vault but are already initialised
  // when this body runs, so the callbacks made in restart() can use them.
  InviteCreationAttemptTest() : store_(std::make_unique<InMemoryKeychain>()) { restart(); }

  // Builds a new vault over the same store: whatever the old one held in memory is gone and the
  // record remains. The draw count is not reset, so it spans restarts.
  void restart() {
    vault_ = std::make_unique<InviteCreationAttemptVault>(
        store_,
        [this](std::size_t length) {
          // The first draw yields bytes of 8 and the second bytes of 9, so two separately created
          // attempts never share a secret here. A preset entropy ignores the requested length,
          // which lets a test supply too few values.
          ++draws_;
          return entropy_ ? *entropy_ : std::vector<int>(length, 7 + draws_);
        },
        [this] { return now_; });
  }

  // Both the cameras and the second camera's permissions are out of canonical order, so the stored
  // text shows whether they were sorted.
  std::vector<InviteCreationCameraScope> scope() const {
    return {InviteCreationCameraScope(kYard, {Permission::liveView}),
            InviteCreationCameraScope(kPorch, {Permission::talk, Permission::liveView})};
  }

  QCoro::Task<InviteCreationAttempt> create(std::vector<InviteCreationCameraScope> cameras, QDateTime expiry,
                                            QString space = kHome) {
    return vault_->loadOrCreate(kOwner, std::move(cameras), kOwnerKey, expiry, space);
  }

  // Returns the raw record as text, or nothing when no record exists.
  std::optional<std::string> storedText() {
    const auto stored = waitForTask(store_.read(kAttemptKey));
    if (!stored) return std::nullopt;
    return std::string(stored->begin(), stored->end());
  }

  PlatformSecretStore store_;
  std::unique_ptr<InviteCreationAttemptVault> vault_;
  QDateTime now_ = kAttemptNow;
  std::optional<std::vector<int>> entropy_;
  int draws_ = 0;
};

TEST_F(InviteCreationAttemptTest, OneIntentKeepsOneSecretAcrossRestarts) {
  const QDateTime expiry = kAttemptNow.addDays(2).addMSecs(250);
  const auto first = waitForTask(create(scope(), expiry));
  const std::string written = *storedText();
  EXPECT_EQ(written.find(' '), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this fixes the first two
  // fields and their order.
  EXPECT_EQ(written.rfind(R"({"version":1,"accountId":")", 0), 0u);
  // Porch comes first and live_view precedes talk, though scope() lists both the other way round.
  EXPECT_NE(written.find(R"("cameras":[{"cameraId":")" + kPorch.toStdString() +
                         R"(","permissions":["live_view","talk"]},{"cameraId":")" + kYard.toStdString()),
            std::string::npos);

  restart();
  // The same cameras in another order with the permissions listed otherwise: the same intent.
  const auto again = waitForTask(create({InviteCreationCameraScope(kPorch, {Permission::liveView, Permission::talk}),
                                         InviteCreationCameraScope(kYard, {Permission::liveView})},
                                        expiry));
  EXPECT_TRUE(again.hasSameAttempt(first));
  // The second call drew no entropy, so its secret came from the record.
  EXPECT_EQ(draws_, 1);
  EXPECT_EQ(*storedText(), written);
  // The printable form must not contain the secret, since it may end up in a log.
  EXPECT_EQ(first.printed().find(inviteSecretText(first.inviteSecret())), std::string::npos);

  // Another intent is refused and the record stays as it was.
  EXPECT_EQ(attemptOutcome(create(scope(), expiry.addMSecs(1))), "invite_request_mismatch");
  EXPECT_EQ(attemptOutcome(create(scope(), expiry, kPorch)), "invite_request_mismatch");
  EXPECT_EQ(attemptOutcome(create({InviteCreationCameraScope(kPorch, {Permission::liveView})}, expiry)),
            "invite_request_mismatch");
  EXPECT_EQ(*storedText(), written);
}

// The cases share one empty store, and the check for a missing record after them covers every
// refusal at once.
TEST_F(InviteCreationAttemptTest, ArgumentsClockAndEntropyAreCheckedBeforeAnythingIsStored) {
  const QDateTime expiry = kAttemptNow.addDays(1);
  // Seventeen different ids, from 'A' to 'Q', so the number of cameras is at fault and not a
  // duplicate.
  std::vector<InviteCreationCameraScope> seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen.emplace_back(canonicalBase64Url(QByteArray(16, static_cast<char>('A' + i))),
                           std::vector<Permission>{Permission::liveView});
  }
  EXPECT_EQ(attemptOutcome(create(seventeen, expiry)), "invalid_camera_scope");
  EXPECT_EQ(attemptOutcome(create({}, expiry)), "invalid_camera_scope");
  EXPECT_EQ(attemptOutcome(create({InviteCreationCameraScope(kPorch, {Permission::liveView}),
                                   InviteCreationCameraScope(kPorch, {Permission::liveView})},
                                  expiry)),
            "duplicate_camera");
  // This is the same instant as the valid expiry; being expressed in local time is enough to
  // refuse it.
  EXPECT_EQ(attemptOutcome(create(scope(), expiry.toLocalTime())), "invalid_expiry");
  EXPECT_EQ(attemptOutcome(create(scope(), expiry, QStringLiteral("home"))), "invalid_identifier");
  // The limit is exclusive: an expiry equal to the current time already counts as expired.
  EXPECT_EQ(attemptOutcome(create(scope(), kAttemptNow)), "invite_expired");
  // A default QDateTime is invalid and stands for a clock that gives no time.
  now_ = QDateTime();
  EXPECT_EQ(attemptOutcome(create(scope(), expiry)), "clock_unavailable");
  now_ = kAttemptNow;
  // The secret needs 32 values, so 31 are refused and not padded.
  entropy_ = std::vector<int>(31, 1);
  EXPECT_EQ(attemptOutcome(create(scope(), expiry)), "entropy_unavailable");
  // The length is right this time, but one value becomes 256, just past the largest byte value of
  // 255.
  entropy_ = std::vector<int>(32, 1);
  (*entropy_)[5] = 256;
  EXPECT_EQ(attemptOutcome(create(scope(), expiry)), "entropy_unavailable");
  EXPECT_FALSE(storedText());

  // The permissions are checked in the constructor, so an invalid scope cannot be built and no
  // vault is needed.
  const auto permissionsOutcome = [](std::vector<Permission> permissions) -> std::string {
    try {
      InviteCreationCameraScope(kPorch, permissions);
      return "ok";
    } catch (const InviteCreationAttemptException &error) {
      return error.code();
    }
  };
  EXPECT_EQ(permissionsOutcome({}), "invalid_camera_permissions");
  // Talk is refused without live view. The last case shows that live view need not be listed
  // first.
  EXPECT_EQ(permissionsOutcome({Permission::talk}), "invalid_camera_permissions");
  EXPECT_EQ(permissionsOutcome({Permission::liveView, Permission::liveView}), "invalid_camera_permissions");
  EXPECT_EQ(permissionsOutcome({Permission::cameraControl, Permission::liveView}), "ok");
}

TEST_F(InviteCreationAttemptTest, OnlyTheExactStoredTextIsRead) {
  waitForTask(create(scope(), kAttemptNow.addDays(1)));
  const std::string written = *storedText();
  // Changes the first occurrence. The searched text must be present, because replacing at a
  // position that was not found throws.
  const auto replaced = [&written](const std::string &from, const std::string &to) {
    std::string text = written;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Several of these carry the same meaning as the original: added spaces, swapped fields,
  // reordered permissions. They are refused because the stored text must match the canonical form
  // byte for byte, not merely parse.
  const std::string tamperings[] = {
      replaced("\"version\":1", "\"version\": 1"),
      replaced("\"version\":1", "\"version\":2"),
      replaced("{\"version\":1,\"accountId\":\"" + kOwner.toStdString() + "\",",
               "{\"accountId\":\"" + kOwner.toStdString() + "\",\"version\":1,"),
      replaced("[\"live_view\",\"talk\"]", "[\"talk\",\"live_view\"]"),
      replaced("[\"live_view\",\"talk\"]", "[\"live_view\",\"zoom\"]"),
      written + " ",
  };
  for (const auto &text : tamperings) {
    waitForTask(store_.write(kAttemptKey, testing::secretOf(text)));
    EXPECT_EQ(attemptOutcome(vault_->load()), "invalid_stored_invite_attempt") << text;
    // The matching intent is refused too. An unreadable record is reported and not quietly
    // replaced by an attempt with a new secret.
    EXPECT_EQ(attemptOutcome(create(scope(), kAttemptNow.addDays(1))), "invalid_stored_invite_attempt");
  }
  // Restoring the original text makes it load again, so the failures came from the text and left
  // nothing behind in the vault.
  waitForTask(store_.write(kAttemptKey, testing::secretOf(written)));
  EXPECT_TRUE(waitForTask(vault_->load()));
}

TEST_F(InviteCreationAttemptTest, CompleteAndDiscardDeleteOnlyWhatTheyMay) {
  const SecretBytes otherSecret = inviteSecretOf(canonicalBase64Url(QByteArray(32, 'z')));
  // With no record, completing is a successful no-op, so it can be repeated. The malformed secret
  // in the next line fails even so, which shows that its form is checked regardless of a record.
  EXPECT_EQ(attemptOutcome(vault_->complete(otherSecret)), "ok");
  EXPECT_EQ(attemptOutcome(vault_->complete(inviteSecretOf(QStringLiteral("short")))), "invalid_invite_secret");
  EXPECT_EQ(attemptOutcome(vault_->discardRecoverable(kOwner, kOwnerKey, kHome)), "ok");

  const auto attempt = waitForTask(create(scope(), kAttemptNow.addDays(1)));
  // A well-formed secret that is not the attempt's own must not delete the record.
  EXPECT_EQ(attemptOutcome(vault_->complete(otherSecret)), "invite_attempt_write_conflict");
  // Account, device key and Space all match, so the attempt can still be resumed and discarding it
  // is refused.
  EXPECT_EQ(attemptOutcome(vault_->discardRecoverable(kOwner, kOwnerKey, kHome)), "invite_attempt_discard_not_allowed");
  EXPECT_TRUE(storedText());
  // Another principal's or another Space's attempt goes.
  EXPECT_EQ(attemptOutcome(vault_->discardRecoverable(kOwner, kOwnerKey, kPorch)), "ok");
  EXPECT_FALSE(storedText());

  waitForTask(create(scope(), kAttemptNow.addDays(1)));
  const auto again = *waitForTask(vault_->load());
  EXPECT_FALSE(again.hasSameAttempt(attempt));  // a fresh secret once the old attempt is gone
  // The secret read back from the record is the one that allows its deletion.
  EXPECT_EQ(attemptOutcome(vault_->complete(again.inviteSecret())), "ok");
  EXPECT_FALSE(storedText());

  // An unreadable record goes through discard, even the owner's own.
  waitForTask(store_.write(kAttemptKey, testing::secretOf("{}")));
  EXPECT_EQ(attemptOutcome(vault_->discardRecoverable(kOwner, kOwnerKey, kHome)), "ok");
  EXPECT_FALSE(storedText());
}

}  // namespace
}  // namespace qf
