// One side of a trusted transfer in a process of its own, for the crash tests: it runs the real
// controller over the given keychain file and pair credential against the local service and its
// relay, approves or accepts as the user would, and prints "step:<name>" after each durable step of
// its records. Given a step name, it stops there and waits to be killed.
//   transfer_crash_helper <source|destination> <keychain> <origin> <ca.pem> <credential.json> <stop-step|none>
#include "transfer_controller_fixture.h"

#include <QCoreApplication>
#include <QSslCertificate>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace qf {
namespace {

// Set once in run() before the controller starts. It is compared with the full step name, so
// "none" stops nowhere.
QString stopAt;

// The flush matters because output to a pipe is buffered: without it the line could stay in this
// process, the parent would wait in vain, and a kill would lose it.
void mark(const QString &step) {
  std::printf("step:%s\n", qPrintable(step));
  std::fflush(stdout);
  if (step == stopAt) {
    // pause() returns after a handled signal, hence the loop. It blocks the thread that runs the
    // event loop, so the controller does nothing more and the records stay as this step left them.
    for (;;) ::pause();
  }
}

// Forwards to the real port and marks a step once the inner task has succeeded but before the
// controller gets the result. If the inner task throws, no step is printed.
class MarkingSourcePort final : public TrustedAccountDeviceTransferSourcePort {
 public:
  explicit MarkingSourcePort(TrustedAccountDeviceTransferSourcePort &inner) : inner_(inner) {}
  QCoro::Task<AuthorizedAccountDeviceTransferReceipt> authorize(
      QByteArray proof, AccountDeviceTransferPairScope scope, AccountDeviceTransferRequestTranscript request) override {
    auto authorizing = inner_.authorize(std::move(proof), std::move(scope), std::move(request));
    auto receipt = co_await std::move(authorizing);
    // Stopping here leaves the authorization made while the controller never gets the receipt to
    // send on.
    mark(QStringLiteral("source.authorized"));
    co_return receipt;
  }
  QCoro::Task<AccountDeviceTransferTerminalScope> acknowledge(AccountDeviceTransferTerminalScope scope) override {
    auto recording = inner_.acknowledge(std::move(scope));
    auto stored = co_await std::move(recording);
    mark(QStringLiteral("source.acknowledged"));
    co_return stored;
  }
  QCoro::Task<> complete(AccountDeviceTransferTerminalScope scope) override {
    auto completing = inner_.complete(std::move(scope));
    co_await std::move(completing);
    mark(QStringLiteral("source.completed"));
  }
  // Passed on without a mark, so cancelling never prints a step.
  QCoro::Task<> cancel() override { return inner_.cancel(); }
  QCoro::Task<> discardUnreadableAttempt() override { return inner_.discardUnreadableAttempt(); }

 private:
  TrustedAccountDeviceTransferSourcePort &inner_;
};

// Same scheme as the source wrapper. The inner port is held by reference and has to outlive this
// object.
class MarkingDestinationPort final : public TrustedAccountDeviceTransferDestinationPort {
 public:
  explicit MarkingDestinationPort(TrustedAccountDeviceTransferDestinationPort &inner) : inner_(inner) {}
  QCoro::Task<AccountDeviceTransferDestinationRecoveryState> recoveryState() override { return inner_.recoveryState(); }
  QCoro::Task<PreparedAccountDeviceTransferRequest> prepareRequest(AccountDeviceTransferPairScope scope,
                                                                   QString label) override {
    auto preparing = inner_.prepareRequest(std::move(scope), std::move(label));
    auto prepared = co_await std::move(preparing);
    mark(QStringLiteral("destination.prepared"));
    co_return prepared;
  }
  QCoro::Task<PreparedAccountDeviceTransferRequest> restartAfterTerminalEvidence(AccountDeviceTransferPairScope scope,
                                                                                 QString label) override {
    // Unlike prepareRequest this marks nothing, so a restarted request does not show up as
    // "destination.prepared".
    return inner_.restartAfterTerminalEvidence(std::move(scope), std::move(label));
  }
  QCoro::Task<bool> stageOwnerReceipt(AccountDeviceTransferPairScope scope,
                                      AuthorizedAccountDeviceTransferReceipt receipt) override {
    auto staging = inner_.stageOwnerReceipt(std::move(scope), std::move(receipt));
    const bool activated = co_await std::move(staging);
    // Marked whether the inner port returned true or false; the value goes to the controller
    // unchanged.
    mark(QStringLiteral("destination.staged"));
    co_return activated;
  }
  QCoro::Task<ActivatedAccountDeviceTransfer> activate() override {
    auto activating = inner_.activate();
    auto activated = co_await std::move(activating);
    mark(QStringLiteral("destination.activated"));
    co_return activated;
  }
  QCoro::Task<> complete(AccountDeviceTransferTerminalScope scope) override {
    auto completing = inner_.complete(std::move(scope));
    co_await std::move(completing);
    mark(QStringLiteral("destination.completed"));
  }
  QCoro::Task<> cancel() override { return inner_.cancel(); }

 private:
  TrustedAccountDeviceTransferDestinationPort &inner_;
};

// Answers the phase found at the time of the call and ends at once in any other phase, including
// the one that asks for a restart. Errors are swallowed so that awaiting the stored task in run()
// cannot throw them again.
QCoro::Task<> runUserChoice(TrustedAccountDeviceTransferController *controller) {
  try {
    if (controller->state().phase == TrustedAccountDeviceTransferPhase::awaitingSourceApproval) {
      co_await controller->approve();
    } else if (controller->state().phase == TrustedAccountDeviceTransferPhase::awaitingDestinationAcceptance) {
      co_await controller->accept();
    }
  } catch (...) {
    // The failure is in the controller's state as well.
  }
}

int run(const QStringList &args) {
  // Seven counts the program name and its six arguments. The exit codes tell the failures apart: 2
  // for the argument count, 3 for certificates or a credential that could not be read, 4 for a
  // role that does not fit.
  if (args.size() != 7) return 2;
  const bool source = args[1] == QLatin1String("source");
  stopAt = args[6];
  const auto authorities = QSslCertificate::fromPath(args[4]);
  const auto credential = testing::readCredentialFile(args[5]);
  if (authorities.isEmpty() || !credential) return 3;
  // Has to be declared before the wrappers and the wiring, which refer to its ports.
  testing::TransferDevice device(args[2], args[3], authorities);
  MarkingSourcePort sourcePort(device.sourcePort);
  MarkingDestinationPort destinationPort(device.destinationPort);
  const QUrl base(args[3]);
  // Both ports go in because the credential's role decides which side is built. The revocation
  // callback does nothing, so this process leaves the pair credential unrevoked.
  const TrustedAccountDeviceTransferWiring wiring{
      [base, authorities](const PairCredential &c) { return testing::relayClient(c, base, authorities); },
      []() -> QCoro::Task<> { co_return; }, sourcePort, destinationPort};
  auto controller = buildTrustedAccountDeviceTransferController(*credential, wiring);
  // The viewer is the source. Started as "source" with a camera credential, the helper returns 4
  // before the controller has done anything.
  if ((controller->state().role == PairingRole::viewer) != source) return 4;
  // Keeps each answer's task so that all of them can be awaited before the controller is disposed.
  std::vector<QCoro::Task<>> choices;
  // Connected before start() so that phases reached during the start are printed and answered too.
  QObject::connect(controller.get(), &TrustedAccountDeviceTransferController::stateChanged, [&] {
    const auto &state = controller->state();
    std::printf("phase:%s\n", transferPhaseName(state.phase).c_str());
    std::fflush(stdout);
    if (isTerminalTransferPhase(state.phase)) {
      std::printf("end:%s:%s\n", transferPhaseName(state.phase).c_str(),
                  qPrintable(state.failureCode.value_or(QStringLiteral("none"))));
      std::fflush(stdout);
      QCoreApplication::exit(0);
    } else {
      // The answer runs before push_back is entered, so if it changes the state at once and this
      // handler is entered again, the vector is not in the middle of a change.
      choices.push_back(runUserChoice(controller.get()));
    }
  });
  waitForTask(controller->start());
  const int code = QCoreApplication::exec();
  // The answers use the controller through a plain pointer, so they must finish before it is
  // disposed and destroyed.
  for (auto &choice : choices) waitForTask(std::move(choice));
  waitForTask(controller->dispose());
  return code;
}

}  // namespace
}  // namespace qf

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  return qf::run(app.arguments());
}
