// The relay leases of the local pairing service, checked independently of the service's own code:
// the TURN user name carries the lease's expiry, relay session id, role and generation, and the
// credential is HMAC-SHA1 of the user name under the shared secret a TURN server is started with.
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "domain/ice/quillfence_ice_server.h"
#include "network/pairing/pairing_api_client.h"

#include <botan/base64.h>
#include <botan/hash.h>
#include <botan/mac.h>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ServiceRequest;

// Pairs a camera with a viewer through PairingApiClient, then asks the service's pairing handler
// for relay leases and compares the answers with values worked out here. The fixture owns the
// clock, the service and the client; the service reads the clock through a callback, so a test
// moves time by assigning nowMs_. Pairing and revocation go through the client, while lease
// requests are handed straight to the handler. The helpers rebuild the session id and the TURN
// credential from their inputs alone, so a change on the service's side shows up as a mismatch.
const QString kProof = QString(42, QLatin1Char('P')) + QLatin1Char('A');

// The secret's raw bytes are the key. The 20-byte MAC becomes 28 characters of standard base64,
// padding included, unlike the session id below, which is URL-safe and unpadded.
std::string hmacSha1Base64(const std::string &secret, const std::string &message) {
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-1)");
  mac->set_key(reinterpret_cast<const std::uint8_t *>(secret.data()), secret.size());
  mac->update(message);
  return Botan::base64_encode(mac->final());
}

std::string relaySessionId(const std::string &pairId) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update("quillfence-legacy-pair-ice-v1");
  // The zero byte marks where the label ends. Without it, label and pair id would run together,
  // and moving a character from one to the other would leave the hash unchanged.
  hash->update(static_cast<std::uint8_t>(0));
  hash->update(pairId);
  const auto digest = hash->final();
  // Only the first 16 of the 32 digest bytes are used: they encode to 24 characters ending in
  // "==", and cutting at the first '=' leaves 22.
  std::string text = Botan::base64_encode(digest.data(), 16);
  for (char &c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text.substr(0, text.find('='));
}

class PairingRelayEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.listen());
    service_.setNowEpochMs([this] { return nowMs_; });
    PairingApiClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
    client_ = std::make_unique<PairingApiClient>(false, service_.baseUri(), std::move(options));
  }

  // A confirmed pair; returns the camera's credential.
  PairCredential pair(PairingPurpose purpose) {
    // The camera offers, the viewer joins with the offer's secret, and both confirm the same code.
    // The camera confirms last because its result is the one read for a credential.
    const PairingOffer offer = waitForTask(client_->createOffer(QStringLiteral("qf_camera"), kProof, purpose));
    const PairingJoinResult joined = waitForTask(
        client_->joinOffer(offer.pairId, QStringLiteral("qf_viewer"), offer.pairingSecret, kProof, purpose));
    waitForTask(client_->confirm(offer.pairId, QStringLiteral("qf_viewer"), PairingRole::viewer, kProof,
                                 joined.confirmationCode, purpose));
    return *waitForTask(client_->confirm(offer.pairId, QStringLiteral("qf_camera"), PairingRole::camera, kProof,
                                         joined.confirmationCode, purpose))
                .credential;
  }

  testing::ServiceResponse lease(const PairCredential &credential) {
    ServiceRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/v1/pairs/%1/ice-servers").arg(credential.pairId());
    request.contentType = "application/json";
    request.bearer = QByteArray(reinterpret_cast<const char *>(credential.accessToken().data()),
                                static_cast<qsizetype>(credential.accessToken().size()));
    request.body = "{}";
    return service_.pairing().handle(request);
  }

  // A quarter second past a whole second, so that an expiry rounded to seconds differs visibly
  // from plain clock arithmetic. Declared before the service, it also outlives the callback that
  // reads it.
  qint64 nowMs_ = 1797163200250LL;
  testing::ControlPlaneTestService service_;
  std::unique_ptr<PairingApiClient> client_;
};

TEST_F(PairingRelayEndpointTest, LeasesCarryRestStyleTurnCredentials) {
  const PairCredential live = pair(PairingPurpose::legacyLive);
  // Asked before setRelay, so even a valid live credential gets no lease.
  EXPECT_EQ(lease(live).json["error"]["code"], "relay_unavailable");

  const std::string secret = "relay-test-secret";
  service_.pairing().setRelay({QStringLiteral("turn:127.0.0.1:3478?transport=udp")}, QByteArray::fromStdString(secret),
                              600000);
  const testing::ServiceResponse answer = lease(live);
  ASSERT_EQ(answer.status, 200) << answer.json.dump();
  const Json &body = answer.json;
  EXPECT_TRUE(hasExactKeys(body, {"pairId", "role", "iceSessionId", "iceServers", "iceServersExpiresAtEpochMs",
                                  "iceServersRemainingLifetimeMs"}));
  const std::string sessionId = relaySessionId(live.pairId().toStdString());
  EXPECT_EQ(body["pairId"], live.pairId().toStdString());
  EXPECT_EQ(body["role"], "camera");
  EXPECT_EQ(body["iceSessionId"], sessionId);
  EXPECT_EQ(sessionId.size(), 22u);

  const qint64 expiresAtMs = body["iceServersExpiresAtEpochMs"].get<qint64>();
  // The user name holds the expiry in seconds, so the millisecond value must be a whole second for
  // both to agree. With this clock, 1797163800000 would fit the bounds and leave 599750 ms.
  EXPECT_EQ(expiresAtMs % 1000, 0);
  EXPECT_GT(expiresAtMs, nowMs_);
  EXPECT_LE(expiresAtMs, nowMs_ + 600000);
  EXPECT_EQ(body["iceServersRemainingLifetimeMs"].get<qint64>(), expiresAtMs - nowMs_);

  const Json &server = body["iceServers"][0];
  const std::string username = std::to_string(expiresAtMs / 1000) + ":" + sessionId + ":camera:g0";
  EXPECT_EQ(server["username"], username);
  EXPECT_EQ(server["credential"], hmacSha1Base64(secret, username));
  // The entry passes the one ICE validator with credentials required.
  const auto servers = QuillfenceIceServer::parseObjectValue(body["iceServers"], true);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(servers[0].hasTurnUrl());

  // No lease for another purpose, none close to the credential's end, none after revocation.
  EXPECT_EQ(lease(pair(PairingPurpose::cameraEnrollment)).json["error"]["code"], "pairing_purpose_mismatch");
  const qint64 paired = nowMs_;
  // Exactly two minutes before the credential ends, a lease is already refused although the
  // credential is still valid.
  nowMs_ = epochMicros(live.expiresAt()) / 1000 - 120000;
  EXPECT_EQ(lease(live).json["error"]["code"], "pair_expiring");
  // The clock goes back first, so the revocation and the 401 after it are not mixed up with the
  // approaching expiry.
  nowMs_ = paired;
  waitForTask(client_->revokePair(live));
  const auto revoked = lease(live);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.json["error"]["code"], "invalid_credential");
}

}  // namespace
}  // namespace qf
