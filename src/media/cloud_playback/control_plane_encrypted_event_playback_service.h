#pragma once
// Turns one authorised cloud clip into an open, verifiable read session on a viewer: a playback
// grant for this device, checked against the clip that was asked for and this device's registered
// media key; the event key opened from the grant's envelope with the device's cloud media identity
// and checked against the digest the camera committed; and the cloud container opened over ranged
// downloads. Nothing is retried here and no identity is ever created here. Failures pass on as the
// parts below raise them, plus DeviceMediaKeyRegistrationStateException ("media_key_not_registered",
// "registration_state_scope_mismatch") and ControlPlaneEncryptedEventProtocolException
// ("playback_grant_scope_mismatch", "event_key_digest_mismatch"). UI thread only.
#include "network/event_media/encrypted_event_media_answers.h"

#include "core/secret_bytes.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <memory>

namespace qf {

class CloudEventMediaContainer;
class CloudMediaHpke;
class CloudMediaIdentityVault;
class CloudMediaReadSession;
class ControlPlaneEncryptedEventMediaClient;
class ControlPlaneEncryptedEventRangeSource;
class DeviceMediaKeyRegistrationStateVault;
class StreamingMp4PlaintextValidator;

// One opened cloud clip: the verified grant, the container's read session and the range source the
// session downloads through. The owner closes it.
class ControlPlaneEncryptedEventPlaybackSession {
 public:
  ControlPlaneEncryptedEventPlaybackSession(ControlPlaneEncryptedEventPlaybackGrant grant,
                                            std::unique_ptr<CloudMediaReadSession> readSession,
                                            std::shared_ptr<ControlPlaneEncryptedEventRangeSource> rangeSource);
  ~ControlPlaneEncryptedEventPlaybackSession();
  ControlPlaneEncryptedEventPlaybackSession(const ControlPlaneEncryptedEventPlaybackSession &) = delete;
  ControlPlaneEncryptedEventPlaybackSession &operator=(const ControlPlaneEncryptedEventPlaybackSession &) = delete;

  const ControlPlaneEncryptedEventPlaybackGrant &grant() const { return grant_; }
  CloudMediaReadSession &readSession() { return *readSession_; }
  std::int64_t plaintextByteLength() const;

  // Downloads, caches and verifies every chunk, the plaintext digest and the MP4 structure.
  QCoro::Task<> validateForPlayback(StreamingMp4PlaintextValidator &validator);
  // Exactly end - start plaintext bytes, read again from the verified cache.
  QCoro::Task<QByteArray> readPlaintextRange(std::int64_t start, std::int64_t end);
  // Stops the running operation at its next check and ends the download transport; reads that
  // need the network fail afterwards.
  QCoro::Task<> cancelActiveTransport();
  // True once a request of the range source was answered with 401 or 403.
  bool rangeAuthorizationFailed() const;
  // Closes the read session, which closes the range source, the cache file and its directory.
  QCoro::Task<> close();
  QString toString() const { return QStringLiteral("ControlPlaneEncryptedEventPlaybackSession([REDACTED])"); }

 private:
  ControlPlaneEncryptedEventPlaybackGrant grant_;
  std::unique_ptr<CloudMediaReadSession> readSession_;
  std::shared_ptr<ControlPlaneEncryptedEventRangeSource> rangeSource_;
};

struct ControlPlaneEncryptedEventPlaybackRequest {
  QString alertId;
  QString assetId;
  QString cameraId;
  qint64 cameraRevision = 0;
  // 32 bytes, canonical base64url; the same for repeated openings of one clip.
  QString idempotencyKey;
  QDateTime occurredAtUtc;
  QString spaceId;
};

class ControlPlaneEncryptedEventPlaybackService {
 public:
  ControlPlaneEncryptedEventPlaybackService(ControlPlaneEncryptedEventMediaClient &client,
                                            CloudMediaIdentityVault &identities,
                                            DeviceMediaKeyRegistrationStateVault &states, const CloudMediaHpke &hpke,
                                            CloudEventMediaContainer &container);

  QCoro::Task<std::unique_ptr<ControlPlaneEncryptedEventPlaybackSession>> open(
      SecretBytes accessToken, ControlPlaneEncryptedEventPlaybackRequest request);

 private:
  ControlPlaneEncryptedEventMediaClient &client_;
  CloudMediaIdentityVault &identities_;
  DeviceMediaKeyRegistrationStateVault &states_;
  const CloudMediaHpke &hpke_;
  CloudEventMediaContainer &container_;
};

}  // namespace qf
