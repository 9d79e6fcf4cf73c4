/*
 * Drives the durable camera runtime through a rig whose claims, peers, clock and timers are
 * scripted, and checks the phase, presence, profiles and hang-ups that result. A typical runtime
 * test queues claim replies, starts waiting, lets a claim become a peer, waits for the hand-off to
 * complete, connects the peer and then fires the next claim timer. Launches and profile changes
 * finish asynchronously, so tests wait with processUntil or videoOperationsSettled before they
 * read a result. The order matters: peers are indexed by arrival, and the gates and failures a
 * launch is to meet must be set before its claim starts.
 */
#include "media/station/durable_camera_live_runtime.h"

#include "durable_camera_runtime_doubles.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ClaimSpec;
using testing::DurableRuntimeRig;
using testing::noViewerWaiting;
using testing::testIdentifier;
using testing::processUntil;
using Phase = DurableCameraLivePhase;
// The claim poll and the heartbeat share this duration, so the number of timers that fire with it
// tells which of the two are armed: two for both, one when claiming is held off.
constexpr auto kInterval = DurableCameraLiveRuntime::kClaimInterval;

// The whole list is returned, so comparing it with a one-element vector proves both the reason and
// that no second hang-up was sent to the same peer.
std::vector<QString> hangupsOf(const testing::DurablePeerRecord &record) { return record.hangups; }

TEST(DurableCameraLivePolicy, InitialProfileAndPriorityStayWithinTheServerPolicy) {
  // A row with a failure text expects an exception and leaves expected empty; a row with a null
  // failure must fill expected, because the success branch dereferences it.
  struct Case {
    LiveViewerPriority priority;
    std::optional<LiveVideoProfile> initial;
    std::optional<LiveVideoPriority> requested;
    std::optional<LiveVideoProfile> expected;
    const char *failure;
  };
  // With no requested profile the priority picks the start: background gets saver, standard gets
  // balanced. An explicit full is accepted for primary but refused for standard, and a background
  // viewer cannot request primary priority. Refusals throw instead of being lowered to the nearest
  // permitted value.
  const Case cases[] = {
      {LiveViewerPriority::background, std::nullopt, std::nullopt, LiveVideoProfile::saver, nullptr},
      {LiveViewerPriority::standard, std::nullopt, std::nullopt, LiveVideoProfile::balanced, nullptr},
      {LiveViewerPriority::primary, std::nullopt, LiveVideoPriority::primary, LiveVideoProfile::balanced, nullptr},
      {LiveViewerPriority::primary, LiveVideoProfile::full, std::nullopt, LiveVideoProfile::full, nullptr},
      {LiveViewerPriority::standard, LiveVideoProfile::full, std::nullopt, std::nullopt,
       "The camera video profile exceeds server policy."},
      {LiveViewerPriority::background, std::nullopt, LiveVideoPriority::primary, std::nullopt,
       "The camera video priority mismatches server policy."},
  };
  for (const auto &c : cases) {
    const auto policy = ViewerLiveMediaPolicy::of(ViewerLiveSessionMode::focused, c.priority);
    if (c.failure) {
      // The exception type is part of the check as well as its text, so the refusal has to arrive
      // as a peer state error.
      EXPECT_EQ(testing::messageOf<LivePeerStateError>(
                    [&] { checkedDurableCameraVideoProfile(policy, c.initial, c.requested); }),
                c.failure);
    } else {
      EXPECT_EQ(checkedDurableCameraVideoProfile(policy, c.initial, c.requested), *c.expected);
    }
  }
}

// Follows one claim through its order of use: the hand-off is refused before authentication, the
// first peer opening succeeds, and a second opening is refused.
TEST(DurableCameraLivePolicy, ABundleRefusesAPortOtherThanItsControllersAndAClaimOpensOnce) {
  DurableRuntimeRig rig;
  // The rig is passed as a parameter, not captured: parameters live in the coroutine frame,
  // whereas captures live in the lambda object, which a suspended coroutine does not keep alive.
  auto claim = waitForTask([](DurableRuntimeRig *rig) -> QCoro::Task<ControlPlaneDurableCameraLiveClaim> {
    rig->replies.push_back(ClaimSpec{testIdentifier(10)});
    auto claiming = DurableRuntimeRig::claimNext(rig);
    auto claimed = co_await std::move(claiming);
    co_return claimed;
  }(&rig));
  // The printed form shows the two permissions but hides the session identifier and the
  // credential, so a claim that ends up in a log or a test failure does not reveal them.
  EXPECT_EQ(claim.printed(),
            "ControlPlaneDurableCameraLiveClaim(session: [REDACTED], viewerAudioAuthorized: false, "
            "cameraControlAuthorized: false, credential: [REDACTED])");
  // No peer has been opened yet, so there is no authenticated socket, and completing the hand-off
  // must fail instead of giving up the saved recovery too early.
  EXPECT_EQ(testing::messageOf<LivePeerStateError>([&] { waitForTask(claim.completeAuthenticatedHandoff()); }),
            "The durable camera socket has not authenticated.");
  auto bundle = claim.openPolicyPeer(LiveVideoProfile::balanced, {}, {}, {});
  EXPECT_EQ(bundle.signaling(), rig.peers.back()->port);
  // Asking for a different profile makes no difference: the first opening used up the ticket.
  EXPECT_EQ(testing::messageOf<LivePeerStateError>([&] { claim.openPolicyPeer(LiveVideoProfile::saver, {}, {}, {}); }),
            "A durable camera ticket cannot be reused.");
  testing::ScriptedLivePort other;
  // Taking the controller moves ownership out of the bundle. It is then paired with an unrelated
  // port to show that the constructor compares the port it is given with the controller's own.
  auto controller = bundle.takeController();
  EXPECT_EQ(
      testing::messageOf<std::invalid_argument>([&] { DurableLivePeerBundle wrong(std::move(controller), &other); }),
      "The durable peer controller and signaling port must be identical.");
}

// Stopping and restarting must not reset the spacing, otherwise toggling the waiting state would
// let claims and heartbeats go out faster than the interval.
TEST(DurableCameraLiveRuntime, ClaimsAndHeartbeatsAreSpacedOnTheMonotonicClock) {
  DurableRuntimeRig rig;
  rig.startWaiting();
  ASSERT_TRUE(rig.phaseIs(Phase::waitingForViewer));
  EXPECT_EQ(rig.claimCalls, 1);
  EXPECT_EQ(rig.presence, std::vector<ControlPlaneCameraPresenceStatus>{ControlPlaneCameraPresenceStatus::ready});
  EXPECT_EQ(rig.runtime->state().presencePhase, DurableCameraPresencePhase::ready);
  // Each next attempt is 25 s after the previous one began, on the monotonic clock.
  EXPECT_EQ(rig.timers.fire(kInterval), 2);  // one claim poll and one heartbeat
  ASSERT_TRUE(processUntil([&] { return rig.claimCalls == 2 && rig.presence.size() == 2; }));

  // Waiting again 10 s later: neither a claim nor a heartbeat fires early, whatever the wall clock says.
  rig.runtime->stopWaiting();
  // Ten of the 25 seconds since the last attempts pass while waiting is stopped, so after the
  // restart both timers must carry the remaining 25 - 10 = 15 seconds.
  rig.clock.advance(std::chrono::seconds(10));
  waitForTask(rig.runtime->startWaiting());
  EXPECT_EQ(rig.claimCalls, 2);
  std::vector<std::chrono::milliseconds> pending;
  for (const auto &timer : rig.timers.live()) pending.push_back(timer->duration);
  EXPECT_EQ(pending, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(15), std::chrono::seconds(15)}));
}

TEST(DurableCameraLiveRuntime, FourViewersShareTheBudgetByPriorityAndAFifthIsNeverClaimed) {
  DurableRuntimeRig rig;
  // The two flags after the priority grant talk and camera control, in that order. Only viewer 13
  // has them, so the authorizations in the runtime's state below can come only from that viewer.
  // The fifth reply stays queued until a place becomes free.
  rig.replies = {ClaimSpec{testIdentifier(11), LiveViewerPriority::standard},
                 ClaimSpec{testIdentifier(12), LiveViewerPriority::standard},
                 ClaimSpec{testIdentifier(13), LiveViewerPriority::primary, true, true},
                 ClaimSpec{testIdentifier(14), LiveViewerPriority::background},
                 ClaimSpec{testIdentifier(15), LiveViewerPriority::primary}};
  rig.startWaiting();
  // Each viewer is handed off, connected and settled before the next claim. After the fourth no
  // claim timer is fired, because the camera is then full.
  for (int viewer = 1; viewer <= 4; ++viewer) {
    ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == viewer; })) << viewer;
    ASSERT_TRUE(rig.connect(rig.peers.back())) << viewer;
    waitForTask(rig.runtime->videoOperationsSettled());
    if (viewer < 4) rig.nextClaim();
  }
  ASSERT_TRUE(rig.phaseIs(Phase::live));
  waitForTask(rig.runtime->videoOperationsSettled());
  const auto &state = rig.runtime->state();
  EXPECT_EQ(state.activeViewerCount, 4);
  EXPECT_EQ(state.connectedViewerCount, 4);
  EXPECT_TRUE(state.viewerAudioAuthorized);
  EXPECT_TRUE(state.cameraControlAuthorized);
  EXPECT_EQ(state.videoQualityPhase, DurableCameraVideoQualityPhase::adapting);
  // The primary viewer keeps balanced (2,550,000 bit/s in all); the others are lowered to saver.
  EXPECT_EQ(rig.runtime->appliedProfileOf(testIdentifier(13)), LiveVideoProfile::balanced);
  for (int id : {11, 12, 14})
    EXPECT_EQ(rig.runtime->appliedProfileOf(testIdentifier(id)), LiveVideoProfile::saver) << id;
  // The profile the runtime has recorded for a session must equal the one its sender holds, since
  // the shared budget is calculated from the recorded profiles.
  for (const auto &peer : rig.peers) EXPECT_EQ(peer->applied, rig.runtime->appliedProfileOf(peer->sessionId));

  // At capacity: no claim is polled, the heartbeat goes on.
  EXPECT_EQ(rig.claimCalls, 4);
  rig.clock.advance(kInterval);
  // Exactly one timer has the interval here, the heartbeat; a count of two would mean that a claim
  // poll was still armed at capacity.
  EXPECT_EQ(rig.timers.fire(kInterval), 1);
  ASSERT_TRUE(processUntil([&] { return rig.presence.size() >= 2; }));
  EXPECT_EQ(rig.claimCalls, 4);

  // A viewer leaves: claiming resumes once its teardown has finished, and its share goes to the rest.
  rig.peers[0]->port->deliver(LiveHangupMessage{QStringLiteral("viewer-left")}, LivePeerRole::viewer,
                              rig.peers[0]->sessionId);
  ASSERT_TRUE(processUntil([&] { return rig.runtime->state().activeViewerCount == 3; }));
  // The viewer count can drop before teardown has finished and the claim timer is armed again, so
  // the condition itself keeps firing the timer until the fifth claim goes out.
  ASSERT_TRUE(processUntil([&] {
    rig.nextClaim();
    return rig.claimCalls == 5;
  }));
}

// Claims are checked against the viewers already admitted. If a second claim ran beside an
// unfinished admission, both could be granted talk, because neither would see the other yet.
TEST(DurableCameraLiveRuntime, AClaimBeingAdmittedHoldsOffTheNextClaimSoTalkStaysWithOneViewer) {
  DurableRuntimeRig rig;
  rig.replies = {ClaimSpec{testIdentifier(21), LiveViewerPriority::standard},
                 ClaimSpec{testIdentifier(22), LiveViewerPriority::standard},
                 ClaimSpec{testIdentifier(23), LiveViewerPriority::primary, true}};
  rig.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
  rig.nextClaim();
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 2; }));
  waitForTask(rig.runtime->videoOperationsSettled());
  ASSERT_TRUE(rig.connect(rig.peers[0]));

  // The third viewer's admission must lower the second viewer, whose sender is slow to confirm.
  rig.peers[1]->applyGate.emplace();
  // Replies are used in order, so this one answers the fourth claim. It asks for talk again, which
  // viewer 23 will hold by then.
  rig.replies.push_back(ClaimSpec{testIdentifier(24), LiveViewerPriority::standard, true});
  rig.nextClaim();
  // The third claim has been made but its admission is suspended on the gate, and this is the
  // window in which the next steps try to provoke another claim.
  ASSERT_TRUE(processUntil([&] { return rig.claimCalls == 3; }));
  // Meanwhile the first viewer leaves; its teardown must not start a claim beside the one in flight.
  rig.peers[0]->port->deliver(LiveHangupMessage{QStringLiteral("viewer-left")}, LivePeerRole::viewer,
                              rig.peers[0]->sessionId);
  ASSERT_TRUE(processUntil([&] { return rig.peers[0]->portClosed; }));
  EXPECT_EQ(rig.claimCalls, 3);
  rig.clock.advance(kInterval);
  rig.timers.fire(kInterval);  // only the heartbeat is timed
  // The condition is always false, so the event loop runs for the full 100 ms. A claim started by
  // mistake gets time to show up before the count is checked again.
  processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(rig.claimCalls, 3);

  // The admission released the slow viewer and went on; the talk holder is now in the map, so the
  // next talk claim is refused.
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 3; }));
  EXPECT_TRUE(rig.runtime->state().viewerAudioAuthorized);
  rig.nextClaim();
  ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired));
  EXPECT_EQ(rig.runtime->state().message,
            "The claimed Space viewer exceeded an exclusive live permission. Its saved recovery was preserved.");
  EXPECT_EQ(rig.claimCalls, 4);
  // Viewer 21 hung up, viewer 22 was released for not confirming its lower profile, and viewer 24
  // was refused, which leaves only viewer 23.
  EXPECT_EQ(rig.runtime->state().activeViewerCount, 1);
  EXPECT_TRUE(rig.runtime->state().recoveryRetained);
  EXPECT_EQ(rig.peers[1]->hangups, std::vector<QString>{QStringLiteral("camera-video-tightening-failed")});
  // The gate is opened only after the checks, and the loop then runs briefly so that the suspended
  // apply can finish while the rig still exists.
  rig.peers[1]->applyGate->succeed();
  processUntil([] { return false; }, std::chrono::milliseconds(50));
}

// The station's own answer is only one input: the runtime also applies the session's ceiling and
// its active state, and either can overrule an answer of applied.
TEST(DurableCameraLiveRuntime, AViewersVideoRequestIsScopedToItsOwnSessionAndCeiling) {
  DurableRuntimeRig rig;
  rig.replies = {ClaimSpec{testIdentifier(61), LiveViewerPriority::standard, false, true}};
  rig.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
  ASSERT_TRUE(rig.connect(rig.peers[0]));
  waitForTask(rig.runtime->videoOperationsSettled());
  const QString session = testIdentifier(61);
  EXPECT_EQ(rig.runtime->appliedProfileOf(session), LiveVideoProfile::balanced);
  auto handler = rig.peers[0]->scopedHandler;
  bool active = true;
  const auto ask = [&](RemoteCameraControlRequest request) {
    // The consent reads the flag by reference, so each row can end or revive the session without
    // building a new handler.
    RemoteCameraControlConsentContext consent{[&active] { return active; }, SharedOperation<>()};
    return waitForTask(handler(std::move(request), consent));
  };
  struct Case {
    RemoteCameraControlRequest request;
    RemoteCameraControlStatus station;
    bool sessionActive;
    RemoteCameraControlStatus expected;
    LiveVideoProfile appliedAfter;
  };
  // The rows share one session and run in order, so each starts from the profile the previous one
  // left: c2 lowers to saver, c3 and c4 must leave it there, and c5 needs that lowered state in
  // order to show the lift back to balanced.
  const Case cases[] = {
      // Above the server's ceiling of a standard viewer.
      {SetRemoteCameraVideoQualityRequest{QStringLiteral("c1"), LiveVideoProfile::full},
       RemoteCameraControlStatus::applied, true, RemoteCameraControlStatus::unsupported, LiveVideoProfile::balanced},
      // Lowered at once.
      {SetRemoteCameraVideoQualityRequest{QStringLiteral("c2"), LiveVideoProfile::saver},
       RemoteCameraControlStatus::applied, true, RemoteCameraControlStatus::applied, LiveVideoProfile::saver},
      // The station's answer to another command passes through.
      {SwitchRemoteCameraLensRequest{QStringLiteral("c3")}, RemoteCameraControlStatus::failed, true,
       RemoteCameraControlStatus::failed, LiveVideoProfile::saver},
      // The session ended meanwhile: nothing changes.
      {SetRemoteCameraVideoQualityRequest{QStringLiteral("c4"), LiveVideoProfile::balanced},
       RemoteCameraControlStatus::applied, false, RemoteCameraControlStatus::rejected, LiveVideoProfile::saver},
      // Lifted again: the stream goes back to the profile it was admitted with at once, whatever the
      // network samples (none here) say.
      {SetRemoteCameraVideoQualityRequest{QStringLiteral("c5"), LiveVideoProfile::balanced},
       RemoteCameraControlStatus::applied, true, RemoteCameraControlStatus::applied, LiveVideoProfile::balanced},
  };
  for (const auto &c : cases) {
    rig.stationAnswer = c.station;
    active = c.sessionActive;
    EXPECT_EQ(ask(c.request), c.expected)
        << remoteCameraControlCommandName(remoteCameraControlCommandOf(c.request)).toStdString();
    // The profile is read only after the video operations have settled, so that a change still in
    // progress is not mistaken for the result.
    waitForTask(rig.runtime->videoOperationsSettled());
    EXPECT_EQ(rig.runtime->appliedProfileOf(session), c.appliedAfter);
  }
  EXPECT_EQ(rig.peers[0]->applied, LiveVideoProfile::balanced);
}

// A profile counts as applied only when the sender confirms it: an apply that fails releases the
// viewer even though the sender reports the profile it was asked for.
TEST(DurableCameraLiveRuntime, AProfileWhoseApplyFailsIsNotTakenFromTheSendersReport) {
  DurableRuntimeRig rig;
  rig.replies = {ClaimSpec{testIdentifier(63), LiveViewerPriority::standard, false, true}};
  rig.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
  ASSERT_TRUE(rig.connect(rig.peers[0]));
  waitForTask(rig.runtime->videoOperationsSettled());
  // The failure is switched on only after admission; set earlier, it would make the launch itself
  // fail and there would be no connected viewer to ask.
  rig.peers[0]->applyFails = true;
  RemoteCameraControlConsentContext consent{[] { return true; }, SharedOperation<>()};
  const RemoteCameraControlStatus status = waitForTask(rig.peers[0]->scopedHandler(
      SetRemoteCameraVideoQualityRequest{QStringLiteral("c1"), LiveVideoProfile::saver}, consent));
  EXPECT_NE(status, RemoteCameraControlStatus::applied);
  EXPECT_EQ(rig.peers[0]->applied, LiveVideoProfile::saver);
  // The hang-up may follow the handler's answer, so it is awaited separately. A viewer whose real
  // profile is unknown cannot be counted in the budget and is let go.
  ASSERT_TRUE(processUntil([&] { return !rig.peers[0]->hangups.empty(); }));
  EXPECT_EQ(rig.peers[0]->hangups, std::vector<QString>{QStringLiteral("camera-video-profile-failed")});
}

// A viewer's requests during a long session leave nothing behind them waiting for its end.
TEST(DurableCameraLiveRuntime, RequestsOfALongSessionLeaveNothingWaitingForItsEnd) {
  DurableRuntimeRig rig;
  rig.replies = {ClaimSpec{testIdentifier(64), LiveViewerPriority::standard, false, true}};
  rig.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
  ASSERT_TRUE(rig.connect(rig.peers[0]));
  waitForTask(rig.runtime->videoOperationsSettled());
  SharedOperation<> sessionEnded;
  // A request still waiting for the session's end would hold a reference to this operation, so the
  // count before the first request is the baseline to return to.
  const long holders = sessionEnded.holderCount();
  for (int i = 0; i < 20; ++i) {
    RemoteCameraControlConsentContext consent{[] { return true; }, sessionEnded};
    EXPECT_EQ(
        waitForTask(rig.peers[0]->scopedHandler(SwitchRemoteCameraLensRequest{QStringLiteral("c%1").arg(i)}, consent)),
        RemoteCameraControlStatus::applied);
  }
  // Gives finished requests time to release their references, so that the comparison finds only
  // lasting holders.
  processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(sessionEnded.holderCount(), holders);
}

TEST(DurableCameraLiveRuntime, UnusableNetworkSamplesSlowSamplingUntilAUsableOneArrives) {
  DurableRuntimeRig rig;
  rig.replies = {ClaimSpec{testIdentifier(71)}};
  rig.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
  ASSERT_TRUE(rig.connect(rig.peers[0]));
  waitForTask(rig.runtime->videoOperationsSettled());
  // Counts the armed timers of one duration, which tells the sampling pace apart without looking
  // inside the runtime.
  const auto sampleTimers = [&](std::chrono::milliseconds duration) {
    int count = 0;
    for (const auto &timer : rig.timers.live()) count += timer->duration == duration ? 1 : 0;
    return count;
  };
  constexpr auto kFast = DurableCameraLiveRuntime::kSampleInterval;
  constexpr auto kSlow = DurableCameraLiveRuntime::kBoundedOnlySampleInterval;
  ASSERT_EQ(sampleTimers(kFast), 1);
  // Three samples without statistics: bounded-only, sampled every 30 s.
  for (int sample = 0; sample < 3; ++sample) {
    rig.clock.advance(kFast);
    ASSERT_EQ(rig.timers.fire(kFast), 1) << sample;
    // The next sampling timer is armed only after the current sample has been dealt with. Either
    // pace is accepted here because the switch to the slow one happens during this loop; the
    // checks after it settle which one applies.
    ASSERT_TRUE(processUntil([&] { return sampleTimers(kFast) + sampleTimers(kSlow) == 1; })) << sample;
  }
  EXPECT_EQ(sampleTimers(kSlow), 1);
  EXPECT_EQ(sampleTimers(kFast), 0);
  // A usable sample brings it back to 5 s.
  LiveVideoNetworkSample usable;
  usable.lossFraction = 0.0;
  usable.roundTripTime = std::chrono::milliseconds(40);
  usable.availableOutgoingBitrate = 5'000'000;
  usable.bandwidthLimited = false;
  rig.peers[0]->samples.push_back(usable);
  rig.clock.advance(kSlow);
  ASSERT_EQ(rig.timers.fire(kSlow), 1);
  ASSERT_TRUE(processUntil([&] { return sampleTimers(kFast) == 1; }));
  // One good sample restores the pace but does not raise the profile, even with 5,000,000 bit/s
  // available.
  EXPECT_EQ(rig.runtime->appliedProfileOf(testIdentifier(71)), LiveVideoProfile::balanced);
}

// A halt stops new claims but leaves connected viewers alone. The saved recovery stays until it is
// resolved, here by abandoning it.
TEST(DurableCameraLiveRuntime, HaltsKeepViewersAndRecoveryIsRetriedOrAbandoned) {
  DurableRuntimeRig rig;
  // Both replies carry the same session identifier, so the second claim collides with the viewer
  // that is already connected.
  rig.replies = {ClaimSpec{testIdentifier(31)}, ClaimSpec{testIdentifier(31)}};
  rig.startWaiting();
  ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
  ASSERT_TRUE(rig.connect(rig.peers[0]));
  rig.nextClaim();
  ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired));
  EXPECT_EQ(rig.runtime->state().message,
            "The claimed Space viewer duplicated an active session. Its saved recovery was preserved.");
  EXPECT_EQ(rig.runtime->state().connectedViewerCount, 1);

  // A retry claims at once and shows it; the same refusal halts again.
  rig.replies = {ClaimSpec{testIdentifier(31)}};
  // Holding the claim open makes the state during the retry observable; otherwise the second
  // refusal could replace it before it was read.
  rig.holdClaims = true;
  rig.clock.advance(kInterval);
  waitForTask(rig.runtime->retry());
  ASSERT_TRUE(processUntil([&] { return rig.claimCalls == 3; }));
  EXPECT_EQ(rig.runtime->state().phase, Phase::live) << "the connected viewer is what the screen shows";
  EXPECT_EQ(rig.runtime->state().message, std::nullopt);
  // Starting a retry clears the message but not the recovery, which must survive in case the retry
  // is refused as well.
  EXPECT_TRUE(rig.runtime->state().recoveryRetained);
  // Holding is turned off before the held claim is released, so that no later claim gets stuck.
  rig.holdClaims = false;
  rig.heldClaims.back().succeed();
  ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired));
  EXPECT_EQ(rig.runtime->state().message,
            "The claimed Space viewer duplicated an active session. Its saved recovery was preserved.");

  waitForTask(rig.runtime->abandonRecovery());
  EXPECT_EQ(rig.abandonCalls, 1);
  EXPECT_FALSE(rig.runtime->state().recoveryRetained);
  // Abandoning leads back to live and not to waiting, because the first viewer stayed connected
  // throughout the halt.
  EXPECT_EQ(rig.runtime->state().phase, Phase::live);
}

TEST(DurableCameraLiveRuntime, APreemptedLaunchEndsQuietlyAndAnUnauthenticatedOneHalts) {
  DurableRuntimeRig rig;
  rig.replies = {ClaimSpec{testIdentifier(41)}, ClaimSpec{testIdentifier(42)}};
  // The server pre-empted the viewer for a higher priority one: the camera keeps waiting.
  rig.nextConnectFailure = std::make_exception_ptr(std::runtime_error("preempted"));
  // The connection error alone would halt the camera, as the second launch below shows. The
  // disposition reported with it is what marks this ending as a pre-emption.
  rig.nextDisposition = DurableLiveTerminalDisposition::priorityPreempted;
  rig.startWaiting();
  // Waits for the closed port first, because the waiting phase alone could also be seen before the
  // launch had begun and would prove nothing.
  ASSERT_TRUE(processUntil([&] { return rig.peers.size() == 1 && rig.peers[0]->portClosed; }));
  ASSERT_TRUE(rig.phaseIs(Phase::waitingForViewer));
  EXPECT_FALSE(rig.runtime->state().recoveryRetained);
  EXPECT_EQ(rig.completedHandoffs, 0);

  // A launch that fails before the hand-off for any other reason halts new claims.
  rig.nextConnectFailure = std::make_exception_ptr(std::runtime_error("socket closed"));
  rig.nextClaim();
  ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired));
  EXPECT_EQ(rig.runtime->state().message,
            "The claimed Space viewer session could not be authenticated. Its saved recovery was preserved.");
  EXPECT_EQ(rig.completedHandoffs, 0);
  EXPECT_EQ(rig.runtime->state().activeViewerCount, 0);
}

// The sender already carries the admitted profile from its start, so only the apply's own answer,
// within its bound, confirms it: a launch whose apply fails or is late hands nothing off.
TEST(DurableCameraLiveRuntime, ALaunchWhoseProfileApplyFailsOrIsLateHandsNothingOff) {
  struct Case {
    const char *name;
    bool fails;
    bool held;
  };
  // The failed row answers at once with an error; the late row does not answer until its gate is
  // opened after the checks, so only the runtime's own bound can end that launch.
  const Case cases[] = {{"failed", true, false}, {"late", false, true}};
  for (const auto &c : cases) {
    DurableRuntimeRig rig;
    rig.replies = {ClaimSpec{testIdentifier(43)}};
    // Both settings must be in place before waiting starts, because the peer that takes them is
    // created by the first claim.
    rig.nextApplyFails = c.fails;
    if (c.held) rig.nextApplyGate.emplace();
    rig.startWaiting();
    ASSERT_TRUE(
        processUntil([&] { return rig.peers.size() == 1 && rig.peers[0]->portClosed; }, std::chrono::seconds(10)))
        << c.name;
    ASSERT_TRUE(rig.phaseIs(Phase::recoveryRequired)) << c.name;
    EXPECT_EQ(rig.runtime->state().message,
              "The claimed Space viewer session could not be authenticated. Its saved recovery was preserved.")
        << c.name;
    EXPECT_EQ(rig.completedHandoffs, 0) << c.name;
    EXPECT_EQ(rig.runtime->state().activeViewerCount, 0) << c.name;
    if (c.held) rig.peers[0]->applyGate->succeed();
    processUntil([] { return false; }, std::chrono::milliseconds(20));
  }
}

// Each way of ending must reach both viewers with its own reason and leave the published presence
// as unavailable.
TEST(DurableCameraLiveRuntime, EndingTheRuntimeEndsEveryViewerWithItsReason) {
  struct Case {
    const char *reason;
    std::function<void(DurableRuntimeRig &)> end;
  };
  const Case cases[] = {
      {"durable-camera-runtime-disposed", [](DurableRuntimeRig &rig) { waitForTask(rig.runtime->close()); }},
      {"space-viewer-waiting-stopped", [](DurableRuntimeRig &rig) { rig.runtime->stopWaiting(); }},
      {"camera-mode-inactive",
       [](DurableRuntimeRig &rig) {
         rig.runtime->setCameraModeEligible(false);
         waitForTask(rig.runtime->pendingPeerRelease());
       }},
  };
  for (const auto &c : cases) {
    DurableRuntimeRig rig;
    rig.replies = {ClaimSpec{testIdentifier(51)}, ClaimSpec{testIdentifier(52), LiveViewerPriority::background}};
    rig.startWaiting();
    ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 1; }));
    ASSERT_TRUE(rig.connect(rig.peers[0]));
    rig.nextClaim();
    ASSERT_TRUE(processUntil([&] { return rig.completedHandoffs == 2; }));
    ASSERT_TRUE(rig.connect(rig.peers[1]));
    c.end(rig);
    int changes = 0;
    // Connected only after the ending call has returned, so changes published while closing are
    // not counted; after close, any further one is an error.
    QObject::connect(rig.runtime.get(), &DurableCameraLiveRuntime::stateChanged, [&] { ++changes; });
    for (const auto &peer : rig.peers) {
      // Stopping returns without waiting for the peers, so each hang-up is polled for instead of
      // being expected at once.
      ASSERT_TRUE(processUntil([&] { return !hangupsOf(*peer).empty(); })) << c.reason;
      EXPECT_EQ(hangupsOf(*peer), std::vector<QString>{QString::fromUtf8(c.reason)}) << c.reason;
    }
    EXPECT_EQ(rig.presence.back(), ControlPlaneCameraPresenceStatus::unavailable) << c.reason;
    if (QString::fromUtf8(c.reason) == QStringLiteral("durable-camera-runtime-disposed")) {
      EXPECT_EQ(changes, 0) << "no state is published after close";
    } else {
      EXPECT_EQ(rig.runtime->state().activeViewerCount, 0);
    }
  }
}

}  // namespace
}  // namespace qf
