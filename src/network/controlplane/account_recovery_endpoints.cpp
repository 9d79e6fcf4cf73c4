/*
 * Runs the account recovery exchanges as coroutines: it sends JSON through the client, requires
 * the exact key set of the answer, then reads the fields into typed objects. Configuring and
 * redeeming each take two calls, one that gets a challenge and one that completes it with a proof
 * carrying that challenge. The challenge holds the intent it was asked for, so completion needs no
 * other state to compare the result with. A refused field or a failed comparison leaves the task
 * as an exception.
 */
#include "network/controlplane/account_recovery_endpoints.h"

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

// Reads a time and adds a lower bound of its own: after the shared conversion a value of 0 or less
// is refused with the field's own error, while 1 passes.
qint64 recoveryEpochMs(const Json &answer, const char *key) {
  const Protocol invalid = invalidWireField(key);
  const qint64 value = controlplane::epochMilliseconds(requireField<qint64>(answer, key, invalid), invalid);
  if (value < 1) throw invalid;
  return value;
}

// A 32-byte digest field: a text of at most 64 bytes ("invalid_<key>") that decodes to 32 bytes, else `code`.
QByteArray recoveryDigest(const Json &answer, const char *key, const char *code) {
  // The 64 only caps the text. 32 bytes take 43 Base64url characters without padding, so the
  // length given to the decoder is what decides.
  const QString text = requireText(answer, key, 64, invalidWireField);
  return decodeCanonicalBase64Url(text, code, 32);
}

// Reads the six fields that both kinds of challenge share. Texts get a size bound and times go
// through recoveryEpochMs, but origin and audience are compared only later by the callers, which
// know the client and the flow.
ControlPlaneRecoveryChallengeEnvelope readRecoveryEnvelope(const Json &answer) {
  ControlPlaneRecoveryChallengeEnvelope envelope;
  envelope.action = requireText(answer, "action", 64, invalidWireField);
  envelope.origin = requireText(answer, "origin", 512, invalidWireField);
  envelope.audience = requireText(answer, "audience", 128, invalidWireField);
  envelope.nonce = requireText(answer, "nonce", 64, invalidWireField);
  envelope.createdAtEpochMs = recoveryEpochMs(answer, "createdAtEpochMs");
  envelope.expiresAtEpochMs = recoveryEpochMs(answer, "expiresAtEpochMs");
  return envelope;
}

// The two audiences keep the flows apart: a challenge issued for configuration cannot pass the
// checks of redemption, nor the other way round, because each flow compares with its own constant.
const QString kRecoveryControlPlaneAudience = QStringLiteral("quillfence-control-plane");
const QString kRecoveryRedemptionAudience = QStringLiteral("quillfence-account-recovery");

}  // namespace

QCoro::Task<ControlPlaneAccountRecoveryStatus> accountRecoveryStatus(ControlPlaneApiClient &client,
                                                                     AccountSession session) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  auto request = client.requestJson(200, QByteArray("GET"), QStringLiteral("/v1/control-plane/accounts/self/recovery"),
                                    session.accessToken());
  const Json answer = co_await std::move(request);
  requireExactKeys(answer, {"configured", "generation", "recoveryFingerprintSha256", "configuredAtEpochMs"},
                   unexpectedRecoveryShape());
  std::optional<QByteArray> fingerprint;
  if (const auto text = nullableText(answer, "recoveryFingerprintSha256", 64, invalidWireField)) {
    fingerprint = decodeCanonicalBase64Url(*text, "invalid_recovery_fingerprint", 32);
  }
  const bool configured = requireField<bool>(answer, "configured", invalidWireField);
  const qint64 generation = requireField<qint64>(answer, "generation", invalidWireField);
  std::optional<qint64> configuredAt;
  // This read serves only to tell null from a value. A present value is read again by
  // recoveryEpochMs, so 0 is refused there and does not pass as an absent time.
  if (nullableField<qint64>(answer, "configuredAtEpochMs", invalidWireField)) {
    configuredAt = recoveryEpochMs(answer, "configuredAtEpochMs");
  }
  co_return ControlPlaneAccountRecoveryStatus(configured, generation, fingerprint, configuredAt);
}

// Session and intent are taken by value because the coroutine resumes after the answer arrives,
// when the caller's objects may be gone, and both are used again then. The client is a reference
// and is read after the wait as well.
QCoro::Task<ControlPlaneAccountRecoveryConfigurationChallenge> createAccountRecoveryConfigurationChallenge(
    ControlPlaneApiClient &client, AccountSession session, ControlPlaneAccountRecoveryConfigurationIntent intent) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  Json body = intent.toJson();
  auto request =
      client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/accounts/self/recovery/challenges"),
                         session.accessToken(), std::move(body));
  const Json answer = co_await std::move(request);
  requireExactKeys(answer,
                   {"challengeId", "accountId", "deviceKeyId", "accountAuthRevision", "expectedGeneration",
                    "recoveryMethodIdDigestSha256", "recoveryFingerprintSha256", "action", "origin", "audience",
                    "nonce", "createdAtEpochMs", "expiresAtEpochMs"},
                   unexpectedRecoveryShape());
  const QString challengeId = requireText(answer, "challengeId", 64, invalidWireField);
  const QString accountId = requireText(answer, "accountId", 64, invalidWireField);
  const QString deviceKeyId = requireText(answer, "deviceKeyId", 64, invalidWireField);
  const qint64 revision = requireField<qint64>(answer, "accountAuthRevision", invalidWireField);
  const qint64 generation = requireField<qint64>(answer, "expectedGeneration", invalidWireField);
  const QByteArray methodDigest =
      recoveryDigest(answer, "recoveryMethodIdDigestSha256", "invalid_recovery_method_id_digest");
  const QByteArray fingerprint = recoveryDigest(answer, "recoveryFingerprintSha256", "invalid_recovery_fingerprint");
  // The intent can be moved only here, since the body was made from it above. The clock is read
  // after the answer has come, so the constructor gets the time of arrival and not that of the
  // request.
  ControlPlaneAccountRecoveryConfigurationChallenge challenge(
      std::move(intent), challengeId, accountId, deviceKeyId, revision, generation, methodDigest, fingerprint,
      readRecoveryEnvelope(answer), QDateTime::currentMSecsSinceEpoch());
  // Ties the challenge to the session that asked for it. The revision counts as much as the ids:
  // with a session at revision 4, a challenge for the same account and device at revision 5 is
  // refused.
  if (challenge.accountId() != session.accountId() || challenge.deviceKeyId() != session.deviceKeyId() ||
      challenge.accountAuthRevision() != session.accountAuthRevision() ||
      challenge.envelope().origin != client.authenticationOrigin() ||
      challenge.envelope().audience != kRecoveryControlPlaneAudience) {
    throw Protocol("account_recovery_challenge_binding_mismatch");
  }
  co_return challenge;
}

QCoro::Task<ControlPlaneAccountRecoveryConfigurationResult> completeAccountRecoveryConfiguration(
    ControlPlaneApiClient &client, AccountSession session, ControlPlaneAccountRecoveryConfigurationProof proof) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  // Proof stays in the coroutine frame and must not be moved from before the last comparison
  // below, which still reads the challenge.
  const auto &challenge = proof.challenge();
  // Repeats the comparison made at creation, because the caller may hand over a proof together
  // with another session or client. It runs before the body is built, so a mismatched proof is not
  // sent.
  if (challenge.accountId() != session.accountId() || challenge.deviceKeyId() != session.deviceKeyId() ||
      challenge.accountAuthRevision() != session.accountAuthRevision() ||
      challenge.envelope().origin != client.authenticationOrigin() ||
      challenge.envelope().audience != kRecoveryControlPlaneAudience) {
    throw Protocol("account_recovery_proof_binding_mismatch");
  }
  Json body = proof.toJson();
  auto request =
      client.requestJson(200, QByteArray("POST"), QStringLiteral("/v1/control-plane/accounts/self/recovery/complete"),
                         session.accessToken(), std::move(body));
  const Json answer = co_await std::move(request);
  requireExactKeys(answer,
                   {"accountId", "generation", "recoveryMethodIdDigestSha256", "recoveryFingerprintSha256",
                    "configuredAtEpochMs", "replayed"},
                   unexpectedRecoveryShape());
  // The reads are constructor arguments, whose evaluation order C++ leaves open, so if two fields
  // are bad either refusal may surface.
  ControlPlaneAccountRecoveryConfigurationResult result(
      requireText(answer, "accountId", 64, invalidWireField),
      requireField<qint64>(answer, "generation", invalidWireField),
      recoveryDigest(answer, "recoveryMethodIdDigestSha256", "invalid_recovery_method_id_digest"),
      recoveryDigest(answer, "recoveryFingerprintSha256", "invalid_recovery_fingerprint"),
      recoveryEpochMs(answer, "configuredAtEpochMs"), requireField<bool>(answer, "replayed", invalidWireField));
  const auto &intent = challenge.intent();
  // The result must be the next step after the intent: an expected generation of 3 requires 4 in
  // the answer. The method digest is recomputed from the id in the intent, whereas the fingerprint
  // is compared as the intent holds it. A replayed answer passes through the same comparisons.
  if (result.accountId() != session.accountId() || result.generation() != intent.expectedGeneration() + 1 ||
      !constantTimeBytesEqual(result.recoveryMethodIdDigestSha256(),
                              accountRecoveryMethodDigest(intent.recoveryMethodId())) ||
      !constantTimeBytesEqual(result.recoveryFingerprintSha256(), intent.recoveryFingerprintSha256())) {
    throw Protocol("account_recovery_configuration_scope_mismatch");
  }
  co_return result;
}

QCoro::Task<ControlPlaneAccountRecoveryChallenge> createAccountRecoveryChallenge(
    ControlPlaneApiClient &client, ControlPlaneAccountRecoveryIntent intent) {
  Json body = intent.toJson();
  auto request =
      client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/account-recovery/challenges"),
                         std::nullopt, std::move(body));
  const Json answer = co_await std::move(request);
  requireExactKeys(answer,
                   {"challengeId", "destinationDeviceKeyId", "expectedGeneration", "recoveryMethodIdDigestSha256",
                    "destinationFingerprintSha256", "replacementRecoveryMethodIdDigestSha256",
                    "replacementRecoveryFingerprintSha256", "action", "origin", "audience", "nonce", "createdAtEpochMs",
                    "expiresAtEpochMs"},
                   unexpectedRecoveryShape());
  const QString challengeId = requireText(answer, "challengeId", 64, invalidWireField);
  const QString deviceKeyId = requireText(answer, "destinationDeviceKeyId", 64, invalidWireField);
  const qint64 generation = requireField<qint64>(answer, "expectedGeneration", invalidWireField);
  const QByteArray methodDigest =
      recoveryDigest(answer, "recoveryMethodIdDigestSha256", "invalid_recovery_method_id_digest");
  const QByteArray destination =
      recoveryDigest(answer, "destinationFingerprintSha256", "invalid_destination_fingerprint");
  const QByteArray replacementMethod = recoveryDigest(answer, "replacementRecoveryMethodIdDigestSha256",
                                                      "invalid_replacement_recovery_method_id_digest");
  const QByteArray replacement =
      recoveryDigest(answer, "replacementRecoveryFingerprintSha256", "invalid_replacement_recovery_fingerprint");
  // Four digests of the same type go in by position: method, destination, replacement method,
  // replacement fingerprint. The compiler would not notice two of them swapped.
  ControlPlaneAccountRecoveryChallenge challenge(std::move(intent), challengeId, deviceKeyId, generation, methodDigest,
                                                 destination, replacementMethod, replacement,
                                                 readRecoveryEnvelope(answer), QDateTime::currentMSecsSinceEpoch());
  // Without a session there is no account or revision to compare with. The destination device id
  // is kept in the challenge and compared when the result arrives.
  if (challenge.envelope().origin != client.authenticationOrigin() ||
      challenge.envelope().audience != kRecoveryRedemptionAudience) {
    throw Protocol("account_recovery_challenge_binding_mismatch");
  }
  co_return challenge;
}

QCoro::Task<ControlPlaneAccountRecoveryResult> completeAccountRecovery(ControlPlaneApiClient &client,
                                                                       ControlPlaneAccountRecoveryProof proof) {
  const auto &challenge = proof.challenge();
  // Checked before the body is made, so a proof for another origin, or for the configuration
  // audience, is not sent.
  if (challenge.envelope().origin != client.authenticationOrigin() ||
      challenge.envelope().audience != kRecoveryRedemptionAudience) {
    throw Protocol("account_recovery_proof_binding_mismatch");
  }
  Json body = proof.toJson();
  auto request =
      client.requestJson(200, QByteArray("POST"), QStringLiteral("/v1/control-plane/account-recovery/complete"),
                         std::nullopt, std::move(body));
  const Json answer = co_await std::move(request);
  requireExactKeys(answer,
                   {"accountId", "deviceKeyId", "spaceId", "generation", "recoveryMethodIdDigestSha256",
                    "recoveryFingerprintSha256", "recoveredAtEpochMs", "replayed"},
                   unexpectedRecoveryShape());
  ControlPlaneAccountRecoveryResult result(
      requireText(answer, "accountId", 64, invalidWireField), requireText(answer, "deviceKeyId", 64, invalidWireField),
      requireText(answer, "spaceId", 64, invalidWireField),
      requireField<qint64>(answer, "generation", invalidWireField),
      recoveryDigest(answer, "recoveryMethodIdDigestSha256", "invalid_recovery_method_id_digest"),
      recoveryDigest(answer, "recoveryFingerprintSha256", "invalid_recovery_fingerprint"),
      recoveryEpochMs(answer, "recoveredAtEpochMs"), requireField<bool>(answer, "replayed", invalidWireField));
  const auto &intent = challenge.intent();
  // The new state must be that of the replacement method and not of the one being redeemed, so
  // both digests are compared with the replacement values of the intent. With an expected
  // generation of 5 the answer must say 6. accountId and spaceId have no earlier value in this
  // exchange to be compared with.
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
