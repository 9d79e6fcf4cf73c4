// The trusted transfer controller: construction, the channel's events, the operation queue, the
// user operations and their shared futures, failure and disposal.
#include "pairing/transfer/trusted_account_device_transfer_controller.h"

#include "network/controlplane/control_plane_api_exception.h"
#include "pairing/transfer/trusted_account_device_transfer_impl.h"

#include <stdexcept>

namespace qf {
namespace {

using Phase = TrustedAccountDeviceTransferPhase;

// Used by requireTransferCredential for a wrong purpose, a wrong role and an expired credential
// alike, so the message does not tell which test failed.
const char *const kCurrentCredentialRequired = "A current trusted-device transfer credential is required.";

// Both factories call this before they move the credential into an Impl, so a refused credential
// leaves no controller behind.
void requireTransferCredential(const PairCredential &credential, PairingRole role) {
  if (credential.purpose() != PairingPurpose::accountDeviceTransfer || credential.role() != role ||
      credential.isExpired()) {
    throw TrustedAccountDeviceTransferStateError(kCurrentCredentialRequired);
  }
}

// The callable is taken by value so that it stays in this coroutine's frame while its task runs: a
// coroutine lambda reads its captures through the lambda object, which must therefore outlive
// every suspension.
QCoro::Task<> ignoringFailure(std::function<QCoro::Task<>()> work) {
  auto running = work();
  try {
    co_await std::move(running);
  } catch (...) {
  }
}

// Nobody awaits this work; it runs to its end on its own.
void runTransferDetached(std::function<QCoro::Task<>()> work) {
  // The failure is swallowed inside the shared operation because no caller holds its result; work
  // that must report a failure has to do so through the state.
  SharedOperation<>::start([work = std::move(work)]() { return ignoringFailure(work); });
}

// Thrown from a plain function: GCC 12 miscompiles a throw of a temporary with members inside a
// coroutine body.
[[noreturn]] void throwStateError(const char *message) { throw TrustedAccountDeviceTransferStateError(message); }

// Turns a broken precondition into a failed task, so the caller meets the error at co_await and
// not at the call. The co_return is never reached, but it is what makes this function a coroutine.
QCoro::Task<> refused(const char *message) {
  throwStateError(message);
  co_return;
}

// Runs one step when its turn comes, unless the controller is disposed or the transfer has ended;
// a failure ends the transfer and, for a user operation, also reaches its caller.
QCoro::Task<> runQueuedTransferStep(TransferImpl impl, std::function<QCoro::Task<>(TransferImpl)> step, bool rethrow) {
  // Tested when the turn comes, not when the step is queued. An approve() waiting behind a message
  // that ends the transfer therefore completes without an error and without running its step.
  if (impl->disposed || isTerminalTransferPhase(impl->state.phase)) co_return;
  std::exception_ptr failure;
  try {
    co_await step(impl);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Does nothing if the transfer ended or was disposed while the step was suspended, so the first
  // ending keeps its code. The rethrow below still happens then, and a user operation's caller
  // gets the exception.
  failTransfer(impl, transferFailureCode(failure));
  if (rethrow) std::rethrow_exception(failure);
}

// The queued closure holds its own reference to the Impl, so a waiting step keeps the shared state
// alive even after the controller object is gone.
QCoro::Task<> queueTransferStep(TransferImpl impl, std::function<QCoro::Task<>(TransferImpl)> step, bool rethrow) {
  return impl->operations.run([impl, step, rethrow] { return runQueuedTransferStep(impl, step, rethrow); });
}

// One running operation per kind; a second call joins it, and the slot clears when it settles.
QCoro::Task<> sharedTransferOperation(const TransferImpl &impl, std::optional<SharedOperation<>> &slot,
                                      std::function<QCoro::Task<>()> work) {
  if (slot) return slot->result();
  // Weak, because the slot lives inside the Impl: a strong reference in the completion callback
  // would make the Impl own itself through its own operation. The raw slot pointer may be used
  // only while the lock succeeds.
  const std::weak_ptr<TrustedAccountDeviceTransferController::Impl> weak = impl;
  auto *target = &slot;
  // The slot holds a copy: an operation that settles at once may clear it inside run().
  SharedOperation<> operation;
  // The slot must be filled before run(). Filled afterwards, an operation that settles at once
  // would clear an empty slot and then be stored as finished, and later calls would join that old
  // result.
  slot = operation;
  operation.run(std::move(work), [weak, target](bool) {
    if (auto alive = weak.lock()) target->reset();
  });
  return operation.result();
}

// Runs directly from the channel's event, outside the queue, so it can end the transfer while a
// step is suspended. The first test also makes a disconnect reported after an ending harmless.
void onTransferConnectionState(const TransferImpl &impl, const SignalingConnectionState &connection) {
  if (impl->disposed || isTerminalTransferPhase(impl->state.phase)) return;
  switch (connection.phase) {
    case SignalingConnectionPhase::connected:
      if (impl->state.phase == Phase::connecting) {
        // The completion callback in startTransfer makes the same move; whichever comes first
        // wins, and the other finds the phase already changed.
        setTransferPhase(*impl, Phase::waitingForPeer);
      } else if (impl->state.phase != Phase::waitingForPeer || impl->relaySessionId) {
        // A repeated connected report is tolerated only in waitingForPeer before a relay session
        // is known. With relaySessionId set, or in a later active phase, the report no longer fits
        // the session in use and ends the transfer.
        failTransfer(impl, QStringLiteral("invalid_transfer_connection_state"));
      }
      return;
    case SignalingConnectionPhase::disconnected:
    case SignalingConnectionPhase::reconnecting:
      clearTransferScope(*impl);
      failTransfer(impl, QStringLiteral("transfer_transport_interrupted"));
      return;
    case SignalingConnectionPhase::connecting:
    case SignalingConnectionPhase::disposed: return;
  }
}

// A retryable error gets the same code as a lost connection, since a transfer is not resumed over
// a broken channel; other errors keep their own code. failTransfer itself ignores errors after an
// ending.
void onTransferTransportError(const TransferImpl &impl, const SignalingTransportException &error) {
  if (impl->disposed) return;
  failTransfer(impl, error.retryable() ? QStringLiteral("transfer_transport_interrupted")
                                       : QString::fromStdString(error.code()));
}

// Only queues the message, so it waits behind a running step. The step is started with rethrow
// off: nobody awaits it, and a failure shows only as the error state.
void onTransferMessage(const TransferImpl &impl, const std::shared_ptr<const SignalingMessage> &message) {
  if (impl->disposed) return;
  runTransferDetached([impl, message] {
    return queueTransferStep(
        impl, [message](TransferImpl i) { return handleTransferMessage(std::move(i), message); }, false);
  });
}

QCoro::Task<> startTransfer(TransferImpl impl) {
  // Set before the first suspension, so a second start() is refused even while the channel is
  // still opening.
  impl->started = true;
  // Subscribing comes before the channel is opened, so events raised during the opening reach the
  // handlers.
  impl->channel.subscribe(impl->signaling.get(), impl,
                          PairedChannelLink::Handlers<TrustedAccountDeviceTransferController::Impl>{
                              onTransferConnectionState, onTransferMessage, onTransferTransportError});
  setTransferPhase(*impl, Phase::connecting);
  // Lets the opening recognise that its transfer is over: an ending or scope loss meanwhile bumps
  // the counter, for example from 0 to 1, and the captured 0 no longer matches.
  const quint64 generation = impl->generation;
  auto opening = PairedChannelLink::open(
      impl->signaling.get(), [impl, generation] { return !impl->disposed && generation == impl->generation; },
      [impl] { failTransfer(impl, QStringLiteral("transfer_connection_failed")); },
      [impl] {
        // The connected event may already have moved the phase on; without this test a late
        // completion could pull a further advanced transfer back to waitingForPeer.
        if (impl->state.phase == Phase::connecting) setTransferPhase(*impl, Phase::waitingForPeer);
      });
  co_await std::move(opening);
}

// Starts from a transfer that has already ended, which both the queue wrapper and setTransferPhase
// refuse. It therefore calls the port directly and replaces the state by hand.
QCoro::Task<> discardUnreadableAttemptStep(TransferImpl impl) {
  auto discarding = impl->sourcePort->discardUnreadableAttempt();
  co_await std::move(discarding);
  // After disposal the state stays as it was, although the port has already finished discarding.
  if (impl->disposed) co_return;
  // A fresh state drops the old failure code and message; only the role and label are carried
  // over.
  TrustedAccountDeviceTransferState next;
  next.phase = Phase::cancelled;
  next.role = impl->state.role;
  next.isRecovery = true;
  next.deviceLabel = impl->state.deviceLabel;
  impl->state = std::move(next);
  if (impl->notify) impl->notify();
}

QCoro::Task<> disposeTransfer(TransferImpl impl) {
  // First, so that closing the channel below cannot feed events into a controller being taken
  // down.
  impl->channel.unsubscribe();
  if (!isTerminalTransferPhase(impl->state.phase)) {
    // Started without waiting, so a slow revocation does not hold up disposal. An ended transfer
    // is skipped because its ending handles the revocation.
    runTransferDetached([impl] { return revokeTransferPairOnce(impl); });
  }
  auto disposing = PairedChannelLink::dispose(impl->signaling.get());
  co_await std::move(disposing);
  // A step still waiting on a port stops after that wait; only then may the ports go away.
  auto draining = impl->operations.drainUntilIdle();
  co_await std::move(draining);
  // Discarding bypasses the queue, so draining does not cover it and it needs its own wait. The
  // copy is needed because the slot is reset when the operation settles; its failure belongs to
  // the caller who asked for it.
  if (auto discarding = impl->discarding) {
    auto settled = ignoringFailure([discarding] { return discarding->result(); });
    co_await std::move(settled);
  }
}

}  // namespace

// Optional values separate "not given" from false: isRecovery given as false clears an earlier
// true, while leaving it out keeps the true. The result tells the caller whether its change took
// effect.
bool setTransferPhase(TrustedAccountDeviceTransferController::Impl &impl, TrustedAccountDeviceTransferPhase phase,
                      TransferPhaseValues values) {
  if (impl.disposed || isTerminalTransferPhase(impl.state.phase)) return false;
  TrustedAccountDeviceTransferState next;
  next.phase = phase;
  next.role = impl.credential.role();
  next.isRecovery = values.isRecovery.value_or(impl.state.isRecovery);
  next.destinationRecovery = values.destinationRecovery.value_or(impl.state.destinationRecovery);
  next.didRestartAfterInvalidation =
      values.didRestartAfterInvalidation.value_or(impl.state.didRestartAfterInvalidation);
  next.deviceLabel = values.deviceLabel ? values.deviceLabel : impl.state.deviceLabel;
  impl.state = std::move(next);
  // Bumped before listeners are told, so whatever they trigger already sees older steps as
  // outdated.
  if (isTerminalTransferPhase(phase)) ++impl.generation;
  if (impl.notify) impl.notify();
  return true;
}

bool isActiveTransferPhase(const TrustedAccountDeviceTransferController::Impl &impl,
                           TrustedAccountDeviceTransferPhase phase, quint64 generation) {
  return !impl.disposed && impl.state.phase == phase && impl.generation == generation;
}

// Forgets everything tied to one relay session, for both roles. A new field that belongs to a
// session must be reset here too, or it would survive the loss of that session.
void clearTransferScope(TrustedAccountDeviceTransferController::Impl &impl) {
  ++impl.generation;
  impl.relaySessionId.reset();
  impl.peer.reset();
  impl.prepared.reset();
  impl.keptScope.reset();
  impl.keptRequest.reset();
  impl.keptProof.clear();
  impl.terminalScope.reset();
}

void failTransfer(const TransferImpl &impl, const QString &code) {
  if (impl->disposed || isTerminalTransferPhase(impl->state.phase)) return;
  clearTransferScope(*impl);
  // Copied from the current state, unlike in setTransferPhase, so the role, label and recovery
  // flags remain visible beside the failure.
  TrustedAccountDeviceTransferState next = impl->state;
  next.phase = Phase::error;
  next.failureCode = code;
  next.errorMessage = trustedTransferMessageFor(code);
  impl->state = std::move(next);
  if (impl->notify) impl->notify();
  // Neither task is awaited, because this plain function is also called from event handlers. Each
  // closure holds the Impl until its work is done.
  runTransferDetached([impl] { return revokeTransferPairOnce(impl); });
  runTransferDetached([impl] { return disconnectTransferQuietly(impl); });
}

// Rethrows to recover the type. An exception outside the listed types and their subclasses loses
// its own code. A SignalingTransportException thrown by a step keeps its code even when retryable,
// unlike one reported by the channel.
QString transferFailureCode(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const AccountTrustCodeException &error) {
    return QString::fromStdString(error.code());
  } catch (const SignalingProtocolException &error) {
    return QString::fromStdString(error.code());
  } catch (const SignalingTransportException &error) {
    return QString::fromStdString(error.code());
  } catch (const ControlPlaneApiException &error) {
    return QString::fromStdString(error.code());
  } catch (const ControlPlaneProtocolException &error) {
    return QString::fromStdString(error.code());
  } catch (...) {
    return QStringLiteral("trusted_transfer_failed");
  }
}

QCoro::Task<> revokeTransferPairOnce(TransferImpl impl) {
  if (impl->revoked) co_return;
  // Set before the wait, so a second ending returns at once instead of revoking again. It stays
  // set after a failure, so there is no second attempt.
  impl->revoked = true;
  try {
    auto revoking = impl->revokePairCredential();
    co_await std::move(revoking);
  } catch (...) {
  }
}

QCoro::Task<> disconnectTransferQuietly(TransferImpl impl) {
  try {
    auto disconnecting = impl->signaling->disconnect();
    co_await std::move(disconnecting);
  } catch (...) {
  }
}

QCoro::Task<> finishTransfer(TransferImpl impl) {
  // Entering complete first makes the transfer terminal, so the disconnect below is not taken for
  // an interruption. If another ending came first, that one does the revoking and disconnecting.
  if (!setTransferPhase(*impl, Phase::complete)) co_return;
  auto revoking = revokeTransferPairOnce(impl);
  co_await std::move(revoking);
  auto disconnecting = disconnectTransferQuietly(impl);
  co_await std::move(disconnecting);
}

TrustedAccountDeviceTransferController::TrustedAccountDeviceTransferController(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)) {
  // Captures the bare controller, while pending steps can keep the Impl alive longer; the
  // destructor and dispose() must therefore clear it.
  impl_->notify = [this] { emit stateChanged(); };
}

// Only cuts the ties to events and listeners. It neither revokes the credential nor waits for
// steps, so an owner that needs either must await dispose() first.
TrustedAccountDeviceTransferController::~TrustedAccountDeviceTransferController() {
  impl_->notify = {};
  impl_->disposed = true;
  impl_->channel.unsubscribe();
}

std::unique_ptr<TrustedAccountDeviceTransferController> TrustedAccountDeviceTransferController::source(
    PairCredential credential, RevokePairCredential revokePairCredential,
    std::unique_ptr<AccountDeviceTransferSignaling> signaling, TrustedAccountDeviceTransferSourcePort &port) {
  requireTransferCredential(credential, PairingRole::viewer);
  auto impl = std::make_shared<Impl>(std::move(credential));
  impl->role = PairingRole::viewer;
  impl->sourcePort = &port;
  impl->revokePairCredential = std::move(revokePairCredential);
  impl->signaling = std::move(signaling);
  impl->state.role = PairingRole::viewer;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<TrustedAccountDeviceTransferController>(
      new TrustedAccountDeviceTransferController(std::move(impl)));
}

std::unique_ptr<TrustedAccountDeviceTransferController> TrustedAccountDeviceTransferController::destination(
    PairCredential credential, TrustedAccountDeviceTransferDestinationPort &port,
    RevokePairCredential revokePairCredential, std::unique_ptr<AccountDeviceTransferSignaling> signaling,
    QString deviceLabel) {
  // Tested before the credential, so a label such as " Phone " is reported even when the
  // credential has expired too.
  if (deviceLabel != deviceLabel.trimmed()) throw std::invalid_argument("deviceLabel must be trimmed");
  requireTransferCredential(credential, PairingRole::camera);
  auto impl = std::make_shared<Impl>(std::move(credential));
  impl->role = PairingRole::camera;
  impl->destinationPort = &port;
  impl->revokePairCredential = std::move(revokePairCredential);
  impl->signaling = std::move(signaling);
  // Copied here and moved only into the state below; the reverse order would leave this field with
  // a moved-from label.
  impl->deviceLabel = deviceLabel;
  impl->state.role = PairingRole::camera;
  impl->state.deviceLabel = std::move(deviceLabel);
  return std::unique_ptr<TrustedAccountDeviceTransferController>(
      new TrustedAccountDeviceTransferController(std::move(impl)));
}

// Refers to the live state, which later changes overwrite; a caller that needs a snapshot must
// copy it.
const TrustedAccountDeviceTransferState &TrustedAccountDeviceTransferController::state() const { return impl_->state; }

QCoro::Task<> TrustedAccountDeviceTransferController::start() {
  if (impl_->started || impl_->disposed) return refused("The trusted-device transfer has already started.");
  return startTransfer(impl_);
}

// A running approval is tested first, so a second call joins it even if the phase has moved on.
// The closure holds the Impl, not the controller.
QCoro::Task<> TrustedAccountDeviceTransferController::approve() {
  if (!impl_->approving &&
      (impl_->disposed || impl_->role != PairingRole::viewer || impl_->state.phase != Phase::awaitingSourceApproval)) {
    return refused("The trusted-device transfer is not awaiting approval.");
  }
  return sharedTransferOperation(impl_, impl_->approving,
                                 [impl = impl_] { return queueTransferStep(impl, approveSourceRequest, true); });
}

// Role and phase are judged at the call; when the turn comes, the queue wrapper tests only for
// disposal or an ended transfer.
QCoro::Task<> TrustedAccountDeviceTransferController::accept() {
  if (!impl_->accepting && (impl_->disposed || impl_->role != PairingRole::camera ||
                            impl_->state.phase != Phase::awaitingDestinationAcceptance)) {
    return refused("The trusted-device transfer is not awaiting acceptance.");
  }
  return sharedTransferOperation(impl_, impl_->accepting,
                                 [impl = impl_] { return queueTransferStep(impl, activateAndAcknowledge, true); });
}

// The phase alone is not enough: the recovery state must also be restartAvailable.
QCoro::Task<> TrustedAccountDeviceTransferController::restart() {
  if (!impl_->restarting &&
      (impl_->disposed || impl_->role != PairingRole::camera ||
       impl_->state.phase != Phase::awaitingDestinationRestart ||
       impl_->state.destinationRecovery != AccountDeviceTransferDestinationRecoveryState::restartAvailable)) {
    return refused("The trusted-device transfer cannot be restarted safely.");
  }
  return sharedTransferOperation(impl_, impl_->restarting,
                                 [impl = impl_] { return queueTransferStep(impl, restartDestination, true); });
}

// Calls are not joined; each queues its own step. A failing step puts the transfer in error but
// does not throw to the caller.
QCoro::Task<> TrustedAccountDeviceTransferController::cancel() {
  return queueTransferStep(impl_, cancelTransferStep, false);
}

// A failure here reaches the callers through the shared result and leaves the error state
// unchanged, so the discard can be tried again.
QCoro::Task<> TrustedAccountDeviceTransferController::discardUnreadableSourceAttempt() {
  if (!impl_->discarding && (impl_->disposed || !impl_->state.canDiscardUnreadableSourceAttempt())) {
    return refused("No unreadable source transfer attempt is repairable.");
  }
  return sharedTransferOperation(impl_, impl_->discarding,
                                 [impl = impl_] { return discardUnreadableAttemptStep(impl); });
}

QCoro::Task<> TrustedAccountDeviceTransferController::dispose() {
  // A repeated call completes at once, even while the first is still draining; only the first
  // call's task tells when the ports may go.
  if (impl_->disposed) return []() -> QCoro::Task<> { co_return; }();
  impl_->disposed = true;
  ++impl_->generation;
  impl_->notify = {};
  return disposeTransfer(impl_);
}

std::unique_ptr<TrustedAccountDeviceTransferController> buildTrustedAccountDeviceTransferController(
    const PairCredential &credential, const TrustedAccountDeviceTransferWiring &wiring) {
  // Expiry is tested first, so an expired credential with the wrong purpose is reported as
  // expired. The signalling client is created only after both tests pass.
  if (credential.isExpired()) throw TrustedAccountDeviceTransferStateError("The paired-device credential has expired.");
  if (credential.purpose() != PairingPurpose::accountDeviceTransfer) {
    throw TrustedAccountDeviceTransferStateError("A trusted-device transfer credential is required.");
  }
  auto signaling = std::make_unique<NativeAccountDeviceTransferSignaling>(wiring.signalingClient(credential));
  if (credential.role() == PairingRole::viewer) {
    return TrustedAccountDeviceTransferController::source(credential, wiring.revokePairCredential, std::move(signaling),
                                                          wiring.sourcePort);
  }
  return TrustedAccountDeviceTransferController::destination(credential, wiring.destinationPort,
                                                             wiring.revokePairCredential, std::move(signaling));
}

}  // namespace qf
