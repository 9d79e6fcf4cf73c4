/*
 * Turns byte values into canonical text and text back into bytes. The shared decoders'
 * EncodingException is rethrown as ControlPlaneProtocolException under the same code, so a
 * malformed text reaches callers as a wire failure.
 */
#include "network/wire/canonical_base64url.h"

#include "core/encoding/encoding_exception.h"
#include "network/wire/control_plane_protocol_exception.h"

namespace qf {

QString canonicalBase64Url(std::span<const int> values) {
  QByteArray bytes(static_cast<qsizetype>(values.size()), '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Checked before the narrowing cast, which would turn 256 into 0 and encode a wrong byte.
    if (values[i] < 0 || values[i] > 255) throw ControlPlaneProtocolException("invalid_binary_value");
    bytes[static_cast<qsizetype>(i)] = static_cast<char>(values[i]);
  }
  return canonicalBase64Url(bytes);
}

QByteArray decodeCanonicalBase64Url(const QString &text, const std::string &failureCode, qsizetype expectedLength) {
  try {
    return decodeBase64UrlBytes(text, failureCode, expectedLength);
  } catch (const EncodingException &error) {
    throw ControlPlaneProtocolException(error.code());
  }
}

// The text goes on as a view and the result stays a SecretBytes, so no QByteArray of the secret is
// made here.
SecretBytes decodeCanonicalBase64UrlSecret(const QString &text, const std::string &failureCode,
                                           std::size_t expectedLength) {
  try {
    return decodeBase64UrlSecret(QStringView(text), failureCode, expectedLength);
  } catch (const EncodingException &error) {
    throw ControlPlaneProtocolException(error.code());
  }
}

}  // namespace qf
