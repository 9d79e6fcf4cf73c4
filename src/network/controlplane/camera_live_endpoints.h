#pragma once
// The camera and live-session endpoints over the shared control-plane client: camera authentication
// (no bearer), presence (the presence token), connection cancel and the camera's live-session
// credential (the connection token), and the viewer's live sessions (the account session).
// Arguments are checked before anything is sent; every answer is bound to what was asked
// (network/spaces). UI thread only; the client outlives each task.
#include "core/secret_bytes.h"
#include "domain/camera/camera_health.h"
#include "network/spaces/camera_authentication_wire.h"
#include "network/spaces/live_session_credentials.h"
#include "network/spaces/space_camera_enums.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace qf {

class AccountSession;
class ControlPlaneApiClient;

QCoro::Task<ControlPlaneCameraAuthenticationChallenge> createCameraAuthenticationChallenge(
    ControlPlaneApiClient &client, CameraChallengeScope scope);
QCoro::Task<ControlPlaneCameraPresenceToken> redeemCameraPresenceAuthenticationChallenge(
    ControlPlaneApiClient &client, ControlPlaneCameraAuthenticationProof proof);
QCoro::Task<ControlPlaneCameraConnectionToken> redeemCameraAuthenticationChallenge(
    ControlPlaneApiClient &client, ControlPlaneCameraAuthenticationProof proof);
// Health is sent only with a ready status ("invalid_camera_health_status").
QCoro::Task<ControlPlaneCameraPresencePublication> publishCameraPresence(ControlPlaneApiClient &client, QString spaceId,
                                                                         QString cameraId, qint64 cameraRevision,
                                                                         SecretBytes cameraPresenceToken,
                                                                         ControlPlaneCameraPresenceStatus status,
                                                                         std::optional<CameraHealthSnapshot> health);
QCoro::Task<ControlPlaneCameraConnectionCancellation> cancelCameraConnection(ControlPlaneApiClient &client,
                                                                             SecretBytes cameraConnectionToken,
                                                                             QString cameraId);

QCoro::Task<ControlPlaneViewerLiveSessionCredential> createViewerLiveSession(ControlPlaneApiClient &client,
                                                                             AccountSession session,
                                                                             ViewerLiveSessionRequest request);
QCoro::Task<void> revokeViewerLiveSession(ControlPlaneApiClient &client, AccountSession session, QString spaceId,
                                          QString cameraId, QString sessionId);
QCoro::Task<ControlPlaneCameraLiveSessionCredential> retrieveCameraLiveSessionCredential(
    ControlPlaneApiClient &client, SecretBytes cameraConnectionToken, QString cameraId, QString deviceKeyId,
    QString spaceId);

}  // namespace qf
