/*
 * Renders the pairing answers as text for display or logs, with the secret, the code and the
 * credential replaced by a fixed marker.
 */
#include "network/pairing/pairing_models.h"

namespace qf {

QString PairingOffer::toString() const {
  return QStringLiteral("PairingOffer(pairId: %1, purpose: %2, expiresAt: %3, pairingSecret: [REDACTED])")
      .arg(pairId, pairingPurposeWire(purpose), formatIso8601Utc(expiresAt));
}

QString PairingJoinResult::toString() const {
  return QStringLiteral("PairingJoinResult(pairId: %1, purpose: %2, expiresAt: %3, confirmationCode: [REDACTED])")
      .arg(pairId, pairingPurposeWire(purpose), formatIso8601Utc(expiresAt));
}

QString PairingConfirmationResult::toString() const {
  // The arguments go in with one arg call, so a percent sign inside a pairId is not taken for a
  // later placeholder.
  return QStringLiteral(
             "PairingConfirmationResult(status: %1, pairId: %2, peerJoined: %3, confirmationCode: %4, "
             "credential: %5)")
      .arg(pairingStatusName(status), pairId, peerJoined ? QStringLiteral("true") : QStringLiteral("false"),
           confirmationCode ? QStringLiteral("[REDACTED]") : QStringLiteral("none"),
           credential ? QStringLiteral("[REDACTED]") : QStringLiteral("none"));
}

}  // namespace qf
