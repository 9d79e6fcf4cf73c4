// Opening a cloud read session (the prefix and sealed header behind the ciphertext source) and its
// first download into the viewer's ciphertext cache.
#include "core/constant_time_bytes.h"
#include "platform/filesystem/file_system_error.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/crypto_error.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/cloud_media/cloud_event_media_format.h"
#include "storage/cloud_media/cloud_media_session_state.h"
#include "storage/cloud_media/cloud_playback_cache.h"
#include "storage/mp4/mp4_container_validator.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTimer>

#include <QCoroTimer>

#include <algorithm>
#include <optional>

namespace qf::detail {
namespace {

namespace fmt = cloud_media;
using Failure = CloudEventMediaContainerFailure;

const QString kCachePrefix = QString::fromLatin1(kCloudPlaybackCachePrefix);
const QString kCacheFileName = QStringLiteral("ciphertext.cache");

QCoro::Task<> yieldOnce() {
  QTimer turn;
  turn.setSingleShot(true);
  turn.start(0);
  co_await turn;
}

// The directory and its parent exist as directories and each resolves to exactly itself.
void requireCanonicalCacheDirectory(const QString &directory) {
  try {
    const qsizetype slash = directory.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash <= 0 ? QStringLiteral("/") : directory.left(slash);
    for (const QString &path : {directory, parent}) {
      if (localEntityType(path) != FileEntityType::directory || resolveLocalPath(path) != path) {
        throwCloudMediaFailure(Failure::destinationUnavailable);
      }
    }
  } catch (const FileSystemError &) {
    throwCloudMediaFailure(Failure::destinationUnavailable);
  }
}

// Step 1 of the cache: the provider's directory, resolved, which must be canonical.
QCoro::Task<QString> cacheParent(std::shared_ptr<CloudReadSessionState> state) {
  auto providing = state->temporaryDirectory();
  const QString given = co_await std::move(providing);
  QString resolved;
  try {
    // A temporary directory that is not one means the system is going away: the session is over.
    if (given.isEmpty() || !QFileInfo(given).isDir()) throwCloudMediaFailure(Failure::sessionClosed);
    resolved = resolveLocalPath(given);
  } catch (const FileSystemError &) {
    throwCloudMediaFailure(Failure::destinationUnavailable);
  }
  requireCanonicalCacheDirectory(resolved);
  // What a crashed or abandoned session left goes before this one adds its own; a leftover that
  // cannot go now stays for the next try and never stops this playback.
  try {
    (void)reconcileCloudPlaybackCache(resolved);
  } catch (const CloudEventMediaContainerException &) {
  }
  co_return resolved;
}

// Reads the next piece of the download straight into a claimed pipeline chunk: chunk 0 takes the
// fixed bytes, each later one a sealed chunk. A container that ends inside a chunk is not one the
// header describes.
QCoro::Task<> readChunk(CloudReadSessionState &state, PipelineChunk &chunk, std::int64_t offset) {
  const std::int64_t wanted = chunk.index == 0 ? fmt::kFixedBytes : fmt::kSealedChunkBytes;
  const std::int64_t count = std::min(wanted, state.manifest.ciphertextByteLength() - offset);
  const std::span<std::uint8_t> into(chunk.input.data(), static_cast<std::size_t>(count));
  bool exact = false;
  try {
    auto reading = state.source->readRangeInto(offset, into);
    exact = co_await std::move(reading);
  } catch (...) {
    throwCloudMediaFailure(Failure::sourceReadFailed);
  }
  if (!exact || count != wanted) throwCloudMediaFailure(Failure::containerCorrupt);
  chunk.inputLength = static_cast<std::size_t>(count);
}

// The download as it arrives, each piece read straight into the pipeline's ring: the container
// digest and, beside it, the cache write of every byte, then each sealed chunk opened and checked
// (openingStages), each pass on its own worker.
QCoro::Task<> downloadInto(std::shared_ptr<CloudReadSessionState> state, LocalFile &file,
                           StreamingMp4PlaintextValidator &validator) {
  const std::int64_t total = state->manifest.ciphertextByteLength();
  Sha256 digest;
  OpenedPlaintext opened(state->chunkKey);
  std::vector<ChunkPipeline::Stage> stages{[&digest](PipelineChunk &chunk) { digest.update(chunk.inputBytes()); },
                                           [&file](PipelineChunk &chunk) {
                                             try {
                                               file.writeAll(chunk.inputBytes());
                                             } catch (const FileSystemError &) {
                                               throwCloudMediaFailure(Failure::destinationUnavailable);
                                             }
                                           }};
  for (ChunkPipeline::Stage &stage : openingStages(*state, opened, validator, 1)) stages.push_back(std::move(stage));
  // The digest and the write both take the chunk as downloaded, side by side, so that neither holds the
  // other back; opening it, into the chunk's output block, waits only for the digest, so a write held up
  // for a moment by the disk holds back no other pass while the ring has room.
  ChunkPipeline::Follows follows{{}, {}};
  for (std::size_t stage = 2; stage < stages.size(); ++stage) {
    follows.push_back(stage == 2 ? std::vector<std::size_t>{0} : std::vector<std::size_t>{stage - 1});
  }
  ChunkPipeline pipeline(kValidationRing, static_cast<std::size_t>(fmt::kSealedChunkBytes),
                         static_cast<std::size_t>(fmt::kChunkBytes), std::move(stages), std::move(follows));
  try {
    for (std::int64_t offset = 0; offset < total;) {
      auto claiming = pipeline.claim();
      PipelineChunk *chunk = co_await std::move(claiming);
      if (!chunk) break;
      if (state->cancelRequested) throwCloudMediaFailure(Failure::cancelled);
      if (!state->source) throwCloudMediaFailure(Failure::sessionClosed);
      auto reading = readChunk(*state, *chunk, offset);
      co_await std::move(reading);
      offset += static_cast<std::int64_t>(chunk->inputLength);
      pipeline.submit(chunk);
    }
  } catch (...) {
    pipeline.fail(std::current_exception());
  }
  auto finishing = pipeline.finish();
  co_await std::move(finishing);
  if (!constantTimeBytesEqual(digest.finish(), state->manifest.ciphertextSha256()) ||
      !openedAsDeclared(*state, opened)) {
    throwCloudMediaFailure(Failure::authenticationFailed);
  }
}

// Steps 2 to 5 of the cache once the parent is known; `directory` is set as soon as it exists.
QCoro::Task<> fillCache(std::shared_ptr<CloudReadSessionState> state, QString parent, QString &directory,
                        StreamingMp4PlaintextValidator &validator) {
  // The cache is created and locked under the parent's lock, so that no removal of leftovers, in this
  // process or another, takes it in between. Another holder keeps that lock for a moment at most.
  std::optional<LocalDirectoryLock> parentHeld;
  QDeadlineTimer deadline(kCloudPlaybackParentWait * 5);
  while (!(parentHeld = tryHoldCloudPlaybackCacheParent(parent))) {
    if (state->cancelRequested) throwCloudMediaFailure(Failure::cancelled);
    if (deadline.hasExpired()) throwCloudMediaFailure(Failure::destinationUnavailable);
    co_await QCoro::sleepFor(std::chrono::milliseconds(10));
  }
  LocalFile file;
  try {
    directory = createLocalTemporaryDirectory(parent, kCachePrefix);
    state->cacheLock = LocalDirectoryLock::tryLock(directory);
    parentHeld.reset();
    if (!state->cacheLock) throwCloudMediaFailure(Failure::destinationUnavailable);
    requireCanonicalCacheDirectory(directory);
    file = LocalFile::createExclusively(directory + QLatin1Char('/') + kCacheFileName);
  } catch (const FileSystemError &) {
    throwCloudMediaFailure(Failure::destinationUnavailable);
  }
  auto downloading = downloadInto(state, file, validator);
  co_await std::move(downloading);
  // The file layer keeps no bytes of its own, so every byte is with the system, and visible to the
  // reopened file, as soon as its write returns: the flush before closing is complete there. The cache
  // is not forced to the device: it lives only as long as this session, a later run never reads what
  // a crashed one left, and every chunk read back is authenticated again, so waiting for the disk
  // would protect nothing while the person waits for the clip.
  try {
    file.close();
    requireCanonicalCacheDirectory(directory);
    state->cacheFile = LocalFile::openForReading(directory + QLatin1Char('/') + kCacheFileName);
    state->cacheDirectory = directory;
  } catch (const FileSystemError &) {
    throwCloudMediaFailure(Failure::destinationUnavailable);
  }
  state->stopwatch.restart();
}

// Reads and checks the prefix and header block; gives the decrypted header and the header digest.
QCoro::Task<CloudMediaDecryptedHeader> openHeader(CloudMediaCiphertextSource &source,
                                                  const CloudMediaPlaybackManifest &manifest,
                                                  const fmt::KeySchedule &keys, QByteArray &headerDigest) {
  QByteArray fixed;
  try {
    auto reading = source.readRange(0, fmt::kFixedBytes);
    fixed = co_await std::move(reading);
  } catch (...) {
    throwCloudMediaFailure(Failure::sourceReadFailed);
  }
  if (fixed.size() != fmt::kFixedBytes) throwCloudMediaFailure(Failure::containerCorrupt);
  const ByteView all = byteView(fixed);
  const ByteView prefix = all.first(static_cast<std::size_t>(fmt::kPrefixBytes));
  fmt::validatePrefix(prefix);
  SecretBytes plaintext(static_cast<std::size_t>(fmt::kHeaderPlaintextBytes));
  try {
    AesGcm cipher(keys.headerKey);
    cipher.open(byteView(keys.headerNonce), byteView(fmt::headerAad(prefix, keys.binding)),
                all.subspan(static_cast<std::size_t>(fmt::kPrefixBytes)), plaintext);
  } catch (const CryptoError &failure) {
    throwCloudMediaFailure(failure.failure() == CryptoFailure::authenticationFailed ? Failure::authenticationFailed
                                                                                    : Failure::cryptographicFailure);
  } catch (...) {
    throwCloudMediaFailure(Failure::cryptographicFailure);
  }
  CloudMediaDecryptedHeader header = fmt::parseHeader(plaintext, manifest.ciphertextByteLength(), manifest.scope());
  headerDigest = sha256(fixed);
  eraseBytes(fixed);
  co_return header;
}

QCoro::Task<std::unique_ptr<CloudMediaReadSession>> openChecked(
    CloudEventMediaContainer::TemporaryDirectoryProvider temporaryDirectory, std::chrono::milliseconds revalidation,
    const SecretBytes &eventKey, const CloudMediaPlaybackManifest &manifest,
    std::unique_ptr<CloudMediaCiphertextSource> &source) {
  if (source->ciphertextByteLength() != manifest.ciphertextByteLength() ||
      !constantTimeBytesEqual(sha256(byteView(eventKey)), manifest.eventKeyDigestSha256())) {
    throwCloudMediaFailure(Failure::authenticationFailed);
  }
  auto later = yieldOnce();
  co_await std::move(later);
  fmt::KeySchedule keys = fmt::deriveKeySchedule(byteView(eventKey), manifest.scope());
  std::exception_ptr failure;
  try {
    QByteArray headerDigest;
    auto opening = openHeader(*source, manifest, keys, headerDigest);
    CloudMediaDecryptedHeader header = co_await std::move(opening);
    auto state = std::make_shared<CloudReadSessionState>(manifest, header);
    state->temporaryDirectory = std::move(temporaryDirectory);
    state->revalidationInterval = revalidation;
    state->plaintextSha256 = cloud_media_values::decodeCanonical(header.plaintextSha256, 32);
    state->chunkKey = keys.chunkKey;
    state->chunkNoncePrefix = keys.chunkNoncePrefix;
    state->headerDigest = headerDigest;
    state->bindingDigest = keys.bindingDigest;
    state->source = std::move(source);
    keys.erase();
    co_return std::make_unique<CloudMediaReadSession>(std::move(state));
  } catch (...) {
    failure = std::current_exception();
  }
  keys.erase();
  std::rethrow_exception(failure);
}

}  // namespace

QCoro::Task<> cacheAndVerifyCiphertext(std::shared_ptr<CloudReadSessionState> state,
                                       StreamingMp4PlaintextValidator &validator) {
  QString directory;
  std::exception_ptr failure;
  QString parent;
  try {
    auto finding = cacheParent(state);
    parent = co_await std::move(finding);
  } catch (const CloudEventMediaContainerException &) {
    failure = std::current_exception();
  } catch (...) {
    failure = std::make_exception_ptr(CloudEventMediaContainerException(Failure::destinationUnavailable));
  }
  if (!failure) {
    try {
      auto filling = fillCache(state, parent, directory, validator);
      co_await std::move(filling);
      co_return;
    } catch (const CloudEventMediaContainerException &) {
      failure = std::current_exception();
    } catch (const InvalidMp4ContainerException &) {
      // The MP4 check's own refusal reaches the caller as it is.
      failure = std::current_exception();
    } catch (...) {
      failure = std::make_exception_ptr(CloudEventMediaContainerException(Failure::destinationUnavailable));
    }
  }
  state->cacheFile.reset();
  state->cacheDirectory.reset();
  if (!directory.isEmpty()) {
    try {
      deleteCanonicalCacheDirectory(directory);
    } catch (...) {
    }
  }
  state->cacheLock.reset();
  std::rethrow_exception(failure);
}

void deleteCanonicalCacheDirectory(const QString &directory) {
  requireCanonicalCacheDirectory(directory);
  try {
    deleteLocalTree(directory);
  } catch (const FileSystemError &) {
    throwCloudMediaFailure(Failure::destinationUnavailable);
  }
}

QCoro::Task<std::unique_ptr<CloudMediaReadSession>> openCloudReadSession(
    CloudEventMediaContainer::TemporaryDirectoryProvider temporaryDirectory, std::chrono::milliseconds revalidation,
    QByteArray eventKey, CloudMediaPlaybackManifest manifest, std::unique_ptr<CloudMediaCiphertextSource> source) {
  if (!source) throwCloudMediaFailure(Failure::invalidInput);
  std::exception_ptr failure;
  SecretBytes key;
  try {
    if (eventKey.size() != static_cast<qsizetype>(fmt::kEventKeyBytes)) throwCloudMediaFailure(Failure::invalidInput);
    key = toSecretBytes(byteView(eventKey));
    eraseBytes(eventKey);
    auto opening = openChecked(std::move(temporaryDirectory), revalidation, key, manifest, source);
    co_return co_await std::move(opening);
  } catch (const CloudEventMediaContainerException &) {
    failure = std::current_exception();
  } catch (...) {
    failure = std::make_exception_ptr(CloudEventMediaContainerException(Failure::cryptographicFailure));
  }
  // The source is closed on every failed opening; a failure of that close changes nothing here.
  if (source) {
    try {
      auto closing = source->close();
      co_await std::move(closing);
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace qf::detail
