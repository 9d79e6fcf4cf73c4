/*
 * Steps a reveal gate through its stages with a fake cover and a fake frame scheduler. While the
 * gate is active, finishFrame() moves it on by one stage, so counting frames tells arming,
 * preparing and completing apart. Lifecycle states sent between the frames show when a pending
 * reveal is dropped.
 */
#include "presentation/security/native_privacy_cover_reveal_gate.h"

#include "support/fake_privacy_cover.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::FakeFrameScheduler;
using testing::FakePrivacyCover;

TEST(NativePrivacyCoverRevealGateTest, RevealsAfterTheFirstFrameAndAfterEachResume) {
  FakePrivacyCover cover;
  FakeFrameScheduler scheduler;
  auto *child = new QLabel("screen");
  NativePrivacyCoverRevealGate gate(child, &cover, &scheduler);
  EXPECT_EQ(gate.child(), child);
  scheduler.finishFrame();  // first frame: arm
  scheduler.finishFrame();  // prepare
  scheduler.finishFrame();  // fresh frame: complete
  EXPECT_EQ(cover.completedGenerations.size(), 1u);

  // Going inactive before the frame arrives sends no reveal.
  cover.covered = true;
  gate.handleLifecycleState(Qt::ApplicationActive);
  scheduler.finishFrame();
  EXPECT_EQ(cover.prepareCalls, 2);
  gate.handleLifecycleState(Qt::ApplicationInactive);
  // Leaving the active state withdraws the wait for the fresh frame, so the next finishFrame() has
  // nothing to complete.
  EXPECT_TRUE(scheduler.timings.empty());
  scheduler.finishFrame();
  EXPECT_EQ(cover.completedGenerations.size(), 1u);
  EXPECT_TRUE(cover.covered);

  // After a resume two frames are enough, prepare and complete, because arming belongs to the
  // first frame.
  gate.handleLifecycleState(Qt::ApplicationActive);
  scheduler.finishFrame();
  scheduler.finishFrame();
  EXPECT_EQ(cover.completedGenerations.size(), 2u);
  EXPECT_FALSE(cover.covered);
}

TEST(NativePrivacyCoverRevealGateTest, AKnownBackgroundStateAtTheFirstFrameDoesNotArm) {
  FakePrivacyCover cover;
  FakeFrameScheduler scheduler;
  NativePrivacyCoverRevealGate gate(new QLabel("screen"), &cover, &scheduler);
  gate.handleLifecycleState(Qt::ApplicationHidden);
  const qint64 generation = gate.generation();
  scheduler.finishFrame();
  // The frame still moves the generation on by one, yet no prepare follows.
  EXPECT_EQ(gate.generation(), generation + 1);
  scheduler.finishFrame();
  EXPECT_EQ(cover.prepareCalls, 0);
}

}  // namespace
}  // namespace qf
