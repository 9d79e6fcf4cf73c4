// The halts that keep the camera's saved recovery: a launch whose sender does not hold the admitted
// profile halts new claims before its hand-off, and a cancellation of the saved recovery that the
// service does not confirm keeps the recovery for a safe retry and leaves the connected viewers alone.
// An enrollment that cannot be checked claims nothing, and presence failures only show on presence. A
// camera the server refuses itself (its owner removed it) halts nothing: it ends waiting, its viewers
// and any saved recovery, which can no longer be cancelled there.
#include "media/station/durable_camera_live_runtime.h"

#include "durable_camera_runtime_doubles.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

using testing::ClaimSpec;
using testing::DurableRuntimeRig;
using testing::testIdentifier;
using Phase = DurableCameraLivePhase;

TEST(DurableCameraLiveHalts, ALaunchWhoseSenderDoesNotHoldItsProfileHaltsBeforeTheHandoff) {
  DurableRuntimeRig rig;
  rig.replies = {ClaimSpec{testIdentifier(71)}};
  rig.makePeerOverride = [&rig](DurableCameraLivePeerRequest request) {
    DurableLivePeerBundle bundle = rig.makePeer(std::move(request));
    rig.peers.back()->reportsNoProfile = true;
    return bundle;
  };
  rig.startWaiting();
  ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired));
  EXPECT_EQ(
      rig.runtime->state().message,
      QStringLiteral("The claimed Space viewer session could not be authenticated. Its saved recovery was preserved."));
  EXPECT_TRUE(rig.runtime->state().recoveryRetained);
  EXPECT_EQ(rig.completedHandoffs, 0);
  EXPECT_EQ(rig.runtime->state().activeViewerCount, 0);
}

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

TEST(DurableCameraLiveHalts, AnUncheckedEnrollmentClaimsNothingAndPresenceFailuresNeverStopClaims) {
  using Presence = DurableCameraPresencePhase;
  const auto failed = ControlPlaneApiException("network_error", std::nullopt, true, std::nullopt);
  const auto busy = ControlPlaneApiException("camera_busy", 409, false, std::nullopt);
  const QString readiness =
      QStringLiteral("Camera readiness could not be confirmed. Space viewers may see this camera as stale.");
  const QString unavailability = QStringLiteral(
      "Camera unavailability could not be confirmed. Its last readiness heartbeat will expire automatically.");
  const struct {
    const char *name;
    bool enrollmentFails;
    std::optional<ControlPlaneApiException> readyFailure;
    std::optional<ControlPlaneApiException> unavailableFailure;
    Phase phase;
    std::optional<QString> message;
    Presence presence;
    std::optional<QString> presenceMessage;
  } cases[] = {
      {"enrollment unreadable",
       true,
       {},
       {},
       Phase::error,
       QStringLiteral("Durable camera enrollment could not be checked. Your secure records were preserved."),
       Presence::inactive,
       std::nullopt},
      {"readiness unconfirmed", false, failed, {}, Phase::waitingForViewer, std::nullopt, Presence::error, readiness},
      {"camera busy", false, busy, {}, Phase::waitingForViewer, std::nullopt, Presence::inactive, std::nullopt},
      {"unavailability unconfirmed", false, {}, failed, Phase::ready, std::nullopt, Presence::error, unavailability},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    DurableRuntimeRig rig;
    rig.enrollmentCheckFails = row.enrollmentFails;
    rig.presenceFailure = row.readyFailure;
    rig.startWaiting();
    if (row.unavailableFailure) {
      ASSERT_TRUE(processUntil([&] { return rig.runtime->state().presencePhase == Presence::ready; }));
      rig.presenceFailure = row.unavailableFailure;
      rig.runtime->stopWaiting();
    }
    EXPECT_TRUE(processUntil([&] {
      const DurableCameraLiveState &state = rig.runtime->state();
      return state.phase == row.phase && state.presencePhase == row.presence &&
             state.presenceMessage == row.presenceMessage;
    })) << rig.runtime->state().printed();
    EXPECT_EQ(rig.runtime->state().message, row.message);
    // Claiming goes on whatever presence says; only an unchecked enrollment keeps it from starting.
    EXPECT_EQ(rig.claimCalls, row.enrollmentFails ? 0 : 1);
  }
}

TEST(DurableCameraLiveHalts, ACameraTheServerRefusesEndsWaitingInsteadOfKeepingARecovery) {
  using Presence = DurableCameraPresencePhase;
  const QString removed = QStringLiteral(
      "This camera was removed from its Space, so it can no longer serve Space viewers. Remove its Space enrollment "
      "from this device to add it to a Space again.");
  const struct {
    const char *name;
    ControlPlaneApiException refusal;
    Phase phase;
  } cases[] = {
      {"key not authorized", ControlPlaneApiException("device_not_authorized", 403, false, std::nullopt),
       Phase::authorityEnded},
      {"camera unknown", ControlPlaneApiException("space_not_found", 404, false, std::nullopt), Phase::authorityEnded},
      // A refusal of the account's access is not the camera's own: the recovery is kept.
      {"access denied", ControlPlaneApiException("access_denied", 403, false, std::nullopt), Phase::recoveryRequired},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    DurableRuntimeRig rig;
    rig.replies = {row.refusal};
    rig.presenceFailure = row.refusal;
    rig.startWaiting();
    ASSERT_TRUE(rig.phaseIs(row.phase)) << rig.runtime->state().printed();
    const bool ended = row.phase == Phase::authorityEnded;
    EXPECT_EQ(rig.runtime->state().recoveryRetained, !ended);
    if (!ended) continue;
    EXPECT_EQ(rig.runtime->state().message, removed);
    EXPECT_TRUE(processUntil([&] { return rig.presence.size() == 2; }));
    EXPECT_EQ(rig.runtime->state().presencePhase, Presence::inactive);
    EXPECT_EQ(rig.runtime->state().presenceMessage, std::nullopt);
    // Nothing more is claimed or published until the enrollment is checked again.
    EXPECT_TRUE(rig.timers.live().empty());
    EXPECT_EQ(rig.claimCalls, 1);
    waitForTask(rig.runtime->retry());
    EXPECT_EQ(rig.runtime->state().phase, Phase::ready);
  }

  // A saved recovery whose cancellation the server refuses the same way: the viewers and the
  // recovery end with the camera's authority.
  DurableRuntimeRig rig;
  rig.replies = {ClaimSpec{testIdentifier(91)}, ClaimSpec{testIdentifier(91)}};
  rig.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
  ASSERT_TRUE(rig.connect(rig.peers[0]));
  rig.nextClaim();
  ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired));
  rig.abandonRefusal = ControlPlaneApiException("device_not_authorized", 403, false, std::nullopt);
  waitForTask(rig.runtime->abandonRecovery());
  EXPECT_EQ(rig.runtime->state().phase, Phase::authorityEnded);
  EXPECT_EQ(rig.runtime->state().message, removed);
  EXPECT_FALSE(rig.runtime->state().recoveryRetained);
  EXPECT_EQ(rig.runtime->state().activeViewerCount, 0);
}

}  // namespace
}  // namespace qf
