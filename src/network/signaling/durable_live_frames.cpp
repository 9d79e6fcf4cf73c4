/*
 * Turns one received signaling frame into a typed value for the durable live session, and writes
 * the acknowledgement text for a lease renewal. decode checks size, encoding and JSON form, then
 * picks a reader by the "type" field; types it does not handle itself go to the shared message
 * codec. Each reader first pins the exact key set, then reads field by field through FrameReader,
 * so a bad frame ends in an exception and never in a partly filled record. No state is kept
 * between calls.
 */
#include "network/signaling/durable_live_frames.h"

#include "core/json_fields.h"
#include "core/strict_json.h"
#include "domain/ice/quillfence_ice_server.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <QStringView>

namespace qf {
namespace {

using std::chrono::milliseconds;

// The upper bounds here are inclusive. This one limits lease revisions and ICE generations alike,
// as the two must be equal in every frame read here.
constexpr qint64 kDurableMaxRevision = 2'147'483'647;
constexpr qint64 kDurableMaxEpochMs = 4'102'444'800'000;
// Five minutes for a session lease; the relay lease below may run to fifteen.
constexpr qint64 kDurableMaxLeaseMs = 300'000;
constexpr qint64 kDurableMaxRelayLeaseMs = 900'000;
constexpr std::size_t kDurableMaxIceServers = 8;

[[noreturn]] void refuseFrame(const std::string &code) { throw SignalingProtocolException(code); }

QString durableRoleText(PairingRole role) { return pairingRoleName(role); }

std::string printedRole(PairingRole role) { return durableRoleText(role).toStdString(); }

// The readers of one frame type, all refusing with the frame's one code.
class FrameReader {
 public:
  FrameReader(const Json &object, const char *code) : object_(object), code_(code) {}

  // Being noreturn lets the readers dereference a value right after the check that refuses its
  // absence.
  [[noreturn]] void refuse() const { refuseFrame(code_); }
  void requireKeys(std::initializer_list<std::string_view> keys) const {
    if (!hasExactKeys(object_, keys)) refuse();
  }
  // A missing or mistyped field is refused just like one out of range; both bounds are allowed
  // values.
  qint64 integer(const char *key, qint64 low, qint64 high) const {
    const auto value = exactField<qint64>(object_, key);
    if (!value || *value < low || *value > high) refuse();
    return *value;
  }
  QString sessionId() const {
    const auto text = exactField<QString>(object_, "sessionId");
    if (!text) refuse();
    // The validator throws a control plane exception; it is turned into the signaling one here so
    // that callers see the same type and code as for the frame's other fields.
    try {
      validateControlPlaneIdentifier(*text, code_);
    } catch (const ControlPlaneProtocolException &) {
      refuse();
    }
    return *text;
  }
  PairingRole role() const {
    const auto text = exactField<QString>(object_, "role");
    const auto role = text ? pairingRoleFromName(*text) : std::nullopt;
    if (!role) refuse();
    return *role;
  }
  // Lease lifetimes are usable only beyond the margin; what is kept is the rest.
  Micros lease(const char *key, qint64 maxMs) const {
    // The range check applies to the wire value, before the margin comes off. A lease sent as
    // 300000 passes the five-minute limit and is kept as 300000 ms less the margin.
    return Micros(milliseconds(integer(key, 251, maxMs))) - kDurableLeaseMargin;
  }
  const Json &object() const { return object_; }

 private:
  // Held by reference, so a reader must not outlive the parsed JSON it was built on.
  const Json &object_;
  const char *code_;
};

durable_live_frames::Authenticated readAuthenticated(const Json &object, Micros observedAt) {
  const FrameReader read(object, "invalid_authenticated_message");
  read.requireKeys({"type", "sessionId", "role", "permissions", "expiresAtEpochMs", "leaseRevision",
                    "leaseExpiresAtEpochMs", "leaseRemainingLifetimeMs", "iceGeneration", "mediaPolicy"});
  DurableLiveAuthorization a;
  a.sessionId = read.sessionId();
  a.role = read.role();
  const Json *permissions = exactField<JsonValue>(object, "permissions");
  // The unchecked dereference relies on requireKeys having run first. Exceptions from the claims
  // parser leave here untranslated.
  a.permissions = SignalingPermissionClaims::fromWire(*permissions);
  a.expiresAtEpochMs = read.integer("expiresAtEpochMs", 1, kDurableMaxEpochMs);
  // Zero is accepted here, while a renewal must carry at least 1.
  a.leaseRevision = read.integer("leaseRevision", 0, kDurableMaxRevision);
  a.leaseExpiresAtEpochMs = read.integer("leaseExpiresAtEpochMs", 1, kDurableMaxEpochMs);
  a.leaseRemainingLifetime = read.lease("leaseRemainingLifetimeMs", kDurableMaxLeaseMs);
  // The remaining lifetime counts from this local moment of receipt, so the two must be kept
  // together.
  a.leaseObservedAt = observedAt;
  a.iceGeneration = read.integer("iceGeneration", 0, kDurableMaxRevision);
  // Both counters move in step: revision 5 with generation 4 is refused.
  if (a.iceGeneration != a.leaseRevision) read.refuse();
  const Json *policy = exactField<JsonValue>(object, "mediaPolicy");
  // A bad media policy gets its own code instead of the frame's general one.
  try {
    a.mediaPolicy = ViewerLiveMediaPolicy::fromWire(*policy);
  } catch (const ControlPlaneProtocolException &) {
    refuseFrame("invalid_live_media_policy");
  }
  return {std::move(a)};
}

// Reads the relay part of a renewal. The role, session id, generation and observation time in r
// must already be set, because the lease is built from them.
std::optional<QuillfenceIceServerLease> readRenewalRelay(const FrameReader &read, const DurableLiveLeaseRenewal &r) {
  const Json *servers = exactField<JsonValue>(read.object(), "iceServers");
  if (servers == nullptr || !servers->is_array() || servers->size() > kDurableMaxIceServers) read.refuse();
  const Json *expires = exactField<JsonValue>(read.object(), "iceServersExpiresAtEpochMs");
  const Json *remaining = exactField<JsonValue>(read.object(), "iceServersRemainingLifetimeMs");
  // No servers means no relay lease, and then both time fields must be null; a leftover time makes
  // the frame contradictory.
  if (servers->empty()) {
    if (!expires->is_null() || !remaining->is_null()) read.refuse();
    return std::nullopt;
  }
  // With one to eight servers both times are required; a null fails the integer read.
  const qint64 expiresAt = read.integer("iceServersExpiresAtEpochMs", 1, kDurableMaxEpochMs);
  const Micros lifetime = read.lease("iceServersRemainingLifetimeMs", kDurableMaxRelayLeaseMs);
  try {
    const QuillfenceIceServerLeaseRole role =
        r.role == PairingRole::camera ? QuillfenceIceServerLeaseRole::camera : QuillfenceIceServerLeaseRole::viewer;
    return QuillfenceIceServerLease(WallInstant{expiresAt, true}, QuillfenceIceServer::parseObjectValue(*servers, true),
                                    lifetime, r.leaseObservedAt, role, r.sessionId, r.iceGeneration);
  } catch (const QuillfenceIceConfigurationException &) {
    read.refuse();
  } catch (const QuillfenceIceServerLeaseException &) {
    read.refuse();
  }
}

durable_live_frames::LeaseRenewed readLeaseRenewed(const Json &object, Micros observedAt) {
  const FrameReader read(object, "invalid_lease_renewal");
  read.requireKeys({"type", "sessionId", "role", "leaseRevision", "leaseExpiresAtEpochMs", "leaseRemainingLifetimeMs",
                    "iceGeneration", "iceServers", "iceServersExpiresAtEpochMs", "iceServersRemainingLifetimeMs"});
  auto r = std::make_shared<DurableLiveLeaseRenewal>();
  r->sessionId = read.sessionId();
  r->role = read.role();
  r->leaseRevision = read.integer("leaseRevision", 1, kDurableMaxRevision);
  // Checked for range only; the renewal does not store this value.
  read.integer("leaseExpiresAtEpochMs", 1, kDurableMaxEpochMs);
  r->leaseRemainingLifetime = read.lease("leaseRemainingLifetimeMs", kDurableMaxLeaseMs);
  r->leaseObservedAt = observedAt;
  r->iceGeneration = read.integer("iceGeneration", 1, kDurableMaxRevision);
  if (r->iceGeneration != r->leaseRevision) read.refuse();
  // Must stay last, after the fields it takes from the renewal are filled.
  r->turn = readRenewalRelay(read, *r);
  return {std::move(r)};
}

durable_live_frames::IceRotationReady readRotationReady(const Json &object) {
  const FrameReader read(object, "invalid_ice_rotation_ready");
  read.requireKeys({"type", "sessionId", "role", "leaseRevision", "iceGeneration"});
  durable_live_frames::IceRotationReady ready;
  ready.sessionId = read.sessionId();
  ready.role = read.role();
  ready.leaseRevision = read.integer("leaseRevision", 1, kDurableMaxRevision);
  ready.iceGeneration = read.integer("iceGeneration", 1, kDurableMaxRevision);
  if (ready.iceGeneration != ready.leaseRevision) read.refuse();
  return ready;
}

}  // namespace

std::string DurableLiveAuthorization::printed() const {
  return "DurableLiveAuthorization(sessionId: [REDACTED], role: " + printedRole(role) +
         ", permissions: " + permissions.printed() + ", mediaPolicy: " + mediaPolicy.printed() +
         ", leaseRevision: " + std::to_string(leaseRevision) + ", iceGeneration: " + std::to_string(iceGeneration) +
         ", expiresAt: " + std::to_string(expiresAtEpochMs) +
         ", leaseExpiresAt: " + std::to_string(leaseExpiresAtEpochMs) + ")";
}

// Shows whether a relay lease is present, without its contents.
std::string DurableLiveLeaseRenewal::printed() const {
  return "DurableLiveLeaseRenewal(sessionId: [REDACTED], role: " + printedRole(role) +
         ", leaseRevision: " + std::to_string(leaseRevision) + ", iceGeneration: " + std::to_string(iceGeneration) +
         ", turn: " + (turn ? "[REDACTED]" : "null") + ")";
}

// requiresIceRestart does not come from the wire frame, whose exact key set has no such field.
std::string DurableLiveIceRotationReady::printed() const {
  return "DurableLiveIceRotationReady(sessionId: [REDACTED], role: " + printedRole(role) +
         ", leaseRevision: " + std::to_string(leaseRevision) + ", iceGeneration: " + std::to_string(iceGeneration) +
         ", requiresIceRestart: " + (requiresIceRestart ? "true" : "false") + ")";
}

namespace durable_live_frames {

InboundFrame decode(const SignalingFrame &frame, Micros observedAt) {
  const QString *text = std::get_if<QString>(&frame);
  if (text == nullptr) refuseFrame("binary_frame_rejected");
  const qsizetype cap = SignalingMessageCodec::kMaximumMessageBytes;
  // A cheap first test before converting: UTF-8 never needs fewer bytes than the text has UTF-16
  // units.
  if (text->size() > cap) refuseFrame("message_too_large");
  // Must precede toUtf8, which would replace a lone surrogate and hide the malformed text.
  if (!QStringView(*text).isValidUtf16()) refuseFrame("invalid_json");
  const QByteArray utf8 = text->toUtf8();
  // The real byte limit: a text of "é" alone counts one unit above but two bytes here.
  if (utf8.size() > cap) refuseFrame("message_too_large");
  const auto json = parseStrictJson(utf8);
  if (!json) refuseFrame("invalid_json");
  if (!json->is_object()) refuseFrame("invalid_message_object");
  const auto type = exactField<std::string>(*json, "type");
  // A missing or non-string type matches none of these names and falls through to the codec.
  if (type == "authenticated") return readAuthenticated(*json, observedAt);
  if (type == "lease-renewed") return readLeaseRenewed(*json, observedAt);
  if (type == "ice-rotation-ready") return readRotationReady(*json);
  // The codec gets the original text and decodes it afresh; observedAt plays no part for these
  // messages.
  return Relayed{std::shared_ptr<const SignalingMessage>(SignalingMessageCodec::shared().decode(*text))};
}

// Writes the values as given, without the range and equality checks the readers apply.
QString encodeLeaseRenewalAck(const QString &sessionId, PairingRole role, qint64 leaseRevision, qint64 iceGeneration) {
  Json ack = Json::object();
  ack["type"] = "lease-renewal-ack";
  ack["sessionId"] = sessionId.toStdString();
  ack["role"] = durableRoleText(role).toStdString();
  ack["leaseRevision"] = leaseRevision;
  ack["iceGeneration"] = iceGeneration;
  return QString::fromStdString(ack.dump());
}

}  // namespace durable_live_frames
}  // namespace qf
