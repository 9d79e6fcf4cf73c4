/*
 * Checks the plain functions behind the watch page: its subtitle, grid metrics, card texts and the
 * rules for which cameras are ready, can be opened or wait for recovery. The tests build no widget
 * and pass the time in as a value, so a result depends on its arguments alone. Most walk a table
 * of inputs and expected results, often in neighbouring pairs that fix a boundary from both sides.
 * The last test makes its cameras by copying a ready one and changing one property, so a failing
 * row points at the rule that broke.
 */
#include "presentation/watch/watch_screen.h"

#include "presentation/common/quillfence_theme.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

// A Space camera seen at monotonic instant `observedAt` with `lease` of ready lease left.
WatchSpaceCamera spaceCamera(const QString &id, const QString &name, AccountSpaceCameraReadiness readiness,
                             Micros observedAt, Micros lease, int freeSlots = 1) {
  WatchSpaceCamera camera;
  camera.view.id = id;
  camera.view.name = name;
  camera.view.readiness = readiness;
  camera.view.viewerCapacity = 2;
  camera.view.availableViewerSlots = freeSlots;
  // Capacity is fixed at 2, so freeSlots must stay within 0 to 2 to keep both counts valid: 1
  // leaves one viewer active, 0 makes the camera full.
  camera.view.activeViewerCount = 2 - freeSlots;
  camera.view.readyLeaseDuration = lease;
  camera.view.readyLeaseObservedAt = observedAt;
  // live_view is granted by default because a camera without it is neither monitor ready nor
  // offered for opening.
  camera.permissions = {QStringLiteral("live_view"), QStringLiteral("talk")};
  camera.priorityCeiling = LiveViewerPriority::standard;
  return camera;
}

TEST(WatchPageRulesTest, SubtitleCountsBothKinds) {
  const struct {
    int spaces;
    int pairs;
    const char *text;
  } cases[] = {
      {0, 0, "Connect your private Space or pair a nearby camera to begin."},
      {1, 0, "1 authorized Space camera shown."},
      {3, 0, "3 authorized Space cameras shown."},
      {0, 1, "1 protected nearby camera link is ready."},
      {0, 2, "2 protected nearby camera links are ready."},
      {1, 1, "1 authorized Space camera and 1 nearby pair shown."},
      {2, 5, "2 authorized Space cameras and 5 nearby pairs shown."},
  };
  // Without a third argument no Space is connected, which is why two zero counts give the
  // invitation to connect one.
  for (const auto &c : cases) EXPECT_EQ(glimboardSubtitle(c.spaces, c.pairs), QString::fromUtf8(c.text));
}

// A connected Space is never asked to be connected: with nothing to show, its owner is told how to add
// a camera and anyone else who can share one; once something shows, the counts read as before.
TEST(WatchPageRulesTest, AConnectedSpaceWithoutCamerasSaysHowOneIsAdded) {
  const struct {
    int spaces;
    int pairs;
    bool owner;
    const char *text;
  } cases[] = {
      {0, 0, true,
       "Lake house has no cameras yet. Enroll one from the account panel or pair a nearby camera to begin."},
      {0, 0, false,
       "No camera of Lake house is shared with this account yet. Its owner can share one, or pair a nearby camera to "
       "begin."},
      {1, 0, true, "1 authorized Space camera shown."},
      {0, 2, false, "2 protected nearby camera links are ready."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(glimboardSubtitle(c.spaces, c.pairs, WatchConnectedSpace{QStringLiteral("Lake house"), c.owner}),
              QString::fromUtf8(c.text));
  }
}

TEST(WatchPageRulesTest, GridFollowsTheWidthBreakpoints) {
  // Each breakpoint belongs to the wider layout: 540 brings the add button, 660 the second column,
  // 760 ends the compact overview, 1024 widens the margin and 1180 brings the third column.
  const struct {
    double width;
    int columns;
    int margin;
    bool addButton;
    bool compact;
  } cases[] = {
      {539, 1, 20, false, true},  {540, 1, 20, true, true},   {659, 1, 20, true, true},   {660, 2, 20, true, true},
      {759, 2, 20, true, true},   {760, 2, 20, true, false},  {1023, 2, 20, true, false}, {1024, 2, 32, true, false},
      {1179, 2, 32, true, false}, {1180, 3, 32, true, false},
  };
  for (const auto &c : cases) {
    const WatchGridMetrics metrics = watchGridMetrics(c.width, 1.0);
    EXPECT_EQ(metrics.columns, c.columns) << c.width;
    EXPECT_EQ(metrics.horizontalMargin, c.margin) << c.width;
    EXPECT_EQ(metrics.headingHasAddButton, c.addButton) << c.width;
    EXPECT_EQ(metrics.compactOverview, c.compact) << c.width;
  }
  EXPECT_DOUBLE_EQ(watchGridMetrics(500, 1.0).aspectRatio, 1.38);
  EXPECT_DOUBLE_EQ(watchGridMetrics(800, 1.0).aspectRatio, 1.32);
  // Doubled text divides the ratio by 1.35, from 1.32 to about 0.98, so a card of the same width
  // grows taller to hold it.
  EXPECT_DOUBLE_EQ(watchGridMetrics(800, 2.0).aspectRatio, 1.32 / 1.35);
  EXPECT_DOUBLE_EQ(watchGridMetrics(800, 3.0).aspectRatio, 1.32 / 1.35);  // text scale clamped to 2
  // A text scale below 1 leaves the ratio as it is at 1.
  EXPECT_DOUBLE_EQ(watchGridMetrics(800, 0.5).aspectRatio, 1.32);
}

TEST(WatchPageRulesTest, CardTextsFromCameraAndCredential) {
  // Minutes round up, so 30 s reads as 1 and 61 s as 2.
  EXPECT_EQ(pairedCameraMinutesRemaining(30s), 1);
  EXPECT_EQ(pairedCameraMinutesRemaining(61s), 2);
  EXPECT_EQ(pairedCameraMinutesRemaining(2h), 120);
  // The count stops at 999, however long the link still lives.
  EXPECT_EQ(pairedCameraMinutesRemaining(1000min), 999);
  EXPECT_EQ(pairedCameraShortId(QStringLiteral("abcdefghijklmnopqrstuvwx")), QStringLiteral("abcdefghij"));
  EXPECT_EQ(pairedCameraShortId(QStringLiteral("short")), QStringLiteral("short"));
  EXPECT_EQ(spaceCameraPermissionText({}), QStringLiteral("No live permissions"));
  // The text has its own fixed order: camera_control is written first here but reads last.
  EXPECT_EQ(spaceCameraPermissionText({"camera_control", "live_view", "talk"}),
            QStringLiteral("Live view • Talk • Camera control"));
  EXPECT_EQ(spaceCameraPriorityText(LiveViewerPriority::background), QStringLiteral("Background priority"));
  // Passing true drops the word "priority" from the label.
  EXPECT_EQ(spaceCameraPriorityText(LiveViewerPriority::primary, true), QStringLiteral("Primary"));
}

TEST(WatchPageRulesTest, MonitorReadinessAndOpenOfEachCameraKind) {
  // A lease ends at its observation plus its duration. With now at 100 s, one seen at 90 s for 60
  // s runs until 150 s, while leaseOver ended at 30 + 60 = 90 s.
  const Micros now = 100s;
  auto ready = spaceCamera("ready", "Ready", AccountSpaceCameraReadiness::ready, 90s, 60s);
  auto own = ready;
  own.view.id = "own";
  own.view.isThisInstallation = true;
  auto pending = ready;
  // Only the id differs from ready, so its place in pendingIds is what blocks it.
  pending.view.id = "pending";
  auto noLive = ready;
  noLive.view.id = "nolive";
  noLive.permissions = {"talk"};
  auto leaseOver = spaceCamera("over", "Over", AccountSpaceCameraReadiness::ready, 30s, 60s);
  auto fullWithPriority = spaceCamera("full", "Full", AccountSpaceCameraReadiness::ready, 90s, 60s, 0);
  // With no free slot, preemption still lets the camera be opened but does not make it monitor
  // ready, so this is the one row where the two answers differ.
  fullWithPriority.view.priorityPreemptionAvailable = true;
  auto full = spaceCamera("fullnone", "Full", AccountSpaceCameraReadiness::ready, 90s, 60s, 0);
  // Its lease still runs until 150 s, so the stale readiness alone rules it out.
  auto stale = spaceCamera("stale", "Stale", AccountSpaceCameraReadiness::stale, 90s, 60s);
  const QSet<QString> pendingIds{"pending"};
  const struct {
    const WatchSpaceCamera *camera;
    bool monitorReady;
    bool openOffered;
  } cases[] = {
      {&ready, true, true},    {&own, false, false},       {&pending, false, false},
      {&noLive, false, false}, {&leaseOver, false, false}, {&fullWithPriority, false, true},
      {&full, false, false},   {&stale, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(isMonitorReady(*c.camera, pendingIds, now), c.monitorReady) << c.camera->view.id.toStdString();
    EXPECT_EQ(spaceCameraOpenOffered(*c.camera, pendingIds, now), c.openOffered) << c.camera->view.id.toStdString();
  }
  const std::vector<WatchSpaceCamera> all{ready, own, pending, fullWithPriority};
  auto ownPending = own;
  ownPending.view.id = "pending";  // this installation's own camera is never listed as pending
  const auto listed = pendingRecoveryCameras({ready, ownPending, pending}, pendingIds);
  // Stops the test before listed[0] is read from an empty list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].view.id, QStringLiteral("pending"));
  // Only ready counts: own and pending are excluded, and fullWithPriority can be opened but has no
  // free slot.
  ASSERT_EQ(monitorReadyCameras(all, pendingIds, now).size(), 1u);
}

}  // namespace
}  // namespace qf
