#include "network/signaling/signaling_messages.h"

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
namespace {

constexpr qint64 kMaxEpochMs = 4'102'444'800'000;
constexpr qint64 kMaxIceGeneration = std::numeric_limits<qint32>::max();
constexpr qint64 kMaxReceiptLifetimeMs = 600'000;

[[noreturn]] void refuse(const std::string &code) { throw SignalingProtocolException(code); }

bool matches(const QRegularExpression &pattern, const QString &text) { return pattern.match(text).hasMatch(); }

const QRegularExpression &relayPattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{22}\\z"));
  return pattern;
}
const QRegularExpression &commandIdPattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{22,64}\\z"));
  return pattern;
}
const QRegularExpression &noncePattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{1,128}\\z"));
  return pattern;
}
const QRegularExpression &deviceIdPattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  return pattern;
}
const QRegularExpression &errorCodePattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A[a-z0-9_.:-]{1,64}\\z"));
  return pattern;
}

bool hasControlCharacter(const QString &text) {
  for (const QChar c : text) {
    if (c.unicode() < 32 || c.unicode() == 127) return true;
  }
  return false;
}

qsizetype utf8Size(const QString &text) { return text.toUtf8().size(); }

bool isCanonicalBytesText(const QString &text, qsizetype length) {
  try {
    decodeBase64UrlBytes(text, "invalid", length);
    return true;
  } catch (const EncodingException &) {
    return false;
  }
}

void checkRelay(const QString &value) {
  if (!matches(relayPattern(), value)) refuse("invalid_relay_session_id");
}
void checkCommandId(const QString &value) {
  if (!matches(commandIdPattern(), value)) refuse("invalid_control_command_id");
}
void checkId(const QString &value, qsizetype length, const std::string &code) {
  if (!isCanonicalBytesText(value, length)) refuse(code);
}
void checkLength(const QByteArray &value, qsizetype length, const std::string &code) {
  if (value.size() != length) refuse(code);
}
void checkLabel(const QString &value, const std::string &code) {
  if (!isQuillfenceEnrollmentText(value)) refuse(code);
}
void checkLowS(const QByteArray &proof, const std::string &code) {
  if (!isLowSP256Signature(byteView(proof))) refuse(code);
}
// The key must be a canonical P-256 key and the fingerprint its SHA-256.
void checkKey(const QByteArray &spki, const QByteArray &fingerprint, const char *label, const std::string &code) {
  try {
    ControlPlanePublicKeyInput(fingerprint, QString::fromLatin1(label), spki);
  } catch (const ControlPlaneProtocolException &) {
    refuse(code);
  }
}

void checkRelayedOrigin(const std::optional<SignalingOrigin> &origin, bool inbound) {
  if (inbound && !origin) refuse("missing_message_origin");
}
void checkChannelOrigin(const std::optional<SignalingOrigin> &origin, bool inbound) {
  if (inbound && origin) refuse("unexpected_message_origin");
}
void checkSenderRole(const std::optional<SignalingOrigin> &origin, bool inbound, PairingRole role,
                     const std::string &code) {
  if (inbound && (!origin || origin->role != role)) refuse(code);
}

void checkIceGeneration(const std::optional<qint64> &generation) {
  if (generation && (*generation < 0 || *generation > kMaxIceGeneration)) refuse("invalid_ice_generation");
}

Json bytesWire(const QByteArray &bytes) { return canonicalBase64Url(bytes).toStdString(); }
Json textWire(const QString &text) { return text.toStdString(); }

Json typed(SignalingMessageType type) {
  Json object = Json::object();
  object["type"] = signalingMessageTypeWire(type).toStdString();
  return object;
}

std::string redactedForm(const char *className, std::initializer_list<const char *> keys, const std::string &tail) {
  std::string text(className);
  text += '(';
  bool first = true;
  for (const char *key : keys) {
    if (!first) text += ", ";
    first = false;
    text += key;
    text += ": [REDACTED]";
  }
  text += tail;
  text += ')';
  return text;
}

std::string simpleForm(const char *className, SignalingMessageType type, const std::string &origin) {
  return std::string(className) + "(type: " + signalingMessageTypeWire(type).toStdString() + ", origin: " + origin +
         ")";
}

constexpr std::array<const char *, 19> kTypeWire = {"peer-ready",
                                                    "offer",
                                                    "answer",
                                                    "ice",
                                                    "hangup",
                                                    "control-capabilities",
                                                    "control-command",
                                                    "control-result",
                                                    "camera-enrollment-request",
                                                    "camera-enrollment-receipt",
                                                    "camera-enrollment-ack",
                                                    "camera-enrollment-commit",
                                                    "account-device-transfer-request",
                                                    "account-device-transfer-receipt",
                                                    "account-device-transfer-ack",
                                                    "account-device-transfer-commit",
                                                    "ping",
                                                    "pong",
                                                    "error"};

constexpr std::array<const char *, 4> kOperationWire = {"switch-lens", "set-torch", "set-sensor-zoom",
                                                        "set-video-quality"};
constexpr std::array<const char *, 3> kProfileWire = {"saver", "balanced", "full"};
constexpr std::array<const char *, 4> kStatusWire = {"applied", "rejected", "unsupported", "failed"};

}  // namespace

SignalingProtocolException::SignalingProtocolException(std::string code)
    : std::runtime_error("SignalingProtocolException(" + code + ")"), code_(std::move(code)) {}

std::string SignalingProtocolException::printed() const { return what(); }

std::string SignalingOrigin::printed() const {
  return "SignalingOrigin(deviceId: [REDACTED], role: " + pairingRoleName(role).toStdString() + ")";
}

std::vector<QString> SignalingPermissionClaims::toWireList() const {
  std::vector<QString> list{QStringLiteral("live_view")};
  if (talk) list.push_back(QStringLiteral("talk"));
  if (cameraControl) list.push_back(QStringLiteral("camera_control"));
  return list;
}

SignalingPermissionClaims SignalingPermissionClaims::fromWire(const Json &value) {
  if (!value.is_array() || value.empty() || value.size() > 3) refuse("invalid_permission_claims");
  SignalingPermissionClaims claims;
  for (const Json &element : value) {
    if (!element.is_string()) refuse("invalid_permission_claims");
    const auto &text = element.get_ref<const std::string &>();
    if (text == "talk") {
      claims.talk = true;
    } else if (text == "camera_control") {
      claims.cameraControl = true;
    } else if (text != "live_view") {
      refuse("invalid_permission_claims");
    }
  }
  // The one accepted order is the written one, which also rules out repeats and a missing live view.
  const auto expected = claims.toWireList();
  if (expected.size() != value.size()) refuse("invalid_permission_claims");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].toStdString() != value[i].get_ref<const std::string &>()) refuse("invalid_permission_claims");
  }
  return claims;
}

std::string SignalingPermissionClaims::printed() const {
  return std::string("SignalingPermissionClaims(liveView: true, talk: ") + (talk ? "true" : "false") +
         ", cameraControl: " + (cameraControl ? "true" : "false") + ")";
}

ViewerLiveMediaPolicy ViewerLiveMediaPolicy::fromWire(const Json &value) {
  const auto bad = [] { refuse("invalid_live_media_policy"); };
  if (!hasExactKeys(value, {"version", "sessionMode", "priorityClass", "maximumVideoProfile", "cameraAudio"})) bad();
  const auto version = jsonInteger(value, "version");
  const auto mode = jsonString(value, "sessionMode");
  const auto priority = jsonString(value, "priorityClass");
  const auto profile = jsonString(value, "maximumVideoProfile");
  const auto audio = jsonBool(value, "cameraAudio");
  if (!version || *version != 1 || !mode || !priority || !profile || !audio) bad();
  ViewerLiveMediaPolicy policy;
  if (*mode == QLatin1String("focused")) {
    policy.sessionMode = SessionMode::focused;
  } else if (*mode == QLatin1String("monitor")) {
    policy.sessionMode = SessionMode::monitor;
  } else {
    bad();
  }
  if (*priority == QLatin1String("primary")) {
    policy.priorityClass = Priority::primary;
  } else if (*priority == QLatin1String("standard")) {
    policy.priorityClass = Priority::standard;
  } else if (*priority == QLatin1String("background")) {
    policy.priorityClass = Priority::background;
  } else {
    bad();
  }
  if (*profile == QLatin1String("full")) {
    policy.maximumVideoProfile = Profile::full;
  } else if (*profile == QLatin1String("balanced")) {
    policy.maximumVideoProfile = Profile::balanced;
  } else if (*profile == QLatin1String("saver")) {
    policy.maximumVideoProfile = Profile::saver;
  } else {
    bad();
  }
  policy.cameraAudio = *audio;
  // Each priority class has exactly one profile, and only a focused session carries camera audio.
  const Profile expected = policy.priorityClass == Priority::primary    ? Profile::full
                           : policy.priorityClass == Priority::standard ? Profile::balanced
                                                                        : Profile::saver;
  if (policy.maximumVideoProfile != expected) bad();
  if (policy.cameraAudio != (policy.sessionMode == SessionMode::focused)) bad();
  if (policy.sessionMode == SessionMode::monitor && policy.priorityClass != Priority::background) bad();
  return policy;
}

Json ViewerLiveMediaPolicy::toWire() const {
  Json object = Json::object();
  object["version"] = version;
  object["sessionMode"] = sessionMode == SessionMode::focused ? "focused" : "monitor";
  object["priorityClass"] = priorityClass == Priority::primary    ? "primary"
                            : priorityClass == Priority::standard ? "standard"
                                                                  : "background";
  object["maximumVideoProfile"] = maximumVideoProfile == Profile::full       ? "full"
                                  : maximumVideoProfile == Profile::balanced ? "balanced"
                                                                             : "saver";
  object["cameraAudio"] = cameraAudio;
  return object;
}

QString cameraControlOperationWire(CameraControlOperation operation) {
  return QString::fromLatin1(kOperationWire[static_cast<std::size_t>(operation)]);
}
std::optional<CameraControlOperation> cameraControlOperationFromWire(const QString &text) {
  for (std::size_t i = 0; i < kOperationWire.size(); ++i) {
    if (text == QLatin1String(kOperationWire[i])) return static_cast<CameraControlOperation>(i);
  }
  return std::nullopt;
}
QString cameraControlVideoProfileWire(CameraControlVideoProfile profile) {
  return QString::fromLatin1(kProfileWire[static_cast<std::size_t>(profile)]);
}
QString cameraControlResultStatusWire(CameraControlResultStatus status) {
  return QString::fromLatin1(kStatusWire[static_cast<std::size_t>(status)]);
}

QString signalingMessageTypeWire(SignalingMessageType type) {
  return QString::fromLatin1(kTypeWire[static_cast<std::size_t>(type)]);
}
std::optional<SignalingMessageType> signalingMessageTypeFromWire(std::string_view text) {
  for (std::size_t i = 0; i < kTypeWire.size(); ++i) {
    if (text == kTypeWire[i]) return static_cast<SignalingMessageType>(i);
  }
  return std::nullopt;
}

QString SignalingMessage::type() const { return signalingMessageTypeWire(kind()); }

// peer-ready ----------------------------------------------------------------------------------------

Json wireObject(const PeerReadyFields &f) {
  Json o = typed(SignalingMessageType::peerReady);
  if (f.relaySessionId) o["relaySessionId"] = textWire(*f.relaySessionId);
  if (f.permissions) {
    Json list = Json::array();
    for (const QString &claim : f.permissions->toWireList()) list.push_back(claim.toStdString());
    o["permissions"] = list;
  }
  if (f.mediaPolicy) o["mediaPolicy"] = f.mediaPolicy->toWire();
  return o;
}
std::string printedFields(const PeerReadyFields &, const std::string &origin) {
  return simpleForm("PeerReadyMessage", SignalingMessageType::peerReady, origin);
}
void validateFields(const PeerReadyFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkRelayedOrigin(origin, inbound);
  if (f.relaySessionId) checkRelay(*f.relaySessionId);
  if (f.mediaPolicy && !f.permissions) refuse("invalid_live_media_policy");
  if (inbound && !f.relaySessionId) refuse("missing_relay_session_id");
}

// offer, answer, ice, hangup ------------------------------------------------------------------------

namespace {
Json sessionDescriptionWire(SignalingMessageType type, const SessionDescriptionFields &f) {
  Json o = typed(type);
  o["sdp"] = textWire(f.sdp);
  if (f.iceGeneration) o["iceGeneration"] = *f.iceGeneration;
  return o;
}
void validateSessionDescription(const SessionDescriptionFields &f, const std::optional<SignalingOrigin> &origin,
                                bool inbound) {
  checkRelayedOrigin(origin, inbound);
  const qsizetype bytes = utf8Size(f.sdp);
  if (bytes < 1 || bytes > 49'152) refuse("invalid_sdp");
  checkIceGeneration(f.iceGeneration);
}
}  // namespace

Json wireObject(const OfferFields &f) { return sessionDescriptionWire(SignalingMessageType::offer, f); }
std::string printedFields(const OfferFields &, const std::string &origin) {
  return simpleForm("OfferMessage", SignalingMessageType::offer, origin);
}
void validateFields(const OfferFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  validateSessionDescription(f, origin, inbound);
}
Json wireObject(const AnswerFields &f) { return sessionDescriptionWire(SignalingMessageType::answer, f); }
std::string printedFields(const AnswerFields &, const std::string &origin) {
  return simpleForm("AnswerMessage", SignalingMessageType::answer, origin);
}
void validateFields(const AnswerFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  validateSessionDescription(f, origin, inbound);
}

Json wireObject(const IceFields &f) {
  Json o = typed(SignalingMessageType::ice);
  o["candidate"] = textWire(f.candidate);
  if (f.sdpMid) o["sdpMid"] = textWire(*f.sdpMid);
  if (f.sdpMLineIndex) o["sdpMLineIndex"] = *f.sdpMLineIndex;
  if (f.iceGeneration) o["iceGeneration"] = *f.iceGeneration;
  return o;
}
std::string printedFields(const IceFields &, const std::string &origin) {
  return simpleForm("IceMessage", SignalingMessageType::ice, origin);
}
void validateFields(const IceFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkRelayedOrigin(origin, inbound);
  const qsizetype bytes = utf8Size(f.candidate);
  if (bytes < 1 || bytes > 4'096) refuse("invalid_ice_candidate");
  if (f.sdpMid && f.sdpMid->size() > 256) refuse("invalid_sdp_mid");
  if (f.sdpMLineIndex && (*f.sdpMLineIndex < 0 || *f.sdpMLineIndex > 65'535)) refuse("invalid_sdp_mline_index");
  checkIceGeneration(f.iceGeneration);
}

Json wireObject(const HangupFields &f) {
  Json o = typed(SignalingMessageType::hangup);
  if (f.reason) o["reason"] = textWire(*f.reason);
  return o;
}
std::string printedFields(const HangupFields &, const std::string &origin) {
  return simpleForm("HangupMessage", SignalingMessageType::hangup, origin);
}
void validateFields(const HangupFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkRelayedOrigin(origin, inbound);
  if (f.reason && (f.reason->isEmpty() || f.reason->size() > 256 || hasControlCharacter(*f.reason))) {
    refuse("invalid_hangup_reason");
  }
}

// camera control ------------------------------------------------------------------------------------

Json wireObject(const ControlCapabilitiesFields &f) {
  Json o = typed(SignalingMessageType::controlCapabilities);
  o["sessionId"] = textWire(f.sessionId);
  std::vector<std::string> commands;
  for (const auto operation : f.availableCommands)
    commands.push_back(cameraControlOperationWire(operation).toStdString());
  std::sort(commands.begin(), commands.end());
  o["availableCommands"] = commands;
  return o;
}
std::string printedFields(const ControlCapabilitiesFields &f, const std::string &origin) {
  return "CameraControlCapabilitiesMessage(availableCommandCount: " + std::to_string(f.availableCommands.size()) +
         ", sessionId: [REDACTED], origin: " + origin + ")";
}
void validateFields(const ControlCapabilitiesFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  if (f.availableCommands.size() > 4) refuse("invalid_control_capabilities");
}

Json wireObject(const ControlCommandFields &f) {
  Json o = typed(SignalingMessageType::controlCommand);
  o["sessionId"] = textWire(f.sessionId);
  o["commandId"] = textWire(f.commandId);
  o["operation"] = cameraControlOperationWire(f.operation).toStdString();
  if (f.enabled) o["enabled"] = *f.enabled;
  if (f.zoom) o["zoom"] = *f.zoom;
  if (f.profile) o["profile"] = cameraControlVideoProfileWire(*f.profile).toStdString();
  return o;
}
std::string printedFields(const ControlCommandFields &f, const std::string &origin) {
  return "CameraControlCommandMessage(operation: " + cameraControlOperationWire(f.operation).toStdString() +
         ", commandId: [REDACTED], sessionId: [REDACTED], origin: " + origin + ")";
}
void validateFields(const ControlCommandFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkRelayedOrigin(origin, inbound);
  checkCommandId(f.commandId);
  checkRelay(f.sessionId);
  bool exact = false;
  switch (f.operation) {
    case CameraControlOperation::switchLens: exact = !f.enabled && !f.zoom && !f.profile; break;
    case CameraControlOperation::setTorch: exact = f.enabled && !f.zoom && !f.profile; break;
    case CameraControlOperation::setSensorZoom:
      exact = !f.enabled && f.zoom && std::isfinite(*f.zoom) && *f.zoom >= 1.0 && *f.zoom <= 4.0 && !f.profile;
      break;
    case CameraControlOperation::setVideoQuality: exact = !f.enabled && !f.zoom && f.profile; break;
  }
  if (!exact) refuse("invalid_control_command");
}

Json wireObject(const ControlResultFields &f) {
  Json o = typed(SignalingMessageType::controlResult);
  o["sessionId"] = textWire(f.sessionId);
  o["commandId"] = textWire(f.commandId);
  o["operation"] = cameraControlOperationWire(f.operation).toStdString();
  o["status"] = cameraControlResultStatusWire(f.status).toStdString();
  return o;
}
std::string printedFields(const ControlResultFields &f, const std::string &origin) {
  return "CameraControlResultMessage(operation: " + cameraControlOperationWire(f.operation).toStdString() +
         ", status: " + cameraControlResultStatusWire(f.status).toStdString() +
         ", commandId: [REDACTED], sessionId: [REDACTED], origin: " + origin + ")";
}
void validateFields(const ControlResultFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkCommandId(f.commandId);
}

// camera enrollment ---------------------------------------------------------------------------------

namespace {
constexpr const char *kEnrollmentKeyLabel = "Camera enrollment transfer";
constexpr const char *kTransferKeyLabel = "Account device transfer";
const std::string kEnrollmentOrigin = "invalid_camera_enrollment_origin";
const std::string kTransferOrigin = "invalid_account_device_transfer_origin";
}  // namespace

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
std::string printedFields(const CameraEnrollmentRequestFields &, const std::string &origin) {
  return redactedForm(
      "CameraEnrollmentRequestMessage",
      {"sessionId", "requestId", "cameraName", "keyLabel", "publicKeySpki", "fingerprintSha256", "cameraProof"},
      ", origin: " + origin);
}
void validateFields(const CameraEnrollmentRequestFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound) {
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkId(f.requestId, 32, "invalid_requestId");
  checkLabel(f.cameraName, "invalid_cameraName");
  checkLabel(f.keyLabel, "invalid_keyLabel");
  checkKey(f.publicKeySpki, f.fingerprintSha256, kEnrollmentKeyLabel, "invalid_camera_enrollment_public_key");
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
  if (f.cameraRevision < 1 || f.cameraRevision == std::numeric_limits<qint64>::max()) refuse("invalid_camera_revision");
  checkLength(f.fingerprintSha256, 32, "invalid_camera_enrollment_receipt");
  checkLength(f.enrollmentIntentDigestSha256, 32, "invalid_camera_enrollment_receipt");
  checkKey(f.ownerPublicKeySpki, f.ownerFingerprintSha256, kEnrollmentKeyLabel, "invalid_camera_enrollment_public_key");
  checkLowS(f.ownerProof, "invalid_ownerProof");
  checkSenderRole(origin, inbound, PairingRole::viewer, kEnrollmentOrigin);
}

namespace {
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
  static const std::string code = "invalid_account_device_transfer_request";
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkId(f.requestId, 32, code);
  checkLabel(f.deviceLabel, code);
  if (f.kind != QLatin1String("viewer")) refuse(code);
  checkKey(f.publicKeySpki, f.fingerprintSha256, kTransferKeyLabel, code);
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
std::string printedFields(const AccountDeviceTransferReceiptFields &, const std::string &origin) {
  return redactedForm("AccountDeviceTransferReceiptMessage",
                      {"sessionId",
                       "requestId",
                       "transferId",
                       "accountId",
                       "homeSpaceId",
                       "sourceDeviceKeyId",
                       "sourceFingerprintSha256",
                       "destinationDeviceKeyId",
                       "destinationPublicKeySpki",
                       "destinationFingerprintSha256",
                       "destinationLabel",
                       "destinationKind",
                       "destinationAssurance",
                       "intentDigestSha256",
                       "action",
                       "origin",
                       "audience",
                       "activationNonce",
                       "createdAtEpochMs",
                       "expiresAtEpochMs",
                       "sourcePairDeviceId",
                       "sourcePublicKeySpki",
                       "sourceProof"},
                      ", relayOrigin: " + origin);
}
void validateFields(const AccountDeviceTransferReceiptFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound) {
  static const std::string code = "invalid_account_device_transfer_receipt";
  static const QRegularExpression audiencePattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkId(f.requestId, 32, code);
  for (const QString *id :
       {&f.transferId, &f.accountId, &f.homeSpaceId, &f.sourceDeviceKeyId, &f.destinationDeviceKeyId}) {
    checkId(*id, 16, code);
  }
  checkKey(f.destinationPublicKeySpki, f.destinationFingerprintSha256, kTransferKeyLabel, code);
  checkKey(f.sourcePublicKeySpki, f.sourceFingerprintSha256, kTransferKeyLabel, code);
  if (!matches(deviceIdPattern(), f.sourcePairDeviceId)) refuse(code);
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
  if (f.createdAtEpochMs <= 0 || f.createdAtEpochMs > kMaxEpochMs) refuse(code);
  if (f.expiresAtEpochMs <= f.createdAtEpochMs || f.expiresAtEpochMs > kMaxEpochMs) refuse(code);
  if (f.expiresAtEpochMs - f.createdAtEpochMs > kMaxReceiptLifetimeMs) refuse(code);
  if (f.sourceDeviceKeyId == f.destinationDeviceKeyId) refuse(code);
  if (constantTimeBytesEqual(f.sourceFingerprintSha256, f.destinationFingerprintSha256)) refuse(code);
  checkLowS(f.sourceProof, code);
  if (inbound && (!origin || origin->role != PairingRole::viewer || origin->deviceId != f.sourcePairDeviceId)) {
    refuse(kTransferOrigin);
  }
}

namespace {
Json transferStepWire(SignalingMessageType type, const AccountDeviceTransferHandshakeFields &f) {
  Json o = typed(type);
  o["sessionId"] = textWire(f.sessionId);
  o["requestId"] = textWire(f.requestId);
  o["transferId"] = textWire(f.transferId);
  o["destinationDeviceKeyId"] = textWire(f.destinationDeviceKeyId);
  o["receiptDigestSha256"] = bytesWire(f.receiptDigestSha256);
  return o;
}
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
void validateFields(const AccountDeviceTransferCommitFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound) {
  validateTransferStep(f, "invalid_account_device_transfer_commit", origin, inbound, PairingRole::viewer);
}

// channel messages ----------------------------------------------------------------------------------

Json wireObject(const PingFields &f) {
  Json o = typed(SignalingMessageType::ping);
  o["nonce"] = textWire(f.nonce);
  return o;
}
std::string printedFields(const PingFields &, const std::string &origin) {
  return simpleForm("PingMessage", SignalingMessageType::ping, origin);
}
void validateFields(const PingFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkChannelOrigin(origin, inbound);
  if (!matches(noncePattern(), f.nonce)) refuse("invalid_nonce");
}
Json wireObject(const PongFields &f) {
  Json o = typed(SignalingMessageType::pong);
  o["nonce"] = textWire(f.nonce);
  return o;
}
std::string printedFields(const PongFields &, const std::string &origin) {
  return simpleForm("PongMessage", SignalingMessageType::pong, origin);
}
void validateFields(const PongFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkChannelOrigin(origin, inbound);
  if (!matches(noncePattern(), f.nonce)) refuse("invalid_nonce");
}

Json wireObject(const SignalingErrorFields &f) {
  Json o = typed(SignalingMessageType::error);
  o["code"] = textWire(f.code);
  o["message"] = textWire(f.message);
  o["retryable"] = f.retryable;
  return o;
}
std::string printedFields(const SignalingErrorFields &f, const std::string &) {
  return "SignalingErrorMessage(code: " + f.code.toStdString() + ", retryable: " + (f.retryable ? "true" : "false") +
         ", message: [REDACTED])";
}
void validateFields(const SignalingErrorFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkChannelOrigin(origin, inbound);
  if (!matches(errorCodePattern(), f.code)) refuse("invalid_error_message");
  if (f.message.isEmpty() || f.message.size() > 512 || hasControlCharacter(f.message)) refuse("invalid_error_message");
}

}  // namespace qf
