/*
 * Turns a plaintext file into an encrypted container, and opens a container for reading only after
 * checking it end to end. Both public coroutines delegate to an unmapped twin and pass whatever it
 * throws through containerFailureOf. Writing checks its arguments, takes the source's status,
 * creates the destination, wraps a fresh data key into the header, seals the chunks, proves the
 * source unchanged and closes. Reading checks the caller's record on its own, then the header
 * against it, unwraps the data key, validates the chunks and compares digests. Both runs compare a
 * file status taken at the start with one taken at the end.
 */
#include "storage/container/encrypted_media_container.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/crypto_error.h"
#include "security/crypto/sha256.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/container/encrypted_media_chunk_passes.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"

#include <array>
#include <exception>

namespace qf {

using Failure = EncryptedMediaContainerFailure;
namespace fmt = media_container;

namespace {

ByteView bytesOf(const QByteArray &bytes) { return byteView(bytes); }

// The expected plaintext or stored digest: exactly 64 lower-case hex digits.
std::array<std::uint8_t, 32> decodeSha256Digest(const QString &hex) {
  const std::optional<QByteArray> bytes = fmt::decodeLowercaseHex(hex, 32);
  // A digest that cannot be decoded counts as a bad argument, so it fails before a file is opened
  // or created.
  if (!bytes) throwContainerFailure(Failure::invalidInput);
  std::array<std::uint8_t, 32> digest{};
  std::copy(bytes->constBegin(), bytes->constEnd(), digest.begin());
  return digest;
}

// Takes 16 bytes as 32 lower-case hex digits. The length passed to the decoder is what keeps the
// copy inside the fixed array.
std::array<std::uint8_t, 16> decodeKeyId(const QString &hex) {
  const std::optional<QByteArray> bytes = fmt::decodeLowercaseHex(hex, 16);
  if (!bytes) throwContainerFailure(Failure::invalidInput);
  std::array<std::uint8_t, 16> keyId{};
  std::copy(bytes->constBegin(), bytes->constEnd(), keyId.begin());
  return keyId;
}

// Only this hash goes into the header, so a binding of one byte and one of kMaxBindingBytes take
// the same room there. An empty or longer binding is refused before it is hashed.
std::array<std::uint8_t, 32> authenticatedBindingDigest(const QByteArray &binding) {
  if (binding.isEmpty() || static_cast<std::size_t>(binding.size()) > fmt::kMaxBindingBytes) {
    throwContainerFailure(Failure::invalidInput);
  }
  return sha256Digest(bytesOf(QByteArray(binding.constData(), binding.size())));
}

// The caller names the failure, so one check serves both source and destination: a status that
// cannot be read and an entry that is not a regular file end in the same error.
LocalFileStatus regularFileStat(const QString &path, Failure failure) {
  try {
    const LocalFileStatus status = localFileStatus(path);
    if (status.type != FileEntityType::file) throwContainerFailure(failure);
    return status;
  } catch (const FileSystemError &) {
    throwContainerFailure(failure);
  }
}

// Runs while another failure is waiting to be thrown, so nothing may escape from here: an
// exception would replace the reason the write failed.
void deleteBestEffort(const QString &path) {
  try {
    if (localEntityType(path) != FileEntityType::notFound) deleteLocalFile(path);
  } catch (...) {
  }
}

// The caller's record of a container, checked before the file is opened.
struct ReadExpectation {
  std::int64_t plaintextLength = 0;
  // Redundant with plaintextLength on purpose: readExpectationOf accepts it only if it equals the
  // length computed from the plaintext length.
  std::int64_t storedLength = 0;
  // Derived from plaintextLength, not given by the caller, and later compared with the count in
  // the header.
  std::int64_t chunkCount = 0;
  std::array<std::uint8_t, 32> plaintextSha256{};
  std::array<std::uint8_t, 32> storedSha256{};
  std::array<std::uint8_t, 32> bindingSha256{};
};

// Checks the end in two ways: the reported length must match, and a one-byte read at offset
// `length` must return nothing. For a length of 1000, the bytes are 0 to 999, so a byte found at
// offset 1000 means the file goes on.
void verifyLengthAndEnd(LocalFile &file, std::int64_t length) {
  std::array<std::uint8_t, 1> probe{};
  if (file.length() != length || file.readAt(length, probe) != 0) throwContainerFailure(Failure::containerCorrupt);
}

}  // namespace

// An empty `random` is allowed and selects the system's generator in drawSecureBytes.
EncryptedMediaContainer::EncryptedMediaContainer(RandomSource random) : random_(std::move(random)) {}

// Whatever the source throws becomes entropyUnavailable, so callers see one failure for a custom
// source and for the system's.
void EncryptedMediaContainer::drawSecureBytes(std::span<std::uint8_t> out) const {
  try {
    if (random_) {
      random_(out);
    } else {
      fillSecureRandom(out);
    }
  } catch (...) {
    // The source may have filled part of the span before it threw; erasing it keeps a half-drawn
    // key or nonce from being left behind.
    eraseBytes(out);
    throwContainerFailure(Failure::entropyUnavailable);
  }
}

QCoro::Task<> EncryptedMediaContainer::settleFailedWriteClosures() { co_return; }
QCoro::Task<> EncryptedMediaContainer::settleFailedReadClosures() { co_return; }

// The byte array and strings are taken by value because a coroutine keeps its value parameters in
// its own frame across suspensions. masterKey is a reference, so the caller has to keep it alive
// until the task ends.
QCoro::Task<EncryptedMediaContainerMetadata> EncryptedMediaContainer::encryptFile(
    QByteArray binding, QString destinationPath, std::int64_t plaintextLength, QString plaintextSha256,
    const MediaEncryptionMasterKey &masterKey, QString sourcePath, Flush flush) {
  std::exception_ptr failure;
  try {
    co_return co_await encryptFileUnmapped(std::move(binding), std::move(destinationPath), plaintextLength,
                                           std::move(plaintextSha256), masterKey, std::move(sourcePath), flush);
  } catch (...) {
    failure = std::current_exception();
  }
  throw containerFailureOf(failure, Failure::destinationUnavailable);
}

namespace {

// What a new container is sealed with: its header (the wrapped data key in place), the data key's
// cipher and the content nonce prefix.
struct ContainerWriteKeys {
  // Complete only once newWriteKeys has copied the wrapped key in; writeSealedChunks writes it as
  // it stands.
  fmt::HeaderBytes header{};
  std::array<std::uint8_t, fmt::kNoncePrefixBytes> prefix{};
  std::unique_ptr<AesGcm> cipher;
};

// Creates the destination (never over an existing entry) and opens the source, which must still have
// the expected length; `created` is set as soon as the destination exists.
void openEncryptionFiles(const QString &destinationPath, const QString &sourcePath, std::int64_t plaintextLength,
                         LocalFile &destination, LocalFile &source, bool &created) {
  try {
    // If this fails, `created` stays false, and the clean-up leaves alone an entry that was
    // already at the path.
    destination = LocalFile::createExclusively(destinationPath);
  } catch (const FileSystemError &) {
    throwContainerFailure(Failure::destinationUnavailable);
  }
  // Set before the source is opened, so that a source that cannot be opened or has the wrong
  // length still gets the new, empty destination deleted.
  created = true;
  try {
    source = LocalFile::openForReading(sourcePath);
    // The earlier size came from the path; this one comes from the opened file, which is the one
    // that will be read.
    if (source.length() != plaintextLength) throwContainerFailure(Failure::sourceChanged);
  } catch (const FileSystemError &) {
    throwContainerFailure(Failure::sourceUnavailable);
  }
}

// Draws a fresh data key, nonces and prefix, builds the header and wraps the data key into it under
// the master key. The data key leaves only inside the cipher.
QCoro::Task<ContainerWriteKeys> newWriteKeys(std::function<void(std::span<std::uint8_t>)> draw,
                                             std::int64_t plaintextLength, std::int64_t chunkCount,
                                             std::array<std::uint8_t, 32> plaintextSha,
                                             std::array<std::uint8_t, 32> bindingSha,
                                             const MediaEncryptionMasterKey &masterKey) {
  ContainerWriteKeys keys;
  SecretBytes dataKey(fmt::kDataKeyBytes);
  std::array<std::uint8_t, fmt::kNonceBytes> wrapNonce{};
  draw(dataKey);
  // The master key wraps the data key of more than one container, and AES-GCM loses its protection
  // if a nonce repeats under the same key. This nonce must therefore be drawn anew for each wrap.
  draw(wrapNonce);
  draw(keys.prefix);
  keys.header = fmt::buildHeader(plaintextLength, static_cast<std::uint32_t>(chunkCount),
                                 decodeKeyId(masterKey.keyId()), plaintextSha, bindingSha, wrapNonce, keys.prefix);
  // The wrap authenticates header bytes 0-127; bytes 128-175 are its own output.
  const QByteArray aad = fmt::wrapAad(keys.header);
  // The action captures wrapNonce, aad and dataKey by reference. They live in this coroutine's
  // frame, which lasts until the wrapping has been awaited; do not let the action outlive it.
  std::function<QCoro::Task<QByteArray>(const SecretBytes &)> wrapAction =
      [&](const SecretBytes &key) -> QCoro::Task<QByteArray> {
    // The cipher over the master key exists only inside the action, for as long as the key is
    // lent.
    AesGcm wrap(key);
    co_return wrap.seal(wrapNonce, bytesOf(aad), dataKey);
  };
  auto wrapping = masterKey.useSecretKey<QByteArray>(std::move(wrapAction));
  const QByteArray wrapped = co_await std::move(wrapping);
  // The copy below has no bound of its own. This check holds it to the 48 bytes of the wrapped key
  // field, 128-175; one byte more would overwrite what lies beyond.
  if (static_cast<std::size_t>(wrapped.size()) != fmt::kDataKeyBytes + fmt::kTagBytes) {
    throwContainerFailure(Failure::cryptographicFailure);
  }
  // Filling the field in afterwards does not disturb the wrap, since its authenticated data stops
  // at byte 127.
  std::copy(wrapped.constBegin(), wrapped.constEnd(), keys.header.begin() + fmt::kWrappedKeyOffset);
  // Has to come before the erase below, or the chunks would be sealed under erased bytes instead
  // of the key that was wrapped.
  keys.cipher = std::make_unique<AesGcm>(dataKey);
  eraseBytes(dataKey);
  co_return keys;
}

// The source ends exactly after the bytes read and still has its length.
void requireSourceEnded(LocalFile &source, std::int64_t plaintextLength) {
  // The chunk passes read plaintextLength bytes and leave the position just after them, so one
  // more read shows whether the file has grown. The length check also catches a file cut short
  // after its bytes were read, where that read returns nothing too.
  try {
    std::array<std::uint8_t, 1> extra{};
    const bool more = source.read(extra) != 0;
    // The probe may hold a byte of plaintext, so it is erased before the throw can leave the
    // function.
    eraseBytes(extra);
    if (more || source.length() != plaintextLength) throwContainerFailure(Failure::sourceChanged);
  } catch (const FileSystemError &) {
    throwContainerFailure(Failure::sourceUnavailable);
  }
}

// Closes the destination at its stored length and closes the source. The file layer keeps no bytes of
// its own: every byte is with the system, on its way to the disk since it was written. The destination
// reaches the storage device here unless the caller took that flush over (EncryptedMediaContainer::Flush).
void closeEncryptionFiles(LocalFile &destination, LocalFile &source, std::int64_t storedLength,
                          EncryptedMediaContainer::Flush flush) {
  try {
    // The length is checked before the flush, and the flush needs the file still open, so the
    // order matters. If a step throws, the source is still open and the caller's clean-up closes
    // it.
    if (destination.length() != storedLength) throwContainerFailure(Failure::destinationUnavailable);
    if (flush == EncryptedMediaContainer::Flush::beforeReturn) destination.flush();
    destination.close();
  } catch (const FileSystemError &) {
    throwContainerFailure(Failure::destinationUnavailable);
  }
  try {
    source.close();
  } catch (const FileSystemError &) {
    throwContainerFailure(Failure::sourceUnavailable);
  }
}

}  // namespace

QCoro::Task<EncryptedMediaContainerMetadata> EncryptedMediaContainer::encryptFileUnmapped(
    QByteArray binding, QString destinationPath, std::int64_t plaintextLength, QString plaintextSha256,
    const MediaEncryptionMasterKey &masterKey, QString sourcePath, Flush flush) {
  // Arguments first: nothing is touched before they pass.
  if (plaintextLength < 1 || plaintextLength > fmt::kMaxFormatPlaintextLength)
    throwContainerFailure(Failure::invalidInput);
  const std::array<std::uint8_t, 32> expectedPlaintextSha = decodeSha256Digest(plaintextSha256);
  const std::array<std::uint8_t, 32> bindingSha = authenticatedBindingDigest(binding);
  // The library's rule refuses more than 20 GiB (with its own invalidInput, which leaves here as
  // cryptographicFailure).
  const std::int64_t chunkCount = MediaLibraryConstraints::encryptedContainerV1ChunkCount(plaintextLength);
  // Known before a byte is written. The finished container is held to it twice: through the open
  // file before closing, and by its path afterwards.
  const std::int64_t storedLength = fmt::storedLengthFor(plaintextLength);
  // The reference for the comparison after the source is closed. It is taken before the
  // destination exists, so a missing source or one of the wrong size leaves nothing to delete.
  const LocalFileStatus sourceBefore = regularFileStat(sourcePath, Failure::sourceUnavailable);
  if (sourceBefore.size != plaintextLength) throwContainerFailure(Failure::sourceChanged);

  LocalFile destination;
  LocalFile source;
  // `created` and `final` together decide the clean-up: a failure deletes the destination only if
  // this run made it and it has not yet passed every check.
  bool created = false;
  bool final = false;
  std::exception_ptr failure;
  EncryptedMediaContainerMetadata metadata;
  try {
    openEncryptionFiles(destinationPath, sourcePath, plaintextLength, destination, source, created);
    // The lambda captures `this`, so the container object has to stay alive while the key, nonce
    // and prefix are drawn.
    auto keying = newWriteKeys([this](std::span<std::uint8_t> out) { drawSecureBytes(out); }, plaintextLength,
                               chunkCount, expectedPlaintextSha, bindingSha, masterKey);
    const ContainerWriteKeys keys = co_await std::move(keying);
    // The header and prefix are passed as spans and the cipher by reference, all pointing into
    // `keys`, which must stay in place until the task has been awaited.
    auto writing =
        writeSealedChunks(source, destination, keys.header, keys.prefix, *keys.cipher, plaintextLength, chunkCount);
    const SealedChunkDigests digests = co_await std::move(writing);
    requireSourceEnded(source, plaintextLength);
    // The header was written with the caller's digest before the content had been hashed. This
    // comparison is what makes that header true; on a mismatch the container is thrown away.
    if (!constantTimeBytesEqual(bytesOf(digests.plaintext), expectedPlaintextSha))
      throwContainerFailure(Failure::sourceChanged);
    closeEncryptionFiles(destination, source, storedLength, flush);
    // Looks the source up by path again, after it was closed, so a file changed or replaced under
    // that name during the run fails the write.
    if (!sameLocalFileStatus(sourceBefore, regularFileStat(sourcePath, Failure::sourceUnavailable))) {
      throwContainerFailure(Failure::sourceChanged);
    }
    // Confirms that the destination's name still leads to a regular file of the full length, not
    // just that the descriptor did.
    const LocalFileStatus written = regularFileStat(destinationPath, Failure::destinationUnavailable);
    if (written.size != storedLength) throwContainerFailure(Failure::destinationUnavailable);
    final = true;
    metadata = EncryptedMediaContainerMetadata{1,
                                               plaintextLength,
                                               fmt::lowercaseHex(bytesOf(digests.plaintext)),
                                               storedLength,
                                               fmt::lowercaseHex(bytesOf(digests.stored)),
                                               chunkCount,
                                               masterKey.keyId()};
  } catch (...) {
    failure = std::current_exception();
  }
  // Clean-up on every path: close both descriptors; a failed close outranks the first error.
  std::optional<Failure> closeFailure;
  try {
    // After a successful run both files are closed already, and after an early failure they may
    // never have been opened, so close() has to accept a LocalFile in either state.
    destination.close();
  } catch (...) {
    closeFailure = Failure::destinationUnavailable;
  }
  try {
    source.close();
  } catch (...) {
    // If both closes fail, the destination's failure is the one reported.
    if (!closeFailure) closeFailure = Failure::sourceUnavailable;
  }
  if (failure) {
    // Comes before either throw, so the partial container is removed whichever of the two errors
    // is reported, and after the closes, so no descriptor is still open on it.
    if (created && !final) deleteBestEffort(destinationPath);
    if (closeFailure) throwContainerFailure(*closeFailure);
    std::rethrow_exception(failure);
  }
  if (closeFailure) throwContainerFailure(*closeFailure);
  co_return metadata;
}

QCoro::Task<std::unique_ptr<EncryptedMediaReadSession>> EncryptedMediaContainer::openValidatedReadSession(
    QByteArray binding, QString path, std::int64_t plaintextLength, QString plaintextSha256, std::int64_t storedLength,
    QString storedSha256, const MediaEncryptionMasterKey &masterKey) {
  std::exception_ptr failure;
  try {
    co_return co_await openUnmapped(std::move(binding), std::move(path), plaintextLength, std::move(plaintextSha256),
                                    storedLength, std::move(storedSha256), masterKey);
  } catch (...) {
    failure = std::current_exception();
  }
  // Works like encryptFile, but hands sourceReadFailed to the mapping, as there is no destination
  // here.
  throw containerFailureOf(failure, Failure::sourceReadFailed);
}

namespace {

// The caller's record of a container, checked on its own before the file is opened.
ReadExpectation readExpectationOf(const QByteArray &binding, std::int64_t plaintextLength,
                                  const QString &plaintextSha256, std::int64_t storedLength,
                                  const QString &storedSha256) {
  ReadExpectation expected;
  if (plaintextLength < 1 || plaintextLength > fmt::kMaxFormatPlaintextLength)
    throwContainerFailure(Failure::invalidInput);
  expected.plaintextLength = plaintextLength;
  expected.plaintextSha256 = decodeSha256Digest(plaintextSha256);
  expected.storedSha256 = decodeSha256Digest(storedSha256);
  expected.bindingSha256 = authenticatedBindingDigest(binding);
  expected.chunkCount = MediaLibraryConstraints::encryptedContainerV1ChunkCount(plaintextLength);
  // A stored length that does not fit the plaintext length is a contradiction in the caller's
  // record, not damage to the file, hence invalidInput and not containerCorrupt.
  if (storedLength != fmt::storedLengthFor(plaintextLength)) throwContainerFailure(Failure::invalidInput);
  expected.storedLength = storedLength;
  return expected;
}

// Reads into `header` the header of the file, which must match the record (and the master key)
// before any key is touched, and checks that the file ends where the header says. The caller erases
// `header` on every path.
void readMatchingHeader(LocalFile &file, const ReadExpectation &expected, const MediaEncryptionMasterKey &masterKey,
                        fmt::ParsedHeader &header) {
  {
    QByteArray raw = readContainerBytesAt(file, 0, fmt::kHeaderBytes);
    // The raw copy is erased whether or not parsing succeeds, so the only header bytes left are in
    // `header`, which the caller erases.
    try {
      header = fmt::parseHeader(byteView(raw));
    } catch (...) {
      eraseBytes(raw);
      throw;
    }
    eraseBytes(raw);
  }
  const std::array<std::uint8_t, 16> keyId = decodeKeyId(masterKey.keyId());
  // All four comparisons are made before the one test below, so neither the failure nor a skipped
  // comparison tells which field differed.
  const bool plaintextLengthMatches = header.plaintextLength == expected.plaintextLength;
  const bool plaintextShaMatches = constantTimeBytesEqual(header.plaintextSha256, expected.plaintextSha256);
  const bool bindingMatches = constantTimeBytesEqual(header.bindingSha256, expected.bindingSha256);
  // A container sealed under another master key stops here, before the unwrap is tried.
  const bool keyIdMatches = constantTimeBytesEqual(header.keyId, keyId);
  if (!plaintextLengthMatches || !plaintextShaMatches || !bindingMatches || !keyIdMatches) {
    throwContainerFailure(Failure::authenticationFailed);
  }
  // Compares the file with the header's own length; openUnmapped later compares that length with
  // the record, so in the end all three agree.
  verifyLengthAndEnd(file, header.impliedStoredLength());
}

// The data key unwrapped under the master key, as its cipher.
QCoro::Task<std::unique_ptr<AesGcm>> unwrapDataKey(const fmt::ParsedHeader &header,
                                                   const MediaEncryptionMasterKey &masterKey) {
  // Rebuilt from the header as read from the file. It has to equal the bytes used when wrapping:
  // with a single bit of bytes 0-127 changed, AES-GCM refuses to open the data key.
  const QByteArray aad = fmt::wrapAad(header.raw);
  std::function<QCoro::Task<SecretBytes>(const SecretBytes &)> unwrapAction =
      [&](const SecretBytes &key) -> QCoro::Task<SecretBytes> {
    AesGcm wrap(key);
    // Takes the encrypted key and its tag as one run of bytes, in the layout newWriteKeys stored
    // them.
    co_return wrap.openSecret(
        header.wrapNonce, byteView(aad),
        ByteView(header.raw.data() + fmt::kWrappedKeyOffset, fmt::kDataKeyBytes + fmt::kTagBytes));
  };
  auto unwrapping = masterKey.useSecretKey<SecretBytes>(std::move(unwrapAction));
  SecretBytes unwrapped = co_await std::move(unwrapping);
  if (unwrapped.size() != fmt::kDataKeyBytes) throwContainerFailure(Failure::containerCorrupt);
  // The cipher is built first and the key bytes erased second; afterwards the data key is
  // reachable only through the cipher.
  auto cipher = std::make_unique<AesGcm>(unwrapped);
  eraseBytes(unwrapped);
  co_return cipher;
}

// The digests of a whole pass must be the record's, and the file the one that was opened.
void requireRecordedDigestsAndFile(const MediaValidationDigests &digests, const ReadExpectation &expected,
                                   LocalFile &file, const QString &path, const LocalFileStatus &opened) {
  const bool plaintextOk = constantTimeBytesEqual(digests.plaintextSha256, expected.plaintextSha256);
  const bool storedOk = constantTimeBytesEqual(digests.storedSha256, expected.storedSha256);
  if (!plaintextOk || !storedOk) throwContainerFailure(Failure::authenticationFailed);
  // Checks the end through the open file, then the status through the path: the first notices
  // growth or truncation, the second a different file under the same name.
  verifyLengthAndEnd(file, expected.storedLength);
  if (!sameLocalFileStatus(opened, regularFileStat(path, Failure::sourceUnavailable))) {
    throwContainerFailure(Failure::containerCorrupt);
  }
}

}  // namespace

QCoro::Task<std::unique_ptr<EncryptedMediaReadSession>> EncryptedMediaContainer::openUnmapped(
    QByteArray binding, QString path, std::int64_t plaintextLength, QString plaintextSha256, std::int64_t storedLength,
    QString storedSha256, const MediaEncryptionMasterKey &masterKey) {
  const ReadExpectation expected =
      readExpectationOf(binding, plaintextLength, plaintextSha256, storedLength, storedSha256);
  const LocalFileStatus opened = regularFileStat(path, Failure::sourceUnavailable);
  // Turns away a file of the wrong size before it is opened or any key is used.
  if (opened.size != storedLength) throwContainerFailure(Failure::containerCorrupt);
  LocalFile file = LocalFile::openForReading(path);

  // The header, cipher and digests are declared outside the try so that the failure branch below
  // can still erase them.
  fmt::ParsedHeader header;
  std::unique_ptr<AesGcm> dataKey;
  ValidatedChunks validated;
  std::exception_ptr failure;
  EncryptedMediaContainerMetadata metadata;
  try {
    readMatchingHeader(file, expected, masterKey, header);
    auto unwrapping = unwrapDataKey(header, masterKey);
    dataKey = co_await std::move(unwrapping);
    // Reached only after the data key has been unwrapped, so a mismatch here is reported as a
    // corrupt container, unlike the mismatches in readMatchingHeader.
    if (header.chunkCount != expected.chunkCount || header.impliedStoredLength() != expected.storedLength) {
      throwContainerFailure(Failure::containerCorrupt);
    }
    auto validating = validateChunks(file, header, *dataKey, expected.plaintextLength, expected.storedLength);
    validated = co_await std::move(validating);
    // Runs ahead of the digest comparison, so a file whose end has moved is reported as
    // containerCorrupt even if its digests differ as well.
    verifyLengthAndEnd(file, expected.storedLength);
    requireRecordedDigestsAndFile(validated.digests, expected, file, path, opened);
    metadata = EncryptedMediaContainerMetadata{1,
                                               expected.plaintextLength,
                                               fmt::lowercaseHex(validated.digests.plaintextSha256),
                                               expected.storedLength,
                                               fmt::lowercaseHex(validated.digests.storedSha256),
                                               expected.chunkCount,
                                               masterKey.keyId()};
    // The metadata holds its hex copies by now, so the raw digests are no longer needed.
    validated.digests.erase();
  } catch (...) {
    failure = std::current_exception();
  }
  // No session exists on this branch, so the secrets and the file are released here. Secrets go
  // first, so a failing close cannot leave them behind.
  if (failure) {
    validated.erase();
    dataKey.reset();
    header.erase();
    try {
      file.close();
    } catch (...) {
      // A failed close replaces the first error, as it does when writing.
      failure = std::make_exception_ptr(EncryptedMediaContainerException(Failure::sourceReadFailed));
    }
    std::rethrow_exception(failure);
  }
  // The session takes over the very file that was validated instead of opening the path again, so
  // it reads from what was checked. The file, cipher and metadata are moved; nothing here may use
  // them after this.
  std::unique_ptr<EncryptedMediaReadSession> session(
      new EncryptedMediaReadSession(std::move(file), header, std::move(dataKey), std::move(metadata)));
  header.erase();  // the session keeps its own copy
  co_return session;
}

}  // namespace qf
