/*
 * Drives the cloud event journal through the life of a binding: prepared, alert published, local
 * clip recorded, claimed, upload created, commit confirmed, removed. The journal and the identity
 * vault share one secret store over an in-memory keychain, so a test can read or alter the stored
 * JSON between steps. Steps taken too early are refused with a failure that names what is missing.
 * Time comes from a member variable, which lets the tests age records without waiting. Damage,
 * expiry, the size cap and a lost identity are covered after the normal path.
 */
#include "core/encoding/canonical_base64url.h"
#include "core/strict_json.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/cloud_media/cloud_event_binding_journal.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/crypto/sha256.h"
#include "security/store/platform_secret_store.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

constexpr auto journalFailureOf = testing::failureOf<CloudEventJournalException>;
using JF = CloudEventJournalFailure;

// Sixteen equal bytes give a distinct, canonical id for each letter, so the letters in the tests
// stand for different ids.
QString id(char c) { return canonicalBase64Url(QByteArray(16, c)); }
const QDateTime kOccurred = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
const QString kJournalKey = QString::fromLatin1(cloud_event_journal::kStorageKey);
const QString kIdentityKey = QString::fromLatin1(kCloudMediaIdentityRecordKey);

// Several journals can be made over the same store and identity vault, which is how the tests
// model a second instance or another camera. The fixture owns the clock and the storage, so both
// outlive the journals created in a test.
class CloudEventBindingJournalTest : public ::testing::Test {
 protected:
  CloudEventBindingJournalTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
    identities_ = std::make_unique<CloudMediaIdentityVault>(*store_);
  }
  CloudEventJournalScope scope(char camera = 'c') const { return CloudEventJournalScope(id('s'), id(camera), 1); }
  // The clock callback reads now_ at each call, so changing the member also affects journals that
  // already exist.
  std::unique_ptr<CloudEventBindingJournal> journal(char camera = 'c') {
    return std::make_unique<CloudEventBindingJournal>(*store_, *identities_, scope(camera), nullptr, nullptr,
                                                      [this] { return now_; });
  }
  // A binding carried up to the recorded local clip.
  CloudEventBindingHandle recorded(CloudEventBindingJournal &j, char alert = 'a') {
    // The order is fixed: the journal refuses a clip until the alert has been recorded, and
    // refuses an upload until the clip has. The letter goes into both the alert id and the clip
    // name, so 'a' gives "clip-a".
    const auto handle = waitForTask(j.prepare(kOccurred));
    waitForTask(j.recordAlertPublished(handle, id(alert), j.scope(), kOccurred));
    waitForTask(j.recordLocalClip(handle, QStringLiteral("clip-%1").arg(alert), 1000,
                                  canonicalBase64Url(QByteArray(32, 'p')), j.scope(), kOccurred));
    return handle;
  }
  std::optional<std::string> storedJournal() const {
    // Matches the end of the key, so the lookup still works if the stored key carries a prefix.
    for (const auto &[key, value] : keychain_->items()) {
      if (key.endsWith(kJournalKey)) return std::string(value.begin(), value.end());
    }
    return std::nullopt;
  }
  bool hasIdentity() const {
    return std::any_of(keychain_->items().begin(), keychain_->items().end(),
                       [](const auto &item) { return item.first.endsWith(kIdentityKey); });
  }
  // Writes through the store instead of the map, so the altered text arrives under the same stored
  // key as the journal's own writes.
  void writeJournal(const Json &journal) {
    const std::string text = journal.dump();
    waitForTask(store_->write(kJournalKey, SecretBytes(text.begin(), text.end())));
  }
  // Needs a journal that is present and parses; both results are dereferenced without a check.
  Json journalJson() const { return *parseStrictJson(*storedJournal()); }

  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
  std::unique_ptr<CloudMediaIdentityVault> identities_;
  // Starts 100 s after kOccurred, so the event lies in the past for the journal.
  qint64 now_ = 1'700'000'100'000;
};

TEST_F(CloudEventBindingJournalTest, ABindingMovesForwardAndLendsItsEventKeyToOneUploader) {
  auto j = journal();
  EXPECT_TRUE(waitForTask(j->listRecoverable()).empty());
  EXPECT_FALSE(hasIdentity());  // an empty journal never touches the identity
  const auto handle = waitForTask(j->prepare(kOccurred));
  EXPECT_EQ(handle.occurredAtUtc(), kOccurred);
  EXPECT_EQ(journalFailureOf(j->claimPublished(handle)), JF::alertNotPublished);
  EXPECT_EQ(journalFailureOf(
                j->recordLocalClip(handle, "clip", 10, canonicalBase64Url(QByteArray(32, 'p')), scope(), kOccurred)),
            JF::alertNotPublished);
  waitForTask(j->recordAlertPublished(handle, id('a'), scope(), kOccurred));
  const std::string afterAlert = *storedJournal();
  waitForTask(j->recordAlertPublished(handle, id('a'), scope(), kOccurred));  // the same: nothing written
  EXPECT_EQ(*storedJournal(), afterAlert);
  EXPECT_EQ(journalFailureOf(j->recordAlertPublished(handle, id('b'), scope(), kOccurred)), JF::bindingMismatch);
  EXPECT_EQ(journalFailureOf(j->recordAlertPublished(handle, id('a'), scope('x'), kOccurred)), JF::bindingMismatch);
  // The alert alone is not enough for an upload; the clip has to be recorded first.
  EXPECT_EQ(journalFailureOf(j->recordUploadCreated(id('u'), handle)), JF::localClipNotRecorded);
  waitForTask(j->recordLocalClip(handle, "clip", 1000, canonicalBase64Url(QByteArray(32, 'p')), scope(), kOccurred));

  auto secret = waitForTask(j->claimPublished(handle));
  EXPECT_EQ(secret->facts().alertId, id('a'));
  EXPECT_EQ(secret->facts().plaintextByteLength, 1000);
  // The event key is visible only inside the callback, so the test hashes it there and compares
  // the result with the digest the handle carries.
  const QByteArray digest = waitForTask(secret->useEventKey<QByteArray>(
      [](const SecretBytes &key) -> QCoro::Task<QByteArray> { co_return sha256(byteView(key)); }));
  EXPECT_EQ(digest, handle.eventKeyDigestSha256());
  EXPECT_EQ(journalFailureOf(j->claimPublished(handle)), JF::alreadyClaimed);
  EXPECT_EQ(journalFailureOf(journal()->claimPublished(handle)), JF::alreadyClaimed);  // claims are process-wide
  // A claimed binding cannot be removed while the claimed secret is still alive.
  EXPECT_EQ(journalFailureOf(j->remove(handle)), JF::alreadyClaimed);
  waitForTask(j->recordUploadCreated(id('u'), handle));
  // The commit must name the asset stored by recordUploadCreated: 'v' is refused and 'u' is
  // accepted.
  EXPECT_EQ(journalFailureOf(j->recordCommitConfirmed(id('v'), handle)), JF::bindingMismatch);
  waitForTask(j->recordCommitConfirmed(id('u'), handle));
  secret->destroy();
  // A second destroy has no effect, so callers need not track whether it has run.
  secret->destroy();
  EXPECT_EQ(journalFailureOf(secret->useEventKey<int>([](const SecretBytes &) -> QCoro::Task<int> { co_return 1; })),
            JF::secretDestroyed);
  // The failure is no longer alreadyClaimed, which shows that destroy released the claim. The
  // binding has moved past the clip stage, so it still cannot be claimed again.
  EXPECT_EQ(journalFailureOf(j->claimPublished(handle)), JF::localClipNotRecorded);
  const auto recoverable = waitForTask(j->listRecoverable());
  ASSERT_EQ(recoverable.size(), 1u);
  EXPECT_TRUE(recoverable[0].commitConfirmed);
  EXPECT_EQ(recoverable[0].serverAssetId, id('u'));
  // Removing the last binding deletes the whole stored entry instead of leaving an empty journal
  // behind.
  waitForTask(j->remove(handle));
  EXPECT_FALSE(storedJournal());
  EXPECT_EQ(journalFailureOf(j->prepare(QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC))), JF::invalidInput);
}

TEST_F(CloudEventBindingJournalTest, AnUnreadableJournalStaysOutOfUseUntilRepairedAndKeepsItsGoodRecords) {
  auto j = journal();
  const auto good = recorded(*j, 'a');
  const auto tampered = recorded(*j, 'b');
  Json stored = journalJson();
  // Index 1 is the second binding prepared, the one for 'b'. The JSON stays well formed, so the
  // change shows up only when the MAC is checked.
  stored["attempts"][1]["localMediaItemId"] = "clip-other";  // its MAC no longer verifies
  writeJournal(stored);
  const std::string corrupt = *storedJournal();
  // One bad record blocks the good one as well: listing, preparing and claiming are refused until
  // a repair is asked for.
  EXPECT_EQ(journalFailureOf(j->listRecoverable()), JF::recordCorrupt);
  EXPECT_EQ(journalFailureOf(j->prepare(kOccurred)), JF::recordCorrupt);
  EXPECT_EQ(journalFailureOf(j->claimPublished(good)), JF::recordCorrupt);
  EXPECT_EQ(*storedJournal(), corrupt);  // nothing vanished

  waitForTask(j->repairCorruptJournal());
  const auto left = waitForTask(j->listRecoverable());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].handle.value(), good.value());
  EXPECT_EQ(journalFailureOf(j->repairCorruptJournal()), JF::repairNotRequired);
  auto secret = waitForTask(j->claimPublished(good));
  EXPECT_EQ(secret->facts().localMediaItemId, "clip-a");
  secret->destroy();
  (void)tampered;

  // A record dated more than 300 s ahead is kept out of use the same way; so is a value that is not JSON.
  now_ -= 301'000;
  EXPECT_EQ(journalFailureOf(j->listRecoverable()), JF::recordCorrupt);
  now_ += 301'000;
  waitForTask(store_->write(kJournalKey, SecretBytes{'{'}));
  EXPECT_EQ(journalFailureOf(j->listRecoverable()), JF::recordCorrupt);
  EXPECT_EQ(journalFailureOf(j->remove(good)), JF::recordCorrupt);
  // No record can be recovered from a lone brace, so the repair deletes the entry.
  waitForTask(j->repairCorruptJournal());
  EXPECT_FALSE(storedJournal());
}

TEST_F(CloudEventBindingJournalTest, PrunesStalledAndExpiredBindingsAndCapsTheJournal) {
  auto j = journal();
  const auto stalled = waitForTask(j->prepare(kOccurred));
  const auto kept = recorded(*j, 'k');
  // A binding that is merely prepared is dropped once it is 300,000 ms old, and the limit itself
  // already counts. The one with an alert and a clip survives the same step.
  now_ += 300'000;
  auto listed = waitForTask(j->listRecoverable());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(journalFailureOf(j->recordAlertPublished(stalled, id('a'), scope(), kOccurred)), JF::bindingNotFound);
  // Seven new bindings plus the kept one make eight, which fills the journal; the ninth is
  // refused.
  for (int i = 0; i < 7; ++i) waitForTask(j->prepare(kOccurred));
  EXPECT_EQ(journalFailureOf(j->prepare(kOccurred)), JF::journalFull);
  // Another camera scope reclaims the unclaimed bindings of this one.
  auto other = journal('d');
  // The eight bindings of camera 'c' are unclaimed and give way, so the one just prepared for 'd'
  // is left alone in the journal.
  waitForTask(other->prepare(kOccurred));
  EXPECT_EQ(journalJson()["attempts"].size(), 1u);
  // A day later nothing is left to list, and the listing itself has removed the stored entry.
  now_ += 86'400'000;
  EXPECT_TRUE(waitForTask(other->listRecoverable()).empty());
  EXPECT_FALSE(storedJournal());
  (void)kept;
}

TEST_F(CloudEventBindingJournalTest, WithoutTheIdentityNothingVerifiesButABindingCanStillBeRemoved) {
  auto j = journal();
  const auto handle = recorded(*j);
  keychain_->items().erase(std::find_if(keychain_->items().begin(), keychain_->items().end(),
                                        [](const auto &item) { return item.first.endsWith(kIdentityKey); }));
  // The journal text is intact, so the failure is cryptographic and not recordCorrupt: without the
  // identity its MACs cannot be checked.
  EXPECT_EQ(journalFailureOf(j->listRecoverable()), JF::cryptographicFailure);
  EXPECT_EQ(journalFailureOf(j->claimPublished(handle)), JF::cryptographicFailure);
  // Removal does not need the identity, so a binding that can no longer be verified can still be
  // cleared.
  waitForTask(j->remove(handle));
  EXPECT_FALSE(storedJournal());
}

}  // namespace
}  // namespace qf
