/*
 * Drives the app lock controller through start-up, unlocking, lifecycle changes, policy changes,
 * confirmations and disposal, and compares its phase, enabled flag and notice after the steps. A
 * test starts a coroutine on the rig, waits with `processUntil` for a point such as an open
 * prompt, answers it, and then calls `finish` for the result. The answer has to come before
 * `finish` when the call depends on it, because nothing else would end the prompt. `promptCount`
 * and `stops` add up over the life of a rig, so later expectations include earlier prompts.
 */
#include "presentation/applock/app_lock_controller.h"

#include "app_lock_rig.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::AppLockRig;
using Phase = AppLockPhase;
using Notice = AppLockNotice;
using Code = LocalAuthenticationErrorCode;

AppLockState lockState(Phase phase, bool enabled, Notice notice) { return {phase, enabled, notice}; }

// Turns a state into text so that a failed comparison prints all three parts by name instead of
// raw enum values.
std::string describe(const AppLockState &state) {
  return std::string("(") + appLockPhaseName(state.phase) + ", " + (state.enabled ? "true" : "false") + ", " +
         appLockNoticeName(state.notice) + ")";
}

// Expands to a bare EXPECT_EQ without a semicolon, so a caller can still stream a case name after
// it.
#define EXPECT_LOCK_STATE(rig, phase, enabled, notice) \
  EXPECT_EQ(describe((rig).controller->state()), describe(lockState(phase, enabled, notice)))

TEST(AppLockControllerTest, StartsClosedAndOpensAtOnceWhenThePolicyIsOff) {
  // The stored policy is off, yet the state before `initialize` reports enabled and closed: a
  // policy that has not been read counts as on.
  AppLockRig rig(false);
  EXPECT_LOCK_STATE(rig, Phase::initializing, true, Notice::none);
  EXPECT_FALSE(rig.controller->state().contentAccessible());
  rig.finish(rig.start([&] { return rig.controller->initialize(); }));
  EXPECT_LOCK_STATE(rig, Phase::disabled, false, Notice::none);
  EXPECT_EQ(rig.authentication->promptCount, 0);
  // Nothing locks on lifecycle changes with the policy off.
  rig.controller->handleInactive();
  rig.finish(rig.start([&] { return rig.controller->handlePaused(); }));
  EXPECT_LOCK_STATE(rig, Phase::disabled, false, Notice::none);
  // In the background nothing opens, not even with the policy off.
  EXPECT_FALSE(rig.finish(rig.start([&] { return rig.controller->unlock(); })));
  // Only the resume differs between the refused unlock above and the successful one below. With
  // the policy off, success needs no prompt.
  rig.finish(rig.start([&] { return rig.controller->handleResumed(); }));
  EXPECT_TRUE(rig.finish(rig.start([&] { return rig.controller->unlock(); })));
  EXPECT_EQ(rig.authentication->promptCount, 0);
}

// Runs one start-up per way a prompt can end. Just the authenticated row opens the lock; the other
// rows stay locked with the policy on and differ in the notice alone. A timeout shares its notice
// with a user cancel.
TEST(AppLockControllerTest, EachPromptEndingLeavesItsNotice) {
  struct Case {
    const char *name;
    std::function<void(testing::GatedLocalAuthentication::Shared &)> answer;
    AppLockState expected;
  };
  const std::vector<Case> cases{
      {"authenticated", [](auto &a) { a.answer(true); }, {Phase::unlocked, true, Notice::none}},
      {"refused", [](auto &a) { a.answer(false); }, {Phase::locked, true, Notice::rejected}},
      {"user canceled", [](auto &a) { a.answerError(Code::userCanceled); }, {Phase::locked, true, Notice::canceled}},
      {"timed out", [](auto &a) { a.answerError(Code::timeout); }, {Phase::locked, true, Notice::canceled}},
      {"no agent", [](auto &a) { a.answerError(Code::passcodeNotSet); }, {Phase::locked, true, Notice::notConfigured}},
      {"locked out", [](auto &a) { a.answerError(Code::lockout); }, {Phase::locked, true, Notice::lockedOut}},
      {"other failure",
       [](auto &a) { a.answerError(Code::other); },
       {Phase::locked, true, Notice::temporarilyUnavailable}},
  };
  for (const Case &c : cases) {
    AppLockRig rig(true);
    std::vector<AppLockState> seen;
    // Records the state at each signal, because a phase that comes and goes between two waits
    // could not be seen by polling.
    QObject::connect(rig.controller.get(), &AppLockController::stateChanged,
                     [&] { seen.push_back(rig.controller->state()); });
    auto initializing = rig.start([&] { return rig.controller->initialize(); });
    ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); })) << c.name;
    EXPECT_LOCK_STATE(rig, Phase::authenticating, true, Notice::none) << c.name;
    EXPECT_EQ(rig.authentication->reasons.back(), QString::fromUtf8(kAppUnlockReason));
    c.answer(*rig.authentication);
    rig.finish(initializing);
    EXPECT_EQ(describe(rig.controller->state()), describe(c.expected)) << c.name;
    // Fatal on purpose, since the next lines index three entries. The count is a lower bound
    // because the prompt's ending can add further states.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(describe(seen[0]), describe(lockState(Phase::initializing, true, Notice::none))) << c.name;
    // The lock is reported as closed before the prompt starts, so the path from initializing to
    // authenticating never passes through an open state.
    EXPECT_EQ(describe(seen[1]), describe(lockState(Phase::locked, true, Notice::none))) << c.name;
    EXPECT_EQ(describe(seen[2]), describe(lockState(Phase::authenticating, true, Notice::none))) << c.name;
  }
}

// Takes the availability check through its two failing ends, a plain no and an exception. Both
// leave the lock closed without a prompt, and only the notice tells them apart.
TEST(AppLockControllerTest, WithoutDeviceSecurityTheLockStaysClosedAndSaysWhy) {
  for (const bool throwing : {false, true}) {
    AppLockRig rig(true);
    // Keeps the check pending so the test can end it by hand, with an answer in one round and an
    // exception in the other.
    rig.authentication->holdAvailability = true;
    auto initializing = rig.start([&] { return rig.controller->initialize(); });
    ASSERT_TRUE(testing::processUntil([&] { return !rig.authentication->availabilityChecks.empty(); }));
    if (throwing) {
      rig.authentication->availabilityChecks.back().fail(std::make_exception_ptr(std::runtime_error("bus")));
    } else {
      rig.authentication->answerAvailability(false);
    }
    rig.finish(initializing);
    EXPECT_LOCK_STATE(rig, Phase::locked, true, throwing ? Notice::temporarilyUnavailable : Notice::notConfigured);
    EXPECT_EQ(rig.authentication->promptCount, 0);
  }
}

TEST(AppLockControllerTest, AnUnreadablePolicyFailsClosedUntilARetryReadsIt) {
  AppLockRig rig(false);
  // The stored policy is off, but the controller cannot learn that while the keychain fails. It
  // has to report locked and enabled instead of taking the missing answer as off.
  rig.failKeychain(true);
  rig.finish(rig.start([&] { return rig.controller->initialize(); }));
  EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::storageUnavailable);
  // Unlock re-reads first and, still failing, stays closed without a prompt.
  EXPECT_FALSE(rig.finish(rig.start([&] { return rig.controller->unlock(); })));
  EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::storageUnavailable);
  EXPECT_EQ(rig.authentication->promptCount, 0);
  // With reads working again, the same unlock call finds the policy off and ends in disabled, so
  // no restart is needed to recover.
  rig.failKeychain(false);
  EXPECT_TRUE(rig.finish(rig.start([&] { return rig.controller->unlock(); })));
  EXPECT_LOCK_STATE(rig, Phase::disabled, false, Notice::none);

  // An invalid stored value is refused the same way.
  AppLockRig invalid(false);
  // Here the read itself works and it is the text that is not accepted. Treating it as off would
  // let a damaged entry open the app.
  invalid.keychain->items()[QString::fromLatin1(kAppLockEnabledKey)] = testing::secretText("disabled");
  invalid.finish(invalid.start([&] { return invalid.controller->initialize(); }));
  EXPECT_LOCK_STATE(invalid, Phase::locked, true, Notice::storageUnavailable);
}

TEST(AppLockControllerTest, StartingInTheBackgroundPromptsOnlyAtTheFirstResume) {
  AppLockRig rig(true);
  // The pause comes first, so the policy is read while the app is in the background. `initialize`
  // then has to finish by itself, as no prompt is answered for it.
  rig.finish(rig.start([&] { return rig.controller->handlePaused(); }));
  rig.finish(rig.start([&] { return rig.controller->initialize(); }));
  EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::none);
  EXPECT_EQ(rig.authentication->promptCount, 0);
  // An explicit unlock is refused in the background too; the prompt waits for the resume that
  // follows.
  EXPECT_FALSE(rig.finish(rig.start([&] { return rig.controller->unlock(); })));
  auto resuming = rig.start([&] { return rig.controller->handleResumed(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.authentication->answer(true);
  rig.finish(resuming);
  EXPECT_LOCK_STATE(rig, Phase::unlocked, true, Notice::none);
}

TEST(AppLockControllerTest, AResumeBeforeThePolicyWasReadWaitsForInitialize) {
  AppLockRig rig(true);
  // This resume arrives before the policy is known, so it returns without prompting. The prompt
  // belongs to `initialize`, and the final count of 1 shows that the early resume did not add a
  // second one.
  rig.finish(rig.start([&] { return rig.controller->handleResumed(); }));
  EXPECT_EQ(rig.authentication->promptCount, 0);
  EXPECT_FALSE(rig.finish(rig.start([&] { return rig.controller->unlock(); })));
  auto initializing = rig.start([&] { return rig.controller->initialize(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.authentication->answer(true);
  rig.finish(initializing);
  EXPECT_LOCK_STATE(rig, Phase::unlocked, true, Notice::none);
  EXPECT_EQ(rig.authentication->promptCount, 1);
}

TEST(AppLockControllerTest, TheInactivityThePromptCausesNeverPromptsAgain) {
  AppLockRig rig(true);
  auto initializing = rig.start([&] { return rig.controller->initialize(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  // Stands for the focus loss that the prompt itself brings about. Locking here would end the very
  // prompt the user is answering, so the phase has to stay authenticating.
  rig.controller->handleInactive();
  EXPECT_LOCK_STATE(rig, Phase::authenticating, true, Notice::none);
  rig.authentication->answerError(Code::userCanceled);
  rig.finish(initializing);
  // The resume after a canceled prompt must not open another, or canceling would lead straight
  // back to the prompt. The canceled notice and the count of 1 both have to survive it.
  rig.finish(rig.start([&] { return rig.controller->handleResumed(); }));
  EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::canceled);
  EXPECT_EQ(rig.authentication->promptCount, 1);

  // The user presses Unlock: one prompt, shared by a second caller.
  auto first = rig.start([&] { return rig.controller->unlock(); });
  // Started before the first call has been answered, so it joins the running prompt. One answer
  // completes both, and the total goes from 1 to 2, not to 3.
  auto second = rig.start([&] { return rig.controller->unlock(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.authentication->answer(true);
  EXPECT_TRUE(rig.finish(first));
  EXPECT_TRUE(rig.finish(second));
  EXPECT_EQ(rig.authentication->promptCount, 2);
  EXPECT_LOCK_STATE(rig, Phase::unlocked, true, Notice::none);

  // Going inactive outside a prompt locks without cancelling anything; resuming prompts.
  rig.controller->handleInactive();
  EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::none);
  EXPECT_EQ(rig.authentication->stops, 0);
  auto resuming = rig.start([&] { return rig.controller->handleResumed(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.authentication->answer(true);
  rig.finish(resuming);
  EXPECT_LOCK_STATE(rig, Phase::unlocked, true, Notice::none);
}

// Covers the gap between starting an unlock and the prompt appearing. Inactivity in that gap
// cannot come from the prompt, so it locks, unlike inactivity with the prompt open.
TEST(AppLockControllerTest, GoingInactiveBeforeThePromptOpensLocksAndDropsThePrompt) {
  AppLockRig rig(true);
  rig.authentication->holdAvailability = true;
  auto initializing = rig.start([&] { return rig.controller->initialize(); });
  ASSERT_TRUE(testing::processUntil([&] { return !rig.authentication->availabilityChecks.empty(); }));
  rig.controller->handleInactive();
  EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::none);
  // The check says yes only after the lock has closed. The late answer must not open a prompt or
  // change the state.
  rig.authentication->answerAvailability(true);
  rig.finish(initializing);
  EXPECT_EQ(rig.authentication->promptCount, 0);
  EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::none);
}

TEST(AppLockControllerTest, PausingDuringAnUnlockPromptCancelsIt) {
  AppLockRig rig(true);
  auto initializing = rig.start([&] { return rig.controller->initialize(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  // A pause is stronger than going inactive: it stops the open prompt, where inactivity leaves it
  // running.
  rig.finish(rig.start([&] { return rig.controller->handlePaused(); }));
  EXPECT_EQ(rig.authentication->stops, 1);
  // Completes although the test never answered the prompt, because the stop ended it. The notice
  // stays none, so a pause is not shown as if the user had canceled.
  rig.finish(initializing);
  EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::none);
}

TEST(AppLockControllerTest, PolicyChangesNeedAPromptAndAreRefusedWhileLocked) {
  AppLockRig rig(false);
  rig.finish(rig.start([&] { return rig.controller->initialize(); }));
  // Asking for the policy already in force succeeds without a prompt, as there is nothing to
  // change.
  EXPECT_TRUE(rig.finish(rig.start([&] { return rig.controller->setEnabled(false); })));
  EXPECT_EQ(rig.authentication->promptCount, 0);

  // Turning on: the prompt shows as authenticating with the current policy.
  auto enabling = rig.start([&] { return rig.controller->setEnabled(true); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  EXPECT_LOCK_STATE(rig, Phase::authenticating, false, Notice::none);
  rig.authentication->answerError(Code::userCanceled);
  EXPECT_FALSE(rig.finish(enabling));
  // Canceling goes back to the phase held before the prompt and adds the notice. The latch still
  // reads absent, so the attempt left no mark on the stored policy.
  EXPECT_LOCK_STATE(rig, Phase::disabled, false, Notice::canceled);
  EXPECT_EQ(*rig.latch, AppLockPolicyLatchState::absent);

  enabling = rig.start([&] { return rig.controller->setEnabled(true); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.authentication->answer(true);
  EXPECT_TRUE(rig.finish(enabling));
  EXPECT_LOCK_STATE(rig, Phase::unlocked, true, Notice::none);
  EXPECT_EQ(*rig.latch, AppLockPolicyLatchState::enabled);
  // No prompt is answered here, so the call can only finish if asking for the current value
  // returns at once.
  EXPECT_TRUE(rig.finish(rig.start([&] { return rig.controller->setEnabled(true); })));

  // The policy is on by now, so inactivity locks. Turning the lock off is then refused outright,
  // since a policy change must not open an app that is locked.
  rig.controller->handleInactive();
  EXPECT_FALSE(rig.finish(rig.start([&] { return rig.controller->setEnabled(false); })));
  // Unlocks again because the refused change below has to start from accessible content; while
  // locked it would be turned away before any prompt.
  auto resuming = rig.start([&] { return rig.controller->handleResumed(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.authentication->answer(true);
  rig.finish(resuming);

  // A refused change keeps content accessible with its notice.
  auto disabling = rig.start([&] { return rig.controller->setEnabled(false); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.authentication->answer(false);
  EXPECT_FALSE(rig.finish(disabling));
  EXPECT_LOCK_STATE(rig, Phase::unlocked, true, Notice::rejected);
}

TEST(AppLockControllerTest, PausingWhileTurningTheLockOnLeavesThePolicyOff) {
  AppLockRig rig(false);
  rig.finish(rig.start([&] { return rig.controller->initialize(); }));
  auto enabling = rig.start([&] { return rig.controller->setEnabled(true); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  // The pause stops the prompt and ends the change with false. The notice is canceled here, while
  // a pause during an unlock leaves none. The absent latch shows that nothing was switched on.
  rig.finish(rig.start([&] { return rig.controller->handlePaused(); }));
  EXPECT_FALSE(rig.finish(enabling));
  EXPECT_LOCK_STATE(rig, Phase::disabled, false, Notice::canceled);
  EXPECT_EQ(rig.authentication->stops, 1);
  EXPECT_EQ(*rig.latch, AppLockPolicyLatchState::absent);
}

TEST(AppLockControllerTest, LeavingDuringThePolicyWriteFailsClosedAndTheNextUnlockReReads) {
  for (const bool turnOn : {true, false}) {
    // The rig starts with the opposite of the value to be written. Turning on starts from an off
    // policy; turning off starts from an on policy, so its start-up prompt has to be answered
    // first.
    AppLockRig rig(!turnOn);
    auto initializing = rig.start([&] { return rig.controller->initialize(); });
    if (!turnOn) {
      ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
      rig.authentication->answer(true);
    }
    rig.finish(initializing);
    // Holds keychain writes so the test can act while one is in flight. Reads during start-up are
    // already over by this point.
    auto gate = rig.holdKeychainMutations();
    auto changing = rig.start([&] { return rig.controller->setEnabled(turnOn); });
    ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
    rig.authentication->answer(true);
    // A call in flight shows that the prompt is past and the write has begun. Going inactive any
    // earlier would test the prompt stage instead.
    ASSERT_TRUE(testing::processUntil([&] { return rig.keychain->callsInFlight() > 0; }));
    // Whichever value is being written, the stored policy is uncertain until the write ends. Both
    // directions therefore lock, report enabled and give the storage notice.
    rig.controller->handleInactive();
    EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::storageUnavailable);
    EXPECT_EQ(describe(rig.controller->state()), describe(lockState(Phase::locked, true, Notice::storageUnavailable)));
    // Refused while the write is still held, so a confirmation neither waits for the keychain nor
    // opens a prompt of its own.
    EXPECT_EQ(rig.finish(rig.start([&] { return rig.controller->confirmSensitiveAction(); })),
              AppAuthenticationOutcome::failed);
    // The write now completes, but the change still returns false and the state stays locked. A
    // late success must not reopen an app that was left in the meantime.
    gate->release();
    EXPECT_FALSE(rig.finish(changing));
    EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::storageUnavailable);

    // Resuming re-reads the policy before anything opens.
    auto resuming = rig.start([&] { return rig.controller->handleResumed(); });
    // The value did reach the keychain, as the resume shows. After turning on, the policy reads as
    // on and a prompt opens; after turning off, it reads as off and the resume ends in disabled
    // with nothing to answer.
    if (turnOn) {
      ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
      EXPECT_LOCK_STATE(rig, Phase::authenticating, true, Notice::none);
      rig.authentication->answer(true);
      rig.finish(resuming);
      EXPECT_LOCK_STATE(rig, Phase::unlocked, true, Notice::none);
    } else {
      rig.finish(resuming);
      EXPECT_LOCK_STATE(rig, Phase::disabled, false, Notice::none);
    }
  }
}

TEST(AppLockControllerTest, AFailedPolicyWriteLocksEvenWhenTurningTheLockOff) {
  AppLockRig rig(true);
  auto initializing = rig.start([&] { return rig.controller->initialize(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.authentication->answer(true);
  rig.finish(initializing);
  auto disabling = rig.start([&] { return rig.controller->setEnabled(false); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  // Broken only after the prompt has opened, so the authentication succeeds and the write alone
  // fails.
  rig.failKeychain(true);
  rig.authentication->answer(true);
  EXPECT_FALSE(rig.finish(disabling));
  // The user was authenticated and asked for the lock to be off, yet a failed write leaves it
  // closed, because what is stored can no longer be relied on.
  EXPECT_LOCK_STATE(rig, Phase::locked, true, Notice::storageUnavailable);
}

TEST(AppLockControllerTest, SensitiveConfirmationKeepsThePhaseAndBlocksOtherPrompts) {
  AppLockRig rig(false);
  rig.finish(rig.start([&] { return rig.controller->initialize(); }));
  auto confirming = rig.start([&] { return rig.controller->confirmSensitiveAction(); });
  // Joins the confirmation already running, so both callers get the same outcome from one prompt
  // and the count stays at 1.
  auto again = rig.start([&] { return rig.controller->confirmSensitiveAction(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  EXPECT_EQ(rig.authentication->reasons.back(), QString::fromUtf8(kSensitiveActionReason));
  // Unlike an unlock or a policy change, a confirmation does not show as authenticating, so
  // content that was accessible stays on screen behind the prompt.
  EXPECT_LOCK_STATE(rig, Phase::disabled, false, Notice::none);
  // Refused without waiting: a policy change would need its own prompt, and only one may be open.
  EXPECT_FALSE(rig.finish(rig.start([&] { return rig.controller->setEnabled(true); })));
  rig.authentication->answer(true);
  EXPECT_EQ(rig.finish(confirming), AppAuthenticationOutcome::authenticated);
  EXPECT_EQ(rig.finish(again), AppAuthenticationOutcome::authenticated);
  EXPECT_EQ(rig.authentication->promptCount, 1);
  EXPECT_LOCK_STATE(rig, Phase::disabled, false, Notice::none);

  // Paused during the confirmation with the policy off: disabled with canceled, prompt stopped.
  confirming = rig.start([&] { return rig.controller->confirmSensitiveAction(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.finish(rig.start([&] { return rig.controller->handlePaused(); }));
  // The caller learns of the pause as canceled, not failed, which sets it apart from the refusals
  // below.
  EXPECT_EQ(rig.finish(confirming), AppAuthenticationOutcome::canceled);
  EXPECT_LOCK_STATE(rig, Phase::disabled, false, Notice::canceled);

  // Refused at once while locked or while an unlock prompt runs.
  AppLockRig locked(true);
  auto initializing = locked.start([&] { return locked.controller->initialize(); });
  ASSERT_TRUE(testing::processUntil([&] { return locked.authentication->promptOpen(); }));
  // Tried twice, first beside the open unlock prompt and then after it was refused. Both fail at
  // once, and the count of 1 shows that neither opened or queued a prompt.
  EXPECT_EQ(locked.finish(locked.start([&] { return locked.controller->confirmSensitiveAction(); })),
            AppAuthenticationOutcome::failed);
  locked.authentication->answer(false);
  locked.finish(initializing);
  EXPECT_EQ(locked.finish(locked.start([&] { return locked.controller->confirmSensitiveAction(); })),
            AppAuthenticationOutcome::failed);
  EXPECT_EQ(locked.authentication->promptCount, 1);
}

TEST(AppLockControllerTest, AfterDisposeNothingIsHeardAndLateResultsChangeNothing) {
  AppLockRig rig(true);
  int notifications = 0;
  QObject::connect(rig.controller.get(), &AppLockController::stateChanged, [&] { ++notifications; });
  auto initializing = rig.start([&] { return rig.controller->initialize(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.authentication->promptOpen(); }));
  // Taken with the prompt open, so it already holds the start-up changes. A higher count later
  // could only come from the disposal or from a late result.
  const int before = notifications;
  rig.controller->dispose();
  // A second call has to be harmless: the prompt is stopped once, not twice.
  rig.controller->dispose();
  rig.finish(initializing);
  rig.drain();
  EXPECT_EQ(rig.authentication->stops, 1);
  EXPECT_EQ(notifications, before);
  // The state stays frozen at the phase it had when disposed, even though the prompt has ended.
  // Later calls are turned away with false or failed.
  EXPECT_LOCK_STATE(rig, Phase::authenticating, true, Notice::none);
  EXPECT_FALSE(rig.finish(rig.start([&] { return rig.controller->unlock(); })));
  EXPECT_FALSE(rig.finish(rig.start([&] { return rig.controller->setEnabled(false); })));
  EXPECT_EQ(rig.finish(rig.start([&] { return rig.controller->confirmSensitiveAction(); })),
            AppAuthenticationOutcome::failed);

  // Destroying the controller with a prompt open leaves the prompt's end harmless.
  AppLockRig destroyed(true);
  auto running = destroyed.start([&] { return destroyed.controller->initialize(); });
  ASSERT_TRUE(testing::processUntil([&] { return destroyed.authentication->promptOpen(); }));
  // The coroutine started above outlives the controller here, so whatever it does after the prompt
  // ends must not depend on the controller being alive.
  destroyed.controller.reset();
  destroyed.finish(running);
  EXPECT_EQ(destroyed.authentication->stops, 1);
}

}  // namespace
}  // namespace qf
