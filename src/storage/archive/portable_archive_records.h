#pragma once
// Key derivation and record I/O of the portable archive: Argon2id from the passphrase (run on a
// worker thread and awaited), and writing or reading one AES-256-GCM record on an open file.
// Each record holds at most 4 MiB of plaintext, so memory stays bounded by one chunk.
#include "core/secret_bytes.h"
#include "storage/archive/portable_archive_codec.h"

#include <QByteArray>

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <span>

namespace qf {
class AesGcm;
class LocalFile;
}

namespace qf::archive_codec {

// Argon2id version 1.3, no secret and no associated data, 32-byte output. Any failure, or an
// output of another length, is cryptographicFailure. Blocks; thread-safe.
SecretBytes deriveArchiveKey(const SecretBytes &passphrase, const QByteArray &salt,
                             const PortableArchiveKdfParameters &kdf);
// The same on a worker thread, awaited by the calling coroutine.
QCoro::Task<SecretBytes> deriveArchiveKeyOffThread(SecretBytes passphrase, QByteArray salt,
                                                   PortableArchiveKdfParameters kdf);

// The record cipher for an archive key; cryptographicFailure when the key is not 32 bytes.
AesGcm makeRecordCipher(const SecretBytes &key);

// Writes record header, ciphertext and tag. Write failures: destinationUnavailable.
void writeRecord(const QByteArray &header, AesGcm &cipher, const QByteArray &noncePrefix, LocalFile &file,
                 std::span<const std::uint8_t> plaintext, std::int64_t sequenceNumber, RecordType type);

// Seals one record in place. `record` is the record as stored: room for the record header, the
// plaintext, room for the tag (plaintext length + 28 bytes); the header is filled in and the
// plaintext becomes ciphertext and tag, so the record is written in one call.
void sealRecordInPlace(const QByteArray &header, AesGcm &cipher, const QByteArray &noncePrefix,
                       std::span<std::uint8_t> record, std::int64_t sequenceNumber, RecordType type);

// Opens the ciphertext and tag of a record whose header was checked, in place: the plaintext
// replaces the ciphertext at the start of `sealed`. A tag that does not verify: authenticationFailed
// (the partial plaintext is wiped).
void openRecordInPlace(const QByteArray &header, AesGcm &cipher, const QByteArray &noncePrefix,
                       const RecordHeader &record, std::span<std::uint8_t> sealed);

// Reads exactly `count` bytes (0 to 4 MiB, else archiveCorrupt); an early end of file erases the
// buffer and is archiveCorrupt; a read error is sourceReadFailed.
QByteArray readExactly(LocalFile &file, std::int64_t count);

RecordHeader readRecordHeader(LocalFile &file, std::uint32_t expectedSequence, RecordType expectedType,
                              std::uint32_t maximumLength,
                              std::optional<std::uint32_t> exactPlaintextLength = std::nullopt);

// Reads ciphertext and tag of the record whose header was just read and decrypts them into
// `plaintext` (resized to the record's length). A tag that does not verify: authenticationFailed.
void readAndDecryptRecord(const QByteArray &header, LocalFile &file, AesGcm &cipher, const QByteArray &noncePrefix,
                          const RecordHeader &record, QByteArray &plaintext);

}  // namespace qf::archive_codec
