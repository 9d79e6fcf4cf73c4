/*
 * Derives the archive key from a passphrase and seals or opens single records with the cipher made
 * from it. The file header and nonce prefix passed in stay with the archive, while the sequence
 * number changes from record to record: prefix and number give the nonce, file header and record
 * header the associated data. On the reading side the record header comes first and its checked
 * length decides how much body follows. Errors of the cipher and the file become the archive's own
 * failure values, and a failed opening erases its output before it throws.
 */
#include "storage/archive/portable_archive_records.h"

#include "core/constant_time_bytes.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/argon2id.h"
#include "security/crypto/crypto_error.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

namespace qf::archive_codec {
namespace {

using Failure = PortableEncryptedMediaArchiveFailure;

// The record format and the cipher each define these sizes; a difference stops the build here
// instead of producing records of the wrong shape.
static_assert(AesGcm::kNonceBytes == kNonceLength && AesGcm::kTagBytes == kTagLength,
              "The archive's records need a 12-byte nonce and a 16-byte tag.");

}  // namespace

SecretBytes deriveArchiveKey(const SecretBytes &passphrase, const QByteArray &salt,
                             const PortableArchiveKdfParameters &kdf) {
  try {
    const SecretBytes password(passphrase.begin(), passphrase.end());
    SecretBytes key = argon2id(byteView(password), byteView(salt),
                               Argon2idParameters{kdf.memory, kdf.iterations, kdf.parallelism}, kKeyLength);
    if (key.size() != static_cast<std::size_t>(kKeyLength)) fail(Failure::cryptographicFailure);
    return key;
  } catch (const PortableEncryptedMediaArchiveException &) {
    // The archive's own exceptions leave unchanged; anything else, such as std::bad_alloc when the
    // memory for the derivation cannot be had, becomes cryptographicFailure below.
    throw;
  } catch (...) {
    fail(Failure::cryptographicFailure);
  }
}

QCoro::Task<SecretBytes> deriveArchiveKeyOffThread(SecretBytes passphrase, QByteArray salt,
                                                   PortableArchiveKdfParameters kdf) {
  // The worker owns its own copy of the passphrase bytes; both copies are zeroed on release.
  // Failures come back as an empty key rather than as an exception crossing the thread.
  QFuture<SecretBytes> future = QtConcurrent::run([passphrase = std::move(passphrase), salt, kdf]() -> SecretBytes {
    try {
      return deriveArchiveKey(passphrase, salt, kdf);
    } catch (...) {
      return {};
    }
  });
  SecretBytes key = co_await future;
  // An empty key is how the worker reports failure, so this length check turns it back into an
  // exception on the awaiting side.
  if (key.size() != static_cast<std::size_t>(kKeyLength)) fail(Failure::cryptographicFailure);
  co_return key;
}

AesGcm makeRecordCipher(const SecretBytes &key) {
  if (key.size() != static_cast<std::size_t>(kKeyLength)) fail(Failure::cryptographicFailure);
  try {
    return AesGcm(key);
  } catch (...) {
    fail(Failure::cryptographicFailure);
  }
}

void writeRecord(const QByteArray &header, AesGcm &cipher, const QByteArray &noncePrefix, LocalFile &file,
                 std::span<const std::uint8_t> plaintext, std::int64_t sequenceNumber, RecordType type) {
  // Checked on the wide values before the casts below, where a negative number would wrap into a
  // plausible one: -1 would become 4294967295.
  if (sequenceNumber < 0 || sequenceNumber > kMaxSequenceNumber ||
      static_cast<std::int64_t>(plaintext.size()) > kMaxRecordPlaintext)
    fail(Failure::invalidInput);
  const auto sequence = static_cast<std::uint32_t>(sequenceNumber);
  const QByteArray recordHeader = buildRecordHeader(static_cast<std::uint32_t>(plaintext.size()), sequence, type);
  const QByteArray nonce = recordNonce(noncePrefix, sequence);
  // The record header goes into the associated data along with the file header, so a change to the
  // stored length, sequence number or type makes the tag fail on opening.
  const QByteArray aad = recordAad(header, recordHeader);
  QByteArray sealed;
  try {
    sealed = cipher.seal(byteView(nonce), byteView(aad), plaintext);
  } catch (...) {
    fail(Failure::cryptographicFailure);
  }
  // The sealed form is the ciphertext followed by the tag: 100 bytes of plaintext must give 116.
  if (sealed.size() != static_cast<qsizetype>(plaintext.size()) + kTagLength) fail(Failure::cryptographicFailure);
  try {
    file.writeAll(byteView(recordHeader));
    file.writeAll(byteView(sealed));
  } catch (const FileSystemError &) {
    fail(Failure::destinationUnavailable);
  }
}

void sealRecordInPlace(const QByteArray &header, AesGcm &cipher, const QByteArray &noncePrefix,
                       std::span<std::uint8_t> record, std::int64_t sequenceNumber, RecordType type) {
  // Must come before the subtraction, which is unsigned and would wrap to a huge length for a span
  // shorter than the 28 bytes of overhead. A span of 128 bytes carries 100 bytes of plaintext.
  if (record.size() < static_cast<std::size_t>(kRecordOverhead)) fail(Failure::invalidInput);
  const std::size_t plaintextLength = record.size() - kRecordOverhead;
  if (sequenceNumber < 0 || sequenceNumber > kMaxSequenceNumber ||
      static_cast<std::int64_t>(plaintextLength) > kMaxRecordPlaintext)
    fail(Failure::invalidInput);
  const auto sequence = static_cast<std::uint32_t>(sequenceNumber);
  const QByteArray recordHeader = buildRecordHeader(static_cast<std::uint32_t>(plaintextLength), sequence, type);
  const QByteArray nonce = recordNonce(noncePrefix, sequence);
  const QByteArray aad = recordAad(header, recordHeader);
  std::copy(recordHeader.cbegin(), recordHeader.cend(), record.begin());
  // Input and output start at the same address. For a record of 128 bytes the body is 116 long:
  // the cipher reads its first 100 bytes and fills all 116, the last 16 with the tag.
  const std::span<std::uint8_t> body = record.subspan(kRecordHeaderLength);
  try {
    cipher.seal(byteView(nonce), byteView(aad), ByteView(body.first(plaintextLength)), body);
  } catch (...) {
    fail(Failure::cryptographicFailure);
  }
}

void openRecordInPlace(const QByteArray &header, AesGcm &cipher, const QByteArray &noncePrefix,
                       const RecordHeader &record, std::span<std::uint8_t> sealed) {
  // The span must match the length in the checked header exactly, since that length also decides
  // below how much of it receives plaintext.
  if (sealed.size() != static_cast<std::size_t>(record.plaintextLength) + kTagLength) fail(Failure::archiveCorrupt);
  const QByteArray nonce = recordNonce(noncePrefix, record.sequenceNumber);
  const QByteArray aad = recordAad(header, record.bytes);
  try {
    cipher.open(byteView(nonce), byteView(aad), ByteView(sealed), sealed.first(record.plaintextLength));
  } catch (const CryptoError &error) {
    // The cipher writes its output over the input, so the whole span is wiped before the exception
    // leaves.
    eraseBytes(sealed);
    fail(error.failure() == CryptoFailure::authenticationFailed ? Failure::authenticationFailed
                                                                : Failure::archiveCorrupt);
  } catch (...) {
    eraseBytes(sealed);
    fail(Failure::archiveCorrupt);
  }
}

QByteArray readExactly(LocalFile &file, std::int64_t count) {
  // Bounds the count before memory is allocated for it; the largest accepted value is the body of
  // a full record, 4 MiB of ciphertext plus the 16-byte tag.
  if (count < 0 || count > kMaxRecordPlaintext + kTagLength) fail(Failure::archiveCorrupt);
  QByteArray buffer(static_cast<qsizetype>(count), Qt::Uninitialized);
  std::size_t got = 0;
  try {
    got = file.readFull(mutableByteView(buffer));
  } catch (const FileSystemError &) {
    eraseBytes(buffer);
    fail(Failure::sourceReadFailed);
  }
  // The buffer was allocated uninitialized, so after a short read its tail holds no file data and
  // the whole buffer is given up.
  if (got != static_cast<std::size_t>(count)) {
    eraseBytes(buffer);
    fail(Failure::archiveCorrupt);
  }
  return buffer;
}

RecordHeader readRecordHeader(LocalFile &file, std::uint32_t expectedSequence, RecordType expectedType,
                              std::uint32_t maximumLength, std::optional<std::uint32_t> exactPlaintextLength) {
  // The expected sequence number and type come from the caller's place in the archive, not from
  // the file, so a record that was moved or repeated can be told from the right one.
  return checkRecordHeader(readExactly(file, kRecordHeaderLength), expectedSequence, expectedType, maximumLength,
                           exactPlaintextLength);
}

void readAndDecryptRecord(const QByteArray &header, LocalFile &file, AesGcm &cipher, const QByteArray &noncePrefix,
                          const RecordHeader &record, QByteArray &plaintext) {
  // Ciphertext and tag are read as one run: the sealed form the cipher opens.
  const QByteArray sealed = readExactly(file, static_cast<std::int64_t>(record.plaintextLength) + kTagLength);
  const QByteArray nonce = recordNonce(noncePrefix, record.sequenceNumber);
  const QByteArray aad = recordAad(header, record.bytes);
  // Sized before opening because the cipher writes straight into it; a caller can pass the same
  // array for one record after another.
  plaintext.resize(record.plaintextLength);
  try {
    cipher.open(byteView(nonce), byteView(aad), byteView(sealed), mutableByteView(plaintext));
  } catch (const CryptoError &error) {
    eraseBytes(plaintext);
    fail(error.failure() == CryptoFailure::authenticationFailed ? Failure::authenticationFailed
                                                                : Failure::archiveCorrupt);
  } catch (...) {
    eraseBytes(plaintext);
    fail(Failure::archiveCorrupt);
  }
  if (plaintext.size() != static_cast<qsizetype>(record.plaintextLength)) {
    eraseBytes(plaintext);
    fail(Failure::archiveCorrupt);
  }
}

}  // namespace qf::archive_codec
