#pragma once
// The control-plane endpoints of a trusted device transfer, over one ControlPlaneApiClient: the
// source creates, revokes and reconciles a transfer with its account session; the destination asks
// about its intent and activates the transfer with its key's proofs, without a bearer token. Each
// call checks its inputs before sending and binds the answer to the request before returning.
// Failures: ControlPlaneProtocolException for inputs and answers, AccountDeviceTransferProtocolException
// for models built from an answer, ControlPlaneApiException for status and transport. UI thread; the
// client must outlive the call.
#include "network/controlplane/control_plane_api_client.h"
#include "network/transfer/account_device_transfer_results.h"
#include "network/transfer/account_device_transfer_status.h"
#include "security/account/account_session.h"

#include <QDateTime>

#include <QCoroTask>

namespace qf {

inline constexpr const char *kDeviceTransfersPath = "/v1/control-plane/accounts/self/device-transfers";
inline constexpr const char *kDeviceTransferReconcilePath =
    "/v1/control-plane/accounts/self/device-transfer-attempts/reconcile";

// `now` decides whether the answered activation has already expired ("device_transfer_activation_expired").
QCoro::Task<ControlPlaneCreatedAccountDeviceTransfer> createAccountDeviceTransfer(
    ControlPlaneApiClient &client, AccountSession session, QString activationNonce, QString homeSpaceId,
    QString idempotencyKey, AccountDeviceTransferIntent intent, QByteArray sourceFingerprintSha256, QDateTime now);

QCoro::Task<ControlPlaneDeviceTransferRevocation> revokeAccountDeviceTransfer(ControlPlaneApiClient &client,
                                                                              AccountSession session,
                                                                              QString transferId);

// Only an invalidated or activated answer settles an attempt ("device_transfer_reconciliation_scope_mismatch").
QCoro::Task<ControlPlaneAccountDeviceTransferStatusResult> reconcileAccountDeviceTransferAttempt(
    ControlPlaneApiClient &client, AccountSession session, QString activationNonce, QString homeSpaceId,
    QString idempotencyKey, AccountDeviceTransferIntent intent);

QCoro::Task<ControlPlaneActivatedAccountDeviceTransfer> activateAccountDeviceTransfer(
    ControlPlaneApiClient &client, ControlPlaneAccountDeviceTransferActivationProof proof);

// Nothing is sent unless the proof is for the client's origin and verifies
// ("device_transfer_status_proof_mismatch").
QCoro::Task<ControlPlaneAccountDeviceTransferStatusResult> accountDeviceTransferIntentStatus(
    ControlPlaneApiClient &client, AccountDeviceTransferStatusProof proof);

// The creation answer read and bound to its request (exposed for the parser's fuzz target and tests).
ControlPlaneCreatedAccountDeviceTransfer parseCreatedAccountDeviceTransfer(
    const Json &response, const AccountSession &session, const QString &homeSpaceId, const QString &activationNonce,
    const AccountDeviceTransferIntent &intent, const QByteArray &sourceFingerprintSha256, const QString &origin,
    const QDateTime &now);

}  // namespace qf
