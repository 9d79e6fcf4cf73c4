/*
 * Turns the server's JSON answers into the client's typed values and refuses anything that departs
 * from the expected shape. A reader checks the exact key set first, then takes each field through
 * a small helper that bounds its type, size or range, and finally moves the result into its value
 * type. Failures surface as protocol exceptions whose code names the kind of fault or the field.
 * The readers share no state; recipientList, recipients and recipientSet work on one answer in
 * that order.
 */
#include "network/event_media/encrypted_event_media_answer_readers.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_media_values.h"

#include <string>

namespace qf::encrypted_event_answers {
namespace {

namespace values = encrypted_event_media;
using Protocol = ControlPlaneEncryptedEventProtocolException;

// The limits count UTF-8 bytes, not characters.
constexpr qsizetype kIdBytes = 64;
constexpr qsizetype kTokenBytes = 128;
constexpr qsizetype kOriginBytes = 512;
// Bounds the base64url text before it is decoded; the decoded length is checked separately.
constexpr qsizetype kMaxEncodedBytes = 1024;

// Unknown keys are refused as well as missing ones, so a field the server adds must be listed here
// before its answer is accepted.
void exact(const Json &object, std::initializer_list<std::string_view> keys) {
  requireExactKeys(object, keys, Protocol("unexpected_response_shape"));
}

// Measures the UTF-8 form: under a limit of 64, a text of 33 "é" is refused, because it takes 66
// bytes. An empty text is refused too.
QString string(const Json &object, const char *key, qsizetype maxBytes) {
  const QString value = requireField<QString>(object, key, Protocol("invalid_response_value"));
  if (value.isEmpty() || value.toUtf8().size() > maxBytes) throwEncryptedEventProtocol("invalid_response_value");
  return value;
}

QString id(const Json &object, const char *key) { return string(object, key, kIdBytes); }

// Zero passes and negative numbers do not; this holds for revisions, counts, lengths and times
// alike.
qint64 integer(const Json &object, const char *key) {
  const qint64 value = requireField<qint64>(object, key, Protocol("invalid_response_integer"));
  if (value < 0) throwEncryptedEventProtocol("invalid_response_integer");
  return value;
}

bool flag(const Json &object, const char *key) {
  return requireField<bool>(object, key, Protocol("invalid_response_boolean"));
}

// Decodes to a fixed length. The error code carries the key, so a bad publicKey gives
// "invalid_publicKey", whereas an empty or overlong text already fails in string() as
// "invalid_response_value".
QByteArray bytes(const Json &object, const char *key, qsizetype length) {
  const QString text = string(object, key, kMaxEncodedBytes);
  const std::string code = std::string("invalid_") + key;
  try {
    return decodeBase64UrlBytes(text, code, length);
  } catch (const EncodingException &) {
    // Translates the decoder's exception, so callers meet one exception type for a bad answer.
    throw Protocol(code);
  }
}

// The range is checked before the conversion to a UTC date. A negative time fails earlier, in
// integer(), with that helper's code.
QDateTime date(const Json &object, const char *key) {
  const qint64 epochMs = integer(object, key);
  if (!isRepresentableEpochMs(epochMs)) throw Protocol(std::string("invalid_") + key);
  return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC);
}

// A bearer credential's text as secret bytes.
SecretBytes credential(const Json &object, const char *key) {
  // Taken as std::string, not through string(), so that this copy can be erased on both the
  // refusing and the accepting path.
  std::string text = requireField<std::string>(object, key, Protocol("invalid_response_value"));
  if (text.empty() || text.size() > static_cast<std::size_t>(kTokenBytes)) {
    eraseBytes(text);
    throwEncryptedEventProtocol("invalid_response_value");
  }
  SecretBytes secret(text.begin(), text.end());
  eraseBytes(text);
  return secret;
}

// The fields are read as constructor arguments, whose order of evaluation C++ leaves open, so with
// several bad fields it is not fixed which one is reported.
ControlPlaneEncryptedEventEnvelope envelope(const Json &body) {
  const Json &object = requireField<JsonObject>(body, "envelope", Protocol("invalid_encrypted_event_envelope"));
  exact(object, {"recipientMediaKeyId", "mediaKeyRevision", "algorithm", "encapsulatedKey", "encryptedEventKey"});
  return ControlPlaneEncryptedEventEnvelope(
      id(object, "recipientMediaKeyId"), integer(object, "mediaKeyRevision"), string(object, "algorithm", kTokenBytes),
      bytes(object, "encapsulatedKey", 32), bytes(object, "encryptedEventKey", 48));
}

encrypted_event_transcripts::Recipient recipientFields(const Json &object) {
  // Elements of the list have not been examined yet, so a number or text in place of an object
  // gets its own code before the keys are compared.
  if (!object.is_object()) throwEncryptedEventProtocol("invalid_encrypted_event_recipient");
  exact(object, {"recipientAccountId", "recipientMediaKeyId", "recipientDeviceKeyId", "mediaKeyRevision", "algorithm",
                 "publicKey", "publicKeyFingerprintSha256", "recipientDevicePublicKeySpki",
                 "recipientDeviceFingerprintSha256", "bindingOrigin", "bindingAudience", "mediaKeyBindingSignature"});
  // Read one statement at a time, so the first bad field in this order decides the error. Lengths
  // are checked here; whether a fingerprint belongs to its key is not decided in this function.
  encrypted_event_transcripts::Recipient r;
  r.recipientAccountId = id(object, "recipientAccountId");
  r.recipientMediaKeyId = id(object, "recipientMediaKeyId");
  r.recipientDeviceKeyId = id(object, "recipientDeviceKeyId");
  r.mediaKeyRevision = integer(object, "mediaKeyRevision");
  r.algorithm = string(object, "algorithm", kTokenBytes);
  r.publicKey = bytes(object, "publicKey", 32);
  r.publicKeyFingerprintSha256 = bytes(object, "publicKeyFingerprintSha256", 32);
  r.recipientDevicePublicKeySpki = bytes(object, "recipientDevicePublicKeySpki", 91);
  r.recipientDeviceFingerprintSha256 = bytes(object, "recipientDeviceFingerprintSha256", 32);
  r.bindingOrigin = string(object, "bindingOrigin", kOriginBytes);
  r.bindingAudience = string(object, "bindingAudience", kTokenBytes);
  r.mediaKeyBindingSignature = bytes(object, "mediaKeyBindingSignature", 64);
  return r;
}

}  // namespace

ControlPlaneDeviceMediaKeyRegistration registration(const Json &body) {
  exact(body, {"accountId", "deviceKeyId", "recipientMediaKeyId", "mediaKeyRevision", "algorithm", "publicKey",
               "publicKeyFingerprintSha256", "devicePublicKeySpki", "deviceFingerprintSha256", "bindingSignature",
               "bindingOrigin", "bindingAudience", "active", "createdAtEpochMs", "retiredAtEpochMs", "replayed"});
  // One exception serves both fields, so a wrong type and a wrong value give the same code.
  const Protocol inactive("invalid_media_key_registration");
  // Only a live key is accepted: active must be true and retiredAtEpochMs null. The optional is
  // tested for presence, so even a retirement time of 0 refuses the answer.
  if (!requireField<bool>(body, "active", inactive) || nullableField<qint64>(body, "retiredAtEpochMs", inactive)) {
    throw inactive;
  }
  ControlPlaneDeviceMediaKeyRegistrationFields f;
  f.accountId = id(body, "accountId");
  f.deviceKeyId = id(body, "deviceKeyId");
  f.recipientMediaKeyId = id(body, "recipientMediaKeyId");
  f.mediaKeyRevision = integer(body, "mediaKeyRevision");
  f.algorithm = string(body, "algorithm", kTokenBytes);
  f.publicKey = bytes(body, "publicKey", 32);
  f.publicKeyFingerprintSha256 = bytes(body, "publicKeyFingerprintSha256", 32);
  f.devicePublicKeySpki = bytes(body, "devicePublicKeySpki", 91);
  f.deviceFingerprintSha256 = bytes(body, "deviceFingerprintSha256", 32);
  f.bindingSignature = bytes(body, "bindingSignature", 64);
  f.bindingOrigin = string(body, "bindingOrigin", kOriginBytes);
  f.bindingAudience = string(body, "bindingAudience", kTokenBytes);
  f.createdAtUtc = date(body, "createdAtEpochMs");
  // Read for its type alone; the value is dropped, but a non-boolean still refuses the answer.
  flag(body, "replayed");
  return ControlPlaneDeviceMediaKeyRegistration(std::move(f));
}

ControlPlaneRecipientReadiness readiness(const Json &body) {
  exact(body, {"registeredRecipientCount", "recipientSetAvailable"});
  // Both values are read into locals first, so a bad count is reported ahead of a bad flag.
  const qint64 count = integer(body, "registeredRecipientCount");
  const bool available = flag(body, "recipientSetAvailable");
  return ControlPlaneRecipientReadiness(count, available);
}

ControlPlaneEncryptedEventUploadCredential uploadCredential(const Json &body) {
  exact(body, {"assetId", "uploadCredential", "tokenType", "expiresAtEpochMs", "replayed"});
  // The comparison is case-sensitive: "bearer" is refused. It comes first, so the credential is
  // not extracted from an answer of another token type.
  if (string(body, "tokenType", kTokenBytes) != QLatin1String("Bearer")) {
    throwEncryptedEventProtocol("invalid_upload_token_type");
  }
  QString assetId = id(body, "assetId");
  SecretBytes token = credential(body, "uploadCredential");
  const QDateTime expiresAt = date(body, "expiresAtEpochMs");
  const bool replayed = flag(body, "replayed");
  return ControlPlaneEncryptedEventUploadCredential(std::move(assetId), std::move(token), expiresAt, replayed);
}

// Checks the shape of the whole answer, then that the list holds between 1 and kMaxRecipients
// entries. The result refers into body, which must therefore outlive it.
const Json &recipientList(const Json &body) {
  exact(body, {"spaceId", "cameraId", "cameraRevision", "alertId", "assetId", "eventKeyDigestSha256",
               "ciphertextSha256", "recipientSetDigestSha256", "recipients"});
  const Json &list = requireField<JsonArray>(body, "recipients", Protocol("invalid_recipient_set"));
  if (list.empty() || list.size() > static_cast<std::size_t>(values::kMaxRecipients)) {
    throwEncryptedEventProtocol("invalid_recipient_set");
  }
  return list;
}

// One bad element fails the whole list, and the entries keep the server's order. The array test is
// repeated because this function takes any Json, not just the result of recipientList.
std::vector<ControlPlaneEncryptedEventRecipient> recipients(const Json &list) {
  std::vector<ControlPlaneEncryptedEventRecipient> out;
  if (!list.is_array()) throwEncryptedEventProtocol("invalid_recipient_set");
  for (const Json &element : list) out.emplace_back(recipientFields(element));
  return out;
}

// Does not check the key set itself: recipientList must have accepted the same body before. The
// recipients come in ready-made and are moved into the result beside the scope and the three
// digests.
ControlPlaneEncryptedEventRecipientSet recipientSet(const Json &body,
                                                    std::vector<ControlPlaneEncryptedEventRecipient> recipients) {
  encrypted_event_transcripts::AssetScope scope;
  scope.spaceId = id(body, "spaceId");
  scope.cameraId = id(body, "cameraId");
  scope.cameraRevision = integer(body, "cameraRevision");
  scope.alertId = id(body, "alertId");
  scope.assetId = id(body, "assetId");
  return ControlPlaneEncryptedEventRecipientSet(std::move(scope), bytes(body, "eventKeyDigestSha256", 32),
                                                bytes(body, "ciphertextSha256", 32),
                                                bytes(body, "recipientSetDigestSha256", 32), std::move(recipients));
}

ControlPlaneEncryptedEventCommitResult commitResult(const Json &body) {
  exact(body, {"assetId", "status", "availableAtEpochMs", "replayed"});
  // Any other status, even a well-formed one, is refused, so a commit result exists only for an
  // asset reported as available.
  if (string(body, "status", kTokenBytes) != QLatin1String("available")) {
    throwEncryptedEventProtocol("invalid_commit_response");
  }
  QString assetId = id(body, "assetId");
  const QDateTime availableAt = date(body, "availableAtEpochMs");
  // Must be a boolean, though the result does not keep it.
  flag(body, "replayed");
  return ControlPlaneEncryptedEventCommitResult(std::move(assetId), availableAt);
}

ControlPlaneEncryptedEventPlaybackGrant playbackGrant(const Json &body) {
  exact(body, {"assetId", "alertId", "cameraId", "cameraRevision", "mediaType", "contentFormat", "assetNonce",
               "ciphertextByteLength", "ciphertextSha256", "eventKeyDigestSha256", "recipientSetDigestSha256",
               "manifestSignature", "envelope", "cameraPublicKeySpki", "cameraPublicKeyFingerprintSha256",
               "playbackCredential", "tokenType", "expiresAtEpochMs", "replayed"});
  if (string(body, "tokenType", kTokenBytes) != QLatin1String("Bearer")) {
    throwEncryptedEventProtocol("invalid_playback_grant");
  }
  // Read before the other fields, so a faulty envelope is reported ahead of them. It is kept apart
  // from f because the grant takes it as a second argument.
  ControlPlaneEncryptedEventEnvelope sealed = envelope(body);
  ControlPlaneEncryptedEventPlaybackGrantFields f;
  f.assetId = id(body, "assetId");
  f.alertId = id(body, "alertId");
  f.cameraId = id(body, "cameraId");
  f.cameraRevision = integer(body, "cameraRevision");
  f.mediaType = string(body, "mediaType", kTokenBytes);
  f.contentFormat = string(body, "contentFormat", kTokenBytes);
  // Kept as text of at most 64 bytes and not decoded, unlike the digests below.
  f.assetNonce = id(body, "assetNonce");
  // Only known to be non-negative at this point. The range source later uses it as the upper bound
  // for ranges and as the total in content-range.
  f.ciphertextByteLength = integer(body, "ciphertextByteLength");
  f.ciphertextSha256 = bytes(body, "ciphertextSha256", 32);
  f.eventKeyDigestSha256 = bytes(body, "eventKeyDigestSha256", 32);
  f.recipientSetDigestSha256 = bytes(body, "recipientSetDigestSha256", 32);
  f.manifestSignature = bytes(body, "manifestSignature", 64);
  f.cameraPublicKeySpki = bytes(body, "cameraPublicKeySpki", 91);
  f.cameraPublicKeyFingerprintSha256 = bytes(body, "cameraPublicKeyFingerprintSha256", 32);
  // Goes straight into secret bytes; the range source builds its authorization header from them.
  f.playbackCredential = credential(body, "playbackCredential");
  // Only the form of the time is checked here. Whether it has passed is judged against the clock
  // when a range source is constructed and again for each request.
  f.expiresAtUtc = date(body, "expiresAtEpochMs");
  flag(body, "replayed");
  return ControlPlaneEncryptedEventPlaybackGrant(std::move(f), std::move(sealed));
}

ControlPlanePlaybackPolicyResult playbackPolicy(const Json &body) {
  exact(body,
        {"spaceId", "accountId", "cameraId", "grantId", "grantRevision", "mediaAuthorityRevision", "playbackAllowed"});
  ControlPlanePlaybackPolicyFields f;
  f.spaceId = id(body, "spaceId");
  f.accountId = id(body, "accountId");
  f.cameraId = id(body, "cameraId");
  f.grantId = id(body, "grantId");
  f.grantRevision = integer(body, "grantRevision");
  f.mediaAuthorityRevision = integer(body, "mediaAuthorityRevision");
  // False is a valid answer and is kept, in contrast to active in registration(), where false
  // refuses the whole answer.
  f.playbackAllowed = flag(body, "playbackAllowed");
  return ControlPlanePlaybackPolicyResult(std::move(f));
}

}  // namespace qf::encrypted_event_answers
