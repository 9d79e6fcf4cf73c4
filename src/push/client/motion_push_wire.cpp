/*
 * Builds the outgoing motion-push bodies and parses the server's answers into checked values. An
 * attempt yields the challenge request. The challenge that comes back is parsed, bound to the same
 * attempt, session, origin and device identity, and only then signed into a completion body. The
 * receipt is parsed and compared with the mutation it should answer. Status and endpoint
 * reconciliation form a separate read path, in which the reconciliation parser reuses the status
 * parser. The helpers in the unnamed namespace give the parsers shared bounds and error codes, and
 * no state is kept between calls beyond constant tables.
 */
#include "push/client/motion_push_wire.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/identity/account_device_identity.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QtEndian>

#include <limits>
#include <map>

namespace qf {
namespace {

using Protocol = ControlPlaneProtocolException;

// One below the largest qint64, because a receipt is compared with expectedRevision + 1. With the
// full maximum allowed, that addition would overflow, which is undefined for signed integers.
constexpr qint64 kMaxExpectedRevision = std::numeric_limits<qint64>::max() - 1;

// Being noreturn lets value-returning helpers such as operationOf and bytesOf end in a refusal
// without a dummy return.
[[noreturn]] void refuse(const std::string &code) { throw Protocol(code); }

// The bound is in bytes, not characters, so each caller passes the wire limit of its field. A
// failure carries the generic code, not one specific to the field.
QString text(const Json &object, const char *key, qsizetype maxBytes) {
  return requireText(object, key, maxBytes, Protocol("invalid_response_value"));
}

qint64 integer(const Json &object, const char *key) {
  return requireField<qint64>(object, key, Protocol("invalid_response_value"));
}

// Turns a decoding failure into a protocol refusal with the caller's code, so parsers let no
// EncodingException out for a bad field. The length counts decoded bytes: 32 bytes take 43
// base64url characters without padding, which fits the 64-byte text limit the callers use.
QByteArray bytesOf(const QString &value, qsizetype length, const std::string &code) {
  try {
    return decodeBase64UrlBytes(value, code, length);
  } catch (const EncodingException &) {
    refuse(code);
  }
}

// Two different refusals: zero or a negative value gives the shared timestamp code, while a
// positive value outside the representable range gives the caller's code. What returns is always
// positive, and the lifetime subtraction in the challenge parser relies on that.
qint64 timestamp(const Json &object, const char *key, const std::string &code) {
  const qint64 value = integer(object, key);
  if (value <= 0) refuse("invalid_response_timestamp");
  if (!isRepresentableEpochMs(value)) refuse(code);
  return value;
}

// Inverse of wireText for operations. The match is exact and case-sensitive, so "Upsert" is
// refused.
ControlPlaneMotionPushOperation operationOf(const QString &value) {
  if (value == QLatin1String("upsert")) return ControlPlaneMotionPushOperation::upsert;
  if (value == QLatin1String("revoke")) return ControlPlaneMotionPushOperation::revoke;
  refuse("invalid_motion_push_operation");
}

// Parses the two fields together because they are valid only as a pair: fcm is accepted with
// production alone, so fcm with sandbox is refused. An unknown name and a forbidden pair end in
// the same code.
std::pair<PlatformPushProvider, PlatformPushEnvironment> providerAndEnvironment(const Json &object) {
  const QString provider = text(object, "provider", 16);
  const QString environment = text(object, "environment", 16);
  try {
    // Both conversions signal an unknown name with PushModelException, which the handler below
    // turns into a protocol refusal.
    const auto pair = std::make_pair(pushProviderFromWire(provider), pushEnvironmentFromWire(environment));
    if (pair.first == PlatformPushProvider::fcm && pair.second != PlatformPushEnvironment::production) {
      refuse("invalid_motion_push_provider_environment");
    }
    return pair;
  } catch (const PushModelException &) {
    refuse("invalid_motion_push_provider_environment");
  }
}

QString appIdOf(const Json &object) {
  const QString appId = text(object, "appId", 255);
  if (!isValidPushAppId(appId)) refuse("invalid_motion_push_app_id");
  return appId;
}

// Accepts 0 through kMaxExpectedRevision. Shared by the challenge parser and the receipt check,
// while the attempt's constructor repeats the range with its own exception type.
void checkExpectedRevision(qint64 revision) {
  if (revision < 0 || revision > kMaxExpectedRevision) refuse("invalid_motion_push_expected_revision");
}

// Writes eight bytes, most significant first, so the signed bytes do not depend on the host's byte
// order. The value 1 becomes seven zero bytes followed by 01.
void appendInt64(QByteArray &out, qint64 value) {
  if (value < 0) refuse("invalid_motion_push_integer");
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}

// Prefixes the UTF-8 text with its byte count in four big-endian bytes, so neighbouring fields
// cannot run into each other: "ab" then "c" differs from "a" then "bc". "fcm" becomes 00 00 00 03
// 66 63 6d. The count is taken after encoding, since QString::size() counts UTF-16 units.
void appendText(QByteArray &out, const QString &value) {
  const QByteArray utf8 = value.toUtf8();
  char length[4];
  qToBigEndian<quint32>(static_cast<quint32>(utf8.size()), length);
  out.append(length, 4);
  out.append(utf8);
}

// Used only by the printed() methods. Formatting in UTC keeps the text independent of the local
// time zone: 90000 gives 1970-01-01T00:01:30.000Z.
QString timeText(qint64 epochMs) {
  return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Returns a reference into static storage, so it stays valid after the call. A code missing from
// the table, "server_error" among them, gets the general server text instead of failing.
const std::string &messageOf(const std::string &code) {
  static const std::map<std::string, std::string> messages = {
      {"client_closed", "The motion-push client is closed."},
      {"request_timeout", "The motion-push service did not respond in time."},
      {"response_timeout", "The motion-push service did not respond in time."},
      {"network_error", "The motion-push service could not be reached."},
      {"response_error", "The motion-push service could not be reached."},
      {"invalid_request", "The motion-push request was rejected."},
      {"authentication_failed", "Motion-push authentication was rejected."},
      {"access_denied", "Motion-push registration is not available."},
      {"registration_conflict", "The motion-push revision conflicts."},
      {"rate_limited", "Motion-push requests are temporarily limited."},
      {"feature_unavailable", "Motion-push is not enabled on this server deployment."},
      {"service_unavailable", "The motion-push service is unavailable."},
  };
  static const std::string serverError = "The motion-push service returned an error.";
  const auto found = messages.find(code);
  return found == messages.end() ? serverError : found->second;
}

}  // namespace

// Whatever is not upsert is written as revoke, so a third operation would need its own branch here
// and in actionText, or it would go out as a revocation.
QString wireText(ControlPlaneMotionPushOperation operation) {
  return operation == ControlPlaneMotionPushOperation::upsert ? QStringLiteral("upsert") : QStringLiteral("revoke");
}

// The challenge parser requires the server's action to equal this text for the parsed operation,
// and the action is then signed. Changing a string here makes challenges with the old action fail.
QString actionText(ControlPlaneMotionPushOperation operation) {
  return operation == ControlPlaneMotionPushOperation::upsert ? QStringLiteral("motion_push.registration.upsert")
                                                              : QStringLiteral("motion_push.registration.revoke");
}

QString wireText(ControlPlaneMotionPushRegistrationState state) {
  switch (state) {
    case ControlPlaneMotionPushRegistrationState::absent: return QStringLiteral("absent");
    case ControlPlaneMotionPushRegistrationState::active: return QStringLiteral("active");
    case ControlPlaneMotionPushRegistrationState::revoked: return QStringLiteral("revoked");
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new state has no text.
  return {};
}

// --- Attempt ---

ControlPlaneMotionPushRegistrationAttempt::ControlPlaneMotionPushRegistrationAttempt(
    ControlPlaneMotionPushOperation operation, QByteArray idempotencyKey, qint64 expectedRevision,
    std::optional<PlatformPushToken> endpoint)
    : operation_(operation),
      idempotencyKey_(std::move(idempotencyKey)),
      expectedRevision_(expectedRevision),
      endpoint_(std::move(endpoint)) {
  // Gives the attempt its own buffer, so the key no longer shares storage with the caller's array.
  idempotencyKey_.detach();
  if (idempotencyKey_.size() != 32) throw PushModelException("invalid_motion_push_idempotency_key");
  // These checks throw PushModelException rather than a protocol refusal, because the values come
  // from the local caller and not from a server answer.
  if (expectedRevision_ < 0 || expectedRevision_ > kMaxExpectedRevision) {
    throw PushModelException("invalid_motion_push_expected_revision");
  }
  // An endpoint must be present exactly when the operation is upsert: an upsert without one and a
  // revoke with one both throw. validateAttemptBinding depends on this when it dereferences the
  // endpoint without testing it.
  if ((operation_ == ControlPlaneMotionPushOperation::upsert) != endpoint_.has_value()) {
    throw PushModelException("invalid_motion_push_attempt");
  }
}

ControlPlaneMotionPushRegistrationAttempt ControlPlaneMotionPushRegistrationAttempt::upsert(PlatformPushToken token,
                                                                                            qint64 expectedRevision,
                                                                                            QByteArray idempotencyKey) {
  return {ControlPlaneMotionPushOperation::upsert, std::move(idempotencyKey), expectedRevision, std::move(token)};
}

ControlPlaneMotionPushRegistrationAttempt ControlPlaneMotionPushRegistrationAttempt::revoke(qint64 expectedRevision,
                                                                                            QByteArray idempotencyKey) {
  return {ControlPlaneMotionPushOperation::revoke, std::move(idempotencyKey), expectedRevision, std::nullopt};
}

// Used in both the challenge request and the completion, so the server sees the same key text in
// the two steps. The transcript takes the raw 32 bytes instead.
QString ControlPlaneMotionPushRegistrationAttempt::idempotencyKeyWire() const {
  return canonicalBase64Url(idempotencyKey_);
}

// A revoke sends only the operation, the key and the expected revision. An upsert adds four
// endpoint fields and describes the token by its digest; the token itself waits for the
// completion.
Json ControlPlaneMotionPushRegistrationAttempt::challengeRequest() const {
  Json body = Json::object();
  body["operation"] = wireText(operation_).toStdString();
  body["idempotencyKey"] = idempotencyKeyWire().toStdString();
  if (endpoint_) {
    body["provider"] = wireText(endpoint_->provider()).toStdString();
    body["environment"] = wireText(endpoint_->environment()).toStdString();
    body["appId"] = endpoint_->appId().toStdString();
    body["endpointTokenDigestSha256"] = endpoint_->endpointTokenDigestSha256Wire().toStdString();
  }
  body["expectedRevision"] = expectedRevision_;
  return body;
}

// Shows whether an endpoint is present but not its contents, so the text reveals neither the key
// nor the token.
std::string ControlPlaneMotionPushRegistrationAttempt::printed() const {
  return "ControlPlaneMotionPushRegistrationAttempt(operation: " + wireText(operation_).toStdString() +
         ", idempotencyKey: [REDACTED], expectedRevision: " + std::to_string(expectedRevision_) +
         ", endpoint: " + (endpoint_ ? "[REDACTED]" : "none") + ")";
}

// --- Challenge ---

ControlPlaneMotionPushRegistrationChallenge ControlPlaneMotionPushRegistrationChallenge::fromJson(const Json &answer) {
  // The complete key set of a challenge without the policy field. A new server field has to be
  // added here as well as parsed below, since the exact match refuses answers with extra or absent
  // keys.
  static constexpr std::array<std::string_view, 17> kKeys = {
      "challengeId",         "operation",       "accountId",   "deviceKeyId", "deviceFingerprintSha256",
      "accountAuthRevision", "provider",        "environment", "appId",       "endpointTokenDigestSha256",
      "expectedRevision",    "action",          "origin",      "audience",    "nonce",
      "createdAtEpochMs",    "expiresAtEpochMs"};
  static constexpr auto kWithPolicy = joinedKeys(kKeys, std::array<std::string_view, 1>{"requireUnusedEndpoint"});
  if (!answer.is_object()) refuse("invalid_motion_push_challenge");
  // Read before the key check because its presence decides which set applies: 17 keys without it,
  // 18 with it.
  const std::optional<bool> unusedEndpointPolicy =
      optionalField<bool>(answer, "requireUnusedEndpoint", Protocol("invalid_motion_push_unused_endpoint_policy"));
  const bool hasPolicy = unusedEndpointPolicy.has_value();
  if (hasPolicy ? !hasExactKeys(answer, std::span<const std::string_view>(kWithPolicy))
                : !hasExactKeys(answer, std::span<const std::string_view>(kKeys))) {
    refuse("invalid_motion_push_challenge");
  }
  ControlPlaneMotionPushRegistrationChallenge challenge;
  // Kept in two forms: the text is echoed in the completion, while the 16 decoded bytes go into
  // the signature transcript.
  challenge.challengeId_ = text(answer, "challengeId", 64);
  challenge.challengeIdBytes_ = bytesOf(challenge.challengeId_, 16, "invalid_motion_push_challenge_id");
  challenge.operation_ = operationOf(text(answer, "operation", 16));
  challenge.accountId_ = text(answer, "accountId", 64);
  validateControlPlaneIdentifier(challenge.accountId_, "invalid_account_id");
  challenge.deviceKeyId_ = text(answer, "deviceKeyId", 64);
  validateControlPlaneIdentifier(challenge.deviceKeyId_, "invalid_device_key_id");
  challenge.deviceFingerprint_ =
      bytesOf(text(answer, "deviceFingerprintSha256", 64), 32, "invalid_motion_push_device_fingerprint");
  challenge.accountAuthRevision_ = integer(answer, "accountAuthRevision");
  // Account auth revisions start at 1, unlike expectedRevision, where 0 is valid.
  if (challenge.accountAuthRevision_ < 1) refuse("invalid_account_auth_revision");
  // The provider, environment, app id and digest are required for revoke challenges too. A revoke
  // attempt has no endpoint to compare them with, but they still enter the transcript.
  std::tie(challenge.provider_, challenge.environment_) = providerAndEnvironment(answer);
  challenge.appId_ = appIdOf(answer);
  challenge.endpointDigest_ =
      bytesOf(text(answer, "endpointTokenDigestSha256", 64), 32, "invalid_motion_push_token_digest");
  challenge.expectedRevision_ = integer(answer, "expectedRevision");
  checkExpectedRevision(challenge.expectedRevision_);
  challenge.action_ = text(answer, "action", 64);
  // The action must agree with the operation parsed above, so a challenge cannot name one
  // operation and have another signed.
  if (challenge.action_ != actionText(challenge.operation_)) refuse("motion_push_challenge_action_mismatch");
  challenge.origin_ = text(answer, "origin", 512);
  validateControlPlaneAuthenticationOrigin(challenge.origin_);
  challenge.audience_ = text(answer, "audience", 128);
  // Ends in \z rather than $, because $ would also match before a trailing newline. Only the form
  // is checked here; validateForRequest requires the exact audience.
  static const QRegularExpression audiencePattern(QStringLiteral("^[A-Za-z0-9._:-]{1,128}\\z"));
  if (!audiencePattern.match(challenge.audience_).hasMatch()) refuse("invalid_motion_push_audience");
  challenge.nonce_ = bytesOf(text(answer, "nonce", 64), 32, "invalid_motion_push_nonce");
  challenge.createdAtMs_ = timestamp(answer, "createdAtEpochMs", "invalid_motion_push_challenge_time");
  challenge.expiresAtMs_ = timestamp(answer, "expiresAtEpochMs", "invalid_motion_push_challenge_time");
  // Both times are positive, so the subtraction cannot overflow. The limit is inclusive: a
  // lifetime of 90000 ms passes, while 0 and 90001 are refused.
  const qint64 lifetime = challenge.expiresAtMs_ - challenge.createdAtMs_;
  if (lifetime <= 0 || lifetime > kMaxMotionPushChallengeLifetimeMs) refuse("invalid_motion_push_challenge_lifetime");
  if (hasPolicy) {
    // The policy is valid only as true and only on an upsert. An explicit false is refused, so "no
    // policy" has a single form, the absent field.
    if (!*unusedEndpointPolicy) refuse("invalid_motion_push_unused_endpoint_policy");
    if (challenge.operation_ != ControlPlaneMotionPushOperation::upsert)
      refuse("motion_push_challenge_action_mismatch");
    challenge.requireUnusedEndpoint_ = true;
  }
  return challenge;
}

// Compares the challenge with what this client asked for and gives one code for all mismatches.
// Both validateForRequest and signatureTranscriptFor call it, so a transcript cannot be built for
// a different attempt.
void ControlPlaneMotionPushRegistrationChallenge::validateAttemptBinding(
    const ControlPlaneMotionPushRegistrationAttempt &attempt) const {
  // A challenge that requires an unused endpoint never binds here, even when all its other fields
  // agree.
  bool bound =
      operation_ == attempt.operation() && expectedRevision_ == attempt.expectedRevision() && !requireUnusedEndpoint_;
  // Endpoint fields are compared for upserts only, as a revoke attempt carries none. Testing bound
  // first skips the digest work once the operation or revision already differs.
  if (bound && attempt.operation() == ControlPlaneMotionPushOperation::upsert) {
    const PlatformPushToken &token = *attempt.endpoint();
    const bool sameDigest = token.hasExactEndpointTokenDigest(endpointDigest_);
    bound =
        sameDigest && provider_ == token.provider() && environment_ == token.environment() && appId_ == token.appId();
  }
  if (!bound) refuse("motion_push_challenge_attempt_mismatch");
}

// Runs from the narrowest binding to the widest: attempt, then session, then deployment. Each
// stage has its own code, so the first mismatch tells which side disagreed.
void ControlPlaneMotionPushRegistrationChallenge::validateForRequest(
    const ControlPlaneMotionPushRegistrationAttempt &attempt, const QString &authenticationOrigin,
    const AccountSession &session) const {
  validateAttemptBinding(attempt);
  // The auth revision must match as well as the ids, so a challenge made for another revision of
  // the same account is refused.
  if (accountId_ != session.accountId() || deviceKeyId_ != session.deviceKeyId() ||
      accountAuthRevision_ != session.accountAuthRevision()) {
    refuse("motion_push_challenge_session_mismatch");
  }
  if (origin_ != authenticationOrigin || audience_ != QLatin1String(kMotionPushAudience)) {
    refuse("motion_push_challenge_deployment_mismatch");
  }
}

// Builds the exact bytes the device key signs. Field order, integer width and length prefixes are
// all part of the format, so any change must be matched by whoever verifies the signature. Every
// value comes from the challenge except the idempotency key, which comes from the attempt and ties
// the signature to it.
QByteArray ControlPlaneMotionPushRegistrationChallenge::signatureTranscriptFor(
    const ControlPlaneMotionPushRegistrationAttempt &attempt) const {
  validateAttemptBinding(attempt);
  QByteArray out(kMotionPushTranscriptLabel);
  // Building a QByteArray from a C string stops before the terminator, so the zero byte that
  // separates the label from the fields is added by hand.
  out.append('\0');
  out.append(challengeIdBytes_);
  out.append(attempt.idempotencyKey());
  out.append(validateControlPlaneIdentifier(accountId_, "invalid_account_id"));
  out.append(validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id"));
  out.append(deviceFingerprint_);
  appendInt64(out, accountAuthRevision_);
  appendText(out, wireText(provider_));
  appendText(out, wireText(environment_));
  appendText(out, appId_);
  // The digest, like the nonce and fingerprint, goes in without a length prefix because the parser
  // asked for exactly 32 bytes.
  out.append(endpointDigest_);
  appendInt64(out, expectedRevision_);
  out.append(nonce_);
  appendText(out, action_);
  appendText(out, origin_);
  appendText(out, audience_);
  appendInt64(out, createdAtMs_);
  appendInt64(out, expiresAtMs_);
  return out;
}

Json ControlPlaneMotionPushRegistrationChallenge::createSignedCompletionJson(
    const ControlPlaneMotionPushRegistrationAttempt &attempt, const QString &authenticationOrigin,
    const AccountDeviceIdentity &identity, const AccountSession &session) const {
  // All bindings are checked before the key is used, so a mismatched challenge throws without
  // producing a signature.
  validateForRequest(attempt, authenticationOrigin, session);
  // The session check compares ids; this one confirms that the identity about to sign is the
  // device whose fingerprint the challenge names.
  if (!constantTimeBytesEqual(deviceFingerprint_, identity.fingerprintSha256())) {
    refuse("motion_push_challenge_identity_mismatch");
  }
  const QByteArray signature = identity.sign(signatureTranscriptFor(attempt));
  Json body = Json::object();
  body["operation"] = wireText(operation_).toStdString();
  body["challengeId"] = challengeId_.toStdString();
  body["idempotencyKey"] = attempt.idempotencyKeyWire().toStdString();
  body["nonce"] = canonicalBase64Url(nonce_).toStdString();
  // Present for upserts only. The binding check has already matched this token against the digest
  // in the challenge.
  if (attempt.endpoint()) body["endpointToken"] = attempt.endpoint()->endpointToken().toStdString();
  body["signature"] = canonicalBase64Url(signature).toStdString();
  return body;
}

// Hides ids, fingerprint, digest, nonce and origin, and leaves the operation, revisions and times
// readable for diagnosis.
std::string ControlPlaneMotionPushRegistrationChallenge::printed() const {
  return "ControlPlaneMotionPushRegistrationChallenge(challengeId: [REDACTED], operation: " +
         wireText(operation_).toStdString() +
         ", accountId: [REDACTED], deviceKeyId: [REDACTED], deviceFingerprintSha256: [REDACTED], "
         "accountAuthRevision: " +
         std::to_string(accountAuthRevision_) + ", provider: " + wireText(provider_).toStdString() +
         ", environment: " + wireText(environment_).toStdString() +
         ", appId: [REDACTED], endpointTokenDigestSha256: [REDACTED], expectedRevision: " +
         std::to_string(expectedRevision_) + ", action: " + action_.toStdString() +
         ", origin: [REDACTED], audience: " + audience_.toStdString() +
         ", nonce: [REDACTED], createdAtUtc: " + timeText(createdAtMs_).toStdString() +
         ", expiresAtUtc: " + timeText(expiresAtMs_).toStdString() +
         ", requireUnusedEndpoint: " + (requireUnusedEndpoint_ ? "true" : "false") + ")";
}

// --- Receipt ---

ControlPlaneMotionPushRegistrationReceipt ControlPlaneMotionPushRegistrationReceipt::fromJson(const Json &answer) {
  if (!hasExactKeys(answer, {"registrationId", "operation", "revision", "status", "completedAtEpochMs", "replayed"})) {
    refuse("invalid_motion_push_receipt");
  }
  ControlPlaneMotionPushRegistrationReceipt receipt;
  receipt.registrationId_ = text(answer, "registrationId", 64);
  validateControlPlaneIdentifier(receipt.registrationId_, "invalid_motion_push_registration_id");
  receipt.operation_ = operationOf(text(answer, "operation", 16));
  receipt.revision_ = integer(answer, "revision");
  // A completed mutation has advanced the revision from at least 0, so the smallest valid result
  // is 1.
  if (receipt.revision_ < 1) refuse("invalid_motion_push_registration_revision");
  const QString state = text(answer, "status", 16);
  // "absent" is a known state name and parses here, but the operation check below refuses it, with
  // the mismatch code rather than the invalid-state code.
  if (state == QLatin1String("absent")) {
    receipt.state_ = ControlPlaneMotionPushRegistrationState::absent;
  } else if (state == QLatin1String("active")) {
    receipt.state_ = ControlPlaneMotionPushRegistrationState::active;
  } else if (state == QLatin1String("revoked")) {
    receipt.state_ = ControlPlaneMotionPushRegistrationState::revoked;
  } else {
    refuse("invalid_motion_push_registration_state");
  }
  receipt.completedAtMs_ = timestamp(answer, "completedAtEpochMs", "invalid_motion_push_completion_time");
  receipt.replayed_ = requireField<bool>(answer, "replayed", Protocol("invalid_motion_push_receipt"));
  // An upsert must end active and a revoke must end revoked, so a parsed receipt is always
  // consistent in itself. Whether it answers the right request is left to validateFor.
  const auto expectedState = receipt.operation_ == ControlPlaneMotionPushOperation::upsert
                                 ? ControlPlaneMotionPushRegistrationState::active
                                 : ControlPlaneMotionPushRegistrationState::revoked;
  if (receipt.state_ != expectedState) refuse("motion_push_receipt_state_mismatch");
  return receipt;
}

// A replayed receipt keeps the time of the completion the server applied, which precedes the fresh
// challenge that asked again after a lost answer: the time check binds only a first completion.
void ControlPlaneMotionPushRegistrationReceipt::validateFor(qint64 expectedRevision,
                                                            ControlPlaneMotionPushOperation operation,
                                                            std::optional<qint64> challengeCreatedAtMs) const {
  // Has to come before the comparison below: the range check guarantees that expectedRevision + 1
  // cannot overflow.
  checkExpectedRevision(expectedRevision);
  const auto expectedState = operation == ControlPlaneMotionPushOperation::upsert
                                 ? ControlPlaneMotionPushRegistrationState::active
                                 : ControlPlaneMotionPushRegistrationState::revoked;
  // The revision must have moved by exactly one: an expected revision of 4 accepts 5 and refuses 4
  // or 6. Without a challenge time the time comparison is skipped, and a completion in the same
  // millisecond as the challenge passes.
  if (operation_ != operation || state_ != expectedState || revision_ != expectedRevision + 1 ||
      (challengeCreatedAtMs && !replayed_ && completedAtMs_ < *challengeCreatedAtMs)) {
    refuse("motion_push_receipt_binding_mismatch");
  }
}

std::string ControlPlaneMotionPushRegistrationReceipt::printed() const {
  return "ControlPlaneMotionPushRegistrationReceipt(registrationId: [REDACTED], operation: " +
         wireText(operation_).toStdString() + ", revision: " + std::to_string(revision_) +
         ", state: " + wireText(state_).toStdString() + ", completedAtUtc: " + timeText(completedAtMs_).toStdString() +
         ", replayed: " + (replayed_ ? "true" : "false") + ")";
}

// --- Status ---

ControlPlaneMotionPushRegistrationStatus ControlPlaneMotionPushRegistrationStatus::fromJson(const Json &answer) {
  const std::string malformed = "invalid_motion_push_registration_status";
  ControlPlaneMotionPushRegistrationStatus status;
  // Read first because it selects between two different key sets: eight keys when registered, four
  // when not.
  status.registered_ = requireField<bool>(answer, "registered", Protocol(malformed));
  if (status.registered_) {
    if (!hasExactKeys(answer, {"registered", "registrationId", "provider", "environment", "appId", "revision", "status",
                               "updatedAtEpochMs"})) {
      refuse(malformed);
    }
    // Validated but not stored, so the status offers no registration id.
    validateControlPlaneIdentifier(text(answer, "registrationId", 64), "invalid_motion_push_registration_id");
    const auto [provider, environment] = providerAndEnvironment(answer);
    status.provider_ = provider;
    status.environment_ = environment;
    status.appId_ = appIdOf(answer);
    status.revision_ = integer(answer, "revision");
    if (status.revision_ < 1) refuse("invalid_motion_push_registration_revision");
    // A registered answer can only be active; the other two states belong to the unregistered form
    // below.
    if (text(answer, "status", 16) != QLatin1String("active")) refuse("invalid_motion_push_registration_state");
    status.state_ = ControlPlaneMotionPushRegistrationState::active;
    status.updatedAtMs_ = timestamp(answer, "updatedAtEpochMs", "invalid_response_timestamp");
    return status;
  }
  if (!hasExactKeys(answer, {"registered", "revision", "status", "updatedAtEpochMs"})) refuse(malformed);
  status.revision_ = integer(answer, "revision");
  const QString state = text(answer, "status", 16);
  // The key check above guarantees the key exists. Its value may be null, so it is inspected
  // before being read as a time.
  const Json &updated = answer.at("updatedAtEpochMs");
  if (state == QLatin1String("absent")) {
    // Never registered means revision 0 and no update time. A later revision or a time contradicts
    // that and is refused.
    if (status.revision_ != 0 || !updated.is_null()) refuse(malformed);
    status.state_ = ControlPlaneMotionPushRegistrationState::absent;
  } else if (state == QLatin1String("revoked")) {
    // A revocation is itself a mutation, so it needs a revision of at least 1 and a time.
    if (status.revision_ < 1 || updated.is_null()) refuse(malformed);
    status.state_ = ControlPlaneMotionPushRegistrationState::revoked;
    status.updatedAtMs_ = timestamp(answer, "updatedAtEpochMs", "invalid_response_timestamp");
  } else {
    refuse(malformed);
  }
  return status;
}

std::string ControlPlaneMotionPushRegistrationStatus::printed() const {
  std::string out =
      "ControlPlaneMotionPushRegistrationStatus(registered: " + std::string(registered_ ? "true" : "false");
  if (registered_) {
    // Dereferencing is valid here because the parser sets both optionals whenever it sets
    // registered_ to true.
    out += ", registrationId: [REDACTED], appId: [REDACTED], provider: " + wireText(*provider_).toStdString() +
           ", environment: " + wireText(*environment_).toStdString();
  }
  out += ", revision: " + std::to_string(revision_) + ", state: " + wireText(state_).toStdString() +
         ", updatedAtUtc: " + (updatedAtMs_ ? timeText(*updatedAtMs_).toStdString() : "null") + ")";
  return out;
}

// --- Reconciliation ---

ControlPlaneMotionPushEndpointReconciliation ControlPlaneMotionPushEndpointReconciliation::fromJson(
    const Json &answer) {
  const std::string malformed = "invalid_motion_push_endpoint_reconciliation";
  const bool matches = requireField<bool>(answer, "matchesCurrentEndpoint", Protocol(malformed));
  // The status parser insists on its exact key set, so the extra key is removed from a copy and
  // the rest is handed over. Errors in that part keep the status parser's own codes.
  Json statusPart = answer;
  statusPart.erase("matchesCurrentEndpoint");
  auto status = ControlPlaneMotionPushRegistrationStatus::fromJson(statusPart);
  // A match needs a current registration to match, so it cannot accompany an absent or revoked
  // status.
  if (matches && !status.registered()) refuse(malformed);
  return {matches, std::move(status)};
}

void ControlPlaneMotionPushEndpointReconciliation::validateFor(const PlatformPushToken &token) const {
  // Without a match the registered endpoint may legitimately differ from the local token, so
  // nothing is compared.
  if (!matchesCurrentEndpoint_) return;
  // Checks provider, environment and app id, the endpoint fields a status carries. It has no token
  // digest, so the match on the token itself rests on the server's flag.
  if (status_.provider() != token.provider() || status_.environment() != token.environment() ||
      status_.appId() != token.appId()) {
    refuse("motion_push_endpoint_reconciliation_mismatch");
  }
}

std::string ControlPlaneMotionPushEndpointReconciliation::printed() const {
  return "ControlPlaneMotionPushEndpointReconciliation(matchesCurrentEndpoint: " +
         std::string(matchesCurrentEndpoint_ ? "true" : "false") + ", status: " + status_.printed() + ")";
}

// --- Errors ---

ControlPlaneMotionPushApiException::ControlPlaneMotionPushApiException(std::string code, std::optional<int> statusCode,
                                                                       bool retryable,
                                                                       std::optional<std::chrono::seconds> retryAfter)
    : CodedException(code, ExceptionText{messageOf(code)}),
      statusCode_(statusCode),
      retryable_(retryable),
      retryAfter_(retryAfter) {}

std::string ControlPlaneMotionPushApiException::printed() const {
  return "ControlPlaneMotionPushApiException(code: " + code() +
         ", statusCode: " + (statusCode_ ? std::to_string(*statusCode_) : "null") +
         ", retryable: " + (retryable_ ? "true" : "false") +
         ", retryAfter: " + (retryAfter_ ? std::to_string(retryAfter_->count()) + "s" : "null") +
         ", message: " + what() + ")";
}

// Chooses the client code from the HTTP status; the body matters only for telling apart two
// meanings of 503.
ControlPlaneMotionPushApiException ControlPlaneMotionPushApiException::forStatus(
    int status, const Json &errorBody, std::optional<std::chrono::seconds> retryAfter) {
  std::string serverCode;
  if (hasExactKeys(errorBody, {"error"})) {
    const Json &error = errorBody.at("error");
    const auto code = exactField<std::string>(error, "code");
    // The body's code counts only when the error object has exactly a code and a message and both
    // are strings. Otherwise the status alone decides.
    if (hasExactKeys(error, {"code", "message"}) && code && exactField<std::string>(error, "message")) {
      serverCode = *code;
    }
  }
  // Covers timeouts, rate limits and server failures. 408 has no case below, so it becomes a
  // retryable "server_error", while 404 becomes one that is not retryable.
  const bool retryable = status == 408 || status == 429 || status >= 500;
  // Must precede the switch, where the same 503 would become a retryable "service_unavailable". A
  // feature that is not configured is reported as not retryable.
  if (status == 503 && serverCode == "motion_push_not_configured") return {"feature_unavailable", status, false};
  switch (status) {
    case 400: return {"invalid_request", status, retryable};
    case 401: return {"authentication_failed", status, retryable};
    case 403: return {"access_denied", status, retryable};
    case 409: return {"registration_conflict", status, retryable};
    // The only case that passes on the retry delay; the others leave it empty.
    case 429: return {"rate_limited", status, retryable, retryAfter};
    case 503: return {"service_unavailable", status, retryable};
    default: return {"server_error", status, retryable};
  }
}

}  // namespace qf
