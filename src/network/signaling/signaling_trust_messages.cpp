// Wire forms, printed forms and checks of the camera enrollment and account device transfer
// messages, and of the keep-alive and error messages.
#include "network/signaling/signaling_messages.h"
#include "network/signaling/signaling_message_support.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/safe_display_text.h"
#include "network/wire/canonical_p256_public_key.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/byte_view.h"
#include "security/crypto/p256.h"
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qf {

using namespace signaling_detail;

// camera enrollment ---------------------------------------------------------------------------------

namespace {
// Passed to checkKey for keys of the enrollment family. It is not compared with the keyLabel
// field, which is text from the peer and goes through checkLabel.
constexpr const char *kEnrollmentKeyLabel = "Camera enrollment transfer";
constexpr const char *kTransferKeyLabel = "Account device transfer";
// Refusal code shared by the enrollment messages for a sender in the wrong role. As std::string
// objects with static storage, these codes are built at start-up, so validation must not run from
// another source file's static initialisers.
const std::string kEnrollmentOrigin = "invalid_camera_enrollment_origin";
const std::string kTransferOrigin = "invalid_account_device_transfer_origin";
}  // namespace

// Writes the fields as they are, without checking them; validateFields has to run separately. The
// keys must stay in step with the list in printedFields below, which repeats them by hand.
Json wireObject(const CameraEnrollmentRequestFields &f) {
  Json o = typed(SignalingMessageType::cameraEnrollmentRequest);
  o["sessionId"] = textWire(f.sessionId);
  o["requestId"] = textWire(f.requestId);
  o["cameraName"] = textWire(f.cameraName);
  o["keyLabel"] = textWire(f.keyLabel);
  o["publicKeySpki"] = bytesWire(f.publicKeySpki);
  o["fingerprintSha256"] = bytesWire(f.fingerprintSha256);
  o["cameraProof"] = bytesWire(f.cameraProof);
  return o;
}
// The fields parameter has no name because no value is read: redactedForm gets the key names only,
// so a value cannot reach the text.
std::string printedFields(const CameraEnrollmentRequestFields &, const std::string &origin) {
  return redactedForm(
      "CameraEnrollmentRequestMessage",
      {"sessionId", "requestId", "cameraName", "keyLabel", "publicKeySpki", "fingerprintSha256", "cameraProof"},
      ", origin: " + origin);
}
// The first failed check throws, so the order decides which code the peer's error yields. The
// sender role comes last: a request from a viewer with a bad camera name reports
// invalid_cameraName, not the origin code.
void validateFields(const CameraEnrollmentRequestFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound) {
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkId(f.requestId, 32, "invalid_requestId");
  checkLabel(f.cameraName, "invalid_cameraName");
  checkLabel(f.keyLabel, "invalid_keyLabel");
  // The key and its fingerprint are handed over together, as one pair under one code, so a bad key
  // and a bad fingerprint look alike to the caller.
  checkKey(f.publicKeySpki, f.fingerprintSha256, kEnrollmentKeyLabel, "invalid_camera_enrollment_public_key");
  // Gets the proof bytes alone, with no key and no signed content. A pass therefore covers the
  // form of the proof and does not show that it belongs to the key above.
  checkLowS(f.cameraProof, "invalid_cameraProof");
  checkSenderRole(origin, inbound, PairingRole::camera, kEnrollmentOrigin);
}

Json wireObject(const CameraEnrollmentReceiptFields &f) {
  Json o = typed(SignalingMessageType::cameraEnrollmentReceipt);
  o["sessionId"] = textWire(f.sessionId);
  o["requestId"] = textWire(f.requestId);
  o["accountId"] = textWire(f.accountId);
  o["spaceId"] = textWire(f.spaceId);
  o["cameraId"] = textWire(f.cameraId);
  o["cameraRevision"] = f.cameraRevision;
  o["deviceKeyId"] = textWire(f.deviceKeyId);
  o["fingerprintSha256"] = bytesWire(f.fingerprintSha256);
  o["enrollmentIntentDigestSha256"] = bytesWire(f.enrollmentIntentDigestSha256);
  o["ownerPublicKeySpki"] = bytesWire(f.ownerPublicKeySpki);
  o["ownerFingerprintSha256"] = bytesWire(f.ownerFingerprintSha256);
  o["ownerProof"] = bytesWire(f.ownerProof);
  return o;
}
// Spelled out by hand and not through redactedForm, because the revision is shown as a number:
// revision 7 prints "cameraRevision: 7" while the rest stays redacted. A new field has to be added
// to this text as well.
std::string printedFields(const CameraEnrollmentReceiptFields &f, const std::string &origin) {
  return "CameraEnrollmentReceiptMessage(sessionId: [REDACTED], requestId: [REDACTED], accountId: [REDACTED], "
         "spaceId: [REDACTED], cameraId: [REDACTED], cameraRevision: " +
         std::to_string(f.cameraRevision) +
         ", deviceKeyId: [REDACTED], fingerprintSha256: [REDACTED], enrollmentIntentDigestSha256: [REDACTED], "
         "ownerPublicKeySpki: [REDACTED], ownerFingerprintSha256: [REDACTED], ownerProof: [REDACTED], origin: " +
         origin + ")";
}
void validateFields(const CameraEnrollmentReceiptFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound) {
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkId(f.requestId, 32, "invalid_requestId");
  checkId(f.accountId, 16, "invalid_accountId");
  checkId(f.spaceId, 16, "invalid_spaceId");
  checkId(f.cameraId, 16, "invalid_cameraId");
  checkId(f.deviceKeyId, 16, "invalid_deviceKeyId");
  // Accepts 1 up to 9223372036854775806. Refusing the largest qint64 means that adding one to an
  // accepted revision cannot overflow.
  if (f.cameraRevision < 1 || f.cameraRevision == std::numeric_limits<qint64>::max()) refuse("invalid_camera_revision");
  // Only the size of a SHA-256 value is tested for these two digests. Whether they agree with the
  // earlier request is not decided here, since this function sees the receipt alone.
  checkLength(f.fingerprintSha256, 32, "invalid_camera_enrollment_receipt");
  checkLength(f.enrollmentIntentDigestSha256, 32, "invalid_camera_enrollment_receipt");
  checkKey(f.ownerPublicKeySpki, f.ownerFingerprintSha256, kEnrollmentKeyLabel, "invalid_camera_enrollment_public_key");
  checkLowS(f.ownerProof, "invalid_ownerProof");
  checkSenderRole(origin, inbound, PairingRole::viewer, kEnrollmentOrigin);
}

namespace {
// A template because the ack and commit structs have no common base: it needs only the same member
// names in both. The proof is passed separately, as its member and wire key differ, cameraProof
// for the ack and ownerProof for the commit.
template <typename F>
Json enrollmentStepWire(SignalingMessageType type, const F &f, const char *proofKey, const QByteArray &proof) {
  Json o = typed(type);
  o["sessionId"] = textWire(f.sessionId);
  o["requestId"] = textWire(f.requestId);
  o["cameraId"] = textWire(f.cameraId);
  o["receiptDigestSha256"] = bytesWire(f.receiptDigestSha256);
  o[proofKey] = bytesWire(proof);
  return o;
}
// Both enrollment steps run the same checks; the caller supplies what differs, namely the proof,
// its refusal code and the role allowed to send it.
template <typename F>
void validateEnrollmentStep(const F &f, const QByteArray &proof, const std::string &proofCode,
                            const std::optional<SignalingOrigin> &origin, bool inbound, PairingRole sender) {
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkId(f.requestId, 32, "invalid_requestId");
  checkId(f.cameraId, 16, "invalid_cameraId");
  checkLength(f.receiptDigestSha256, 32, "invalid_receiptDigestSha256");
  checkLowS(proof, proofCode);
  checkSenderRole(origin, inbound, sender, kEnrollmentOrigin);
}
}  // namespace

Json wireObject(const CameraEnrollmentAckFields &f) {
  return enrollmentStepWire(SignalingMessageType::cameraEnrollmentAck, f, "cameraProof", f.cameraProof);
}
std::string printedFields(const CameraEnrollmentAckFields &, const std::string &origin) {
  return redactedForm("CameraEnrollmentAckMessage",
                      {"sessionId", "requestId", "cameraId", "receiptDigestSha256", "cameraProof"},
                      ", origin: " + origin);
}
// The ack answers the viewer's receipt, so it must come from the camera and carry the camera's
// proof.
void validateFields(const CameraEnrollmentAckFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  validateEnrollmentStep(f, f.cameraProof, "invalid_cameraProof", origin, inbound, PairingRole::camera);
}
Json wireObject(const CameraEnrollmentCommitFields &f) {
  return enrollmentStepWire(SignalingMessageType::cameraEnrollmentCommit, f, "ownerProof", f.ownerProof);
}
std::string printedFields(const CameraEnrollmentCommitFields &, const std::string &origin) {
  return redactedForm("CameraEnrollmentCommitMessage",
                      {"sessionId", "requestId", "cameraId", "receiptDigestSha256", "ownerProof"},
                      ", origin: " + origin);
}
// The commit closes the exchange from the viewer's side, hence the owner's proof and the opposite
// role to the ack.
void validateFields(const CameraEnrollmentCommitFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  validateEnrollmentStep(f, f.ownerProof, "invalid_ownerProof", origin, inbound, PairingRole::viewer);
}

// account device transfer ---------------------------------------------------------------------------

Json wireObject(const AccountDeviceTransferRequestFields &f) {
  Json o = typed(SignalingMessageType::accountDeviceTransferRequest);
  o["sessionId"] = textWire(f.sessionId);
  o["requestId"] = textWire(f.requestId);
  o["deviceLabel"] = textWire(f.deviceLabel);
  o["kind"] = textWire(f.kind);
  o["publicKeySpki"] = bytesWire(f.publicKeySpki);
  o["fingerprintSha256"] = bytesWire(f.fingerprintSha256);
  o["intentDigestSha256"] = bytesWire(f.intentDigestSha256);
  o["destinationProof"] = bytesWire(f.destinationProof);
  return o;
}
std::string printedFields(const AccountDeviceTransferRequestFields &, const std::string &origin) {
  return redactedForm("AccountDeviceTransferRequestMessage",
                      {"sessionId", "requestId", "deviceLabel", "kind", "publicKeySpki", "fingerprintSha256",
                       "intentDigestSha256", "destinationProof"},
                      ", origin: " + origin);
}
void validateFields(const AccountDeviceTransferRequestFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound) {
  // One code covers the field checks from here on, unlike the enrollment request with its code per
  // field, so a refusal does not tell which field failed. The session and origin checks do not
  // take this code.
  static const std::string code = "invalid_account_device_transfer_request";
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkId(f.requestId, 32, code);
  checkLabel(f.deviceLabel, code);
  // `kind` and the pairing role are separate things: the text must be "viewer" while the sender
  // check at the end demands the camera role. Changing one does not call for changing the other.
  if (f.kind != QLatin1String("viewer")) refuse(code);
  checkKey(f.publicKeySpki, f.fingerprintSha256, kTransferKeyLabel, code);
  // The digest is tested for its 32 bytes only; it is not recomputed from the other fields.
  checkLength(f.intentDigestSha256, 32, code);
  checkLowS(f.destinationProof, code);
  checkSenderRole(origin, inbound, PairingRole::camera, kTransferOrigin);
}

Json wireObject(const AccountDeviceTransferReceiptFields &f) {
  Json o = typed(SignalingMessageType::accountDeviceTransferReceipt);
  o["sessionId"] = textWire(f.sessionId);
  o["requestId"] = textWire(f.requestId);
  o["transferId"] = textWire(f.transferId);
  o["accountId"] = textWire(f.accountId);
  o["homeSpaceId"] = textWire(f.homeSpaceId);
  o["sourceDeviceKeyId"] = textWire(f.sourceDeviceKeyId);
  o["sourceFingerprintSha256"] = bytesWire(f.sourceFingerprintSha256);
  o["destinationDeviceKeyId"] = textWire(f.destinationDeviceKeyId);
  o["destinationPublicKeySpki"] = bytesWire(f.destinationPublicKeySpki);
  o["destinationFingerprintSha256"] = bytesWire(f.destinationFingerprintSha256);
  o["destinationLabel"] = textWire(f.destinationLabel);
  o["destinationKind"] = textWire(f.destinationKind);
  o["destinationAssurance"] = textWire(f.destinationAssurance);
  o["intentDigestSha256"] = bytesWire(f.intentDigestSha256);
  o["action"] = textWire(f.action);
  // This key is the receipt's own authentication origin. The relay's report of the sender is never
  // written to the wire object.
  o["origin"] = textWire(f.origin);
  o["audience"] = textWire(f.audience);
  o["activationNonce"] = bytesWire(f.activationNonce);
  o["createdAtEpochMs"] = f.createdAtEpochMs;
  o["expiresAtEpochMs"] = f.expiresAtEpochMs;
  o["sourcePairDeviceId"] = textWire(f.sourcePairDeviceId);
  o["sourcePublicKeySpki"] = bytesWire(f.sourcePublicKeySpki);
  o["sourceProof"] = bytesWire(f.sourceProof);
  return o;
}
// The suffix says relayOrigin and not origin, as in the other transfer messages, because the
// receipt already has a field of that name and the printed text would otherwise show two.
std::string printedFields(const AccountDeviceTransferReceiptFields &, const std::string &origin) {
  return redactedForm("AccountDeviceTransferReceiptMessage", kTransferReceiptKeys, ", relayOrigin: " + origin);
}
void validateFields(const AccountDeviceTransferReceiptFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound) {
  static const std::string code = "invalid_account_device_transfer_receipt";
  // Accepts 1 to 128 ASCII characters from the listed set. With \A and \z the whole text must
  // match, and \z, unlike $, also refuses a trailing newline: "api:v1" matches, "api v1" fails on
  // the space.
  static const QRegularExpression audiencePattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkId(f.requestId, 32, code);
  // Walks pointers to the five ids, which avoids copying the strings into the list. They share the
  // figure 16, while requestId is checked with 32.
  for (const QString *id :
       {&f.transferId, &f.accountId, &f.homeSpaceId, &f.sourceDeviceKeyId, &f.destinationDeviceKeyId}) {
    checkId(*id, 16, code);
  }
  checkKey(f.destinationPublicKeySpki, f.destinationFingerprintSha256, kTransferKeyLabel, code);
  // The source key is held to the same rule as the destination key. Both pairs have passed
  // checkKey before the two fingerprints are compared further down.
  checkKey(f.sourcePublicKeySpki, f.sourceFingerprintSha256, kTransferKeyLabel, code);
  if (!matches(deviceIdPattern(), f.sourcePairDeviceId)) refuse(code);
  // Translates the control plane's exception into a signalling refusal. Without this, a bad origin
  // text would leave validate() as a type its contract does not name, and a handler for
  // SignalingProtocolException would miss it.
  try {
    validateControlPlaneAuthenticationOrigin(f.origin);
  } catch (const ControlPlaneProtocolException &) {
    refuse(code);
  }
  checkLabel(f.destinationLabel, code);
  if (f.destinationKind != QLatin1String("viewer")) refuse(code);
  if (f.destinationAssurance != QLatin1String("software_protected")) refuse(code);
  checkLength(f.intentDigestSha256, 32, code);
  if (f.action != QLatin1String("account_device_transfer.activate")) refuse(code);
  if (!matches(audiencePattern, f.audience)) refuse(code);
  checkLength(f.activationNonce, 32, code);
  // The creation time must lie between 1 and kMaxEpochMs, both included. No clock is read in this
  // function, so it does not decide whether the receipt has expired by now.
  if (f.createdAtEpochMs <= 0 || f.createdAtEpochMs > kMaxEpochMs) refuse(code);
  // Expiry must be strictly later than creation: with creation at 1000, an expiry of 1000 is
  // refused and 1001 passes.
  if (f.expiresAtEpochMs <= f.createdAtEpochMs || f.expiresAtEpochMs > kMaxEpochMs) refuse(code);
  // Must follow the two range checks: both values are then known to be positive with expiry the
  // larger, so the subtraction cannot overflow. A lifetime of exactly kMaxReceiptLifetimeMs is
  // accepted.
  if (f.expiresAtEpochMs - f.createdAtEpochMs > kMaxReceiptLifetimeMs) refuse(code);
  // A device cannot transfer to itself. The key ids are compared first and the fingerprints next,
  // so one key listed under two different ids is refused as well.
  if (f.sourceDeviceKeyId == f.destinationDeviceKeyId) refuse(code);
  if (constantTimeBytesEqual(f.sourceFingerprintSha256, f.destinationFingerprintSha256)) refuse(code);
  checkLowS(f.sourceProof, code);
  // Takes the place of checkSenderRole because the role alone is not enough: the relay must also
  // name the device the receipt gives as its source. If the receipt says device A and a viewer B
  // delivers it, it is refused. The test for a missing origin has to come first, since the later
  // ones dereference it. A locally built receipt skips this step.
  if (inbound && (!origin || origin->role != PairingRole::viewer || origin->deviceId != f.sourcePairDeviceId)) {
    refuse(kTransferOrigin);
  }
}

namespace {
// Takes the common base of the ack and commit structs, so no template is needed here; the wire
// type is the one thing that differs between the two objects.
Json transferStepWire(SignalingMessageType type, const AccountDeviceTransferHandshakeFields &f) {
  Json o = typed(type);
  o["sessionId"] = textWire(f.sessionId);
  o["requestId"] = textWire(f.requestId);
  o["transferId"] = textWire(f.transferId);
  o["destinationDeviceKeyId"] = textWire(f.destinationDeviceKeyId);
  o["receiptDigestSha256"] = bytesWire(f.receiptDigestSha256);
  return o;
}
// The caller's code is used for the field checks, so an ack and a commit with the same bad field
// are refused under different codes. A wrong sender gives the shared origin code for both.
void validateTransferStep(const AccountDeviceTransferHandshakeFields &f, const std::string &code,
                          const std::optional<SignalingOrigin> &origin, bool inbound, PairingRole sender) {
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkId(f.requestId, 32, code);
  checkId(f.transferId, 16, code);
  checkId(f.destinationDeviceKeyId, 16, code);
  checkLength(f.receiptDigestSha256, 32, code);
  checkSenderRole(origin, inbound, sender, kTransferOrigin);
}
}  // namespace

Json wireObject(const AccountDeviceTransferAckFields &f) {
  return transferStepWire(SignalingMessageType::accountDeviceTransferAck, f);
}
std::string printedFields(const AccountDeviceTransferAckFields &, const std::string &origin) {
  return redactedForm("AccountDeviceTransferAckMessage",
                      {"sessionId", "requestId", "transferId", "destinationDeviceKeyId", "receiptDigestSha256"},
                      ", origin: " + origin);
}
// The destination acknowledges the receipt, and in this pairing it holds the camera role, as it
// did for the request.
void validateFields(const AccountDeviceTransferAckFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound) {
  validateTransferStep(f, "invalid_account_device_transfer_ack", origin, inbound, PairingRole::camera);
}
Json wireObject(const AccountDeviceTransferCommitFields &f) {
  return transferStepWire(SignalingMessageType::accountDeviceTransferCommit, f);
}
std::string printedFields(const AccountDeviceTransferCommitFields &, const std::string &origin) {
  return redactedForm("AccountDeviceTransferCommitMessage",
                      {"sessionId", "requestId", "transferId", "destinationDeviceKeyId", "receiptDigestSha256"},
                      ", origin: " + origin);
}
// The source side, in the viewer role, sends the final step; an inbound commit from the camera
// role is refused.
void validateFields(const AccountDeviceTransferCommitFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound) {
  validateTransferStep(f, "invalid_account_device_transfer_commit", origin, inbound, PairingRole::viewer);
}

// channel messages ----------------------------------------------------------------------------------

namespace {
// Ping and pong carry one nonce each way.
Json nonceWire(SignalingMessageType type, const NonceFields &f) {
  // The type is the only difference between the two wire objects, so the caller has to pass the
  // right one; the nonce struct itself cannot tell ping from pong.
  Json o = typed(type);
  o["nonce"] = textWire(f.nonce);
  return o;
}
// Uses checkChannelOrigin where the enrollment and transfer messages use checkRelayedOrigin, and
// names no sender role. A pong is not matched to its ping here, because each message is checked
// alone.
void validateNonce(const NonceFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkChannelOrigin(origin, inbound);
  if (!matches(noncePattern(), f.nonce)) refuse("invalid_nonce");
}
}  // namespace

Json wireObject(const PingFields &f) { return nonceWire(SignalingMessageType::ping, f); }
// Passes the name, type and origin word but not the fields, so the nonce stays out of the printed
// text.
std::string printedFields(const PingFields &, const std::string &origin) {
  return simpleForm("PingMessage", SignalingMessageType::ping, origin);
}
void validateFields(const PingFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  validateNonce(f, origin, inbound);
}
Json wireObject(const PongFields &f) { return nonceWire(SignalingMessageType::pong, f); }
std::string printedFields(const PongFields &, const std::string &origin) {
  return simpleForm("PongMessage", SignalingMessageType::pong, origin);
}
void validateFields(const PongFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  validateNonce(f, origin, inbound);
}

// The code and the retry flag are meant for programs, the message for text; all three are written
// in each case, with `retryable` as a JSON boolean.
Json wireObject(const SignalingErrorFields &f) {
  Json o = typed(SignalingMessageType::error);
  o["code"] = textWire(f.code);
  o["message"] = textWire(f.message);
  o["retryable"] = f.retryable;
  return o;
}
// Shows the code and the retry flag but hides the message, which may be peer text. The origin word
// is ignored, so a local and a received error print alike: code "busy" with retry set gives
// "SignalingErrorMessage(code: busy, retryable: true, message: [REDACTED])".
std::string printedFields(const SignalingErrorFields &f, const std::string &) {
  return "SignalingErrorMessage(code: " + f.code.toStdString() + ", retryable: " + (f.retryable ? "true" : "false") +
         ", message: [REDACTED])";
}
void validateFields(const SignalingErrorFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkChannelOrigin(origin, inbound);
  // The code is printed in clear above, so this pattern is what limits the text a received error
  // can put there; run validation before printing.
  if (!matches(errorCodePattern(), f.code)) refuse("invalid_error_message");
  // The length is counted in UTF-16 units, as QString::size() does, so a character outside the
  // basic plane counts twice: 256 of them make 512 and fit, 257 make 514 and are refused. An empty
  // message is refused too, under the same code as a bad error code.
  if (f.message.isEmpty() || f.message.size() > 512 || hasControlCharacter(f.message)) refuse("invalid_error_message");
}

}  // namespace qf
