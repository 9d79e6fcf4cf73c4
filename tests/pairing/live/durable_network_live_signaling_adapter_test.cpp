// The durable live signalling port over real clients and the local service's relay: a viewer and its
// camera meet, exchange descriptions of their ICE generation, rotate the lease through proposals the
// controller acknowledges (also when the renewal comes before the peer is ready), and each ending
// leaves the disposition the viewer session and the camera runtime choose by.
#include "pairing/live/durable_network_live_signaling_adapter.h"

#include "support/durable_live_session_fixture.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace durable_adapter_test {

using testing::processUntil;
using D = DurableLiveTerminalDisposition;

// Keeps what a port emits in emission order, starting from construction, so a test can ask at any
// later point what has arrived so far.
struct PortRecorder {
  std::vector<LiveSignalingEvent> events;
  // The connection holds a bare pointer to this recorder, so the recorder must stay in place and
  // outlive the port's last emission.
  explicit PortRecorder(LiveSignalingPort &port) {
    QObject::connect(&port, &LiveSignalingPort::eventOccurred,
                     [this](const LiveSignalingEvent &event) { events.push_back(event); });
  }
  // Picks out one alternative of the event variant, in arrival order. The result is a copy, so it
  // does not grow with later events and must be fetched again inside each polling predicate.
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> found;
    for (const auto &event : events) {
      if (const auto *value = std::get_if<T>(&event)) found.push_back(*value);
    }
    return found;
  }
  std::vector<LiveSignalingPayload> payloads() const {
    std::vector<LiveSignalingPayload> found;
    for (const auto &message : all<LiveSignalingMessageEvent>()) found.push_back(message.message.payload);
    return found;
  }
  // Returns the earliest failed status, or nothing if the port has reported none.
  std::optional<LiveSignalingStatusEvent> failure() const {
    for (const auto &status : all<LiveSignalingStatusEvent>()) {
      if (status.status == LiveSignalingStatus::failed) return status;
    }
    return std::nullopt;
  }
};

class DurableNetworkLiveSignalingAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fixture_.start()); }
  void TearDown() override {
    // Either adapter may be null, since a test can create only one. A pair the test has already
    // closed is closed again here, which relies on close being repeatable.
    for (auto *adapter : {viewer_.get(), camera_.get()}) {
      if (adapter) waitForTask(adapter->close());
    }
  }

  // Opens a new session and replaces the previous pair without connecting it. The adapters are
  // reassigned before the recorders, so an old adapter is destroyed while the recorder its signal
  // points to still exists.
  void open() {
    const auto credentials = fixture_.openSession();
    sessionId_ = credentials.viewer.sessionId();
    viewer_ = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture_.viewerClient(credentials.viewer));
    camera_ = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture_.cameraClient(credentials.camera));
    viewerEvents_ = std::make_unique<PortRecorder>(*viewer_);
    cameraEvents_ = std::make_unique<PortRecorder>(*camera_);
  }

  // Connects both; the first to join waits for the other.
  void meet() {
    // Started but not awaited: waiting for the camera here would stall before the viewer's connect
    // had even begun.
    auto cameraJoined =
        SharedOperation<void>::start([this] { return camera_->connect(LivePeerRole::camera, sessionId_); });
    waitForTask(viewer_->connect(LivePeerRole::viewer, sessionId_));
    waitForTask(cameraJoined.result());
  }

  // Completes one rotation on both sides. The recorders keep old events, so the waits tell only
  // the first rotation after open() apart; a second call on the same pair could pass on events
  // from the first.
  void acknowledgeEach() {
    ASSERT_TRUE(processUntil([&] {
      return !viewerEvents_->all<LiveIceConfigurationProposalEvent>().empty() &&
             !cameraEvents_->all<LiveIceConfigurationProposalEvent>().empty();
    }));
    // Both sides acknowledge before either is checked for readiness. The wait above guarantees
    // that back() has an element to return.
    waitForTask(viewer_->acknowledgeIceConfiguration(viewerEvents_->all<LiveIceConfigurationProposalEvent>().back()));
    waitForTask(camera_->acknowledgeIceConfiguration(cameraEvents_->all<LiveIceConfigurationProposalEvent>().back()));
    ASSERT_TRUE(processUntil([&] {
      return !viewerEvents_->all<LiveIceRotationReadyEvent>().empty() &&
             !cameraEvents_->all<LiveIceRotationReadyEvent>().empty();
    }));
  }

  // Declared first so that it is destroyed last, after the recorders and the adapters whose
  // clients it supplied.
  testing::DurableLiveSessionFixture fixture_;
  QString sessionId_;
  std::unique_ptr<DurableNetworkLiveSignalingAdapter> viewer_;
  std::unique_ptr<DurableNetworkLiveSignalingAdapter> camera_;
  std::unique_ptr<PortRecorder> viewerEvents_;
  std::unique_ptr<PortRecorder> cameraEvents_;
};

TEST_F(DurableNetworkLiveSignalingAdapterTest, PeersMeetSignalAndRotateTheirIceGeneration) {
  open();
  // A port is bound to the role and session of its credentials. These refusals must not use it up,
  // because meet() then connects the same adapter with the right values.
  EXPECT_THROW(waitForTask(viewer_->connect(LivePeerRole::camera, sessionId_)), LiveSignalingStateError);
  EXPECT_THROW(waitForTask(viewer_->connect(LivePeerRole::viewer, QStringLiteral("other"))), LiveSignalingStateError);
  meet();
  ASSERT_TRUE(viewer_->liveAuthorization().has_value());
  EXPECT_EQ(*viewer_->liveAuthorization(), (LivePeerAuthorization{true, true, true, true}));
  // The adapter is its own rotation feature, hence the comparison with its own pointer.
  EXPECT_EQ(viewer_->features().iceRotation, viewer_.get());
  // The printed form must not reveal the session id.
  EXPECT_EQ(viewer_->printed().find(sessionId_.toStdString()), std::string::npos);

  // The offer carries generation 0, the one in use before any renewal; the camera's answer after
  // the rotation carries 1.
  waitForTask(viewer_->send(
      {sessionId_, LivePeerRole::viewer, LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0\r\n"), 0}}}));
  waitForTask(viewer_->send({sessionId_, LivePeerRole::viewer,
                             LiveRemoteControlCommandMessage{
                                 SetRemoteCameraTorchRequest{QStringLiteral("command-identifier-0000001"), true}}}));
  // Waits for both messages, then checks them by index, so this also covers delivery in sending
  // order.
  ASSERT_TRUE(processUntil([&] { return cameraEvents_->payloads().size() == 2; }));
  EXPECT_EQ(std::get<LiveDescriptionMessage>(cameraEvents_->payloads()[0]).description.sdp, QStringLiteral("v=0\r\n"));
  EXPECT_TRUE(std::holds_alternative<LiveRemoteControlCommandMessage>(cameraEvents_->payloads()[1]));
  // Remote control commands go from viewer to camera only; the camera's own send must throw.
  EXPECT_THROW(waitForTask(camera_->send({sessionId_, LivePeerRole::camera,
                                          LiveRemoteControlCommandMessage{SwitchRemoteCameraLensRequest{
                                              QStringLiteral("command-identifier-0000002")}}})),
               LiveSignalingStateError);

  // One renewal, acknowledged by both sides, moves the generation from 0 to 1.
  ASSERT_TRUE(fixture_.server.durableRelay().renewNow(sessionId_));
  acknowledgeEach();
  EXPECT_EQ(viewer_->currentIceGeneration(), 1);
  EXPECT_EQ(cameraEvents_->all<LiveIceRotationReadyEvent>().back(), (LiveIceRotationReadyEvent{1, 1, false}));
  // A proposal can be acknowledged once; presenting the same one after the rotation is a state
  // error.
  EXPECT_THROW(
      waitForTask(viewer_->acknowledgeIceConfiguration(viewerEvents_->all<LiveIceConfigurationProposalEvent>().back())),
      LiveSignalingStateError);
  waitForTask(camera_->send(
      {sessionId_, LivePeerRole::camera, LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0\r\n"), 1}}}));
  waitForTask(camera_->send({sessionId_, LivePeerRole::camera, LiveHangupMessage{QStringLiteral("bye")}}));
  ASSERT_TRUE(processUntil([&] { return viewerEvents_->payloads().size() == 2; }));
  EXPECT_EQ(std::get<LiveDescriptionMessage>(viewerEvents_->payloads()[0]).description.iceGeneration, 1);

  // A local disconnect ends the session without a disposition; the camera's session ends retryably.
  waitForTask(viewer_->disconnect());
  // Terminal is final even after a chosen disconnect: the port refuses to connect again, and a new
  // session needs a new adapter.
  EXPECT_TRUE(viewer_->isTerminal());
  EXPECT_FALSE(viewer_->terminalDisposition().has_value());
  EXPECT_THROW(waitForTask(viewer_->connect(LivePeerRole::viewer, sessionId_)), LiveSignalingStateError);
  ASSERT_TRUE(processUntil([&] { return camera_->terminalDisposition().has_value(); }));
  EXPECT_EQ(*camera_->terminalDisposition(), D::retryable);
}

TEST_F(DurableNetworkLiveSignalingAdapterTest, ARenewalBeforePeerReadyIsHeldAndAcknowledged) {
  open();
  // The camera is alone when the relay renews; the viewer joins while the renewal waits.
  auto cameraJoined =
      SharedOperation<void>::start([this] { return camera_->connect(LivePeerRole::camera, sessionId_); });
  ASSERT_TRUE(processUntil([&] { return fixture_.server.durableRelay().isConnected(sessionId_, "camera"); }));
  // The predicate is never true, so this simply runs the event loop for 200 ms; the result is
  // ignored because timing out is expected.
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  ASSERT_TRUE(fixture_.server.durableRelay().renewNow(sessionId_));
  // Gives the renewal time to reach the camera. Without this pause the check below could pass
  // merely because nothing had arrived yet.
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(cameraEvents_->all<LiveIceConfigurationProposalEvent>().empty());
  waitForTask(viewer_->connect(LivePeerRole::viewer, sessionId_));
  waitForTask(cameraJoined.result());
  acknowledgeEach();
  // Holding the renewal back must not lead to a second one: exactly one is committed.
  EXPECT_EQ(fixture_.server.durableRelay().renewalsCommitted(sessionId_), 1);
  EXPECT_FALSE(camera_->terminalDisposition().has_value());
}

TEST_F(DurableNetworkLiveSignalingAdapterTest, EndingsLeaveTheirDisposition) {
  // The ending receives the fixture and session id as arguments because the table is built before
  // open() creates a session. Only the viewer's disposition is listed; the camera is just required
  // to become terminal.
  struct Case {
    const char *name;
    std::function<void(testing::DurableLiveSessionFixture &, const QString &)> end;
    D viewer;
  };
  const std::vector<Case> cases = {
      {"relay drop",
       [](auto &f, const QString &id) {
         f.server.durableRelay().inject(id, QStringLiteral("viewer"),
                                        testing::DurableLiveRelayEndpoint::Fault::dropSocket);
       },
       D::retryable},
      {"lease expiry",
       [](auto &f, const QString &id) {
         f.server.durableRelay().inject(id, {}, testing::DurableLiveRelayEndpoint::Fault::expireLease);
       },
       D::retryable},
      {"server restart", [](auto &f, const QString &) { f.server.durableRelay().restart(); }, D::retryable},
      {"pre-emption",
       [](auto &f, const QString &id) {
         f.server.durableRelay().endSession(id, QStringLiteral("priority_preempted"), false);
       },
       D::priorityPreempted},
      {"forged frame",
       [](auto &f, const QString &id) {
         // The frame has a known type and the camera's role, but its device id is not taken from
         // the session. It must end the viewer's session as a violation, not pass as an ordinary
         // hangup.
         f.server.durableRelay().injectFrame(
             id, QStringLiteral("viewer"),
             QStringLiteral(R"({"type":"hangup","fromDeviceId":"AAAAAAAAAAAAAAAAAAAAAA",)"
                            R"("fromRole":"camera"})"));
       },
       D::protocolViolation},
      {"revoked member",
       [](auto &f, const QString &) {
         // Removes the member from the server that all cases share, so the effect outlasts this
         // session and the case has to stay last.
         f.server.spaces().removeMember(f.accountSession().spaceId(), f.accountSession().accountId());
       },
       D::authorizationRevoked},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new pair, since an ended adapter cannot connect again.
    open();
    meet();
    c.end(fixture_, sessionId_);
    ASSERT_TRUE(processUntil([&] { return viewer_->terminalDisposition().has_value(); }));
    EXPECT_EQ(*viewer_->terminalDisposition(), c.viewer);
    // Checked without another wait: the failed status must already be out once the disposition can
    // be seen.
    ASSERT_TRUE(viewerEvents_->failure().has_value());
    EXPECT_FALSE(viewer_->liveAuthorization().has_value());
    ASSERT_TRUE(processUntil([&] { return camera_->isTerminal(); }));
    waitForTask(viewer_->close());
    waitForTask(camera_->close());
    // Nothing is emitted once closed, and a closed port refuses everything but close.
    EXPECT_THROW(waitForTask(viewer_->connect(LivePeerRole::viewer, sessionId_)), LiveSignalingStateError);
    waitForTask(viewer_->close());
    // Ends the loop once membership is gone; a case added after this one would not run.
    if (std::string_view(c.name) == "revoked member") break;
  }
}

TEST_F(DurableNetworkLiveSignalingAdapterTest, APeerThatNeverJoinsIsUnavailableAndRetryable) {
  const auto credentials = fixture_.openSession();
  // The second argument replaces the wait for the peer. It checks the 30-second bound and returns
  // true at once, which the adapter takes as time run out, so the test does not really wait.
  camera_ = std::make_unique<DurableNetworkLiveSignalingAdapter>(
      fixture_.cameraClient(credentials.camera),
      [](QFuture<void>, std::chrono::milliseconds bound) -> QCoro::Task<bool> {
        EXPECT_EQ(bound, std::chrono::milliseconds(30'000));
        co_return true;
      });
  const auto code = testing::codeOf<SignalingTransportException>(
      camera_->connect(LivePeerRole::camera, credentials.camera.sessionId()));
  EXPECT_EQ(code, "peer_unavailable");
  EXPECT_EQ(camera_->terminalDisposition(), D::retryable);
}

TEST(DurableLiveTerminalDispositionTest, ClassifiesEveryEnding) {
  // The auto parameter keeps each error's concrete type; a common base parameter would slice it,
  // and the classification depends on the type.
  const auto of = [](auto error) {
    return DurableNetworkLiveSignalingAdapter::dispositionOf(std::make_exception_ptr(error));
  };
  // The last argument is false throughout, so the different results below come from the code
  // alone.
  const auto transport = [](const char *code) { return SignalingTransportException(code, "x", false); };
  EXPECT_EQ(of(transport("heartbeat_timeout")), D::retryable);
  EXPECT_EQ(of(transport("peer_unavailable")), D::retryable);
  EXPECT_EQ(of(transport("priority_preempted")), D::priorityPreempted);
  EXPECT_EQ(of(transport("authorization_revoked")), D::authorizationRevoked);
  EXPECT_EQ(of(transport("invalid_peer_scope")), D::protocolViolation);
  EXPECT_EQ(of(transport("authenticated_scope_mismatch")), D::protocolViolation);
  EXPECT_EQ(of(transport("adapter_stream_error")), D::nonRetryable);
  // A known relay code decides by itself, here retryable despite the false flag. An unknown code
  // follows the flag: true gives retryable, false gives a protocol violation.
  EXPECT_EQ(of(DurableLiveRelayError(QStringLiteral("lease_delivery_failed"), false)), D::retryable);
  EXPECT_EQ(of(DurableLiveRelayError(QStringLiteral("something_new"), true)), D::retryable);
  EXPECT_EQ(of(DurableLiveRelayError(QStringLiteral("something_new"), false)), D::protocolViolation);
  // An exception of neither signalling type falls through to non-retryable.
  EXPECT_EQ(of(std::runtime_error("x")), D::nonRetryable);
}

}  // namespace durable_adapter_test
}  // namespace qf
