/*
 * Drives a pairing client against a control plane service on the local machine, from the first
 * offer to revocation, and checks what callers see when a step is refused, garbled or cut off. The
 * fixture plays both devices through one client: the camera offers, the viewer joins and checks
 * in, both confirm, and each ends with its own credential. Tests bend this path by moving the
 * service's clock or by injecting a fault for a request path just before the call under test.
 * Failures are compared as text whose prefix tells an answer the client would not accept from a
 * refusal or transport failure.
 */
#include "network/pairing/pairing_api_client.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;

const QString kCameraDevice = QStringLiteral("qf_camera-device");
const QString kViewerDevice = QStringLiteral("qf_viewer-device");
// Both proofs have 43 characters, the form the client accepts, and differ, so the service can tell
// when one device presents the other's.
const QString kCameraProof = QString(42, QLatin1Char('C')) + QLatin1Char('A');
const QString kViewerProof = QString(42, QLatin1Char('V')) + QLatin1Char('A');

// The outcome of a call as one text: "ok", "protocol:<code>" or "api:<code>".
template <typename T>
std::string outcomeOf(QCoro::Task<T> task) {
  // The value is dropped; awaiting the task is what brings its exception out. An exception of
  // another type passes through and fails the test, so it can't be mistaken for an outcome.
  try {
    waitForTask(std::move(task));
  } catch (const PairingProtocolException &failure) {
    return "protocol:" + failure.code();
  } catch (const PairingApiException &failure) {
    return "api:" + failure.code();
  }
  return "ok";
}

// Serves tests that need more than the code, such as the status or the retry delay. A
// PairingProtocolException is not caught here and ends the calling test.
template <typename T>
PairingApiException apiFailureOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
  } catch (const PairingApiException &failure) {
    return failure;
  }
  ADD_FAILURE() << "the call succeeded";
  // Reached after a success that has already been recorded as a failure; the value just satisfies
  // the return type.
  return PairingApiException::networkError();
}

// The members are public because the case tables use lambdas that reach them through a
// PairingApiClientTest reference. Test bodies belong to classes derived from this one, and C++
// denies them protected members through a reference to the base.
class PairingApiClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(service_.listen());
    // The service asks for the time through this callback, so adding to nowMs_ ages offers and
    // credentials at once, without waiting.
    service_.setNowEpochMs([this] { return nowMs_; });
    client_ = client();
  }

  // Each client gets its own HTTP client that trusts the local service's authorities. Tests call
  // this again when they need a short budget or a client they can destroy while client_ stays
  // usable.
  std::unique_ptr<PairingApiClient> client(std::chrono::milliseconds timeout = kBoundedJsonExchangeBudget) {
    PairingApiClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
    options.requestTimeout = timeout;
    return std::make_unique<PairingApiClient>(false, service_.baseUri(), std::move(options));
  }

  PairingOffer offer(PairingPurpose purpose = PairingPurpose::legacyLive) {
    return waitForTask(client_->createOffer(kCameraDevice, kCameraProof, purpose));
  }

  // Joins and checks in as the viewer: the service keeps a join only from then on.
  PairingJoinResult join(const PairingOffer &offered) {
    const PairingJoinResult joined = waitForTask(
        client_->joinOffer(offered.pairId, kViewerDevice, offered.pairingSecret, kViewerProof, offered.purpose));
    // This poll is the check-in. Its result is not needed, but a refusal would throw here and not
    // later in the test.
    waitForTask(statusAs(PairingRole::viewer, offered));
    return joined;
  }

  // The role picks the device id and the proof together, so they always match. The task is
  // returned without being awaited: the caller chooses waitForTask for the value or outcomeOf for
  // the failure.
  QCoro::Task<PairingConfirmationResult> confirmAs(PairingRole role, const PairingOffer &offered, const QString &code) {
    const bool camera = role == PairingRole::camera;
    return client_->confirm(offered.pairId, camera ? kCameraDevice : kViewerDevice, role,
                            camera ? kCameraProof : kViewerProof, code, offered.purpose);
  }

  // For the viewer this is more than a query: the first poll after a join is what makes the
  // service keep that join.
  QCoro::Task<PairingConfirmationResult> statusAs(PairingRole role, const PairingOffer &offered) {
    const bool camera = role == PairingRole::camera;
    return client_->pollStatus(offered.pairId, camera ? kCameraDevice : kViewerDevice, role,
                               camera ? kCameraProof : kViewerProof, offered.purpose);
  }

  // Both sides confirmed; returns (camera credential, viewer credential).
  std::pair<PairCredential, PairCredential> confirmedPair(PairingPurpose purpose = PairingPurpose::legacyLive) {
    const PairingOffer offered = offer(purpose);
    const PairingJoinResult joined = join(offered);
    // The first confirmation brings no credential, the pair being still pending, so its result is
    // dropped. The viewer's confirmation completes the pair and carries the viewer's credential;
    // the camera then polls for its own. Calling this again with the same two devices ends the
    // earlier pair.
    waitForTask(confirmAs(PairingRole::camera, offered, joined.confirmationCode));
    const auto viewer = waitForTask(confirmAs(PairingRole::viewer, offered, joined.confirmationCode));
    const auto camera = waitForTask(statusAs(PairingRole::camera, offered));
    return {*camera.credential, *viewer.credential};
  }

  // Declared before service_, whose clock callback reads it, so it outlives the service.
  qint64 nowMs_ = 1797163200000LL;
  ControlPlaneTestService service_;
  std::unique_ptr<PairingApiClient> client_;
};

TEST_F(PairingApiClientTest, TwoDevicesPairThroughEveryEndpointForEachPurpose) {
  // The rounds share one service and the same two devices. Each revokes its pair at the end, so
  // the next starts with no live pair between them.
  for (const auto purpose :
       {PairingPurpose::legacyLive, PairingPurpose::cameraEnrollment, PairingPurpose::accountDeviceTransfer}) {
    SCOPED_TRACE(pairingPurposeWire(purpose).toStdString());
    const PairingOffer offered = offer(purpose);
    EXPECT_EQ(offered.purpose, purpose);
    EXPECT_EQ(offered.pairId.size(), 24);
    // An offer lasts 300000 ms from the service's clock; the factor of 1000 turns milliseconds
    // into microseconds.
    EXPECT_EQ(epochMicros(offered.expiresAt), (nowMs_ + 300000) * 1000);

    const auto waiting = waitForTask(statusAs(PairingRole::camera, offered));
    EXPECT_EQ(waiting.status, PairingStatus::pending);
    EXPECT_FALSE(waiting.peerJoined);
    EXPECT_FALSE(waiting.confirmationCode.has_value());

    // Calls the client directly because the join helper would also check in, and the state between
    // the two steps is what the next lines look at.
    const PairingJoinResult joined = waitForTask(
        client_->joinOffer(offered.pairId, kViewerDevice, offered.pairingSecret, kViewerProof, offered.purpose));
    EXPECT_EQ(joined.pairId, offered.pairId);
    EXPECT_EQ(joined.expiresAt, offered.expiresAt);
    // Until the viewer checks in, the camera sees no viewer and cannot confirm.
    const auto tentative = waitForTask(statusAs(PairingRole::camera, offered));
    EXPECT_FALSE(tentative.peerJoined);
    EXPECT_FALSE(tentative.confirmationCode.has_value());
    // The code is the right one, so the refusal is about the missing check-in and not about the
    // code.
    EXPECT_EQ(outcomeOf(confirmAs(PairingRole::camera, offered, joined.confirmationCode)), "api:pair_not_ready");
    // The same poll that reports the state also changes it: from here on the camera sees the
    // viewer and the shared confirmation code.
    const auto checkedIn = waitForTask(statusAs(PairingRole::viewer, offered));
    EXPECT_TRUE(checkedIn.peerJoined);
    EXPECT_EQ(checkedIn.confirmationCode, joined.confirmationCode);
    const auto seen = waitForTask(statusAs(PairingRole::camera, offered));
    EXPECT_TRUE(seen.peerJoined);
    EXPECT_EQ(seen.confirmationCode, joined.confirmationCode);

    const auto cameraConfirmed = waitForTask(confirmAs(PairingRole::camera, offered, joined.confirmationCode));
    // One confirmation is not enough, whichever side gives it first.
    EXPECT_EQ(cameraConfirmed.status, PairingStatus::pending);
    const auto viewerConfirmed = waitForTask(confirmAs(PairingRole::viewer, offered, joined.confirmationCode));
    // These two checks stop the test on failure, because the lines after them dereference the
    // credential.
    ASSERT_EQ(viewerConfirmed.status, PairingStatus::confirmed);
    ASSERT_TRUE(viewerConfirmed.credential.has_value());
    EXPECT_EQ(viewerConfirmed.credential->role(), PairingRole::viewer);
    EXPECT_EQ(viewerConfirmed.credential->deviceId(), kViewerDevice);
    EXPECT_EQ(viewerConfirmed.credential->purpose(), purpose);
    // The camera confirmed while the pair was pending, so polling again is how it obtains its
    // credential.
    const auto cameraCredential = waitForTask(statusAs(PairingRole::camera, offered)).credential;
    ASSERT_TRUE(cameraCredential.has_value());
    EXPECT_EQ(cameraCredential->role(), PairingRole::camera);
    // Each device holds a credential of its own; handing one to both would hide which side acted.
    EXPECT_FALSE(cameraCredential->sameAs(*viewerConfirmed.credential));

    // One side's revocation is enough to end the pair for both.
    EXPECT_EQ(outcomeOf(client_->revokePair(*cameraCredential)), "ok");
    EXPECT_TRUE(service_.pairing().isRevoked(offered.pairId));
    // Both devices' credentials end with the pair.
    EXPECT_EQ(outcomeOf(client_->revokePair(*viewerConfirmed.credential)), "api:invalid_credential");
  }
  // A purpose is sent only for the non-live pairings: one offer of three went without.
  int offersWithPurpose = 0;
  int offersWithout = 0;
  // The requests of all three rounds are in this list. Comparing the whole path leaves out joins,
  // polls and confirmations, whose paths continue after /v1/pairs.
  for (const auto &request : service_.requests()) {
    if (request.path != QStringLiteral("/v1/pairs")) continue;
    (request.body.contains("purpose") ? offersWithPurpose : offersWithout) += 1;
  }
  EXPECT_EQ(offersWithPurpose, 2);
  EXPECT_EQ(offersWithout, 1);
}

TEST_F(PairingApiClientTest, ServiceRefusalsArriveWithTheirCodes) {
  // Each run makes its own offer and works on the shared fixture, so a row that locks or expires
  // its pair leaves the next row unaffected.
  const struct {
    const char *name;
    std::function<std::string(PairingApiClientTest &)> run;
    const char *expected;
    std::optional<int> status;
  } cases[] = {
      {"unknown pair",
       [](PairingApiClientTest &t) {
         PairingOffer offered = t.offer();
         // The made-up id has 24 characters and passes the client's own check, so the refusal
         // comes from the service.
         offered.pairId = QStringLiteral("unknownpair0000000000000");
         return outcomeOf(t.client_->joinOffer(offered.pairId, kViewerDevice, offered.pairingSecret, kViewerProof,
                                               PairingPurpose::legacyLive));
       },
       "api:pair_not_found", 404},
      {"wrong secret",
       [](PairingApiClientTest &t) {
         const PairingOffer offered = t.offer();
         // This secret is well formed but not the offer's, so it gets past the client and fails at
         // the service.
         return outcomeOf(t.client_->joinOffer(offered.pairId, kViewerDevice, QStringLiteral("AAXJHhBBTgyDSWcUGS6IDw"),
                                               kViewerProof, PairingPurpose::legacyLive));
       },
       "api:verification_failed", 403},
      {"expired offer",
       [](PairingApiClientTest &t) {
         const PairingOffer offered = t.offer();
         // Exactly the lifetime of an offer: at its expiry instant it already counts as expired.
         // The clock is never set back, which is harmless as later rows make their offers at the
         // new time.
         t.nowMs_ += 300000;
         return outcomeOf(t.client_->joinOffer(offered.pairId, kViewerDevice, offered.pairingSecret, kViewerProof,
                                               PairingPurpose::legacyLive));
       },
       "api:pair_expired", 410},
      {"second join",
       [](PairingApiClientTest &t) {
         const PairingOffer offered = t.offer();
         // The helper checks in as well, and that makes the join final. Without the check-in the
         // third device would be let in, as the next row shows.
         t.join(offered);
         return outcomeOf(t.client_->joinOffer(offered.pairId, QStringLiteral("qf_third"), offered.pairingSecret,
                                               kViewerProof, PairingPurpose::legacyLive));
       },
       "api:pair_unavailable", 409},
      {"a join the viewer never kept gives way to the next",
       [](PairingApiClientTest &t) {
         const PairingOffer offered = t.offer();
         // This join succeeds but is never followed by a poll, so it doesn't hold the place. The
         // outcome is dropped because the second join is what the row measures.
         outcomeOf(t.client_->joinOffer(offered.pairId, QStringLiteral("qf_third"), offered.pairingSecret, kViewerProof,
                                        PairingPurpose::legacyLive));
         return outcomeOf(t.client_->joinOffer(offered.pairId, kViewerDevice, offered.pairingSecret, kViewerProof,
                                               PairingPurpose::legacyLive));
       },
       "ok", std::nullopt},
      {"same installation",
       [](PairingApiClientTest &t) {
         const PairingOffer offered = t.offer();
         // The proof is the viewer's, so the repeated device id is enough for the refusal.
         return outcomeOf(t.client_->joinOffer(offered.pairId, kCameraDevice, offered.pairingSecret, kViewerProof,
                                               PairingPurpose::legacyLive));
       },
       "api:distinct_devices_required", 409},
      {"another purpose",
       [](PairingApiClientTest &t) {
         // The service compares the purposes here: the client sends the join with the one it is
         // given, and the refusal has the api prefix.
         const PairingOffer offered = t.offer(PairingPurpose::cameraEnrollment);
         return outcomeOf(t.client_->joinOffer(offered.pairId, kViewerDevice, offered.pairingSecret, kViewerProof,
                                               PairingPurpose::legacyLive));
       },
       "api:pairing_purpose_mismatch", 409},
      {"locked after five failed checks",
       [](PairingApiClientTest &t) {
         const PairingOffer offered = t.offer();
         // Four wrong secrets leave the pair open. The fifth both fails and locks, so its own
         // answer is already pair_locked and not verification_failed.
         for (int i = 0; i < 4; ++i) {
           outcomeOf(t.client_->joinOffer(offered.pairId, kViewerDevice, QStringLiteral("AAXJHhBBTgyDSWcUGS6IDw"),
                                          kViewerProof, PairingPurpose::legacyLive));
         }
         const std::string fifth =
             outcomeOf(t.client_->joinOffer(offered.pairId, kViewerDevice, QStringLiteral("AAXJHhBBTgyDSWcUGS6IDw"),
                                            kViewerProof, PairingPurpose::legacyLive));
         EXPECT_EQ(fifth, "api:pair_locked");
         // Even the right secret is refused now.
         return outcomeOf(t.client_->joinOffer(offered.pairId, kViewerDevice, offered.pairingSecret, kViewerProof,
                                               PairingPurpose::legacyLive));
       },
       "api:pair_locked", 423},
      {"camera confirms before the viewer joined",
       [](PairingApiClientTest &t) {
         const PairingOffer offered = t.offer();
         // Any six digits do here: they pass the client's format check, and the missing viewer is
         // reported before the code could matter.
         return outcomeOf(t.confirmAs(PairingRole::camera, offered, QStringLiteral("000000")));
       },
       "api:pair_not_ready", 409},
      {"wrong code",
       [](PairingApiClientTest &t) {
         const PairingOffer offered = t.offer();
         const PairingJoinResult joined = t.join(offered);
         // The real code could happen to be 000000, and the row would then confirm the pair. In
         // that case 000001 is sent.
         const QString wrong =
             joined.confirmationCode == QStringLiteral("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
         return outcomeOf(t.confirmAs(PairingRole::viewer, offered, wrong));
       },
       "api:verification_failed", 403},
      {"another device's proof",
       [](PairingApiClientTest &t) {
         const PairingOffer offered = t.offer();
         // The device id and role fit the offer; the proof alone belongs to the other side.
         return outcomeOf(t.client_->pollStatus(offered.pairId, kCameraDevice, PairingRole::camera, kViewerProof,
                                                PairingPurpose::legacyLive));
       },
       "api:verification_failed", 403},
      {"revoke with an expired credential",
       [](PairingApiClientTest &t) {
         const auto credentials = t.confirmedPair();
         // Eight days is past the life of a credential. The pair was never revoked, so the code is
         // credential_expired and not invalid_credential.
         t.nowMs_ += 8LL * 24 * 3600 * 1000;
         return outcomeOf(t.client_->revokePair(credentials.first));
       },
       "api:credential_expired", 401},
      {"revoke with another pair's credential",
       [](PairingApiClientTest &t) {
         // The same two devices pair again, which ends the first pair: its pair id with the live token.
         const auto first = t.confirmedPair();
         const auto second = t.confirmedPair();
         // The second pair's token is live, and device, role and purpose agree with it. The pair
         // id is the one thing out of place, so the service answers scope_mismatch and not
         // invalid_credential.
         const PairCredential forged(second.first.accessToken(), first.first.pairId(), first.first.deviceId(),
                                     PairingRole::camera, PairingPurpose::legacyLive, first.first.expiresAt());
         return outcomeOf(t.client_->revokePair(forged));
       },
       "api:scope_mismatch", 403},
      {"revoke with an unknown token",
       [](PairingApiClientTest &t) {
         const auto credentials = t.confirmedPair();
         // The text is acceptable as a token, so the client sends it; the other fields are the
         // real ones, which leaves the token as the reason for the refusal.
         const std::string token = "not-a-token";
         const PairCredential unknown(SecretBytes(token.begin(), token.end()), credentials.first.pairId(),
                                      credentials.first.deviceId(), PairingRole::camera, PairingPurpose::legacyLive,
                                      credentials.first.expiresAt());
         return outcomeOf(t.client_->revokePair(unknown));
       },
       "api:invalid_credential", 401},
  };
  // A mismatch is recorded and the loop goes on, so one run shows all the rows that fail. The
  // order matters for time alone, as the clock moves forward.
  for (const auto &c : cases) {
    EXPECT_EQ(c.run(*this), c.expected) << c.name;
  }

  // A rate-limited request carries its retry-after.
  service_.injectFault(QStringLiteral("/v1/pairs"), [] {
    // The fault is built in a lambda called on the spot, since the retry delay has to be set after
    // the kind.
    ControlPlaneFault fault = ControlPlaneFault::of(ControlPlaneFault::Kind::rateLimit);
    fault.retryAfter = "12";
    return fault;
  }());
  // The whole exception is needed here, as outcomeOf would keep the code alone. The text 12 sent
  // by the service has to come back as 12 seconds.
  const PairingApiException limited =
      apiFailureOf(client_->createOffer(kCameraDevice, kCameraProof, PairingPurpose::legacyLive));
  EXPECT_EQ(limited.code(), "rate_limited");
  EXPECT_TRUE(limited.retryable());
  EXPECT_EQ(limited.statusCode(), 429);
  EXPECT_EQ(limited.retryAfter(), std::chrono::seconds(12));
}

TEST_F(PairingApiClientTest, MalformedAnswersAreRefusedWithTheirCodes) {
  using Mutation = std::function<void(Json &)>;
  // These helpers return edits that run later, on the service's otherwise valid answer. The keys
  // are captured as pointers, which is sound for the string literals passed here.
  const auto remove = [](const char *key) -> Mutation { return [key](Json &json) { json.erase(key); }; };
  const auto set = [](const char *key, Json value) -> Mutation {
    return [key, value](Json &json) { json[key] = value; };
  };
  const auto setCredential = [](const char *key, Json value) -> Mutation {
    // Writes inside the nested credential, so it suits answers that carry one: the camera's status
    // after both sides have confirmed.
    return [key, value](Json &json) { json["credential"][key] = value; };
  };
  // Selects how far the pairing is taken before the fault goes in, and which call then meets it.
  // Offer and enrollmentOffer differ in the purpose asked for, which decides whether the answer's
  // purpose is read or ignored.
  enum class Call { offer, enrollmentOffer, join, liveJoin, status, confirmedStatus, revoke };
  // A field can fail at two stages, with different codes. A wrong type or too great a length gives
  // the key's own spelling: an id of 129 characters is invalid_pairId, seven digits are
  // invalid_confirmationCode. A value that gets through but has the wrong form gives the
  // underscored code: the id with a dot is invalid_pair_id, five digits are
  // invalid_confirmation_code. Unknown keys are ignored, so those rows expect ok. A null mutation
  // means the answer is replaced whole, because the HTTP status has to change.
  const struct {
    const char *name;
    Call call;
    Mutation mutation;
    const char *expected;
  } cases[] = {
      {"offer without secret", Call::offer, remove("pairingSecret"), "protocol:unexpected_response_shape"},
      {"offer pair id with a dot", Call::offer, set("pairId", "abcdefgh.1234567"), "protocol:invalid_pair_id"},
      {"offer pair id of 129", Call::offer, set("pairId", std::string(129, 'a')), "protocol:invalid_pairId"},
      {"offer pair id as number", Call::offer, set("pairId", 7), "protocol:invalid_pairId"},
      {"offer secret of 15 bytes", Call::offer, set("pairingSecret", "AAXJHhBBTgyDSWcUGS6I"),
       "protocol:invalid_pairing_secret"},
      {"offer expiry without zone", Call::offer, set("expiresAt", "2026-12-13T12:05:00"), "protocol:invalid_expiresAt"},
      {"offer expiry of 65", Call::offer, set("expiresAt", std::string(64, '1') + "Z"), "protocol:invalid_expiresAt"},
      {"enrollment offer without purpose", Call::enrollmentOffer, remove("purpose"),
       "protocol:unexpected_response_shape"},
      {"enrollment offer for transfer", Call::enrollmentOffer, set("purpose", "account_device_transfer"),
       "protocol:pairing_purpose_mismatch"},
      {"enrollment offer of unknown purpose", Call::enrollmentOffer, set("purpose", "enrol"),
       "protocol:invalid_pairing_purpose"},
      {"live offer with a purpose key", Call::offer, set("purpose", "account_device_transfer"), "ok"},
      {"offer with an extra key", Call::offer, set("note", "ignored"), "ok"},
      {"join for another pair", Call::join, set("pairId", "anotherpair0000000000000"), "protocol:pair_id_mismatch"},
      {"join code of five digits", Call::join, set("confirmationCode", "12345"), "protocol:invalid_confirmation_code"},
      {"join code of seven digits", Call::join, set("confirmationCode", "1234567"),
       "protocol:invalid_confirmationCode"},
      {"live join answered with a purpose", Call::liveJoin, set("purpose", "camera_enrollment"), "ok"},
      {"unknown status", Call::status, set("status", "done"), "protocol:invalid_status"},
      {"pending with status 200", Call::status, nullptr, "protocol:status_code_mismatch"},
      {"peer joined as text", Call::status, set("peerJoined", "yes"), "protocol:invalid_peer_joined"},
      {"joined without code", Call::status,
       [](Json &json) {
         // With a peer present the code is required, so its absence is a fault of shape.
         json["peerJoined"] = true;
         json.erase("confirmationCode");
       },
       "protocol:unexpected_response_shape"},
      {"not joined with a code", Call::status,
       [](Json &json) {
         // The reverse is tolerated: a code sent while no peer has joined doesn't make the answer
         // invalid.
         json["peerJoined"] = false;
         json["confirmationCode"] = "123456";
       },
       "ok"},
      {"status for another pair", Call::status, set("pairId", "anotherpair0000000000000"), "protocol:pair_id_mismatch"},
      {"credential not an object", Call::confirmedStatus, set("credential", "token"), "protocol:invalid_credential"},
      {"credential without token", Call::confirmedStatus, [](Json &json) { json["credential"].erase("accessToken"); },
       "protocol:unexpected_response_shape"},
      {"credential of role owner", Call::confirmedStatus, setCredential("role", "owner"), "protocol:invalid_role"},
      {"credential token with a space", Call::confirmedStatus, setCredential("accessToken", "a b"),
       "protocol:invalid_access_token"},
      {"credential for another device", Call::confirmedStatus, setCredential("deviceId", "qf_other"),
       "protocol:credential_scope_mismatch"},
      {"credential for the other role", Call::confirmedStatus, setCredential("role", "viewer"),
       "protocol:credential_scope_mismatch"},
      {"credential expiry without zone", Call::confirmedStatus, setCredential("expiresAt", "2026-12-20T12:00:00"),
       "protocol:invalid_expiresAt"},
      {"confirmed with status 202", Call::confirmedStatus, nullptr, "protocol:status_code_mismatch"},
      {"revocation of another pair", Call::revoke, set("pairId", "anotherpair0000000000000"),
       "protocol:revocation_response_mismatch"},
      {"revocation not revoked", Call::revoke, set("status", "active"), "protocol:revocation_response_mismatch"},
      {"revocation without status", Call::revoke, remove("status"), "protocol:unexpected_response_shape"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome;
    switch (c.call) {
      case Call::offer:
      case Call::enrollmentOffer: {
        // The offer itself is under test here, so the fault goes in before anything else is asked.
        service_.injectFault(QStringLiteral("/v1/pairs"), ControlPlaneFault::mutating(c.mutation));
        outcome = outcomeOf(client_->createOffer(
            kCameraDevice, kCameraProof,
            c.call == Call::offer ? PairingPurpose::legacyLive : PairingPurpose::cameraEnrollment));
        break;
      }
      case Call::join:
      case Call::liveJoin: {
        // The offer has to come first: its pair id is part of the path that the fault is tied to.
        const PairingOffer offered = offer();
        service_.injectFault(QStringLiteral("/v1/pairs/%1/join").arg(offered.pairId),
                             ControlPlaneFault::mutating(c.mutation));
        outcome = outcomeOf(client_->joinOffer(offered.pairId, kViewerDevice, offered.pairingSecret, kViewerProof,
                                               PairingPurpose::legacyLive));
        break;
      }
      case Call::status: {
        const PairingOffer offered = offer();
        // The join helper polls this same status path as the viewer. The fault is injected after
        // it, or the helper would meet the fault in place of the camera's poll.
        const PairingJoinResult joined = join(offered);
        const QString path = QStringLiteral("/v1/pairs/%1/status").arg(offered.pairId);
        if (c.mutation) {
          service_.injectFault(path, ControlPlaneFault::mutating(c.mutation));
        } else {
          // The id and the code are the real ones, so the body is a proper pending answer and the
          // status 200 is the one thing that doesn't fit.
          service_.injectFault(
              path, ControlPlaneFault::replacing(200, QStringLiteral("{\"status\":\"pending\",\"pairId\":\"%1\","
                                                                     "\"peerJoined\":true,\"confirmationCode\":\"%2\"}")
                                                          .arg(offered.pairId, joined.confirmationCode)
                                                          .toUtf8()));
        }
        outcome = outcomeOf(statusAs(PairingRole::camera, offered));
        break;
      }
      case Call::confirmedStatus: {
        const PairingOffer offered = offer();
        const PairingJoinResult joined = join(offered);
        // Both confirmations are needed before the camera's poll carries a credential for the
        // mutations to change.
        waitForTask(confirmAs(PairingRole::viewer, offered, joined.confirmationCode));
        waitForTask(confirmAs(PairingRole::camera, offered, joined.confirmationCode));
        const QString path = QStringLiteral("/v1/pairs/%1/status").arg(offered.pairId);
        if (c.mutation) {
          service_.injectFault(path, ControlPlaneFault::mutating(c.mutation));
        } else {
          // The body also lacks a credential, yet the expected code is status_code_mismatch: the
          // HTTP status is compared with the stated one before the credential is looked for.
          service_.injectFault(path, ControlPlaneFault::replacing(202, QStringLiteral("{\"status\":\"confirmed\","
                                                                                      "\"pairId\":\"%1\"}")
                                                                           .arg(offered.pairId)
                                                                           .toUtf8()));
        }
        outcome = outcomeOf(statusAs(PairingRole::camera, offered));
        break;
      }
      case Call::revoke: {
        const auto credentials = confirmedPair();
        // The fault goes in after the pair is complete, as the path needs its id. The camera's
        // credential is the one used for the call.
        service_.injectFault(QStringLiteral("/v1/pairs/%1/revoke").arg(credentials.first.pairId()),
                             ControlPlaneFault::mutating(c.mutation));
        outcome = outcomeOf(client_->revokePair(credentials.first));
        break;
      }
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST_F(PairingApiClientTest, UnusableBodiesAndTransportFailures) {
  // The first rows answer 201, so the client treats them as successes and reads the body, which
  // then fails by type, syntax, kind or size. The oversized body is valid JSON of 65,546 bytes:
  // 65,536 letters and 10 characters around them. With status 500 the unreadable body doesn't
  // matter, and the status decides the code.
  const struct {
    const char *name;
    ControlPlaneFault fault;
    const char *expected;
  } cases[] = {
      {"text content type", ControlPlaneFault::replacing(201, "{}", "text/plain"), "protocol:invalid_content_type"},
      {"not JSON", ControlPlaneFault::replacing(201, "{"), "protocol:invalid_json"},
      {"JSON array", ControlPlaneFault::replacing(201, "[]"), "protocol:invalid_json_object"},
      {"answer over 65,536 bytes", ControlPlaneFault::replacing(201, "{\"pad\":\"" + QByteArray(65536, 'a') + "\"}"),
       "protocol:response_too_large"},
      {"refusal that is not JSON", ControlPlaneFault::replacing(500, "oops", "text/html"), "api:server_error"},
      {"connection dropped", ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit), "api:network_error"},
      {"redirect",
       [] {
         ControlPlaneFault fault = ControlPlaneFault::of(ControlPlaneFault::Kind::redirect);
         // The redirect is reported as server_error. Following it to this port would be a new
         // connection, with an outcome of its own.
         fault.location = "https://127.0.0.1:1/v1/pairs";
         return fault;
       }(),
       "api:server_error"},
  };
  for (const auto &c : cases) {
    // An offer needs no earlier state, so one call per row is enough to meet the fault.
    service_.injectFault(QStringLiteral("/v1/pairs"), c.fault);
    EXPECT_EQ(outcomeOf(client_->createOffer(kCameraDevice, kCameraProof, PairingPurpose::legacyLive)), c.expected)
        << c.name;
  }

  // A stalled body runs out of the one budget (long enough for the head to arrive on a loaded machine,
  // so that it is the body that runs out).
  auto impatient = client(std::chrono::milliseconds(2000));
  service_.injectFault(QStringLiteral("/v1/pairs"), ControlPlaneFault::of(ControlPlaneFault::Kind::stallBody));
  // A budget that runs out has a code of its own, apart from the network_error of a dropped
  // connection.
  EXPECT_EQ(outcomeOf(impatient->createOffer(kCameraDevice, kCameraProof, PairingPurpose::legacyLive)),
            "api:response_timeout");
}

TEST_F(PairingApiClientTest, RequestsAreCheckedBeforeSendingAndClosedClientsRefuse) {
  // The count is compared again after the bad calls: equal numbers prove that none of them reached
  // the service.
  const int before = static_cast<int>(service_.requests().size());
  // 44 characters, one more than the 43 of the proofs that are accepted.
  const QString shortProof = QString(44, QLatin1Char('A'));
  EXPECT_EQ(outcomeOf(client_->createOffer(kCameraDevice, shortProof, PairingPurpose::legacyLive)),
            "protocol:invalid_proof");
  // The space is what makes this device id unacceptable.
  EXPECT_EQ(outcomeOf(client_->createOffer(QStringLiteral("bad device"), kCameraProof, PairingPurpose::legacyLive)),
            "protocol:invalid_device_id");
  EXPECT_EQ(
      outcomeOf(client_->joinOffer(QStringLiteral("short"), kViewerDevice, QStringLiteral("AAXJHhBBTgyDSWcUGS6IDw"),
                                   kViewerProof, PairingPurpose::legacyLive)),
      "protocol:invalid_pair_id");
  // The code is checked first.
  EXPECT_EQ(outcomeOf(client_->confirm(QStringLiteral("short"), kViewerDevice, PairingRole::viewer, kViewerProof,
                                       QStringLiteral("12345"), PairingPurpose::legacyLive)),
            "protocol:invalid_confirmation_code");
  EXPECT_EQ(static_cast<int>(service_.requests().size()), before);

  // A call whose answer arrives after close() fails as closed, as does every later call.
  service_.injectFault(QStringLiteral("/v1/pairs"), ControlPlaneFault::of(ControlPlaneFault::Kind::holdAnswer));
  // The task is kept and not awaited, so that the client can be closed between the request and its
  // answer.
  auto pending = client_->createOffer(kCameraDevice, kCameraProof, PairingPurpose::legacyLive);
  // Runs the event loop until the service holds the answer. Closing sooner could end the call
  // before its request had arrived, which is a different case.
  ASSERT_TRUE(testing::processUntil([this] { return service_.heldAnswerCount() == 1; }));
  client_->close();
  // The answer is let go after the close, so a good offer does arrive and must still not be handed
  // to the caller.
  service_.releaseHeldAnswers();
  EXPECT_EQ(outcomeOf(std::move(pending)), "api:client_closed");
  EXPECT_EQ(outcomeOf(client_->createOffer(kCameraDevice, kCameraProof, PairingPurpose::legacyLive)),
            "api:client_closed");
  // A second close has to be harmless; an exception here would fail the test.
  client_->close();

  // Destroying a client with a call in flight is safe; the call ends as closed.
  auto doomed = client();
  ControlPlaneFault slow = ControlPlaneFault::of(ControlPlaneFault::Kind::delayAnswer);
  // The delay keeps the answer from arriving before the client is destroyed below.
  slow.delay = std::chrono::milliseconds(400);
  service_.injectFault(QStringLiteral("/v1/pairs"), slow);
  auto orphan = doomed->createOffer(kCameraDevice, kCameraProof, PairingPurpose::legacyLive);
  // The task outlives its client. It must still finish, and with a definite code, or the wait
  // below would hang.
  doomed.reset();
  EXPECT_EQ(outcomeOf(std::move(orphan)), "api:client_closed");

  // Plain http is refused in the constructor, before a request could be made: for a loopback
  // address with the first argument false, and for a public host name with it true.
  EXPECT_THROW(PairingApiClient(false, QUrl(QStringLiteral("http://127.0.0.1:1")), {}), std::invalid_argument);
  EXPECT_THROW(PairingApiClient(true, QUrl(QStringLiteral("http://example.com")), {}), std::invalid_argument);
}

}  // namespace
}  // namespace qf
