#pragma once
// What the pairing screen reads: one immutable record of where a direct pairing stands, with a fixed
// user message for every failure and hint. Printed forms hide the payload, the code and the credential.
#include "domain/pairing/pair_credential.h"
#include "domain/pairing/pairing_types.h"
#include "domain/pairing/utc_micros.h"
#include "pairing/payload/pairing_transfer_payload.h"

#include <QString>

#include <optional>

namespace qf {

enum class PairingPhase {
  idle,
  creatingOffer,
  waitingForPeer,
  joiningOffer,
  awaitingConfirmation,
  confirming,
  paired,
  expired,
  error,
};

enum class PairingFailure { expired, invalidPayload, network, protocol, rejected, security, persistence, unknown };

QString pairingPhaseName(PairingPhase phase);
QString pairingFailureName(PairingFailure failure);

struct PairingState {
  PairingPhase phase = PairingPhase::idle;
  std::optional<PairingRole> role;
  std::optional<PairingPurpose> purpose;
  std::optional<QString> pairId;
  // Camera role while awaiting confirmation: the offer to show as QR code and manual key.
  std::optional<PairingTransferPayload> transferPayload;
  // The six-digit comparison code once issued.
  std::optional<QString> sas;
  // The flow's local deadline; in the paired state, the credential's expiry.
  std::optional<UtcMicros> expiresAt;
  // Paired state only.
  std::optional<PairCredential> credential;
  bool peerJoined = false;
  std::optional<PairingFailure> failure;
  std::optional<QString> errorMessage;

  // Awaiting confirmation with role, pair id, code and deadline known and the peer joined.
  bool canUserConfirm() const;
  // "PairingState(phase: …, role: …, purpose: …, pairId: …, transferPayload: [REDACTED]|none, sas: …,
  // expiresAt: …, peerJoined: …, credential: …, failure: …, errorMessage: …)".
  QString toString() const;
};

// The fixed texts the controller shows.
namespace pairing_messages {
inline constexpr char kInvalidPayload[] = "The pairing code is invalid.";
inline constexpr char kInvalidResponse[] = "The pairing service returned an invalid response.";
inline constexpr char kExpired[] = "This pairing offer has expired.";
inline constexpr char kUnreachable[] = "The pairing service could not be reached.";
inline constexpr char kSecureDataUnavailable[] = "Secure pairing data is unavailable on this device.";
inline constexpr char kNotCompleted[] = "Pairing could not be completed.";
inline constexpr char kProofFailed[] = "Secure device proof generation failed.";
inline constexpr char kNotStored[] = "The paired credential could not be stored securely.";
inline constexpr char kPeerNotJoined[] = "The other device has not joined yet.";
inline constexpr char kPeerNotChecked[] = "The other device could not be checked yet. Try again.";
inline constexpr char kSlowedDown[] = "Still waiting for the other device. Server checks were slowed down.";
}  // namespace pairing_messages

}  // namespace qf
