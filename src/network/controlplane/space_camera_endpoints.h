#pragma once
// The Spaces and cameras endpoints over the shared control-plane client: the account's Spaces, a
// Space's authorised cameras, camera enrollment and camera revocation. Arguments are checked before
// anything is sent; every answer is bound to what was asked (network/spaces). UI thread only; the
// client outlives each task.
#include "core/secret_bytes.h"
#include "network/spaces/authorized_camera_snapshot.h"
#include "network/spaces/camera_enrollment_wire.h"

#include <QString>

#include <QCoroTask>

#include <vector>

namespace qf {

class AccountSession;
class ControlPlaneApiClient;

// Bearer: the account session's access token.
QCoro::Task<std::vector<ControlPlaneAccessibleSpace>> accessibleSpaces(ControlPlaneApiClient &client,
                                                                       AccountSession session);
QCoro::Task<ControlPlaneAuthorizedCameraSnapshot> authorizedCameraSnapshot(ControlPlaneApiClient &client,
                                                                           SecretBytes accessToken, QString spaceId);
QCoro::Task<ControlPlaneCameraEnrollmentResult> enrollCamera(ControlPlaneApiClient &client, SecretBytes accessToken,
                                                             ControlPlaneCameraEnrollmentRequest request,
                                                             QString spaceId);
QCoro::Task<ControlPlaneCameraRevocation> revokeCamera(ControlPlaneApiClient &client, AccountSession session,
                                                       QString cameraId, qint64 expectedCameraRevision,
                                                       QString spaceId);

}  // namespace qf
