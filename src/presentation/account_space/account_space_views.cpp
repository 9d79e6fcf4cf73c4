/*
 * Puts values into immutable records and refuses those that break a rule. The view, recovery and
 * refresh-pending constructors first move their arguments into members and then check the members,
 * so a failed check throws before an object exists. Camera state is copied into the wire layer's
 * field struct and judged by the rule there, which keeps that rule in one place. Lookups scan the
 * stored lists from the front and change nothing. Printed forms are built from roles, counts,
 * revisions and flags, with fixed text in place of identifiers.
 */
#include "presentation/account_space/account_space_views.h"

#include "core/safe_display_text.h"
#include "network/spaces/authorized_camera_snapshot.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <limits>

namespace qf {
namespace {

constexpr qint64 kLargestRevision = std::numeric_limits<qint64>::max();
constexpr int kMaxRecoveryCameraNameBytes = 256;
constexpr int kMaxRecoveryCameraNameRunes = 128;

// Leaves room for the revision to grow by one: 9223372036854775806 passes, while
// 9223372036854775807 and anything below 1 throw.
void requireFurtherRevision(qint64 revision) {
  if (revision < 1 || revision >= kLargestRevision) {
    throw AccountSpaceArgumentError("expectedCameraRevision", "must permit one further signed 64-bit revision");
  }
}

// Zero is refused too. It is the default of the view's snapshot field, so a view whose snapshot
// time was never set cannot be built.
void requirePositiveSnapshotTime(qint64 epochMs) {
  if (epochMs < 1) throw AccountSpaceArgumentError("cameraSnapshotAtUtc", "must be a positive UTC timestamp");
}

// Pairs enumerators by name, not by number. unavailable shares the final return with values
// outside the enumeration, so an unexpected value never counts as ready.
ControlPlaneCameraReadiness readinessByPosition(AccountSpaceCameraReadiness readiness) {
  switch (readiness) {
    case AccountSpaceCameraReadiness::ready: return ControlPlaneCameraReadiness::ready;
    case AccountSpaceCameraReadiness::stale: return ControlPlaneCameraReadiness::stale;
    case AccountSpaceCameraReadiness::unavailable: break;
  }
  return ControlPlaneCameraReadiness::unavailable;
}

// The authorised camera state rule over a camera of a view.
void validateCameraView(const AccountSpaceCameraView &camera) {
  // Only the lower bound applies here: a camera at the largest revision can still be shown, though
  // requireFurtherRevision would refuse a removal record for it.
  if (camera.revision < 1) throw ControlPlaneProtocolException("invalid_camera_revision");
  requirePositiveSnapshotTime(camera.cameraSnapshotAtUtcMs);
  // The optional lease and readiness times are copied as they are, so the wire rule sees which of
  // them are absent.
  ControlPlaneAuthorizedCameraFields fields;
  fields.readiness = readinessByPosition(camera.readiness);
  fields.lastReadyAtEpochMs = camera.lastReadyAtUtcMs;
  fields.readyUntilEpochMs = camera.readyUntilUtcMs;
  fields.viewerCapacity = camera.viewerCapacity;
  fields.activeViewerCount = camera.activeViewerCount;
  fields.availableViewerSlots = camera.availableViewerSlots;
  fields.priorityPreemptionAvailable = camera.priorityPreemptionAvailable;
  fields.readyLease = camera.readyLeaseDuration;
  fields.readyLeaseObservedAt = camera.readyLeaseObservedAt;
  validateControlPlaneAuthorizedCameraState(fields);
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The base class is initialised before the members, so the text is joined while both strings are
// still intact; moving them first would empty it. The name "cameras" with "camera health is
// owner-only" gives "Invalid argument (cameras): camera health is owner-only".
AccountSpaceArgumentError::AccountSpaceArgumentError(std::string name, std::string message)
    : std::invalid_argument("Invalid argument (" + name + "): " + message),
      name_(std::move(name)),
      message_(std::move(message)) {}

AccountSpaceView::AccountSpaceView(AccountSpaceViewFields fields) : fields_(std::move(fields)) {
  if (fields_.spaceAuthRevision < 1) throw ControlPlaneProtocolException("invalid_auth_revision");
  // Both signs of a local camera are looked at, the view's own flag and the mark on each camera,
  // because either one would claim knowledge that the unreadable record cannot give.
  if (!fields_.localCameraRecordReadable) {
    bool classified = fields_.thisInstallationCamera;
    for (const AccountSpaceCameraView &camera : fields_.cameras) classified = classified || camera.isThisInstallation;
    if (classified) {
      throw AccountSpaceArgumentError("thisInstallationCameraEnrollmentReadable",
                                      "cannot classify a local camera while its secure record is unreadable");
    }
  }
  requirePositiveSnapshotTime(fields_.cameraSnapshotAtUtcMs);
  for (const AccountSpaceCameraView &camera : fields_.cameras) {
    if (camera.health && !isOwner()) throw AccountSpaceArgumentError("cameras", "camera health is owner-only");
  }
  for (const AccountSpaceCameraView &camera : fields_.cameras) {
    // Equal times pass: with a snapshot at 5000, health observed at 5000 is accepted and at 5001
    // it throws. The bound is the view's snapshot time, not the camera's own copy.
    if (camera.health && camera.health->observedAtUtc().toMSecsSinceEpoch() > fields_.cameraSnapshotAtUtcMs) {
      throw AccountSpaceArgumentError("cameras", "camera health must be bounded by its server snapshot");
    }
  }
  for (const AccountSpaceCameraView &camera : fields_.cameras) validateCameraView(camera);
}

bool AccountSpaceView::ownsHomeSpace() const {
  for (const AccountAccessibleSpaceView &space : fields_.accessibleSpaces) {
    if (space.isHome && space.role == QStringLiteral("owner")) return true;
  }
  return false;
}

// Reads the directory entry, whereas isOwner() reads the membership role. The entry must carry
// both the shown id and the selected mark; an empty list gives false.
bool AccountSpaceView::ownsSelectedSpace() const {
  for (const AccountAccessibleSpaceView &space : fields_.accessibleSpaces) {
    if (space.id == fields_.spaceId && space.isSelected && space.role == QStringLiteral("owner")) return true;
  }
  return false;
}

// The pointer leads into this view's own vector, so it must not outlive the view or be kept across
// an assignment to it. Null means no such camera; with duplicate ids the first wins.
const AccountSpaceCameraView *AccountSpaceView::camera(const QString &cameraId) const {
  for (const AccountSpaceCameraView &camera : fields_.cameras) {
    if (camera.id == cameraId) return &camera;
  }
  return nullptr;
}

std::string AccountSpaceView::printed() const {
  return "AccountSpaceView(space: [REDACTED], membershipRole: " + fields_.membershipRole.toStdString() +
         ", cameraCount: " + std::to_string(fields_.cameras.size()) +
         ", thisInstallationCamera: " + flag(fields_.thisInstallationCamera) +
         ", localCameraRecordReadable: " + flag(fields_.localCameraRecordReadable) +
         ", selectionFallback: " + flag(fields_.selectionFallback) + ", identifiers: [REDACTED], token: [REDACTED])";
}

AccountCameraRevocationRecovery::AccountCameraRevocationRecovery(QString spaceId, QString cameraId,
                                                                 qint64 expectedCameraRevision, QString cameraName,
                                                                 bool isThisInstallation, bool serverConfirmed,
                                                                 bool hasConflict)
    : spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      expectedCameraRevision_(expectedCameraRevision),
      cameraName_(std::move(cameraName)),
      isThisInstallation_(isThisInstallation),
      serverConfirmed_(serverConfirmed),
      hasConflict_(hasConflict) {
  // The members are checked because the parameters have already been moved from. The first broken
  // rule decides which exception the caller gets.
  validateControlPlaneIdentifier(spaceId_, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
  requireFurtherRevision(expectedCameraRevision_);
  if (!isSafeDisplayText(cameraName_, kMaxRecoveryCameraNameBytes, kMaxRecoveryCameraNameRunes)) {
    throw ControlPlaneProtocolException("invalid_camera_name");
  }
  // For a remote camera both flags must therefore be false, while for this installation all four
  // combinations are accepted.
  if (serverConfirmed_ && !isThisInstallation_) {
    throw AccountSpaceArgumentError("serverConfirmed", "is valid only for this-installation cleanup recovery");
  }
  if (hasConflict_ && !isThisInstallation_) {
    throw AccountSpaceArgumentError("hasConflict", "conflict repair must be anchored to this installation");
  }
}

std::string AccountCameraRevocationRecovery::printed() const {
  return "AccountCameraRevocationRecovery(scope: [REDACTED], expectedCameraRevision: " +
         std::to_string(expectedCameraRevision_) +
         ", cameraName: [REDACTED], isThisInstallation: " + flag(isThisInstallation_) +
         ", serverConfirmed: " + flag(serverConfirmed_) + ", hasConflict: " + flag(hasConflict_) + ")";
}

// The two journals print as one flag, so the text does not tell an unreadable remote journal from
// an unreadable local one.
std::string AccountProtectedStorageRepair::printed() const {
  return "AccountProtectedStorageRepair(cameraRevocationJournal: " + flag(cameraRevocationJournal()) +
         ", cloudMediaIdentity: " + flag(cloudMediaIdentity) + ")";
}

AccountCameraRevocationConfirmedRefreshPendingException::AccountCameraRevocationConfirmedRefreshPendingException(
    QString spaceId, QString cameraId, qint64 expectedCameraRevision, bool wasThisInstallation)
    : std::runtime_error(
          "AccountCameraRevocationConfirmedRefreshPendingException(scope: [REDACTED], "
          "expectedCameraRevision: " +
          std::to_string(expectedCameraRevision) + ", wasThisInstallation: " + flag(wasThisInstallation) + ")"),
      spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      expectedCameraRevision_(expectedCameraRevision),
      wasThisInstallation_(wasThisInstallation) {
  // A bad argument makes construction itself throw, so the caller then receives the validation
  // failure instead of this exception.
  validateControlPlaneIdentifier(spaceId_, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
  requireFurtherRevision(expectedCameraRevision_);
}

bool AccountCameraRevocationConfirmedRefreshPendingException::matches(const QString &cameraId,
                                                                      qint64 expectedCameraRevision,
                                                                      const QString &spaceId) const {
  // The revision must be equal, not merely reached: an exception built for revision 4 does not
  // match the same camera at revision 5.
  return cameraId == cameraId_ && expectedCameraRevision == expectedCameraRevision_ && spaceId == spaceId_;
}

}  // namespace qf
