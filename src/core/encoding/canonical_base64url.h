#pragma once
// Canonical unpadded base64url, the one written form of every binary value we exchange or store: the
// URL-safe alphabet, no "=", and exactly the text that encoding the decoded bytes gives back (so
// unused trailing bits are zero). Decoding always copies into a fresh buffer; secret material is
// read from and written to SecretBytes only. Refusals throw EncodingException with the caller's code.
#include "core/secret_bytes.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <span>
#include <string>

namespace qf {

QString canonicalBase64Url(std::span<const std::uint8_t> bytes);
QString canonicalBase64Url(const QByteArray &bytes);
// The encoded text of a secret, as ASCII bytes in a buffer that is wiped on release.
SecretBytes canonicalBase64UrlSecret(std::span<const std::uint8_t> secret);

QByteArray decodeBase64UrlBytes(QStringView text, const std::string &failureCode, qsizetype expectedLength);
// The same for secret material: the bytes never pass through an ordinary buffer. The text is either
// ASCII bytes (any byte outside the alphabet is refused) or a text.
SecretBytes decodeBase64UrlSecret(std::span<const std::uint8_t> text, const std::string &failureCode,
                                  std::size_t expectedLength);
SecretBytes decodeBase64UrlSecret(QStringView text, const std::string &failureCode, std::size_t expectedLength);

}  // namespace qf
