/*
 * Turns bytes into unpadded base64url text and back, with one template for each direction so that
 * ordinary and secret buffers follow the same rules. Encoding cannot refuse its input. Decoding
 * checks form first and then the exact length the caller expects, and both refusals throw the
 * caller's code, so callers cannot tell them apart.
 */
#include "core/encoding/canonical_base64url.h"

#include "core/encoding/encoding_exception.h"

#include <vector>

namespace qf {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabetIndex(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'-') return 62;
  if (c == u'_') return 63;
  return -1;
}

// Appends the encoding of `bytes` to `out` (a std::string or SecretBytes).
template <typename Text>
void encodeInto(std::span<const std::uint8_t> bytes, Text &out) {
  // Exact length, 4/3 of the input rounded up: 16 bytes give 66 / 3 = 22 characters, 32 bytes give
  // 130 / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  const auto put = [&out](std::uint32_t index) {
    // The mask keeps the low six bits, so callers may pass the group shifted but otherwise uncut.
    out.push_back(static_cast<typename Text::value_type>(kAlphabet[index & 63]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    put(v >> 18);
    put(v >> 12);
    put(v >> 6);
    put(v);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The last one or two bytes sit at the top of the 24-bit group, which leaves the unused low
    // bits of the final character zero, as decodeInto demands.
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    put(v >> 18);
    put(v >> 12);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    put(v >> 18);
    put(v >> 12);
    put(v >> 6);
  }
}

char16_t charAt(QStringView text, std::size_t i) { return text[static_cast<qsizetype>(i)].unicode(); }
char16_t charAt(std::span<const std::uint8_t> text, std::size_t i) { return text[i]; }

// Decodes into `out` (resized to the decoded length); false for an empty text, a character outside
// the URL-safe alphabet (so also "=" and whitespace), a length of 4k+1, or non-zero unused bits.
// Refusing non-zero unused bits is the same rule as comparing the re-encoding with the text, so the
// accepted text is always canonical.
template <typename Chars, typename Buffer>
bool decodeInto(const Chars &text, Buffer &out) {
  const std::size_t n = static_cast<std::size_t>(text.size());
  if (n == 0 || n % 4 == 1) return false;
  // A tail of 2 or 3 characters yields 1 or 2 bytes: 22 characters give 5 * 3 + 1 = 16, and 43
  // give 10 * 3 + 2 = 32.
  out.assign(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1), 0);
  std::size_t o = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int index = alphabetIndex(charAt(text, i));
    if (index < 0) return false;
    // Bytes already written are shifted out of the top of the accumulator. That loses nothing,
    // because at most 12 pending bits matter at any time.
    acc = (acc << 6) | std::uint32_t(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  // After the last character 0, 2 or 4 bits remain. "QQ" decodes to 0x41 with 0000 left over,
  // while "QR" leaves 0001 and is refused instead of becoming a second spelling of the same byte.
  const std::uint32_t unused = acc & ((1u << bits) - 1u);
  return o == out.size() && unused == 0;
}

template <typename Chars>
SecretBytes decodeSecret(const Chars &text, const std::string &failureCode, std::size_t expectedLength) {
  SecretBytes decoded;
  if (!decodeInto(text, decoded) || decoded.size() != expectedLength) throw EncodingException(failureCode);
  return decoded;
}

}  // namespace

QString canonicalBase64Url(std::span<const std::uint8_t> bytes) {
  std::string text;
  encodeInto(bytes, text);
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString canonicalBase64Url(const QByteArray &bytes) {
  return canonicalBase64Url(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes.constData()), bytes.size()));
}

SecretBytes canonicalBase64UrlSecret(std::span<const std::uint8_t> secret) {
  SecretBytes text;
  encodeInto(secret, text);
  return text;
}

QByteArray decodeBase64UrlBytes(QStringView text, const std::string &failureCode, qsizetype expectedLength) {
  std::vector<std::uint8_t> decoded;
  // The decoded bytes pass through an ordinary vector here, so secrets belong in
  // decodeBase64UrlSecret.
  if (!decodeInto(text, decoded) || static_cast<qsizetype>(decoded.size()) != expectedLength) {
    throw EncodingException(failureCode);
  }
  return QByteArray(reinterpret_cast<const char *>(decoded.data()), static_cast<qsizetype>(decoded.size()));
}

SecretBytes decodeBase64UrlSecret(std::span<const std::uint8_t> text, const std::string &failureCode,
                                  std::size_t expectedLength) {
  return decodeSecret(text, failureCode, expectedLength);
}

SecretBytes decodeBase64UrlSecret(QStringView text, const std::string &failureCode, std::size_t expectedLength) {
  return decodeSecret(text, failureCode, expectedLength);
}

}  // namespace qf
