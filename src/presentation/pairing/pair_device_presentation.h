#pragma once
// The pure rules the pair device screen shows by: the status of a flow (label, tone, icon), the
// expiry pill's text and spoken label, the comparison code's grouping, and whether an offer has run
// out on the local clock. No widgets; any thread.
#include "pairing/controller/pairing_state.h"
#include "presentation/parts/screen_parts.h"

#include <QColor>
#include <QString>

namespace qf {

enum class PairingMode { cameraOffer, viewerJoin };

// "PairingMode.cameraOffer" or "PairingMode.viewerJoin".
QString pairingModeName(PairingMode mode);

namespace pairing_tones {
inline const QColor kSuccess{0x5F, 0xE0, 0xC0};
inline const QColor kAttention{0xF4, 0xB8, 0x60};
inline const QColor kError{0xFF, 0x66, 0x75};
inline const QColor kProgress{0x78, 0xA6, 0xFF};
inline const QColor kMuted{0xAF, 0xBA, 0xC9};
}  // namespace pairing_tones

struct PairingPhasePresentation {
  QString label;
  QColor tone;
  IconName icon;

  static PairingPhasePresentation forState(const PairingState &state, UtcMicros now);
};

// True when the offer ran out on screen: phase expired, or a waiting phase whose expiry is not after
// `now`, whatever the controller has noticed yet.
bool pairingOfferExpired(const PairingState &state, UtcMicros now);

struct ExpiryPillValue {
  QString text;
  QString accessibleLabel;
  QColor tone;
  bool expired = false;
};

ExpiryPillValue expiryPillValueFor(UtcMicros expiry, UtcMicros now);

// Exactly six ASCII digits.
bool isSixDigitComparisonCode(const QString &code);
// "123456" -> "123 456".
QString groupedComparisonCode(const QString &code);

}  // namespace qf
