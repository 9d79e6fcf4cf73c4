// The Recovery Kit endpoints of the control-plane client: exact answer key sets, every field read
// with its own "invalid_<key>" refusal, and every answer bound to what was asked before it is used.
#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/account/account_session.h"
#include "security/crypto/sha256.h"

#include <QDateTime>

namespace qf {
namespace {

using Protocol = ControlPlaneProtocolException;

const Protocol &unexpectedRecoveryShape() {
  static const Protocol shape("unexpected_response_shape");
  return shape;
}

QString recoveryText(const Json &answer, const char *key, qsizetype maxBytes) {
  const Protocol invalid = controlplane::invalidField(key);
  return controlplane::boundedText(requireField<std::string>(answer, key, invalid), maxBytes, invalid);
}

qint64 recoveryInteger(const Json &answer, const char *key) {
  return requireField<qint64>(answer, key, controlplane::invalidField(key));
}

qint64 recoveryEpochMs(const Json &answer, const char *key) {
  const Protocol invalid = controlplane::invalidField(key);
  const qint64 value = controlplane::epochMilliseconds(requireField<qint64>(answer, key, invalid), invalid);
  if (value < 1) throw invalid;
  return value;
}

// A 32-byte digest field: a text of at most 64 bytes that decodes to 32 bytes, else `code`.
QByteArray recoveryDigest(const Json &answer, const char *key, const char *code) {
  const QString text = recoveryText(answer, key, 64);
  return decodeCanonicalBase64Url(text, code, 32);
}

ControlPlaneRecoveryChallengeEnvelope readRecoveryEnvelope(const Json &answer) {
  ControlPlaneRecoveryChallengeEnvelope envelope;
  envelope.action = recoveryText(answer, "action", 64);
  envelope.origin = recoveryText(answer, "origin", 512);
  envelope.audience = recoveryText(answer, "audience", 128);
  envelope.nonce = recoveryText(answer, "nonce", 64);
  envelope.createdAtEpochMs = recoveryEpochMs(answer, "createdAtEpochMs");
  envelope.expiresAtEpochMs = recoveryEpochMs(answer, "expiresAtEpochMs");
  return envelope;
}

const QString kRecoveryControlPlaneAudience = QStringLiteral("quillfence-control-plane");
const QString kRecoveryRedemptionAudience = QStringLiteral("quillfence-account-recovery");

}  // namespace

QCoro::Task<ControlPlaneAccountRecoveryStatus> ControlPlaneApiClient::accountRecoveryStatus(AccountSession session) {
  validateActiveAccountSession(session);
  auto request = requestJson(200, QByteArray("GET"), QStringLiteral("/v1/control-plane/accounts/self/recovery"),
                             session.accessToken());
  const Json answer = co_await std::move(request);
  requireExactKeys(answer, {"configured", "generation", "recoveryFingerprintSha256", "configuredAtEpochMs"},
                   unexpectedRecoveryShape());
  std::optional<QByteArray> fingerprint;
  const Json &fingerprintValue = answer["recoveryFingerprintSha256"];
  if (!fingerprintValue.is_null()) {
    fingerprint = recoveryDigest(answer, "recoveryFingerprintSha256", "invalid_recovery_fingerprint");
  }
  const bool configured = requireField<bool>(answer, "configured", controlplane::invalidField("configured"));
  const qint64 generation = recoveryInteger(answer, "generation");
  std::optional<qint64> configuredAt;
  if (!answer["configuredAtEpochMs"].is_null()) configuredAt = recoveryEpochMs(answer, "configuredAtEpochMs");
  co_return ControlPlaneAccountRecoveryStatus(configured, generation, fingerprint, configuredAt);
}

QCoro::Task<ControlPlaneAccountRecoveryConfigurationChallenge>
ControlPlaneApiClient::createAccountRecoveryConfigurationChallenge(
    AccountSession session, ControlPlaneAccountRecoveryConfigurationIntent intent) {
  validateActiveAccountSession(session);
  Json body = intent.toJson();
  auto request =
      requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/accounts/self/recovery/challenges"),
                  session.accessToken(), std::move(body));
  const Json answer = co_await std::move(request);
  requireExactKeys(answer,
                   {"challengeId", "accountId", "deviceKeyId", "accountAuthRevision", "expectedGeneration",
                    "recoveryMethodIdDigestSha256", "recoveryFingerprintSha256", "action", "origin", "audience",
                    "nonce", "createdAtEpochMs", "expiresAtEpochMs"},
                   unexpectedRecoveryShape());
  const QString challengeId = recoveryText(answer, "challengeId", 64);
  const QString accountId = recoveryText(answer, "accountId", 64);
  const QString deviceKeyId = recoveryText(answer, "deviceKeyId", 64);
  const qint64 revision = recoveryInteger(answer, "accountAuthRevision");
  const qint64 generation = recoveryInteger(answer, "expectedGeneration");
  const QByteArray methodDigest =
      recoveryDigest(answer, "recoveryMethodIdDigestSha256", "invalid_recovery_method_id_digest");
  const QByteArray fingerprint = recoveryDigest(answer, "recoveryFingerprintSha256", "invalid_recovery_fingerprint");
  ControlPlaneAccountRecoveryConfigurationChallenge challenge(
      std::move(intent), challengeId, accountId, deviceKeyId, revision, generation, methodDigest, fingerprint,
      readRecoveryEnvelope(answer), QDateTime::currentMSecsSinceEpoch());
  if (challenge.accountId() != session.accountId() || challenge.deviceKeyId() != session.deviceKeyId() ||
      challenge.accountAuthRevision() != session.accountAuthRevision() ||
      challenge.envelope().origin != authenticationOrigin() ||
      challenge.envelope().audience != kRecoveryControlPlaneAudience) {
    throw Protocol("account_recovery_challenge_binding_mismatch");
  }
  co_return challenge;
}

QCoro::Task<ControlPlaneAccountRecoveryConfigurationResult> ControlPlaneApiClient::completeAccountRecoveryConfiguration(
    AccountSession session, ControlPlaneAccountRecoveryConfigurationProof proof) {
  validateActiveAccountSession(session);
  const auto &challenge = proof.challenge();
  if (challenge.accountId() != session.accountId() || challenge.deviceKeyId() != session.deviceKeyId() ||
      challenge.accountAuthRevision() != session.accountAuthRevision() ||
      challenge.envelope().origin != authenticationOrigin() ||
      challenge.envelope().audience != kRecoveryControlPlaneAudience) {
    throw Protocol("account_recovery_proof_binding_mismatch");
  }
  Json body = proof.toJson();
  auto request =
      requestJson(200, QByteArray("POST"), QStringLiteral("/v1/control-plane/accounts/self/recovery/complete"),
                  session.accessToken(), std::move(body));
  const Json answer = co_await std::move(request);
  requireExactKeys(answer,
                   {"accountId", "generation", "recoveryMethodIdDigestSha256", "recoveryFingerprintSha256",
                    "configuredAtEpochMs", "replayed"},
                   unexpectedRecoveryShape());
  ControlPlaneAccountRecoveryConfigurationResult result(
      recoveryText(answer, "accountId", 64), recoveryInteger(answer, "generation"),
      recoveryDigest(answer, "recoveryMethodIdDigestSha256", "invalid_recovery_method_id_digest"),
      recoveryDigest(answer, "recoveryFingerprintSha256", "invalid_recovery_fingerprint"),
      recoveryEpochMs(answer, "configuredAtEpochMs"),
      requireField<bool>(answer, "replayed", controlplane::invalidField("replayed")));
  const auto &intent = challenge.intent();
  if (result.accountId() != session.accountId() || result.generation() != intent.expectedGeneration() + 1 ||
      !constantTimeBytesEqual(result.recoveryMethodIdDigestSha256(),
                              accountRecoveryMethodDigest(intent.recoveryMethodId())) ||
      !constantTimeBytesEqual(result.recoveryFingerprintSha256(), intent.recoveryFingerprintSha256())) {
    throw Protocol("account_recovery_configuration_scope_mismatch");
  }
  co_return result;
}

QCoro::Task<ControlPlaneAccountRecoveryChallenge> ControlPlaneApiClient::createAccountRecoveryChallenge(
    ControlPlaneAccountRecoveryIntent intent) {
  Json body = intent.toJson();
  auto request = requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/account-recovery/challenges"),
                             std::nullopt, std::move(body));
  const Json answer = co_await std::move(request);
  requireExactKeys(answer,
                   {"challengeId", "destinationDeviceKeyId", "expectedGeneration", "recoveryMethodIdDigestSha256",
                    "destinationFingerprintSha256", "replacementRecoveryMethodIdDigestSha256",
                    "replacementRecoveryFingerprintSha256", "action", "origin", "audience", "nonce", "createdAtEpochMs",
                    "expiresAtEpochMs"},
                   unexpectedRecoveryShape());
  const QString challengeId = recoveryText(answer, "challengeId", 64);
  const QString deviceKeyId = recoveryText(answer, "destinationDeviceKeyId", 64);
  const qint64 generation = recoveryInteger(answer, "expectedGeneration");
  const QByteArray methodDigest =
      recoveryDigest(answer, "recoveryMethodIdDigestSha256", "invalid_recovery_method_id_digest");
  const QByteArray destination =
      recoveryDigest(answer, "destinationFingerprintSha256", "invalid_destination_fingerprint");
  const QByteArray replacementMethod = recoveryDigest(answer, "replacementRecoveryMethodIdDigestSha256",
                                                      "invalid_replacement_recovery_method_id_digest");
  const QByteArray replacement =
      recoveryDigest(answer, "replacementRecoveryFingerprintSha256", "invalid_replacement_recovery_fingerprint");
  ControlPlaneAccountRecoveryChallenge challenge(std::move(intent), challengeId, deviceKeyId, generation, methodDigest,
                                                 destination, replacementMethod, replacement,
                                                 readRecoveryEnvelope(answer), QDateTime::currentMSecsSinceEpoch());
  if (challenge.envelope().origin != authenticationOrigin() ||
      challenge.envelope().audience != kRecoveryRedemptionAudience) {
    throw Protocol("account_recovery_challenge_binding_mismatch");
  }
  co_return challenge;
}

QCoro::Task<ControlPlaneAccountRecoveryResult> ControlPlaneApiClient::completeAccountRecovery(
    ControlPlaneAccountRecoveryProof proof) {
  const auto &challenge = proof.challenge();
  if (challenge.envelope().origin != authenticationOrigin() ||
      challenge.envelope().audience != kRecoveryRedemptionAudience) {
    throw Protocol("account_recovery_proof_binding_mismatch");
  }
  Json body = proof.toJson();
  auto request = requestJson(200, QByteArray("POST"), QStringLiteral("/v1/control-plane/account-recovery/complete"),
                             std::nullopt, std::move(body));
  const Json answer = co_await std::move(request);
  requireExactKeys(answer,
                   {"accountId", "deviceKeyId", "spaceId", "generation", "recoveryMethodIdDigestSha256",
                    "recoveryFingerprintSha256", "recoveredAtEpochMs", "replayed"},
                   unexpectedRecoveryShape());
  ControlPlaneAccountRecoveryResult result(
      recoveryText(answer, "accountId", 64), recoveryText(answer, "deviceKeyId", 64),
      recoveryText(answer, "spaceId", 64), recoveryInteger(answer, "generation"),
      recoveryDigest(answer, "recoveryMethodIdDigestSha256", "invalid_recovery_method_id_digest"),
      recoveryDigest(answer, "recoveryFingerprintSha256", "invalid_recovery_fingerprint"),
      recoveryEpochMs(answer, "recoveredAtEpochMs"),
      requireField<bool>(answer, "replayed", controlplane::invalidField("replayed")));
  const auto &intent = challenge.intent();
  if (result.deviceKeyId() != challenge.destinationDeviceKeyId() ||
      result.generation() != intent.expectedGeneration() + 1 ||
      !constantTimeBytesEqual(result.recoveryMethodIdDigestSha256(),
                              accountRecoveryMethodDigest(intent.replacementRecoveryMethodId())) ||
      !constantTimeBytesEqual(result.recoveryFingerprintSha256(), intent.replacementRecoveryFingerprintSha256())) {
    throw Protocol("account_recovery_result_scope_mismatch");
  }
  co_return result;
}

}  // namespace qf
