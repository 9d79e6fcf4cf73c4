#pragma once
// The state of one cloud read session, shared by the session's operations (which keep it alive
// while they are queued) and by the opening that makes it. Private to storage/cloud_media.
#include "core/async/shared_operation.h"
#include "core/chunk_pipeline.h"
#include "core/serial_operation_queue.h"
#include "platform/filesystem/local_file_layer.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "storage/cloud_media/cloud_media_ciphertext_source.h"

#include <QElapsedTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace qf {
class StreamingMp4PlaintextValidator;
}

namespace qf::detail {

struct CloudReadSessionState {
  CloudReadSessionState(CloudMediaPlaybackManifest openedManifest, CloudMediaDecryptedHeader openedHeader)
      : manifest(std::move(openedManifest)), header(std::move(openedHeader)) {}

  CloudEventMediaContainer::TemporaryDirectoryProvider temporaryDirectory;
  std::chrono::milliseconds revalidationInterval{0};
  std::unique_ptr<CloudMediaCiphertextSource> source;
  CloudMediaPlaybackManifest manifest;
  CloudMediaDecryptedHeader header;
  QByteArray plaintextSha256;
  SecretBytes chunkKey;
  SecretBytes chunkNoncePrefix;
  QByteArray headerDigest;
  QByteArray bindingDigest;
  SerialOperationQueue queue;
  std::optional<LocalFile> cacheFile;
  std::optional<QString> cacheDirectory;
  // Held from the cache directory's creation until it is deleted, so that no reconciliation takes
  // it for a leftover.
  std::optional<LocalDirectoryLock> cacheLock;
  QElapsedTimer stopwatch;
  bool cancelRequested = false;
  bool closing = false;
  bool closed = false;
  bool validated = false;
  std::optional<SharedOperation<>> pendingClose;
};

// The passes that open every sealed chunk of a validation, on the workers of a chunk pipeline whose
// chunks carry sealed chunks as input: opening (authenticating) the chunk into the chunk's output
// block, which then holds its plaintext and outputLength its length, then the plaintext digest and the
// MP4 check. A pipeline chunk below `firstSealed` carries no sealed chunk (the fixed bytes of a download)
// and passes untouched. The tally outlives the pipeline.
struct OpenedPlaintext {
  explicit OpenedPlaintext(const SecretBytes &chunkKey) : cipher(chunkKey) {}
  AesGcm cipher;
  Sha256 digest;
  std::int64_t total = 0;
};
std::vector<ChunkPipeline::Stage> openingStages(const CloudReadSessionState &state, OpenedPlaintext &opened,
                                                StreamingMp4PlaintextValidator &validator, std::int64_t firstSealed);
// Whether everything the passes opened adds up to the header's length and digest.
bool openedAsDeclared(const CloudReadSessionState &state, OpenedPlaintext &opened);
// Places in a validation's ring: one per pass and one for the chunk being read, and a few more so that
// a pass held up for a moment does not stall the others. Each place holds a sealed chunk and the block
// it opens into (openingStages), so the ring costs sixteen blocks.
inline constexpr std::size_t kValidationRing = 8;

// Downloads the whole container into a new cache directory, checking its digest, and opens and
// checks every chunk on the way (the session's first validation).
QCoro::Task<> cacheAndVerifyCiphertext(std::shared_ptr<CloudReadSessionState> state,
                                       StreamingMp4PlaintextValidator &validator);
// Deletes the cache directory with its contents after checking it is still the directory it was.
void deleteCanonicalCacheDirectory(const QString &directory);

// The opening that CloudEventMediaContainer::openReadSession runs.
QCoro::Task<std::unique_ptr<CloudMediaReadSession>> openCloudReadSession(
    CloudEventMediaContainer::TemporaryDirectoryProvider temporaryDirectory, std::chrono::milliseconds revalidation,
    QByteArray eventKey, CloudMediaPlaybackManifest manifest, std::unique_ptr<CloudMediaCiphertextSource> source);

}  // namespace qf::detail
