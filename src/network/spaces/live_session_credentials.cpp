/*
 * Turns the control plane's live-session answers into viewer and camera credentials, and builds
 * the viewer's request body. Both parsers describe what they expect in a scope and share one
 * reader, which checks shape, scope, token, leases, permissions and policy in a fixed order; the
 * credential constructor then checks the collected fields again as a whole. Lease times are
 * durations counted from the answer's arrival, so callers must pass elapsed and receivedAt from
 * the same monotonic clock that they later give to remainingAt. The order of checks decides which
 * error code a doubly wrong answer produces.
 */
#include "network/spaces/live_session_credentials.h"

#include "domain/ice/quillfence_ice_server.h"
#include "network/spaces/spaces_wire_fields.h"
#include "network/transport/bounded_json_http.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"

#include <QDateTime>

#include <cstdio>
#include <functional>

namespace qf {
namespace {

using namespace std::chrono_literals;

// Undoes the toLatin1 conversion of the reader, one character per byte, because the token
// validator takes text.
QString liveCredentialText(const SecretBytes &bytes) {
  return QString::fromLatin1(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

const QString &liveSignalingAudienceWord() {
  static const QString value = QStringLiteral("quillfence-live-signaling");
  return value;
}

// What the answer has to match for one kind of credential. The two pointers are not owned; both
// parsers fill them with string literals, which outlive the call.
struct LiveCredentialScope {
  QString spaceId;
  QString cameraId;
  QString deviceKeyId;
  QuillfenceIceServerLeaseRole role;
  const char *bearerKey;
  const char *purpose;
};

// The session lease ends with the token; the client counts it down from the arrival, shortened by
// the whole request, and never compares the server's wall clock with its own.
Micros liveSessionLease(const Json &response, qint64 expiresAt, Micros elapsed) {
  // Built once because the range check and the deduction below throw the same code.
  const ControlPlaneProtocolException invalid("invalid_live_session_lease");
  const qint64 leaseExpiresAt = spaces_wire::epochMs(response, "leaseExpiresAtEpochMs");
  const qint64 remainingMs = spaces_wire::integer(response, "leaseRemainingLifetimeMs");
  // The lease's wall-clock end is only matched with the token's expiry, both being the server's
  // own values. The remaining lifetime must be 1 to 300000 ms.
  if (leaseExpiresAt != expiresAt || remainingMs < 1 || remainingMs > kMaxLiveSessionLeaseMs) throw invalid;
  // The server measured the remaining time at some point during the request, so deducting the
  // whole request can only end the lease early, not late: 30000 ms left after a 2 s request gives
  // 28 s.
  const Micros lease = std::chrono::milliseconds(remainingMs) - elapsed;
  // A request that took as long as the lease, or longer, leaves nothing to use and is refused
  // instead of yielding an expired credential.
  if (lease <= 0us) throw invalid;
  return lease;
}

// Reads the relay servers together with their lease. The result is empty only when the answer
// lists no servers; a list that is present but has no valid lease is an error, so a caller can
// take an empty result to mean that no relay was offered.
std::optional<QuillfenceIceServerLease> liveRelayLease(const Json &response, const QString &sessionId,
                                                       QuillfenceIceServerLeaseRole role, qint64 iceGeneration,
                                                       Micros elapsed, Micros receivedAt) {
  const auto expiresAt = spaces_wire::nullableEpochMs(response, "iceServersExpiresAtEpochMs");
  const auto remainingMs = spaces_wire::nullableInteger(response, "iceServersRemainingLifetimeMs");
  const Json *servers = optionalField<JsonArray>(response, "iceServers", invalidWireField);
  // An absent list is refused, while an empty one is a valid answer handled below.
  if (servers == nullptr) throw ControlPlaneProtocolException("invalid_ice_servers");
  QuillfenceIceServerList list;
  try {
    list = QuillfenceIceServer::parseObjectValue(*servers, true);
  } catch (const QuillfenceIceConfigurationException &) {
    throw ControlPlaneProtocolException("invalid_ice_servers");
  }
  // The list and its two lease fields go together: without servers both must be null, and with
  // servers both must be present. One null and one set is therefore refused in either case.
  if (list.empty()) {
    if (expiresAt || remainingMs) throw ControlPlaneProtocolException("ice_server_lease_expiry_mismatch");
    return std::nullopt;
  }
  if (!expiresAt || !remainingMs) throw ControlPlaneProtocolException("ice_server_lease_expiry_mismatch");
  if (*remainingMs < 1 || *remainingMs > kMaxLiveRelayLeaseMs)
    throw ControlPlaneProtocolException("invalid_ice_server_lease");
  // The same deduction as for the session lease, so both leases count from receivedAt. With 600000
  // ms left after a 2 s request, the relay lease lasts 598 s.
  const Micros remaining = std::chrono::milliseconds(*remainingMs) - elapsed;
  if (remaining <= 0us) throw ControlPlaneProtocolException("invalid_ice_server_lease");
  // The lease type checks its own arguments; its exception is translated so that callers see the
  // protocol exception here as well.
  try {
    return QuillfenceIceServerLease(WallInstant{*expiresAt, true}, std::move(list), remaining, receivedAt, role,
                                    sessionId, iceGeneration);
  } catch (const QuillfenceIceServerLeaseException &) {
    throw ControlPlaneProtocolException("invalid_ice_server_lease");
  }
}

// What the viewer compares with its request as soon as the policy has been read.
using PolicyScopeCheck = std::function<void(const LiveSessionCredentialFields &)>;

// Steps shared by both credentials. The policy scope is checked right after the policy is read, before
// the bearer and the permissions: a policy outside the request is refused as such whatever follows.
LiveSessionCredentialFields readLiveCredential(const Json &response, const LiveCredentialScope &scope, Micros elapsed,
                                               Micros receivedAt, bool permissionsBeforePolicy,
                                               const PolicyScopeCheck &checkPolicyScope = {}) {
  // The bearer's key is part of the expected shape, so an answer carrying the other role's
  // credential key does not fit.
  spaces_wire::requireShape(
      response, {"sessionId", "spaceId", "cameraId", "deviceKeyId", scope.bearerKey, "tokenType", "audience", "purpose",
                 "permissions", "expiresAtEpochMs", "leaseRevision", "leaseExpiresAtEpochMs",
                 "leaseRemainingLifetimeMs", "iceGeneration", "iceServers", "iceServersExpiresAtEpochMs",
                 "iceServersRemainingLifetimeMs", "mediaPolicy", "replacedLowerPriorityViewer"});
  LiveSessionCredentialFields fields;
  fields.sessionId = requireText(response, "sessionId", 64, invalidWireField);
  fields.spaceId = requireText(response, "spaceId", 64, invalidWireField);
  fields.cameraId = requireText(response, "cameraId", 64, invalidWireField);
  fields.deviceKeyId = requireText(response, "deviceKeyId", 64, invalidWireField);
  // The session id is not compared, since neither parser is given one to expect; the other three
  // ids must equal the caller's.
  if (fields.spaceId != scope.spaceId || fields.cameraId != scope.cameraId || fields.deviceKeyId != scope.deviceKeyId) {
    throw ControlPlaneProtocolException("live_session_scope_mismatch");
  }
  const ControlPlaneProtocolException invalidScope("invalid_token_scope");
  // The purpose separates the two roles' tokens: a viewer token is refused where a camera token is
  // expected, and the reverse.
  if (requireField<QString>(response, "tokenType", invalidScope) != QStringLiteral("Bearer") ||
      requireField<QString>(response, "purpose", invalidScope) != QLatin1String(scope.purpose)) {
    throw invalidScope;
  }
  fields.audience = requireText(response, "audience", 128, invalidWireField);
  if (fields.audience != liveSignalingAudienceWord()) throw ControlPlaneProtocolException("token_binding_mismatch");
  fields.expiresAtEpochMs = spaces_wire::epochMs(response, "expiresAtEpochMs");
  // Needs the token expiry read on the line above, because the lease must end at the same instant.
  fields.leaseDuration = liveSessionLease(response, fields.expiresAtEpochMs, elapsed);
  fields.leaseObservedAt = receivedAt;
  fields.leaseRevision = spaces_wire::integer(response, "leaseRevision");
  fields.iceGeneration = spaces_wire::integer(response, "iceGeneration");
  // The lease revision and the ICE generation must be the same number: 3 and 3 pass, 3 and 4 are
  // refused. This comes before the relay lease is read, which is then stamped with that
  // generation.
  if (fields.leaseRevision < 0 || fields.leaseRevision > kMaxControlPlaneRevision ||
      fields.leaseRevision != fields.iceGeneration) {
    throw ControlPlaneProtocolException("invalid_live_lease_generation");
  }
  fields.iceServerLease =
      liveRelayLease(response, fields.sessionId, scope.role, fields.iceGeneration, elapsed, receivedAt);
  // Kept as one step that runs either before or after the policy, so only the order differs
  // between the two roles. Exactly one of the two calls below runs.
  const auto readBearerAndPermissions = [&] {
    const QByteArray bearer = requireText(response, scope.bearerKey, 64, invalidWireField).toLatin1();
    fields.credential = SecretBytes(bearer.begin(), bearer.end());
    fields.permissions = cameraPermissionsFromWire(requireField<JsonArray>(response, "permissions", invalidWireField));
  };
  if (permissionsBeforePolicy) readBearerAndPermissions();
  fields.mediaPolicy =
      ViewerLiveMediaPolicy::fromWire(requireField<JsonObject>(response, "mediaPolicy", invalidWireField));
  // Must be read before the scope check, because the viewer's check looks at this flag as well as
  // at the policy.
  fields.replacedLowerPriorityViewer = spaces_wire::flag(response, "replacedLowerPriorityViewer");
  // An empty function tests false, so the camera's parser, which passes none, skips this check.
  if (checkPolicyScope) checkPolicyScope(fields);
  if (!permissionsBeforePolicy) readBearerAndPermissions();
  return fields;
}

}  // namespace

// Works on the absolute value and puts the sign in front, so the parts never carry their own.
// Hours are not wrapped into days: 3661000005 microseconds print as 1:01:01.000005.
std::string printedDuration(Micros duration) {
  const bool negative = duration < 0us;
  const qint64 total = negative ? -duration.count() : duration.count();
  const qint64 micros = total % 1000000;
  const qint64 seconds = (total / 1000000) % 60;
  const qint64 minutes = (total / 60000000) % 60;
  const qint64 hours = total / 3600000000LL;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%lld:%02lld:%02lld.%06lld", negative ? "-" : "",
                static_cast<long long>(hours), static_cast<long long>(minutes), static_cast<long long>(seconds),
                static_cast<long long>(micros));
  return buffer;
}

// Repeats range and generation checks the reader has made, because the derived constructors are
// public and accept fields from any source. Identifiers, the bearer's form and the link between
// policy and permissions are checked here on the complete set, so an object that exists has passed
// all of them.
ControlPlaneLiveSessionCredential::ControlPlaneLiveSessionCredential(LiveSessionCredentialFields fields,
                                                                     QuillfenceIceServerLeaseRole role)
    : fields_(std::move(fields)), role_(role) {
  validateCameraPermissions(fields_.permissions);
  validateControlPlaneIdentifier(fields_.sessionId, "invalid_session_id");
  validateControlPlaneIdentifier(fields_.spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(fields_.cameraId, "invalid_camera_id");
  validateControlPlaneIdentifier(fields_.deviceKeyId, "invalid_device_key_id");
  validateControlPlaneAccessToken(liveCredentialText(fields_.credential));
  if (!isSafeBoundedJsonAudience(fields_.audience)) throw ControlPlaneProtocolException("invalid_audience");
  // A monitor session must hold exactly the live-view permission; a set that adds talk or camera
  // control is refused, and so is an empty one.
  if (fields_.mediaPolicy.sessionMode() == ViewerLiveSessionMode::monitor &&
      fields_.permissions != ControlPlaneCameraPermissions{ControlPlaneCameraPermission::liveView}) {
    throw ControlPlaneProtocolException("invalid_monitor_live_permissions");
  }
  detail::validateTokenExpiry(fields_.expiresAtEpochMs);
  // Bounds the lease again without the request's duration, which is no longer known here; a
  // negative arrival instant is refused too.
  if (fields_.leaseDuration <= 0us || fields_.leaseDuration > std::chrono::milliseconds(kMaxLiveSessionLeaseMs) ||
      fields_.leaseObservedAt < 0us) {
    throw ControlPlaneProtocolException("invalid_live_session_lease");
  }
  if (fields_.leaseRevision < 0 || fields_.leaseRevision > kMaxControlPlaneRevision ||
      fields_.iceGeneration != fields_.leaseRevision) {
    throw ControlPlaneProtocolException("invalid_live_lease_generation");
  }
  // A relay lease may be absent, but one that is present must belong to this role, session and
  // generation, so a lease from another session cannot be attached.
  if (fields_.iceServerLease && (!fields_.iceServerLease->isScopedTo(role_, fields_.sessionId) ||
                                 fields_.iceServerLease->iceGeneration() != fields_.iceGeneration)) {
    throw ControlPlaneProtocolException("ice_server_lease_scope_mismatch");
  }
}

// With a 28 s lease observed at 100 s, 110 s gives 18 s, and both 128 s and 99 s give zero. The
// early return keeps an instant before the arrival from producing more than the full lease.
Micros ControlPlaneLiveSessionCredential::remainingAt(Micros now) const {
  if (now < fields_.leaseObservedAt) return 0us;
  const Micros left = fields_.leaseDuration - (now - fields_.leaseObservedAt);
  return left > 0us ? left : 0us;
}

// Shared by both roles, which differ only in the three words passed in. The ids, bearer and
// audience are written as a fixed marker and their values are not read here.
std::string ControlPlaneLiveSessionCredential::printedAs(const char *type, const char *credentialName,
                                                         const char *purpose) const {
  const std::string roleName = quillfenceIceServerLeaseRoleName(role_).toStdString();
  return std::string(type) +
         "(sessionId: [REDACTED], spaceId: [REDACTED], cameraId: [REDACTED], deviceKeyId: " + "[REDACTED], " +
         credentialName + ": [REDACTED], audience: [REDACTED], purpose: " + purpose +
         ", permissions: " + printedPermissions(fields_.permissions) +
         ", mediaPolicy: " + fields_.mediaPolicy.printed() +
         ", replacedLowerPriorityViewer: " + (fields_.replacedLowerPriorityViewer ? "true" : "false") +
         ", leaseRevision: " + std::to_string(fields_.leaseRevision) +
         ", iceGeneration: " + std::to_string(fields_.iceGeneration) + ", expiresAt: " +
         QDateTime::fromMSecsSinceEpoch(fields_.expiresAtEpochMs, Qt::UTC)
             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
             .toStdString() +
         "Z, leaseDuration: " + printedDuration(fields_.leaseDuration) +
         ", leaseObservedAt: " + printedDuration(fields_.leaseObservedAt) + ", role: " + roleName +
         ", iceServerLease: " + (fields_.iceServerLease ? fields_.iceServerLease->toString().toStdString() : "none") +
         ")";
}

std::string ControlPlaneViewerLiveSessionCredential::printed() const {
  return printedAs("ControlPlaneViewerLiveSessionCredential", "viewerCredential", "live_signaling.viewer");
}

std::string ControlPlaneCameraLiveSessionCredential::printed() const {
  return printedAs("ControlPlaneCameraLiveSessionCredential", "cameraCredential", "live_signaling.camera");
}

// Restricts monitor mode only; a request in another mode passes with any priority and either
// pre-emption choice.
void validateViewerLiveSessionIntent(ViewerLiveSessionMode mode, LiveViewerPriority priority, bool allowPreemption) {
  if (mode == ViewerLiveSessionMode::monitor && (priority != LiveViewerPriority::background || allowPreemption)) {
    throw ControlPlaneProtocolException("invalid_monitor_live_session_request");
  }
}

// The Space and camera ids are left out of the body, so the caller has to convey them in another
// way. The monitor rule is not checked here either; validateViewerLiveSessionIntent does that
// separately.
Json viewerLiveSessionRequestBody(const ViewerLiveSessionRequest &request) {
  Json body = Json::object();
  body["idempotencyKey"] = request.idempotencyKey.toStdString();
  body["requestedPriority"] = wireWord(request.requestedPriority).toStdString();
  body["sessionMode"] = wireWord(request.sessionMode).toStdString();
  body["allowPriorityPreemption"] = request.allowPriorityPreemption;
  return body;
}

// The ids in the request become the expected scope, so the request passed here must be the one
// that was sent. The policy check then compares the grant with what was asked.
ControlPlaneViewerLiveSessionCredential parseViewerLiveSessionCredential(const Json &response,
                                                                         const ViewerLiveSessionRequest &request,
                                                                         const QString &deviceKeyId, Micros elapsed,
                                                                         Micros receivedAt) {
  const LiveCredentialScope scope{request.spaceId,    request.cameraId,
                                  deviceKeyId,        QuillfenceIceServerLeaseRole::viewer,
                                  "viewerCredential", "live_signaling.viewer"};
  // The server may grant less than asked, never more, and replaces a viewer only when allowed to.
  const auto checkPolicyScope = [&request](const LiveSessionCredentialFields &read) {
    const auto &policy = read.mediaPolicy;
    // The mode must match exactly, while a lower priority than requested is accepted. A reported
    // replacement is refused if the request did not allow pre-emption.
    if (policy.sessionMode() != request.sessionMode ||
        isHigherPriority(policy.priorityClass(), request.requestedPriority) ||
        (read.replacedLowerPriorityViewer && !request.allowPriorityPreemption)) {
      throw ControlPlaneProtocolException("viewer_media_policy_scope_mismatch");
    }
  };
  // Passing false puts the policy check ahead of the bearer and permissions, so a grant outside
  // the request is reported as that even if the bearer is malformed.
  LiveSessionCredentialFields fields =
      readLiveCredential(response, scope, elapsed, receivedAt, false, checkPolicyScope);
  return ControlPlaneViewerLiveSessionCredential(std::move(fields));
}

ControlPlaneCameraLiveSessionCredential parseCameraLiveSessionCredential(const Json &response, const QString &spaceId,
                                                                         const QString &cameraId,
                                                                         const QString &deviceKeyId, Micros elapsed,
                                                                         Micros receivedAt) {
  const LiveCredentialScope scope{spaceId,
                                  cameraId,
                                  deviceKeyId,
                                  QuillfenceIceServerLeaseRole::camera,
                                  "cameraCredential",
                                  "live_signaling.camera"};
  // The camera made no viewer request to compare the policy with, so no check is passed, and the
  // bearer and permissions are read before the policy.
  return ControlPlaneCameraLiveSessionCredential(readLiveCredential(response, scope, elapsed, receivedAt, true));
}

// Returns nothing: coming back without an exception is the confirmation. Another session's id and
// a status other than revoked give the same code.
void parseLiveSessionRevocation(const Json &response, const QString &sessionId) {
  spaces_wire::requireShape(response, {"sessionId", "status"});
  if (requireText(response, "sessionId", 64, invalidWireField) != sessionId ||
      requireField<QString>(response, "status", invalidWireField) != QStringLiteral("revoked")) {
    throw ControlPlaneProtocolException("live_session_scope_mismatch");
  }
}

}  // namespace qf
