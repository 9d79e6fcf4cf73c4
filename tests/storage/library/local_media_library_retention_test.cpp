// Retention over a real library: previews and confirmed enforcement delete encrypted items and
// their files oldest first, never an item under a read lease or the item being committed, and the
// rolling history of one camera is trimmed before and after each segment.
#include "storage/library/local_media_library.h"

#include "domain/media/media_library_exception.h"
#include "support/media_library_fixture.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::MediaLibraryFixture;
using testing::smallMp4;
using Code = MediaLibraryFailureCode;

// A fixed clock: captures are dated back from it and it is passed as "now", so ages do not depend
// on when the test runs.
const QDateTime kLibraryNow = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);

// The filler returned at the end differs from invalidInput, the code these tests expect, and the
// test has been failed by then anyway.
template <typename T>
Code retentionFailureOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
  } catch (const MediaLibraryException &e) {
    return e.failureCode();
  }
  ADD_FAILURE() << "no failure";
  return Code::manifestCorrupt;
}

class LocalMediaLibraryRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override { waitForTask(media_.library().reconcile()); }

  // Takes a clip through the whole path: reserve an id, write the staging file, publish it, commit
  // it. A larger secondsAgo means an older item. The tests rely on this order of ages, since
  // retention removes the oldest first.
  MediaLibraryItem save(int secondsAgo, MediaLibraryTrigger trigger = MediaLibraryTrigger::motion,
                        const QString &camera = QStringLiteral("camera-1"), int bodyBytes = 64) {
    auto &library = media_.library();
    const auto reservation = waitForTask(library.allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
    media_.writeFile(reservation.stagingRelativePath(), smallMp4(bodyBytes));
    waitForTask(library.publishStagedAsset(reservation));
    return waitForTask(library.commitCompletedAsset(camera, kLibraryNow.addSecs(-secondsAgo), reservation, trigger,
                                                    std::chrono::seconds(30)));
  }

  // Sorted by id, so that tests compare which items exist and not the order in which the library
  // lists them.
  QStringList listedIds() {
    QStringList ids;
    for (const auto &item : waitForTask(media_.library().listItems())) ids.append(item.id());
    ids.sort();
    return ids;
  }

  bool fileExists(const MediaLibraryItem &item) { return media_.exists(QStringLiteral("media/") + item.fileName()); }

  QTemporaryDir dir_;
  MediaLibraryFixture media_{dir_.filePath(QStringLiteral("quillfence-media-v1"))};
};

// The age limit of 3650 days and the byte limit of 2^40 are far beyond what the tests store, which
// leaves the item count as the sole limit that can bite.
MediaRetentionPolicy itemsOnly(std::int64_t maxItems) {
  return MediaRetentionPolicy{std::chrono::days(3650), maxItems, 1LL << 40};
}

TEST_F(LocalMediaLibraryRetentionTest, ConfirmedPreviewDeletesOldestButNeverALeasedItem) {
  const auto oldest = save(400);
  const auto second = save(300);
  const auto third = save(200);
  const auto newest = save(100);
  auto lease = waitForTask(media_.library().acquireReadLease(oldest.id()));

  // Four items and a limit of 2 mean two must go. The oldest is leased and is passed over, so the
  // next two in age are chosen. It still takes one of the two remaining places, beside the newest.
  const auto preview = waitForTask(media_.library().previewRetention(itemsOnly(2), kLibraryNow));
  EXPECT_EQ(preview.ids, (QStringList{second.id(), third.id()}));
  EXPECT_EQ(preview.protectedIdsExcluded, QStringList{oldest.id()});
  EXPECT_EQ(preview.protectedBytesExcluded, oldest.storedByteLength());
  EXPECT_EQ(preview.itemsRemaining, 2);
  EXPECT_EQ(listedIds().size(), 4);  // a preview changes nothing

  MediaRetentionEnforcementOptions confirmed;
  // The confirmation hands back the exact ids the user was shown. Enforcement works out its own
  // set again and goes ahead only if the two agree.
  confirmed.expectedDeletionIds = QSet<QString>(preview.ids.cbegin(), preview.ids.cend());
  confirmed.nowUtc = kLibraryNow;
  const auto deleted = waitForTask(media_.library().enforceRetention(itemsOnly(2), confirmed));
  EXPECT_EQ(deleted, (MediaDeletionResult{2, second.storedByteLength() + third.storedByteLength(), 0, 0}));
  QStringList kept{oldest.id(), newest.id()};
  kept.sort();
  EXPECT_EQ(listedIds(), kept);
  EXPECT_TRUE(fileExists(oldest));
  EXPECT_FALSE(fileExists(second));
  EXPECT_FALSE(fileExists(third));

  // Once the lease ends the oldest is eligible again.
  waitForTask(lease->close());
  MediaRetentionEnforcementOptions plain;
  plain.nowUtc = kLibraryNow;
  // Without expected ids there is no confirmation to compare with. Two items are left and one may
  // stay, so the formerly leased one goes.
  EXPECT_EQ(waitForTask(media_.library().enforceRetention(itemsOnly(1), plain)).deletedItems, 1);
  EXPECT_EQ(listedIds(), QStringList{newest.id()});
  EXPECT_FALSE(fileExists(oldest));
}

TEST_F(LocalMediaLibraryRetentionTest, AStalePreviewDeletesNothing) {
  save(300);
  save(200);
  const auto preview = waitForTask(media_.library().previewRetention(itemsOnly(1), kLibraryNow));
  ASSERT_EQ(preview.ids.size(), 1);
  // With a limit of 1 the preview named one of two items. Now three exist and two would go, so the
  // confirmed set no longer matches and the call throws before it removes even the item that was
  // confirmed.
  save(100);  // makes a second item eligible
  MediaRetentionEnforcementOptions confirmed;
  confirmed.expectedDeletionIds = QSet<QString>(preview.ids.cbegin(), preview.ids.cend());
  confirmed.nowUtc = kLibraryNow;
  EXPECT_THROW(waitForTask(media_.library().enforceRetention(itemsOnly(1), confirmed)),
               MediaRetentionPreviewStaleException);
  EXPECT_EQ(listedIds().size(), 3);
}

TEST_F(LocalMediaLibraryRetentionTest, RefusesBadRequestsBeforeDeletingAnything) {
  const auto item = save(100);
  auto &library = media_.library();
  EXPECT_EQ(retentionFailureOf(library.previewRetention(itemsOnly(0), kLibraryNow)), Code::invalidInput);
  EXPECT_EQ(retentionFailureOf(library.previewRetention(itemsOnly(1), kLibraryNow.toLocalTime())), Code::invalidInput);
  const auto enforceWith = [&](MediaRetentionEnforcementOptions options) {
    // This policy would take the saved item: it is older than 1 second and larger than 1 byte. If
    // a check ran after the deletions began, the listing at the end would be empty.
    return retentionFailureOf(library.enforceRetention(MediaRetentionPolicy{std::chrono::seconds(1), 1, 1}, options));
  };
  MediaRetentionEnforcementOptions local;
  local.nowUtc = kLibraryNow.toLocalTime();
  EXPECT_EQ(enforceWith(local), Code::invalidInput);
  MediaRetentionEnforcementOptions badPreserve;
  badPreserve.preserveItemId = QStringLiteral("m_XYZ");
  EXPECT_EQ(enforceWith(badPreserve), Code::invalidInput);
  MediaRetentionEnforcementOptions badExpected;
  badExpected.expectedDeletionIds = QSet<QString>{QStringLiteral("../manifest.json")};
  EXPECT_EQ(enforceWith(badExpected), Code::invalidInput);
  MediaRetentionEnforcementOptions tooMany;
  // The optional must hold a set before ids can be inserted; an empty optional would mean that
  // nothing was confirmed.
  tooMany.expectedDeletionIds.emplace();
  // The bound is inclusive, so this makes 5001 distinct ids. Each is well formed, "m_" and 32
  // hexadecimal digits, which leaves their number as the reason for the refusal.
  for (int n = 0; n <= 5000; ++n)
    tooMany.expectedDeletionIds->insert(QStringLiteral("m_%1").arg(n, 32, 16, QLatin1Char('0')));
  EXPECT_EQ(enforceWith(tooMany), Code::invalidInput);
  EXPECT_EQ(listedIds(), QStringList{item.id()});
  // The preserved item stays even when the policy would take everything.
  MediaRetentionEnforcementOptions preserve;
  preserve.preserveItemId = item.id();
  EXPECT_EQ(waitForTask(library.enforceRetention(MediaRetentionPolicy{std::chrono::seconds(1), 1, 1}, preserve)),
            MediaDeletionResult{});
  EXPECT_EQ(listedIds(), QStringList{item.id()});
}

TEST_F(LocalMediaLibraryRetentionTest, AfterCommitMaintenanceNeverTakesTheNewItem) {
  std::optional<MediaDeletionResult> ran;
  // Reopens the library with a hook that runs after a commit. The hook calls back into the same
  // library, so a commit must not still be holding what enforcement needs when it runs the hook.
  media_.open([this, &ran](MediaLibraryItem committed) -> QCoro::Task<> {
    MediaRetentionEnforcementOptions options;
    options.preserveItemId = committed.id();
    options.nowUtc = kLibraryNow;
    // One byte: everything but the new item would go.
    auto enforcing = media_.library().enforceRetention(MediaRetentionPolicy{std::chrono::days(1), 1, 1}, options);
    ran = co_await enforcing;
  });
  waitForTask(media_.library().reconcile());
  save(300);
  const auto newest = save(200);
  ASSERT_TRUE(ran.has_value());
  // The hook ran for both saves and this is the result of the second: the first save had nothing
  // else to delete, and the second removed the first item.
  EXPECT_EQ(ran->deletedItems, 1);
  EXPECT_EQ(listedIds(), QStringList{newest.id()});
}

TEST_F(LocalMediaLibraryRetentionTest, RollingHistoryIsTrimmedBeforeAndAfterEachSegment) {
  const auto continuous = MediaLibraryTrigger::continuous;
  const auto s1 = save(400, continuous);
  const auto s2 = save(300, continuous);
  const auto s3 = save(200, continuous);
  const auto other = save(500, continuous, QStringLiteral("camera-2"));
  const auto motion = save(600);
  auto &library = media_.library();

  // Preparing makes room for one more item, so a limit of 3 allows 2 to stay: s1 goes, s2 and s3
  // remain. The clip of the other camera and the motion clip are older than s1 but lie outside
  // this history and are not touched.
  const auto before =
      waitForTask(library.prepareScopedRetentionCapacity(QStringLiteral("camera-1"), 3, 1LL << 40, 1000));
  EXPECT_EQ(before.deletion.deletedItems, 1);
  EXPECT_EQ(before.retainedItems, 2);
  EXPECT_EQ(before.retainedBytes, s2.storedByteLength() + s3.storedByteLength());
  EXPECT_TRUE(before.limitsSatisfied);
  EXPECT_TRUE(before.canCommitAnotherItem);
  EXPECT_FALSE(fileExists(s1));

  const auto s4 = save(100, continuous);
  const auto s5 = save(50, continuous);
  // After the commit the limit applies as it is: s2 to s5 are four segments, three may stay, and
  // s2 goes. The id passed last is the segment just committed, which must be kept.
  const auto after = waitForTask(library.enforceScopedRetention(QStringLiteral("camera-1"), 3, 1LL << 40, s5.id()));
  EXPECT_EQ(after.deletion.deletedItems, 1);
  EXPECT_EQ(after.retainedItems, 3);
  EXPECT_TRUE(after.limitsSatisfied);
  QStringList expected{s3.id(), s4.id(), s5.id(), other.id(), motion.id()};
  expected.sort();
  EXPECT_EQ(listedIds(), expected);

  // The id to keep must belong to the history being trimmed. One item is from another camera and
  // the other was saved by motion, so both are refused.
  EXPECT_EQ(retentionFailureOf(library.enforceScopedRetention(QStringLiteral("camera-1"), 3, 1000, other.id())),
            Code::invalidInput);
  EXPECT_EQ(retentionFailureOf(library.enforceScopedRetention(QStringLiteral("camera-1"), 3, 1000, motion.id())),
            Code::invalidInput);
  EXPECT_EQ(retentionFailureOf(library.prepareScopedRetentionCapacity(QStringLiteral("camera-1"), 0, 1000, 1)),
            Code::invalidInput);

  // Every segment being played: nothing goes and the limits stay unmet.
  auto l3 = waitForTask(library.acquireReadLease(s3.id()));
  auto l4 = waitForTask(library.acquireReadLease(s4.id()));
  auto l5 = waitForTask(library.acquireReadLease(s5.id()));
  // Room for another segment would need one of the three to go, but all are leased. The call
  // reports that through limitsSatisfied and does not throw.
  const auto blocked = waitForTask(library.prepareScopedRetentionCapacity(QStringLiteral("camera-1"), 3, 1LL << 40, 1));
  EXPECT_EQ(blocked.deletion, MediaDeletionResult{});
  EXPECT_FALSE(blocked.limitsSatisfied);
  EXPECT_EQ(listedIds().size(), 5);
  // The loop borrows raw pointers because the leases are uniquely owned and cannot be copied into
  // the list.
  for (auto *lease : {l3.get(), l4.get(), l5.get()}) waitForTask(lease->close());
}

}  // namespace
}  // namespace qf
