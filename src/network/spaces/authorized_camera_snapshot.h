#pragma once
// The Spaces an account may open and one Space's authorised cameras, as the control plane lists them:
// each record checks its rules when it is built (ControlPlaneProtocolException with the rule's code),
// and the parsers read the exact wire shapes into them. A camera's ready deadline, a wall-clock time of
// the server, becomes a lease on this device's monotonic clock that starts when the answer arrived.
// Immutable values; any thread.
#include "core/monotonic_clock.h"
#include "core/strict_json.h"
#include "domain/camera/camera_health.h"
#include "network/spaces/space_camera_enums.h"

#include <QString>

#include <chrono>
#include <optional>
#include <vector>

namespace qf {

inline constexpr int kMaxAccessibleSpaces = 256;
inline constexpr int kMaxAuthorizedCameras = 1024;
inline constexpr qint64 kMaxCameraReadyWindowMs = 75000;

// Enrollment text (a camera name): safe display text of at most 128 bytes and 128 runes, else
// "invalid_camera_name".
void validateControlPlaneEnrollmentText(const QString &text);

class ControlPlaneAccessibleSpace {
 public:
  ControlPlaneAccessibleSpace(QString id, QString name, QString timeZone, ControlPlaneMembershipRole role,
                              qint64 membershipRevision);
  const QString &id() const { return id_; }
  const QString &name() const { return name_; }
  const QString &timeZone() const { return timeZone_; }
  ControlPlaneMembershipRole role() const { return role_; }
  qint64 membershipRevision() const { return membershipRevision_; }

 private:
  QString id_;
  QString name_;
  QString timeZone_;
  ControlPlaneMembershipRole role_;
  qint64 membershipRevision_;
};

class ControlPlaneSpaceSummary {
 public:
  ControlPlaneSpaceSummary(QString id, QString name, QString timeZone, qint64 authRevision);
  const QString &id() const { return id_; }
  const QString &name() const { return name_; }
  const QString &timeZone() const { return timeZone_; }
  qint64 authRevision() const { return authRevision_; }

 private:
  QString id_;
  QString name_;
  QString timeZone_;
  qint64 authRevision_;
};

class ControlPlaneMembershipSummary {
 public:
  ControlPlaneMembershipSummary(ControlPlaneMembershipRole role, qint64 revision);
  ControlPlaneMembershipRole role() const { return role_; }
  qint64 revision() const { return revision_; }

 private:
  ControlPlaneMembershipRole role_;
  qint64 revision_;
};

struct ControlPlaneAuthorizedCameraFields {
  QString id;
  QString name;
  qint64 revision = 1;
  ControlPlaneCameraPermissions permissions;
  ControlPlaneCameraReadiness readiness = ControlPlaneCameraReadiness::unavailable;
  std::optional<qint64> lastReadyAtEpochMs;
  std::optional<qint64> readyUntilEpochMs;
  int viewerCapacity = 1;
  int activeViewerCount = 0;
  int availableViewerSlots = 1;
  LiveViewerPriority priorityCeiling = LiveViewerPriority::background;
  bool priorityPreemptionAvailable = false;
  Micros readyLease{0};
  Micros readyLeaseObservedAt{0};
  std::optional<CameraHealthObservation> health;
};

// The camera state rules, in order: the two optional instants, readiness against them
// ("invalid_camera_readiness_timestamps"), capacity, active count and free slots, no free slot only
// when unavailable ("invalid_capacity_readiness"), pre-emption only then
// ("invalid_priority_preemption_availability"), the ready lease ("invalid_camera_ready_lease") and its
// observation ("invalid_camera_ready_lease_observation"). The Space screens apply it to their views.
void validateControlPlaneAuthorizedCameraState(const ControlPlaneAuthorizedCameraFields &camera);
// The readiness rule alone, shared with presence publications.
void validateCameraReadinessTimestamps(ControlPlaneCameraReadiness readiness, std::optional<qint64> lastReadyAtEpochMs,
                                       std::optional<qint64> readyUntilEpochMs);

class ControlPlaneAuthorizedCamera {
 public:
  explicit ControlPlaneAuthorizedCamera(ControlPlaneAuthorizedCameraFields fields);
  const ControlPlaneAuthorizedCameraFields &fields() const { return fields_; }
  const QString &id() const { return fields_.id; }
  const QString &name() const { return fields_.name; }
  qint64 revision() const { return fields_.revision; }
  const ControlPlaneCameraPermissions &permissions() const { return fields_.permissions; }
  ControlPlaneCameraReadiness readiness() const { return fields_.readiness; }
  const std::optional<qint64> &lastReadyAtEpochMs() const { return fields_.lastReadyAtEpochMs; }
  const std::optional<qint64> &readyUntilEpochMs() const { return fields_.readyUntilEpochMs; }
  int viewerCapacity() const { return fields_.viewerCapacity; }
  int activeViewerCount() const { return fields_.activeViewerCount; }
  int availableViewerSlots() const { return fields_.availableViewerSlots; }
  LiveViewerPriority priorityCeiling() const { return fields_.priorityCeiling; }
  bool priorityPreemptionAvailable() const { return fields_.priorityPreemptionAvailable; }
  Micros readyLease() const { return fields_.readyLease; }
  Micros readyLeaseObservedAt() const { return fields_.readyLeaseObservedAt; }
  const std::optional<CameraHealthObservation> &health() const { return fields_.health; }

 private:
  ControlPlaneAuthorizedCameraFields fields_;
};

class ControlPlaneAuthorizedCameraSnapshot {
 public:
  ControlPlaneAuthorizedCameraSnapshot(ControlPlaneSpaceSummary space, ControlPlaneMembershipSummary membership,
                                       qint64 snapshotAtEpochMs, std::vector<ControlPlaneAuthorizedCamera> cameras);
  const ControlPlaneSpaceSummary &space() const { return space_; }
  const ControlPlaneMembershipSummary &membership() const { return membership_; }
  qint64 snapshotAtEpochMs() const { return snapshotAtEpochMs_; }
  const std::vector<ControlPlaneAuthorizedCamera> &cameras() const { return cameras_; }
  const ControlPlaneAuthorizedCamera *findCamera(const QString &cameraId) const;

 private:
  ControlPlaneSpaceSummary space_;
  ControlPlaneMembershipSummary membership_;
  qint64 snapshotAtEpochMs_;
  std::vector<ControlPlaneAuthorizedCamera> cameras_;
};

// The answer of GET /spaces: exactly {"spaces":[...]} with at most 256 unique entries.
std::vector<ControlPlaneAccessibleSpace> parseAccessibleSpaces(const Json &response);
// The answer of GET /spaces/{spaceId}/cameras. `elapsed` is the request's monotonic duration and
// `receivedAt` the monotonic instant the answer arrived.
ControlPlaneAuthorizedCameraSnapshot parseAuthorizedCameraSnapshot(const Json &response, const QString &spaceId,
                                                                   Micros elapsed, Micros receivedAt);
// An optional health object; anything that breaks its rules, or was observed after the snapshot, is
// dropped (nothing is raised).
std::optional<CameraHealthObservation> parseOptionalCameraHealth(const Json &value, qint64 snapshotAtEpochMs);

}  // namespace qf
