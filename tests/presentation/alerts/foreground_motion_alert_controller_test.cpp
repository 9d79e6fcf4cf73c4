// The foreground alert list over a scripted port: the read position that cannot be loaded or saved,
// pages merged by alert id and capped, a page of another Space, shared saves and a close that waits
// for the poll under way.
#include "core/async/shared_operation.h"
#include "core/async/wait_for_task.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "security/store/platform_secret_store.h"
#include "support/file_backed_keychain.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace qf {
namespace {

using Phase = ForegroundMotionAlertPhase;

// Small numbers stand for ids and cursors throughout, so an expected list can be worked out by
// arithmetic. A test queues pages on the scripted port, sets its failures or gates, drives the
// controller, and then compares the controller's state with the port's call counters. Tasks are
// run to their end on the event loop, except where a gate holds one open to see what happens
// meanwhile. Pages and gates have to be in place before the call that will meet them.
QString idOf(int n) {
  QByteArray bytes(16, '\x02');
  qToBigEndian<qint32>(n, bytes.data());
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The number fills all eight bytes, high byte first, so for numbers from zero up the byte order of
// two cursors is also their numeric order.
ControlPlaneMotionAlertCursor cursorOf(qint64 n) {
  QByteArray bytes(8, '\0');
  qToBigEndian<qint64>(n, bytes.data());
  return ControlPlaneMotionAlertCursor::fromBytes(bytes);
}

constexpr qint64 kT = 1'700'000'000'000;

// Both times are offset from kT by the cursor, so a later cursor also means a later time: cursor
// 620 gives kT + 620 and kT + 621.
ControlPlaneMotionAlert alert(int id, qint64 cursor, int camera = 7) {
  return ControlPlaneMotionAlert(idOf(id), idOf(camera), 1, kT + cursor, kT + cursor + 1, cursorOf(cursor),
                                 std::nullopt);
}

// Answers from a script; each operation may be held until a gate opens.
class ScriptedAlertPort : public QuillfenceForegroundMotionAlertPort {
 public:
  explicit ScriptedAlertPort(SecureMotionAlertSeenCursorStore &store)
      : QuillfenceForegroundMotionAlertPort({}, {}, store) {}

  QCoro::Task<ControlPlaneMotionAlertFeed> fetchFeed(QString spaceId,
                                                     std::optional<ControlPlaneMotionAlertCursor> after,
                                                     int limit) override {
    // Counted before the gate, so a test can tell that a fetch is under way while it is still
    // held.
    ++fetches;
    if (fetchGate) co_await fetchGate->result();
    std::vector<ControlPlaneMotionAlert> page;
    if (!pages.empty()) {
      page = std::move(pages.front());
      pages.pop_front();
    }
    // Taken before the page is moved from below. An empty page hands back the cursor it was asked
    // from, so the position neither advances nor falls back to the start.
    const std::optional<ControlPlaneMotionAlertCursor> next =
        page.empty() ? after : std::optional(page.back().cursor());
    co_return ControlPlaneMotionAlertFeed(std::move(page), next, after, limit, pageSpace.value_or(spaceId));
  }
  QCoro::Task<std::optional<ControlPlaneMotionAlertCursor>> loadSeenCursor(QString, QString) override {
    ++loads;
    // Fails the first loadFailures calls, then answers that no position is stored, so alerts
    // fetched afterwards count as unread.
    if (loadFailures > 0) {
      --loadFailures;
      throw std::runtime_error("keychain locked");
    }
    co_return std::nullopt;
  }
  QCoro::Task<> saveSeenCursor(QString, ControlPlaneMotionAlertCursor, QString) override {
    ++saves;
    if (saveGate) co_await saveGate->result();
    if (saveFails) throw std::runtime_error("keychain locked");
  }

  // Each fetch takes one page from the front; once the queue is empty, fetches answer with empty
  // pages.
  std::deque<std::vector<ControlPlaneMotionAlert>> pages;
  std::optional<QString> pageSpace;
  std::optional<SharedOperation<>> fetchGate;
  std::optional<SharedOperation<>> saveGate;
  int loadFailures = 0;
  bool saveFails = false;
  int fetches = 0;
  int loads = 0;
  int saves = 0;
};

class ForegroundMotionAlertControllerTest : public ::testing::Test {
 protected:
  ForegroundMotionAlertControllerTest()
      : store_(std::make_unique<testing::FileBackedKeychain>(dir_.filePath("k.json"))), seen_(store_), port_(seen_) {}

  // Ids and cursors rise together from first: page(1, 3) queues alerts 1, 2 and 3, oldest first.
  void page(int first, int count) {
    std::vector<ControlPlaneMotionAlert> alerts;
    for (int i = 0; i < count; ++i) alerts.push_back(alert(first + i, first + i));
    port_.pages.push_back(std::move(alerts));
  }
  const ForegroundMotionAlertState &state() const { return controller_->state(); }

  // The order of these members matters: each is built on one above it, and the controller, which
  // uses the port, is destroyed first.
  QTemporaryDir dir_;
  PlatformSecretStore store_;
  SecureMotionAlertSeenCursorStore seen_;
  ScriptedAlertPort port_;
  std::unique_ptr<ForegroundMotionAlertController> controller_ =
      std::make_unique<ForegroundMotionAlertController>(port_);
};

TEST_F(ForegroundMotionAlertControllerTest, AnUnreadableReadPositionBlocksPollingUntilRetryAndAFailedSaveDoesNot) {
  port_.loadFailures = 1;
  waitForTask(controller_->configure(idOf(1), idOf(2)));
  EXPECT_EQ(state().phase, Phase::failure);
  EXPECT_EQ(state().errorMessage, QString::fromLatin1(kForegroundAlertCursorUnavailable));
  // Polling stays off for now, but the request is kept: after the retry it is on without a second
  // start.
  controller_->startForeground();
  waitForTask(controller_->pollNow());
  EXPECT_FALSE(state().foregroundPolling);
  EXPECT_EQ(port_.fetches, 0);

  page(1, 3);
  waitForTask(controller_->retry());
  EXPECT_EQ(port_.loads, 2);
  // The page may arrive after the retry's own task has ended, so the event loop runs until the
  // list is filled.
  ASSERT_TRUE(testing::processUntil([&] { return state().alerts.size() == 3; }));
  EXPECT_EQ(state().phase, Phase::ready);
  EXPECT_TRUE(state().foregroundPolling);
  EXPECT_EQ(state().unreadCount, 3);

  port_.saveFails = true;
  waitForTask(controller_->markSeen());
  EXPECT_EQ(state().phase, Phase::ready);
  EXPECT_EQ(state().errorMessage, QString::fromLatin1(kForegroundAlertCursorSaveFailed));
  EXPECT_EQ(state().unreadCount, 3);
  EXPECT_TRUE(state().foregroundPolling);
}

TEST_F(ForegroundMotionAlertControllerTest, PagesMergeByAlertIdKeepTheNewest500AndMustBeOfTheSpaceAsked) {
  waitForTask(controller_->configure(idOf(1), idOf(2)));
  // Six pages of 100 and one of 20 make 620 alerts, one page for each poll below. The cap of 500
  // drops the oldest 120, leaving 620 down to 121.
  for (int first = 1; first <= 601; first += 100) page(first, first == 601 ? 20 : 100);
  for (int i = 0; i < 7; ++i) waitForTask(controller_->pollNow());
  ASSERT_EQ(state().alerts.size(), 500u);
  EXPECT_EQ(state().alerts.front().cursor(), cursorOf(620));
  EXPECT_EQ(state().alerts.back().cursor(), cursorOf(121));

  // A page that brings an alert again, at a later cursor, replaces it: one entry, the page's version,
  // in the place it was listed at (below the 20 alerts that came after it).
  port_.pages.push_back({alert(600, 700, 9)});
  waitForTask(controller_->pollNow());
  ASSERT_EQ(state().alerts.size(), 500u);
  EXPECT_EQ(state().alerts.front().cursor(), cursorOf(620));
  EXPECT_EQ(state().alerts[20].alertId(), idOf(600));
  EXPECT_EQ(state().alerts[20].cameraId(), idOf(9));
  EXPECT_EQ(std::count_if(state().alerts.begin(), state().alerts.end(),
                          [](const ControlPlaneMotionAlert &a) { return a.alertId() == idOf(600); }),
            1);

  // A page of another Space is a failed refresh: nothing of it is taken, the list stays.
  port_.pageSpace = idOf(3);
  // Had these two alerts been taken, the cap would still give a size of 500, but alert 600 would
  // have moved from index 20 to 22. The camera check at index 20 is what shows that the list did
  // not shift.
  page(701, 2);
  waitForTask(controller_->pollNow());
  EXPECT_EQ(state().phase, Phase::failure);
  EXPECT_EQ(state().errorMessage, QString::fromLatin1(kForegroundAlertRefreshFailed));
  EXPECT_EQ(state().alerts.size(), 500u);
  EXPECT_EQ(state().alerts[20].cameraId(), idOf(9));
}

TEST_F(ForegroundMotionAlertControllerTest, TwoMarksGiveOneSaveAndCloseWaitsForThePollUnderWay) {
  waitForTask(controller_->configure(idOf(1), idOf(2)));
  page(1, 4);
  waitForTask(controller_->pollNow());
  port_.saveGate.emplace();
  // The gate is still shut for both calls, so the second mark meets the first one's save before it
  // can finish.
  auto first = controller_->markSeen();
  auto second = controller_->markSeen();
  port_.saveGate->succeed();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_EQ(port_.saves, 1);
  EXPECT_EQ(state().unreadCount, 0);

  port_.fetchGate.emplace();
  page(5, 2);
  auto polling = controller_->pollNow();
  // The poll before this one was fetch 1, so a count of 2 means the new poll has reached the gate
  // and close has something to wait for.
  ASSERT_TRUE(testing::processUntil([&] { return port_.fetches == 2; }));
  SharedOperation<> closing = SharedOperation<>::start([&] { return controller_->close(); });
  // Copied after close has begun, so the comparison at the end covers only what the late page
  // could change.
  const ForegroundMotionAlertState before = state();
  // The condition cannot be met; this just runs the event loop for 50 ms, time enough for a close
  // that did not wait to settle.
  testing::processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(closing.isSettled());
  port_.fetchGate->succeed();
  waitForTask(closing.result());
  waitForTask(std::move(polling));
  // The page that came after close changed nothing.
  EXPECT_EQ(state(), before);
  EXPECT_EQ(state().alerts.size(), 4u);
}

}  // namespace
}  // namespace qf
