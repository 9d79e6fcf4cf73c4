#include "network/wire/canonical_base64url.h"

#include "core/constant_time_bytes.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <array>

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

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Decodes into `out` (resized to the decoded length); false for an empty text, a character outside
// the URL-safe alphabet (so also "=" and whitespace), a length of 4k+1, or non-zero unused bits.
// Refusing non-zero unused bits here is the same rule as comparing the re-encoding with the text.
template <typename Buffer>
bool decodeInto(const QString &text, Buffer &out) {
  const qsizetype n = text.size();
  if (n == 0 || n % 4 == 1) return false;
  out.assign(static_cast<std::size_t>(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1)), 0);
  std::size_t o = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (qsizetype i = 0; i < n; ++i) {
    const int index = alphabetIndex(text.at(i).unicode());
    if (index < 0) return false;
    acc = (acc << 6) | std::uint32_t(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  const std::uint32_t unused = acc & ((1u << bits) - 1u);
  return o == out.size() && unused == 0;
}

}  // namespace

QString canonicalBase64Url(std::span<const std::uint8_t> bytes) { return QString::fromLatin1(encode(bytes)); }

QString canonicalBase64Url(const QByteArray &bytes) {
  return canonicalBase64Url(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes.constData()), bytes.size()));
}

QString canonicalBase64Url(std::span<const int> values) {
  QByteArray bytes(static_cast<qsizetype>(values.size()), '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || values[i] > 255) throw ControlPlaneProtocolException("invalid_binary_value");
    bytes[static_cast<qsizetype>(i)] = static_cast<char>(values[i]);
  }
  return canonicalBase64Url(bytes);
}

QByteArray decodeCanonicalBase64Url(const QString &text, const std::string &failureCode, qsizetype expectedLength) {
  std::vector<std::uint8_t> decoded;
  if (!decodeInto(text, decoded) || static_cast<qsizetype>(decoded.size()) != expectedLength ||
      canonicalBase64Url(decoded) != text) {
    throw ControlPlaneProtocolException(failureCode);
  }
  return QByteArray(reinterpret_cast<const char *>(decoded.data()), static_cast<qsizetype>(decoded.size()));
}

SecretBytes decodeCanonicalBase64UrlSecret(const QString &text, const std::string &failureCode,
                                           std::size_t expectedLength) {
  SecretBytes decoded;
  // The alphabet check and zero unused bits in decodeInto make the encoding canonical; no re-encoding
  // of the secret is needed.
  if (!decodeInto(text, decoded) || decoded.size() != expectedLength) throw ControlPlaneProtocolException(failureCode);
  return decoded;
}

}  // namespace qf
