// Remote camera control through the live peer controller, each side against a scripted port: the
// viewer's refusals, limits and settlements, and the camera's checks, single answers and bounded
// handlers.
#include "core/async/wait_for_task.h"
#include "live_peer_test_doubles.h"
#include "media/live/live_peer_controller.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace qf {
namespace {

using testing::LiveDriverRecord;
using testing::processUntil;
using testing::ScriptedLiveDriver;
using testing::ScriptedLivePort;

const QString kControlSession = QStringLiteral("pair-1");
// Fixed ids for commands delivered to the camera. They differ so that each answer can be matched
// to its command.
const QString kControlIdA = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
const QString kControlIdB = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBB");
const QString kControlIdC = QStringLiteral("CCCCCCCCCCCCCCCCCCCCCC");

const std::set<RemoteCameraControlCommand> kEveryControl{
    RemoteCameraControlCommand::switchLens, RemoteCameraControlCommand::setTorch,
    RemoteCameraControlCommand::setSensorZoom, RemoteCameraControlCommand::setVideoQuality};

// A free coroutine that takes the record by value: its frame keeps its own reference, whatever
// happens to the lambda that called it.
QCoro::Task<std::unique_ptr<LivePeerDriver>> makeControlDriver(std::shared_ptr<LiveDriverRecord> record) {
  co_return std::make_unique<ScriptedLiveDriver>(record);
}

QCoro::Task<MediaStreamPtr> provideControlStream(WebRTC *webrtc) {
  co_return std::make_shared<MediaStreamNative>(*webrtc, QStringLiteral("local"), QStringLiteral("owner"));
}

// Runs a control request to its end: the camera's result, or the local failure.
struct ControlOutcome {
  // After controlOutcomeOf, either the result or the failure is set, not both. The message stays
  // empty when the camera answered, even if its answer was a refusal.
  std::optional<RemoteCameraControlResult> result;
  std::optional<RemoteCameraControlFailure> failure;
  QString message;
};

// The request already runs when it is passed in, as QCoro tasks start at the call. Only
// RemoteCameraControlException becomes an outcome; another exception passes on to the caller.
QCoro::Task<ControlOutcome> controlOutcomeOf(QCoro::Task<RemoteCameraControlResult> request) {
  ControlOutcome outcome;
  try {
    outcome.result = co_await std::move(request);
  } catch (const RemoteCameraControlException &error) {
    outcome.failure = error.failure();
    outcome.message = error.message();
  }
  co_return outcome;
}

// Holds one controller at a time between a scripted port and a scripted driver. The engine and
// WebRTC are declared first, so they are destroyed after the controller that uses streams made
// from them.
class LivePeerCameraControlTest : public ::testing::Test {
 protected:
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  std::shared_ptr<LiveDriverRecord> record = std::make_shared<LiveDriverRecord>();
  // Not owned: the controller receives the port in build(), so this pointer may be used only while
  // that controller lives. Each build() replaces it.
  ScriptedLivePort *port = nullptr;
  std::unique_ptr<LivePeerController> controller;
  // What the camera's handler was called with, in call order. The copied consent contexts let a
  // test look at a consent after its handler has been answered.
  std::vector<std::pair<RemoteCameraControlRequest, RemoteCameraControlConsentContext>> handled;

  void build(LivePeerControllerOptions options = {}) {
    auto owned = std::make_unique<ScriptedLivePort>();
    // The raw pointer has to be taken before ownership moves into the controller below.
    port = owned.get();
    options.localMediaStreamProvider = [this] { return provideControlStream(&webrtc); };
    // The factory reads `record` when it is called, not here. A test that wants a fresh log
    // replaces `record` before it builds and connects.
    controller = std::make_unique<LivePeerController>([this] { return makeControlDriver(record); }, std::move(owned),
                                                      std::move(options));
  }
  bool reaches(LivePeerPhase phase, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    return processUntil([&] { return controller->state().phase == phase; }, bound);
  }
  // Brings a session up from either side: start, deliver the description the other side would
  // send, wait until the driver has applied it, then report the transport as connected. It returns
  // void because gtest's ASSERT macros need that.
  void connect(LivePeerRole role) {
    waitForTask(controller->start(role, kControlSession));
    if (role == LivePeerRole::viewer) {
      port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}},
                    LivePeerRole::camera);
    } else {
      port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}}, LivePeerRole::viewer);
    }
    // The driver's log shows that the description got through. Reporting the transport before this
    // could reach the controller in the middle of negotiation.
    ASSERT_TRUE(processUntil([&] {
      return record->calls.contains(QStringLiteral("setRemote:v=0 ") +
                                    (role == LivePeerRole::viewer ? "answer" : "offer"));
    }));
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    ASSERT_TRUE(reaches(LivePeerPhase::connected));
  }
  void publishCapabilities(std::set<RemoteCameraControlCommand> commands) {
    port->deliver(LiveRemoteControlCapabilitiesMessage{std::move(commands)}, LivePeerRole::camera);
    // Waits for the state instead of trusting the delivery, so that requests made after this
    // helper see the capabilities.
    ASSERT_TRUE(processUntil([&] { return controller->state().remoteCameraControlCapabilitiesKnown; }));
  }
  // Results the camera has sent so far, in sending order. The list is rebuilt on each call, so it
  // can be polled inside processUntil.
  std::vector<RemoteCameraControlResult> results() const {
    std::vector<RemoteCameraControlResult> found;
    for (const auto &message : port->sentOf<LiveRemoteControlResultMessage>()) found.push_back(message.result);
    return found;
  }
  // A camera whose handler answers `applied` unless `held` keeps it waiting.
  void buildCamera(RemoteCameraControlAvailabilityProvider provider, std::optional<SharedOperation<>> held = {}) {
    LivePeerControllerOptions options;
    options.remoteCameraControlAvailabilityProvider = std::move(provider);
    options.remoteCameraControlHandler = [this, held](RemoteCameraControlRequest request,
                                                      RemoteCameraControlConsentContext context) {
      // Recorded before the handler may wait, so a test can inspect the consent of a command that
      // is still being held.
      handled.emplace_back(request, context);
      return applyHeld(held);
    };
    build(std::move(options));
  }
  // Static, with the gate passed by value, so the waiting coroutine depends on neither the fixture
  // nor the captures of the handler lambda.
  static QCoro::Task<RemoteCameraControlStatus> applyHeld(std::optional<SharedOperation<>> held) {
    if (held) {
      auto waiting = held->result();
      co_await std::move(waiting);
    }
    co_return RemoteCameraControlStatus::applied;
  }
  static QCoro::Task<std::set<RemoteCameraControlCommand>> offer(std::set<RemoteCameraControlCommand> commands) {
    co_return commands;
  }
  // The co_return that is never reached makes this a coroutine. The exception is therefore stored
  // in the task and appears when the provider's answer is awaited, not when the provider is
  // called.
  static QCoro::Task<std::set<RemoteCameraControlCommand>> refuse() {
    throw std::runtime_error("camera busy");
    co_return std::set<RemoteCameraControlCommand>{};
  }
};

TEST_F(LivePeerCameraControlTest, ViewerRefusesRequestsTheSessionCannotCarryWithoutSendingThem) {
  build();
  connect(LivePeerRole::viewer);
  // Taken after connecting, because the viewer's offer has already gone through the port by then.
  const auto sentBefore = port->sent.size();

  // Nothing is known about the camera yet.
  auto early = waitForTask(controlOutcomeOf(controller->switchRemoteCameraLens()));
  EXPECT_EQ(early.failure, RemoteCameraControlFailure::unavailable);
  EXPECT_EQ(early.message, "This camera control is not available in the active session.");

  // The range is checked before availability: with the capabilities still unknown, the lens
  // request above fails as unavailable but these fail as unsupported. NaN needs its own case
  // because it compares false with both limits.
  for (const double zoom : {0.5, 4.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(zoom);
    auto outcome = waitForTask(controlOutcomeOf(controller->setRemoteCameraSensorZoom(zoom)));
    EXPECT_EQ(outcome.failure, RemoteCameraControlFailure::unsupported);
    EXPECT_EQ(outcome.message, "Sensor zoom must be between 1.0 and 4.0.");
  }

  // The camera accepts only the lens; capabilities sent by the viewer's own role change nothing.
  port->deliver(LiveRemoteControlCapabilitiesMessage{kEveryControl}, LivePeerRole::viewer);
  publishCapabilities({RemoteCameraControlCommand::switchLens});
  EXPECT_EQ(controller->state().availableRemoteCameraControls,
            (std::set<RemoteCameraControlCommand>{RemoteCameraControlCommand::switchLens}));
  EXPECT_TRUE(controller->state().canRequestRemoteCameraControl(RemoteCameraControlCommand::switchLens));
  // The text is the same as for the early lens request, but the failure differs: unavailable while
  // the capabilities are unknown, unsupported once they are known and lack the command.
  auto torch = waitForTask(controlOutcomeOf(controller->setRemoteCameraTorch(true)));
  EXPECT_EQ(torch.failure, RemoteCameraControlFailure::unsupported);
  EXPECT_EQ(torch.message, "This camera control is not available in the active session.");
  // The lens, the four zooms and the torch were all refused locally, so the count has not moved,
  // and the session goes on.
  EXPECT_EQ(port->sent.size(), sentBefore);
  EXPECT_EQ(controller->state().phase, LivePeerPhase::connected);
}

// A viewer whose session gives no camera control (a member granted live view and talk) never hears
// the camera's capabilities: once connected it knows it may control nothing, instead of waiting for
// an announcement that cannot come. A session that gives camera control still waits for it.
TEST_F(LivePeerCameraControlTest, AViewerWithoutCameraControlKnowsAtConnectionThatItControlsNothing) {
  for (const bool granted : {false, true}) {
    SCOPED_TRACE(granted);
    // A fresh log for each round. With the old one, connect() would find the answer of the
    // previous round and go on too early.
    record = std::make_shared<LiveDriverRecord>();
    build();
    // The third flag grants camera control. It is set after build(), which makes the port, and
    // before connect(), which starts the session.
    port->authorization = LivePeerAuthorization{true, true, granted, true};
    connect(LivePeerRole::viewer);
    // Without the grant the empty set is final and a request is unsupported. With it the set is
    // also empty, but only because no announcement has come yet, so a request is unavailable.
    EXPECT_EQ(controller->state().remoteCameraControlCapabilitiesKnown, !granted);
    EXPECT_TRUE(controller->state().availableRemoteCameraControls.empty());
    auto refused = waitForTask(controlOutcomeOf(controller->switchRemoteCameraLens()));
    EXPECT_EQ(refused.failure,
              granted ? RemoteCameraControlFailure::unavailable : RemoteCameraControlFailure::unsupported);
    // A reconnect forgets it until the transport is connected again.
    record->callbacks.onConnectionState(LivePeerTransportState::disconnected);
    ASSERT_TRUE(reaches(LivePeerPhase::reconnecting));
    EXPECT_FALSE(controller->state().remoteCameraControlCapabilitiesKnown);
    // Disposes and waits for the teardown to finish before the next round replaces the controller
    // and its log.
    controller->dispose();
    waitForTask(controller->closed());
  }
}

// Follows the pending count through its whole range: four requests fill it, a fifth is refused at
// once, one answer frees a place, a new request takes it, and a hang-up empties it.
TEST_F(LivePeerCameraControlTest, ViewerKeepsFourRequestsPendingAndSettlesEachOnce) {
  build();
  connect(LivePeerRole::viewer);
  publishCapabilities(kEveryControl);

  // The tasks are kept without being awaited. Each request is already under way, so all four are
  // pending together when the count is read below.
  std::vector<QCoro::Task<ControlOutcome>> requests;
  requests.push_back(controlOutcomeOf(controller->switchRemoteCameraLens()));
  requests.push_back(controlOutcomeOf(controller->setRemoteCameraTorch(true)));
  requests.push_back(controlOutcomeOf(controller->setRemoteCameraSensorZoom(2.5)));
  requests.push_back(controlOutcomeOf(controller->setRemoteCameraVideoQuality(LiveVideoProfile::saver)));
  EXPECT_EQ(controller->state().pendingRemoteCameraControlCount, 4);
  auto fifth = waitForTask(controlOutcomeOf(controller->switchRemoteCameraLens()));
  EXPECT_EQ(fifth.failure, RemoteCameraControlFailure::capacity);
  EXPECT_EQ(fifth.message, "The session camera-control limit was reached.");

  ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveRemoteControlCommandMessage>().size() == 4; }));
  const auto commands = port->sentOf<LiveRemoteControlCommandMessage>();
  // A set drops duplicates, so a size of 4 proves that each command got an id of its own.
  std::set<QString> ids;
  for (const auto &command : commands) ids.insert(remoteCameraControlCommandIdOf(command.request));
  EXPECT_EQ(ids.size(), 4u);
  for (const auto &id : ids) EXPECT_TRUE(remote_camera_control::isValidCommandId(id)) << id.toStdString();
  // Commands go out in the order they were requested, so index 2 is the zoom and index 3 the video
  // quality.
  const auto &zoom = std::get<SetRemoteCameraSensorZoomRequest>(commands[2].request);
  EXPECT_DOUBLE_EQ(zoom.zoom, 2.5);
  EXPECT_EQ(std::get<SetRemoteCameraVideoQualityRequest>(commands[3].request).profile, LiveVideoProfile::saver);

  const QString lensId = remoteCameraControlCommandIdOf(commands[0].request);
  // A refusal by the camera is still an answer: it arrives as a result with status rejected, not
  // as a local failure.
  const RemoteCameraControlResult rejected{lensId, RemoteCameraControlCommand::switchLens,
                                           RemoteCameraControlStatus::rejected};
  port->deliver(LiveRemoteControlResultMessage{rejected}, LivePeerRole::camera);
  auto first = waitForTask(std::move(requests[0]));
  ASSERT_TRUE(first.result.has_value());
  EXPECT_EQ(*first.result, rejected);
  EXPECT_EQ(controller->state().pendingRemoteCameraControlCount, 3);
  // A repeated result is ignored; a new request fits again.
  port->deliver(LiveRemoteControlResultMessage{rejected}, LivePeerRole::camera);
  // Reuses the slot whose task was moved out above. Three pending requests plus this one make
  // four, which is within the limit again.
  requests[0] = controlOutcomeOf(controller->switchRemoteCameraLens());
  EXPECT_EQ(controller->state().pendingRemoteCameraControlCount, 4);

  // A hang-up settles everything still pending as stale.
  waitForTask(controller->hangUp(QStringLiteral("done")));
  // Covers the three original requests and the new one. The failure is staleSession, which tells a
  // session that ended from a camera that was too slow.
  for (auto &request : requests) {
    auto outcome = waitForTask(std::move(request));
    EXPECT_EQ(outcome.failure, RemoteCameraControlFailure::staleSession);
    EXPECT_EQ(outcome.message, "The camera-control session ended before acknowledgement.");
  }
  EXPECT_EQ(controller->state().pendingRemoteCameraControlCount, 0);
  EXPECT_FALSE(controller->state().remoteCameraControlCapabilitiesKnown);
}

// Here the controller's own time limit ends the request, so this test takes that long in real
// time.
TEST_F(LivePeerCameraControlTest, ViewerTimesOutAnUnansweredRequestAndIgnoresItsLateResult) {
  build();
  connect(LivePeerRole::viewer);
  publishCapabilities(kEveryControl);
  auto request = controlOutcomeOf(controller->switchRemoteCameraLens());
  ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveRemoteControlCommandMessage>().size() == 1; }));
  // The id is kept so that the late result names a request that was really sent. An id that was
  // never issued would end the session instead, as the protocol test below shows.
  const QString id = remoteCameraControlCommandIdOf(port->sentOf<LiveRemoteControlCommandMessage>()[0].request);
  auto outcome = waitForTask(std::move(request));
  EXPECT_EQ(outcome.failure, RemoteCameraControlFailure::timeout);
  EXPECT_EQ(outcome.message, "The camera did not acknowledge the control request in time.");
  port->deliver(
      LiveRemoteControlResultMessage{{id, RemoteCameraControlCommand::switchLens, RemoteCameraControlStatus::applied}},
      LivePeerRole::camera);
  // The condition is never true, so this runs the event loop for the full 200 ms and gives a wrong
  // reaction to the late result time to show.
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(controller->state().phase, LivePeerPhase::connected);
}

// A result has to name both the id and the command of a request the viewer sent. Each case breaks
// one part of that while a real request is pending.
TEST_F(LivePeerCameraControlTest, ViewerEndsTheSessionOnResultsThatBreakTheProtocol) {
  struct Case {
    const char *name;
    LivePeerRole sender;
    bool knownId;
    RemoteCameraControlCommand command;
    const char *id;
  };
  const Case cases[] = {
      {"unknown id", LivePeerRole::camera, false, RemoteCameraControlCommand::switchLens, "ZZZZZZZZZZZZZZZZZZZZZZ"},
      {"malformed id", LivePeerRole::camera, false, RemoteCameraControlCommand::switchLens, "short"},
      {"other command", LivePeerRole::camera, true, RemoteCameraControlCommand::setTorch, nullptr},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    record = std::make_shared<LiveDriverRecord>();
    build();
    connect(LivePeerRole::viewer);
    publishCapabilities(kEveryControl);
    auto pending = controlOutcomeOf(controller->switchRemoteCameraLens());
    ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveRemoteControlCommandMessage>().size() == 1; }));
    // The last case takes the real id and changes only the command. Its id field is null and has
    // to stay unread, which this choice ensures.
    const QString id = testCase.knownId
                           ? remoteCameraControlCommandIdOf(port->sentOf<LiveRemoteControlCommandMessage>()[0].request)
                           : QString::fromLatin1(testCase.id);
    port->deliver(LiveRemoteControlResultMessage{{id, testCase.command, RemoteCameraControlStatus::applied}},
                  testCase.sender);
    ASSERT_TRUE(reaches(LivePeerPhase::error));
    EXPECT_EQ(controller->state().failure, LivePeerFailure::protocol);
    // The protocol error settles the innocent request too, as staleSession, instead of leaving it
    // to run into its timeout.
    EXPECT_EQ(waitForTask(std::move(pending)).failure, RemoteCameraControlFailure::staleSession);
    controller.reset();
  }
}

// Four commands give three answers: the repeated lens command is answered once, the torch is
// refused because it was not offered, and the zoom is applied.
TEST_F(LivePeerCameraControlTest, CameraPublishesWhatItAcceptsAndAnswersEachCommandOnce) {
  buildCamera([] {
    return offer({RemoteCameraControlCommand::switchLens, RemoteCameraControlCommand::setSensorZoom});
  });
  connect(LivePeerRole::camera);
  ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveRemoteControlCapabilitiesMessage>().size() == 1; }));
  EXPECT_EQ(port->sentOf<LiveRemoteControlCapabilitiesMessage>()[0].availableCommands,
            (std::set<RemoteCameraControlCommand>{RemoteCameraControlCommand::switchLens,
                                                  RemoteCameraControlCommand::setSensorZoom}));

  port->deliver(LiveRemoteControlCommandMessage{SwitchRemoteCameraLensRequest{kControlIdA}}, LivePeerRole::viewer);
  port->deliver(LiveRemoteControlCommandMessage{SwitchRemoteCameraLensRequest{kControlIdA}}, LivePeerRole::viewer);
  port->deliver(LiveRemoteControlCommandMessage{SetRemoteCameraTorchRequest{kControlIdB, true}}, LivePeerRole::viewer);
  port->deliver(LiveRemoteControlCommandMessage{SetRemoteCameraSensorZoomRequest{kControlIdC, 3.0}},
                LivePeerRole::viewer);
  ASSERT_TRUE(processUntil([&] { return results().size() == 3; }));
  // Three results are already in. The extra 200 ms is there to catch a fourth, which a second
  // answer to the repeated command would cause.
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  const auto answered = results();
  ASSERT_EQ(answered.size(), 3u);
  // Looked up by id, so the checks do not depend on the order in which the answers were sent.
  std::map<QString, RemoteCameraControlResult> byId;
  for (const auto &result : answered) byId[result.commandId] = result;
  EXPECT_EQ(byId[kControlIdA].status, RemoteCameraControlStatus::applied);
  EXPECT_EQ(byId[kControlIdB].status, RemoteCameraControlStatus::unsupported);
  EXPECT_EQ(byId[kControlIdB].command, RemoteCameraControlCommand::setTorch);
  EXPECT_EQ(byId[kControlIdC].status, RemoteCameraControlStatus::applied);
  // Only the lens and the zoom reached the handler. The repeat and the torch were settled without
  // calling it.
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(std::get<SetRemoteCameraSensorZoomRequest>(handled[1].first).zoom, 3.0);
  // The printed form hides the session, so logging a context does not give the session id away.
  EXPECT_EQ(handled[0].second.toString(), "RemoteCameraControlConsentContext(session: [REDACTED])");
  for (const auto &message : port->sent) EXPECT_EQ(message.senderRole, LivePeerRole::camera);

  // A handler's consent ends with the session.
  EXPECT_FALSE(handled[0].second.isSessionActive());
  // The consent was already inactive before this hang-up: it does not outlast the answer to its
  // own command.
  waitForTask(controller->hangUp(QStringLiteral("done")));
  EXPECT_EQ(controller->state().phase, LivePeerPhase::ended);
}

// Unlike a command that is merely not offered, which gets an unsupported answer, these inputs end
// the session. They are bad ids, bad zoom values and message types a viewer may not send.
TEST_F(LivePeerCameraControlTest, CameraEndsTheSessionOnCommandsThatBreakTheProtocol) {
  struct Case {
    const char *name;
    LiveSignalingPayload payload;
  };
  const Case cases[] = {
      {"malformed id", LiveRemoteControlCommandMessage{SwitchRemoteCameraLensRequest{QStringLiteral("short id")}}},
      {"zoom beyond 4", LiveRemoteControlCommandMessage{SetRemoteCameraSensorZoomRequest{kControlIdA, 4.5}}},
      {"zoom not a number",
       LiveRemoteControlCommandMessage{SetRemoteCameraSensorZoomRequest{kControlIdA, std::nan("")}}},
      {"result to the camera", LiveRemoteControlResultMessage{{kControlIdA, RemoteCameraControlCommand::switchLens,
                                                               RemoteCameraControlStatus::applied}}},
      {"capabilities to the camera", LiveRemoteControlCapabilitiesMessage{kEveryControl}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    record = std::make_shared<LiveDriverRecord>();
    // Every control is offered, so a refusal cannot come from a missing capability.
    buildCamera([] { return offer(kEveryControl); });
    connect(LivePeerRole::camera);
    port->deliver(testCase.payload, LivePeerRole::viewer);
    ASSERT_TRUE(reaches(LivePeerPhase::error));
    EXPECT_EQ(controller->state().failure, LivePeerFailure::protocol);
    // No result goes out for the offending message; the session error is the only reaction.
    EXPECT_TRUE(results().empty());
    controller.reset();
  }
}

TEST_F(LivePeerCameraControlTest, CameraRepublishesOnRefreshAndTheViewerFollows) {
  // Shared with the provider, so changing the set here changes what the provider returns on its
  // next call.
  auto offered = std::make_shared<std::set<RemoteCameraControlCommand>>(kEveryControl);
  buildCamera([offered] { return offer(*offered); });
  connect(LivePeerRole::camera);
  ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveRemoteControlCapabilitiesMessage>().size() == 1; }));
  *offered = {RemoteCameraControlCommand::setVideoQuality};
  waitForTask(controller->refreshRemoteCameraControlAvailability());
  // No polling is needed: once the awaited refresh has finished, the second announcement has
  // already been sent.
  ASSERT_EQ(port->sentOf<LiveRemoteControlCapabilitiesMessage>().size(), 2u);
  EXPECT_EQ(port->sentOf<LiveRemoteControlCapabilitiesMessage>()[1].availableCommands, *offered);
  // The lens is no longer accepted.
  port->deliver(LiveRemoteControlCommandMessage{SwitchRemoteCameraLensRequest{kControlIdA}}, LivePeerRole::viewer);
  ASSERT_TRUE(processUntil([&] { return results().size() == 1; }));
  EXPECT_EQ(results()[0].status, RemoteCameraControlStatus::unsupported);

  // After the camera hangs up, a refresh publishes nothing.
  waitForTask(controller->hangUp(QStringLiteral("done")));
  waitForTask(controller->refreshRemoteCameraControlAvailability());
  EXPECT_EQ(port->sentOf<LiveRemoteControlCapabilitiesMessage>().size(), 2u);
}

// A failing provider still leads to an announcement, with an empty set, so the viewer learns that
// it may control nothing instead of waiting.
TEST_F(LivePeerCameraControlTest, CameraWhoseProviderFailsAcceptsNothing) {
  buildCamera([] { return refuse(); });
  connect(LivePeerRole::camera);
  ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveRemoteControlCapabilitiesMessage>().size() == 1; }));
  EXPECT_TRUE(port->sentOf<LiveRemoteControlCapabilitiesMessage>()[0].availableCommands.empty());
  port->deliver(LiveRemoteControlCommandMessage{SwitchRemoteCameraLensRequest{kControlIdA}}, LivePeerRole::viewer);
  ASSERT_TRUE(processUntil([&] { return results().size() == 1; }));
  EXPECT_EQ(results()[0].status, RemoteCameraControlStatus::unsupported);
  EXPECT_TRUE(handled.empty());
}

TEST_F(LivePeerCameraControlTest, CameraAnswersASlowHandlerFailedAfterSixSecondsAndEndsItsConsent) {
  // Left unsettled until the end of the test, so the handler starts, records its call and then
  // waits.
  SharedOperation<> never;
  buildCamera([] { return offer(kEveryControl); }, never);
  connect(LivePeerRole::camera);
  ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveRemoteControlCapabilitiesMessage>().size() == 1; }));
  // Measured from before the delivery, so the time covers the whole wait. Six seconds less 5 % is
  // 5.7 s, and the 5.5 s bound below leaves some room under that.
  const auto started = std::chrono::steady_clock::now();
  port->deliver(LiveRemoteControlCommandMessage{SwitchRemoteCameraLensRequest{kControlIdA}}, LivePeerRole::viewer);
  ASSERT_TRUE(processUntil([&] { return handled.size() == 1; }));
  EXPECT_TRUE(handled[0].second.isSessionActive());
  // The explicit 30 s leaves ample room beyond the handler's six seconds, even on a slow machine.
  ASSERT_TRUE(processUntil([&] { return results().size() == 1; }, std::chrono::seconds(30)));
  // Coarse timers may fire up to 5 % early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5500));
  EXPECT_EQ(results()[0].status, RemoteCameraControlStatus::failed);
  // The consent ends together with the failed answer, with no hang-up, so a handler still at work
  // can tell that it may no longer act.
  EXPECT_TRUE(handled[0].second.sessionEnded.isSettled());
  EXPECT_FALSE(handled[0].second.isSessionActive());
  // Lets the handler finish late with `applied`. The command already has its answer, so the number
  // of results has to stay at one.
  never.succeed();
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(results().size(), 1u);
}

}  // namespace
}  // namespace qf
