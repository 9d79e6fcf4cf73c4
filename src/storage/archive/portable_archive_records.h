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
