// The maintenance coordinator: coalescing of requests, a pass of its own per preserved item, the
// owed orphan purge, absorbed failures, and real passes over a library and its preferences.
#include "storage/retention/retention_maintenance_coordinator.h"

#include "core/async/shared_operation.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qf {
namespace {

using testing::processUntil;
using Result = RetentionMaintenancePassResult;

// Passes that end only when the test settles them.
struct ScriptedPasses {
  // One entry for each pass the coordinator starts, in starting order, with the arguments it was
  // given. Tests use the index both to inspect a pass and to settle it.
  struct Pass {
    std::optional<QString> preserveItemId;
    bool purge = false;
    SharedOperation<Result> gate;
  };
  QList<Pass> started;

  // The runner captures this object's address, so the object must stay in place and outlive the
  // coordinator that holds the runner.
  QuillfenceRetentionMaintenanceCoordinator::PassRunner runner() {
    return [this](std::optional<QString> preserve, bool purge) {
      SharedOperation<Result> gate;
      // The list keeps a copy of the gate while the coordinator awaits a result taken from the
      // local one. Settling the copy must therefore settle the same operation.
      started.append(Pass{std::move(preserve), purge, gate});
      return gate.result();
    };
  }
  // The default result reports no files left to purge; Result{true} reports some. The index must
  // belong to a pass that has already started.
  void finish(int index, Result result = {}) { started[index].gate.succeed(result); }
  void fail(int index) { started[index].gate.fail(std::make_exception_ptr(std::runtime_error("pass"))); }
};

// Takes the task by value so that the coroutine keeps it alive while waiting. The flag is set only
// on success: if the request threw, it would stay false.
QCoro::Task<> flagWhenDone(QCoro::Task<> task, bool *done) {
  co_await task;
  *done = true;
}

class RetentionMaintenanceCoordinatorTest : public ::testing::Test {
 protected:
  bool *request(std::optional<QString> preserve = std::nullopt, bool purge = false) {
    // Allocated one by one so that the pointers handed out stay valid when the vector grows.
    flags_.push_back(std::make_unique<bool>(false));
    bool *flag = flags_.back().get();
    // The task is kept without being awaited, which lets a test have several requests open at
    // once.
    tasks_.push_back(flagWhenDone(coordinator_.run(std::move(preserve), purge), flag));
    return flag;
  }

  ScriptedPasses passes_;
  // Declared after passes_, because its runner points into that object.
  QuillfenceRetentionMaintenanceCoordinator coordinator_{passes_.runner()};
  std::vector<std::unique_ptr<bool>> flags_;
  std::vector<QCoro::Task<>> tasks_;
};

TEST_F(RetentionMaintenanceCoordinatorTest, UnspecificRequestsShareOnePassAfterTheRunningOne) {
  bool *first = request();
  // Checked without running the event loop: an idle coordinator starts its pass within the call.
  ASSERT_EQ(passes_.started.size(), 1);
  // These arrive while pass 0 is running, so it cannot answer them; all three wait for pass 1.
  bool *a = request();
  bool *b = request();
  bool *c = request();
  EXPECT_EQ(passes_.started.size(), 1);
  passes_.finish(0);
  ASSERT_TRUE(processUntil([&] { return passes_.started.size() == 2; }));
  EXPECT_TRUE(processUntil([&] { return *first; }));
  // The first request ends with its own pass, while the others stay open until pass 1 is settled.
  EXPECT_FALSE(*a || *b || *c);
  passes_.finish(1);
  EXPECT_TRUE(processUntil([&] { return *a && *b && *c; }));
  waitForTask(coordinator_.settle());
  EXPECT_EQ(passes_.started.size(), 2);
}

TEST_F(RetentionMaintenanceCoordinatorTest, EachPreservedItemGetsItsOwnPassBeforeTheSharedOne) {
  // Occupies the coordinator, so the next three requests queue up. They arrive as A, plain, B but
  // run as A, B, then one pass with no item to preserve.
  request();
  bool *a = request(QStringLiteral("A"));
  bool *plain = request();
  bool *b = request(QStringLiteral("B"));
  passes_.finish(0);
  ASSERT_TRUE(processUntil([&] { return passes_.started.size() == 2; }));
  EXPECT_EQ(passes_.started[1].preserveItemId, QStringLiteral("A"));
  passes_.finish(1);
  ASSERT_TRUE(processUntil([&] { return passes_.started.size() == 3; }));
  EXPECT_TRUE(processUntil([&] { return *a; }));
  EXPECT_EQ(passes_.started[2].preserveItemId, QStringLiteral("B"));
  // Pass 1 preserved A only, so B's request is still open.
  EXPECT_FALSE(*b);
  passes_.finish(2);
  ASSERT_TRUE(processUntil([&] { return passes_.started.size() == 4; }));
  EXPECT_FALSE(passes_.started[3].preserveItemId.has_value());
  // The plain request came before B's, yet neither item's pass counts for it.
  EXPECT_FALSE(*plain);
  passes_.finish(3);
  EXPECT_TRUE(processUntil([&] { return *plain && *b; }));
}

TEST_F(RetentionMaintenanceCoordinatorTest, AnOwedPurgeIsCarriedUntilAPassReportsNothingLeft) {
  request();
  request(QStringLiteral("A"));
  request(std::nullopt, true);  // queued: the next pass that starts purges
  // Pass 0 started before the purge was asked for.
  EXPECT_FALSE(passes_.started[0].purge);
  passes_.finish(0);
  ASSERT_TRUE(processUntil([&] { return passes_.started.size() == 2; }));
  EXPECT_TRUE(passes_.started[1].purge);
  // The purge rides on A's pass although another request asked for it; it belongs to the
  // coordinator, not to a request.
  EXPECT_EQ(passes_.started[1].preserveItemId, QStringLiteral("A"));
  passes_.finish(1, Result{true});  // files left: owed again
  ASSERT_TRUE(processUntil([&] { return passes_.started.size() == 3; }));
  EXPECT_TRUE(passes_.started[2].purge);
  passes_.fail(2);  // a failed pass keeps the purge owed
  waitForTask(coordinator_.settle());
  EXPECT_TRUE(coordinator_.orphanPurgePending());
  // This request does not ask for a purge, but its pass gets one because the debt is still open.
  request();
  ASSERT_EQ(passes_.started.size(), 4);
  EXPECT_TRUE(passes_.started[3].purge);
  passes_.finish(3);
  waitForTask(coordinator_.settle());
  EXPECT_FALSE(coordinator_.orphanPurgePending());
  request();
  // The debt was cleared by pass 3, whose result reported nothing left, so a plain pass is plain
  // again.
  EXPECT_FALSE(passes_.started[4].purge);
  passes_.finish(4);
  waitForTask(coordinator_.settle());
}

TEST(RetentionMaintenanceCoordinatorFailureTest, FailingPassesNeverFailARequest) {
  QuillfenceRetentionMaintenanceCoordinator idle(
      [](std::optional<QString>, bool) -> QCoro::Task<Result> { throw std::runtime_error("never reached"); });
  waitForTask(idle.settle());  // nothing queued: returns at once
  int calls = 0;
  // With no co_return in it, this lambda is an ordinary function: the throw leaves the call
  // itself, before there is a task to hold it. ScriptedPasses::fail covers the other way, a task
  // that ends in failure.
  QuillfenceRetentionMaintenanceCoordinator throwing([&calls](std::optional<QString>, bool) -> QCoro::Task<Result> {
    ++calls;
    throw std::runtime_error("pass");
  });
  EXPECT_NO_THROW(waitForTask(throwing.run(QStringLiteral("A"), true)));
  EXPECT_NO_THROW(waitForTask(throwing.run()));
  // Each request got its own attempt; a failure is not retried and does not stop the next request.
  EXPECT_EQ(calls, 2);
  // The first request asked for the purge, and no pass has succeeded since.
  EXPECT_TRUE(throwing.orphanPurgePending());
}

class RetentionMaintenancePassTest : public ::testing::Test {
 protected:
  // Takes an item through every stage: reserve a name, write the staged file, publish it, then
  // commit it. The file has to be written before publishing, and the commit is what triggers the
  // callback given to open(). The argument dates the item, so a larger number makes an older one.
  MediaLibraryItem save(int secondsAgo) {
    const auto reservation = waitForTask(media_.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
    media_.writeFile(reservation.stagingRelativePath(), testing::smallMp4());
    waitForTask(media_.library().publishStagedAsset(reservation));
    return waitForTask(media_.library().commitCompletedAsset(
        QStringLiteral("camera-1"), QDateTime::currentDateTimeUtc().addSecs(-secondsAgo), reservation,
        MediaLibraryTrigger::motion, std::chrono::seconds(10)));
  }
  qsizetype itemCount() { return waitForTask(media_.library().listItems()).size(); }

  QTemporaryDir dir_;
  testing::MediaLibraryFixture media_{dir_.filePath(QStringLiteral("quillfence-media-v1"))};
};

TEST_F(RetentionMaintenancePassTest, CommitsRunAPassThatKeepsTheNewItemAndOrphansArePurged) {
  // Declared before open() because the callback captures it by reference. It is null until
  // forLibrary() fills it, so nothing may be committed before then.
  std::unique_ptr<QuillfenceRetentionMaintenanceCoordinator> coordinator;
  media_.open([&coordinator](MediaLibraryItem committed) { return coordinator->run(committed.id()); });
  // open() replaces the file layer: the store is made over the new one.
  MediaRetentionPreferencesStore store(&media_.fileSystem());
  coordinator = QuillfenceRetentionMaintenanceCoordinator::forLibrary(&media_.library(), &store);
  waitForTask(media_.library().reconcile());
  waitForTask(coordinator->run());
  save(300);
  save(200);
  EXPECT_EQ(itemCount(), 2);  // cleanup is off by default

  // Turns cleanup on with room for a single item, while two are already stored.
  waitForTask(store.save(MediaRetentionPreferences{}.copyWith(true, std::nullopt, 1, std::nullopt)));
  // The commit runs a pass that preserves this item's id, so the limit of 1 is met by removing the
  // two older ones.
  const auto newest = save(100);
  const auto left = waitForTask(media_.library().listItems());
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(left[0].id(), newest.id());

  // An owned file nothing lists goes with the hourly pass's purge.
  const QString orphan = QStringLiteral("media/m_0123456789abcdef0123456789abcdef.qfm");
  // Written straight to disk, so the library has no item for it.
  media_.writeFile(orphan, QByteArray(300, 'x'));
  waitForTask(coordinator->run(std::nullopt, true));
  EXPECT_FALSE(media_.exists(orphan));
  EXPECT_FALSE(coordinator->orphanPurgePending());
  // From here on the library turns work away, which makes the next pass fail for real instead of
  // by script.
  waitForTask(media_.library().quiesce());
  waitForTask(coordinator->run());  // the library refuses; the pass absorbs it
  waitForTask(coordinator->settle());
}

}  // namespace
}  // namespace qf
