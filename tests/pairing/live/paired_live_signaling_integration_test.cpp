// End to end through the real stack and the local service on loopback TLS: a camera and a viewer
// installation, each with its own keychain, pair through their pairing controllers by the QR text or
// the manual key, compare one six-digit code, keep their credentials, then open the paired signalling
// channel from the stored credentials, become ready on the relay's peer-ready, exchange a session and
// lease their relay entries.
// Every malformed frame the relay can inject fails the receiving side's scope closed.
#include "live_adapter_test_support.h"
#include "network/pairing/pairing_api_client.h"
#include "pairing/controller/pairing_controller.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::LiveEventRecorder;
using testing::processUntil;

// One installation: its own keychain, identity, credential vault and pairing controller.
struct Installation {
  explicit Installation(testing::ControlPlaneTestService &service) {
    store = std::make_unique<PlatformSecretStore>(std::make_unique<InMemoryKeychain>());
    identities = std::make_unique<InstallationIdentityRepository>(*store);
    vault = std::make_unique<PairCredentialVault>(*store);
    renewController(service);
  }
  // A pairing controller pairs once; the installation pairs again with a fresh one.
  void renewController(testing::ControlPlaneTestService &service) {
    PairingControllerOptions options;
    options.pollInterval = 50ms;
    auto authorities = service.trustedAuthorities();
    const QUrl base = service.baseUri();
    controller = std::make_unique<PairingController>(
        [authorities, base] {
          PairingApiClientOptions clientOptions;
          clientOptions.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(authorities);
          return std::make_unique<PairingApiClientAdapter>(
              std::make_unique<PairingApiClient>(false, base, std::move(clientOptions)));
        },
        *vault, *identities, std::move(options));
  }
  const PairingState &state() const { return controller->state(); }

  std::unique_ptr<PlatformSecretStore> store;
  std::unique_ptr<InstallationIdentityRepository> identities;
  std::unique_ptr<PairCredentialVault> vault;
  std::unique_ptr<PairingController> controller;
};

class PairedLiveSignalingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.listen()); }

  // Pairs two fresh installations and returns the credentials each one stored.
  std::pair<PairCredential, PairCredential> pairInstallations(bool byManualKey) {
    Installation camera(service_);
    Installation viewer(service_);
    return pair(camera, viewer, byManualKey);
  }

  // Pairs the two installations once more and returns the credentials of this pair.
  std::pair<PairCredential, PairCredential> pair(Installation &camera, Installation &viewer, bool byManualKey) {
    if (camera.controller->isDisposed()) camera.renewController(service_);
    if (viewer.controller->isDisposed()) viewer.renewController(service_);
    const auto live = PairingPurpose::legacyLive;
    waitForTask(camera.controller->createCameraOffer(live));
    EXPECT_EQ(camera.state().phase, PairingPhase::awaitingConfirmation);
    const auto &payload = *camera.state().transferPayload;
    waitForTask(viewer.controller->joinViewer(byManualKey ? payload.manualKey() : payload.encoded(), live));
    waitForTask(camera.controller->refreshPeerJoin());
    // Both screens show one code, issued by the service.
    EXPECT_TRUE(camera.state().sas.has_value());
    EXPECT_EQ(camera.state().sas, viewer.state().sas);
    EXPECT_TRUE(camera.state().canUserConfirm());
    EXPECT_TRUE(viewer.state().canUserConfirm());
    auto cameraConfirming = camera.controller->confirmSas();
    auto viewerConfirming = viewer.controller->confirmSas();
    waitForTask(std::move(cameraConfirming));
    waitForTask(std::move(viewerConfirming));
    EXPECT_EQ(camera.state().phase, PairingPhase::paired);
    EXPECT_EQ(viewer.state().phase, PairingPhase::paired);
    // What each device kept is what it will open the channel with.
    const auto cameraStored = waitForTask(loadActivePairCredentials(*camera.vault));
    const auto viewerStored = waitForTask(loadActivePairCredentials(*viewer.vault));
    const auto kept = [](const std::vector<PairCredential> &stored, const PairCredential &made) {
      const auto found = std::find_if(stored.begin(), stored.end(),
                                      [&made](const PairCredential &credential) { return credential.sameAs(made); });
      if (found == stored.end()) throw std::runtime_error("no stored credential");
      return *found;
    };
    const PairCredential cameraKept = kept(cameraStored, *camera.state().credential);
    const PairCredential viewerKept = kept(viewerStored, *viewer.state().credential);
    EXPECT_EQ(cameraKept.role(), PairingRole::camera);
    EXPECT_EQ(viewerKept.role(), PairingRole::viewer);
    EXPECT_EQ(cameraKept.pairId(), viewerKept.pairId());
    camera.controller->dispose();
    viewer.controller->dispose();
    return {cameraKept, viewerKept};
  }

  testing::ControlPlaneTestService service_;
};

TEST_F(PairedLiveSignalingTest, DevicesPairedByQrTextOrManualKeyOpenTheChannelAndExchangeASession) {
  for (const bool byManualKey : {false, true}) {
    SCOPED_TRACE(byManualKey ? "manual key" : "QR text");
    const auto [cameraCredential, viewerCredential] = pairInstallations(byManualKey);
    const QString session = cameraCredential.pairId();
    // No heartbeat may fail here: a reconnect would move the channel onto a new relay session.
    auto camera = testing::liveTestAdapter(service_, cameraCredential, {}, true);
    auto viewer = testing::liveTestAdapter(service_, viewerCredential, {}, true);
    LiveEventRecorder cameraSeen, viewerSeen;
    cameraSeen.watch(*camera);
    viewerSeen.watch(*viewer);

    auto cameraReady = camera->connect(LivePeerRole::camera, session);
    auto viewerReady = viewer->connect(LivePeerRole::viewer, session);
    waitForTask(std::move(cameraReady));
    waitForTask(std::move(viewerReady));
    EXPECT_EQ(camera->relaySessionId(), testing::PairingTestEndpoints::iceSessionIdFor(session));
    EXPECT_EQ(viewer->liveAuthorization(), LivePeerAuthorization::allGranted());

    const QString sdp = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n");
    waitForTask(viewer->send({session, LivePeerRole::viewer, LiveDescriptionMessage{{LiveSdpType::offer, sdp, 0}}}));
    ASSERT_TRUE(processUntil([&] { return cameraSeen.messages.size() == 1; }));
    waitForTask(camera->send({session, LivePeerRole::camera, LiveDescriptionMessage{{LiveSdpType::answer, sdp, 0}}}));
    ASSERT_TRUE(processUntil([&] { return viewerSeen.messages.size() == 1; }));
    EXPECT_EQ(cameraSeen.messages[0], (LiveSignalingMessage{session, LivePeerRole::viewer,
                                                            LiveDescriptionMessage{{LiveSdpType::offer, sdp, 0}}}));
    EXPECT_EQ(viewerSeen.messages[0], (LiveSignalingMessage{session, LivePeerRole::camera,
                                                            LiveDescriptionMessage{{LiveSdpType::answer, sdp, 0}}}));
    for (const auto &status : cameraSeen.statuses) EXPECT_NE(status.status, LiveSignalingStatus::failed);

    // The same stored credentials lease each device its own relay entry for this session.
    service_.pairing().setRelay({QStringLiteral("turn:127.0.0.1:3478?transport=udp")}, "relay-secret");
    PairingApiClientOptions clientOptions;
    clientOptions.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
    PairingApiClient pairingClient(false, service_.baseUri(), std::move(clientOptions));
    const auto cameraLease = waitForTask(pairingClient.fetchIceServers(cameraCredential));
    const auto viewerLease = waitForTask(pairingClient.fetchIceServers(viewerCredential));
    EXPECT_TRUE(cameraLease.isScopedTo(QuillfenceIceServerLeaseRole::camera, *camera->relaySessionId()));
    EXPECT_TRUE(viewerLease.isScopedTo(QuillfenceIceServerLeaseRole::viewer, *viewer->relaySessionId()));
    waitForTask(camera->close());
    waitForTask(viewer->close());
  }
}

TEST_F(PairedLiveSignalingTest, EveryMalformedFrameFailsTheReceivingScopeClosed) {
  using Fault = testing::SignalingRelayEndpoint::Fault;
  const auto [cameraCredential, viewerCredential] = pairInstallations(false);
  const QString session = cameraCredential.pairId();
  auto camera = testing::liveTestAdapter(service_, cameraCredential);
  auto viewer = testing::liveTestAdapter(service_, viewerCredential);
  LiveEventRecorder viewerSeen;
  viewerSeen.watch(*viewer);
  auto cameraReady = camera->connect(LivePeerRole::camera, session);
  waitForTask(viewer->connect(LivePeerRole::viewer, session));
  waitForTask(std::move(cameraReady));

  const QString device = viewerCredential.deviceId();
  const struct {
    const char *name;
    Fault fault;
    std::string code;
  } cases[] = {
      {"binary frame", Fault::binaryFrame, "binary_frame_rejected"},
      {"oversized frame", Fault::oversizedFrame, "message_too_large"},
      {"invalid JSON", Fault::invalidJson, "invalid_json"},
      {"missing origin", Fault::missingOrigin, "missing_message_origin"},
      {"wrong-role origin", Fault::wrongRoleOrigin, "invalid_account_device_transfer_origin"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    viewerSeen.statuses.clear();
    const int connections = service_.relay().connectionCount(device);
    ASSERT_TRUE(service_.relay().inject(device, c.fault));
    ASSERT_TRUE(processUntil([&] { return viewerSeen.failedWith(c.code); }));
    EXPECT_EQ(viewer->liveAuthorization(), std::nullopt);
    // The client would reconnect after a malformed frame; the adapter stops it.
    ASSERT_TRUE(processUntil([&] { return !service_.relay().isConnected(device); }));
    processUntil([] { return false; }, 100ms);
    EXPECT_EQ(service_.relay().connectionCount(device), connections);
    // The owner may start a new scope; the peer is still there and the relay says so again.
    waitForTask(viewer->connect(LivePeerRole::viewer, session));
    EXPECT_EQ(viewer->liveAuthorization(), LivePeerAuthorization::allGranted());
  }
  waitForTask(camera->close());
  waitForTask(viewer->close());
}

TEST_F(PairedLiveSignalingTest, ADeviceOnTwoPairsKeepsEachPairsChannel) {
  // One installation holds several pairs under its one device id (its live pair and, say, an
  // enrollment pair): opening the second pair's channel must not take the first pair's away. The
  // second pair is with another viewer, since pairing the same two devices again replaces their link.
  Installation cameraDevice(service_);
  Installation viewerDevice(service_);
  Installation otherViewerDevice(service_);
  const auto [firstCamera, firstViewer] = pair(cameraDevice, viewerDevice, false);
  const auto [secondCamera, secondViewer] = pair(cameraDevice, otherViewerDevice, true);
  ASSERT_EQ(firstCamera.deviceId(), secondCamera.deviceId());
  ASSERT_NE(firstCamera.pairId(), secondCamera.pairId());
  const QString firstSession = firstCamera.pairId();
  const QString secondSession = secondCamera.pairId();
  auto camera = testing::liveTestAdapter(service_, firstCamera, {}, true);
  auto viewer = testing::liveTestAdapter(service_, firstViewer, {}, true);
  LiveEventRecorder cameraSeen, viewerSeen;
  cameraSeen.watch(*camera);
  viewerSeen.watch(*viewer);
  auto cameraReady = camera->connect(LivePeerRole::camera, firstSession);
  waitForTask(viewer->connect(LivePeerRole::viewer, firstSession));
  waitForTask(std::move(cameraReady));

  auto otherCamera = testing::liveTestAdapter(service_, secondCamera, {}, true);
  auto otherViewer = testing::liveTestAdapter(service_, secondViewer, {}, true);
  auto otherCameraReady = otherCamera->connect(LivePeerRole::camera, secondSession);
  waitForTask(otherViewer->connect(LivePeerRole::viewer, secondSession));
  waitForTask(std::move(otherCameraReady));
  processUntil([] { return false; }, 200ms);

  // The first pair's channel never dropped, saw no second peer-ready, and still carries messages.
  for (const auto *seen : {&cameraSeen, &viewerSeen}) {
    for (const auto &status : seen->statuses) {
      EXPECT_TRUE(status.status == LiveSignalingStatus::connecting || status.status == LiveSignalingStatus::connected)
          << liveSignalingStatusName(status.status).toStdString();
    }
  }
  EXPECT_EQ(service_.relay().connectionCount(firstCamera.deviceId()), 2);
  const QString sdp = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n");
  waitForTask(viewer->send({firstSession, LivePeerRole::viewer, LiveDescriptionMessage{{LiveSdpType::offer, sdp, 0}}}));
  ASSERT_TRUE(processUntil([&] { return cameraSeen.messages.size() == 1; }));
  waitForTask(otherCamera->close());
  waitForTask(otherViewer->close());
  waitForTask(camera->close());
  waitForTask(viewer->close());
}

}  // namespace
}  // namespace qf
