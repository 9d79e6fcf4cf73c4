/*
 * Runs the controller over a real media library in a temporary directory and checks the state,
 * announcements and change signals it gives out. The fixture wraps the library's operations: list
 * reads are counted, the clock is a member that a test moves by hand, and a timer is only recorded
 * until a test fires it. A test stores its media, builds a controller on these operations and
 * waits for its tasks. Some tasks are left running on purpose, to see how overlapping loads and
 * deletions are joined, dropped or refused.
 */
#include "presentation/events/local_media_library_controller.h"

#include "domain/media/media_library_exception.h"
#include "saved_media_rig.h"
#include "support/test_helpers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qf {
namespace {

using testing::captureInto;
using testing::encodedPicture;
using testing::SavedMediaCapture;
using Code = MediaLibraryFailureCode;

class LocalMediaLibraryControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(directory_.isValid()); }

  // Operations over the real library that count the reads, with a settable clock and a recorded timer.
  LocalMediaLibraryOperations operations() {
    LocalMediaLibraryOperations ops = localMediaLibraryOperations(media_.library());
    // The original operation is copied before it is replaced; the wrapper would otherwise call
    // itself.
    auto list = ops.list;
    ops.list = [this, list] {
      ++reads_;
      return list();
    };
    ops.wallClock = [this] { return now_; };
    // Nothing waits for real: the delay is noted and the callback kept for the test to call. The
    // returned function cancels by clearing the callback, so an empty timerFire_ means that no
    // timer is pending, while timerDelays_ keeps every delay ever asked for.
    ops.startOneShot = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
      timerDelays_.push_back(delay);
      timerFire_ = std::move(fire);
      return std::function<void()>([this] { timerFire_ = nullptr; });
    };
    return ops;
  }

  MediaLibraryItem snapshotAt(QDateTime at, QString camera = QStringLiteral("camera-1")) {
    return captureInto(media_, {encodedPicture("PNG"), MediaLibraryKind::snapshot, QStringLiteral("png"), at, camera});
  }

  // Must stay above media_, which takes its path from this directory while the members are
  // initialised in order.
  QTemporaryDir directory_;
  testing::MediaLibraryFixture media_{directory_.filePath("media")};
  int reads_ = 0;
  QDateTime now_ = QDateTime::fromMSecsSinceEpoch(1'780'000'600'000, Qt::UTC);
  std::vector<std::chrono::milliseconds> timerDelays_;
  std::function<void()> timerFire_;
};

TEST_F(LocalMediaLibraryControllerTest, PagesFiftyAtATimeAndAnnouncesCounts) {
  const QDateTime base = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
  // The camera names repeat over the 120 snapshots, one garden to two porch, which gives the 40
  // garden items expected further down.
  testing::writeLegacySnapshots(media_, 120, base,
                                {QStringLiteral("garden"), QStringLiteral("porch"), QStringLiteral("porch")});
  LocalMediaLibraryController controller(operations());
  EXPECT_EQ(controller.state().status, LocalMediaLibraryStatus::idle);
  waitForTask(controller.ensureLoaded());
  EXPECT_EQ(reads_, 1);
  const LocalMediaLibraryViewState &state = controller.state();
  EXPECT_EQ(printedLocalMediaLibraryStatus(state.status), QStringLiteral("LocalMediaLibraryStatus.ready"));
  EXPECT_EQ(state.visibleItems.size(), 50);
  EXPECT_EQ(state.announcement, QStringLiteral("Showing 50 of 120 saved media items."));
  EXPECT_EQ(state.filterOptions.cameraIds, (QList<QString>{QStringLiteral("garden"), QStringLiteral("porch")}));
  // The newest item comes first.
  EXPECT_GT(state.visibleItems.front().capturedAtUtc(), state.visibleItems.back().capturedAtUtc());

  QSignalSpy changes(&controller, &LocalMediaLibraryController::stateChanged);
  waitForTask(controller.ensureLoaded());  // ready: neither reads nor notifies
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(changes.count(), 0);
  // Pages grow by 50 up to the total: 50, 100, then 120 instead of 150. Once all are shown, a
  // further request leaves the state as it is.
  const std::pair<int, const char *> pages[] = {{100, "Showing 100 of 120 saved media items."},
                                                {120, "120 saved media items are ready."},
                                                {120, "120 saved media items are ready."}};
  for (const auto &[visible, announcement] : pages) {
    controller.showMoreItems();
    EXPECT_EQ(controller.state().visibleItems.size(), visible);
    EXPECT_EQ(controller.state().announcement, QString::fromLatin1(announcement));
  }
  EXPECT_EQ(changes.count(), 2);  // the third request changed nothing
  // A reload keeps the number of items already paged in and does not fall back to the first 50.
  waitForTask(controller.refresh());
  EXPECT_EQ(controller.state().visibleItems.size(), 120);

  MediaLibraryFilter garden;
  garden.cameraId = QStringLiteral("garden");
  controller.setFilter(garden);
  EXPECT_EQ(controller.state().visibleItems.size(), 40);
  EXPECT_EQ(controller.state().announcement, QStringLiteral("40 of 120 saved media items match."));
  // A change of filter starts again at the first page, so 50 items show although 120 did before.
  controller.clearFilter();
  EXPECT_EQ(controller.state().visibleItems.size(), 50);
  const int before = static_cast<int>(changes.count());
  // The filter is already empty, so setting an empty one must not notify.
  controller.setFilter(MediaLibraryFilter{});
  EXPECT_EQ(changes.count(), before);
  // Only snapshots were stored, so asking for clips matches nothing.
  garden.kind = MediaLibraryKind::clip;
  controller.setFilter(garden);
  EXPECT_TRUE(controller.state().hasNoMatches());
  EXPECT_EQ(controller.state().announcement, QStringLiteral("No saved media matches the active filters."));
}

TEST_F(LocalMediaLibraryControllerTest, CoalescesRefreshesAndDropsThemWhileDeleting) {
  snapshotAt(now_.addSecs(-60));
  LocalMediaLibraryController controller(operations());
  // The first call starts a read. The second and third arrive while it runs and share one further
  // read, and ensureLoaded joins without adding any, so four calls cost two reads.
  auto first = controller.refresh();
  auto second = controller.refresh();
  auto third = controller.refresh();
  auto fourth = controller.ensureLoaded();
  EXPECT_EQ(controller.state().status, LocalMediaLibraryStatus::loading);
  waitForTask(std::move(third));
  EXPECT_EQ(reads_, 2);  // one pass, then exactly one more
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  waitForTask(std::move(fourth));
  EXPECT_EQ(controller.state().announcement, QStringLiteral("1 saved media item is ready."));

  // The deleting state is set before the call returns, and the refresh below is dropped because of
  // it.
  auto deleting = controller.deleteConfirmedWithOutcome(controller.state().items->front());
  EXPECT_EQ(controller.state().status, LocalMediaLibraryStatus::deleting);
  EXPECT_EQ(controller.state().announcement, QStringLiteral("Deleting saved snapshot."));
  waitForTask(controller.refresh());  // dropped at once
  EXPECT_EQ(waitForTask(std::move(deleting)), LocalMediaDeletionOutcome::deleted);
  EXPECT_EQ(reads_, 2);  // a successful deletion updates the list in memory
  EXPECT_EQ(controller.state().announcement, QStringLiteral("Saved snapshot deleted from this device."));
  EXPECT_EQ(controller.state().announcement.has_value(), true);
  EXPECT_TRUE(controller.state().items->isEmpty());

  // Loading while a reload runs joins it and asks for no read of its own.
  auto reloading = controller.refresh();
  auto joining = controller.ensureLoaded();
  waitForTask(std::move(joining));
  waitForTask(std::move(reloading));
  EXPECT_EQ(reads_, 3);
}

TEST_F(LocalMediaLibraryControllerTest, DeletionOutcomesAndFailuresAreFixed) {
  const MediaLibraryItem inUse = snapshotAt(now_.addSecs(-30));
  const MediaLibraryItem clip =
      captureInto(media_, {testing::smallMp4(), MediaLibraryKind::clip, QStringLiteral("mp4"), now_.addSecs(-20)});
  LocalMediaLibraryController controller(operations());
  // Before anything is listed: no deletion and no resolution.
  EXPECT_EQ(waitForTask(controller.deleteConfirmedWithOutcome(clip)), LocalMediaDeletionOutcome::noLongerPresent);
  EXPECT_EQ(testing::failureOf<MediaLibraryException>(controller.resolveForViewing(clip.id())),
            Code::storageReadFailed);
  // While the first load runs it is not known whether the clip exists, so the deletion reports
  // failed and not noLongerPresent.
  auto loading = controller.refresh();
  EXPECT_EQ(waitForTask(controller.deleteConfirmedWithOutcome(clip)), LocalMediaDeletionOutcome::failed);
  EXPECT_EQ(testing::failureOf<MediaLibraryException>(controller.resolveForViewing(clip.id())),
            Code::storageReadFailed);
  waitForTask(std::move(loading));
  // With the list loaded, an unknown id is reported as missing and no longer as a failed read.
  EXPECT_EQ(testing::failureOf<MediaLibraryException>(
                controller.resolveForViewing(QStringLiteral("m_") + QString(32, QLatin1Char('0')))),
            Code::assetMissing);

  // A read lease (a background transfer) refuses the deletion.
  auto lease = waitForTask(media_.library().acquireReadLease(inUse.id()));
  EXPECT_EQ(waitForTask(controller.deleteConfirmedWithOutcome(inUse)), LocalMediaDeletionOutcome::refusedInUse);
  EXPECT_EQ(controller.state().announcement,
            QStringLiteral("This snapshot is in use by a background transfer and was not deleted. Try again shortly."));
  // The lease has to be held until the refusal has been checked, since it is what blocks the
  // deletion.
  waitForTask(lease->close());

  // Gone behind the controller's back.
  waitForTask(media_.library().deleteById(clip.id()));
  EXPECT_EQ(waitForTask(controller.deleteConfirmedWithOutcome(clip)), LocalMediaDeletionOutcome::noLongerPresent);
  EXPECT_EQ(controller.state().announcement, QStringLiteral("The saved clip is no longer present in the library."));

  // A damaged index: the failure state keeps the items but shows none.
  media_.writeFile(QStringLiteral("manifest.json"), "{not json");
  waitForTask(controller.refresh());
  const LocalMediaLibraryViewState &failed = controller.state();
  EXPECT_EQ(failed.status, LocalMediaLibraryStatus::failure);
  EXPECT_EQ(failed.failure, LocalMediaLibraryViewFailure::corruptIndex);
  EXPECT_EQ(failed.announcement, QStringLiteral("The saved media index is damaged. No unverified media is shown."));
  // Two items were stored and the clip is gone, which leaves the snapshot whose deletion was
  // refused.
  EXPECT_EQ(failed.items->size(), 1);
  EXPECT_TRUE(failed.visibleItems.isEmpty());
  EXPECT_EQ(failed.matchingItemCount, 0);
  const int reads = reads_;
  waitForTask(controller.ensureLoaded());  // after a failure only refresh reads again
  EXPECT_EQ(reads_, reads);
}

TEST_F(LocalMediaLibraryControllerTest, TodayRefiltersAtLocalMidnight) {
  // The zone must be set before the local times below are made, as they are converted with it.
  testing::ScopedTimeZone zone("America/New_York");
  QDateTime lateEvening(QDate(2026, 6, 10), QTime(23, 59, 30), Qt::LocalTime);
  now_ = lateEvening.toUTC();
  // Taken at 22:59:30 local time, an hour before now_. In UTC the snapshot and both clock readings
  // fall on 11 June, so only a comparison of local days can drop it after midnight.
  snapshotAt(lateEvening.addSecs(-3600).toUTC());
  LocalMediaLibraryController controller(operations());
  waitForTask(controller.refresh());
  controller.setFilter(MediaLibraryFilter{}.copyWith({.time = MediaLibraryTimeFilter::today}));
  EXPECT_EQ(controller.state().visibleItems.size(), 1);
  ASSERT_EQ(timerDelays_.size(), 1u);
  EXPECT_EQ(timerDelays_.back(), 30s);
  // The clock moves to 00:00:01 before the timer fires, because the filter is applied again with
  // the new time. The next midnight is then one second less than 24 hours away.
  now_ = now_.addSecs(31);
  ASSERT_TRUE(timerFire_);
  timerFire_();
  EXPECT_EQ(controller.state().visibleItems.size(), 0);
  EXPECT_TRUE(controller.state().hasNoMatches());
  ASSERT_EQ(timerDelays_.size(), 2u);
  EXPECT_EQ(timerDelays_.back(), std::chrono::milliseconds(24h - 1s));
  controller.clearFilter();
  EXPECT_FALSE(timerFire_);  // no timer runs for all time

  controller.dispose();
  // The spy starts after dispose, so it counts only what the later calls emit. The refresh task
  // must still finish, or the wait for it would not end well.
  QSignalSpy changes(&controller, &LocalMediaLibraryController::stateChanged);
  controller.showMoreItems();
  waitForTask(controller.refresh());
  EXPECT_EQ(changes.count(), 0);
}

}  // namespace
}  // namespace qf
