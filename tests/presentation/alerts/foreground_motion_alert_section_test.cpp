// The "Space alerts" section on Qt's offscreen platform, driven by a controller over a scripted port,
// found by object names: status cards, the unread pill, the paused pill, the refresh control, the
// growing grid and the camera labels, the icons each part shows, the layout at its widths and text
// scales, and what a screen reader hears.
#include "core/async/wait_for_task.h"
#include "presentation/alerts/foreground_motion_alert_section.h"
#include "presentation/common/breakpoint_row.h"
#include "scripted_alert_port.h"
#include "security/store/platform_secret_store.h"
#include "support/announcement_recorder.h"
#include "support/file_backed_keychain.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qf {
namespace {

using testing::kSectionT;
using testing::sectionCursor;
using testing::sectionId;
using ScriptedPort = testing::ScriptedAlertPort;

// Each test sets what the scripted port will answer, lets the controller poll, and then reads the
// widgets the section built from the controller's state. The section is constructed on a live
// controller and follows it from there, so tests change the port or the controller and not the
// section, apart from camera names, size and clicks. Widgets are looked up again after a change,
// because cards, pills and buttons come and go with the state. Members are declared in dependency
// order, so the section goes first on destruction, then the controller, then the port.
class ForegroundMotionAlertSectionTest : public ::testing::Test {
 protected:
  ForegroundMotionAlertSectionTest()
      : store_(std::make_unique<testing::FileBackedKeychain>(dir_.filePath("k.json"))),
        seen_(store_),
        port_(seen_),
        controller_(port_),
        section_(&controller_, {{sectionId(7), QStringLiteral("Porch")}}) {
    section_.resize(900, 700);
  }
  template <typename T = QWidget>
  T *find(const QString &name) const {
    // Gives null when no such child exists, which the tests use to check that a part is absent.
    return section_.findChild<T *>(name);
  }
  // The port has to be set up before this call, as the poll at its end takes whatever the port
  // offers. Configuring comes first because polling needs an account and a Space.
  void connectAndPoll() {
    waitForTask(controller_.configure(sectionId(1), sectionId(2)));
    controller_.startForeground();
    waitForTask(controller_.pollNow());
  }
  // Counts upward from card 0 and stops at the first missing number, so the result is the full
  // count only if the cards are numbered without gaps.
  int cardCount() const {
    int n = 0;
    while (find(QStringLiteral("foreground-space-alert-%1").arg(n))) ++n;
    return n;
  }

  QTemporaryDir dir_;
  PlatformSecretStore store_;
  SecureMotionAlertSeenCursorStore seen_;
  ScriptedPort port_;
  ForegroundMotionAlertController controller_;
  ForegroundMotionAlertSection section_;
};

TEST_F(ForegroundMotionAlertSectionTest, DisconnectedAsksForAnAccount) {
  EXPECT_EQ(section_.accessibleName(), QStringLiteral("Space alerts"));
  EXPECT_EQ(find<QLabel>(QStringLiteral("space-alerts-status-title"))->text(), QStringLiteral("Connect an account"));
  auto *refresh = find<QPushButton>(QStringLiteral("refresh-foreground-space-alerts"));
  // With no account there is nothing to refresh, so the control is disabled and its tooltip gives
  // the reason. After lost access, by contrast, it stays enabled.
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_EQ(refresh->toolTip(), QStringLiteral("No authorized Space is connected."));
  EXPECT_EQ(find(QStringLiteral("space-alerts-polling-paused")), nullptr);
}

TEST_F(ForegroundMotionAlertSectionTest, GridGrowsByFiftyAndLabelsCameras) {
  port_.pending = 100;
  connectAndPoll();
  // The second poll adds to the first: 100 and 20 give the 120 alerts that the steps below page
  // through.
  port_.pending = 20;
  waitForTask(controller_.pollNow());
  ASSERT_EQ(controller_.state().alerts.size(), 120u);
  struct Step {
    int cards;
    QString button;
  };
  // With 120 alerts, 50 cards leave 70, so the button offers a full 50; 100 cards leave 20, so it
  // offers just those; at 120 nothing is left and the button is gone.
  const Step steps[] = {
      {50, QStringLiteral("Show 50 more alerts")}, {100, QStringLiteral("Show 20 more alerts")}, {120, QString()}};
  for (const Step &step : steps) {
    EXPECT_EQ(cardCount(), step.cards);
    auto *more = find<QPushButton>(QStringLiteral("show-more-space-alerts"));
    // A missing button is compared as an empty string, which matches the last step.
    EXPECT_EQ(more ? more->text() : QString(), step.button);
    if (more) more->click();
  }
  EXPECT_NE(find(QStringLiteral("space-alerts-grid-2-columns")), nullptr);
  EXPECT_TRUE(find(QStringLiteral("foreground-space-alert-0"))
                  ->accessibleName()
                  .startsWith(QStringLiteral("Motion detected. Camera Porch. Occurred ")));
  // An unknown camera gets a generated label, never its identifier.
  section_.setCameraNames({});
  // The doubled word is expected: the first "Camera" belongs to the sentence and "Camera 1" is the
  // generated label put into it.
  const QString label = find(QStringLiteral("foreground-space-alert-0"))->accessibleName();
  EXPECT_TRUE(label.startsWith(QStringLiteral("Motion detected. Camera Camera 1. "))) << label.toStdString();
  EXPECT_FALSE(label.contains(port_.camera));
}

// Camera names pass through the safe labels every Events section uses: a name that holds an
// identifier, looks like a generated label or repeats another camera's name gives way to a generated
// label numbered as in the other sections, never the identifier.
TEST_F(ForegroundMotionAlertSectionTest, CameraNamesAreShownOnlyWhenSafeAndUnambiguous) {
  port_.pending = 1;
  connectAndPoll();
  ASSERT_EQ(controller_.state().alerts.size(), 1u);
  // A real identifier from the polled alert, put into a camera name below to show that such a name
  // is rejected as a whole and not just trimmed.
  const QString alertId = controller_.state().alerts.front().alertId();
  struct Case {
    QMap<QString, QString> names;
    QString label;
  };
  // In the last case the two names differ only in case and so count as the same. Neither can be
  // shown, and with two cameras named, camera 7 gets number 2.
  const Case cases[] = {
      {{{sectionId(7), QStringLiteral("Porch")}}, QStringLiteral("Porch")},
      {{{sectionId(7), QStringLiteral("Porch ") + alertId}}, QStringLiteral("Camera 1")},
      {{{sectionId(7), QStringLiteral("camera 1")}}, QStringLiteral("Camera 1")},
      {{{sectionId(6), QStringLiteral("Porch")}, {sectionId(7), QStringLiteral("porch")}}, QStringLiteral("Camera 2")},
  };
  for (const Case &c : cases) {
    section_.setCameraNames(c.names);
    const QString label = find(QStringLiteral("foreground-space-alert-0"))->accessibleName();
    // The full stop after the label is part of the check: without it "Camera 1" would also match
    // "Camera 10".
    EXPECT_TRUE(label.startsWith(QStringLiteral("Motion detected. Camera ") + c.label + QStringLiteral(". ")))
        << label.toStdString();
    EXPECT_FALSE(label.contains(port_.camera));
  }
}

TEST_F(ForegroundMotionAlertSectionTest, UnreadPillShowsTheCountUpTo99) {
  struct Case {
    int alerts;
    QString shown;
    QString label;
  };
  // The row marked 7 polls 99 alerts. Added to the 1 from the first row they make 100, the first
  // count that the pill shortens to "99+", while its accessible name still gives the exact number.
  const Case cases[] = {{1, QStringLiteral("1"), QStringLiteral("1 unread Space alert")},
                        {7, QStringLiteral("99+"), QStringLiteral("100 unread Space alerts")}};
  int total = 0;
  for (const Case &c : cases) {
    port_.pending = c.alerts == 7 ? 99 : c.alerts;
    total += port_.pending;
    // True only in the first round, when total is 1 and pending is 1, so the controller is
    // connected once. In the second round total is 100 against 99 pending, and a plain poll adds
    // to the list already there.
    if (total == port_.pending) {
      connectAndPoll();
    } else {
      waitForTask(controller_.pollNow());
    }
    auto *pill = find<QLabel>(QStringLiteral("space-alerts-unread-count"));
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->text(), c.shown);
    EXPECT_EQ(pill->accessibleName(), c.label);
  }
}

TEST_F(ForegroundMotionAlertSectionTest, LostAccessWarnsPausesAndKeepsRefreshEnabled) {
  port_.refuse = true;
  connectAndPoll();
  ASSERT_NE(find(QStringLiteral("foreground-space-alerts-error")), nullptr);
  EXPECT_EQ(find<QLabel>(QStringLiteral("foreground-space-alerts-error-text"))->text(),
            QStringLiteral("Space alert access is no longer available."));
  EXPECT_EQ(find(QStringLiteral("foreground-space-alerts-error-icon"))->property("iconName"), "warning");
  EXPECT_NE(find(QStringLiteral("space-alerts-polling-paused")), nullptr);
  // The warning does not replace the status card: with no alerts loaded, the empty-list title is
  // shown along with it.
  EXPECT_EQ(find<QLabel>(QStringLiteral("space-alerts-status-title"))->text(), QStringLiteral("No Space alerts"));
  auto *refresh = find<QPushButton>(QStringLiteral("refresh-foreground-space-alerts"));
  EXPECT_TRUE(refresh->isEnabled());
  // The port still refuses, so the click must leave the access message as it was.
  refresh->click();
  EXPECT_EQ(controller_.state().errorMessage, QString::fromLatin1(kForegroundAlertAccessLost));
}

TEST_F(ForegroundMotionAlertSectionTest, TheBusyCardAndTheWarningAreAnnouncedOnceEach) {
  // Created before the poll, because announcements made earlier would not be recorded.
  testing::AnnouncementRecorder heard;
  if (!heard.listening()) GTEST_SKIP() << "Qt dispatches accessibility events only to a listening bridge";
  port_.refuse = true;
  connectAndPoll();
  const QString busy = QStringLiteral("Checking Space alerts. Reading the authorized metadata feed for this Space.");
  const QString warning = QStringLiteral("Space alerts warning. Space alert access is no longer available.");
  // Counts whole announcements equal to the text, so a second one, or one with different wording,
  // fails the check.
  EXPECT_EQ(heard.alerts.count(busy), 1) << heard.alerts.join(u'|').toStdString();
  EXPECT_EQ(heard.alerts.count(warning), 1) << heard.alerts.join(u'|').toStdString();
  // The same warning on the next poll is already known to the listener.
  waitForTask(controller_.pollNow());
  EXPECT_EQ(heard.alerts.count(warning), 1);
  EXPECT_EQ(find(QStringLiteral("foreground-space-alerts-error"))->accessibleName(), warning);
  // A status card that is not busy is read where it stands, not announced.
  EXPECT_FALSE(
      heard.alerts.contains(QStringLiteral("No Space alerts. Foreground alerts from opted-in enrolled "
                                           "cameras will appear here.")));
}

TEST_F(ForegroundMotionAlertSectionTest, CardsReadAsTheirLabelAloneAndShowTheMotionAndNoteIcons) {
  // Checked before connecting: the lock belongs to the status card shown while there is no
  // account.
  EXPECT_EQ(find(QStringLiteral("space-alerts-status-icon"))->property("iconName"), "lock");
  port_.pending = 2;
  connectAndPoll();
  QWidget *card = find(QStringLiteral("foreground-space-alert-0"));
  ASSERT_NE(card, nullptr);
  QAccessibleInterface *node = QAccessible::queryAccessibleInterface(card);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->text(QAccessible::Name).startsWith(QStringLiteral("Motion detected. Camera Porch. Occurred ")));
  EXPECT_TRUE(node->text(QAccessible::Name).endsWith(QStringLiteral("Metadata only. No remote media or playback.")));
  // A child node here would let a screen reader step into the card and repeat parts of the label
  // it has just read.
  EXPECT_EQ(node->childCount(), 0) << "the texts inside are not read on their own";
  EXPECT_EQ(card->findChild<QWidget *>(QStringLiteral("alert-motion-icon"))->property("iconName"), "directions_run");
  EXPECT_EQ(card->findChild<QWidget *>(QStringLiteral("alert-media-note-icon"))->property("iconName"), "info");
  EXPECT_EQ(find(QStringLiteral("refresh-foreground-space-alerts"))->property("iconName"), "refresh");
}

TEST_F(ForegroundMotionAlertSectionTest, TheGridAndHeadingFollowTheWidthAndTheTextScale) {
  port_.pending = 3;
  connectAndPoll();
  // Qt holds back the resize event of a hidden widget until it is shown, so the width cases need a
  // visible section.
  section_.show();
  // Gives 0 when neither grid is there, which matches no case and so keeps the wait going.
  const auto columns = [this] {
    return find(QStringLiteral("space-alerts-grid-2-columns"))   ? 2
           : find(QStringLiteral("space-alerts-grid-1-columns")) ? 1
                                                                 : 0;
  };
  const auto headingRow = [this] {
    auto *heading = find<BreakpointRow>(QStringLiteral("space-alerts-heading"));
    return heading && heading->isRow();
  };
  // Waits for the layout the section settles on.
  const auto settles = [&](int expectedColumns, bool expectedRow) {
    return testing::processUntil([&] { return columns() == expectedColumns && headingRow() == expectedRow; });
  };
  struct Case {
    int width;
    int columns;
    bool row;
  };
  // The widths sit on both sides of each limit: 760 is the narrowest with two columns, 520 the
  // narrowest with the heading in a row. The return to 900 shows that the layout also widens
  // again.
  for (const Case &c : {Case{900, 2, true}, Case{760, 2, true}, Case{759, 1, true}, Case{520, 1, true},
                        Case{519, 1, false}, Case{900, 2, true}}) {
    section_.resize(c.width, 700);
    EXPECT_TRUE(settles(c.columns, c.row)) << c.width << ": " << columns() << " columns, row " << headingRow();
  }
  {
    // Larger text: one column and the control under the texts, whatever the width.
    testing::ScaledText larger(1.4);
    // The width is still 900, which gives two columns and a row at normal text size, so the change
    // comes from the scale alone.
    EXPECT_TRUE(settles(1, false)) << columns() << " columns, row " << headingRow();
  }
  // The scale ended with the block above, and the section has to return to the wide layout without
  // a resize.
  EXPECT_TRUE(settles(2, true)) << columns() << " columns, row " << headingRow();
}

TEST(ForegroundMotionAlertTimes, FormatsUtcAndLocalWithTheOffset) {
  // The time zone belongs to the whole process, so the old value is kept and put back for the
  // tests that follow.
  const QByteArray saved = qgetenv("TZ");
  qputenv("TZ", "America/St_Johns");
  // Makes the C library read TZ again; changing the variable alone need not affect a zone it has
  // already loaded.
  tzset();
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(kSectionT, Qt::UTC);  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(formatAlertUtc(at), QStringLiteral("2023-11-14 22:13:20 UTC"));
  // St. John's is three and a half hours behind UTC in November: 22:13:20 less 3:30 is 18:43:20.
  // The half hour shows that the minutes of the offset are applied and printed.
  EXPECT_EQ(formatAlertLocal(at), QStringLiteral("2023-11-14 18:43:20 UTC-03:30"));
  // An unset variable reads as empty. It is removed again, since TZ set to an empty value is not
  // the same as no TZ.
  if (saved.isEmpty()) {
    qunsetenv("TZ");
  } else {
    qputenv("TZ", saved);
  }
  tzset();
}

}  // namespace
}  // namespace qf
