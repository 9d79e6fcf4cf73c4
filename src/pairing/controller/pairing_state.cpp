/*
 * Turns a pairing state and its two enums into text, and decides whether the user may confirm.
 * Both name functions return the enumerator's own spelling, and toString uses them for its phase
 * and failure fields, so renaming an enumerator also means changing its string here. Nothing in
 * these functions changes the state.
 */
#include "pairing/controller/pairing_state.h"

namespace qf {

QString pairingPhaseName(PairingPhase phase) {
  switch (phase) {
    case PairingPhase::idle: return QStringLiteral("idle");
    case PairingPhase::creatingOffer: return QStringLiteral("creatingOffer");
    case PairingPhase::waitingForPeer: return QStringLiteral("waitingForPeer");
    case PairingPhase::joiningOffer: return QStringLiteral("joiningOffer");
    case PairingPhase::awaitingConfirmation: return QStringLiteral("awaitingConfirmation");
    case PairingPhase::confirming: return QStringLiteral("confirming");
    case PairingPhase::paired: return QStringLiteral("paired");
    case PairingPhase::expired: return QStringLiteral("expired");
    case PairingPhase::error: return QStringLiteral("error");
  }
  // Without a default case, a compiler that warns about switches can point out an enumerator that
  // has no name yet. A value outside the enum ends here as a null string.
  return {};
}

QString pairingFailureName(PairingFailure failure) {
  switch (failure) {
    case PairingFailure::expired: return QStringLiteral("expired");
    case PairingFailure::invalidPayload: return QStringLiteral("invalidPayload");
    case PairingFailure::network: return QStringLiteral("network");
    case PairingFailure::protocol: return QStringLiteral("protocol");
    case PairingFailure::rejected: return QStringLiteral("rejected");
    case PairingFailure::security: return QStringLiteral("security");
    case PairingFailure::persistence: return QStringLiteral("persistence");
    case PairingFailure::unknown: return QStringLiteral("unknown");
  }
  return {};
}

bool PairingState::canUserConfirm() const {
  // The optionals are tested for presence only: the deadline is not compared with the clock here.
  return phase == PairingPhase::awaitingConfirmation && role && pairId && sas && expiresAt && peerJoined;
}

QString PairingState::toString() const {
  const QString none = QStringLiteral("none");
  const QString redacted = QStringLiteral("[REDACTED]");
  // The first call fills %1 to %9, and the second fills the lowest markers left, %10 and %11. The
  // order of arguments must follow the marker numbers.
  return QStringLiteral(
             "PairingState(phase: %1, role: %2, purpose: %3, pairId: %4, transferPayload: %5, sas: %6, "
             "expiresAt: %7, peerJoined: %8, credential: %9, failure: %10, errorMessage: %11)")
      .arg(pairingPhaseName(phase), role ? pairingRoleName(*role) : none, purpose ? pairingPurposeWire(*purpose) : none,
           pairId.value_or(none), transferPayload ? redacted : none, sas ? redacted : none,
           expiresAt ? formatIso8601Utc(*expiresAt) : none,
           peerJoined ? QStringLiteral("true") : QStringLiteral("false"), credential ? redacted : none)
      .arg(failure ? pairingFailureName(*failure) : none, errorMessage.value_or(none));
}

}  // namespace qf
