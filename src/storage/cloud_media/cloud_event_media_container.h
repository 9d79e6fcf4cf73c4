#pragma once
// The cloud event media container "QFCLOUD1" in both directions. encrypt() turns a clip's plaintext
// (read through a plaintext source, 1 MiB at a time) into a new container file: memory stays at a
// few chunks whatever the clip's size, the container and plaintext digests are taken as the chunks
// pass, a cancelled or failed encryption deletes the file it created, and nothing is drawn at
// random, so the same inputs give the same bytes. The finished file is with the system but not
// forced to the disk: it is made for one upload, which a crash makes again from the clip.
// openReadSession() checks a container's prefix and sealed header behind a ranged ciphertext source
// and gives a read session (cloud_media_read_session.h). Failures are
// CloudEventMediaContainerException. UI thread only; several containers may exist.
#include "storage/cloud_media/cloud_event_media_cancellation.h"
#include "storage/cloud_media/cloud_event_media_records.h"
#include "storage/cloud_media/cloud_event_plaintext.h"
#include "storage/cloud_media/cloud_media_ciphertext_source.h"
#include "storage/cloud_media/cloud_media_read_session.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace qf {

class CloudEventMediaContainer {
 public:
  // Gives the directory under which read sessions make their ciphertext caches. Each session
  // removes the caches no live session holds there before it makes its own (cloud_playback_cache.h).
  using TemporaryDirectoryProvider = std::function<QCoro::Task<QString>()>;

  // The default provider gives "cloud-playback" in the application's own cache folder.
  explicit CloudEventMediaContainer(TemporaryDirectoryProvider temporaryDirectory = {});
  ~CloudEventMediaContainer();
  CloudEventMediaContainer(const CloudEventMediaContainer &) = delete;
  CloudEventMediaContainer &operator=(const CloudEventMediaContainer &) = delete;

  // Writes the container of `source`'s plaintext to `destination`, which must not exist in an
  // existing directory. The caller keeps the event key (32 bytes; a private copy is erased here),
  // the source (and closes it) and the finished file.
  QCoro::Task<CloudMediaContainerEncryptionResult> encrypt(CloudEventMediaCancellation &cancellation,
                                                           QString destination, QByteArray eventKey,
                                                           CloudEventMediaScope scope,
                                                           CloudEventPlaintextSource &source);

  // Asks every cancellation whose reader failed to close during a failed encryption to cancel again;
  // those that succeed are forgotten. Rethrows the first error. While any remains, encrypt() fails
  // with sourceUnavailable.
  QCoro::Task<> settleEncryptionReaders();
  std::size_t unsettledCancellationCount() const;

  // Opens a container behind `source`, which the session owns from then on (the source is closed on
  // any failure after the key was copied). The caller keeps and erases its event key.
  QCoro::Task<std::unique_ptr<CloudMediaReadSession>> openReadSession(
      QByteArray eventKey, CloudMediaPlaybackManifest manifest, std::unique_ptr<CloudMediaCiphertextSource> source);

  const TemporaryDirectoryProvider &temporaryDirectoryProvider() const { return temporaryDirectory_; }
  // How long a session's confirmation of its grant counts before serving re-checks it: zero, so
  // every validation and range re-checks.
  std::chrono::milliseconds cachedAuthorizationRevalidationInterval() const { return std::chrono::milliseconds(0); }

 private:
  struct Unsettled;
  TemporaryDirectoryProvider temporaryDirectory_;
  std::shared_ptr<Unsettled> unsettled_;
};

}  // namespace qf
