#pragma once
// The byte layout of the local encrypted media container "QFMENC01", shared by its writer and its
// read session. Integers are unsigned big-endian. Header (176 bytes): magic(8) version(2)=1
// headerLength(2)=176 chunkSize(4)=1048576 plaintextLength(8) chunkCount(4) keyId(16)
// plaintextSha256(32) bindingSha256(32) wrapNonce(12) chunkNoncePrefix(8) wrappedDataKey(32)
// wrapTag(16). Body: chunk i = AES-256-GCM ciphertext of plaintext [i MiB, i MiB + n(i)) and its
// 16-byte tag, nonce = prefix || i (4 bytes), authenticated data = "quillfence/media/chunk/v1\0" ||
// whole header || i || n(i). The data key is wrapped under the master key with the wrap nonce and
// "quillfence/media/dek-wrap/v1\0" || header bytes 0-127.
#include "core/secret_bytes.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qf::media_container {

inline constexpr std::size_t kHeaderBytes = 176;
inline constexpr std::size_t kWrapAuthenticatedHeaderBytes = 128;
inline constexpr std::int64_t kChunkBytes = 1048576;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::int64_t kStoredChunkBytes = kChunkBytes + static_cast<std::int64_t>(kTagBytes);
inline constexpr std::int64_t kMaxFormatPlaintextLength = 4503599626321920;  // 4,294,967,295 chunks
inline constexpr std::size_t kDataKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kNoncePrefixBytes = 8;
inline constexpr std::size_t kMaxBindingBytes = 65536;
inline constexpr std::uint16_t kFormatVersion = 1;

// Field offsets within the header.
inline constexpr std::size_t kKeyIdOffset = 28;
inline constexpr std::size_t kPlaintextShaOffset = 44;
inline constexpr std::size_t kBindingShaOffset = 76;
inline constexpr std::size_t kWrapNonceOffset = 108;
inline constexpr std::size_t kNoncePrefixOffset = 120;
inline constexpr std::size_t kWrappedKeyOffset = 128;
inline constexpr std::size_t kWrapTagOffset = 160;

using HeaderBytes = std::array<std::uint8_t, kHeaderBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// Bytes 0-127 filled in; 128-175 (the wrap's own output) left zero.
HeaderBytes buildHeader(std::int64_t plaintextLength, std::uint32_t chunkCount, std::span<const std::uint8_t> keyId,
                        std::span<const std::uint8_t> plaintextSha256, std::span<const std::uint8_t> bindingSha256,
                        std::span<const std::uint8_t> wrapNonce, std::span<const std::uint8_t> noncePrefix);

QByteArray wrapAad(std::span<const std::uint8_t> header);                                              // 157 bytes
QByteArray chunkAad(std::span<const std::uint8_t> header, std::uint32_t index, std::uint32_t length);  // 210 bytes
// Throws EncryptedMediaContainerException(containerCorrupt) for a prefix that is not 8 bytes or an
// index outside 0..4294967295.
Nonce contentNonce(std::span<const std::uint8_t> prefix, std::int64_t index);

// Plaintext length of chunk i, or a non-positive value past the end.
std::int64_t chunkPlaintextLength(std::int64_t plaintextLength, std::int64_t index);
std::int64_t chunkCountFor(std::int64_t plaintextLength);
std::int64_t storedLengthFor(std::int64_t plaintextLength);

struct ParsedHeader {
  HeaderBytes raw{};
  std::int64_t plaintextLength = 0;
  std::int64_t chunkCount = 0;
  std::array<std::uint8_t, 16> keyId{};
  std::array<std::uint8_t, 32> plaintextSha256{};
  std::array<std::uint8_t, 32> bindingSha256{};
  std::array<std::uint8_t, kNonceBytes> wrapNonce{};
  std::array<std::uint8_t, kNoncePrefixBytes> noncePrefix{};
  std::int64_t impliedStoredLength() const { return storedLengthFor(plaintextLength); }
  void erase();
};

// Checks in order: 176 bytes, magic, version (unsupportedFormatVersion), header length, chunk
// size, plaintext length 1..20 GiB, chunk count; every other failure is containerCorrupt.
ParsedHeader parseHeader(std::span<const std::uint8_t> bytes);

// Exactly `length` bytes from `2 * length` lower-case hex digits, else none.
std::optional<QByteArray> decodeLowercaseHex(const QString &text, qsizetype length);
QString lowercaseHex(std::span<const std::uint8_t> bytes);

}  // namespace qf::media_container
