#pragma once
// The ranged download of one cloud clip's ciphertext under a playback grant: its own HTTP client,
// the grant's bearer credential, at most 8 MiB per range, and an answer trusted only once its status,
// headers, length, range and the ciphertext digest in its entity tag match the grant. A 401 or 403
// marks the authorisation as lost. Made by ControlPlaneEncryptedEventMediaClient::openRangeSource,
// which proves it with a HEAD first. Failures are ControlPlaneEncryptedEventApiException and
// ControlPlaneEncryptedEventProtocolException; each failed request leaves the source usable. UI
// thread only.
#include "network/event_media/encrypted_event_media_answers.h"

#include <QByteArray>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace qf {

class BoundedJsonHttpClient;

namespace detail {
struct RangeSourceState;
// Closes the source's transport once; on failure the source registers with its client and the
// failure passes on.
QCoro::Task<> closeRangeSourceTransport(std::shared_ptr<RangeSourceState> state);
}  // namespace detail

struct ControlPlaneEncryptedEventRangeSourceSetup {
  QUrl baseUri;
  std::unique_ptr<BoundedJsonHttpClient> httpClient;
  std::function<qint64()> nowEpochMs;
  std::chrono::milliseconds requestTimeout{20'000};
  std::chrono::milliseconds transferTimeout{300'000};
  // Add to or remove from the client's registry of sources whose transport it still has to close.
  std::function<void(std::shared_ptr<detail::RangeSourceState>)> registerWithClient;
  std::function<void(std::shared_ptr<detail::RangeSourceState>)> unregisterFromClient;
};

class ControlPlaneEncryptedEventRangeSource {
 public:
  static constexpr qint64 kMaxRangeBytes = 8'388'608;

  // The grant's expiry must be UTC, later than now and at most 960 s away
  // ("invalid_credential_expiry").
  ControlPlaneEncryptedEventRangeSource(ControlPlaneEncryptedEventRangeSourceSetup setup,
                                        const ControlPlaneEncryptedEventPlaybackGrant &grant);
  ~ControlPlaneEncryptedEventRangeSource();
  ControlPlaneEncryptedEventRangeSource(const ControlPlaneEncryptedEventRangeSource &) = delete;
  ControlPlaneEncryptedEventRangeSource &operator=(const ControlPlaneEncryptedEventRangeSource &) = delete;

  qint64 ciphertextByteLength() const;
  bool authorizationFailed() const;
  bool isClosed() const;

  // HEAD: completes only on 200 with an empty body and the exact headers of the whole ciphertext.
  QCoro::Task<> validateHead();
  // Exactly end - start bytes of [start, end): 0 <= start, end <= length, 1..8 MiB.
  QCoro::Task<QByteArray> readRange(qint64 start, qint64 end);
  // Closes the transport once; a failed close may be repeated (the client retries it too).
  QCoro::Task<> close();
  QString toString() const;

 private:
  std::shared_ptr<detail::RangeSourceState> state_;
};

}  // namespace qf
