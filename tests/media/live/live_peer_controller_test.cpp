/*
 * Drives the live peer controller through whole sessions, with a scripted port in place of
 * signalling and a scripted driver in place of the peer connection. A test delivers remote
 * messages through the port and transport events through the callbacks kept in the shared record,
 * then checks the controller's state, the driver's call log and what the port was asked to send.
 * Gates hold back the driver or the camera stream, so that messages, disposal or destruction can
 * fall in the middle of set-up. Much of the work finishes on the event loop, so most checks first
 * wait for a state.
 */
#include "media/live/live_peer_controller.h"

#include "core/async/wait_for_task.h"
#include "live_peer_test_doubles.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qf {
namespace {

using testing::BareLiveDriver;
using testing::LiveDriverRecord;
using testing::processUntil;
using testing::ScriptedLiveDriver;
using testing::ScriptedLivePort;

const QString kLiveTestSession = QStringLiteral("pair-1");

// The line index is a parameter because the controller tells candidates apart by it as well as by
// their text.
LiveIceCandidate liveTestCandidate(const char *text, qint64 line = 0) {
  return LiveIceCandidate{QString::fromLatin1(text), QStringLiteral("0"), line, 0};
}

// Holds the current controller and the doubles around it. Some tests call build() several times;
// each call makes a new port, but `record` and `phases` carry on unless the test replaces them.
class LivePeerControllerTest : public ::testing::Test {
 protected:
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  // Shared by all drivers made for a test. It outlives them, so closings and calls can still be
  // read after a driver is gone.
  std::shared_ptr<LiveDriverRecord> record = std::make_shared<LiveDriverRecord>();
  // Owned by the controller once built; use it only while that controller lives.
  ScriptedLivePort *port = nullptr;
  std::unique_ptr<LivePeerController> controller;
  bool bareDriver = false;
  // When set, the driver factory or the stream provider waits for it, which stops the set-up at
  // that point until the test calls succeed().
  std::optional<SharedOperation<>> driverGate;
  std::optional<SharedOperation<>> streamGate;
  std::vector<LivePeerPhase> phases;

  // Static, with everything passed by value, so a factory call that is still waiting can finish
  // after the controller has been destroyed.
  static QCoro::Task<std::unique_ptr<LivePeerDriver>> makeDriver(std::shared_ptr<LiveDriverRecord> record, bool bare,
                                                                 std::optional<SharedOperation<>> gate) {
    if (gate) {
      auto waiting = gate->result();
      co_await std::move(waiting);
    }
    // Counted only once the gate has opened, so `created` is the number of drivers really made,
    // not of factory calls.
    ++record->created;
    if (bare) co_return std::make_unique<BareLiveDriver>(record);
    co_return std::make_unique<ScriptedLiveDriver>(record);
  }
  static QCoro::Task<MediaStreamPtr> provideStream(WebRTC *webrtc, std::optional<SharedOperation<>> gate, bool give) {
    if (gate) {
      auto waiting = gate->result();
      co_await std::move(waiting);
    }
    // A null stream stands for a provider that answers but has nothing to give, which differs from
    // having no provider.
    if (!give) co_return MediaStreamPtr{};
    co_return std::make_shared<MediaStreamNative>(*webrtc, QStringLiteral("local"), QStringLiteral("owner"));
  }

  // A provider already set in the options is kept. `withStream` false leaves the controller
  // without one, while `giveStream` false installs one that returns null.
  void build(LivePeerControllerOptions options = {}, bool withStream = true, bool giveStream = true) {
    auto owned = std::make_unique<ScriptedLivePort>();
    port = owned.get();
    if (withStream && !options.localMediaStreamProvider) {
      options.localMediaStreamProvider = [this, giveStream] { return provideStream(&webrtc, streamGate, giveStream); };
    }
    // The gate and the bare flag are read when the controller asks for a driver, so a test may set
    // them after build() as long as it does so before start().
    controller = std::make_unique<LivePeerController>([this] { return makeDriver(record, bareDriver, driverGate); },
                                                      std::move(owned), std::move(options));
    // Keeps every phase reported, so a test can also check one that the session only passed
    // through.
    QObject::connect(controller.get(), &LivePeerController::stateChanged,
                     [this] { phases.push_back(controller->state().phase); });
  }

  void startAndSettle(LivePeerRole role) {
    auto starting = controller->start(role, kLiveTestSession);
    waitForTask(std::move(starting));
  }
  bool reaches(LivePeerPhase phase) {
    return processUntil([&] { return controller->state().phase == phase; }, std::chrono::seconds(5));
  }
  void expectError(LivePeerFailure failure, const QString &message) {
    // Waits for the error phase first, as a failure may be handled after the event that caused it.
    // The phase name is printed if it never comes.
    ASSERT_TRUE(reaches(LivePeerPhase::error)) << livePeerPhaseName(controller->state().phase).toStdString();
    EXPECT_EQ(controller->state().failure, failure);
    EXPECT_EQ(controller->state().errorMessage, message);
  }
  // A connected viewer: offer published, answer applied, transport connected.
  void connectViewer() {
    startAndSettle(LivePeerRole::viewer);
    port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}}, LivePeerRole::camera);
    ASSERT_TRUE(processUntil([&] { return record->calls.contains(QStringLiteral("setRemote:v=0 answer")); }));
    // Sent only after the driver's log shows the answer, so that the transport does not report in
    // the middle of negotiation.
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    ASSERT_TRUE(reaches(LivePeerPhase::connected));
  }
};

// Both profiles have to be given, with the starting one no higher than the maximum. Full over
// balanced fails, and so does saver with no maximum. The constructor refuses them, so no session
// is ever started.
TEST_F(LivePeerControllerTest, RefusesAnUnsoundProfileCeilingAndABlankSessionId) {
  LivePeerControllerOptions inverted;
  inverted.initialCameraVideoProfile = LiveVideoProfile::full;
  inverted.maximumCameraVideoProfile = LiveVideoProfile::balanced;
  EXPECT_EQ(testing::messageOf<std::invalid_argument>([&] { build(inverted); }),
            "Invalid camera video profile ceiling.");
  LivePeerControllerOptions half;
  half.initialCameraVideoProfile = LiveVideoProfile::saver;
  EXPECT_EQ(testing::messageOf<std::invalid_argument>([&] { build(half); }), "Invalid camera video profile ceiling.");

  build();
  // Three spaces count as blank. The bad id throws to the caller and leaves the phase idle instead
  // of ending in the error phase.
  EXPECT_THROW(waitForTask(controller->start(LivePeerRole::viewer, QStringLiteral("   "))), std::invalid_argument);
  EXPECT_EQ(controller->state().phase, LivePeerPhase::idle);
}

TEST_F(LivePeerControllerTest, ViewerPublishesItsOfferBeforeEarlierCandidatesAndConnects) {
  build();
  port->holdSends = false;
  // The driver gathers a candidate before the offer has gone out: it must follow the offer.
  driverGate.emplace();
  // The spaces around the id are trimmed, as the state and the sent message both carry `pair-1`.
  auto starting = controller->start(LivePeerRole::viewer, QStringLiteral("  pair-1  "));
  ASSERT_TRUE(processUntil([&] { return port->connectCount == 1; }));
  driverGate->succeed();
  waitForTask(std::move(starting));
  ASSERT_EQ(controller->state().phase, LivePeerPhase::connecting);
  EXPECT_EQ(controller->state().sessionId, kLiveTestSession);
  // The log fixes the order: initialise, create the offer, set it as the local description. One
  // message has gone out by now, the offer.
  EXPECT_EQ(record->calls, (QStringList{"initialize:viewer", "createOffer", "setLocal:v=0 offer"}));
  ASSERT_EQ(port->sent.size(), 1u);
  EXPECT_EQ(port->sent[0].senderRole, LivePeerRole::viewer);
  EXPECT_EQ(port->sent[0].sessionId, kLiveTestSession);

  record->callbacks.onLocalCandidate(liveTestCandidate("candidate:a"));
  record->callbacks.onLocalCandidate(liveTestCandidate("   "));
  LiveIceCandidate stale = liveTestCandidate("candidate:old");
  // The descriptions in this session carry generation 0, so a candidate of generation 4 does not
  // belong to it and is dropped, as is the blank one above.
  stale.iceGeneration = 4;
  record->callbacks.onLocalCandidate(stale);
  ASSERT_TRUE(processUntil([&] { return port->sent.size() == 2; }));
  EXPECT_EQ(port->sentOf<LiveIceMessage>().at(0).candidate.candidate, "candidate:a");

  port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}}, LivePeerRole::camera);
  record->callbacks.onConnectionState(LivePeerTransportState::connecting);
  record->callbacks.onConnectionState(LivePeerTransportState::connected);
  ASSERT_TRUE(reaches(LivePeerPhase::connected));
  EXPECT_EQ(controller->state().talkPhase, LiveTalkPhase::ready);
  EXPECT_TRUE(controller->state().canStartTalking());
  EXPECT_EQ(record->authorization, LivePeerAuthorization::allGranted());
  // Still two messages, the offer and `candidate:a`: neither the blank nor the stale candidate was
  // sent.
  EXPECT_TRUE(processUntil([&] { return port->sent.size() == 2; }));
}

TEST_F(LivePeerControllerTest, CameraHandlesAnEarlyOfferAfterInitialisationAndQueuedCandidatesAfterIt) {
  build();
  // Holds the camera's stream back, which stops the set-up after the port has connected but before
  // there is a driver.
  streamGate.emplace();
  auto starting = controller->start(LivePeerRole::camera, kLiveTestSession);
  ASSERT_TRUE(processUntil([&] { return port->connectCount == 1; }));
  // Candidates and the offer arrive before the driver exists; the repeated candidate counts once.
  port->deliver(LiveIceMessage{liveTestCandidate("candidate:1")}, LivePeerRole::viewer);
  port->deliver(LiveIceMessage{liveTestCandidate("candidate:1")}, LivePeerRole::viewer);
  // The text is the same but the line index is 1, so this is a new candidate. Four candidate
  // messages are delivered around the offer, and two count.
  port->deliver(LiveIceMessage{liveTestCandidate("candidate:1", 1)}, LivePeerRole::viewer);
  port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}}, LivePeerRole::viewer);
  port->deliver(LiveIceMessage{liveTestCandidate("candidate:1", 1)}, LivePeerRole::viewer);
  streamGate->succeed();
  waitForTask(std::move(starting));
  ASSERT_TRUE(reaches(LivePeerPhase::connecting));
  // The offer is applied before the candidates even though some of them came first, and the answer
  // is created only after the queued ones have been added.
  EXPECT_EQ(record->calls, (QStringList{"initialize:camera", "setRemote:v=0 offer", "addIce:candidate:1",
                                        "addIce:candidate:1", "createAnswer", "setLocal:v=0 answer"}));
  ASSERT_EQ(record->addedCandidates.size(), 2u);
  EXPECT_EQ(record->addedCandidates[1].sdpMLineIndex, 1);
  ASSERT_EQ(port->sentOf<LiveDescriptionMessage>().size(), 1u);
  EXPECT_EQ(port->sentOf<LiveDescriptionMessage>()[0].description.type, LiveSdpType::answer);
  EXPECT_EQ(port->sent[0].senderRole, LivePeerRole::camera);
  // The phase has already moved on to connecting, so the recorded list is the only place where
  // waitingForPeer can still be seen.
  const auto seen = phases;
  EXPECT_NE(std::find(seen.begin(), seen.end(), LivePeerPhase::waitingForPeer), seen.end());

  // A late candidate goes straight to the driver.
  port->deliver(LiveIceMessage{liveTestCandidate("candidate:2")}, LivePeerRole::viewer);
  EXPECT_TRUE(processUntil([&] { return record->addedCandidates.size() == 3; }));
}

// A description has to be non-blank, of generation 0 and of the type the role expects: an offer
// for the camera, an answer for the viewer. Each case breaks one of these.
TEST_F(LivePeerControllerTest, RemoteDescriptionFaultsEndTheSessionWithTheirMessages) {
  struct Case {
    const char *name;
    LivePeerRole role;
    LiveSessionDescription description;
    QString message;
  };
  const Case cases[] = {
      {"blank",
       LivePeerRole::camera,
       {LiveSdpType::offer, QStringLiteral("  "), 0},
       QStringLiteral("LivePeerException")},
      {"generation",
       LivePeerRole::viewer,
       {LiveSdpType::answer, QStringLiteral("v=0 answer"), 1},
       QStringLiteral("LivePeerException")},
      {"camera gets an answer",
       LivePeerRole::camera,
       {LiveSdpType::answer, QStringLiteral("v=0 answer"), 0},
       QStringLiteral("LivePeerException")},
      {"viewer gets an offer",
       LivePeerRole::viewer,
       {LiveSdpType::offer, QStringLiteral("v=0 offer"), 0},
       QStringLiteral("LivePeerException")},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new record for each case, so the closing counted below belongs to this case's driver.
    record = std::make_shared<LiveDriverRecord>();
    build();
    startAndSettle(testCase.role);
    // The message has to come from the opposite role. Messages under the controller's own role are
    // ignored, and the fault would go unseen.
    const auto peer = testCase.role == LivePeerRole::camera ? LivePeerRole::viewer : LivePeerRole::camera;
    port->deliver(LiveDescriptionMessage{testCase.description}, peer);
    expectError(LivePeerFailure::protocol, testCase.message);
    EXPECT_GE(record->closeCount, 1);
    // The failed session keeps its id in the state, so the error can still be tied to its session.
    EXPECT_EQ(controller->state().sessionId, kLiveTestSession);
    controller.reset();
  }
}

TEST_F(LivePeerControllerTest, ARepeatedOfferIsIgnoredAndADifferentOneIsRefused) {
  build();
  startAndSettle(LivePeerRole::camera);
  port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}}, LivePeerRole::viewer);
  ASSERT_TRUE(reaches(LivePeerPhase::connecting));
  port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}}, LivePeerRole::viewer);
  // This candidate is delivered after the repeated offer and serves as a marker: once it reaches
  // the driver, the log is checked for a second setRemote.
  port->deliver(LiveIceMessage{liveTestCandidate("candidate:x")}, LivePeerRole::viewer);
  ASSERT_TRUE(processUntil([&] { return record->addedCandidates.size() == 1; }));
  EXPECT_EQ(record->calls.count(QStringLiteral("setRemote:v=0 offer")), 1);
  EXPECT_EQ(controller->state().phase, LivePeerPhase::connecting);
  // Only the text of the offer differs. The same offer again is harmless, but another one in the
  // same session is a protocol error.
  port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 other"), 0}}, LivePeerRole::viewer);
  expectError(LivePeerFailure::protocol, QStringLiteral("LivePeerException"));
}

// Two offers and a hang-up are delivered, and each would change the phase if it were accepted. One
// has the wrong session id and two carry the camera's own role.
TEST_F(LivePeerControllerTest, MessagesOfAnotherSessionOrOfTheOwnRoleChangeNothing) {
  build();
  startAndSettle(LivePeerRole::camera);
  port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}}, LivePeerRole::viewer,
                QStringLiteral("pair-2"));
  port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}}, LivePeerRole::camera);
  port->deliver(LiveHangupMessage{QStringLiteral("bye")}, LivePeerRole::camera);
  // Nothing is expected to happen, so there is no state to wait for. The loop simply runs for 50
  // ms before the checks.
  processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(controller->state().phase, LivePeerPhase::waitingForPeer);
  EXPECT_EQ(record->calls, QStringList{"initialize:camera"});
}

TEST_F(LivePeerControllerTest, SessionSetUpFailuresEndInErrorWithTheirFailure) {
  // No stream provider for a camera.
  build({}, false);
  startAndSettle(LivePeerRole::camera);
  EXPECT_EQ(controller->state().phase, LivePeerPhase::error);
  EXPECT_EQ(controller->state().failure, LivePeerFailure::localMediaUnavailable);
  // The missing provider is noticed before a driver is made, so there is nothing to close.
  EXPECT_EQ(record->created, 0);

  // A provider with no stream.
  build({}, true, false);
  startAndSettle(LivePeerRole::camera);
  EXPECT_EQ(controller->state().failure, LivePeerFailure::localMediaUnavailable);

  // A relay that did not allow live viewing.
  build();
  port->authorization = LivePeerAuthorization{false, true, true, true};
  startAndSettle(LivePeerRole::viewer);
  EXPECT_EQ(controller->state().failure, LivePeerFailure::protocol);
  // The port had connected before the refusal was known, so it has to be disconnected again.
  EXPECT_EQ(port->disconnectCount, 1);

  // A peer that never joins: the port's own error, printed, with failure negotiation.
  build();
  port->connectFailure = std::make_exception_ptr(std::runtime_error("peer_unavailable"));
  startAndSettle(LivePeerRole::viewer);
  EXPECT_EQ(controller->state().failure, LivePeerFailure::negotiation);
  EXPECT_EQ(controller->state().errorMessage, "peer_unavailable");

  // A background wall view over a driver that cannot enforce its policy.
  LivePeerControllerOptions wall;
  wall.viewerFeaturePolicy = LivePeerViewerFeaturePolicy::allOff();
  build(wall);
  // Takes effect although the controller is already built, because the factory reads the flag at
  // start(). It is reset afterwards so that later set-ups get the full driver.
  bareDriver = true;
  startAndSettle(LivePeerRole::viewer);
  EXPECT_EQ(controller->state().failure, LivePeerFailure::unsupported);
  // The record is shared by all the set-ups in this test, so a count of 1 also shows that none of
  // the earlier ones closed a driver.
  EXPECT_EQ(record->closeCount, 1);
  bareDriver = false;

  // A muted viewer over a driver that cannot start with audio silenced.
  LivePeerControllerOptions muted;
  muted.initialRemoteAudioMuted = true;
  build(muted);
  bareDriver = true;
  startAndSettle(LivePeerRole::viewer);
  EXPECT_EQ(controller->state().failure, LivePeerFailure::unsupported);
  bareDriver = false;

  // A camera with bounded profiles over a driver without sender control.
  LivePeerControllerOptions bounded;
  bounded.initialCameraVideoProfile = LiveVideoProfile::balanced;
  bounded.maximumCameraVideoProfile = LiveVideoProfile::full;
  build(bounded);
  startAndSettle(LivePeerRole::camera);
  EXPECT_EQ(controller->state().failure, LivePeerFailure::unsupported);
}

// The relay grants everything by default, but the policy narrows that to viewing alone. The driver
// has to get the narrowed set, and audio off from the beginning, instead of being restricted
// later.
TEST_F(LivePeerControllerTest, AWallViewerConfiguresItsDriverWithTheNarrowedAuthorization) {
  LivePeerControllerOptions wall;
  wall.viewerFeaturePolicy = LivePeerViewerFeaturePolicy::allOff();
  build(wall);
  startAndSettle(LivePeerRole::viewer);
  EXPECT_EQ(controller->state().phase, LivePeerPhase::connecting);
  EXPECT_EQ(record->authorization, (LivePeerAuthorization{true, false, false, false}));
  EXPECT_EQ(record->initialRemoteAudioEnabled, false);
  EXPECT_FALSE(controller->state().capabilities.talk);
  EXPECT_FALSE(controller->state().capabilities.receiveAudio);
  EXPECT_FALSE(controller->state().capabilities.remoteAudioControl);
}

TEST_F(LivePeerControllerTest, StartIsSingleFlightAndIdempotentWhileActive) {
  build();
  driverGate.emplace();
  auto first = controller->start(LivePeerRole::viewer, kLiveTestSession);
  // The first start is still held at the gate. The second one joins it, so there is one driver and
  // one port connection for both.
  auto second = controller->start(LivePeerRole::viewer, kLiveTestSession);
  driverGate->succeed();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_EQ(record->created, 1);
  EXPECT_EQ(port->connectCount, 1);
  // This start comes after the set-up has finished but while the session is active. It completes
  // without making a second driver.
  startAndSettle(LivePeerRole::viewer);
  EXPECT_EQ(record->created, 1);
}

TEST_F(LivePeerControllerTest, TransportFailureEndsInErrorAndReconnectStartsAgain) {
  build();
  connectViewer();
  record->callbacks.onConnectionState(LivePeerTransportState::disconnected);
  ASSERT_TRUE(reaches(LivePeerPhase::reconnecting));
  EXPECT_EQ(controller->state().talkPhase, LiveTalkPhase::unavailable);
  record->callbacks.onConnectionState(LivePeerTransportState::failed);
  // A disconnected transport only moves the session to reconnecting. A failed one ends it in error
  // and closes the driver.
  expectError(LivePeerFailure::connection, QStringLiteral("LivePeerException"));
  EXPECT_EQ(record->closeCount, 1);

  auto reconnecting = controller->reconnect();
  waitForTask(std::move(reconnecting));
  EXPECT_EQ(controller->state().reconnectAttempt, 1);
  EXPECT_EQ(controller->state().phase, LivePeerPhase::connecting);
  EXPECT_FALSE(controller->state().failure);
  // Reconnecting makes a new driver but uses the same port again, whose connection count therefore
  // goes to 2.
  EXPECT_EQ(record->created, 2);
  EXPECT_EQ(port->connectCount, 2);

  // After an error, start begins afresh with attempt 0.
  record->callbacks.onError(std::make_exception_ptr(std::runtime_error("engine gone")));
  expectError(LivePeerFailure::connection, QStringLiteral("engine gone"));
  // reconnect() counts attempts, whereas start() after an error is a new session and sets the
  // count back to 0.
  startAndSettle(LivePeerRole::viewer);
  EXPECT_EQ(controller->state().reconnectAttempt, 0);
}

TEST_F(LivePeerControllerTest, SignallingStatusesMoveThePhase) {
  build();
  connectViewer();
  port->deliverStatus(LiveSignalingStatus::reconnecting);
  ASSERT_TRUE(reaches(LivePeerPhase::reconnecting));
  // A failed status without an exception gives the fixed message. With one, as in the next
  // session, the exception's own text is shown.
  port->deliverStatus(LiveSignalingStatus::failed);
  expectError(LivePeerFailure::signaling, QStringLiteral("The signaling connection failed."));

  build();
  connectViewer();
  port->deliverStatus(LiveSignalingStatus::failed, std::make_exception_ptr(std::runtime_error("credential_expired")));
  expectError(LivePeerFailure::signaling, QStringLiteral("credential_expired"));

  build();
  connectViewer();
  // The event stream closing under a connected session is treated as a lost connection, not as an
  // end or an error.
  emit port->eventsClosed();
  EXPECT_TRUE(reaches(LivePeerPhase::reconnecting));
}

TEST_F(LivePeerControllerTest, HangUpSendsTheReasonAndEndsEvenWhenTheSendNeverCompletes) {
  build();
  connectViewer();
  // The hang-up message will never be reported as sent, so hangUp() has to stop waiting by itself
  // for this test to finish.
  port->holdSends = true;
  auto hanging = controller->hangUp(QStringLiteral("viewer-left"));
  // The driver's closed report during the hang-up must not turn the end into an error.
  record->callbacks.onConnectionState(LivePeerTransportState::closed);
  waitForTask(std::move(hanging));
  EXPECT_EQ(controller->state().phase, LivePeerPhase::ended);
  EXPECT_EQ(controller->state().endReason, LivePeerEndReason::localHangup);
  EXPECT_FALSE(controller->state().remoteVideoAvailable);
  ASSERT_EQ(port->sentOf<LiveHangupMessage>().size(), 1u);
  EXPECT_EQ(port->sentOf<LiveHangupMessage>()[0].reason, "viewer-left");
  EXPECT_EQ(record->closeCount, 1);
  EXPECT_EQ(port->disconnectCount, 1);
  // Lets late events run, as a delayed reaction to the closed report could still replace the ended
  // phase.
  processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(controller->state().phase, LivePeerPhase::ended);
}

// The reason is sent before the connection closes: the other side sees the media path end sooner than
// a relayed message, and would take the end for a dropped connection.
TEST_F(LivePeerControllerTest, HangUpClosesTheConnectionOnlyOnceItsReasonIsSent) {
  build();
  connectViewer();
  port->holdSends = true;
  auto hanging = controller->hangUp(QStringLiteral("privacy-shutter-closed"));
  ASSERT_TRUE(processUntil([&] { return port->heldSends.size() == 1; }));
  // Gives an early close time to show. This wait has to stay shorter than the time hangUp() allows
  // for a send, or the connection would rightly be closed by then.
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(record->closeCount, 0) << "the connection closed before its reason went out";
  EXPECT_EQ(port->disconnectCount, 0);
  port->heldSends[0].succeed();
  waitForTask(std::move(hanging));
  EXPECT_EQ(record->closeCount, 1);
  EXPECT_EQ(port->disconnectCount, 1);
  EXPECT_EQ(controller->state().endReason, LivePeerEndReason::localHangup);
}

TEST_F(LivePeerControllerTest, RemoteHangUpEndsTheSession) {
  build();
  connectViewer();
  port->deliver(LiveHangupMessage{QStringLiteral("camera-stopped")}, LivePeerRole::camera);
  ASSERT_TRUE(reaches(LivePeerPhase::ended));
  // Whatever reason text the camera sent, the end reason is remoteHangup, which tells this end
  // from the viewer's own hang-up.
  EXPECT_EQ(controller->state().endReason, LivePeerEndReason::remoteHangup);
  EXPECT_EQ(record->closeCount, 1);
}

TEST_F(LivePeerControllerTest, RemoteAudioOutsideTheAuthorizationFailsTheSession) {
  build();
  // The last flag covers remote audio. Video alone is then accepted and audio shows as muted, but
  // audio that arrives anyway ends the session as a protocol error.
  port->authorization = LivePeerAuthorization{true, true, true, false};
  connectViewer();
  record->callbacks.onRemoteMedia(LiveRemoteMedia{true, false});
  ASSERT_TRUE(processUntil([&] { return controller->state().remoteVideoAvailable; }));
  EXPECT_TRUE(controller->state().remoteAudioMuted);
  record->callbacks.onRemoteMedia(LiveRemoteMedia{true, true});
  expectError(LivePeerFailure::protocol, QStringLiteral("LivePeerException"));
  EXPECT_FALSE(controller->state().remoteVideoAvailable);
}

TEST_F(LivePeerControllerTest, DisposeDuringSetUpClosesTheLateDriverAndPublishesNothing) {
  build();
  driverGate.emplace();
  auto starting = controller->start(LivePeerRole::viewer, kLiveTestSession);
  ASSERT_TRUE(processUntil([&] { return port->connectCount == 1; }));
  // Counted before disposal, so one more state report from then on would make the final comparison
  // fail.
  const auto published = phases.size();
  controller->dispose();
  // The factory finishes only now and hands over a driver nobody needs. The controller has to
  // close it, or it would be left open.
  driverGate->succeed();
  waitForTask(std::move(starting));
  ASSERT_TRUE(processUntil([&] { return record->closeCount == 1; }));
  auto closing = controller->closed();
  waitForTask(std::move(closing));
  EXPECT_EQ(phases.size(), published);
  // The late driver was closed without being initialised, so its call log is empty.
  EXPECT_TRUE(record->calls.isEmpty());
  // Calls after disposal do nothing or fail with their state error.
  waitForTask(controller->start(LivePeerRole::viewer, kLiveTestSession));
  EXPECT_THROW(waitForTask(controller->applyCameraVideoProfile(LiveVideoProfile::saver)), LivePeerStateError);
}

TEST_F(LivePeerControllerTest, DestroyingTheControllerMidSessionClosesWhatItMadeAndThePort) {
  build();
  driverGate.emplace();
  auto starting = controller->start(LivePeerRole::viewer, kLiveTestSession);
  ASSERT_TRUE(processUntil([&] { return port->connectCount == 1; }));
  // The start task is still waiting in the factory. It has to finish without the controller, and
  // the driver that comes out of it must still be closed.
  controller.reset();
  driverGate->succeed();
  waitForTask(std::move(starting));
  EXPECT_TRUE(processUntil([&] { return record->closeCount == 1; }));

  // A connected session: the destructor disposes it, closing the driver without a hang-up message.
  record = std::make_shared<LiveDriverRecord>();
  // The new record begins with a close count of 0, so the closing below can only be this
  // session's.
  build();
  connectViewer();
  // The port goes with the controller's teardown once it is closed.
  bool portGone = false;
  QObject::connect(port, &QObject::destroyed, [&] { portGone = true; });
  controller.reset();
  // Both are awaited, because the teardown may go on in the event loop after the destructor has
  // returned.
  EXPECT_TRUE(processUntil([&] { return record->closeCount == 1 && portGone; }));
}

TEST_F(LivePeerControllerTest, ViewerOfferCheckPassesOnlyOncePublished) {
  build();
  // Nothing has been started, so the check throws. After start() the offer has been sent and the
  // same call passes.
  EXPECT_THROW(waitForTask(controller->requireAuthorizedViewerOfferPublished()), LivePeerException);
  startAndSettle(LivePeerRole::viewer);
  EXPECT_NO_THROW(waitForTask(controller->requireAuthorizedViewerOfferPublished()));
  // The session is still only connecting. The sample equals a default one, and asking for it is
  // not an error.
  const auto sample = waitForTask(controller->sampleCameraVideoNetwork());
  EXPECT_EQ(sample, LiveVideoNetworkSample{});
}

}  // namespace
}  // namespace qf
