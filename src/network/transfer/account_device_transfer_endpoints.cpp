#include "network/transfer/account_device_transfer_endpoints.h"

#include "core/constant_time_bytes.h"
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"

#include <string_view>

namespace qf {
namespace {

ControlPlaneProtocolException transferFieldFailure(std::string_view key) {
  return ControlPlaneProtocolException("invalid_" + std::string(key));
}

QString requiredTransferText(const Json &response, std::string_view key, qsizetype maxBytes) {
  const auto invalid = transferFieldFailure(key);
  const std::string utf8 = requireField<std::string>(response, key, invalid);
  if (utf8.empty() || static_cast<qsizetype>(utf8.size()) > maxBytes) throw invalid;
  return QString::fromStdString(utf8);
}

QByteArray requiredTransferBytes(const Json &response, std::string_view key, qsizetype maxBytes, const char *code,
                                 qsizetype length) {
  return decodeCanonicalBase64Url(requiredTransferText(response, key, maxBytes), code, length);
}

QDateTime requiredTransferTime(const Json &response, std::string_view key) {
  const auto invalid = transferFieldFailure(key);
  const qint64 value = requireField<qint64>(response, key, invalid);
  if (value <= 0 || !isRepresentableEpochMs(value)) throw invalid;
  return QDateTime::fromMSecsSinceEpoch(value, Qt::UTC);
}

void checkTransferSourceInputs(const AccountSession &session, const QString &homeSpaceId, const QString &idempotencyKey,
                               const QString &activationNonce) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(homeSpaceId, "invalid_home_space_id");
  if (homeSpaceId != session.spaceId()) throw ControlPlaneProtocolException("device_transfer_home_scope_mismatch");
  decodeCanonicalBase64Url(idempotencyKey, "invalid_idempotency_key", 32);
  decodeCanonicalBase64Url(activationNonce, "invalid_activation_nonce", 32);
}

Json transferSourceBody(const QString &idempotencyKey, const QString &homeSpaceId,
                        const AccountDeviceTransferIntent &intent, const QString &activationNonce) {
  Json body = Json::object();
  body["idempotencyKey"] = idempotencyKey.toStdString();
  body["homeSpaceId"] = homeSpaceId.toStdString();
  body["requestId"] = intent.requestId().toStdString();
  body["activationNonce"] = activationNonce.toStdString();
  body["deviceKey"] = intent.toDeviceKeyJson();
  return body;
}

}  // namespace

ControlPlaneCreatedAccountDeviceTransfer parseCreatedAccountDeviceTransfer(
    const Json &response, const AccountSession &session, const QString &homeSpaceId, const QString &activationNonce,
    const AccountDeviceTransferIntent &intent, const QByteArray &sourceFingerprintSha256, const QString &origin,
    const QDateTime &now) {
  requireExactKeys(response,
                   {"transferId", "accountId", "homeSpaceId", "sourceDeviceKeyId", "sourceFingerprintSha256",
                    "destinationDeviceKeyId", "destinationPublicKeySpki", "destinationFingerprintSha256",
                    "destinationLabel", "destinationKind", "destinationAssurance", "intentDigestSha256", "action",
                    "origin", "audience", "activationNonce", "createdAtEpochMs", "expiresAtEpochMs", "replayed"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const bool replayed = requireField<bool>(response, "replayed", transferFieldFailure("replayed"));
  ControlPlaneAccountDeviceTransferActivationFields fields;
  fields.transferId = requiredTransferText(response, "transferId", 64);
  fields.accountId = requiredTransferText(response, "accountId", 64);
  fields.homeSpaceId = requiredTransferText(response, "homeSpaceId", 64);
  fields.sourceDeviceKeyId = requiredTransferText(response, "sourceDeviceKeyId", 64);
  fields.sourceFingerprintSha256 =
      requiredTransferBytes(response, "sourceFingerprintSha256", 64, "invalid_source_fingerprint", 32);
  fields.destinationDeviceKeyId = requiredTransferText(response, "destinationDeviceKeyId", 64);
  fields.destinationPublicKeySpki =
      requiredTransferBytes(response, "destinationPublicKeySpki", 128, "invalid_destination_public_key", 91);
  fields.destinationFingerprintSha256 =
      requiredTransferBytes(response, "destinationFingerprintSha256", 64, "invalid_destination_fingerprint", 32);
  fields.destinationLabel = requiredTransferText(response, "destinationLabel", 128);
  fields.destinationKind = requiredTransferText(response, "destinationKind", 32);
  fields.destinationAssurance = requiredTransferText(response, "destinationAssurance", 64);
  fields.intentDigestSha256 =
      requiredTransferBytes(response, "intentDigestSha256", 64, "invalid_transfer_intent_digest", 32);
  fields.action = requiredTransferText(response, "action", 64);
  fields.origin = requiredTransferText(response, "origin", 512);
  fields.audience = requiredTransferText(response, "audience", 128);
  fields.activationNonce = requiredTransferText(response, "activationNonce", 64);
  fields.createdAt = requiredTransferTime(response, "createdAtEpochMs");
  fields.expiresAt = requiredTransferTime(response, "expiresAtEpochMs");
  ControlPlaneAccountDeviceTransferActivation activation(std::move(fields));

  bool bound = activation.accountId() == session.accountId() && activation.homeSpaceId() == homeSpaceId &&
               activation.sourceDeviceKeyId() == session.deviceKeyId() &&
               activation.destinationLabel() == intent.deviceLabel();
  bound = constantTimeBytesEqual(activation.sourceFingerprintSha256(), sourceFingerprintSha256) && bound;
  bound = constantTimeBytesEqual(activation.destinationPublicKeySpki(), intent.publicKeySpki()) && bound;
  bound = constantTimeBytesEqual(activation.destinationFingerprintSha256(), intent.fingerprintSha256()) && bound;
  bound = constantTimeBytesEqual(activation.intentDigestSha256(), intent.digestSha256()) && bound;
  bound = constantTimeTextEqual(activation.activationNonce(), activationNonce) && bound;
  if (!bound) throw ControlPlaneProtocolException("device_transfer_scope_mismatch");
  if (activation.origin() != origin || activation.audience() != controlPlaneAudience()) {
    throw ControlPlaneProtocolException("device_transfer_binding_mismatch");
  }
  if (activation.isExpiredAt(now)) throw ControlPlaneProtocolException("device_transfer_activation_expired");
  return ControlPlaneCreatedAccountDeviceTransfer(std::move(activation), replayed);
}

QCoro::Task<ControlPlaneCreatedAccountDeviceTransfer> createAccountDeviceTransfer(
    ControlPlaneApiClient &client, AccountSession session, QString activationNonce, QString homeSpaceId,
    QString idempotencyKey, AccountDeviceTransferIntent intent, QByteArray sourceFingerprintSha256, QDateTime now) {
  checkTransferSourceInputs(session, homeSpaceId, idempotencyKey, activationNonce);
  if (sourceFingerprintSha256.size() != 32) throw ControlPlaneProtocolException("invalid_source_fingerprint");
  Json body = transferSourceBody(idempotencyKey, homeSpaceId, intent, activationNonce);
  auto exchange = client.requestJson(201, QByteArray("POST"), QString::fromLatin1(kDeviceTransfersPath),
                                     session.accessToken(), std::move(body));
  const Json response = co_await std::move(exchange);
  co_return parseCreatedAccountDeviceTransfer(response, session, homeSpaceId, activationNonce, intent,
                                              sourceFingerprintSha256, client.authenticationOrigin(), now);
}

QCoro::Task<ControlPlaneDeviceTransferRevocation> revokeAccountDeviceTransfer(ControlPlaneApiClient &client,
                                                                              AccountSession session,
                                                                              QString transferId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(transferId, "invalid_transfer_id");
  auto exchange = client.requestJson(200, QByteArray("POST"),
                                     QString::fromLatin1(kDeviceTransfersPath) + "/" + transferId + "/revoke",
                                     session.accessToken(), Json::object());
  const Json response = co_await std::move(exchange);
  requireExactKeys(response, {"transferId", "status", "reason", "replayed"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const QString answeredId = requiredTransferText(response, "transferId", 64);
  const ControlPlaneProtocolException invalidReason("invalid_device_transfer_invalidation_reason");
  controlPlaneDeviceTransferInvalidationReasonFromWire(requireField<QString>(response, "reason", invalidReason));
  const auto status = response.find("status");
  const auto replayed = response.find("replayed");
  if (answeredId != transferId || !status->is_string() || status->get<std::string>() != "invalidated" ||
      !replayed->is_boolean()) {
    throw ControlPlaneProtocolException("device_transfer_revocation_scope_mismatch");
  }
  co_return ControlPlaneDeviceTransferRevocation{transferId};
}

QCoro::Task<ControlPlaneAccountDeviceTransferStatusResult> reconcileAccountDeviceTransferAttempt(
    ControlPlaneApiClient &client, AccountSession session, QString activationNonce, QString homeSpaceId,
    QString idempotencyKey, AccountDeviceTransferIntent intent) {
  checkTransferSourceInputs(session, homeSpaceId, idempotencyKey, activationNonce);
  Json body = transferSourceBody(idempotencyKey, homeSpaceId, intent, activationNonce);
  auto exchange = client.requestJson(200, QByteArray("POST"), QString::fromLatin1(kDeviceTransferReconcilePath),
                                     session.accessToken(), std::move(body));
  const Json response = co_await std::move(exchange);
  auto result = parseAccountDeviceTransferStatus(response);
  using Status = ControlPlaneAccountDeviceTransferStatus;
  if (result.status() != Status::invalidated && result.status() != Status::activated) {
    throw ControlPlaneProtocolException("device_transfer_reconciliation_scope_mismatch");
  }
  co_return result;
}

QCoro::Task<ControlPlaneActivatedAccountDeviceTransfer> activateAccountDeviceTransfer(
    ControlPlaneApiClient &client, ControlPlaneAccountDeviceTransferActivationProof proof) {
  auto exchange = client.requestJson(
      201, QByteArray("POST"), QStringLiteral("/v1/control-plane/device-transfers/%1/activate").arg(proof.transferId()),
      std::nullopt, proof.toJson());
  const Json response = co_await std::move(exchange);
  requireExactKeys(response, {"accountId", "deviceKeyId", "homeSpaceId", "replayed"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const bool replayed = requireField<bool>(response, "replayed", transferFieldFailure("replayed"));
  QString accountId = requiredTransferText(response, "accountId", 64);
  QString deviceKeyId = requiredTransferText(response, "deviceKeyId", 64);
  QString homeSpaceId = requiredTransferText(response, "homeSpaceId", 64);
  co_return ControlPlaneActivatedAccountDeviceTransfer(std::move(accountId), std::move(deviceKeyId),
                                                       std::move(homeSpaceId), replayed);
}

QCoro::Task<ControlPlaneAccountDeviceTransferStatusResult> accountDeviceTransferIntentStatus(
    ControlPlaneApiClient &client, AccountDeviceTransferStatusProof proof) {
  if (proof.origin() != client.authenticationOrigin() || !proof.verify()) {
    throw ControlPlaneProtocolException("device_transfer_status_proof_mismatch");
  }
  auto exchange = client.requestJson(
      200, QByteArray("POST"),
      QStringLiteral("/v1/control-plane/device-transfer-intents/%1/status").arg(proof.intent().requestId()),
      std::nullopt, proof.toJson());
  const Json response = co_await std::move(exchange);
  co_return parseAccountDeviceTransferStatus(response);
}

}  // namespace qf
