/*
 * Carries out the control plane's camera and live-session calls: each coroutine posts one JSON
 * request and hands the answer to a parser along with the values it must match. A camera first
 * gets a challenge, then redeems its proof for either a presence token, which
 * publishCameraPresence takes, or a connection token, which cancelCameraConnection and
 * retrieveCameraLiveSessionCredential take. The viewer calls use an account session instead. The
 * functions share no state, so the caller carries tokens from one to the next.
 */
#include "network/controlplane/camera_live_endpoints.h"

#include "domain/camera/camera_health.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/account/account_session.h"

namespace qf {
namespace {

// The request's monotonic duration; a clock that runs backwards is refused rather than trusted.
Micros liveRequestElapsed(Micros started, Micros finished) {
  // Equal readings pass and give zero. For example, a start of 4,000,000 and a finish of 4,250,000
  // give 250,000, while a finish of 3,999,999 throws.
  if (started < Micros(0) || finished < started) throw ControlPlaneProtocolException("invalid_monotonic_clock");
  return finished - started;
}

// Ids go into the path unescaped, so callers validate both before calling. The two-argument arg()
// fills both places in one pass; chained calls would treat a %2 inside the first id as a
// placeholder.
QString liveSessionsPath(const QString &spaceId, const QString &cameraId) {
  return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/live-sessions").arg(spaceId, cameraId);
}

}  // namespace

QCoro::Task<ControlPlaneCameraAuthenticationChallenge> createCameraAuthenticationChallenge(
    ControlPlaneApiClient &client, CameraChallengeScope scope) {
  validateCameraChallengeScope(scope);
  auto exchange =
      client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/live/camera/challenges"),
                         std::nullopt, cameraChallengeRequestBody(scope));
  const Json response = co_await std::move(exchange);
  // scope is a by-value parameter, so it lives in the coroutine frame and can still be compared
  // with the answer after the suspension.
  co_return parseCameraChallenge(response, scope, client.authenticationOrigin(), liveSignalingAudience());
}

// Posts to the same path with the same kind of body as redeemCameraAuthenticationChallenge. The
// proof type does not separate the two purposes, so the caller must pick the function that fits
// its challenge; the parser chosen here decides which kind of token is accepted.
QCoro::Task<ControlPlaneCameraPresenceToken> redeemCameraPresenceAuthenticationChallenge(
    ControlPlaneApiClient &client, ControlPlaneCameraAuthenticationProof proof) {
  auto exchange = client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/live/camera/tokens"),
                                     std::nullopt, proof.toJson());
  const Json response = co_await std::move(exchange);
  co_return parseCameraPresenceToken(response, liveSignalingAudience());
}

QCoro::Task<ControlPlaneCameraConnectionToken> redeemCameraAuthenticationChallenge(
    ControlPlaneApiClient &client, ControlPlaneCameraAuthenticationProof proof) {
  auto exchange = client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/live/camera/tokens"),
                                     std::nullopt, proof.toJson());
  const Json response = co_await std::move(exchange);
  co_return parseCameraConnectionToken(response, liveSignalingAudience());
}

QCoro::Task<ControlPlaneCameraPresencePublication> publishCameraPresence(ControlPlaneApiClient &client, QString spaceId,
                                                                         QString cameraId, qint64 cameraRevision,
                                                                         SecretBytes cameraPresenceToken,
                                                                         ControlPlaneCameraPresenceStatus status,
                                                                         std::optional<CameraHealthSnapshot> health) {
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId, "invalid_camera_id");
  detail::validateRevision(cameraRevision, "invalid_camera_revision");
  validateControlPlaneAccessToken(controlplane::secretAsciiText(cameraPresenceToken));
  // Health describes a camera that is serving; an unavailable camera reports none.
  if (health && status != ControlPlaneCameraPresenceStatus::ready) {
    throw ControlPlaneProtocolException("invalid_camera_health_status");
  }
  Json body = Json::object();
  body["cameraRevision"] = cameraRevision;
  body["status"] = wireWord(status).toStdString();
  // Without a snapshot the key is left out of the body altogether instead of being sent as null.
  if (health) body["health"] = health->toWireObject();
  // After this call cameraPresenceToken and body are moved from and must not be read, which is why
  // the token is validated earlier. The ids, revision and status stay intact, since the parser
  // needs them to match the answer.
  auto exchange = client.requestJson(
      200, QByteArray("POST"), QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/presence").arg(spaceId, cameraId),
      std::move(cameraPresenceToken), std::move(body));
  const Json response = co_await std::move(exchange);
  co_return parseCameraPresencePublication(response, spaceId, cameraId, cameraRevision, status);
}

QCoro::Task<ControlPlaneCameraConnectionCancellation> cancelCameraConnection(ControlPlaneApiClient &client,
                                                                             SecretBytes cameraConnectionToken,
                                                                             QString cameraId) {
  validateControlPlaneIdentifier(cameraId, "invalid_camera_id");
  validateControlPlaneAccessToken(controlplane::secretAsciiText(cameraConnectionToken));
  auto exchange = client.requestJson(
      200, QByteArray("POST"), QStringLiteral("/v1/control-plane/live/cameras/%1/connection-cancel").arg(cameraId),
      std::move(cameraConnectionToken), Json::object());
  const Json response = co_await std::move(exchange);
  co_return parseCameraConnectionCancellation(response, cameraId);
}

QCoro::Task<ControlPlaneViewerLiveSessionCredential> createViewerLiveSession(ControlPlaneApiClient &client,
                                                                             AccountSession session,
                                                                             ViewerLiveSessionRequest request) {
  if (session.isExpired()) throw ControlPlaneProtocolException("expired_account_session");
  validateControlPlaneIdentifier(request.spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(request.cameraId, "invalid_camera_id");
  validateControlPlaneIdentifier(session.deviceKeyId(), "invalid_device_key_id");
  validateControlPlaneAccessToken(controlplane::secretAsciiText(session.accessToken()));
  // The idempotency key has to pass the access token's rules, so the same validator is reused. Its
  // exception is replaced to make the reported code name the key and not the token.
  try {
    validateControlPlaneAccessToken(request.idempotencyKey);
  } catch (const ControlPlaneProtocolException &) {
    throw ControlPlaneProtocolException("invalid_idempotency_key");
  }
  validateViewerLiveSessionIntent(request.sessionMode, request.requestedPriority, request.allowPriorityPreemption);
  // Read after the argument checks and just before the call, so the measured span covers the whole
  // exchange and none of the local validation.
  const Micros started = quillfenceMonotonicNow();
  auto exchange = client.requestJson(201, QByteArray("POST"), liveSessionsPath(request.spaceId, request.cameraId),
                                     session.accessToken(), viewerLiveSessionRequestBody(request));
  const Json response = co_await std::move(exchange);
  // Read before parsing, so that parse time does not count. A start of 10,000,000 and a receipt of
  // 10,400,000 pass an elapsed 400,000 to the parser, together with the receipt time itself.
  const Micros received = quillfenceMonotonicNow();
  co_return parseViewerLiveSessionCredential(response, request, session.deviceKeyId(),
                                             liveRequestElapsed(started, received), received);
}

QCoro::Task<void> revokeViewerLiveSession(ControlPlaneApiClient &client, AccountSession session, QString spaceId,
                                          QString cameraId, QString sessionId) {
  if (session.isExpired()) throw ControlPlaneProtocolException("expired_account_session");
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId, "invalid_camera_id");
  validateControlPlaneIdentifier(sessionId, "invalid_session_id");
  validateControlPlaneAccessToken(controlplane::secretAsciiText(session.accessToken()));
  auto exchange =
      client.requestJson(200, QByteArray("POST"), liveSessionsPath(spaceId, cameraId) + "/" + sessionId + "/revoke",
                         session.accessToken(), Json::object());
  const Json response = co_await std::move(exchange);
  // Called for its checks alone: nothing is returned, and an answer that does not fit sessionId
  // ends the task with an exception.
  parseLiveSessionRevocation(response, sessionId);
}

// deviceKeyId and spaceId are not sent: the request holds just the camera id and the token. They
// are what the caller expects, and the parser gets them to compare with the credential that comes
// back.
QCoro::Task<ControlPlaneCameraLiveSessionCredential> retrieveCameraLiveSessionCredential(
    ControlPlaneApiClient &client, SecretBytes cameraConnectionToken, QString cameraId, QString deviceKeyId,
    QString spaceId) {
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId, "invalid_camera_id");
  validateControlPlaneIdentifier(deviceKeyId, "invalid_device_key_id");
  validateControlPlaneAccessToken(controlplane::secretAsciiText(cameraConnectionToken));
  const Micros started = quillfenceMonotonicNow();
  auto exchange = client.requestJson(
      201, QByteArray("POST"), QStringLiteral("/v1/control-plane/live/cameras/%1/session-credential").arg(cameraId),
      std::move(cameraConnectionToken), Json::object());
  const Json response = co_await std::move(exchange);
  const Micros received = quillfenceMonotonicNow();
  co_return parseCameraLiveSessionCredential(response, spaceId, cameraId, deviceKeyId,
                                             liveRequestElapsed(started, received), received);
}

}  // namespace qf
