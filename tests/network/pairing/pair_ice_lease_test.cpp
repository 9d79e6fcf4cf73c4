// The relay lease of a paired live session: the reading of the service's answer, table by table, and
// the client's fetch against the local service's relay lease endpoint over loopback TLS.
#include "network/pairing/pair_ice_lease.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/pairing/pairing_api_client.h"
#include "support/test_helpers.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using namespace std::chrono_literals;
// This form looks for PairingProtocolException, raised while an answer is read. Refusals that come
// as PairingApiException need the separate helper made inside the fetch test. It takes a plain
// callable as well as a task.
constexpr auto iceLeaseCodeOf = testing::codeOf<PairingProtocolException>;

const QString kIcePairId = QStringLiteral("Pair_Id-0123456789abcdef");  // 24 characters
// A whole number of seconds. The reader refuses an expiry that is not, so offsets added to this
// value must be multiples of 1000 unless that very fault is wanted.
constexpr qint64 kIceWallMs = 1'797'163'200'000;

// The lifetime counts from kIceWallMs, the same instant as wallBefore, so a test can place the
// credential's end around the answer's expiry at 601 s: 600 s ends one second before it, 602 s one
// second after.
PairCredential iceCredential(const QString &pairId = kIcePairId, PairingPurpose purpose = PairingPurpose::legacyLive,
                             std::chrono::seconds lifetime = 3600s) {
  const QByteArray token("token-of-the-camera");
  return PairCredential(SecretBytes(token.begin(), token.end()), pairId, QStringLiteral("qf_camera"),
                        PairingRole::camera, purpose, utcFromEpochMs(kIceWallMs) + lifetime);
}

// The user name carries the expiry in seconds, the relay session, the role and the suffix g0; the
// credential is the base64 HMAC-SHA1 of that name. For iceAnswer the name starts with 1797163801.
// The lease reader is handed no key, so what these tests vary is the name and not the HMAC.
Json iceServerEntry(qint64 expiresAtMs, const char *role = "camera", const char *scheme = "turn") {
  const std::string user =
      std::to_string(expiresAtMs / 1000) + ":" + pairIceSessionId(kIcePairId).toStdString() + ":" + role + ":g0";
  const QByteArray credential =
      QMessageAuthenticationCode::hash(QByteArray::fromStdString(user), "secret", QCryptographicHash::Sha1).toBase64();
  return Json{{"urls", Json::array({std::string(scheme) + ":127.0.0.1:3478"})},
              {"username", user},
              {"credential", credential.toStdString()}};
}

// An answer 601 s ahead of the request, with 600 s of lifetime.
Json iceAnswer() {
  // 601 s after the request is 600 s after wallAfter, so the expiry instant and the stated 600'000
  // ms agree at the moment the answer is in hand.
  const qint64 expiresAt = kIceWallMs + 601'000;
  return Json{{"pairId", kIcePairId.toStdString()},
              {"role", "camera"},
              {"iceSessionId", pairIceSessionId(kIcePairId).toStdString()},
              {"iceServers", Json::array({iceServerEntry(expiresAt)})},
              {"iceServersExpiresAtEpochMs", expiresAt},
              {"iceServersRemainingLifetimeMs", 600'000}};
}

// Readings before the request and after the answer: one second apart on both clocks.
struct IceReadings {
  // The monotonic pair measures how long the exchange took, and that difference is taken off the
  // stated lifetime. The wall pair is what the expiry instants are judged against.
  Micros monotonicBefore = 5s;
  Micros monotonicAfter = 6s;
  UtcMicros wallBefore = utcFromEpochMs(kIceWallMs);
  UtcMicros wallAfter = utcFromEpochMs(kIceWallMs + 1000);
};

// The parser takes the readings after the answer ahead of those before the request. Both pairs
// have the same types, so a swap would compile; the named members keep them apart.
QuillfenceIceServerLease readIceLease(const Json &body, const PairCredential &credential, IceReadings at = {}) {
  return parsePairIceLease(body, credential, at.monotonicAfter, at.wallAfter, at.monotonicBefore, at.wallBefore);
}

TEST(PairIceLease, AValidAnswerKeepsOnlyTheUsableLifetime) {
  const auto lease = readIceLease(iceAnswer(), iceCredential());
  EXPECT_TRUE(lease.isScopedTo(QuillfenceIceServerLeaseRole::camera, pairIceSessionId(kIcePairId)));
  // The stated 600 s less the 1 s between the monotonic readings. The result counts from the later
  // reading, hence 6 s on the next line.
  EXPECT_EQ(lease.remainingLifetime(), 599s);
  EXPECT_EQ(lease.lifetimeMeasuredAt(), 6s);
  EXPECT_EQ(lease.iceGeneration(), 0);
  EXPECT_EQ(lease.expiresAt().epochMs, kIceWallMs + 601'000);
  // The credential's own remaining time bounds the lease too.
  Json shortAnswer = iceAnswer();
  // At wallAfter this credential has 699 s left, more than 599 s, so it changes nothing.
  const auto limited = readIceLease(shortAnswer, iceCredential(kIcePairId, PairingPurpose::legacyLive, 700s));
  EXPECT_EQ(limited.remainingLifetime(), 599s);
  shortAnswer["iceServersRemainingLifetimeMs"] = 900'000;
  // The stated 900 s less 1 s would give 899 s. The credential ends at 602 s and wallAfter stands
  // at 1 s, which leaves 601 s.
  const auto tight = readIceLease(shortAnswer, iceCredential(kIcePairId, PairingPurpose::legacyLive, 602s));
  EXPECT_EQ(tight.remainingLifetime(), 601s);
}

TEST(PairIceLease, EveryFaultOfTheAnswerOrItsScopeHasItsCode) {
  // Starts from a fresh valid answer on each call, so a row carries its own change and none from
  // its neighbours.
  const auto changed = [](std::function<void(Json &)> change) {
    Json body = iceAnswer();
    change(body);
    return body;
  };
  const qint64 expiry = kIceWallMs + 601'000;
  struct Case {
    const char *name;
    Json body;
    PairCredential credential;
    IceReadings at;
    std::string code;
  };
  const IceReadings normal;
  IceReadings backwards = normal;
  // Earlier than the 5 s read before the request, while the wall readings stay in order.
  backwards.monotonicAfter = 4s;
  IceReadings negative = normal;
  // The later reading is still 6 s, so the order is right and the sign alone is at fault.
  negative.monotonicBefore = -1s;
  IceReadings slow = normal;
  // The wall clock moves by 1 s while the monotonic one moves by 540 s, so the refusal must come
  // from the monotonic difference. Exactly 60 s is refused: a usable lease needs more.
  slow.monotonicAfter = normal.monotonicBefore + 540s;  // 600 s less 540 s leaves exactly 60 s
  slow.wallAfter = normal.wallBefore + 1s;
  // Some rows break two rules, and their code then shows which check comes first. A 23-character
  // pair id also differs from the answer's, yet gives invalid_pair_id and not a scope mismatch.
  // The 1 s credential ends exactly at wallAfter, which counts as expired, and is reported before
  // the answer's later expiry is held against it. The expiry past the year 9999 still fits a
  // qint64 and is a whole second, so its range is what fails. The value 1.797e12 is integral but
  // stored as a real, so its type fails.
  const std::vector<Case> cases = {
      {"an extra key", changed([](Json &b) { b["extra"] = 1; }), iceCredential(), normal, "invalid_ice_response_shape"},
      {"a missing key", changed([](Json &b) { b.erase("iceSessionId"); }), iceCredential(), normal,
       "invalid_ice_response_shape"},
      {"not an object", Json::array(), iceCredential(), normal, "invalid_ice_response_shape"},
      {"another pair", changed([](Json &b) { b["pairId"] = "Pair_Id-0123456789abcdeX"; }), iceCredential(), normal,
       "ice_lease_scope_mismatch"},
      {"another role", changed([](Json &b) { b["role"] = "viewer"; }), iceCredential(), normal,
       "ice_lease_scope_mismatch"},
      {"another relay session", changed([](Json &b) { b["iceSessionId"] = std::string(22, 'A'); }), iceCredential(),
       normal, "ice_lease_scope_mismatch"},
      {"an expiry given as a real", changed([](Json &b) { b["iceServersExpiresAtEpochMs"] = 1.797e12; }),
       iceCredential(), normal, "invalid_ice_lease_expiry"},
      {"an expiry at the epoch", changed([](Json &b) { b["iceServersExpiresAtEpochMs"] = 0; }), iceCredential(), normal,
       "invalid_ice_lease_expiry"},
      {"an expiry past the year 9999",
       changed([](Json &b) { b["iceServersExpiresAtEpochMs"] = 9'223'372'036'854'775'000; }), iceCredential(), normal,
       "invalid_ice_lease_expiry"},
      {"an expiry not in whole seconds", changed([&](Json &b) { b["iceServersExpiresAtEpochMs"] = expiry + 1; }),
       iceCredential(), normal, "invalid_ice_lease_expiry"},
      {"an expiry not after the answer", changed([](Json &b) { b["iceServersExpiresAtEpochMs"] = kIceWallMs + 1000; }),
       iceCredential(), normal, "invalid_ice_lease_expiry"},
      {"an expiry more than 900 s ahead",
       changed([](Json &b) { b["iceServersExpiresAtEpochMs"] = kIceWallMs + 1000 + 901'000; }), iceCredential(), normal,
       "invalid_ice_lease_expiry"},
      {"an expiry after the credential's", iceAnswer(), iceCredential(kIcePairId, PairingPurpose::legacyLive, 600s),
       normal, "invalid_ice_lease_expiry"},
      {"a lifetime given as text", changed([](Json &b) { b["iceServersRemainingLifetimeMs"] = "600000"; }),
       iceCredential(), normal, "invalid_ice_lease_duration"},
      {"no lifetime", changed([](Json &b) { b["iceServersRemainingLifetimeMs"] = 0; }), iceCredential(), normal,
       "invalid_ice_lease_expiry"},
      {"a lifetime past 900 s", changed([](Json &b) { b["iceServersRemainingLifetimeMs"] = 900'001; }), iceCredential(),
       normal, "invalid_ice_lease_expiry"},
      {"exactly 60 s usable", iceAnswer(), iceCredential(), slow, "ice_lease_too_short"},
      {"a STUN-only entry", changed([&](Json &b) {
         // Without a TURN entry there is no user name to read a scope from; the code is
         // invalid_ice_servers, unlike the lease faults below.
         b["iceServers"] = Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}});
       }),
       iceCredential(), normal, "invalid_ice_servers"},
      {"two TURN entries", changed([&](Json &b) {
         // Each entry would pass alone. It is their number that is refused.
         b["iceServers"] = Json::array({iceServerEntry(expiry), iceServerEntry(expiry)});
       }),
       iceCredential(), normal, "invalid_ice_lease"},
      {"a user name of the other role",
       changed([&](Json &b) { b["iceServers"] = Json::array({iceServerEntry(expiry, "viewer")}); }), iceCredential(),
       normal, "invalid_ice_lease"},
      {"a monotonic clock that went back", iceAnswer(), iceCredential(), backwards, "invalid_ice_lease_clock"},
      {"a negative monotonic reading", iceAnswer(), iceCredential(), negative, "invalid_ice_lease_clock"},
      {"a pair id of 23 characters", iceAnswer(), iceCredential(kIcePairId.left(23)), normal, "invalid_pair_id"},
      {"a pair id of 25 characters", iceAnswer(), iceCredential(kIcePairId + QLatin1Char('x')), normal,
       "invalid_pair_id"},
      {"an enrollment credential", iceAnswer(), iceCredential(kIcePairId, PairingPurpose::cameraEnrollment), normal,
       "pairing_purpose_mismatch"},
      {"a credential that expired during the exchange", iceAnswer(),
       iceCredential(kIcePairId, PairingPurpose::legacyLive, 1s), normal, "invalid_ice_credential_expiry"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(iceLeaseCodeOf([&] { readIceLease(c.body, c.credential, c.at); }), std::optional<std::string>(c.code));
  }
}

class PairIceLeaseFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listening comes first: the authorities and the base URI below are read from the running
    // service, and a failed start ends the set-up here.
    ASSERT_TRUE(service_.listen());
    PairingApiClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
    client_ = std::make_unique<PairingApiClient>(false, service_.baseUri(), std::move(options));
  }

  // Both credentials are dereferenced at the end, so the order of calls matters: a credential is
  // handed out once both sides have confirmed. The camera confirms last and gets its own in that
  // answer; the viewer confirmed too early for that and has to poll.
  std::pair<PairCredential, PairCredential> livePair() {
    const QString proof = QString(42, QLatin1Char('P')) + QLatin1Char('A');
    const auto live = PairingPurpose::legacyLive;
    const auto offer = waitForTask(client_->createOffer(QStringLiteral("qf_camera"), proof, live));
    const auto joined =
        waitForTask(client_->joinOffer(offer.pairId, QStringLiteral("qf_viewer"), offer.pairingSecret, proof, live));
    // The viewer goes first because the service answers a camera with pair_not_ready until the
    // viewer has been in touch after its join.
    waitForTask(client_->confirm(offer.pairId, QStringLiteral("qf_viewer"), PairingRole::viewer, proof,
                                 joined.confirmationCode, live));
    const auto camera = waitForTask(client_->confirm(offer.pairId, QStringLiteral("qf_camera"), PairingRole::camera,
                                                     proof, joined.confirmationCode, live));
    const auto viewer =
        waitForTask(client_->pollStatus(offer.pairId, QStringLiteral("qf_viewer"), PairingRole::viewer, proof, live));
    return {*camera.credential, *viewer.credential};
  }

  testing::ControlPlaneTestService service_;
  // Declared after the service, so the client is destroyed while the service still exists.
  std::unique_ptr<PairingApiClient> client_;
};

TEST_F(PairIceLeaseFetchTest, BothDevicesLeaseTheirOwnRelayEntryFromTheLocalService) {
  const auto [camera, viewer] = livePair();
  const auto apiCodeOf = testing::codeOf<PairingApiException>;
  // No relay has been set on the service yet.
  EXPECT_EQ(apiCodeOf(client_->fetchIceServers(camera)), std::optional<std::string>("relay_unavailable"));

  service_.pairing().setRelay({QStringLiteral("turn:127.0.0.1:3478?transport=udp")}, "relay-secret", 600000);
  const QString session = pairIceSessionId(camera.pairId());
  const auto cameraLease = waitForTask(client_->fetchIceServers(camera));
  const auto viewerLease = waitForTask(client_->fetchIceServers(viewer));
  EXPECT_TRUE(cameraLease.isScopedTo(QuillfenceIceServerLeaseRole::camera, session));
  EXPECT_TRUE(viewerLease.isScopedTo(QuillfenceIceServerLeaseRole::viewer, session));
  // One pair shares one relay session, so the role in the user name is what tells the two entries
  // apart.
  EXPECT_NE(cameraLease.iceServers().front().username(), viewerLease.iceServers().front().username());
  cameraLease.requireUsableAt(systemMonotonicClock().now());
  // The service grants 600 s; the margin of 10 s covers the exchanges and a slow machine.
  EXPECT_GT(cameraLease.remainingAt(systemMonotonicClock().now()), 590s);

  // A service without the relay route answers 404 without a code of its own.
  const QString path = QStringLiteral("/v1/pairs/%1/ice-servers").arg(camera.pairId());
  service_.injectFault(path, testing::ControlPlaneFault::replacing(404, R"({"detail":"no route"})"));
  try {
    waitForTask(client_->fetchIceServers(camera));
    // Without this line an accepted answer would skip the catch block and its checks, and the test
    // would pass.
    ADD_FAILURE() << "a missing relay route was accepted";
  } catch (const PairingApiException &error) {
    // The body names no code, so the client supplies the same one as for a service without a
    // relay, and marks it as worth retrying.
    EXPECT_EQ(error.code(), "relay_unavailable");
    EXPECT_EQ(error.statusCode(), std::optional<int>(404));
    EXPECT_TRUE(error.retryable());
    EXPECT_EQ(error.message(), "The secure video relay is unavailable. Try again later.");
  }
  // A lease answer for the other device's role is refused.
  service_.injectFault(path, testing::ControlPlaneFault::mutating([](Json &json) { json["role"] = "viewer"; }));
  EXPECT_EQ(iceLeaseCodeOf(client_->fetchIceServers(camera)), std::optional<std::string>("ice_lease_scope_mismatch"));
  // After revocation the service refuses, and a closed client fails before asking.
  waitForTask(client_->revokePair(camera));
  EXPECT_EQ(apiCodeOf(client_->fetchIceServers(camera)), std::optional<std::string>("invalid_credential"));
  client_->close();
  // The viewer's credential ended with the pair too, so a request would have brought
  // invalid_credential; client_closed shows that the client's own state decided.
  EXPECT_EQ(apiCodeOf(client_->fetchIceServers(viewer)), std::optional<std::string>("client_closed"));
}

}  // namespace
}  // namespace qf
