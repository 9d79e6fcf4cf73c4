/*
 * Turns four control-plane operations on Spaces and cameras into checked HTTP exchanges. Each
 * function validates its credentials and identifiers, sends one request through the caller's
 * client, and hands the JSON to a parser, in the camera calls together with the values asked for.
 * Nothing is kept between calls, and failures surface when the returned task is awaited.
 */
#include "network/controlplane/space_camera_endpoints.h"

#include "network/controlplane/control_plane_api_client.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/account/account_session.h"

namespace qf {
namespace {

// Inserts the id without escaping, so callers must run validateControlPlaneIdentifier on it first,
// as the three camera functions do.
QString spaceCamerasPath(const QString &spaceId) {
  return QStringLiteral("/v1/control-plane/spaces/%1/cameras").arg(spaceId);
}

}  // namespace

QCoro::Task<std::vector<ControlPlaneAccessibleSpace>> accessibleSpaces(ControlPlaneApiClient &client,
                                                                       AccountSession session) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  auto request =
      client.requestJson(200, QByteArray("GET"), QStringLiteral("/v1/control-plane/spaces"), session.accessToken());
  const Json response = co_await std::move(request);
  co_return parseAccessibleSpaces(response);
}

QCoro::Task<ControlPlaneAuthorizedCameraSnapshot> authorizedCameraSnapshot(ControlPlaneApiClient &client,
                                                                           SecretBytes accessToken, QString spaceId) {
  // Both checks come before the token is moved into the request; afterwards the parameter no
  // longer holds it.
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneAccessToken(controlplane::secretAsciiText(accessToken));
  // Read before the request is created, so the measured span covers the whole round trip.
  const Micros started = quillfenceMonotonicNow();
  auto request = client.requestJson(200, QByteArray("GET"), spaceCamerasPath(spaceId), std::move(accessToken));
  const Json response = co_await std::move(request);
  // Read before parsing, so parsing time is not counted. With started at 1,000,000 and received at
  // 1,250,000 the span is 250,000 microseconds.
  const Micros received = quillfenceMonotonicNow();
  co_return parseAuthorizedCameraSnapshot(response, spaceId, nonNegativeMonotonicElapsed(started, received), received);
}

QCoro::Task<ControlPlaneCameraEnrollmentResult> enrollCamera(ControlPlaneApiClient &client, SecretBytes accessToken,
                                                             ControlPlaneCameraEnrollmentRequest request,
                                                             QString spaceId) {
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneAccessToken(controlplane::secretAsciiText(accessToken));
  // The body is built from the request, which stays in the coroutine frame because its name is
  // needed to check the answer.
  Json body = request.toJson();
  auto exchange =
      client.requestJson(201, QByteArray("POST"), spaceCamerasPath(spaceId), std::move(accessToken), std::move(body));
  const Json response = co_await std::move(exchange);
  co_return parseCameraEnrollmentResult(response, spaceId, request.name());
}

QCoro::Task<ControlPlaneCameraRevocation> revokeCamera(ControlPlaneApiClient &client, AccountSession session,
                                                       QString cameraId, qint64 expectedCameraRevision,
                                                       QString spaceId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId, "invalid_camera_id");
  // Checked before the revision enters the body, so an unacceptable number fails locally without a
  // request.
  validateExpectedCameraRevision(expectedCameraRevision);
  Json body{{"expectedCameraRevision", expectedCameraRevision}};
  // The camera id also goes into the path unescaped and relies on the identifier check above.
  auto exchange = client.requestJson(200, QByteArray("POST"), spaceCamerasPath(spaceId) + "/" + cameraId + "/revoke",
                                     session.accessToken(), std::move(body));
  const Json response = co_await std::move(exchange);
  // The answer is matched against the same ids and revision that were sent, so a confirmation for
  // another camera does not count.
  co_return parseCameraRevocation(response, spaceId, cameraId, expectedCameraRevision);
}

}  // namespace qf
