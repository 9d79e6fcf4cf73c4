#pragma once
// The encodings the Recovery Kit and its records rely on: canonical unpadded base64url with explicit
// length bounds, 32-byte big-endian unsigned integers, copies of byte values checked to lie in
// 0..255, and the check of a P-256 public identity (91-byte key and its SHA-256 fingerprint) that a
// redemption binds this device to. Every refusal carries a snake_case code and no input. Any thread.
#include "security/account/account_trust_errors.h"

#include <QByteArray>
#include <QString>

#include <botan/bigint.h>

#include <optional>
#include <span>
#include <string>

namespace qf {

class AccountRecoveryKitException : public AccountTrustCodeException {
 public:
  explicit AccountRecoveryKitException(std::string code)
      : AccountTrustCodeException("AccountRecoveryKitException", std::move(code)) {}
};

class AccountRecoveryEncodingException : public AccountTrustCodeException {
 public:
  explicit AccountRecoveryEncodingException(std::string code)
      : AccountTrustCodeException("AccountRecoveryEncodingException", std::move(code)) {}
};

inline constexpr qsizetype kMaxRecoveryEncodedBytes = 65536;

// Unpadded base64url of at most 65,536 bytes ("invalid_bytes" beyond).
QString canonicalRecoveryBase64Url(const QByteArray &bytes);
// The bytes of a canonical text: non-empty, no "=", only the URL-safe alphabet, re-encoding to itself,
// with exactly `expectedBytes` (when given) or between the bounds. Anything else, a negative expected
// length or an inverted range included: AccountRecoveryEncodingException "invalid_encoding".
QByteArray decodeCanonicalRecoveryBase64Url(const QString &text, std::optional<qsizetype> expectedBytes = std::nullopt,
                                            qsizetype minimumBytes = 0,
                                            qsizetype maximumBytes = kMaxRecoveryEncodedBytes);
// A copy of values whose count lies in [minimum, maximum] and each in 0..255; else the given code.
QByteArray validatedRecoveryBytes(std::span<const int> values, const std::string &code, qsizetype maximum,
                                  qsizetype minimum);
QByteArray validatedRecoveryBytes(const QByteArray &bytes, const std::string &code, qsizetype maximum,
                                  qsizetype minimum);
// Exactly 32 bytes, big-endian; a negative value or one of 2^256 or more: "invalid_integer".
QByteArray encodeRecoveryUnsignedBigInt(const Botan::BigInt &value);
Botan::BigInt decodeRecoveryUnsignedBigInt(const QByteArray &bytes);

// The 91-byte key must carry the fixed P-256 header, hash to the fingerprint, and hold an uncompressed
// point on the curve (coordinates below p) that re-encodes to itself; else AccountRecoveryKitException
// "invalid_destination_identity".
void validateRecoveryP256PublicIdentity(const QByteArray &fingerprintSha256, const QByteArray &publicKeySpki);
// y^2 = x^3 + ax + b mod p for the 65 bytes 04 || X || Y with X, Y < p.
bool isP256PointOnCurve(const QByteArray &uncompressedPoint);

}  // namespace qf
