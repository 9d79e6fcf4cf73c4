/*
 * Supplies the wire form, the printed form and the validation for the field sets from peer-ready
 * to control results, along with the text forms of the enumerations. Three overloaded functions
 * serve each field set: one builds the JSON object, one prints without private values, and one
 * throws on the first broken rule. The same validation serves both directions, with the inbound
 * flag adding what only a received message must have. Writers trust their input, so validation has
 * to come before writing.
 */
#include "network/signaling/signaling_messages.h"
#include "network/signaling/signaling_message_support.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/json_fields.h"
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

// The role is printed but the device id is not, so the text can go into a log without naming the
// device.
std::string SignalingOrigin::printed() const {
  return "SignalingOrigin(deviceId: [REDACTED], role: " + pairingRoleName(role).toStdString() + ")";
}

std::vector<QString> SignalingPermissionClaims::toWireList() const {
  // Live view is a fixed first entry with no flag of its own, so the list has one to three entries
  // in a single possible order. fromWire relies on that.
  std::vector<QString> list{QStringLiteral("live_view")};
  if (talk) list.push_back(QStringLiteral("talk"));
  if (cameraControl) list.push_back(QStringLiteral("camera_control"));
  return list;
}

// Sets the flags first, then writes them out again and compares with what came in. For ["talk",
// "live_view"] the rewritten list is ["live_view", "talk"], which differs, so the claims are
// refused; a repeated "live_view" fails because the rewritten list is shorter.
SignalingPermissionClaims SignalingPermissionClaims::fromWire(const Json &value) {
  const auto invalid = [] { refuse("invalid_permission_claims"); };
  const Json &list = requireValue<JsonArray>(value, invalid);
  if (list.empty() || list.size() > 3) invalid();
  SignalingPermissionClaims claims;
  std::vector<QString> received;
  for (const Json &element : list) {
    const QString text = requireValue<QString>(element, invalid);
    if (text == QLatin1String("talk")) {
      claims.talk = true;
    } else if (text == QLatin1String("camera_control")) {
      // Live view sets nothing below, because it has no flag; its absence shows up in the final
      // comparison.
      claims.cameraControl = true;
    } else if (text != QLatin1String("live_view")) {
      invalid();
    }
    received.push_back(text);
  }
  // The one accepted order is the written one, which also rules out repeats and a missing live view.
  if (claims.toWireList() != received) invalid();
  return claims;
}

std::string SignalingPermissionClaims::printed() const {
  return std::string("SignalingPermissionClaims(liveView: true, talk: ") + (talk ? "true" : "false") +
         ", cameraControl: " + (cameraControl ? "true" : "false") + ")";
}

QString cameraControlOperationWire(CameraControlOperation operation) {
  // The enumerator is the table index and is not checked against the table's size, so it must be
  // one of the declared operations.
  return QString::fromLatin1(kOperationWire[static_cast<std::size_t>(operation)]);
}
std::optional<CameraControlOperation> cameraControlOperationFromWire(const QString &text) {
  for (std::size_t i = 0; i < kOperationWire.size(); ++i) {
    // Returns the enumerator at the matching position. The comparison is exact and case-sensitive,
    // and a text that matches nothing gives an empty optional, not an exception, so the caller
    // chooses the code.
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
// Takes a string_view, so decode can pass the type text as parsed without making a QString.
// "Offer" with a capital letter is unknown.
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
  // An absent field is left out of the object, not written as null; the other optional fields in
  // these writers follow the same rule.
  if (f.relaySessionId) o["relaySessionId"] = textWire(*f.relaySessionId);
  if (f.permissions) {
    Json list = Json::array();
    for (const QString &claim : f.permissions->toWireList()) list.push_back(claim.toStdString());
    o["permissions"] = list;
  }
  if (f.mediaPolicy) o["mediaPolicy"] = f.mediaPolicy->toWire();
  return o;
}
// The fields parameter has no name because nothing from it is printed.
std::string printedFields(const PeerReadyFields &, const std::string &origin) {
  return simpleForm("PeerReadyMessage", SignalingMessageType::peerReady, origin);
}
void validateFields(const PeerReadyFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkRelayedOrigin(origin, inbound);
  if (f.relaySessionId) checkRelay(*f.relaySessionId);
  // A media policy has a meaning only next to permissions, so on its own it is refused under the
  // policy's code. Permissions without a policy are fine.
  if (f.mediaPolicy && !f.permissions) refuse("invalid_live_media_policy");
  // A peer-ready without a relay session id can be built locally, but not received.
  if (inbound && !f.relaySessionId) refuse("missing_relay_session_id");
}

// offer, answer, ice, hangup ------------------------------------------------------------------------

namespace {
// Offer and answer differ on the wire in the type text alone, which the caller passes in.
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
  // The limit is counted in UTF-8 bytes and is half of the codec's 98,304-byte message limit. An
  // empty SDP is refused here, since the reader lets it through.
  if (bytes < 1 || bytes > 49'152) refuse("invalid_sdp");
  checkIceGeneration(f.iceGeneration);
}
}  // namespace

// Passing the type by hand is what separates this from the answer overload; the wrong constant
// would still compile.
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
  // This limit counts UTF-16 units, while the candidate's limit of 4,096 counts UTF-8 bytes. An
  // empty sdpMid is allowed.
  if (f.sdpMid && f.sdpMid->size() > 256) refuse("invalid_sdp_mid");
  // Valid from 0 to 65,535, both included. The field is wider than that, so out-of-range numbers
  // arrive intact and are refused.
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
  // No reason at all is valid, but a reason that is present must have 1 to 256 code units and no
  // control characters.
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
  // Sorted by text and not by enumerator, so the same set gives the same message. All four come
  // out as set-sensor-zoom, set-torch, set-video-quality, switch-lens.
  std::sort(commands.begin(), commands.end());
  o["availableCommands"] = commands;
  return o;
}
std::string printedFields(const ControlCapabilitiesFields &f, const std::string &origin) {
  // Prints how many commands there are, without naming them.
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
  // Writes whatever arguments are set without comparing them with the operation; validateFields
  // must have confirmed the combination before.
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
  // Starts as false, so an operation outside the four cases is refused.
  bool exact = false;
  switch (f.operation) {
    case CameraControlOperation::switchLens: exact = !f.enabled && !f.zoom && !f.profile; break;
    // Tests that enabled is present, not that it is true: a command to turn the torch off holds
    // false and passes.
    case CameraControlOperation::setTorch: exact = f.enabled && !f.zoom && !f.profile; break;
    case CameraControlOperation::setSensorZoom:
      // Repeats the reader's range because a locally built command has not been through the
      // reader.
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
  // The operation and status are shown in plain text because they come from fixed lists, while
  // both identifiers stay hidden.
  return "CameraControlResultMessage(operation: " + cameraControlOperationWire(f.operation).toStdString() +
         ", status: " + cameraControlResultStatusWire(f.status).toStdString() +
         ", commandId: [REDACTED], sessionId: [REDACTED], origin: " + origin + ")";
}
// Status and operation need no check here: for a decoded message the reader has already matched
// both against their known texts.
void validateFields(const ControlResultFields &f, const std::optional<SignalingOrigin> &origin, bool inbound) {
  checkRelayedOrigin(origin, inbound);
  checkRelay(f.sessionId);
  checkCommandId(f.commandId);
}

}  // namespace qf
