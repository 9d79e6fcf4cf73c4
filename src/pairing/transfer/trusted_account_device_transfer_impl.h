#pragma once
// The controller's shared state and its protocol steps; for the transfer controller's own sources.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "pairing/enrollment/paired_channel_link.h"
#include "pairing/transfer/trusted_account_device_transfer_controller.h"

#include <optional>

namespace qf {

struct TrustedAccountDeviceTransferController::Impl {
  explicit Impl(PairCredential pairCredential) : credential(std::move(pairCredential)) {}

  PairCredential credential;
  PairingRole role = PairingRole::camera;
  TrustedAccountDeviceTransferSourcePort *sourcePort = nullptr;
  TrustedAccountDeviceTransferDestinationPort *destinationPort = nullptr;
  RevokePairCredential revokePairCredential;
  std::unique_ptr<AccountDeviceTransferSignaling> signaling;
  QString deviceLabel;

  TrustedAccountDeviceTransferState state;
  PairedChannelLink channel;
  SerialOperationQueue operations;
  // Bumped whenever the transfer ends or loses its relay scope: a step that began before sees it.
  quint64 generation = 0;

  // From peer-ready.
  std::optional<QString> relaySessionId;
  std::optional<SignalingOrigin> peer;

  // Destination.
  std::optional<PreparedAccountDeviceTransferRequest> prepared;
  std::optional<AccountDeviceTransferTerminalScope> terminalScope;

  // Source: the verified request.
  std::optional<AccountDeviceTransferPairScope> keptScope;
  std::optional<AccountDeviceTransferRequestTranscript> keptRequest;
  QByteArray keptProof;

  std::optional<SharedOperation<>> approving;
  std::optional<SharedOperation<>> accepting;
  std::optional<SharedOperation<>> restarting;
  std::optional<SharedOperation<>> discarding;

  bool started = false;
  bool disposed = false;
  bool revoked = false;
  std::function<void()> notify;
};

using TransferImpl = std::shared_ptr<TrustedAccountDeviceTransferController::Impl>;

// The values a phase change keeps unless given.
struct TransferPhaseValues {
  std::optional<bool> isRecovery;
  std::optional<AccountDeviceTransferDestinationRecoveryState> destinationRecovery;
  std::optional<bool> didRestartAfterInvalidation;
  std::optional<QString> deviceLabel;
};

// Refused (false) once disposed or ended; otherwise a new state without failure, listeners notified.
bool setTransferPhase(TrustedAccountDeviceTransferController::Impl &impl, TrustedAccountDeviceTransferPhase phase,
                      TransferPhaseValues values = {});
// Not disposed, and still in the phase the step set, with no ending or scope loss in between.
bool isActiveTransferPhase(const TrustedAccountDeviceTransferController::Impl &impl,
                           TrustedAccountDeviceTransferPhase phase, quint64 generation);
// Ends in error with the code's fixed message, then revokes once and disconnects without waiting.
void failTransfer(const TransferImpl &impl, const QString &code);
// The code a failure ends the transfer with ("trusted_transfer_failed" for unknown ones).
QString transferFailureCode(std::exception_ptr failure);
void clearTransferScope(TrustedAccountDeviceTransferController::Impl &impl);
QCoro::Task<> revokeTransferPairOnce(TransferImpl impl);
QCoro::Task<> disconnectTransferQuietly(TransferImpl impl);
// Enters complete, revokes once and disconnects.
QCoro::Task<> finishTransfer(TransferImpl impl);

// The protocol steps (trusted_account_device_transfer_steps.cpp); each runs in the queue.
QCoro::Task<> handleTransferMessage(TransferImpl impl, std::shared_ptr<const SignalingMessage> message);
QCoro::Task<> approveSourceRequest(TransferImpl impl);
QCoro::Task<> activateAndAcknowledge(TransferImpl impl);
QCoro::Task<> restartDestination(TransferImpl impl);
QCoro::Task<> cancelTransferStep(TransferImpl impl);

}  // namespace qf
