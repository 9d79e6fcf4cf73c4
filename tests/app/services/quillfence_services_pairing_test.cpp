// The root's pairing factories against the local pairing service on loopback: clients that trust only
// the service's authority, a live pair made through them, its relay channel and its revocation.
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_pairing.h"
#include "app/services/quillfence_services_records.h"

#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "core/async/wait_for_task.h"
#include "network/pairing/pairing_api_client.h"
#include "network/signaling/signaling_client.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/pairing/pair_credential_vault.h"
#include "support/test_bytes.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Forty-two 'P' characters and a final 'A' make 43, the length of 32 bytes in unpadded base64url:
// 258 bits for 256, with the final A leaving the two spare bits zero. Both roles use this one
// value in the calls that viewerOfNewPair makes.
const QString kPairingProof = QString(42, QLatin1Char('P')) + QLatin1Char('A');

// GoogleTest builds a new fixture for each test, so no pair, vault record or latch file carries
// over from one test to the next.
class QuillfenceServicesPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service listens before its authorities and base address are read below, so the root is
    // configured for a service that is already running.
    ASSERT_TRUE(service_.listen());
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = directory_.path();
    options.trustedAuthorities = service_.trustedAuthorities();
    options.cameraHealthOnSystemBus = false;
    // The latch keeps the lambda after SetUp returns, so the lambda captures its own copy of the
    // path; a reference to this local would dangle.
    const QString base = directory_.path();
    services_ = std::make_unique<QuillfenceServices>(
        QuillfenceConfiguration(service_.baseUri(), false, std::nullopt, QStringLiteral("quillfence-control-plane"),
                                QStringLiteral("quillfence-live-signaling"), {}),
        std::make_unique<InMemoryKeychain>(),
        std::make_unique<IoAppLockPolicyLatch>(
            ExactRecordAppSupportLatch(kAppLockPolicyLatchPath, [base] { return base; })),
        std::move(options));
  }
  // dispose() begins the shutdown and settled() completes when it is over. Both run here, while
  // the service and the directory still exist.
  void TearDown() override {
    services_->dispose();
    waitForTask(services_->settled());
  }

  // A confirmed live pair made through the root's own pairing client: the viewer's credential.
  PairCredential viewerOfNewPair(const QString &camera = QStringLiteral("qf_camera")) {
    // Each call makes its own client and closes it before returning, so a test can make several
    // pairs without sharing client state.
    std::unique_ptr<PairingApiClient> pairing = services_->clients().createPairingClient();
    // The steps depend on each other: the offer yields the pair id and secret that the join needs,
    // and the join yields the confirmation code that both roles then confirm.
    const auto offer = waitForTask(pairing->createOffer(camera, kPairingProof, PairingPurpose::legacyLive));
    const auto joined = waitForTask(pairing->joinOffer(offer.pairId, QStringLiteral("qf_viewer"), offer.pairingSecret,
                                                       kPairingProof, PairingPurpose::legacyLive));
    waitForTask(pairing->confirm(offer.pairId, QStringLiteral("qf_viewer"), PairingRole::viewer, kPairingProof,
                                 joined.confirmationCode, PairingPurpose::legacyLive));
    waitForTask(pairing->confirm(offer.pairId, camera, PairingRole::camera, kPairingProof, joined.confirmationCode,
                                 PairingPurpose::legacyLive));
    // Polled only after both roles have confirmed. The credential is dereferenced below without a
    // check, so this order is a precondition of the return.
    const auto viewer = waitForTask(pairing->pollStatus(offer.pairId, QStringLiteral("qf_viewer"), PairingRole::viewer,
                                                        kPairingProof, PairingPurpose::legacyLive));
    pairing->close();
    return *viewer.credential;
  }

  // Members are destroyed in reverse order: the root goes first, then the directory, then the
  // service it talks to.
  testing::ControlPlaneTestService service_;
  QTemporaryDir directory_;
  std::unique_ptr<QuillfenceServices> services_;
};

// The second pair uses another camera id because pairing the same two devices again would end the
// first pair by itself, and the revocation would prove nothing.
TEST_F(QuillfenceServicesPairingTest, ARevokedPairIsGoneAtTheServiceAndOnThisDevice) {
  const PairCredential viewer = viewerOfNewPair();
  const PairCredential other = viewerOfNewPair(QStringLiteral("qf_other_camera"));
  // Both credentials are stored first, so the later loadAll() shows that the revocation removed
  // one record and left the other.
  waitForTask(services_->records().pairCredentialVault().save(viewer));
  waitForTask(services_->records().pairCredentialVault().save(other));
  waitForTask(services_->pairing().revokePairCredential(viewer));
  EXPECT_TRUE(service_.pairing().isRevoked(viewer.pairId()));
  EXPECT_FALSE(service_.pairing().isRevoked(other.pairId()));
  const std::vector<PairCredential> left = waitForTask(services_->records().pairCredentialVault().loadAll());
  // A fatal check, because left[0] is read next and must exist.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pairId(), other.pairId());
  // A revoke the service refuses changes nothing here.
  EXPECT_THROW(waitForTask(services_->pairing().revokePairCredential(viewer)), std::exception);
  EXPECT_EQ(waitForTask(services_->records().pairCredentialVault().loadAll()).size(), 1u);
}

TEST_F(QuillfenceServicesPairingTest, APairEndsAtTheServiceWhenTheSameTwoDevicesPairAgain) {
  const PairCredential first = viewerOfNewPair();
  const PairCredential other = viewerOfNewPair(QStringLiteral("qf_other_camera"));
  // Asked before the second pairing, so the later true can only come from that pairing.
  EXPECT_FALSE(waitForTask(services_->pairing().isPairEndedAtService(first)));
  // Same default camera and same viewer as the first pair, but a new pair id: the service ends the
  // old pair and keeps this one.
  const PairCredential again = viewerOfNewPair();
  EXPECT_TRUE(waitForTask(services_->pairing().isPairEndedAtService(first)));
  EXPECT_FALSE(waitForTask(services_->pairing().isPairEndedAtService(other)));
  EXPECT_FALSE(waitForTask(services_->pairing().isPairEndedAtService(again)));
  // This credential was never saved in the vault, so revoking also works without a local record. A
  // revoked pair then counts as ended, just like a replaced one.
  waitForTask(services_->pairing().revokePairCredential(other));
  EXPECT_TRUE(waitForTask(services_->pairing().isPairEndedAtService(other)));
}

TEST_F(QuillfenceServicesPairingTest, TheRelayChannelNeedsAnUnexpiredCredential) {
  const PairCredential viewer = viewerOfNewPair();
  EXPECT_NE(services_->clients().createSignalingClient(viewer), nullptr);
  // Copies the valid credential's other fields and sets the expiry one second in the past, so
  // expiry is the only reason left for a refusal.
  const PairCredential expired(viewer.accessToken(), viewer.pairId(), viewer.deviceId(), viewer.role(),
                               viewer.purpose(), systemUtcNow() - std::chrono::seconds(1));
  // Caught by hand because the message is compared too; an exception of another type escapes and
  // fails the test.
  try {
    services_->clients().createSignalingClient(expired);
    FAIL() << "an expired credential was accepted";
  } catch (const QuillfenceServicesStateError &error) {
    EXPECT_STREQ(error.what(), services_messages::kCredentialExpired);
  }
}

}  // namespace
}  // namespace qf
