// The account Space records' rules and printed forms: what a view refuses to be, the ready lease as
// seen later, the recovery record's checks and the empty repair.
#include "presentation/account_space/account_space_views.h"

#include "account_space_rig.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::accountTestCamera;
using testing::accountTestId;
using testing::accountTestView;

// What building the view of `change` raises: the argument's name, the protocol code, or "built".
std::string refusalOf(const std::function<void(AccountSpaceViewFields &)> &change) {
  // Starts from a view that is known to build and applies one change, so a refusal can be put down
  // to that change.
  AccountSpaceViewFields fields = accountTestView({.cameras = {accountTestCamera("Porch", 'F')}}).fields();
  change(fields);
  try {
    // Building is the whole check. An argument error yields "name: message" and a protocol error
    // its bare code, so the expected text also shows which of the two types was thrown.
    AccountSpaceView view(std::move(fields));
  } catch (const AccountSpaceArgumentError &error) {
    return error.name() + ": " + error.message();
  } catch (const ControlPlaneProtocolException &error) {
    return error.code();
  }
  return "built";
}

// The readings are the same each time; the cases differ in the observation time alone.
CameraHealthObservation healthAt(qint64 epochMs) {
  return CameraHealthObservation(CameraHealthSnapshot(80, CameraPowerState::battery, CameraNetworkTransport::wifi),
                                 QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC));
}

TEST(AccountSpaceViewsTest, AViewRefusesWhatItsRulesForbid) {
  // Must equal the snapshot time in accountTestView, as the health cases test the exact boundary
  // around it.
  const qint64 snapshotAt = 1'700'000'100'000;
  // The first case changes nothing and proves the starting fields valid. Health observed exactly
  // at the snapshot is accepted and 1 ms later refused, so the bound is inclusive.
  const std::vector<std::pair<std::function<void(AccountSpaceViewFields &)>, std::string>> cases{
      {[](auto &) {}, "built"},
      {[](auto &f) { f.spaceAuthRevision = 0; }, "invalid_auth_revision"},
      {[](auto &f) {
         f.localCameraRecordReadable = false;
         // The starting camera is not this installation's, so both changes are needed to produce
         // the contradiction.
         f.cameras[0].isThisInstallation = true;
       },
       "thisInstallationCameraEnrollmentReadable: cannot classify a local camera while its secure record is "
       "unreadable"},
      {[](auto &f) { f.cameraSnapshotAtUtcMs = 0; }, "cameraSnapshotAtUtc: must be a positive UTC timestamp"},
      {[snapshotAt](auto &f) {
         f.membershipRole = QStringLiteral("viewer");
         // The same observation time is accepted for the owner further down, so the role alone
         // causes this refusal.
         f.cameras[0].health = healthAt(snapshotAt);
       },
       "cameras: camera health is owner-only"},
      {[snapshotAt](auto &f) { f.cameras[0].health = healthAt(snapshotAt + 1); },
       "cameras: camera health must be bounded by its server snapshot"},
      {[snapshotAt](auto &f) { f.cameras[0].health = healthAt(snapshotAt); }, "built"},
      {[](auto &f) { f.cameras[0].revision = 0; }, "invalid_camera_revision"},
      {[](auto &f) { f.cameras[0].readyLeaseDuration = 5s; }, "invalid_camera_ready_lease"},
      {[](auto &f) { f.cameras[0].availableViewerSlots = 0; }, "invalid_available_viewer_slots"},
  };
  for (const auto &[change, expected] : cases) EXPECT_EQ(refusalOf(change), expected);
}

TEST(AccountSpaceViewsTest, TheReadyLeaseCountsDownFromItsObservation) {
  AccountSpaceCameraView camera = accountTestCamera("Porch", 'F');
  camera.readiness = AccountSpaceCameraReadiness::ready;
  camera.readyLeaseDuration = 30s;
  // With 30 s from 100 s the lease ends at 130 s, so 20 s are left at 110 s.
  camera.readyLeaseObservedAt = 100s;
  EXPECT_EQ(camera.readyLeaseRemainingAt(110s), 20s);
  // A time before the observation gives 0, not 31 s, and one after the end gives 0, not a negative
  // value.
  EXPECT_EQ(camera.readyLeaseRemainingAt(99s), 0s);
  EXPECT_EQ(camera.readyLeaseRemainingAt(200s), 0s);
  camera.viewerCapacity = 1;
  camera.availableViewerSlots = 0;
  // The word follows the capacity and not the free count: "0 of 1 viewer slot", but "1 of 4 viewer
  // slots".
  EXPECT_EQ(camera.viewerSlotAvailabilityLabel(), "0 of 1 viewer slot available");
  camera.viewerCapacity = 4;
  camera.availableViewerSlots = 1;
  EXPECT_EQ(camera.viewerSlotAvailabilityLabel(), "1 of 4 viewer slots available");
}

TEST(AccountSpaceViewsTest, RecoveryRecordsAndRepairsFollowTheirRules) {
  const QString space = accountTestId('D');
  const QString camera = accountTestId('F');
  // Returns the name of the refused argument. Protocol exceptions are not caught here, which is
  // why the malformed identifier and name are tested separately below.
  const auto refusal = [&](qint64 revision, bool thisInstallation, bool confirmed, bool conflict) -> std::string {
    try {
      AccountCameraRevocationRecovery(space, camera, revision, "Porch", thisInstallation, confirmed, conflict);
    } catch (const AccountSpaceArgumentError &error) {
      return error.name();
    }
    return "built";
  };
  EXPECT_EQ(refusal(1, false, false, false), "built");
  // Both ends are refused: the largest 64-bit value here and 0 on the next line.
  EXPECT_EQ(refusal(std::numeric_limits<qint64>::max(), false, false, false), "expectedCameraRevision");
  EXPECT_EQ(refusal(0, false, false, false), "expectedCameraRevision");
  // A conflict or a server confirmation is accepted only together with thisInstallation; the last
  // of these three cases sets all the flags and builds.
  EXPECT_EQ(refusal(1, false, false, true), "hasConflict");
  EXPECT_EQ(refusal(1, false, true, false), "serverConfirmed");
  EXPECT_EQ(refusal(1, true, true, true), "built");
  EXPECT_THROW(AccountCameraRevocationRecovery("bad", camera, 1, "Porch"), ControlPlaneProtocolException);
  // The name is "Por", the right-to-left override U+202E, then "ch": a hidden character that would
  // change how the text is displayed.
  EXPECT_THROW(AccountCameraRevocationRecovery(space, camera, 1, "Por\u202Ech"), ControlPlaneProtocolException);
  EXPECT_EQ(AccountCameraRevocationRecovery(space, camera, 7, "Porch", true, true).printed(),
            "AccountCameraRevocationRecovery(scope: [REDACTED], expectedCameraRevision: 7, cameraName: [REDACTED], "
            "isThisInstallation: true, serverConfirmed: true, hasConflict: false)");

  const AccountCameraRevocationConfirmedRefreshPendingException pending(space, camera, 7, true);
  // Takes the camera, the revision and then the Space, while the constructor takes the Space
  // first. Another revision of the same camera does not match.
  EXPECT_TRUE(pending.matches(camera, 7, space));
  EXPECT_FALSE(pending.matches(camera, 8, space));
  // The text of an exception easily ends up in a log, so the identifiers are redacted here as in
  // the printed records.
  EXPECT_STREQ(pending.what(),
               "AccountCameraRevocationConfirmedRefreshPendingException(scope: [REDACTED], expectedCameraRevision: 7, "
               "wasThisInstallation: true)");

  EXPECT_TRUE(AccountProtectedStorageRepair{}.isEmpty());
  // Only the second flag is set, yet the journal counts as in need of repair.
  const AccountProtectedStorageRepair repair{false, true, false};
  EXPECT_TRUE(repair.cameraRevocationJournal());
  EXPECT_FALSE(repair.isEmpty());
  EXPECT_EQ(accountTestView({.cameras = {accountTestCamera("Porch", 'F')}}).printed(),
            "AccountSpaceView(space: [REDACTED], membershipRole: owner, cameraCount: 1, thisInstallationCamera: false, "
            "localCameraRecordReadable: true, selectionFallback: false, identifiers: [REDACTED], token: [REDACTED])");
  EXPECT_EQ(printedReadiness(AccountSpaceCameraReadiness::stale), "AccountSpaceCameraReadiness.stale");
}

}  // namespace
}  // namespace qf
