// A cancellation of the camera's saved recovery that the service does not confirm keeps the recovery
// for a safe retry and leaves the connected viewers alone.
#include "media/station/durable_camera_live_runtime.h"

#include "durable_camera_runtime_doubles.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ClaimSpec;
using testing::DurableRuntimeRig;
using testing::testIdentifier;
using Phase = DurableCameraLivePhase;

TEST(DurableCameraLiveHalts, AnUnconfirmedCancellationKeepsTheRecoveryForASafeRetry) {
  DurableRuntimeRig rig;
  // The second claim repeats the first one's session: new claims halt with the recovery kept.
  rig.replies = {ClaimSpec{testIdentifier(81)}, ClaimSpec{testIdentifier(81)}};
  rig.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
  ASSERT_TRUE(rig.connect(rig.peers[0]));
  rig.nextClaim();
  ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired));

  rig.abandonFails = true;
  waitForTask(rig.runtime->abandonRecovery());
  EXPECT_EQ(rig.abandonCalls, 1);
  EXPECT_EQ(rig.runtime->state().phase, Phase::recoveryRequired);
  EXPECT_EQ(rig.runtime->state().message,
            QStringLiteral(
                "Server cancellation could not be confirmed. The saved camera recovery was retained for safe retry."));
  EXPECT_TRUE(rig.runtime->state().recoveryRetained);
  EXPECT_EQ(rig.runtime->state().connectedViewerCount, 1);

  // Confirmed the next time, the recovery goes and the connected viewer stays.
  rig.abandonFails = false;
  waitForTask(rig.runtime->abandonRecovery());
  EXPECT_EQ(rig.abandonCalls, 2);
  EXPECT_FALSE(rig.runtime->state().recoveryRetained);
  EXPECT_EQ(rig.runtime->state().phase, Phase::live);
}

}  // namespace
}  // namespace qf
