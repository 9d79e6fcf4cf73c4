// Notification taps through the scripted native layer to the shell bridge: the gate, duplicates
// and the queue bound, the back-off while no shell answers and the retry when one attaches, scope
// changes, and close.
#include "push/activation/push_activation_coordinator.h"

#include "core/async/wait_for_task.h"
#include "push/port/scripted_native_push_layer.h"

#include <QCoreApplication>
#include <QDateTime>

#include <gtest/gtest.h>

#include <vector>

namespace qf::testing {
namespace {

using namespace std::chrono_literals;

// The two spaces share one account and device, so a session can change its scope by the space
// alone.
const QString kAccount = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
const QString kDevice = QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ");
const QString kSpace = QStringLiteral("AgICAgICAgICAgICAgICAg");
const QString kOtherSpace = QStringLiteral("AwMDAwMDAwMDAwMDAwMDAw");

// Two calls with the same space and different token characters give sessions of one scope with
// different access tokens. The expiry is an hour from now, so the session stays current throughout
// a test.
AccountSession session(const QString &space = kSpace, char token = 'A') {
  const std::string text(43, token);
  return AccountSession(SecretBytes(text.begin(), text.end()), 1, kAccount, kDevice,
                        QDateTime::currentMSecsSinceEpoch() + 3'600'000, space);
}

// The number goes into the first byte of an otherwise zero id, so sending the same number twice
// makes a duplicate. It must fit a char; the tests go up to 65.
Json tap(int n) {
  QByteArray id(16, '\0');
  id[0] = static_cast<char>(n);
  return Json{
      {"v", 1}, {"kind", "motion_alert_available"}, {"notificationId", PushNotificationId(id).text().toStdString()}};
}

// Several rounds are needed because a resumed coroutine can post further events. The count is
// fixed and nothing is awaited, so a task that hangs cannot hang the test.
void settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

// Stands in for the clock of the back-off: each requested delay is recorded, and the wait ends
// only when a test fires it or the timer is cancelled. No real time passes.
class ManualWaits {
 public:
  class Timer final : public PushActivationRetryTimer {
   public:
    explicit Timer(SharedOperation<> done) : done_(std::move(done)) {}
    QCoro::Task<> fired() override { return done_.result(); }
    // Cancelling completes the same operation as firing, so a coroutine awaiting fired() resumes
    // instead of staying suspended. The waiter cannot tell the two apart from the result alone.
    void cancel() override { done_.succeed(); }

   private:
    SharedOperation<> done_;
  };
  PushActivationRetryTimerFactory factory() {
    return [this](std::chrono::milliseconds delay) {
      delays.push_back(delay);
      waits.emplace_back();
      // The timer gets a copy of the operation kept in waits, and fireLast() reaches it because
      // both copies share one state. The two vectors grow together, so delays[i] belongs to
      // waits[i].
      return std::make_unique<Timer>(waits.back());
    };
  }
  // Needs at least one timer to have been made, because back() on an empty vector is undefined.
  void fireLast() { waits.back().succeed(); }
  std::vector<std::chrono::milliseconds> delays;
  std::vector<SharedOperation<>> waits;
};

class PushActivationCoordinatorTest : public ::testing::Test {
 protected:
  PushActivationCoordinatorTest() {
    // The callbacks use bridge_, which is declared after coordinator_. That works because this
    // body runs once all members are built.
    coordinator_ = std::make_unique<PushActivationCoordinator>(
        port_, [this](PushEventsNavigation) { return bridge_.openEvents(); },
        [this](AccountSession s) { return bridge_.refreshAuthorizedFeeds(std::move(s)); },
        [this]() -> QCoro::Task<> {
          ++gateSynchronizations_;
          co_return;
        },
        PushActivationCoordinator::defaultRetryDelays(), waits_.factory());
  }
  ~PushActivationCoordinatorTest() override {
    // The coordinator closes before the port it was given. The pointer is null when a test has
    // already destroyed the coordinator itself.
    if (coordinator_) waitForTask(coordinator_->close());
    waitForTask(port_.close());
  }

  void attachShell() {
    // The fixture's address identifies the shell, and detach() must be given the same one. The
    // callbacks only record, so tests can count openings and see which space was refreshed.
    bridge_.attach(
        this,
        [this]() -> QCoro::Task<> {
          ++opened_;
          co_return;
        },
        [this](AccountSession s) -> QCoro::Task<> {
          refreshedSpaces_.push_back(s.spaceId());
          co_return;
        });
  }
  void send(int n) {
    native_->activationEvents()->send(tap(n));
    settle();
  }

  std::shared_ptr<ScriptedNativePushLayer> native_ = std::make_shared<ScriptedNativePushLayer>();
  MethodChannelPlatformPushPort port_{native_};
  ManualWaits waits_;
  std::unique_ptr<PushActivationCoordinator> coordinator_;
  // Closes the loop between the two objects: the coordinator opens events through the bridge, and
  // an attaching shell makes the coordinator retry through this callback. The pointer is read at
  // call time, so coordinator_ must exist by the time a shell attaches.
  PushShellBridge bridge_{[this] { coordinator_->retryPending(); }};
  int opened_ = 0;
  int gateSynchronizations_ = 0;
  std::vector<QString> refreshedSpaces_;
};

TEST_F(PushActivationCoordinatorTest, ATapOpensEventsOnlyOnceTheGateOpens) {
  attachShell();
  // Scripted before start(), so that the tap which launched the application is there to be picked
  // up. Together with the live tap 2 it makes the two pending ones.
  native_->script("coldStartActivation", ScriptedNativePushLayer::Answer::of(tap(1)));
  waitForTask(coordinator_->start());
  send(2);
  EXPECT_EQ(opened_, 0);  // the gate is not known yet: the taps wait
  EXPECT_EQ(coordinator_->pendingCount(), 2u);

  coordinator_->updateGate(session(), false);
  settle();
  EXPECT_EQ(opened_, 0);  // locked
  coordinator_->updateGate(session(), true);
  settle();
  EXPECT_EQ(opened_, 1);  // one opening answers both
  EXPECT_EQ(refreshedSpaces_, std::vector<QString>{kSpace});
  EXPECT_EQ(coordinator_->pendingCount(), 0u);

  send(2);  // a duplicate
  EXPECT_EQ(opened_, 1);
  send(3);
  EXPECT_EQ(opened_, 2);

  // The unlocked flag stays true, so it is the missing session that drops the tap, not the lock.
  coordinator_->updateGate(std::nullopt, true);
  send(4);  // signed out: dropped
  EXPECT_EQ(coordinator_->pendingCount(), 0u);
}

TEST_F(PushActivationCoordinatorTest, TheQueueKeepsTheSixteenNewestAndDuplicatesAgeOut) {
  attachShell();
  waitForTask(coordinator_->start());
  // A locked gate holds the taps back, so twenty of them meet the bound of 16 and four are lost.
  coordinator_->updateGate(session(), false);
  for (int n = 1; n <= 20; ++n) send(n);
  EXPECT_EQ(coordinator_->pendingCount(), 16u);
  coordinator_->updateGate(session(), true);
  settle();
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(coordinator_->pendingCount(), 0u);

  for (int n = 21; n <= 65; ++n) send(n);  // 64 ids since tap 1 ... 1 has aged out
  // Read after the loop, so the check does not depend on how often those 45 taps opened events.
  const int before = opened_;
  send(1);
  EXPECT_EQ(opened_, before + 1);
  send(65);
  EXPECT_EQ(opened_, before + 1);
}

TEST_F(PushActivationCoordinatorTest, WithoutAShellTapsBackOffAndAnAttachRetriesAtOnce) {
  waitForTask(coordinator_->start());
  coordinator_->updateGate(session(), true);
  send(1);
  // The tap asks for the first delay, and each of the three firings finds no shell and asks for
  // the next. That makes four delays from three firings, with 30 s repeated at the end.
  for (int i = 0; i < 3; ++i) {
    waits_.fireLast();
    settle();
  }
  EXPECT_EQ(waits_.delays, (std::vector<std::chrono::milliseconds>{1s, 5s, 30s, 30s}));
  EXPECT_EQ(coordinator_->pendingCount(), 1u);
  attachShell();
  settle();
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(coordinator_->pendingCount(), 0u);
  EXPECT_THROW(attachShell(), std::logic_error);
  bridge_.detach(&waits_);  // not the attached shell
  EXPECT_TRUE(bridge_.isAttached());
}

TEST_F(PushActivationCoordinatorTest, AnotherScopeForgetsTapsAndANewTokenKeepsThem) {
  waitForTask(coordinator_->start());
  coordinator_->updateGate(session(), false);
  send(1);
  coordinator_->updateGate(session(kSpace, 'E'), false);
  EXPECT_EQ(coordinator_->pendingCount(), 1u);
  coordinator_->updateGate(session(kOtherSpace), false);
  EXPECT_EQ(coordinator_->pendingCount(), 0u);
  // Tap 1 was already seen in the first space, so without a cleared history it would be ignored as
  // a duplicate and the count would stay 0.
  send(1);  // the history went with the scope
  EXPECT_EQ(coordinator_->pendingCount(), 1u);
}

// Shutdown does not wait for a feed read that hangs (it would hold shutdown for its whole time-out):
// close() ends at once, and what the read brings afterwards opens nothing, even once the
// coordinator itself is gone.
TEST_F(PushActivationCoordinatorTest, CloseDoesNotWaitForAHangingFeedRefresh) {
  SharedOperation<> refresh;
  int refreshes = 0;
  bridge_.attach(
      this,
      [this]() -> QCoro::Task<> {
        ++opened_;
        co_return;
      },
      [&refresh, &refreshes](AccountSession) {
        ++refreshes;
        return refresh.result();
      });
  waitForTask(coordinator_->start());
  coordinator_->updateGate(session(), true);
  send(1);
  ASSERT_EQ(refreshes, 1);
  bool closed = false;
  // Started without waitForTask, so a close that hangs shows as a false flag instead of blocking
  // the test. The pointers are parameters, not captures, because a coroutine copies its parameters
  // into its frame while captures would die with the temporary lambda.
  auto closing = [](PushActivationCoordinator *coordinator, bool *done) -> QCoro::Task<> {
    co_await coordinator->close();
    *done = true;
  }(coordinator_.get(), &closed);
  settle();
  EXPECT_TRUE(closed);
  EXPECT_EQ(coordinator_->pendingCount(), 0u);
  // Destroyed before the refresh completes, so the late result arrives with no coordinator left to
  // act on it.
  coordinator_.reset();
  refresh.succeed();
  settle();
  EXPECT_EQ(opened_, 0);
  // The attached callbacks refer to locals of this test, while the bridge belongs to the fixture
  // and outlives them.
  bridge_.detach(this);
}

TEST_F(PushActivationCoordinatorTest, CloseIsFinal) {
  waitForTask(coordinator_->start());
  waitForTask(coordinator_->close());
  waitForTask(coordinator_->close());
  try {
    coordinator_->updateGate(session(), true);
    FAIL();
  } catch (const std::logic_error &failure) {
    EXPECT_STREQ(failure.what(), "The push activation coordinator is closed.");
  }
  EXPECT_THROW(PushActivationCoordinator(port_, {}, {}, {}, {}), std::invalid_argument);
  EXPECT_THROW(PushActivationCoordinator(port_, {}, {}, {}, {6min}), std::invalid_argument);
}

}  // namespace
}  // namespace qf::testing
