/*
 * Checks pairing values against their format rules. The is... functions only answer, while the
 * validate... functions throw PairingProtocolException with a code naming the broken rule and
 * return nothing on success. The access token has two overloads, for UTF-16 text and for UTF-8
 * bytes, which must accept the same tokens and so have to be changed together.
 */
#include "domain/pairing/pairing_values.h"

#include <QByteArray>
#include <QRegularExpression>

namespace qf {

bool isPairId(const QString &pairId) {
  // \A and \z tie the match to the whole text; "$" would also let a final line break through.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{8,128}\\z"));
  return pattern.match(pairId).hasMatch();
}

bool isConfirmationCode(const QString &code) {
  static const QRegularExpression pattern(QStringLiteral("\\A[0-9]{6}\\z"));
  return pattern.match(code).hasMatch();
}

bool isUnpaddedBase64UrlOfLength(const QString &text, qsizetype length) {
  // Excludes "=" and needs at least one character, so empty text fails even for length 0. It also
  // leaves only ASCII, which makes toLatin1 below lossless.
  static const QRegularExpression alphabet(QStringLiteral("\\A[A-Za-z0-9_-]+\\z"));
  if (!alphabet.match(text).hasMatch()) return false;
  // A remainder of one character carries no whole byte: never a valid encoding.
  if (text.size() % 4 == 1) return false;
  const auto decoded = QByteArray::fromBase64Encoding(
      text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  return decoded && decoded.decoded.size() == length;
}

void validatePairId(const QString &pairId) {
  if (!isPairId(pairId)) throw PairingProtocolException("invalid_pair_id");
}

void validateDeviceId(const QString &deviceId) {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  if (!pattern.match(deviceId).hasMatch()) throw PairingProtocolException("invalid_device_id");
}

void validateAccessToken(const QString &token) {
  if (token.isEmpty() || token.size() > 4096) throw PairingProtocolException("invalid_access_token");
  for (const QChar character : token) {
    if (character.unicode() <= 32 || character.unicode() == 127) throw PairingProtocolException("invalid_access_token");
  }
  // Lone surrogates have no UTF-8 form.
  for (qsizetype i = 0; i < token.size(); ++i) {
    const QChar c = token[i];
    // A high surrogate followed by a low one is a valid pair and is stepped over as a unit; any
    // other surrogate is refused.
    if (c.isHighSurrogate() && i + 1 < token.size() && token[i + 1].isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      throw PairingProtocolException("invalid_access_token");
    }
  }
}

void validateAccessToken(std::span<const std::uint8_t> utf8Token) {
  // Throws on every call, so the loop below never goes on with a length of 0 after a bad lead
  // byte.
  const auto fail = [] { throw PairingProtocolException("invalid_access_token"); };
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8Token.size()) {
    const std::uint8_t lead = utf8Token[i];
    char32_t codePoint = 0;
    std::size_t length = 0;
    if (lead < 0x80) {
      codePoint = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      codePoint = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      codePoint = lead & 0x0F;
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      codePoint = lead & 0x07;
      length = 4;
    } else {
      fail();
    }
    // Must come before the continuation bytes are read, since a truncated sequence would otherwise
    // be read past the end of the span.
    if (i + length > utf8Token.size()) fail();
    for (std::size_t k = 1; k < length; ++k) {
      if ((utf8Token[i + k] & 0xC0) != 0x80) fail();
      codePoint = (codePoint << 6) | (utf8Token[i + k] & 0x3F);
    }
    // Smallest code point allowed for each sequence length, which refuses overlong forms: C0 AF
    // decodes to 0x2F, below the 0x80 required of two bytes.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) fail();
    if (codePoint <= 32 || codePoint == 127) fail();
    // Counts UTF-16 units, not bytes, to keep the limit equal to that of the QString overload: a
    // code point from 0x10000 up is a surrogate pair there.
    units += codePoint >= 0x10000 ? 2 : 1;
    i += length;
  }
  if (units == 0 || units > 4096) fail();
}

void validateConfirmationCode(const QString &code) {
  if (!isConfirmationCode(code)) throw PairingProtocolException("invalid_confirmation_code");
}

void validateProof(const QString &proof) {
  if (!isUnpaddedBase64UrlOfLength(proof, 32)) throw PairingProtocolException("invalid_proof");
}

void validatePairingSecret(const QString &secret) {
  if (!isUnpaddedBase64UrlOfLength(secret, 16)) throw PairingProtocolException("invalid_pairing_secret");
}

}  // namespace qf
