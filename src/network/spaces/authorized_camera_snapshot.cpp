/*
 * Turns the control plane's answers about Spaces and their cameras into checked records. The
 * parsers test the JSON shape and list sizes, then hand typed values to constructors that throw
 * ControlPlaneProtocolException when a rule fails, so one bad entry fails the whole answer. The
 * exception is camera health, which is dropped while its camera stays. Rules about a single camera
 * run when that camera is built; those that need the other cameras, the caller's role or the
 * snapshot time run in the snapshot constructor. Nothing is shared between calls.
 */
#include "network/spaces/authorized_camera_snapshot.h"

#include "core/safe_display_text.h"
#include "network/spaces/spaces_wire_fields.h"
#include "network/wire/control_plane_wire_values.h"

#include <QDateTime>

#include <set>

namespace qf {
namespace {

using namespace std::chrono_literals;

// The 75000 ms window in the lease's own unit, so 75 s is the longest lease a camera may carry.
constexpr Micros kMaxReadyLease = std::chrono::milliseconds(kMaxCameraReadyWindowMs);

// Both ends are allowed: 1 and kMaxControlPlaneRevision pass, 0 is refused. The caller's code
// tells which revision was wrong.
void requireSnapshotRevision(qint64 revision, const char *code) {
  if (revision < 1 || revision > kMaxControlPlaneRevision) throw ControlPlaneProtocolException(code);
}

ControlPlaneMembershipRole readRole(const Json &object, std::string_view key) {
  return membershipRoleFromWire(requireField<QString>(object, key, invalidWireField(key)));
}

// Fills a plain field set and leaves most range checks to the ControlPlaneAuthorizedCamera
// constructor on the last line. The readiness and both instants must be read before the lease,
// which is worked out from them.
ControlPlaneAuthorizedCamera readAuthorizedCamera(const Json &entry, bool isOwner, qint64 snapshotAtEpochMs,
                                                  Micros elapsed, Micros receivedAt) {
  if (!entry.is_object()) throw ControlPlaneProtocolException("invalid_camera");
  requireKeys(
      entry,
      {"id", "name", "revision", "permissions", "readiness", "lastReadyAtEpochMs", "readyUntilEpochMs",
       "viewerCapacity", "activeViewerCount", "availableViewerSlots", "priorityCeiling", "priorityPreemptionAvailable"},
      {"health"}, ControlPlaneProtocolException("unexpected_response_shape"));
  const Json *health = optionalField<JsonValue>(entry, "health", invalidWireField);
  const bool hasHealth = health != nullptr;
  // The key's presence decides, not its content. A malformed health object would be dropped by the
  // parser further down and so pass the snapshot's own role check; here it still fails the answer
  // for anyone but the owner.
  if (hasHealth && !isOwner) throw ControlPlaneProtocolException("camera_health_not_authorized");

  ControlPlaneAuthorizedCameraFields fields;
  fields.permissions = cameraPermissionsFromWire(requireField<JsonArray>(entry, "permissions", invalidWireField));
  fields.readiness = cameraReadinessFromWire(requireField<QString>(entry, "readiness", invalidWireField));
  fields.lastReadyAtEpochMs = spaces_wire::nullableEpochMs(entry, "lastReadyAtEpochMs");
  fields.readyUntilEpochMs = spaces_wire::nullableEpochMs(entry, "readyUntilEpochMs");
  if (fields.readiness == ControlPlaneCameraReadiness::ready && fields.readyUntilEpochMs) {
    // The server's deadline becomes a lease on this device's clock, shortened by the whole request.
    const Micros lease = std::chrono::milliseconds(*fields.readyUntilEpochMs - snapshotAtEpochMs) - elapsed;
    // A request that outlasted the deadline leaves a lease of zero. A negative one would make the
    // constructor refuse the camera and, with it, the whole answer.
    fields.readyLease = lease > 0us ? lease : 0us;
  }
  fields.id = requireText(entry, "id", 64, invalidWireField);
  // 256 is just the outer limit; the constructor then applies the enrollment text rule to the
  // name.
  fields.name = requireText(entry, "name", 256, invalidWireField);
  fields.revision = spaces_wire::integer(entry, "revision");
  // The range is tested before narrowing, because a plain cast could turn 4294967297 into 1 and
  // let it pass as a real count. The substitute -1 fails each rule: capacity must be at least 1,
  // the active count at least 0, and the free slots must equal a difference that is never
  // negative.
  const auto boundedCount = [&entry](std::string_view key) {
    const qint64 value = spaces_wire::integer(entry, key);
    // Anything outside int breaks the capacity rules anyway; keep it visibly out of range.
    return value < -1 || value > 1024 ? -1 : static_cast<int>(value);
  };
  fields.viewerCapacity = boundedCount("viewerCapacity");
  fields.activeViewerCount = boundedCount("activeViewerCount");
  fields.availableViewerSlots = boundedCount("availableViewerSlots");
  fields.priorityCeiling =
      liveViewerPriorityFromWire(requireField<QString>(entry, "priorityCeiling", invalidWireField));
  fields.priorityPreemptionAvailable = spaces_wire::flag(entry, "priorityPreemptionAvailable");
  if (hasHealth) fields.health = parseOptionalCameraHealth(*health, snapshotAtEpochMs);
  // The lease has already lost the request's duration, so it counts from the arrival instant and
  // not from when the request was sent.
  fields.readyLeaseObservedAt = receivedAt;
  return ControlPlaneAuthorizedCamera(std::move(fields));
}

}  // namespace

void validateControlPlaneEnrollmentText(const QString &text) {
  if (!isQuillfenceEnrollmentText(text)) throw ControlPlaneProtocolException("invalid_camera_name");
}

// The parameters have been moved from by the time the body runs, so the checks read the members. A
// failed check throws, and no half-valid record is left behind.
ControlPlaneAccessibleSpace::ControlPlaneAccessibleSpace(QString id, QString name, QString timeZone,
                                                         ControlPlaneMembershipRole role, qint64 membershipRevision)
    : id_(std::move(id)),
      name_(std::move(name)),
      timeZone_(std::move(timeZone)),
      role_(role),
      membershipRevision_(membershipRevision) {
  validateControlPlaneIdentifier(id_, "invalid_space_id");
  detail::validateText(name_, "invalid_space_name");
  detail::validateText(timeZone_, "invalid_time_zone");
  requireSnapshotRevision(membershipRevision_, "invalid_membership_revision");
}

// Carries no role: in a snapshot the caller's role and its revision travel in the membership
// summary, apart from the Space's authRevision.
ControlPlaneSpaceSummary::ControlPlaneSpaceSummary(QString id, QString name, QString timeZone, qint64 authRevision)
    : id_(std::move(id)), name_(std::move(name)), timeZone_(std::move(timeZone)), authRevision_(authRevision) {
  validateControlPlaneIdentifier(id_, "invalid_space_id");
  detail::validateText(name_, "invalid_space_name");
  detail::validateText(timeZone_, "invalid_time_zone");
  requireSnapshotRevision(authRevision_, "invalid_auth_revision");
}

ControlPlaneMembershipSummary::ControlPlaneMembershipSummary(ControlPlaneMembershipRole role, qint64 revision)
    : role_(role), revision_(revision) {
  requireSnapshotRevision(revision_, "invalid_membership_revision");
}

void validateCameraReadinessTimestamps(ControlPlaneCameraReadiness readiness, std::optional<qint64> lastReadyAtEpochMs,
                                       std::optional<qint64> readyUntilEpochMs) {
  // Requiring positive instants first also keeps the subtraction below from overflowing, since the
  // difference of two positive qint64 values always fits.
  if (lastReadyAtEpochMs && *lastReadyAtEpochMs <= 0) throw ControlPlaneProtocolException("invalid_last_ready_at");
  if (readyUntilEpochMs && *readyUntilEpochMs <= 0) throw ControlPlaneProtocolException("invalid_ready_until");
  // Starts as false, so a readiness value that matches none of the cases is refused.
  bool consistent = false;
  switch (readiness) {
    case ControlPlaneCameraReadiness::ready:
      // Ready needs both instants, in order and at most 75 s apart: from 1000000, a deadline of
      // 1075000 passes and 1075001 does not.
      consistent = lastReadyAtEpochMs && readyUntilEpochMs && *readyUntilEpochMs > *lastReadyAtEpochMs &&
                   *readyUntilEpochMs - *lastReadyAtEpochMs <= kMaxCameraReadyWindowMs;
      break;
    // Stale must say when the camera was last ready, while unavailable may leave that out, as for
    // a camera that never was. Neither may carry a deadline.
    case ControlPlaneCameraReadiness::stale: consistent = lastReadyAtEpochMs && !readyUntilEpochMs; break;
    case ControlPlaneCameraReadiness::unavailable: consistent = !readyUntilEpochMs; break;
  }
  if (!consistent) throw ControlPlaneProtocolException("invalid_camera_readiness_timestamps");
}

void validateControlPlaneAuthorizedCameraState(const ControlPlaneAuthorizedCameraFields &camera) {
  validateCameraReadinessTimestamps(camera.readiness, camera.lastReadyAtEpochMs, camera.readyUntilEpochMs);
  if (camera.viewerCapacity < 1 || camera.viewerCapacity > 4) {
    throw ControlPlaneProtocolException("invalid_viewer_capacity");
  }
  if (camera.activeViewerCount < 0 || camera.activeViewerCount > camera.viewerCapacity) {
    throw ControlPlaneProtocolException("invalid_active_viewer_count");
  }
  // The free slots are redundant on the wire and must agree with the other two counts: capacity 4
  // with 3 active leaves exactly 1. The checks above guarantee that the difference lies between 0
  // and 4.
  if (camera.availableViewerSlots != camera.viewerCapacity - camera.activeViewerCount) {
    throw ControlPlaneProtocolException("invalid_available_viewer_slots");
  }
  const bool unavailable = camera.readiness == ControlPlaneCameraReadiness::unavailable;
  // One direction only: a full camera must be unavailable, but an unavailable camera may still
  // report free slots.
  if (camera.availableViewerSlots == 0 && !unavailable)
    throw ControlPlaneProtocolException("invalid_capacity_readiness");
  if (camera.priorityPreemptionAvailable && (camera.availableViewerSlots != 0 || !unavailable)) {
    throw ControlPlaneProtocolException("invalid_priority_preemption_availability");
  }
  // Zero is accepted for a ready camera too, because its deadline may have passed while the answer
  // was on its way.
  if (camera.readyLease < 0us || camera.readyLease > kMaxReadyLease ||
      (camera.readiness != ControlPlaneCameraReadiness::ready && camera.readyLease != 0us)) {
    throw ControlPlaneProtocolException("invalid_camera_ready_lease");
  }
  if (camera.readyLeaseObservedAt < 0us) throw ControlPlaneProtocolException("invalid_camera_ready_lease_observation");
}

// The health is not checked here, as its rules need the caller's role and the snapshot time; the
// snapshot constructor applies them.
ControlPlaneAuthorizedCamera::ControlPlaneAuthorizedCamera(ControlPlaneAuthorizedCameraFields fields)
    : fields_(std::move(fields)) {
  validateControlPlaneIdentifier(fields_.id, "invalid_camera_id");
  validateControlPlaneEnrollmentText(fields_.name);
  requireSnapshotRevision(fields_.revision, "invalid_camera_revision");
  validateCameraPermissions(fields_.permissions);
  validateControlPlaneAuthorizedCameraState(fields_);
}

// Applies the rules that no camera can check alone. They also hold for snapshots built directly,
// without the parser.
ControlPlaneAuthorizedCameraSnapshot::ControlPlaneAuthorizedCameraSnapshot(
    ControlPlaneSpaceSummary space, ControlPlaneMembershipSummary membership, qint64 snapshotAtEpochMs,
    std::vector<ControlPlaneAuthorizedCamera> cameras)
    : space_(std::move(space)),
      membership_(membership),
      snapshotAtEpochMs_(snapshotAtEpochMs),
      cameras_(std::move(cameras)) {
  if (snapshotAtEpochMs_ <= 0) throw ControlPlaneProtocolException("invalid_snapshot_at");
  if (cameras_.size() > static_cast<std::size_t>(kMaxAuthorizedCameras)) {
    throw ControlPlaneProtocolException("too_many_cameras");
  }
  // Ids must be unique for findCamera to have a single answer. This pass finishes first, so a
  // duplicate is reported ahead of any health or lease fault.
  std::set<QString> ids;
  for (const auto &camera : cameras_) {
    if (!ids.insert(camera.id()).second) throw ControlPlaneProtocolException("duplicate_camera");
  }
  for (const auto &camera : cameras_) {
    if (camera.health() && membership_.role() != ControlPlaneMembershipRole::owner) {
      throw ControlPlaneProtocolException("camera_health_not_authorized");
    }
    if (camera.health() && camera.health()->observedAtUtc().toMSecsSinceEpoch() > snapshotAtEpochMs_) {
      throw ControlPlaneProtocolException("invalid_camera_health");
    }
    if (camera.readiness() == ControlPlaneCameraReadiness::ready) {
      // The deadline has a value here, because a ready camera cannot be constructed without one.
      const qint64 ahead = *camera.readyUntilEpochMs() - snapshotAtEpochMs_;
      // The lease may be shorter than the server's remaining time but never longer: with 60000 ms
      // ahead, 58 s passes and 61 s fails. The range test comes first, so the conversion to Micros
      // handles at most 75000 ms.
      if (ahead <= 0 || ahead > kMaxCameraReadyWindowMs ||
          Micros(std::chrono::milliseconds(ahead)) < camera.readyLease()) {
        throw ControlPlaneProtocolException("invalid_camera_ready_lease");
      }
    }
  }
}

// Linear search that returns null for an unknown id. The pointer refers into the snapshot's own
// list and must not be used after the snapshot is gone.
const ControlPlaneAuthorizedCamera *ControlPlaneAuthorizedCameraSnapshot::findCamera(const QString &cameraId) const {
  for (const auto &camera : cameras_) {
    if (camera.id() == cameraId) return &camera;
  }
  return nullptr;
}

std::vector<ControlPlaneAccessibleSpace> parseAccessibleSpaces(const Json &response) {
  spaces_wire::requireShape(response, {"spaces"});
  const Json &list = requireField<JsonArray>(response, "spaces", invalidWireField);
  // The size is tested before any entry is read, so an oversized list costs no parsing.
  if (list.size() > static_cast<std::size_t>(kMaxAccessibleSpaces)) throw invalidWireField("spaces");
  std::vector<ControlPlaneAccessibleSpace> spaces;
  std::set<QString> ids;
  for (const Json &entry : list) {
    // Tested ahead of the shape so that an entry of the wrong type gets its own code.
    if (!entry.is_object()) throw ControlPlaneProtocolException("invalid_space");
    spaces_wire::requireShape(entry, {"id", "name", "timeZone", "role", "membershipRevision"});
    const QString id = requireText(entry, "id", 64, invalidWireField);
    const QString name = requireText(entry, "name", 256, invalidWireField);
    const QString timeZone = requireText(entry, "timeZone", 256, invalidWireField);
    const auto role = readRole(entry, "role");
    const qint64 revision = spaces_wire::integer(entry, "membershipRevision");
    spaces.emplace_back(id, name, timeZone, role, revision);
    // The entry is already in the list at this point, but the throw discards the list with it.
    if (!ids.insert(id).second) throw ControlPlaneProtocolException("duplicate_space");
  }
  return spaces;
}

ControlPlaneAuthorizedCameraSnapshot parseAuthorizedCameraSnapshot(const Json &response, const QString &spaceId,
                                                                   Micros elapsed, Micros receivedAt) {
  spaces_wire::requireShape(response, {"space", "membership", "cameras", "snapshotAtEpochMs"});
  // Read first because each camera's lease and health are measured against it.
  const qint64 snapshotAt = spaces_wire::epochMs(response, "snapshotAtEpochMs");
  // A negative duration would lengthen the lease: -5 s would turn 60 s into 65 s, which the
  // snapshot constructor refuses.
  if (elapsed < 0us) elapsed = 0us;

  const Json &space = requireField<JsonObject>(response, "space", invalidWireField);
  spaces_wire::requireShape(space, {"id", "name", "timeZone", "authRevision"});
  // The answer must be about the Space that was asked for, or another Space's cameras would be
  // taken for this one's.
  if (requireText(space, "id", 64, invalidWireField) != spaceId)
    throw ControlPlaneProtocolException("space_scope_mismatch");
  ControlPlaneSpaceSummary summary(spaceId, requireText(space, "name", 256, invalidWireField),
                                   requireText(space, "timeZone", 256, invalidWireField),
                                   spaces_wire::integer(space, "authRevision"));

  const Json &membership = requireField<JsonObject>(response, "membership", invalidWireField);
  spaces_wire::requireShape(membership, {"role", "revision"});
  // The role has to be known before the cameras are read, since it decides whether they may carry
  // health.
  const auto role = readRole(membership, "role");
  ControlPlaneMembershipSummary membershipSummary(role, spaces_wire::integer(membership, "revision"));

  const Json &list = requireField<JsonArray>(response, "cameras", invalidWireField);
  if (list.size() > static_cast<std::size_t>(kMaxAuthorizedCameras)) throw invalidWireField("cameras");
  std::vector<ControlPlaneAuthorizedCamera> cameras;
  cameras.reserve(list.size());
  for (const Json &entry : list) {
    cameras.push_back(
        readAuthorizedCamera(entry, role == ControlPlaneMembershipRole::owner, snapshotAt, elapsed, receivedAt));
  }
  return ControlPlaneAuthorizedCameraSnapshot(std::move(summary), membershipSummary, snapshotAt, std::move(cameras));
}

std::optional<CameraHealthObservation> parseOptionalCameraHealth(const Json &value, qint64 snapshotAtEpochMs) {
  // With the exact key set confirmed here, the later required read of batteryPercentage cannot
  // fail on a missing key.
  if (!hasExactKeys(value, {"version", "batteryPercentage", "powerState", "networkTransport", "observedAtEpochMs"})) {
    return std::nullopt;
  }
  const auto version = exactField<qint64>(value, "version");
  const auto power = exactField<QString>(value, "powerState");
  const auto transport = exactField<QString>(value, "networkTransport");
  const auto observedAt = exactField<qint64>(value, "observedAtEpochMs");
  if (!version || *version != 1 || !power || !transport || !observedAt) return std::nullopt;
  // An observation at the very instant of the snapshot is accepted; one millisecond later is not.
  if (*observedAt <= 0 || !isRepresentableEpochMs(*observedAt) || *observedAt > snapshotAtEpochMs) return std::nullopt;
  std::optional<int> percentage;
  // A null battery level is valid and leaves the percentage empty. A level that is present but
  // wrong, such as 101, drops the whole observation and not just the percentage.
  if (!requireField<JsonValue>(value, "batteryPercentage", invalidWireField).is_null()) {
    const auto level = exactField<qint64>(value, "batteryPercentage");
    if (!level || *level < 0 || *level > 100) return std::nullopt;
    percentage = static_cast<int>(*level);
  }
  return CameraHealthObservation(
      CameraHealthSnapshot(percentage, cameraPowerStateFromWire(*power), cameraNetworkTransportFromWire(*transport)),
      QDateTime::fromMSecsSinceEpoch(*observedAt, Qt::UTC));
}

}  // namespace qf
