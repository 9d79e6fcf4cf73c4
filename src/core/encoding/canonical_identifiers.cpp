/*
 * Fixes the decoded length for each kind of value and leaves alphabet, canonical form and refusal
 * to the base64url decoder, so a well-formed text of another length is refused too.
 */
#include "core/encoding/canonical_identifiers.h"

#include "core/encoding/canonical_base64url.h"

namespace qf {

QByteArray decodeIdentifier(QStringView text, const std::string &failureCode) {
  return decodeBase64UrlBytes(text, failureCode, kIdentifierBytes);
}

QByteArray decodeAccessToken(QStringView text, const std::string &failureCode) {
  return decodeBase64UrlBytes(text, failureCode, kAccessTokenBytes);
}

SecretBytes decodeAccessTokenSecret(std::span<const std::uint8_t> text, const std::string &failureCode) {
  return decodeBase64UrlSecret(text, failureCode, static_cast<std::size_t>(kAccessTokenBytes));
}

}  // namespace qf
