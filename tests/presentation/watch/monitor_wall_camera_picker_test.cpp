// The Watch page's way onto the monitor wall, offscreen and driven by object names: the launch card
// shows only with two ready cameras, the picker starts with the first four ticked and keeps a fifth
// disabled until one is cleared, "Start wall" needs two, and the confirmed cameras reach the wall's
// action in page order unless a lease ran out while choosing.
#include "presentation/watch/monitor_wall_camera_picker.h"
#include "presentation/watch/watch_screen.h"

#include "support/test_helpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

// A camera that counts as ready from now until the lease runs out. The default of five minutes
// outlasts a test, while a lease of zero, given to camera z further down, is already over when it
// is checked.
WatchSpaceCamera readyCamera(const QString &id, Micros lease = 5min) {
  WatchSpaceCamera camera;
  camera.view.id = id;
  camera.view.name = QStringLiteral("Camera ") + id;
  camera.view.readiness = AccountSpaceCameraReadiness::ready;
  // These two numbers appear in the picker's row as "1 of 2 viewer slots available".
  camera.view.viewerCapacity = 2;
  camera.view.availableViewerSlots = 1;
  camera.view.readyLeaseDuration = lease;
  // The lease is counted from this moment on the monotonic clock, so a camera must be built
  // shortly before it is used.
  camera.view.readyLeaseObservedAt = quillfenceMonotonicNow();
  camera.view.permissions = {QStringLiteral("live_view")};
  camera.permissions = camera.view.permissions;
  return camera;
}

TEST(MultiCameraMonitorPickerTest, FourStartTickedAFifthWaitsAndTwoAreNeeded) {
  std::vector<WatchSpaceCamera> cameras;
  for (const char *id : {"a", "b", "c", "d", "e"}) cameras.push_back(readyCamera(QString::fromLatin1(id)));
  MonitorWallCameraPicker picker(cameras);
  // Finds a row by the camera's id and gives null if there is none, so the calls below rely on
  // every id having a row.
  auto row = [&](const char *id) {
    return picker.findChild<QCheckBox *>(QStringLiteral("monitor-wall-camera-choice-") + QLatin1String(id));
  };
  auto *count = picker.findChild<QLabel *>(QStringLiteral("monitor-wall-selection-count"));
  auto *start = picker.findChild<QPushButton *>(QStringLiteral("monitor-wall-picker-confirm"));
  EXPECT_EQ(count->text(), "4 of 4 selected");
  EXPECT_TRUE(row("d")->isChecked());
  EXPECT_FALSE(row("e")->isChecked());
  EXPECT_FALSE(row("e")->isEnabled());
  EXPECT_TRUE(row("a")->text().endsWith(QStringLiteral("1 of 2 viewer slots available • no Monitor wall audio")));
  // Clearing b leaves three ticked, which is below the limit of four, so e can be ticked.
  row("b")->setChecked(false);
  EXPECT_TRUE(row("e")->isEnabled());
  row("e")->setChecked(true);
  ASSERT_EQ(picker.chosen().size(), 4u);
  // The ticked cameras are now a, c, d and e, which puts e at index 3.
  EXPECT_EQ(picker.chosen()[3].view.id, "e") << "page order";
  // Taking a, c and d away from the four leaves only e: one camera, below the two that a wall
  // needs.
  for (const char *id : {"a", "c", "d"}) row(id)->setChecked(false);
  EXPECT_EQ(count->text(), "1 of 4 selected");
  EXPECT_TRUE(count->property("warning").toBool());
  EXPECT_FALSE(start->isEnabled());
}

TEST(MultiCameraMonitorPickerTest, TheLaunchCardOpensThePickerAndTheWallGetsTheConfirmedCameras) {
  std::vector<std::vector<AccountSpaceCameraView>> opened;
  WatchScreenInputs inputs;
  inputs.spaceCameras = {readyCamera(QStringLiteral("a"))};
  inputs.onOpenSpaceCamera = [](const WatchSpaceCamera &) {};
  // Each call adds one list, so the size of opened counts how often the wall was started and its
  // entries show with which cameras.
  inputs.onOpenMonitorWall = [&](const std::vector<AccountSpaceCameraView> &cameras) { opened.push_back(cameras); };
  WatchScreen screen(inputs);
  screen.resize(1024, 900);
  screen.show();
  QApplication::processEvents();
  EXPECT_EQ(screen.findChild<QWidget *>(QStringLiteral("monitor-wall-launch-card")), nullptr) << "one camera";

  inputs.spaceCameras.push_back(readyCamera(QStringLiteral("b")));
  inputs.spaceCameras.push_back(readyCamera(QStringLiteral("c")));
  // The same screen gets the longer list, so the card has to appear on an update and not just when
  // the screen is built.
  screen.setInputs(inputs);
  QApplication::processEvents();
  auto *choose = screen.findChild<QPushButton *>(QStringLiteral("open-monitor-wall-picker"));
  ASSERT_NE(choose, nullptr);
  choose->click();
  MonitorWallCameraPicker *picker = nullptr;
  // The picker is looked up again on each pass, because it may not exist or be visible right after
  // the click.
  ASSERT_TRUE(testing::processUntil([&] {
    picker = screen.findChild<MonitorWallCameraPicker *>(QStringLiteral("monitor-wall-camera-picker"));
    return picker && picker->isVisible();
  }));
  // All three cameras start ticked, as they are fewer than four. Clearing b leaves a and c, the
  // two the wall must receive.
  picker->findChild<QCheckBox *>(QStringLiteral("monitor-wall-camera-choice-b"))->setChecked(false);
  picker->findChild<QPushButton *>(QStringLiteral("monitor-wall-picker-confirm"))->click();
  ASSERT_TRUE(testing::processUntil([&] { return opened.size() == 1; }));
  ASSERT_EQ(opened[0].size(), 2u);
  EXPECT_EQ(opened[0][0].id, "a");
  EXPECT_EQ(opened[0][1].id, "c");

  // Too few ready cameras when asked: a message, no picker.
  screen.chooseMonitorCameras({readyCamera(QStringLiteral("a")), readyCamera(QStringLiteral("z"), Micros(0))});
  // Of the two cameras passed in, only a still has a running lease, which is one short of the two
  // needed.
  EXPECT_EQ(screen.transientMessage(), "At least two cameras must still be ready before Monitor wall can start.");
  // Still the one start from before: the refused request did not reach the wall's action.
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace qf
