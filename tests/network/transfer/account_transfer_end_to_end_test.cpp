// A whole trusted transfer between two installations, each with its own keychain, through the real
// services against the local HTTPS service: the new device prepares and signs its request, the
// owner approves it, the new device verifies the receipt, activates and then holds the account; the
// acknowledgement and commit end both records. A restart after activation recovers from the
// durable record, and a tampered receipt is refused.
#include "network/transfer/account_transfer_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "security/account/account_space_selection.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::controlPlaneOutcome;

// One installation: its keychain file, account stack, transfer records and transfer service.
struct TransferInstallation {
  TransferInstallation(const QString &keychainPath, testing::ControlPlaneTestService &server)
      : stack(std::make_unique<testing::FileBackedKeychain>(keychainPath), server.origin(),
              server.trustedAuthorities()),
        selections(stack.store),
        attempts(stack.store),
        authorizations(stack.store, server.origin()),
        service(ControlPlaneAccountTransferServiceParts{stack.enrollments,
                                                        stack.sessions,
                                                        stack.identities,
                                                        stack.ownerAttempts,
                                                        stack.service,
                                                        attempts,
                                                        authorizations,
                                                        [this] { return stack.makeClient(); },
                                                        server.origin(),
                                                        {},
                                                        &selections,
                                                        {}}) {}

  ControlPlaneClientStack stack;
  AccountSpaceSelectionVault selections;
  AccountDeviceTransferSourceAttemptVault attempts;
  AccountDeviceTransferAuthorizationVault authorizations;
  ControlPlaneAccountTransferService service;
};

class AccountTransferEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    source_ = std::make_unique<TransferInstallation>(dir_.filePath("source.json"), server_);
    auto request =
        waitForTask(source_->stack.ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    ownerEnrollment_ = waitForTask(source_->stack.service.bootstrapOwnerOrResume(request));
    destination_ = std::make_unique<TransferInstallation>(dir_.filePath("destination.json"), server_);
  }

  // Each side's view of the one pairing.
  AccountDeviceTransferPairScope destinationScope() const {
    return AccountDeviceTransferPairScope(QStringLiteral("pair_e2e_transfer"), QString(22, 'q'),
                                          QStringLiteral("viewer:new"), QStringLiteral("viewer:owner"));
  }
  AccountDeviceTransferPairScope sourceScope() const {
    return AccountDeviceTransferPairScope(QStringLiteral("pair_e2e_transfer"), QString(22, 'q'),
                                          QStringLiteral("viewer:owner"), QStringLiteral("viewer:new"));
  }

  testing::ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<TransferInstallation> source_;
  std::unique_ptr<TransferInstallation> destination_;
  std::optional<AccountEnrollment> ownerEnrollment_;
};

TEST_F(AccountTransferEndToEndTest, AccountMovesToAFreshDeviceAndARestartRecovers) {
  using Recovery = AccountDeviceTransferDestinationRecoveryState;
  EXPECT_EQ(waitForTask(destination_->service.loadDestinationRecoveryState()), Recovery::none);
  const auto prepared = waitForTask(destination_->service.prepareDestinationRequest(destinationScope()));
  EXPECT_FALSE(prepared.isRecovery);
  // The same pairing resends the same request while the server has not seen it.
  const auto resent = waitForTask(destination_->service.prepareDestinationRequest(destinationScope()));
  EXPECT_TRUE(resent.isRecovery);
  EXPECT_EQ(resent.destinationProof, prepared.destinationProof);
  EXPECT_EQ(waitForTask(destination_->service.loadDestinationRecoveryState()), Recovery::resume);

  const auto receipt = waitForTask(
      source_->service.authorizeSourceRequest(prepared.destinationProof, sourceScope(), prepared.transcript));
  EXPECT_EQ(waitForTask(destination_->service.loadDestinationRecoveryState()), Recovery::resume);

  // A receipt relayed from another pairing, or altered on the way, is refused.
  const AccountDeviceTransferPairScope otherPairing(QStringLiteral("pair_other_one"), QString(22, 'q'),
                                                    QStringLiteral("viewer:new"), QStringLiteral("viewer:owner"));
  EXPECT_EQ(controlPlaneOutcome(destination_->service.storeDestinationAuthorization(otherPairing, receipt)),
            "record:source_receipt_pair_scope_mismatch");
  auto altered = receipt;
  altered.sourceProof[3] = static_cast<char>(altered.sourceProof[3] ^ 1);
  EXPECT_EQ(controlPlaneOutcome(destination_->service.storeDestinationAuthorization(destinationScope(), altered)),
            "record:invalid_source_receipt_proof");

  const auto stored = waitForTask(destination_->service.storeDestinationAuthorization(destinationScope(), receipt));
  EXPECT_EQ(stored.phase(), AccountDeviceTransferAuthorizationPhase::authorized);
  const auto activated = waitForTask(destination_->service.activateDestination());
  EXPECT_FALSE(activated.isRecovery);
  EXPECT_TRUE(server_.hasDevice(ownerEnrollment_->accountId(), activated.terminalScope.destinationDeviceKeyId()));
  const auto destinationEnrollment = waitForTask(destination_->stack.enrollments.load());
  ASSERT_TRUE(destinationEnrollment);
  EXPECT_EQ(destinationEnrollment->accountId(), ownerEnrollment_->accountId());
  EXPECT_EQ(destinationEnrollment->deviceKeyId(), activated.terminalScope.destinationDeviceKeyId());
  EXPECT_TRUE(waitForTask(destination_->selections.load()).has_value());
  EXPECT_EQ(controlPlaneOutcome(destination_->service.cancelDestinationTransfer()),
            "record:destination_transfer_already_activated");

  // The new device's objects are rebuilt over its keychain, as after a crash: the record recovers.
  destination_ = std::make_unique<TransferInstallation>(dir_.filePath("destination.json"), server_);
  EXPECT_EQ(waitForTask(destination_->service.loadDestinationRecoveryState()), Recovery::activatedRecovery);
  const auto again = waitForTask(destination_->service.activateDestination());
  EXPECT_TRUE(again.isRecovery);
  EXPECT_TRUE(again.terminalScope.hasSameScope(activated.terminalScope));

  waitForTask(source_->service.acknowledgeSource(activated.terminalScope));
  waitForTask(source_->service.completeSourceCommit(activated.terminalScope));
  waitForTask(destination_->service.completeDestination(activated.terminalScope));
  EXPECT_FALSE(waitForTask(destination_->authorizations.load()).has_value());
  EXPECT_EQ(waitForTask(destination_->service.loadDestinationRecoveryState()), Recovery::none);

  // Both devices are trusted now; the old one may end the new one's trust from its device list.
  const auto inventory = waitForTask(source_->service.loadDeviceInventory());
  EXPECT_EQ(inventory.size(), 2u);
  waitForTask(source_->service.revokeDevice(activated.terminalScope.destinationDeviceKeyId()));
  EXPECT_FALSE(waitForTask(source_->attempts.load()).has_value());
  EXPECT_EQ(controlPlaneOutcome(destination_->stack.service.authenticateEnrollment()), "api:device_not_authorized");
}

TEST_F(AccountTransferEndToEndTest, ActivatedDestinationFinishesAloneOnlyWithTheServersEvidence) {
  const auto prepared = waitForTask(destination_->service.prepareDestinationRequest(destinationScope()));
  EXPECT_EQ(controlPlaneOutcome(destination_->service.finishActivatedDestinationWithoutSource()),
            "record:activated_destination_recovery_unavailable");
  const auto receipt = waitForTask(
      source_->service.authorizeSourceRequest(prepared.destinationProof, sourceScope(), prepared.transcript));
  waitForTask(destination_->service.storeDestinationAuthorization(destinationScope(), receipt));
  EXPECT_EQ(controlPlaneOutcome(destination_->service.finishActivatedDestinationWithoutSource()),
            "record:activated_destination_recovery_unavailable");
  waitForTask(destination_->service.activateDestination());
  // The source never commits: the new device ends its record once the server lists it as current.
  waitForTask(destination_->service.finishActivatedDestinationWithoutSource());
  EXPECT_FALSE(waitForTask(destination_->authorizations.load()).has_value());
  EXPECT_TRUE(waitForTask(destination_->stack.enrollments.load()).has_value());
  // The source's attempt stays as evidence and is settled by reconciliation when it cancels.
  EXPECT_EQ(controlPlaneOutcome(source_->service.cancelSourceTransfer()),
            "record:destination_activation_not_confirmed");
  EXPECT_TRUE(waitForTask(source_->attempts.load()).has_value());
}

TEST_F(AccountTransferEndToEndTest, OnlyAFreshDeviceBecomesADestination) {
  EXPECT_EQ(controlPlaneOutcome(source_->service.prepareDestinationRequest(sourceScope())),
            "record:destination_installation_not_fresh");
  EXPECT_FALSE(waitForTask(source_->authorizations.load()).has_value());
  // A device holding a destination record cannot approve another.
  waitForTask(destination_->service.prepareDestinationRequest(destinationScope()));
  const auto prepared = waitForTask(destination_->service.prepareDestinationRequest(destinationScope()));
  EXPECT_EQ(controlPlaneOutcome(destination_->service.authorizeSourceRequest(prepared.destinationProof, sourceScope(),
                                                                             prepared.transcript)),
            "record:source_installation_conflict");
  waitForTask(destination_->service.cancelDestinationTransfer());
  EXPECT_FALSE(waitForTask(destination_->authorizations.load()).has_value());
}

}  // namespace
}  // namespace qf
