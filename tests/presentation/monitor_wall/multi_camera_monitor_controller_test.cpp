// The monitor wall's controller over real durable viewer sessions whose authorization is scripted:
// every input is checked before any session exists, a session without the wall's restrictions is
// refused with every earlier one disposed, start and close run each session once, and the tiles whose
// saved recovery needs a decision are listed in wall order.
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"

#include "core/async/wait_for_task.h"
#include "scripted_monitor_sessions.h"
#include "support/test_helpers.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <map>

namespace qf {
namespace {

using testing::ScriptedGrant;
using testing::ScriptedWallLedger;
using testing::wallCamera;
using P = DurableViewerSessionPhase;

const QString kSpace = QStringLiteral("space-1");

// A session the maker handed out, watched without owning it: the QPointer turns null once the
// session is destroyed, which is how the tests see that a wall let go of it.
struct Made {
  QString cameraId;
  QPointer<DurableViewerSessionController> session;
};

// Makes sessions as the root does, each changed by `adjust` when given; remembers what it made.
struct SessionMaker {
  // Shared with every grant port made here, so requests can be counted, released or made to fail
  // from the test, and still read after the sessions are gone.
  std::shared_ptr<ScriptedWallLedger> ledger = std::make_shared<ScriptedWallLedger>();
  // Scripted outcome by camera id; a camera left out gets the unreachable grant.
  std::map<QString, ScriptedGrant> grants;
  std::function<void(const QString &cameraId, DurableViewerSessionOptions &)> adjust;
  std::vector<Made> made;

  // The returned function holds a pointer to this maker, so the maker must outlive every call to
  // it. The tests declare the maker before the wall for that reason.
  MonitorWallSessionFactory factory() {
    return [this](const QString &spaceId, const QString &cameraId) {
      DurableViewerSessionOptions options = testing::monitorSessionOptions(spaceId, cameraId);
      // Must run before the session is built, since the options are handed to its constructor.
      if (adjust) adjust(cameraId, options);
      // Looks the id up with count first, because indexing a missing key would insert an entry
      // with a default grant instead of choosing unreachable.
      const ScriptedGrant grant = grants.count(cameraId) ? grants[cameraId] : ScriptedGrant::unreachable;
      auto session = std::make_unique<DurableViewerSessionController>(
          options, std::make_unique<testing::ScriptedGrantPort>(grant, ledger));
      // Records the pointer while this function still owns the session; the return then passes
      // ownership to the wall. The list therefore keeps the order of creation.
      made.push_back({cameraId, session.get()});
      return session;
    };
  }
};

// Makes cam-1 up to cam-<count> and enforces no limit, so the tests can also ask for one or five
// and let the wall refuse them.
std::vector<AccountSpaceCameraView> cameras(int count) {
  std::vector<AccountSpaceCameraView> chosen;
  for (int index = 0; index < count; ++index) chosen.push_back(wallCamera(QStringLiteral("cam-%1").arg(index + 1)));
  return chosen;
}

TEST(MultiCameraMonitorControllerTest, EveryInputIsCheckedBeforeAnySessionExists) {
  auto lapsed = wallCamera(QStringLiteral("lapsed"));
  auto blankName = wallCamera(QStringLiteral("b"));
  // A leading blank is enough to be refused as empty, although the name has other characters; the
  // id below does the same with a trailing blank.
  blankName.name = QStringLiteral(" Porch");
  auto blankId = wallCamera(QStringLiteral("c"));
  blankId.id = QStringLiteral("c ");
  auto own = wallCamera(QStringLiteral("own"));
  own.isThisInstallation = true;
  auto noLive = wallCamera(QStringLiteral("nolive"));
  noLive.permissions = {QStringLiteral("talk")};
  auto stale = wallCamera(QStringLiteral("stale"));
  stale.readiness = AccountSpaceCameraReadiness::stale;
  struct Case {
    const char *name;
    std::vector<AccountSpaceCameraView> chosen;
    QString space;
    std::string field;
    std::string message;
  };
  // The valid half of each pair, placed first, so that the second camera is the only reason for a
  // refusal.
  const auto a = wallCamera(QStringLiteral("a"));
  // Every other lease was observed before this instant, with minutes left.
  const Micros now = quillfenceMonotonicNow();
  // Boundary case: 1,000 granted and 1,000 elapsed leaves 1,000 - 1,000 = 0, which must count as
  // lapsed. A duration of 1,001 would leave 1 and no longer test the edge.
  lapsed.readyLeaseDuration = Micros(1000);
  lapsed.readyLeaseObservedAt = now - Micros(1000);  // exactly zero left at `now`
  // The table copies the cameras, so every change to them has to be made above this point.
  const std::vector<Case> cases{
      {"blank space", cameras(2), QStringLiteral(" "), "spaceId", "Must be non-empty."},
      {"one camera", cameras(1), kSpace, "cameras", "Monitor wall requires two to four cameras."},
      {"five cameras", cameras(5), kSpace, "cameras", "Monitor wall requires two to four cameras."},
      {"id with a blank", {a, blankId}, kSpace, "camera.id", "Must be non-empty."},
      {"name with a leading blank", {a, blankName}, kSpace, "camera.name", "Must be non-empty."},
      {"the same id twice", {a, a}, kSpace, "cameras", "Monitor wall camera IDs must be unique."},
      {"its own camera", {a, own}, kSpace, "cameras", "This installation cannot view its own Camera Mode."},
      {"no live view", {a, noLive}, kSpace, "cameras", "Every Monitor wall camera must grant live view."},
      {"not ready", {a, stale}, kSpace, "cameras", "Every Monitor wall camera must have a current ready lease."},
      {"a lease with zero left",
       {a, lapsed},
       kSpace,
       "cameras",
       "Every Monitor wall camera must have a current ready lease."},
  };
  for (const Case &c : cases) {
    SessionMaker maker;
    try {
      // The wall gets a clock frozen at the same instant the lapsed lease was computed from, so
      // the time the test takes to run cannot shift the boundary.
      MultiCameraMonitorController wall(c.chosen, maker.factory(), c.space, [now] { return now; });
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const MonitorWallArgumentError &error) {
      EXPECT_EQ(error.name(), c.field) << c.name;
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
    // Checked outside the try block: the refusal has to come before the factory is called even
    // once.
    EXPECT_TRUE(maker.made.empty()) << c.name;
  }
  // The smallest and largest walls accepted, this time with the wall's default clock.
  for (int count : {2, 4}) {
    SessionMaker maker;
    MultiCameraMonitorController wall(cameras(count), maker.factory(), kSpace);
    // An assertion, because the next line indexes the second entry.
    ASSERT_EQ(static_cast<int>(wall.entries().size()), count);
    EXPECT_EQ(wall.entries()[1]->camera().id, "cam-2");
    // Constructing the wall creates the sessions but starts none of them.
    for (const auto *entry : wall.entries()) EXPECT_EQ(entry->sessionState().phase, P::idle);
  }
}

TEST(MultiCameraMonitorControllerTest, ASessionWithoutTheWallsRestrictionsIsRefusedWithEveryEarlierOneDisposed) {
  struct Case {
    const char *name;
    std::function<void(DurableViewerSessionOptions &)> change;
    std::string message;
  };
  // Each row breaks one restriction of otherwise acceptable options. The focused row changes mode
  // and priority together, and shares its message with the recovery row.
  const std::vector<Case> cases{
      {"talk allowed", [](auto &o) { o.featurePolicy.allowsTalk = true; },
       "Monitor wall sessions must disable talk and camera control."},
      {"camera audio allowed", [](auto &o) { o.featurePolicy.allowsRemoteAudio = true; },
       "Monitor wall sessions must disable talk and camera control."},
      {"driver audio on", [](auto &o) { o.initialRemoteAudioMuted = false; },
       "Monitor wall sessions must disable driver-side remote audio."},
      {"another camera", [](auto &o) { o.cameraId = QStringLiteral("elsewhere"); },
       "A Monitor wall session did not preserve its camera scope."},
      {"a focused standard session",
       [](auto &o) {
         o.mode = ViewerLiveSessionMode::focused;
         o.priority = LiveViewerPriority::standard;
       },
       "Monitor wall sessions must use background priority without preemption."},
      {"a recovery route", [](auto &o) { o.requireRecovery = true; },
       "Monitor wall sessions must use background priority without preemption."},
  };
  for (const Case &c : cases) {
    SessionMaker maker;
    // Only the third of four cameras is spoiled. Two good sessions already exist when the refusal
    // comes, and the fourth must not be made, hence the count of three below.
    maker.adjust = [&](const QString &cameraId, DurableViewerSessionOptions &options) {
      if (cameraId == "cam-3") c.change(options);
    };
    EXPECT_EQ(testing::messageOf<MonitorWallStateError>(
                  [&] { MultiCameraMonitorController wall(cameras(4), maker.factory(), kSpace); }),
              c.message)
        << c.name;
    ASSERT_EQ(maker.made.size(), 3u) << c.name << ": the fourth is never made";
    // Every made session went with the refused wall, none started.
    for (const Made &made : maker.made)
      EXPECT_TRUE(made.session.isNull()) << c.name << " " << made.cameraId.toStdString();
    // No camera asked for an authorization, so the refusal left nothing behind on the server side
    // of the script.
    EXPECT_TRUE(maker.ledger->creates.empty()) << c.name;
  }

  // A factory handing one session to two tiles.
  DurableViewerSessionController *first = nullptr;
  auto shared = [&](const QString &spaceId,
                    const QString &cameraId) -> std::unique_ptr<DurableViewerSessionController> {
    // The second call wraps the same raw pointer in a second unique_ptr, so for a moment two
    // owners hold one session. The refusal must let only one of them delete it; destroying both
    // would free the session twice.
    if (first) return std::unique_ptr<DurableViewerSessionController>(first);
    auto made = std::make_unique<DurableViewerSessionController>(
        testing::monitorSessionOptions(spaceId, cameraId),
        std::make_unique<testing::ScriptedGrantPort>(ScriptedGrant::unreachable,
                                                     std::make_shared<ScriptedWallLedger>()));
    first = made.get();
    return made;
  };
  EXPECT_EQ(
      testing::messageOf<MonitorWallStateError>([&] { MultiCameraMonitorController wall(cameras(2), shared, kSpace); }),
      "Every Monitor wall tile must own a distinct viewer session.");
}

TEST(MultiCameraMonitorControllerTest, StartAndCloseRunEachSessionOnceAndFailedTilesStayTheirOwn) {
  SessionMaker maker;
  // cam-1 has no entry and so is unreachable, cam-2 is refused as not ready, and cam-3 waits until
  // the ledger's hold is released. That gives two failures beside one request still in flight.
  maker.grants[QStringLiteral("cam-2")] = ScriptedGrant::cameraNotReady;
  maker.grants[QStringLiteral("cam-3")] = ScriptedGrant::held;
  MultiCameraMonitorController wall(cameras(3), maker.factory(), kSpace);
  int notices = 0;
  QObject::connect(&wall, &MultiCameraMonitorController::stateChanged, [&] { ++notices; });

  // Runs the start without blocking the test, so its progress can be polled. The second start
  // joins while the first is pending.
  auto first = SharedOperation<>::start([&] { return wall.start(); });
  auto second = SharedOperation<>::start([&] { return wall.start(); });
  // Waits for the two tiles that can finish; waiting for the whole start would hang, as cam-3 is
  // held.
  ASSERT_TRUE(testing::processUntil([&] {
    return wall.entries()[0]->sessionState().phase == P::failed && wall.entries()[1]->sessionState().phase == P::failed;
  }));
  EXPECT_TRUE(wall.started());
  EXPECT_GT(notices, 0);
  EXPECT_EQ(wall.failedCount(), 2);
  EXPECT_EQ(wall.connectedCount(), 0);
  EXPECT_EQ(wall.videoCount(), 0);
  // Only the unreachable grant left a saved attempt; "not ready" was settled by the server.
  ASSERT_EQ(wall.unresolvedRecoveryEntries().size(), 1u);
  // Compares pointers: the list refers to the wall's own entries, not copies.
  EXPECT_EQ(wall.unresolvedRecoveryEntries()[0], wall.entries()[0]);
  EXPECT_EQ(wall.entries()[1]->sessionState().failureReason, DurableViewerSessionFailureReason::cameraNotReady);
  // Two failed neighbours have not stopped or failed the third tile.
  EXPECT_EQ(wall.entries()[2]->sessionState().phase, P::requestingAuthorization);
  EXPECT_FALSE(first.isSettled()) << "the start waits for every session";

  // Two closes in a row share one; the held request is let go so its session can end.
  auto closing = SharedOperation<>::start([&] { return wall.close(); });
  auto again = SharedOperation<>::start([&] { return wall.close(); });
  // Already true before any event is processed, so a close marks the wall at the moment it is
  // called.
  EXPECT_TRUE(wall.closing());
  // Released only after the close has begun, so the authorization arrives at a wall that is
  // ending. Without it neither the close nor the first start would settle.
  maker.ledger->hold.succeed();
  ASSERT_TRUE(testing::processUntil([&] { return closing.isSettled() && again.isSettled() && first.isSettled(); }));
  EXPECT_TRUE(second.isSettled());
  EXPECT_TRUE(wall.closed());
  EXPECT_FALSE(wall.closing());
  // One request per camera shows that the overlapping starts did not each run the sessions.
  for (const auto &[camera, count] : maker.ledger->creates) EXPECT_EQ(count, 1) << camera.toStdString();
  waitForTask(wall.start());  // a closed wall never starts again
  for (const auto &[camera, count] : maker.ledger->creates) EXPECT_EQ(count, 1) << camera.toStdString();

  // Abandoning: only this wall's own entries, and a failing abandonment keeps the attempt.
  maker.ledger->abandonFails[QStringLiteral("cam-1")] = true;
  EXPECT_FALSE(waitForTask(wall.abandonFailedRecovery(nullptr)));
  // Kept as a copy, because the wall's own list changes once an attempt is abandoned, while the
  // entry itself is still read afterwards.
  const auto unresolved = wall.unresolvedRecoveryEntries();
  ASSERT_FALSE(unresolved.empty());
  // With abandonment scripted to fail for cam-1, the call reports false and the attempt stays
  // listed, so the same entry can be tried again below.
  EXPECT_FALSE(waitForTask(wall.abandonFailedRecovery(unresolved[0])));
  EXPECT_FALSE(wall.unresolvedRecoveryEntries().empty());
  maker.ledger->abandonFails[QStringLiteral("cam-1")] = false;
  EXPECT_TRUE(waitForTask(wall.abandonFailedRecovery(unresolved[0])));
  EXPECT_EQ(unresolved[0]->sessionState().phase, P::recoveryAbandoned);

  wall.dispose();
  // The entries can still be read after disposal, but abandoning through the wall now reports
  // false.
  EXPECT_FALSE(waitForTask(wall.abandonFailedRecovery(wall.entries()[0])));
  waitForTask(wall.close());  // completes at once
}

TEST(MultiCameraMonitorControllerTest, DisposingWhileSessionsStartTearsThemDownAndACloseAfterwardsIsImmediate) {
  SessionMaker maker;
  // Both requests are held, so the start cannot settle before the wall is disposed.
  for (const char *id : {"cam-1", "cam-2"}) maker.grants[QString::fromLatin1(id)] = ScriptedGrant::held;
  auto wall = std::make_unique<MultiCameraMonitorController>(cameras(2), maker.factory(), kSpace);
  auto starting = SharedOperation<>::start([&] { return wall->start(); });
  // Waits until both requests are out; disposing earlier would not cover a session caught in the
  // middle of starting.
  ASSERT_TRUE(testing::processUntil([&] { return maker.ledger->creates.size() == 2; }));
  int notices = 0;
  // Connected only now, so changes made by the start itself are not counted, just those from the
  // disposal on.
  QObject::connect(wall.get(), &MultiCameraMonitorController::stateChanged, [&] { ++notices; });
  wall->dispose();
  EXPECT_TRUE(wall->disposed());
  // Comes after the disposal on purpose: the late answers must still let the pending start settle,
  // yet raise no notice.
  maker.ledger->hold.succeed();
  ASSERT_TRUE(testing::processUntil([&] { return starting.isSettled(); }));
  EXPECT_EQ(notices, 0) << "a disposed wall tells nobody";
  waitForTask(wall->close());
  // A close after disposal completes without marking the wall closed, so the two states stay
  // distinct.
  EXPECT_FALSE(wall->closed());
  wall.reset();
  // The sessions belong to the wall, so destroying it must take them along.
  for (const Made &made : maker.made) EXPECT_TRUE(made.session.isNull());
}

}  // namespace
}  // namespace qf
