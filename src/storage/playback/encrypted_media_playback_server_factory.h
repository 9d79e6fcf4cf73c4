#pragma once
// The media library's playback factory over EncryptedMediaPlaybackServer: each lease is one
// server on 127.0.0.1 with its own capability path. Stateless; UI thread only. Start failures
// are EncryptedMediaPlaybackException.
#include "storage/library/media_playback_server_factory.h"
#include "storage/playback/encrypted_media_playback_server.h"

namespace qf {

class EncryptedMediaPlaybackServerFactory final : public MediaPlaybackServerFactory {
 public:
  explicit EncryptedMediaPlaybackServerFactory(EncryptedMediaPlaybackTiming timing = {}) : timing_(timing) {}

  QCoro::Task<std::unique_ptr<MediaPlaybackLease>> start(std::chrono::microseconds leaseLifetime, qint64 logicalLength,
                                                         QString mimeType, MediaPlaybackReadExact readExact) override;

 private:
  EncryptedMediaPlaybackTiming timing_;
};

}  // namespace qf
