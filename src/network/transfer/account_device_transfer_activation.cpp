/*
 * Holds the checked record of an account device transfer activation, keeps it as JSON, and lets
 * the destination device sign it. New fields and stored JSON pass through the same constructor, so
 * later methods can rely on identifiers, lengths, nonce and times having been checked.
 * transcriptBytes() then lays the fields out in one fixed order; digestSha256() hashes those bytes
 * and createProof() signs them once the identity matches. Printed forms hide identifying and proof
 * values.
 */
#include "network/transfer/account_device_transfer_activation.h"

#include "core/constant_time_bytes.h"
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "network/transfer/account_device_transfer_transcripts.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/canonical_p256_public_key.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/control_plane_signature.h"

#include <QRegularExpression>

#include <array>
#include <string_view>

namespace qf {
namespace {

using transfer_detail::asTransferProtocol;

// Passes the caller's code to the shared identifier check, so each field is reported under its own
// name.
void requireActivationIdentifier(const QString &id, const char *code) {
  asTransferProtocol([&] { validateControlPlaneIdentifier(id, code); });
}

// A local or fixed-offset time is refused even when it names the same instant as a UTC one.
bool isUtcMillisecondTime(const QDateTime &time) { return time.isValid() && time.timeSpec() == Qt::UTC; }

QString isoMillis(const QDateTime &time) { return time.toString(Qt::ISODateWithMs); }

}  // namespace

// The signature is copied from pointer and size, so the proof owns its bytes even if the argument
// only wraps an outside buffer. It is checked first, so a bad signature is reported ahead of a bad
// identifier or nonce.
ControlPlaneAccountDeviceTransferActivationProof::ControlPlaneAccountDeviceTransferActivationProof(QString transferId,
                                                                                                   QString nonce,
                                                                                                   QByteArray signature)
    : transferId_(std::move(transferId)),
      nonce_(std::move(nonce)),
      signature_(signature.constData(), signature.size()) {
  if (!isControlPlaneRawLowSP256Signature(signature_))
    throw AccountDeviceTransferProtocolException("invalid_signature");
  requireActivationIdentifier(transferId_, "invalid_transfer_id");
  // The decoded bytes are dropped; the call is made for its check that the nonce is canonical
  // base64url for 32 bytes.
  asTransferProtocol([&] { decodeCanonicalBase64Url(nonce_, "invalid_activation_nonce", 32); });
}

// transferId is not part of the body, so the sender has to convey it separately. The nonce is
// already base64url text, while the signature is raw bytes and is encoded here.
Json ControlPlaneAccountDeviceTransferActivationProof::toJson() const {
  Json body = Json::object();
  body["nonce"] = nonce_.toStdString();
  body["signature"] = canonicalBase64Url(signature_).toStdString();
  return body;
}

std::string ControlPlaneAccountDeviceTransferActivationProof::printed() const {
  return "ControlPlaneAccountDeviceTransferActivationProof(transferId: [REDACTED], nonce: [REDACTED], signature: "
         "[REDACTED])";
}

// Takes the fields by value and then checks them in a fixed order, so with several faults the
// first in that order gives the code. The current time plays no part: an expired activation can
// still be built, and isExpiredAt answers that question.
ControlPlaneAccountDeviceTransferActivation::ControlPlaneAccountDeviceTransferActivation(
    ControlPlaneAccountDeviceTransferActivationFields fields)
    : f_(std::move(fields)) {
  // Own copies of every byte field: the caller's buffers may change later.
  f_.sourceFingerprintSha256 = copy(f_.sourceFingerprintSha256);
  f_.destinationPublicKeySpki = copy(f_.destinationPublicKeySpki);
  f_.destinationFingerprintSha256 = copy(f_.destinationFingerprintSha256);
  f_.intentDigestSha256 = copy(f_.intentDigestSha256);
  // Only these two digests need a length test here; the destination fingerprint is passed to
  // ControlPlanePublicKeyInput together with its key.
  if (f_.sourceFingerprintSha256.size() != 32)
    throw AccountDeviceTransferProtocolException("invalid_source_fingerprint");
  if (f_.intentDigestSha256.size() != 32)
    throw AccountDeviceTransferProtocolException("invalid_transfer_intent_digest");
  requireActivationIdentifier(f_.transferId, "invalid_transfer_id");
  requireActivationIdentifier(f_.accountId, "invalid_account_id");
  requireActivationIdentifier(f_.homeSpaceId, "invalid_home_space_id");
  requireActivationIdentifier(f_.sourceDeviceKeyId, "invalid_source_device_key_id");
  requireActivationIdentifier(f_.destinationDeviceKeyId, "invalid_destination_device_key_id");
  // The temporary is built for the checks its constructor makes on fingerprint, label and key, and
  // is then discarded.
  asTransferProtocol([&] {
    ControlPlanePublicKeyInput(f_.destinationFingerprintSha256, f_.destinationLabel, f_.destinationPublicKeySpki);
  });
  // Kind, assurance and action each have one accepted value, yet they stay as fields because the
  // transcript and the stored form include them.
  if (f_.destinationKind != QLatin1String(kTransferDeviceKind)) {
    throw AccountDeviceTransferProtocolException("invalid_destination_kind");
  }
  if (f_.destinationAssurance != QLatin1String(kTransferDeviceAssurance)) {
    throw AccountDeviceTransferProtocolException("invalid_destination_assurance");
  }
  if (f_.action != QLatin1String(kTransferActivateAction)) {
    throw AccountDeviceTransferProtocolException("invalid_transfer_action");
  }
  asTransferProtocol([&] { validateControlPlaneAuthenticationOrigin(f_.origin); });
  // Being static, the pattern is built once. \A and \z bind it to the whole text, and \z also
  // refuses a trailing newline, which $ would let through.
  static const QRegularExpression audiencePattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  if (!audiencePattern.match(f_.audience).hasMatch()) throw AccountDeviceTransferProtocolException("invalid_audience");
  // Checked here because transcriptBytes() decodes the same text again and needs 32 bytes from it.
  asTransferProtocol([&] { decodeCanonicalBase64Url(f_.activationNonce, "invalid_activation_nonce", 32); });
  const auto invalidExpiry = AccountDeviceTransferProtocolException("invalid_transfer_expiry");
  // Validity and UTC are settled before the times are turned into numbers below.
  if (!isUtcMillisecondTime(f_.createdAt) || !isUtcMillisecondTime(f_.expiresAt)) throw invalidExpiry;
  const qint64 created = f_.createdAt.toMSecsSinceEpoch();
  const qint64 expires = f_.expiresAt.toMSecsSinceEpoch();
  // The order of tests matters: once created is at least 1 and expires is later, the subtraction
  // cannot overflow. Equal times are refused, as 1000 and 1000, while a lifetime of exactly the
  // maximum is accepted.
  if (created < 1 || expires <= created || expires - created > kMaxTransferActivationLifetimeMs) throw invalidExpiry;
}

// The signed form of the activation. Field order, types and the label must match what the verifier
// rebuilds, so changing any of them invalidates signatures over the old layout. Identifiers go in
// as their 16 decoded bytes, not as text, and times as epoch milliseconds.
QByteArray ControlPlaneAccountDeviceTransferActivation::transcriptBytes() const {
  const auto id = [](const QString &text) { return decodeCanonicalBase64Url(text, "invalid_transcript_value", 16); };
  transfer_detail::TransferTranscriptWriter writer("quillfence-account-device-transfer-activate-v1");
  writer.bytes(id(f_.transferId))
      .bytes(id(f_.accountId))
      .bytes(id(f_.homeSpaceId))
      .bytes(id(f_.sourceDeviceKeyId))
      .bytes(f_.sourceFingerprintSha256)
      .bytes(id(f_.destinationDeviceKeyId))
      .bytes(f_.destinationPublicKeySpki)
      .bytes(f_.destinationFingerprintSha256)
      .text(f_.destinationLabel)
      .text(f_.destinationKind)
      .text(f_.destinationAssurance)
      .bytes(f_.intentDigestSha256)
      .text(f_.action)
      .text(f_.origin)
      .text(f_.audience)
      .bytes(decodeCanonicalBase64Url(f_.activationNonce, "invalid_transcript_value", 32))
      .int64(f_.createdAt.toMSecsSinceEpoch())
      .int64(f_.expiresAt.toMSecsSinceEpoch());
  return writer.result();
}

// Hashes exactly the bytes that createProof() signs, so a change in a field's transcript bytes
// changes the digest too.
QByteArray ControlPlaneAccountDeviceTransferActivation::digestSha256() const { return sha256(transcriptBytes()); }

// The keys must be exactly those in kAccountDeviceTransferActivationKeys, or fromStoredJson()
// refuses the object. A new field therefore has to be added to that list and to both JSON methods,
// and also to transcriptBytes() and hasSameStoredValue() if it is to be signed and compared.
Json ControlPlaneAccountDeviceTransferActivation::toStoredJson() const {
  Json stored = Json::object();
  stored["transferId"] = f_.transferId.toStdString();
  stored["accountId"] = f_.accountId.toStdString();
  stored["homeSpaceId"] = f_.homeSpaceId.toStdString();
  stored["sourceDeviceKeyId"] = f_.sourceDeviceKeyId.toStdString();
  stored["sourceFingerprintSha256"] = canonicalBase64Url(f_.sourceFingerprintSha256).toStdString();
  stored["destinationDeviceKeyId"] = f_.destinationDeviceKeyId.toStdString();
  stored["destinationPublicKeySpki"] = canonicalBase64Url(f_.destinationPublicKeySpki).toStdString();
  stored["destinationFingerprintSha256"] = canonicalBase64Url(f_.destinationFingerprintSha256).toStdString();
  stored["destinationLabel"] = f_.destinationLabel.toStdString();
  stored["destinationKind"] = f_.destinationKind.toStdString();
  stored["destinationAssurance"] = f_.destinationAssurance.toStdString();
  stored["intentDigestSha256"] = canonicalBase64Url(f_.intentDigestSha256).toStdString();
  stored["action"] = f_.action.toStdString();
  stored["origin"] = f_.origin.toStdString();
  stored["audience"] = f_.audience.toStdString();
  stored["activationNonce"] = f_.activationNonce.toStdString();
  // Whole milliseconds are the resolution of QDateTime, so the times survive storing and reading
  // unchanged.
  stored["createdAtEpochMs"] = f_.createdAt.toMSecsSinceEpoch();
  stored["expiresAtEpochMs"] = f_.expiresAt.toMSecsSinceEpoch();
  return stored;
}

// Reads the fields strictly and hands them to the constructor, so stored data meets the same rules
// as new data. Faults in shape or type give "invalid_stored_activation"; faults in a value keep
// the more precise code of their field.
ControlPlaneAccountDeviceTransferActivation ControlPlaneAccountDeviceTransferActivation::fromStoredJson(
    const Json &stored) {
  const AccountDeviceTransferProtocolException invalid("invalid_stored_activation");
  try {
    // Extra keys are refused as well as missing ones.
    requireExactKeys(stored, kAccountDeviceTransferActivationKeys, invalid);
    const auto text = [&](std::string_view key) { return requireField<QString>(stored, key, invalid); };
    // A missing or non-text value fails in text() with the general code. Text that does not decode
    // to the wanted length fails with the field's own code, translated from the control-plane
    // exception to the transfer one.
    const auto bytes = [&](std::string_view key, const char *code, qsizetype length) {
      const QString value = text(key);
      QByteArray decoded;
      try {
        decoded = decodeCanonicalBase64Url(value, code, length);
      } catch (const ControlPlaneProtocolException &) {
        throw AccountDeviceTransferProtocolException(code);
      }
      return decoded;
    };
    // Zero and negative times are refused, then those outside the representable range. The last
    // test converts back and compares, so a value that QDateTime would alter is not accepted.
    const auto storedTime = [&](std::string_view key) {
      const qint64 value = requireField<qint64>(stored, key, invalid);
      if (value <= 0 || !isRepresentableEpochMs(value)) throw invalid;
      const QDateTime time = QDateTime::fromMSecsSinceEpoch(value, Qt::UTC);
      if (!time.isValid() || time.toMSecsSinceEpoch() != value) throw invalid;
      return time;
    };
    ControlPlaneAccountDeviceTransferActivationFields fields;
    fields.transferId = text("transferId");
    fields.accountId = text("accountId");
    fields.homeSpaceId = text("homeSpaceId");
    fields.sourceDeviceKeyId = text("sourceDeviceKeyId");
    fields.sourceFingerprintSha256 = bytes("sourceFingerprintSha256", "invalid_source_fingerprint", 32);
    fields.destinationDeviceKeyId = text("destinationDeviceKeyId");
    fields.destinationPublicKeySpki = bytes("destinationPublicKeySpki", "invalid_destination_public_key", 91);
    fields.destinationFingerprintSha256 = bytes("destinationFingerprintSha256", "invalid_destination_fingerprint", 32);
    fields.destinationLabel = text("destinationLabel");
    fields.destinationKind = text("destinationKind");
    fields.destinationAssurance = text("destinationAssurance");
    fields.intentDigestSha256 = bytes("intentDigestSha256", "invalid_transfer_intent_digest", 32);
    fields.action = text("action");
    fields.origin = text("origin");
    fields.audience = text("audience");
    fields.activationNonce = text("activationNonce");
    fields.createdAt = storedTime("createdAtEpochMs");
    fields.expiresAt = storedTime("expiresAtEpochMs");
    return ControlPlaneAccountDeviceTransferActivation(std::move(fields));
  } catch (const AccountDeviceTransferProtocolException &) {
    // This handler must come before the general one, which could otherwise replace a precise code
    // such as "invalid_source_fingerprint" with the general one.
    throw;
  } catch (const std::exception &) {
    // Any other standard exception, from parsing or from the constructor, is reported as a bad
    // stored activation, so callers have one exception type to handle.
    throw invalid;
  }
}

// Only the identity named as destination can sign: its public key and its fingerprint must both
// match. The clock is not consulted, so a caller that cares about expiry asks isExpiredAt() first.
ControlPlaneAccountDeviceTransferActivationProof ControlPlaneAccountDeviceTransferActivation::createProof(
    const AccountDeviceIdentity &identity) const {
  // Both comparisons finish before either result is used, and one code covers both, so the error
  // does not tell which part differed.
  const bool sameKey = constantTimeBytesEqual(identity.publicKeySpki(), f_.destinationPublicKeySpki);
  const bool sameFingerprint = constantTimeBytesEqual(identity.fingerprintSha256(), f_.destinationFingerprintSha256);
  if (!sameKey || !sameFingerprint) throw AccountDeviceTransferProtocolException("destination_identity_mismatch");
  // The proof repeats the transferId and nonce that are inside the signed transcript, and its
  // constructor checks the new signature before the proof is returned.
  return ControlPlaneAccountDeviceTransferActivationProof(f_.transferId, f_.activationNonce,
                                                          identity.sign(transcriptBytes()));
}

// The expiry instant itself counts as expired: with expiresAt at 5000 ms, 4999 gives false and
// 5000 gives true. now may be in any time zone, since the comparison is between instants.
bool ControlPlaneAccountDeviceTransferActivation::isExpiredAt(const QDateTime &now) const {
  return f_.expiresAt.toMSecsSinceEpoch() <= now.toUTC().toMSecsSinceEpoch();
}

// Compares every field by value, with times as epoch milliseconds. The ordinary fields may stop at
// the first difference; the byte fields and the nonce are handled separately below.
bool ControlPlaneAccountDeviceTransferActivation::hasSameStoredValue(
    const ControlPlaneAccountDeviceTransferActivation &other) const {
  const auto &o = other.f_;
  bool same = f_.transferId == o.transferId && f_.accountId == o.accountId && f_.homeSpaceId == o.homeSpaceId &&
              f_.sourceDeviceKeyId == o.sourceDeviceKeyId && f_.destinationDeviceKeyId == o.destinationDeviceKeyId &&
              f_.destinationLabel == o.destinationLabel && f_.destinationKind == o.destinationKind &&
              f_.destinationAssurance == o.destinationAssurance && f_.action == o.action && f_.origin == o.origin &&
              f_.audience == o.audience && f_.createdAt.toMSecsSinceEpoch() == o.createdAt.toMSecsSinceEpoch() &&
              f_.expiresAt.toMSecsSinceEpoch() == o.expiresAt.toMSecsSinceEpoch();
  // Every byte field is compared, whatever the earlier result, so the time does not depend on them.
  same = constantTimeBytesEqual(f_.sourceFingerprintSha256, o.sourceFingerprintSha256) && same;
  // The call has to stay on the left of &&: with same first, an earlier false would skip the
  // comparison.
  same = constantTimeBytesEqual(f_.destinationPublicKeySpki, o.destinationPublicKeySpki) && same;
  same = constantTimeBytesEqual(f_.destinationFingerprintSha256, o.destinationFingerprintSha256) && same;
  same = constantTimeBytesEqual(f_.intentDigestSha256, o.intentDigestSha256) && same;
  // The nonce is held as base64url text, so it takes the text form of the constant-time
  // comparison.
  same = constantTimeTextEqual(f_.activationNonce, o.activationNonce) && same;
  return same;
}

// Shows only the action and the two times. The constructor admits a single action value, so
// printing it reveals nothing about the account or its devices.
std::string ControlPlaneAccountDeviceTransferActivation::printed() const {
  return "ControlPlaneAccountDeviceTransferActivation(transferId: [REDACTED], accountId: [REDACTED], homeSpaceId: "
         "[REDACTED], destinationDeviceKeyId: [REDACTED], destinationLabel: [REDACTED], action: " +
         f_.action.toStdString() +
         ", origin: [REDACTED], audience: [REDACTED], activationNonce: [REDACTED], createdAt: " +
         isoMillis(f_.createdAt).toStdString() + ", expiresAt: " + isoMillis(f_.expiresAt).toStdString() +
         ", proofMaterial: [REDACTED])";
}

}  // namespace qf
