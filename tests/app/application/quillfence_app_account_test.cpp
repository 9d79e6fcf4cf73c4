// Accounts in the application as a person meets them, on the offscreen platform, over real roots and
// the local service: the account control of the shell opens the panel, a Space is created and
// survives a restart, this installation becomes a camera of it (seen with its readiness on Watch and
// Devices) and is removed again, another camera is revoked, and the account is deleted through the
// panel so that nothing of it remains, also when the erase is interrupted and finished at the next
// start; an owner shares this camera with a second installation through the Members pages.
#include "account_app_rig.h"
#include "app/application/account_flows.h"
#include "app/application/quillfence_app.h"

#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_pairing.h"
#include "app/services/quillfence_services_records.h"
#include "app/startup/quillfence_window.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "pairing/controller/pairing_controller.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "presentation/account_panel/account_space_panel.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/members/members_rig.h"
#include "presentation/pairing/remote_camera_enrollment_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/role/device_role_screen.h"
#include "security/account/account_session.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/camera_revocation_attempt.h"
#include "security/cloud_media/cloud_event_binding_journal.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/store/platform_secret_store.h"
#include "support/fake_local_authentication.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::AccountInstallation;
using testing::createSpace;
using testing::openMembers;
using testing::processUntil;
using testing::RunningApp;

TEST(QuillfenceAppAccountTest, ASpaceIsCreatedThisInstallationEnrolledAndRemovedAndTheSpaceSurvivesARestart) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  QString cameraId;
  {
    RunningApp running(installation);
    running.enterViewer();
    createSpace(running);
    EXPECT_TRUE(running.shows("Lake house"));
    EXPECT_TRUE(running.shows("owner · Etc/UTC"));
    EXPECT_TRUE(
        running.shows("No durable cameras are enrolled in this Space. Ephemeral paired links remain listed "
                      "separately under Devices."));

    running.click(QStringLiteral("enroll-this-installation-camera"));
    ASSERT_TRUE(processUntil([&] {
      return running.shows("Camera enrollment confirmed. This installation now appears in Authorized cameras.");
    }));
    EXPECT_TRUE(running.shows("This installation · separate camera-only key"));
    EXPECT_TRUE(running.shows("This device"));
    const auto &cameras = running.app.shell()->controller()->services().account->cameras();
    ASSERT_EQ(cameras.size(), 1u);
    cameraId = cameras.front().id;
    // The Watch page lists it as this device, used through Camera Mode here.
    QWidget *card = nullptr;
    ASSERT_TRUE(processUntil(
        [&] { return (card = running.find(QStringLiteral("authorized-space-camera-") + cameraId)) != nullptr; }));
    EXPECT_EQ(card->accessibleName(), "This device, this installation, use Camera Mode on this device");
    // A motion clip of this camera waits in the cloud upload journal.
    QuillfenceSecurityRecords &records = running.app.services()->records();
    const auto enrollment = waitForTask(records.cameraEnrollmentVault().load());
    ASSERT_TRUE(enrollment.has_value());
    CloudEventBindingJournal journal(
        records.secretStore(), records.cloudMediaIdentityVault(),
        CloudEventJournalScope(enrollment->spaceId(), enrollment->cameraId(), enrollment->cameraRevision()));
    const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-5);
    const QDateTime occurred = QDateTime::fromMSecsSinceEpoch(at.toMSecsSinceEpoch(), Qt::UTC);
    const auto pending = waitForTask(journal.prepare(occurred));
    waitForTask(journal.recordAlertPublished(pending, enrollment->spaceId(), journal.scope(), occurred));
    waitForTask(journal.recordLocalClip(pending, QStringLiteral("clip-1"), 4096, QString(43, QLatin1Char('A')),
                                        journal.scope(), occurred));
    ASSERT_EQ(waitForTask(journal.listRecoverable()).size(), 1u);

    running.click(QStringLiteral("decommission-this-installation-") + cameraId);
    running.confirm(QStringLiteral("local-camera-decommission-confirmation"),
                    QStringLiteral("confirm-local-camera-decommission"), true);
    ASSERT_TRUE(processUntil([&] {
      return running.shows(
          "This device was removed from this installation. Its server authority ended; the local "
          "camera enrollment and key were cleared, and no saved connection bearer remains.");
    }));
    EXPECT_TRUE(service.spaces().isCameraRevoked(cameraId));
    // Its pending cloud upload left with it.
    EXPECT_TRUE(waitForTask(journal.listRecoverable()).empty());
    EXPECT_FALSE(waitForTask(records.secretStore().read(QString::fromLatin1(cloud_event_journal::kStorageKey))));
    EXPECT_FALSE(running.find(QStringLiteral("authorized-space-camera-") + cameraId));
    EXPECT_NE(running.find(QStringLiteral("enroll-this-installation")), nullptr);
  }
  // A restart finds the private Space connected.
  RunningApp restarted(installation);
  restarted.enterViewer();
  ASSERT_NE(restarted.openPanel(), nullptr);
  ASSERT_TRUE(processUntil([&] { return restarted.find(QStringLiteral("account-space-connected")) != nullptr; }));
  EXPECT_TRUE(restarted.shows("Lake house"));
}

// Enrolls this installation as a camera of its Space through the account panel.
void enrollThisInstallation(RunningApp &running) {
  running.click(QStringLiteral("enroll-this-installation-camera"));
  ASSERT_TRUE(testing::awaitStep([&] {
    return running.shows("Camera enrollment confirmed. This installation now appears in Authorized cameras.");
  }));
}

// The owner removes this installation's camera from the Space on another device while Camera Mode is
// closed. Camera Mode, waiting for Space viewers, says that the camera was removed instead of keeping
// a recovery it cannot cancel, clears its Space enrollment when asked, and then offers to add the
// camera to a Space again; this installation is enrolled afresh through the panel.
TEST(QuillfenceAppAccountTest, ACameraRemovedFromItsSpaceElsewhereIsToldInCameraModeAndCanEnrollAgain) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  // Camera Mode asks its test camera for the size a camera of this kind gives.
  installation.cameraSize = {640, 480};
  RunningApp running(installation);
  running.enterViewer();
  createSpace(running);
  enrollThisInstallation(running);
  QuillfenceSecurityRecords &records = running.app.services()->records();
  const auto enrollment = waitForTask(records.cameraEnrollmentVault().load());
  ASSERT_TRUE(enrollment.has_value());
  // Another device of the owner revokes the camera, as its panel's "Revoke camera" does.
  const auto session = waitForTask(records.accountSessionVault().load());
  ASSERT_TRUE(session.has_value());
  waitForTask(revokeCamera(*running.app.services()->clients().createControlPlaneClient(), *session,
                           enrollment->cameraId(), enrollment->cameraRevision(), enrollment->spaceId()));
  QAbstractButton *cameraMode = nullptr;
  ASSERT_TRUE(testing::awaitStep([&] { return (cameraMode = running.cameraModeButton()) != nullptr; }));
  cameraMode->click();
  running.click(QStringLiteral("wait-for-space-viewers"));
  const auto statusIs = [&](const char *expected) {
    auto *label = running.findAs<QLabel>(QStringLiteral("durable-camera-live-status"));
    return label && label->text() == QString::fromUtf8(expected);
  };
  ASSERT_TRUE(testing::awaitStep([&] {
    return statusIs(
        "This camera was removed from its Space, so it can no longer serve Space viewers. Remove its Space "
        "enrollment from this device to add it to a Space again.");
  })) << testing::visibleTexts(running.app.window()).join(" | ").toStdString();
  EXPECT_FALSE(
      running.shows("Camera unavailability could not be confirmed. Its last readiness heartbeat will expire "
                    "automatically."));
  EXPECT_EQ(running.find(QStringLiteral("abandon-durable-camera-recovery")), nullptr);
  auto *enroll = running.findAs<QAbstractButton>(QStringLiteral("enroll-camera-in-space-button"));
  ASSERT_NE(enroll, nullptr);
  EXPECT_EQ(enroll->text(), QStringLiteral("Camera already enrolled"));

  running.click(QStringLiteral("clear-ended-camera-enrollment"));
  running.confirm(QStringLiteral("clear-ended-camera-enrollment-dialog"),
                  QStringLiteral("confirm-clear-ended-camera-enrollment"));
  ASSERT_TRUE(testing::awaitStep(
      [&] { return statusIs("Enroll this installation from Account and Space before waiting for Space viewers."); }));
  ASSERT_TRUE(testing::awaitStep([&] {
    auto *button = running.findAs<QAbstractButton>(QStringLiteral("enroll-camera-in-space-button"));
    return button && button->isEnabled() && button->text() == QStringLiteral("Add this camera to a Space");
  }));
  EXPECT_FALSE(waitForTask(records.cameraEnrollmentVault().load()).has_value());
  EXPECT_FALSE(waitForTask(records.cameraDeviceIdentityRepository().loadExisting()).has_value());
  EXPECT_FALSE(waitForTask(records.cameraConnectionSessionVault().load()).has_value());
  EXPECT_FALSE(waitForTask(records.localCameraDecommissionAttemptVault().load()).has_value());

  // Leaving Camera Mode, this installation enrolls again as a new camera of the Space.
  running.click(QStringLiteral("stop-camera-button"));
  running.confirm(QStringLiteral("stop-camera-mode-dialog"), QStringLiteral("confirm-stop-camera"));
  ASSERT_TRUE(testing::awaitStep([&] { return running.find(QStringLiteral("camera-station-screen")) == nullptr; }));
  // The panel stayed open under Camera Mode; refreshed, it offers to enroll this installation.
  running.click(QStringLiteral("refresh-account-space"));
  running.click(QStringLiteral("enroll-this-installation-camera"));
  std::optional<CameraEnrollment> again;
  ASSERT_TRUE(testing::awaitStep([&] {
    again = waitForTask(records.cameraEnrollmentVault().load());
    return again.has_value();
  }));
  EXPECT_NE(again->cameraId(), enrollment->cameraId());
  // The Glimboard lists it as this device again.
  EXPECT_TRUE(testing::awaitStep(
      [&] { return running.find(QStringLiteral("authorized-space-camera-") + again->cameraId()) != nullptr; }));
}

TEST(QuillfenceAppAccountTest, AnUnreadableCloudMediaKeyIsOfferedToTheOwnerForResetAndOnlyThenErased) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  RunningApp running(installation);
  running.enterViewer();
  createSpace(running);
  // The installation's cloud media key record stops being readable.
  PlatformSecretStore &store = running.app.services()->records().secretStore();
  const QString key = QString::fromLatin1(kCloudMediaIdentityRecordKey);
  waitForTask(store.write(key, SecretBytes{'{'}));
  running.click(QStringLiteral("refresh-account-space"));
  ASSERT_TRUE(processUntil([&] { return running.find(QStringLiteral("repair-corrupt-cloud-media-key")) != nullptr; }))
      << testing::visibleTexts(running.app.window()).join(" | ").toStdString();
  EXPECT_TRUE(running.shows("Protected local data needs repair"));
  EXPECT_TRUE(waitForTask(store.read(key)).has_value());

  running.click(QStringLiteral("repair-corrupt-cloud-media-key"));
  running.confirm(QStringLiteral("corrupt-cloud-media-key-repair-confirmation"),
                  QStringLiteral("confirm-corrupt-cloud-media-key-repair"));
  ASSERT_TRUE(processUntil([&] { return running.find(QStringLiteral("repair-corrupt-cloud-media-key")) == nullptr; }));
  EXPECT_FALSE(waitForTask(store.read(key)).has_value());
  // A new key is made on its next use.
  const auto identity = waitForTask(running.app.services()->records().cloudMediaIdentityVault().loadOrCreate());
  ASSERT_NE(identity, nullptr);
  identity->destroy();
}

// Another device's camera key in the owner's Space, enrolled by this owner as the remote enrollment
// would; answers its camera id.
QString enrollAnotherCamera(RunningApp &running, testing::LiveRoot &other, const QString &name) {
  const CameraDeviceIdentity key = waitForTask(other->records().cameraDeviceIdentityRepository().loadOrCreate());
  ControlPlaneDurableCameraService &durable = running.app.services()->accounts().controlPlaneDurableCameraService();
  const ControlPlaneRemoteCameraEnrollmentHandoff handoff = waitForTask(durable.enrollRemoteCameraOrResume(
      key.fingerprintSha256(), QStringLiteral("Quillfence remote camera key"), name, key.publicKeySpki()));
  waitForTask(durable.completeRemoteCameraEnrollmentHandoff(handoff));
  return handoff.enrollment().cameraId();
}

TEST(QuillfenceAppAccountTest, TheOwnerRevokesAnotherCameraOfTheSpace) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  RunningApp running(installation);
  running.enterViewer();
  createSpace(running);
  testing::LiveRoot other(service);
  const QString porch = enrollAnotherCamera(running, other, QStringLiteral("Porch"));
  running.click(QStringLiteral("refresh-account-space"));
  ASSERT_TRUE(processUntil([&] { return running.find(QStringLiteral("revoke-camera-") + porch) != nullptr; }));
  // The Watch page lists it with its readiness: it has not published presence yet.
  QWidget *chip = running.find(QStringLiteral("camera-readiness-") + porch);
  ASSERT_NE(chip, nullptr);
  EXPECT_TRUE(testing::visibleTexts(chip).contains("Unavailable"));
  // The Devices page lists its health among the Space's cameras.
  running.app.shell()->controller()->selectDestination(2, true, true);
  // Looked up on every turn: the page rebuilds its inventory whenever the account snapshot refreshes.
  EXPECT_TRUE(processUntil([&] {
    QWidget *inventory = running.find(QStringLiteral("camera-health-inventory"));
    return inventory != nullptr && testing::visibleTexts(inventory).contains("Porch");
  }));
  running.app.shell()->controller()->selectDestination(0, true, true);
  running.click(QStringLiteral("revoke-camera-") + porch);
  running.confirm(QStringLiteral("camera-revocation-confirmation"), QStringLiteral("confirm-revoke-camera"));
  ASSERT_TRUE(processUntil(
      [&] { return running.shows("Porch was revoked. Its server camera authority and active access were ended."); }));
  EXPECT_TRUE(service.spaces().isCameraRevoked(porch));
  EXPECT_EQ(running.find(QStringLiteral("revoke-camera-") + porch), nullptr);
  EXPECT_TRUE(processUntil([&] { return !running.find(QStringLiteral("authorized-space-camera-") + porch); }));
}

// A revocation the server refuses for good (the camera changed meanwhile) stays saved and Retry keeps
// failing; it would hold every later removal. The recovery card offers to cancel it, and then the
// next camera's revocation goes through.
TEST(QuillfenceAppAccountTest, ARevocationTheServerRefusesForGoodIsCancelledFromTheCardAndTheNextOneWorks) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  RunningApp running(installation);
  running.enterViewer();
  createSpace(running);
  testing::LiveRoot porchRoot(service);
  testing::LiveRoot yardRoot(service);
  const QString porch = enrollAnotherCamera(running, porchRoot, QStringLiteral("Porch"));
  const QString yard = enrollAnotherCamera(running, yardRoot, QStringLiteral("Yard"));
  running.click(QStringLiteral("refresh-account-space"));
  ASSERT_TRUE(processUntil([&] { return running.find(QStringLiteral("revoke-camera-") + yard) != nullptr; }));
  // The porch camera changes at the server after the panel listed it.
  service.spaces().bumpCameraRevision(porch);
  running.click(QStringLiteral("revoke-camera-") + porch);
  running.confirm(QStringLiteral("camera-revocation-confirmation"), QStringLiteral("confirm-revoke-camera"));
  ASSERT_TRUE(processUntil([&] {
    return running.shows(
        "Camera revocation was not confirmed. Retry is available below when its exact secure recovery was "
        "preserved.");
  }));
  EXPECT_TRUE(running.shows("Confirm Porch revocation"));
  running.click(QStringLiteral("retry-camera-revocation"));
  ASSERT_TRUE(processUntil([&] {
    return running.shows("The saved camera revocation is still unconfirmed. Its exact recovery remains available.");
  }));
  // While it is saved, no other camera can be revoked.
  auto *revokeYard = running.findAs<QAbstractButton>(QStringLiteral("revoke-camera-") + yard);
  ASSERT_NE(revokeYard, nullptr);
  EXPECT_FALSE(revokeYard->isEnabled());

  running.click(QStringLiteral("cancel-camera-revocation"));
  ASSERT_TRUE(processUntil([&] {
    return running.shows(
        "The saved camera revocation was cancelled and Authorized cameras were refreshed. Revoke the camera again "
        "if it is still listed.");
  }));
  EXPECT_EQ(running.find(QStringLiteral("camera-revocation-recovery-card")), nullptr);
  EXPECT_FALSE(waitForTask(running.app.services()->records().cameraRevocationAttemptVault().load()).has_value());
  EXPECT_FALSE(service.spaces().isCameraRevoked(porch));

  running.click(QStringLiteral("revoke-camera-") + yard);
  running.confirm(QStringLiteral("camera-revocation-confirmation"), QStringLiteral("confirm-revoke-camera"));
  ASSERT_TRUE(processUntil(
      [&] { return running.shows("Yard was revoked. Its server camera authority and active access were ended."); }));
  EXPECT_TRUE(service.spaces().isCameraRevoked(yard));
  // The porch camera, listed afresh with its new revision, can be revoked again too.
  running.click(QStringLiteral("revoke-camera-") + porch);
  running.confirm(QStringLiteral("camera-revocation-confirmation"), QStringLiteral("confirm-revoke-camera"));
  ASSERT_TRUE(processUntil(
      [&] { return running.shows("Porch was revoked. Its server camera authority and active access were ended."); }));
  EXPECT_TRUE(service.spaces().isCameraRevoked(porch));
}

TEST(QuillfenceAppAccountTest, DeletionThroughThePanelLeavesNothingOfTheAccount) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  // The operating system cannot confirm the user here: the person confirms once more.
  installation.authentication->supported = false;
  RunningApp running(installation);
  running.enterViewer();
  createSpace(running);
  running.click(QStringLiteral("enroll-this-installation-camera"));
  ASSERT_TRUE(processUntil([&] { return running.shows("This installation · separate camera-only key"); }));
  ASSERT_FALSE(installation.items->empty());
  running.click(QStringLiteral("open-delete-account-confirmation"));
  running.confirm(QStringLiteral("permanent-account-deletion-dialog"), QStringLiteral("confirm-account-deletion"),
                  true);
  running.confirm(QStringLiteral("deletion-without-system-authentication-dialog"),
                  QStringLiteral("confirm-account-deletion-without-system-authentication"));
  // The runtime is replaced: a fresh start at the role screen, nothing of the account left.
  ASSERT_TRUE(processUntil([&] { return running.app.runtimeGeneration() >= 2 && running.app.runtimeReady(); }));
  ASSERT_TRUE(processUntil([&] { return running.find(QStringLiteral("device-role-screen")) != nullptr; }));
  EXPECT_TRUE(installation.clean());
}

TEST(QuillfenceAppAccountTest, AnInterruptedEraseIsFinishedAtTheNextStart) {
  enum class Interruption { eraseFails, verificationFails, stoppedDuringErase };
  for (const Interruption interruption :
       {Interruption::eraseFails, Interruption::verificationFails, Interruption::stoppedDuringErase}) {
    testing::ControlPlaneTestService service;
    ASSERT_TRUE(service.listen());
    AccountInstallation installation(service);
    {
      RunningApp running(installation);
      running.enterViewer();
      createSpace(running);
      installation.faults->failNextErase = interruption == Interruption::eraseFails;
      installation.faults->failNextReadAfterErase = interruption == Interruption::verificationFails;
      if (interruption == Interruption::stoppedDuringErase) installation.faults->holdErase = SharedOperation<>();
      running.click(QStringLiteral("open-delete-account-confirmation"));
      running.confirm(QStringLiteral("permanent-account-deletion-dialog"), QStringLiteral("confirm-account-deletion"),
                      true);
      if (interruption == Interruption::stoppedDuringErase) {
        ASSERT_TRUE(processUntil([&] {
          return QFileInfo::exists(
              installation.directory.filePath(QString::fromLatin1(AccountDeletionLocalCleanup::kMarkerName)));
        }));
        // The application is closed while the erase runs, and the erase does not get to finish.
        SharedOperation<> closing = SharedOperation<>::start([&] { return running.app.dispose(); });
        installation.faults->holdErase->fail(std::make_exception_ptr(KeychainException(KeychainFailure::failed)));
        waitForTask(closing.result());
      } else {
        ASSERT_TRUE(processUntil([&] { return running.find(QStringLiteral("account-deletion-inline-message")); }));
        EXPECT_TRUE(
            running.shows("Account deletion is still pending or its local cleanup needs attention. Quillfence "
                          "keeps the request for safe retry and does not assume the account is active."));
      }
    }
    // The next start finishes the erase before anything else is shown.
    installation.faults->holdErase.reset();
    RunningApp next(installation);
    ASSERT_TRUE(processUntil([&] { return next.app.runtimeReady(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(processUntil([&] { return next.find(QStringLiteral("device-role-screen")) != nullptr; }));
    EXPECT_TRUE(installation.clean()) << static_cast<int>(interruption);
  }
}

bool listsMember(RunningApp &running) {
  for (QWidget *widget : running.app.window()->findChildren<QWidget *>()) {
    if (widget->objectName().startsWith(QStringLiteral("real-member-")) && widget->isVisible()) return true;
  }
  return false;
}

TEST(QuillfenceAppAccountTest, TheOwnerSharesThisCameraWithASecondInstallationThroughTheMembersPages) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation guestInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  enrollThisInstallation(owner);
  const QString cameraId = owner.app.shell()->controller()->services().account->cameras().front().id;
  openMembers(owner);
  // The page is rebuilt on every change: act once the owner's list has loaded.
  ASSERT_TRUE(processUntil([&] { return owner.shows("No household viewers have accepted access yet."); }));
  owner.click(QStringLiteral("invite-household-member"));
  auto *invite = owner.findAs<CreateInvitationDialog>(QStringLiteral("household-invite-dialog"));
  ASSERT_NE(invite, nullptr);
  invite->findChild<QCheckBox *>(QStringLiteral("invite-camera-") + cameraId)->click();
  owner.click(QStringLiteral("review-invitation-scope"));
  owner.click(QStringLiteral("create-reviewed-invitation"));
  QLabel *codeLabel = nullptr;
  ASSERT_TRUE(processUntil([&] {
    codeLabel = owner.findAs<QLabel>(QStringLiteral("household-invitation-manual-code"));
    return codeLabel && codeLabel->isVisible();
  }));
  const QString code = codeLabel->text();
  // The owner keeps the code before handing it over, as the card asks: once the guest has accepted,
  // the page's next poll retires the card, and with it the button.
  owner.click(QStringLiteral("confirm-household-invitation-saved"));
  ASSERT_TRUE(processUntil([&] { return owner.find(QStringLiteral("household-invitation-transfer")) == nullptr; }));

  RunningApp guest(guestInstallation);
  guest.enterViewer();
  createSpace(guest);
  openMembers(guest);
  ASSERT_TRUE(processUntil([&] { return guest.shows("No household viewers have accepted access yet."); }));
  guest.click(QStringLiteral("join-shared-space"));
  ASSERT_TRUE(processUntil([&] { return guest.find(QStringLiteral("household-invitation-code-entry")) != nullptr; }));
  guest.findAs<QPlainTextEdit>(QStringLiteral("household-invitation-code-entry"))->setPlainText(code);
  guest.click(QStringLiteral("review-household-invitation"));
  ASSERT_TRUE(processUntil([&] { return guest.find(QStringLiteral("accept-household-invitation")) != nullptr; }));
  guest.click(QStringLiteral("accept-household-invitation"));
  // The account view follows the accepted Space: the guest is a viewer of the owner's one camera.
  ASSERT_TRUE(processUntil([&] { return guest.find(QStringLiteral("real-shared-space-membership")) != nullptr; }))
      << testing::visibleTexts(guest.app.window()).join(" | ").toStdString();
  const auto &guestCameras = guest.app.shell()->controller()->services().account->cameras();
  ASSERT_EQ(guestCameras.size(), 1u);
  EXPECT_EQ(guestCameras.front().id, cameraId);

  owner.click(QStringLiteral("refresh-household-sharing"));
  EXPECT_TRUE(processUntil([&] { return listsMember(owner); }));

  // The guest owns its own home Space, but the Space shown is one it only views: it approves no new
  // trusted device from there.
  ASSERT_NE(guest.openPanel(), nullptr);
  guest.click(QStringLiteral("add-trusted-device"));
  EXPECT_TRUE(processUntil(
      [&] { return guest.shows("A signed-in owner device is required to approve a trusted-device transfer."); }));
  EXPECT_EQ(guest.find(QStringLiteral("trusted-transfer-pairing-screen")), nullptr);
}

// The person joining a household accepts, the service commits the acceptance and its answer never
// arrives (the service was killed right after the commit): the page says the acceptance could not be
// confirmed. The person enters the code again, as the page asks: the review shows it, Accept takes the
// service's kept acceptance, and the application stores the owner's Space as the one it shows, with
// the shared camera, as the first acceptance would have.
TEST(QuillfenceAppAccountTest, AMemberWhoseAcceptanceAnswerWasLostJoinsWithTheCodeAgain) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  QTemporaryDir ownerKeychain;
  ASSERT_TRUE(ownerKeychain.isValid());
  testing::HouseholdInstallation owner(ownerKeychain.filePath(QStringLiteral("owner.json")), service);
  const AccountEnrollment ada = owner.bootstrap(QStringLiteral("Ada"));
  service.sharing().setDisplayName(ada.accountId(), QStringLiteral("Ada"));
  QByteArray scalar(32, 'p');
  scalar[0] = 0x17;
  const auto cameraKey = AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
  const QString cameraId = service.spaces()
                               .addCamera(ada.spaceId(), ada.accountId(), QStringLiteral("Porch"),
                                          cameraKey.publicKeySpki(), cameraKey.fingerprintSha256())
                               .first;
  const QDateTime expiry = QDateTime::currentDateTimeUtc().addDays(1);
  const QString code = waitForTask(owner.service.createInvitationOrResume(
                                       {InviteCreationCameraScope(cameraId, {ControlPlaneCameraPermission::liveView})},
                                       expiry, ada.spaceId()))
                           .transferCode();

  AccountInstallation memberInstallation(service);
  RunningApp member(memberInstallation);
  member.enterViewer();
  createSpace(member);
  openMembers(member);
  const auto review = [&] {
    member.click(QStringLiteral("join-shared-space"));
    ASSERT_TRUE(
        processUntil([&] { return member.find(QStringLiteral("household-invitation-code-entry")) != nullptr; }));
    member.findAs<QPlainTextEdit>(QStringLiteral("household-invitation-code-entry"))->setPlainText(code);
    member.click(QStringLiteral("review-household-invitation"));
    // The dialog closes once the review has come; the page then shows it (until then it may still show
    // an earlier one).
    ASSERT_TRUE(testing::awaitStep([&] {
      auto *dialog = member.findAs<QDialog>(QStringLiteral("household-join-dialog"));
      return (!dialog || !dialog->isVisible()) && member.find(QStringLiteral("accept-household-invitation")) != nullptr;
    })) << testing::visibleTexts(member.app.window()).join(" | ").toStdString();
  };
  review();
  service.injectFault(QStringLiteral("/v1/control-plane/invitations/accept"),
                      testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::holdAnswer));
  member.click(QStringLiteral("accept-household-invitation"));
  ASSERT_TRUE(testing::awaitStep([&] { return service.heldAnswerCount() == 1; }));
  service.dropHeldAnswers();
  ASSERT_TRUE(testing::awaitStep([&] {
    return member.shows("Invitation acceptance could not be confirmed. Review the invitation again before retrying.");
  }));
  EXPECT_EQ(member.find(QStringLiteral("real-shared-space-membership")), nullptr);

  review();
  member.click(QStringLiteral("accept-household-invitation"));
  ASSERT_TRUE(testing::awaitStep([&] {
    return member.find(QStringLiteral("real-shared-space-membership")) != nullptr;
  })) << testing::visibleTexts(member.app.window()).join(" | ").toStdString();
  const auto selection = waitForTask(member.app.services()->records().accountSpaceSelectionVault().load());
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->selectedSpaceId(), ada.spaceId());
  const auto &cameras = member.app.shell()->controller()->services().account->cameras();
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras.front().id, cameraId);
}

// Enrolling a remote camera pairs for a camera enrollment only: a code a camera offered for a plain
// live pairing is refused on the pairing page before anything is asked of the service, and leaving the
// page opens no enrollment.
// The owner revokes a member household. The owner's Members page shows it revoked: grey avatar, no
// "Revoke" and no camera grant left on its card. The member's application, finding the
// shared Space gone, shows its own home Space with the word that the Space chosen before is gone,
// also after the next refresh and not only on the one that found it.
TEST(QuillfenceAppAccountTest, ARevokedMemberIsShownRevokedAndIsToldItsSharedSpaceIsGone) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation memberInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  enrollThisInstallation(owner);
  const QString cameraId = owner.app.shell()->controller()->services().account->cameras().front().id;
  openMembers(owner);
  const QString code = testing::inviteToCamera(owner, cameraId);
  ASSERT_FALSE(code.isEmpty());
  RunningApp member(memberInstallation);
  ASSERT_TRUE(testing::joinWithCode(member, code));
  const QString memberId = testing::accountIdOf(member);
  member.app.shell()->controller()->selectDestination(0, true, true);
  ASSERT_TRUE(testing::awaitStep(
      [&] { return member.find(QStringLiteral("authorized-space-camera-") + cameraId) != nullptr; }));
  EXPECT_EQ(member.find(QStringLiteral("watch-space-selection-fallback")), nullptr);

  owner.click(QStringLiteral("refresh-household-sharing"));
  owner.click(QStringLiteral("revoke-member-") + memberId);
  owner.confirm(QStringLiteral("confirm-revoke-household-member-dialog"),
                QStringLiteral("confirm-revoke-household-member"));
  ASSERT_TRUE(testing::awaitStep([&] { return owner.find(QStringLiteral("member-avatar-revoked")) != nullptr; }));
  EXPECT_EQ(owner.find(QStringLiteral("revoke-member-") + memberId), nullptr);
  // Its grant ended with its access: the card names the camera no more and offers no priority for it.
  EXPECT_EQ(owner.find(QStringLiteral("member-camera-priority-") + memberId + QStringLiteral("-") + cameraId), nullptr);
  ASSERT_TRUE(testing::awaitStep([&] {
    QWidget *card = owner.find(QStringLiteral("real-member-") + memberId);
    return card && testing::visibleTexts(card).contains(QStringLiteral("No active camera grants."));
  }));

  const QString fallback = QStringLiteral(
      "The previously selected shared Space is no longer available. Your home Space was selected instead.");
  for (int refresh = 0; refresh < 2; ++refresh) {
    SCOPED_TRACE(refresh);
    waitForTask(member.app.shell()->controller()->services().account->refresh());
    ASSERT_TRUE(testing::awaitStep([&] {
      QWidget *notice = member.find(QStringLiteral("watch-space-selection-fallback"));
      return notice && notice->isVisible() && testing::visibleTexts(notice).contains(fallback);
    })) << testing::visibleTexts(member.app.window()).join(" | ").toStdString();
    EXPECT_EQ(member.find(QStringLiteral("authorized-space-camera-") + cameraId), nullptr);
  }
}

// The owner removes a camera a member household was invited to: its grant goes with it. The member's
// row no longer names the camera (the removed camera's line read "• Camera: Live view · Talk" before)
// and says it holds no camera grant; invited to the camera enrolled again in its place, the row names
// that camera alone.
TEST(QuillfenceAppAccountTest, ARemovedCameraTakesItsGrantOffTheMemberRow) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation memberInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  testing::LiveRoot first(service);
  const QString porch = enrollAnotherCamera(owner, first, QStringLiteral("Porch"));
  owner.click(QStringLiteral("refresh-account-space"));
  ASSERT_TRUE(processUntil([&] { return owner.find(QStringLiteral("revoke-camera-") + porch) != nullptr; }));
  RunningApp member(memberInstallation);
  ASSERT_TRUE(testing::shareCameraWith(owner, member, porch, true));
  const QString memberId = testing::accountIdOf(member);
  // The lines of the member's row that name a camera.
  const auto cameraLines = [&] {
    QStringList lines;
    QWidget *card = owner.find(QStringLiteral("real-member-") + memberId);
    if (!card) return QStringList{QStringLiteral("no row")};
    for (const QString &text : testing::visibleTexts(card)) {
      if (text.startsWith(QStringLiteral("• ")) || text == QStringLiteral("No active camera grants.")) lines << text;
    }
    return lines;
  };
  owner.click(QStringLiteral("refresh-household-sharing"));
  ASSERT_TRUE(testing::awaitStep([&] { return cameraLines() == QStringList{"• Porch: Live view · Talk"}; }))
      << cameraLines().join(" | ").toStdString();

  ASSERT_NE(owner.openPanel(), nullptr);
  owner.click(QStringLiteral("revoke-camera-") + porch);
  owner.confirm(QStringLiteral("camera-revocation-confirmation"), QStringLiteral("confirm-revoke-camera"));
  ASSERT_TRUE(processUntil([&] { return service.spaces().isCameraRevoked(porch); }));
  openMembers(owner);
  EXPECT_TRUE(testing::awaitStep([&] { return cameraLines() == QStringList{"No active camera grants."}; }))
      << cameraLines().join(" | ").toStdString();
  EXPECT_FALSE(service.spaces()
                   .cameraGrantOf(owner.app.shell()->controller()->services().account->spaceId(), memberId, porch)
                   .granted);

  // The camera enrolled again is another camera; the member is invited to it and accepts.
  testing::LiveRoot second(service);
  const QString again = enrollAnotherCamera(owner, second, QStringLiteral("Porch"));
  ASSERT_NE(again, porch);
  waitForTask(owner.app.shell()->controller()->services().account->refresh());
  const QString next = testing::inviteToCamera(owner, again);
  ASSERT_FALSE(next.isEmpty());
  openMembers(member);
  member.click(QStringLiteral("join-shared-space"));
  ASSERT_TRUE(
      testing::awaitStep([&] { return member.find(QStringLiteral("household-invitation-code-entry")) != nullptr; }));
  member.findAs<QPlainTextEdit>(QStringLiteral("household-invitation-code-entry"))->setPlainText(next);
  member.click(QStringLiteral("review-household-invitation"));
  member.click(QStringLiteral("accept-household-invitation"));
  ASSERT_TRUE(testing::awaitStep([&] {
    return service.spaces()
        .cameraGrantOf(owner.app.shell()->controller()->services().account->spaceId(), memberId, again)
        .granted;
  }));
  owner.click(QStringLiteral("refresh-household-sharing"));
  EXPECT_TRUE(testing::awaitStep([&] { return cameraLines() == QStringList{"• Porch: Live view"}; }))
      << cameraLines().join(" | ").toStdString();
}

TEST(QuillfenceAppAccountTest, AnEnrollmentPairingGivenACodeOfAnotherPurposeOpensNoEnrollment) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  RunningApp running(installation);
  running.enterViewer();
  createSpace(running);

  AccountInstallation cameraSide(service);
  std::unique_ptr<QuillfenceServices> cameraServices = cameraSide.build();
  std::unique_ptr<PairingController> camera = cameraServices->pairing().createPairingController();
  waitForTask(camera->createCameraOffer(PairingPurpose::legacyLive));
  ASSERT_TRUE(camera->state().transferPayload.has_value());
  const QString liveCode = camera->state().transferPayload->encoded();
  const int joins = static_cast<int>(service.requests().size());

  running.click(QStringLiteral("enroll-another-camera"));
  QWidget *page = nullptr;
  ASSERT_TRUE(processUntil([&] { return (page = running.find(QStringLiteral("camera-enrollment-pairing-screen"))); }));
  auto *field = page->findChild<QLineEdit *>(QStringLiteral("pairing-code-field"));
  ASSERT_NE(field, nullptr);
  field->setText(liveCode);
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(processUntil([&] { return running.shows("The pairing code is invalid."); }));
  for (const auto &request : std::vector(service.requests().begin() + joins, service.requests().end())) {
    EXPECT_FALSE(request.path.endsWith(QStringLiteral("/join"))) << request.path.toStdString();
  }
  QPushButton *cancel = nullptr;
  for (QPushButton *button : page->findChildren<QPushButton *>()) {
    if (button->text() == QStringLiteral("Cancel pairing") && button->isVisible()) cancel = button;
  }
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(
      processUntil([&] { return running.find(QStringLiteral("camera-enrollment-pairing-screen")) == nullptr; }));
  EXPECT_EQ(running.find(QString::fromLatin1(RemoteCameraEnrollmentScreen::kKey)), nullptr);
  camera->dispose();
  camera.reset();
  cameraServices->dispose();
  waitForTask(cameraServices->settled());
}

// Presses the visible button of `page` that reads `text`, once there is one and it is enabled.
bool pressWhenShown(QWidget *page, const QString &text, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  QPushButton *found = nullptr;
  const bool shown = processUntil(
      [&] {
        found = nullptr;
        for (QPushButton *button : page->findChildren<QPushButton *>()) {
          if (button->text() == text && button->isVisible() && button->isEnabled()) found = button;
        }
        return found != nullptr;
      },
      bound);
  if (shown) found->click();
  return shown;
}

// A trusted transfer to a new installation, run by a person on each: the new one, without any account,
// offers the transfer from its panel; the owner approves it from "Add trusted device"; and once the
// transfer completes the new installation's shell shows the account it received.
TEST(QuillfenceAppAccountTest, ATransferToThisDeviceLoadsTheAccountItReceived) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  AccountInstallation freshInstallation(service);
  RunningApp fresh(freshInstallation);
  fresh.enterViewer();
  ASSERT_NE(fresh.openPanel(), nullptr);
  ShellAccountSnapshot *freshAccount = fresh.app.shell()->controller()->services().account;
  ASSERT_FALSE(freshAccount->hasView());

  ASSERT_TRUE(processUntil([&] { return fresh.find(QStringLiteral("transfer-existing-account")) != nullptr; }));
  fresh.click(QStringLiteral("transfer-existing-account"));
  QWidget *offer = nullptr;
  ASSERT_TRUE(processUntil([&] { return (offer = fresh.find(QStringLiteral("trusted-transfer-pairing-screen"))); }));
  ASSERT_TRUE(pressWhenShown(offer, QStringLiteral("Copy manual code")));
  const QString code = QGuiApplication::clipboard()->text();
  ASSERT_FALSE(code.isEmpty());

  owner.click(QStringLiteral("add-trusted-device"));
  QWidget *join = nullptr;
  ASSERT_TRUE(processUntil([&] { return (join = owner.find(QStringLiteral("trusted-transfer-pairing-screen"))); }));
  auto *field = join->findChild<QLineEdit *>(QStringLiteral("pairing-code-field"));
  ASSERT_NE(field, nullptr);
  field->setText(code);
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(pressWhenShown(join, QStringLiteral("Codes match — confirm")));
  // The offering side learns of the join when it checks, as its person asks it to.
  ASSERT_TRUE(pressWhenShown(offer, QStringLiteral("Check for the other device")));
  ASSERT_TRUE(pressWhenShown(offer, QStringLiteral("Codes match — confirm")))
      << testing::visibleTexts(offer).join(" | ").toStdString();
  // Each side goes on once it has learnt that both confirmed, checking again as its person would.
  for (QWidget *page : {offer, join}) {
    ASSERT_TRUE(processUntil(
        [&] {
          if (pressWhenShown(page, QStringLiteral("Review transfer"), std::chrono::milliseconds(500))) return true;
          (void)pressWhenShown(page, QStringLiteral("Check for the other device"), std::chrono::milliseconds(10));
          return false;
        },
        std::chrono::seconds(60)))
        << testing::visibleTexts(page).join(" | ").toStdString();
  }

  const auto press = [](RunningApp &running, const char *key) {
    ASSERT_TRUE(
        processUntil([&] { return running.find(QString::fromLatin1(key)) != nullptr; }, std::chrono::seconds(60)))
        << key;
    running.click(QString::fromLatin1(key));
  };
  press(owner, "trusted-transfer-source-approve");
  press(fresh, "trusted-transfer-destination-accept");
  press(owner, "trusted-transfer-done");
  press(fresh, "trusted-transfer-done");
  ASSERT_TRUE(processUntil([&] { return freshAccount->hasView(); }))
      << testing::visibleTexts(fresh.app.window()).join(" | ").toStdString();
  EXPECT_EQ(freshAccount->spaceName(), QStringLiteral("Lake house"));
}

}  // namespace
}  // namespace qf
