// The paired live signalling adapter over a real signalling client and the local service's relay on
// loopback TLS: peer-ready waits, origin checks, state errors, statuses and the camera's wait budget.
#include "pairing/live/network_live_signaling_adapter.h"

#include "live_adapter_test_support.h"
#include "network/pairing/pairing_api_client.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::LiveEventRecorder;
using testing::processUntil;
// Both helpers take the task itself, so a call that must fail is written inline; the first result
// is compared with the exception's text, the second with an optional code.
constexpr auto liveStateTextOf = testing::messageOf<LiveSignalingStateError>;
constexpr auto liveTransportCodeOf = testing::codeOf<SignalingTransportException>;

// One 43-character value, 42 plus 1, stands as the proof of both devices in each pairing call.
const QString kAdapterProof = QString(42, QLatin1Char('P')) + QLatin1Char('A');
const QString kCameraDevice = QStringLiteral("qf_camera");
const QString kViewerDevice = QStringLiteral("qf_viewer");

// A monotonic clock the test moves by hand.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  Micros now() const override { return now_; }
  // Nothing but the test moves this clock, so the time an adapter sees pass is exactly the sum of
  // the advances: 300 s and later 600 s make 900 s in the camera budget test.
  void advance(Micros by) { now_ += by; }

 private:
  Micros now_{1'000'000};
};

// A true result means the time ran out. It is a coroutine of its own so that the readinessWait
// lambda can stay a plain function that returns this task.
QCoro::Task<bool> timedOutAtOnce() { co_return true; }

// Fixture that gives each test its own running service and a freshly confirmed pair of
// credentials, one per role. Test bodies dereference camera_ and viewer_ unchecked: a fatal
// failure in SetUp makes GoogleTest skip the body, so they are reached only after pair() has
// filled both.
class NetworkLiveSignalingAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.listen());
    PairingApiClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
    pairing_ = std::make_unique<PairingApiClient>(false, service_.baseUri(), std::move(options));
    // The credentials are optionals because they exist only once pairing is done; std::tie assigns
    // both from the one returned pair, camera first.
    std::tie(camera_, viewer_) = pair();
  }

  // Runs the whole pairing over the service: the camera offers, the viewer joins with the offer's
  // secret, then both confirm with the code from the join. The order matters, as each step uses
  // values that an earlier one returned.
  std::pair<PairCredential, PairCredential> pair() {
    const auto live = PairingPurpose::legacyLive;
    const auto offer = waitForTask(pairing_->createOffer(kCameraDevice, kAdapterProof, live));
    const auto joined =
        waitForTask(pairing_->joinOffer(offer.pairId, kViewerDevice, offer.pairingSecret, kAdapterProof, live));
    // The result is dropped because the camera has not confirmed yet at this point; the viewer's
    // credential is fetched by the status poll below, after both confirmations.
    waitForTask(pairing_->confirm(offer.pairId, kViewerDevice, PairingRole::viewer, kAdapterProof,
                                  joined.confirmationCode, live));
    const auto camera = waitForTask(pairing_->confirm(offer.pairId, kCameraDevice, PairingRole::camera, kAdapterProof,
                                                      joined.confirmationCode, live));
    const auto viewer =
        waitForTask(pairing_->pollStatus(offer.pairId, kViewerDevice, PairingRole::viewer, kAdapterProof, live));
    // Both credentials are dereferenced without a check, which relies on the pairing having been
    // confirmed by both sides above.
    return {*camera.credential, *viewer.credential};
  }

  // Read from the camera's credential but valid for either side, since both credentials come from
  // the same offer.
  QString pairId() const { return camera_->pairId(); }
  // Computes the expected relay session from the pair id, so tests can compare it with what an
  // adapter reports and write it into injected frames without asking the adapter.
  QString relaySession() const { return testing::PairingTestEndpoints::iceSessionIdFor(pairId()); }

  // Both adapters connected and ready.
  void connectBoth(NetworkLiveSignalingAdapter &camera, NetworkLiveSignalingAdapter &viewer) {
    // Both connects must be started before either is awaited. Each finishes only when its peer is
    // there too, so awaiting the camera first would wait for a viewer that has not been started.
    auto cameraReady = camera.connect(LivePeerRole::camera, pairId());
    auto viewerReady = viewer.connect(LivePeerRole::viewer, pairId());
    waitForTask(std::move(cameraReady));
    waitForTask(std::move(viewerReady));
  }

  // Fills in the pair id of the fixture's credentials. A test that needs a foreign pair id has to
  // build the LiveSignalingMessage by hand.
  LiveSignalingMessage message(LivePeerRole sender, LiveSignalingPayload payload) const {
    return LiveSignalingMessage{pairId(), sender, std::move(payload)};
  }

  // Declared first and therefore destroyed last, so the service outlives the pairing client that
  // talks to it. Adapters are locals of the test bodies and are gone before any of these fields.
  testing::ControlPlaneTestService service_;
  std::unique_ptr<PairingApiClient> pairing_;
  std::optional<PairCredential> camera_;
  std::optional<PairCredential> viewer_;
};

TEST_F(NetworkLiveSignalingAdapterTest, BothSidesBecomeReadyAndExchangeEveryLiveMessage) {
  auto camera = testing::liveTestAdapter(service_, *camera_);
  auto viewer = testing::liveTestAdapter(service_, *viewer_);
  LiveEventRecorder cameraSeen, viewerSeen;
  // The recorders are attached before the first connect; attached later, they would miss the
  // connecting status that the list below expects at its front.
  cameraSeen.watch(*camera);
  viewerSeen.watch(*viewer);
  EXPECT_EQ(camera->liveAuthorization(), std::nullopt);

  // Two connects of one side share one attempt and end together.
  auto first = viewer->connect(LivePeerRole::viewer, pairId());
  // Started while the first attempt is still pending. If it opened its own attempt, the relay
  // would count two connections for the viewer and the recorder would hold connecting twice.
  auto second = viewer->connect(LivePeerRole::viewer, pairId());
  auto cameraReady = camera->connect(LivePeerRole::camera, pairId());
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  waitForTask(std::move(cameraReady));
  EXPECT_EQ(service_.relay().connectionCount(kViewerDevice), 1);
  EXPECT_EQ(viewerSeen.statusList(),
            (std::vector<LiveSignalingStatus>{LiveSignalingStatus::connecting, LiveSignalingStatus::connected}));
  EXPECT_EQ(camera->liveAuthorization(), LivePeerAuthorization::allGranted());
  EXPECT_EQ(viewer->relaySessionId(), relaySession());
  EXPECT_EQ(camera->relaySessionId(), relaySession());
  // Connecting again while ready returns at once.
  waitForTask(viewer->connect(LivePeerRole::viewer, pairId()));

  // Waits for each send before the next one starts, which fixes the order within each direction
  // and lets the received lists be compared element by element.
  const auto sent = [&](NetworkLiveSignalingAdapter &from, LivePeerRole role, LiveSignalingPayload payload) {
    waitForTask(from.send(message(role, std::move(payload))));
  };
  sent(*viewer, LivePeerRole::viewer, LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0\r\n"), 0}});
  sent(*camera, LivePeerRole::camera, LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0\r\n"), 0}});
  sent(*camera, LivePeerRole::camera,
       LiveIceMessage{{QStringLiteral("candidate:1 1 udp 1 127.0.0.1 9 typ host"), QStringLiteral("0"), 0, 0}});
  sent(*camera, LivePeerRole::camera,
       LiveRemoteControlCapabilitiesMessage{
           {RemoteCameraControlCommand::setTorch, RemoteCameraControlCommand::setVideoQuality}});
  const QString commandId(22, QLatin1Char('c'));
  const std::vector<RemoteCameraControlRequest> requests = {
      SwitchRemoteCameraLensRequest{commandId}, SetRemoteCameraTorchRequest{commandId, true},
      SetRemoteCameraSensorZoomRequest{commandId, 2.5},
      SetRemoteCameraVideoQualityRequest{commandId, LiveVideoProfile::saver}};
  for (const auto &request : requests) sent(*viewer, LivePeerRole::viewer, LiveRemoteControlCommandMessage{request});
  sent(*camera, LivePeerRole::camera,
       LiveRemoteControlResultMessage{
           {commandId, RemoteCameraControlCommand::setTorch, RemoteCameraControlStatus::unsupported}});
  sent(*viewer, LivePeerRole::viewer, LiveHangupMessage{QStringLiteral("done")});
  sent(*camera, LivePeerRole::camera, LiveHangupMessage{std::nullopt});

  // A finished send does not mean the other side has received the message, so the test waits for
  // the totals: the camera gets 1 offer, 4 control requests and 1 hangup, which is 6; the viewer
  // gets an answer, a candidate, capabilities, a result and a hangup, which is 5.
  ASSERT_TRUE(processUntil([&] { return cameraSeen.messages.size() == 6 && viewerSeen.messages.size() == 5; }));
  std::vector<LiveSignalingMessage> expectedAtCamera = {
      message(LivePeerRole::viewer, LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0\r\n"), 0}})};
  for (const auto &request : requests) {
    expectedAtCamera.push_back(message(LivePeerRole::viewer, LiveRemoteControlCommandMessage{request}));
  }
  expectedAtCamera.push_back(message(LivePeerRole::viewer, LiveHangupMessage{QStringLiteral("done")}));
  // The two directions are compared separately because only the order within one direction is
  // fixed. Equality of the whole list also rules out duplicates and any echo of a side's own
  // messages.
  EXPECT_EQ(cameraSeen.messages, expectedAtCamera);
  const std::vector<LiveSignalingMessage> expectedAtViewer = {
      message(LivePeerRole::camera, LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0\r\n"), 0}}),
      message(LivePeerRole::camera,
              LiveIceMessage{{QStringLiteral("candidate:1 1 udp 1 127.0.0.1 9 typ host"), QStringLiteral("0"), 0, 0}}),
      message(LivePeerRole::camera,
              LiveRemoteControlCapabilitiesMessage{
                  {RemoteCameraControlCommand::setTorch, RemoteCameraControlCommand::setVideoQuality}}),
      message(LivePeerRole::camera, LiveRemoteControlResultMessage{{commandId, RemoteCameraControlCommand::setTorch,
                                                                    RemoteCameraControlStatus::unsupported}}),
      message(LivePeerRole::camera, LiveHangupMessage{std::nullopt})};
  EXPECT_EQ(viewerSeen.messages, expectedAtViewer);
  EXPECT_FALSE(cameraSeen.failedWith("invalid_peer_origin"));

  // The adapters are closed while the recorders still exist. The recorders are declared later and
  // so destroyed first, and the connected lambdas hold their address.
  waitForTask(camera->close());
  waitForTask(viewer->close());
  EXPECT_TRUE(cameraSeen.closed);
}

TEST_F(NetworkLiveSignalingAdapterTest, ContractViolationsRaiseTheirFixedStateErrors) {
  auto camera = testing::liveTestAdapter(service_, *camera_);
  auto viewer = testing::liveTestAdapter(service_, *viewer_);
  LiveEventRecorder cameraSeen;
  cameraSeen.watch(*camera);

  const std::string scope = "The live signaling scope does not match the authenticated credential.";
  // Each refusal breaks one half of the scope only: first the wrong role with the right pair id,
  // then the right role with a pair id one character too long.
  EXPECT_EQ(liveStateTextOf(camera->connect(LivePeerRole::viewer, pairId())), scope);
  EXPECT_EQ(liveStateTextOf(camera->connect(LivePeerRole::camera, pairId() + QLatin1Char('x'))), scope);
  // A refused scope emits nothing and opens nothing.
  EXPECT_TRUE(cameraSeen.statuses.empty());
  EXPECT_EQ(service_.relay().connectionCount(kCameraDevice), 0);

  const auto offer = LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0\r\n"), 0}};
  EXPECT_EQ(liveStateTextOf(camera->send(message(LivePeerRole::camera, offer))),
            "No live signaling session is active.");

  // The camera alone: its transport is up, its peer is not.
  auto waiting = camera->connect(LivePeerRole::camera, pairId());
  // Waiting for the relay to see the socket separates the two errors: before any connect there is
  // no active session, while from here on the session exists and only the peer is lacking.
  ASSERT_TRUE(processUntil([&] { return service_.relay().isConnected(kCameraDevice); }));
  EXPECT_EQ(liveStateTextOf(camera->send(message(LivePeerRole::camera, offer))),
            "The paired signaling peer is not ready.");
  auto viewerReady = viewer->connect(LivePeerRole::viewer, pairId());
  // The send refused above did not disturb the pending connect, which still completes once the
  // viewer arrives.
  waitForTask(std::move(waiting));
  waitForTask(std::move(viewerReady));
  // Each side is ready once the relay has told it of the other, which a loaded machine may deliver late.
  ASSERT_TRUE(
      processUntil([&] { return camera->liveAuthorization().has_value() && viewer->liveAuthorization().has_value(); }));

  const std::string otherScope = "The outbound live signaling message has a different scope.";
  // Again one half at a time: the right pair id with the other side's role, then the right role
  // with a foreign pair id.
  EXPECT_EQ(liveStateTextOf(camera->send(message(LivePeerRole::viewer, offer))), otherScope);
  EXPECT_EQ(liveStateTextOf(camera->send(LiveSignalingMessage{QStringLiteral("other"), LivePeerRole::camera, offer})),
            otherScope);
  const std::string wrongRole = "The authenticated role cannot send this camera-control message.";
  const QString commandId(22, QLatin1Char('c'));
  // Commands travel from viewer to camera, results and capabilities from camera to viewer. The
  // scope of these three messages is correct, so only the direction can cause the refusal.
  EXPECT_EQ(liveStateTextOf(camera->send(message(
                LivePeerRole::camera, LiveRemoteControlCommandMessage{SwitchRemoteCameraLensRequest{commandId}}))),
            wrongRole);
  EXPECT_EQ(liveStateTextOf(viewer->send(message(
                LivePeerRole::viewer, LiveRemoteControlResultMessage{{commandId, RemoteCameraControlCommand::setTorch,
                                                                      RemoteCameraControlStatus::applied}}))),
            wrongRole);
  EXPECT_EQ(liveStateTextOf(viewer->send(message(LivePeerRole::viewer, LiveRemoteControlCapabilitiesMessage{}))),
            wrongRole);
  // A message the codec refuses reaches the caller unchanged and leaves the scope up.
  EXPECT_EQ(
      testing::codeOf<SignalingProtocolException>(viewer->send(message(
          LivePeerRole::viewer, LiveRemoteControlCommandMessage{SetRemoteCameraSensorZoomRequest{commandId, 9}}))),
      std::optional<std::string>("invalid_control_command"));
  // A message refused locally is the caller's error and not a fault of the session, so the
  // authorization must survive it, unlike a bad frame that comes in from the relay.
  EXPECT_EQ(viewer->liveAuthorization(), LivePeerAuthorization::allGranted());

  // close is final and idempotent.
  auto closing = camera->close();
  // Called while the first close may still be running; both tasks have to complete.
  auto closingAgain = camera->close();
  waitForTask(std::move(closing));
  waitForTask(std::move(closingAgain));
  // Counted after the close has finished, so the comparison below shows that calls refused by a
  // closed adapter add no status event.
  const std::size_t seen = cameraSeen.statuses.size();
  EXPECT_EQ(liveStateTextOf(camera->send(message(LivePeerRole::camera, offer))),
            "The live signaling adapter is closed.");
  EXPECT_EQ(liveStateTextOf(camera->connect(LivePeerRole::camera, pairId())), "The live signaling adapter is closed.");
  EXPECT_EQ(cameraSeen.statuses.size(), seen);
  EXPECT_TRUE(cameraSeen.closed);
  waitForTask(viewer->close());
}

TEST_F(NetworkLiveSignalingAdapterTest, MessagesFromAnythingButThePeerFailTheScopeClosed) {
  // Each case expects its target connected and ready until the injected frame arrives: a heartbeat
  // that gave up on a pong delayed by a loaded machine would drop it in between.
  auto camera = testing::liveTestAdapter(service_, *camera_, {}, true);
  auto viewer = testing::liveTestAdapter(service_, *viewer_, {}, true);
  LiveEventRecorder cameraSeen, viewerSeen;
  cameraSeen.watch(*camera);
  viewerSeen.watch(*viewer);
  connectBoth(*camera, *viewer);

  // These values have a form the codec accepts. That matters for otherRelay: its case expects
  // invalid_control_origin, so the frame must get past decoding and fail only because the session
  // differs.
  const std::string relay = relaySession().toStdString();
  const std::string otherRelay(22, 'Z');
  const std::string commandId(22, 'c');
  const std::string id16(22, 'A');
  const std::string id32(43, 'A');
  const auto frame = [](Json json) { return QString::fromStdString(writeCanonicalJson(json)); };
  // Takes the JSON by value and stamps a claimed sender on the copy, so a frame can name any
  // device and role whatever socket it is injected on.
  const auto from = [](Json json, const QString &device, const char *role) {
    json["fromDeviceId"] = device.toStdString();
    json["fromRole"] = role;
    return json;
  };
  // One injected frame, the side that receives it and the failure code its adapter must report.
  struct Case {
    const char *name;
    bool toCamera;  // else to the viewer
    QString text;
    std::string code;
  };
  // Most frames are wrong in a single respect, so that the expected code points to one check. The
  // offer from the very device, for example, has the peer's role camera but the viewer's own
  // device id; the command for another session has the right device and role but a foreign
  // sessionId.
  const std::vector<Case> cases = {
      {"peer-ready naming the adapter's own role", true,
       frame(from({{"type", "peer-ready"}, {"relaySessionId", relay}}, kViewerDevice, "camera")),
       "invalid_peer_origin"},
      // The codec refuses it before the adapter sees it; the scope fails closed all the same.
      {"peer-ready without a relay session", false, frame(from({{"type", "peer-ready"}}, kCameraDevice, "camera")),
       "missing_relay_session_id"},
      {"an offer claiming to come from this very device", false,
       frame(from({{"type", "offer"}, {"sdp", "v=0\r\n"}}, kViewerDevice, "camera")), "invalid_peer_origin"},
      {"an offer from a third device", false,
       frame(from({{"type", "offer"}, {"sdp", "v=0\r\n"}}, QStringLiteral("someone_else"), "camera")),
       "invalid_peer_origin"},
      {"a control command for another relay session", true,
       frame(from({{"type", "control-command"},
                   {"sessionId", otherRelay},
                   {"commandId", commandId},
                   {"operation", "switch-lens"}},
                  kViewerDevice, "viewer")),
       "invalid_control_origin"},
      {"a control command received by the viewer", false,
       frame(from(
           {{"type", "control-command"}, {"sessionId", relay}, {"commandId", commandId}, {"operation", "switch-lens"}},
           kCameraDevice, "camera")),
       "invalid_control_origin"},
      {"a control result received by the camera", true,
       frame(from({{"type", "control-result"},
                   {"sessionId", relay},
                   {"commandId", commandId},
                   {"operation", "set-torch"},
                   {"status", "applied"}},
                  kViewerDevice, "viewer")),
       "invalid_control_origin"},
      {"a device-transfer step on a live session", false,
       frame(from({{"type", "account-device-transfer-ack"},
                   {"sessionId", relay},
                   {"requestId", id32},
                   {"transferId", id16},
                   {"destinationDeviceKeyId", id16},
                   {"receiptDigestSha256", id32}},
                  kCameraDevice, "camera")),
       "invalid_pairing_purpose"},
      {"a server error that is final", false,
       QStringLiteral(
           R"({"type":"error","code":"pair_revoked","message":"Server text never shown.","retryable":false})"),
       "pair_revoked"},
  };
  // The cases share two adapters and run in sequence. Each one ends by reconnecting its target,
  // because the next case needs both sides ready again.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    NetworkLiveSignalingAdapter &target = c.toCamera ? *camera : *viewer;
    LiveEventRecorder &seen = c.toCamera ? cameraSeen : viewerSeen;
    const QString device = c.toCamera ? kCameraDevice : kViewerDevice;
    // The relay's count is cumulative and grows with the reconnect at the end of each case, so the
    // baseline is read anew just before the injection.
    const int connections = service_.relay().connectionCount(device);
    // Removes the connecting and connected statuses left by the previous case's reconnect;
    // otherwise old entries would mix with those this frame causes.
    seen.statuses.clear();
    seen.messages.clear();
    ASSERT_TRUE(service_.relay().injectFrame(device, c.text));
    ASSERT_TRUE(
        processUntil([&] { return seen.lastStatus() && seen.lastStatus()->status == LiveSignalingStatus::failed; }));
    EXPECT_EQ(seen.lastStatus()->error, c.code);
    EXPECT_TRUE(seen.messages.empty());
    // Readiness is withdrawn along with the failure, so a caller that checks the authorization
    // sees at once that it may not send.
    EXPECT_EQ(target.liveAuthorization(), std::nullopt);
    // The scope is gone and the client stops: no reconnect follows a final failure.
    ASSERT_TRUE(processUntil([&] { return !service_.relay().isConnected(device); }));
    EXPECT_EQ(liveStateTextOf(target.send(LiveSignalingMessage{pairId(), target.role(), LiveHangupMessage{}})),
              "No live signaling session is active.");
    // The condition is never true, so this just runs the event loop for the full 100 ms and its
    // result is ignored. With the client's delays a hundred times faster, that covers 10 s of
    // reconnect delay.
    processUntil([] { return false; }, 100ms);
    EXPECT_EQ(service_.relay().connectionCount(device), connections);
    // A server's text never reaches the port's events.
    try {
      // Rethrown to get at the message, which the recorder's text leaves out because
      // liveFailureText keeps only the code of a transport failure. Another exception type would
      // leave the try block and fail the test.
      std::rethrow_exception(seen.lastStatus()->raw);
    } catch (const SignalingTransportException &error) {
      EXPECT_FALSE(error.message().find("Server text") != std::string::npos);
    }
    // A new connect starts a fresh scope, and the relay's next peer-ready makes it ready again.
    waitForTask(target.connect(target.role(), pairId()));
    EXPECT_EQ(target.liveAuthorization(), LivePeerAuthorization::allGranted());
  }
  waitForTask(camera->close());
  waitForTask(viewer->close());
}

TEST_F(NetworkLiveSignalingAdapterTest, TransportLossesAndRetryableErrorsReportReconnectingUntilTheNextPeerReady) {
  // The heartbeat is not patient here, unlike in the test above: the silent relay case needs it to
  // time out, and on the scaled clock that happens quickly.
  auto camera = testing::liveTestAdapter(service_, *camera_);
  auto viewer = testing::liveTestAdapter(service_, *viewer_);
  LiveEventRecorder viewerSeen;
  viewerSeen.watch(*viewer);
  connectBoth(*camera, *viewer);
  const auto offer = LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0\r\n"), 0}};

  using Fault = testing::SignalingRelayEndpoint::Fault;
  // The dropped socket expects an empty text, which is what liveFailureText returns for a status
  // with no error attached; the silent relay is noticed only by the missing pong and so carries a
  // code.
  for (const auto &[name, fault, error] : {std::tuple{"dropped socket", Fault::dropSocket, ""},
                                           std::tuple{"silent relay", Fault::silence, "heartbeat_timeout"}}) {
    SCOPED_TRACE(name);
    viewerSeen.statuses.clear();
    // The relay keeps the next peer-ready back, so the viewer stays in the gap until the test ends it.
    service_.relay().holdPeerReady(kViewerDevice, true);
    // Taken after the hold is set and before the fault. A count above it shows that the viewer has
    // already reconnected and that only the withheld peer-ready keeps it from being ready.
    const int held = service_.relay().heldPeerReadyCount();
    ASSERT_TRUE(service_.relay().inject(kViewerDevice, fault));
    ASSERT_TRUE(processUntil([&] { return service_.relay().heldPeerReadyCount() > held; }));
    EXPECT_EQ(viewer->liveAuthorization(), std::nullopt);
    // Between the loss and the next peer-ready nothing may be sent.
    EXPECT_EQ(liveStateTextOf(viewer->send(message(LivePeerRole::viewer, offer))),
              "The paired signaling peer is not ready.");
    service_.relay().holdPeerReady(kViewerDevice, false);
    ASSERT_TRUE(processUntil([&] { return viewer->liveAuthorization().has_value(); }));
    // The previous case's peer-rejoined notice may reach the recorder only after it was cleared.
    auto &statuses = viewerSeen.statuses;
    // Strips only leading notices, since the check on the first status must see this case's
    // reconnecting.
    while (!statuses.empty() && statuses.front().status == LiveSignalingStatus::peerRejoined) {
      statuses.erase(statuses.begin());
    }
    ASSERT_FALSE(viewerSeen.statuses.empty());
    EXPECT_EQ(viewerSeen.statuses.front().status, LiveSignalingStatus::reconnecting);
    EXPECT_EQ(viewerSeen.statuses.front().error, error);
    EXPECT_EQ(viewerSeen.statuses.back().status, LiveSignalingStatus::connected);
    // The gap must count as recoverable throughout: a failed status anywhere between the first and
    // the last would mean the scope had been given up.
    for (const auto &status : viewerSeen.statuses) EXPECT_NE(status.status, LiveSignalingStatus::failed);
    // Sending works again without a new connect call, so the scope itself has survived the loss.
    waitForTask(viewer->send(message(LivePeerRole::viewer, offer)));
  }

  // A retryable server error is reported each time, even while already reconnecting.
  viewerSeen.statuses.clear();
  const QString retryable =
      QStringLiteral(R"({"type":"error","code":"relay_busy","message":"Busy.","retryable":true})");
  ASSERT_TRUE(service_.relay().injectFrame(kViewerDevice, retryable));
  ASSERT_TRUE(service_.relay().injectFrame(kViewerDevice, retryable));
  // The two frames are injected back to back. If the second report were merged into the first, the
  // list would stay at one entry and this wait would run out.
  ASSERT_TRUE(processUntil([&] { return viewerSeen.statuses.size() == 2; }));
  for (const auto &status : viewerSeen.statuses) {
    EXPECT_EQ(status.status, LiveSignalingStatus::reconnecting);
    EXPECT_EQ(status.error, "relay_busy");
  }
  waitForTask(camera->close());
  waitForTask(viewer->close());
}

TEST_F(NetworkLiveSignalingAdapterTest, ACameraWaitsAtMostFifteenMinutesAndNeverPastItsCredential) {
  ManualMonotonicClock monotonic;
  // The options capture this variable by reference, so a later assignment changes the time that an
  // adapter already built will read. The manual clock is shared in the same way, through its
  // pointer.
  UtcMicros wallNow = camera_->expiresAt() - 10min;
  std::vector<std::chrono::milliseconds> bounds;
  NetworkLiveSignalingAdapterOptions options;
  options.monotonicClock = &monotonic;
  options.utcNow = [&wallNow] { return wallNow; };
  // Every wait ends at once as if its time had run out.
  options.readinessWait = [&bounds](QFuture<void>, std::chrono::milliseconds bound) -> QCoro::Task<bool> {
    // Recorded as soon as the adapter asks for a wait. The list grows through all the blocks
    // below, so they look at its last entry or compare its size before and after.
    bounds.push_back(bound);
    return timedOutAtOnce();
  };
  {
    SCOPED_TRACE("a credential with ten minutes left");
    auto camera = testing::liveTestAdapter(service_, *camera_, options);
    LiveEventRecorder seen;
    seen.watch(*camera);
    EXPECT_EQ(liveTransportCodeOf(camera->connect(LivePeerRole::camera, pairId())),
              std::optional<std::string>("peer_unavailable"));
    EXPECT_TRUE(seen.failedWith("peer_unavailable"));
    // The bound is the smaller of the 900 s budget and the credential's remaining life: 10 min is
    // 600 s, so the credential decides.
    EXPECT_EQ(bounds.back(), 600s);
    waitForTask(camera->close());
  }
  {
    SCOPED_TRACE("two hours left: 900 s, counted from the first connect");
    wallNow = camera_->expiresAt() - 2h;
    auto camera = testing::liveTestAdapter(service_, *camera_, options);
    EXPECT_EQ(liveTransportCodeOf(camera->connect(LivePeerRole::camera, pairId())),
              std::optional<std::string>("peer_unavailable"));
    // Two hours are 7200 s, so here the 900 s budget is the smaller one.
    EXPECT_EQ(bounds.back(), 900s);
    // Both clocks move on by 300 s. The budget has 900 - 300 = 600 s left and the credential 6900
    // s, so the next bound is 600 s; a failed connect does not restart the budget.
    monotonic.advance(300s);
    wallNow += 300s;
    EXPECT_EQ(liveTransportCodeOf(camera->connect(LivePeerRole::camera, pairId())),
              std::optional<std::string>("peer_unavailable"));
    EXPECT_EQ(bounds.back(), 600s);
    // A wall clock set forward shortens the wait; the monotonic budget never grows.
    wallNow = camera_->expiresAt() - 100s;
    EXPECT_EQ(liveTransportCodeOf(camera->connect(LivePeerRole::camera, pairId())),
              std::optional<std::string>("peer_unavailable"));
    // The credential now has 100 s left and the budget still 600 s, so the wall clock decides.
    EXPECT_EQ(bounds.back(), 100s);
    // Used up: refused before any wait.
    monotonic.advance(600s);
    // After 300 + 600 s the budget is at zero, although the wall clock still leaves the credential
    // 100 s. The same code, credential_expired, covers this case, and the unchanged number of
    // bounds shows that no wait was begun.
    const std::size_t waits = bounds.size();
    EXPECT_EQ(liveTransportCodeOf(camera->connect(LivePeerRole::camera, pairId())),
              std::optional<std::string>("credential_expired"));
    EXPECT_EQ(bounds.size(), waits);
    waitForTask(camera->close());
  }
  {
    SCOPED_TRACE("a credential already past its expiry fails the fresh scope closed");
    wallNow = camera_->expiresAt() + 1s;
    auto camera = testing::liveTestAdapter(service_, *camera_, options);
    LiveEventRecorder seen;
    seen.watch(*camera);
    const std::size_t waits = bounds.size();
    // The blocks above used the same camera device and the count is cumulative, so it is compared
    // with its value before the connect and not with zero.
    const int connections = service_.relay().connectionCount(kCameraDevice);
    EXPECT_EQ(liveTransportCodeOf(camera->connect(LivePeerRole::camera, pairId())),
              std::optional<std::string>("credential_expired"));
    EXPECT_EQ(bounds.size(), waits);
    // Unlike a refused scope, which emits nothing, an expired credential is reported as a failed
    // status as well as through the exception, still without opening a connection.
    EXPECT_TRUE(seen.failedWith("credential_expired"));
    EXPECT_EQ(service_.relay().connectionCount(kCameraDevice), connections);
    waitForTask(camera->close());
  }
  {
    SCOPED_TRACE("a viewer waits 30 s");
    auto viewer = testing::liveTestAdapter(service_, *viewer_, options);
    EXPECT_EQ(liveTransportCodeOf(viewer->connect(LivePeerRole::viewer, pairId())),
              std::optional<std::string>("peer_unavailable"));
    // The wall clock still stands 1 s past the camera credential's expiry, yet the viewer gets its
    // flat 30 s: the camera's budget calculation does not apply to this role.
    EXPECT_EQ(bounds.back(), 30s);
    waitForTask(viewer->close());
  }
}

TEST_F(NetworkLiveSignalingAdapterTest, DisconnectAndCloseEndAPendingConnect) {
  auto viewer = testing::liveTestAdapter(service_, *viewer_);
  LiveEventRecorder seen;
  seen.watch(*viewer);
  // No camera connects in this test, so this task cannot finish by itself and stays pending until
  // the adapter ends it.
  auto waiting = viewer->connect(LivePeerRole::viewer, pairId());
  ASSERT_TRUE(processUntil([&] { return service_.relay().isConnected(kViewerDevice); }));
  waitForTask(viewer->disconnect());
  // The pending connect ends with a state error and not a transport code, which lets a caller tell
  // a deliberate disconnect from a peer that never came.
  EXPECT_EQ(liveStateTextOf(std::move(waiting)), "Live signaling was disconnected before the peer was ready.");
  EXPECT_EQ(seen.lastStatus()->status, LiveSignalingStatus::disconnected);

  // The port connects again after a disconnect, and close ends that wait too.
  auto again = viewer->connect(LivePeerRole::viewer, pairId());
  ASSERT_TRUE(processUntil([&] { return service_.relay().isConnected(kViewerDevice); }));
  waitForTask(viewer->close());
  EXPECT_EQ(liveStateTextOf(std::move(again)), "Live signaling was closed before the peer was ready.");
  EXPECT_TRUE(seen.closed);

  // A client built for another credential is refused.
  auto cameraAdapter = testing::liveTestAdapter(service_, *camera_);
  SignalingClientCollaborators collaborators;
  // This client is never connected; only its credential matters. Both credentials carry the same
  // pair id, so a check of the pair id alone would not tell them apart.
  auto client = std::make_unique<SignalingClient>(service_.baseUri(), *camera_, false, std::move(collaborators));
  try {
    NetworkLiveSignalingAdapter mismatched(std::move(client), *viewer_);
    // Reached only if the constructor returns normally, which would otherwise let the test pass
    // without any exception.
    ADD_FAILURE() << "a client of another credential was accepted";
  } catch (const std::invalid_argument &error) {
    EXPECT_STREQ(error.what(), "The signaling client and live adapter credential identities differ.");
  }
  // This adapter was never connected; its close has to complete all the same.
  waitForTask(cameraAdapter->close());
}

}  // namespace
}  // namespace qf
