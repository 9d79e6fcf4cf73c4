#pragma once
// The value rules every pairing component shares (client, payload, credential vault, controller),
// and the one exception for a value or answer that breaks them. Pure functions; any thread.
#include "core/coded_exception.h"
#include "core/secret_bytes.h"

#include <QString>

#include <span>
#include <stdexcept>
#include <string>

namespace qf {

// Malformed pairing data; the code names the rule ("invalid_pair_id", "pair_id_mismatch", ...).
class PairingProtocolException : public CodedException<std::string> {
 public:
  explicit PairingProtocolException(std::string code) : CodedException("PairingProtocolException", code) {}
  // "PairingProtocolException(<code>)".
  const std::string &printed() const noexcept { return describe(); }
};

// \A[A-Za-z0-9_-]{8,128}\z, else "invalid_pair_id".
void validatePairId(const QString &pairId);
// \A[A-Za-z0-9._:-]{1,128}\z, else "invalid_device_id".
void validateDeviceId(const QString &deviceId);
// 1 to 4,096 characters (UTF-16 units), none of them a code point up to 32 or 127; the bytes form
// must also be valid UTF-8. Else "invalid_access_token".
void validateAccessToken(const QString &token);
void validateAccessToken(std::span<const std::uint8_t> utf8Token);
// Exactly six ASCII digits, else "invalid_confirmation_code".
void validateConfirmationCode(const QString &code);
// Base64url characters only, no padding, decoding to exactly 32 bytes; else "invalid_proof".
void validateProof(const QString &proof);
// The same rule for 16 bytes; else "invalid_pairing_secret".
void validatePairingSecret(const QString &secret);

bool isPairId(const QString &pairId);
bool isConfirmationCode(const QString &code);
// True when `text` is only base64url characters (no padding) and decodes to exactly `length` bytes.
bool isUnpaddedBase64UrlOfLength(const QString &text, qsizetype length);

}  // namespace qf
