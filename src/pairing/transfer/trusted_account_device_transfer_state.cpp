/*
 * Turns the phases, recovery states and failure codes of a trusted transfer into text, and derives
 * from the state what the user may still do. Phase names come from one table that both printed
 * forms share. Terminal phases are decided in one function, and the cancel rule builds on it.
 * Failure codes map to fixed sentences, so a screen can explain a failure without showing the
 * code. Nothing here changes the state, so the functions can be called in any order.
 */
#include "pairing/transfer/trusted_account_device_transfer_state.h"

#include <array>

namespace qf {
namespace {

using Phase = TrustedAccountDeviceTransferPhase;

// Indexed by the numeric value of the phase, so the strings must keep the enum's declaration
// order: idle is 0, activating is 9, error is 20. A phase inserted in the enum but not here shifts
// the later names by one.
constexpr std::array<const char *, 21> kTransferPhaseNames{"idle",
                                                           "connecting",
                                                           "waitingForPeer",
                                                           "checkingRecovery",
                                                           "awaitingDestinationRestart",
                                                           "restartingDestination",
                                                           "sendingRequest",
                                                           "waitingForReceipt",
                                                           "awaitingDestinationAcceptance",
                                                           "activating",
                                                           "waitingForCommit",
                                                           "waitingForRequest",
                                                           "awaitingSourceApproval",
                                                           "authorizing",
                                                           "sendingReceipt",
                                                           "waitingForAcknowledgement",
                                                           "committing",
                                                           "complete",
                                                           "freshPairRequired",
                                                           "cancelled",
                                                           "error"};

}  // namespace

std::string transferPhaseName(TrustedAccountDeviceTransferPhase phase) {
  // The index has no bounds check, so phase must be a declared enumerator.
  return kTransferPhaseNames[static_cast<std::size_t>(phase)];
}

std::string printedTransferPhase(TrustedAccountDeviceTransferPhase phase) {
  return "TrustedAccountDeviceTransferPhase." + transferPhaseName(phase);
}

bool isTerminalTransferPhase(TrustedAccountDeviceTransferPhase phase) {
  return phase == Phase::complete || phase == Phase::freshPairRequired || phase == Phase::cancelled ||
         phase == Phase::error;
}

std::string destinationRecoveryName(AccountDeviceTransferDestinationRecoveryState recovery) {
  using Recovery = AccountDeviceTransferDestinationRecoveryState;
  switch (recovery) {
    case Recovery::none: return "none";
    case Recovery::resume: return "resume";
    case Recovery::restartAvailable: return "restartAvailable";
    case Recovery::activatedRecovery: return "activatedRecovery";
  }
  // Reached only by a value outside the enumerators, which then reads as no recovery.
  return "none";
}

QString trustedTransferMessageFor(const QString &failureCode) {
  // Exact, case-sensitive match. No code stands in two of the lists below, so the order of the
  // tests does not matter.
  const auto is = [&failureCode](std::initializer_list<const char *> codes) {
    for (const char *code : codes) {
      if (failureCode == QLatin1String(code)) return true;
    }
    return false;
  };
  if (is({"transfer_transport_interrupted", "transfer_connection_failed"})) {
    return QStringLiteral("The protected transfer connection was interrupted. Reconnect to resume.");
  }
  if (is({"destination_installation_not_fresh", "destination_installation_conflict"})) {
    return QStringLiteral("This installation already contains conflicting account state.");
  }
  if (is({"device_transfer_authentication_failed", "invalid_destination_request_proof",
          "invalid_source_receipt_proof"})) {
    return QStringLiteral("The trusted-device proof could not be verified.");
  }
  if (is({"device_transfer_not_pending"})) {
    return QStringLiteral("This trusted transfer is no longer pending. Start a new transfer.");
  }
  if (is({kAttemptCorruptCode})) {
    return QStringLiteral(
        "The saved local transfer retry is unreadable. You can remove only that damaged retry before starting a "
        "fresh secure pairing.");
  }
  // Any code not listed above, an empty one included, gets this general sentence.
  return QStringLiteral("The trusted-device transfer could not be completed safely.");
}

bool TrustedAccountDeviceTransferState::canCancel() const {
  // Cancelling is refused once the source starts sending its receipt or the destination starts
  // activating, and stays refused until the transfer ends. Other phases can be cancelled unless
  // terminal: authorizing gives true, complete gives false.
  switch (phase) {
    case Phase::activating:
    case Phase::sendingReceipt:
    case Phase::waitingForAcknowledgement:
    case Phase::committing:
    case Phase::waitingForCommit: return false;
    default: return !isTerminalTransferPhase(phase);
  }
}

bool TrustedAccountDeviceTransferState::canDiscardUnreadableSourceAttempt() const {
  // An absent failureCode compares unequal to the code, so it needs no check of its own.
  return role == PairingRole::viewer && phase == Phase::error && failureCode == QLatin1String(kAttemptCorruptCode);
}

std::string TrustedAccountDeviceTransferState::printed() const {
  const auto shown = [](const std::optional<QString> &value) { return value ? value->toStdString() : "none"; };
  // The label shows only whether it is present, while failureCode and errorMessage are printed
  // verbatim and so must not carry private text.
  return "TrustedAccountDeviceTransferState(phase: " + transferPhaseName(phase) +
         ", role: " + (role == PairingRole::camera ? "camera" : "viewer") +
         ", isRecovery: " + (isRecovery ? "true" : "false") +
         ", destinationRecovery: " + destinationRecoveryName(destinationRecovery) +
         ", didRestartAfterInvalidation: " + (didRestartAfterInvalidation ? "true" : "false") +
         ", deviceLabel: " + (deviceLabel ? "[REDACTED]" : "none") + ", failureCode: " + shown(failureCode) +
         ", errorMessage: " + shown(errorMessage) + ", transferScope: [REDACTED])";
}

}  // namespace qf
