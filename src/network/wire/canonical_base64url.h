#pragma once
// Canonical unpadded base64url, the one written form of every binary value on the control plane and
// in stored records: the URL-safe alphabet, no "=", and exactly the text that encoding the decoded
// bytes gives back (so unused trailing bits are zero). Decoding always copies into a fresh buffer.
// Refusals throw ControlPlaneProtocolException with the caller's code.
#include "core/secret_bytes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>
#include <string>

namespace qf {

QString canonicalBase64Url(std::span<const std::uint8_t> bytes);
QString canonicalBase64Url(const QByteArray &bytes);
// Values that arrive as integers: any element outside 0..255 throws "invalid_binary_value".
QString canonicalBase64Url(std::span<const int> values);

QByteArray decodeCanonicalBase64Url(const QString &text, const std::string &failureCode, qsizetype expectedLength);
// The same for secret material: the bytes never pass through an ordinary buffer.
SecretBytes decodeCanonicalBase64UrlSecret(const QString &text, const std::string &failureCode,
                                           std::size_t expectedLength);

}  // namespace qf
