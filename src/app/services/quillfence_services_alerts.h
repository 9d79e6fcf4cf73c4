#pragma once
// Motion alerts as the composition root builds them: on a camera, one scope loader over the durable
// camera enrollment and the camera identity, one durable outbox (only when an authentication origin is
// configured) and one publisher over the root's motion-alert client; on a viewer, the foreground port
// over the same client, the account session and the one seen-cursor store. Each factory makes a new
// controller owned by its caller (Camera Mode's station, or the shell) and fails with the disposed
// text once the root is disposed. The client is the root's for its life and is closed by the teardown.
// UI thread only.
#include "app/configuration/quillfence_configuration.h"
#include "app/services/quillfence_services_lifetime.h"

#include <QCoroTask>

#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <memory>

namespace qf {

class AccountSession;
class CameraMotionAlertController;
class CameraPlaybackPolicyController;
class RemoteEncryptedEventMediaController;
class RemoteEncryptedMediaPlaybackIdempotencyLedger;
struct RemoteEncryptedMediaPrincipal;
class ControlPlaneMotionAlertClient;
class ForegroundMotionAlertController;
class QuillfenceAccountServices;
class QuillfenceCameraMotionAlertOutbox;
class QuillfenceCameraMotionAlertPublisher;
class QuillfenceCameraMotionAlertRuntimeScopeLoader;
class QuillfenceForegroundMotionAlertPort;
class QuillfenceSecurityRecords;
class QuillfenceServiceClients;
class SecureMotionAlertSeenCursorStore;

// Whether a camera alert's failure means the feature lost its authorisation: an outbox whose scope is
// gone or whose attempt was refused for good, a motion-alert answer 400-499 that is not retryable, or
// a state error of the root or the session.
bool isCameraMotionAlertAuthorizationFailure(std::exception_ptr failure);

class QuillfenceMotionAlertServices {
 public:
  // `cloudPlaybackCacheDirectory` gives the folder the cloud clip playback caches its downloads in.
  QuillfenceMotionAlertServices(const QuillfenceConfiguration &configuration, QuillfenceSecurityRecords &records,
                                QuillfenceServiceClients &clients, QuillfenceAccountServices &accounts,
                                std::function<QString()> cloudPlaybackCacheDirectory,
                                std::shared_ptr<const QuillfenceServicesLifetime> lifetime);
  ~QuillfenceMotionAlertServices();
  QuillfenceMotionAlertServices(const QuillfenceMotionAlertServices &) = delete;
  QuillfenceMotionAlertServices &operator=(const QuillfenceMotionAlertServices &) = delete;

  // Camera Mode's alert controller over the publisher and the outbox (without an outbox: never
  // available, nothing to recover or revoke).
  std::unique_ptr<CameraMotionAlertController> createCameraMotionAlertController();
  // The shell's foreground controller over the root's port; the caller closes it before the root goes.
  std::unique_ptr<ForegroundMotionAlertController> createForegroundMotionAlertController();

  // The shell's cloud clip controller: over the production port with its own event media client, or
  // over the unavailable port without an authentication origin. The caller closes it before the root
  // goes.
  std::unique_ptr<RemoteEncryptedEventMediaController> createRemoteEncryptedEventMediaController();
  // The owner's future playback policy controller over the Space sharing list and the policy update
  // (a new event media client per update, closed whatever the outcome). Without an authentication
  // origin every load and update fails with the origin texts; the caller disposes it before the root
  // goes.
  std::unique_ptr<CameraPlaybackPolicyController> createCameraPlaybackPolicyController();
  // The viewer's principal for cloud media: the active account session (an expired one is replaced by
  // a fresh one of the same account, device key and Space) and the enrolled account identity.
  QCoro::Task<RemoteEncryptedMediaPrincipal> loadPrincipal();
  // The stored account session; an expired one is replaced by a fresh one of the same account, device
  // key and Space.
  QCoro::Task<AccountSession> activeSession();
  // A fresh enrollment authentication and the identity, used once when the server refuses a session.
  QCoro::Task<RemoteEncryptedMediaPrincipal> refreshPrincipal();

  // Null without an authentication origin.
  QuillfenceCameraMotionAlertOutbox *outbox() const { return outbox_.get(); }
  QuillfenceCameraMotionAlertPublisher &publisher() const { return *publisher_; }

  // Teardown: later requests of the client fail at once.
  void closeClient();
  // Whether the teardown closed the client (false without one).
  bool clientClosed() const;

 private:
  QuillfenceSecurityRecords &records_;
  QuillfenceServiceClients &clients_;
  QuillfenceAccountServices &accounts_;
  std::function<QString()> cloudPlaybackCacheDirectory_;
  std::shared_ptr<const QuillfenceServicesLifetime> lifetime_;
  std::optional<QString> origin_;
  std::unique_ptr<ControlPlaneMotionAlertClient> client_;
  std::unique_ptr<QuillfenceCameraMotionAlertRuntimeScopeLoader> scopes_;
  std::unique_ptr<QuillfenceCameraMotionAlertOutbox> outbox_;
  std::unique_ptr<QuillfenceCameraMotionAlertPublisher> publisher_;
  std::unique_ptr<SecureMotionAlertSeenCursorStore> seenCursors_;
  std::unique_ptr<QuillfenceForegroundMotionAlertPort> foregroundPort_;
  std::unique_ptr<RemoteEncryptedMediaPlaybackIdempotencyLedger> playbackLedger_;
};

}  // namespace qf
