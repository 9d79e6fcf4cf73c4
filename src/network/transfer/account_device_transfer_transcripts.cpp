/*
 * Turns the values of a device transfer into byte strings of fixed field order, then hashes, signs
 * or verifies those bytes. The intent is the base: its digest is one field of the request
 * transcript, and the request rebuilds the intent from its parts to confirm that digest before it
 * can exist. The receipt takes a request digest and an activation digest as ready 32-byte inputs
 * and binds them to the source key. Constructors do the checking, so signing and verifying can
 * rebuild the same bytes on each call. Changing a label, a field's encoding or the field order
 * changes every digest and signature made over that transcript.
 */
#include "network/transfer/account_device_transfer_transcripts.h"

#include "core/constant_time_bytes.h"
#include "core/safe_display_text.h"
#include "domain/pairing/pairing_values.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/canonical_p256_public_key.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/control_plane_signature.h"
#include "security/identity/control_plane_transcript_builder.h"

#include <QRegularExpression>

namespace qf {
namespace transfer_detail {

// Runs the check and rethrows control plane and pairing failures as the transfer exception,
// carrying over just the code. Exceptions of unrelated types pass through unchanged.
void asTransferProtocol(const std::function<void()> &check) {
  try {
    check();
  } catch (const ControlPlaneProtocolException &failure) {
    throw AccountDeviceTransferProtocolException(failure.code());
  } catch (const PairingProtocolException &failure) {
    throw AccountDeviceTransferProtocolException(failure.code());
  }
}

// Seeds the buffer with what the builder writes for the label, so every later field lands after
// it. Intent, request and receipt each use their own label, which keeps the bytes of one kind from
// being accepted as another.
TransferTranscriptWriter::TransferTranscriptWriter(const char *label) {
  try {
    bytes_ = ControlPlaneTranscriptBuilder(QString::fromLatin1(label)).takeBytes();
  } catch (const ControlPlaneTranscriptFormatError &) {
    throw AccountDeviceTransferProtocolException("invalid_transcript_value");
  }
}

// The length prefix keeps neighbouring fields apart: "ab" then "c" gives other bytes than "a" then
// "bc". The field is encoded before the append, so a format failure leaves the buffer as it was.
TransferTranscriptWriter &TransferTranscriptWriter::text(const QString &value) {
  try {
    bytes_.append(controlPlaneLengthPrefixedText(value));
  } catch (const ControlPlaneTranscriptFormatError &) {
    throw AccountDeviceTransferProtocolException("invalid_transcript_value");
  }
  return *this;
}

// Writes a 4-byte big-endian length, then the raw bytes. A 32-byte digest becomes 00 00 00 20 plus
// its content, 36 bytes in all; an empty value still writes four zero bytes and so keeps its
// place.
TransferTranscriptWriter &TransferTranscriptWriter::bytes(const QByteArray &value) {
  if (value.size() > ControlPlaneTranscriptBuilder::kMaxFieldBytes) {
    throw AccountDeviceTransferProtocolException("invalid_transcript_value");
  }
  const quint32 length = static_cast<quint32>(value.size());
  const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
  // The explicit count of 4 is needed because the prefix usually holds zero bytes and has no
  // terminator, so it can't be appended as a C string.
  bytes_.append(prefix, 4).append(value);
  return *this;
}

// Appends a fixed 8 bytes with no length prefix: 258 becomes 00 00 00 00 00 00 01 02. Zero is
// accepted.
TransferTranscriptWriter &TransferTranscriptWriter::int64(qint64 value) {
  if (value < 0) throw AccountDeviceTransferProtocolException("invalid_transcript_timestamp");
  try {
    // The builder writes the 8 big-endian bytes after its label; keep only those.
    const QByteArray field = ControlPlaneTranscriptBuilder(QStringLiteral("t")).addSignedInt64(value).takeBytes();
    bytes_.append(field.right(8));
  } catch (const ControlPlaneTranscriptFormatError &) {
    throw AccountDeviceTransferProtocolException("invalid_transcript_timestamp");
  }
  return *this;
}

// Checks alphabet and length only and decodes nothing, unlike the request id. The end anchor \z is
// stricter than $, which would also match before a final line break.
void validateTransferRelaySessionId(const QString &relaySessionId) {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{22}\\z"));
  if (!pattern.match(relaySessionId).hasMatch()) {
    throw AccountDeviceTransferProtocolException("invalid_relay_session_id");
  }
}

// Serves as decoder and as validator: constructors call it and drop the result, while the
// transcripts write the decoded 32 bytes instead of the text.
QByteArray decodeTransferRequestId(const QString &requestId) {
  QByteArray decoded;
  asTransferProtocol([&] { decoded = decodeCanonicalBase64Url(requestId, "invalid_device_transfer_request_id", 32); });
  return decoded;
}

}  // namespace transfer_detail

namespace {

using transfer_detail::asTransferProtocol;
using transfer_detail::decodeTransferRequestId;
using transfer_detail::TransferTranscriptWriter;

// The caller picks the code, so the failure names the digest that was wrong. The receipt's digest
// getters read exactly 32 bytes and depend on this check.
void requireTranscriptDigest(const QByteArray &digest, const char *code) {
  if (digest.size() != 32) throw AccountDeviceTransferProtocolException(code);
}

// Both comparisons finish before the results are joined. Putting the calls directly into the &&
// would skip the second one after a mismatch and let the timing show which part differed.
bool identityHoldsKey(const AccountDeviceIdentity &identity, const QByteArray &spki, const QByteArray &fingerprint) {
  const bool sameKey = constantTimeBytesEqual(identity.publicKeySpki(), spki);
  const bool sameFingerprint = constantTimeBytesEqual(identity.fingerprintSha256(), fingerprint);
  return sameKey && sameFingerprint;
}

}  // namespace

// The byte arrays are copied through pointer and size, which gives this object its own buffers and
// keeps embedded zeros. The checks read the members because the string parameters have already
// been moved from.
AccountDeviceTransferIntent::AccountDeviceTransferIntent(QString requestId, QString deviceLabel,
                                                         QByteArray publicKeySpki, QByteArray fingerprintSha256)
    : requestId_(std::move(requestId)),
      deviceLabel_(std::move(deviceLabel)),
      publicKeySpki_(publicKeySpki.constData(), publicKeySpki.size()),
      fingerprintSha256_(fingerprintSha256.constData(), fingerprintSha256.size()) {
  decodeTransferRequestId(requestId_);
  if (!isSafeDisplayText(deviceLabel_, 128, 128)) throw AccountDeviceTransferProtocolException("invalid_device_label");
  // The temporary exists only for the checks in its constructor. Fingerprint comes first and key
  // last; both are byte arrays here, so mind the order.
  asTransferProtocol([&] { ControlPlanePublicKeyInput(fingerprintSha256_, deviceLabel_, publicKeySpki_); });
}

QByteArray AccountDeviceTransferIntent::transcriptBytes() const {
  TransferTranscriptWriter writer("quillfence-account-device-transfer-intent-v1");
  writer.bytes(decodeTransferRequestId(requestId_))
      .text(deviceLabel_)
      .text(QString::fromLatin1(kTransferDeviceKind))
      .bytes(publicKeySpki_)
      .bytes(fingerprintSha256_);
  return writer.result();
}

QByteArray AccountDeviceTransferIntent::digestSha256() const { return sha256(transcriptBytes()); }

// Binary values travel as canonical base64url and the label as UTF-8. The request id is not part
// of this object.
Json AccountDeviceTransferIntent::toDeviceKeyJson() const {
  Json key = Json::object();
  key["publicKeySpki"] = canonicalBase64Url(publicKeySpki_).toStdString();
  key["fingerprintSha256"] = canonicalBase64Url(fingerprintSha256_).toStdString();
  key["label"] = deviceLabel_.toStdString();
  key["kind"] = kTransferDeviceKind;
  key["assurance"] = kTransferDeviceAssurance;
  return key;
}

bool AccountDeviceTransferIntent::sameIntentAs(const AccountDeviceTransferIntent &other) const {
  const bool sameKey = constantTimeBytesEqual(publicKeySpki_, other.publicKeySpki_);
  const bool sameFingerprint = constantTimeBytesEqual(fingerprintSha256_, other.fingerprintSha256_);
  return requestId_ == other.requestId_ && deviceLabel_ == other.deviceLabel_ && sameKey && sameFingerprint;
}

bool AccountDeviceTransferIntent::isHeldBy(const AccountDeviceIdentity &identity) const {
  return identityHoldsKey(identity, publicKeySpki_, fingerprintSha256_);
}

// Reads no field, so printing an intent can't reveal its values. Kind and assurance are spelled
// out here and don't follow the constants.
std::string AccountDeviceTransferIntent::printed() const {
  return "AccountDeviceTransferIntent(requestId: [REDACTED], deviceLabel: [REDACTED], kind: viewer, assurance: "
         "software_protected, proofMaterial: [REDACTED])";
}

namespace {

// Validates the loose parts of a request, rebuilds the intent and compares its digest with the
// claimed one. If the digest was made for the label "Desk" but the label given is "Desk 2", the
// recomputed digest differs and the request is refused. The order of the checks decides which code
// is reported when several values are bad.
AccountDeviceTransferIntent checkedRequestIntent(const QString &destinationPairDeviceId, const QString &deviceLabel,
                                                 const QByteArray &fingerprintSha256,
                                                 const QByteArray &intentDigestSha256, const QString &pairId,
                                                 const QByteArray &publicKeySpki, const QString &relaySessionId,
                                                 const QString &requestId) {
  // Checked ahead of the comparison so that a digest of the wrong length is reported as malformed,
  // not as a mismatch.
  requireTranscriptDigest(intentDigestSha256, "invalid_transfer_intent_digest");
  asTransferProtocol([&] { validatePairId(pairId); });
  transfer_detail::validateTransferRelaySessionId(relaySessionId);
  // The intent constructor decodes this id again; doing it here reports a bad request id before a
  // bad device id.
  decodeTransferRequestId(requestId);
  asTransferProtocol([&] { validateDeviceId(destinationPairDeviceId); });
  AccountDeviceTransferIntent intent(requestId, deviceLabel, publicKeySpki, fingerprintSha256);
  if (!constantTimeBytesEqual(intent.digestSha256(), intentDigestSha256)) {
    throw AccountDeviceTransferProtocolException("transfer_intent_digest_mismatch");
  }
  return intent;
}

}  // namespace

// The strings are passed on as copies, not moved. The evaluation order of arguments is
// unspecified, so a move could empty pairId before checkedRequestIntent reads it.
AccountDeviceTransferRequestTranscript::AccountDeviceTransferRequestTranscript(
    QString destinationPairDeviceId, QString deviceLabel, QByteArray fingerprintSha256, QByteArray intentDigestSha256,
    QString pairId, QByteArray publicKeySpki, QString relaySessionId, QString requestId)
    : AccountDeviceTransferRequestTranscript(
          pairId, relaySessionId, destinationPairDeviceId,
          checkedRequestIntent(destinationPairDeviceId, deviceLabel, fingerprintSha256, intentDigestSha256, pairId,
                               publicKeySpki, relaySessionId, requestId)) {}

// Does no checking itself and relies on the public constructor having validated the ids and built
// the intent.
AccountDeviceTransferRequestTranscript::AccountDeviceTransferRequestTranscript(QString pairId, QString relaySessionId,
                                                                               QString destinationPairDeviceId,
                                                                               AccountDeviceTransferIntent intent)
    : pairId_(std::move(pairId)),
      relaySessionId_(std::move(relaySessionId)),
      destinationPairDeviceId_(std::move(destinationPairDeviceId)),
      intent_(std::move(intent)) {}

// Supplies the intent's own digest, so the digest comparison holds, while the pair, session and
// device ids still get checked. The constructor takes its strings in another order than this
// method, and the compiler won't notice a swap.
AccountDeviceTransferRequestTranscript AccountDeviceTransferRequestTranscript::forIntent(
    const AccountDeviceTransferIntent &intent, QString pairId, QString relaySessionId,
    QString destinationPairDeviceId) {
  return AccountDeviceTransferRequestTranscript(std::move(destinationPairDeviceId), intent.deviceLabel(),
                                                intent.fingerprintSha256(), intent.digestSha256(), std::move(pairId),
                                                intent.publicKeySpki(), std::move(relaySessionId), intent.requestId());
}

// The ids tie the intent to one pair, relay session and destination device. The intent digest is
// recomputed here and goes last.
QByteArray AccountDeviceTransferRequestTranscript::transcriptBytes() const {
  TransferTranscriptWriter writer("quillfence-account-device-transfer-request-v1");
  writer.text(pairId_)
      .text(relaySessionId_)
      .bytes(decodeTransferRequestId(intent_.requestId()))
      .text(destinationPairDeviceId_)
      .text(intent_.deviceLabel())
      .text(QString::fromLatin1(kTransferDeviceKind))
      .bytes(intent_.publicKeySpki())
      .bytes(intent_.fingerprintSha256())
      .bytes(intent_.digestSha256());
  return writer.result();
}

QByteArray AccountDeviceTransferRequestTranscript::digestSha256() const { return sha256(transcriptBytes()); }

QByteArray AccountDeviceTransferRequestTranscript::sign(const AccountDeviceIdentity &identity) const {
  // Checked before signing because verify() uses the intent's key, so a proof from another key
  // would never pass.
  if (!intent_.isHeldBy(identity)) throw AccountDeviceTransferProtocolException("destination_identity_mismatch");
  return identity.sign(transcriptBytes());
}

// True shows that the signer held the key carried in this request. Whether that key is the
// expected one is for the caller to decide.
bool AccountDeviceTransferRequestTranscript::verify(const QByteArray &destinationProof) const {
  return verifyControlPlaneRawLowSP256Signature(transcriptBytes(), intent_.publicKeySpki(), destinationProof);
}

std::string AccountDeviceTransferRequestTranscript::printed() const {
  return "AccountDeviceTransferRequestTranscript(pairId: [REDACTED], relaySessionId: [REDACTED], requestId: "
         "[REDACTED], destinationPairDeviceId: [REDACTED], deviceLabel: [REDACTED], proofMaterial: [REDACTED])";
}

// Two digests of equal length are among the parameters, so swapping them passes every check here
// and shows up only as different transcript bytes.
AccountDeviceTransferReceiptTranscript::AccountDeviceTransferReceiptTranscript(
    QByteArray activationTranscriptDigestSha256, QString pairId, QString relaySessionId, QString requestId,
    QByteArray requestTranscriptDigestSha256, QByteArray sourceFingerprintSha256, QString sourcePairDeviceId,
    QByteArray sourcePublicKeySpki)
    : pairId_(std::move(pairId)),
      relaySessionId_(std::move(relaySessionId)),
      requestId_(std::move(requestId)),
      sourcePairDeviceId_(std::move(sourcePairDeviceId)),
      requestDigest_(requestTranscriptDigestSha256.constData(), requestTranscriptDigestSha256.size()),
      activationDigest_(activationTranscriptDigestSha256.constData(), activationTranscriptDigestSha256.size()),
      sourceKey_(sourcePublicKeySpki.constData(), sourcePublicKeySpki.size()),
      sourceFingerprint_(sourceFingerprintSha256.constData(), sourceFingerprintSha256.size()) {
  requireTranscriptDigest(requestDigest_, "invalid_request_transcript_digest");
  requireTranscriptDigest(activationDigest_, "invalid_activation_transcript_digest");
  asTransferProtocol([&] { validatePairId(pairId_); });
  transfer_detail::validateTransferRelaySessionId(relaySessionId_);
  decodeTransferRequestId(requestId_);
  asTransferProtocol([&] { validateDeviceId(sourcePairDeviceId_); });
  // A receipt carries no device label, but the key check needs one, so a constant fills the place.
  // It never enters the transcript.
  asTransferProtocol([&] {
    ControlPlanePublicKeyInput(sourceFingerprint_, QString::fromLatin1(kTransferSourceProofLabel), sourceKey_);
  });
}

// The two digests bind the receipt to one request and one activation. Nothing but their position
// tells them apart.
QByteArray AccountDeviceTransferReceiptTranscript::transcriptBytes() const {
  TransferTranscriptWriter writer("quillfence-account-device-transfer-receipt-v1");
  writer.text(pairId_)
      .text(relaySessionId_)
      .bytes(decodeTransferRequestId(requestId_))
      .text(sourcePairDeviceId_)
      .bytes(requestDigest_)
      .bytes(activationDigest_)
      .bytes(sourceKey_)
      .bytes(sourceFingerprint_);
  return writer.result();
}

QByteArray AccountDeviceTransferReceiptTranscript::receiptDigestSha256(const QByteArray &destinationActivationProof,
                                                                       const QByteArray &sourceProof) const {
  // Tests the form of the proofs only; neither key nor message is involved, so a pass doesn't mean
  // that they verify.
  if (!isControlPlaneRawLowSP256Signature(sourceProof) ||
      !isControlPlaneRawLowSP256Signature(destinationActivationProof)) {
    throw AccountDeviceTransferProtocolException("invalid_signature");
  }
  // The proofs are joined without length prefixes, which stays unambiguous because a raw P-256
  // signature has a fixed 64 bytes. The source proof comes first here, although it is the second
  // parameter.
  return sha256(transcriptBytes() + sourceProof + destinationActivationProof);
}

QByteArray AccountDeviceTransferReceiptTranscript::sign(const AccountDeviceIdentity &identity) const {
  if (!identityHoldsKey(identity, sourceKey_, sourceFingerprint_)) {
    throw AccountDeviceTransferProtocolException("source_identity_mismatch");
  }
  return identity.sign(transcriptBytes());
}

// Checks against the source key stored in this receipt, the same key that sign() demands of the
// identity.
bool AccountDeviceTransferReceiptTranscript::verify(const QByteArray &sourceProof) const {
  return verifyControlPlaneRawLowSP256Signature(transcriptBytes(), sourceKey_, sourceProof);
}

std::string AccountDeviceTransferReceiptTranscript::printed() const {
  return "AccountDeviceTransferReceiptTranscript(pairId: [REDACTED], relaySessionId: [REDACTED], requestId: "
         "[REDACTED], sourcePairDeviceId: [REDACTED], proofMaterial: [REDACTED])";
}

}  // namespace qf
