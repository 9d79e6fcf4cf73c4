#pragma once
// The one client of the control-plane server: validated configuration, the single request routine
// over the bounded transport (1,048,576-byte response cap, 2,048-byte request cap, one 12-second
// budget), the mapping of every failure to ControlPlaneApiException or ControlPlaneProtocolException,
// and the endpoint methods of device authentication, owner and review bootstrap, Spaces and cameras,
// camera authentication, presence, enrollment and live sessions. One client
// serves one operation and is closed after it; after close() every request fails with "client_closed".
// UI thread only; concurrent requests on one client run independently.
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "network/controlplane/account_deletion_wire.h"
#include "network/controlplane/bootstrap_wire.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/controlplane/device_authentication.h"
#include "network/recovery/account_recovery_wire.h"
#include "network/spaces/authorized_camera_snapshot.h"
#include "network/spaces/camera_authentication_wire.h"
#include "network/spaces/camera_enrollment_wire.h"
#include "network/spaces/live_session_credentials.h"
#include "network/transport/bounded_json_http.h"
#include "network/transport/bounded_json_http_client.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class AccountSession;
class CameraHealthSnapshot;

inline constexpr qint64 kControlPlaneResponseCapBytes = 1048576;
inline constexpr qint64 kControlPlaneRequestCapBytes = 2048;

const QString &controlPlaneAudience();     // "quillfence-control-plane"
const QString &liveSignalingAudience();    // "quillfence-live-signaling"
const QString &accountRecoveryAudience();  // "quillfence-account-recovery"
const QString &motionAlertsAudience();     // "quillfence-motion-alerts"

struct ControlPlaneApiClientOptions {
  // The HTTP client to use; without one the client trusts the system's certificate authorities.
  std::unique_ptr<BoundedJsonHttpClient> httpClient;
  // Only tests of time-outs shorten the budget.
  std::chrono::milliseconds requestTimeout = kBoundedJsonExchangeBudget;
};

class ControlPlaneApiClient {
 public:
  // Throws std::invalid_argument for a bad server URI, ControlPlaneProtocolException
  // "invalid_authentication_origin" for a bad origin.
  ControlPlaneApiClient(bool allowInsecureLoopback, const QUrl &serverUri, const QString &authenticationOrigin,
                        ControlPlaneApiClientOptions options = {});
  ~ControlPlaneApiClient();
  ControlPlaneApiClient(const ControlPlaneApiClient &) = delete;
  ControlPlaneApiClient &operator=(const ControlPlaneApiClient &) = delete;

  const QUrl &baseUri() const { return baseUri_; }
  const QString &authenticationOrigin() const { return authenticationOrigin_; }
  bool isClosed() const { return closed_; }

  // Shuts the HTTP client down at once; exchanges in flight end with a transport failure.
  void close();

  // The single request routine: expected status 200 or 201, method, path under "/v1/control-plane/".
  QCoro::Task<Json> requestJson(int expectedStatus, QByteArray method, QString path,
                                std::optional<SecretBytes> bearerToken = std::nullopt,
                                std::optional<Json> body = std::nullopt);

  // Device authentication.
  QCoro::Task<ControlPlaneDeviceAuthenticationChallenge> createAuthenticationChallenge(QString accountId,
                                                                                       QString deviceKeyId);
  QCoro::Task<ControlPlaneDeviceAccessToken> redeemAuthenticationChallenge(ControlPlaneDeviceAuthenticationProof proof);

  // Owner and review bootstrap (no bearer).
  QCoro::Task<ControlPlaneOwnerBootstrapResult> bootstrapOwner(ControlPlaneOwnerBootstrapRequest request);
  QCoro::Task<void> verifyReviewAccessCredentials(QString username, SecretBytes password);
  QCoro::Task<ControlPlaneOwnerBootstrapResult> bootstrapReviewAccess(ControlPlaneReviewAccessBootstrapRequest request);

  // Spaces and authorised cameras (bearer: the account session's access token).
  QCoro::Task<std::vector<ControlPlaneAccessibleSpace>> accessibleSpaces(AccountSession session);
  QCoro::Task<ControlPlaneAuthorizedCameraSnapshot> authorizedCameraSnapshot(SecretBytes accessToken, QString spaceId);
  // The session precheck of account-session endpoints: unexpired ("expired_account_session"), with an
  // account id, device key id and access token of the right form.
  static void validateActiveAccountSession(const AccountSession &session);

  // Permanent account deletion. The idempotency key is canonical base64url of 32 bytes
  // ("invalid_idempotency_key"); without an access token the request carries no bearer, which asks
  // only for the replay of a deletion already committed under the key.
  QCoro::Task<ControlPlaneAccountDeletionReceipt> deleteAccount(QString idempotencyKey,
                                                                std::optional<SecretBytes> accessToken = std::nullopt);
  QCoro::Task<ControlPlaneAccountDeletionAbandonmentResult> abandonAccountDeletion(SecretBytes accessToken,
                                                                                   QString idempotencyKey);

  // Recovery Kit: the status and the configuration exchange on a signed-in device (the session's
  // bearer), and the redemption exchange on an installation without one (no bearer).
  QCoro::Task<ControlPlaneAccountRecoveryStatus> accountRecoveryStatus(AccountSession session);
  QCoro::Task<ControlPlaneAccountRecoveryConfigurationChallenge> createAccountRecoveryConfigurationChallenge(
      AccountSession session, ControlPlaneAccountRecoveryConfigurationIntent intent);
  QCoro::Task<ControlPlaneAccountRecoveryConfigurationResult> completeAccountRecoveryConfiguration(
      AccountSession session, ControlPlaneAccountRecoveryConfigurationProof proof);
  QCoro::Task<ControlPlaneAccountRecoveryChallenge> createAccountRecoveryChallenge(
      ControlPlaneAccountRecoveryIntent intent);
  QCoro::Task<ControlPlaneAccountRecoveryResult> completeAccountRecovery(ControlPlaneAccountRecoveryProof proof);

  // Camera authentication (no bearer), presence (presence token) and connection cancel (connection token).
  QCoro::Task<ControlPlaneCameraAuthenticationChallenge> createCameraAuthenticationChallenge(
      CameraChallengeScope scope);
  QCoro::Task<ControlPlaneCameraPresenceToken> redeemCameraPresenceAuthenticationChallenge(
      ControlPlaneCameraAuthenticationProof proof);
  QCoro::Task<ControlPlaneCameraConnectionToken> redeemCameraAuthenticationChallenge(
      ControlPlaneCameraAuthenticationProof proof);
  QCoro::Task<ControlPlaneCameraPresencePublication> publishCameraPresence(QString spaceId, QString cameraId,
                                                                           qint64 cameraRevision,
                                                                           SecretBytes cameraPresenceToken,
                                                                           ControlPlaneCameraPresenceStatus status,
                                                                           std::optional<CameraHealthSnapshot> health);
  QCoro::Task<ControlPlaneCameraConnectionCancellation> cancelCameraConnection(SecretBytes cameraConnectionToken,
                                                                               QString cameraId);

  // Camera enrollment and revocation.
  QCoro::Task<ControlPlaneCameraEnrollmentResult> enrollCamera(SecretBytes accessToken,
                                                               ControlPlaneCameraEnrollmentRequest request,
                                                               QString spaceId);
  QCoro::Task<ControlPlaneCameraRevocation> revokeCamera(AccountSession session, QString cameraId,
                                                         qint64 expectedCameraRevision, QString spaceId);

  // Live sessions: the viewer's credential (account session) and the camera's (connection token).
  QCoro::Task<ControlPlaneViewerLiveSessionCredential> createViewerLiveSession(AccountSession session,
                                                                               ViewerLiveSessionRequest request);
  QCoro::Task<void> revokeViewerLiveSession(AccountSession session, QString spaceId, QString cameraId,
                                            QString sessionId);
  QCoro::Task<ControlPlaneCameraLiveSessionCredential> retrieveCameraLiveSessionCredential(
      SecretBytes cameraConnectionToken, QString cameraId, QString deviceKeyId, QString spaceId);

 private:
  QUrl baseUri_;
  QString authenticationOrigin_;
  std::unique_ptr<BoundedJsonHttpClient> http_;
  std::chrono::milliseconds requestTimeout_;
  bool closed_ = false;
};

// Values read from control-plane answers, each through the one strict field reader with the
// caller's own ControlPlaneProtocolException ("invalid_" and the wire key unless noted).
namespace controlplane {

// The refusal of a wire field: "invalid_<key>".
ControlPlaneProtocolException invalidField(std::string_view key);
// A text field of 1 to maxBytes UTF-8 bytes, as read by requireField<std::string>; otherwise `failure`.
QString boundedText(const std::string &utf8, qsizetype maxBytes, const ControlPlaneProtocolException &failure);
// A UTC epoch-milliseconds field (isRepresentableEpochMs); otherwise `failure`.
qint64 epochMilliseconds(qint64 value, const ControlPlaneProtocolException &failure);
// Reads "deletedAt": canonical UTC ISO-8601 with milliseconds (or microseconds) and "Z".
QDateTime readDeletedAt(const Json &object);

}  // namespace controlplane
}  // namespace qf
