/*
 * Turns one text frame into a typed signalling message, and a locally built message back into
 * text. Decoding narrows in steps: frame kind and size, JSON syntax, type text, origin, then a
 * reader chosen by type that checks the key set before it converts values, and last the message's
 * own validation. Encoding runs the other way: origin and type are refused first, then the message
 * is validated, written and measured. The first failed step throws with its own code, so the order
 * of the steps decides what a message with several faults reports.
 */
#include "network/signaling/signaling_message_codec.h"
#include "network/signaling/signaling_message_support.h"

#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/json_fields.h"
#include "core/safe_display_text.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QRegularExpression>
#include <QStringView>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace qf {
namespace {

using signaling_detail::commandIdPattern;
using signaling_detail::deviceIdPattern;
using signaling_detail::kMaxEpochMs;
using signaling_detail::matches;
using signaling_detail::noncePattern;
using signaling_detail::refuse;
using signaling_detail::relayPattern;

using Keys = std::initializer_list<std::string_view>;

// Wraps a code in a callable that the JSON field helpers can invoke on a bad value. The code is
// captured by value because callers pass temporaries, as in failure(keyCode(key)), which are gone
// before the callable runs.
auto failure(const std::string &code) {
  return [code] { refuse(code); };
}
// The key keeps its camel case, so cameraName gives "invalid_cameraName". Fields whose code is
// spelled differently, such as "invalid_camera_revision", must pass it by hand.
std::string keyCode(std::string_view key) { return "invalid_" + std::string(key); }

// Every key of the object is allowed and every required key is present. Relayed types also allow the
// two origin keys.
template <typename Required>
void checkShapeOf(const Json &object, const Required &keys, Keys optional, bool relayed) {
  // A linear scan over a generic list, so that both a braced key list and a constexpr array of
  // keys can be searched.
  const auto listed = [](const auto &list, std::string_view key) {
    for (const std::string_view k : list) {
      if (k == key) return true;
    }
    return false;
  };
  for (const auto &[key, value] : object.items()) {
    // Origin keys pass only for relayed types. A ping that carries fromDeviceId is refused here
    // even when the value is null, which readOrigin had treated as absent.
    const bool originKey = key == "fromDeviceId" || key == "fromRole";
    if (!(key == "type" || listed(keys, key) || listed(optional, key) || (relayed && originKey))) {
      refuse("unexpected_message_shape");
    }
  }
  // This pass asks for presence; a value of the wrong kind is reported later by the typed read,
  // under that field's own code.
  for (const std::string_view key : keys) requireField<JsonValue>(object, key, failure("unexpected_message_shape"));
}
// A braced list cannot be deduced as a template argument, so this overload gives it a type.
// Callers that hold a named key array use checkShapeOf directly.
void checkShape(const Json &object, Keys keys, Keys optional, bool relayed) {
  checkShapeOf(object, keys, optional, relayed);
}

QString readString(const Json &o, std::string_view key, const std::string &code) {
  return requireField<QString>(o, key, failure(code));
}
// The limit counts UTF-16 code units, not characters or bytes: with maxUnits 16, a text of nine
// emoji outside the basic plane has 18 units and is refused. Empty text is refused too.
QString readText(const Json &o, std::string_view key, qsizetype maxUnits) {
  QString text = readString(o, key, keyCode(key));
  if (text.isEmpty() || text.size() > maxUnits) refuse(keyCode(key));
  return text;
}
// Returns the decoded bytes, with the decoder told the exact length expected. Its
// EncodingException is translated so that callers of the codec see the channel's exception type
// and a code naming the key.
QByteArray readBytes(const Json &o, std::string_view key, qsizetype length) {
  const QString text = readString(o, key, keyCode(key));
  try {
    return decodeBase64UrlBytes(text, keyCode(key), length);
  } catch (const EncodingException &) {
    refuse(keyCode(key));
  }
}
// Decodes only to test the text and then discards the bytes, because identifiers are kept in the
// message as their text form. The length is that of the decoded value, not of the text.
QString readId(const Json &o, std::string_view key, qsizetype length) {
  QString text = readString(o, key, keyCode(key));
  try {
    decodeBase64UrlBytes(text, keyCode(key), length);
  } catch (const EncodingException &) {
    refuse(keyCode(key));
  }
  return text;
}
// Uses the same predicate as checkLabel in the support header, so reading and validation agree on
// what a label may contain.
QString readLabel(const Json &o, std::string_view key) {
  QString text = readString(o, key, keyCode(key));
  if (!isQuillfenceEnrollmentText(text)) refuse(keyCode(key));
  return text;
}
// Both ends are inclusive: 1 and kMaxEpochMs pass, while 0 and negative values are refused.
qint64 readEpoch(const Json &o, std::string_view key) {
  const qint64 value = requireField<qint64>(o, key, failure(keyCode(key)));
  if (value < 1 || value > kMaxEpochMs) refuse(keyCode(key));
  return value;
}
// The code is fixed instead of derived from the key, because the same kind of value travels as
// relaySessionId in peer-ready and as sessionId in the other types.
QString readRelay(const Json &o, std::string_view key) {
  QString text = readString(o, key, "invalid_relay_session_id");
  if (!matches(relayPattern(), text)) refuse("invalid_relay_session_id");
  return text;
}
QString readCommandId(const Json &o) {
  QString text = readString(o, "commandId", "invalid_control_command_id");
  if (!matches(commandIdPattern(), text)) refuse("invalid_control_command_id");
  return text;
}
// The size tests run before the pattern, so an overlong nonce is refused without a regular
// expression scan. The pattern sets the same limits of 1 to 128.
QString readNonce(const Json &o) {
  QString text = readString(o, "nonce", "invalid_nonce");
  if (text.isEmpty() || text.size() > 128 || !matches(noncePattern(), text)) refuse("invalid_nonce");
  return text;
}
// An absent key gives no text and ends under the same code as an unknown operation. readCommand
// depends on this, since it calls here before any key has been checked for presence.
CameraControlOperation readOperation(const Json &o) {
  const auto text = optionalField<QString>(o, "operation", failure("invalid_control_operation"));
  const auto operation = text ? cameraControlOperationFromWire(*text) : std::nullopt;
  if (!operation) refuse("invalid_control_operation");
  return *operation;
}
// Judges the kind of value only. The range is left to checkIceGeneration, which the validation of
// offers, answers and ICE candidates calls.
std::optional<qint64> readIceGeneration(const Json &o) {
  return optionalNullableField<qint64>(o, "iceGeneration", failure("invalid_ice_generation"));
}

using Origin = std::optional<SignalingOrigin>;
using Message = std::unique_ptr<SignalingMessage>;

// Step 6 of decoding: the origin keys, read for every type before the type is known.
Origin readOrigin(const Json &o) {
  // A null value counts as absent, so two null origin keys are the same as none at all.
  const auto present = [&](const char *key) {
    const Json *value = exactField<JsonValue>(o, key);
    return value != nullptr && !value->is_null();
  };
  if (!present("fromDeviceId") && !present("fromRole")) return std::nullopt;
  // Half an origin is refused rather than dropped. The two keys differ on a wrong kind: a numeric
  // fromDeviceId is reported here as incomplete, while a numeric fromRole counts as present and is
  // reported below as invalid.
  if (!present("fromDeviceId") || !exactField<QString>(o, "fromDeviceId") || !present("fromRole")) {
    refuse("incomplete_message_origin");
  }
  const QString deviceId = readString(o, "fromDeviceId", "incomplete_message_origin");
  const auto roleText = exactField<QString>(o, "fromRole");
  const auto role = roleText ? pairingRoleFromName(*roleText) : std::nullopt;
  // Both parts must hold before an origin exists, so later code can rely on a well-formed device
  // id and a known role whenever the optional is set.
  if (!matches(deviceIdPattern(), deviceId) || !role) refuse("invalid_message_origin");
  return SignalingOrigin{deviceId, *role};
}

Message readPeerReady(const Json &o, Origin origin) {
  // All three keys are optional for the shape, although an inbound message needs relaySessionId.
  // validateFields enforces that afterwards with "missing_relay_session_id", which tells the
  // caller more than a shape error would.
  checkShape(o, {}, {"relaySessionId", "permissions", "mediaPolicy"}, true);
  PeerReadyFields f;
  // Absent and null are alike; any other value is read by its own rules.
  const auto present = [&o](const char *key) -> const Json * {
    const Json *value = exactField<JsonValue>(o, key);
    return value != nullptr && !value->is_null() ? value : nullptr;
  };
  if (present("relaySessionId")) f.relaySessionId = readRelay(o, "relaySessionId");
  if (const Json *permissions = present("permissions"))
    f.permissions = SignalingPermissionClaims::fromWire(*permissions);
  if (const Json *policy = present("mediaPolicy")) {
    // The policy's own codes belong to the control plane; the channel reports one code for them all.
    try {
      // Whether a policy may stand without permissions is not decided here; validateFields refuses
      // that combination once both have been read.
      f.mediaPolicy = ViewerLiveMediaPolicy::fromWire(*policy);
    } catch (const ControlPlaneProtocolException &) {
      refuse("invalid_live_media_policy");
    }
  }
  return std::make_unique<PeerReadyMessage>(std::move(f), std::move(origin));
}

// Offers and answers share their keys and reading steps, so the two types are parameters that the
// dispatch names. The SDP length is not checked here but in validateSessionDescription.
template <typename MessageT, typename FieldsT>
Message readSessionDescription(const Json &o, Origin origin) {
  checkShape(o, {"sdp"}, {"iceGeneration"}, true);
  FieldsT f;
  f.sdp = readString(o, "sdp", "invalid_sdp");
  f.iceGeneration = readIceGeneration(o);
  return std::make_unique<MessageT>(std::move(f), std::move(origin));
}

Message readIce(const Json &o, Origin origin) {
  checkShape(o, {"candidate"}, {"sdpMid", "sdpMLineIndex", "iceGeneration"}, true);
  IceFields f;
  // The reads fix which code wins among wrong kinds: sdpMid, then sdpMLineIndex, then the
  // candidate. Lengths and ranges come later in validateFields, which starts with the candidate.
  f.sdpMid = optionalNullableField<QString>(o, "sdpMid", failure("invalid_sdp_mid"));
  f.sdpMLineIndex = optionalNullableField<qint64>(o, "sdpMLineIndex", failure("invalid_sdp_mline_index"));
  f.candidate = readString(o, "candidate", "invalid_ice_candidate");
  f.iceGeneration = readIceGeneration(o);
  return std::make_unique<IceMessage>(std::move(f), std::move(origin));
}

Message readHangup(const Json &o, Origin origin) {
  checkShape(o, {}, {"reason"}, true);
  HangupFields f;
  // An empty, overlong or control-character reason still passes this read and is refused by
  // validateFields under the same code.
  f.reason = optionalNullableField<QString>(o, "reason", failure("invalid_hangup_reason"));
  return std::make_unique<HangupMessage>(std::move(f), std::move(origin));
}

Message readCapabilities(const Json &o, Origin origin) {
  checkShape(o, {"sessionId", "availableCommands"}, {}, true);
  ControlCapabilitiesFields f;
  f.sessionId = readRelay(o, "sessionId");
  const Json &list = requireField<JsonArray>(o, "availableCommands", failure("invalid_control_capabilities"));
  // Four is the number of operations, and repeats are refused below, so a longer list cannot be
  // valid. An empty list is accepted.
  if (list.size() > 4) refuse("invalid_control_capabilities");
  for (const Json &element : list) {
    const auto text = exactValue<QString>(element);
    const auto operation = text ? cameraControlOperationFromWire(*text) : std::nullopt;
    if (!operation) refuse("invalid_control_operation");
    // insert reports false for a value already in the set, so ["set-torch", "set-torch"] fails on
    // its second element. The order of the elements is not checked.
    if (!f.availableCommands.insert(*operation).second) refuse("invalid_control_capabilities");
  }
  return std::make_unique<CameraControlCapabilitiesMessage>(std::move(f), std::move(origin));
}

Message readCommand(const Json &o, Origin origin) {
  // The operation chooses the key set, so it is read before the shape is known.
  const CameraControlOperation operation = readOperation(o);
  // Each operation has an exact key set with at most one argument, so a torch command that also
  // carries zoom fails as a shape error. A new operation needs its own case here, and a read below
  // if it takes an argument.
  switch (operation) {
    case CameraControlOperation::switchLens: checkShape(o, {"sessionId", "commandId", "operation"}, {}, true); break;
    case CameraControlOperation::setTorch:
      checkShape(o, {"sessionId", "commandId", "operation", "enabled"}, {}, true);
      break;
    case CameraControlOperation::setSensorZoom:
      checkShape(o, {"sessionId", "commandId", "operation", "zoom"}, {}, true);
      break;
    case CameraControlOperation::setVideoQuality:
      checkShape(o, {"sessionId", "commandId", "operation", "profile"}, {}, true);
      break;
  }
  ControlCommandFields f;
  // The command id is read before the session id, so it wins when both are bad. readResult takes
  // them the other way round, and validateFields for each type follows the same order as its
  // reader.
  f.commandId = readCommandId(o);
  f.sessionId = readRelay(o, "sessionId");
  f.operation = operation;
  if (operation == CameraControlOperation::setTorch) {
    f.enabled = requireField<bool>(o, "enabled", failure("invalid_control_enabled"));
  } else if (operation == CameraControlOperation::setSensorZoom) {
    const double zoom = requireField<double>(o, "zoom", failure("invalid_control_zoom"));
    // The finite test is needed: NaN compares false with both bounds and would otherwise pass. The
    // bounds 1.0 and 4.0 are themselves allowed.
    if (!std::isfinite(zoom) || zoom < 1.0 || zoom > 4.0) refuse("invalid_control_zoom");
    f.zoom = zoom;
  } else if (operation == CameraControlOperation::setVideoQuality) {
    const QString profile = readString(o, "profile", "invalid_control_video_profile");
    // These literals must stay equal to kProfileWire, which the writing side uses; otherwise an
    // encoded profile could not be decoded again.
    if (profile == QLatin1String("saver")) {
      f.profile = CameraControlVideoProfile::saver;
    } else if (profile == QLatin1String("balanced")) {
      f.profile = CameraControlVideoProfile::balanced;
    } else if (profile == QLatin1String("full")) {
      f.profile = CameraControlVideoProfile::full;
    } else {
      refuse("invalid_control_video_profile");
    }
  }
  return std::make_unique<CameraControlCommandMessage>(std::move(f), std::move(origin));
}

Message readResult(const Json &o, Origin origin) {
  checkShape(o, {"sessionId", "commandId", "operation", "status"}, {}, true);
  ControlResultFields f;
  f.sessionId = readRelay(o, "sessionId");
  f.commandId = readCommandId(o);
  f.operation = readOperation(o);
  const QString status = readString(o, "status", "invalid_control_result_status");
  // The position in this list becomes the enumerator, so "unsupported" at index 2 is cast from 2.
  // The order must match both CameraControlResultStatus and kStatusWire, which writes the same
  // names.
  constexpr std::array<const char *, 4> statuses = {"applied", "rejected", "unsupported", "failed"};
  bool known = false;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (status == QLatin1String(statuses[i])) {
      f.status = static_cast<CameraControlResultStatus>(i);
      known = true;
    }
  }
  if (!known) refuse("invalid_control_result_status");
  return std::make_unique<CameraControlResultMessage>(std::move(f), std::move(origin));
}

Message readEnrollmentRequest(const Json &o, Origin origin) {
  // With no optional keys, every listed key must be there. From here on the reader checks forms
  // and lengths one by one; it does not compare the fingerprint with the key or verify the proof.
  checkShape(o,
             {"sessionId", "requestId", "cameraName", "keyLabel", "publicKeySpki", "fingerprintSha256", "cameraProof"},
             {}, true);
  CameraEnrollmentRequestFields f;
  f.sessionId = readRelay(o, "sessionId");
  f.requestId = readId(o, "requestId", 32);
  f.cameraName = readLabel(o, "cameraName");
  f.keyLabel = readLabel(o, "keyLabel");
  // 91 bytes is the DER size of a P-256 SubjectPublicKeyInfo with an uncompressed point, and 64
  // bytes is a signature as two 32-byte halves.
  f.publicKeySpki = readBytes(o, "publicKeySpki", 91);
  f.fingerprintSha256 = readBytes(o, "fingerprintSha256", 32);
  f.cameraProof = readBytes(o, "cameraProof", 64);
  return std::make_unique<CameraEnrollmentRequestMessage>(std::move(f), std::move(origin));
}

Message readEnrollmentReceipt(const Json &o, Origin origin) {
  checkShape(o,
             {"sessionId", "requestId", "accountId", "spaceId", "cameraId", "cameraRevision", "deviceKeyId",
              "fingerprintSha256", "enrollmentIntentDigestSha256", "ownerPublicKeySpki", "ownerFingerprintSha256",
              "ownerProof"},
             {}, true);
  CameraEnrollmentReceiptFields f;
  // Read ahead of the identifiers, so a bad revision is the fault reported even when an identifier
  // is bad as well.
  f.cameraRevision = requireField<qint64>(o, "cameraRevision", failure("invalid_camera_revision"));
  // Excluding the maximum means that adding one to an accepted revision still fits in a qint64.
  if (f.cameraRevision < 1 || f.cameraRevision == std::numeric_limits<qint64>::max()) refuse("invalid_camera_revision");
  f.sessionId = readRelay(o, "sessionId");
  f.requestId = readId(o, "requestId", 32);
  f.accountId = readId(o, "accountId", 16);
  f.spaceId = readId(o, "spaceId", 16);
  f.cameraId = readId(o, "cameraId", 16);
  f.deviceKeyId = readId(o, "deviceKeyId", 16);
  f.fingerprintSha256 = readBytes(o, "fingerprintSha256", 32);
  f.enrollmentIntentDigestSha256 = readBytes(o, "enrollmentIntentDigestSha256", 32);
  f.ownerPublicKeySpki = readBytes(o, "ownerPublicKeySpki", 91);
  f.ownerFingerprintSha256 = readBytes(o, "ownerFingerprintSha256", 32);
  f.ownerProof = readBytes(o, "ownerProof", 64);
  return std::make_unique<CameraEnrollmentReceiptMessage>(std::move(f), std::move(origin));
}

// Ack and commit differ only in who signs, so the proof's key and its member are passed in.
// FieldsT is deduced from the member pointer, which is why the dispatch names only the message
// type.
template <typename MessageT, typename FieldsT>
Message readEnrollmentStep(const Json &o, Origin origin, const char *proofKey, QByteArray FieldsT::*proof) {
  checkShape(o, {"sessionId", "requestId", "cameraId", "receiptDigestSha256", proofKey}, {}, true);
  FieldsT f;
  f.sessionId = readRelay(o, "sessionId");
  f.requestId = readId(o, "requestId", 32);
  f.cameraId = readId(o, "cameraId", 16);
  f.receiptDigestSha256 = readBytes(o, "receiptDigestSha256", 32);
  // The key passed in also forms the error code: an ack with a bad proof gives
  // "invalid_cameraProof", a commit "invalid_ownerProof". Key and member must be passed as a
  // matching pair.
  f.*proof = readBytes(o, proofKey, 64);
  return std::make_unique<MessageT>(std::move(f), std::move(origin));
}

Message readTransferRequest(const Json &o, Origin origin) {
  checkShape(o,
             {"sessionId", "requestId", "deviceLabel", "kind", "publicKeySpki", "fingerprintSha256",
              "intentDigestSha256", "destinationProof"},
             {}, true);
  AccountDeviceTransferRequestFields f;
  f.sessionId = readRelay(o, "sessionId");
  f.requestId = readId(o, "requestId", 32);
  f.deviceLabel = readLabel(o, "deviceLabel");
  // The kind is bounded in length only; it is not compared with a list of known kinds at this
  // point.
  f.kind = readText(o, "kind", 16);
  f.publicKeySpki = readBytes(o, "publicKeySpki", 91);
  f.fingerprintSha256 = readBytes(o, "fingerprintSha256", 32);
  f.intentDigestSha256 = readBytes(o, "intentDigestSha256", 32);
  f.destinationProof = readBytes(o, "destinationProof", 64);
  return std::make_unique<AccountDeviceTransferRequestMessage>(std::move(f), std::move(origin));
}

Message readTransferReceipt(const Json &o, Origin origin) {
  // The key list is a named array shared with the printed form, hence checkShapeOf instead of
  // checkShape. A key added to that list becomes required at once, but its value is lost until a
  // read is added below.
  checkShapeOf(o, signaling_detail::kTransferReceiptKeys, {}, true);
  AccountDeviceTransferReceiptFields f;
  f.sessionId = readRelay(o, "sessionId");
  f.requestId = readId(o, "requestId", 32);
  f.transferId = readId(o, "transferId", 16);
  f.accountId = readId(o, "accountId", 16);
  f.homeSpaceId = readId(o, "homeSpaceId", 16);
  f.sourceDeviceKeyId = readId(o, "sourceDeviceKeyId", 16);
  f.sourceFingerprintSha256 = readBytes(o, "sourceFingerprintSha256", 32);
  f.destinationDeviceKeyId = readId(o, "destinationDeviceKeyId", 16);
  f.destinationPublicKeySpki = readBytes(o, "destinationPublicKeySpki", 91);
  f.destinationFingerprintSha256 = readBytes(o, "destinationFingerprintSha256", 32);
  f.destinationLabel = readLabel(o, "destinationLabel");
  f.destinationKind = readText(o, "destinationKind", 16);
  f.destinationAssurance = readText(o, "destinationAssurance", 32);
  f.intentDigestSha256 = readBytes(o, "intentDigestSha256", 32);
  f.action = readText(o, "action", 64);
  // This origin is a text field inside the receipt. It is unrelated to the origin parameter, which
  // holds the sender taken from fromDeviceId and fromRole.
  f.origin = readText(o, "origin", 512);
  f.audience = readText(o, "audience", 128);
  f.activationNonce = readBytes(o, "activationNonce", 32);
  // Each time is checked against the general range on its own. Whether the expiry follows the
  // creation is not compared in this reader.
  f.createdAtEpochMs = readEpoch(o, "createdAtEpochMs");
  f.expiresAtEpochMs = readEpoch(o, "expiresAtEpochMs");
  f.sourcePairDeviceId = readText(o, "sourcePairDeviceId", 128);
  f.sourcePublicKeySpki = readBytes(o, "sourcePublicKeySpki", 91);
  f.sourceProof = readBytes(o, "sourceProof", 64);
  return std::make_unique<AccountDeviceTransferReceiptMessage>(std::move(f), std::move(origin));
}

// Ack and commit carry identical keys and no proof. Nothing in the arguments reveals FieldsT, so
// the caller must name both types, and they must belong together.
template <typename MessageT, typename FieldsT>
Message readTransferStep(const Json &o, Origin origin) {
  checkShape(o, {"sessionId", "requestId", "transferId", "destinationDeviceKeyId", "receiptDigestSha256"}, {}, true);
  FieldsT f;
  f.sessionId = readRelay(o, "sessionId");
  f.requestId = readId(o, "requestId", 32);
  f.transferId = readId(o, "transferId", 16);
  f.destinationDeviceKeyId = readId(o, "destinationDeviceKeyId", 16);
  f.receiptDigestSha256 = readBytes(o, "receiptDigestSha256", 32);
  return std::make_unique<MessageT>(std::move(f), std::move(origin));
}

template <typename MessageT, typename FieldsT>
Message readNonceMessage(const Json &o, Origin origin) {
  // Not relayed, so origin keys are refused. Past this line the origin is therefore empty, and
  // passing it on keeps all readers alike.
  checkShape(o, {"nonce"}, {}, false);
  FieldsT f;
  f.nonce = readNonce(o);
  return std::make_unique<MessageT>(std::move(f), std::move(origin));
}

Message readError(const Json &o, Origin origin) {
  checkShape(o, {"code", "message", "retryable"}, {}, false);
  SignalingErrorFields f;
  // The three fields share one code, so a bad error message does not say which field was wrong.
  // The format of the code text is not checked here.
  f.code = readString(o, "code", "invalid_error_message");
  f.message = readString(o, "message", "invalid_error_message");
  f.retryable = requireField<bool>(o, "retryable", failure("invalid_error_message"));
  return std::make_unique<SignalingErrorMessage>(std::move(f), std::move(origin));
}

Message readMessage(SignalingMessageType type, const Json &o, Origin origin) {
  using T = SignalingMessageType;
  // There is no default label, so a compiler can warn when a new enumerator has no case. The
  // refusal after the switch covers a value outside the enumerators and ends the function without
  // a return.
  switch (type) {
    case T::peerReady: return readPeerReady(o, std::move(origin));
    case T::offer: return readSessionDescription<OfferMessage, OfferFields>(o, std::move(origin));
    case T::answer: return readSessionDescription<AnswerMessage, AnswerFields>(o, std::move(origin));
    case T::ice: return readIce(o, std::move(origin));
    case T::hangup: return readHangup(o, std::move(origin));
    case T::controlCapabilities: return readCapabilities(o, std::move(origin));
    case T::controlCommand: return readCommand(o, std::move(origin));
    case T::controlResult: return readResult(o, std::move(origin));
    case T::cameraEnrollmentRequest: return readEnrollmentRequest(o, std::move(origin));
    case T::cameraEnrollmentReceipt: return readEnrollmentReceipt(o, std::move(origin));
    case T::cameraEnrollmentAck:
      return readEnrollmentStep<CameraEnrollmentAckMessage>(o, std::move(origin), "cameraProof",
                                                            &CameraEnrollmentAckFields::cameraProof);
    case T::cameraEnrollmentCommit:
      return readEnrollmentStep<CameraEnrollmentCommitMessage>(o, std::move(origin), "ownerProof",
                                                               &CameraEnrollmentCommitFields::ownerProof);
    case T::accountDeviceTransferRequest: return readTransferRequest(o, std::move(origin));
    case T::accountDeviceTransferReceipt: return readTransferReceipt(o, std::move(origin));
    case T::accountDeviceTransferAck:
      return readTransferStep<AccountDeviceTransferAckMessage, AccountDeviceTransferAckFields>(o, std::move(origin));
    case T::accountDeviceTransferCommit:
      return readTransferStep<AccountDeviceTransferCommitMessage, AccountDeviceTransferCommitFields>(o,
                                                                                                     std::move(origin));
    case T::ping: return readNonceMessage<PingMessage, PingFields>(o, std::move(origin));
    case T::pong: return readNonceMessage<PongMessage, PongFields>(o, std::move(origin));
    case T::error: return readError(o, std::move(origin));
  }
  refuse("unknown_message_type");
}

}  // namespace

const SignalingMessageCodec &SignalingMessageCodec::shared() {
  // Initialised once on the first call, which the language makes safe between threads. The codec
  // has no data members, so callers share nothing that can change.
  static const SignalingMessageCodec codec;
  return codec;
}

std::unique_ptr<SignalingMessage> SignalingMessageCodec::decode(const SignalingFrame &frame) const {
  // get_if gives null when the variant holds the binary alternative, so binary frames are refused
  // without looking at their bytes.
  const QString *text = std::get_if<QString>(&frame);
  if (text == nullptr) refuse("binary_frame_rejected");
  // Both limits hold before any parsing; the code-unit count needs no conversion, so it goes first.
  if (text->size() > kMaximumMessageBytes) refuse("message_too_large");
  // A text with a lone surrogate has no UTF-8 form: it is not JSON.
  if (!QStringView(*text).isValidUtf16()) refuse("invalid_json");
  const QByteArray utf8 = text->toUtf8();
  // The second test is needed because one code unit can take three bytes: 40,000 euro signs pass
  // the unit count but become 120,000 bytes, over the limit of 98,304.
  if (utf8.size() > kMaximumMessageBytes) refuse("message_too_large");
  const auto json = parseStrictJson(utf8);
  if (!json) refuse("invalid_json");
  if (!json->is_object()) refuse("invalid_message_object");
  // An absent type and a type that is not a string share one code. An unknown name is a separate
  // fault, reported after the origin has been read.
  const auto typeText = exactField<std::string>(*json, "type");
  if (!typeText) refuse("missing_message_type");
  Origin origin = readOrigin(*json);
  const auto type = signalingMessageTypeFromWire(*typeText);
  if (!type) refuse("unknown_message_type");
  Message message = readMessage(*type, *json, std::move(origin));
  // Passing true marks the message as inbound, which adds the origin demands to the limits that
  // the readers left open, such as the SDP size. The message must not be returned before this
  // succeeds.
  message->validate(true);
  return message;
}

QString SignalingMessageCodec::encode(const SignalingMessage &message) const {
  // A decoded relayed message carries an origin, so this stops it from being sent on as if it were
  // local.
  if (message.origin()) refuse("outbound_origin_not_allowed");
  // Only the relay speaks these two; a device that wrote them could pose as the relay to its peer.
  if (message.kind() == SignalingMessageType::peerReady || message.kind() == SignalingMessageType::error) {
    refuse("outbound_type_not_allowed");
  }
  // Passing false skips the demands on the sender, which do not apply to a local message. It runs
  // before writing so that field faults are reported by their own code, not as a size error.
  message.validate(false);
  const QByteArray bytes = writeCanonicalJsonBytes(message.toWireObject());
  // Valid fields can still make an oversized message, because JSON escaping adds bytes: an SDP of
  // 49,152 double quotes passes its own limit, but escapes to 98,304 bytes before the keys are
  // counted.
  if (bytes.size() > kMaximumMessageBytes) refuse("message_too_large");
  return QString::fromUtf8(bytes);
}

}  // namespace qf
