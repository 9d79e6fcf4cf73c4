/*
 * Checks what the App Lock section shows, what it exposes to assistive technology and how it lays
 * itself out. The interactive tests initialize the rig's controller, build a section on it,
 * trigger a policy change, wait for the prompt, answer it and wait for the resulting phase before
 * reading widgets. The remaining tests need no prompt and check layout limits and wording
 * directly. The section receives a raw controller pointer, so the rig is declared first and
 * outlives it.
 */
#include "presentation/applock/app_lock_section.h"

#include "app_lock_rig.h"
#include "presentation/parts/screen_parts.h"
#include "support/screen_text.h"

#include <QAccessible>
#include <QLabel>

#include <functional>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::AppLockRig;
using testing::processUntil;

TEST(AppLockSectionTest, CancellingTheTurnOnPromptShowsTheNoticeInTextAndLabel) {
  AppLockRig rig(false);
  // Completes the load with no stored policy, which gives the "off" state that the first checks
  // expect.
  rig.finish(rig.start([&] { return rig.controller->initialize(); }));
  AppLockSection section(rig.controller.get());
  testing::useDarkTheme(&section);
  section.resize(640, 480);
  section.show();
  auto *toggle = section.findChild<ToggleSwitch *>("app-lock-enabled-switch");
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_TRUE(toggle->isEnabled());
  EXPECT_TRUE(testing::screenshotShowsText(&section, "Lock is off"));
  // isVisibleTo() asks whether the label itself is hidden inside the section, whatever the state
  // of the window.
  EXPECT_FALSE(section.findChild<QLabel *>("app-lock-notice")->isVisibleTo(&section));

  toggle->click();
  // The click only starts the work; the prompt opens later. Answering before this wait could find
  // no prompt to answer.
  ASSERT_TRUE(processUntil([&] { return rig.authentication->promptOpen(); }));
  // While the prompt is open the switch is not interactive and still shows the policy in force.
  EXPECT_FALSE(toggle->isEnabled());
  EXPECT_FALSE(toggle->isChecked());
  rig.authentication->answerError(LocalAuthenticationErrorCode::userCanceled);
  ASSERT_TRUE(processUntil([&] { return rig.controller->state().phase == AppLockPhase::disabled; }));

  // One grab serves both text checks, so the policy line and the notice are proved to appear in
  // the same frame.
  const QImage shot = section.grab().toImage();
  EXPECT_TRUE(testing::screenshotShowsText(&section, "Lock is off", shot));
  EXPECT_TRUE(testing::screenshotShowsText(&section, "The operating-system prompt was canceled.", shot));
  // The accessible name is the policy sentence followed by the notice, so the cancellation is also
  // heard and not just seen.
  EXPECT_EQ(section.findChild<QWidget *>("app-lock-enabled-control")->accessibleName(),
            "App Lock is off. Turning it on requires operating-system authentication. The operating-system prompt "
            "was canceled.");

  // The assistive toggle asks for the opposite policy; success turns the lock on.
  section.activateControl();
  // The canceled prompt is still recorded but settled, so this wait cannot be satisfied by it and
  // ends only when a second prompt opens.
  ASSERT_TRUE(processUntil([&] { return rig.authentication->promptOpen(); }));
  rig.authentication->answer(true);
  ASSERT_TRUE(processUntil([&] { return rig.controller->state().phase == AppLockPhase::unlocked; }));
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_TRUE(testing::screenshotShowsText(&section, "Lock is on"));
  EXPECT_TRUE(testing::visibleTexts(&section).contains(
      "Private content is hidden at startup and whenever the app leaves the foreground."));
}

// A screen reader meets the lock's control as one named toggle: no control of the section is read
// without a name, and the toggle says whether the lock is on and turns it through its own action.
TEST(AppLockSectionTest, AssistiveTechnologyReadsOneNamedToggleAndNoNamelessControl) {
  AppLockRig rig(false);
  rig.finish(rig.start([&] { return rig.controller->initialize(); }));
  AppLockSection section(rig.controller.get());
  section.resize(640, 600);
  section.show();
  ASSERT_TRUE(processUntil([&] { return rig.controller->state().phase == AppLockPhase::disabled; }));
  QStringList nameless;
  // A std::function lets the lambda call itself. An invisible node ends the walk for its whole
  // subtree, and the depth limit of 30 stops a tree that loops back on itself.
  std::function<void(QAccessibleInterface *, int)> walk = [&](QAccessibleInterface *node, int depth) {
    if (!node || depth > 30 || node->state().invisible) return;
    const QAccessible::Role role = node->role();
    // A name made only of spaces counts as no name, because it is trimmed before the check.
    if ((role == QAccessible::Button || role == QAccessible::CheckBox || role == QAccessible::PushButton) &&
        node->text(QAccessible::Name).trimmed().isEmpty()) {
      // An accessible node need not have a QObject behind it, hence the "?" in the failure
      // message.
      nameless << (node->object() ? node->object()->objectName() : QStringLiteral("?"));
    }
    for (int index = 0; index < node->childCount(); ++index) walk(node->child(index), depth + 1);
  };
  walk(QAccessible::queryAccessibleInterface(&section), 0);
  EXPECT_TRUE(nameless.isEmpty()) << nameless.join(QStringLiteral(", ")).toStdString();
  QAccessibleInterface *control =
      QAccessible::queryAccessibleInterface(section.findChild<QWidget *>("app-lock-enabled-control"));
  ASSERT_NE(control, nullptr);
  // With no notice yet, the name is the policy sentence alone.
  EXPECT_EQ(control->text(QAccessible::Name),
            QStringLiteral("App Lock is off. Turning it on requires operating-system authentication."));
  EXPECT_TRUE(control->state().checkable);
  EXPECT_FALSE(control->state().checked);
  ASSERT_NE(control->actionInterface(), nullptr);
  // Uses the action a screen reader would invoke, so it covers the accessibility route and not the
  // mouse click.
  control->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_TRUE(processUntil([&] { return rig.authentication->promptOpen(); }));
  // Settles the pending call, and the next wait sees it through, before the section and rig go out
  // of scope.
  rig.authentication->answerError(LocalAuthenticationErrorCode::userCanceled);
  ASSERT_TRUE(processUntil([&] { return rig.controller->state().phase == AppLockPhase::disabled; }));
}

TEST(AppLockSectionTest, TheSwitchMovesBelowTheRowWhenNarrowOrWithLargeText) {
  // The three cases pin both limits. A width of 519 moves the switch below, while 520 keeps it
  // beside the row; a text scale of 1.3 is still accepted at 520, but 1.31 is not.
  EXPECT_TRUE(appLockSectionSwitchBelow(519, 1.0));
  EXPECT_FALSE(appLockSectionSwitchBelow(520, 1.3));
  EXPECT_TRUE(appLockSectionSwitchBelow(520, 1.31));
  AppLockRig rig(false);
  AppLockSection section(rig.controller.get());
  section.resize(519, 400);
  section.show();
  EXPECT_TRUE(section.switchBelowRow());
  // No events are pumped between the resize and the check, so the section has to update its
  // arrangement during the resize itself.
  section.resize(700, 400);
  EXPECT_FALSE(section.switchBelowRow());
}

TEST(AppLockSectionTest, TheSectionNamesOnlyThisDesktopsWayOfAuthenticating) {
  AppLockRig rig(false);
  AppLockSection section(rig.controller.get());
  section.resize(700, 500);
  section.show();
  QStringList texts;
  // The search is recursive and includes hidden labels, so wording that is not currently on screen
  // is checked as well.
  for (QLabel *label : section.findChildren<QLabel *>()) texts << label->text();
  const QString all = texts.join(QLatin1Char(' '));
  // Also guards the loop below, whose negative checks would pass trivially if no label text had
  // been collected.
  EXPECT_TRUE(all.contains(QStringLiteral("Your password stays with the operating system.")));
  for (const char *other : {"Windows Hello", "Touch ID", "Face ID", "Android", "iOS"}) {
    EXPECT_FALSE(all.contains(QString::fromLatin1(other))) << other;
  }
}

TEST(AppLockSectionTest, EveryNoticeHasItsSectionText) {
  // A null text means the notice yields no value at all, as opposed to an empty string. The table
  // is kept by hand, so a new notice is not covered until it gets a row.
  const std::vector<std::pair<AppLockNotice, const char *>> cases{
      {AppLockNotice::none, nullptr},
      {AppLockNotice::canceled, "The operating-system prompt was canceled."},
      {AppLockNotice::rejected, "Authentication did not succeed."},
      {AppLockNotice::unsupportedPlatform, "App Lock is not supported on this platform."},
      {AppLockNotice::notConfigured, "Set up device security in the operating system, then try again."},
      {AppLockNotice::temporarilyUnavailable, "The operating-system authentication prompt is temporarily unavailable."},
      {AppLockNotice::lockedOut, "Authentication is locked by the operating system. Try again later."},
      {AppLockNotice::storageUnavailable, "The App Lock policy could not be verified in secure storage."},
  };
  for (const auto &[notice, text] : cases) {
    const auto shown = appLockSectionNoticeText(notice);
    EXPECT_EQ(shown.has_value(), text != nullptr) << appLockNoticeName(notice);
    if (text) EXPECT_EQ(*shown, QString::fromUtf8(text));
  }
  // With the policy on, the label has to offer the opposite change, turning it off.
  EXPECT_EQ(appLockSectionSemanticLabel({AppLockPhase::unlocked, true, AppLockNotice::none}),
            "App Lock is on. Turning it off requires operating-system authentication.");
}

}  // namespace
}  // namespace qf
