// What a Space camera left alone does when its network misbehaves: a claim the control plane leaves
// unanswered (no connection, a time-out, a 5xx, a rate limit) halts nothing and is sent again at the
// next check, the same saved request, until the server answers, and not before a rate limit's
// retry-after; a retry of a saved recovery shows that it acts, and keeps the recovery for its person's
// cancellation when the server answers that no viewer waits; and
// Camera Mode paused and resumed waits again by itself, its viewers told why they were ended.
#include "media/station/durable_camera_live_runtime.h"

#include "durable_camera_runtime_doubles.h"
#include "live/contract/live_signaling_port.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qf {
namespace {

using testing::ClaimSpec;
using testing::DurableRuntimeRig;
using testing::noViewerWaiting;
using testing::processUntil;
using testing::testIdentifier;
using Phase = DurableCameraLivePhase;
constexpr auto kOutageClaimInterval = DurableCameraLiveRuntime::kClaimInterval;

ControlPlaneApiException refused(const char *code, std::optional<int> status, bool retryable) {
  return ControlPlaneApiException(code, status, retryable, std::nullopt);
}

// The timers of the claim interval (the next claim's and the next heartbeat's).
int intervalTimers(const DurableRuntimeRig &rig) {
  int count = 0;
  for (const auto &timer : rig.timers.live()) count += timer->duration == kOutageClaimInterval ? 1 : 0;
  return count;
}

// The claims so far number `claims` and their outcome shows (the fake service answers at once, and the
// next claim is timed in the same step that shows it).
bool claimedAndShown(DurableRuntimeRig &rig, int claims, const std::optional<QString> &message) {
  return processUntil([&] {
    const DurableCameraLiveState &state = rig.runtime->state();
    return rig.claimCalls == claims && state.phase == Phase::waitingForViewer && state.message == message;
  });
}

TEST(DurableCameraLiveOutage, AnUnansweredClaimHaltsNothingAndTheNextCheckServesTheWaitingViewer) {
  const QString unreachable = QStringLiteral("The control-plane service could not be reached.");
  const QString unavailable = QStringLiteral("The control-plane service is temporarily unavailable.");
  const struct {
    const char *name;
    ControlPlaneApiException failure;
    QString shown;
  } cases[] = {
      {"no connection", ControlPlaneApiException::networkError(), unreachable},
      {"no answer in time", ControlPlaneApiException::requestTimeout(),
       QStringLiteral("The control-plane service did not respond in time.")},
      {"answer cut off", ControlPlaneApiException::responseError(),
       QStringLiteral("The control-plane response could not be read.")},
      {"service unavailable", refused("service_unavailable", 503, true), unavailable},
      // A 5xx whose body names nothing known is still the service being unavailable.
      {"server error", refused("server_error", 500, true), unavailable},
      {"rate limited", refused("rate_limited", 429, true),
       QStringLiteral("Too many control-plane requests. Try again later.")},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    DurableRuntimeRig rig;
    // Four minutes without the server, then a viewer waiting once it answers.
    for (int check = 0; check < 10; ++check) rig.replies.push_back(row.failure);
    rig.replies.push_back(ClaimSpec{testIdentifier(41)});
    rig.presenceFailure = ControlPlaneApiException::networkError();
    rig.startWaiting();
    ASSERT_TRUE(claimedAndShown(rig, 1, row.shown)) << rig.runtime->state().printed();
    EXPECT_FALSE(rig.runtime->state().recoveryRetained);
    for (int check = 2; check <= 10; ++check) {
      rig.nextClaim();
      ASSERT_TRUE(claimedAndShown(rig, check, row.shown)) << check;
      EXPECT_FALSE(rig.runtime->state().recoveryRetained);
    }
    // The server answers: the next check claims the waiting viewer, with nothing for anybody to do.
    rig.presenceFailure.reset();
    rig.nextClaim();
    ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
    ASSERT_TRUE(rig.connect(rig.peers[0]));
    ASSERT_TRUE(rig.phaseIs(Phase::live));
    EXPECT_EQ(rig.runtime->state().message, std::nullopt);
    EXPECT_FALSE(rig.runtime->state().recoveryRetained);
    EXPECT_EQ(rig.claimCalls, 11) << "one claim per check, never a second beside it";
    EXPECT_TRUE(processUntil([&] { return rig.runtime->state().presencePhase == DurableCameraPresencePhase::ready; }))
        << "presence beat on through the outage";
  }
}

// A claim refused for a reason no retry can mend (here a malformed request) still halts: the saved
// recovery waits for its person.
TEST(DurableCameraLiveOutage, ARefusalTheServerAnsweredStillHaltsWithTheRecoveryKept) {
  DurableRuntimeRig rig;
  rig.replies = {refused("invalid_request", 400, false)};
  rig.startWaiting();
  ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired));
  EXPECT_EQ(rig.runtime->state().message,
            QStringLiteral("Space viewer waiting could not continue. The saved camera recovery was preserved."));
  EXPECT_TRUE(rig.runtime->state().recoveryRetained);
  EXPECT_EQ(intervalTimers(rig), 0) << "no claim and no heartbeat is timed";
}

// "Retry safely" shows at once that it waits for the next check or claims, and goes on by itself while
// the server does not answer. An answer that no viewer waits proves nothing about the session the
// saved connection may have claimed (a server may count a claim consumed once answered): the recovery
// stays for its person, and only its cancellation at the server ends it and lets waiting go on.
TEST(DurableCameraLiveOutage, RetrySafelyActsAtOnceAndANoViewerAnswerKeepsTheRecoveryUntilItIsCancelled) {
  DurableRuntimeRig rig;
  rig.replies = {refused("access_denied", 403, false), ControlPlaneApiException::networkError(), noViewerWaiting()};
  rig.startWaiting();
  ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired));

  // Pressed 5 s after the refused claim: the next check is 20 s away, and the screen says so.
  rig.clock.advance(std::chrono::seconds(5));
  waitForTask(rig.runtime->retry());
  EXPECT_EQ(rig.runtime->state().phase, Phase::waitingForViewer);
  EXPECT_TRUE(rig.runtime->state().recoveryRetained);
  std::vector<std::chrono::milliseconds> timed;
  for (const auto &timer : rig.timers.live()) timed.push_back(timer->duration);
  EXPECT_NE(std::find(timed.begin(), timed.end(), std::chrono::seconds(20)), timed.end());

  // Unanswered during the retry: still retrying, the recovery kept.
  rig.clock.advance(std::chrono::seconds(20));
  rig.timers.fire(std::chrono::seconds(20));
  ASSERT_TRUE(claimedAndShown(rig, 2, QStringLiteral("The control-plane service could not be reached.")));
  EXPECT_TRUE(rig.runtime->state().recoveryRetained);

  // Answered: no viewer waits. Claims halt again with the recovery kept; nothing more is claimed.
  rig.nextClaim();
  ASSERT_TRUE(processUntil([&] {
    return rig.claimCalls == 3 && rig.runtime->state().phase == Phase::recoveryRequired;
  })) << rig.runtime->state().printed();
  EXPECT_EQ(rig.runtime->state().message,
            QStringLiteral("Space viewer waiting could not continue. The saved camera recovery was preserved."));
  EXPECT_TRUE(rig.runtime->state().recoveryRetained);
  EXPECT_EQ(intervalTimers(rig), 0) << "no claim and no heartbeat is timed";
  EXPECT_EQ(rig.abandonCalls, 0);

  // Its person cancels the saved recovery at the server; waiting for viewers starts again from there.
  waitForTask(rig.runtime->abandonRecovery());
  EXPECT_EQ(rig.abandonCalls, 1);
  EXPECT_FALSE(rig.runtime->state().recoveryRetained);
  ASSERT_TRUE(rig.phaseIs(Phase::ready)) << rig.runtime->state().printed();
  rig.replies = {ClaimSpec{testIdentifier(42)}};
  rig.clock.advance(kOutageClaimInterval);
  waitForTask(rig.runtime->startWaiting());
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
}

// A rate limit's retry-after holds the next claim and the next heartbeat back as long as the server
// asks (at most ten minutes), once; after that each goes on every 25 s.
TEST(DurableCameraLiveOutage, ARateLimitsRetryAfterHoldsTheNextClaimAndHeartbeatBack) {
  const struct {
    const char *name;
    std::chrono::seconds retryAfter;
    std::chrono::milliseconds waited;
  } cases[] = {
      {"longer than a check", std::chrono::seconds(40), std::chrono::seconds(40)},
      {"past the longest wait", std::chrono::seconds(900), std::chrono::minutes(10)},
      {"shorter than a check", std::chrono::seconds(10), kOutageClaimInterval},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    DurableRuntimeRig rig;
    const ControlPlaneApiException limited("rate_limited", 429, true, row.retryAfter);
    rig.replies = {limited};
    rig.presenceFailure = limited;
    rig.startWaiting();
    ASSERT_TRUE(claimedAndShown(rig, 1, QStringLiteral("Too many control-plane requests. Try again later.")));
    ASSERT_TRUE(processUntil([&] { return rig.presence.size() == 1 && rig.timers.live().size() == 2; }));
    // Both the next claim and the next heartbeat wait for the retry-after, counted from the answers.
    for (const auto &timer : rig.timers.live()) EXPECT_EQ(timer->duration, row.waited);
    rig.presenceFailure.reset();
    rig.clock.advance(row.waited);
    EXPECT_EQ(rig.timers.fire(row.waited), 2);
    ASSERT_TRUE(processUntil([&] { return rig.claimCalls == 2 && rig.presence.size() == 2; }));
    ASSERT_TRUE(rig.phaseIs(Phase::waitingForViewer));
    // Answered: the checks go on at their own interval.
    ASSERT_TRUE(processUntil([&] { return rig.timers.live().size() == 2; }));
    for (const auto &timer : rig.timers.live()) EXPECT_EQ(timer->duration, kOutageClaimInterval);
  }
}

// The person closes the privacy shutter and opens it again (or the application is hidden and shown):
// the viewers were ended with the reason of the pause, and the camera waits again as before. A camera
// its person had stopped waiting stays ready.
TEST(DurableCameraLiveOutage, CameraModeEligibleAgainWaitsAgainAsItDidBefore) {
  const struct {
    const char *name;
    QString reason;
    bool stoppedFirst;
  } cases[] = {
      {"privacy pause", QString::fromLatin1(kPrivacyPauseHangupReason), false},
      {"hidden", QString::fromLatin1(durable_camera_text::kCameraModeInactive), false},
      {"not waiting before", QString::fromLatin1(kPrivacyPauseHangupReason), true},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    DurableRuntimeRig rig;
    rig.replies = {ClaimSpec{testIdentifier(43)}};
    rig.startWaiting();
    ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
    ASSERT_TRUE(rig.connect(rig.peers[0]));
    if (row.stoppedFirst) rig.runtime->stopWaiting();
    rig.runtime->setCameraModeEligible(false, row.reason);
    waitForTask(rig.runtime->pendingPeerRelease());
    if (!row.stoppedFirst) EXPECT_EQ(rig.peers[0]->hangups, std::vector<QString>{row.reason});
    EXPECT_EQ(rig.runtime->state().phase, Phase::inactive);
    const int claims = rig.claimCalls;
    const std::size_t published = rig.presence.size();

    rig.clock.advance(kOutageClaimInterval);
    rig.runtime->setCameraModeEligible(true);
    if (row.stoppedFirst) {
      ASSERT_TRUE(rig.phaseIs(Phase::ready));
      processUntil([] { return false; }, std::chrono::milliseconds(50));
      EXPECT_EQ(rig.runtime->state().phase, Phase::ready);
      EXPECT_EQ(rig.claimCalls, claims);
      continue;
    }
    ASSERT_TRUE(processUntil([&] { return rig.claimCalls == claims + 1; }));
    ASSERT_TRUE(rig.phaseIs(Phase::waitingForViewer));
    EXPECT_TRUE(processUntil([&] { return rig.presence.size() == published + 1; }));
    EXPECT_EQ(rig.presence.back(), ControlPlaneCameraPresenceStatus::ready);
  }
}

// Shown, hidden and shown again while the enrollment check of the first return still runs: that check,
// answered first, belongs to a return already over, and the last return still waits again.
TEST(DurableCameraLiveOutage, AReturnOverlappedByAnotherStillWaitsAgain) {
  DurableRuntimeRig rig;
  rig.startWaiting();
  ASSERT_TRUE(rig.phaseIs(Phase::waitingForViewer));
  rig.runtime->setCameraModeEligible(false, QString::fromLatin1(kPrivacyPauseHangupReason));
  waitForTask(rig.runtime->pendingPeerRelease());
  const int claims = rig.claimCalls;
  SharedOperation<> first;
  SharedOperation<> last;
  rig.enrollmentGates = {first, last};
  rig.clock.advance(kOutageClaimInterval);
  rig.runtime->setCameraModeEligible(true);
  ASSERT_TRUE(processUntil([&] { return rig.enrollmentGates.size() == 1; }));
  rig.runtime->setCameraModeEligible(false);
  rig.runtime->setCameraModeEligible(true);
  ASSERT_TRUE(processUntil([&] { return rig.enrollmentGates.empty(); }));
  first.succeed();
  last.succeed();
  ASSERT_TRUE(processUntil([&] { return rig.claimCalls == claims + 1; })) << rig.runtime->state().printed();
  EXPECT_TRUE(rig.phaseIs(Phase::waitingForViewer));
}

}  // namespace
}  // namespace qf
