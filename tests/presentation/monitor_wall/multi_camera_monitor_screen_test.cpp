// The monitor wall's screen on Qt's offscreen platform over real durable viewer sessions whose
// authorization is scripted, driven by object names: the header's status and safety text, the grid
// at two, three and four tiles and its compact form, what failed and pending tiles show, the leave
// question (keeping the saved recoveries is the default), a failed abandonment, the lifecycle ending
// and a low-light choice made too late. No tile offers sound, talk or camera control.
#include "presentation/monitor_wall/multi_camera_monitor_screen.h"

#include "core/async/wait_for_task.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/monitor_wall/monitor_wall_views.h"
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"
#include "scripted_monitor_sessions.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ScriptedGrant;
using testing::ScriptedWallLedger;
using P = DurableViewerSessionPhase;

// Drives the screen through scripted authorization. open gives each camera one grant, and the
// ledger, shared with the ports, counts what they were asked and tells them which abandonments
// fail. Tests that loop over cases call TearDown themselves and then open again.
class MultiCameraMonitorScreenTest : public ::testing::Test {
 protected:
  // Safe to run twice: a test that loops calls it directly, and the framework's own call
  // afterwards finds both pointers null. The screen goes first because it holds a plain pointer to
  // the wall.
  void TearDown() override {
    screen.reset();
    if (wall) {
      // Held requests are let go before the close is awaited, so the close is not left waiting for
      // an answer that nobody would give.
      ledger->hold.succeed();
      waitForTask(wall->close());
      wall->dispose();
      wall.reset();
    }
  }

  // One tile per grant, named "Camera <n>".
  void open(const std::vector<ScriptedGrant> &grants, QSize size = {1280, 800}, std::function<bool()> canAccess = {}) {
    // Names and ids count from 1, so grants[0] belongs to "cam-1", shown as "Camera 1". The grants
    // are stored before the wall is built because the session factory looks them up by camera id.
    std::vector<AccountSpaceCameraView> cameras;
    for (std::size_t index = 0; index < grants.size(); ++index) {
      const QString id = QStringLiteral("cam-%1").arg(index + 1);
      cameras.push_back(testing::wallCamera(id, QStringLiteral("Camera %1").arg(index + 1)));
      grantOf[id] = grants[index];
    }
    wall = std::make_unique<MultiCameraMonitorController>(
        cameras,
        [this](const QString &spaceId, const QString &cameraId) {
          // The ledger is read when the wall asks for a session, so a test that wants a fresh
          // ledger, or failures set in it, must arrange that before it calls open.
          return std::make_unique<DurableViewerSessionController>(
              testing::monitorSessionOptions(spaceId, cameraId),
              std::make_unique<testing::ScriptedGrantPort>(grantOf[cameraId], ledger));
        },
        QStringLiteral("space-1"));
    screen = std::make_unique<MultiCameraMonitorScreen>(wall.get(), defaultMonitorWallVideoBuilder, canAccess);
    // A request to leave the screen is only counted; nothing navigates. Tests compare the count to
    // tell leaving from staying.
    QObject::connect(screen.get(), &MultiCameraMonitorScreen::popRequested, [this] { ++pops; });
    // Sized before it is shown, so the first layout is already made for the requested width.
    // Processing events then lets that layout take effect before a test measures it.
    screen->resize(size);
    screen->show();
    QApplication::processEvents();
  }

  // Counts failed tiles only. A held grant stays in authorization and is never counted, so the
  // argument has to be the number of grants that are not held: two for one unreachable, one not
  // ready and one held.
  bool settledTiles(int count) {
    return testing::processUntil([&] {
      int settled = 0;
      for (const auto *entry : wall->entries()) {
        if (entry->sessionState().phase == P::failed) ++settled;
      }
      return settled == count;
    });
  }

  // Gives null when no child has both this name and this type. Tests use that to check that a
  // widget exists, or that the header has switched to its other form.
  template <typename T>
  T *named(const QString &name) const {
    return screen->findChild<T *>(name);
  }
  QString pillText() const { return named<StatusPill>(QStringLiteral("monitor-wall-status"))->label(); }
  QColor pillColor() const { return named<StatusPill>(QStringLiteral("monitor-wall-status"))->color(); }
  QString tileStatus(const char *id) const {
    return named<StatusPill>(QStringLiteral("monitor-wall-tile-status-") + QLatin1String(id))->label();
  }
  // The icon font's name of the icon a widget shows.
  QString iconOf(const QString &name) const {
    const QWidget *widget = named<QWidget>(name);
    // The placeholder makes an absent widget fail as a readable text mismatch instead of a null
    // access.
    return widget ? widget->property("iconName").toString() : QStringLiteral("<missing>");
  }
  QString safety() const { return named<QLabel>(QStringLiteral("monitor-wall-safety-copy"))->text(); }
  bool shows(const QString &text) const { return testing::visibleTexts(screen.get()).contains(text); }
  // Waits for a visible dialog with this name and gives null if none appears in time. A dialog
  // that was answered earlier may still be a child of the screen under the same name, which is why
  // hidden ones are passed over and the result is reset on each poll.
  QDialog *dialog(const QString &key) const {
    QDialog *found = nullptr;
    testing::processUntil([&] {
      found = nullptr;
      for (QDialog *candidate : screen->findChildren<QDialog *>(key)) {
        if (candidate->isVisible()) found = candidate;
      }
      return found != nullptr;
    });
    return found;
  }

  // Shared with each port made by open, so replacing it for the next round does not disturb ports
  // that still hold the earlier one.
  std::shared_ptr<ScriptedWallLedger> ledger = std::make_shared<ScriptedWallLedger>();
  std::map<QString, ScriptedGrant> grantOf;
  std::unique_ptr<MultiCameraMonitorController> wall;
  std::unique_ptr<MultiCameraMonitorScreen> screen;
  int pops = 0;
};

// The values are in Qt's order of alpha, red, green, blue. The leading FF makes them opaque, which
// matters because the comparison includes alpha.
const QColor kAmber = QColor::fromRgba(0xFFF4B860);
const QColor kBlue = QColor::fromRgba(0xFF78A6FF);

TEST_F(MultiCameraMonitorScreenTest, TheGridLaysOutTwoThreeOrFourTilesAndCompactsBelowSevenHundred) {
  for (int count : {2, 3, 4}) {
    SCOPED_TRACE(count);
    // Each round needs its own ledger: TearDown has already let the previous one's held requests
    // go, and these tiles have to stay in authorization.
    ledger = std::make_shared<ScriptedWallLedger>();
    open(std::vector<ScriptedGrant>(count, ScriptedGrant::held));
    auto *grid = screen->grid();
    ASSERT_EQ(static_cast<int>(grid->tiles().size()), count);
    EXPECT_NE(named<QWidget>(QStringLiteral("monitor-wall-wide-header")), nullptr);
    // Two columns for three tiles as well, which leaves the third on a row of its own.
    EXPECT_EQ(grid->columns(), 2);
    const QRect first = grid->tiles()[0]->geometry();
    const QRect second = grid->tiles()[1]->geometry();
    EXPECT_EQ(first.top(), second.top());
    // QRect's right() is the last pixel inside the rectangle, hence the extra 1. A first tile
    // starting at 20 and 612 wide has right() at 631, and a second one starting at 648 gives 648 -
    // 631 - 1 = 16.
    EXPECT_NEAR(second.left() - first.right() - 1, 16, 1);
    EXPECT_EQ(first.left(), 20);
    EXPECT_NEAR(static_cast<double>(first.width()) / first.height(), 1.62, 0.02);
    // The vertical gap is measured the same way from bottom(), and only exists once there is a
    // third tile to start a second row.
    if (count > 2) EXPECT_NEAR(grid->tiles()[2]->geometry().top() - first.bottom() - 1, 16, 1);
    for (int index = 0; index < count; ++index) {
      const QString id = QStringLiteral("cam-%1").arg(index + 1);
      EXPECT_NE(named<SurfaceCard>(QStringLiteral("monitor-wall-tile-") + id), nullptr);
      EXPECT_EQ(named<QLabel>(QStringLiteral("monitor-wall-tile-name-") + id)->text(),
                QStringLiteral("Camera %1").arg(index + 1));
    }
    // Every tile is still authorizing: blue, nothing connected.
    EXPECT_EQ(pillText(), QStringLiteral("0 of %1 connected").arg(count));
    EXPECT_EQ(pillColor(), kBlue);
    EXPECT_EQ(tileStatus("cam-1"), "Authorizing");
    EXPECT_TRUE(shows(QStringLiteral("Creating one-use session")));

    // One pixel below the boundary gives the compact form, and going back to exactly 700 below
    // gives two columns again. Together they pin the boundary and show that the change works in
    // both directions on a live screen.
    screen->resize(699, 800);
    QApplication::processEvents();
    EXPECT_EQ(grid->columns(), 1);
    EXPECT_NE(named<QWidget>(QStringLiteral("monitor-wall-compact-header")), nullptr);
    EXPECT_EQ(pillText(), QStringLiteral("0/%1 linked").arg(count));
    // The button still exists in the compact form and is merely hidden. isVisibleTo asks about its
    // visibility relative to the screen, so the answer does not depend on the window itself being
    // visible.
    EXPECT_FALSE(named<QPushButton>(QStringLiteral("monitor-wall-end"))->isVisibleTo(screen.get()));
    EXPECT_EQ(grid->tiles()[0]->geometry().left(), 14);
    // In a single column the second tile sits below the first, so the gap is now vertical, and it
    // is 12 instead of the wide form's 16.
    EXPECT_NEAR(grid->tiles()[1]->geometry().top() - grid->tiles()[0]->geometry().bottom() - 1, 12, 1);
    screen->resize(700, 800);
    QApplication::processEvents();
    EXPECT_EQ(grid->columns(), 2);
    // Closes this round's wall before the next count opens another one in the same fixture
    // members.
    TearDown();
  }
}

TEST_F(MultiCameraMonitorScreenTest, FailedTilesShowTheirOwnStateAndOnlyAnUnresolvedOneOffersAbandoning) {
  open({ScriptedGrant::unreachable, ScriptedGrant::cameraNotReady, ScriptedGrant::held});
  // Only the first two grants settle; the third is held and stays in authorization for the whole
  // test.
  ASSERT_TRUE(settledTiles(2));
  QApplication::processEvents();
  EXPECT_EQ(pillText(), "0 of 3 connected");
  // The failed tiles decide the color although cam-3 is still authorizing. With every tile
  // authorizing, as in the grid test, the same pill is blue.
  EXPECT_EQ(pillColor(), kAmber);
  EXPECT_EQ(tileStatus("cam-1"), "Needs review");
  EXPECT_EQ(tileStatus("cam-2"), "Not ready");
  EXPECT_EQ(tileStatus("cam-3"), "Authorizing");
  EXPECT_TRUE(shows(QStringLiteral("Saved recovery needs review")));
  EXPECT_TRUE(shows(QStringLiteral("Camera is not ready")));
  // Each state's icon: warning for review, a camera off when not ready, a verified user while authorizing;
  // the header's grid, the muted speaker of a video-only tile and the delete of a saved recovery.
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-tile-status-cam-1")), "warning");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-tile-status-cam-2")), "videocam_off");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-tile-status-cam-3")), "verified_user");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-status")), "grid_view");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-audio-excluded-cam-1")), "volume_off");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-abandon-recovery-cam-1")), "delete");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-back")), "arrow_back");
  EXPECT_EQ(named<QLabel>(QStringLiteral("monitor-wall-tile-detail-cam-2"))->text(),
            "Refresh the Glimboard before trying this camera again.");
  // This pointer is used again after the failed and the successful abandonment, so the test also
  // relies on the tile updating its button in place and not building a new one.
  auto *abandon = named<QPushButton>(QStringLiteral("monitor-wall-abandon-recovery-cam-1"));
  ASSERT_NE(abandon, nullptr);
  EXPECT_TRUE(abandon->isVisibleTo(screen.get()));
  // The second tile has failed too, but it left no saved attempt. Its button exists and stays
  // hidden, so what matters is the unresolved recovery and not the failure.
  EXPECT_FALSE(named<QPushButton>(QStringLiteral("monitor-wall-abandon-recovery-cam-2"))->isVisibleTo(screen.get()));
  auto *tile = named<SurfaceCard>(QStringLiteral("monitor-wall-tile-cam-1"));
  // The spoken name joins the camera, its state and the audio exclusion. The hint about reviewing
  // is added only where there is a recovery to review, so cam-2's name below ends without it.
  EXPECT_EQ(tile->accessibleName(),
            "Camera 1. Saved recovery needs review. Audio excluded from Monitor wall negotiation.  Double tap to "
            "review this saved recovery.");
  EXPECT_EQ(named<SurfaceCard>(QStringLiteral("monitor-wall-tile-cam-2"))->accessibleName(),
            "Camera 2. Camera is not ready. Audio excluded from Monitor wall negotiation.");
  // Video only: no tile or header offers sound, talk, capture or camera control.
  for (QAbstractButton *button : screen->findChildren<QAbstractButton *>()) {
    const QString text = button->text() + button->accessibleName();
    for (const char *word : {"Talk", "talk", "Sound", "Unmute", "Snapshot", "Record", "Zoom", "Pan", "Torch"}) {
      EXPECT_FALSE(text.contains(QLatin1String(word))) << text.toStdString();
    }
  }
  EXPECT_NE(named<QWidget>(QStringLiteral("monitor-wall-audio-excluded-cam-1")), nullptr);

  // Abandoning one tile: asked first; a failure says so and keeps the attempt.
  ledger->abandonFails[QStringLiteral("cam-1")] = true;
  abandon->click();
  QDialog *ask = dialog(QStringLiteral("monitor-wall-abandon-dialog-cam-1"));
  ASSERT_NE(ask, nullptr);
  ask->findChild<QPushButton *>(QStringLiteral("monitor-wall-confirm-abandon-cam-1"))->click();
  // First the request is seen to have been made, then its failure is awaited as a message, since
  // the answer comes back later than the call.
  ASSERT_TRUE(testing::processUntil([&] { return ledger->abandons[QStringLiteral("cam-1")] == 1; }));
  ASSERT_TRUE(testing::processUntil([&] { return !screen->transientMessage().isEmpty(); }));
  EXPECT_EQ(screen->transientMessage(), "Saved recovery could not be removed.");
  // The one left is cam-1, still unresolved after the failure. cam-2 is not counted, although its
  // phase is failed as well.
  EXPECT_EQ(wall->unresolvedRecoveryEntries().size(), 1u);
  ledger->abandonFails[QStringLiteral("cam-1")] = false;
  abandon->click();
  // The second click asks again, so the dialog has to be looked up anew; the earlier pointer
  // belongs to the question already answered.
  ask = dialog(QStringLiteral("monitor-wall-abandon-dialog-cam-1"));
  ASSERT_NE(ask, nullptr);
  ask->findChild<QPushButton *>(QStringLiteral("monitor-wall-confirm-abandon-cam-1"))->click();
  ASSERT_TRUE(testing::processUntil([&] { return tileStatus("cam-1") == "Removed"; }));
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-tile-status-cam-1")), "delete_sweep");
  EXPECT_FALSE(abandon->isVisibleTo(screen.get()));
}

TEST_F(MultiCameraMonitorScreenTest, LeavingAsksAboutSavedRecoveriesAndEnterKeepsThem) {
  open({ScriptedGrant::unreachable, ScriptedGrant::cameraNotReady});
  ASSERT_TRUE(settledTiles(2));
  named<QPushButton>(QStringLiteral("monitor-wall-back"))->click();
  QDialog *ask = dialog(QStringLiteral("monitor-wall-leave-recovery-dialog"));
  ASSERT_NE(ask, nullptr);
  // The wall is closed before the question is asked. The answer therefore decides only about the
  // saved attempts and about leaving, never about keeping the video running.
  EXPECT_TRUE(wall->closed());
  const QString text = ask->findChild<QLabel *>(QStringLiteral("monitor-wall-leave-recovery-dialog-text"))->text();
  // Only Camera 1 is listed. Camera 2 failed without an ambiguous attempt, so the count is 1 and
  // the sentence takes its singular form.
  EXPECT_TRUE(text.startsWith(QStringLiteral("1 camera has an ambiguous saved one-use attempt:\n\n• Camera 1\n\n")))
      << text.toStdString();
  auto *keep = ask->findChild<QPushButton *>(QStringLiteral("monitor-wall-leave-and-keep-recovery"));
  auto *abandon = ask->findChild<QPushButton *>(QStringLiteral("monitor-wall-abandon-and-leave"));
  ASSERT_TRUE(keep && abandon);
  EXPECT_TRUE(keep->isDefault());
  EXPECT_FALSE(abandon->isDefault());
  // The key goes to the dialog and not to a button, so it takes effect through whichever button is
  // the default.
  QTest::keyClick(ask, Qt::Key_Return);
  ASSERT_TRUE(testing::processUntil([&] { return pops == 1; }));
  EXPECT_TRUE(screen->mayPop());
  // Checked with empty() because looking up a camera in the map by index would itself add an
  // entry.
  EXPECT_TRUE(ledger->abandons.empty()) << "the retry key stays for the Glimboard's recovery card";
  EXPECT_EQ(wall->entries()[0]->sessionState().phase, P::failed);
}

TEST_F(MultiCameraMonitorScreenTest, LeaveChoicesStayOrAbandonAndAFailedAbandonmentKeepsTheScreen) {
  // One way of answering the leave question. pops is the expected number of requests to leave, and
  // an empty message means that no transient message is looked for.
  struct Case {
    const char *button;
    bool secondFails;
    int pops;
    const char *message;
  };
  const std::vector<Case> cases{
      {"monitor-wall-keep-recovery", false, 0, ""},
      {"monitor-wall-abandon-and-leave", true, 0,
       "A saved recovery could not be removed. Keep this screen open and try its tile again."},
      {"monitor-wall-abandon-and-leave", false, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.secondFails ? " failing" : ""));
    ledger = std::make_shared<ScriptedWallLedger>();
    pops = 0;
    // Set on the new ledger before open, so the ports made there see it. Only cam-2 is affected;
    // cam-1 can be abandoned in each case.
    ledger->abandonFails[QStringLiteral("cam-2")] = c.secondFails;
    open({ScriptedGrant::unreachable, ScriptedGrant::unreachable, ScriptedGrant::cameraNotReady});
    ASSERT_TRUE(settledTiles(3));
    // The escape of the route is the same leave.
    EXPECT_FALSE(screen->mayLeave());
    // No button was pressed: asking mayLeave refused and opened the question by itself, so a
    // route's own back gesture gets the same choices.
    QDialog *ask = dialog(QStringLiteral("monitor-wall-leave-recovery-dialog"));
    ASSERT_NE(ask, nullptr);
    EXPECT_TRUE(ask->findChild<QLabel *>(QStringLiteral("monitor-wall-leave-recovery-dialog-text"))
                    ->text()
                    .startsWith(QStringLiteral("2 cameras have an ambiguous saved one-use attempt:\n\n• Camera 1\n• "
                                               "Camera 2\n\nKeeping recovery is the safe default.")));
    ask->findChild<QPushButton *>(QString::fromLatin1(c.button))->click();
    QApplication::processEvents();
    // Leaving and failing each have a result to wait for. Choosing to stay has neither, so that
    // case rests on the checks after the pause below.
    if (c.pops == 1) {
      ASSERT_TRUE(testing::processUntil([&] { return pops == 1; }));
      EXPECT_TRUE(wall->unresolvedRecoveryEntries().empty());
    } else if (*c.message) {
      ASSERT_TRUE(testing::processUntil([&] { return !screen->transientMessage().isEmpty(); }));
      EXPECT_EQ(screen->transientMessage(), QString::fromLatin1(c.message));
      // Each recovery was tried once. cam-1 succeeds and cam-2 fails, and that one failure is
      // enough to keep the screen open and to end its closing state, so the person can try the
      // tile again.
      EXPECT_EQ(ledger->abandons[QStringLiteral("cam-1")], 1);
      EXPECT_EQ(ledger->abandons[QStringLiteral("cam-2")], 1);
      EXPECT_FALSE(screen->isClosing());
    }
    // Keeps events running for a moment, so an unwanted request to leave that arrives late is
    // still counted before the check for 0.
    QTest::qWait(50);
    EXPECT_EQ(pops, c.pops);
    // Holds for all three answers, including staying, because the wall had already been closed
    // when the question appeared.
    EXPECT_EQ(pillText(), "Ended");
    EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-status")), "stop");
    TearDown();
  }
}

TEST_F(MultiCameraMonitorScreenTest, OpenedWhileHiddenTheWallEndsBeforeAnySessionStarts) {
  // The access check refuses from the very start, so the screen has to end the wall by itself; the
  // test makes no lifecycle call.
  open({ScriptedGrant::held, ScriptedGrant::held}, {1280, 800}, [] { return false; });
  ASSERT_TRUE(testing::processUntil([&] { return wall->closed(); }));
  QApplication::processEvents();
  // With no session created there is nothing to recover, which is why the safety text suggests a
  // fresh wall and does not mention saved attempts.
  EXPECT_TRUE(ledger->creates.empty());
  EXPECT_FALSE(wall->started());
  EXPECT_TRUE(screen->endedByLifecycle());
  EXPECT_EQ(pillText(), "Ended");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-status")), "stop");
  EXPECT_EQ(safety(), "The wall ended when Quillfence left the foreground. Start a fresh wall from the Glimboard.");
  EXPECT_EQ(tileStatus("cam-1"), "Ended");
  EXPECT_EQ(tileStatus("cam-2"), "Ended");
  EXPECT_TRUE(shows(QStringLiteral("Monitor wall ended")));
  EXPECT_FALSE(named<QPushButton>(QStringLiteral("monitor-wall-low-light"))->isEnabled());
}

// A screen reader offers the checkable low-light button only its toggle: it opens the chooser as a click
// does, and the button keeps showing the level in force rather than the toggle's state.
TEST_F(MultiCameraMonitorScreenTest, AScreenReadersToggleOnLowLightOpensTheChooserAsAClickDoes) {
  open({ScriptedGrant::held, ScriptedGrant::held});
  auto *button = named<QPushButton>(QStringLiteral("monitor-wall-low-light"));
  QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(accessible, nullptr);
  ASSERT_NE(accessible->actionInterface(), nullptr);
  ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
  // Goes through the accessibility interface, the path a screen reader takes, and not through
  // click().
  accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  QDialog *chooser = dialog(QStringLiteral("monitor-wall-low-light-dialog"));
  ASSERT_NE(chooser, nullptr) << "the toggle opened no chooser";
  // A plain toggle would have checked the button at once. It has to stay unchecked while the
  // chooser is open and become checked only when a level other than off is in force.
  EXPECT_FALSE(button->isChecked()) << "the button shows a lift nobody chose";
  chooser->findChild<QRadioButton *>(QStringLiteral("monitor-wall-low-light-gentle"))->click();
  ASSERT_TRUE(testing::processUntil([&] { return screen->lowLightLevel() == ViewerLowLightLevel::gentle; }));
  EXPECT_TRUE(button->isChecked());
}

TEST_F(MultiCameraMonitorScreenTest, LeavingTheForegroundEndsTheWallInPlaceAndALateLowLightChoiceIsDropped) {
  open({ScriptedGrant::held, ScriptedGrant::held});
  EXPECT_EQ(safety(),
            "Video-only view. Audio is excluded from media negotiation; use a single-camera view for talk, sound, "
            "capture, and controls.");
  // A lift chosen while the wall runs shows in the header: the outlined moon at off, the filled one lifted.
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-low-light")), "nightlight");
  named<QPushButton>(QStringLiteral("monitor-wall-low-light"))->click();
  QDialog *chooser = dialog(QStringLiteral("monitor-wall-low-light-dialog"));
  ASSERT_NE(chooser, nullptr);
  auto *gentle = chooser->findChild<QRadioButton *>(QStringLiteral("monitor-wall-low-light-gentle"));
  EXPECT_EQ(gentle->accessibleName(), "Gentle low-light display");
  EXPECT_TRUE(chooser->findChild<QRadioButton *>(QStringLiteral("monitor-wall-low-light-off"))->isChecked());
  gentle->click();
  ASSERT_TRUE(testing::processUntil([&] { return screen->lowLightLevel() == ViewerLowLightLevel::gentle; }));
  EXPECT_EQ(named<StatusPill>(QStringLiteral("monitor-wall-low-light-indicator"))->label(), "Lift Gentle");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-low-light-indicator")), "dark_mode");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-low-light")), "dark_mode");
  // The sentence is added to the normal safety text and does not replace it, hence the leading
  // space and the comparison of the end only.
  EXPECT_TRUE(safety().endsWith(QStringLiteral(" Low-light brightness lift is viewer-only.")));

  // The chooser is open when the application is hidden: the wall ends and the choice is dropped.
  named<QPushButton>(QStringLiteral("monitor-wall-low-light"))->click();
  // The earlier chooser may still exist after its answer; the helper returns the visible one,
  // which is the one left open across the change of state.
  chooser = dialog(QStringLiteral("monitor-wall-low-light-dialog"));
  ASSERT_NE(chooser, nullptr);
  screen->applyLifecycleState(Qt::ApplicationHidden);
  // The level falls back to off at once, while the held requests are still pending and the wall
  // has not finished closing.
  EXPECT_EQ(screen->lowLightLevel(), ViewerLowLightLevel::off);
  ledger->hold.succeed();
  // Both parts are needed: the wall reports that its sessions are over, and the screen that its
  // own closing work is done. Only then is the late choice made.
  ASSERT_TRUE(testing::processUntil([&] { return wall->closed() && !screen->isClosing(); }));
  // Strong differs from both the earlier gentle and the current off, so a choice that slipped
  // through would be visible in the level.
  chooser->findChild<QRadioButton *>(QStringLiteral("monitor-wall-low-light-strong"))->click();
  QApplication::processEvents();
  EXPECT_EQ(screen->lowLightLevel(), ViewerLowLightLevel::off);
  EXPECT_EQ(pops, 0) << "the screen stays on the ended wall";
  EXPECT_TRUE(screen->endedByLifecycle());
  // Both held requests failed while ending, leaving saved attempts for the person to settle here.
  EXPECT_EQ(safety(),
            "The wall ended outside the foreground. Resolve 2 saved attempts here, or leave and use the Glimboard "
            "recovery card.");
  EXPECT_EQ(pillText(), "Ended");
  EXPECT_EQ(iconOf(QStringLiteral("monitor-wall-status")), "stop");
  EXPECT_EQ(tileStatus("cam-1"), "Needs review");

  // Returning does not restart it.
  screen->applyLifecycleState(Qt::ApplicationActive);
  // Gives a restart time to happen before it is ruled out. The count of 1 is the request from the
  // original opening, so a second one would show that the wall had started again.
  QTest::qWait(50);
  EXPECT_EQ(ledger->creates[QStringLiteral("cam-1")], 1);
  EXPECT_TRUE(wall->closed());
}

}  // namespace
}  // namespace qf
