#pragma once
// The one HTTPS client of cloud encrypted event media: media-key registration, the camera's upload
// pipeline (recipient readiness, upload creation, recipient set, the streamed ciphertext PUT,
// commit), viewer playback grants and ranged downloads, and a member's playback policy. It has its
// own small JSON transport (20 s for a head and again for a body, answers capped at 1 MiB, no
// redirects), a separate HTTP client per upload and per download, and it checks every answer
// against the request that caused it before returning a record. close() ends everything at once;
// requests in flight then fail. Failures: ControlPlaneEncryptedEventApiException (transport,
// status), ControlPlaneEncryptedEventProtocolException (every malformed, oversized or mismatching
// answer) and the shared ControlPlaneProtocolException for an invalid authentication origin. A
// server's message text never leaves the client; nothing is retried here. UI thread only.
#include "core/secret_bytes.h"
#include "network/event_media/control_plane_encrypted_event_range_source.h"
#include "network/event_media/encrypted_event_media_answers.h"
#include "network/event_media/encrypted_event_media_requests.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace qf {

class AccountDeviceIdentity;
class BoundedJsonHttpClient;
class CameraDeviceIdentity;

struct ControlPlaneEncryptedEventMediaClientOptions {
  // Makes the HTTP clients (the JSON transport, one per upload, one per range source); the default
  // trusts the operating system's certificate authorities.
  std::function<std::unique_ptr<BoundedJsonHttpClient>()> httpClientFactory;
  // UTC epoch milliseconds; the default is the wall clock.
  std::function<qint64()> nowEpochMs;
  // Only tests of the client itself shorten these.
  std::chrono::milliseconds jsonTimeout{20'000};
  std::chrono::milliseconds transferTimeout{300'000};
};

namespace detail {
struct EncryptedEventClientState;
}

class ControlPlaneEncryptedEventMediaClient {
 public:
  // The server origin must be https, or http on 127.0.0.1 or ::1 with the insecure-loopback flag,
  // with an empty or "/" path and no user info, query or fragment (std::invalid_argument "baseUri:
  // Invalid control-plane origin."); the authentication origin must be valid.
  ControlPlaneEncryptedEventMediaClient(bool allowInsecureLoopback, const QUrl &serverOrigin,
                                        QString authenticationOrigin,
                                        ControlPlaneEncryptedEventMediaClientOptions options = {});
  virtual ~ControlPlaneEncryptedEventMediaClient();
  ControlPlaneEncryptedEventMediaClient(const ControlPlaneEncryptedEventMediaClient &) = delete;
  ControlPlaneEncryptedEventMediaClient &operator=(const ControlPlaneEncryptedEventMediaClient &) = delete;

  // accessToken: the text of a 32-byte bearer token.
  QCoro::Task<ControlPlaneDeviceMediaKeyRegistration> registerDeviceMediaKey(
      SecretBytes accessToken, ControlPlaneDeviceMediaKeyRegistrationAttempt attempt,
      const AccountDeviceIdentity &identity);
  QCoro::Task<ControlPlaneRecipientReadiness> recipientReadiness(ControlPlaneRecipientReadinessAttempt attempt,
                                                                 const CameraDeviceIdentity &identity);
  QCoro::Task<ControlPlaneEncryptedEventUploadCredential> createUpload(ControlPlaneEncryptedEventUploadAttempt attempt,
                                                                       const CameraDeviceIdentity &identity);
  QCoro::Task<ControlPlaneEncryptedEventRecipientSet> recipientSet(ControlPlaneRecipientSetAttempt attempt,
                                                                   const CameraDeviceIdentity &identity,
                                                                   ControlPlaneEncryptedEventUploadAttempt upload);
  // Streams the file (a regular file of exactly expectedLength bytes) with a running SHA-256 and
  // proves afterwards that what was sent is the file as it was and has the expected digest.
  QCoro::Task<> putCiphertext(QString file, ControlPlaneEncryptedEventUploadCredential credential,
                              qint64 expectedLength, QByteArray expectedSha256);
  QCoro::Task<ControlPlaneEncryptedEventCommitResult> commit(ControlPlaneEncryptedEventCommitAttempt attempt,
                                                             const CameraDeviceIdentity &identity,
                                                             SecretBytes uploadCredential);
  QCoro::Task<ControlPlaneEncryptedEventPlaybackGrant> playbackGrant(SecretBytes accessToken, QString assetId,
                                                                     QString idempotencyKey, qint64 mediaKeyRevision,
                                                                     QString spaceId);
  QCoro::Task<ControlPlanePlaybackPolicyResult> updatePlaybackPolicy(SecretBytes accessToken, QString accountId,
                                                                     QString cameraId, qint64 expectedGrantRevision,
                                                                     bool playbackAllowed, QString spaceId);
  // A range source proven by one HEAD; a failed proof closes the source and passes on.
  QCoro::Task<std::unique_ptr<ControlPlaneEncryptedEventRangeSource>> openRangeSource(
      ControlPlaneEncryptedEventPlaybackGrant grant);
  // Closes the JSON transport, force-closes every upload in flight and the transport of every range
  // source it still holds; every step runs, the first failure is thrown. Virtual so that the owners
  // of a client can be tested with a close that fails.
  virtual QCoro::Task<> close();
  bool isClosed() const;

 private:
  std::shared_ptr<detail::EncryptedEventClientState> state_;
};

}  // namespace qf
