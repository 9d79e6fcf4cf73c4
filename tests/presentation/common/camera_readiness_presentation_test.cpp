/*
 * Checks how a camera's view is turned into the label, description, colour, icon and permission to
 * open that a person sees. The clock is passed in as an argument, so the tests never wait: they
 * start from one sample view and move the time past its lease. Two kinds of time meet here, UTC
 * milliseconds for when the camera was last ready and a separate `Micros` reading for how long ago
 * the view arrived.
 */
#include "presentation/common/camera_readiness_presentation.h"

#include "presentation/common/quillfence_theme.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

constexpr qint64 kSnapshotMs = 1'760'000'000'000;

// A camera with 3 of 4 slots free, observed at 10 s on the `Micros` clock. Only a ready one gets a
// lease and a last ready time, 5 s before the snapshot.
AccountSpaceCameraView camera(AccountSpaceCameraReadiness readiness) {
  AccountSpaceCameraView view;
  view.id = "cam";
  view.name = "Porch";
  view.readiness = readiness;
  view.viewerCapacity = 4;
  view.activeViewerCount = 1;
  view.availableViewerSlots = 3;
  view.cameraSnapshotAtUtcMs = kSnapshotMs;
  view.readyLeaseObservedAt = Micros(10s);
  if (readiness == AccountSpaceCameraReadiness::ready) {
    view.lastReadyAtUtcMs = kSnapshotMs - 5000;
    view.readyLeaseDuration = Micros(60s);
  }
  return view;
}

// With no slot free, the label speaks of capacity even though the camera is stale. Only the
// preemption flag differs between the first two cases, and it alone decides whether the camera may
// be opened.
TEST(CameraReadinessPresentationTest, SlotsDecideBeforeReadiness) {
  AccountSpaceCameraView full = camera(AccountSpaceCameraReadiness::stale);
  full.activeViewerCount = 4;
  full.availableViewerSlots = 0;
  full.priorityPreemptionAvailable = true;
  const auto priority = CameraReadinessPresentation::fromCamera(full, false, Micros(20s));
  EXPECT_EQ(priority.label, "Priority opening");
  EXPECT_EQ(priority.description,
            "At capacity. A higher-priority opening is available after confirmation. 0 of 4 viewer slots available");
  EXPECT_EQ(priority.color.rgb(), theme_colors::kWarning);
  EXPECT_EQ(priority.icon, CameraReadinessIcon::swap);
  EXPECT_TRUE(priority.allowsOpen);

  full.priorityPreemptionAvailable = false;
  const auto atCapacity = CameraReadinessPresentation::fromCamera(full, false, Micros(20s));
  EXPECT_EQ(atCapacity.label, "At capacity");
  EXPECT_EQ(atCapacity.description, "At capacity. 0 of 4 viewer slots available");
  EXPECT_FALSE(atCapacity.allowsOpen);

  // One slot is free here, so readiness decides again and the camera can't be opened. A capacity
  // of 1 also brings out the singular "slot".
  AccountSpaceCameraView single = camera(AccountSpaceCameraReadiness::unavailable);
  single.viewerCapacity = 1;
  single.availableViewerSlots = 1;
  single.activeViewerCount = 0;
  const auto unavailable = CameraReadinessPresentation::fromCamera(single, false, Micros(20s));
  EXPECT_EQ(unavailable.label, "Unavailable");
  EXPECT_EQ(unavailable.description, "Unavailable. 1 of 1 viewer slot available");
  EXPECT_EQ(unavailable.color.rgb(), theme_colors::kMutedText);
  EXPECT_FALSE(unavailable.allowsOpen);
}

TEST(CameraReadinessPresentationTest, ReadyOnlyWhileTheLeaseLasts) {
  const AccountSpaceCameraView view = camera(AccountSpaceCameraReadiness::ready);
  // The lease runs from 10 s for 60 s, so at 69 s one second is left.
  const auto ready = CameraReadinessPresentation::fromCamera(view, false, Micros(69s));
  EXPECT_EQ(ready.label, "Ready for viewers");
  EXPECT_EQ(ready.description, "Ready for viewers. 3 of 4 viewer slots available");
  EXPECT_EQ(ready.icon, CameraReadinessIcon::checkCircle);
  EXPECT_TRUE(ready.allowsOpen);

  const auto leaseOver = CameraReadinessPresentation::fromCamera(view, false, Micros(70s));
  EXPECT_EQ(leaseOver.label, "Check camera") << "a remaining lease of exactly 0 is over";
  // The age grows with the clock: 5 s at the snapshot plus the 60 s since the view was observed
  // make 65 s, shown as 1 minute.
  EXPECT_EQ(leaseOver.lastReadyLabel, QString("Last ready 1 min ago"));
  EXPECT_EQ(leaseOver.description, "Check camera. Last ready 1 minute ago. 3 of 4 viewer slots available");
  EXPECT_FALSE(leaseOver.allowsOpen);

  // At 11 s the lease still has 59 s to run, so the flag alone takes the ready label away.
  EXPECT_EQ(CameraReadinessPresentation::fromCamera(view, true, Micros(11s)).label, "Check camera");
  // A clock reading before the view arrived counts as no lease left.
  EXPECT_EQ(CameraReadinessPresentation::fromCamera(view, false, Micros(9s)).label, "Check camera");

  // This view has no last ready time, so the description must leave that sentence out rather than
  // show an empty one.
  AccountSpaceCameraView never = camera(AccountSpaceCameraReadiness::stale);
  const auto stale = CameraReadinessPresentation::fromCamera(never, false, Micros(20s));
  EXPECT_FALSE(stale.lastReadyLabel.has_value());
  EXPECT_EQ(stale.description, "Check camera. 3 of 4 viewer slots available");
}

// Walks both sides of each change of unit. Ages are rounded down, so 59 min 59 s still reads as 59
// minutes, and from 30 days on the text stops counting. The last row puts the last ready time 5 s
// after `now`, which reads as just now instead of a negative age.
TEST(CameraReadinessPresentationTest, LastReadyAgeBoundaries) {
  const qint64 now = kSnapshotMs;
  const struct {
    qint64 ageMs;
    const char *shortText;
    const char *longText;
  } cases[] = {
      {0, "Last ready just now", "Last ready less than one minute ago"},
      {59'999, "Last ready just now", "Last ready less than one minute ago"},
      {60'000, "Last ready 1 min ago", "Last ready 1 minute ago"},
      {59 * 60'000 + 59'000, "Last ready 59 min ago", "Last ready 59 minutes ago"},
      {60 * 60'000, "Last ready 1 hr ago", "Last ready 1 hour ago"},
      {23 * 3'600'000 + 3'599'000, "Last ready 23 hr ago", "Last ready 23 hours ago"},
      {24 * 3'600'000, "Last ready 1 d ago", "Last ready 1 day ago"},
      {29 * 86'400'000LL + 86'399'000, "Last ready 29 d ago", "Last ready 29 days ago"},
      {30 * 86'400'000LL, "Last ready 30+ d ago", "Last ready at least 30 days ago"},
      {-5000, "Last ready just now", "Last ready less than one minute ago"},
  };
  for (const auto &c : cases) {
    // `ageMs` is taken from `now` to get the time passed in, so a negative age gives a time in the
    // future.
    const auto age = boundedLastReadyAge(now - c.ageMs, now);
    ASSERT_TRUE(age.has_value());
    EXPECT_EQ(age->shortText, c.shortText) << c.ageMs;
    EXPECT_EQ(age->longText, c.longText) << c.ageMs;
  }
  // A camera with no last ready time has no age at all, which differs from an age of 0.
  EXPECT_FALSE(boundedLastReadyAge(std::nullopt, now).has_value());
}

}  // namespace
}  // namespace qf
