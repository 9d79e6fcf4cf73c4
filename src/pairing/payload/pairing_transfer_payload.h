#pragma once
// A camera's pairing offer as the viewer receives it: a compact JSON QR text and a dotted manual key
// ("QFK1.<purpose letter>.<pair id>.<secret>.<expiry in base-36 microseconds>"), and the one decoder
// for anything a viewer scans, pastes or types. Decoding is exact: every text has one written form,
// surrounding white space is refused, not repaired, and the expiry is not judged here. Held in memory
// only. Immutable; any thread.
#include "core/coded_exception.h"
#include "domain/pairing/pairing_types.h"
#include "domain/pairing/utc_micros.h"
#include "network/pairing/pairing_models.h"

#include <QString>

#include <stdexcept>
#include <string>

namespace qf {

// The one failure of payloads and manual keys; the code names the rule that was broken.
class PairingPayloadException : public CodedException<std::string> {
 public:
  explicit PairingPayloadException(std::string code) : CodedException("PairingPayloadException", code) {}
  // "PairingPayloadException(<code>)".
  const std::string &printed() const noexcept { return describe(); }
};

class PairingTransferPayload {
 public:
  static constexpr qsizetype kMaxInputCharacters = 1024;
  static constexpr qsizetype kMaxInputUtf8Bytes = 1024;
  static constexpr qsizetype kMaxManualKeyCharacters = 192;

  // The offer's pair id and secret must pass the pairing rules ("invalid_pair_id",
  // "invalid_pairing_secret"). The purpose is copied: comparing it is the caller's job.
  static PairingTransferPayload fromOffer(const PairingOffer &offer);
  // A scanned, pasted or typed QR text or manual key; throws PairingPayloadException.
  static PairingTransferPayload decode(const QString &text);

  const QString &pairId() const { return pairId_; }
  const QString &pairingSecret() const { return pairingSecret_; }
  UtcMicros expiresAt() const { return expiresAt_; }
  PairingPurpose purpose() const { return purpose_; }
  // 1 for a live pairing, 2 for the other purposes.
  int version() const { return purpose_ == PairingPurpose::legacyLive ? 1 : 2; }

  // The QR text; never fails.
  QString encoded() const;
  // The manual key; throws "invalid_manual_key_secret" when the secret is not the canonical
  // 22-character text of 16 bytes, "manual_key_too_large", or "invalid_manual_key".
  QString manualKey() const;

  // "PairingTransferPayload(version: …, pairId: …, purpose: …, expiresAt: …, pairingSecret: [REDACTED])".
  QString toString() const;

 private:
  PairingTransferPayload(QString pairId, QString pairingSecret, UtcMicros expiresAt, PairingPurpose purpose);
  static PairingTransferPayload decodeManualKey(const QString &text);
  static PairingTransferPayload decodeDocument(const QString &text);

  QString pairId_;
  QString pairingSecret_;
  UtcMicros expiresAt_;
  PairingPurpose purpose_;
};

}  // namespace qf
