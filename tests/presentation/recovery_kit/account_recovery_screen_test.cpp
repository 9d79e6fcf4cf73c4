// The Recovery Kit screens end to end through the real controller, port, recovery service, keychain
// files and the local HTTPS control plane, on the offscreen platform: an owner creates a kit and
// confirms it saved through the screen; a clean installation redeems it through the screen, becomes
// the account's replacement device and confirms its replacement kit. Also what the screen blocks and
// says on the way: closing with a kit on display, a refused kit, a cancelled rotation, and the
// clipboard copy that leaves once its kit is confirmed saved unless the user copied something else.
#include "presentation/recovery_kit/account_recovery_screen.h"

#include "presentation/applock/protected_navigator.h"

#include "../pairing/picture_qr_camera.h"
#include "account_recovery_rig.h"
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/account_recovery/control_plane_account_recovery_service.h"
#include "presentation/recovery_kit/quillfence_account_recovery_port.h"
#include "presentation/recovery_kit/account_recovery_views.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/status_pill.h"
#include "support/account_recovery_device.h"
#include "support/announcement_recorder.h"
#include "support/file_backed_keychain.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"
#include "support/scaled_text.h"
#include "support/text_contrast.h"
#include "support/text_fit.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneTestService;
using Phase = AccountRecoveryPhase;

// One installation: its keychain file, the recovery service over the real client stack, the port.
struct RecoveryInstallation : testing::RecoveryDevice {
  RecoveryInstallation(const QString &keychainFile, ControlPlaneTestService &server)
      : RecoveryDevice(keychainFile, server), port(service) {}

  QuillfenceAccountRecoveryPort port;
};

QCoro::Task<bool> answer(bool value) { co_return value; }

// A screen over a controller in a window of the given width; counts sensitive confirmations.
struct ScreenRig {
  ScreenRig(AccountRecoveryPort &port, AccountRecoveryEntryPoint entry, bool sensitiveAnswer = true, int width = 760,
            PairingQrScanLauncher scan = {})
      : controller(port, entry) {
    AccountRecoveryScreenInputs inputs;
    inputs.scanQrCode = std::move(scan);
    inputs.controller = &controller;
    inputs.confirmSensitiveAction = [this, sensitiveAnswer] {
      ++sensitiveAsks;
      return answer(sensitiveAnswer);
    };
    inputs.onClose = [this] { ++closes; };
    screen = std::make_unique<AccountRecoveryScreen>(std::move(inputs));
    screen->resize(width, 900);
    screen->show();
  }
  ~ScreenRig() {
    screen.reset();
    controller.dispose();
    waitForTask(controller.settled());
  }

  template <typename T = QWidget>
  T *find(const char *key) const {
    return screen->findChild<T *>(QString::fromLatin1(key));
  }
  void click(const char *key) const {
    auto *button = find<QAbstractButton>(key);
    ASSERT_NE(button, nullptr) << key;
    ASSERT_TRUE(button->isEnabled()) << key;
    button->click();
  }
  bool reaches(Phase phase) const {
    return testing::processUntil([&] { return controller.state().phase == phase; });
  }
  bool shows(const QString &text) const { return testing::visibleTexts(screen.get()).contains(text); }
  QString pill() const {
    auto *status = find<StatusPill>("account-recovery-live-status");
    return status ? status->label() : QString();
  }
  QString notice() const {
    auto *label = find<QLabel>("account-recovery-snackbar");
    return label && label->isVisible() ? label->text() : QString();
  }

  AccountRecoveryController controller;
  std::unique_ptr<AccountRecoveryScreen> screen;
  int sensitiveAsks = 0;
  int closes = 0;
};

class AccountRecoveryScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    owner_ = installation("owner");
    auto request = waitForTask(
        owner_->stack.ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("Europe/Oslo")));
    waitForTask(owner_->stack.service.bootstrapOwnerOrResume(request));
  }

  std::unique_ptr<RecoveryInstallation> installation(const char *name) {
    return std::make_unique<RecoveryInstallation>(dir_.filePath(QString::fromLatin1(name) + ".json"), server_);
  }

  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<RecoveryInstallation> owner_;
};

TEST_F(AccountRecoveryScreenTest, AKitSetUpOnTheOwnerScreenIsRedeemedOnACleanInstallationThatBecomesTheDevice) {
  QString kit;
  {
    ScreenRig owner(owner_->port, AccountRecoveryEntryPoint::connectedHomeOwner);
    ASSERT_TRUE(owner.reaches(Phase::notConfigured));
    EXPECT_TRUE(owner.shows(QStringLiteral("Protect owner account access")));
    EXPECT_EQ(owner.pill(), QStringLiteral("Not configured"));
    owner.click("account-recovery-configure");
    ASSERT_TRUE(owner.reaches(Phase::presentingKit));
    EXPECT_EQ(owner.sensitiveAsks, 1);
    EXPECT_TRUE(owner.shows(QStringLiteral("Save your Recovery Kit")));
    kit = owner.find<QLabel>("account-recovery-kit-text")->text();
    ASSERT_FALSE(kit.isEmpty());
    // The whole kit shows, over as many lines as the card's width needs.
    const QStringList cut = testing::cutTexts(owner.find("account-recovery-kit-card"));
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(owner.find("account-recovery-kit-text")->accessibleName(), QStringLiteral("Recovery Kit, Generation 1"));

    // A kit on display holds the flow open.
    EXPECT_FALSE(owner.screen->requestClose());
    EXPECT_EQ(owner.notice(), QStringLiteral("Confirm that the displayed Recovery Kit is saved before closing."));
    EXPECT_EQ(owner.closes, 0);

    owner.click("account-recovery-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kit);
    // The card says what this desktop does with the copy, and no other platform's behaviour: the copy
    // carries the secret mark, and (below) leaves the clipboard when the save is confirmed.
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("x-kde-passwordManagerHint")),
              QByteArrayLiteral("secret"));
    EXPECT_TRUE(owner.shows(QStringLiteral(
        "Quillfence marks its copy as secret, so clipboard managers that honour that mark keep no history of it, "
        "and clears it from the clipboard when this card closes or a save confirmation ends, unless something else "
        "was copied since. Other clipboard managers and sync services may still keep it; an offline written or "
        "printed copy is safer.")));
    for (const QString &shown : testing::visibleTexts(owner.screen.get())) {
      EXPECT_FALSE(shown.contains(QStringLiteral("Android"))) << shown.toStdString();
    }
    EXPECT_FALSE(owner.find<QPushButton>("account-recovery-finish")->isEnabled());
    owner.find<QCheckBox>("account-recovery-saved")->setChecked(true);
    owner.click("account-recovery-finish");
    ASSERT_TRUE(owner.reaches(Phase::configured));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty()) << "the confirmed kit left the clipboard";
    EXPECT_TRUE(owner.shows(QStringLiteral("Recovery Kit setup is complete.")));
    EXPECT_TRUE(owner.shows(QStringLiteral("Generation 1")));
    EXPECT_TRUE(owner.screen->requestClose());
    EXPECT_EQ(owner.closes, 1);
  }

  // The clean installation's camera sees the saved kit printed as a QR code, with stray spaces around it.
  auto fresh = installation("fresh");
  auto scans = std::make_shared<testing::PictureCamera::Log>();
  ScreenRig redeem(fresh->port, AccountRecoveryEntryPoint::disconnectedRedemption, true, 760,
                   testing::pictureQrScanLauncher(QStringLiteral("  ") + kit + QStringLiteral("\n"), scans));
  testing::OpenAppLockScope scope(redeem.screen.get());
  ASSERT_TRUE(redeem.reaches(Phase::disconnectedReady));
  EXPECT_TRUE(redeem.shows(QStringLiteral("Recover after all viewer devices are lost")));
  auto *field = redeem.find<QLineEdit>("account-recovery-kit-field");
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  redeem.find<QCheckBox>("account-recovery-acknowledgement")->setChecked(true);
  field->setText(QStringLiteral("   "));
  EXPECT_FALSE(redeem.find<QPushButton>("account-recovery-redeem")->isEnabled()) << "spaces only";

  // A wrong kit is refused and stays in the field.
  field->setText(QStringLiteral("QFRK1-NOT-A-KIT"));
  redeem.click("account-recovery-redeem");
  ASSERT_TRUE(testing::processUntil([&] { return redeem.controller.state().errorMessage.has_value(); }));
  EXPECT_EQ(redeem.controller.state().phase, Phase::disconnectedReady);
  EXPECT_TRUE(redeem.shows(QStringLiteral("That Recovery Kit was not accepted. Check the code and try again.")));
  EXPECT_EQ(field->text(), QStringLiteral("QFRK1-NOT-A-KIT"));

  redeem.click("account-recovery-scan-kit");
  ASSERT_TRUE(testing::processUntil([&] { return field->text().trimmed() == kit; }));
  ASSERT_TRUE(testing::processUntil([&] { return scans->releases == 1; })) << "the scanner gave the camera back";
  redeem.click("account-recovery-redeem");
  ASSERT_TRUE(redeem.reaches(Phase::presentingKit));
  EXPECT_TRUE(field->text().isEmpty()) << "the server took the kit";
  EXPECT_FALSE(redeem.find<QCheckBox>("account-recovery-acknowledgement")->isChecked());
  EXPECT_TRUE(redeem.shows(QStringLiteral("Save the recovered generation+1 kit")));
  EXPECT_TRUE(
      redeem.shows(QStringLiteral("The redeemed Generation 1 kit is invalid. Recovery remains open until this "
                                  "Generation 2 replacement is confirmed saved.")));
  const QString replacement = redeem.find<QLabel>("account-recovery-kit-text")->text();
  EXPECT_NE(replacement, kit);
  const auto enrollment = waitForTask(fresh->stack.enrollments.load());
  ASSERT_TRUE(enrollment) << "this installation is the account's replacement device";
  EXPECT_TRUE(server_.hasDevice(enrollment->accountId(), enrollment->deviceKeyId()));

  // A copy replaced by something else is left alone when the kit is confirmed.
  redeem.click("account-recovery-copy");
  QGuiApplication::clipboard()->setText(QStringLiteral("shopping list"));
  redeem.find<QCheckBox>("account-recovery-saved")->setChecked(true);
  redeem.click("account-recovery-finish");
  ASSERT_TRUE(redeem.reaches(Phase::complete));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("shopping list"));
  EXPECT_EQ(redeem.pill(), QStringLiteral("Recovery complete"));
  EXPECT_TRUE(redeem.shows(QStringLiteral("Recovery is complete. The replacement Recovery Kit was confirmed saved.")));
  EXPECT_FALSE(waitForTask(fresh->redemptions.load()).has_value());
  EXPECT_EQ(server_.accountRecovery().kitGeneration(enrollment->accountId()), 2);
}

QCoro::Task<std::optional<QString>> scannedAfter(SharedOperation<> gate, QString text) {
  co_await gate.result();
  co_return text;
}

// A kit the camera reads while the controller is busy is kept in the field; only a screen that went
// drops a late scan.
TEST_F(AccountRecoveryScreenTest, AKitScannedWhileTheControllerIsBusyIsKept) {
  auto fresh = installation("fresh");
  SharedOperation<> scanDone;
  const QString scannedKit = QStringLiteral("QFRK1-SCANNED-WHILE-BUSY");
  ScreenRig redeem(fresh->port, AccountRecoveryEntryPoint::disconnectedRedemption, true, 760,
                   [scanDone, scannedKit](QWidget *) { return scannedAfter(scanDone, scannedKit); });
  testing::OpenAppLockScope scope(redeem.screen.get());
  ASSERT_TRUE(redeem.reaches(Phase::disconnectedReady));
  auto *field = redeem.find<QLineEdit>("account-recovery-kit-field");
  redeem.find<QCheckBox>("account-recovery-acknowledgement")->setChecked(true);
  redeem.click("account-recovery-scan-kit");
  field->setText(QStringLiteral("QFRK1-NOT-A-KIT"));
  // The camera reads the kit once the redemption of the typed one is under way.
  bool busyWhenScanned = false;
  QObject::connect(field, &QLineEdit::textChanged, [&](const QString &text) {
    if (text == scannedKit) busyWhenScanned = redeem.controller.state().isBusy();
  });
  QObject::connect(&redeem.controller, &AccountRecoveryController::stateChanged, [&] {
    if (redeem.controller.state().isBusy()) scanDone.succeed();
  });
  redeem.click("account-recovery-redeem");
  ASSERT_TRUE(testing::processUntil([&] { return field->text() == scannedKit; }));
  EXPECT_TRUE(busyWhenScanned);
  ASSERT_TRUE(testing::processUntil([&] { return !redeem.controller.state().isBusy(); }));
  EXPECT_EQ(field->text(), scannedKit);
}

TEST_F(AccountRecoveryScreenTest, ACancelledRotationOrARefusedConfirmationChangesNothing) {
  ScreenRig first(owner_->port, AccountRecoveryEntryPoint::connectedHomeOwner);
  ASSERT_TRUE(first.reaches(Phase::notConfigured));
  first.click("account-recovery-configure");
  ASSERT_TRUE(first.reaches(Phase::presentingKit));
  first.find<QCheckBox>("account-recovery-saved")->setChecked(true);
  first.click("account-recovery-finish");
  ASSERT_TRUE(first.reaches(Phase::configured));

  // The rotation dialog cancelled: the sensitive confirmation is never asked.
  first.click("account-recovery-rotate");
  QDialog *dialog = nullptr;
  ASSERT_TRUE(testing::processUntil([&] {
    dialog = first.screen->findChild<QDialog *>(QStringLiteral("account-recovery-rotate-dialog"));
    return dialog && dialog->isVisible();
  }));
  dialog->findChild<QPushButton *>(QStringLiteral("account-recovery-rotate-cancel"))->click();
  testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(first.sensitiveAsks, 1);
  EXPECT_EQ(first.controller.state().phase, Phase::configured);

  // Confirmed, then refused by the sensitive confirmation: a notice and no rotation.
  ScreenRig refused(owner_->port, AccountRecoveryEntryPoint::connectedHomeOwner, false, 1200);
  ASSERT_TRUE(refused.reaches(Phase::configured));
  refused.click("account-recovery-rotate");
  ASSERT_TRUE(testing::processUntil([&] {
    dialog = refused.screen->findChild<QDialog *>(QStringLiteral("account-recovery-rotate-dialog"));
    return dialog && dialog->isVisible();
  }));
  dialog->findChild<QPushButton *>(QStringLiteral("account-recovery-rotate-confirm"))->click();
  ASSERT_TRUE(testing::processUntil([&] { return !refused.notice().isEmpty(); }));
  EXPECT_EQ(refused.notice(),
            QStringLiteral("A fresh trusted-device confirmation is required before changing the Recovery Kit."));
  EXPECT_EQ(refused.controller.state().phase, Phase::configured);
  EXPECT_EQ(waitForTask(owner_->service.loadStatus()).generation(), 1);
}

// A notification tap closes what lies over the shell before it shows Events, but the Recovery Kit modal
// that refuses to close while its kit is on display stops the tap, and stays open with the kit; once
// the kit is confirmed saved the next tap closes it.
TEST_F(AccountRecoveryScreenTest, ANotificationTapLeavesTheModalOpenWhileItsKitIsOnDisplay) {
  AccountRecoveryController controller(owner_->port, AccountRecoveryEntryPoint::connectedHomeOwner);
  ProtectedNavigator navigator(QStringLiteral("shell"), [](ProtectedNavigator &) { return new QWidget; });
  navigator.resize(1100, 760);
  navigator.show();
  AccountRecoveryScreenInputs inputs;
  inputs.controller = &controller;
  inputs.confirmSensitiveAction = [] { return answer(true); };
  QPointer<QDialog> modal = openAccountRecoveryDialog(&navigator, std::move(inputs));
  ASSERT_TRUE(modal);
  const auto reaches = [&](Phase phase) {
    return testing::processUntil([&] { return controller.state().phase == phase; });
  };
  const auto press = [&](const char *key) {
    auto *button = modal->findChild<QAbstractButton *>(QString::fromLatin1(key));
    ASSERT_TRUE(button && button->isEnabled()) << key;
    button->click();
  };
  ASSERT_TRUE(reaches(Phase::notConfigured));
  press("account-recovery-configure");
  ASSERT_TRUE(reaches(Phase::presentingKit));

  EXPECT_FALSE(navigator.closeAllOverRoot());
  QCoreApplication::processEvents();
  ASSERT_TRUE(modal);
  EXPECT_TRUE(modal->isVisible());
  EXPECT_TRUE(controller.state().kit.has_value());

  modal->findChild<QCheckBox *>(QStringLiteral("account-recovery-saved"))->setChecked(true);
  press("account-recovery-finish");
  ASSERT_TRUE(reaches(Phase::configured));
  EXPECT_TRUE(navigator.closeAllOverRoot());
  EXPECT_TRUE(testing::processUntil([&] { return !modal || !modal->isVisible(); }));
  delete modal.data();
  controller.dispose();
  waitForTask(controller.settled());
}

// The kit card an owner saves and the card a person redeems a kit on, in the width a window of 360 x 720,
// 1,100 x 760 or 1,920 x 1,080 opens the flow at, at the default text size and at 1.25x: every text
// whole, nothing past the side, and every text, icon and box (the unticked "I saved this Recovery Kit
// somewhere safe." and the effects acknowledgement) drawn at its contrast.
class AccountRecoveryScreenFitTest : public AccountRecoveryScreenTest, public ::testing::WithParamInterface<double> {
 protected:
  static QStringList faults(QWidget *screen, const QString &where) {
    const QSize sizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};
    QStringList findings;
    for (const QSize size : sizes) {
      findings << testing::cutTextsAtSizes(screen, {&size, 1}, where, std::chrono::milliseconds(100));
      for (const QString &finding : testing::lowContrastTextsThroughout(screen)) {
        findings << QStringLiteral("%1 at %2x%3: %4").arg(where).arg(size.width()).arg(size.height()).arg(finding);
      }
    }
    return findings;
  }
};

TEST_P(AccountRecoveryScreenFitTest, TheKitAndRedemptionCardsFitAndShowTheirBoxes) {
  testing::AppliedTheme theme;
  testing::ScaledText text(GetParam());
  QStringList findings;
  {
    ScreenRig owner(owner_->port, AccountRecoveryEntryPoint::connectedHomeOwner);
    ASSERT_TRUE(owner.reaches(Phase::notConfigured));
    owner.click("account-recovery-configure");
    ASSERT_TRUE(owner.reaches(Phase::presentingKit));
    findings << faults(owner.screen.get(), QStringLiteral("kit card"));
  }
  auto fresh = installation("fresh");
  ScreenRig redeem(fresh->port, AccountRecoveryEntryPoint::disconnectedRedemption);
  ASSERT_TRUE(redeem.reaches(Phase::disconnectedReady));
  findings << faults(redeem.screen.get(), QStringLiteral("redemption card"));
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(TextScales, AccountRecoveryScreenFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

TEST(AccountRecoveryViewsTest, DatesAndLabelsFollowTheStateNotTheLocalZone) {
  EXPECT_EQ(formatRecoveryUtcDate(QDateTime(QDate(2027, 1, 1), QTime(0, 30), QTimeZone::utc())),
            QStringLiteral("2027-01-01 UTC"));
  EXPECT_EQ(formatRecoveryUtcDate(QDateTime(QDate(2026, 12, 31), QTime(23, 30), QTimeZone("Asia/Tokyo"))),
            QStringLiteral("2026-12-31 UTC"));
  for (Phase working : {Phase::configuring, Phase::rotating, Phase::redeeming}) {
    EXPECT_EQ(recoveryLiveStatusLabel(working), QStringLiteral("Working"));
    EXPECT_NE(recoveryProgressLabel(working), QStringLiteral("Working…"));
  }
  EXPECT_EQ(recoveryLiveStatusLabel(Phase::setupReconciliationRequired),
            QStringLiteral("Recovery Kit validity unknown"));
  EXPECT_EQ(recoveryLiveStatusLabel(Phase::redemptionReconciliationRequired),
            QStringLiteral("Redemption outcome unknown"));
}

// The status pill's label and icon follow the phase; the boundary cards, the progress card and the
// outcome cards show their icons; the pill and the progress card are live regions.
TEST(AccountRecoveryViewsTest, ThePillAndCardsShowTheirIconsAndAnnounceTheirText) {
  struct Case {
    Phase phase;
    const char *label;
    const char *icon;
  };
  const std::vector<Case> cases{
      {Phase::loading, "Checking status", "search"},
      {Phase::notConfigured, "Not configured", "shield"},
      {Phase::configured, "Configured", "verified_user"},
      {Phase::committedLocalSavePending, "Server committed · local save pending", "sync_problem"},
      {Phase::confirmingSaved, "Save confirmation required", "save"},
      {Phase::complete, "Recovery complete", "task_alt"},
      {Phase::error, "Needs attention", "error"},
      {Phase::redemptionReconciliationRequired, "Redemption outcome unknown", "sync_problem"},
      {Phase::disconnectedReady, "Ready to redeem", "key"},
      {Phase::rotating, "Working", "sync"},
  };
  for (const Case &c : cases) {
    testing::AnnouncementRecorder heard;
    std::unique_ptr<QWidget> pill(recoveryLiveStatus(c.phase));
    EXPECT_EQ(static_cast<StatusPill *>(pill.get())->label(), QString::fromUtf8(c.label));
    EXPECT_EQ(pill->property("iconName").toString(), QString::fromLatin1(c.icon)) << c.label;
    if (heard.listening()) EXPECT_EQ(heard.alerts, QStringList{QString::fromUtf8(c.label)});
  }

  std::unique_ptr<QWidget> summary(recoveryBoundarySummary(AccountRecoveryEntryPoint::connectedHomeOwner));
  QStringList boundaryIcons;
  for (QWidget *icon : summary->findChildren<QWidget *>()) {
    if (icon->property("iconName").isValid()) boundaryIcons << icon->property("iconName").toString();
  }
  EXPECT_EQ(boundaryIcons, (QStringList{"home_work", "phonelink_erase", "no_encryption"}));

  testing::AnnouncementRecorder heard;
  std::unique_ptr<QWidget> progress(recoveryProgress(recoveryProgressLabel(Phase::rotating)));
  auto *ring = progress->findChild<ProgressRing *>();
  ASSERT_NE(ring, nullptr) << "a circular spinner, not a bar";
  EXPECT_EQ(ring->maximum(), 0);
  if (heard.listening()) EXPECT_EQ(heard.alerts, QStringList{QStringLiteral("Rotating Recovery Kit…")});

  std::unique_ptr<QWidget> finishing(committedLocalSaveCard(true, [] {}));
  auto *finish = finishing->findChild<QPushButton *>(QStringLiteral("account-recovery-finish-local"));
  EXPECT_EQ(finish->property("iconName"), "save");
  EXPECT_TRUE(finish->property("busy").toBool()) << "a small spinner in place of the save icon";
  std::unique_ptr<QWidget> pending(committedLocalSaveCard(false, [] {}));
  EXPECT_FALSE(
      pending->findChild<QPushButton *>(QStringLiteral("account-recovery-finish-local"))->property("busy").toBool());
  std::unique_ptr<QWidget> retry(recoveryRetryCard([] {}));
  EXPECT_EQ(retry->findChild<QPushButton *>(QStringLiteral("account-recovery-retry"))->property("iconName"), "refresh");
  std::unique_ptr<QWidget> complete(recoveryCompleteCard());
  EXPECT_EQ(complete->findChild<IconView *>()->property("iconName"), "verified");
}

}  // namespace
}  // namespace qf
