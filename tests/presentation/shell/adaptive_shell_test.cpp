/*
 * Drives an AdaptiveShell through its widgets and its controller, then checks the result in widget
 * visibility, controller state, drawn text and pixels. The shell tests build a ShellFixture,
 * usually choose the viewer role, resize to reach a layout and look widgets up by their object
 * names. Work in the shell settles on the event loop, so a check on layout or text follows
 * settleWidgets or processUntil. Fakes and counters handed to the shell are declared before the
 * fixture, because the shell holds pointers and references to them until it is destroyed.
 */
#include "presentation/shell/adaptive_shell.h"
#include "presentation/common/window_menu.h"

#include "presentation/role/device_role_screen.h"
#include "presentation/shell/navigation_parts.h"
#include "shell_rig.h"
#include "support/scaled_text.h"
#include "support/screen_text.h"
#include "support/text_fit.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::screenshotShowsText;
using testing::settleWidgets;
using testing::visibleTexts;

// Holds one shown shell together with the app lock it depends on. The lock is initialized to
// completion before the shell is built, so the shell starts with a lock that has finished loading.
// The services come by value, which lets a test pass its own account, devices or flows and leave
// the rest at their defaults.
struct ShellFixture {
  explicit ShellFixture(AdaptiveShellServices extra = {}) : lock(false) {
    lock.finish(lock.start([&] { return lock.controller->initialize(); }));
    // Set last, so the rig's controller replaces whatever app lock the caller put in the services.
    extra.appLock = lock.controller.get();
    shell = std::make_unique<AdaptiveShell>(std::move(extra), nullptr);
    testing::useDarkTheme(shell.get());
    shell->resize(1280, 860);
    shell->show();
  }
  // Presses the viewer button on the role screen and waits for the controller to record the
  // choice. It needs the role screen to be showing, as the button is used without a null check.
  void chooseViewer() {
    auto *viewer = shell->findChild<QAbstractButton *>("choose-viewer-role");
    viewer->click();
    // A failed ASSERT returns from this helper only: the test is marked failed, but its body goes
    // on with the next line.
    ASSERT_TRUE(testing::processUntil([&] { return shell->controller()->state().viewerRoleChosen; }));
    settleWidgets();
  }
  // Layout changes are finished when this returns, so callers can check geometry and visibility
  // straight away.
  void resize(int width, int height) {
    shell->resize(width, height);
    settleWidgets();
  }
  // Gives false both for a widget that doesn't exist and for one that is hidden, so EXPECT_FALSE
  // on it can't tell the two apart. isVisibleTo looks at the hidden flags up to the shell and
  // doesn't depend on the window itself being on screen.
  bool visible(const char *key) {
    QWidget *widget = shell->findChild<QWidget *>(key);
    return widget && widget->isVisibleTo(shell.get());
  }

  // Declared before the shell so that it is destroyed after it; the shell keeps a raw pointer to
  // this rig's controller.
  testing::AppLockRig lock;
  std::unique_ptr<AdaptiveShell> shell;
};

TEST(AdaptiveShellTest, StartsAtTheRoleChoiceAndAViewerReachesTheShell) {
  ShellFixture fixture;
  EXPECT_TRUE(screenshotShowsText(fixture.shell.get(), "How will you use this device?"));
  EXPECT_FALSE(fixture.visible("viewer-shell"));
  fixture.chooseViewer();
  EXPECT_EQ(fixture.shell->windowClass(), WindowClass::expanded);
  EXPECT_FALSE(visibleTexts(fixture.shell.get()).contains("How will you use this device?"));
}

TEST(AdaptiveShellTest, EachWindowClassHasItsLayoutAtItsBreakpoints) {
  ShellFixture fixture;
  fixture.chooseViewer();
  struct Case {
    int width;
    int height;
    WindowClass expected;
    const char *frameKey;
  };
  // Each width limit is tested on both sides: 599 is compact and 600 medium, 1023 medium and 1024
  // expanded. The first case shows that height counts too: 1200 wide would be expanded, but a
  // height of 400 makes it compact.
  const std::vector<Case> cases{
      {1200, 400, WindowClass::compact, "compact-top-bar"},   {599, 700, WindowClass::compact, "compact-top-bar"},
      {600, 700, WindowClass::medium, "medium-nav-rail"},     {1023, 700, WindowClass::medium, "medium-nav-rail"},
      {1024, 700, WindowClass::expanded, "expanded-sidebar"},
  };
  // These addresses are taken once, before the first resize, so the checks in the loop compare
  // identity: a frame that rebuilt the stack or a page would fail even if it looked the same.
  QWidget *stack = fixture.shell->destinationStack();
  // Destinations are numbered in navigation order: 1 is Events, 2 Devices, 3 Members and 4
  // Settings.
  QWidget *settingsPage = fixture.shell->destinationPage(4);
  for (const Case &c : cases) {
    fixture.resize(c.width, c.height);
    EXPECT_EQ(fixture.shell->windowClass(), c.expected) << c.width << "x" << c.height;
    EXPECT_TRUE(fixture.visible(c.frameKey)) << c.frameKey;
    // The same stack and pages move from frame to frame.
    EXPECT_EQ(fixture.shell->destinationStack(), stack);
    EXPECT_EQ(fixture.shell->destinationPage(4), settingsPage);
  }
}

TEST(AdaptiveShellTest, TheAccountControlOfEveryLayoutOpensTheAccountPanel) {
  int opened = 0;
  AdaptiveShellServices services;
  services.flows.openAccountSpace = [&opened] { ++opened; };
  ShellFixture fixture(std::move(services));
  fixture.chooseViewer();
  struct Case {
    int width;
    int height;
    const char *key;
  };
  const std::vector<Case> cases{
      {480, 800, "compact-account-menu"}, {800, 700, "topbar-account-space"},   {1280, 860, "topbar-account-space"},
      {1280, 860, "sidebar-space-card"},  {1280, 860, "desktop-account-space"},
  };
  // One shell runs through all the cases, so the controls must also work after the layout has
  // changed around them.
  for (const Case &c : cases) {
    fixture.resize(c.width, c.height);
    QWidget *control = nullptr;
    for (QWidget *widget : fixture.shell->findChildren<QWidget *>(QString::fromLatin1(c.key))) {
      // Several widgets may carry the same key, and findChild could return a hidden one; the click
      // needs the one that shows in the present layout.
      if (widget->isVisibleTo(fixture.shell.get())) control = widget;
    }
    ASSERT_NE(control, nullptr) << c.key << " at " << c.width;
    // The counter runs on across cases, so each case measures its own increase: exactly one
    // opening, neither none nor two.
    const int before = opened;
    QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    // Only a control with a menu has a child named after it with "-panel" added, such as
    // "compact-account-menu-panel". For the others this finds nothing, and the click alone must
    // have opened the account.
    if (auto *menu = fixture.shell->findChild<WindowMenu *>(QString::fromLatin1(c.key) + QStringLiteral("-panel"))) {
      // The compact bar's button opens its menu, which names the Space first.
      settleWidgets();
      ASSERT_TRUE(menu->isOpen()) << c.key;
      ASSERT_FALSE(menu->entries().empty());
      QTest::mouseClick(menu->entries().front(), Qt::LeftButton);
    }
    settleWidgets();
    EXPECT_EQ(opened, before + 1) << c.key << " at " << c.width;
  }
}

// A Space named at the limit of 128 characters names the desktop bar's account control whole where
// the bar holds it, and elsewhere from its start, cut at its end with "…" within the control, never
// cut at both sides; the control still speaks the whole name.
TEST(AdaptiveShellTest, ALongSpaceNameIsCutAtItsEndInTheDesktopBar) {
  // The name is 57 characters of words followed by 71 of the 128 x's, which makes exactly 128
  // after the cut by left().
  testing::FakeAccountSnapshot account;
  account.view = true;
  account.withCameras = true;
  account.name =
      (QStringLiteral("Cabin by the lake with a very long name that keeps going ") + QString(128, 'x')).left(128);
  AdaptiveShellServices services;
  services.account = &account;
  ShellFixture fixture(std::move(services));
  fixture.chooseViewer();
  // The same shell grows from 1100 to 1920, so the name must also come back whole after it has
  // been cut.
  for (const auto &[size, whole] : {std::pair{QSize(1100, 760), false}, std::pair{QSize(1920, 1080), true}}) {
    SCOPED_TRACE(size.width());
    fixture.resize(size.width(), size.height());
    QPushButton *control = nullptr;
    for (QPushButton *button : fixture.shell->findChildren<QPushButton *>(QStringLiteral("topbar-account-space"))) {
      if (button->isVisibleTo(fixture.shell.get())) control = button;
    }
    ASSERT_NE(control, nullptr);
    const QString shown = control->text();
    if (whole) {
      EXPECT_EQ(shown, account.name);
    } else {
      // Dropping the last character removes the "…", and what is left must be a prefix of the
      // name: "Cabin by…" passes through "Cabin by", while a text cut at its start or in its
      // middle fails.
      EXPECT_TRUE(shown.endsWith(QChar(0x2026)) && account.name.startsWith(shown.chopped(1))) << shown.toStdString();
    }
    // What the control draws (its icon and padding with the text it shows) fits it.
    EXPECT_LE(control->QPushButton::sizeHint().width(), control->width() + 1) << shown.toStdString();
    // Read through the accessibility interface, since the text on the button may be the shortened
    // one.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name), account.name);
  }
}

// The desktop bar's own words stay whole whatever the Space is called: the page's title and "Camera
// Mode" keep their room, and the Space's name gives way, cut at its end only where the bar has no room
// left for it; a short name shows whole, also when the account's view arrives after the bar was built
// and the window grows from the compact size. In the sidebar the Space card gives the name at most two
// lines, so that the navigation below it keeps its place.
TEST(AdaptiveShellTest, TheDesktopBarsOwnWordsStayWholeAndTheSpaceNameGivesWay) {
  const QString longName = QStringLiteral(
      "The Marlowe family's lake house on the north shore, with the boathouse, the guest cabin and the old orchard "
      "past the far meadows");
  for (const QString &name : {QStringLiteral("Home"), longName}) {
    SCOPED_TRACE(name.toStdString());
    testing::FakeAccountSnapshot account;
    // The view isn't there at the start but comes with the load, unlike a fake that sets view and
    // has it from the beginning.
    account.viewOnLoad = true;
    account.withCameras = true;
    account.name = name;
    AdaptiveShellServices services;
    services.account = &account;
    ShellFixture fixture(std::move(services));
    // Resized before the role is chosen, so the shell is first entered in its compact layout and
    // the desktop bar has to take up the name when the window grows.
    fixture.resize(360, 720);
    fixture.chooseViewer();
    // Returning to 1100 after 1920 checks that the name is fitted again when the bar shrinks, not
    // only when it grows.
    for (const QSize size : {QSize(1100, 760), QSize(1920, 1080), QSize(1100, 760)}) {
      SCOPED_TRACE(size.width());
      fixture.resize(size.width(), size.height());
      // Selects Members, whose title is looked for in the bar below.
      fixture.shell->controller()->selectDestination(3);
      settleWidgets();
      // Returns the first widget with this key that shows in the present layout, or null. The
      // qobject_casts below pass a null on, so one assertion covers all three lookups.
      const auto shown = [&](const char *key) -> QWidget * {
        for (QWidget *widget : fixture.shell->findChildren<QWidget *>(QString::fromLatin1(key))) {
          if (widget->isVisibleTo(fixture.shell.get())) return widget;
        }
        return nullptr;
      };
      auto *bar = shown("desktop-top-bar");
      auto *chip = qobject_cast<QPushButton *>(shown("topbar-account-space"));
      auto *camera = qobject_cast<QPushButton *>(shown("topbar-camera-mode"));
      ASSERT_TRUE(bar && chip && camera);
      QLabel *title = nullptr;
      // The title is found by its full text, so a bar that shortened the string itself would leave
      // this null and fail at the assertion, which then prints the texts the bar does show.
      for (QLabel *label : bar->findChildren<QLabel *>()) {
        if (label->isVisibleTo(bar) && label->text() == QStringLiteral("Members")) title = label;
      }
      ASSERT_NE(title, nullptr) << visibleTexts(bar).join(QLatin1Char('|')).toStdString();
      // labelCut and buttonCut return a description of the fault, so an empty string means the
      // text is whole and a failure prints what was wrong.
      EXPECT_EQ(testing::text_fit_detail::labelCut(title).toStdString(), "");
      EXPECT_EQ(testing::text_fit_detail::buttonCut(camera).toStdString(), "");
      const QString drawn = chip->text();
      // Decides whether the whole name would have fitted. The size hint less the drawn text gives
      // the icon and padding; adding the full name gives the width needed. The room is the chip's
      // width plus what the title has beyond its hint. With a hint of 200, drawn text of 150 and a
      // name of 300, the need is 350; a chip of 200 and 120 spare in the title give 320, so a cut
      // is right.
      if (chip->QPushButton::sizeHint().width() - chip->fontMetrics().horizontalAdvance(drawn) +
              chip->fontMetrics().horizontalAdvance(name) <=
          chip->width() + (title->width() - title->sizeHint().width())) {
        EXPECT_EQ(drawn.toStdString(), name.toStdString()) << "cut with room to spare";
      } else {
        EXPECT_TRUE(drawn.endsWith(QChar(0x2026)) && name.startsWith(drawn.chopped(1))) << drawn.toStdString();
      }
      // One pixel of tolerance is allowed between the hint and the laid-out width.
      EXPECT_LE(chip->QPushButton::sizeHint().width(), chip->width() + 1) << drawn.toStdString();
      // The sidebar's Space card: the name from its start, in two lines at most.
      auto *card = shown("sidebar-space-card");
      ASSERT_NE(card, nullptr);
      EXPECT_EQ(testing::nameDrawingFault(card, name).toStdString(), "");
      for (QLabel *label : card->findChildren<QLabel *>()) {
        // The label is recognized by its accessible name, which holds the whole name even when its
        // text is wrapped or shortened.
        if (label->accessibleName() != name) continue;
        // Two lines of text and 4 pixels of slack: with a line spacing of 16 the label may be 36
        // high, which a third line would exceed.
        EXPECT_LE(label->height(), 2 * label->fontMetrics().lineSpacing() + 4) << label->text().toStdString();
      }
    }
  }
}

TEST(AdaptiveShellTest, ScreenshotsOfEachLayoutShowTheirTexts) {
  ShellFixture fixture;
  fixture.chooseViewer();
  fixture.resize(480, 800);
  // One grab serves all the texts of a layout, so they are checked against the same picture. It
  // must be taken again after each resize.
  QImage shot = fixture.shell->grab().toImage();
  for (const char *text : {"Quillfence", "Watch", "Events", "Devices"}) {
    EXPECT_TRUE(screenshotShowsText(fixture.shell.get(), QString::fromUtf8(text), shot)) << "compact " << text;
  }
  fixture.shell->controller()->selectDestination(2, true, true);
  fixture.resize(1000, 700);
  EXPECT_EQ(fixture.shell->windowClass(), WindowClass::medium);
  shot = fixture.shell->grab().toImage();
  // The rail names only the selected destination; the top bar carries its label.
  EXPECT_TRUE(screenshotShowsText(fixture.shell.get(), "Devices", shot));
  EXPECT_TRUE(screenshotShowsText(fixture.shell.get(), "Camera Mode", shot));
  EXPECT_TRUE(screenshotShowsText(fixture.shell.get(), "Private space", shot));
  // Checked through the widgets' texts in the rail alone, because "Watch" could also stand
  // elsewhere in the shell.
  EXPECT_FALSE(visibleTexts(fixture.shell->findChild<QWidget *>("medium-nav-rail")).contains("Watch"));
  fixture.resize(1280, 860);
  shot = fixture.shell->grab().toImage();
  for (const char *text : {"QUILLFENCE", "Home", "Protected workspace", "Watch", "Events", "Members", "Settings",
                           "Camera Mode", "Local installation", "Account not connected",
                           "Review real Space cameras and protected links without exposing private identifiers."}) {
    EXPECT_TRUE(screenshotShowsText(fixture.shell.get(), QString::fromUtf8(text), shot)) << "expanded " << text;
  }
}

TEST(AdaptiveShellTest, CompactNavigationReturnsToTheLastPrimaryDestination) {
  ShellFixture fixture;
  fixture.chooseViewer();
  fixture.resize(480, 800);
  AdaptiveShellController *controller = fixture.shell->controller();
  EXPECT_TRUE(fixture.visible("compact-add-camera"));
  // Events is a primary destination: it keeps the bottom navigation and becomes the place that
  // back returns to. The add-camera button goes away with it.
  fixture.shell->findChild<QAbstractButton *>("compact-destination-events")->click();
  settleWidgets();
  EXPECT_EQ(controller->state().selectedIndex, 1);
  EXPECT_FALSE(fixture.visible("compact-add-camera"));
  EXPECT_TRUE(fixture.visible("compact-bottom-nav"));
  // Settings is secondary in the compact layout, so the bottom navigation gives way to a back
  // button named after the last primary destination.
  controller->openFromCompactMenu(4);
  settleWidgets();
  EXPECT_FALSE(fixture.visible("compact-bottom-nav"));
  auto *back = fixture.shell->findChild<QToolButton *>("compact-secondary-back");
  ASSERT_TRUE(back->isVisibleTo(fixture.shell.get()));
  EXPECT_EQ(back->toolTip(), "Back to Events");
  EXPECT_TRUE(screenshotShowsText(fixture.shell.get(), "Settings"));
  back->click();
  settleWidgets();
  EXPECT_EQ(controller->state().selectedIndex, 1);

  // Settings from the rail, then shrinking to compact: back goes to the last compact primary.
  ShellFixture fresh;
  // A new shell is used so that the visit to Events above can't be the remembered destination.
  fresh.chooseViewer();
  fresh.resize(800, 700);
  fresh.shell->findChild<QAbstractButton *>("rail-destination-settings")->click();
  fresh.resize(480, 800);
  // Settings was opened from the rail and is no compact primary, so it doesn't replace the
  // destination remembered from the start.
  EXPECT_EQ(fresh.shell->findChild<QToolButton *>("compact-secondary-back")->toolTip(), "Back to Watch");
}

// Destinations show their outlined icon until selected, then the filled one; the account control its
// padlock without an account; the camera control a video camera.
TEST(AdaptiveShellTest, DestinationAndControlIconsFollowTheirState) {
  ShellFixture fixture;
  fixture.chooseViewer();
  // "<missing>" keeps an absent widget apart from one that has no iconName, which would give an
  // empty string.
  const auto icon = [&fixture](const char *key) {
    QWidget *widget = fixture.shell->findChild<QWidget *>(key);
    return widget ? widget->property("iconName").toString() : QStringLiteral("<missing>");
  };
  EXPECT_EQ(icon("sidebar-events-alert-icon"), "notifications_none");
  EXPECT_EQ(icon("desktop-camera-mode"), "videocam");
  fixture.shell->findChild<QAbstractButton *>("sidebar-destination-events")->click();
  settleWidgets();
  EXPECT_EQ(icon("sidebar-events-alert-icon"), "notifications");
  // The top bar's alert icon keeps its outline while Events is selected; only the sidebar's icon
  // follows the selection.
  EXPECT_EQ(icon("topbar-events-alert-icon"), "notifications_none");
  EXPECT_EQ(icon("topbar-account-space"), "lock");
}

// The brand glyph leads the sidebar, the rail and the compact bar: the shield on an accent tile.
TEST(AdaptiveShellTest, TheBrandGlyphShowsTheShieldAtEveryWindowClass) {
  ShellFixture fixture;
  fixture.chooseViewer();
  for (const int width : {1280, 800, 480}) {
    SCOPED_TRACE(width);
    fixture.resize(width, 800);
    QWidget *glyph = nullptr;
    for (QWidget *candidate : fixture.shell->findChildren<QWidget *>(QStringLiteral("brand-glyph"))) {
      // Glyphs of other frames may exist at the same time under the same name, so only a visible
      // one is taken.
      if (candidate->isVisible()) glyph = candidate;
    }
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->property("iconName").toString(), "shield");
    // The tile is the accent's gradient, not a faint tint of it.
    const QImage shot = glyph->grab().toImage();
    // Samples a point near the left edge at half height, to read the tile and not the shield in
    // its middle: in an image 40 wide and 40 high this is (6, 20). The icon name alone would not
    // show a wrong background.
    const QColor corner = shot.pixelColor(shot.width() / 8 + 1, shot.height() / 2);
    EXPECT_GT(corner.green(), 120) << corner.name().toStdString();
  }
}

TEST(AdaptiveShellTest, KeyboardShortcutsMoveBetweenDestinations) {
  ShellFixture fixture;
  fixture.chooseViewer();
  AdaptiveShellController *controller = fixture.shell->controller();
  // The digits count from one and the indexes from zero, so Ctrl+3 selects index 2. Ctrl+Tab then
  // steps to 3.
  ASSERT_TRUE(testing::pressShortcut(fixture.shell.get(), QKeySequence(Qt::CTRL | Qt::Key_3)));
  EXPECT_EQ(controller->state().selectedIndex, 2);
  ASSERT_TRUE(testing::pressShortcut(fixture.shell.get(), QKeySequence(Qt::CTRL | Qt::Key_Tab)));
  EXPECT_EQ(controller->state().selectedIndex, 3);
  // Qt reports Tab with Shift held as Key_Backtab, so the backward shortcut is written with that
  // key.
  ASSERT_TRUE(testing::pressShortcut(fixture.shell.get(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab)));
  EXPECT_EQ(controller->state().selectedIndex, 2);
  settleWidgets();
  auto *sidebarDevices = fixture.shell->findChild<QAbstractButton *>("sidebar-destination-devices");
  // The selection made by keyboard must also reach the sidebar button, where assistive technology
  // reads it.
  EXPECT_EQ(sidebarDevices->accessibleDescription(), "selected");
  // Out-of-range selections are ignored.
  controller->selectDestination(5);
  controller->selectDestination(-1);
  EXPECT_EQ(controller->state().selectedIndex, 2);
}

// The badge's text stops at "99+" from 100 on, while the spoken label keeps the exact count, uses
// the singular for 1 and is empty for 0.
TEST(AdaptiveShellTest, UnreadBadgeCapsItsTextButNotItsLabel) {
  EXPECT_EQ(navigationAlertLabel(0), "");
  EXPECT_EQ(navigationAlertLabel(1), "1 unread foreground motion alert");
  EXPECT_EQ(navigationAlertLabel(100), "100 unread foreground motion alerts");
  EXPECT_EQ(navigationAlertBadgeText(99), "99");
  EXPECT_EQ(navigationAlertBadgeText(100), "99+");
  // Built alone on the stack, without a shell. It is never shown, so the check below uses
  // isVisibleTo, which tells whether the badge would show with the icon.
  NavigationAlertIcon icon("bell"_icon, 100, 24, Qt::white);
  auto *badge = icon.findChild<QLabel *>("foreground-motion-alert-badge");
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), "99+");
  EXPECT_EQ(icon.accessibleName(), "100 unread foreground motion alerts");
  icon.setState("bell"_icon, 0, Qt::white);
  EXPECT_FALSE(badge->isVisibleTo(&icon));
}

// The message bar's buttons and its text are whole at the laptop size and in the narrowest window, with
// the default and with larger text: the buttons take the room their words need, and the message wraps
// beside them where that leaves it half the bar, else stands above them; it never runs under them.
TEST(AdaptiveShellTest, TheMessageBarShowsItsTextAndButtonsWhole) {
  const struct {
    QSize size;
    const char *message;
  } cases[] = {
      {QSize(1100, 760), "Motion detected at Porch camera. Open Events to see the clip and what triggered it."},
      {QSize(360, 720), "1 new foreground motion alert"},
      {QSize(360, 720), "Motion detected at Porch camera. Open Events to see the clip and what triggered it."},
  };
  for (const double scale : {1.0, 1.25}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(QStringLiteral("%1x at %2: %3").arg(scale).arg(c.size.width()).arg(c.message).toStdString());
      // Created before the fixture, so the shell's widgets are built under the scaled text and
      // destroyed before the scale goes out of scope.
      testing::ScaledText text(scale);
      ShellFixture fixture;
      fixture.chooseViewer();
      fixture.resize(c.size.width(), c.size.height());
      fixture.shell->showMessage(
          ShellMessage{QString::fromUtf8(c.message), QStringLiteral("View Events"), [] {}, true});
      settleWidgets();
      QStringList cut;
      // cutTexts covers the whole shell; only the entries that mention the message bar count here,
      // so a cut elsewhere doesn't fail this test.
      for (const QString &cutText : testing::cutTexts(fixture.shell.get())) {
        if (cutText.contains(QStringLiteral("shell-snack-bar"))) cut << cutText;
      }
      EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
      auto *bar = fixture.shell->findChild<QLabel *>(QStringLiteral("shell-snack-bar"));
      auto *action = fixture.shell->findChild<QPushButton *>(QStringLiteral("shell-snack-bar-action"));
      auto *dismiss = fixture.shell->findChild<QPushButton *>(QStringLiteral("shell-snack-bar-dismiss"));
      ASSERT_TRUE(bar && action && dismiss);
      for (const QPushButton *button : {action, dismiss}) {
        // geometry() is in the parent's coordinates, so these comparisons rely on the bar and its
        // buttons sharing one parent.
        EXPECT_TRUE(bar->geometry().contains(button->geometry())) << "the buttons stand inside the bar";
      }
      // The bar reserves the buttons' room in its contents margins; what is left after taking them
      // off is where the message may be drawn.
      const QRect textArea = bar->geometry() - bar->contentsMargins();
      // Either the text ends left of the buttons or it ends above them. QRect's right() is the
      // last pixel inside, so an area at 10 and 200 wide ends at 209, and a button at 210 passes.
      EXPECT_TRUE(textArea.right() < action->geometry().left() || textArea.bottom() < action->geometry().top())
          << "the message runs under the buttons";
    }
  }
}

TEST(AdaptiveShellTest, AFirstTimeViewerLandsInPairingAndASecondPressIsIgnored) {
  testing::FakePairedDevices devices;
  int pairings = 0;
  AdaptiveShellServices services;
  services.pairedDevices = &devices;
  // Counts the call and completes without suspending, so the flow is over as soon as it has been
  // opened.
  services.flows.openPairViewer = [&]() -> QCoro::Task<> {
    ++pairings;
    co_return;
  };
  ShellFixture fixture(services);
  // Waits for the shell's own first refresh, so that the hold set next catches the refresh started
  // by the role choice.
  ASSERT_TRUE(testing::processUntil([&] { return devices.refreshes >= 1; }));
  devices.hold = SharedOperation<>();
  auto *viewer = fixture.shell->findChild<QAbstractButton *>("choose-viewer-role");
  // All three presses fall while the refresh is held. The second viewer press and the camera press
  // must be ignored as long as pairingFlowBusy is set.
  viewer->click();
  viewer->click();
  fixture.shell->findChild<QAbstractButton *>("choose-camera-role")->click();
  EXPECT_TRUE(fixture.shell->controller()->state().pairingFlowBusy);
  devices.hold->succeed();
  ASSERT_TRUE(testing::processUntil([&] { return pairings == 1; }));
  // One refresh from the start and one from the first press; a second press that got through would
  // have raised the count further.
  EXPECT_EQ(devices.refreshes, 2);

  // With a viewer link stored, choosing Viewer opens no pairing.
  testing::FakePairedDevices linked;
  // The link is in place before the shell is built, so the role choice finds the device already
  // paired.
  linked.state_.phase = ProtectedLinksPhase::ready;
  linked.state_.credentials.push_back(testing::viewerLink("pair-linked-viewer"));
  int linkedPairings = 0;
  AdaptiveShellServices second;
  second.pairedDevices = &linked;
  second.flows.openPairViewer = [&]() -> QCoro::Task<> {
    ++linkedPairings;
    co_return;
  };
  ShellFixture other(second);
  other.chooseViewer();
  EXPECT_EQ(linkedPairings, 0);

  // A device whose Space has cameras opens no pairing either, also when its account is still loading
  // as the role is chosen.
  for (const bool loadedLater : {false, true}) {
    SCOPED_TRACE(loadedLater ? "loaded later" : "loaded");
    testing::FakePairedDevices none;
    testing::FakeAccountSnapshot account;
    account.withCameras = true;
    // Exactly one of the two flags is set in each round: the view is there from the start, or it
    // arrives with the load.
    account.view = !loadedLater;
    account.viewOnLoad = loadedLater;
    int spacePairings = 0;
    AdaptiveShellServices withSpace;
    withSpace.pairedDevices = &none;
    withSpace.account = &account;
    withSpace.flows.openPairViewer = [&]() -> QCoro::Task<> {
      ++spacePairings;
      co_return;
    };
    ShellFixture spaced(withSpace);
    spaced.chooseViewer();
    // The condition is never true, so this just runs the event loop for 100 ms. That gives a
    // pairing opened late the time to be counted before the check for zero.
    testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(spacePairings, 0);
  }
}

}  // namespace
}  // namespace qf
