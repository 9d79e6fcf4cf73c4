/*
 * Turns each step of a device transfer into one JSON POST and a typed result. The source's calls
 * validate the session and identifiers before sending, and creation and reconciliation share one
 * body builder, so both describe an attempt in the same form. Creation hands its answer to a
 * parser that needs neither client nor network, which checks shape, then fields, then the match
 * with the request. The destination's calls carry a signed proof where the source passes a
 * session. No state is kept here between calls, and a refused value leaves as an exception, not as
 * a partial result.
 */
#include "network/transfer/account_device_transfer_endpoints.h"

#include "core/constant_time_bytes.h"
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"

#include <string_view>

namespace qf {
namespace {

// Two failures are kept apart: a missing or overlong text is reported under the field's name,
// while a text that does not decode to exactly `length` bytes is reported with `code`. The text
// limit must leave room for the encoding: 32 bytes take 43 base64url characters (44 if padded),
// under the limit of 64, and 91 bytes take 122 (124 if padded), under 128.
QByteArray requiredTransferBytes(const Json &response, std::string_view key, qsizetype maxBytes, const char *code,
                                 qsizetype length) {
  return decodeCanonicalBase64Url(requireText(response, key, maxBytes, invalidWireField), code, length);
}

// One failure, built up front from the key, covers a missing field, a wrong type and a value out
// of range. Zero and negative times are refused, and the range check runs before Qt converts the
// number. A value of 1000 becomes 1970-01-01 00:00:01 UTC.
QDateTime requiredTransferTime(const Json &response, std::string_view key) {
  const auto invalid = invalidWireField(key);
  const qint64 value = requireField<qint64>(response, key, invalid);
  if (value <= 0 || !isRepresentableEpochMs(value)) throw invalid;
  return QDateTime::fromMSecsSinceEpoch(value, Qt::UTC);
}

// Both calls that send the shared body run this first, so a bad input throws before a request
// exists. The first failing check decides the code the caller sees.
void checkTransferSourceInputs(const AccountSession &session, const QString &homeSpaceId, const QString &idempotencyKey,
                               const QString &activationNonce) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(homeSpaceId, "invalid_home_space_id");
  // A well-formed identifier is not enough: the session is bound to one home space, and naming
  // another one gets its own code.
  if (homeSpaceId != session.spaceId()) throw ControlPlaneProtocolException("device_transfer_home_scope_mismatch");
  // The decoded bytes are dropped. These calls only prove that each text stands for exactly 32
  // bytes; the text itself is what goes into the body.
  decodeCanonicalBase64Url(idempotencyKey, "invalid_idempotency_key", 32);
  decodeCanonicalBase64Url(activationNonce, "invalid_activation_nonce", 32);
}

// Changing a key here changes both creation and reconciliation. With equal arguments the two
// requests carry equal bodies, so an attempt can be asked about with the values it was created
// with.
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

// The order of the checks decides which failure is reported: shape, single fields, the activation
// model, scope, origin and audience, and expiry last. An expired answer that belongs to another
// account is therefore a scope mismatch, not an expiry. The clock comes in as `now`, so the
// outcome does not depend on when the parser runs.
ControlPlaneCreatedAccountDeviceTransfer parseCreatedAccountDeviceTransfer(
    const Json &response, const AccountSession &session, const QString &homeSpaceId, const QString &activationNonce,
    const AccountDeviceTransferIntent &intent, const QByteArray &sourceFingerprintSha256, const QString &origin,
    const QDateTime &now) {
  // The expected set is the activation's own key list plus "replayed", joined at compile time. A
  // key added to that list becomes part of this answer's shape too and needs a matching read
  // below.
  static constexpr auto kCreatedKeys =
      joinedKeys(kAccountDeviceTransferActivationKeys, std::array<std::string_view, 1>{"replayed"});
  requireExactKeys(response, kCreatedKeys, ControlPlaneProtocolException("unexpected_response_shape"));
  const bool replayed = requireField<bool>(response, "replayed", invalidWireField);
  ControlPlaneAccountDeviceTransferActivationFields fields;
  fields.transferId = requireText(response, "transferId", 64, invalidWireField);
  fields.accountId = requireText(response, "accountId", 64, invalidWireField);
  fields.homeSpaceId = requireText(response, "homeSpaceId", 64, invalidWireField);
  fields.sourceDeviceKeyId = requireText(response, "sourceDeviceKeyId", 64, invalidWireField);
  fields.sourceFingerprintSha256 =
      requiredTransferBytes(response, "sourceFingerprintSha256", 64, "invalid_source_fingerprint", 32);
  fields.destinationDeviceKeyId = requireText(response, "destinationDeviceKeyId", 64, invalidWireField);
  fields.destinationPublicKeySpki =
      requiredTransferBytes(response, "destinationPublicKeySpki", 128, "invalid_destination_public_key", 91);
  fields.destinationFingerprintSha256 =
      requiredTransferBytes(response, "destinationFingerprintSha256", 64, "invalid_destination_fingerprint", 32);
  fields.destinationLabel = requireText(response, "destinationLabel", 128, invalidWireField);
  fields.destinationKind = requireText(response, "destinationKind", 32, invalidWireField);
  fields.destinationAssurance = requireText(response, "destinationAssurance", 64, invalidWireField);
  fields.intentDigestSha256 =
      requiredTransferBytes(response, "intentDigestSha256", 64, "invalid_transfer_intent_digest", 32);
  fields.action = requireText(response, "action", 64, invalidWireField);
  fields.origin = requireText(response, "origin", 512, invalidWireField);
  fields.audience = requireText(response, "audience", 128, invalidWireField);
  fields.activationNonce = requireText(response, "activationNonce", 64, invalidWireField);
  fields.createdAt = requiredTransferTime(response, "createdAtEpochMs");
  fields.expiresAt = requiredTransferTime(response, "expiresAtEpochMs");
  // The fields are moved into the model here, so the checks below must read `activation`, not
  // `fields`.
  ControlPlaneAccountDeviceTransferActivation activation(std::move(fields));

  // Ties the answer to this request: the session's account and device key, the home space asked
  // for, and the label in the intent. These are plain comparisons that may stop at the first
  // difference.
  bool bound = activation.accountId() == session.accountId() && activation.homeSpaceId() == homeSpaceId &&
               activation.sourceDeviceKeyId() == session.deviceKeyId() &&
               activation.destinationLabel() == intent.deviceLabel();
  // The comparison stands left of `&& bound` so that it runs even when an earlier one has failed.
  // Written the other way round, && would skip it, and the time taken would hint at which value
  // differed. One code covers the whole group for the same effect.
  bound = constantTimeBytesEqual(activation.sourceFingerprintSha256(), sourceFingerprintSha256) && bound;
  bound = constantTimeBytesEqual(activation.destinationPublicKeySpki(), intent.publicKeySpki()) && bound;
  bound = constantTimeBytesEqual(activation.destinationFingerprintSha256(), intent.fingerprintSha256()) && bound;
  bound = constantTimeBytesEqual(activation.intentDigestSha256(), intent.digestSha256()) && bound;
  bound = constantTimeTextEqual(activation.activationNonce(), activationNonce) && bound;
  if (!bound) throw ControlPlaneProtocolException("device_transfer_scope_mismatch");
  // Origin and audience say which deployment the activation is for, so a difference here gets a
  // code separate from the scope mismatch.
  if (activation.origin() != origin || activation.audience() != controlPlaneAudience()) {
    throw ControlPlaneProtocolException("device_transfer_binding_mismatch");
  }
  if (activation.isExpiredAt(now)) throw ControlPlaneProtocolException("device_transfer_activation_expired");
  return ControlPlaneCreatedAccountDeviceTransfer(std::move(activation), replayed);
}

// The session, intent and nonce are taken by value because they are needed again after the
// co_await: they live in the coroutine's frame, where references to a caller's temporaries could
// dangle.
QCoro::Task<ControlPlaneCreatedAccountDeviceTransfer> createAccountDeviceTransfer(
    ControlPlaneApiClient &client, AccountSession session, QString activationNonce, QString homeSpaceId,
    QString idempotencyKey, AccountDeviceTransferIntent intent, QByteArray sourceFingerprintSha256, QDateTime now) {
  checkTransferSourceInputs(session, homeSpaceId, idempotencyKey, activationNonce);
  // The answer's fingerprint is decoded to exactly 32 bytes, so a value of another size could
  // never match it. Checking now avoids creating a transfer whose answer would have to be refused.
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
  // The identifier becomes part of the request path below, so it has to be checked before the path
  // is built.
  validateControlPlaneIdentifier(transferId, "invalid_transfer_id");
  auto exchange = client.requestJson(200, QByteArray("POST"),
                                     QString::fromLatin1(kDeviceTransfersPath) + "/" + transferId + "/revoke",
                                     session.accessToken(), Json::object());
  const Json response = co_await std::move(exchange);
  requireExactKeys(response, {"transferId", "status", "reason", "replayed"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const QString answeredId = requireText(response, "transferId", 64, invalidWireField);
  const ControlPlaneProtocolException invalidReason("invalid_device_transfer_invalidation_reason");
  // The converted reason is dropped. The call is there to refuse a reason it cannot convert; the
  // caller gets only the transfer id.
  controlPlaneDeviceTransferInvalidationReasonFromWire(requireField<QString>(response, "reason", invalidReason));
  // The answer must name the transfer that was asked for and report it as invalidated. The right
  // id with status "activated" still throws, so a returned revocation means the server confirmed
  // it.
  if (answeredId != transferId || exactField<QString>(response, "status") != QStringLiteral("invalidated") ||
      !exactField<bool>(response, "replayed")) {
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
  // Parsing comes first, so a malformed answer fails there, and only a well-formed but unsettled
  // status reaches this code.
  if (result.status() != Status::invalidated && result.status() != Status::activated) {
    throw ControlPlaneProtocolException("device_transfer_reconciliation_scope_mismatch");
  }
  co_return result;
}

// The id in the path is read from the same proof that forms the body, so a caller cannot pair a
// proof with another transfer's path.
QCoro::Task<ControlPlaneActivatedAccountDeviceTransfer> activateAccountDeviceTransfer(
    ControlPlaneApiClient &client, ControlPlaneAccountDeviceTransferActivationProof proof) {
  auto exchange = client.requestJson(
      201, QByteArray("POST"), QStringLiteral("/v1/control-plane/device-transfers/%1/activate").arg(proof.transferId()),
      std::nullopt, proof.toJson());
  const Json response = co_await std::move(exchange);
  requireExactKeys(response, {"accountId", "deviceKeyId", "homeSpaceId", "replayed"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const bool replayed = requireField<bool>(response, "replayed", invalidWireField);
  QString accountId = requireText(response, "accountId", 64, invalidWireField);
  QString deviceKeyId = requireText(response, "deviceKeyId", 64, invalidWireField);
  QString homeSpaceId = requireText(response, "homeSpaceId", 64, invalidWireField);
  // The reads above only limit the length of the three identifiers; this constructor checks their
  // form and throws if one is wrong.
  co_return ControlPlaneActivatedAccountDeviceTransfer(std::move(accountId), std::move(deviceKeyId),
                                                       std::move(homeSpaceId), replayed);
}

QCoro::Task<ControlPlaneAccountDeviceTransferStatusResult> accountDeviceTransferIntentStatus(
    ControlPlaneApiClient &client, AccountDeviceTransferStatusProof proof) {
  // The origin is compared first, so a proof made for another deployment is refused without the
  // cost of verifying it.
  if (proof.origin() != client.authenticationOrigin() || !proof.verify()) {
    throw ControlPlaneProtocolException("device_transfer_status_proof_mismatch");
  }
  auto exchange = client.requestJson(
      200, QByteArray("POST"),
      QStringLiteral("/v1/control-plane/device-transfer-intents/%1/status").arg(proof.intent().requestId()),
      std::nullopt, proof.toJson());
  const Json response = co_await std::move(exchange);
  // Unlike reconciliation, this passes on whatever status the parser accepts, so the caller must
  // handle unsettled ones as well.
  co_return parseAccountDeviceTransferStatus(response);
}

}  // namespace qf
