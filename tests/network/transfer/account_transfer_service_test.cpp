// The approving device's transfer service through the real stack against the local HTTPS service:
// the owner approves a destination's signed request, a repeat replays the same transfer and proof,
// the acknowledgement and commit are checked against the stored attempt, a cancel settles the
// transfer at the server, and revoking the transferred device, whatever assurance the server
// reports, ends its trust and settles the attempt.
#include "network/transfer/account_transfer_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/secure_random_bytes.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_endpoints.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "network/wire/canonical_base64url.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::controlPlaneOutcome;

// The first byte is fixed at 2 and the rest is random. Read as a big-endian number, the scalar
// then lies from 2^249 to just under 3 * 2^248, so it is neither zero nor near the top of the
// 256-bit range, where a value could exceed a curve's order.
AccountDeviceIdentity serviceDestinationIdentity() {
  QByteArray scalar = secureRandomBytes(32);
  scalar[0] = '\x02';
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

// Each test starts with a bootstrapped and authenticated owner, which acts as the source device.
// The destination has no stack of its own: the tests hold its identity and sign for it. The
// attempt vault handed to the service is also read by the tests, to see what an operation left
// stored.
class AccountTransferServiceTest : public ::testing::Test {
 protected:
  // The order matters: the server must listen before its origin is used, the owner must exist
  // before the enrollment can authenticate, and the vaults need the stack's store. A failed ASSERT
  // leaves the later members null.
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    stack_ = std::make_unique<ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    waitForTask(stack_->service.bootstrapOwnerOrResume(request));
    // The session supplies the account id for looking at the server's devices and the owner's own
    // device key id for the refused self-revocation.
    session_ = waitForTask(stack_->service.authenticateEnrollment());
    attempts_ = std::make_unique<AccountDeviceTransferSourceAttemptVault>(stack_->store);
    authorizations_ = std::make_unique<AccountDeviceTransferAuthorizationVault>(stack_->store, server_.origin());
    service_ = std::make_unique<ControlPlaneAccountTransferService>(
        ControlPlaneAccountTransferServiceParts{stack_->enrollments,
                                                stack_->sessions,
                                                stack_->identities,
                                                stack_->ownerAttempts,
                                                stack_->service,
                                                *attempts_,
                                                *authorizations_,
                                                [this] { return stack_->makeClient(); },
                                                server_.origin(),
                                                {}});
  }

  // The scope as the source sees it: "source:1" is local and "dest:1" is the peer. Pair id, relay
  // session and peer must agree with what requestOf puts into the request, otherwise the approval
  // is refused.
  AccountDeviceTransferPairScope sourceScope() const {
    return AccountDeviceTransferPairScope(QStringLiteral("pair_transfer_1"), QString(22, 'r'),
                                          QStringLiteral("source:1"), QStringLiteral("dest:1"));
  }
  // Each call draws a new random request id, so two calls make two different requests even for one
  // destination. A test of a repeat must therefore reuse the returned transcript. The default pair
  // device id matches the peer in sourceScope, and passing another one gives a request bound to a
  // different device.
  AccountDeviceTransferRequestTranscript requestOf(const AccountDeviceIdentity &destination,
                                                   const QString &destinationPairDeviceId = QStringLiteral("dest:1")) {
    const AccountDeviceTransferIntent intent(canonicalBase64Url(secureRandomBytes(32)),
                                             QStringLiteral("Quillfence viewer"), destination.publicKeySpki(),
                                             destination.fingerprintSha256());
    return AccountDeviceTransferRequestTranscript::forIntent(intent, QStringLiteral("pair_transfer_1"),
                                                             QString(22, 'r'), destinationPairDeviceId);
  }

  // Members are destroyed in reverse order, so the service goes before the vaults and the stack it
  // was built on, and the server and the directory go last. Keep this order when adding members.
  testing::ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> stack_;
  std::optional<AccountSession> session_;
  std::unique_ptr<AccountDeviceTransferSourceAttemptVault> attempts_;
  std::unique_ptr<AccountDeviceTransferAuthorizationVault> authorizations_;
  std::unique_ptr<ControlPlaneAccountTransferService> service_;
};

TEST_F(AccountTransferServiceTest, ApprovedDestinationActivatesAndItsRevocationSettlesTheAttempt) {
  const auto destination = serviceDestinationIdentity();
  const auto request = requestOf(destination);
  const QByteArray proof = request.sign(destination);
  // The first approval is a new transfer, not a recovery. Its receipt carries the digest of
  // exactly this request, and the source's proof verifies against the transcript.
  const auto receipt = waitForTask(service_->authorizeSourceRequest(proof, sourceScope(), request));
  EXPECT_FALSE(receipt.isRecovery);
  EXPECT_TRUE(receipt.transcript.verify(receipt.sourceProof));
  EXPECT_EQ(receipt.transcript.requestTranscriptDigestSha256(), request.digestSha256());
  // A repeat after a lost answer sends the same creation and signs the same receipt.
  const auto again = waitForTask(service_->authorizeSourceRequest(proof, sourceScope(), request));
  EXPECT_TRUE(again.isRecovery);
  // The proofs are compared byte for byte: a repeat must give the identical signature, not merely
  // another valid one, because the receipt digest below is computed over it.
  EXPECT_EQ(again.sourceProof, receipt.sourceProof);
  EXPECT_EQ(again.activation.transferId(), receipt.activation.transferId());

  auto client = stack_->makeClient();
  // The test now plays the destination: it signs the activation from the receipt with the
  // destination's key and sends it through a client of its own, past the service under test.
  const auto activationProof = receipt.activation.createProof(destination);
  waitForTask(activateAccountDeviceTransfer(*client, activationProof));
  // The terminal scope is put together by hand. Its receipt digest covers both the activation
  // signature and the source proof, so it can only be formed after the activation proof exists.
  const AccountDeviceTransferTerminalScope terminal(
      request.requestId(), receipt.activation.transferId(), receipt.activation.destinationDeviceKeyId(),
      receipt.transcript.receiptDigestSha256(activationProof.signature(), receipt.sourceProof));
  // The scope is the right one here, but the commit comes before the acknowledgement and is
  // refused. The same call gives "ok" once acknowledgeSource has run.
  EXPECT_EQ(controlPlaneOutcome(service_->completeSourceCommit(terminal)),
            "record:device_transfer_commit_scope_mismatch");
  // Only the transfer id differs from the real scope, which shows that this field alone is enough
  // to refuse an acknowledgement. The refusal does not spoil the attempt, since the correct scope
  // is accepted next.
  const AccountDeviceTransferTerminalScope other(request.requestId(), canonicalBase64Url(QByteArray(16, 'x')),
                                                 receipt.activation.destinationDeviceKeyId(),
                                                 terminal.receiptDigestSha256());
  EXPECT_EQ(controlPlaneOutcome(service_->acknowledgeSource(other)), "record:device_transfer_ack_scope_mismatch");
  waitForTask(service_->acknowledgeSource(terminal));
  EXPECT_EQ(controlPlaneOutcome(service_->completeSourceCommit(terminal)), "ok");
  // The commit does not clear the stored attempt. It stays until the transferred device is revoked
  // at the end of this test.
  EXPECT_TRUE(waitForTask(attempts_->load()).has_value());

  const auto inventory = waitForTask(service_->loadDeviceInventory());
  EXPECT_EQ(inventory.size(), 2u);
  // The owner's own key is refused, while the destination's key is revoked. That revocation has
  // two effects, checked separately: the server drops the device, and the local attempt for it is
  // removed.
  EXPECT_EQ(controlPlaneOutcome(service_->revokeDevice(session_->deviceKeyId())),
            "record:current_device_revoke_forbidden");
  EXPECT_EQ(waitForTask(service_->revokeDevice(receipt.activation.destinationDeviceKeyId())).deviceKeyId,
            receipt.activation.destinationDeviceKeyId());
  EXPECT_FALSE(server_.hasDevice(session_->accountId(), receipt.activation.destinationDeviceKeyId()));
  EXPECT_FALSE(waitForTask(attempts_->load()).has_value());
}

TEST_F(AccountTransferServiceTest, RefusesUnboundRequestsAndCancelsAtTheServer) {
  const auto destination = serviceDestinationIdentity();
  // This proof is a genuine signature, but over a request that names "dest:2", while the source's
  // scope expects "dest:1". It gives the same code as a broken signature.
  const auto elsewhere = requestOf(destination, QStringLiteral("dest:2"));
  EXPECT_EQ(
      controlPlaneOutcome(service_->authorizeSourceRequest(elsewhere.sign(destination), sourceScope(), elsewhere)),
      "record:invalid_destination_request_proof");
  const auto request = requestOf(destination);
  QByteArray forged = request.sign(destination);
  // One flipped bit in one byte of the signature is enough for the refusal.
  forged[5] = static_cast<char>(forged[5] ^ 1);
  EXPECT_EQ(controlPlaneOutcome(service_->authorizeSourceRequest(forged, sourceScope(), request)),
            "record:invalid_destination_request_proof");
  // Neither refusal may leave an attempt behind, since the approval that follows has to start from
  // an empty vault.
  EXPECT_FALSE(waitForTask(attempts_->load()).has_value());

  const auto receipt = waitForTask(service_->authorizeSourceRequest(request.sign(destination), sourceScope(), request));
  waitForTask(service_->cancelSourceTransfer());
  // Cancelling acts on both ends: the server marks the transfer invalidated and the local attempt
  // is gone. A second cancel finds nothing stored and still succeeds, so a caller may repeat it.
  EXPECT_EQ(server_.transfers().transferState(receipt.activation.transferId()), "invalidated");
  EXPECT_FALSE(waitForTask(attempts_->load()).has_value());
  EXPECT_EQ(controlPlaneOutcome(service_->cancelSourceTransfer()), "ok");
}

// These devices are placed directly in the server's account and never went through a transfer, so
// revocation is shown to work without a stored attempt.
TEST_F(AccountTransferServiceTest, EveryRevocableDeviceIsRevokedWhateverItsAssurance) {
  for (const char *assurance : {"software_protected", "hardware_backed"}) {
    // 91 fixed bytes and 4 random ones make a 95-byte value, so the two rounds do not share a key.
    // The id is random for the same reason.
    const QByteArray spki = QByteArray(91, '\x04') + secureRandomBytes(4);
    const QString id = canonicalBase64Url(secureRandomBytes(16));
    server_.addAccountDevice(testing::ControlPlaneTestService::AccountDeviceKey{
        id, session_->accountId(), spki, QByteArray(32, '\x01'), QStringLiteral("Tablet"), QStringLiteral("viewer"),
        QString::fromLatin1(assurance), server_.nowEpochMs(), std::nullopt});
    EXPECT_EQ(controlPlaneOutcome(service_->revokeDevice(id)), "ok") << assurance;
    EXPECT_FALSE(server_.hasDevice(session_->accountId(), id)) << assurance;
    // A device already revoked is no longer revocable.
    EXPECT_EQ(controlPlaneOutcome(service_->revokeDevice(id)), "record:device_not_revocable") << assurance;
  }
}

}  // namespace
}  // namespace qf
