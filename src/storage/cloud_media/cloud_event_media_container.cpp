#include "storage/cloud_media/cloud_event_media_container.h"

#include "core/chunk_pipeline.h"
#include "core/constant_time_bytes.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/cloud_media/cloud_event_media_format.h"
#include "storage/cloud_media/cloud_media_session_state.h"
#include "storage/cloud_media/cloud_playback_cache.h"

#include <QFileInfo>

#include <cstring>
#include <exception>
#include <optional>
#include <vector>

namespace qf {

namespace fmt = cloud_media;
using Failure = CloudEventMediaContainerFailure;

struct CloudEventMediaContainer::Unsettled {
  std::vector<CloudEventMediaCancellation> cancellations;
};

namespace {

static_assert(AesGcm::kNonceBytes == 12 && AesGcm::kTagBytes == 16, "The container seals with AES-256-GCM.");

// Places in the encryption's ring: one per pass and one for the chunk being read, and a few more so
// that a pass held up for a moment (a scheduler's turn, a slow write) does not stall the others and
// the write runs ahead of the digests. Each place holds a block and its sealed chunk, so the ring
// costs sixteen blocks.
constexpr std::size_t kEncryptionRing = 8;

// The destination's parent as it was resolved when the encryption began; every custody check
// resolves it again and refuses a change (a directory swapped for a link meanwhile).
class DestinationCustody {
 public:
  explicit DestinationCustody(const QString &destination)
      : parent_(QFileInfo(destination).absolutePath()), resolved_(resolve(parent_)) {
    if (localEntityType(resolved_) != FileEntityType::directory)
      throwCloudMediaFailure(Failure::destinationUnavailable);
  }
  void check() const {
    if (resolve(parent_) != resolved_) throwCloudMediaFailure(Failure::destinationUnavailable);
  }

 private:
  static QString resolve(const QString &path) {
    try {
      return resolveLocalPath(path);
    } catch (const FileSystemError &) {
      throwCloudMediaFailure(Failure::destinationUnavailable);
    }
  }
  QString parent_;
  QString resolved_;
};

// One encryption's working state. Secrets are SecretBytes (wiped on release); erase() wipes the
// rest at once, on success and failure alike.
struct Encryption {
  CloudEventMediaCancellation cancellation;
  QString destination;
  CloudEventMediaScope scope;
  const CloudEventPlaintextDescriptor &descriptor;
  SecretBytes eventKey;
  std::optional<DestinationCustody> custody;
  fmt::KeySchedule keys;
  QByteArray prefix;
  SecretBytes header;
  std::int64_t chunkCount = 0;
  std::int64_t containerLength = 0;
  LocalFile file;
  bool created = false;
  bool finished = false;
  std::shared_ptr<CloudEventPlaintextReader> reader;
  Sha256 containerDigest;
  Sha256 plaintextDigest;
  std::int64_t plaintextRead = 0;

  void erase() {
    eraseBytes(MutableByteView(eventKey.data(), eventKey.size()));
    keys.erase();
    eraseBytes(prefix);
    eraseBytes(MutableByteView(header.data(), header.size()));
  }
};

void writeAndDigest(Encryption &run, ByteView bytes) {
  run.file.writeAll(bytes);
  run.containerDigest.update(bytes);
}

// Steps 2 to 5: custody, the key copy, the descriptor against the scope, the key schedule and the
// header plaintext. Nothing exists on disk yet.
void prepareEncryption(Encryption &run, const QByteArray &eventKey) {
  run.custody.emplace(run.destination);
  if (eventKey.size() != static_cast<qsizetype>(fmt::kEventKeyBytes)) throwCloudMediaFailure(Failure::invalidInput);
  run.eventKey = toSecretBytes(byteView(eventKey));
  const CloudEventPlaintextDescriptor &d = run.descriptor;
  if (d.cameraId() != run.scope.cameraId() || d.cameraRevision() != run.scope.cameraRevision()) {
    throwCloudMediaFailure(Failure::sourceChanged);
  }
  run.chunkCount = fmt::chunkCountFor(d.byteLength());
  run.containerLength = fmt::containerLengthFor(run.chunkCount);
  if (run.containerLength > fmt::kMaxContainerBytes) throwCloudMediaFailure(Failure::invalidInput);
  if (d.occurredAtUtc().toMSecsSinceEpoch() != run.scope.occurredAtEpochMs()) {
    throwCloudMediaFailure(Failure::sourceChanged);
  }
  run.keys = fmt::deriveKeySchedule(byteView(run.eventKey), run.scope);
  run.prefix = fmt::prefixBytes();
  run.header = fmt::headerPlaintext(run.scope, d.byteLength(), d.plaintextSha256(), run.chunkCount);
}

// Step 8: the prefix and the sealed header; returns the header digest.
QByteArray writePrefixAndHeader(Encryption &run) {
  AesGcm headerCipher(run.keys.headerKey);
  const QByteArray sealed =
      headerCipher.seal(byteView(run.keys.headerNonce),
                        byteView(fmt::headerAad(byteView(run.prefix), run.keys.binding)), byteView(run.header));
  if (sealed.size() != fmt::kHeaderBlockBytes) throwCloudMediaFailure(Failure::cryptographicFailure);
  writeAndDigest(run, byteView(run.prefix));
  writeAndDigest(run, byteView(sealed));
  return sha256(run.prefix + sealed);
}

// Fills `block` with the chunk's share of plaintext, asking for exactly what is missing each time;
// the reader writes straight into the ring's block.
QCoro::Task<> fillChunk(Encryption &run, std::span<std::uint8_t> block) {
  std::size_t filled = 0;
  while (filled < block.size()) {
    const std::span<std::uint8_t> missing = block.subspan(filled);
    std::int64_t count = 0;
    try {
      auto reading = run.reader->readInto(missing);
      count = co_await std::move(reading);
    } catch (...) {
      throwCloudMediaFailure(Failure::sourceReadFailed);
    }
    if (run.cancellation.isCancelled()) throwCloudMediaFailure(Failure::cancelled);
    if (count < 1 || static_cast<std::uint64_t>(count) > missing.size()) throwCloudMediaFailure(Failure::sourceChanged);
    filled += static_cast<std::size_t>(count);
  }
  run.plaintextRead += static_cast<std::int64_t>(filled);
}

// The passes over each chunk after it is read, each on its own worker: the plaintext digest over
// the chunk's share and, beside it, sealing the zero-filled 1 MiB block into the chunk's second
// buffer; then, beside each other, the container digest over the sealed chunk and its write.
std::vector<ChunkPipeline::Stage> encryptionStages(Encryption &run, AesGcm &cipher, const QByteArray &headerDigest) {
  return {
      [&run](PipelineChunk &chunk) { run.plaintextDigest.update(chunk.inputBytes()); },
      [&run, &cipher, &headerDigest](PipelineChunk &chunk) {
        const fmt::ChunkNonce nonce = fmt::chunkNonce(byteView(run.keys.chunkNoncePrefix), chunk.index);
        const fmt::ChunkAad aad = fmt::chunkAad(byteView(run.keys.bindingDigest), byteView(headerDigest), chunk.index);
        chunk.outputLength = static_cast<std::size_t>(fmt::kSealedChunkBytes);
        cipher.seal(nonce, aad, ByteView(chunk.input.data(), chunk.input.size()), chunk.outputBytes());
      },
      [&run](PipelineChunk &chunk) { run.containerDigest.update(chunk.outputBytes()); },
      [&run](PipelineChunk &chunk) { run.file.writeAll(chunk.outputBytes()); },
  };
}

// Step 9: every chunk, read here and zero-filled to its block, and passed down the pipeline; the
// ring's blocks are wiped when it goes.
QCoro::Task<> writeChunks(Encryption &run, const QByteArray &headerDigest) {
  AesGcm chunkCipher(run.keys.chunkKey);
  ChunkPipeline pipeline(kEncryptionRing, static_cast<std::size_t>(fmt::kChunkBytes),
                         static_cast<std::size_t>(fmt::kSealedChunkBytes),
                         encryptionStages(run, chunkCipher, headerDigest),
                         // The digest and the seal take the chunk as read; the container digest and
                         // the write take it as sealed.
                         {{}, {}, {1}, {1}});
  for (std::int64_t i = 0; i < run.chunkCount; ++i) {
    try {
      run.cancellation.throwIfCancelled();
      auto claiming = pipeline.claim();
      PipelineChunk *chunk = co_await std::move(claiming);
      if (!chunk) break;
      const std::int64_t share = std::min(run.descriptor.byteLength() - run.plaintextRead, fmt::kChunkBytes);
      chunk->inputLength = static_cast<std::size_t>(share);
      auto filling = fillChunk(run, chunk->inputBytes());
      co_await std::move(filling);
      std::fill(chunk->input.begin() + share, chunk->input.end(), std::uint8_t{0});
      pipeline.submit(chunk);
    } catch (...) {
      pipeline.fail(std::current_exception());
      break;
    }
  }
  auto finishing = pipeline.finish();
  co_await std::move(finishing);
}

// Steps 10 and 11: the end of the plaintext, both digests and the length, then closes.
QCoro::Task<> finishEncryption(Encryption &run, QByteArray &containerSha256) {
  QByteArray extra;
  try {
    auto reading = run.reader->read(1);
    extra = co_await std::move(reading);
  } catch (...) {
    throwCloudMediaFailure(Failure::sourceReadFailed);
  }
  const bool ended = extra.isEmpty();
  eraseBytes(extra);
  run.cancellation.throwIfCancelled();
  containerSha256 = run.containerDigest.finish();
  const QByteArray plaintextSha256 = run.plaintextDigest.finish();
  if (!ended || run.plaintextRead != run.descriptor.byteLength() ||
      !constantTimeBytesEqual(plaintextSha256, run.descriptor.plaintextSha256Bytes()) ||
      run.file.length() != run.containerLength) {
    throwCloudMediaFailure(Failure::sourceChanged);
  }
  // The file layer keeps no bytes of its own, so the container is with the system, whole, as soon as
  // the last write returns: that is the flush. It is not forced to the device: the caller uploads it
  // from here and deletes it, and an upload that a crash broke makes its container again, so waiting
  // for the disk would protect nothing while the alert waits for its clip.
  run.cancellation.throwIfCancelled();
  try {
    auto closing = run.reader->close();
    co_await std::move(closing);
  } catch (...) {
    throwCloudMediaFailure(Failure::sourceReadFailed);
  }
  run.cancellation.detach(run.reader);
  run.reader.reset();
  run.file.close();
  run.finished = true;
}

CloudEventMediaContainerException mapEncryptionFailure(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CloudEventMediaContainerException &known) {
    return known;
  } catch (const FileSystemError &) {
    return CloudEventMediaContainerException(Failure::destinationUnavailable);
  } catch (...) {
    return CloudEventMediaContainerException(Failure::cryptographicFailure);
  }
}

void deleteBestEffort(const Encryption &run) {
  try {
    run.custody->check();
    if (localEntityType(run.destination) == FileEntityType::notFound) return;
    run.custody->check();
    deleteLocalFile(run.destination);
  } catch (...) {
  }
}

// Ciphertext caches live in the application's own cache folder, never in the shared temporary
// directory, so that reconciliation finds what a crash left and nothing of anyone else's.
QCoro::Task<QString> applicationCacheDirectory() { co_return applicationCloudPlaybackCacheDirectory(); }

}  // namespace

CloudEventMediaContainer::CloudEventMediaContainer(TemporaryDirectoryProvider temporaryDirectory)
    : temporaryDirectory_(temporaryDirectory ? std::move(temporaryDirectory) : applicationCacheDirectory),
      unsettled_(std::make_shared<Unsettled>()) {}

CloudEventMediaContainer::~CloudEventMediaContainer() = default;

std::size_t CloudEventMediaContainer::unsettledCancellationCount() const { return unsettled_->cancellations.size(); }

QCoro::Task<CloudMediaContainerEncryptionResult> CloudEventMediaContainer::encrypt(
    CloudEventMediaCancellation &cancellation, QString destination, QByteArray eventKey, CloudEventMediaScope scope,
    CloudEventPlaintextSource &source) {
  if (!unsettled_->cancellations.empty()) throwCloudMediaFailure(Failure::sourceUnavailable);
  cancellation.throwIfCancelled();
  Encryption run{cancellation, std::move(destination), std::move(scope), source.descriptor()};
  std::shared_ptr<Unsettled> unsettled = unsettled_;
  std::exception_ptr failure;
  QByteArray containerSha256;
  try {
    prepareEncryption(run, eventKey);
  } catch (...) {
    run.erase();
    throw mapEncryptionFailure(std::current_exception());
  }
  eraseBytes(eventKey);
  try {
    try {
      run.file = LocalFile::createExclusively(run.destination);
    } catch (const FileSystemError &) {
      throwCloudMediaFailure(Failure::destinationUnavailable);
    }
    run.created = true;
    run.custody->check();
    try {
      auto opening = source.open();
      run.reader = co_await std::move(opening);
    } catch (...) {
      throwCloudMediaFailure(Failure::sourceUnavailable);
    }
    if (!run.reader) throwCloudMediaFailure(Failure::sourceUnavailable);
    auto attaching = run.cancellation.attach(run.reader);
    co_await std::move(attaching);
    run.custody->check();
    const QByteArray headerDigest = writePrefixAndHeader(run);
    auto chunks = writeChunks(run, headerDigest);
    co_await std::move(chunks);
    auto finishing = finishEncryption(run, containerSha256);
    co_await std::move(finishing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    CloudMediaContainerEncryptionResult result(run.containerLength, run.chunkCount, containerSha256,
                                               sha256(byteView(run.eventKey)));
    run.erase();
    co_return result;
  }
  const CloudEventMediaContainerException mapped = mapEncryptionFailure(failure);
  if (run.reader) {
    try {
      auto cancelling = run.cancellation.cancel();
      co_await std::move(cancelling);
    } catch (...) {
      unsettled->cancellations.push_back(run.cancellation);
    }
  }
  run.file = LocalFile();
  if (run.created && !run.finished) deleteBestEffort(run);
  run.erase();
  throw mapped;
}

QCoro::Task<> CloudEventMediaContainer::settleEncryptionReaders() {
  std::shared_ptr<Unsettled> unsettled = unsettled_;
  std::exception_ptr first;
  const std::vector<CloudEventMediaCancellation> pending = unsettled->cancellations;
  for (const CloudEventMediaCancellation &entry : pending) {
    CloudEventMediaCancellation cancellation = entry;
    try {
      auto cancelling = cancellation.cancel();
      co_await std::move(cancelling);
      std::erase_if(unsettled->cancellations,
                    [&](const CloudEventMediaCancellation &c) { return c.sameAs(cancellation); });
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

QCoro::Task<std::unique_ptr<CloudMediaReadSession>> CloudEventMediaContainer::openReadSession(
    QByteArray eventKey, CloudMediaPlaybackManifest manifest, std::unique_ptr<CloudMediaCiphertextSource> source) {
  return detail::openCloudReadSession(temporaryDirectory_, cachedAuthorizationRevalidationInterval(),
                                      std::move(eventKey), std::move(manifest), std::move(source));
}

}  // namespace qf
