// A whole trusted transfer between two installations, each with its own keychain, through the real
// services against the local HTTPS service: the new device prepares and signs its request, the
// owner approves it, the new device verifies the receipt, activates and then holds the account; the
// acknowledgement and commit end both records. A restart after activation recovers from the
// durable record, and a tampered receipt is refused. The trust refusals: a source that is not the one
// owner of its home Space approves nothing, and a destination whose installation contradicts its
// record (a review sign-in, a source attempt, account records of another scope, a verified owner
// setup) goes no further.
#include "network/transfer/account_transfer_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "security/account/account_bootstrap_attempt.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/account/account_space_selection.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::ControlPlaneFault;
using testing::controlPlaneOutcome;

// Copies one keychain item from one installation's keychain file to another's, as if the second had
// stored it itself.
void copyKeychainItem(const QString &from, const QString &to, const char *key) {
  testing::FileBackedKeychain source(from);
  testing::FileBackedKeychain target(to);
  const auto item = waitForTask(source.read(QString::fromLatin1(key)));
  ASSERT_TRUE(item.has_value()) << key;
  waitForTask(target.write(QString::fromLatin1(key), *item));
}

void removeKeychainItem(const QString &file, const char *key) {
  testing::FileBackedKeychain keychain(file);
  waitForTask(keychain.remove(QString::fromLatin1(key)));
}

// One installation: its keychain file, account stack, transfer records and transfer service.
struct TransferInstallation {
  TransferInstallation(const QString &keychainPath, testing::ControlPlaneTestService &server,
                       std::function<QCoro::Task<bool>()> reviewConflict = {})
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
                                                        std::move(reviewConflict)}) {}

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

TEST_F(AccountTransferEndToEndTest, ASourceThatIsNotTheOneOwnerOfItsHomeSpaceApprovesNothing) {
  const auto prepared = waitForTask(destination_->service.prepareDestinationRequest(destinationScope()));
  const QString createPath = QStringLiteral("/v1/control-plane/accounts/self/device-transfers");
  const int creations = server_.requestCount(createPath);
  // The server lists the home Space with this account as a viewer of it.
  server_.injectFault(QStringLiteral("/v1/control-plane/spaces"), ControlPlaneFault::mutating([](Json &body) {
                        for (Json &space : body["spaces"]) space["role"] = "viewer";
                      }));
  EXPECT_EQ(controlPlaneOutcome(
                source_->service.authorizeSourceRequest(prepared.destinationProof, sourceScope(), prepared.transcript)),
            "record:home_directory_scope_mismatch");
  EXPECT_EQ(server_.requestCount(createPath), creations) << "no transfer was asked for";
  // Listed twice, once as owner, it is no single owned entry either.
  server_.injectFault(QStringLiteral("/v1/control-plane/spaces"), ControlPlaneFault::mutating([](Json &body) {
                        Json twice = body["spaces"][0];
                        twice["role"] = "viewer";
                        body["spaces"].push_back(twice);
                      }));
  const std::string twice = controlPlaneOutcome(
      source_->service.authorizeSourceRequest(prepared.destinationProof, sourceScope(), prepared.transcript));
  EXPECT_TRUE(twice == "record:home_directory_scope_mismatch" || twice.rfind("protocol:", 0) == 0) << twice;
  EXPECT_EQ(server_.requestCount(createPath), creations);
  // The real directory approves the same request.
  waitForTask(source_->service.authorizeSourceRequest(prepared.destinationProof, sourceScope(), prepared.transcript));
}

TEST_F(AccountTransferEndToEndTest, ADestinationWhoseInstallationContradictsItsRecordGoesNoFurther) {
  const QString sourceFile = dir_.filePath("source.json");
  const QString destinationFile = dir_.filePath("destination.json");
  // A review sign-in on the new device keeps it from becoming a destination at all.
  {
    TransferInstallation reviewing(dir_.filePath("review.json"), server_,
                                   []() -> QCoro::Task<bool> { co_return true; });
    EXPECT_EQ(controlPlaneOutcome(reviewing.service.prepareDestinationRequest(destinationScope())),
              "record:destination_installation_conflict");
    EXPECT_FALSE(waitForTask(reviewing.authorizations.load()).has_value());
  }

  const auto prepared = waitForTask(destination_->service.prepareDestinationRequest(destinationScope()));
  // A prepared record beside an enrollment of any account: the installation is no fresh destination.
  copyKeychainItem(sourceFile, destinationFile, AccountEnrollmentVault::kStorageKey);
  destination_ = std::make_unique<TransferInstallation>(destinationFile, server_);
  EXPECT_EQ(controlPlaneOutcome(destination_->service.loadDestinationRecoveryState()),
            "record:destination_installation_conflict");
  removeKeychainItem(destinationFile, AccountEnrollmentVault::kStorageKey);

  // A source attempt beside the record: this device is approving a transfer of its own.
  const auto receipt = waitForTask(
      source_->service.authorizeSourceRequest(prepared.destinationProof, sourceScope(), prepared.transcript));
  copyKeychainItem(sourceFile, destinationFile, AccountDeviceTransferSourceAttemptRecord::kStorageKey);
  destination_ = std::make_unique<TransferInstallation>(destinationFile, server_);
  EXPECT_EQ(controlPlaneOutcome(destination_->service.prepareDestinationRequest(destinationScope())),
            "record:destination_installation_conflict");
  removeKeychainItem(destinationFile, AccountDeviceTransferSourceAttemptRecord::kStorageKey);
  destination_ = std::make_unique<TransferInstallation>(destinationFile, server_);

  // Activated, the record meets the enrollment it made; an enrollment of another Space contradicts it.
  waitForTask(destination_->service.storeDestinationAuthorization(destinationScope(), receipt));
  waitForTask(destination_->service.activateDestination());
  const auto enrolled = waitForTask(destination_->stack.enrollments.load());
  ASSERT_TRUE(enrolled.has_value());
  removeKeychainItem(destinationFile, AccountEnrollmentVault::kStorageKey);
  removeKeychainItem(destinationFile, AccountSessionVault::kStorageKey);
  destination_ = std::make_unique<TransferInstallation>(destinationFile, server_);
  waitForTask(destination_->stack.enrollments.save(
      AccountEnrollment(enrolled->accountId(), enrolled->deviceKeyId(), QStringLiteral("AwMDAwMDAwMDAwMDAwMDAw"))));
  EXPECT_EQ(controlPlaneOutcome(destination_->service.loadDestinationRecoveryState()),
            "record:destination_installation_conflict");
  const std::size_t requests = server_.requests().size();
  EXPECT_EQ(controlPlaneOutcome(destination_->service.activateDestination()),
            "record:destination_enrollment_scope_conflict");
  EXPECT_EQ(server_.requests().size(), requests) << "refused before any server call";
  EXPECT_EQ(controlPlaneOutcome(destination_->service.finishActivatedDestinationWithoutSource()),
            "record:destination_installation_conflict");
  EXPECT_TRUE(waitForTask(destination_->authorizations.load()).has_value()) << "the record stays for repair";
}

// An owner setup that the server verified on the new device while it waited for the receipt: the
// device now holds an account of its own and must not join another.
TEST_F(AccountTransferEndToEndTest, AVerifiedOwnerSetupOnTheDestinationRefusesTheReceipt) {
  const auto prepared = waitForTask(destination_->service.prepareDestinationRequest(destinationScope()));
  const auto receipt = waitForTask(
      source_->service.authorizeSourceRequest(prepared.destinationProof, sourceScope(), prepared.transcript));
  {
    // The server verified the setup; the enrollment's own save did not happen.
    const QString file = dir_.filePath("destination.json");
    ControlPlaneClientStack setup(
        std::make_unique<testing::KeyRefusingKeychain>(file, QString::fromLatin1(AccountEnrollmentVault::kStorageKey),
                                                       std::make_shared<bool>(true)),
        server_.origin(), server_.trustedAuthorities());
    auto request = waitForTask(setup.ownerRequest(QStringLiteral("Eve"), QStringLiteral("Own"), QStringLiteral("UTC")));
    EXPECT_NE(controlPlaneOutcome(setup.service.bootstrapOwnerOrResume(request)), "ok");
  }
  destination_ = std::make_unique<TransferInstallation>(dir_.filePath("destination.json"), server_);
  const auto verified = waitForTask(destination_->stack.ownerAttempts.load());
  ASSERT_TRUE(verified && verified->verifiedResultPayload());
  ASSERT_FALSE(waitForTask(destination_->stack.enrollments.load()).has_value());
  EXPECT_EQ(controlPlaneOutcome(destination_->service.storeDestinationAuthorization(destinationScope(), receipt)),
            "record:destination_installation_conflict");
  EXPECT_TRUE(waitForTask(destination_->stack.ownerAttempts.load()).has_value()) << "the verified setup stays";
}

}  // namespace
}  // namespace qf
