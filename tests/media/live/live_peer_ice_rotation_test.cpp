// The controller's ICE rotation on a port that renews its relay lease: proposals staged and
// acknowledged, the ready barrier, the viewer's restart offer and the camera's answer to it, and
// every refusal ending the session with its fixed message.
#include "media/live/live_peer_controller.h"

#include "core/async/wait_for_task.h"
#include "live_ice_rotation_doubles.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qf {
namespace {

using testing::LiveDriverRecord;
using testing::processUntil;
using testing::RotatingLiveDriver;
using testing::RotatingLivePort;
using testing::ScriptedLiveDriver;
using testing::ScriptedLivePort;

const QString kRotationSession = QStringLiteral("pair-1");

// The list holds one server, so a proposal carrying it asks for an ICE restart. The driver records
// staging it as "stage:1:1", while an empty list gives "stage:1:0" and no restart.
QuillfenceIceServerList rotatedRelayServers() {
  return QuillfenceIceServer::parseObjectValue(
      Json::array({Json{{"urls", Json::array({"turn:relay.example:3478?transport=udp"})},
                        {"username", "1700000000:viewer"},
                        {"credential", "c2VjcmV0"}}}),
      true);
}

LiveIceCandidate rotationCandidate(const char *text, qint64 generation) {
  return LiveIceCandidate{QString::fromLatin1(text), QStringLiteral("0"), 0, generation};
}

// The controller runs between two scripted ends: a port that plays signaling and a driver that
// logs its calls into the shared record. Tests push events in through the port or
// record->callbacks, then check the controller's state, the messages the port sent and the logged
// calls.
class LivePeerIceRotationTest : public ::testing::Test {
 protected:
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  std::shared_ptr<LiveDriverRecord> record = std::make_shared<LiveDriverRecord>();
  // Both raw pointers refer to the port that the controller owns, so they are good only until the
  // next build(). durable is set for a rotating port alone; after build(false) use port instead.
  ScriptedLivePort *port = nullptr;
  RotatingLivePort *durable = nullptr;
  // Declared after engine and webrtc, so it is destroyed before them.
  std::unique_ptr<LivePeerController> controller;
  std::vector<LivePeerPhase> phases;
  // Null lets staging succeed. The factory copies this value into the driver it creates, so set it
  // before the session starts; a later change does not reach an existing driver.
  std::exception_ptr stageFailure;
  bool rotatingDriver = true;

  // A static coroutine taking its arguments by value: the frame holds its own copies across a
  // suspension, and neither the fixture nor the calling lambda has to be kept for it.
  static QCoro::Task<std::unique_ptr<LivePeerDriver>> makeDriver(std::shared_ptr<LiveDriverRecord> record,
                                                                 bool rotating, std::exception_ptr stageFailure) {
    ++record->created;
    if (!rotating) co_return std::make_unique<ScriptedLiveDriver>(record);
    co_return std::make_unique<RotatingLiveDriver>(record, stageFailure);
  }
  static QCoro::Task<MediaStreamPtr> cameraStream(WebRTC *webrtc) {
    co_return std::make_shared<MediaStreamNative>(*webrtc, QStringLiteral("local"), QStringLiteral("owner"));
  }

  // A durable port starting in `generation`, or the paired kind that never rotates.
  void build(bool withRotation = true, qint64 generation = 0) {
    // A test may call build() again for a second session. The old controller and its port go when
    // the new controller is assigned, but record and phases carry over, so a test that checks
    // logged calls afresh installs a new record first.
    std::unique_ptr<ScriptedLivePort> owned;
    if (withRotation) {
      auto rotating = std::make_unique<RotatingLivePort>();
      // Set before the controller gets the port, because the first offer is stamped with the
      // port's generation at the start.
      rotating->generation = generation;
      durable = rotating.get();
      owned = std::move(rotating);
    } else {
      owned = std::make_unique<ScriptedLivePort>();
    }
    port = owned.get();
    LivePeerControllerOptions options;
    options.localMediaStreamProvider = [this] { return cameraStream(&webrtc); };
    // The lambda reads record, rotatingDriver and stageFailure when the controller asks for a
    // driver, not when build() runs.
    controller = std::make_unique<LivePeerController>(
        [this] { return makeDriver(record, rotatingDriver, stageFailure); }, std::move(owned), std::move(options));
    // Each stateChanged emission adds an entry, even if the phase is the same as before. An
    // unchanged size therefore means that no state was published at all.
    QObject::connect(controller.get(), &LivePeerController::stateChanged,
                     [this] { phases.push_back(controller->state().phase); });
  }
  // Looks at the current phase on each check, so a phase that is passed through quickly can be
  // missed. Search phases for those.
  bool reaches(LivePeerPhase phase) {
    return processUntil([&] { return controller->state().phase == phase; }, std::chrono::seconds(5));
  }
  // The log is cumulative: a call recorded earlier satisfies this at once. Wait on a text that
  // only the awaited step produces, such as "setRemote:v=0 answer 1" after a first "setRemote:v=0
  // answer".
  bool called(const QString &call) {
    return processUntil([&] { return record->calls.contains(call); }, std::chrono::seconds(5));
  }
  // A LivePeerException prints as its type only, so the state shows the failure, not the fixed text.
  void expectError(LivePeerFailure failure) {
    // A failed ASSERT in a void helper leaves the helper only; the test body carries on after it.
    ASSERT_TRUE(reaches(LivePeerPhase::error)) << livePeerPhaseName(controller->state().phase).toStdString();
    EXPECT_EQ(controller->state().failure, failure);
    EXPECT_EQ(controller->state().errorMessage, QStringLiteral("LivePeerException"));
  }
  // The generation must match the one the port was built with, since the answer is stamped with
  // it. The transport state is reported by hand, and only after the answer has reached the driver.
  void connectViewer(qint64 generation = 0) {
    waitForTask(controller->start(LivePeerRole::viewer, kRotationSession));
    port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), generation}},
                  LivePeerRole::camera);
    ASSERT_TRUE(called(QStringLiteral("setRemote:v=0 answer")));
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    ASSERT_TRUE(reaches(LivePeerPhase::connected));
  }
  // The camera waits for an offer, so the handshake is complete once its first description, the
  // answer, has been sent. The offer is stamped 0, which fits only a port built in generation 0.
  void connectCamera() {
    waitForTask(controller->start(LivePeerRole::camera, kRotationSession));
    port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}}, LivePeerRole::viewer);
    ASSERT_TRUE(processUntil([&] { return !port->sentOf<LiveDescriptionMessage>().empty(); }));
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    ASSERT_TRUE(reaches(LivePeerPhase::connected));
  }
  // Proposes generation 1, waits for the acknowledgement and commits it.
  void rotate(QuillfenceIceServerList servers) {
    // Taken before the list is moved away. The commit has to carry the same restart flag the
    // proposal implied, or the barrier is refused.
    const bool restart = !servers.empty();
    durable->propose(1, 1, std::move(servers));
    // Expecting exactly one acknowledgement, with revision and generation fixed at 1, makes this
    // helper good for a single rotation per port.
    ASSERT_TRUE(processUntil([&] { return durable->acknowledged.size() == 1; }));
    durable->commit(1, 1, restart);
  }
};

TEST_F(LivePeerIceRotationTest, ADurableSessionStartsInThePortsGenerationAndCannotReconnectInPlace) {
  build(true, 3);
  waitForTask(controller->start(LivePeerRole::viewer, kRotationSession));
  const auto offers = port->sentOf<LiveDescriptionMessage>();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].description.iceGeneration, 3);
  EXPECT_FALSE(controller->state().reconnectAllowed);
  // A dropped relay ends a durable session: its authorization was one-use.
  port->deliverStatus(LiveSignalingStatus::reconnecting);
  expectError(LivePeerFailure::signaling);

  // The paired route stays in generation 0 and may reconnect.
  record = std::make_shared<LiveDriverRecord>();
  build(false);
  waitForTask(controller->start(LivePeerRole::viewer, kRotationSession));
  EXPECT_EQ(port->sentOf<LiveDescriptionMessage>().at(0).description.iceGeneration, 0);
  EXPECT_TRUE(controller->state().reconnectAllowed);
}

TEST_F(LivePeerIceRotationTest, ADriverThatCannotRotateIsRefusedOnTheDurablePortOnly) {
  rotatingDriver = false;
  build(true);
  // start() itself completes; the refusal shows up in the controller's state.
  waitForTask(controller->start(LivePeerRole::viewer, kRotationSession));
  expectError(LivePeerFailure::unsupported);
  // The refused driver was already created, so it has to be closed, and only once.
  EXPECT_EQ(record->closeCount, 1);

  // rotatingDriver is still false here, so the same driver is accepted once the port has no
  // rotation to offer.
  build(false);
  waitForTask(controller->start(LivePeerRole::viewer, kRotationSession));
  EXPECT_EQ(controller->state().phase, LivePeerPhase::connecting);
}

TEST_F(LivePeerIceRotationTest, ProposalsOutsideTheRulesEndTheSession) {
  struct Case {
    const char *name;
    bool durablePort;
    std::vector<std::pair<qint64, qint64>> proposals;  // lease revision, ICE generation
  };
  // A session in generation 0 accepts only {1, 1}: one step ahead, with revision and generation
  // equal. {2, 2} skips a step, {2, 1} has unequal numbers and {0, 0} does not advance.
  const std::vector<Case> cases{
      {"two generations ahead", true, {{2, 2}}},         {"revision apart from generation", true, {{2, 1}}},
      {"the current generation again", true, {{0, 0}}},  {"a second one while one is pending", true, {{1, 1}, {1, 1}}},
      {"on a port that never rotates", false, {{1, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    record = std::make_shared<LiveDriverRecord>();
    build(c.durablePort);
    connectViewer();
    for (const auto &[revision, generation] : c.proposals) {
      // Emitted on the base port, because the paired kind is used here too. The two proposals of
      // the double case go out back to back, so the second arrives while the first is still
      // pending.
      emit port->eventOccurred(
          LiveSignalingEvent{LiveIceConfigurationProposalEvent{revision, generation, rotatedRelayServers()}});
    }
    expectError(LivePeerFailure::protocol);
    // Only the double case has a valid first proposal, which is staged once. Every other case is
    // refused before the driver hears of it.
    EXPECT_EQ(record->calls.count(QStringLiteral("stage:1:1")), c.proposals.size() > 1 ? 1 : 0);
  }
}

TEST_F(LivePeerIceRotationTest, BarriersThatDoNotMatchThePendingProposalEndTheSession) {
  struct Case {
    const char *name;
    bool propose;
    LiveIceRotationReadyEvent ready;
    qint64 portGeneration;
  };
  // The pending proposal is revision 1, generation 1, with servers, so the matching barrier is {1,
  // 1, true}. The last case sends just that, but the port's own generation is still 0.
  const std::vector<Case> cases{
      {"without a proposal", false, {1, 1, true}, 1},
      {"with another restart flag", true, {1, 1, false}, 1},
      {"with another revision", true, {2, 1, true}, 1},
      {"before the port committed", true, {1, 1, true}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    record = std::make_shared<LiveDriverRecord>();
    build(true);
    connectViewer();
    if (c.propose) {
      durable->propose(1, 1, rotatedRelayServers());
      // Waiting for the acknowledgement ensures the barrier is refused for its mismatch and not
      // for arriving during staging.
      ASSERT_TRUE(processUntil([&] { return durable->acknowledged.size() == 1; }));
    }
    // Set by hand instead of through commit(), so that the port's generation and the barrier can
    // disagree.
    durable->generation = c.portGeneration;
    emit port->eventOccurred(LiveSignalingEvent{c.ready});
    expectError(LivePeerFailure::protocol);
    EXPECT_FALSE(record->calls.filter(QStringLiteral("activate:")).size() > 0);
  }
}

TEST_F(LivePeerIceRotationTest, ARotationWithoutServersSwitchesTheGenerationQuietly) {
  build(true);
  connectViewer();
  // Taken once connected, to show below that the switch publishes no state change.
  const auto phasesBefore = phases.size();
  rotate({});
  ASSERT_TRUE(called(QStringLiteral("activate:1:keep")));
  EXPECT_TRUE(record->calls.contains(QStringLiteral("stage:1:0")));
  ASSERT_EQ(durable->acknowledged.size(), 1u);
  EXPECT_FALSE(durable->acknowledged[0].requiresIceRestart());
  EXPECT_EQ(durable->acknowledged[0].toString(),
            "LiveIceConfigurationProposalEvent(leaseRevision: 1, iceGeneration: 1, iceServers: [REDACTED])");
  // The one offer is from the initial connection; without a restart no new one is made.
  EXPECT_EQ(record->calls.count(QStringLiteral("createOffer")), 1);
  EXPECT_EQ(controller->state().phase, LivePeerPhase::connected);
  EXPECT_EQ(phases.size(), phasesBefore);

  // Local candidates now carry generation 1; one still stamped 0 from the peer ends the session.
  record->callbacks.onLocalCandidate(rotationCandidate("candidate:new", 1));
  ASSERT_TRUE(processUntil([&] { return !port->sentOf<LiveIceMessage>().empty(); }));
  EXPECT_EQ(port->sentOf<LiveIceMessage>().back().candidate.iceGeneration, 1);
  port->deliver(LiveIceMessage{rotationCandidate("candidate:old", 0)}, LivePeerRole::camera);
  expectError(LivePeerFailure::protocol);
}

TEST_F(LivePeerIceRotationTest, TheViewerRestartsWithAFreshOfferOfTheNewGeneration) {
  build(true);
  connectViewer();
  // Applied in generation 0 so that the same text can be sent again after the restart.
  port->deliver(LiveIceMessage{rotationCandidate("candidate:remote", 0)}, LivePeerRole::camera);
  ASSERT_TRUE(called(QStringLiteral("addIce:candidate:remote")));
  rotate(rotatedRelayServers());
  ASSERT_TRUE(called(QStringLiteral("setLocal:v=0 offer restart 1")));
  EXPECT_TRUE(record->calls.contains(QStringLiteral("stage:1:1")));
  EXPECT_TRUE(record->calls.contains(QStringLiteral("activate:1:restart")));
  ASSERT_TRUE(reaches(LivePeerPhase::connecting));
  // Reconnecting gives way to connecting once the new offer is out, so it is looked up in the
  // recorded phases.
  EXPECT_NE(std::find(phases.begin(), phases.end(), LivePeerPhase::reconnecting), phases.end());
  EXPECT_EQ(controller->state().talkPhase, LiveTalkPhase::unavailable);
  const auto offers = port->sentOf<LiveDescriptionMessage>();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].description.sdp, "v=0 offer restart 1");
  EXPECT_EQ(offers[1].description.iceGeneration, 1);

  // An old-generation local candidate is dropped; new ones follow the new offer.
  const auto sentBefore = port->sentOf<LiveIceMessage>().size();
  record->callbacks.onLocalCandidate(rotationCandidate("candidate:stale", 0));
  record->callbacks.onLocalCandidate(rotationCandidate("candidate:fresh", 1));
  // The stale candidate goes in first. One extra message, with the fresh text, shows that it was
  // skipped; unlike an old candidate from the peer, it does not end the session.
  ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveIceMessage>().size() == sentBefore + 1; }));
  EXPECT_EQ(port->sentOf<LiveIceMessage>().back().candidate.candidate, "candidate:fresh");

  // The camera's answer of the new generation is applied; the same remote candidate text counts anew.
  port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer 1"), 1}}, LivePeerRole::camera);
  ASSERT_TRUE(called(QStringLiteral("setRemote:v=0 answer 1")));
  port->deliver(LiveIceMessage{rotationCandidate("candidate:remote", 1)}, LivePeerRole::camera);
  // One add per generation makes two. If repeats were still filtered against generation 0, the
  // count would stay at 1.
  ASSERT_TRUE(processUntil([&] { return record->calls.count(QStringLiteral("addIce:candidate:remote")) == 2; }));
  record->callbacks.onConnectionState(LivePeerTransportState::connected);
  ASSERT_TRUE(reaches(LivePeerPhase::connected));
}

TEST_F(LivePeerIceRotationTest, TheCameraAnswersTheRestartOfferThatWouldOtherwiseBeRenegotiation) {
  build(true);
  connectCamera();
  rotate(rotatedRelayServers());
  // The camera is given servers as well, yet its driver is activated with "keep": the restart
  // itself is the viewer's to offer.
  ASSERT_TRUE(called(QStringLiteral("activate:1:keep")));
  // The camera stays in this phase until the viewer's offer arrives.
  ASSERT_TRUE(reaches(LivePeerPhase::reconnecting));
  EXPECT_EQ(record->calls.count(QStringLiteral("createOffer")), 0);
  port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer restart 1"), 1}},
                LivePeerRole::viewer);
  // The first description is the answer from connectCamera(), the second the answer to the restart
  // offer.
  ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveDescriptionMessage>().size() == 2; }));
  EXPECT_TRUE(record->calls.contains(QStringLiteral("setRemote:v=0 offer restart 1")));
  const auto answer = port->sentOf<LiveDescriptionMessage>().back().description;
  EXPECT_EQ(answer.type, LiveSdpType::answer);
  EXPECT_EQ(answer.iceGeneration, 1);
  record->callbacks.onConnectionState(LivePeerTransportState::connected);
  ASSERT_TRUE(reaches(LivePeerPhase::connected));

  // Outside a rotation a different offer is still renegotiation.
  port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer other"), 1}},
                LivePeerRole::viewer);
  expectError(LivePeerFailure::protocol);
}

TEST_F(LivePeerIceRotationTest, StagingAndAcknowledgementFailuresEndTheSession) {
  // The driver's own failure is the session's: a connection that must be replaced.
  stageFailure = std::make_exception_ptr(LivePeerException(
      LivePeerFailure::connection, "This desktop live connection must be replaced to renew its relay credentials."));
  build(true);
  connectViewer();
  durable->propose(1, 1, rotatedRelayServers());
  expectError(LivePeerFailure::connection);
  // Acknowledgement follows successful staging, so a failed stage must leave nothing acknowledged.
  EXPECT_TRUE(durable->acknowledged.empty());

  stageFailure = nullptr;
  record = std::make_shared<LiveDriverRecord>();
  build(true);
  // A plain runtime_error from the port ends the session as a signaling failure, whereas the
  // LivePeerException above kept its own connection failure.
  durable->acknowledgeFailure = std::make_exception_ptr(std::runtime_error("not current"));
  connectViewer();
  durable->propose(1, 1, {});
  expectError(LivePeerFailure::signaling);
  // The dropped proposal leaves no barrier to meet.
  EXPECT_FALSE(record->calls.filter(QStringLiteral("activate:")).size() > 0);
}

}  // namespace
}  // namespace qf
