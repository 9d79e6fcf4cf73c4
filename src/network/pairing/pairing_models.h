#pragma once
// The pairing service's answers as this system reads them: a camera's new offer, a viewer's join,
// and the result of a confirmation or status poll. Immutable values; printed forms hide the secret,
// the code and the credential.
#include "domain/pairing/pair_credential.h"
#include "domain/pairing/pairing_types.h"
#include "domain/pairing/utc_micros.h"

#include <QString>

#include <optional>

namespace qf {

struct PairingOffer {
  QString pairId;
  QString pairingSecret;
  UtcMicros expiresAt;
  PairingPurpose purpose = PairingPurpose::legacyLive;

  // "PairingOffer(pairId: …, purpose: …, expiresAt: …, pairingSecret: [REDACTED])".
  QString toString() const;
};

struct PairingJoinResult {
  QString pairId;
  QString confirmationCode;
  UtcMicros expiresAt;
  PairingPurpose purpose = PairingPurpose::legacyLive;

  // "PairingJoinResult(pairId: …, purpose: …, expiresAt: …, confirmationCode: [REDACTED])".
  QString toString() const;
};

struct PairingConfirmationResult {
  PairingStatus status = PairingStatus::pending;
  QString pairId;
  bool peerJoined = false;
  // Only while pending with the peer joined.
  std::optional<QString> confirmationCode;
  // Only when confirmed.
  std::optional<PairCredential> credential;

  // "PairingConfirmationResult(status: …, pairId: …, peerJoined: …, confirmationCode: [REDACTED]|none,
  // credential: [REDACTED]|none)".
  QString toString() const;
};

}  // namespace qf
