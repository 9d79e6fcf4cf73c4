#pragma once
// Identifiers (16 bytes) and access tokens (32 bytes), each written in canonical base64url.
// Refusals throw EncodingException with the caller's code. An access token is a bearer secret: the
// SecretBytes form checks it without copying it into a text.
#include "core/secret_bytes.h"

#include <QByteArray>
#include <QStringView>

#include <cstdint>
#include <span>
#include <string>

namespace qf {

inline constexpr qsizetype kIdentifierBytes = 16;
inline constexpr qsizetype kAccessTokenBytes = 32;

// The 16 bytes of a canonical base64url identifier (22 characters).
QByteArray decodeIdentifier(QStringView text, const std::string &failureCode);
// The 32 bytes of a canonical base64url access token (43 characters).
QByteArray decodeAccessToken(QStringView text, const std::string &failureCode);
SecretBytes decodeAccessTokenSecret(std::span<const std::uint8_t> text, const std::string &failureCode);

}  // namespace qf
