// The root's live factories against the local pairing service and signalling relay on loopback: what
// each refuses before making anything, the relay lease of a paired session and its failures with
// their fixed texts, the lease checks, and the viewer's capture services under the producer registry.
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "media/capture_viewer/viewer_capture_service.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "media/recording/media_producer_registry.h"
#include "domain/ice/quillfence_ice_server_lease.h"
#include "network/pairing/pair_ice_lease.h"
#include "support/test_helpers.h"
#include "live/contract/live_peer_authorization.h"

#include <QMessageAuthenticationCode>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::LiveRoot;

// Shorthand for the checks that need only the text of a state error and not its kind.
constexpr auto liveStateMessage = testing::messageOf<QuillfenceServicesStateError>;

// What a live factory raised: its type and text.
struct LiveRefusal {
  // One of "protocol", "connection", "state", "other" or "none"; the last means that nothing was
  // thrown and goes with an empty message.
  std::string kind;
  std::string message;
  bool operator==(const LiveRefusal &) const = default;
};

// Runs a callable or a task and turns its outcome into a comparable value. The specific types are
// caught before std::exception, which would otherwise take them and report "other". Each
// LivePeerException whose failure is not protocol counts as "connection". Success is a value too,
// so a case that should be refused but is accepted shows up as "none" in the comparison.
template <typename Action>
LiveRefusal liveRefusalOf(Action &&action) {
  try {
    testing::detail::perform(std::forward<Action>(action));
  } catch (const LivePeerException &error) {
    return {error.failure() == LivePeerFailure::protocol ? "protocol" : "connection", error.what()};
  } catch (const QuillfenceServicesStateError &error) {
    return {"state", error.what()};
  } catch (const std::exception &error) {
    return {"other", error.what()};
  }
  return {"none", ""};
}

// Lets googletest print a mismatch as kind and text, such as "state: ..." against "none: ",
// instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const LiveRefusal &refusal) {
  return out << refusal.kind << ": " << refusal.message;
}

// Keeps the token, pair id and device id of a real credential and replaces role, purpose and
// expiry locally, without involving the pairing service. A test can so change one property while
// the rest stays as issued.
PairCredential liveCredentialLike(const PairCredential &credential, PairingRole role, PairingPurpose purpose,
                                  UtcMicros expiresAt) {
  return PairCredential(credential.accessToken(), credential.pairId(), credential.deviceId(), role, purpose, expiresAt);
}

// Each test gets its own listening service, so relay settings, credential lifetimes and injected
// faults do not carry over from one test to the next.
class QuillfenceServicesLiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.listen()); }

  testing::ControlPlaneTestService service_;
};

TEST_F(QuillfenceServicesLiveTest, EachFactoryRefusesAWrongCredentialBeforeMakingAnything) {
  LiveRoot root(service_);
  const testing::LivePairCredentials pair = testing::pairLiveDevices(*root.services);
  // An hour ahead for the credentials whose purpose is wrong, one second ago for the expired one.
  // Each wrong credential thus has one reason to be refused: the expired one is still a viewer's
  // live credential, and the enrollment and transfer ones have time left.
  const UtcMicros later = systemUtcNow() + std::chrono::hours(1);
  const UtcMicros past = systemUtcNow() - std::chrono::seconds(1);
  const PairCredential expired = liveCredentialLike(pair.viewer, PairingRole::viewer, PairingPurpose::legacyLive, past);
  const PairCredential enrollment =
      liveCredentialLike(pair.viewer, PairingRole::viewer, PairingPurpose::cameraEnrollment, later);
  const PairCredential transfer =
      liveCredentialLike(pair.viewer, PairingRole::camera, PairingPurpose::accountDeviceTransfer, later);
  QuillfenceServices &services = *root.services;
  const LiveRefusal expiredState{"state", services_messages::kCredentialExpired};
  // The attempts are stored as functions so that each runs inside the loop under its own trace.
  // They capture by reference, so the credentials and services above must outlive the table.
  // createLivePeerController returns its peer directly and therefore needs the inner lambda; the
  // driver and capture factories return tasks, which can be passed as they are. The driver factory
  // reports a wrong purpose as a protocol failure, while the other two report a state error.
  const struct {
    const char *name;
    std::function<LiveRefusal()> attempt;
    LiveRefusal expected;
  } cases[] = {
      {"live peer, expired",
       [&] { return liveRefusalOf([&] { return services.live().createLivePeerController(expired); }); }, expiredState},
      {"live peer, enrollment pair",
       [&] { return liveRefusalOf([&] { return services.live().createLivePeerController(enrollment); }); },
       {"state", live_messages::kLivePairRequired}},
      {"relay driver, expired", [&] { return liveRefusalOf(services.live().createPairedLivePeerDriver(expired)); },
       expiredState},
      {"relay driver, transfer pair",
       [&] { return liveRefusalOf(services.live().createPairedLivePeerDriver(transfer)); },
       {"protocol", live_messages::kRelayOnlyForLivePair}},
      {"captures, expired", [&] { return liveRefusalOf(services.live().createViewerCaptureService(expired)); },
       expiredState},
      {"captures, camera side",
       [&] { return liveRefusalOf(services.live().createViewerCaptureService(pair.camera)); },
       {"state", live_messages::kViewerScopedCredentialRequired}},
      {"captures, enrollment pair",
       [&] { return liveRefusalOf(services.live().createViewerCaptureService(enrollment)); },
       {"state", live_messages::kViewerScopedCredentialRequired}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.attempt(), c.expected);
  }
  // Nothing was asked of the pairing service, and no media was built or registered.
  EXPECT_EQ(services.live().pendingRelayLeaseClientCount(), 0);
  // A refusal after the capture service had been built would show here as a registered producer
  // left behind.
  EXPECT_EQ(services.media().mediaProducerRegistry().producerCount(), 0);

  services.dispose();
  // The credentials used from here on are the ones issued by the pairing, which leaves the
  // disposal as the only reason to refuse them.
  const LiveRefusal disposed{"state", services_messages::kDisposed};
  EXPECT_EQ(liveRefusalOf([&] { return services.live().createLivePeerController(pair.viewer); }), disposed);
  EXPECT_EQ(liveRefusalOf(services.live().createPairedLivePeerDriver(pair.viewer)), disposed);
  EXPECT_EQ(liveRefusalOf(services.live().createViewerCaptureService(pair.viewer)), disposed);
}

TEST_F(QuillfenceServicesLiveTest, APairedSessionLeasesItsSidesRelayEntryOrSaysWhyNot) {
  LiveRoot root(service_);
  QuillfenceServices &services = *root.services;
  const testing::LivePairCredentials pair = testing::pairLiveDevices(services);
  // The service's path for this pair's relay entries; the fault below is injected on exactly this
  // path.
  const QString path = QStringLiteral("/v1/pairs/%1/ice-servers").arg(pair.viewer.pairId());

  // No relay at the service, then an answer for the other side: neither becomes a driver.
  EXPECT_EQ(liveRefusalOf(services.live().createPairedLivePeerDriver(pair.viewer)),
            (LiveRefusal{"connection", live_messages::kRelayUnreachable}));
  // From here on the service has a relay to lease. The first attempt failed for want of one, and
  // the same credential is used again, so an unreachable relay is not remembered against the pair.
  const QString url = QStringLiteral("turn:127.0.0.1:3478?transport=udp");
  service_.pairing().setRelay({url}, "live-relay-secret");
  // The answer is well formed but names the camera while the viewer asked. The client compares the
  // role itself and rejects the lease as unverified. The requests below succeed on the same path,
  // so the fault covers one answer only.
  service_.injectFault(path, testing::ControlPlaneFault::mutating([](Json &answer) { answer["role"] = "camera"; }));
  EXPECT_EQ(liveRefusalOf(services.live().createPairedLivePeerDriver(pair.viewer)),
            (LiveRefusal{"protocol", live_messages::kRelayUnverified}));

  // Each side gets a driver over its own relay entry.
  for (const PairCredential &credential : {pair.viewer, pair.camera}) {
    std::unique_ptr<LivePeerDriver> driver = waitForTask(services.live().createPairedLivePeerDriver(credential));
    // The factory returns the general driver type; the ICE servers can be inspected only on the
    // WebRTC driver behind it.
    auto *webrtcDriver = dynamic_cast<WebRtcLivePeerDriver *>(driver.get());
    ASSERT_NE(webrtcDriver, nullptr);
    ASSERT_EQ(webrtcDriver->iceServers().size(), 1u);
    EXPECT_TRUE(webrtcDriver->hasConfiguredTurnServer());
    const QString role = credential.role() == PairingRole::camera ? QStringLiteral("camera") : QStringLiteral("viewer");
    // The relay user name ends with the session derived from the pair id, the side's role and the
    // generation. A viewer's entry ends in ":<session>:viewer:g0", where g0 marks a first lease.
    // Only the end is compared because the name begins with an expiry time that depends on when
    // the test runs.
    EXPECT_TRUE(webrtcDriver->iceServers()[0].username()->endsWith(
        QStringLiteral(":%1:%2:g0").arg(pairIceSessionId(credential.pairId()), role)));
    // The driver is closed and awaited before the next side's driver replaces it.
    waitForTask(driver->close());
  }
  EXPECT_EQ(services.live().pendingRelayLeaseClientCount(), 0);
}

TEST_F(QuillfenceServicesLiveTest, ALinkAboutToEndGetsNoRelayAndAsksForANewPairing) {
  // 100000 ms is 100 seconds. The lifetime is set before pairing so that the issued credential
  // carries it. The credential is still valid when the driver is requested, hence the text about
  // an expiring link and not the one for an expired credential. A relay is configured as well, so
  // its absence cannot be the cause.
  service_.pairing().setCredentialLifetimeMs(100000);
  service_.pairing().setRelay({QStringLiteral("turn:127.0.0.1:3478?transport=udp")}, "live-relay-secret");
  LiveRoot root(service_);
  const testing::LivePairCredentials pair = testing::pairLiveDevices(*root.services);
  EXPECT_EQ(liveRefusalOf(root->live().createPairedLivePeerDriver(pair.viewer)),
            (LiveRefusal{"connection", live_messages::kRelayLinkExpiring}));
}

TEST_F(QuillfenceServicesLiveTest, DisposalClosesAWaitingRelayRequestAndItsDriverRequestFails) {
  LiveRoot root(service_);
  QuillfenceServices &services = *root.services;
  const testing::LivePairCredentials pair = testing::pairLiveDevices(services);
  service_.pairing().setRelay({QStringLiteral("turn:127.0.0.1:3478?transport=udp")}, "live-relay-secret");
  // Holds the service's answer back for ten seconds, which keeps the lease request pending long
  // enough to dispose of the root in the middle of it.
  testing::ControlPlaneFault slow = testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::delayAnswer);
  slow.delay = 10s;
  service_.injectFault(QStringLiteral("/v1/pairs/%1/ice-servers").arg(pair.viewer.pairId()), slow);
  auto requesting = services.live().createPairedLivePeerDriver(pair.viewer);
  // Waits until the request is really pending; disposing earlier would test the plain refusal of a
  // disposed root instead.
  ASSERT_TRUE(testing::processUntil([&] { return services.live().pendingRelayLeaseClientCount() == 1; }));
  // Started after the request went out, so the delayed answer is due a little under ten seconds on
  // this clock. The nine second bound below leaves room for that and still tells the two endings
  // apart.
  QElapsedTimer elapsed;
  elapsed.start();
  services.dispose();
  // Checked right after dispose, with no event processing in between: the pending client is
  // dropped within the call itself, while the waiting task gets its error when it is awaited.
  EXPECT_EQ(services.live().pendingRelayLeaseClientCount(), 0);
  EXPECT_EQ(liveRefusalOf(std::move(requesting)), (LiveRefusal{"state", services_messages::kDisposed}));
  // Ended by the close, not by the service's late answer.
  EXPECT_LT(elapsed.elapsed(), 9000);
}

// A lease as the pairing service issues it, with one field changed per case.
QuillfenceIceServerLease liveLease(const PairCredential &credential, QuillfenceIceServerLeaseRole role,
                                   qint64 generation, qint64 expiresAtMs, const QString &sessionId) {
  const QString username = QStringLiteral("%1:%2:%3:g%4")
                               .arg(expiresAtMs / 1000)
                               .arg(sessionId, quillfenceIceServerLeaseRoleName(role))
                               .arg(generation);
  // The password is the Base64 form of an HMAC-SHA1 over the user name, the scheme coturn uses
  // with a shared secret.
  const QByteArray secret =
      QMessageAuthenticationCode::hash(username.toUtf8(), "live-secret", QCryptographicHash::Sha1).toBase64();
  const Json server{{"urls", Json::array({"turn:127.0.0.1:3478?transport=udp"})},
                    {"username", username.toStdString()},
                    {"credential", secret.toStdString()}};
  // The lease carries its end both as a wall clock time and as time remaining from a monotonic
  // reading, so the two clocks are read next to each other. The remaining time is converted to
  // microseconds: 600000 ms left becomes 600000000.
  const Micros now = quillfenceMonotonicNow();
  const qint64 remainingMs = expiresAtMs - QDateTime::currentMSecsSinceEpoch();
  Q_UNUSED(credential);
  return QuillfenceIceServerLease(WallInstant{expiresAtMs, true},
                                  QuillfenceIceServer::parseObjectValue(Json::array({server}), true),
                                  Micros(remainingMs * 1000), now, role, sessionId, generation);
}

TEST_F(QuillfenceServicesLiveTest, OnlyALeaseOfThisSideSessionAndFirstGenerationWithinTheLinkIsAccepted) {
  LiveRoot root(service_);
  const testing::LivePairCredentials pair = testing::pairLiveDevices(*root.services);
  const PairCredential &viewer = pair.viewer;
  const QString session = pairIceSessionId(viewer.pairId());
  const QString otherSession = pairIceSessionId(QString(24, QLatin1Char('Z')));
  // Rounded down to a whole second before the ten minutes are added, because the user name holds
  // seconds only. A clock at 1234567 ms gives (1234 + 600) * 1000 = 1834000, so the lease has
  // between 599 and 600 seconds left.
  const qint64 inTenMinutesMs = (QDateTime::currentMSecsSinceEpoch() / 1000 + 600) * 1000;
  const auto viewerRole = QuillfenceIceServerLeaseRole::viewer;
  // Changes only the end of the link and keeps the viewer's role and purpose, for the cases about
  // a lease outliving its link.
  const auto linkEndingAt = [&](UtcMicros end) {
    return liveCredentialLike(viewer, PairingRole::viewer, PairingPurpose::legacyLive, end);
  };
  const UtcMicros leaseEnd{std::chrono::milliseconds(inTenMinutesMs)};
  // The first two cases are accepted, the others differ from them in one respect each. The end of
  // the link is inclusive: a lease ending at the same microsecond passes, and one ending a second
  // after the link does not.
  const struct {
    const char *name;
    QuillfenceIceServerLease lease;
    PairCredential link;
    bool accepted;
  } cases[] = {
      {"as issued", liveLease(viewer, viewerRole, 0, inTenMinutesMs, session), viewer, true},
      {"ending with the link", liveLease(viewer, viewerRole, 0, inTenMinutesMs, session), linkEndingAt(leaseEnd), true},
      {"outliving the link", liveLease(viewer, viewerRole, 0, inTenMinutesMs, session),
       linkEndingAt(leaseEnd - std::chrono::seconds(1)), false},
      {"second generation", liveLease(viewer, viewerRole, 1, inTenMinutesMs, session), viewer, false},
      {"camera side", liveLease(viewer, QuillfenceIceServerLeaseRole::camera, 0, inTenMinutesMs, session), viewer,
       false},
      {"another pair", liveLease(viewer, viewerRole, 0, inTenMinutesMs, otherSession), viewer, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The check reports a mismatch only by throwing; an accepted lease falls through to the return
    // and is recorded as "none".
    const LiveRefusal refusal = liveRefusalOf([&] {
      detail::requirePairedRelayLeaseMatches(c.lease, c.link);
      return 0;
    });
    const LiveRefusal expected =
        c.accepted ? LiveRefusal{"none", ""} : LiveRefusal{"protocol", live_messages::kRelayLeaseMismatch};
    EXPECT_EQ(refusal, expected);
  }
  // A plain driver takes a lease only with more than a minute left.
  const QuillfenceIceServerLease ending =
      liveLease(viewer, viewerRole, 0, (QDateTime::currentMSecsSinceEpoch() / 1000 + 30) * 1000, session);
  EXPECT_EQ(
      testing::codeOf<QuillfenceIceServerLeaseException>([&] { return root->live().createLivePeerDriver(&ending); }),
      "ice_lease_renewal_required");
  // Without a lease the plain factory still makes a driver, one with no ICE servers at all.
  EXPECT_EQ(root->live().createLivePeerDriver()->iceServers().size(), 0u);
}

TEST_F(QuillfenceServicesLiveTest, CaptureServicesAreClosedWithTheRootAndRefusedAfterTheDeletionQuiesce) {
  LiveRoot root(service_);
  QuillfenceServices &services = *root.services;
  const testing::LivePairCredentials pair = testing::pairLiveDevices(services);
  // The same credential may hold several capture services at once; each is a separate producer in
  // the registry and is released on its own.
  std::unique_ptr<OwnedViewerCaptureService> first =
      waitForTask(services.live().createViewerCaptureService(pair.viewer));
  std::unique_ptr<OwnedViewerCaptureService> second =
      waitForTask(services.live().createViewerCaptureService(pair.viewer));
  EXPECT_EQ(services.media().mediaProducerRegistry().producerCount(), 2);
  EXPECT_FALSE(first->service().state().disposed);

  // The owner's disposal releases its service and takes it off the registry.
  waitForTask(first->dispose());
  EXPECT_TRUE(first->released().isSettled());
  // Polled because leaving the registry may come a little after the service's release has settled.
  // The count drops to one, so disposing of the first leaves the second alone.
  ASSERT_TRUE(testing::processUntil([&] { return services.media().mediaProducerRegistry().producerCount() == 1; }));
  first.reset();

  // The quiesce closes the one still held; afterwards a new one is refused.
  waitForTask(services.quiesceMediaProducersForAccountDeletion());
  EXPECT_TRUE(second->released().isSettled());
  EXPECT_TRUE(second->service().state().disposed);
  EXPECT_EQ(services.media().mediaProducerRegistry().producerCount(), 0);
  EXPECT_EQ(liveStateMessage(services.live().createViewerCaptureService(pair.viewer)), services_messages::kDisposed);
  // The owner may still dispose of a service the quiesce has already closed; the call completes,
  // so owners need not know who closed it.
  waitForTask(second->dispose());
}

}  // namespace
}  // namespace qf
