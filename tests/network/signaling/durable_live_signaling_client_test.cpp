// The durable live-signalling client against the local service's relay over TLS, with credentials the
// real control-plane client obtained: both ends authenticate, meet, relay messages and rotate their
// lease and ICE generation; relay drops, lease expiry, refused renewals, withheld authentication, a
// silent relay and invalid server frames each end the one-use session with their code and close code.
#include "network/signaling/durable_live_signaling_client.h"

#include "support/durable_live_session_fixture.h"
#include "support/test_helpers.h"
#include "network/controlplane/space_camera_endpoints.h"

#include <QDateTime>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace qf {
namespace durable_client_test {

using Fault = testing::DurableLiveRelayEndpoint::Fault;
using testing::processUntil;

constexpr auto transportCode = testing::codeOf<SignalingTransportException>;

// What one client reported, in order.
struct Recorder {
  std::vector<SignalingConnectionPhase> phases;
  std::vector<std::shared_ptr<const SignalingMessage>> messages;
  std::vector<SignalingTransportException> errors;
  std::vector<DurableLiveLeaseEvent> leaseEvents;

  explicit Recorder(DurableLiveSignalingClient &client) {
    QObject::connect(&client, &DurableLiveSignalingClient::stateChanged,
                     [this](const SignalingConnectionState &state) { phases.push_back(state.phase); });
    QObject::connect(&client, &DurableLiveSignalingClient::messageReceived,
                     [this](const std::shared_ptr<const SignalingMessage> &message) { messages.push_back(message); });
    QObject::connect(&client, &DurableLiveSignalingClient::errorOccurred,
                     [this](const SignalingTransportException &error) { errors.push_back(error); });
    QObject::connect(&client, &DurableLiveSignalingClient::leaseEventOccurred,
                     [this](const DurableLiveLeaseEvent &event) { leaseEvents.push_back(event); });
  }
  bool received(SignalingMessageType type) const {
    return std::any_of(messages.begin(), messages.end(), [type](const auto &m) { return m->kind() == type; });
  }
  std::string errorCode() const { return errors.empty() ? std::string() : errors.front().code(); }
  std::shared_ptr<const DurableLiveLeaseRenewal> renewal() const {
    for (const auto &event : leaseEvents) {
      if (const auto *renewed = std::get_if<DurableLiveLeaseRenewalEvent>(&event)) return renewed->renewal;
    }
    return nullptr;
  }
  int rotations() const {
    return static_cast<int>(std::count_if(leaseEvents.begin(), leaseEvents.end(), [](const auto &event) {
      return std::holds_alternative<DurableLiveIceRotationReadyEvent>(event);
    }));
  }
};

class DurableLiveSignalingClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fixture_.start()); }
  void TearDown() override {
    for (auto *client : {viewer_.get(), camera_.get()}) {
      if (client) waitForTask(client->dispose());
    }
  }

  // A session with both clients connected and the peer-ready seen on both.
  void meet(DurableLiveSignalingCollaborators collaborators = {}) {
    const auto credentials = fixture_.openSession();
    sessionId_ = credentials.viewer.sessionId();
    auto base = fixture_.collaborators();
    if (collaborators.scheduler) base.scheduler = collaborators.scheduler;
    viewer_ = DurableLiveSignalingClient::viewer(false, fixture_.server.baseUri(), credentials.viewer, base);
    camera_ = DurableLiveSignalingClient::camera(false, fixture_.server.baseUri(), credentials.camera, base);
    viewerEvents_ = std::make_unique<Recorder>(*viewer_);
    cameraEvents_ = std::make_unique<Recorder>(*camera_);
    waitForTask(viewer_->connect());
    waitForTask(camera_->connect());
    ASSERT_TRUE(processUntil([&] {
      return viewerEvents_->received(SignalingMessageType::peerReady) &&
             cameraEvents_->received(SignalingMessageType::peerReady);
    }));
  }

  testing::DurableLiveSessionFixture fixture_;
  QString sessionId_;
  std::unique_ptr<DurableLiveSignalingClient> viewer_;
  std::unique_ptr<DurableLiveSignalingClient> camera_;
  std::unique_ptr<Recorder> viewerEvents_;
  std::unique_ptr<Recorder> cameraEvents_;
};

TEST_F(DurableLiveSignalingClientTest, BothEndsAuthenticateMeetRelayAndRotateTheirLease) {
  meet();
  ASSERT_TRUE(viewer_->authorization().has_value());
  EXPECT_EQ(viewer_->state().phase, SignalingConnectionPhase::connected);
  EXPECT_EQ(viewer_->authorization()->role, PairingRole::viewer);
  EXPECT_TRUE(viewer_->claims().talk);
  EXPECT_EQ(viewer_->printed().find(sessionId_.toStdString()), std::string::npos);
  EXPECT_EQ(viewer_->authorization()->printed().find(sessionId_.toStdString()), std::string::npos);
  const auto &ready = static_cast<const PeerReadyMessage &>(*cameraEvents_->messages.back());
  EXPECT_EQ(ready.origin()->role, PairingRole::viewer);
  EXPECT_EQ(ready.fields().mediaPolicy, viewer_->mediaPolicy());

  waitForTask(viewer_->send(OfferMessage(OfferFields{{QStringLiteral("v=0\r\n"), 0}})));
  ASSERT_TRUE(processUntil([&] { return cameraEvents_->received(SignalingMessageType::offer); }));

  // A renewal reaches both; neither moves on until both have acknowledged and the relay commits.
  ASSERT_TRUE(fixture_.server.durableRelay().renewNow(sessionId_));
  ASSERT_TRUE(processUntil([&] { return viewerEvents_->renewal() && cameraEvents_->renewal(); }));
  EXPECT_EQ(viewer_->currentIceGeneration(), 0);
  EXPECT_EQ(transportCode(
                viewer_->acknowledgeLeaseRenewal(std::make_shared<DurableLiveLeaseRenewal>(*viewerEvents_->renewal()))),
            "invalid_lease_renewal_ack");
  waitForTask(viewer_->acknowledgeLeaseRenewal(viewerEvents_->renewal()));
  EXPECT_EQ(transportCode(viewer_->acknowledgeLeaseRenewal(viewerEvents_->renewal())), "invalid_lease_renewal_ack");
  processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(viewerEvents_->rotations(), 0);
  waitForTask(camera_->acknowledgeLeaseRenewal(cameraEvents_->renewal()));
  ASSERT_TRUE(processUntil([&] { return viewerEvents_->rotations() == 1 && cameraEvents_->rotations() == 1; }));
  EXPECT_EQ(viewer_->currentIceGeneration(), 1);
  EXPECT_EQ(camera_->currentLeaseRevision(), 1);
  EXPECT_EQ(fixture_.server.durableRelay().renewalsCommitted(sessionId_), 1);

  // Media of the old generation is refused before it leaves; the new one goes through.
  EXPECT_EQ(transportCode(camera_->send(AnswerMessage(AnswerFields{{QStringLiteral("v=0\r\n"), 0}}))),
            "invalid_ice_generation");
  waitForTask(camera_->send(AnswerMessage(AnswerFields{{QStringLiteral("v=0\r\n"), 1}})));
  ASSERT_TRUE(processUntil([&] { return viewerEvents_->received(SignalingMessageType::answer); }));
  EXPECT_TRUE(viewerEvents_->errors.empty());
  EXPECT_TRUE(cameraEvents_->errors.empty());

  // A local disconnect ends the one-use session without an error; the credential is spent.
  waitForTask(viewer_->disconnect());
  EXPECT_TRUE(viewerEvents_->errors.empty());
  EXPECT_TRUE(viewer_->isTerminated());
  EXPECT_EQ(transportCode(viewer_->connect()), "credential_already_consumed");
  EXPECT_EQ(transportCode([&] { return viewer_->socketRequest(); }), "credential_already_consumed");
  ASSERT_TRUE(processUntil([&] { return cameraEvents_->received(SignalingMessageType::error); }));
  EXPECT_EQ(fixture_.server.durableRelay().lastClose(sessionId_, QStringLiteral("viewer")),
            (std::pair<int, QString>{1000, QStringLiteral("client disconnect")}));
}

// A session whose lease the relay renews in band keeps its viewer slot past the credential's first
// lease: the camera's counts and its admissions agree for as long as the view runs.
TEST_F(DurableLiveSignalingClientTest, ARenewedSessionKeepsItsViewerSlotPastItsFirstLease) {
  auto settings = fixture_.server.durableRelay().settings();
  settings.renewalIntervalMs = 0;
  settings.idleTimeoutMs = 600'000;
  fixture_.server.durableRelay().setSettings(settings);
  // The service's clock outlives this test's body (the relay's timers read it until the fixture is torn
  // down), so it owns its shift.
  auto shiftMs = std::make_shared<std::atomic<qint64>>(0);
  fixture_.server.setNowEpochMs([shiftMs] { return QDateTime::currentMSecsSinceEpoch() + shiftMs->load(); });
  meet();
  const auto viewers = [&] {
    const auto snapshot = waitForTask(authorizedCameraSnapshot(
        *fixture_.client(), fixture_.accountSession().accessToken(), fixture_.camera().spaceId()));
    return snapshot.findCamera(fixture_.camera().cameraId())->activeViewerCount();
  };
  EXPECT_EQ(viewers(), 1);
  // Most of the first lease has passed when the relay renews it.
  *shiftMs = 100'000;
  ASSERT_TRUE(fixture_.server.durableRelay().renewNow(sessionId_));
  ASSERT_TRUE(processUntil([&] { return viewerEvents_->renewal() && cameraEvents_->renewal(); }));
  waitForTask(viewer_->acknowledgeLeaseRenewal(viewerEvents_->renewal()));
  waitForTask(camera_->acknowledgeLeaseRenewal(cameraEvents_->renewal()));
  ASSERT_TRUE(processUntil([&] { return fixture_.server.durableRelay().renewalsCommitted(sessionId_) == 1; }));
  // Past the first lease, within the renewed one: the view still takes its slot.
  *shiftMs = 200'000;
  EXPECT_EQ(viewers(), 1);
  EXPECT_TRUE(viewerEvents_->errors.empty());
}

TEST_F(DurableLiveSignalingClientTest, RelayFaultsEndTheSessionWithTheirCodes) {
  struct Case {
    const char *name;
    std::function<void(testing::DurableLiveRelayEndpoint &, const QString &)> fault;
    const char *code;
    bool retryable;
    int closeCode;  // what the viewer sent when it closed, 0 when the relay closed first
  };
  const std::vector<Case> cases = {
      {"relay drop",
       [](auto &relay, const QString &id) { relay.inject(id, QStringLiteral("viewer"), Fault::dropSocket); }, "socket_",
       false, 0},
      {"refused renewals",
       [](auto &relay, const QString &id) { relay.inject(id, QStringLiteral("viewer"), Fault::refuseRenewals); },
       "credential_expired", true, 4008},
      {"renewal two ahead",
       [](auto &relay, const QString &id) {
         relay.injectFrame(id, QStringLiteral("viewer"),
                           QStringLiteral(R"({"type":"lease-renewed","sessionId":"%1","role":"viewer",)"
                                          R"("leaseRevision":2,"leaseExpiresAtEpochMs":4000000000000,)"
                                          R"("leaseRemainingLifetimeMs":60000,"iceGeneration":2,"iceServers":[],)"
                                          R"("iceServersExpiresAtEpochMs":null,"iceServersRemainingLifetimeMs":null})")
                               .arg(id));
       },
       "invalid_lease_renewal", false, 4007},
      {"rotation before acknowledgement",
       [](auto &relay, const QString &id) {
         relay.renewNow(id);
         relay.injectFrame(id, QStringLiteral("viewer"),
                           QStringLiteral(R"({"type":"ice-rotation-ready","sessionId":"%1","role":"viewer",)"
                                          R"("leaseRevision":1,"iceGeneration":1})")
                               .arg(id));
       },
       "invalid_ice_rotation_ready", false, 4007},
      {"oversized frame",
       [](auto &relay, const QString &id) {
         relay.injectFrame(id, QStringLiteral("viewer"),
                           QStringLiteral(R"({"type":"ping","nonce":"x"})").prepend(QString(98'304, QChar(' '))));
       },
       "message_too_large", false, 4007},
  };
  testing::DurableLiveRelayEndpoint::Settings settings;
  settings.leaseLifetimeMs = 1'500;
  settings.renewalIntervalMs = 0;
  fixture_.server.durableRelay().setSettings(settings);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    meet();
    c.fault(fixture_.server.durableRelay(), sessionId_);
    ASSERT_TRUE(processUntil([&] { return !viewerEvents_->errors.empty(); }, std::chrono::seconds(10)));
    // A drop shows as the socket's end or its error, depending on which the socket saw first.
    EXPECT_EQ(viewerEvents_->errorCode().rfind(c.code, 0), 0u) << viewerEvents_->errorCode();
    EXPECT_EQ(viewerEvents_->errors.front().retryable(), c.retryable);
    // The error comes before the disconnected state; the session is over for good.
    EXPECT_EQ(viewerEvents_->phases.back(), SignalingConnectionPhase::disconnected);
    EXPECT_EQ(transportCode(viewer_->connect()), "credential_already_consumed");
    if (c.closeCode != 0) {
      ASSERT_TRUE(processUntil(
          [&] { return fixture_.server.durableRelay().lastClose(sessionId_, QStringLiteral("viewer")).first != 0; }));
      EXPECT_EQ(fixture_.server.durableRelay().lastClose(sessionId_, QStringLiteral("viewer")),
                (std::pair<int, QString>{c.closeCode, QString::fromLatin1(c.code)}));
    }
    waitForTask(viewer_->dispose());
    waitForTask(camera_->dispose());
  }
}

TEST_F(DurableLiveSignalingClientTest, ServerSideEndingsReachBothSides) {
  meet();
  fixture_.server.durableRelay().inject(sessionId_, {}, Fault::expireLease);
  ASSERT_TRUE(processUntil([&] { return !viewerEvents_->errors.empty() && !cameraEvents_->errors.empty(); }));
  // The relay's error message arrives first, then its close.
  EXPECT_TRUE(viewerEvents_->received(SignalingMessageType::error));
  EXPECT_EQ(viewerEvents_->errorCode().rfind("socket_", 0), 0u);
  waitForTask(viewer_->dispose());
  waitForTask(camera_->dispose());

  meet();
  fixture_.server.durableRelay().restart();
  ASSERT_TRUE(processUntil([&] { return !viewerEvents_->errors.empty() && !cameraEvents_->errors.empty(); }));
  EXPECT_EQ(viewerEvents_->errorCode().rfind("socket_", 0), 0u);
  EXPECT_EQ(cameraEvents_->errorCode().rfind("socket_", 0), 0u);
}

TEST_F(DurableLiveSignalingClientTest, TimersEndSilentSessions) {
  // Time runs 40 times faster: authentication waits 200 ms, heartbeats tick every 500 ms.
  DurableLiveSignalingCollaborators fast;
  fast.scheduler = std::make_shared<TimerSignalingScheduler>(40.0);

  fixture_.server.durableRelay().setWithholdAuthentication(true);
  auto credentials = fixture_.openSession();
  auto base = fixture_.collaborators();
  base.scheduler = fast.scheduler;
  viewer_ = DurableLiveSignalingClient::viewer(false, fixture_.server.baseUri(), credentials.viewer, base);
  EXPECT_EQ(transportCode(viewer_->connect()), "authentication_timeout");
  waitForTask(viewer_->dispose());
  fixture_.server.durableRelay().setWithholdAuthentication(false);

  meet(fast);
  // The camera's heartbeat is answered before the viewer's side goes silent, however slow the machine.
  ASSERT_TRUE(
      processUntil([&] { return cameraEvents_->received(SignalingMessageType::pong); }, std::chrono::seconds(10)));
  fixture_.server.durableRelay().inject(sessionId_, QStringLiteral("viewer"), Fault::silence);
  ASSERT_TRUE(processUntil([&] { return !viewerEvents_->errors.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(viewerEvents_->errorCode(), "heartbeat_timeout");
  EXPECT_TRUE(viewerEvents_->errors.front().retryable());
  EXPECT_TRUE(cameraEvents_->errors.empty() || cameraEvents_->errorCode().rfind("socket_", 0) == 0);
}

TEST_F(DurableLiveSignalingClientTest, ConstructionAndConnectRefusals) {
  const auto credentials = fixture_.openSession();
  const QUrl origin = fixture_.server.baseUri();
  EXPECT_THROW(
      DurableLiveSignalingClient::viewer(false, QUrl(QStringLiteral("http://127.0.0.1:1")), credentials.viewer),
      std::invalid_argument);
  EXPECT_NO_THROW(
      DurableLiveSignalingClient::viewer(true, QUrl(QStringLiteral("http://127.0.0.1:1")), credentials.viewer));
  EXPECT_THROW(DurableLiveSignalingClient::viewer(true, QUrl(QStringLiteral("http://example.com")), credentials.viewer),
               std::invalid_argument);
  EXPECT_THROW(DurableLiveSignalingClient::viewer(false, QUrl(QStringLiteral("https://h/?q=1")), credentials.viewer),
               std::invalid_argument);

  const auto base =
      DurableLiveSignalingClient::viewer(false, QUrl(QStringLiteral("https://h:8443/base/")), credentials.viewer);
  EXPECT_EQ(base->socketRequest().uri.toString(), QStringLiteral("wss://h:8443/base/v1/live-signaling"));
  EXPECT_EQ(base->socketRequest().headers.size(), 1u);

  // An expired credential opens no socket and leaves the client terminal.
  auto late = fixture_.collaborators();
  late.utcNowEpochMs = [] { return qint64(4'000'000'000'000); };
  const int admitted = fixture_.server.durableRelay().admittedCount();
  auto expired = DurableLiveSignalingClient::viewer(false, origin, credentials.viewer, late);
  EXPECT_EQ(transportCode(expired->connect()), "credential_expired");
  EXPECT_TRUE(expired->isTerminated());
  EXPECT_EQ(transportCode(expired->connect()), "credential_already_consumed");
  EXPECT_EQ(fixture_.server.durableRelay().admittedCount(), admitted);
  waitForTask(expired->dispose());
  EXPECT_EQ(transportCode(expired->connect()), "client_disposed");

  // A credential is one use at the relay too: a second client with it is refused and never authenticated.
  auto first = fixture_.viewerClient(credentials.viewer);
  auto second = fixture_.viewerClient(credentials.viewer);
  waitForTask(first->connect());
  // The relay closes it at once, during or right after the handshake.
  const auto refusal = transportCode(second->connect());
  EXPECT_TRUE(refusal == "socket_closed" || refusal == "connection_failed") << refusal.value_or("none");
  EXPECT_EQ(fixture_.server.durableRelay().refusedCount(), 1);
  waitForTask(first->dispose());
  waitForTask(second->dispose());
}

}  // namespace durable_client_test
}  // namespace qf
