#pragma once
// A cloud clip opened on a viewer: made only by CloudEventMediaContainer::openReadSession, owned by
// its caller, who closes it. validateForPlayback downloads the whole container once into a private
// cache directory, compares it with the digest the control plane vouches for, opens every chunk,
// matches the plaintext with the sealed header's digest and passes it through the streaming MP4
// check; only then are plaintext ranges served, each read again from the cache and each preceded by
// a fresh confirmation that the grant still holds. Validations and range reads run one at a time.
// Memory: one download range (8 MiB) or one range read (8 MiB) plus one sealed chunk. Failures are
// CloudEventMediaContainerException; a validator's own refusal passes unchanged. UI thread only.
#include "storage/cloud_media/cloud_event_media_records.h"

#include <QByteArray>

#include <QCoroTask>

#include <cstdint>
#include <memory>

namespace qf {

class StreamingMp4PlaintextValidator;

namespace detail {
struct CloudReadSessionState;
}

class CloudMediaReadSession {
 public:
  static constexpr std::int64_t kMaxRangeBytes = 8'388'608;

  explicit CloudMediaReadSession(std::shared_ptr<detail::CloudReadSessionState> state);
  ~CloudMediaReadSession();
  CloudMediaReadSession(const CloudMediaReadSession &) = delete;
  CloudMediaReadSession &operator=(const CloudMediaReadSession &) = delete;

  const CloudMediaPlaybackManifest &manifest() const;
  const CloudMediaDecryptedHeader &decryptedHeader() const;
  bool isValidated() const;
  bool isClosed() const;

  // `validator` has not been begun and stays alive until the call completes. May be called again;
  // each call checks everything again from the cache.
  QCoro::Task<> validateForPlayback(StreamingMp4PlaintextValidator &validator);
  // Exactly end - start plaintext bytes (at most 8 MiB), a fresh array the caller owns and erases.
  QCoro::Task<QByteArray> readPlaintextRange(std::int64_t start, std::int64_t end);
  // The running and every later validation or range read fails with `cancelled` at its next check.
  void cancelActiveOperation();
  // Releases the source, the cache file and directory and erases the derived keys once every queued
  // operation has settled; a close in progress is shared. A failed close may be repeated.
  QCoro::Task<> close();

 private:
  std::shared_ptr<detail::CloudReadSessionState> state_;
};

}  // namespace qf
