#pragma once
// The viewer's only road to cloud event clips. It lists the encrypted clips of a Space this device
// may see, obtains a device-bound playback grant for one of them, has the whole container
// downloaded, decrypted and verified, and only then hands out a playback capability: a loopback URL
// of the playback server, valid for the grant's remaining lifetime, from which the player reads
// decrypted bytes out of the protected cache. At most one pending, one opening and one active
// playback exist; a cancellation or close makes running operations fail as stale instead of
// installing results, and close waits for every operation to end. A 401 while opening triggers one
// refresh of the account session and one retry under the same idempotency key. Lost authorisation
// is RemoteEncryptedMediaAuthorizationException; programming errors are std::logic_error with fixed
// messages; malformed answers RemoteEncryptedMediaFormatError. UI thread only; the owner awaits
// close() before destroying the port.
#include "core/async/shared_operation.h"
#include "media/cloud_playback/authorized_encrypted_motion_alert_loader.h"
#include "media/cloud_playback/remote_encrypted_media_playback_idempotency_ledger.h"
#include "security/account/account_session.h"
#include "security/identity/account_device_identity.h"
#include "storage/playback/encrypted_media_playback_server.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qf {

class ControlPlaneDeviceMediaRegistrationService;
class ControlPlaneEncryptedEventMediaClient;
class ControlPlaneEncryptedEventPlaybackService;
class ControlPlaneEncryptedEventPlaybackSession;
class StreamingMp4PlaintextValidator;

class AuthorizedRemoteEncryptedClip {
 public:
  // assetId and alertId match "^[A-Za-z0-9_-]{16,128}$", cameraId has 1 to 128 characters,
  // cameraRevision >= 1 and the time is valid; else RemoteEncryptedMediaFormatError
  // "invalid remote encrypted media metadata".
  AuthorizedRemoteEncryptedClip(QString assetId, QString alertId, QString cameraId, qint64 cameraRevision,
                                QDateTime occurredAtUtc);
  const QString &assetId() const { return assetId_; }
  const QString &alertId() const { return alertId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  const QDateTime &occurredAtUtc() const { return occurredAtUtc_; }
  QString toString() const;

 private:
  QString assetId_;
  QString alertId_;
  QString cameraId_;
  qint64 cameraRevision_;
  QDateTime occurredAtUtc_;
};

class DeviceBoundRemotePlaybackGrant {
 public:
  static constexpr std::chrono::milliseconds kMaxValidFor{960'000};
  // Non-empty ids and 0 < validFor <= 960 s; else RemoteEncryptedMediaFormatError
  // "invalid remote playback grant".
  DeviceBoundRemotePlaybackGrant(QString spaceId, QString assetId, std::chrono::milliseconds validFor);
  const QString &spaceId() const { return spaceId_; }
  const QString &assetId() const { return assetId_; }
  std::chrono::milliseconds validFor() const { return validFor_; }
  QString toString() const;

 private:
  QString spaceId_;
  QString assetId_;
  std::chrono::milliseconds validFor_;
};

// Why a playback capability ended.
enum class RemoteEncryptedPlaybackClosure { released, expired, revoked, rangeFailure, integrityFailure, unavailable };
const char *remoteEncryptedPlaybackClosureName(RemoteEncryptedPlaybackClosure closure);

// The phase of the Events screens' encrypted-clip state.
enum class RemoteEncryptedEventMediaPhase { disconnected, loading, ready, openingPlayback, playing, failure };

// The viewer is no longer authorised for this clip or for cloud media at all.
class RemoteEncryptedMediaAuthorizationException : public std::runtime_error {
 public:
  RemoteEncryptedMediaAuthorizationException() : std::runtime_error("RemoteEncryptedMediaAuthorizationException()") {}
};

namespace remote_encrypted_media_messages {
inline constexpr const char *kClosed = "Remote encrypted media is closed.";
inline constexpr const char *kStale = "Remote encrypted media operation is stale.";
inline constexpr const char *kPlaybackStale = "Remote encrypted playback operation is stale.";
inline constexpr const char *kCancellationActive = "Remote encrypted playback cancellation is active.";
inline constexpr const char *kPendingInstances =
    "Playback requires the pending clip and grant instances returned by this port.";
}  // namespace remote_encrypted_media_messages

// Who is viewing: the account session and this device's account identity.
struct RemoteEncryptedMediaPrincipal {
  AccountSession session;
  AccountDeviceIdentity identity;
  // Same account, device key and Space, and the same identity fingerprint (constant time).
  bool hasSameScope(const RemoteEncryptedMediaPrincipal &other) const;
  QString toString() const { return QStringLiteral("RemoteEncryptedMediaPrincipal(fields: [REDACTED])"); }
};

class RemoteEncryptedPlaybackCapability {
 public:
  virtual ~RemoteEncryptedPlaybackCapability() = default;
  // The loopback URL as its text (the viewer checks the address exactly as written); a capability,
  // never to be printed.
  virtual QString uri() const = 0;
  // The grant's expiry minus now, never below zero.
  virtual std::chrono::milliseconds remainingLifetime() const = 0;
  // Completes once, when the capability ends, with why.
  virtual QCoro::Task<RemoteEncryptedPlaybackClosure> closedReason() const = 0;
  virtual bool isClosed() const = 0;
  virtual QCoro::Task<> close() = 0;
};

// One opened cloud clip as the port uses it.
class RemoteEncryptedMediaOpenedSession {
 public:
  virtual ~RemoteEncryptedMediaOpenedSession() = default;
  virtual QCoro::Task<> validateForPlayback(StreamingMp4PlaintextValidator &validator) = 0;
  virtual QCoro::Task<QByteArray> readPlaintextRange(std::int64_t start, std::int64_t end) = 0;
  virtual std::int64_t plaintextByteLength() const = 0;
  virtual bool rangeAuthorizationFailed() const = 0;
  virtual QCoro::Task<> cancelActiveTransport() = 0;
  virtual QCoro::Task<> close() = 0;
};

// The clip and grant ids a playback session is opened for.
struct RemoteEncryptedMediaOpenRequest {
  QString alertId;
  QString assetId;
  QString cameraId;
  qint64 cameraRevision = 0;
  QString idempotencyKey;
  QDateTime occurredAtUtc;
  QString spaceId;
};

// The opened session with the server grant's facts the port checks.
struct RemoteEncryptedMediaOpened {
  std::shared_ptr<RemoteEncryptedMediaOpenedSession> session;
  QString assetId;
  QString alertId;
  QString cameraId;
  qint64 cameraRevision = 0;
  QDateTime expiresAtUtc;
};

// The viewer's bundle of the encrypted event media client, the media key registration service and
// the playback service.
class ControlPlaneRemoteEncryptedMediaViewerRuntime {
 public:
  ControlPlaneRemoteEncryptedMediaViewerRuntime(ControlPlaneEncryptedEventMediaClient &client,
                                                ControlPlaneDeviceMediaRegistrationService &registration,
                                                ControlPlaneEncryptedEventPlaybackService &playback);
  virtual ~ControlPlaneRemoteEncryptedMediaViewerRuntime() = default;
  virtual QCoro::Task<> ensureRegistered(RemoteEncryptedMediaPrincipal principal);
  virtual QCoro::Task<RemoteEncryptedMediaOpened> open(SecretBytes accessToken,
                                                       RemoteEncryptedMediaOpenRequest request);
  virtual QCoro::Task<> closeTransport();

 private:
  ControlPlaneEncryptedEventMediaClient &client_;
  ControlPlaneDeviceMediaRegistrationService &registration_;
  ControlPlaneEncryptedEventPlaybackService &playback_;
};

class RemoteEncryptedEventMediaPort {
 public:
  using Clip = std::shared_ptr<const AuthorizedRemoteEncryptedClip>;
  using Grant = std::shared_ptr<const DeviceBoundRemotePlaybackGrant>;

  virtual ~RemoteEncryptedEventMediaPort() = default;
  // In feed order.
  virtual QCoro::Task<std::vector<Clip>> listAuthorizedClips(QString spaceId) = 0;
  virtual QCoro::Task<Grant> obtainPlaybackGrant(QString assetId, QString spaceId) = 0;
  // `clip` and `grant` are the very instances this port returned.
  virtual QCoro::Task<std::shared_ptr<RemoteEncryptedPlaybackCapability>> openVerifiedPlayback(Clip clip,
                                                                                               Grant grant) = 0;
  virtual QCoro::Task<> cancelActivePlayback() = 0;
  virtual QCoro::Task<> close() = 0;
};

// For a build without an authentication origin: nothing is authorised.
class UnavailableRemoteEncryptedEventMediaPort final : public RemoteEncryptedEventMediaPort {
 public:
  QCoro::Task<std::vector<Clip>> listAuthorizedClips(QString spaceId) override;
  QCoro::Task<Grant> obtainPlaybackGrant(QString assetId, QString spaceId) override;
  QCoro::Task<std::shared_ptr<RemoteEncryptedPlaybackCapability>> openVerifiedPlayback(Clip clip, Grant grant) override;
  QCoro::Task<> cancelActivePlayback() override;
  QCoro::Task<> close() override;
};

struct QuillfenceRemoteEncryptedEventMediaPortDependencies {
  std::shared_ptr<ControlPlaneRemoteEncryptedMediaViewerRuntime> runtime;
  std::function<QCoro::Task<AuthorizedEncryptedMotionAlertSnapshot>(QString spaceId)> loadAlerts;
  // The current principal; a failure passes unchanged.
  std::function<QCoro::Task<RemoteEncryptedMediaPrincipal>()> loadPrincipal;
  // A fresh enrollment authentication.
  std::function<QCoro::Task<RemoteEncryptedMediaPrincipal>()> refreshPrincipal;
  // UTC; the default is the wall clock.
  std::function<QDateTime()> nowUtc;
  // Shared by every port of the process.
  RemoteEncryptedMediaPlaybackIdempotencyLedger *ledger = nullptr;
  // Only tests change the playback server's time-outs.
  EncryptedMediaPlaybackTiming playbackTiming;
};

namespace detail {
struct RemotePortState;
}

class QuillfenceRemoteEncryptedEventMediaPort final : public RemoteEncryptedEventMediaPort {
 public:
  explicit QuillfenceRemoteEncryptedEventMediaPort(QuillfenceRemoteEncryptedEventMediaPortDependencies dependencies);
  ~QuillfenceRemoteEncryptedEventMediaPort() override;

  QCoro::Task<std::vector<Clip>> listAuthorizedClips(QString spaceId) override;
  QCoro::Task<Grant> obtainPlaybackGrant(QString assetId, QString spaceId) override;
  QCoro::Task<std::shared_ptr<RemoteEncryptedPlaybackCapability>> openVerifiedPlayback(Clip clip, Grant grant) override;
  QCoro::Task<> cancelActivePlayback() override;
  QCoro::Task<> close() override;

  // Inspection: the number of clips the last listing authorised.
  std::size_t authorizedClipCount() const;

 private:
  std::shared_ptr<detail::RemotePortState> state_;
};

}  // namespace qf
