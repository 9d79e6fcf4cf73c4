// Spaces, authorised cameras, camera enrollment and revocation on the control-plane client.
#include "network/controlplane/control_plane_api_client.h"

#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/account/account_session.h"

namespace qf {
namespace {

QString spaceEndpointTokenText(const SecretBytes &bytes) {
  return QString::fromLatin1(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QString spaceCamerasPath(const QString &spaceId) {
  return QStringLiteral("/v1/control-plane/spaces/%1/cameras").arg(spaceId);
}

}  // namespace

void ControlPlaneApiClient::validateActiveAccountSession(const AccountSession &session) {
  if (session.isExpired()) throw ControlPlaneProtocolException("expired_account_session");
  validateControlPlaneIdentifier(session.accountId(), "invalid_account_id");
  validateControlPlaneIdentifier(session.deviceKeyId(), "invalid_device_key_id");
  validateControlPlaneAccessToken(spaceEndpointTokenText(session.accessToken()));
}

QCoro::Task<std::vector<ControlPlaneAccessibleSpace>> ControlPlaneApiClient::accessibleSpaces(AccountSession session) {
  validateActiveAccountSession(session);
  auto request = requestJson(200, QByteArray("GET"), QStringLiteral("/v1/control-plane/spaces"), session.accessToken());
  const Json response = co_await std::move(request);
  co_return parseAccessibleSpaces(response);
}

QCoro::Task<ControlPlaneAuthorizedCameraSnapshot> ControlPlaneApiClient::authorizedCameraSnapshot(
    SecretBytes accessToken, QString spaceId) {
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneAccessToken(spaceEndpointTokenText(accessToken));
  const Micros started = quillfenceMonotonicNow();
  auto request = requestJson(200, QByteArray("GET"), spaceCamerasPath(spaceId), std::move(accessToken));
  const Json response = co_await std::move(request);
  const Micros received = quillfenceMonotonicNow();
  co_return parseAuthorizedCameraSnapshot(response, spaceId, nonNegativeMonotonicElapsed(started, received), received);
}

QCoro::Task<ControlPlaneCameraEnrollmentResult> ControlPlaneApiClient::enrollCamera(
    SecretBytes accessToken, ControlPlaneCameraEnrollmentRequest request, QString spaceId) {
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneAccessToken(spaceEndpointTokenText(accessToken));
  Json body = request.toJson();
  auto exchange =
      requestJson(201, QByteArray("POST"), spaceCamerasPath(spaceId), std::move(accessToken), std::move(body));
  const Json response = co_await std::move(exchange);
  co_return parseCameraEnrollmentResult(response, spaceId, request.name());
}

QCoro::Task<ControlPlaneCameraRevocation> ControlPlaneApiClient::revokeCamera(AccountSession session, QString cameraId,
                                                                              qint64 expectedCameraRevision,
                                                                              QString spaceId) {
  validateActiveAccountSession(session);
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId, "invalid_camera_id");
  validateExpectedCameraRevision(expectedCameraRevision);
  Json body{{"expectedCameraRevision", expectedCameraRevision}};
  auto exchange = requestJson(200, QByteArray("POST"), spaceCamerasPath(spaceId) + "/" + cameraId + "/revoke",
                              session.accessToken(), std::move(body));
  const Json response = co_await std::move(exchange);
  co_return parseCameraRevocation(response, spaceId, cameraId, expectedCameraRevision);
}

}  // namespace qf
