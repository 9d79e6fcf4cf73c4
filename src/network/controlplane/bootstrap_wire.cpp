/*
 * Builds, checks and sends the two bootstrap requests, for an owner and for review access, and
 * reads both answers with one function. Each starts from an intent with one canonical JSON text,
 * which can be digested and later read back into the same intent. An owner request needs an
 * idempotency key before it can be sent. A review request is made by createSigned, which checks
 * the credentials and the identity and signs a transcript; bootstrapReviewAccess then checks its
 * scope before sending.
 */
#include "network/controlplane/bootstrap_wire.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "core/safe_display_text.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/control_plane_transcript_builder.h"

#include <QRegularExpression>

namespace qf {
namespace {

QByteArray digestOf(const std::string &text) {
  return sha256(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

void requireSafeText(const QString &text, const char *code) {
  if (!isSafeDisplayText(text, 256, 128)) throw ControlPlaneProtocolException(code);
}

// The device key of a stored payload; any failure is `code`.
ControlPlanePublicKeyInput storedDeviceKey(const Json &object, const char *code) {
  const ControlPlaneProtocolException invalid(code);
  const Json &key = requireField<JsonObject>(object, "deviceKey", invalid);
  requireExactKeys(key, {"publicKeySpki", "fingerprintSha256", "label"}, invalid);
  const QString spki = requireField<QString>(key, "publicKeySpki", invalid);
  const QString fingerprint = requireField<QString>(key, "fingerprintSha256", invalid);
  const QString label = requireField<QString>(key, "label", invalid);
  try {
    return ControlPlanePublicKeyInput(decodeCanonicalBase64Url(fingerprint, code, 32), label,
                                      decodeCanonicalBase64Url(spki, code, 91));
  } catch (const ControlPlaneProtocolException &) {
    throw ControlPlaneProtocolException(code);
  }
}

}  // namespace

ControlPlanePublicKeyInput controlPlanePublicKeyInputFromIdentity(const AccountDeviceIdentity &identity,
                                                                  const QString &label) {
  return ControlPlanePublicKeyInput(identity.fingerprintSha256(), label, identity.publicKeySpki());
}

ControlPlaneOwnerBootstrapRequest::ControlPlaneOwnerBootstrapRequest(QString displayName, QString spaceName,
                                                                     QString timeZone,
                                                                     ControlPlanePublicKeyInput deviceKey,
                                                                     std::optional<QString> idempotencyKey)
    : displayName_(std::move(displayName)),
      spaceName_(std::move(spaceName)),
      timeZone_(std::move(timeZone)),
      deviceKey_(std::move(deviceKey)),
      idempotencyKey_(std::move(idempotencyKey)) {
  // The checks read the members because the parameters have been moved from by now.
  requireSafeText(displayName_, "invalid_display_name");
  requireSafeText(spaceName_, "invalid_space_name");
  requireSafeText(timeZone_, "invalid_time_zone");
  // Decoded only as a check that the key stands for 32 bytes; the text is what is kept. No key at
  // all is allowed, since an intent can be built and digested before one exists.
  if (idempotencyKey_) decodeCanonicalBase64Url(*idempotencyKey_, "invalid_idempotency_key", 32);
}

ControlPlaneOwnerBootstrapRequest ControlPlaneOwnerBootstrapRequest::fromCanonicalIntentPayload(
    const std::string &payload) {
  const ControlPlaneProtocolException invalid("invalid_intent_payload");
  const auto decoded = parseStrictJson(payload);
  // Catches differences in spelling such as added spaces; the order of members needs the second
  // comparison below. The request that comes back has no idempotency key, because the intent
  // payload does not contain one.
  if (!decoded || writeCanonicalJson(*decoded) != payload) throw invalid;
  requireExactKeys(*decoded, {"displayName", "spaceName", "timeZone", "deviceKey"}, invalid);
  const QString displayName = requireField<QString>(*decoded, "displayName", invalid);
  const QString spaceName = requireField<QString>(*decoded, "spaceName", invalid);
  const QString timeZone = requireField<QString>(*decoded, "timeZone", invalid);
  ControlPlanePublicKeyInput deviceKey = storedDeviceKey(*decoded, "invalid_intent_payload");
  ControlPlaneOwnerBootstrapRequest request(displayName, spaceName, timeZone, std::move(deviceKey));
  // Members in another order re-encode to themselves but are not the canonical intent.
  if (request.canonicalIntentPayload() != payload) throw ControlPlaneProtocolException("invalid_intent_payload");
  return request;
}

// The order of the members is part of the format: it goes into the digest, and a stored payload in
// another order is refused on reading. Changing it here would make earlier payloads unreadable.
Json ControlPlaneOwnerBootstrapRequest::intentJson() const {
  return Json{{"displayName", displayName_.toStdString()},
              {"spaceName", spaceName_.toStdString()},
              {"timeZone", timeZone_.toStdString()},
              {"deviceKey", deviceKey_.toJson()}};
}

std::string ControlPlaneOwnerBootstrapRequest::canonicalIntentPayload() const {
  return writeCanonicalJson(intentJson());
}

// The idempotency key is not part of the text, so adding one with withIdempotencyKey leaves this
// digest as it was.
QByteArray ControlPlaneOwnerBootstrapRequest::intentDigestSha256() const { return digestOf(canonicalIntentPayload()); }

// Covers only the device's public key and fingerprint. Two requests from one device with the
// display names "A" and "B" differ in their intent digest and share this one. The domain text
// keeps it apart from digests of other JSON texts.
QByteArray ControlPlaneOwnerBootstrapRequest::replayScopeDigestSha256() const {
  return digestOf(writeCanonicalJson(
      Json{{"domain", "quillfence-owner-bootstrap-replay-scope-v1"},
           {"publicKeySpki", canonicalBase64Url(deviceKey_.publicKeySpki()).toStdString()},
           {"fingerprintSha256", canonicalBase64Url(deviceKey_.fingerprintSha256()).toStdString()}}));
}

ControlPlaneOwnerBootstrapRequest ControlPlaneOwnerBootstrapRequest::withIdempotencyKey(const QString &key) const {
  return ControlPlaneOwnerBootstrapRequest(displayName_, spaceName_, timeZone_, deviceKey_, key);
}

Json ControlPlaneOwnerBootstrapRequest::toJson() const {
  // Sending needs a key. The fields of the intent are then copied in after it, so the body and the
  // digested intent come from the same intentJson.
  if (!idempotencyKey_) throw ControlPlaneProtocolException("missing_idempotency_key");
  Json body{{"idempotencyKey", idempotencyKey_->toStdString()}};
  const Json intent = intentJson();
  for (const auto &item : intent.items()) body[item.key()] = item.value();
  return body;
}

// A constant text that reads no field, so no value can reach a log through it.
std::string ControlPlaneOwnerBootstrapRequest::printed() const {
  return "ControlPlaneOwnerBootstrapRequest(idempotencyKey: [REDACTED], displayName: [REDACTED], spaceName: "
         "[REDACTED], timeZone: [REDACTED], deviceKey: [REDACTED])";
}

ControlPlaneOwnerBootstrapResult::ControlPlaneOwnerBootstrapResult(QString accountId, QString deviceKeyId,
                                                                   QString spaceId)
    : accountId_(std::move(accountId)), deviceKeyId_(std::move(deviceKeyId)), spaceId_(std::move(spaceId)) {
  validateControlPlaneIdentifier(accountId_, "invalid_account_id");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  validateControlPlaneIdentifier(spaceId_, "invalid_space_id");
}

// The role is a literal because readOwnerResult refuses an answer with another role before it
// builds a result.
std::string ControlPlaneOwnerBootstrapResult::printed() const {
  return "ControlPlaneOwnerBootstrapResult(accountId: [REDACTED], deviceKeyId: [REDACTED], spaceId: [REDACTED], "
         "role: owner)";
}

ControlPlaneReviewAccessIntent::ControlPlaneReviewAccessIntent(QString origin, QString audience,
                                                               ControlPlanePublicKeyInput deviceKey)
    : origin_(std::move(origin)), audience_(std::move(audience)), deviceKey_(std::move(deviceKey)) {
  validateControlPlaneAuthenticationOrigin(origin_);
  if (!isSafeBoundedJsonAudience(audience_)) throw ControlPlaneProtocolException("invalid_audience");
}

ControlPlaneReviewAccessIntent ControlPlaneReviewAccessIntent::fromCanonicalPayload(const std::string &payload) {
  const ControlPlaneProtocolException invalid("invalid_review_access_intent");
  const auto decoded = parseStrictJson(payload);
  if (!decoded) throw invalid;
  requireExactKeys(*decoded, {"origin", "audience", "deviceKey"}, invalid);
  const QString origin = requireField<QString>(*decoded, "origin", invalid);
  const QString audience = requireField<QString>(*decoded, "audience", invalid);
  try {
    ControlPlaneReviewAccessIntent intent(origin, audience, storedDeviceKey(*decoded, "invalid_review_access_intent"));
    // One comparison catches both spelling and order of members here. This throw, like those
    // raised while the intent is built above it, is caught below and leaves with the single code
    // of this function.
    if (intent.canonicalPayload() != payload) throw ControlPlaneProtocolException("invalid_review_access_intent");
    return intent;
  } catch (const ControlPlaneProtocolException &) {
    throw ControlPlaneProtocolException("invalid_review_access_intent");
  }
}

// Username and password are not part of the payload, so an attempt stored from it holds neither.
std::string ControlPlaneReviewAccessIntent::canonicalPayload() const {
  return writeCanonicalJson(Json{
      {"origin", origin_.toStdString()}, {"audience", audience_.toStdString()}, {"deviceKey", deviceKey_.toJson()}});
}

QByteArray ControlPlaneReviewAccessIntent::digestSha256() const { return digestOf(canonicalPayload()); }

void validateControlPlaneReviewAccessCredentials(const QString &username, const SecretBytes &password) {
  // One leading letter or digit and 2 to 127 more characters give 3 to 128 in all: "ab" is
  // refused, "ab1" passes. \z, unlike $, does not let a final newline through.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9._@+\\-]{2,127}\\z"));
  if (!pattern.match(username).hasMatch()) throw ControlPlaneProtocolException("invalid_review_credentials");
  bool ascii = true;
  // Looks at each byte without leaving the loop early. The check has to come before
  // secretAsciiText, which takes the bytes as ASCII text; the password must then be Base64url of
  // 32 bytes, which is 43 characters without padding.
  for (const std::uint8_t byte : password) ascii = ascii && byte < 0x80;
  try {
    if (!ascii) throw ControlPlaneProtocolException("invalid_review_credentials");
    decodeCanonicalBase64UrlSecret(controlplane::secretAsciiText(password), "invalid_review_credentials", 32);
  } catch (const ControlPlaneProtocolException &) {
    throw ControlPlaneProtocolException("invalid_review_credentials");
  }
}

// Stores its arguments unchecked; createSigned makes the checks before it calls this.
ControlPlaneReviewAccessBootstrapRequest::ControlPlaneReviewAccessBootstrapRequest(
    QString username, SecretBytes password, QString idempotencyKey, ControlPlaneReviewAccessIntent intent,
    QByteArray signature)
    : username_(std::move(username)),
      password_(std::move(password)),
      idempotencyKey_(std::move(idempotencyKey)),
      intent_(std::move(intent)),
      signature_(std::move(signature)) {}

QByteArray ControlPlaneReviewAccessBootstrapRequest::transcriptBytes(const ControlPlaneReviewAccessIntent &intent,
                                                                     const QString &username,
                                                                     const QString &idempotencyKey) {
  // The order and form of the parts are what gets signed, so a verifier has to build the same
  // sequence. The idempotency key goes in as its 32 decoded bytes, not as text, and a key that
  // does not decode stops the signing.
  ControlPlaneTranscriptBuilder builder(QStringLiteral("quillfence-review-access-bootstrap-v1"));
  builder.addText(intent.origin());
  builder.addText(intent.audience());
  builder.addText(username);
  builder.addBytes(decodeCanonicalBase64Url(idempotencyKey, "invalid_idempotency_key", 32));
  builder.addBytes(intent.deviceKey().publicKeySpki());
  builder.addBytes(intent.deviceKey().fingerprintSha256());
  builder.addText(intent.deviceKey().label());
  return builder.takeBytes();
}

ControlPlaneReviewAccessBootstrapRequest ControlPlaneReviewAccessBootstrapRequest::createSigned(
    const QString &idempotencyKey, const AccountDeviceIdentity &identity, const ControlPlaneReviewAccessIntent &intent,
    const SecretBytes &password, const QString &username) {
  validateControlPlaneReviewAccessCredentials(username, password);
  // The intent may come from a stored payload while the identity is handed in separately. If their
  // keys differ, the signature could not be verified with the key named in the request, so this is
  // refused before signing.
  if (!constantTimeBytesEqual(identity.publicKeySpki(), intent.deviceKey().publicKeySpki()) ||
      !constantTimeBytesEqual(identity.fingerprintSha256(), intent.deviceKey().fingerprintSha256())) {
    throw ControlPlaneProtocolException("review_identity_mismatch");
  }
  QByteArray signature = identity.sign(transcriptBytes(intent, username, idempotencyKey));
  return ControlPlaneReviewAccessBootstrapRequest(username, password, idempotencyKey, intent, std::move(signature));
}

namespace {

ControlPlaneOwnerBootstrapResult readOwnerResult(const Json &response) {
  requireExactKeys(response, {"accountId", "deviceKeyId", "spaceId", "role"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const ControlPlaneProtocolException invalidRole("invalid_owner_role");
  // A role that is not text and a role other than "owner" give the same refusal, and both come
  // before the ids are read.
  if (requireField<QString>(response, "role", invalidRole) != QStringLiteral("owner")) throw invalidRole;
  const QString accountId = requireText(response, "accountId", 64, invalidWireField);
  const QString deviceKeyId = requireText(response, "deviceKeyId", 64, invalidWireField);
  const QString spaceId = requireText(response, "spaceId", 64, invalidWireField);
  return ControlPlaneOwnerBootstrapResult(accountId, deviceKeyId, spaceId);
}

}  // namespace

QCoro::Task<ControlPlaneOwnerBootstrapResult> bootstrapOwner(ControlPlaneApiClient &client,
                                                             ControlPlaneOwnerBootstrapRequest request) {
  // If the request has no idempotency key, toJson throws while the arguments are made and nothing
  // is sent, so the key has to be set beforehand.
  auto exchange = client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/owner/bootstrap"),
                                     std::nullopt, request.toJson());
  const Json response = co_await std::move(exchange);
  co_return readOwnerResult(response);
}

QCoro::Task<void> verifyReviewAccessCredentials(ControlPlaneApiClient &client, QString username, SecretBytes password) {
  validateControlPlaneReviewAccessCredentials(username, password);
  Json body{{"username", username.toStdString()},
            {"password", std::string(reinterpret_cast<const char *>(password.data()), password.size())}};
  auto exchange =
      client.requestJson(200, QByteArray("POST"), QStringLiteral("/v1/control-plane/review-access/verify-credentials"),
                         std::nullopt, std::move(body));
  const Json response = co_await std::move(exchange);
  requireExactKeys(response, {"accepted"}, ControlPlaneProtocolException("unexpected_response_shape"));
  const ControlPlaneProtocolException notAccepted("review_credentials_not_accepted");
  // A false value and one that is not a boolean end in the same error. As the task returns
  // nothing, finishing without an exception is the sign of acceptance.
  if (!requireField<bool>(response, "accepted", notAccepted)) throw notAccepted;
}

QCoro::Task<ControlPlaneOwnerBootstrapResult> bootstrapReviewAccess(ControlPlaneApiClient &client,
                                                                    ControlPlaneReviewAccessBootstrapRequest request) {
  // Origin and audience are signed but do not appear in the body below, so a mismatch is stopped
  // here instead of going out as a signature over another scope.
  if (request.intent().origin() != client.authenticationOrigin() ||
      request.intent().audience() != controlPlaneAudience()) {
    throw ControlPlaneProtocolException("review_access_scope_mismatch");
  }
  Json body{
      {"username", request.username().toStdString()},
      {"password", std::string(reinterpret_cast<const char *>(request.password().data()), request.password().size())},
      {"idempotencyKey", request.idempotencyKey().toStdString()},
      {"deviceKey", request.intent().deviceKey().toJson()},
      {"signature", canonicalBase64Url(request.signature()).toStdString()}};
  auto exchange =
      client.requestJson(201, QByteArray("POST"), QStringLiteral("/v1/control-plane/review-access/bootstrap"),
                         std::nullopt, std::move(body));
  const Json response = co_await std::move(exchange);
  // The answer has the same shape as that of the owner bootstrap, so the role must be "owner" here
  // as well.
  co_return readOwnerResult(response);
}

}  // namespace qf
