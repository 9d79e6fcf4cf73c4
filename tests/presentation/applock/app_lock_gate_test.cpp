/*
 * Places the lock gate in a real window and checks what can be seen, reached and focused as the
 * lock opens and closes. Lifecycle states go into the gate, the rig's controller decides the
 * phase, and the gate shows either the locked surface or a navigator around newly built content.
 * Retired content is hidden at once but deleted later, so tests look at the state before `drain`
 * and again after it. Frames advance only through the fake scheduler, which lets a test stop
 * between a lock and the next drawn frame. The last test renders the locked surface alone, without
 * a gate.
 */
#include "presentation/applock/app_lock_gate.h"

#include "app_lock_rig.h"
#include "presentation/applock/app_lock_access_scope.h"
#include "support/fake_privacy_cover.h"
#include "support/screen_text.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>

namespace qf {
namespace {

using testing::AppLockRig;
using testing::FakeFrameScheduler;
using testing::FakePrivacyCover;
using testing::processUntil;
using testing::screenshotShowsText;
using testing::visibleTexts;

// A gate over a rig with a window, a fake cover and a fake frame clock; the protected root is a
// stand-in shell with one button.
struct GateRig {
  explicit GateRig(bool policyOn) : lock(policyOn) {
    testing::useDarkTheme(&window);
    window.resize(900, 700);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The builder runs each time the gate makes protected content, so `builds` tells a new shell
    // from one that was kept. The widget is returned without a parent, for the gate to place.
    gate = new AppLockGate(
        lock.controller.get(),
        [this](ProtectedNavigator &) {
          ++builds;
          auto *shell = new QWidget;
          shell->setObjectName(QStringLiteral("stand-in-shell"));
          auto *column = new QVBoxLayout(shell);
          column->addWidget(new QLabel(QStringLiteral("Protected shell")));
          column->addWidget(new QPushButton(QStringLiteral("Open camera")));
          return shell;
        },
        &cover, &scheduler);
    layout->addWidget(gate);
    window.show();
  }
  ~GateRig() { window.hide(); }

  // Lets deferred deletions and queued continuations run.
  void drain() {
    // The first pass runs continuations that may ask for deletions. Deferred deletions are then
    // requested by type, as plain event processing can leave them waiting, and the last pass runs
    // whatever they queued.
    lock.drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    lock.drain();
  }
  void startInFront() {
    // The active state has to come before the frame, because start-up waits for the first frame
    // drawn in front.
    gate->handleLifecycleState(Qt::ApplicationActive);
    scheduler.finishFrame();  // the first frame: arm the reveal and initialise
  }
  void answerPrompt(bool authenticated) {
    // A fatal failure in here ends only this helper, not the calling test, so a missing prompt can
    // bring further failures after it.
    ASSERT_TRUE(processUntil([&] { return lock.authentication->promptOpen(); }));
    lock.authentication->answer(authenticated);
    ASSERT_TRUE(processUntil([&] { return lock.controller->state().phase != AppLockPhase::authenticating; }));
    drain();
  }

  // The order of the members matters. They are destroyed from the last to the first, so the window
  // goes, and the gate inside it, before the scheduler, cover and controller the gate was given.
  AppLockRig lock;
  FakePrivacyCover cover;
  FakeFrameScheduler scheduler;
  QWidget window;
  // Owned by the window through its layout; this pointer only gives the tests access.
  AppLockGate *gate = nullptr;
  int builds = 0;
};

TEST(AppLockGateTest, StartingInFrontShowsEachLockedSurfaceThenTheShell) {
  GateRig rig(true);
  // No lifecycle state has arrived yet, so this is what stands on screen before start-up begins.
  EXPECT_TRUE(screenshotShowsText(&rig.window, "Securing Quillfence"));
  EXPECT_TRUE(visibleTexts(&rig.window)
                  .contains("Checking this installation’s App Lock policy before loading private "
                            "cameras or media."));
  EXPECT_NE(rig.gate->findChild<QWidget *>("app-lock-progress"), nullptr);
  EXPECT_TRUE(rig.gate->findChild<QWidget *>("app-lock-progress")->isVisibleTo(&rig.window));
  rig.startInFront();
  ASSERT_TRUE(processUntil([&] { return rig.lock.authentication->promptOpen(); }));
  rig.drain();
  // One grab serves both text searches, so they judge the same picture.
  const QImage prompting = rig.window.grab().toImage();
  EXPECT_TRUE(screenshotShowsText(&rig.window, "Confirm it’s you", prompting));
  EXPECT_TRUE(screenshotShowsText(&rig.window, "Authentication stays with your device", prompting));
  EXPECT_FALSE(visibleTexts(&rig.window).contains("Protected shell"));
  EXPECT_EQ(rig.gate->protectedNavigator(), nullptr);
  // The shell is not merely hidden while locked; it has not been built at all.
  EXPECT_EQ(rig.builds, 0);
  rig.answerPrompt(true);
  ASSERT_NE(rig.gate->protectedNavigator(), nullptr);
  EXPECT_EQ(rig.gate->protectedNavigator()->objectName(), "app-lock-protected-navigator-0");
  EXPECT_TRUE(screenshotShowsText(&rig.window, "Protected shell"));
  EXPECT_FALSE(visibleTexts(&rig.window).contains("Confirm it’s you"));
  // Focus moves into the protected content.
  EXPECT_TRUE(rig.gate->protectedNavigator()->isAncestorOf(QApplication::focusWidget()) ||
              QApplication::focusWidget() == nullptr);
}

TEST(AppLockGateTest, LockingDropsEveryProtectedPageAndWindowAndUnlockBuildsAFreshShell) {
  GateRig rig(true);
  rig.startInFront();
  rig.answerPrompt(true);
  ProtectedNavigator *navigator = rig.gate->protectedNavigator();
  ASSERT_NE(navigator, nullptr);
  // Guarded pointers turn null when their widget is deleted, which is how the test later tells
  // deletion from hiding.
  QPointer<QWidget> shell = navigator->root();
  auto *page = new QLabel(QStringLiteral("Live view of Front door"));
  navigator->push(page);
  QPointer<QWidget> livePage = page;
  // A dialog opened over a protected page, and one opened without any parent.
  QPointer<QDialog> childDialog = new QDialog(page);
  childDialog->show();
  // With no parent, this dialog is not deleted along with the page. The test owns it, so the gate
  // may hide it but must not delete it.
  auto escaped = std::make_unique<QDialog>();
  escaped->show();
  EXPECT_TRUE(AppLockAccessScope::canAccessContent(childDialog));
  EXPECT_TRUE(AppLockAccessScope::canAccessContent(escaped.get()));

  rig.gate->handleLifecycleState(Qt::ApplicationInactive);
  EXPECT_EQ(rig.lock.controller->state().phase, AppLockPhase::locked);
  // Hidden at once, deleted from the event loop.
  EXPECT_FALSE(childDialog->isVisible());
  EXPECT_FALSE(escaped->isVisible());
  EXPECT_FALSE(livePage->isVisible());
  // Access ends with the lock itself, while the widgets still exist. Code running in an old page
  // before its deletion is therefore already refused.
  EXPECT_FALSE(AppLockAccessScope::canAccessContent(livePage));
  EXPECT_FALSE(AppLockAccessScope::canAccessContent(escaped.get()));
  EXPECT_EQ(rig.gate->protectedNavigator(), nullptr);
  // The old navigator is out of use but still in the widget tree, so a frame drawn now cannot
  // count as free of protected content. After the drain both answers change.
  EXPECT_EQ(rig.gate->retiredNavigatorsStillMounted(), 1);
  EXPECT_FALSE(rig.gate->privacyCoverFrameIsSafe());
  rig.drain();
  EXPECT_TRUE(shell.isNull());
  EXPECT_TRUE(livePage.isNull());
  EXPECT_TRUE(childDialog.isNull());
  EXPECT_EQ(rig.gate->retiredNavigatorsStillMounted(), 0);
  EXPECT_TRUE(rig.gate->privacyCoverFrameIsSafe());
  // The platform may report the application active again meanwhile (focus moved when the dialogs
  // went), which starts the next prompt: either way only the locked surface shows.
  ASSERT_FALSE(rig.lock.controller->state().contentAccessible());
  const QImage locked = rig.window.grab().toImage();
  // The title is looked up from the current state because it may be locked or already
  // authenticating, and each has its own wording.
  EXPECT_TRUE(screenshotShowsText(&rig.window, appLockSurfaceCopyFor(rig.lock.controller->state()).title, locked));
  EXPECT_TRUE(screenshotShowsText(&rig.window, "Authentication stays with your device", locked));
  EXPECT_FALSE(visibleTexts(&rig.window).contains("Protected shell"));
  EXPECT_FALSE(visibleTexts(&rig.window).contains("Live view of Front door"));

  // Resuming prompts once; content comes back as a new, empty navigator.
  rig.gate->handleLifecycleState(Qt::ApplicationActive);
  rig.answerPrompt(true);
  ASSERT_NE(rig.gate->protectedNavigator(), nullptr);
  // The number in the name rises with each navigator. Together with a push count of 0 and a second
  // build, it shows that no earlier page was carried over.
  EXPECT_EQ(rig.gate->protectedNavigator()->objectName(), "app-lock-protected-navigator-1");
  EXPECT_EQ(rig.gate->protectedNavigator()->pushedCount(), 0);
  EXPECT_EQ(rig.builds, 2);
  EXPECT_TRUE(screenshotShowsText(&rig.window, "Protected shell"));
  EXPECT_FALSE(visibleTexts(&rig.window).contains("Live view of Front door"));
  // The escaped window is not shown again by the gate; if its owner asks, it may now show content.
  EXPECT_FALSE(escaped->isVisible());
  EXPECT_TRUE(AppLockAccessScope::canAccessContent(escaped.get()));
}

TEST(AppLockGateTest, ContentOutsideEveryScopeIsNeverAccessibleWithoutAnOpenGate) {
  QWidget stray;
  // With no gate in existence there is nothing to grant access, so the answer is no.
  EXPECT_FALSE(AppLockAccessScope::canAccessContent(&stray));
  {
    GateRig rig(false);
    rig.startInFront();
    rig.drain();
    ASSERT_EQ(rig.lock.controller->state().phase, AppLockPhase::disabled);
    // The widget sits outside the gate's window, yet an open gate grants it access. This is what
    // lets dialogs without a parent show content.
    EXPECT_TRUE(AppLockAccessScope::canAccessContent(&stray));
    EXPECT_TRUE(AppLockAccessScope::canAccessContent(rig.gate->protectedNavigator()->root()));
    // With App Lock off nothing locks in the background: pages survive.
    auto *page = new QLabel(QStringLiteral("Monitor wall"));
    rig.gate->protectedNavigator()->push(page);
    QPointer<QWidget> kept = page;
    rig.gate->handleLifecycleState(Qt::ApplicationHidden);
    rig.drain();
    EXPECT_FALSE(kept.isNull());
    // The page survives and the policy was off, but a disposed controller no longer vouches for
    // anything, so access ends here too.
    rig.lock.controller->dispose();
    EXPECT_FALSE(AppLockAccessScope::canAccessContent(kept));
  }
  // The gate is gone at the end of the block, and the answer returns to no instead of keeping the
  // last open state.
  EXPECT_FALSE(AppLockAccessScope::canAccessContent(&stray));
}

TEST(AppLockGateTest, ThePrivacyCoverStaysUntilAFrameWithoutTheOldNavigatorIsDrawn) {
  GateRig rig(true);
  rig.startInFront();
  rig.answerPrompt(true);
  // The start-up reveal completes once a fresh frame has been drawn.
  rig.scheduler.finishFrame();
  rig.scheduler.finishFrame();
  // Baseline for the rest of the test: one reveal from start-up. The next completed reveal has to
  // make it 2.
  EXPECT_EQ(rig.cover.completedGenerations.size(), 1u);

  // Paused and resumed before the retired navigator is deleted: that frame is not safe.
  rig.cover.covered = true;
  // There is no drain between the two states, so the old navigator is still waiting for deletion
  // when the new reveal begins.
  rig.gate->handleLifecycleState(Qt::ApplicationHidden);
  rig.gate->handleLifecycleState(Qt::ApplicationActive);
  EXPECT_EQ(rig.gate->retiredNavigatorsStillMounted(), 1);
  rig.scheduler.finishFrame();  // prepare
  rig.scheduler.finishFrame();  // a frame that still holds the old navigator
  EXPECT_EQ(rig.cover.completedGenerations.size(), 1u);
  EXPECT_TRUE(rig.cover.covered);
  rig.drain();
  // The limit of 4 leaves room for preparing and drawing without fixing an exact frame count, and
  // still ends the loop if the cover never lifts.
  for (int frame = 0; frame < 4 && rig.cover.covered; ++frame) rig.scheduler.finishFrame();
  EXPECT_FALSE(rig.cover.covered);
  EXPECT_EQ(rig.cover.completedGenerations.size(), 2u);
  // The frame that revealed showed the locked surface, not protected content.
  EXPECT_EQ(rig.gate->protectedNavigator(), nullptr);
  EXPECT_TRUE(rig.gate->privacyCoverFrameIsSafe());
}

TEST(AppLockGateTest, StorageFailureOffersARetryThatReadsThePolicyAgain) {
  GateRig rig(false);
  rig.lock.failKeychain(true);
  rig.startInFront();
  // Waits for the notice, not the phase, because the button's wording depends on the notice.
  ASSERT_TRUE(processUntil([&] { return rig.lock.controller->state().notice == AppLockNotice::storageUnavailable; }));
  rig.drain();
  QPushButton *button = rig.gate->lockedSurface()->actionButton();
  EXPECT_TRUE(button->isVisibleTo(&rig.window));
  EXPECT_EQ(button->text(), "Retry secure storage");
  EXPECT_EQ(button->objectName(), "app-lock-unlock");
  EXPECT_TRUE(screenshotShowsText(&rig.window, "App Lock could not be verified"));
  // Storage has to work again before the click, as the retry reads the policy straight away. It
  // finds the policy off, so the shell appears without a prompt.
  rig.lock.failKeychain(false);
  button->click();
  ASSERT_TRUE(processUntil([&] { return rig.lock.controller->state().phase == AppLockPhase::disabled; }));
  rig.drain();
  EXPECT_NE(rig.gate->protectedNavigator(), nullptr);
}

TEST(AppLockGateTest, EscapePopsTheTopmostPushedPage) {
  GateRig rig(false);
  rig.startInFront();
  rig.drain();
  ProtectedNavigator *navigator = rig.gate->protectedNavigator();
  ASSERT_NE(navigator, nullptr);
  auto *page = new QLabel(QStringLiteral("Pairing"));
  navigator->push(page);
  QPointer<QWidget> pushed = page;
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(navigator, &escape);
  rig.drain();
  EXPECT_TRUE(pushed.isNull());
  EXPECT_EQ(navigator->top(), navigator->root());
  // With only the root left, another Escape must leave it in place, or the gate would be open with
  // nothing to show.
  QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(navigator, &again);
  EXPECT_NE(navigator->root(), nullptr);
}

TEST(AppLockGateTest, EscapeAsksTheTopPageBackGuardBeforePoppingIt) {
  GateRig rig(false);
  rig.startInFront();
  rig.drain();
  ProtectedNavigator *navigator = rig.gate->protectedNavigator();
  ASSERT_NE(navigator, nullptr);
  // The optional gives three cases: a guard that refuses, a guard that agrees, and no guard at
  // all, which has to behave like one that agrees.
  const struct {
    const char *name;
    std::optional<bool> allows;  // no guard at all when empty
    bool popped;
  } cases[] = {
      {"keeps", false, false},
      {"allows", true, true},
      {"unguarded", std::nullopt, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto *beneath = new QLabel(QStringLiteral("Beneath"));
    int beneathAsked = 0;
    // This guard refuses and counts its calls, so a navigator that asked the wrong page would show
    // up in `beneathAsked`.
    navigator->push(beneath, [&beneathAsked] {
      ++beneathAsked;
      return false;
    });
    auto *page = new QLabel(QStringLiteral("Camera Mode"));
    int asked = 0;
    if (c.allows) {
      navigator->push(page, [&asked, allows = *c.allows] {
        ++asked;
        return allows;
      });
    } else {
      navigator->push(page);
    }
    QPointer<QWidget> pushed = page;
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(navigator, &escape);
    // Holds even when the guard keeps the page: a refused Escape is still used up and does not
    // travel on to the parent widgets.
    EXPECT_TRUE(escape.isAccepted());
    rig.drain();
    // For "keeps", the guard is asked once, the page stays on top and 2 pages remain. For "allows"
    // and "unguarded", the page is deleted, the one beneath comes to the top and 1 remains.
    EXPECT_EQ(asked, c.allows ? 1 : 0);
    EXPECT_EQ(beneathAsked, 0) << "only the top page is asked";
    EXPECT_EQ(pushed.isNull(), c.popped);
    EXPECT_EQ(navigator->top(), c.popped ? static_cast<QWidget *>(beneath) : page);
    EXPECT_EQ(navigator->pushedCount(), c.popped ? 1 : 2);
    // The page's own close still removes it, guard or not.
    if (!c.popped) EXPECT_TRUE(navigator->popPage(page));
    // The guard of this page would say no, yet `popPage` removes it, so guards apply to Escape
    // alone. Both pages leave before the round ends because their guards refer to its counters.
    EXPECT_TRUE(navigator->popPage(beneath));
    rig.drain();
    EXPECT_EQ(navigator->top(), navigator->root());
  }
}

TEST(AppLockGateTest, TabAndShiftTabStayOnTheTopProtectedPage) {
  GateRig rig(false);
  // Added to the same window after the gate, so ordinary Tab order could leave the page and land
  // here.
  auto *outside = new QPushButton(QStringLiteral("Outside"));
  rig.window.layout()->addWidget(outside);
  rig.startInFront();
  rig.drain();
  ProtectedNavigator *navigator = rig.gate->protectedNavigator();
  ASSERT_NE(navigator, nullptr);
  auto *page = new QWidget;
  auto *column = new QVBoxLayout(page);
  auto *first = new QPushButton(QStringLiteral("Scan"));
  auto *last = new QPushButton(QStringLiteral("Cancel"));
  column->addWidget(first);
  column->addWidget(last);
  navigator->push(page);
  // `focusWidget` reports only on the active window, so the focus checks mean nothing until this
  // has taken effect.
  QApplication::setActiveWindow(&rig.window);
  ASSERT_TRUE(processUntil([&] { return rig.window.isActiveWindow(); }));

  last->setFocus(Qt::OtherFocusReason);
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  // Tab on the last button wraps to the first, and going back from the first wraps to the last.
  // Without the wrap, focus would move past the end of the page.
  QApplication::sendEvent(last, &tab);
  EXPECT_EQ(QApplication::focusWidget(), first);
  // Qt reports Shift+Tab as its own key, Backtab, so a Tab key with the Shift modifier would not
  // be the usual event.
  QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
  QApplication::sendEvent(first, &backtab);
  EXPECT_EQ(QApplication::focusWidget(), last);
  EXPECT_FALSE(outside->hasFocus());
}

TEST(AppLockGateTest, AReplacedControllerRetiresTheNavigatorAndStartsAgain) {
  GateRig rig(false);
  rig.startInFront();
  rig.drain();
  QPointer<QWidget> firstShell = rig.gate->protectedNavigator()->root();
  AppLockRig second(true);
  // The first controller had its policy off and its shell open. The new one is on, so the old
  // content has to go and its own prompt opens without another lifecycle event.
  rig.gate->setController(second.controller.get());
  ASSERT_TRUE(processUntil([&] { return second.authentication->promptOpen(); }));
  rig.drain();
  EXPECT_TRUE(firstShell.isNull());
  EXPECT_TRUE(visibleTexts(&rig.window).contains("Confirm it’s you"));
  second.authentication->answer(true);
  ASSERT_TRUE(processUntil([&] { return rig.gate->protectedNavigator() != nullptr; }));
  // One build for the first controller and one after the second was unlocked; nothing was built
  // while the second was still locked.
  EXPECT_EQ(rig.builds, 2);
  // `second` is destroyed before `rig`, so the gate is handed back its first controller and does
  // not keep one that is about to go.
  rig.gate->setController(rig.lock.controller.get());
  rig.drain();
}

TEST(AppLockLockedSurfaceTest, EachStateHasItsCopyAndItsButton) {
  struct Case {
    AppLockState state;
    const char *title;
    const char *button;  // nullptr: no button
    bool progress;
  };
  using P = AppLockPhase;
  using N = AppLockNotice;
  // The authenticating row carries a rejected notice and still shows the normal prompt text, so
  // there the phase outweighs the notice. Among the locked rows, the unsupported platform is the
  // only one without a button, since trying again cannot help.
  const std::vector<Case> cases{
      {{P::initializing, true, N::none}, "Securing Quillfence", nullptr, true},
      {{P::authenticating, true, N::rejected}, "Confirm it’s you", nullptr, true},
      {{P::locked, true, N::none}, "Quillfence is locked", "Unlock", false},
      {{P::locked, true, N::canceled}, "Quillfence is locked", "Unlock", false},
      {{P::locked, true, N::rejected}, "Quillfence is locked", "Unlock", false},
      {{P::locked, true, N::unsupportedPlatform}, "App Lock is unavailable here", nullptr, false},
      {{P::locked, true, N::notConfigured}, "Device security is required", "Unlock", false},
      {{P::locked, true, N::temporarilyUnavailable}, "Couldn’t authenticate", "Unlock", false},
      {{P::locked, true, N::lockedOut}, "Authentication is locked", "Unlock", false},
      {{P::locked, true, N::storageUnavailable}, "App Lock could not be verified", "Retry secure storage", false},
  };
  // One surface goes through all rows in turn, so a button or progress sign left over from the row
  // before would be caught.
  AppLockLockedSurface surface;
  testing::useDarkTheme(&surface);
  surface.resize(700, 600);
  surface.show();
  for (const Case &c : cases) {
    int unlocks = 0;
    int retries = 0;
    // The counters belong to this round, so the new callbacks have to replace the earlier ones; a
    // click that reached an old callback would leave these at 0.
    surface.render(
        c.state, [&] { ++unlocks; }, [&] { ++retries; });
    const QImage shot = surface.grab().toImage();
    EXPECT_TRUE(screenshotShowsText(&surface, QString::fromUtf8(c.title), shot)) << c.title;
    EXPECT_TRUE(screenshotShowsText(&surface, appLockSurfaceCopyFor(c.state).message, shot)) << c.title;
    EXPECT_EQ(surface.findChild<QWidget *>("app-lock-progress")->isVisibleTo(&surface), c.progress) << c.title;
    // The button exists in every state and is only hidden where it has no use, so its visibility
    // is checked, not its presence.
    QPushButton *button = surface.actionButton();
    EXPECT_EQ(button->isVisibleTo(&surface), c.button != nullptr) << c.title;
    if (c.button) {
      EXPECT_EQ(button->text(), QString::fromUtf8(c.button));
      button->click();
      // The storage notice sends the click to the retry callback, and the other rows with a button
      // send it to unlock.
      EXPECT_EQ(c.state.notice == N::storageUnavailable ? retries : unlocks, 1) << c.title;
    }
  }
  // The loop takes its expected messages from the same function the surface's copy comes from, so
  // it would follow a change of wording. This line holds one message to its exact text.
  EXPECT_EQ(appLockSurfaceCopyFor({AppLockPhase::locked, true, AppLockNotice::canceled}).message,
            "The secure device prompt was canceled. Unlock when you’re ready.");
}

}  // namespace
}  // namespace qf
