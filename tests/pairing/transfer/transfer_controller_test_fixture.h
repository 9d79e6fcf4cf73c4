/*
 * Tests built on this fixture get a running local service and two installations, of which only the
 * source is enrolled in an account. A test either builds its own controllers or has both sides
 * wired to a new in-process relay and started, then plays the user's part by waiting for a phase
 * and calling the operation that phase asks for. Controllers hold on to the installations' ports
 * and the relay's ends, so they are disposed before any of these is replaced. Callbacks that only
 * count stand in for pair revocation here, which lets a test check how often each side revoked.
 */
#pragma once
// The fixture of the trusted transfer controller tests: a signed-in owner's installation and a fresh
// one against the local service, controllers over the real relay or an in-process one, and the
// user's answers. Test-only.
#include "pairing/transfer/trusted_account_device_transfer_controller.h"

#include "support/control_plane_outcome.h"
#include "transfer_controller_fixture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf::testing {

using TransferPhase = TrustedAccountDeviceTransferPhase;
using TransferRecovery = AccountDeviceTransferDestinationRecoveryState;

inline const QString kTransferInterrupted =
    QStringLiteral("The protected transfer connection was interrupted. Reconnect to resume.");
// Tests compare the controller's errorMessage with this whole text, so a change of wording on
// either side fails them.
inline const QString kTransferUnsafe = QStringLiteral("The trusted-device transfer could not be completed safely.");
inline const QString kTransferProofFailed = QStringLiteral("The trusted-device proof could not be verified.");

// A credential as the pairing controller hands it over; the in-process relay never checks the token.
inline PairCredential transferCredential(PairingRole role,
                                         PairingPurpose purpose = PairingPurpose::accountDeviceTransfer,
                                         qint64 lifetimeSeconds = 600) {
  // The two roles share one pair id but get different device ids. Expiry counts from this call:
  // the default 600 gives ten minutes, and a negative lifetime gives a credential that has already
  // expired.
  return PairCredential(SecretBytes(32, 0x5a), QStringLiteral("pair_transfer_test"),
                        role == PairingRole::camera ? QStringLiteral("viewer:new") : QStringLiteral("viewer:owner"),
                        role, purpose, systemUtcNow() + std::chrono::seconds(lifetimeSeconds));
}

// Turns the outcome of an action into one comparable string: an invalid_argument with the text "x"
// becomes "argument:x", a state error keeps its bare text, and a normal return is "ok". Other
// exception types leave this function.
inline std::string transferStateErrorOf(const std::function<void()> &action) {
  try {
    action();
  } catch (const TrustedAccountDeviceTransferStateError &error) {
    return error.what();
  } catch (const std::invalid_argument &error) {
    return std::string("argument:") + error.what();
  }
  return "ok";
}

class TrustedTransferControllerTest : public ::testing::Test {
 protected:
  // The service has to listen first, because the devices take its origin. A failed ASSERT here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    freshInstallations();
  }

  // Disposal is a task that must be awaited, so it happens here rather than in a destructor.
  // GoogleTest calls this after a failed test body too.
  void TearDown() override { disposeControllers(); }

  // A signed-in owner's device and a fresh one, each over new keychain files.
  void freshInstallations() {
    disposeControllers();
    // A new number gives new file names, such as source2.json in the second round, so no record of
    // an earlier round is loaded.
    ++installationRound_;
    source_ = device(QStringLiteral("source%1.json").arg(installationRound_));
    auto request =
        waitForTask(source_->stack.ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    accountId_ = waitForTask(source_->stack.service.bootstrapOwnerOrResume(request)).accountId();
    destination_ = device(QStringLiteral("destination%1.json").arg(installationRound_));
  }

  std::unique_ptr<TransferDevice> device(const QString &file) {
    return std::make_unique<TransferDevice>(dir_.filePath(file), server_.origin(), server_.trustedAuthorities());
  }

  // Starts neither controller. Each side gets only the port of its own role.
  void makeControllers(std::unique_ptr<AccountDeviceTransferSignaling> destinationChannel,
                       std::unique_ptr<AccountDeviceTransferSignaling> sourceChannel,
                       const PairCredential &destinationCredential, const PairCredential &sourceCredential) {
    destinationController_ = TrustedAccountDeviceTransferController::destination(
        destinationCredential, destination_->destinationPort,
        [this]() -> QCoro::Task<> {
          ++destinationRevocations_;
          co_return;
        },
        std::move(destinationChannel));
    sourceController_ = TrustedAccountDeviceTransferController::source(
        sourceCredential,
        [this]() -> QCoro::Task<> {
          ++sourceRevocations_;
          co_return;
        },
        std::move(sourceChannel), source_->sourcePort);
  }

  // Both sides over a new in-process relay, started.
  InterceptingTransferRelay &startIntercepted() {
    // The old controllers hold ends of the relay that is replaced next, so they have to go first.
    // The returned reference is valid until the next call.
    disposeControllers();
    relay_ = std::make_unique<InterceptingTransferRelay>();
    // Counting restarts with each relay, so a test that loops over cases can expect exactly one
    // revocation per case.
    destinationRevocations_ = 0;
    sourceRevocations_ = 0;
    const auto destination = transferCredential(PairingRole::camera);
    const auto source = transferCredential(PairingRole::viewer);
    makeControllers(relay_->end(destination.deviceId(), PairingRole::camera),
                    relay_->end(source.deviceId(), PairingRole::viewer), destination, source);
    waitForTask(destinationController_->start());
    waitForTask(sourceController_->start());
    return *relay_;
  }

  // Looks only at the current phase, so a phase passed between two polls is missed and the wait
  // runs to its limit. It suits phases that hold until the user answers, and final ones.
  bool reaches(TrustedAccountDeviceTransferController &controller, TransferPhase phase) {
    return processUntil([&] { return controller.state().phase == phase; }, std::chrono::seconds(60));
  }

  // Both sides reach complete through the user's approval and acceptance.
  void runToCompletion() {
    // A failed ASSERT leaves only this function, not the calling test.
    ASSERT_TRUE(reaches(*sourceController_, TransferPhase::awaitingSourceApproval));
    waitForTask(sourceController_->approve());
    // The destination may be past acceptance already, so the later phases end the wait too and
    // accept() is then left out.
    ASSERT_TRUE(processUntil([&] {
      const TransferPhase phase = destinationController_->state().phase;
      return phase == TransferPhase::awaitingDestinationAcceptance || phase == TransferPhase::waitingForCommit ||
             phase == TransferPhase::complete;
    }));
    if (destinationController_->state().phase == TransferPhase::awaitingDestinationAcceptance) {
      waitForTask(destinationController_->accept());
    }
    ASSERT_TRUE(reaches(*destinationController_, TransferPhase::complete));
    ASSERT_TRUE(reaches(*sourceController_, TransferPhase::complete));
  }

  void disposeControllers() {
    // The null checks allow repeated calls, and calls before any controller was made.
    if (destinationController_) waitForTask(destinationController_->dispose());
    if (sourceController_) waitForTask(sourceController_->dispose());
    destinationController_.reset();
    sourceController_.reset();
  }

  // Members are destroyed in reverse order, so the controllers go before the relay, the
  // installations and the service they work with.
  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  int installationRound_ = 0;
  QString accountId_;
  std::unique_ptr<TransferDevice> source_;
  std::unique_ptr<TransferDevice> destination_;
  std::unique_ptr<InterceptingTransferRelay> relay_;
  std::unique_ptr<TrustedAccountDeviceTransferController> destinationController_;
  std::unique_ptr<TrustedAccountDeviceTransferController> sourceController_;
  int destinationRevocations_ = 0;
  int sourceRevocations_ = 0;
};

}  // namespace qf::testing
