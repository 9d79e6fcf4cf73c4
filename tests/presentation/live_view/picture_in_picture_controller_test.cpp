/*
 * Drives picture-in-picture from the bottom up: the value types, the port that turns native
 * replies into statuses and typed failures, and the controller that turns those into phases. A
 * scripted layer plays the native side. Tests queue an answer for a named call, hold a reply back
 * or push active events, then check the controller's state and how many calls arrived. An entry
 * goes from ready to entering once started, and to active only when an event or a status reply
 * says so. Replies that need waiting for are awaited through waitForTask or processUntil, while
 * pushed events are checked straight after sending.
 */
#include "presentation/live_view/picture_in_picture_controller.h"

#include "core/async/wait_for_task.h"
#include "presentation/live_view/paired_live_picture_in_picture.h"
#include "presentation/live_view/scripted_native_picture_in_picture_layer.h"
#include "support/test_helpers.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using Failure = LiveViewPictureInPictureFailure;
using Phase = LiveViewPictureInPicturePhase;
using Layer = testing::ScriptedNativePictureInPictureLayer;
using testing::processUntil;

LiveViewPictureInPictureState stateOf(Phase phase, std::optional<Failure> failure = std::nullopt) {
  return LiveViewPictureInPictureState{phase, failure};
}

// Runs the task to its end and returns the failure it threw, or nullopt if it finished normally.
// An exception of another type is not caught here, so it escapes and fails the test instead of
// passing for a missing failure.
std::optional<Failure> thrownFailure(QCoro::Task<> task) {
  try {
    waitForTask(std::move(task));
  } catch (const LiveViewPictureInPictureException &failure) {
    return failure.failure();
  }
  return std::nullopt;
}

// The overloads drop the result so that thrownFailure can take tasks with different value types.
// Awaiting rethrows whatever the inner task threw, so the failure still gets through.
QCoro::Task<> asTask(QCoro::Task<LiveViewPictureInPictureNativeStatus> task) { co_await std::move(task); }
QCoro::Task<> asTask(QCoro::Task<bool> task) { co_await std::move(task); }

QCoro::Task<> succeedAfter(std::chrono::milliseconds delay) {
  auto waiting = QCoro::sleepFor(delay);
  co_await std::move(waiting);
}

// The co_return is never reached, but it makes this function a coroutine. The exception is
// therefore stored in the task and surfaces when the controller awaits it; without the keyword it
// would be thrown by the call itself.
QCoro::Task<> failNow() {
  throw std::runtime_error("the view changed");
  co_return;
}

TEST(PictureInPictureValuesTest, StatesExceptionsAndStatusesPrintAndCompareAsTheyShould) {
  EXPECT_EQ(stateOf(Phase::ready).toString(),
            QStringLiteral("LiveViewPictureInPictureState(phase: ready, lastFailure: null)"));
  EXPECT_EQ(stateOf(Phase::entering, Failure::transport).toString(),
            QStringLiteral("LiveViewPictureInPictureState(phase: entering, lastFailure: transport)"));
  // The failure takes part in equality, so every later comparison with stateOf checks the failure
  // as well as the phase. A bare stateOf(Phase::ready) also asserts that no failure is left over.
  EXPECT_NE(stateOf(Phase::ready), stateOf(Phase::ready, Failure::rejected));
  EXPECT_EQ(qHash(stateOf(Phase::active, Failure::eventStream)), qHash(stateOf(Phase::active, Failure::eventStream)));
  EXPECT_STREQ(LiveViewPictureInPictureException(Failure::preNativeCallback).what(),
               "LiveViewPictureInPictureException(preNativeCallback)");
  // A window cannot be active where picture-in-picture is unavailable, so the constructor refuses
  // that pair.
  EXPECT_THROW(LiveViewPictureInPictureNativeStatus(false, true), std::invalid_argument);
  // Entering already owns the visible lifecycle, before the window is confirmed active. Ready is
  // available but owns nothing, and loading and unavailable are neither.
  const struct {
    Phase phase;
    bool available;
    bool owns;
  } phases[] = {{Phase::loading, false, false},
                {Phase::ready, true, false},
                {Phase::entering, true, true},
                {Phase::active, true, true},
                {Phase::unavailable, false, false}};
  for (const auto &row : phases) {
    EXPECT_EQ(stateOf(row.phase).available(), row.available) << liveViewPictureInPicturePhaseName(row.phase);
    EXPECT_EQ(stateOf(row.phase).ownsVisibleLifecycle(), row.owns) << liveViewPictureInPicturePhaseName(row.phase);
  }
}

TEST(PictureInPictureValuesTest, TheAspectAskedOfTheWindowFollowsTheVideoAndItsRotation) {
  // The shorter side becomes 1000 and the longer one is scaled and rounded: 1920x1080 gives 1920 /
  // 1080 * 1000 = 1778. An odd number of quarter turns swaps the sides, so 640x480 turned three
  // times gives 1000x1333. The longer side stops at 2000, which is why 3000x1000 gives 2000x1000
  // and not 3000x1000. A zero side falls back to 1778x1000.
  const struct {
    int width, height, quarterTurns;
    QSize aspect;
  } cases[] = {
      {1920, 1080, 0, {1778, 1000}}, {1920, 1080, 1, {1000, 1778}}, {0, 0, 0, {1778, 1000}},
      {0, 720, 2, {1778, 1000}},     {3000, 1000, 0, {2000, 1000}}, {1000, 3000, 0, {1000, 2000}},
      {640, 480, 3, {1000, 1333}},   {500, 500, 1, {1000, 1000}},
  };
  for (const auto &row : cases) {
    EXPECT_EQ(pictureInPictureAspect(row.width, row.height, row.quarterTurns), row.aspect)
        << row.width << "x" << row.height << " turned " << row.quarterTurns;
  }
}

TEST(PictureInPicturePortTest, RepliesAndEventsAreDecodedStrictly) {
  // Each row breaks one rule: active while unavailable, an extra key, a string for a bool, a
  // missing key, an array, and a bare bool where an object is due.
  const Json refused[] = {
      Json{{"available", false}, {"active", true}},
      Json{{"available", true}, {"active", false}, {"extra", true}},
      Json{{"available", "yes"}, {"active", false}},
      Json{{"available", true}},
      Json::array({true, false}),
      Json(true),
  };
  for (const Json &reply : refused) {
    EXPECT_THROW(MethodChannelLiveViewPictureInPictureNativePort::decodeStatus(reply),
                 LiveViewPictureInPictureException)
        << reply.dump();
  }
  EXPECT_TRUE(MethodChannelLiveViewPictureInPictureNativePort::decodeStatus(Layer::status(true, true)).active());
  // Numbers do not stand in for bools, so 1 is refused both as a reply and as an event's active
  // value.
  EXPECT_THROW(MethodChannelLiveViewPictureInPictureNativePort::decodeBool(Json(1)), LiveViewPictureInPictureException);
  EXPECT_THROW(MethodChannelLiveViewPictureInPictureNativePort::decodeActiveEvent(Json{{"active", 1}}),
               LiveViewPictureInPictureException);
  EXPECT_THROW(MethodChannelLiveViewPictureInPictureNativePort::decodeActiveEvent(Json{{"active", true}, {"x", 1}}),
               LiveViewPictureInPictureException);

  auto layer = std::make_shared<Layer>();
  MethodChannelLiveViewPictureInPictureNativePort port(layer, true);
  std::vector<std::string> events;
  // A bad event goes to the error callback but does not end the subscription: the inactive event
  // sent after both errors still arrives, in order.
  auto subscription = port.listenActiveEvents(
      [&](bool active) { events.push_back(active ? "active" : "inactive"); },
      [&](const LiveViewPictureInPictureException &failure) { events.push_back(failure.code()); });
  layer->sendActive(true);
  layer->activeEvents()->send(Json{{"active", "no"}});
  layer->activeEvents()->sendError("broken");
  layer->sendActive(false);
  EXPECT_EQ(events, (std::vector<std::string>{"active", "invalidResponse", "eventStream", "inactive"}));

  // Dimensions are checked before anything is sent; a channel error becomes a transport failure.
  EXPECT_EQ(thrownFailure(asTask(port.enter(0, 9))), Failure::invalidAspectDimensions);
  // The accepted range ends at 4096 inclusive: 4097 is refused here, while 4096x4096 is sent
  // below. Zero is refused too.
  EXPECT_EQ(thrownFailure(asTask(port.enter(16, 4097))), Failure::invalidAspectDimensions);
  EXPECT_EQ(layer->callCount("enter"), 0);
  EXPECT_TRUE(waitForTask(port.enter(4096, 4096)));
  EXPECT_EQ(layer->calls().back().arguments, (Json{{"aspectWidth", 4096}, {"aspectHeight", 4096}}));
  layer->script("close", Layer::Answer::error("native_failed"));
  EXPECT_EQ(thrownFailure(asTask(port.requestClose())), Failure::transport);
  layer->script("status", Layer::Answer::of(Json{{"available", true}, {"active", 0}}));
  EXPECT_EQ(thrownFailure(asTask(port.status())), Failure::invalidResponse);
}

TEST(PictureInPicturePortTest, WithoutNativeSupportNothingIsAvailableAndNoChannelIsUsed) {
  auto layer = std::make_shared<Layer>();
  MethodChannelLiveViewPictureInPictureNativePort port(layer, false);
  const auto status = waitForTask(port.status());
  EXPECT_FALSE(status.available());
  EXPECT_FALSE(status.active());
  // Dimensions are checked before support, so a bad size reports invalidAspectDimensions even
  // here; only a valid size gets as far as unavailable.
  EXPECT_EQ(thrownFailure(asTask(port.enter(0, 1000))), Failure::invalidAspectDimensions);
  EXPECT_EQ(thrownFailure(asTask(port.enter(1000, 1000))), Failure::unavailable);
  // With no window to close, a close request counts as done.
  EXPECT_TRUE(waitForTask(port.requestClose()));
  auto subscription = port.listenActiveEvents([](bool) {}, {});
  EXPECT_FALSE(layer->activeEvents()->isOpen());
  EXPECT_TRUE(layer->calls().empty());
}

class PictureInPictureControllerTest : public ::testing::Test {
 protected:
  // All three limits are far below the 1000ms callback and the 2s and 3s waits used further down,
  // so timeouts and retries run out well within a test.
  static constexpr LiveViewPictureInPictureController::Limits kLimits{250ms, 60ms, 10ms};

  // Must stay declared before the controller, whose initializer reads it. The port shares
  // ownership, and the tests keep this pointer to script answers and count calls.
  std::shared_ptr<Layer> layer = std::make_shared<Layer>();
  LiveViewPictureInPictureController controller{
      std::make_shared<MethodChannelLiveViewPictureInPictureNativePort>(layer, true), kLimits};

  // The scripted layer's default status reply leads to ready, so no answer is queued here. This
  // uses one status call, which later counts have to include.
  void initializeReady() {
    ASSERT_TRUE(waitForTask(controller.initialize()));
    ASSERT_EQ(controller.state(), stateOf(Phase::ready));
  }
  // Enters with a pre-native callback that succeeds at once.
  bool enterNow(int width = 1778, int height = 1000) {
    // True means the entry was accepted, not that the window is up: the controller is still
    // entering until an event or a status reply settles it.
    return waitForTask(controller.enter(width, height, [] { return succeedAfter(0ms); }));
  }
};

TEST_F(PictureInPictureControllerTest, TheProductionControllerIsUnavailableAndClosesTrivially) {
  LiveViewPictureInPictureController production;
  int notifications = 0;
  // Connected before initialize, so the single notification is the change from loading to
  // unavailable. The refused entry, the close and the reconcile add none.
  QObject::connect(&production, &LiveViewPictureInPictureController::stateChanged, [&] { ++notifications; });
  EXPECT_FALSE(waitForTask(production.initialize()));
  EXPECT_EQ(production.state(), stateOf(Phase::unavailable));
  EXPECT_FALSE(production.canEnter());
  EXPECT_FALSE(waitForTask(production.enter(1778, 1000, [] { return succeedAfter(0ms); })));
  EXPECT_TRUE(waitForTask(production.close()));
  EXPECT_FALSE(waitForTask(production.reconcile()));
  EXPECT_EQ(production.state(), stateOf(Phase::unavailable));
  EXPECT_EQ(notifications, 1);
}

TEST_F(PictureInPictureControllerTest, AMalformedStatusLeavesItUnavailableUntilAnInitializationSucceeds) {
  // A scripted answer serves one call. The contradictory status fails the first initialization,
  // and the failed attempt does not stick: the second one gets a fresh reply and goes straight to
  // active, as the window is already up.
  layer->script("status", Layer::Answer::of(Json{{"available", false}, {"active", true}}));
  EXPECT_FALSE(waitForTask(controller.initialize()));
  EXPECT_EQ(controller.state(), stateOf(Phase::unavailable, Failure::invalidResponse));
  layer->script("status", Layer::Answer::of(Layer::status(true, true)));
  EXPECT_TRUE(waitForTask(controller.initialize()));
  EXPECT_EQ(controller.state(), stateOf(Phase::active));
  EXPECT_TRUE(layer->activeEvents()->isOpen());
}

TEST_F(PictureInPictureControllerTest, InvalidDimensionsAreRefusedWithoutAskingTheNativeSide) {
  initializeReady();
  EXPECT_FALSE(enterNow(0, 1000));
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::invalidAspectDimensions));
  EXPECT_FALSE(enterNow(1000, 4097));
  EXPECT_EQ(layer->callCount("enter"), 0);
  // A valid entry after a refusal also clears the recorded failure.
  EXPECT_TRUE(enterNow(4096, 4096));
  EXPECT_EQ(controller.state(), stateOf(Phase::entering));
}

TEST_F(PictureInPictureControllerTest, AnAcceptedEntryBecomesActiveAndAVerifiedCloseGivesTheVideoBack) {
  initializeReady();
  std::vector<Phase> phases;
  QObject::connect(&controller, &LiveViewPictureInPictureController::stateChanged,
                   [&] { phases.push_back(controller.state().phase); });
  EXPECT_TRUE(enterNow());
  EXPECT_EQ(layer->calls().back().arguments, (Json{{"aspectWidth", 1778}, {"aspectHeight", 1000}}));
  // An inactive event while the entry is in flight changes nothing.
  layer->sendActive(false);
  EXPECT_EQ(controller.state(), stateOf(Phase::entering));
  layer->sendActive(true);
  EXPECT_EQ(controller.state(), stateOf(Phase::active));
  // A close is judged by the status read after it, not by the native reply alone, so this answer
  // is what lets close() return true.
  layer->script("status", Layer::Answer::of(Layer::status(true, false)));
  EXPECT_TRUE(waitForTask(controller.close()));
  EXPECT_EQ(controller.state(), stateOf(Phase::ready));
  EXPECT_TRUE(controller.canEnter());
  // Closing notifies twice while the phase is ready, so a listener must not take each signal for a
  // phase change.
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::entering, Phase::active, Phase::ready, Phase::ready}));
}

TEST_F(PictureInPictureControllerTest, EntryFailuresReturnToReadyWithTheirFailure) {
  initializeReady();
  layer->script("enter", Layer::Answer::of(false));
  EXPECT_FALSE(enterNow());
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::rejected));
  layer->script("enter", Layer::Answer::error("no_window"));
  EXPECT_FALSE(enterNow());
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::transport));
  EXPECT_FALSE(waitForTask(controller.enter(1778, 1000, [] { return failNow(); })));
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::preNativeCallback));
  // A callback slower than the bound also cancels the entry; nothing reached the native side.
  EXPECT_FALSE(waitForTask(controller.enter(1778, 1000, [] { return succeedAfter(1000ms); })));
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::preNativeCallback));
  // Only the rejected and the failed native replies account for the two calls. Both callback
  // failures stopped the entry before the native side was asked.
  EXPECT_EQ(layer->callCount("enter"), 2);
}

TEST_F(PictureInPictureControllerTest, ALateEntryReplyIsConfirmedOrRejectedAfterTheEntryResolved) {
  initializeReady();
  // The enter reply is withheld, so the entry resolves without it and stays entering with a
  // transport failure. The late false then settles it as rejected. That failure cannot come from
  // the busy status answer, because no status call is made after initialization.
  auto reply = layer->hold("enter");
  layer->answerAlways("status", Layer::Answer::error("busy"));
  EXPECT_TRUE(enterNow());
  EXPECT_EQ(controller.state(), stateOf(Phase::entering, Failure::transport));
  reply.succeed(Json(false));
  ASSERT_TRUE(processUntil([&] { return controller.state().phase == Phase::ready; }, 2s));
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::rejected));
  EXPECT_EQ(layer->callCount("status"), 1);  // only the initialization's
}

TEST_F(PictureInPictureControllerTest, ThreeFailedConfirmationsEndTheEntryWithTheLastFailure) {
  initializeReady();
  // The reply lacks its active key, so each confirmation fails as invalidResponse. The first
  // failure is noted while the phase stays entering; the third ends the entry. With the
  // initialization's call that makes 1 + 3 status calls.
  layer->answerAlways("status", Layer::Answer::of(Json{{"available", true}}));
  EXPECT_TRUE(enterNow());
  // Connected after the entry was accepted, so the first recorded state already carries a failed
  // confirmation.
  std::vector<LiveViewPictureInPictureState> states;
  QObject::connect(&controller, &LiveViewPictureInPictureController::stateChanged,
                   [&] { states.push_back(controller.state()); });
  ASSERT_TRUE(processUntil([&] { return controller.state().phase == Phase::ready; }, 3s));
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::invalidResponse));
  EXPECT_EQ(layer->callCount("status"), 1 + 3);
  EXPECT_EQ(states.front(), stateOf(Phase::entering, Failure::invalidResponse));
}

TEST_F(PictureInPictureControllerTest, ConfirmationAppliesTheNativeTruth) {
  initializeReady();
  // No active event is sent in this test, so the status reply alone decides. An accepted entry
  // whose window turns out inactive ends as rejected.
  layer->script("status", Layer::Answer::of(Layer::status(true, false)));
  EXPECT_TRUE(enterNow());
  ASSERT_TRUE(processUntil([&] { return controller.state().phase != Phase::entering; }, 2s));
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::rejected));
  layer->script("status", Layer::Answer::of(Layer::status(true, true)));
  EXPECT_TRUE(enterNow());
  ASSERT_TRUE(processUntil([&] { return controller.state().phase != Phase::entering; }, 2s));
  EXPECT_EQ(controller.state(), stateOf(Phase::active));
}

TEST_F(PictureInPictureControllerTest, ClosingDuringThePreNativeCallbackCancelsTheEntryWithoutANativeClose) {
  initializeReady();
  // Starting the operation runs enter() up to its first wait, so the phase is entering at once and
  // the close lands while the 50ms callback is still pending.
  SharedOperation<bool> entry =
      SharedOperation<bool>::start([this] { return controller.enter(1778, 1000, [] { return succeedAfter(50ms); }); });
  ASSERT_EQ(controller.state().phase, Phase::entering);
  EXPECT_TRUE(waitForTask(controller.close()));
  EXPECT_FALSE(waitForTask(entry.result()));
  // A cancelled entry is not a failure, so none is recorded.
  EXPECT_EQ(controller.state(), stateOf(Phase::ready));
  // Waits past the end of the 50ms callback, to show that its late completion does not go on to a
  // native enter.
  QEventLoop settle;
  QTimer::singleShot(100ms, &settle, &QEventLoop::quit);
  settle.exec();
  EXPECT_EQ(layer->callCount("close"), 0);
  EXPECT_EQ(layer->callCount("enter"), 0);
}

TEST_F(PictureInPictureControllerTest, ACloseThatLeavesTheWindowActiveKeepsOwnership) {
  initializeReady();
  EXPECT_TRUE(enterNow());
  layer->sendActive(true);
  layer->answerAlways("status", Layer::Answer::of(Layer::status(true, true)));
  // The second close joins the one in flight: both get the same false, and the native side sees
  // one call. Status still reports the window active, so the phase stays active.
  SharedOperation<bool> first = SharedOperation<bool>::start([this] { return controller.close(); });
  SharedOperation<bool> second = SharedOperation<bool>::start([this] { return controller.close(); });
  EXPECT_FALSE(controller.canEnter());
  EXPECT_FALSE(waitForTask(first.result()));
  EXPECT_FALSE(waitForTask(second.result()));
  EXPECT_EQ(layer->callCount("close"), 1);
  EXPECT_EQ(controller.state(), stateOf(Phase::active));
  // A refused close is recorded as rejected, whereas the accepted close that left the window up
  // recorded no failure.
  layer->script("close", Layer::Answer::of(false));
  EXPECT_FALSE(waitForTask(controller.close()));
  EXPECT_EQ(controller.state(), stateOf(Phase::active, Failure::rejected));
}

TEST_F(PictureInPictureControllerTest, ReconcileReadsTheWindowAfterResume) {
  initializeReady();
  layer->script("status", Layer::Answer::of(Layer::status(true, true)));
  EXPECT_TRUE(waitForTask(controller.reconcile()));
  EXPECT_EQ(controller.state(), stateOf(Phase::active));
  // A failed read does not prove the window gone, so the phase and the true result stay and only
  // the failure is added. The next good reply replaces both.
  layer->script("status", Layer::Answer::error("gone"));
  EXPECT_TRUE(waitForTask(controller.reconcile()));
  EXPECT_EQ(controller.state(), stateOf(Phase::active, Failure::transport));
  layer->script("status", Layer::Answer::of(Layer::status(false, false)));
  EXPECT_FALSE(waitForTask(controller.reconcile()));
  EXPECT_EQ(controller.state(), stateOf(Phase::unavailable));
}

TEST_F(PictureInPictureControllerTest, EventStreamErrorsAreKeptOnTheState) {
  initializeReady();
  layer->activeEvents()->sendError("broken");
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::eventStream));
  layer->activeEvents()->send(Json{{"active", "yes"}});
  EXPECT_EQ(controller.state(), stateOf(Phase::ready, Failure::invalidResponse));
  // A valid event clears the failure left by the bad ones, and it moves ready to active without
  // any enter() call.
  layer->sendActive(true);
  EXPECT_EQ(controller.state(), stateOf(Phase::active));
}

TEST_F(PictureInPictureControllerTest, DisposingTwiceChangesNothingMoreAndAWaitingInitializationGetsFalse) {
  // The status reply is held so that dispose() arrives while initialize() is waiting for it.
  auto status = layer->hold("status");
  SharedOperation<bool> initializing = SharedOperation<bool>::start([this] { return controller.initialize(); });
  int notifications = 0;
  QObject::connect(&controller, &LiveViewPictureInPictureController::stateChanged, [&] { ++notifications; });
  controller.dispose();
  controller.dispose();
  // Awaited before the reply is released, which shows that dispose() itself ends the wait. The
  // reply delivered afterwards changes nothing: the state stays loading, no event stream opens and
  // no signal is sent.
  EXPECT_FALSE(waitForTask(initializing.result()));
  status.succeed(Layer::status(true, false));
  EXPECT_FALSE(waitForTask(controller.initialize()));
  EXPECT_EQ(controller.state(), stateOf(Phase::loading));
  EXPECT_FALSE(layer->activeEvents()->isOpen());
  EXPECT_EQ(notifications, 0);
}

}  // namespace
}  // namespace qf
