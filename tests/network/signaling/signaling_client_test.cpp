// The paired signalling client against the local service's real relay over loopback TLS.
#include "network/signaling/signaling_client.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/pairing/pairing_api_client.h"
#include "support/signaling_test_scheduler.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTimer>

#include "core/async/next_signal.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using Fault = testing::SignalingRelayEndpoint::Fault;
constexpr auto transportCodeOf = testing::codeOf<SignalingTransportException>;

// Read as unpadded base64url, 43 characters hold 32 bytes. The last one carries just four data
// bits, so its two low bits must be zero: 'A' (value 0) meets that, while another 'P' (15) would
// make the text non-canonical.
const QString kProof = QString(42, QLatin1Char('P')) + QLatin1Char('A');
// Every delay of the client runs a hundred times faster than its wall-clock value.
constexpr double kTimeScale = 100.0;

// Keeps what a client emits, in order of arrival. The connections made by watch() capture this
// without a context object, so a Recorder must stay at one address and outlive the client's last
// signal; the tests dispose the client first.
struct Recorder {
  std::vector<SignalingConnectionState> states;
  std::vector<std::shared_ptr<const SignalingMessage>> messages;
  std::vector<SignalingTransportException> errors;

  void watch(SignalingClient &client) {
    QObject::connect(&client, &SignalingClient::stateChanged,
                     [this](const SignalingConnectionState &s) { states.push_back(s); });
    QObject::connect(&client, &SignalingClient::messageReceived,
                     [this](const std::shared_ptr<const SignalingMessage> &m) { messages.push_back(m); });
    QObject::connect(&client, &SignalingClient::errorOccurred,
                     [this](const SignalingTransportException &e) { errors.push_back(e); });
  }
  int count(SignalingMessageType type) const {
    return static_cast<int>(
        std::count_if(messages.begin(), messages.end(), [type](const auto &m) { return m->kind() == type; }));
  }
  std::vector<std::string> errorCodes() const {
    std::vector<std::string> codes;
    for (const auto &error : errors) codes.push_back(error.code());
    return codes;
  }
};

// Gives each test its own relay service and a way to get credentials from it. The usual order is
// pair(), then client() with one of the two credentials, then Recorder::watch() before connect(),
// so that no early state is missed.
class SignalingClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once and Google Test then skips the test body, so no test runs
  // with a null pairing_.
  void SetUp() override {
    ASSERT_TRUE(service_.listen());
    PairingApiClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
    pairing_ = std::make_unique<PairingApiClient>(false, service_.baseUri(), std::move(options));
    tls_ = QSslConfiguration::defaultConfiguration();
    // This replaces the default authorities instead of adding to them, so these sockets accept the
    // local service's authorities alone.
    tls_.setCaCertificates(service_.trustedAuthorities());
  }

  // A confirmed live pair: the camera's and the viewer's credentials.
  std::pair<PairCredential, PairCredential> pair() {
    // The camera opens the offer, the viewer joins with its secret, and both confirm with the code
    // that the join returned.
    const auto offer =
        waitForTask(pairing_->createOffer(QStringLiteral("qf_camera"), kProof, PairingPurpose::legacyLive));
    const auto joined = waitForTask(pairing_->joinOffer(offer.pairId, QStringLiteral("qf_viewer"), offer.pairingSecret,
                                                        kProof, PairingPurpose::legacyLive));
    waitForTask(pairing_->confirm(offer.pairId, QStringLiteral("qf_viewer"), PairingRole::viewer, kProof,
                                  joined.confirmationCode, PairingPurpose::legacyLive));
    const auto camera = waitForTask(pairing_->confirm(offer.pairId, QStringLiteral("qf_camera"), PairingRole::camera,
                                                      kProof, joined.confirmationCode, PairingPurpose::legacyLive));
    // The viewer confirmed before the camera did, so the pair was not complete when that call
    // returned. Its credential is fetched by polling once the camera's confirmation is in.
    const auto viewer = waitForTask(pairing_->pollStatus(offer.pairId, QStringLiteral("qf_viewer"), PairingRole::viewer,
                                                         kProof, PairingPurpose::legacyLive));
    return {*camera.credential, *viewer.credential};
  }

  // A patient heartbeat waits for its pong in wall-clock time (see SignalingTestScheduler).
  std::unique_ptr<SignalingClient> client(const PairCredential &credential, const QUrl &base = QUrl(),
                                          bool patientHeartbeat = false) {
    SignalingClientCollaborators collaborators;
    collaborators.socketFactory = nativeSignalingSocketFactory(tls_);
    collaborators.scheduler = std::make_shared<testing::SignalingTestScheduler>(kTimeScale, patientHeartbeat);
    // The midpoint of the jitter range makes each back-off exactly its nominal length, so tests
    // can compare retryIn for equality.
    collaborators.randomUnit = [] { return 0.5; };
    return std::make_unique<SignalingClient>(base.isEmpty() ? service_.baseUri() : base, credential, false,
                                             std::move(collaborators));
  }

  // Members are destroyed in reverse order, so the pairing client goes before the service it talks
  // to.
  testing::ControlPlaneTestService service_;
  std::unique_ptr<PairingApiClient> pairing_;
  QSslConfiguration tls_;
};

TEST_F(SignalingClientTest, BothDevicesReceivePeerReadyAndExchangeRelayedMessages) {
  const auto [cameraCredential, viewerCredential] = pair();
  // Pings go out every 200 ms, but a pong on a loaded machine may take longer than the compressed
  // 80 ms deadline; this test is about a healthy channel, so no error may come from a late pong.
  auto camera = client(cameraCredential, QUrl(), true);
  auto viewer = client(viewerCredential, QUrl(), true);
  Recorder cameraSeen, viewerSeen;
  cameraSeen.watch(*camera);
  viewerSeen.watch(*viewer);

  waitForTask(camera->connect());
  EXPECT_EQ(camera->state().phase, SignalingConnectionPhase::connected);
  waitForTask(viewer->connect());
  ASSERT_TRUE(testing::processUntil([&] {
    return cameraSeen.count(SignalingMessageType::peerReady) == 1 &&
           viewerSeen.count(SignalingMessageType::peerReady) == 1;
  }));
  // The cast holds because neither side has sent anything yet, so peer-ready comes first. Its
  // origin is that of the other device: the viewer must see the camera's role and id.
  const auto &ready = static_cast<const PeerReadyMessage &>(*viewerSeen.messages.front());
  EXPECT_EQ(ready.fields().relaySessionId, testing::PairingTestEndpoints::iceSessionIdFor(cameraCredential.pairId()));
  EXPECT_EQ(ready.origin()->role, PairingRole::camera);
  EXPECT_EQ(ready.origin()->deviceId, QStringLiteral("qf_camera"));

  waitForTask(camera->send(OfferMessage(OfferFields{{QStringLiteral("v=0\r\n"), 1}})));
  waitForTask(viewer->send(AnswerMessage(AnswerFields{{QStringLiteral("v=0\r\n"), 1}})));
  ASSERT_TRUE(testing::processUntil([&] {
    return viewerSeen.count(SignalingMessageType::offer) == 1 && cameraSeen.count(SignalingMessageType::answer) == 1;
  }));
  const auto offer = std::find_if(viewerSeen.messages.begin(), viewerSeen.messages.end(),
                                  [](const auto &m) { return m->kind() == SignalingMessageType::offer; });
  // The sender put no origin into its offer; the relay added it on the way.
  EXPECT_EQ((*offer)->origin()->deviceId, QStringLiteral("qf_camera"));
  EXPECT_EQ((*offer)->origin()->role, PairingRole::camera);
  EXPECT_EQ(static_cast<const OfferMessage &>(**offer).fields().sdp, QStringLiteral("v=0\r\n"));

  // The heartbeat keeps the channel up: pings are answered and nothing goes wrong.
  ASSERT_TRUE(testing::processUntil([&] { return service_.relay().pingsAnswered(QStringLiteral("qf_camera")) >= 2; }));
  EXPECT_TRUE(cameraSeen.errors.empty());
  EXPECT_EQ(camera->state().phase, SignalingConnectionPhase::connected);
  // The count is cumulative, so one connection shows that the channel was not dropped and quietly
  // rebuilt, which the connected phase alone would not tell.
  EXPECT_EQ(service_.relay().connectionCount(QStringLiteral("qf_camera")), 1);

  waitForTask(camera->dispose());
  waitForTask(viewer->dispose());
  EXPECT_EQ(cameraSeen.states.back().phase, SignalingConnectionPhase::disposed);
  // Disposal is final: connect and send both fail with client_disposed, whereas a live client
  // without a channel answers send with not_connected.
  EXPECT_EQ(transportCodeOf([&] { waitForTask(camera->connect()); }), std::optional<std::string>("client_disposed"));
  EXPECT_EQ(transportCodeOf([&] { waitForTask(camera->send(PingMessage(PingFields{{QStringLiteral("a")}}))); }),
            std::optional<std::string>("client_disposed"));
}

TEST_F(SignalingClientTest, SurvivesEveryRelayFaultByReconnectingAndFailsClosedOnMalformedFrames) {
  struct Case {
    const char *name;
    Fault fault;
    std::optional<std::string> error;  // published on `errors`, if any
    const char *closeReason;           // the reason the client closes the old socket with
  };
  // One client goes through all the rows in turn, so each row after the first starts from a
  // channel that has recovered from a fault. The five malformed frames share the close reason
  // protocol_error, while each publishes an error code of its own.
  const std::vector<Case> cases = {
      {"dropped socket", Fault::dropSocket, std::nullopt, nullptr},
      {"silent peer", Fault::silence, "heartbeat_timeout", "heartbeat_timeout"},
      {"binary frame", Fault::binaryFrame, "binary_frame_rejected", "protocol_error"},
      {"oversized frame", Fault::oversizedFrame, "message_too_large", "protocol_error"},
      {"invalid JSON", Fault::invalidJson, "invalid_json", "protocol_error"},
      {"missing origin", Fault::missingOrigin, "missing_message_origin", "protocol_error"},
      {"wrong-role origin", Fault::wrongRoleOrigin, "invalid_account_device_transfer_origin", "protocol_error"},
  };
  const auto [cameraCredential, viewerCredential] = pair();
  // The impatient heartbeat is wanted here: the silence fault has to run into the compressed pong
  // deadline.
  auto camera = client(cameraCredential);
  Recorder seen;
  seen.watch(*camera);
  waitForTask(camera->connect());
  const QString device = QStringLiteral("qf_camera");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int connections = service_.relay().connectionCount(device);
    // Emptying the lists makes index 0 the first event that this fault causes.
    seen.errors.clear();
    seen.states.clear();
    ASSERT_TRUE(service_.relay().inject(device, c.fault));
    // Both conditions are needed. Right after the injection the phase is still connected, because
    // the client has not noticed the fault yet, and the relay may count the new connection before
    // the client has reported it.
    ASSERT_TRUE(testing::processUntil([&] {
      return service_.relay().connectionCount(device) == connections + 1 &&
             camera->state().phase == SignalingConnectionPhase::connected;
    }));
    if (c.error) {
      ASSERT_EQ(seen.errors.size(), 1u);
      EXPECT_EQ(seen.errors[0].code(), *c.error);
      // A malformed frame is never retryable, though the client still reconnects.
      EXPECT_EQ(seen.errors[0].retryable(), *c.error == "heartbeat_timeout");
    } else {
      EXPECT_TRUE(seen.errors.empty());
    }
    ASSERT_GE(seen.states.size(), 3u);
    EXPECT_EQ(seen.states[0].phase, SignalingConnectionPhase::reconnecting);
    // Attempt 1 in each round shows that a successful reconnect resets the counter.
    EXPECT_EQ(seen.states[0].reconnectAttempt, 1);
    // The state reports the nominal delay, not the compressed one: the wait itself lasts 500 ms /
    // 100 = 5 ms.
    EXPECT_EQ(seen.states[0].retryIn, std::optional<std::chrono::microseconds>(500ms));
    EXPECT_EQ(seen.states.back(), (SignalingConnectionState{SignalingConnectionPhase::connected, 0, std::nullopt}));
    if (c.closeReason) {
      // The old socket's close has no fixed order against the new connection, so the relay's
      // record of it is polled and not read once.
      ASSERT_TRUE(testing::processUntil([&] { return service_.relay().lastClose(device).second == c.closeReason; }));
      EXPECT_EQ(service_.relay().lastClose(device).first, 1011);
    }
  }
  waitForTask(camera->dispose());
}

TEST_F(SignalingClientTest, GivesUpAfterEightFailedAttemptsUntilConnectedAgain) {
  const auto [cameraCredential, viewerCredential] = pair();
  // A port nobody listens on.
  QTcpServer probe;
  // Without a port argument the system picks a free one. It has to be read before close(), since
  // serverPort() returns 0 for a server that is not listening.
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const QUrl dead(QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort()));
  probe.close();
  auto camera = client(cameraCredential, dead);
  Recorder seen;
  seen.watch(*camera);
  // connect() completes normally although the open fails; the failures arrive through
  // errorOccurred while the client goes on retrying by itself.
  waitForTask(camera->connect());
  ASSERT_TRUE(testing::processUntil(
      [&] { return !seen.errors.empty() && seen.errors.back().code() == "reconnect_exhausted"; }));
  const auto codes = seen.errorCodes();
  // Nine failures: the first open and the eight retries after it.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "connection_failed"), 9);
  EXPECT_EQ(camera->state(), (SignalingConnectionState{SignalingConnectionPhase::disconnected, 0, std::nullopt}));
  std::vector<int> scheduled;
  for (const auto &state : seen.states) {
    if (state.retryIn) scheduled.push_back(state.reconnectAttempt);
  }
  EXPECT_EQ(scheduled, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(seen.errors.back().retryable());
  EXPECT_EQ(transportCodeOf([&] { waitForTask(camera->send(PingMessage(PingFields{{QStringLiteral("a")}}))); }),
            std::optional<std::string>("not_connected"));
  waitForTask(camera->dispose());
}

// Opens a real socket only once the gate timer fires, so a test can act while an open is in flight.
QCoro::Task<std::unique_ptr<SignalingSocket>> gatedOpen(QTimer *gate, SignalingSocketFactory open,
                                                        SignalingSocketRequest request) {
  // A QCoro task starts running when it is called, so the gate is being watched before the factory
  // returns. The factory and the request are by-value parameters and live in the coroutine frame
  // across the suspension; the gate is only a pointer and must outlive the open.
  auto released = nextSignal(gate, &QTimer::timeout);
  co_await std::move(released);
  auto opening = open(std::move(request));
  std::unique_ptr<SignalingSocket> socket = co_await std::move(opening);
  co_return socket;
}

TEST_F(SignalingClientTest, AnOpenInFlightNeitherSwallowsALaterConnectNorOutlivesDispose) {
  const auto [cameraCredential, viewerCredential] = pair();
  // Once started, the gate lets every open through within 10 ms.
  QTimer gate;
  SignalingClientCollaborators collaborators;
  collaborators.socketFactory = [&gate, open = nativeSignalingSocketFactory(tls_)](SignalingSocketRequest request) {
    return gatedOpen(&gate, open, std::move(request));
  };
  collaborators.scheduler = std::make_shared<TimerSignalingScheduler>(kTimeScale);
  collaborators.randomUnit = [] { return 0.5; };
  auto camera = std::make_unique<SignalingClient>(service_.baseUri(), cameraCredential, false, collaborators);
  const QString device = QStringLiteral("qf_camera");

  // A connect that follows a disconnect while the first open still runs is not lost with that open.
  auto first = camera->connect();
  // disconnect() has to finish while the gate is still closed, so it must not wait for the running
  // open; that would hang here.
  waitForTask(camera->disconnect());
  auto second = camera->connect();
  // Starting the gate only now guarantees that the first open was still pending during the
  // disconnect and the second connect.
  gate.start(10);
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  ASSERT_TRUE(testing::processUntil([&] {
    return camera->state().phase == SignalingConnectionPhase::connected && service_.relay().isConnected(device);
  }));
  // The superseded socket and the fresh one.
  EXPECT_EQ(service_.relay().connectionCount(device), 2);
  // Closes the gate again, so that the next open stays in flight until the test releases it.
  gate.stop();

  // dispose waits for an open in flight, so the client may go as soon as it completes.
  waitForTask(camera->disconnect());
  auto opening = camera->connect();
  auto disposing = camera->dispose();
  bool disposed = false;
  // waitForTask would block here, as dispose cannot finish before the gate opens, so a callback
  // records its completion instead.
  QCoro::connect(std::move(disposing), camera.get(), [&disposed] { disposed = true; });
  // The predicate never holds, so this just runs the event loop for 100 ms, time enough for a
  // dispose that does not wait to show itself.
  testing::processUntil([] { return false; }, 100ms);
  EXPECT_FALSE(disposed);
  gate.start(10);
  ASSERT_TRUE(testing::processUntil([&] { return disposed; }));
  // The client is destroyed before the connect task is awaited: that task, and whatever is still
  // queued during the last 100 ms, must finish without touching it.
  camera.reset();
  waitForTask(std::move(opening));
  testing::processUntil([] { return false; }, 100ms);
}

TEST(SignalingClientRequest, SocketRequestsFollowTheBaseUri) {
  const std::string token = "token-value";
  const PairCredential credential(SecretBytes(token.begin(), token.end()), QStringLiteral("pair_12345678"),
                                  QStringLiteral("device-1"), PairingRole::viewer, PairingPurpose::legacyLive,
                                  UtcMicros(std::chrono::microseconds(4'000'000'000'000'000)));
  struct Case {
    const char *base;
    bool insecure;
    const char *uri;  // nullptr: refused
  };
  // https and wss bases give wss, http gives ws; port and base path are kept, and a trailing slash
  // does not double the separator. Plain http needs both the insecure flag and a loopback address,
  // and each condition is missing in one row.
  const std::vector<Case> cases = {
      {"https://relay.example.test", false,
       "wss://relay.example.test/v1/signaling?pairId=pair_12345678&deviceId=device-1"},
      {"https://relay.example.test:8443/", false,
       "wss://relay.example.test:8443/v1/signaling?pairId=pair_12345678&deviceId=device-1"},
      {"wss://relay.example.test/base/", false,
       "wss://relay.example.test/base/v1/signaling?pairId=pair_12345678&deviceId=device-1"},
      {"http://127.0.0.1:9000", true, "ws://127.0.0.1:9000/v1/signaling?pairId=pair_12345678&deviceId=device-1"},
      {"http://127.0.0.1:9000", false, nullptr},
      {"http://relay.example.test", true, nullptr},
      {"https://user@relay.example.test", false, nullptr},
      {"https://relay.example.test/?a=b", false, nullptr},
      {"https://relay.example.test/#f", false, nullptr},
      {"ftp://relay.example.test", false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.base);
    if (c.uri == nullptr) {
      EXPECT_THROW(SignalingClient(QUrl(QString::fromLatin1(c.base)), credential, c.insecure), std::invalid_argument);
      continue;
    }
    const SignalingClient client(QUrl(QString::fromLatin1(c.base)), credential, c.insecure);
    const auto request = client.socketRequest();
    EXPECT_EQ(request.uri.toString(QUrl::FullyEncoded).toStdString(), c.uri);
    // The token travels only in this header: the exact URI above has no trace of it, and the
    // printable form of the request must hide it.
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].first, QByteArrayLiteral("Authorization"));
    EXPECT_EQ(request.headers[0].second, QByteArrayLiteral("Bearer token-value"));
    EXPECT_EQ(request.printed().find("token-value"), std::string::npos);
    EXPECT_EQ(client.state(), SignalingConnectionState{});
  }
}

TEST(SignalingClientRequest, BackOffDelaysStayWithinTheirJitter) {
  const SignalingReconnectPolicy policy;
  // The nominal delay starts at 500 ms, doubles with each attempt and varies by a fifth either
  // way: attempt 2 at unit 0 gives 1000 x 0.8 = 800 ms. The 15 s ceiling holds both before and
  // after the jitter: attempt 6 would be 16 s, yet unit 0 gives 15 x 0.8 = 12 s and unit 1 stays
  // at 15 s. Attempt 40 shows that the doubling does not overflow.
  const std::vector<std::tuple<int, double, std::chrono::microseconds>> cases = {
      {1, 0.5, 500ms}, {1, 0.0, 400ms}, {1, 1.0, 600ms}, {2, 0.0, 800ms}, {5, 1.0, 9600ms},
      {6, 1.0, 15s},   {6, 0.0, 12s},   {8, 0.5, 15s},   {40, 0.0, 12s}};
  for (const auto &[attempt, unit, delay] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(policy.delayForAttempt(attempt, unit), delay);
  }
  EXPECT_THROW(policy.delayForAttempt(0, 0.5), std::invalid_argument);
  EXPECT_THROW(policy.delayForAttempt(1, 1.5), std::invalid_argument);
  SignalingReconnectPolicy jittery;
  // A ratio above 1 would make the lower end negative: at 1.5 the factor for unit 0 is 1 - 1.5 =
  // -0.5.
  jittery.jitterRatio = 1.5;
  EXPECT_THROW(jittery.validate(), std::invalid_argument);
}

}  // namespace
}  // namespace qf
