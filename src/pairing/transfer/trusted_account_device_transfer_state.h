#pragma once
// The observable state of one trusted account device transfer: its phase, the side it runs on, what
// the service reported about an earlier interrupted transfer, and, only in the error phase, the
// failure code with its fixed user message (never a text from outside). Printed forms hide the
// device label. Immutable value; any thread.
#include "domain/pairing/pairing_types.h"
#include "network/transfer/account_device_transfer_errors.h"
#include "network/transfer/account_transfer_service.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

enum class TrustedAccountDeviceTransferPhase {
  idle,
  connecting,
  waitingForPeer,
  checkingRecovery,
  awaitingDestinationRestart,
  restartingDestination,
  sendingRequest,
  waitingForReceipt,
  awaitingDestinationAcceptance,
  activating,
  waitingForCommit,
  waitingForRequest,
  awaitingSourceApproval,
  authorizing,
  sendingReceipt,
  waitingForAcknowledgement,
  committing,
  complete,
  freshPairRequired,
  cancelled,
  error,
};

// The bare name ("waitingForPeer"); printedTransferPhase gives "TrustedAccountDeviceTransferPhase.<name>".
std::string transferPhaseName(TrustedAccountDeviceTransferPhase phase);
std::string printedTransferPhase(TrustedAccountDeviceTransferPhase phase);
bool isTerminalTransferPhase(TrustedAccountDeviceTransferPhase phase);
std::string destinationRecoveryName(AccountDeviceTransferDestinationRecoveryState recovery);

// The fixed user message of a failure code.
QString trustedTransferMessageFor(const QString &failureCode);

inline constexpr const char *kDefaultTransferDeviceLabel = "Quillfence viewer";
inline constexpr const char *kAttemptCorruptCode = "device_transfer_attempt_corrupt";

struct TrustedAccountDeviceTransferState {
  TrustedAccountDeviceTransferPhase phase = TrustedAccountDeviceTransferPhase::idle;
  // Camera: the new device (destination); viewer: the signed-in device (source).
  PairingRole role = PairingRole::camera;
  bool isRecovery = false;
  AccountDeviceTransferDestinationRecoveryState destinationRecovery =
      AccountDeviceTransferDestinationRecoveryState::none;
  bool didRestartAfterInvalidation = false;
  std::optional<QString> deviceLabel;
  std::optional<QString> failureCode;
  std::optional<QString> errorMessage;

  bool canCancel() const;
  bool canDiscardUnreadableSourceAttempt() const;
  std::string printed() const;
};

// A call the controller refuses in its current state, with a fixed message.
class TrustedAccountDeviceTransferStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A refusal of the controller itself (wrong peer, order or scope), with a snake_case code.
class TrustedAccountDeviceTransferException : public AccountTrustCodeException {
 public:
  explicit TrustedAccountDeviceTransferException(std::string code)
      : AccountTrustCodeException("TrustedAccountDeviceTransferException", std::move(code)) {}
};

}  // namespace qf
