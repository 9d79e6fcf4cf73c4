/*
 * Builds and checks the values exchanged when an account's recovery method is configured or
 * redeemed. In both flows an intent validates what is asked for, a challenge must restate that
 * intent, createProof signs a byte transcript of the two, and the proof's toJson sends the intent
 * again with the signatures. Results and the status are checked for shape on construction.
 * Constructors throw ControlPlaneProtocolException with a fixed code, so an object that exists has
 * passed its checks. Labels, field order and widths in the transcripts are part of what is signed.
 */
#include "network/recovery/account_recovery_wire.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/epoch_milliseconds.h"
#include "core/safe_display_text.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/control_plane_signature.h"
#include "security/identity/control_plane_transcript_builder.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QtEndian>

namespace qf {
namespace {

using Protocol = ControlPlaneProtocolException;

// Configuration challenges must carry the first audience and redemption challenges the second, so
// a challenge issued for one flow is refused in the other.
const char *const kControlPlaneAudienceText = "quillfence-control-plane";
const char *const kRecoveryAudienceText = "quillfence-account-recovery";

// Writes a fixed eight bytes, most significant first, whatever the host's byte order: 258 becomes
// 00 00 00 00 00 00 01 02. The fixed width is why numbers need no length prefix in a transcript.
void appendRecoveryInt64(QByteArray &out, qint64 value) {
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}

// Serves two uses: constructors call it for the check and drop the bytes, transcripts append the
// bytes it returns.
QByteArray recoveryIdBytes(const QString &text, const char *code) { return validateControlPlaneIdentifier(text, code); }

// Decodes just to check for 32 bytes in canonical form and hands back the text. The text is what
// JSON carries; the transcript decodes it again to sign the raw bytes.
QString checkedRecoveryKey32(QString text, const char *code) {
  decodeCanonicalBase64Url(text, code, 32);
  return text;
}

QString checkedMethodId(QString text, const char *code) {
  decodeCanonicalBase64Url(text, code, 16);
  return text;
}

// The minimum depends on the caller: 0 stands for an account with no recovery method yet and is
// accepted when configuring, while redemption, results and a configured status need at least 1.
void validateConfiguredGeneration(qint64 generation, qint64 minimum) {
  if (generation < minimum || generation > kMaxAccountRecoveryGeneration) {
    throw Protocol("invalid_account_recovery_generation");
  }
}

// A recovery public key in the canonical P-256 form and its fingerprint.
void validateRecoveryPublicKey(const QByteArray &spki, const QByteArray &fingerprint) {
  // 91 bytes is the DER SubjectPublicKeyInfo of an uncompressed P-256 point, 26 bytes of header
  // and 65 of point, so a compressed key fails on size. Transcripts append the key without a
  // length and rely on this fixed size.
  if (spki.size() != 91 || !P256PublicKey::fromSpki(byteView(spki))) throw Protocol("invalid_public_key");
  if (fingerprint.size() != 32) throw Protocol("invalid_device_fingerprint");
  // The fingerprint is SHA-256 over the whole encoded key, header included, not over the point
  // alone.
  if (!constantTimeBytesEqual(sha256(spki), fingerprint)) throw Protocol("public_key_fingerprint_mismatch");
}

// Zero and negative times are refused, so a time left at 0 does not pass as 1970.
bool isUtcAfterEpoch(qint64 epochMs) { return epochMs >= 1 && isRepresentableEpochMs(epochMs); }

void validateEnvelope(const ControlPlaneRecoveryChallengeEnvelope &envelope, const QString &expectedAction,
                      const char *expectedAudience, qint64 nowEpochMs) {
  if (envelope.action != expectedAction) throw Protocol("invalid_challenge_action");
  validateControlPlaneAuthenticationOrigin(envelope.origin);
  static const QRegularExpression audiencePattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  if (!audiencePattern.match(envelope.audience).hasMatch() || envelope.audience != QLatin1String(expectedAudience)) {
    throw Protocol("invalid_audience");
  }
  decodeCanonicalBase64Url(envelope.nonce, "invalid_nonce", 32);
  // Both times are at least 1 before they are subtracted, so the difference cannot overflow. Equal
  // times are refused; a lifetime of exactly kMaxRecoveryChallengeLifetimeMs is accepted.
  if (!isUtcAfterEpoch(envelope.createdAtEpochMs) || !isUtcAfterEpoch(envelope.expiresAtEpochMs) ||
      envelope.expiresAtEpochMs <= envelope.createdAtEpochMs ||
      envelope.expiresAtEpochMs - envelope.createdAtEpochMs > kMaxRecoveryChallengeLifetimeMs) {
    throw Protocol("invalid_challenge_expiry");
  }
  if (!isUtcAfterEpoch(nowEpochMs)) throw Protocol("invalid_challenge_clock");
  // The grace tolerates a local clock somewhat ahead of the issuer's. The bound is exclusive: one
  // millisecond before expiry plus grace still passes, the sum itself throws. The creation time is
  // not compared with the clock, so a clock running behind is accepted too.
  if (nowEpochMs >= envelope.expiresAtEpochMs + kRecoveryChallengeGraceMs) throw Protocol("challenge_expired");
}

// Shared end of the configuration and redemption transcripts. The nonce goes in as its 32 raw
// bytes. The three texts vary in length and carry a length prefix; without it "ab" then "c" would
// sign the same bytes as "a" then "bc".
void appendEnvelopeTail(QByteArray &out, const ControlPlaneRecoveryChallengeEnvelope &envelope) {
  out.append(decodeCanonicalBase64Url(envelope.nonce, "invalid_nonce", 32));
  out.append(controlPlaneLengthPrefixedText(envelope.action));
  out.append(controlPlaneLengthPrefixedText(envelope.origin));
  out.append(controlPlaneLengthPrefixedText(envelope.audience));
  appendRecoveryInt64(out, envelope.createdAtEpochMs);
  appendRecoveryInt64(out, envelope.expiresAtEpochMs);
}

// Copies the bytes instead of sharing the array, so a QByteArray made with fromRawData cannot
// leave the proof pointing into the caller's buffer. The constructors below copy their keys and
// digests in the same way.
QByteArray validatedRawLowS(const QByteArray &signature) {
  if (!isControlPlaneRawLowSP256Signature(signature)) throw Protocol("invalid_signature");
  return QByteArray(signature.constData(), signature.size());
}

// Prints with milliseconds and a Z suffix: 1000 gives "1970-01-01T00:00:01.000Z".
std::string utcTimeText(qint64 epochMs) {
  return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string base64Text(const QByteArray &bytes) { return canonicalBase64Url(bytes).toStdString(); }

}  // namespace

const QString &recoveryConfigureAction() {
  static const QString action = QStringLiteral("account_recovery.configure");
  return action;
}

const QString &recoveryCompleteAction() {
  static const QString action = QStringLiteral("account_recovery.complete");
  return action;
}

// Hashes the 16 decoded bytes, not the base64url text. Challenges and results name a method by
// this digest, so the intent's method id must pass through here before it can be compared with
// theirs.
QByteArray accountRecoveryMethodDigest(const QString &methodId) {
  return sha256(decodeCanonicalBase64Url(methodId, "invalid_recovery_method_id", 16));
}

// --- Status ---

ControlPlaneAccountRecoveryStatus::ControlPlaneAccountRecoveryStatus(bool configured, qint64 generation,
                                                                     std::optional<QByteArray> fingerprintSha256,
                                                                     std::optional<qint64> configuredAtEpochMs)
    : configured_(configured),
      generation_(generation),
      fingerprint_(std::move(fingerprintSha256)),
      configuredAt_(configuredAtEpochMs) {
  // The fields stand or fall together: a configured status needs a generation from 1, a 32-byte
  // fingerprint and a time; an unconfigured one needs generation 0 and neither of the others.
  // Unconfigured with generation 3, for instance, throws.
  if (configured_) {
    validateConfiguredGeneration(generation_, 1);
    if (!fingerprint_ || fingerprint_->size() != 32 || !configuredAt_ || !isUtcAfterEpoch(*configuredAt_)) {
      throw Protocol("invalid_account_recovery_status");
    }
  } else if (generation_ != 0 || fingerprint_ || configuredAt_) {
    throw Protocol("invalid_account_recovery_status");
  }
}

// The fingerprint shows as redacted even when there is none; the missing time is what prints as
// null.
std::string ControlPlaneAccountRecoveryStatus::printed() const {
  return "ControlPlaneAccountRecoveryStatus(configured: " + boolText(configured_) +
         ", generation: " + std::to_string(generation_) +
         ", configuredAt: " + (configuredAt_ ? utcTimeText(*configuredAt_) : std::string("null")) +
         ", fingerprint: [REDACTED])";
}

// --- Configuration ---

ControlPlaneAccountRecoveryConfigurationIntent::ControlPlaneAccountRecoveryConfigurationIntent(
    qint64 expectedGeneration, QString idempotencyKey, QString recoveryMethodId, QByteArray recoveryPublicKeySpki,
    QByteArray recoveryFingerprintSha256)
    : expectedGeneration_(expectedGeneration),
      spki_(recoveryPublicKeySpki.constData(), recoveryPublicKeySpki.size()),
      fingerprint_(recoveryFingerprintSha256.constData(), recoveryFingerprintSha256.size()) {
  // Generation 0 is allowed because a first setup has no earlier method to replace.
  validateConfiguredGeneration(expectedGeneration_, 0);
  idempotencyKey_ = checkedRecoveryKey32(std::move(idempotencyKey), "invalid_idempotency_key");
  recoveryMethodId_ = checkedMethodId(std::move(recoveryMethodId), "invalid_recovery_method_id");
  validateRecoveryPublicKey(spki_, fingerprint_);
}

Json ControlPlaneAccountRecoveryConfigurationIntent::toJson() const {
  Json body = Json::object();
  body["expectedGeneration"] = expectedGeneration_;
  body["idempotencyKey"] = idempotencyKey_.toStdString();
  body["recoveryMethodId"] = recoveryMethodId_.toStdString();
  body["recoveryPublicKeySpki"] = base64Text(spki_);
  body["recoveryFingerprintSha256"] = base64Text(fingerprint_);
  return body;
}

std::string ControlPlaneAccountRecoveryConfigurationIntent::printed() const {
  return "ControlPlaneAccountRecoveryConfigurationIntent(expectedGeneration: " + std::to_string(expectedGeneration_) +
         ", secrets: [REDACTED])";
}

// Static, so it works from loose values without an intent and repeats the checks the intent's
// constructor would make. The digest ties one setup to its generation, method and key.
QByteArray ControlPlaneAccountRecoveryConfigurationIntent::setupScopeDigest(qint64 expectedGeneration,
                                                                            const QByteArray &fingerprintSha256,
                                                                            const QString &methodId,
                                                                            const QByteArray &publicKeySpki) {
  validateConfiguredGeneration(expectedGeneration, 0);
  const QByteArray method = decodeCanonicalBase64Url(methodId, "invalid_recovery_method_id", 16);
  validateRecoveryPublicKey(publicKeySpki, fingerprintSha256);
  // The constructor stops at the literal's terminator, so the zero byte is appended by hand; it
  // closes the label, and no label can then be the beginning of another. After it come 8 + 16 + 91
  // + 32 = 147 bytes of fixed-width fields, which need no prefixes.
  QByteArray input("quillfence-account-recovery-setup-scope-v1");
  input.append('\0');
  appendRecoveryInt64(input, expectedGeneration);
  input.append(method);
  input.append(publicKeySpki);
  input.append(fingerprintSha256);
  return sha256(input);
}

// The arguments are moved into the members first and checked there, since the moved-from
// parameters no longer hold the values. The separate expectedGeneration is compared with the
// intent's and not stored.
ControlPlaneAccountRecoveryConfigurationChallenge::ControlPlaneAccountRecoveryConfigurationChallenge(
    ControlPlaneAccountRecoveryConfigurationIntent intent, QString challengeId, QString accountId, QString deviceKeyId,
    qint64 accountAuthRevision, qint64 expectedGeneration, QByteArray recoveryMethodIdDigestSha256,
    QByteArray recoveryFingerprintSha256, ControlPlaneRecoveryChallengeEnvelope envelope, qint64 nowEpochMs)
    : intent_(std::move(intent)),
      challengeId_(std::move(challengeId)),
      accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      accountAuthRevision_(accountAuthRevision),
      methodDigest_(recoveryMethodIdDigestSha256.constData(), recoveryMethodIdDigestSha256.size()),
      fingerprint_(recoveryFingerprintSha256.constData(), recoveryFingerprintSha256.size()),
      envelope_(std::move(envelope)) {
  recoveryIdBytes(challengeId_, "invalid_challenge_id");
  recoveryIdBytes(accountId_, "invalid_account_id");
  recoveryIdBytes(deviceKeyId_, "invalid_device_key_id");
  // The intent has no revision to compare this with, so only its range is checked; the signature
  // covers the value through the transcript.
  if (accountAuthRevision_ < 1) throw Protocol("invalid_account_auth_revision");
  // Generation, method and fingerprint mismatches share one code, so the caller learns that the
  // challenge belongs to another request but not which part differs.
  const Protocol scopeMismatch("account_recovery_challenge_scope_mismatch");
  if (expectedGeneration != intent_.expectedGeneration()) throw scopeMismatch;
  if (!constantTimeBytesEqual(methodDigest_, accountRecoveryMethodDigest(intent_.recoveryMethodId()))) {
    throw scopeMismatch;
  }
  if (!constantTimeBytesEqual(fingerprint_, intent_.recoveryFingerprintSha256())) throw scopeMismatch;
  // Expiry is judged here, against the time passed in; transcriptBytes and createProof do not look
  // at a clock.
  validateEnvelope(envelope_, recoveryConfigureAction(), kControlPlaneAudienceText, nowEpochMs);
}

// The bytes the device key signs. Moving, adding or re-encoding a field changes them, and
// signatures would no longer verify against the agreed layout; such a change needs a new label.
// The method enters as its digest, the recovery key in full.
QByteArray ControlPlaneAccountRecoveryConfigurationChallenge::transcriptBytes() const {
  QByteArray out("quillfence-account-recovery-configure-v1");
  out.append('\0');
  out.append(recoveryIdBytes(challengeId_, "invalid_challenge_id"));
  out.append(recoveryIdBytes(accountId_, "invalid_account_id"));
  out.append(recoveryIdBytes(deviceKeyId_, "invalid_device_key_id"));
  appendRecoveryInt64(out, accountAuthRevision_);
  appendRecoveryInt64(out, intent_.expectedGeneration());
  out.append(decodeCanonicalBase64Url(intent_.idempotencyKey(), "invalid_idempotency_key", 32));
  out.append(methodDigest_);
  out.append(intent_.recoveryPublicKeySpki());
  out.append(fingerprint_);
  appendEnvelopeTail(out, envelope_);
  return out;
}

ControlPlaneAccountRecoveryConfigurationProof ControlPlaneAccountRecoveryConfigurationChallenge::createProof(
    const AccountDeviceIdentity &identity) const {
  const QByteArray transcript = transcriptBytes();
  const QByteArray signature = identity.sign(transcript);
  // Checks the fresh signature with the identity's own public key, so a signature in another form,
  // or one from a key that does not match, stops here and is not sent.
  if (!verifyControlPlaneRawLowSP256Signature(transcript, identity.publicKeySpki(), signature)) {
    throw Protocol("account_recovery_configuration_proof_mismatch");
  }
  // The proof takes a copy of the challenge and may outlive this object.
  return ControlPlaneAccountRecoveryConfigurationProof(*this, signature);
}

std::string ControlPlaneAccountRecoveryConfigurationChallenge::printed() const {
  return "ControlPlaneAccountRecoveryConfigurationChallenge(accountAuthRevision: " +
         std::to_string(accountAuthRevision_) +
         ", expectedGeneration: " + std::to_string(intent_.expectedGeneration()) + ", secrets: [REDACTED])";
}

// Checks the signature's form, raw with a low S; the match with the transcript is established in
// createProof.
ControlPlaneAccountRecoveryConfigurationProof::ControlPlaneAccountRecoveryConfigurationProof(
    ControlPlaneAccountRecoveryConfigurationChallenge challenge, QByteArray signature)
    : challenge_(std::move(challenge)), signature_(validatedRawLowS(signature)) {}

// Repeats the whole intent next to the challenge id. The nonce travels as the text that came in
// the envelope, whereas the transcript holds its decoded bytes.
Json ControlPlaneAccountRecoveryConfigurationProof::toJson() const {
  Json body = challenge_.intent().toJson();
  body["challengeId"] = challenge_.challengeId().toStdString();
  body["nonce"] = challenge_.envelope().nonce.toStdString();
  body["signature"] = base64Text(signature_);
  return body;
}

ControlPlaneAccountRecoveryConfigurationResult::ControlPlaneAccountRecoveryConfigurationResult(
    QString accountId, qint64 generation, QByteArray recoveryMethodIdDigestSha256, QByteArray recoveryFingerprintSha256,
    qint64 configuredAtEpochMs, bool replayed)
    : accountId_(std::move(accountId)),
      generation_(generation),
      methodDigest_(recoveryMethodIdDigestSha256.constData(), recoveryMethodIdDigestSha256.size()),
      fingerprint_(recoveryFingerprintSha256.constData(), recoveryFingerprintSha256.size()),
      configuredAt_(configuredAtEpochMs),
      replayed_(replayed) {
  recoveryIdBytes(accountId_, "invalid_account_id");
  // A completed configuration has at least generation 1; 0 is reserved for an account without a
  // method.
  validateConfiguredGeneration(generation_, 1);
  if (methodDigest_.size() != 32 || fingerprint_.size() != 32 || !isUtcAfterEpoch(configuredAt_)) {
    throw Protocol("invalid_account_recovery_configuration_result");
  }
}

// --- Redemption ---

ControlPlaneAccountRecoveryIntent::ControlPlaneAccountRecoveryIntent(
    qint64 expectedGeneration, QString idempotencyKey, QString recoveryMethodId, QString replacementRecoveryMethodId,
    QString destinationLabel, QByteArray destinationPublicKeySpki, QByteArray destinationFingerprintSha256,
    QByteArray replacementRecoveryPublicKeySpki, QByteArray replacementRecoveryFingerprintSha256)
    : expectedGeneration_(expectedGeneration),
      label_(std::move(destinationLabel)),
      destinationSpki_(destinationPublicKeySpki.constData(), destinationPublicKeySpki.size()),
      destinationFingerprint_(destinationFingerprintSha256.constData(), destinationFingerprintSha256.size()),
      replacementSpki_(replacementRecoveryPublicKeySpki.constData(), replacementRecoveryPublicKeySpki.size()),
      replacementFingerprint_(replacementRecoveryFingerprintSha256.constData(),
                              replacementRecoveryFingerprintSha256.size()) {
  // Redemption needs a method that is already configured, so 0, allowed when configuring, is
  // refused.
  validateConfiguredGeneration(expectedGeneration_, 1);
  idempotencyKey_ = checkedRecoveryKey32(std::move(idempotencyKey), "invalid_idempotency_key");
  methodId_ = checkedMethodId(std::move(recoveryMethodId), "invalid_recovery_method_id");
  // Has its own code, so a bad replacement id can be told from a bad current one. The two key
  // checks below share their codes and do not say which key failed.
  replacementMethodId_ =
      checkedMethodId(std::move(replacementRecoveryMethodId), "invalid_replacement_recovery_method_id");
  // The label is the one free text of the intent. It is limited here and later signed with a
  // length prefix.
  if (!isSafeDisplayText(label_, 128)) throw Protocol("invalid_device_label");
  validateRecoveryPublicKey(destinationSpki_, destinationFingerprint_);
  validateRecoveryPublicKey(replacementSpki_, replacementFingerprint_);
}

Json ControlPlaneAccountRecoveryIntent::toJson() const {
  Json destination = Json::object();
  destination["publicKeySpki"] = base64Text(destinationSpki_);
  destination["fingerprintSha256"] = base64Text(destinationFingerprint_);
  destination["label"] = label_.toStdString();
  Json body = Json::object();
  body["expectedGeneration"] = expectedGeneration_;
  body["idempotencyKey"] = idempotencyKey_.toStdString();
  body["recoveryMethodId"] = methodId_.toStdString();
  body["destinationDeviceKey"] = destination;
  body["replacementRecoveryMethodId"] = replacementMethodId_.toStdString();
  body["replacementRecoveryPublicKeySpki"] = base64Text(replacementSpki_);
  body["replacementRecoveryFingerprintSha256"] = base64Text(replacementFingerprint_);
  return body;
}

std::string ControlPlaneAccountRecoveryIntent::printed() const {
  return "ControlPlaneAccountRecoveryIntent(expectedGeneration: " + std::to_string(expectedGeneration_) +
         ", secrets: [REDACTED])";
}

ControlPlaneAccountRecoveryChallenge::ControlPlaneAccountRecoveryChallenge(
    ControlPlaneAccountRecoveryIntent intent, QString challengeId, QString destinationDeviceKeyId,
    qint64 expectedGeneration, QByteArray recoveryMethodIdDigestSha256, QByteArray destinationFingerprintSha256,
    QByteArray replacementRecoveryMethodIdDigestSha256, QByteArray replacementRecoveryFingerprintSha256,
    ControlPlaneRecoveryChallengeEnvelope envelope, qint64 nowEpochMs)
    : intent_(std::move(intent)),
      challengeId_(std::move(challengeId)),
      destinationDeviceKeyId_(std::move(destinationDeviceKeyId)),
      methodDigest_(recoveryMethodIdDigestSha256.constData(), recoveryMethodIdDigestSha256.size()),
      destinationFingerprint_(destinationFingerprintSha256.constData(), destinationFingerprintSha256.size()),
      replacementMethodDigest_(replacementRecoveryMethodIdDigestSha256.constData(),
                               replacementRecoveryMethodIdDigestSha256.size()),
      replacementFingerprint_(replacementRecoveryFingerprintSha256.constData(),
                              replacementRecoveryFingerprintSha256.size()),
      envelope_(std::move(envelope)) {
  recoveryIdBytes(challengeId_, "invalid_challenge_id");
  recoveryIdBytes(destinationDeviceKeyId_, "invalid_destination_device_key_id");
  const Protocol scopeMismatch("account_recovery_challenge_scope_mismatch");
  if (expectedGeneration != intent_.expectedGeneration()) throw scopeMismatch;
  // The four digests are compared in full before any result is acted on, so neither the error nor
  // the time taken shows which one differed.
  const bool sameMethod =
      constantTimeBytesEqual(methodDigest_, accountRecoveryMethodDigest(intent_.recoveryMethodId()));
  const bool sameDestination = constantTimeBytesEqual(destinationFingerprint_, intent_.destinationFingerprintSha256());
  const bool sameReplacementMethod = constantTimeBytesEqual(
      replacementMethodDigest_, accountRecoveryMethodDigest(intent_.replacementRecoveryMethodId()));
  const bool sameReplacement =
      constantTimeBytesEqual(replacementFingerprint_, intent_.replacementRecoveryFingerprintSha256());
  if (!sameMethod || !sameDestination || !sameReplacementMethod || !sameReplacement) throw scopeMismatch;
  // Expects the redemption action and audience, so a configuration challenge cannot be completed
  // as a recovery.
  validateEnvelope(envelope_, recoveryCompleteAction(), kRecoveryAudienceText, nowEpochMs);
}

// Both redemption signatures cover the same fields and differ just in the leading label. A
// signature made to authorize the recovery therefore does not verify as the destination's, nor the
// other way round.
QByteArray ControlPlaneAccountRecoveryChallenge::transcriptWith(const char *label) const {
  QByteArray out(label);
  out.append('\0');
  out.append(recoveryIdBytes(challengeId_, "invalid_challenge_id"));
  out.append(recoveryIdBytes(destinationDeviceKeyId_, "invalid_destination_device_key_id"));
  appendRecoveryInt64(out, intent_.expectedGeneration());
  out.append(decodeCanonicalBase64Url(intent_.idempotencyKey(), "invalid_idempotency_key", 32));
  out.append(methodDigest_);
  out.append(intent_.destinationPublicKeySpki());
  out.append(destinationFingerprint_);
  // Variable in length, unlike the keys and digests around it, hence the prefix: without it, bytes
  // could shift between the label and the digest that follows.
  out.append(controlPlaneLengthPrefixedText(intent_.destinationLabel()));
  out.append(replacementMethodDigest_);
  out.append(intent_.replacementRecoveryPublicKeySpki());
  out.append(replacementFingerprint_);
  appendEnvelopeTail(out, envelope_);
  return out;
}

// Signed with the recovery kit's key, outside this class; createProof receives the finished
// signature.
QByteArray ControlPlaneAccountRecoveryChallenge::recoveryTranscriptBytes() const {
  return transcriptWith("quillfence-account-recovery-authorize-v1");
}

// Signed in createProof with the key of the device that is being added.
QByteArray ControlPlaneAccountRecoveryChallenge::destinationTranscriptBytes() const {
  return transcriptWith("quillfence-account-recovery-destination-v1");
}

ControlPlaneAccountRecoveryProof ControlPlaneAccountRecoveryChallenge::createProof(
    const AccountDeviceIdentity &identity, const QByteArray &kitPublicKeySpki, const QByteArray &kitSignature) const {
  // The kit's authorization is verified before the device key is used. The intent holds the
  // destination and replacement keys but not the key of the method being redeemed, so the caller
  // passes that one in.
  if (!verifyControlPlaneRawLowSP256Signature(recoveryTranscriptBytes(), kitPublicKeySpki, kitSignature)) {
    throw Protocol("account_recovery_authorization_proof_mismatch");
  }
  // The identity must be the one named in the intent before it signs anything.
  if (!constantTimeBytesEqual(identity.publicKeySpki(), intent_.destinationPublicKeySpki())) {
    throw Protocol("account_recovery_destination_identity_mismatch");
  }
  const QByteArray destinationTranscript = destinationTranscriptBytes();
  const QByteArray destinationSignature = identity.sign(destinationTranscript);
  // Verifies with the key from the intent, the one the request names as destination, rather than
  // asking the identity again.
  if (!verifyControlPlaneRawLowSP256Signature(destinationTranscript, intent_.destinationPublicKeySpki(),
                                              destinationSignature)) {
    throw Protocol("account_recovery_destination_proof_mismatch");
  }
  return ControlPlaneAccountRecoveryProof(*this, kitSignature, destinationSignature);
}

std::string ControlPlaneAccountRecoveryChallenge::printed() const {
  return "ControlPlaneAccountRecoveryChallenge(expectedGeneration: " + std::to_string(intent_.expectedGeneration()) +
         ", secrets: [REDACTED])";
}

// Both signatures pass the same form check and fail with the same "invalid_signature".
ControlPlaneAccountRecoveryProof::ControlPlaneAccountRecoveryProof(ControlPlaneAccountRecoveryChallenge challenge,
                                                                   QByteArray recoverySignature,
                                                                   QByteArray destinationSignature)
    : challenge_(std::move(challenge)),
      recoverySignature_(validatedRawLowS(recoverySignature)),
      destinationSignature_(validatedRawLowS(destinationSignature)) {}

Json ControlPlaneAccountRecoveryProof::toJson() const {
  Json body = challenge_.intent().toJson();
  body["challengeId"] = challenge_.challengeId().toStdString();
  body["nonce"] = challenge_.envelope().nonce.toStdString();
  body["recoverySignature"] = base64Text(recoverySignature_);
  body["destinationSignature"] = base64Text(destinationSignature_);
  return body;
}

ControlPlaneAccountRecoveryResult::ControlPlaneAccountRecoveryResult(QString accountId, QString deviceKeyId,
                                                                     QString spaceId, qint64 generation,
                                                                     QByteArray recoveryMethodIdDigestSha256,
                                                                     QByteArray recoveryFingerprintSha256,
                                                                     qint64 recoveredAtEpochMs, bool replayed)
    : accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      spaceId_(std::move(spaceId)),
      generation_(generation),
      methodDigest_(recoveryMethodIdDigestSha256.constData(), recoveryMethodIdDigestSha256.size()),
      fingerprint_(recoveryFingerprintSha256.constData(), recoveryFingerprintSha256.size()),
      recoveredAt_(recoveredAtEpochMs),
      replayed_(replayed) {
  // The ids are checked for form and their bytes dropped; receiptDigestSha256 derives them again.
  recoveryIdBytes(accountId_, "invalid_account_id");
  recoveryIdBytes(deviceKeyId_, "invalid_device_key_id");
  recoveryIdBytes(spaceId_, "invalid_space_id");
  validateConfiguredGeneration(generation_, 1);
  if (methodDigest_.size() != 32 || fingerprint_.size() != 32 || !isUtcAfterEpoch(recoveredAt_)) {
    throw Protocol("invalid_account_recovery_result");
  }
}

// Digest of the recovery's outcome. replayed_ is left out on purpose of sameness: a repeated
// answer with the same ids, generation, digests and time gives the same receipt as the first. The
// label keeps it distinct from the setup scope digest.
QByteArray ControlPlaneAccountRecoveryResult::receiptDigestSha256() const {
  QByteArray input("quillfence-account-recovery-receipt-v1");
  input.append('\0');
  input.append(recoveryIdBytes(accountId_, "invalid_account_id"));
  input.append(recoveryIdBytes(deviceKeyId_, "invalid_device_key_id"));
  input.append(recoveryIdBytes(spaceId_, "invalid_space_id"));
  appendRecoveryInt64(input, generation_);
  input.append(methodDigest_);
  input.append(fingerprint_);
  appendRecoveryInt64(input, recoveredAt_);
  return sha256(input);
}

}  // namespace qf
