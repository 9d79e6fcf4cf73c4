#pragma once
// The byte layout and key schedule of the cloud event media container "QFCLOUD1", shared by its
// writer and its read session. Integers are unsigned big-endian unless said otherwise.
//   prefix (16): magic "QFCLOUD1", version 1 (4), header block length 1,040 (4)
//   header block (1,040): AES-256-GCM of 1,024 bytes (J (4), J bytes of compact JSON, zero fill) and
//     its tag, under the header key and nonce, authenticated data = prefix || container binding
//   chunk i (1,048,592): AES-256-GCM of a full 1 MiB block (the last one zero-filled) and its tag,
//     nonce = chunk nonce prefix (8) || i (4), authenticated data = "quillfence-cloud-media-chunk-aad-v1"
//     0x00 || binding digest || SHA-256 of the first 1,056 container bytes || i (4)
// Keys: HKDF-SHA256 (RFC 5869) with the asset nonce as salt and the 32-byte event key as input; each
// value expands with info = its label || the binding digest. Nothing is drawn at random, so the same
// inputs give the same container. Refusals throw CloudEventMediaContainerException. Any thread.
#include "security/crypto/byte_view.h"
#include "storage/cloud_media/cloud_event_media_records.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace qf::cloud_media {

inline constexpr std::int64_t kPrefixBytes = 16;
inline constexpr std::int64_t kHeaderPlaintextBytes = 1024;
inline constexpr std::int64_t kHeaderBlockBytes = 1040;
inline constexpr std::int64_t kFixedBytes = 1056;
inline constexpr std::int64_t kMaxHeaderJsonBytes = 1020;
inline constexpr std::int64_t kChunkBytes = 1'048'576;
inline constexpr std::int64_t kSealedChunkBytes = 1'048'592;
inline constexpr std::int64_t kMaxPlaintextBytes = 133'169'152;
inline constexpr std::int64_t kMaxContainerBytes = 134'217'728;
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kEventKeyBytes = 32;
inline constexpr std::size_t kChunkAadBytes = 104;
inline constexpr const char *kContentFormat = "quillfence-cloud-media-aes256gcm-chunked-v1";
inline constexpr const char *kMediaType = "video/mp4";

using ChunkNonce = std::array<std::uint8_t, 12>;
using ChunkAad = std::array<std::uint8_t, kChunkAadBytes>;

// ceil(L / 1 MiB) for 1 <= L; the container length 1,056 + n x 1,048,592.
std::int64_t chunkCountFor(std::int64_t plaintextLength);
std::int64_t containerLengthFor(std::int64_t chunkCount);

// The container binding of a scope: never stored, it feeds the key schedule and the header's
// authenticated data.
QByteArray containerBinding(const CloudEventMediaScope &scope);

// Everything derived from an event key and a scope. erase() zero-fills every member.
struct KeySchedule {
  QByteArray binding;
  QByteArray bindingDigest;
  SecretBytes headerKey;
  SecretBytes headerNonce;
  SecretBytes chunkKey;
  SecretBytes chunkNoncePrefix;
  void erase();
};

// eventKey must be 32 bytes (std::invalid_argument otherwise; callers check it first).
KeySchedule deriveKeySchedule(ByteView eventKey, const CloudEventMediaScope &scope);

QByteArray prefixBytes();
// The magic (compared in constant time), then the version 1 and the header block length 1,040;
// anything else (or not 16 bytes) is containerCorrupt.
void validatePrefix(ByteView prefix);

// The 1,024-byte header plaintext; a JSON longer than 1,020 bytes is invalidInput.
SecretBytes headerPlaintext(const CloudEventMediaScope &scope, std::int64_t plaintextLength,
                            const QString &plaintextSha256, std::int64_t chunkCount);
QByteArray headerAad(ByteView prefix, const QByteArray &binding);
ChunkNonce chunkNonce(ByteView noncePrefix, std::int64_t index);
ChunkAad chunkAad(ByteView bindingDigest, ByteView headerDigest, std::int64_t index);

// Checks the opened 1,024 header bytes against the manifest's container length and the scope:
// every miss is containerCorrupt, except a plaintext digest that is not canonical base64url of 32
// bytes (invalidInput).
CloudMediaDecryptedHeader parseHeader(ByteView plaintext, std::int64_t manifestCiphertextLength,
                                      const CloudEventMediaScope &scope);

}  // namespace qf::cloud_media
