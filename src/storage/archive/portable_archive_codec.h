#pragma once
// The byte layout of the portable encrypted media archive: the 56-byte header, the 12-byte record
// headers, each record's nonce and authenticated data, the canonical manifest, the passphrase
// encoding and the path set rules. Pure functions without I/O; every refusal is a
// PortableEncryptedMediaArchiveException with its failure. Thread-safe (no state).
#include "core/secret_bytes.h"
#include "storage/archive/portable_archive_failure.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace qf {

struct PortableArchiveKdfParameters {
  std::uint32_t memory = 0;  // KiB
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;

  // "PortableArchiveKdfParameters(memory: [REDACTED], iterations: [REDACTED], parallelism: [REDACTED])"
  QString toString() const;
  bool operator==(const PortableArchiveKdfParameters &) const = default;
};

// What the manifest says of one entry. Checks nothing when built; the writer and the reader check
// it where they use it.
struct PortableArchiveEntryMetadata {
  QString path;
  std::int64_t length = 0;
  QString sha256;  // 64 lower-case hexadecimal digits

  // "PortableArchiveEntryMetadata(length: <n>, sensitive fields: [REDACTED])"
  QString toString() const;
  bool operator==(const PortableArchiveEntryMetadata &) const = default;
};

namespace archive_codec {

inline constexpr int kHeaderLength = 56;
inline constexpr int kRecordHeaderLength = 12;
inline constexpr int kTagLength = 16;
inline constexpr int kKeyLength = 32;
inline constexpr int kNonceLength = 12;
inline constexpr int kSaltLength = 16;
inline constexpr int kNoncePrefixLength = 8;
inline constexpr int kAadLength = 112;
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::uint8_t kKdfArgon2id = 1;
inline constexpr std::uint8_t kArgon2Version = 0x13;
inline constexpr std::uint32_t kMinKdfMemoryKiB = 8192;
inline constexpr std::uint32_t kMaxKdfMemoryKiB = 65536;
inline constexpr std::uint32_t kMaxKdfIterations = 3;
inline constexpr std::uint32_t kMinChunkSize = 65536;
inline constexpr std::uint32_t kMaxChunkSize = 4194304;
inline constexpr std::uint32_t kWriterChunkSize = 1048576;
inline constexpr std::int64_t kMaxRecordPlaintext = 4194304;
inline constexpr std::int64_t kMaxManifestLength = 4194304;
inline constexpr std::int64_t kMaxEntries = 10000;
inline constexpr std::int64_t kMaxEntryLength = std::int64_t{1} << 36;
inline constexpr std::int64_t kMaxTotalBytes = std::int64_t{1} << 39;
inline constexpr std::int64_t kMaxDataRecords = 1000000;
inline constexpr std::int64_t kMaxSequenceNumber = 4294967295;
inline constexpr std::int64_t kRecordOverhead = kRecordHeaderLength + kTagLength;   // 28
inline constexpr std::int64_t kMinArchiveLength = kHeaderLength + kRecordOverhead;  // 84
inline constexpr std::int64_t kMaxArchiveLength =
    kMinArchiveLength + kMaxManifestLength + kMaxTotalBytes + kRecordOverhead * kMaxDataRecords;
inline constexpr int kMinPassphraseBytes = 12;
inline constexpr int kMaxPassphraseBytes = 1024;

// The writer's parameters are the largest a reader accepts.
inline constexpr PortableArchiveKdfParameters kWriterKdfParameters{65536, 3, 1};

enum class RecordType : std::uint8_t { manifest = 1, data = 2 };

QByteArray magic();         // "QFPMA001"
QByteArray recordDomain();  // "quillfence-portable-media-archive-record-v1" and one zero byte

// True when a reader accepts the parameters.
bool kdfParametersAccepted(const PortableArchiveKdfParameters &parameters);
bool chunkSizeAccepted(std::uint32_t chunkSize);

QByteArray buildHeader(std::uint32_t chunkSize, const QByteArray &noncePrefix, const PortableArchiveKdfParameters &kdf,
                       const QByteArray &salt);

struct ParsedHeader {
  PortableArchiveKdfParameters kdf;
  std::uint32_t chunkSize = 0;
  QByteArray salt;
  QByteArray noncePrefix;
};
ParsedHeader parseHeader(const QByteArray &header);

QByteArray buildRecordHeader(std::uint32_t plaintextLength, std::uint32_t sequenceNumber, RecordType type);

struct RecordHeader {
  QByteArray bytes;
  std::uint32_t sequenceNumber = 0;
  std::uint32_t plaintextLength = 0;
};
// Checks 12 record header bytes already read against what the reader expects (archiveCorrupt).
RecordHeader checkRecordHeader(const QByteArray &bytes, std::uint32_t expectedSequence, RecordType expectedType,
                               std::uint32_t maximumLength, std::optional<std::uint32_t> exactPlaintextLength);

QByteArray recordNonce(const QByteArray &noncePrefix, std::uint32_t sequenceNumber);
QByteArray recordAad(const QByteArray &header, const QByteArray &recordHeader);

struct ManifestEntry {
  PortableArchiveEntryMetadata metadata;
  QByteArray digest;  // 32 bytes
  std::int64_t recordCount = 0;
};

// Records needed for an entry of this length: the length divided by the chunk size, rounded up.
std::int64_t recordCountFor(std::int64_t length, std::uint32_t chunkSize);

// The compact manifest; entries already sorted by path. Outside 1 to 4 MiB: invalidInput.
QByteArray encodeManifest(const std::vector<ManifestEntry> &entries, std::int64_t recordCount, std::int64_t totalBytes,
                          std::uint32_t chunkSize);

struct ParsedManifest {
  std::vector<ManifestEntry> entries;
  std::int64_t recordCount = 0;
  std::int64_t totalBytes = 0;
};
// Accepts exactly the canonical text of a content; every refusal is archiveCorrupt.
ParsedManifest parseManifest(const QByteArray &plaintext, std::uint32_t chunkSize);

// NFC, UTF-8, 12 to 1,024 bytes; a lone surrogate or a length outside: passphraseRejected.
SecretBytes encodePassphrase(const QString &passphrase);

// The path set rules; a breach fails with `failure`.
void validatePortablePathSet(const QStringList &paths, PortableEncryptedMediaArchiveFailure failure);
// One path's rule (the media library's file path policy); a breach fails with `failure`.
void validatePortablePath(const QString &path, PortableEncryptedMediaArchiveFailure failure);

bool isLowerSha256Hex(const QString &text);
// 64 lower-case hex digits to 32 bytes, else invalidInput.
QByteArray decodeSha256(const QString &text);
QString lowerHex(const QByteArray &bytes);

// Fresh random bytes for salts, nonce prefixes and tokens; failures and all-zero: entropyUnavailable.
QByteArray entropy(int count);

bool isAllZero(const QByteArray &bytes);

[[noreturn]] void fail(PortableEncryptedMediaArchiveFailure failure);

}  // namespace archive_codec
}  // namespace qf
