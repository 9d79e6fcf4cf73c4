/*
 * Checks the signalling codec against one valid frame per message type. base() builds that frame,
 * with() and without() change a copy of it, text() writes it out, and decodeCode() turns the
 * outcome of decoding into an optional error code, where nullopt means the frame was accepted. On
 * this path the tests go through round trips, exact key sets and a table of accepted and refused
 * frames; others cover encoding of locally built messages and the redacted printed forms. They
 * share one codec and two keys generated on first use, so frames agree within a run but differ
 * between runs.
 */
#include "network/signaling/signaling_message_codec.h"

#include "core/encoding/canonical_base64url.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace qf {
namespace {

constexpr auto codeOf = testing::codeOf<SignalingProtocolException>;
const SignalingMessageCodec &codec = SignalingMessageCodec::shared();

std::string b64(const QByteArray &bytes) { return canonicalBase64Url(bytes).toStdString(); }
// Encodes length copies of one byte: 32 bytes give 43 characters, 16 give 22. Different fill
// values make different identifiers, so mixing up two such fields would spoil the round trip.
std::string idOf(int length, char fill) { return b64(QByteArray(length, fill)); }
QByteArray hexBytes(const char *hex) { return QByteArray::fromHex(hex); }

// floor(n/2) of the P-256 group order, and one above it.
const QByteArray kHalfOrder = hexBytes("7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A8");
// ECDSA verification accepts (r, s) and (r, n - s) alike. Allowing s only up to half the group
// order leaves one form of each signature, and these two constants sit on either side of that
// bound.
const QByteArray kHalfOrderPlusOne = hexBytes("7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A9");
// Builds the 64-byte form, 32 bytes of r followed by 32 of s. r is 1, a legal value, so the
// outcome depends on s alone. No key signed this pair, yet it decodes with s at the bound:
// decoding checks the form of a proof, not the signature.
QByteArray proofWithS(const QByteArray &s) { return QByteArray(31, '\0') + QByteArray(1, '\x01') + s; }

// The public half of a generated key with its fingerprint and a proof; the private key is gone
// once makeKey() returns.
struct KeyPair {
  QByteArray spki;
  QByteArray fingerprint;
  QByteArray proof;
};
// The fingerprint has to be the SHA-256 of the SPKI bytes, because the decoder refuses a request
// whose fingerprint belongs to another key. The signed text is arbitrary, but sign() must yield
// the low-s form or the frames built from it would not decode.
KeyPair makeKey() {
  const auto key = P256PrivateKey::generate();
  const QByteArray spki = key.publicKey().spki();
  return {spki, sha256(spki), key.sign(byteView(QByteArray("transcript")))};
}
// The static is created on the first call and then reused. The frames call keyA() separately for
// key, fingerprint and proof, and a fresh key each time would make those disagree.
const KeyPair &keyA() {
  static const KeyPair key = makeKey();
  return key;
}
// A second key, since a transfer receipt with the same key as source and destination is refused.
const KeyPair &keyB() {
  static const KeyPair key = makeKey();
  return key;
}

const std::string kRelay = "relaySession_000000000";
const std::string kCommandId = "command-0000000000000000";
// Milliseconds since the Unix epoch, in January 2027. The expiry rows are offsets from it: 600,000
// ms later is still accepted, 600,001 is not.
constexpr qint64 kCreated = 1'800'000'000'000;

// Sets the sender's two keys in a copy of the object. Keys stay in order of insertion, so calling
// this last puts them at the end of a new frame.
Json withOrigin(Json object, const std::string &role, const std::string &device = "viewer-device-1") {
  object["fromDeviceId"] = device;
  object["fromRole"] = role;
  return object;
}

// One valid inbound frame per type, keys in wire order, origin keys last.
Json base(const std::string &type) {
  // Keys must be inserted in the encoder's order, because the round-trip test compares whole
  // texts. The role matters too: the enrollment and transfer types are refused when they come from
  // the opposite one.
  Json o = Json::object();
  o["type"] = type;
  if (type == "peer-ready") {
    o["relaySessionId"] = kRelay;
    // live_view has to be present, the order is fixed and repeats are refused. The media policy
    // below is valid only together with this key.
    o["permissions"] = Json::array({"live_view", "talk"});
    o["mediaPolicy"] = Json::parse(
        R"({"version":1,"sessionMode":"focused","priorityClass":"primary","maximumVideoProfile":"full","cameraAudio":true})");
    return withOrigin(o, "camera", "camera-device-1");
  }
  if (type == "offer" || type == "answer") {
    o["sdp"] = "v=0\r\n";
    o["iceGeneration"] = 3;
    return withOrigin(o, "viewer");
  }
  if (type == "ice") {
    o["candidate"] = "candidate:1 1 udp 1 127.0.0.1 5000 typ host";
    o["sdpMid"] = "0";
    o["sdpMLineIndex"] = 0;
    o["iceGeneration"] = 1;
    return withOrigin(o, "camera", "camera-device-1");
  }
  if (type == "hangup") {
    o["reason"] = "done";
    return withOrigin(o, "viewer");
  }
  if (type == "control-capabilities") {
    o["sessionId"] = kRelay;
    o["availableCommands"] = Json::array({"set-torch", "switch-lens"});
    return withOrigin(o, "camera", "camera-device-1");
  }
  if (type == "control-command") {
    o["sessionId"] = kRelay;
    o["commandId"] = kCommandId;
    // The operation decides which value key belongs to the command: zoom here, enabled for
    // set-torch, profile for set-video-quality. A test that changes the operation must swap the
    // value key as well, unless the mismatch is its subject.
    o["operation"] = "set-sensor-zoom";
    o["zoom"] = 2.5;
    return withOrigin(o, "viewer");
  }
  if (type == "control-result") {
    o["sessionId"] = kRelay;
    o["commandId"] = kCommandId;
    o["operation"] = "set-torch";
    o["status"] = "applied";
    return withOrigin(o, "camera", "camera-device-1");
  }
  if (type == "camera-enrollment-request") {
    o["sessionId"] = kRelay;
    o["requestId"] = idOf(32, 1);
    o["cameraName"] = "Porch";
    o["keyLabel"] = "Porch key";
    // Key and fingerprint must come from one key pair, since the decoder compares them.
    o["publicKeySpki"] = b64(keyA().spki);
    o["fingerprintSha256"] = b64(keyA().fingerprint);
    o["cameraProof"] = b64(keyA().proof);
    return withOrigin(o, "camera", "camera-device-1");
  }
  if (type == "camera-enrollment-receipt") {
    o["sessionId"] = kRelay;
    o["requestId"] = idOf(32, 1);
    o["accountId"] = idOf(16, 2);
    o["spaceId"] = idOf(16, 3);
    o["cameraId"] = idOf(16, 4);
    o["cameraRevision"] = 1;
    o["deviceKeyId"] = idOf(16, 5);
    // This frame carries no camera key to compare with, so any 32 bytes serve as this fingerprint,
    // while the owner's key and fingerprint further down are a real pair.
    o["fingerprintSha256"] = idOf(32, 6);
    o["enrollmentIntentDigestSha256"] = idOf(32, 7);
    o["ownerPublicKeySpki"] = b64(keyB().spki);
    o["ownerFingerprintSha256"] = b64(keyB().fingerprint);
    o["ownerProof"] = b64(keyB().proof);
    return withOrigin(o, "viewer");
  }
  if (type == "camera-enrollment-ack" || type == "camera-enrollment-commit") {
    // The two types share their fields except for the name of the proof: the camera side proves
    // the ack and the owner side the commit, and the sender's role follows from that.
    const bool ack = type == "camera-enrollment-ack";
    o["sessionId"] = kRelay;
    o["requestId"] = idOf(32, 1);
    o["cameraId"] = idOf(16, 4);
    o["receiptDigestSha256"] = idOf(32, 8);
    o[ack ? "cameraProof" : "ownerProof"] = b64(keyA().proof);
    return ack ? withOrigin(o, "camera", "camera-device-1") : withOrigin(o, "viewer");
  }
  if (type == "account-device-transfer-request") {
    o["sessionId"] = kRelay;
    o["requestId"] = idOf(32, 1);
    o["deviceLabel"] = "New laptop";
    o["kind"] = "viewer";
    o["publicKeySpki"] = b64(keyA().spki);
    o["fingerprintSha256"] = b64(keyA().fingerprint);
    o["intentDigestSha256"] = idOf(32, 9);
    o["destinationProof"] = b64(keyA().proof);
    // The device asking for the transfer holds the camera role of the pairing although its kind is
    // viewer; the same request from the viewer role is refused.
    return withOrigin(o, "camera", "camera-device-1");
  }
  if (type == "account-device-transfer-receipt") {
    o["sessionId"] = kRelay;
    o["requestId"] = idOf(32, 1);
    o["transferId"] = idOf(16, 10);
    o["accountId"] = idOf(16, 2);
    o["homeSpaceId"] = idOf(16, 3);
    o["sourceDeviceKeyId"] = idOf(16, 11);
    // The source is keyB and the destination keyA, with different device key ids as well. A
    // receipt in which both sides share a key or an id is refused.
    o["sourceFingerprintSha256"] = b64(keyB().fingerprint);
    o["destinationDeviceKeyId"] = idOf(16, 12);
    o["destinationPublicKeySpki"] = b64(keyA().spki);
    o["destinationFingerprintSha256"] = b64(keyA().fingerprint);
    o["destinationLabel"] = "New laptop";
    o["destinationKind"] = "viewer";
    o["destinationAssurance"] = "software_protected";
    o["intentDigestSha256"] = idOf(32, 9);
    o["action"] = "account_device_transfer.activate";
    o["origin"] = "https://auth.example.test";
    o["audience"] = "quillfence-devices";
    o["activationNonce"] = idOf(32, 13);
    o["createdAtEpochMs"] = kCreated;
    // Exactly the longest lifetime that is accepted, ten minutes.
    o["expiresAtEpochMs"] = kCreated + 600'000;
    // Has to equal the fromDeviceId added below: a receipt that arrives from another device is
    // refused as an invalid transfer origin.
    o["sourcePairDeviceId"] = "viewer-device-1";
    o["sourcePublicKeySpki"] = b64(keyB().spki);
    o["sourceProof"] = b64(keyB().proof);
    return withOrigin(o, "viewer");
  }
  if (type == "account-device-transfer-ack" || type == "account-device-transfer-commit") {
    o["sessionId"] = kRelay;
    o["requestId"] = idOf(32, 1);
    o["transferId"] = idOf(16, 10);
    o["destinationDeviceKeyId"] = idOf(16, 12);
    o["receiptDigestSha256"] = idOf(32, 8);
    return type == "account-device-transfer-ack" ? withOrigin(o, "camera", "camera-device-1") : withOrigin(o, "viewer");
  }
  // Heartbeat frames belong to the channel itself and carry no origin; adding a complete one makes
  // the key set wrong.
  if (type == "ping" || type == "pong") {
    o["nonce"] = "hb-1";
    return o;
  }
  // Whatever reaches this point gets the fields of an error frame. A new type without a branch
  // above would end up here unnoticed, with its own name and the wrong fields.
  o["code"] = "relay_busy";
  o["message"] = "The relay is busy.";
  o["retryable"] = true;
  return o;
}

// Drives the round-trip and key-set tests, so a type that is not in this list is covered by
// neither of them.
const std::vector<std::string> kAllTypes = {"peer-ready",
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

// Keys that the missing-key loop has to leave out. relaySessionId is among them although its
// absence is refused, because that has a code of its own, missing_relay_session_id, in place of
// the general shape error.
const std::map<std::string, std::vector<std::string>> kOptionalKeys = {
    {"peer-ready", {"relaySessionId", "permissions", "mediaPolicy"}},
    {"offer", {"iceGeneration"}},
    {"answer", {"iceGeneration"}},
    {"ice", {"sdpMid", "sdpMLineIndex", "iceGeneration"}},
    {"hangup", {"reason"}}};

bool isOptional(const std::string &type, const std::string &key) {
  const auto found = kOptionalKeys.find(type);
  return found != kOptionalKeys.end() &&
         std::find(found->second.begin(), found->second.end(), key) != found->second.end();
}

// Writes compact JSON with the keys in insertion order, which is also the exact text expected from
// the encoder.
QString text(const Json &object) { return QString::fromStdString(writeCanonicalJson(object)); }
Json without(Json object, std::initializer_list<const char *> keys) {
  for (const char *key : keys) object.erase(key);
  return object;
}
// Works on a copy, so the caller's frame stays as it was. An existing key keeps its place and gets
// the new value; a new key goes to the end.
Json with(Json object, const std::string &key, Json value) {
  object[key] = std::move(value);
  return object;
}
std::optional<std::string> decodeCode(const QString &frame) {
  return codeOf([&] { codec.decode(frame); });
}

TEST(SignalingMessageCodec, EveryTypeDecodesAndEncodesBackWithoutOriginKeys) {
  for (const auto &type : kAllTypes) {
    SCOPED_TRACE(type);
    const Json frame = base(type);
    std::unique_ptr<SignalingMessage> message;
    ASSERT_NO_THROW(message = codec.decode(text(frame)));
    EXPECT_EQ(message->type().toStdString(), type);
    // These three concern the channel and not the peer, so they must decode without an origin; all
    // the others must have one.
    const bool channel = type == "ping" || type == "pong" || type == "error";
    EXPECT_EQ(message->origin().has_value(), !channel);
    // A decoded relayed message is never forwarded as it is.
    if (!channel) {
      EXPECT_EQ(codeOf([&] { codec.encode(*message); }), std::optional<std::string>("outbound_origin_not_allowed"));
    }
    // localCopy() drops the origin, and that is what makes a received message encodable again.
    const auto local = message->localCopy();
    // A client may not send these two types at all, so even a copy without an origin is refused,
    // now because of its type.
    if (type == "peer-ready" || type == "error") {
      EXPECT_EQ(codeOf([&] { codec.encode(*local); }), std::optional<std::string>("outbound_type_not_allowed"));
      continue;
    }
    // Comparing the text checks key order, number format and spacing as well as the values: a zoom
    // of 2.5 must come back as 2.5.
    EXPECT_EQ(codec.encode(*local), text(without(frame, {"fromDeviceId", "fromRole"})));
  }
}

TEST(SignalingMessageCodec, KeySetsAreExact) {
  for (const auto &type : kAllTypes) {
    const Json frame = base(type);
    for (const auto &[key, value] : frame.items()) {
      // Leaving out the type or a single origin key is refused with a different code, and the
      // optional keys are handled further down.
      if (key == "type" || key == "fromDeviceId" || key == "fromRole" || isOptional(type, key)) continue;
      // The operation is read before the key set is checked, because it decides which set applies,
      // so its absence is not tested as a shape error.
      if (type == "control-command" && key == "operation") continue;
      SCOPED_TRACE(type + " without " + key);
      Json missing = frame;
      missing.erase(key);
      EXPECT_EQ(decodeCode(text(missing)), std::optional<std::string>("unexpected_message_shape"));
    }
    SCOPED_TRACE(type + " with an extra key");
    EXPECT_EQ(decodeCode(text(with(frame, "extra", 1))), std::optional<std::string>("unexpected_message_shape"));
    for (const auto &key : kOptionalKeys.count(type) ? kOptionalKeys.at(type) : std::vector<std::string>{}) {
      // Absence is refused for this key, so it has rows of its own in frameCases().
      if (type == "peer-ready" && key == "relaySessionId") continue;
      SCOPED_TRACE(type + " optional " + key + " absent and null");
      Json absent = frame;
      absent.erase(key);
      // A media policy without permissions is refused. If it stayed, the failure would come from
      // the policy and say nothing about absent permissions.
      if (type == "peer-ready" && key == "permissions") absent.erase("mediaPolicy");
      EXPECT_EQ(decodeCode(text(absent)), std::nullopt);
      // Built from the reduced frame, so in the permissions round the policy stays out. Null has
      // to count as absent. The key is now last in the object, after the origin, so decoding must
      // not depend on key order either.
      Json nulled = absent;
      nulled[key] = nullptr;
      EXPECT_EQ(decodeCode(text(nulled)), std::nullopt);
    }
  }
}

// One frame and its expected outcome, where an empty code means that it must decode. The frame is
// a function so that it is built when its row runs, under that row's trace, and not while the
// table is put together.
struct Case {
  const char *name;
  std::function<QString()> frame;
  std::optional<std::string> code;
};

QString sized(qsizetype utf8Bytes) {
  // A valid ping padded with white space between tokens to exactly utf8Bytes.
  const QString ping = text(base("ping"));
  // The ping is plain ASCII, so its length in code units equals its length in bytes. It takes 30,
  // which leaves 98,274 spaces for a frame of 98,304.
  return QString(utf8Bytes - ping.size(), QChar(' ')) + ping;
}

std::vector<Case> frameCases() {
  return {
      {"exactly the limit", [] { return sized(98'304); }, std::nullopt},
      {"one byte over the limit", [] { return sized(98'305); }, "message_too_large"},
      {"three-byte characters within the code-unit limit", [] { return QString(60'000, QChar(0x20AC)); },
       "message_too_large"},
      {"not JSON", [] { return QStringLiteral("{\"type\":"); }, "invalid_json"},
      {"a ping followed by NUL and more",
       [] { return QStringLiteral(R"({"type":"ping","nonce":"hb-1"})") + QChar(0) + QStringLiteral("x"); },
       "invalid_json"},
      {"a ping followed by NUL", [] { return QStringLiteral(R"({"type":"ping","nonce":"hb-1"})") + QChar(0); },
       "invalid_json"},
      {"duplicate key", [] { return QStringLiteral(R"({"type":"ping","nonce":"a","nonce":"b"})"); }, "invalid_json"},
      {"lone surrogate", [] { return QStringLiteral("{\"type\":\"ping\",\"nonce\":\"") + QChar(0xD800) + "\"}"; },
       "invalid_json"},
      {"array", [] { return QStringLiteral("[]"); }, "invalid_message_object"},
      {"no type", [] { return QStringLiteral(R"({"nonce":"a"})"); }, "missing_message_type"},
      {"numeric type", [] { return QStringLiteral(R"({"type":1})"); }, "missing_message_type"},
      {"unknown type", [] { return QStringLiteral(R"({"type":"hello"})"); }, "unknown_message_type"},
      {"ping of letters and digits", [] { return QStringLiteral(R"({"type":"ping","nonce":"abc123"})"); },
       std::nullopt},
      {"ping with an origin", [] { return text(withOrigin(base("ping"), "viewer")); }, "unexpected_message_shape"},
      {"ping with a device id alone", [] { return text(with(base("ping"), "fromDeviceId", "d")); },
       "incomplete_message_origin"},
      {"offer with a role alone", [] { return text(without(base("offer"), {"fromDeviceId"})); },
       "incomplete_message_origin"},
      {"offer with a numeric device id", [] { return text(with(base("offer"), "fromDeviceId", 5)); },
       "incomplete_message_origin"},
      {"offer with a bad device id", [] { return text(with(base("offer"), "fromDeviceId", "a b")); },
       "invalid_message_origin"},
      {"offer with a bad role", [] { return text(with(base("offer"), "fromRole", "server")); },
       "invalid_message_origin"},
      {"offer without origin",
       [] {
         // With both keys gone the origin is missing; with just one gone, as in the row with a
         // role alone, it is incomplete.
         return text(without(base("offer"), {"fromDeviceId", "fromRole"}));
       },
       "missing_message_origin"},
      {"pong with a bad nonce", [] { return text(with(base("pong"), "nonce", "a b")); }, "invalid_nonce"},
      {"ping with a long nonce", [] { return text(with(base("ping"), "nonce", std::string(129, 'a'))); },
       "invalid_nonce"},
      {"empty sdp", [] { return text(with(base("offer"), "sdp", "")); }, "invalid_sdp"},
      {"sdp of 49,153 bytes", [] { return text(with(base("answer"), "sdp", std::string(49'153, 'a'))); },
       "invalid_sdp"},
      {"ice generation at its bound", [] { return text(with(base("offer"), "iceGeneration", 2'147'483'647)); },
       std::nullopt},
      {"ice generation over its bound", [] { return text(with(base("offer"), "iceGeneration", 2'147'483'648LL)); },
       "invalid_ice_generation"},
      {"ice generation written as a real", [] { return text(with(base("offer"), "iceGeneration", 1.0)); },
       "invalid_ice_generation"},
      {"negative ice generation", [] { return text(with(base("ice"), "iceGeneration", -1)); },
       "invalid_ice_generation"},
      {"ice with null mid and index",
       [] { return text(with(with(base("ice"), "sdpMid", nullptr), "sdpMLineIndex", nullptr)); }, std::nullopt},
      {"ice with an empty mid", [] { return text(with(base("ice"), "sdpMid", "")); }, std::nullopt},
      {"ice with a long mid", [] { return text(with(base("ice"), "sdpMid", std::string(257, 'm'))); },
       "invalid_sdp_mid"},
      {"ice with a numeric mid", [] { return text(with(base("ice"), "sdpMid", 0)); }, "invalid_sdp_mid"},
      {"ice index over its bound", [] { return text(with(base("ice"), "sdpMLineIndex", 65'536)); },
       "invalid_sdp_mline_index"},
      {"empty candidate", [] { return text(with(base("ice"), "candidate", "")); }, "invalid_ice_candidate"},
      {"candidate of 4,097 bytes", [] { return text(with(base("ice"), "candidate", std::string(4'097, 'c'))); },
       "invalid_ice_candidate"},
      {"hangup reason with a control character", [] { return text(with(base("hangup"), "reason", "a\tb")); },
       "invalid_hangup_reason"},
      {"empty hangup reason", [] { return text(with(base("hangup"), "reason", "")); }, "invalid_hangup_reason"},
      {"zoom written as an integer", [] { return text(with(base("control-command"), "zoom", 1)); }, std::nullopt},
      {"zoom at its top", [] { return text(with(base("control-command"), "zoom", 4.0)); }, std::nullopt},
      {"zoom over its top", [] { return text(with(base("control-command"), "zoom", 4.01)); }, "invalid_control_zoom"},
      {"zoom under its bottom", [] { return text(with(base("control-command"), "zoom", 0.99)); },
       "invalid_control_zoom"},
      {"torch command with a zoom",
       [] {
         // The torch flag is present and valid, so the leftover zoom is the only fault, and its
         // presence is enough whatever its value.
         return text(with(with(with(base("control-command"), "operation", "set-torch"), "enabled", true), "zoom", 2));
       },
       "unexpected_message_shape"},
      {"torch command with a textual flag",
       [] {
         // Here zoom is taken out, which makes the key set correct and leaves the type of enabled
         // as the only fault.
         return text(
             with(without(with(base("control-command"), "operation", "set-torch"), {"zoom"}), "enabled", "yes"));
       },
       "invalid_control_enabled"},
      {"unknown operation before the key set",
       [] { return text(with(with(base("control-command"), "operation", "fly"), "extra", 1)); },
       "invalid_control_operation"},
      {"quality command with an unknown profile",
       [] {
         // Swaps zoom for profile for the same reason: with the wrong key set the row would end in
         // unexpected_message_shape and never reach the profile.
         return text(with(without(with(base("control-command"), "operation", "set-video-quality"), {"zoom"}), "profile",
                          "max"));
       },
       "invalid_control_video_profile"},
      {"short command id", [] { return text(with(base("control-command"), "commandId", "short")); },
       "invalid_control_command_id"},
      {"bad command session", [] { return text(with(base("control-command"), "sessionId", "short")); },
       "invalid_relay_session_id"},
      {"no capabilities", [] { return text(with(base("control-capabilities"), "availableCommands", Json::array())); },
       std::nullopt},
      {"five capabilities",
       [] {
         // All four names are known to the decoder, so it is the fifth entry, a repeat, that
         // spoils the list.
         return text(
             with(base("control-capabilities"), "availableCommands",
                  Json::array({"switch-lens", "set-torch", "set-sensor-zoom", "set-video-quality", "set-torch"})));
       },
       "invalid_control_capabilities"},
      {"repeated capability",
       [] {
         // A list of two is not too long, as the valid frame shows, so the repetition alone is
         // refused.
         return text(with(base("control-capabilities"), "availableCommands", Json::array({"set-torch", "set-torch"})));
       },
       "invalid_control_capabilities"},
      {"unknown capability",
       [] { return text(with(base("control-capabilities"), "availableCommands", Json::array({"fly"}))); },
       "invalid_control_operation"},
      {"unknown result status", [] { return text(with(base("control-result"), "status", "maybe")); },
       "invalid_control_result_status"},
      {"permissions out of order",
       [] {
         // All three names are valid, but talk has to come before camera_control.
         return text(with(base("peer-ready"), "permissions", Json::array({"live_view", "camera_control", "talk"})));
       },
       "invalid_permission_claims"},
      {"permissions without live view",
       [] { return text(with(base("peer-ready"), "permissions", Json::array({"talk"}))); },
       "invalid_permission_claims"},
      {"repeated permission",
       [] {
         return text(with(base("peer-ready"), "permissions", Json::array({"live_view", "live_view"})));
       },
       "invalid_permission_claims"},
      {"media policy without permissions", [] { return text(without(base("peer-ready"), {"permissions"})); },
       "invalid_live_media_policy"},
      {"media policy with the wrong profile",
       [] {
         // Changes one value inside the nested policy and leaves the other four alone, so the
         // refusal comes from the profile: the focused, primary policy of the valid frame goes
         // with full.
         Json o = base("peer-ready");
         o["mediaPolicy"]["maximumVideoProfile"] = "saver";
         return text(o);
       },
       "invalid_live_media_policy"},
      {"peer-ready without relay session", [] { return text(without(base("peer-ready"), {"relaySessionId"})); },
       "missing_relay_session_id"},
      {"peer-ready with a short relay session", [] { return text(with(base("peer-ready"), "relaySessionId", "abc")); },
       "invalid_relay_session_id"},
      {"camera revision zero", [] { return text(with(base("camera-enrollment-receipt"), "cameraRevision", 0)); },
       "invalid_camera_revision"},
      {"camera revision at the 64-bit top",
       [] {
         // The accepted range is 1 to 2^63 - 2. Since the top value of the type is refused, one
         // can be added to an accepted revision without overflow.
         return text(with(base("camera-enrollment-receipt"), "cameraRevision", std::numeric_limits<qint64>::max()));
       },
       "invalid_camera_revision"},
      {"camera revision one below the top",
       [] {
         return text(with(base("camera-enrollment-receipt"), "cameraRevision", std::numeric_limits<qint64>::max() - 1));
       },
       std::nullopt},
      {"enrollment receipt from the camera role",
       [] { return text(with(base("camera-enrollment-receipt"), "fromRole", "camera")); },
       "invalid_camera_enrollment_origin"},
      {"enrollment request from the viewer role",
       [] { return text(with(base("camera-enrollment-request"), "fromRole", "viewer")); },
       "invalid_camera_enrollment_origin"},
      {"enrollment ack from the viewer role",
       [] { return text(with(base("camera-enrollment-ack"), "fromRole", "viewer")); },
       "invalid_camera_enrollment_origin"},
      {"enrollment commit from the camera role",
       [] { return text(with(base("camera-enrollment-commit"), "fromRole", "camera")); },
       "invalid_camera_enrollment_origin"},
      {"enrollment request with a padded id",
       [] { return text(with(base("camera-enrollment-request"), "requestId", idOf(32, 1) + "=")); },
       "invalid_requestId"},
      {"enrollment request with an unsafe name",
       [] { return text(with(base("camera-enrollment-request"), "cameraName", " Porch")); }, "invalid_cameraName"},
      {"enrollment request with another key's fingerprint",
       [] { return text(with(base("camera-enrollment-request"), "fingerprintSha256", b64(keyB().fingerprint))); },
       "invalid_camera_enrollment_public_key"},
      {"enrollment proof with s at half the order",
       [] { return text(with(base("camera-enrollment-request"), "cameraProof", b64(proofWithS(kHalfOrder)))); },
       std::nullopt},
      {"enrollment proof with s just above half the order",
       [] { return text(with(base("camera-enrollment-request"), "cameraProof", b64(proofWithS(kHalfOrderPlusOne)))); },
       "invalid_cameraProof"},
      {"owner proof with s just above half the order",
       [] { return text(with(base("camera-enrollment-commit"), "ownerProof", b64(proofWithS(kHalfOrderPlusOne)))); },
       "invalid_ownerProof"},
      {"enrollment receipt digest of 31 bytes",
       [] { return text(with(base("camera-enrollment-receipt"), "enrollmentIntentDigestSha256", idOf(31, 1))); },
       "invalid_enrollmentIntentDigestSha256"},
      {"transfer request of another kind",
       [] { return text(with(base("account-device-transfer-request"), "kind", "camera")); },
       "invalid_account_device_transfer_request"},
      {"transfer request kind too long",
       [] { return text(with(base("account-device-transfer-request"), "kind", std::string(17, 'k'))); },
       "invalid_kind"},
      {"transfer request from the viewer role",
       [] { return text(with(base("account-device-transfer-request"), "fromRole", "viewer")); },
       "invalid_account_device_transfer_origin"},
      {"transfer receipt valid for 600,001 ms",
       [] { return text(with(base("account-device-transfer-receipt"), "expiresAtEpochMs", kCreated + 600'001)); },
       "invalid_account_device_transfer_receipt"},
      {"transfer receipt expiring when created",
       [] { return text(with(base("account-device-transfer-receipt"), "expiresAtEpochMs", kCreated)); },
       "invalid_account_device_transfer_receipt"},
      {"transfer receipt past 2100",
       [] { return text(with(base("account-device-transfer-receipt"), "expiresAtEpochMs", 4'102'444'800'001LL)); },
       "invalid_expiresAtEpochMs"},
      {"transfer receipt with equal fingerprints",
       [] {
         // Copies the key together with its fingerprint, so each side still agrees with itself and
         // the equality of the two sides is what gets refused. The old sourceProof can stay, since
         // decoding does not verify signatures.
         Json o = base("account-device-transfer-receipt");
         o["sourcePublicKeySpki"] = o["destinationPublicKeySpki"];
         o["sourceFingerprintSha256"] = o["destinationFingerprintSha256"];
         return text(o);
       },
       "invalid_account_device_transfer_receipt"},
      {"transfer receipt with equal device key ids",
       [] { return text(with(base("account-device-transfer-receipt"), "destinationDeviceKeyId", idOf(16, 11))); },
       "invalid_account_device_transfer_receipt"},
      {"transfer receipt with a path in the origin",
       [] { return text(with(base("account-device-transfer-receipt"), "origin", "https://auth.example.test/x")); },
       "invalid_account_device_transfer_receipt"},
      {"transfer receipt with another action",
       [] { return text(with(base("account-device-transfer-receipt"), "action", "steal")); },
       "invalid_account_device_transfer_receipt"},
      {"transfer receipt from another device",
       [] { return text(with(base("account-device-transfer-receipt"), "fromDeviceId", "viewer-device-2")); },
       "invalid_account_device_transfer_origin"},
      {"transfer receipt from the camera role",
       [] { return text(with(base("account-device-transfer-receipt"), "fromRole", "camera")); },
       "invalid_account_device_transfer_origin"},
      {"transfer ack from the viewer role",
       [] { return text(with(base("account-device-transfer-ack"), "fromRole", "viewer")); },
       "invalid_account_device_transfer_origin"},
      {"transfer commit from the camera role",
       [] { return text(with(base("account-device-transfer-commit"), "fromRole", "camera")); },
       "invalid_account_device_transfer_origin"},
      {"transfer commit with a short transfer id",
       [] { return text(with(base("account-device-transfer-commit"), "transferId", idOf(15, 1))); },
       "invalid_transferId"},
      {"error with an upper-case code", [] { return text(with(base("error"), "code", "Busy")); },
       "invalid_error_message"},
      {"error with an empty message", [] { return text(with(base("error"), "message", "")); }, "invalid_error_message"},
      {"error with a textual flag", [] { return text(with(base("error"), "retryable", "no")); },
       "invalid_error_message"},
  };
}

TEST(SignalingMessageCodec, FramesDecodeOrRefuseWithTheirCode) {
  for (const auto &c : frameCases()) {
    SCOPED_TRACE(c.name);
    // Comparing optionals covers both directions: a frame accepted by mistake and one refused by
    // mistake both fail here, as does a refusal with the wrong code.
    EXPECT_EQ(decodeCode(c.frame()), c.code);
  }
}

TEST(SignalingMessageCodec, BinaryFramesAreRefused) {
  // The bytes are a valid ping, so the frame is refused for being binary and not for its content.
  EXPECT_EQ(codeOf([] { codec.decode(SignalingFrame(QByteArray(R"({"type":"ping","nonce":"a"})"))); }),
            std::optional<std::string>("binary_frame_rejected"));
}

TEST(SignalingMessageCodec, EncodingChecksLocalMessages) {
  // A body may hold its own expectation on the encoded text; the second member is the code it must
  // throw, or nullopt if encoding has to succeed.
  const std::vector<std::pair<std::function<void()>, std::optional<std::string>>> cases = {
      {[] {
         EXPECT_EQ(codec.encode(PingMessage(PingFields{{QStringLiteral("hb-1")}})),
                   QStringLiteral(R"({"type":"ping","nonce":"hb-1"})"));
       },
       std::nullopt},
      {[] { codec.encode(PingMessage(PingFields{{QStringLiteral("hb 1")}})); }, "invalid_nonce"},
      {[] {
         // Local messages meet the same field rule as received ones: an empty sdp gives
         // invalid_sdp in both directions.
         codec.encode(OfferMessage(OfferFields{{QString(), std::nullopt}}));
       },
       "invalid_sdp"},
      {[] {
         // The text takes 180,000 bytes, more than a whole frame may hold, but the check of the
         // field decides first and gives invalid_sdp instead of message_too_large.
         codec.encode(OfferMessage(OfferFields{{QString(60'000, QChar(0x20AC)), std::nullopt}}));
       },
       "invalid_sdp"},
      {[] {
         // The operations must be written in the order in which they were given.
         EXPECT_EQ(codec.encode(CameraControlCapabilitiesMessage(
                       {QString::fromStdString(kRelay),
                        {CameraControlOperation::setTorch, CameraControlOperation::switchLens}})),
                   QString::fromStdString(R"({"type":"control-capabilities","sessionId":")" + kRelay +
                                          R"(","availableCommands":["set-torch","switch-lens"]})"));
       },
       std::nullopt},
      {[] {
         ControlCommandFields f{QString::fromStdString(kRelay), QString::fromStdString(kCommandId),
                                CameraControlOperation::setTorch};
         // A value that does not belong to the operation. The encoder answers with the general
         // invalid_control_command, where decoding such a frame gives unexpected_message_shape.
         f.zoom = 2.0;
         codec.encode(CameraControlCommandMessage(f));
       },
       "invalid_control_command"},
      {[] {
         ControlCommandFields f{QString::fromStdString(kRelay), QString::fromStdString(kCommandId),
                                CameraControlOperation::setSensorZoom};
         // Past the top of 4.0. The code is again the general one, unlike the invalid_control_zoom
         // that decoding gives.
         f.zoom = 4.5;
         codec.encode(CameraControlCommandMessage(f));
       },
       "invalid_control_command"},
      {[] { codec.encode(HangupMessage({QStringLiteral("bye\n")})); }, "invalid_hangup_reason"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The rows have no names, so a failure is traced by its index.
    SCOPED_TRACE(i);
    EXPECT_EQ(codeOf(cases[i].first), cases[i].second);
  }
}

TEST(SignalingMessageCodec, PrintedFormsHideIdentifiersAndPeerTexts) {
  const auto receipt = codec.decode(text(base("account-device-transfer-receipt")));
  const std::string printed = receipt->printed();
  // This message has a field of its own called origin, so the sender is printed as relayOrigin to
  // keep the two apart.
  EXPECT_NE(printed.find("origin: [REDACTED]"), std::string::npos);
  EXPECT_NE(printed.find("relayOrigin: authenticated-peer)"), std::string::npos);
  // The device id is in the frame twice, as the sender and as sourcePairDeviceId, and neither
  // place may show it.
  EXPECT_EQ(printed.find("viewer-device-1"), std::string::npos);
  EXPECT_EQ(codec.decode(text(base("offer")))->printed(), "OfferMessage(type: offer, origin: authenticated-peer)");
  EXPECT_EQ(PingMessage(PingFields{{QStringLiteral("a")}}).printed(), "PingMessage(type: ping, origin: local)");
  // The peer's free text is hidden, while the code and the retry flag stay readable.
  EXPECT_EQ(codec.decode(text(base("error")))->printed(),
            "SignalingErrorMessage(code: relay_busy, retryable: true, message: [REDACTED])");
  // The revision is not hidden. The comma in the search makes sure that 1 is the whole number and
  // not the start of a longer one.
  EXPECT_EQ(
      codec.decode(text(base("camera-enrollment-receipt")))->printed().find("cameraRevision: 1,") != std::string::npos,
      true);
  EXPECT_EQ((SignalingOrigin{QStringLiteral("secret-device"), PairingRole::viewer}).printed(),
            "SignalingOrigin(deviceId: [REDACTED], role: viewer)");
  // The two values are talk and cameraControl. Live view has no value of its own and prints as
  // true, in line with the decoder, which refuses permissions without it.
  EXPECT_EQ((SignalingPermissionClaims{true, false}).printed(),
            "SignalingPermissionClaims(liveView: true, talk: true, cameraControl: false)");
}

}  // namespace
}  // namespace qf
