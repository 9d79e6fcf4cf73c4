#pragma once
// Validators of the small values every control-plane message and account record carries:
// identifiers (16 bytes) and access tokens (32 bytes) in canonical base64url, revisions, UTC
// timestamps, server texts, the device label and the authentication origin. Each refusal throws
// ControlPlaneProtocolException, with the caller's code unless a fixed code is named; nothing changes.
#include "core/encoding/canonical_identifiers.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <botan/bigint.h>

#include <cstdint>
#include <span>
#include <string>

namespace qf {

inline constexpr qsizetype kControlPlaneIdentifierBytes = kIdentifierBytes;
inline constexpr qsizetype kControlPlaneAccessTokenBytes = kAccessTokenBytes;
inline constexpr qint64 kMaxControlPlaneRevision = 2147483647;

// The 16 bytes of a canonical base64url identifier (22 characters).
QByteArray validateControlPlaneIdentifier(const QString &text, const std::string &failureCode);
// The 32 bytes of a canonical base64url access token; "invalid_access_token".
QByteArray validateControlPlaneAccessToken(const QString &text);
// A UTC time at least 1 ms after the epoch. A QDateTime must be valid and in UTC.
void validateControlPlaneTimestamp(qint64 epochMs, const std::string &failureCode);
void validateControlPlaneTimestamp(const QDateTime &time, const std::string &failureCode);
// "https", lower-case host, no user info, path, query or fragment, port written only when not 443;
// "invalid_authentication_origin".
void validateControlPlaneAuthenticationOrigin(const QString &text);
// Safe display text of at most 256 UTF-8 bytes and 128 code points; "invalid_device_label".
void validateControlPlaneDeviceLabel(const QString &text);

// Helpers the control-plane readers and records share.
namespace detail {

// 1 to 2,147,483,647.
void validateRevision(qint64 revision, const std::string &failureCode);
// A fresh copy of values that must each lie in 0..255.
QByteArray copyValidatedBytes(std::span<const int> values, const std::string &failureCode);
// The big-endian unsigned integer of the bytes; 0 for none.
Botan::BigInt decodeUnsignedBigInt(std::span<const std::uint8_t> bytes);
// Safe display text of at most 256 UTF-8 bytes and 128 code points.
void validateText(const QString &text, const std::string &failureCode);
// validateControlPlaneTimestamp with "invalid_token_expiry".
void validateTokenExpiry(qint64 epochMs);
void validateTokenExpiry(const QDateTime &time);

}  // namespace detail
}  // namespace qf
