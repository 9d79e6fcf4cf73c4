#pragma once
// The current Space as every screen sees it, and the small records around it: who this device is in
// the account, which Space is shown, the Spaces it may switch to, the authorised cameras with their
// readiness, slots and health, and whether this installation is one of them; the record of an
// unfinished camera removal and of unreadable protected records; the failures the account Space port
// raises towards its controller. Every record checks its rules when it is built (protocol failures
// with the rule's code, AccountSpaceArgumentError with the argument's name), so a view that exists is
// valid. Printed forms redact identifiers, names and tokens. Immutable values; any thread.
#include "domain/account/account_space_camera_view.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf {

// An argument that breaks a record's rule: its name and the fixed message.
class AccountSpaceArgumentError : public std::invalid_argument {
 public:
  AccountSpaceArgumentError(std::string name, std::string message);
  const std::string &name() const noexcept { return name_; }
  const std::string &message() const noexcept { return message_; }

 private:
  std::string name_;
  std::string message_;
};

struct AccountAccessibleSpaceView {
  QString id;
  QString name;
  QString role;  // "owner", "admin" or "viewer"
  bool isHome = false;
  bool isSelected = false;
  bool operator==(const AccountAccessibleSpaceView &) const = default;
};

struct AccountSpaceViewFields {
  QString accountId;
  QString deviceKeyId;
  QString spaceId;      // the Space shown: the one selected in the household directory
  QString homeSpaceId;  // the Space of the account enrollment
  QString spaceName;
  QString timeZone;
  QString membershipRole;  // "owner", "admin" or "viewer"
  qint64 membershipRevision = 1;
  qint64 spaceAuthRevision = 1;
  qint64 expiresAtUtcMs = 0;  // expiry of the session that produced the view
  std::vector<AccountSpaceCameraView> cameras;
  std::vector<AccountAccessibleSpaceView> accessibleSpaces;
  bool thisInstallationCamera = false;
  bool localCameraRecordReadable = true;
  bool selectionFallback = false;
  qint64 cameraSnapshotAtUtcMs = 0;
};

class AccountSpaceView {
 public:
  // Checks, in order: the Space authorisation revision ("invalid_auth_revision"), an unreadable local
  // record classifies no camera ("thisInstallationCameraEnrollmentReadable"), the snapshot time
  // ("cameraSnapshotAtUtc"), health only for an owner and never observed after the snapshot
  // ("cameras"); then every camera: its revision ("invalid_camera_revision"), its snapshot time and
  // the authorised camera state rule.
  explicit AccountSpaceView(AccountSpaceViewFields fields);

  const AccountSpaceViewFields &fields() const { return fields_; }
  const QString &accountId() const { return fields_.accountId; }
  const QString &deviceKeyId() const { return fields_.deviceKeyId; }
  const QString &spaceId() const { return fields_.spaceId; }
  const QString &homeSpaceId() const { return fields_.homeSpaceId; }
  const QString &spaceName() const { return fields_.spaceName; }
  const QString &timeZone() const { return fields_.timeZone; }
  const QString &membershipRole() const { return fields_.membershipRole; }
  qint64 membershipRevision() const { return fields_.membershipRevision; }
  qint64 spaceAuthRevision() const { return fields_.spaceAuthRevision; }
  qint64 expiresAtUtcMs() const { return fields_.expiresAtUtcMs; }
  const std::vector<AccountSpaceCameraView> &cameras() const { return fields_.cameras; }
  const std::vector<AccountAccessibleSpaceView> &accessibleSpaces() const { return fields_.accessibleSpaces; }
  bool thisInstallationCamera() const { return fields_.thisInstallationCamera; }
  bool localCameraRecordReadable() const { return fields_.localCameraRecordReadable; }
  bool selectionFallback() const { return fields_.selectionFallback; }
  qint64 cameraSnapshotAtUtcMs() const { return fields_.cameraSnapshotAtUtcMs; }

  bool isOwner() const { return fields_.membershipRole == QStringLiteral("owner"); }
  // The account owns its home Space: an accessible Space that is home with the role "owner".
  bool ownsHomeSpace() const;
  // This device is an owner of the Space shown: it is listed among the accessible Spaces with the role "owner".
  bool ownsSelectedSpace() const;
  const AccountSpaceCameraView *camera(const QString &cameraId) const;
  std::string printed() const;

 private:
  AccountSpaceViewFields fields_;
};

// A saved camera removal that is not finished: a remote camera's revocation, this installation's
// local decommission (isThisInstallation; serverConfirmed once the server revoked it), or both at once
// (hasConflict).
class AccountCameraRevocationRecovery {
 public:
  // Identifiers ("invalid_space_id", "invalid_camera_id"), the revision ("expectedCameraRevision"),
  // the name ("invalid_camera_name"), then serverConfirmed and hasConflict only for this installation.
  AccountCameraRevocationRecovery(QString spaceId, QString cameraId, qint64 expectedCameraRevision, QString cameraName,
                                  bool isThisInstallation = false, bool serverConfirmed = false,
                                  bool hasConflict = false);

  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 expectedCameraRevision() const { return expectedCameraRevision_; }
  const QString &cameraName() const { return cameraName_; }
  bool isThisInstallation() const { return isThisInstallation_; }
  bool serverConfirmed() const { return serverConfirmed_; }
  bool hasConflict() const { return hasConflict_; }
  bool operator==(const AccountCameraRevocationRecovery &) const = default;
  std::string printed() const;

 private:
  QString spaceId_;
  QString cameraId_;
  qint64 expectedCameraRevision_;
  QString cameraName_;
  bool isThisInstallation_;
  bool serverConfirmed_;
  bool hasConflict_;
};

// Protected records that exist but cannot be decoded. An empty one is never kept: none stands for it.
struct AccountProtectedStorageRepair {
  bool remoteRevocationJournal = false;
  bool localDecommissionJournal = false;
  bool cloudMediaIdentity = false;

  bool cameraRevocationJournal() const { return remoteRevocationJournal || localDecommissionJournal; }
  bool isEmpty() const { return !remoteRevocationJournal && !localDecommissionJournal && !cloudMediaIdentity; }
  bool operator==(const AccountProtectedStorageRepair &) const = default;
  std::string printed() const;
};

// A durable account enrollment exists but no verified session could be obtained for it, or the
// stored enrollment is invalid.
class AccountSpaceEnrollmentPendingException : public std::runtime_error {
 public:
  AccountSpaceEnrollmentPendingException() : std::runtime_error("AccountSpaceEnrollmentPendingException()") {}
};

// The account service refuses this installation's account device outright: it no longer knows the
// account or this device of it, so no retry of the signed authentication can succeed.
class AccountSpaceAccountUnknownException : public std::runtime_error {
 public:
  AccountSpaceAccountUnknownException() : std::runtime_error("AccountSpaceAccountUnknownException()") {}
};

// The server's account data broke an invariant while a view was being built.
class AccountSpaceServerInvariantException : public std::runtime_error {
 public:
  AccountSpaceServerInvariantException() : std::runtime_error("AccountSpaceServerInvariantException()") {}
};

// This installation's camera enrollment was confirmed, but the refresh after it failed.
class AccountCameraEnrollmentConfirmedRefreshPendingException : public std::runtime_error {
 public:
  AccountCameraEnrollmentConfirmedRefreshPendingException()
      : std::runtime_error("AccountCameraEnrollmentConfirmedRefreshPendingException()") {}
};

// The server confirmed a revocation or decommission, but the refresh after it failed.
class AccountCameraRevocationConfirmedRefreshPendingException : public std::runtime_error {
 public:
  // Identifiers ("invalid_space_id", "invalid_camera_id") and the revision ("expectedCameraRevision").
  AccountCameraRevocationConfirmedRefreshPendingException(QString spaceId, QString cameraId,
                                                          qint64 expectedCameraRevision,
                                                          bool wasThisInstallation = false);

  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 expectedCameraRevision() const { return expectedCameraRevision_; }
  bool wasThisInstallation() const { return wasThisInstallation_; }
  bool matches(const QString &cameraId, qint64 expectedCameraRevision, const QString &spaceId) const;

 private:
  QString spaceId_;
  QString cameraId_;
  qint64 expectedCameraRevision_;
  bool wasThisInstallation_;
};

}  // namespace qf
