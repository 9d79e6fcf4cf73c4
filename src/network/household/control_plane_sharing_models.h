/*
 * A household's sharing state arrives as one snapshot: a space id, its members with their camera
 * grants, and its listed invitations. Creating, previewing and accepting an invitation each have a
 * record of their own, and a priority change has another. Records with many values are filled
 * through a plain Fields struct and then wrapped in a class that offers read access alone, while
 * the listed and the created invitation share one lifecycle struct. The functions in sharing_rules
 * hold the checks on ids, texts, times, revisions, permission sets and duplicates, and report
 * through exceptions.
 */
#pragma once
// The household sharing records the control plane answers with: members and their camera grants,
// invitations (as listed, as created, as previewed), acceptances and live priority updates. Each
// record checks its rules when it is built and throws ControlPlaneProtocolException with the rule's
// code, so no half-checked record exists. Times are UTC epoch milliseconds. Printed forms never show
// identifiers, names or secrets. Immutable values; any thread.
#include "core/strict_json.h"
#include "network/spaces/space_camera_enums.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace qf {

// These bounds are inline constexpr, so the header can be included in many source files and still
// yield one definition of each.
inline constexpr int kMaxSharingMembers = 256;
inline constexpr int kMaxSharingInvitations = 256;
inline constexpr int kMaxMemberCameras = 1024;
inline constexpr int kMaxInvitationCameras = 16;
inline constexpr int kMaxRegisteredRecipients = 32;
// Seven days: 7 * 24 * 60 * 60 * 1000 = 604,800,000. The type is qint64 like the epoch times, so
// the difference of two times can be compared with it without narrowing.
inline constexpr qint64 kMaxInvitationLifetimeMs = 604'800'000;

// Two separate scoped enums, although both contain revoked. The compiler refuses to compare or
// assign one to the other, so a member or a camera grant cannot be given the state pending or
// expired.
enum class ControlPlaneInvitationStatus { pending, accepted, revoked, expired };
enum class ControlPlaneSharingRecordStatus { active, revoked };

// Overloads pick the word list by argument type. The two parsers below take the same QString and
// differ in their result alone, which C++ cannot overload on, so they need separate names.
QString wireWord(ControlPlaneInvitationStatus value);
QString wireWord(ControlPlaneSharingRecordStatus value);
// "invalid_invitation_status", "invalid_record_status".
ControlPlaneInvitationStatus invitationStatusFromWire(const QString &text);
ControlPlaneSharingRecordStatus sharingRecordStatusFromWire(const QString &text);
// Free functions because enums cannot carry members; the records that can be printed have a
// printed() method instead.
std::string printed(ControlPlaneInvitationStatus value);
std::string printed(ControlPlaneSharingRecordStatus value);
std::string printed(ControlPlaneCameraPermission value);
// "[live_view, talk]": the wire names in canonical order.
std::string printedPermissionList(const ControlPlaneCameraPermissions &permissions);

// One camera that a member may use, with the grant that allows it. There are no setters, so a
// changed grant has to be built as a new object and passes through the constructor again.
class ControlPlaneSharingCameraGrant {
 public:
  // cameraId, name and grantId are all QString, so swapping two of them still compiles. Keep the
  // order in step at each call site.
  ControlPlaneSharingCameraGrant(QString cameraId, QString name, QString grantId,
                                 ControlPlaneSharingRecordStatus status, qint64 grantRevision,
                                 LiveViewerPriority livePriority, bool playbackAllowed,
                                 ControlPlaneCameraPermissions permissions);
  // The accessors that return a reference point into this record. Copy the value if it has to
  // outlive the record, for instance when the record is a temporary.
  const QString &cameraId() const { return cameraId_; }
  const QString &name() const { return name_; }
  const QString &grantId() const { return grantId_; }
  ControlPlaneSharingRecordStatus status() const { return status_; }
  qint64 grantRevision() const { return grantRevision_; }
  LiveViewerPriority livePriority() const { return livePriority_; }
  // Stored as its own flag beside the permission set; this class does not derive one from the
  // other when they are read.
  bool playbackAllowed() const { return playbackAllowed_; }
  const ControlPlaneCameraPermissions &permissions() const { return permissions_; }

 private:
  QString cameraId_;
  QString name_;
  QString grantId_;
  ControlPlaneSharingRecordStatus status_;
  qint64 grantRevision_;
  LiveViewerPriority livePriority_;
  bool playbackAllowed_;
  ControlPlaneCameraPermissions permissions_;
};

// Plain input for ControlPlaneSharingMember, open to change and unchecked by itself. Setting the
// ten values by name avoids a long positional call in which neighbouring numbers or texts could be
// swapped. A field left out keeps its default: texts are null, the camera list is empty, and the
// revision is 1.
struct ControlPlaneSharingMemberFields {
  QString accountId;
  QString displayName;
  ControlPlaneMembershipRole role = ControlPlaneMembershipRole::viewer;
  ControlPlaneSharingRecordStatus status = ControlPlaneSharingRecordStatus::active;
  qint64 membershipRevision = 1;
  qint64 registeredRecipientCount = 0;
  // Kept next to the recipient count as a separate value, so whoever fills this struct has to set
  // both.
  bool recipientKeyReady = false;
  qint64 createdAtEpochMs = 1;
  // An empty optional means that no revocation time was given, so no special number such as 0 has
  // to stand for it.
  std::optional<qint64> revokedAtEpochMs;
  std::vector<ControlPlaneSharingCameraGrant> cameras;
};

// Takes the fields by value and keeps them in a private struct. Later edits to the caller's own
// struct therefore do not reach the record.
class ControlPlaneSharingMember {
 public:
  // explicit stops a bare fields struct from turning into a member unnoticed where a member is
  // expected; the conversion has to be written out.
  explicit ControlPlaneSharingMember(ControlPlaneSharingMemberFields fields);
  const QString &accountId() const { return f_.accountId; }
  const QString &displayName() const { return f_.displayName; }
  ControlPlaneMembershipRole role() const { return f_.role; }
  ControlPlaneSharingRecordStatus status() const { return f_.status; }
  qint64 membershipRevision() const { return f_.membershipRevision; }
  qint64 registeredRecipientCount() const { return f_.registeredRecipientCount; }
  bool recipientKeyReady() const { return f_.recipientKeyReady; }
  qint64 createdAtEpochMs() const { return f_.createdAtEpochMs; }
  const std::optional<qint64> &revokedAtEpochMs() const { return f_.revokedAtEpochMs; }
  const std::vector<ControlPlaneSharingCameraGrant> &cameras() const { return f_.cameras; }

 private:
  ControlPlaneSharingMemberFields f_;
};

// A camera as an invitation shows it: its name and the permissions offered. It has no grant id or
// revision, unlike the cameras of an acceptance. Both the listed invitation and the preview use
// it.
class ControlPlaneInvitationCameraPreview {
 public:
  ControlPlaneInvitationCameraPreview(QString cameraId, QString name, ControlPlaneCameraPermissions permissions);
  const QString &cameraId() const { return cameraId_; }
  const QString &name() const { return name_; }
  const ControlPlaneCameraPermissions &permissions() const { return permissions_; }
  std::string printed() const;

 private:
  QString cameraId_;
  QString name_;
  ControlPlaneCameraPermissions permissions_;
};

// A camera named by id with the permissions to give, and the one record here that can write itself
// as JSON. ControlPlaneCreatedInvitation holds the same type, so its cameras carry no names.
class ControlPlaneInvitationCameraGrantInput {
 public:
  ControlPlaneInvitationCameraGrantInput(QString cameraId, ControlPlaneCameraPermissions permissions);
  const QString &cameraId() const { return cameraId_; }
  const ControlPlaneCameraPermissions &permissions() const { return permissions_; }
  // {"cameraId", "permissions"} with the permissions in canonical order.
  Json toJson() const;
  std::string printed() const;

 private:
  QString cameraId_;
  ControlPlaneCameraPermissions permissions_;
};

// What an invitation's lifecycle fields say; checked together (`status` against the optional times).
struct ControlPlaneInvitationLifecycle {
  // The struct can express contradictions, such as pending together with a revocation time. It is
  // passed whole to the invitation constructors so that the status and the times can be compared
  // there.
  ControlPlaneInvitationStatus status = ControlPlaneInvitationStatus::pending;
  qint64 createdAtEpochMs = 1;
  qint64 expiresAtEpochMs = 1;
  std::optional<qint64> consumedAtEpochMs;
  // The optional keeps "no account given" apart from an empty text.
  std::optional<QString> consumedByAccountId;
  std::optional<qint64> revokedAtEpochMs;
};

class ControlPlaneSharingInvitation {
 public:
  ControlPlaneSharingInvitation(QString inviteId, ControlPlaneMembershipRole role,
                                ControlPlaneInvitationLifecycle lifecycle,
                                std::vector<ControlPlaneInvitationCameraPreview> cameras);
  const QString &inviteId() const { return inviteId_; }
  ControlPlaneMembershipRole role() const { return role_; }
  // Read from the lifecycle, so it cannot differ from lifecycle().status. No clock is consulted: a
  // record built as pending still says pending after expiresAtEpochMs has passed.
  ControlPlaneInvitationStatus status() const { return lifecycle_.status; }
  const ControlPlaneInvitationLifecycle &lifecycle() const { return lifecycle_; }
  const std::vector<ControlPlaneInvitationCameraPreview> &cameras() const { return cameras_; }

 private:
  QString inviteId_;
  ControlPlaneMembershipRole role_;
  ControlPlaneInvitationLifecycle lifecycle_;
  std::vector<ControlPlaneInvitationCameraPreview> cameras_;
};

// Owns its members and invitations by value, down to the single grants, so it depends on no other
// object's lifetime. Pass it by reference where possible, since a copy duplicates these vectors.
class ControlPlaneSharingSnapshot {
 public:
  ControlPlaneSharingSnapshot(QString spaceId, std::vector<ControlPlaneSharingMember> members,
                              std::vector<ControlPlaneSharingInvitation> invitations);
  const QString &spaceId() const { return spaceId_; }
  const std::vector<ControlPlaneSharingMember> &members() const { return members_; }
  const std::vector<ControlPlaneSharingInvitation> &invitations() const { return invitations_; }

 private:
  QString spaceId_;
  std::vector<ControlPlaneSharingMember> members_;
  std::vector<ControlPlaneSharingInvitation> invitations_;
};

// Carries its own spaceId because it stands alone, while a listed invitation gets its space from
// the snapshot around it.
class ControlPlaneCreatedInvitation {
 public:
  ControlPlaneCreatedInvitation(QString inviteId, QString spaceId, ControlPlaneMembershipRole role,
                                ControlPlaneInvitationLifecycle lifecycle,
                                std::vector<ControlPlaneInvitationCameraGrantInput> cameras);
  const QString &inviteId() const { return inviteId_; }
  const QString &spaceId() const { return spaceId_; }
  ControlPlaneMembershipRole role() const { return role_; }
  ControlPlaneInvitationStatus status() const { return lifecycle_.status; }
  qint64 createdAtEpochMs() const { return lifecycle_.createdAtEpochMs; }
  qint64 expiresAtEpochMs() const { return lifecycle_.expiresAtEpochMs; }
  const ControlPlaneInvitationLifecycle &lifecycle() const { return lifecycle_; }
  const std::vector<ControlPlaneInvitationCameraGrantInput> &cameras() const { return cameras_; }
  std::string printed() const;

 private:
  QString inviteId_;
  QString spaceId_;
  ControlPlaneMembershipRole role_;
  ControlPlaneInvitationLifecycle lifecycle_;
  std::vector<ControlPlaneInvitationCameraGrantInput> cameras_;
};

// Holds the status and expiry directly instead of a lifecycle, so there are no creation,
// consumption or revocation times to compare the status with.
struct ControlPlaneInvitationPreviewFields {
  QString inviteId;
  QString spaceId;
  QString spaceName;
  QString inviterDisplayName;
  ControlPlaneMembershipRole role = ControlPlaneMembershipRole::viewer;
  ControlPlaneInvitationStatus status = ControlPlaneInvitationStatus::pending;
  qint64 expiresAtEpochMs = 1;
  std::vector<ControlPlaneInvitationCameraPreview> cameras;
};

class ControlPlaneInvitationPreview {
 public:
  explicit ControlPlaneInvitationPreview(ControlPlaneInvitationPreviewFields fields);
  const QString &inviteId() const { return f_.inviteId; }
  const QString &spaceId() const { return f_.spaceId; }
  const QString &spaceName() const { return f_.spaceName; }
  const QString &inviterDisplayName() const { return f_.inviterDisplayName; }
  ControlPlaneMembershipRole role() const { return f_.role; }
  ControlPlaneInvitationStatus status() const { return f_.status; }
  qint64 expiresAtEpochMs() const { return f_.expiresAtEpochMs; }
  const std::vector<ControlPlaneInvitationCameraPreview> &cameras() const { return f_.cameras; }
  std::string printed() const;

 private:
  ControlPlaneInvitationPreviewFields f_;
};

// The grant that an acceptance reports for one camera. It has no name, status, live priority or
// playback flag, so it cannot replace a ControlPlaneSharingCameraGrant by itself.
class ControlPlaneAcceptedCameraGrant {
 public:
  ControlPlaneAcceptedCameraGrant(QString cameraId, QString grantId, qint64 grantRevision,
                                  ControlPlaneCameraPermissions permissions);
  const QString &cameraId() const { return cameraId_; }
  const QString &grantId() const { return grantId_; }
  qint64 grantRevision() const { return grantRevision_; }
  const ControlPlaneCameraPermissions &permissions() const { return permissions_; }

 private:
  QString cameraId_;
  QString grantId_;
  qint64 grantRevision_;
  ControlPlaneCameraPermissions permissions_;
};

class ControlPlaneInvitationAcceptance {
 public:
  // Three QString ids in a row: invitation, space, account. A swap compiles without a warning.
  ControlPlaneInvitationAcceptance(QString inviteId, QString spaceId, QString accountId,
                                   ControlPlaneMembershipRole role, qint64 membershipRevision,
                                   std::vector<ControlPlaneAcceptedCameraGrant> cameras);
  const QString &inviteId() const { return inviteId_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &accountId() const { return accountId_; }
  ControlPlaneMembershipRole role() const { return role_; }
  qint64 membershipRevision() const { return membershipRevision_; }
  const std::vector<ControlPlaneAcceptedCameraGrant> &cameras() const { return cameras_; }

 private:
  QString inviteId_;
  QString spaceId_;
  QString accountId_;
  ControlPlaneMembershipRole role_;
  qint64 membershipRevision_;
  std::vector<ControlPlaneAcceptedCameraGrant> cameras_;
};

// Names the space, account, camera and grant together with the revision and priority, which is
// enough to find the matching grant inside a held snapshot and to compare revisions.
class ControlPlaneLivePriorityUpdate {
 public:
  ControlPlaneLivePriorityUpdate(QString spaceId, QString accountId, QString cameraId, QString grantId,
                                 qint64 grantRevision, LiveViewerPriority livePriority);
  const QString &spaceId() const { return spaceId_; }
  const QString &accountId() const { return accountId_; }
  const QString &cameraId() const { return cameraId_; }
  const QString &grantId() const { return grantId_; }
  qint64 grantRevision() const { return grantRevision_; }
  LiveViewerPriority livePriority() const { return livePriority_; }

 private:
  QString spaceId_;
  QString accountId_;
  QString cameraId_;
  QString grantId_;
  qint64 grantRevision_;
  LiveViewerPriority livePriority_;
};

namespace sharing_rules {

// Each check throws ControlPlaneProtocolException with the given code.
void identifier(const QString &text, const std::string &code);
// The caller supplies the code because one check serves several fields. These functions return
// nothing: coming back at all means that the value passed.
void displayText(const QString &text, const std::string &code);
void time(qint64 epochMs, const std::string &code);
void revision(qint64 value, const std::string &code);
// 1 to 3 permissions holding liveView: "invalid_camera_permissions".
void permissions(const ControlPlaneCameraPermissions &permissions);
// The ids of a list, collected into a set, keep its length; else `code`.
void unique(const std::vector<QString> &ids, const std::string &code);

}  // namespace sharing_rules
}  // namespace qf
