/*
 * Turns a pairing state and a caller-supplied time into the labels, tones and icons shown for it.
 * The functions keep no state and never read a clock, so the same inputs give the same result. An
 * expiry at or before the supplied time overrides the stored phase unless pairing has finished.
 * The pill rounds to whole seconds, while the status compares exact times.
 */
#include "presentation/pairing/pair_device_presentation.h"

#include <chrono>

namespace qf {

QString pairingModeName(PairingMode mode) {
  switch (mode) {
    case PairingMode::cameraOffer: return QStringLiteral("PairingMode.cameraOffer");
    case PairingMode::viewerJoin: return QStringLiteral("PairingMode.viewerJoin");
  }
  return {};
}

bool pairingOfferExpired(const PairingState &state, UtcMicros now) {
  if (state.phase == PairingPhase::expired) return true;
  // Paired is exempt because an old expiry no longer matters once pairing is done. A state without
  // an expiry runs out only through its phase.
  return state.phase != PairingPhase::paired && state.expiresAt.has_value() && *state.expiresAt <= now;
}

PairingPhasePresentation PairingPhasePresentation::forState(const PairingState &state, UtcMicros now) {
  using namespace pairing_tones;
  // Must run before the switch, so that a lapsed expiry replaces whatever the phase would show,
  // even idle or error.
  if (state.phase != PairingPhase::paired && state.phase != PairingPhase::expired && state.expiresAt &&
      *state.expiresAt <= now) {
    return {QStringLiteral("Expired"), kAttention, "timer-off"_icon};
  }
  switch (state.phase) {
    case PairingPhase::idle: return {QStringLiteral("Ready"), kMuted, "shield"_icon};
    case PairingPhase::creatingOffer:
    case PairingPhase::joiningOffer: return {QStringLiteral("Securing"), kProgress, "sync"_icon};
    case PairingPhase::awaitingConfirmation:
      // A camera has nothing to compare until a viewer joined its offer.
      if (state.role == PairingRole::camera && !state.peerJoined) {
        return {QStringLiteral("Waiting"), kProgress, "hourglass"_icon};
      }
      return {QStringLiteral("Compare"), kAttention, "pin"_icon};
    case PairingPhase::confirming: return {QStringLiteral("Confirming"), kProgress, "sync"_icon};
    case PairingPhase::waitingForPeer: return {QStringLiteral("Waiting"), kProgress, "hourglass"_icon};
    case PairingPhase::paired: return {QStringLiteral("Paired"), kSuccess, "verified"_icon};
    case PairingPhase::expired: return {QStringLiteral("Expired"), kAttention, "timer-off"_icon};
    case PairingPhase::error: return {QStringLiteral("Error"), kError, "error"_icon};
  }
  return {QStringLiteral("Error"), kError, "error"_icon};
}

ExpiryPillValue expiryPillValueFor(UtcMicros expiry, UtcMicros now) {
  // Whole seconds, truncated toward zero: 59.9 s left reads 0:59 and 0.5 s left is already expired.
  const qint64 remaining = std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
  // Also catches an expiry already past, so the division below never sees a negative count.
  if (remaining < 1) {
    return {QStringLiteral("Expired"), QStringLiteral("Pairing offer expired"), pairing_tones::kAttention, true};
  }
  const qint64 minutes = remaining / 60;
  const qint64 seconds = remaining % 60;
  // Seconds are padded to two digits and minutes are not capped: 65 s left gives 1:05, and 3600 s
  // gives 60:00.
  return {QStringLiteral("Expires in %1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0')),
          QStringLiteral("Pairing offer expires in %1 %2 and %3 %4")
              .arg(minutes)
              .arg(minutes == 1 ? QStringLiteral("minute") : QStringLiteral("minutes"))
              .arg(seconds)
              .arg(seconds == 1 ? QStringLiteral("second") : QStringLiteral("seconds")),
          pairing_tones::kProgress, false};
}

bool isSixDigitComparisonCode(const QString &code) {
  if (code.size() != 6) return false;
  for (const QChar c : code) {
    // Comparing against the ASCII range rejects digits of other scripts, which QChar::isDigit
    // would accept.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

// Does not check its input: "12" comes back as "12" plus a trailing space.
QString groupedComparisonCode(const QString &code) { return code.left(3) + QLatin1Char(' ') + code.mid(3); }

}  // namespace qf
