#pragma once
// Canonical unpadded base64url on the control-plane wire: the encoding itself lives in
// core/encoding; these forms refuse with ControlPlaneProtocolException carrying the caller's code.
#include "core/encoding/canonical_base64url.h"
#include "core/secret_bytes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>
#include <string>

namespace qf {

// Values that arrive as integers: any element outside 0..255 throws "invalid_binary_value".
QString canonicalBase64Url(std::span<const int> values);

QByteArray decodeCanonicalBase64Url(const QString &text, const std::string &failureCode, qsizetype expectedLength);
// The same for secret material: the bytes never pass through an ordinary buffer.
SecretBytes decodeCanonicalBase64UrlSecret(const QString &text, const std::string &failureCode,
                                           std::size_t expectedLength);

}  // namespace qf
