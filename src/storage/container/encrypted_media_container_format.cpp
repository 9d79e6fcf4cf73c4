/*
 * Encodes and decodes the fixed header and derives the nonces, authenticated data and lengths on
 * which writing and reading must agree. buildHeader and parseHeader mirror each other through the
 * same offsets, and parseHeader accepts a header only when its fields fit together. Chunk count
 * and stored size follow from the plaintext length alone, so they can be recomputed and compared
 * instead of believed.
 */
#include "storage/container/encrypted_media_container_format.h"

#include "core/constant_time_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "storage/container/encrypted_media_container_exception.h"

#include <QRegularExpression>

#include <algorithm>

namespace qf::media_container {
namespace {

// Eight characters without a terminating NUL, so it has to be copied and compared by length.
constexpr char kMagic[8] = {'Q', 'F', 'M', 'E', 'N', 'C', '0', '1'};
// The domain labels with their terminating NUL.
constexpr char kWrapDomain[] = "quillfence/media/dek-wrap/v1";
constexpr char kChunkDomain[] = "quillfence/media/chunk/v1";

// Fills from the last byte backwards: 176 in width 2 becomes 00 B0. Bits that do not fit in
// `width` bytes are dropped silently, so the value must fit.
void putBigEndian(std::uint8_t *out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

std::uint64_t getBigEndian(const std::uint8_t *in, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | in[i];
  return value;
}

void appendBigEndian32(QByteArray &out, std::uint32_t value) {
  std::uint8_t bytes[4];
  putBigEndian(bytes, value, 4);
  out.append(reinterpret_cast<const char *>(bytes), 4);
}

[[noreturn]] void corrupt() {
  throw EncryptedMediaContainerException(EncryptedMediaContainerFailure::containerCorrupt);
}

}  // namespace

HeaderBytes buildHeader(std::int64_t plaintextLength, std::uint32_t chunkCount, std::span<const std::uint8_t> keyId,
                        std::span<const std::uint8_t> plaintextSha256, std::span<const std::uint8_t> bindingSha256,
                        std::span<const std::uint8_t> wrapNonce, std::span<const std::uint8_t> noncePrefix) {
  HeaderBytes header{};
  std::copy(std::begin(kMagic), std::end(kMagic), header.begin());
  putBigEndian(header.data() + 8, kFormatVersion, 2);
  putBigEndian(header.data() + 10, kHeaderBytes, 2);
  putBigEndian(header.data() + 12, kChunkBytes, 4);
  putBigEndian(header.data() + 16, static_cast<std::uint64_t>(plaintextLength), 8);
  putBigEndian(header.data() + 24, chunkCount, 4);
  // Each span is copied at its own length, so the caller must pass exact sizes. The fields touch:
  // 28 + 16 = 44, 44 + 32 = 76, 76 + 32 = 108, 108 + 12 = 120, 120 + 8 = 128.
  std::copy(keyId.begin(), keyId.end(), header.begin() + kKeyIdOffset);
  std::copy(plaintextSha256.begin(), plaintextSha256.end(), header.begin() + kPlaintextShaOffset);
  std::copy(bindingSha256.begin(), bindingSha256.end(), header.begin() + kBindingShaOffset);
  std::copy(wrapNonce.begin(), wrapNonce.end(), header.begin() + kWrapNonceOffset);
  std::copy(noncePrefix.begin(), noncePrefix.end(), header.begin() + kNoncePrefixOffset);
  return header;
}

QByteArray wrapAad(std::span<const std::uint8_t> header) {
  // 29 label bytes and 128 header bytes make 157; stopping there leaves out the wrapped key and
  // tag, which do not exist yet when the key is wrapped.
  QByteArray aad(kWrapDomain, sizeof(kWrapDomain));  // includes the NUL
  aad.append(reinterpret_cast<const char *>(header.data()), kWrapAuthenticatedHeaderBytes);
  return aad;
}

// A chunk moved to another index, cut to another length or placed under another header fails its
// tag check. The header must already hold the wrapped key and tag, because all 176 bytes count: 26
// + 176 + 4 + 4 = 210.
QByteArray chunkAad(std::span<const std::uint8_t> header, std::uint32_t index, std::uint32_t length) {
  QByteArray aad(kChunkDomain, sizeof(kChunkDomain));
  aad.append(reinterpret_cast<const char *>(header.data()), kHeaderBytes);
  appendBigEndian32(aad, index);
  appendBigEndian32(aad, length);
  return aad;
}

Nonce contentNonce(std::span<const std::uint8_t> prefix, std::int64_t index) {
  // A larger index would lose its high bits in the four-byte field and repeat a nonce under the
  // same key, which breaks GCM.
  if (prefix.size() != kNoncePrefixBytes || index < 0 || index > 0xFFFFFFFFLL) corrupt();
  Nonce nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  putBigEndian(nonce.data() + kNoncePrefixBytes, static_cast<std::uint64_t>(index), 4);
  return nonce;
}

// For 1,048,577 bytes, chunk 0 gives 1,048,576, chunk 1 gives 1 and chunk 2 gives -1,048,575.
std::int64_t chunkPlaintextLength(std::int64_t plaintextLength, std::int64_t index) {
  return std::min(plaintextLength - index * kChunkBytes, kChunkBytes);
}

// Rounds up: 1,048,576 bytes need one chunk, 1,048,577 need two.
std::int64_t chunkCountFor(std::int64_t plaintextLength) { return (plaintextLength + kChunkBytes - 1) / kChunkBytes; }

// GCM ciphertext is as long as its plaintext, so only tags and header add to it: 1,048,577 + 2 ×
// 16 + 176 = 1,048,785.
std::int64_t storedLengthFor(std::int64_t plaintextLength) {
  return plaintextLength + static_cast<std::int64_t>(kTagBytes) * chunkCountFor(plaintextLength) +
         static_cast<std::int64_t>(kHeaderBytes);
}

void ParsedHeader::erase() {
  eraseBytes(raw);
  eraseBytes(keyId);
  eraseBytes(plaintextSha256);
  eraseBytes(bindingSha256);
  eraseBytes(wrapNonce);
  eraseBytes(noncePrefix);
}

ParsedHeader parseHeader(std::span<const std::uint8_t> bytes) {
  // Comes first because everything below reads at fixed offsets.
  if (bytes.size() != kHeaderBytes) corrupt();
  if (!constantTimeBytesEqual(bytes.first(8),
                              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(kMagic), 8))) {
    corrupt();
  }
  // Tested before the remaining fields, so another version is reported as such and not as damage.
  if (getBigEndian(bytes.data() + 8, 2) != kFormatVersion) {
    throw EncryptedMediaContainerException(EncryptedMediaContainerFailure::unsupportedFormatVersion);
  }
  if (getBigEndian(bytes.data() + 10, 2) != kHeaderBytes) corrupt();
  if (getBigEndian(bytes.data() + 12, 4) != static_cast<std::uint64_t>(kChunkBytes)) corrupt();
  const auto plaintextLength = static_cast<std::int64_t>(getBigEndian(bytes.data() + 16, 8));
  // A stored value of 2^63 or more turns negative in the cast and fails the lower bound. The upper
  // bounds also keep the rounding in chunkCountFor from overflowing.
  if (plaintextLength < 1 || plaintextLength > kMaxFormatPlaintextLength ||
      plaintextLength > MediaLibraryConstraints::kMaxPlaintextByteLength) {
    corrupt();
  }
  const auto chunkCount = static_cast<std::int64_t>(getBigEndian(bytes.data() + 24, 4));
  if (chunkCount != chunkCountFor(plaintextLength)) corrupt();
  ParsedHeader parsed;
  // The full copy keeps the wrapped key and tag, which chunkAad needs along with the other header
  // bytes.
  std::copy(bytes.begin(), bytes.end(), parsed.raw.begin());
  parsed.plaintextLength = plaintextLength;
  parsed.chunkCount = chunkCount;
  std::copy_n(bytes.begin() + kKeyIdOffset, parsed.keyId.size(), parsed.keyId.begin());
  std::copy_n(bytes.begin() + kPlaintextShaOffset, parsed.plaintextSha256.size(), parsed.plaintextSha256.begin());
  std::copy_n(bytes.begin() + kBindingShaOffset, parsed.bindingSha256.size(), parsed.bindingSha256.begin());
  std::copy_n(bytes.begin() + kWrapNonceOffset, parsed.wrapNonce.size(), parsed.wrapNonce.begin());
  std::copy_n(bytes.begin() + kNoncePrefixOffset, parsed.noncePrefix.size(), parsed.noncePrefix.begin());
  return parsed;
}

std::optional<QByteArray> decodeLowercaseHex(const QString &text, qsizetype length) {
  // The anchors cover the whole text; `$` would also let a trailing newline through. The plus sign
  // makes empty text fail even for length zero.
  static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]+\\z"));
  if (text.size() != length * 2 || !pattern.match(text).hasMatch()) return std::nullopt;
  return QByteArray::fromHex(text.toLatin1());
}

QString lowercaseHex(std::span<const std::uint8_t> bytes) {
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size())).toHex());
}

}  // namespace qf::media_container
