// The retention selection on its own: the age, count and byte passes, their order, protected
// items and the two scoped trimmings, over items built in memory.
#include "storage/library/media_retention_selection.h"

#include "domain/media/media_library_exception.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// A fixed present time: captures are placed at offsets from it, so results do not depend on the
// clock of the machine.
const QDateTime kRetentionNow = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);

// Pads the number with zeros to 32 digits, so ids sort as text in the order of their numbers. The
// tie-break test relies on this.
QString retentionId(int n) { return QStringLiteral("m_%1").arg(n, 32, 10, QLatin1Char('0')); }

// The default trigger is motion, which the scoped plans below do not touch; their tests ask for
// continuous explicitly.
MediaLibraryItem retentionItem(int n, QDateTime at, std::int64_t bytes = 1000,
                               MediaLibraryTrigger trigger = MediaLibraryTrigger::motion,
                               const QString &camera = QStringLiteral("camera-1")) {
  MediaLibraryItemFields f;
  f.id = retentionId(n);
  f.kind = MediaLibraryKind::clip;
  f.trigger = trigger;
  f.cameraId = camera;
  f.capturedAtUtc = std::move(at);
  f.fileName = f.id + QStringLiteral(".mp4");
  f.mimeType = QStringLiteral("video/mp4");
  f.byteLength = bytes;
  f.sha256Digest = QString(64, QLatin1Char('a'));
  f.duration = seconds(4);
  return MediaLibraryItem(std::move(f));
}

// Limits that the small lists below stay under, so a test can lower the one limit it is about and
// know which pass made the choice.
MediaRetentionPolicy generousPolicy() { return MediaRetentionPolicy{std::chrono::days(30), 4999, 1LL << 40}; }

TEST(MediaRetentionPolicyTest, ValidateBounds) {
  const microseconds day = std::chrono::days(1);
  struct Case {
    microseconds age;
    std::int64_t items, bytes;
    bool valid;
  };
  // The limits themselves are valid: 3,650 days, 4,999 items and 2^40 bytes at the top, one
  // microsecond, one item and one byte at the bottom. Each invalid case oversteps one limit and
  // keeps the other two values in range.
  for (const Case &c : {Case{day * 3650, 4999, 1LL << 40, true}, Case{day * 3650 + microseconds(1), 1, 1, false},
                        Case{microseconds(1), 1, 1, true}, Case{microseconds(0), 1, 1, false},
                        Case{microseconds(-1), 1, 1, false}, Case{day, 5000, 1, false}, Case{day, 0, 1, false},
                        Case{day, 1, (1LL << 40) + 1, false}, Case{day, 1, 0, false}}) {
    const MediaRetentionPolicy policy{c.age, c.items, c.bytes};
    if (c.valid) {
      EXPECT_NO_THROW(policy.validate()) << c.age.count() << ' ' << c.items << ' ' << c.bytes;
    } else {
      EXPECT_THROW(policy.validate(), MediaLibraryException) << c.age.count() << ' ' << c.items << ' ' << c.bytes;
    }
  }
}

TEST(MediaRetentionSelectionTest, AgePassCutsAtMaxAgeAndImplausibleFuture) {
  const MediaRetentionPolicy policy{std::chrono::days(1), 4999, 1LL << 40};
  // Four small items stay far below the count and byte limits, so what goes below goes by age
  // alone.
  const QDateTime cutoff = kRetentionNow.addDays(-1);
  const QList<MediaLibraryItem> items = {
      retentionItem(1, cutoff),                      // exactly max age: goes
      retentionItem(2, cutoff.addMSecs(1)),          // just younger: stays
      retentionItem(3, kRetentionNow.addSecs(301)),  // implausibly in the future: goes
      retentionItem(4, kRetentionNow.addSecs(300)),  // within the tolerance: stays
  };
  EXPECT_EQ(media_retention::deletionIds(items, kRetentionNow, policy, {}),
            (QStringList{retentionId(1), retentionId(3)}));
  // Microsecond resolution: an item one microsecond younger than the cutoff stays.
  const MediaRetentionPolicy fine{std::chrono::days(1) + microseconds(1), 4999, 1LL << 40};
  // The item is 86,400,000,000 microseconds old and the limit is one more. Cut to milliseconds,
  // both would be 86,400,000 and the item would be deleted.
  EXPECT_EQ(media_retention::deletionIds({retentionItem(1, cutoff)}, kRetentionNow, fine, {}), QStringList{});
  // Protected items are never taken, even when expired.
  EXPECT_EQ(media_retention::deletionIds(items, kRetentionNow, policy, {retentionId(1), retentionId(3)}),
            QStringList{});
}

TEST(MediaRetentionSelectionTest, CountPassTakesOldestUnprotectedAndReportsExclusions) {
  MediaRetentionPolicy policy = generousPolicy();
  policy.maxItems = 2;
  // Listed out of order on purpose. By age they run 1, 2, 3, 4, with 40, 35, 30 and 10 seconds,
  // and each holds its number times 100 bytes.
  const QList<MediaLibraryItem> items = {
      retentionItem(3, kRetentionNow.addSecs(-30), 300), retentionItem(1, kRetentionNow.addSecs(-40), 100),
      retentionItem(4, kRetentionNow.addSecs(-10), 400), retentionItem(2, kRetentionNow.addSecs(-35), 200)};
  auto plain = media_retention::select(items, kRetentionNow, policy, {});
  // Two of four must go: items 1 and 2 with 100 + 200 bytes, which leaves 300 + 400.
  EXPECT_EQ(plain.ids, (QStringList{retentionId(1), retentionId(2)}));
  EXPECT_EQ(plain.itemsToDelete, 2);
  EXPECT_EQ(plain.bytesToDelete, 300);
  EXPECT_EQ(plain.itemsRemaining, 2);
  EXPECT_EQ(plain.bytesRemaining, 700);
  EXPECT_EQ(plain.protectedItemsExcluded(), 0);

  // Protecting item 1 does not free its place in the count. It still fills one of the two, so 3
  // has to go along with 2, and 1 and 4 remain with 500 bytes.
  auto leased = media_retention::select(items, kRetentionNow, policy, {retentionId(1)});
  EXPECT_EQ(leased.ids, (QStringList{retentionId(2), retentionId(3)}));
  EXPECT_EQ(leased.protectedIdsExcluded, QStringList{retentionId(1)});
  EXPECT_EQ(leased.protectedBytesExcluded, 100);
  // The text gives counts and sizes but masks the ids, although this selection holds two.
  EXPECT_EQ(leased.toString(),
            "MediaRetentionSelection(itemsToDelete: 2, bytesToDelete: 500, itemsRemaining: 2, bytesRemaining: 500, "
            "protectedItemsExcluded: 1, protectedBytesExcluded: 100, ids: [REDACTED])");

  // Both items are protected, so the limit of one cannot be met and the selection stays empty. One
  // exclusion is reported and not two, because the limit needed just one item to go.
  policy.maxItems = 1;
  const QList<MediaLibraryItem> two = {items[0], items[1]};
  auto stuck = media_retention::select(two, kRetentionNow, policy, {retentionId(1), retentionId(3)});
  EXPECT_TRUE(stuck.ids.isEmpty());
  EXPECT_EQ(stuck.itemsRemaining, 2);
  EXPECT_EQ(stuck.protectedItemsExcluded(), 1);
}

TEST(MediaRetentionSelectionTest, EqualTimesGoInIdOrderAndBytePassFollowsCount) {
  MediaRetentionPolicy policy = generousPolicy();
  const QDateTime at = kRetentionNow.addSecs(-60);
  // Items 9, 5 and 7 share one time and are listed with 9 first, so taking 5 proves that the id
  // breaks the tie and not the position in the list.
  const QList<MediaLibraryItem> items = {retentionItem(9, at, 500), retentionItem(5, at, 500),
                                         retentionItem(7, at, 500), retentionItem(8, kRetentionNow, 500)};
  policy.maxItems = 3;
  policy.maxTotalBytes = 1000;
  // Count takes 5 (smallest id); bytes then take 7 until 1,000 remain.
  EXPECT_EQ(media_retention::deletionIds(items, kRetentionNow, policy, {}),
            (QStringList{retentionId(5), retentionId(7)}));
  // A future capture sorts first for the count pass even when the age pass spares it (protected).
  policy.maxTotalBytes = 1LL << 40;
  // Item 2 lies 400 seconds ahead, past the tolerance of 300, and therefore ranks as older than
  // item 1, captured a minute ago. Being protected it cannot be taken, so the count pass moves on
  // to item 1.
  const QList<MediaLibraryItem> withFuture = {retentionItem(1, at), retentionItem(2, kRetentionNow.addSecs(400))};
  policy.maxItems = 1;
  EXPECT_TRUE(media_retention::isOlderThan(withFuture[1], withFuture[0], kRetentionNow));
  EXPECT_EQ(media_retention::deletionIds(withFuture, kRetentionNow, policy, {retentionId(2)}),
            QStringList{retentionId(1)});
}

TEST(MediaRetentionSelectionTest, ScopedCapacityMakesRoomForOneMore) {
  const auto seg = [](int n, int offset, std::int64_t bytes = 1000) {
    return retentionItem(n, kRetentionNow.addSecs(offset), bytes, MediaLibraryTrigger::continuous);
  };
  // In scope are the continuous items of camera-1: 1, 2 and 3. Item 9 has another trigger and item
  // 8 another camera; both are older than item 1, yet neither may be chosen.
  const QList<MediaLibraryItem> items = {
      seg(1, -90), retentionItem(9, kRetentionNow.addSecs(-200)), seg(2, -60),
      retentionItem(8, kRetentionNow.addSecs(-95), 1000, MediaLibraryTrigger::continuous, QStringLiteral("camera-2")),
      seg(3, -30)};
  // The plan counts the coming segment: three held and one more exceed the limit of 3, so one goes
  // and two with 2,000 bytes stay.
  auto plan = media_retention::planCapacity(items, QStringLiteral("camera-1"), 3, 1'000'000, 1000, {});
  ASSERT_EQ(plan.selected.size(), 1);
  EXPECT_EQ(plan.selected[0].id(), retentionId(1));
  EXPECT_EQ(plan.retainedItems, 2);
  EXPECT_EQ(plan.retainedBytes, 2000);
  EXPECT_TRUE(plan.limitsSatisfied);
  EXPECT_TRUE(plan.canCommitAnotherItem);
  // Bytes: 3,000 held + 1,500 coming within 3,000 needs two to go.
  plan = media_retention::planCapacity(items, QStringLiteral("camera-1"), 10, 3000, 1500, {});
  EXPECT_EQ(plan.selected.size(), 2);
  EXPECT_TRUE(plan.limitsSatisfied);
  const QSet<QString> all = {retentionId(1), retentionId(2), retentionId(3)};
  // With each segment protected, the plan reports that the limits cannot be met; it does not
  // throw.
  plan = media_retention::planCapacity(items, QStringLiteral("camera-1"), 3, 1'000'000, 1000, all);
  EXPECT_TRUE(plan.selected.isEmpty());
  EXPECT_FALSE(plan.limitsSatisfied);
  // The values are the item limit, the byte limit and the size of the coming segment. Each triple
  // has one of them out of range and 1 for the others.
  for (auto bad : {std::array<std::int64_t, 3>{0, 1, 1}, std::array<std::int64_t, 3>{5001, 1, 1},
                   std::array<std::int64_t, 3>{1, 0, 1}, std::array<std::int64_t, 3>{1, 107'374'182'400'001, 1},
                   std::array<std::int64_t, 3>{1, 1, 0}, std::array<std::int64_t, 3>{1, 1, 21'475'164'337}}) {
    EXPECT_THROW(media_retention::planCapacity(items, QStringLiteral("camera-1"), bad[0], bad[1], bad[2], {}),
                 MediaLibraryException);
  }
  EXPECT_THROW(media_retention::planCapacity(items, QStringLiteral("bad camera"), 3, 1000, 1, {}),
               MediaLibraryException);
}

TEST(MediaRetentionSelectionTest, ScopedCapacityReportsAFullLibrary) {
  QList<MediaLibraryItem> items;
  // All 5,000 are motion clips, so nothing is in scope. The scoped limits hold with zero segments,
  // but the library as a whole has no place left, which is why the two flags below differ.
  for (int n = 0; n < 5000; ++n) items.append(retentionItem(n, kRetentionNow.addSecs(-n)));
  auto plan = media_retention::planCapacity(items, QStringLiteral("camera-1"), 3, 1'000'000, 1000, {});
  EXPECT_TRUE(plan.selected.isEmpty());
  EXPECT_TRUE(plan.limitsSatisfied);
  EXPECT_FALSE(plan.canCommitAnotherItem);
  // One rolling segment among them makes room.
  items[10] = retentionItem(10, kRetentionNow.addSecs(-10), 1000, MediaLibraryTrigger::continuous);
  // One segment held and one coming are within the limit of 3. It is selected anyway, because the
  // full library has to lose an item before another can be committed.
  plan = media_retention::planCapacity(items, QStringLiteral("camera-1"), 3, 1'000'000, 1000, {});
  EXPECT_EQ(plan.selected.size(), 1);
  EXPECT_TRUE(plan.canCommitAnotherItem);
}

TEST(MediaRetentionSelectionTest, ScopedEnforcementKeepsTheCommittedSegment) {
  const auto seg = [](int n, int offset, const QString &camera = QStringLiteral("camera-1")) {
    return retentionItem(n, kRetentionNow.addSecs(offset), 1000, MediaLibraryTrigger::continuous, camera);
  };
  // The committed segment is first in manifest order: the next one goes instead.
  const QList<MediaLibraryItem> items = {seg(4, 0), seg(1, -90), seg(2, -60), seg(3, -30),
                                         seg(5, -10, QStringLiteral("camera-2"))};
  // Enforcement runs after the commit, so no coming segment is added: camera-1 holds four against
  // a limit of 3, and one goes.
  auto plan = media_retention::planEnforcement(items, QStringLiteral("camera-1"), 3, 1'000'000, retentionId(4), {});
  ASSERT_EQ(plan.selected.size(), 1);
  EXPECT_EQ(plan.selected[0].id(), retentionId(1));
  EXPECT_EQ(plan.retainedItems, 3);
  EXPECT_TRUE(plan.limitsSatisfied);
  // With a limit of one, items 1 and 3 go. The committed 4 and the protected 2 remain, one too
  // many, so the plan takes what it can and reports the limits as not met.
  plan = media_retention::planEnforcement(items, QStringLiteral("camera-1"), 1, 1'000'000, retentionId(4),
                                          {retentionId(2)});
  EXPECT_EQ(plan.selected.size(), 2);
  EXPECT_FALSE(plan.limitsSatisfied);  // 2 is leased
  // The committed id has to be a segment of the camera being trimmed: item 5 belongs to camera-2,
  // and 77 is not in the list at all.
  EXPECT_THROW(media_retention::planEnforcement(items, QStringLiteral("camera-1"), 3, 1'000'000, retentionId(5), {}),
               MediaLibraryException);
  EXPECT_THROW(media_retention::planEnforcement(items, QStringLiteral("camera-1"), 3, 1'000'000, retentionId(77), {}),
               MediaLibraryException);
}

TEST(MediaRetentionSelectionTest, ScopedResultPrintsItsParts) {
  // The numbers are all different and so are the two flags, so a swapped pair of fields would show
  // in the text.
  ScopedMediaRetentionResult result{MediaDeletionResult{1, 2, 3, 4}, 5, 6, true, false};
  EXPECT_EQ(result.toString(),
            "ScopedMediaRetentionResult(deletion: MediaDeletionResult(deletedItems: 1, deletedBytes: 2, "
            "residualAssetFiles: 3, protectedItems: 4), retainedItems: 5, retainedBytes: 6, limitsSatisfied: true, "
            "canCommitAnotherItem: false)");
}

}  // namespace
}  // namespace qf
