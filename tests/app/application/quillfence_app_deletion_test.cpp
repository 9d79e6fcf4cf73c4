// Removing and deleting in the application as a person meets them, on the offscreen platform, over
// real roots and the local service: this installation's camera is removed although its cloud upload
// journal no longer reads; a direct pair is revoked with each of its endings; a confirmed account
// deletion closes the shell's feeds before the erase, and the fresh runtime's role question says the
// account was deleted; a deletion whose erase failed is finished in the application, and one whose
// cloud cache cannot be scrubbed is not held up by it; and a deletion interrupted before the server
// confirmed it is re-confirmed from the clean-up gate at the next start.
#include "account_app_rig.h"
#include "app/application/account_deletion_cleanup_gate.h"
#include "app/services/quillfence_services_records.h"
#include "network/account_deletion/account_deletion_attempt_vault.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/events/local_media_library_controller.h"
#include "presentation/events/saved_media_library_host.h"
#include "presentation/events/saved_media_library_section.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/adaptive_shell_controller.h"
#include "security/camera/camera_enrollment.h"
#include "security/cloud_media/cloud_event_binding_journal.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/pairing/pair_credential_vault.h"
#include "security/store/platform_secret_store.h"
#include "support/text_fit.h"

#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::AccountInstallation;
using testing::createSpace;
using testing::KeychainFaults;
using testing::processUntil;
using testing::RunningApp;

constexpr const char *kAccountDeleted = "Account deleted";
constexpr const char *kAccountErased =
    "Your account was permanently deleted, and its keys, settings and recordings were erased from this installation.";

// The role question of a fresh runtime says that the account was deleted and its data erased.
bool saysAccountDeleted(RunningApp &running) {
  return running.shows(QString::fromLatin1(kAccountDeleted)) && running.shows(QString::fromLatin1(kAccountErased));
}

// This installation's camera is removed although its cloud upload journal no longer reads or
// verifies: the confirmed removal repairs the journal and finishes rather than stopping on it.
TEST(QuillfenceAppAccountTest, RemovingThisCameraFinishesOverAnUnreadableUploadJournal) {
  enum class Damage { notJson, identityGone };
  for (const Damage damage : {Damage::notJson, Damage::identityGone}) {
    SCOPED_TRACE(static_cast<int>(damage));
    testing::ControlPlaneTestService service;
    ASSERT_TRUE(service.listen());
    AccountInstallation installation(service);
    RunningApp running(installation);
    running.enterViewer();
    createSpace(running);
    running.click(QStringLiteral("enroll-this-installation-camera"));
    ASSERT_TRUE(processUntil([&] { return running.shows("This installation · separate camera-only key"); }));
    const QString cameraId = running.app.shell()->controller()->services().account->cameras().front().id;
    QuillfenceSecurityRecords &records = running.app.services()->records();
    const QString journalKey = QString::fromLatin1(cloud_event_journal::kStorageKey);
    if (damage == Damage::notJson) {
      waitForTask(records.secretStore().write(journalKey, SecretBytes{'{'}));
    } else {
      const auto enrollment = waitForTask(records.cameraEnrollmentVault().load());
      ASSERT_TRUE(enrollment.has_value());
      CloudEventBindingJournal journal(
          records.secretStore(), records.cloudMediaIdentityVault(),
          CloudEventJournalScope(enrollment->spaceId(), enrollment->cameraId(), enrollment->cameraRevision()));
      const QDateTime at = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() - 5000, Qt::UTC);
      waitForTask(journal.prepare(at));
      // Without the key that seals and signs its records, none of them can be verified any more.
      waitForTask(records.secretStore().remove(QString::fromLatin1(kCloudMediaIdentityRecordKey)));
    }
    running.click(QStringLiteral("decommission-this-installation-") + cameraId);
    running.confirm(QStringLiteral("local-camera-decommission-confirmation"),
                    QStringLiteral("confirm-local-camera-decommission"), true);
    ASSERT_TRUE(processUntil([&] {
      return running.shows(
          "This device was removed from this installation. Its server authority ended; the local "
          "camera enrollment and key were cleared, and no saved connection bearer remains.");
    })) << testing::visibleTexts(running.app.window()).join(" | ").toStdString();
    EXPECT_TRUE(service.spaces().isCameraRevoked(cameraId));
    EXPECT_FALSE(waitForTask(records.secretStore().read(journalKey)));
  }
}

// Once the server confirmed the deletion, the shell's alert and clip feeds are closed and the saved
// media has ended before this installation is erased.
TEST(QuillfenceAppAccountTest, TheDeletionClosesTheShellsFeedsAndSavedMediaBeforeTheErase) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  RunningApp running(installation);
  running.enterViewer();
  createSpace(running);
  AdaptiveShellController *shell = running.app.shell()->controller();
  QPointer<ForegroundMotionAlertController> alerts = shell->foregroundAlerts();
  QPointer<RemoteEncryptedEventMediaController> clips = shell->remoteEncryptedMedia();
  ASSERT_TRUE(alerts && clips);
  // Events opens the saved media behind the account panel.
  shell->selectDestination(kShellEventsIndex, true, true);
  QPointer<LocalMediaLibraryController> media;
  ASSERT_TRUE(processUntil([&] {
    auto *host = running.findAs<SavedMediaLibraryHost>(QStringLiteral("saved-media-library-host"));
    if (host && host->section()) media = host->section()->controller();
    return media != nullptr;
  }));
  shell->selectDestination(0, true, true);

  installation.faults->holdErase = SharedOperation<>();
  // Whatever this test finds, the erase it holds is let go before the application closes.
  struct LetGo {
    KeychainFaults &faults;
    ~LetGo() {
      if (faults.holdErase && !faults.holdErase->isSettled()) faults.holdErase->succeed();
    }
  } letGo{*installation.faults};
  running.click(QStringLiteral("open-delete-account-confirmation"));
  running.confirm(QStringLiteral("permanent-account-deletion-dialog"), QStringLiteral("confirm-account-deletion"),
                  true);
  // The erase waits: by now the root has quiesced.
  ASSERT_TRUE(processUntil([&] {
    return installation.faults->holdErase && !alerts && !clips && media && media->isDisposed();
  })) << "alerts "
      << static_cast<bool>(alerts) << " clips " << static_cast<bool>(clips);
  EXPECT_EQ(shell->foregroundAlerts(), nullptr);
  EXPECT_EQ(shell->remoteEncryptedMedia(), nullptr);
  // Until the erase is done, nothing says the account is gone.
  EXPECT_FALSE(saysAccountDeleted(running));
  installation.faults->holdErase->succeed();
  ASSERT_TRUE(processUntil([&] { return running.app.runtimeGeneration() >= 2 && running.app.runtimeReady(); }));
  EXPECT_TRUE(installation.clean());
  // The fresh runtime's role question says what became of the account, announced, above the two roles.
  ASSERT_TRUE(testing::awaitStep([&] { return saysAccountDeleted(running); }))
      << testing::visibleTexts(running.app.window()).join(" | ").toStdString();
  QWidget *notice = running.find(QString::fromLatin1(DeviceRoleScreen::kNoticeKey));
  ASSERT_NE(notice, nullptr);
  EXPECT_LT(notice->mapTo(running.app.window(), QPoint()).y(),
            running.find(QString::fromLatin1(DeviceRoleScreen::kCameraKey))->mapTo(running.app.window(), QPoint()).y());
  EXPECT_TRUE(notice->accessibleName().contains(QString::fromLatin1(kAccountErased)));
  // Whole at a phone's width and a desktop's.
  const QSize sizes[] = {QSize(360, 720), QSize(1100, 760)};
  const QStringList cut = testing::cutTextsAtSizes(running.app.window(), sizes, QStringLiteral("role question"),
                                                   std::chrono::milliseconds(200));
  EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
}

// A direct pair revoked from the shell, one revocation per pair at a time, each ending in its own
// message: revoked; refused before anything local changed (the pair stays); revoked while the local
// record could not be removed, which "Retry cleanup" then confirms; revoked over unreadable links; and
// an ending none of these names, which is reported as unclassified.
TEST(QuillfenceAppAccountTest, RevokingADirectPairReportsHowItEnded) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  RunningApp running(installation);
  running.enterViewer();
  AdaptiveShellController *shell = running.app.shell()->controller();
  PairCredentialVault &vault = running.app.services()->records().pairCredentialVault();
  const auto paired = [&] {
    const PairCredential viewer = testing::pairLiveDevices(*running.app.services()).viewer;
    waitForTask(vault.save(viewer));
    return viewer;
  };
  const auto stored = [&](const QString &pairId) {
    for (const PairCredential &credential : waitForTask(vault.loadAll())) {
      if (credential.pairId() == pairId) return true;
    }
    return false;
  };
  const auto revoke = [shell](const PairCredential &credential) {
    SharedOperation<>::start([shell, credential] { return shell->revokePairedDevice(credential); });
  };
  const auto shows = [&](const char *text) {
    return processUntil([&] {
      auto *bar = running.findAs<QLabel>(QStringLiteral("shell-snack-bar"));
      return bar && bar->isVisible() && bar->text() == QString::fromUtf8(text);
    });
  };
  const auto revocations = [&](const QString &pairId) {
    return std::count_if(service.requests().begin(), service.requests().end(), [&](const auto &request) {
      return request.path == QStringLiteral("/v1/pairs/") + pairId + QStringLiteral("/revoke");
    });
  };

  const PairCredential first = paired();
  revoke(first);
  revoke(first);
  EXPECT_TRUE(shows("The protected device pair was revoked."));
  EXPECT_EQ(revocations(first.pairId()), 1);
  EXPECT_FALSE(stored(first.pairId()));
  EXPECT_TRUE(shell->state().revokingPairIds.isEmpty());

  const PairCredential second = paired();
  service.injectFault(QStringLiteral("/v1/pairs/") + second.pairId() + QStringLiteral("/revoke"),
                      testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropBeforeCommit));
  revoke(second);
  EXPECT_TRUE(shows("Remote revocation could not be confirmed. The protected link remains stored so you can retry."));
  EXPECT_TRUE(stored(second.pairId()));

  installation.faults->failNextChangeOf = QString::fromLatin1(kPairCredentialsStorageKey);
  revoke(second);
  EXPECT_TRUE(shows("The pair was revoked remotely, but local secure-storage cleanup could not be confirmed."));
  EXPECT_TRUE(stored(second.pairId()));
  auto *retry = running.findAs<QPushButton>(QStringLiteral("shell-snack-bar-action"));
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), QStringLiteral("Retry cleanup"));
  retry->click();
  EXPECT_TRUE(shows("Local pair-record cleanup was confirmed."));
  EXPECT_FALSE(stored(second.pairId()));

  const PairCredential third = paired();
  (*installation.items)[QString::fromLatin1(kPairCredentialsStorageKey)] = SecretBytes{'{'};
  revoke(third);
  EXPECT_TRUE(
      shows("The pair was revoked remotely, but local protected-device links are unreadable. Reset unreadable links to "
            "repair this installation."));
  EXPECT_EQ(revocations(third.pairId()), 1);

  // A local clean-up refused for a reason none of the others names (here the secure store already
  // quiesced, as an account deletion leaves it) cannot be classified: nothing says what stays.
  installation.items->erase(QString::fromLatin1(kPairCredentialsStorageKey));
  const PairCredential fourth = paired();
  waitForTask(running.app.services()->records().secretStore().quiesceForAccountDeletion());
  revoke(fourth);
  EXPECT_TRUE(
      shows("The revocation result could not be classified safely. Refresh protected devices before trying again."));
  EXPECT_EQ(revocations(fourth.pairId()), 1);
}

constexpr const char *kDeletionNeedsAttention =
    "Account deletion is still pending or its local cleanup needs attention. Quillfence keeps the request for safe "
    "retry and does not assume the account is active.";

// "Delete account permanently" in the open account panel, confirmed.
void deleteAccountFromPanel(RunningApp &running) {
  running.click(QStringLiteral("open-delete-account-confirmation"));
  running.confirm(QStringLiteral("permanent-account-deletion-dialog"), QStringLiteral("confirm-account-deletion"),
                  true);
}

// Requests of this installation that reached the server's account deletion.
long deletionRequests(const testing::ControlPlaneTestService &service) {
  return std::count_if(service.requests().begin(), service.requests().end(), [](const auto &request) {
    return request.path.startsWith(QString::fromLatin1(testing::AccountDeletionTestEndpoints::kPrefix));
  });
}

// The application after a deletion it finished: a fresh runtime showing the role screen, which says
// the account was deleted, and nothing of the account left on this installation.
bool finishedDeletion(RunningApp &running, const AccountInstallation &installation) {
  return testing::awaitStep([&] {
           return running.app.runtimeGeneration() >= 2 && running.app.runtimeReady() &&
                  running.find(QStringLiteral("device-role-screen")) != nullptr && saysAccountDeleted(running);
         }) &&
         installation.clean();
}

// A deletion the server confirmed but whose local erase failed is finished inside the application,
// without a second request to the server: by running "Delete account permanently" again, or, after a
// restart, by the clean-up gate's "Retry cleanup" (pressed once more when the push port would not
// close on the first retry).
TEST(QuillfenceAppAccountTest, AHalfErasedDeletionIsFinishedByDeletingAgainOrByRetryCleanup) {
  enum class Road { deleteAgain, retryCleanupAfterRestart };
  for (const Road road : {Road::deleteAgain, Road::retryCleanupAfterRestart}) {
    SCOPED_TRACE(road == Road::deleteAgain ? "delete again" : "retry cleanup");
    testing::ControlPlaneTestService service;
    ASSERT_TRUE(service.listen());
    AccountInstallation installation(service);
    QString accountId;
    long requests = 0;
    {
      RunningApp running(installation);
      running.enterViewer();
      createSpace(running);
      const auto enrollment = waitForTask(running.app.services()->records().accountEnrollmentVault().load());
      ASSERT_TRUE(enrollment.has_value());
      accountId = enrollment->accountId();
      installation.faults->failNextErase = true;
      deleteAccountFromPanel(running);
      ASSERT_TRUE(testing::awaitStep([&] { return running.shows(QString::fromLatin1(kDeletionNeedsAttention)); }));
      EXPECT_TRUE(service.accountDeletion().wasDeleted(accountId));
      EXPECT_FALSE(installation.clean());
      requests = deletionRequests(service);
      if (road == Road::deleteAgain) {
        deleteAccountFromPanel(running);
        EXPECT_TRUE(finishedDeletion(running, installation))
            << testing::visibleTexts(running.app.window()).join(" | ").toStdString();
        EXPECT_EQ(deletionRequests(service), requests);
        continue;
      }
    }
    // The next start resumes the clean-up; its erase fails once more, then its push port once.
    installation.faults->failNextErase = true;
    *installation.failPushPortCloses = 1;
    RunningApp next(installation);
    for (int failure = 0; failure < 2; ++failure) {
      ASSERT_TRUE(testing::awaitStep([&] {
        auto *retry = next.findAs<QPushButton>(QString::fromLatin1(AccountDeletionCleanupGate::kRetryCleanupKey));
        return !next.app.recoveryInFlight() && retry && retry->isVisible() && retry->isEnabled();
      })) << failure
          << " " << accountDeletionGateModeName(next.app.gateMode());
      EXPECT_TRUE(next.shows(QStringLiteral("Local cleanup needs attention"))) << failure;
      next.click(QString::fromLatin1(AccountDeletionCleanupGate::kRetryCleanupKey));
    }
    EXPECT_TRUE(finishedDeletion(next, installation))
        << testing::visibleTexts(next.app.window()).join(" | ").toStdString();
    EXPECT_EQ(*installation.failPushPortCloses, 0);
    EXPECT_EQ(deletionRequests(service), requests);
  }
}

// The cloud clip caches hold ciphertext only: a cache folder that cannot be listed does not hold up
// the deletion's erase.
TEST(QuillfenceAppAccountTest, ACloudCacheThatCannotBeScrubbedDoesNotHoldUpTheDeletion) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  // The cache folder's path names a file: it cannot be listed.
  const QString blocked = installation.directory.filePath(QStringLiteral("not-a-folder"));
  QFile file(blocked);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("x");
  file.close();
  installation.cloudCache = [blocked] { return blocked; };
  RunningApp running(installation);
  running.enterViewer();
  createSpace(running);
  deleteAccountFromPanel(running);
  EXPECT_TRUE(finishedDeletion(running, installation))
      << testing::visibleTexts(running.app.window()).join(" | ").toStdString();
}

// The clean-up gate's pending modes, as shown once the recovery of the next start has settled.
AccountDeletionCleanupGate *pendingGate(RunningApp &running, AccountDeletionGateMode mode) {
  AccountDeletionCleanupGate *gate = nullptr;
  processUntil([&] {
    gate = running.app.cleanupGate();
    return !running.app.recoveryInFlight() && running.app.gateMode() == mode && gate && gate->isVisible();
  });
  return gate;
}

bool gateButtonsEnabled(RunningApp &running, bool enabled) {
  for (const char *key : {AccountDeletionCleanupGate::kRetryStatusKey, AccountDeletionCleanupGate::kKeepKey,
                          AccountDeletionCleanupGate::kContinueKey}) {
    auto *button = running.findAs<QPushButton>(QString::fromLatin1(key));
    if (!button || button->isEnabled() != enabled) return false;
  }
  return true;
}

// A deletion the server committed while its answer was lost, kept from the clean-up gate of the next
// start: "Keep account" finds the account deleted and erases this installation. When the fresh
// runtime cannot be built then, none is left and the gate offers only "Retry cleanup", which builds it.
TEST(QuillfenceAppAccountTest, AFreshRuntimeThatCouldNotBeBuiltAfterKeepAccountIsBuiltByRetryCleanup) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation installation(service);
  const QString deletionPath = QString::fromLatin1(testing::AccountDeletionTestEndpoints::kPrefix);
  {
    RunningApp running(installation);
    running.enterViewer();
    createSpace(running);
    service.injectFault(deletionPath,
                        testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropAfterCommit));
    deleteAccountFromPanel(running);
    ASSERT_TRUE(testing::awaitStep([&] { return running.shows(QString::fromLatin1(kDeletionNeedsAttention)); }));
  }
  // The next start cannot reach the server to learn the outcome.
  service.injectFault(deletionPath, testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropBeforeCommit));
  installation.failFreshRuntimes = 1;
  RunningApp next(installation);
  ASSERT_NE(pendingGate(next, AccountDeletionGateMode::pendingUncertain), nullptr)
      << accountDeletionGateModeName(next.app.gateMode());
  next.click(QString::fromLatin1(AccountDeletionCleanupGate::kKeepKey));
  ASSERT_TRUE(testing::awaitStep([&] {
    auto *retry = next.findAs<QPushButton>(QString::fromLatin1(AccountDeletionCleanupGate::kRetryCleanupKey));
    return !next.app.gateBusy() && retry && retry->isVisible() && retry->isEnabled();
  })) << accountDeletionGateModeName(next.app.gateMode());
  EXPECT_EQ(next.app.services(), nullptr);
  EXPECT_EQ(next.findAs<QPushButton>(QString::fromLatin1(AccountDeletionCleanupGate::kKeepKey)), nullptr);
  EXPECT_EQ(installation.failFreshRuntimes, 0);
  next.click(QString::fromLatin1(AccountDeletionCleanupGate::kRetryCleanupKey));
  EXPECT_TRUE(finishedDeletion(next, installation))
      << testing::visibleTexts(next.app.window()).join(" | ").toStdString();
}

// A deletion that stopped before the server confirmed it, re-confirmed from the clean-up gate at the
// next start: a cancelled question and a cancelled system confirmation only give the buttons back, an
// operating system that cannot confirm the user asks once more, and the deletion then leaves nothing.
TEST(QuillfenceAppAccountTest, AnInterruptedDeletionIsReconfirmedFromTheCleanupGate) {
  enum class Interruption { stoppedBeforeSending, answerLost };
  for (const Interruption interruption : {Interruption::stoppedBeforeSending, Interruption::answerLost}) {
    SCOPED_TRACE(static_cast<int>(interruption));
    testing::ControlPlaneTestService service;
    ASSERT_TRUE(service.listen());
    AccountInstallation installation(service);
    QString accountId;
    {
      RunningApp running(installation);
      running.enterViewer();
      createSpace(running);
      QuillfenceSecurityRecords &records = running.app.services()->records();
      const auto enrollment = waitForTask(records.accountEnrollmentVault().load());
      ASSERT_TRUE(enrollment.has_value());
      accountId = enrollment->accountId();
      if (interruption == Interruption::stoppedBeforeSending) {
        // The application stopped once its request was prepared, before anything was sent.
        waitForTask(records.accountDeletionAttemptVault().loadOrCreate(accountId, enrollment->deviceKeyId()));
      } else {
        service.injectFault(QString::fromLatin1(testing::AccountDeletionTestEndpoints::kPrefix),
                            testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropBeforeCommit));
        running.click(QStringLiteral("open-delete-account-confirmation"));
        running.confirm(QStringLiteral("permanent-account-deletion-dialog"), QStringLiteral("confirm-account-deletion"),
                        true);
        ASSERT_TRUE(processUntil([&] {
          return running.shows(
              "Account deletion is still pending or its local cleanup needs attention. Quillfence keeps the request "
              "for safe retry and does not assume the account is active.");
        }));
      }
    }
    const bool sent = interruption == Interruption::answerLost;
    const AccountDeletionGateMode mode =
        sent ? AccountDeletionGateMode::pendingUncertain : AccountDeletionGateMode::pendingCancelable;
    RunningApp next(installation);
    ASSERT_NE(pendingGate(next, mode), nullptr) << accountDeletionGateModeName(next.app.gateMode());
    EXPECT_TRUE(next.shows(sent ? "Deletion status needs confirmation" : "Deletion was not sent"));

    // The first question open: every action of the gate waits; cancelling it only gives them back.
    next.click(QString::fromLatin1(AccountDeletionCleanupGate::kContinueKey));
    QDialog *question = nullptr;
    ASSERT_TRUE(processUntil([&] {
      return (question = next.findAs<QDialog>(QStringLiteral("permanent-account-deletion-dialog"))) &&
             question->isVisible();
    }));
    EXPECT_TRUE(gateButtonsEnabled(next, false));
    question->findChild<QPushButton *>(QStringLiteral("cancel-account-deletion"))->click();
    ASSERT_TRUE(processUntil([&] { return !next.app.gateBusy() && gateButtonsEnabled(next, true); }));
    EXPECT_EQ(next.app.gateMode(), mode);

    // The operating system's confirmation cancelled: no second question, nothing sent.
    installation.authentication->answer = LocalAuthenticationErrorCode::userCanceled;
    next.click(QString::fromLatin1(AccountDeletionCleanupGate::kContinueKey));
    next.confirm(QStringLiteral("permanent-account-deletion-dialog"), QStringLiteral("confirm-account-deletion"), true);
    ASSERT_TRUE(processUntil([&] { return !next.app.gateBusy() && gateButtonsEnabled(next, true); }));
    EXPECT_EQ(next.findAs<QDialog>(QStringLiteral("deletion-without-system-authentication-dialog")), nullptr);
    EXPECT_FALSE(service.accountDeletion().wasDeleted(accountId));
    EXPECT_EQ(next.app.gateMode(), mode);

    // It cannot confirm the user here: the person confirms once more, and the account goes.
    installation.authentication->supported = false;
    next.click(QString::fromLatin1(AccountDeletionCleanupGate::kContinueKey));
    next.confirm(QStringLiteral("permanent-account-deletion-dialog"), QStringLiteral("confirm-account-deletion"), true);
    next.confirm(QStringLiteral("deletion-without-system-authentication-dialog"),
                 QStringLiteral("confirm-account-deletion-without-system-authentication"));
    ASSERT_TRUE(processUntil([&] { return next.app.runtimeGeneration() >= 2 && next.app.runtimeReady(); }));
    ASSERT_TRUE(processUntil([&] { return next.find(QStringLiteral("device-role-screen")) != nullptr; }));
    EXPECT_TRUE(service.accountDeletion().wasDeleted(accountId));
    EXPECT_TRUE(installation.clean());
    EXPECT_TRUE(testing::awaitStep([&] { return saysAccountDeleted(next); }));
  }
}

}  // namespace
}  // namespace qf
