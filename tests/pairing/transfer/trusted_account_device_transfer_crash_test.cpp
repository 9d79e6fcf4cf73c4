// Crash consistency of a trusted transfer: one side runs in a child process over its own keychain
// file and is killed (SIGKILL) right after each durable step of its records, while the other side
// runs here over the real relay. Both installations are then rebuilt over the same files, as after
// a restart, and the transfer resumes over a fresh pairing. Whatever the step, the owner keeps the
// account, the new device ends up holding it with its own key, no transfer record is left claiming
// an unfinished transfer, and the account lists no stray device.
#include "pairing/transfer/trusted_account_device_transfer_controller.h"

#include "support/control_plane_outcome.h"
#include "transfer_controller_fixture.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using Phase = TrustedAccountDeviceTransferPhase;
using testing::TransferDevice;

class TrustedTransferCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    QFile pem(dir_.filePath("ca.pem"));
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    for (const auto &certificate : server_.trustedAuthorities()) pem.write(certificate.toPem());
  }

  std::unique_ptr<TransferDevice> device(const QString &file) {
    return std::make_unique<TransferDevice>(dir_.filePath(file), server_.origin(), server_.trustedAuthorities());
  }

  std::unique_ptr<TrustedAccountDeviceTransferController> controllerFor(const PairCredential &credential,
                                                                        TransferDevice &installation) {
    const TrustedAccountDeviceTransferWiring wiring{
        [this](const PairCredential &c) {
          return testing::relayClient(c, server_.baseUri(), server_.trustedAuthorities());
        },
        []() -> QCoro::Task<> { co_return; }, installation.sourcePort, installation.destinationPort};
    return buildTrustedAccountDeviceTransferController(credential, wiring);
  }

  // Answers as the user would; a refused answer shows in the controller's state.
  static void answerAsUser(TrustedAccountDeviceTransferController &controller) {
    const Phase phase = controller.state().phase;
    try {
      if (phase == Phase::awaitingSourceApproval) waitForTask(controller.approve());
      if (phase == Phase::awaitingDestinationAcceptance) waitForTask(controller.accept());
      if (phase == Phase::awaitingDestinationRestart) waitForTask(controller.restart());
    } catch (const std::exception &) {
    }
  }

  // Another round over a fresh pairing between the two installations rebuilt from their files.
  void resumeRound(const QString &sourceFile, const QString &destinationFile) {
    auto source = device(sourceFile);
    auto destination = device(destinationFile);
    const auto pairing = testing::pairForTransfer(*destination, *source, server_);
    ASSERT_TRUE(pairing);
    auto destinationController = controllerFor(pairing->destination, *destination);
    auto sourceController = controllerFor(pairing->source, *source);
    waitForTask(destinationController->start());
    waitForTask(sourceController->start());
    testing::processUntil(
        [&] {
          for (auto *controller : {destinationController.get(), sourceController.get()}) {
            const Phase phase = controller->state().phase;
            if (phase == Phase::awaitingSourceApproval) waitForTask(controller->approve());
            if (phase == Phase::awaitingDestinationAcceptance) waitForTask(controller->accept());
            if (phase == Phase::awaitingDestinationRestart) waitForTask(controller->restart());
          }
          return isTerminalTransferPhase(destinationController->state().phase) &&
                 isTerminalTransferPhase(sourceController->state().phase);
        },
        std::chrono::seconds(60));
    rounds_.push_back(transferPhaseName(sourceController->state().phase) + "/" +
                      transferPhaseName(destinationController->state().phase) + ":" +
                      destinationController->state().failureCode.value_or("-").toStdString() + "," +
                      sourceController->state().failureCode.value_or("-").toStdString());
    waitForTask(destinationController->dispose());
    waitForTask(sourceController->dispose());
  }

  testing::ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::vector<std::string> rounds_;
};

TEST_F(TrustedTransferCrashTest, AKillAtEachDurableStepOfEitherSideResumesWithoutLosingTheAccount) {
  const struct {
    const char *step;
    bool childIsSource;
  } cases[] = {
      {"destination.prepared", false},  {"destination.staged", false}, {"destination.activated", false},
      {"destination.completed", false}, {"source.authorized", true},   {"source.acknowledged", true},
      {"source.completed", true},
  };
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    rounds_.clear();
    ++round;
    const QString sourceFile = QStringLiteral("source%1.json").arg(round);
    const QString destinationFile = QStringLiteral("destination%1.json").arg(round);
    QString accountId;
    {
      auto source = device(sourceFile);
      auto request =
          waitForTask(source->stack.ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
      accountId = waitForTask(source->stack.service.bootstrapOwnerOrResume(request)).accountId();
      auto destination = device(destinationFile);
      const auto pairing = testing::pairForTransfer(*destination, *source, server_);
      ASSERT_TRUE(pairing);
      const PairCredential &childCredential = c.childIsSource ? pairing->source : pairing->destination;
      testing::writeCredentialFile(dir_.filePath("credential.json"), childCredential);

      QProcess child;
      child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      child.start(
          QStringLiteral(QF_TRANSFER_CRASH_HELPER),
          {c.childIsSource ? "source" : "destination", dir_.filePath(c.childIsSource ? sourceFile : destinationFile),
           server_.origin(), dir_.filePath("ca.pem"), dir_.filePath("credential.json"), c.step});
      ASSERT_TRUE(child.waitForStarted(30'000));
      // The other side runs here, over its own rebuilt objects.
      auto here = controllerFor(c.childIsSource ? pairing->destination : pairing->source,
                                c.childIsSource ? *destination : *source);
      waitForTask(here->start());
      QByteArray output;
      const QByteArray marker = QByteArray("step:") + c.step + "\n";
      const bool reached = testing::processUntil(
          [&] {
            output += child.readAllStandardOutput();
            answerAsUser(*here);
            return output.contains(marker) || child.state() == QProcess::NotRunning;
          },
          std::chrono::seconds(60));
      ASSERT_TRUE(reached && output.contains(marker)) << output.toStdString();
      child.kill();
      ASSERT_TRUE(child.waitForFinished(30'000));
      EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
      // Let the side here settle (it may still complete from what was already sent), then end it.
      testing::processUntil([&] { return isTerminalTransferPhase(here->state().phase); }, std::chrono::seconds(2));
      waitForTask(here->dispose());
    }

    // Restarted installations resume over a fresh pairing until the new device holds the account.
    // An activation the owner's device never saw acknowledged cannot be approved again: the new
    // device then ends its record alone on the server's evidence.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto destination = device(destinationFile);
      const bool holds = waitForTask(destination->stack.enrollments.load()).has_value();
      const bool pending = waitForTask(destination->authorizations.load()).has_value();
      if (holds && !pending) break;
      if (waitForTask(destination->service.loadDestinationRecoveryState()) ==
          AccountDeviceTransferDestinationRecoveryState::activatedRecovery) {
        rounds_.push_back("finish-alone:" +
                          testing::controlPlaneOutcome(destination->service.finishActivatedDestinationWithoutSource()));
        continue;
      }
      destination.reset();
      resumeRound(sourceFile, destinationFile);
    }
    std::string history;
    for (const auto &r : rounds_) history += r + " ";
    SCOPED_TRACE(history);
    RecordProperty(std::string("resumed_after_") + c.step, history.empty() ? "nothing to resume" : history);

    auto source = device(sourceFile);
    auto destination = device(destinationFile);
    EXPECT_EQ(testing::controlPlaneOutcome(source->stack.service.authenticateEnrollment()), "ok");
    EXPECT_EQ(testing::controlPlaneOutcome(destination->stack.service.authenticateEnrollment()), "ok");
    const auto enrollment = waitForTask(destination->stack.enrollments.load());
    ASSERT_TRUE(enrollment);
    EXPECT_EQ(enrollment->accountId(), accountId);
    EXPECT_FALSE(waitForTask(destination->authorizations.load()).has_value());
    // What the owner's device kept of the transfer names the key the new device now holds.
    const auto attempt = waitForTask(source->attempts.load());
    if (attempt && attempt->activation()) {
      EXPECT_EQ(attempt->activation()->destinationDeviceKeyId(), enrollment->deviceKeyId());
    }
    const auto inventory = waitForTask(destination->service.loadDeviceInventory());
    EXPECT_EQ(std::count_if(inventory.begin(), inventory.end(), [](const auto &d) { return !d.isRevoked(); }), 2);
  }
}

}  // namespace
}  // namespace qf
