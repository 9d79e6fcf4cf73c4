/*
 * Holds the rules that decoding and message validation have in common. Predicates answer yes or
 * no, and the check functions built on them throw through refuse with a code; checks that take an
 * inbound flag do nothing for locally built messages. The wire tables tie an enumerator to its
 * text by position, and the printing helpers show key names in place of values.
 */
#pragma once
// Checks, patterns and printed-form helpers shared by the signalling message models. Internal to
// this library: include only from its own sources.
#include "network/signaling/signaling_messages.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/json_fields.h"
#include "core/safe_display_text.h"
#include "network/transfer/account_device_transfer_activation.h"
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
#include <string>

namespace qf::signaling_detail {

// Inclusive ceiling for timestamps; readEpoch supplies the lower bound of 1.
inline constexpr qint64 kMaxEpochMs = 4'102'444'800'000;
// The limit is 2,147,483,647 while the field is a qint64, so a larger number can be held and
// refused instead of being cut to 32 bits.
inline constexpr qint64 kMaxIceGeneration = std::numeric_limits<qint32>::max();
// 600,000 milliseconds is ten minutes.
inline constexpr qint64 kMaxReceiptLifetimeMs = 600'000;

// The noreturn attribute lets functions with a result end in a refusal, as in the catch block of
// readBytes, and lets callers use a value straight after the check that guards it.
[[noreturn]] inline void refuse(const std::string &code) { throw SignalingProtocolException(code); }

// hasMatch is true for a match anywhere in the text, so a pattern passed here must carry its own
// anchors or it would accept a valid piece inside a bad text.
inline bool matches(const QRegularExpression &pattern, const QString &text) { return pattern.match(text).hasMatch(); }

inline const QRegularExpression &relayPattern() {
  // Compiled once on first use and then shared. The \z anchor matters: unlike $, it does not
  // accept a trailing newline, so 22 valid characters followed by a line feed are refused.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{22}\\z"));
  return pattern;
}
inline const QRegularExpression &commandIdPattern() {
  // Same alphabet as a relay id but with a range of lengths, so a relay id also passes as a
  // command id, though not always the reverse.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{22,64}\\z"));
  return pattern;
}
inline const QRegularExpression &noncePattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{1,128}\\z"));
  return pattern;
}
inline const QRegularExpression &deviceIdPattern() {
  // Device ids also allow the dot and the colon, so they cannot be checked with the nonce pattern
  // although the lengths agree.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  return pattern;
}
inline const QRegularExpression &errorCodePattern() {
  static const QRegularExpression pattern(QStringLiteral("\\A[a-z0-9_.:-]{1,64}\\z"));
  return pattern;
}

inline bool hasControlCharacter(const QString &text) {
  for (const QChar c : text) {
    // Covers the codes 0 to 31 and 127. The range 128 to 159 is not treated as control characters
    // here, and empty text gives false.
    if (c.unicode() < 32 || c.unicode() == 127) return true;
  }
  return false;
}

// Needed where a limit is in bytes: "é" as one code unit has size 1 as a QString but takes two
// bytes.
inline qsizetype utf8Size(const QString &text) { return text.toUtf8().size(); }

inline bool isCanonicalBytesText(const QString &text, qsizetype length) {
  try {
    // Run for its exception alone. The code "invalid" does not reach a caller, because the
    // exception is caught here and turned into false.
    decodeBase64UrlBytes(text, "invalid", length);
    return true;
  } catch (const EncodingException &) {
    return false;
  }
}

inline void checkRelay(const QString &value) {
  if (!matches(relayPattern(), value)) refuse("invalid_relay_session_id");
}
inline void checkCommandId(const QString &value) {
  if (!matches(commandIdPattern(), value)) refuse("invalid_control_command_id");
}
inline void checkId(const QString &value, qsizetype length, const std::string &code) {
  if (!isCanonicalBytesText(value, length)) refuse(code);
}
inline void checkLength(const QByteArray &value, qsizetype length, const std::string &code) {
  if (value.size() != length) refuse(code);
}
inline void checkLabel(const QString &value, const std::string &code) {
  if (!isQuillfenceEnrollmentText(value)) refuse(code);
}
// For any ECDSA signature (r, s), the pair (r, n - s) verifies as well, so accepting only the low
// half leaves one form. This does not verify the proof against a key.
inline void checkLowS(const QByteArray &proof, const std::string &code) {
  if (!isLowSP256Signature(byteView(proof))) refuse(code);
}
// The key must be a canonical P-256 key and the fingerprint its SHA-256.
inline void checkKey(const QByteArray &spki, const QByteArray &fingerprint, const char *label,
                     const std::string &code) {
  try {
    // The constructor does the checking, and the temporary is dropped at once; not throwing is the
    // success result.
    ControlPlanePublicKeyInput(fingerprint, QString::fromLatin1(label), spki);
  } catch (const ControlPlaneProtocolException &) {
    refuse(code);
  }
}

// An outbound message passes whatever its origin, since encode refuses one before validation
// starts.
inline void checkRelayedOrigin(const std::optional<SignalingOrigin> &origin, bool inbound) {
  if (inbound && !origin) refuse("missing_message_origin");
}
inline void checkChannelOrigin(const std::optional<SignalingOrigin> &origin, bool inbound) {
  if (inbound && origin) refuse("unexpected_message_origin");
}
// An absent origin is reported under the role's code, so a caller that wants
// "missing_message_origin" must run checkRelayedOrigin first.
inline void checkSenderRole(const std::optional<SignalingOrigin> &origin, bool inbound, PairingRole role,
                            const std::string &code) {
  if (inbound && (!origin || origin->role != role)) refuse(code);
}

inline void checkIceGeneration(const std::optional<qint64> &generation) {
  // An absent generation is valid, and so is 0.
  if (generation && (*generation < 0 || *generation > kMaxIceGeneration)) refuse("invalid_ice_generation");
}

inline Json bytesWire(const QByteArray &bytes) { return canonicalBase64Url(bytes).toStdString(); }
inline Json textWire(const QString &text) { return text.toStdString(); }

// Starts an object with its type key; the writers add their own fields to the result.
inline Json typed(SignalingMessageType type) {
  Json object = Json::object();
  object["type"] = signalingMessageTypeWire(type).toStdString();
  return object;
}

// Keys "a" and "b" with the tail ", origin: x" give "Name(a: [REDACTED], b: [REDACTED], origin:
// x)". The tail is appended as it is, so it must bring its own comma.
template <typename KeyList>
std::string redactedForm(const char *className, const KeyList &keys, const std::string &tail) {
  std::string text(className);
  text += '(';
  bool first = true;
  for (const std::string_view key : keys) {
    if (!first) text += ", ";
    first = false;
    text += key;
    text += ": [REDACTED]";
  }
  text += tail;
  text += ')';
  return text;
}

inline std::string redactedForm(const char *className, std::initializer_list<const char *> keys,
                                const std::string &tail) {
  // The explicit template argument is essential: without it the call would pick this overload
  // again and recurse without end.
  return redactedForm<std::initializer_list<const char *>>(className, keys, tail);
}

inline std::string simpleForm(const char *className, SignalingMessageType type, const std::string &origin) {
  return std::string(className) + "(type: " + signalingMessageTypeWire(type).toStdString() + ", origin: " + origin +
         ")";
}

// The index is the enumerator's value, so "ice" at position 3 must be the enumerator with value 3.
// Names are also looked up in reverse by position, and an entry inserted in the wrong place would
// shift every later type. A larger count without a new entry compiles but leaves a null pointer.
inline constexpr std::array<const char *, 19> kTypeWire = {"peer-ready",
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

// The keys of an account-device-transfer receipt in wire order: the session and request, the
// activation it carries (its keys named once, with the activation) and the source's own proof. The
// codec's shape check and the printed form read the same list.
inline constexpr auto kTransferReceiptKeys =
    joinedKeys(std::array<std::string_view, 2>{"sessionId", "requestId"}, kAccountDeviceTransferActivationKeys,
               std::array<std::string_view, 3>{"sourcePairDeviceId", "sourcePublicKeySpki", "sourceProof"});
// Two leading keys and three trailing ones leave 18 for the activation. A change to the
// activation's keys stops the build here, as a reminder to update the receipt reader.
static_assert(kTransferReceiptKeys.size() == 23);

// Used in both directions, so the order must follow CameraControlOperation.
inline constexpr std::array<const char *, 4> kOperationWire = {"switch-lens", "set-torch", "set-sensor-zoom",
                                                               "set-video-quality"};
// Used for writing; readCommand compares against its own literals, which must stay the same.
inline constexpr std::array<const char *, 3> kProfileWire = {"saver", "balanced", "full"};
inline constexpr std::array<const char *, 4> kStatusWire = {"applied", "rejected", "unsupported", "failed"};

}  // namespace qf::signaling_detail
