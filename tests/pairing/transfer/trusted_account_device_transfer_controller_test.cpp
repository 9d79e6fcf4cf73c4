// The trusted transfer controller on both sides, each over its own installation (keychain file,
// real account and transfer services) against the local service. The main road runs through the
// real pairing controllers and the real relay; the checks of order, scope, tampering and the user's
// operations run over an in-process relay that behaves like the real one and lets a test alter or
// forge a message in flight.
#include "pairing/transfer/trusted_account_device_transfer_controller.h"

#include "network/wire/canonical_base64url.h"
#include "transfer_controller_test_fixture.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using Phase = TrustedAccountDeviceTransferPhase;
using Recovery = AccountDeviceTransferDestinationRecoveryState;
using testing::InterceptingTransferRelay;
using testing::kTransferProofFailed;
using testing::kTransferUnsafe;
using testing::TrustedTransferControllerTest;

// Both wirings carry both ports of their installation, and the credential's role picks the side.
// The closing checks use the services directly, so they test what was stored and what the server
// accepts, not only the controllers' phases.
TEST_F(TrustedTransferControllerTest, AccountMovesToAFreshDeviceOverTheRelayAndTheOldDevicesTrustEnds) {
  const auto pairing = testing::pairForTransfer(*destination_, *source_, server_);
  ASSERT_TRUE(pairing);
  // Both revocation callbacks capture this client by reference, so it has to live until they have
  // run.
  PairingApiClient pairingService(false, server_.baseUri(),
                                  testing::transferPairingOptions(server_.trustedAuthorities()));
  const TrustedAccountDeviceTransferWiring destinationWiring{[this](const PairCredential &c) {
                                                               return testing::relayClient(
                                                                   c, server_.baseUri(), server_.trustedAuthorities());
                                                             },
                                                             [&]() -> QCoro::Task<> {
                                                               // Counted before the request is sent, so a
                                                               // revocation that fails would still be counted. Each
                                                               // side revokes its own credential.
                                                               ++destinationRevocations_;
                                                               co_await pairingService.revokePair(pairing->destination);
                                                             },
                                                             destination_->sourcePort, destination_->destinationPort};
  const TrustedAccountDeviceTransferWiring sourceWiring{[this](const PairCredential &c) {
                                                          return testing::relayClient(c, server_.baseUri(),
                                                                                      server_.trustedAuthorities());
                                                        },
                                                        [&]() -> QCoro::Task<> {
                                                          ++sourceRevocations_;
                                                          co_await pairingService.revokePair(pairing->source);
                                                        },
                                                        source_->sourcePort, source_->destinationPort};
  destinationController_ = buildTrustedAccountDeviceTransferController(pairing->destination, destinationWiring);
  sourceController_ = buildTrustedAccountDeviceTransferController(pairing->source, sourceWiring);
  EXPECT_EQ(destinationController_->state().role, PairingRole::camera);
  EXPECT_EQ(sourceController_->state().role, PairingRole::viewer);
  // Connected before start() so that the changes during the start count as well.
  int sourceNotifications = 0;
  QObject::connect(sourceController_.get(), &TrustedAccountDeviceTransferController::stateChanged,
                   [&] { ++sourceNotifications; });

  waitForTask(destinationController_->start());
  waitForTask(sourceController_->start());
  ASSERT_TRUE(reaches(*sourceController_, Phase::awaitingSourceApproval));
  EXPECT_EQ(sourceController_->state().deviceLabel, QStringLiteral("Quillfence viewer"));
  // Needs no wait: the source can only ask for approval once the request has arrived, and the
  // destination cannot move on before it gets a receipt.
  EXPECT_EQ(destinationController_->state().phase, Phase::waitingForReceipt);
  EXPECT_FALSE(destinationController_->state().isRecovery);
  EXPECT_TRUE(sourceController_->state().canCancel());
  waitForTask(sourceController_->approve());
  ASSERT_TRUE(reaches(*destinationController_, Phase::awaitingDestinationAcceptance));
  // Approval is the point of no return for the source: it could cancel just before, and no longer
  // can once the receipt has reached the destination.
  EXPECT_FALSE(sourceController_->state().canCancel());
  waitForTask(destinationController_->accept());
  ASSERT_TRUE(reaches(*destinationController_, Phase::complete));
  ASSERT_TRUE(reaches(*sourceController_, Phase::complete));
  // A lower bound, so extra notifications do not break the test.
  EXPECT_GE(sourceNotifications, 8);
  EXPECT_EQ(destinationRevocations_, 1);
  EXPECT_EQ(sourceRevocations_, 1);

  // The new device holds the account with its own key; no transfer record is left on it.
  const auto enrollment = waitForTask(destination_->stack.enrollments.load());
  ASSERT_TRUE(enrollment);
  EXPECT_EQ(enrollment->accountId(), accountId_);
  EXPECT_FALSE(waitForTask(destination_->authorizations.load()).has_value());
  EXPECT_EQ(waitForTask(destination_->service.loadDestinationRecoveryState()), Recovery::none);

  // From its device list the new device ends the old device's trust; the old one is refused after.
  const auto inventory = waitForTask(destination_->service.loadDeviceInventory());
  ASSERT_EQ(inventory.size(), 2u);
  // With exactly two devices listed, the one that is not current must be the old one. The ASSERT
  // below guards the use of the iterator.
  const auto old = std::find_if(inventory.begin(), inventory.end(), [](const auto &d) { return !d.isCurrent(); });
  ASSERT_NE(old, inventory.end());
  EXPECT_TRUE(old->canRevoke());
  waitForTask(destination_->service.revokeDevice(old->deviceKeyId()));
  // The two outcomes belong together: the first shows that the old device is shut out, the second
  // that the revocation hit only that device.
  EXPECT_EQ(testing::controlPlaneOutcome(source_->stack.service.authenticateEnrollment()), "api:device_not_authorized");
  EXPECT_EQ(testing::controlPlaneOutcome(destination_->stack.service.authenticateEnrollment()), "ok");
  // Both pair credentials were revoked at the pairing service: the relay refuses them now.
  const int refusedBefore = server_.relay().refusedConnections();
  // Tries the source's credential again with a new client, after the transfer has revoked it.
  auto reuse = std::make_unique<NativeAccountDeviceTransferSignaling>(
      testing::relayClient(pairing->source, server_.baseUri(), server_.trustedAuthorities()));
  waitForTask(reuse->connect());
  // The refusal is read from the relay's own counter against the value taken before connecting, so
  // earlier refusals do not count. "Greater than" also allows for more than one refused attempt.
  EXPECT_TRUE(testing::processUntil([&] { return server_.relay().refusedConnections() > refusedBefore; }));
  waitForTask(reuse->dispose());
}

// Each case changes one message type and names the side that must refuse it, with the exact code
// and text. The user's answers are given only when asked for, so one loop body serves tampering at
// early and late steps alike.
TEST_F(TrustedTransferControllerTest, ATamperedMessageAtEachStepIsRefusedAndTheAccountStaysWithTheSource) {
  // Changes one bit of the decoded value and encodes it again, so the field stays well formed with
  // the same length and is refused for its content, not its format.
  const auto flip = [](const char *key) {
    return [key](Json &message) {
      QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(message[key].get<std::string>()),
                                                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
      // XOR with 0x40 changes the byte whatever it held: 0x00 becomes 0x40 and 0x41 becomes 0x01.
      // The field must decode to at least four bytes.
      bytes[3] = static_cast<char>(bytes[3] ^ 0x40);
      message[key] = canonicalBase64Url(bytes).toStdString();
      return true;
    };
  };
  // Puts a readable value in place of the whole field, for fields that are plain text and not
  // encoded bytes.
  const auto replace = [](const char *key, const char *value) {
    return [key, value](Json &message) {
      message[key] = value;
      return true;
    };
  };
  // The expected code shows which check caught the change. An altered label, for example, is
  // reported as an intent digest mismatch, because the digest no longer fits the label.
  struct Case {
    const char *what;
    SignalingMessageType type;
    InterceptingTransferRelay::Alter alter;
    bool sourceRefuses;  // which side ends in error
    const char *code;
    QString message;
    // Whether the new device has an enrollment stored when the transfer fails. It is true for the
    // acknowledgement and commit cases, where the device had activated before the altered message
    // mattered.
    bool destinationHoldsAccount;
  } cases[] = {
      {"request proof", SignalingMessageType::accountDeviceTransferRequest, flip("destinationProof"), true,
       "invalid_destination_request_proof", kTransferProofFailed, false},
      {"request label", SignalingMessageType::accountDeviceTransferRequest, replace("deviceLabel", "Mallory"), true,
       "transfer_intent_digest_mismatch", kTransferUnsafe, false},
      {"request intent", SignalingMessageType::accountDeviceTransferRequest, flip("intentDigestSha256"), true,
       "transfer_intent_digest_mismatch", kTransferUnsafe, false},
      {"receipt proof", SignalingMessageType::accountDeviceTransferReceipt, flip("sourceProof"), false,
       "invalid_source_receipt_proof", kTransferProofFailed, false},
      // The relay's client refuses a receipt whose pairing device is not its sender.
      {"receipt pairing device", SignalingMessageType::accountDeviceTransferReceipt,
       replace("sourcePairDeviceId", "viewer:other"), false, "invalid_account_device_transfer_origin", kTransferUnsafe,
       false},
      {"receipt nonce", SignalingMessageType::accountDeviceTransferReceipt, flip("activationNonce"), false,
       "invalid_source_receipt_proof", kTransferProofFailed, false},
      // The owner's device cannot check the digest (it never sees the new device's activation proof):
      // it commits with it, and the new device refuses that commit.
      {"acknowledgement digest", SignalingMessageType::accountDeviceTransferAck, flip("receiptDigestSha256"), false,
       "device_transfer_commit_scope_mismatch", kTransferUnsafe, true},
      {"commit digest", SignalingMessageType::accountDeviceTransferCommit, flip("receiptDigestSha256"), false,
       "device_transfer_commit_scope_mismatch", kTransferUnsafe, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // New keychain files for each case, so that records left by a refused transfer cannot turn the
    // next case into a recovery.
    freshInstallations();
    auto &relay = startIntercepted();
    relay.alter(c.type, c.alter);
    // Refers to a controller of this round only; the next round destroys it.
    auto &refusing = c.sourceRefuses ? *sourceController_ : *destinationController_;
    // The source may have refused while the controllers were starting. The result of this wait is
    // not checked, since the ASSERT further down decides the case.
    if (sourceController_->state().phase != Phase::error) {
      testing::processUntil([&] {
        return refusing.state().phase == Phase::error ||
               sourceController_->state().phase == Phase::awaitingSourceApproval;
      });
    }
    // In the three request cases the source is in error by now and there is nothing to approve.
    if (sourceController_->state().phase == Phase::awaitingSourceApproval) waitForTask(sourceController_->approve());
    // Returns at once if the source has refused. Otherwise it ends with the destination refusing
    // the receipt or asking for acceptance.
    testing::processUntil([&] {
      return refusing.state().phase == Phase::error ||
             destinationController_->state().phase == Phase::awaitingDestinationAcceptance;
    });
    // Reached by the acknowledgement and commit cases. For "commit digest" the source approves,
    // the destination accepts, and the altered commit then ends the destination with
    // device_transfer_commit_scope_mismatch.
    if (destinationController_->state().phase == Phase::awaitingDestinationAcceptance) {
      waitForTask(destinationController_->accept());
    }
    ASSERT_TRUE(reaches(refusing, Phase::error))
        << sourceController_->state().printed() << destinationController_->state().printed();
    // A missing code is compared as "-", so it fails with a readable difference.
    EXPECT_EQ(refusing.state().failureCode.value_or("-").toStdString(), c.code);
    EXPECT_EQ(refusing.state().errorMessage.value_or("-").toStdString(), c.message.toStdString());
    // Checked in the cases where the source refuses too: the destination must not report success
    // on its own.
    EXPECT_NE(destinationController_->state().phase, Phase::complete);
    // Only the refusing side's revocation is checked; the count of the other side is left open.
    EXPECT_EQ((c.sourceRefuses ? sourceRevocations_ : destinationRevocations_), 1);
    // The owner's device keeps its account whatever was refused.
    EXPECT_EQ(testing::controlPlaneOutcome(source_->stack.service.authenticateEnrollment()), "ok");
    EXPECT_EQ(waitForTask(destination_->stack.enrollments.load()).has_value(), c.destinationHoldsAccount);
  }
}

}  // namespace
}  // namespace qf
