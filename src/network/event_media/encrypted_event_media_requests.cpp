/*
 * Turns the values of a registration or camera request into a checked record, then into the
 * transcript to be signed and the JSON body that carries the signature. The constructors do the
 * checking, so the later methods work from fields that have already passed. A signedBody call
 * rebuilds its transcript from the stored fields and signs it with the identity passed in, so body
 * and signature come from the same values. A commit keeps the upload attempt it completes and
 * takes its manifest from those fields, which ties both requests to the same ciphertext.
 */
#include "network/event_media/encrypted_event_media_requests.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_media_values.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/erasable_x25519_key_pair.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/camera_device_identity.h"

namespace qf {
namespace {

namespace values = encrypted_event_media;
namespace transcripts = encrypted_event_transcripts;

std::string b64(const QByteArray &bytes) { return canonicalBase64Url(bytes).toStdString(); }
std::string text(const QString &value) { return value.toStdString(); }

// The readiness and recipient-set requests carry the same four scope values and the origin.
transcripts::CameraRequest cameraRequest(QString spaceId, QString cameraId, qint64 cameraRevision, QString deviceKeyId,
                                         QString origin, const QString *assetIdBetween = nullptr) {
  // These calls are made for their checks alone: the decoded bytes are dropped and the record
  // keeps the texts. With a malformed cameraId and a cameraRevision of 0, the caller sees
  // "invalid_camera_id", because the revision is looked at after the ids.
  values::identifier(spaceId, "invalid_space_id");
  values::identifier(cameraId, "invalid_camera_id");
  // The recipient-set request passes its asset id here so that the check falls between the camera
  // id and the device key id. Checking it after this function returned would change the reported
  // code when several fields are wrong. Readiness leaves the pointer null.
  if (assetIdBetween) values::identifier(*assetIdBetween, "invalid_asset_id");
  values::identifier(deviceKeyId, "invalid_device_key_id");
  values::revision(cameraRevision, "invalid_camera_revision");
  validateControlPlaneAuthenticationOrigin(origin);
  return transcripts::CameraRequest{std::move(spaceId), std::move(cameraId), cameraRevision, std::move(deviceKeyId),
                                    std::move(origin)};
}

// The body leaves out spaceId, cameraId and the asset id of a recipient set, although the
// signature covers them. A receiver needs the same values from elsewhere to rebuild the
// transcript.
Json cameraRequestBody(const transcripts::CameraRequest &fields, const QByteArray &signature) {
  Json body = Json::object();
  body["cameraRevision"] = fields.cameraRevision;
  body["deviceKeyId"] = text(fields.deviceKeyId);
  body["origin"] = text(fields.origin);
  body["audience"] = values::kAudience;
  body["signature"] = b64(signature);
  return body;
}

}  // namespace

ControlPlaneDeviceMediaKeyRegistrationAttempt::ControlPlaneDeviceMediaKeyRegistrationAttempt(
    QString accountId, QString deviceKeyId, QString idempotencyKey, QString origin, QByteArray publicKey,
    QByteArray publicKeyFingerprintSha256)
    : accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      idempotencyKey_(std::move(idempotencyKey)),
      origin_(std::move(origin)) {
  // The byte fields are assigned here and not in the initialiser list because fixedBytes checks
  // their lengths, which must happen before the identifiers are checked but needs no other field.
  publicKey_ = values::fixedBytes(publicKey, 32, "invalid_media_public_key");
  publicKeyFingerprintSha256_ =
      values::fixedBytes(publicKeyFingerprintSha256, 32, "invalid_media_public_key_fingerprint");
  values::identifier(accountId_, "invalid_account_id");
  values::identifier(deviceKeyId_, "invalid_device_key_id");
  values::keyText(idempotencyKey_, "invalid_idempotency_key");
  validateControlPlaneAuthenticationOrigin(origin_);
  // A fingerprint of the right length can still belong to another key, and this is where that is
  // caught. The lengths were checked above, so both sides are 32 bytes when they are compared.
  if (!constantTimeBytesEqual(sha256(publicKey_), publicKeyFingerprintSha256_)) {
    throwEncryptedEventProtocol("media_key_fingerprint_mismatch");
  }
}

ControlPlaneDeviceMediaKeyRegistrationAttempt ControlPlaneDeviceMediaKeyRegistrationAttempt::fromIdentity(
    QString accountId, QString deviceKeyId, QString idempotencyKey, const ErasableX25519KeyPair &identity,
    QString origin) {
  // The public key outlives a destroyed pair; a destroyed identity still may not register.
  if (identity.isDestroyed()) throw X25519KeyPairDestroyed();
  // One copy of the key supplies both the key argument and its digest, so the fingerprint check in
  // the constructor compares two hashes of the same bytes.
  const QByteArray publicKey = identity.publicKey();
  return ControlPlaneDeviceMediaKeyRegistrationAttempt(std::move(accountId), std::move(deviceKeyId),
                                                       std::move(idempotencyKey), std::move(origin), publicKey,
                                                       sha256(publicKey));
}

// The idempotency key is not among these fields. Two attempts that differ only in that key
// therefore have the same transcript, though their bodies differ.
QByteArray ControlPlaneDeviceMediaKeyRegistrationAttempt::transcriptBytes() const {
  return transcripts::deviceMediaKeyBinding(
      {accountId_, deviceKeyId_, publicKey_, publicKeyFingerprintSha256_, origin_});
}

QByteArray ControlPlaneDeviceMediaKeyRegistrationAttempt::bindingSignature(
    const AccountDeviceIdentity &identity) const {
  return identity.sign(transcriptBytes());
}

// The account id and device key id are signed but not sent in this body, while the idempotency key
// is sent but not signed.
Json ControlPlaneDeviceMediaKeyRegistrationAttempt::signedBody(const AccountDeviceIdentity &identity) const {
  Json body = Json::object();
  body["idempotencyKey"] = text(idempotencyKey_);
  // This must stay equal to the 0 that deviceMediaKeyBinding writes into the transcript; otherwise
  // the body would state a revision that the signature does not cover.
  body["expectedMediaKeyRevision"] = 0;
  body["algorithm"] = values::kSuite;
  body["publicKey"] = b64(publicKey_);
  body["publicKeyFingerprintSha256"] = b64(publicKeyFingerprintSha256_);
  body["origin"] = text(origin_);
  body["audience"] = values::kAudience;
  body["signature"] = b64(bindingSignature(identity));
  return body;
}

// The hashed body includes the signature, so equal fields give an equal digest only while the
// identity signs deterministically. A different identity or idempotency key gives a different
// digest.
QByteArray ControlPlaneDeviceMediaKeyRegistrationAttempt::requestDigestSha256(
    const AccountDeviceIdentity &identity) const {
  return sha256(writeCanonicalJsonBytes(signedBody(identity)));
}

ControlPlaneRecipientReadinessAttempt::ControlPlaneRecipientReadinessAttempt(QString spaceId, QString cameraId,
                                                                             qint64 cameraRevision, QString deviceKeyId,
                                                                             QString origin)
    : fields_(cameraRequest(std::move(spaceId), std::move(cameraId), cameraRevision, std::move(deviceKeyId),
                            std::move(origin))) {}

QByteArray ControlPlaneRecipientReadinessAttempt::transcriptBytes() const {
  return transcripts::recipientReadiness(fields_);
}

Json ControlPlaneRecipientReadinessAttempt::signedBody(const CameraDeviceIdentity &identity) const {
  return cameraRequestBody(fields_, identity.sign(transcriptBytes()));
}

// fields_ is declared before assetId_ in the class, so cameraRequest reads the parameter through
// its pointer before the second initialiser moves it away. Swapping the two member declarations
// would make the check see a moved-from string.
ControlPlaneRecipientSetAttempt::ControlPlaneRecipientSetAttempt(QString spaceId, QString cameraId, QString assetId,
                                                                 qint64 cameraRevision, QString deviceKeyId,
                                                                 QString origin)
    : fields_(cameraRequest(std::move(spaceId), std::move(cameraId), cameraRevision, std::move(deviceKeyId),
                            std::move(origin), &assetId)),
      assetId_(std::move(assetId)) {}

QByteArray ControlPlaneRecipientSetAttempt::transcriptBytes() const {
  return transcripts::recipientSetRequest(fields_, assetId_);
}

// The body has the same members as a readiness body. What separates the two requests is the
// transcript, with its own label and the asset id, so a signature made for one does not verify for
// the other.
Json ControlPlaneRecipientSetAttempt::signedBody(const CameraDeviceIdentity &identity) const {
  return cameraRequestBody(fields_, identity.sign(transcriptBytes()));
}

ControlPlaneEncryptedEventUploadAttempt::ControlPlaneEncryptedEventUploadAttempt(
    QString spaceId, QString cameraId, QString alertId, qint64 cameraRevision, QString deviceKeyId,
    QString idempotencyKey, QString assetNonce, qint64 ciphertextByteLength, QString origin,
    QByteArray eventKeyDigestSha256, QByteArray ciphertextSha256) {
  // The digests go straight into fields_ because their length checks come first. The remaining
  // parameters are checked in place and moved only after the last check, since a moved-from string
  // could no longer be checked.
  fields_.eventKeyDigestSha256 = values::fixedBytes(eventKeyDigestSha256, 32, "invalid_event_key_digest");
  fields_.ciphertextSha256 = values::fixedBytes(ciphertextSha256, 32, "invalid_ciphertext_digest");
  values::identifier(spaceId, "invalid_space_id");
  values::identifier(cameraId, "invalid_camera_id");
  values::identifier(alertId, "invalid_alert_id");
  values::identifier(deviceKeyId, "invalid_device_key_id");
  values::keyText(idempotencyKey, "invalid_idempotency_key");
  values::nonceText(assetNonce, "invalid_asset_nonce");
  values::revision(cameraRevision, "invalid_camera_revision");
  validateControlPlaneAuthenticationOrigin(origin);
  // Both ends of the range are allowed: 1,056 passes and 1,055 is refused. The failure carries a
  // code for the upload as a whole and not one for the length.
  if (!values::isCiphertextLength(ciphertextByteLength)) throwEncryptedEventProtocol("invalid_encrypted_event_upload");
  fields_.spaceId = std::move(spaceId);
  fields_.cameraId = std::move(cameraId);
  fields_.alertId = std::move(alertId);
  fields_.cameraRevision = cameraRevision;
  fields_.deviceKeyId = std::move(deviceKeyId);
  fields_.idempotencyKey = std::move(idempotencyKey);
  fields_.assetNonce = std::move(assetNonce);
  fields_.ciphertextByteLength = ciphertextByteLength;
  fields_.origin = std::move(origin);
}

QByteArray ControlPlaneEncryptedEventUploadAttempt::transcriptBytes() const { return transcripts::upload(fields_); }

// The ids, key and nonce are sent here as their base64url texts, while the transcript holds the
// bytes decoded from them. The space and camera ids are signed but not part of this body.
Json ControlPlaneEncryptedEventUploadAttempt::signedBody(const CameraDeviceIdentity &identity) const {
  Json body = Json::object();
  body["idempotencyKey"] = text(fields_.idempotencyKey);
  body["alertId"] = text(fields_.alertId);
  body["cameraRevision"] = fields_.cameraRevision;
  body["deviceKeyId"] = text(fields_.deviceKeyId);
  body["eventKeyDigestSha256"] = b64(fields_.eventKeyDigestSha256);
  body["mediaType"] = values::kMediaType;
  body["contentFormat"] = values::kContentFormat;
  body["assetNonce"] = text(fields_.assetNonce);
  body["ciphertextByteLength"] = fields_.ciphertextByteLength;
  body["ciphertextSha256"] = b64(fields_.ciphertextSha256);
  body["origin"] = text(fields_.origin);
  body["audience"] = values::kAudience;
  body["signature"] = b64(identity.sign(transcriptBytes()));
  return body;
}

// The ciphertext length is the one value printed; ids, digests, the nonce and the idempotency key
// stay out of the text.
QString ControlPlaneEncryptedEventUploadAttempt::toString() const {
  return QStringLiteral(
             "ControlPlaneEncryptedEventUploadAttempt(scope: [REDACTED], ciphertextByteLength: %1, fields: "
             "[REDACTED])")
      .arg(fields_.ciphertextByteLength);
}

ControlPlaneEncryptedEventEnvelope::ControlPlaneEncryptedEventEnvelope(QString recipientMediaKeyId,
                                                                       qint64 mediaKeyRevision, QString algorithm,
                                                                       QByteArray encapsulatedKey,
                                                                       QByteArray encryptedEventKey) {
  // The two byte lengths are checked before the recipient id, so an envelope with a 47-byte
  // encryptedEventKey and a malformed id reports "invalid_encrypted_event_key".
  fields_.encapsulatedKey = values::fixedBytes(encapsulatedKey, 32, "invalid_encapsulated_key");
  fields_.encryptedEventKey = values::fixedBytes(encryptedEventKey, 48, "invalid_encrypted_event_key");
  values::identifier(recipientMediaKeyId, "invalid_recipient_media_key_id");
  // A revision of 0 and an unknown algorithm share one code, which is why values::revision is not
  // used here. The algorithm must match kSuite exactly, including case.
  if (mediaKeyRevision < 1 || algorithm != QLatin1String(values::kSuite)) {
    throwEncryptedEventProtocol("invalid_encrypted_event_envelope");
  }
  fields_.recipientMediaKeyId = std::move(recipientMediaKeyId);
  fields_.mediaKeyRevision = mediaKeyRevision;
  fields_.algorithm = std::move(algorithm);
}

Json ControlPlaneEncryptedEventEnvelope::toJson() const {
  Json json = Json::object();
  json["recipientMediaKeyId"] = text(fields_.recipientMediaKeyId);
  json["mediaKeyRevision"] = fields_.mediaKeyRevision;
  json["algorithm"] = text(fields_.algorithm);
  json["encapsulatedKey"] = b64(fields_.encapsulatedKey);
  json["encryptedEventKey"] = b64(fields_.encryptedEventKey);
  return json;
}

ControlPlaneEncryptedEventCommitAttempt::ControlPlaneEncryptedEventCommitAttempt(
    ControlPlaneEncryptedEventUploadAttempt uploadAttempt, QString assetId, QByteArray recipientSetDigestSha256,
    std::vector<ControlPlaneEncryptedEventEnvelope> envelopes)
    : uploadAttempt_(std::move(uploadAttempt)), assetId_(std::move(assetId)), envelopes_(std::move(envelopes)) {
  recipientSetDigestSha256_ = values::fixedBytes(recipientSetDigestSha256, 32, "invalid_recipient_set_digest");
  values::identifier(assetId_, "invalid_asset_id");
  // An empty set is refused as well as one above the limit: 1 and 32 envelopes pass, 0 and 33 do
  // not. This also keeps the envelope count in the transcript small.
  if (envelopes_.empty() || envelopes_.size() > static_cast<std::size_t>(values::kMaxRecipients)) {
    throwEncryptedEventProtocol("invalid_envelope_set");
  }
  // Comparing neighbours is enough, because the order is transitive. It is also strict, so two
  // envelopes for the same recipientMediaKeyId fail here and no separate duplicate check is
  // needed. A single envelope skips the loop.
  for (std::size_t i = 1; i < envelopes_.size(); ++i) {
    if (!values::idTextBefore(envelopes_[i - 1].fields().recipientMediaKeyId,
                              envelopes_[i].fields().recipientMediaKeyId)) {
      throwEncryptedEventProtocol("invalid_envelope_order");
    }
  }
}

// The braces fill the structures by position. Most neighbours are strings or byte arrays of the
// same type, so swapping two of them, such as the two digests, would still compile but change what
// is signed.
QByteArray ControlPlaneEncryptedEventCommitAttempt::manifestTranscriptBytes() const {
  const transcripts::Upload &u = uploadAttempt_.fields();
  return transcripts::manifest({{u.spaceId, u.cameraId, u.alertId, assetId_, u.cameraRevision},
                                QString::fromLatin1(values::kMediaType),
                                QString::fromLatin1(values::kContentFormat),
                                u.assetNonce,
                                u.ciphertextByteLength,
                                u.ciphertextSha256,
                                u.eventKeyDigestSha256,
                                recipientSetDigestSha256_});
}

// Starting from the hash of the manifest binds the envelopes to one asset, ciphertext and
// recipient set. Any change to a manifest field changes these bytes too.
QByteArray ControlPlaneEncryptedEventCommitAttempt::envelopeSetTranscriptBytes() const {
  std::vector<transcripts::Envelope> fields;
  for (const auto &envelope : envelopes_) fields.push_back(envelope.fields());
  return transcripts::envelopeSet(sha256(manifestTranscriptBytes()), fields);
}

// The envelopes are sent in the stored order, which is also the order that is signed. The manifest
// transcript is built once for its own signature and again inside the envelope set; the record has
// no setters, so both builds give the same bytes.
Json ControlPlaneEncryptedEventCommitAttempt::signedBody(const CameraDeviceIdentity &identity) const {
  Json list = Json::array();
  for (const auto &envelope : envelopes_) list.push_back(envelope.toJson());
  Json body = Json::object();
  body["recipientSetDigestSha256"] = b64(recipientSetDigestSha256_);
  body["envelopes"] = std::move(list);
  body["manifestSignature"] = b64(identity.sign(manifestTranscriptBytes()));
  body["envelopeSetSignature"] = b64(identity.sign(envelopeSetTranscriptBytes()));
  return body;
}

}  // namespace qf
