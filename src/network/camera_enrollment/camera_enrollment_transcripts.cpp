/*
 * Builds, signs and checks the four byte strings by which a camera and an owner agree on an
 * enrollment. A constructor copies its parts into members and validates them in a fixed order, so
 * an existing object holds parts that passed. The encoding step then writes those members under
 * the class's own label, and signing and verifying both start from these same bytes. The receipt
 * is the hub: the acknowledgement and the commit hold a copy of it and take their ids and
 * fingerprints from there. The helpers at the top turn lower-layer errors into the one exception
 * type used here.
 */
#include "network/camera_enrollment/camera_enrollment_transcripts.h"

#include "core/constant_time_bytes.h"
#include "core/safe_display_text.h"
#include "domain/pairing/pairing_values.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/canonical_p256_public_key.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/sha256.h"
#include "security/identity/control_plane_signature.h"
#include "security/identity/control_plane_transcript_builder.h"

#include <QRegularExpression>

#include <limits>

namespace qf {
namespace {

using TranscriptFailure = CameraEnrollmentTranscriptException;

// The receipt and the acknowledgement have no key label of their own, yet the public-key rule asks
// for one, so these fixed texts fill that argument. They do not enter the signed bytes.
constexpr const char *kOwnerProofLabel = "Remote enrollment owner proof";
constexpr const char *kCameraAcknowledgementLabel = "Remote enrollment camera acknowledgement";

// The rules of the lower layers keep their own codes; only the exception type changes.
template <typename Check>
void enrollmentTranscriptCheck(Check check) {
  try {
    check();
  } catch (const ControlPlaneProtocolException &error) {
    throw TranscriptFailure(error.code());
  } catch (const PairingProtocolException &error) {
    throw TranscriptFailure(error.code());
  }
}

// The anchors \A and \z make the pattern cover the whole text. With $ instead of \z, 22 good
// characters followed by a newline would also match. The static pattern is built on the first call
// and then reused.
void requireRelaySessionId(const QString &text) {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{22}\\z"));
  if (!pattern.match(text).hasMatch()) throw TranscriptFailure("invalid_relay_session_id");
}

// The order decides which code is reported when several ids are bad: pair id, then relay session
// id, then request id. The request id is decoded just to prove that it is canonical and stands for
// 32 bytes; the decoded bytes are dropped.
void requireSessionParts(const QString &pairId, const QString &relaySessionId, const QString &requestId) {
  enrollmentTranscriptCheck([&] { validatePairId(pairId); });
  requireRelaySessionId(relaySessionId);
  enrollmentTranscriptCheck([&] { decodeCanonicalBase64Url(requestId, "invalid_enrollment_request_id", 32); });
}

// The control plane's public-key input rule: label, canonical key, then the fingerprint.
void requirePublicKey(const QByteArray &spki, const QByteArray &fingerprint, const QString &label) {
  // The temporary object exists for its constructor, which throws when the key, label or
  // fingerprint breaks the rule. Nothing is kept from it.
  enrollmentTranscriptCheck([&] { ControlPlanePublicKeyInput(fingerprint, label, spki); });
}

// Building from pointer and size forces a deep copy. A plain QByteArray copy shares its buffer,
// and one made with fromRawData would still point at memory the caller may free or change.
QByteArray copiedBytes(const QByteArray &bytes) { return QByteArray(bytes.constData(), bytes.size()); }

// Builds the bytes; a part the builder cannot encode is "invalid_transcript_value".
template <typename Fill>
QByteArray enrollmentTranscript(const char *label, Fill fill) {
  try {
    ControlPlaneTranscriptBuilder builder{QString::fromLatin1(label)};
    fill(builder);
    return builder.takeBytes();
  } catch (const ControlPlaneTranscriptFormatError &) {
    throw TranscriptFailure("invalid_transcript_value");
  }
}

// A raw P-256 signature is two 32-byte numbers, 64 bytes in all, and an uncompressed P-256 key in
// SPKI form takes 91 bytes: a 26-byte header and a 65-byte point. Other sizes are answered with
// false before any curve work.
bool verifyEnrollmentSignature(const QByteArray &bytes, const QByteArray &spki, const QByteArray &signature) noexcept {
  if (signature.size() != 64 || spki.size() != 91) return false;
  return verifyControlPlaneRawLowSP256Signature(bytes, spki, signature);
}

// Works for camera and owner identities alike, as both offer the two accessors used here. The
// caller passes the code that names its side.
template <typename Identity>
void requireSigningKey(const Identity &identity, const QByteArray &spki, const QByteArray &fingerprint,
                       const char *mismatch) {
  // Both comparisons finish before the branch, and both failures share one code, so the outcome
  // does not tell whether the key or the fingerprint differed.
  const bool key = constantTimeBytesEqual(identity.publicKeySpki(), spki);
  const bool print = constantTimeBytesEqual(identity.fingerprintSha256(), fingerprint);
  if (!key || !print) throw TranscriptFailure(mismatch);
}

}  // namespace

CameraEnrollmentRequestTranscript::CameraEnrollmentRequestTranscript(QString pairId, QString relaySessionId,
                                                                     QString requestId, QString cameraDeviceId,
                                                                     QString cameraName, QString keyLabel,
                                                                     const QByteArray &publicKeySpki,
                                                                     const QByteArray &fingerprintSha256)
    : pairId_(std::move(pairId)),
      relaySessionId_(std::move(relaySessionId)),
      requestId_(std::move(requestId)),
      cameraDeviceId_(std::move(cameraDeviceId)),
      cameraName_(std::move(cameraName)),
      keyLabel_(std::move(keyLabel)),
      publicKeySpki_(copiedBytes(publicKeySpki)),
      fingerprintSha256_(copiedBytes(fingerprintSha256)) {
  // The checks read the members because the parameters have been moved from by now. Their order
  // follows the parameter order, which fixes the code reported when more than one part is bad.
  requireSessionParts(pairId_, relaySessionId_, requestId_);
  enrollmentTranscriptCheck([&] { validateDeviceId(cameraDeviceId_); });
  if (!isQuillfenceEnrollmentText(cameraName_)) throw TranscriptFailure("invalid_camera_name");
  // Checked ahead of the key rule, which also receives this label, so text refused here is
  // reported as "invalid_device_label" and not with a code of the lower layer.
  if (!isQuillfenceEnrollmentText(keyLabel_)) throw TranscriptFailure("invalid_device_label");
  requirePublicKey(publicKeySpki_, fingerprintSha256_, keyLabel_);
}

QByteArray CameraEnrollmentRequestTranscript::transcriptBytes() const {
  return enrollmentTranscript(kLabel, [this](ControlPlaneTranscriptBuilder &b) {
    // The order of these calls is part of the signed format. Signer and verifier must append the
    // same parts in the same order, so moving, adding or dropping one makes existing signatures
    // fail.
    b.addText(pairId_).addText(relaySessionId_).addText(requestId_).addText(cameraDeviceId_);
    b.addText(cameraName_).addText(keyLabel_).addBytes(publicKeySpki_).addBytes(fingerprintSha256_);
  });
}

QByteArray CameraEnrollmentRequestTranscript::sign(const CameraDeviceIdentity &identity) const {
  // Checked first, so that no signature is made with a key other than the one verify() will use.
  requireSigningKey(identity, publicKeySpki_, fingerprintSha256_, "camera_identity_mismatch");
  return identity.sign(transcriptBytes());
}

// Encoding can throw, and an exception leaving a noexcept function ends the program. The catch-all
// turns such a failure into false, so a caller cannot tell a wrong signature from one that could
// not be checked.
bool CameraEnrollmentRequestTranscript::verify(const QByteArray &signature) const noexcept {
  try {
    return verifyEnrollmentSignature(transcriptBytes(), publicKeySpki_, signature);
  } catch (...) {
    return false;
  }
}

// Gives the field names without their values, so the text can be logged without exposing ids,
// names or key material.
std::string CameraEnrollmentRequestTranscript::printed() const {
  return "CameraEnrollmentRequestTranscript(pairId: [REDACTED], relaySessionId: [REDACTED], requestId: [REDACTED], "
         "cameraDeviceId: [REDACTED], cameraName: [REDACTED], keyLabel: [REDACTED], publicKeySpki: [REDACTED], "
         "fingerprintSha256: [REDACTED])";
}

CameraEnrollmentReceiptTranscript::CameraEnrollmentReceiptTranscript(
    QString pairId, QString relaySessionId, QString requestId, QString viewerDeviceId, QString accountId,
    QString spaceId, QString cameraId, qint64 cameraRevision, QString deviceKeyId,
    const QByteArray &cameraFingerprintSha256, const QByteArray &enrollmentIntentDigestSha256,
    const QByteArray &ownerPublicKeySpki, const QByteArray &ownerFingerprintSha256)
    : pairId_(std::move(pairId)),
      relaySessionId_(std::move(relaySessionId)),
      requestId_(std::move(requestId)),
      viewerDeviceId_(std::move(viewerDeviceId)),
      accountId_(std::move(accountId)),
      spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      deviceKeyId_(std::move(deviceKeyId)),
      cameraFingerprintSha256_(copiedBytes(cameraFingerprintSha256)),
      enrollmentIntentDigestSha256_(copiedBytes(enrollmentIntentDigestSha256)),
      ownerPublicKeySpki_(copiedBytes(ownerPublicKeySpki)),
      ownerFingerprintSha256_(copiedBytes(ownerFingerprintSha256)) {
  requireSessionParts(pairId_, relaySessionId_, requestId_);
  enrollmentTranscriptCheck([&] { validateDeviceId(viewerDeviceId_); });
  enrollmentTranscriptCheck([&] { validateControlPlaneIdentifier(accountId_, "invalid_account_id"); });
  enrollmentTranscriptCheck([&] { validateControlPlaneIdentifier(spaceId_, "invalid_space_id"); });
  enrollmentTranscriptCheck([&] { validateControlPlaneIdentifier(cameraId_, "invalid_camera_id"); });
  // Accepts 1 up to one below the largest 64-bit value, so adding 1 to an accepted revision cannot
  // overflow. For example, 0 and 9223372036854775807 are refused, while 9223372036854775806
  // passes.
  if (cameraRevision_ < 1 || cameraRevision_ == std::numeric_limits<qint64>::max()) {
    throw TranscriptFailure("invalid_camera_revision");
  }
  enrollmentTranscriptCheck([&] { validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id"); });
  // Length is all that can be checked here, since the receipt carries the camera's fingerprint
  // without its key. The acknowledgement's constructor later matches the fingerprint against the
  // key itself.
  if (cameraFingerprintSha256_.size() != 32) throw TranscriptFailure("invalid_camera_fingerprint");
  if (enrollmentIntentDigestSha256_.size() != 32) throw TranscriptFailure("invalid_enrollment_intent_digest");
  // The owner's key comes with its fingerprint, so the two are checked against each other at once.
  requirePublicKey(ownerPublicKeySpki_, ownerFingerprintSha256_, QString::fromLatin1(kOwnerProofLabel));
}

QByteArray CameraEnrollmentReceiptTranscript::transcriptBytes() const {
  return enrollmentTranscript(kLabel, [this](ControlPlaneTranscriptBuilder &b) {
    b.addText(pairId_).addText(relaySessionId_).addText(requestId_).addText(viewerDeviceId_);
    // The revision is signed as decimal text, for example 12 as "12". QString::number ignores the
    // locale, so both sides produce the same digits.
    b.addText(accountId_).addText(spaceId_).addText(cameraId_).addText(QString::number(cameraRevision_));
    b.addText(deviceKeyId_).addBytes(cameraFingerprintSha256_).addBytes(enrollmentIntentDigestSha256_);
    b.addBytes(ownerPublicKeySpki_).addBytes(ownerFingerprintSha256_);
  });
}

QByteArray CameraEnrollmentReceiptTranscript::sign(const AccountDeviceIdentity &identity) const {
  requireSigningKey(identity, ownerPublicKeySpki_, ownerFingerprintSha256_, "owner_identity_mismatch");
  return identity.sign(transcriptBytes());
}

bool CameraEnrollmentReceiptTranscript::verify(const QByteArray &signature) const noexcept {
  try {
    return verifyEnrollmentSignature(transcriptBytes(), ownerPublicKeySpki_, signature);
  } catch (...) {
    return false;
  }
}

// Hashes the receipt together with the owner's signature, so the digest stands for this receipt as
// signed by this proof. The proof's form is checked, not whether the owner's key made it; that
// answer comes from verify().
QByteArray CameraEnrollmentReceiptTranscript::receiptDigestSha256(const QByteArray &ownerProof) const {
  // For any ECDSA signature (r, s) the twin (r, n - s) verifies too. Insisting on the low-S form
  // leaves one of the two, so the same signature cannot lead to two digests.
  if (ownerProof.size() != 64 || !isControlPlaneRawLowSP256Signature(ownerProof)) {
    throw TranscriptFailure("invalid_owner_proof");
  }
  return sha256(transcriptBytes() + ownerProof);
}

// The revision is the one value printed. The four byte members are summed up as proofMaterial.
std::string CameraEnrollmentReceiptTranscript::printed() const {
  return "CameraEnrollmentReceiptTranscript(pairId: [REDACTED], relaySessionId: [REDACTED], requestId: [REDACTED], "
         "viewerDeviceId: [REDACTED], accountId: [REDACTED], spaceId: [REDACTED], cameraId: [REDACTED], "
         "cameraRevision: " +
         std::to_string(cameraRevision_) + ", deviceKeyId: [REDACTED], proofMaterial: [REDACTED])";
}

CameraEnrollmentAcknowledgementTranscript::CameraEnrollmentAcknowledgementTranscript(
    CameraEnrollmentReceiptTranscript receipt, const QByteArray &receiptDigestSha256,
    const QByteArray &cameraPublicKeySpki)
    : receipt_(std::move(receipt)),
      receiptDigestSha256_(copiedBytes(receiptDigestSha256)),
      cameraPublicKeySpki_(copiedBytes(cameraPublicKeySpki)) {
  // The digest is taken as given apart from its length, because recomputing it needs the owner's
  // proof, which is not among the arguments.
  if (receiptDigestSha256_.size() != 32) throw TranscriptFailure("invalid_receipt_digest");
  requirePublicKey(cameraPublicKeySpki_, receipt_.cameraFingerprintSha256(),
                   QString::fromLatin1(kCameraAcknowledgementLabel));
}

QByteArray CameraEnrollmentAcknowledgementTranscript::transcriptBytes() const {
  return enrollmentTranscript(kLabel, [this](ControlPlaneTranscriptBuilder &b) {
    // Signs a few ids directly and the rest of the receipt through the digest, which covers the
    // full receipt bytes and the owner's proof.
    b.addText(receipt_.pairId()).addText(receipt_.relaySessionId()).addText(receipt_.requestId());
    b.addText(receipt_.cameraId()).addBytes(receiptDigestSha256_).addBytes(receipt_.cameraFingerprintSha256());
  });
}

QByteArray CameraEnrollmentAcknowledgementTranscript::sign(const CameraDeviceIdentity &identity) const {
  requireSigningKey(identity, cameraPublicKeySpki_, receipt_.cameraFingerprintSha256(), "camera_identity_mismatch");
  return identity.sign(transcriptBytes());
}

bool CameraEnrollmentAcknowledgementTranscript::verify(const QByteArray &signature) const noexcept {
  try {
    return verifyEnrollmentSignature(transcriptBytes(), cameraPublicKeySpki_, signature);
  } catch (...) {
    return false;
  }
}

CameraEnrollmentCommitTranscript::CameraEnrollmentCommitTranscript(CameraEnrollmentReceiptTranscript receipt,
                                                                   const QByteArray &receiptDigestSha256,
                                                                   const QByteArray &cameraProof)
    : receipt_(std::move(receipt)),
      receiptDigestSha256_(copiedBytes(receiptDigestSha256)),
      cameraProof_(copiedBytes(cameraProof)) {
  if (receiptDigestSha256_.size() != 32) throw TranscriptFailure("invalid_receipt_digest");
  // This object has no camera key, so it can check the form of the camera's proof but not verify
  // it. Verification belongs to the acknowledgement transcript, which holds that key.
  if (cameraProof_.size() != 64 || !isControlPlaneRawLowSP256Signature(cameraProof_)) {
    throw TranscriptFailure("invalid_camera_acknowledgement_proof");
  }
}

QByteArray CameraEnrollmentCommitTranscript::transcriptBytes() const {
  return enrollmentTranscript(kLabel, [this](ControlPlaneTranscriptBuilder &b) {
    b.addText(receipt_.pairId()).addText(receipt_.relaySessionId()).addText(receipt_.requestId());
    // Including the camera's signature ties the commit to one particular acknowledgement; another
    // signature over the same acknowledgement gives different commit bytes.
    b.addText(receipt_.cameraId()).addBytes(receiptDigestSha256_).addBytes(cameraProof_);
    b.addBytes(receipt_.ownerFingerprintSha256());
  });
}

QByteArray CameraEnrollmentCommitTranscript::sign(const AccountDeviceIdentity &identity) const {
  // The commit is signed with the same owner key as the receipt, so the expected key and
  // fingerprint come from the receipt and need no parameters of their own.
  requireSigningKey(identity, receipt_.ownerPublicKeySpki(), receipt_.ownerFingerprintSha256(),
                    "owner_identity_mismatch");
  return identity.sign(transcriptBytes());
}

bool CameraEnrollmentCommitTranscript::verify(const QByteArray &signature) const noexcept {
  try {
    return verifyEnrollmentSignature(transcriptBytes(), receipt_.ownerPublicKeySpki(), signature);
  } catch (...) {
    return false;
  }
}

}  // namespace qf
