/*
 * Checks the server's encrypted-media answers while they become records, and rebuilds from the
 * checked fields the byte strings that digests, signatures and HPKE work on. Constructors move
 * their arguments into members, test the form of those members, and compare fingerprints, the
 * binding signature or the set digest last, since these are computed over the same fields. A
 * constructor rejects by throwing, while the verifying and matching methods report a mismatch as
 * false. Two signatures stay open after construction because they need outside input: the
 * registration's needs the attempt, and the grant's manifest signature needs the Space id. The
 * recipient set and the grant build their HPKE info and AAD through the same transcript functions,
 * so both sides must feed them equal values in the same positions.
 */
#include "network/event_media/encrypted_event_media_answers.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_identifiers.h"
#include "core/encoding/encoding_exception.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_media_values.h"
#include "network/wire/canonical_p256_public_key.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/sha256.h"
#include "security/identity/control_plane_signature.h"

#include <limits>

namespace qf {
namespace {

namespace values = encrypted_event_media;
namespace transcripts = encrypted_event_transcripts;

// Turns the validator's exception into a bool so that the registration and the recipient can each
// throw their own code for a bad origin. Other exception types pass through.
bool isAuthenticationOrigin(const QString &origin) {
  try {
    validateControlPlaneAuthenticationOrigin(origin);
    return true;
  } catch (const ControlPlaneProtocolException &) {
    return false;
  }
}

// The raw low-S check reads only the point of a key it was given in canonical form: anything else
// does not verify.
bool verifiesBySpki(const QByteArray &message, const QByteArray &spki, const QByteArray &signature) {
  try {
    detail::validateCanonicalP256Spki(spki);
  } catch (const ControlPlaneProtocolException &) {
    // A key in the wrong form gives the same false as a signature that does not match, so callers
    // cannot tell the two apart.
    return false;
  }
  return verifyControlPlaneRawLowSP256Signature(message, spki, signature);
}

// Hashes the whole stored key: the 32 raw bytes of a media key, or all 91 bytes of an SPKI rather
// than just its point. The error code is shared by every key, so it does not say which one failed.
void requireFingerprint(const QByteArray &key, const QByteArray &fingerprint) {
  if (!constantTimeBytesEqual(sha256(key), fingerprint)) throwEncryptedEventProtocol("public_key_fingerprint_mismatch");
}

// Runs the decoder purely as a check: no decoded result is kept, and the record goes on holding
// the text. The span views the secret's own buffer, so no copy is made here. The decoder's
// EncodingException is translated to keep the constructors throwing the protocol exception with
// the field's code.
void keyTextSecret(const SecretBytes &text, const char *code) {
  try {
    decodeAccessTokenSecret(std::span<const std::uint8_t>(text.data(), text.size()), code);
  } catch (const EncodingException &) {
    throwEncryptedEventProtocol(code);
  }
}

}  // namespace

// Of the binding signature only the length is tested here. Whether it verifies is decided in
// verifiesAttempt, which has the transcript to check it against.
ControlPlaneDeviceMediaKeyRegistration::ControlPlaneDeviceMediaKeyRegistration(
    ControlPlaneDeviceMediaKeyRegistrationFields fields)
    : fields_(std::move(fields)) {
  auto &f = fields_;
  f.publicKey = values::fixedBytes(f.publicKey, 32, "invalid_media_public_key");
  f.publicKeyFingerprintSha256 =
      values::fixedBytes(f.publicKeyFingerprintSha256, 32, "invalid_media_public_key_fingerprint");
  f.devicePublicKeySpki = values::fixedBytes(f.devicePublicKeySpki, 91, "invalid_device_public_key");
  f.deviceFingerprintSha256 = values::fixedBytes(f.deviceFingerprintSha256, 32, "invalid_device_fingerprint");
  f.bindingSignature = values::fixedBytes(f.bindingSignature, 64, "invalid_media_key_binding_signature");
  values::identifier(f.accountId, "invalid_account_id");
  values::identifier(f.deviceKeyId, "invalid_device_key_id");
  values::identifier(f.recipientMediaKeyId, "invalid_recipient_media_key_id");
  // Any revision from 1 up is well formed, so a record with revision 2 can be built, but
  // verifiesAttempt will then return false because it accepts revision 1 alone.
  if (f.mediaKeyRevision < 1 || f.algorithm != QLatin1String(values::kSuite) ||
      f.bindingAudience != QLatin1String(values::kAudience)) {
    throwEncryptedEventProtocol("invalid_media_key_registration");
  }
  if (!isAuthenticationOrigin(f.bindingOrigin)) throwEncryptedEventProtocol("media_key_registration_scope_mismatch");
  values::utcTime(f.createdAtUtc, "invalid_media_key_created_at");
  // Both comparisons rely on the length checks above. If both fail, the caller sees the same code
  // as for one.
  requireFingerprint(f.publicKey, f.publicKeyFingerprintSha256);
  requireFingerprint(f.devicePublicKeySpki, f.deviceFingerprintSha256);
}

// The signature is checked over the attempt's own transcript, using the device SPKI held in this
// registration. It stands last in the chain so that a plain field mismatch ends the work before
// any curve arithmetic. The recipientMediaKeyId and createdAtUtc of the answer are not compared
// with the attempt.
bool ControlPlaneDeviceMediaKeyRegistration::verifiesAttempt(
    const ControlPlaneDeviceMediaKeyRegistrationAttempt &attempt) const {
  const auto &f = fields_;
  return f.accountId == attempt.accountId() && f.deviceKeyId == attempt.deviceKeyId() && f.mediaKeyRevision == 1 &&
         f.algorithm == QLatin1String(values::kSuite) && f.bindingOrigin == attempt.origin() &&
         f.bindingAudience == QLatin1String(values::kAudience) &&
         constantTimeBytesEqual(f.publicKey, attempt.publicKey()) &&
         constantTimeBytesEqual(f.publicKeyFingerprintSha256, attempt.publicKeyFingerprintSha256()) &&
         verifiesBySpki(attempt.transcriptBytes(), f.devicePublicKeySpki, f.bindingSignature);
}

ControlPlaneRecipientReadiness::ControlPlaneRecipientReadiness(qint64 registeredRecipientCount,
                                                               bool recipientSetAvailable)
    : count_(registeredRecipientCount), available_(recipientSetAvailable) {
  // The flag must agree with the count: 0 with false and 3 with true pass, while 0 with true and 3
  // with false are refused.
  if (count_ < 0 || count_ > values::kMaxRecipients || available_ != (count_ > 0)) {
    throwEncryptedEventProtocol("invalid_recipient_readiness");
  }
}

ControlPlaneEncryptedEventUploadCredential::ControlPlaneEncryptedEventUploadCredential(QString assetId,
                                                                                       SecretBytes uploadCredential,
                                                                                       QDateTime expiresAtUtc,
                                                                                       bool replayed)
    : assetId_(std::move(assetId)),
      uploadCredential_(std::move(uploadCredential)),
      expiresAtUtc_(std::move(expiresAtUtc)),
      replayed_(replayed) {
  // The checks read the members because the parameters have already been moved from. The expiry is
  // tested for form only and is not compared with the clock.
  values::identifier(assetId_, "invalid_asset_id");
  keyTextSecret(uploadCredential_, "invalid_upload_credential");
  values::utcTime(expiresAtUtc_, "invalid_upload_credential_expiry");
}

// Leaves out the asset id and the credential so that a logged record does not reveal them; only
// the expiry and the replay flag are printed.
QString ControlPlaneEncryptedEventUploadCredential::toString() const {
  return QStringLiteral(
             "ControlPlaneEncryptedEventUploadCredential(fields: [REDACTED], expiresAtUtc: %1, replayed: %2)")
      .arg(expiresAtUtc_.toString(Qt::ISODateWithMs), replayed_ ? QStringLiteral("true") : QStringLiteral("false"));
}

// Follows the same order as the registration, but can finish with the signature itself, because
// the signed transcript is built from the recipient's own fields.
ControlPlaneEncryptedEventRecipient::ControlPlaneEncryptedEventRecipient(transcripts::Recipient fields)
    : fields_(std::move(fields)) {
  auto &f = fields_;
  f.publicKey = values::fixedBytes(f.publicKey, 32, "invalid_media_public_key");
  f.publicKeyFingerprintSha256 =
      values::fixedBytes(f.publicKeyFingerprintSha256, 32, "invalid_media_public_key_fingerprint");
  f.recipientDevicePublicKeySpki =
      values::fixedBytes(f.recipientDevicePublicKeySpki, 91, "invalid_recipient_device_public_key");
  f.recipientDeviceFingerprintSha256 =
      values::fixedBytes(f.recipientDeviceFingerprintSha256, 32, "invalid_recipient_device_fingerprint");
  f.mediaKeyBindingSignature =
      values::fixedBytes(f.mediaKeyBindingSignature, 64, "invalid_media_key_binding_signature");
  values::identifier(f.recipientAccountId, "invalid_recipient_account_id");
  values::identifier(f.recipientMediaKeyId, "invalid_recipient_media_key_id");
  values::identifier(f.recipientDeviceKeyId, "invalid_recipient_device_key_id");
  if (f.mediaKeyRevision < 1 || f.algorithm != QLatin1String(values::kSuite) ||
      f.bindingAudience != QLatin1String(values::kAudience)) {
    throwEncryptedEventProtocol("invalid_encrypted_event_recipient");
  }
  if (!isAuthenticationOrigin(f.bindingOrigin)) throwEncryptedEventProtocol("media_key_binding_mismatch");
  requireFingerprint(f.publicKey, f.publicKeyFingerprintSha256);
  requireFingerprint(f.recipientDevicePublicKeySpki, f.recipientDeviceFingerprintSha256);
  // Has to stay last: it reads the SPKI, the signature and the other fields after they were
  // checked and written back. Since a failure throws, code that receives a recipient, such as the
  // recipient set, need not verify the binding again.
  if (!verifyBinding()) throwEncryptedEventProtocol("invalid_media_key_binding");
}

QByteArray ControlPlaneEncryptedEventRecipient::bindingTranscriptBytes() const {
  return transcripts::recipientMediaKeyBinding(fields_);
}

// Building the transcript can throw too. That is caught here so the constructor reports
// "invalid_media_key_binding" instead of the transcript's own code.
bool ControlPlaneEncryptedEventRecipient::verifyBinding() const {
  try {
    return verifiesBySpki(bindingTranscriptBytes(), fields_.recipientDevicePublicKeySpki,
                          fields_.mediaKeyBindingSignature);
  } catch (const ControlPlaneEncryptedEventProtocolException &) {
    return false;
  }
}

ControlPlaneEncryptedEventRecipientSet::ControlPlaneEncryptedEventRecipientSet(
    transcripts::AssetScope scope, QByteArray eventKeyDigestSha256, QByteArray ciphertextSha256,
    QByteArray recipientSetDigestSha256, std::vector<ControlPlaneEncryptedEventRecipient> recipients)
    : scope_(std::move(scope)), recipients_(std::move(recipients)) {
  eventKeyDigestSha256_ = values::fixedBytes(eventKeyDigestSha256, 32, "invalid_event_key_digest");
  ciphertextSha256_ = values::fixedBytes(ciphertextSha256, 32, "invalid_ciphertext_digest");
  recipientSetDigestSha256_ = values::fixedBytes(recipientSetDigestSha256, 32, "invalid_recipient_set_digest");
  values::identifier(scope_.spaceId, "invalid_space_id");
  values::identifier(scope_.cameraId, "invalid_camera_id");
  values::identifier(scope_.alertId, "invalid_alert_id");
  values::identifier(scope_.assetId, "invalid_asset_id");
  values::revision(scope_.cameraRevision, "invalid_camera_revision");
  // An empty list must be refused explicitly, because the order loop below does nothing for zero
  // or one recipient and would let it through.
  if (recipients_.empty() || recipients_.size() > static_cast<std::size_t>(values::kMaxRecipients)) {
    throwEncryptedEventProtocol("invalid_recipient_set");
  }
  // Comparing neighbours is enough to prove the whole order: for ids A, C, B the pair C, B fails.
  // A list out of order is refused, not sorted, because the digest is taken over the recipients in
  // the order given.
  for (std::size_t i = 1; i < recipients_.size(); ++i) {
    if (!values::idTextBefore(recipients_[i - 1].fields().recipientMediaKeyId,
                              recipients_[i].fields().recipientMediaKeyId)) {
      throwEncryptedEventProtocol("invalid_recipient_order");
    }
  }
  // Comes after the other checks because it hashes the scope, both digests and the full list. It
  // shows that the announced digest belongs to exactly these members; hpkeAad then uses that
  // digest.
  if (!constantTimeBytesEqual(computeDigest(), recipientSetDigestSha256_)) {
    throwEncryptedEventProtocol("recipient_set_digest_mismatch");
  }
}

// Static, so a digest can be computed from loose values before any set exists. It does not check
// the count or the order of the list: the same recipients in another order are passed on in that
// order. The fields are copied out because the transcript function takes plain Recipient values.
QByteArray ControlPlaneEncryptedEventRecipientSet::calculateDigest(
    const transcripts::AssetScope &scope, const QByteArray &eventKeyDigestSha256, const QByteArray &ciphertextSha256,
    const std::vector<ControlPlaneEncryptedEventRecipient> &recipients) {
  std::vector<transcripts::Recipient> fields;
  fields.reserve(recipients.size());
  for (const auto &recipient : recipients) fields.push_back(recipient.fields());
  return sha256(transcripts::recipientSetDigest(scope, eventKeyDigestSha256, ciphertextSha256, fields));
}

QByteArray ControlPlaneEncryptedEventRecipientSet::computeDigest() const {
  return calculateDigest(scope_, eventKeyDigestSha256_, ciphertextSha256_, recipients_);
}

// Combines what the set shares, its scope and ciphertext digest, with the key id, device id and
// key revision of one recipient, so the result differs per recipient. Membership is not checked
// here; pass an element of recipients().
QByteArray ControlPlaneEncryptedEventRecipientSet::hpkeInfo(
    const ControlPlaneEncryptedEventRecipient &recipient) const {
  const auto &r = recipient.fields();
  return transcripts::hpkeInfo(
      {scope_, ciphertextSha256_, r.recipientMediaKeyId, r.recipientDeviceKeyId, r.mediaKeyRevision});
}

// Depends only on the set's two digests, so it is the same for every recipient of the set. The
// grant's hpkeAad must yield equal bytes, or HPKE opening fails.
QByteArray ControlPlaneEncryptedEventRecipientSet::hpkeAad() const {
  return transcripts::hpkeAad(eventKeyDigestSha256_, recipientSetDigestSha256_);
}

ControlPlaneEncryptedEventCommitResult::ControlPlaneEncryptedEventCommitResult(QString assetId,
                                                                               QDateTime availableAtUtc)
    : assetId_(std::move(assetId)), availableAtUtc_(std::move(availableAtUtc)) {
  // Only the form of the id is tested; comparing it with the asset that was committed is left to
  // the caller.
  values::identifier(assetId_, "invalid_asset_id");
  values::utcTime(availableAtUtc_, "invalid_media_available_at");
}

// The envelope arrives already built and is stored as it is; its fields are not compared with
// those of the grant here.
ControlPlaneEncryptedEventPlaybackGrant::ControlPlaneEncryptedEventPlaybackGrant(
    ControlPlaneEncryptedEventPlaybackGrantFields fields, ControlPlaneEncryptedEventEnvelope envelope)
    : fields_(std::move(fields)), envelope_(std::move(envelope)) {
  auto &f = fields_;
  f.ciphertextSha256 = values::fixedBytes(f.ciphertextSha256, 32, "invalid_ciphertext_digest");
  f.eventKeyDigestSha256 = values::fixedBytes(f.eventKeyDigestSha256, 32, "invalid_event_key_digest");
  f.recipientSetDigestSha256 = values::fixedBytes(f.recipientSetDigestSha256, 32, "invalid_recipient_set_digest");
  f.manifestSignature = values::fixedBytes(f.manifestSignature, 64, "invalid_manifest_signature");
  f.cameraPublicKeySpki = values::fixedBytes(f.cameraPublicKeySpki, 91, "invalid_camera_public_key");
  f.cameraPublicKeyFingerprintSha256 =
      values::fixedBytes(f.cameraPublicKeyFingerprintSha256, 32, "invalid_camera_public_key_fingerprint");
  values::identifier(f.assetId, "invalid_asset_id");
  values::identifier(f.alertId, "invalid_alert_id");
  values::identifier(f.cameraId, "invalid_camera_id");
  values::revision(f.cameraRevision, "invalid_camera_revision");
  values::nonceText(f.assetNonce, "invalid_asset_nonce");
  keyTextSecret(f.playbackCredential, "invalid_playback_credential");
  values::utcTime(f.expiresAtUtc, "invalid_playback_credential_expiry");
  // Media type, content format and ciphertext length share one code, so the code alone does not
  // tell which of the three was refused.
  if (f.mediaType != QLatin1String(values::kMediaType) || f.contentFormat != QLatin1String(values::kContentFormat) ||
      !values::isCiphertextLength(f.ciphertextByteLength)) {
    throwEncryptedEventProtocol("invalid_playback_grant");
  }
  // Ties the camera key to the fingerprint carried in the same grant. The manifest signature made
  // with that key is a separate step, verifyManifestSignature, which the caller has to run with
  // the Space id.
  requireFingerprint(f.cameraPublicKeySpki, f.cameraPublicKeyFingerprintSha256);
}

// The values are matched by position, and several neighbours are of the same type. Swapping
// cameraId and alertId, for example, would still compile but change the signed bytes, and valid
// signatures would stop verifying.
QByteArray ControlPlaneEncryptedEventPlaybackGrant::manifestTranscriptBytes(const QString &spaceId) const {
  const auto &f = fields_;
  return transcripts::manifest({{spaceId, f.cameraId, f.alertId, f.assetId, f.cameraRevision},
                                f.mediaType,
                                f.contentFormat,
                                f.assetNonce,
                                f.ciphertextByteLength,
                                f.ciphertextSha256,
                                f.eventKeyDigestSha256,
                                f.recipientSetDigestSha256});
}

// The media key id and revision come from the envelope, the device id and Space id from the
// caller, and the rest from the grant. The result must equal the info used when the event key was
// sealed, as built by the recipient set's hpkeInfo, or opening fails.
QByteArray ControlPlaneEncryptedEventPlaybackGrant::hpkeInfo(const QString &recipientDeviceKeyId,
                                                             const QString &spaceId) const {
  const auto &f = fields_;
  const auto &e = envelope_.fields();
  return transcripts::hpkeInfo({{spaceId, f.cameraId, f.alertId, f.assetId, f.cameraRevision},
                                f.ciphertextSha256,
                                e.recipientMediaKeyId,
                                recipientDeviceKeyId,
                                e.mediaKeyRevision});
}

QByteArray ControlPlaneEncryptedEventPlaybackGrant::hpkeAad() const {
  return transcripts::hpkeAad(fields_.eventKeyDigestSha256, fields_.recipientSetDigestSha256);
}

// If the transcript cannot be built for the given Space id, the protocol exception becomes false,
// just like a signature that does not match.
bool ControlPlaneEncryptedEventPlaybackGrant::verifyManifestSignature(const QString &spaceId) const {
  try {
    return verifiesBySpki(manifestTranscriptBytes(spaceId), fields_.cameraPublicKeySpki, fields_.manifestSignature);
  } catch (const ControlPlaneEncryptedEventProtocolException &) {
    return false;
  }
}

ControlPlanePlaybackPolicyResult::ControlPlanePlaybackPolicyResult(ControlPlanePlaybackPolicyFields fields)
    : fields_(std::move(fields)) {
  // The playbackAllowed flag has no check because both values are valid; whether it is the one
  // asked for is decided in matchesUpdate.
  values::identifier(fields_.spaceId, "invalid_space_id");
  values::identifier(fields_.accountId, "invalid_account_id");
  values::identifier(fields_.cameraId, "invalid_camera_id");
  values::identifier(fields_.grantId, "invalid_grant_id");
  values::revision(fields_.grantRevision, "invalid_grant_revision");
  values::revision(fields_.mediaAuthorityRevision, "invalid_media_authority_revision");
}

bool ControlPlanePlaybackPolicyResult::matchesUpdate(const QString &accountId, const QString &cameraId,
                                                     qint64 expectedGrantRevision, bool playbackAllowed,
                                                     const QString &spaceId) const {
  // Revisions start at 1, so a lower expectation cannot match. The maximum is refused because
  // adding 1 to it below would overflow a signed integer, which is undefined behaviour.
  if (expectedGrantRevision < 1 || expectedGrantRevision == std::numeric_limits<qint64>::max()) return false;
  // With an expected revision of 7, an answer at 7 or 8 can match, while 6 or 9 cannot. Even at an
  // accepted revision the playback right must equal the requested one. The grantId and
  // mediaAuthorityRevision take no part in the match.
  return fields_.spaceId == spaceId && fields_.accountId == accountId && fields_.cameraId == cameraId &&
         (fields_.grantRevision == expectedGrantRevision || fields_.grantRevision == expectedGrantRevision + 1) &&
         fields_.playbackAllowed == playbackAllowed;
}

}  // namespace qf
