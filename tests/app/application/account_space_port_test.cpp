// The account Space port over a real root and the local service, on its refusals: a token the server
// stops accepting is retried once after a fresh signed authentication and never a third time, a
// session of another scope is a protocol failure rather than a pending enrollment, this
// installation's camera is marked only in its home Space, an unreadable local camera record is
// reported in the view, this installation's own camera is never revoked as a remote one, and a
// Space switch that cannot be opened puts the previous selection back. The session the cloud media
// and the playback policy use is refreshed only within its own scope.
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_alerts.h"
#include "app/services/quillfence_services_records.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "presentation/account_space/account_space_port.h"
#include "presentation/account_space/account_space_views.h"
#include "security/account/account_session.h"
#include "security/account/account_space_selection.h"
#include "security/camera/camera_enrollment.h"
#include "security/store/platform_secret_store.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

const QString kDirectoryPath = QStringLiteral("/v1/control-plane/spaces");
const QString kTokensPath = QStringLiteral("/v1/control-plane/auth/tokens");

struct Owner {
  explicit Owner(testing::ControlPlaneTestService &service, const QString &spaceName = QStringLiteral("Home"))
      : root(service), port(root->accounts().createAccountSpacePort()) {
    view = waitForTask(port->createOwner(QStringLiteral("Quillfence device"), QStringLiteral("Ada"), spaceName,
                                         QStringLiteral("Etc/UTC")));
  }
  QuillfenceSecurityRecords &records() const { return root->records(); }

  testing::LiveRoot root;
  std::unique_ptr<AccountSpacePort> port;
  std::optional<AccountSpaceView> view;
};

int requestsTo(const testing::ControlPlaneTestService &service, const QString &path) {
  return static_cast<int>(std::count_if(service.requests().begin(), service.requests().end(),
                                        [&](const auto &request) { return request.path == path; }));
}

testing::ControlPlaneFault unauthorized() {
  return testing::ControlPlaneFault::replacing(
      401, R"({"error":{"code":"invalid_credential","message":"The access token is unknown or expired."}})");
}

template <typename Failure, typename Task>
std::string failureCode(Task task) {
  try {
    waitForTask(std::move(task));
  } catch (const Failure &failure) {
    return failure.code();
  } catch (const std::exception &other) {
    return std::string("other: ") + typeid(other).name();
  }
  return "none";
}

TEST(QuillfenceAccountSpacePortTest, ARefusedTokenIsRetriedOnceAfterAFreshAuthentication) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  Owner owner(service);
  // The household service under the port asks once more itself after a refusal, so one run of the
  // port's operation takes up to two requests: two refusals fail the first run, four fail both.
  for (const int refusals : {2, 4}) {
    SCOPED_TRACE(refusals);
    const int directories = requestsTo(service, kDirectoryPath);
    const int authentications = requestsTo(service, kTokensPath);
    for (int i = 0; i < refusals; ++i) service.injectFault(kDirectoryPath, unauthorized());
    if (refusals == 2) {
      EXPECT_EQ(waitForTask(owner.port->refresh()).spaceId(), owner.view->spaceId());
      EXPECT_EQ(requestsTo(service, kDirectoryPath) - directories, 3);
      EXPECT_EQ(requestsTo(service, kTokensPath) - authentications, 2);
    } else {
      // The second run's refusal reaches the caller: there is no third run.
      EXPECT_THROW(waitForTask(owner.port->refresh()), ControlPlaneApiException);
      EXPECT_EQ(requestsTo(service, kDirectoryPath) - directories, 4);
      EXPECT_EQ(requestsTo(service, kTokensPath) - authentications, 3);
    }
  }
}

TEST(QuillfenceAccountSpacePortTest, AStoredSessionOfAnotherSpaceIsAProtocolFailureNotAPendingEnrollment) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  Owner owner(service);
  Owner other(service, QStringLiteral("Elsewhere"));
  const AccountSession stored = *waitForTask(owner.records().accountSessionVault().load());
  waitForTask(owner.records().accountSessionVault().save(
      AccountSession(stored.accessToken(), stored.accountAuthRevision(), stored.accountId(), stored.deviceKeyId(),
                     stored.expiresAtEpochMs(), other.view->spaceId())));
  // load() turns other session failures into a pending enrollment, never this one.
  EXPECT_EQ(failureCode<ControlPlaneProtocolException>(owner.port->load()), "account_session_scope_mismatch");
  EXPECT_EQ(failureCode<ControlPlaneProtocolException>(owner.port->refresh()), "account_session_scope_mismatch");
}

TEST(QuillfenceAccountSpacePortTest, ThisInstallationsCameraIsMarkedOnlyInItsHomeSpace) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  Owner owner(service);
  Owner camera(service, QStringLiteral("Cabin"));
  const AccountSpaceView enrolled = waitForTask(
      camera.port->enrollThisInstallationAsCamera(QStringLiteral("Quillfence camera key"), QStringLiteral("Porch")));
  ASSERT_EQ(enrolled.cameras().size(), 1u);
  EXPECT_TRUE(enrolled.thisInstallationCamera());
  EXPECT_TRUE(enrolled.cameras().front().isThisInstallation);
  const QString cameraId = enrolled.cameras().front().id;

  // Its own camera is removed through the decommission only: the remote revocation refuses it before
  // any request.
  const int before = static_cast<int>(service.requests().size());
  EXPECT_EQ(failureCode<ControlPlaneProtocolException>(camera.port->revokeRemoteCamera(
                cameraId, QStringLiteral("Porch"), enrolled.cameras().front().revision, enrolled.spaceId())),
            "local_camera_requires_decommission_flow");
  EXPECT_EQ(static_cast<int>(service.requests().size()), before);

  // A Space shared with this account shows no camera as this installation.
  service.spaces().addMember(owner.view->spaceId(), camera.view->accountId(), QStringLiteral("viewer"));
  const AccountSpaceView shared = waitForTask(camera.port->selectSpace(owner.view->spaceId()));
  EXPECT_EQ(shared.spaceId(), owner.view->spaceId());
  EXPECT_FALSE(shared.thisInstallationCamera());
  for (const AccountSpaceCameraView &each : shared.cameras()) EXPECT_FALSE(each.isThisInstallation);
  EXPECT_FALSE(shared.ownsSelectedSpace());
  EXPECT_TRUE(shared.ownsHomeSpace());

  // An unreadable local camera record is reported in the view, which classifies no camera.
  const AccountSpaceView home = waitForTask(camera.port->selectSpace(camera.view->spaceId()));
  EXPECT_TRUE(home.thisInstallationCamera());
  EXPECT_TRUE(home.ownsSelectedSpace());
  waitForTask(
      camera.records().secretStore().write(QString::fromLatin1(CameraEnrollmentVault::kStorageKey), SecretBytes{'{'}));
  const AccountSpaceView unreadable = waitForTask(camera.port->refresh());
  EXPECT_FALSE(unreadable.localCameraRecordReadable());
  EXPECT_FALSE(unreadable.thisInstallationCamera());
  for (const AccountSpaceCameraView &each : unreadable.cameras()) EXPECT_FALSE(each.isThisInstallation);
}

TEST(QuillfenceAccountSpacePortTest, ASwitchThatCannotOpenTheSpacePutsThePreviousSelectionBack) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  Owner owner(service);
  Owner guest(service, QStringLiteral("Cabin"));
  service.spaces().addMember(owner.view->spaceId(), guest.view->accountId(), QStringLiteral("viewer"));
  AccountSpaceSelectionVault &selections = guest.records().accountSpaceSelectionVault();
  const QString sharedCameras =
      QStringLiteral("/v1/control-plane/spaces/") + owner.view->spaceId() + QStringLiteral("/cameras");
  const auto failingSwitch = [&] {
    service.injectFault(sharedCameras, testing::ControlPlaneFault::replacing(500, "{}"));
    EXPECT_ANY_THROW(waitForTask(guest.port->selectSpace(owner.view->spaceId())));
  };
  // With no selection stored before, the one the switch wrote is deleted.
  waitForTask(selections.deleteExact(guest.view->accountId(), guest.view->deviceKeyId()));
  failingSwitch();
  EXPECT_FALSE(waitForTask(selections.load()).has_value());
  // With one stored before, it is back.
  waitForTask(guest.port->selectSpace(owner.view->spaceId()));
  waitForTask(guest.port->selectSpace(guest.view->spaceId()));
  const std::optional<AccountSpaceSelection> previous = waitForTask(selections.load());
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->selectedSpaceId(), guest.view->spaceId());
  failingSwitch();
  const std::optional<AccountSpaceSelection> after = waitForTask(selections.load());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->selectedSpaceId(), guest.view->spaceId());
  EXPECT_EQ(waitForTask(guest.port->refresh()).spaceId(), guest.view->spaceId());
}

TEST(QuillfenceCloudMediaSessionTest, AnExpiredSessionIsReplacedOnlyByAFreshOneOfTheSameScope) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  Owner owner(service);
  Owner other(service, QStringLiteral("Elsewhere"));
  AccountSessionVault &sessions = owner.records().accountSessionVault();
  const AccountSession stored = *waitForTask(sessions.load());
  const auto storeExpired = [&](const QString &spaceId) {
    waitForTask(
        sessions.save(AccountSession(stored.accessToken(), stored.accountAuthRevision(), stored.accountId(),
                                     stored.deviceKeyId(), QDateTime::currentMSecsSinceEpoch() - 60'000, spaceId)));
  };
  QuillfenceMotionAlertServices &alerts = owner.root->motionAlerts();
  storeExpired(owner.view->spaceId());
  const AccountSession fresh = waitForTask(alerts.activeSession());
  EXPECT_FALSE(fresh.isExpired());
  EXPECT_EQ(fresh.spaceId(), owner.view->spaceId());
  // The fresh session lands in the enrollment's Space, not the one the expired session named.
  storeExpired(other.view->spaceId());
  try {
    waitForTask(alerts.activeSession());
    ADD_FAILURE() << "an expired session of another Space was replaced";
  } catch (const std::logic_error &failure) {
    EXPECT_STREQ(failure.what(), "The refreshed account session scope changed.");
  }
}

}  // namespace
}  // namespace qf
