#pragma once
// Accounts in a running application over the local service, as the application tests drive them: an
// installation whose keychain items outlive the root that wrote them (a restart finds them) and
// whose keychain, push port and fresh runtimes a test can make fail, and one running application over
// it driven through its widgets. Test-only; UI thread.
#include "app/application/quillfence_app.h"
#include "app/services/quillfence_services_records.h"
#include "app/live_root_fixture.h"
#include "app/startup/quillfence_window.h"
#include "media/capture/camera_capture_controller.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "presentation/account_panel/account_space_panel.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_screen.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/members/members_screen.h"
#include "presentation/role/device_role_screen.h"
#include "security/account/account_enrollment.h"
#include "security/camera/camera_enrollment.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/adaptive_shell_controller.h"
#include "push/port/unsupported_native_push_layer.h"
#include "support/fake_local_authentication.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qf::testing {

// A keychain whose items outlive the root that wrote them (a restart finds them), with faults a test
// sets: the next erase fails, or is held until released.
struct KeychainFaults {
  // The next write or removal of this key fails after nothing changed.
  std::optional<QString> failNextChangeOf;
  bool failNextErase = false;
  bool failNextReadAfterErase = false;
  bool erased = false;
  std::optional<SharedOperation<>> holdErase;
};

class PersistentKeychain final : public Keychain {
 public:
  PersistentKeychain(std::shared_ptr<std::map<QString, SecretBytes>> items, std::shared_ptr<KeychainFaults> faults)
      : items_(std::move(items)), faults_(std::move(faults)) {}
  QCoro::Task<std::optional<SecretBytes>> read(QString key) override {
    auto items = items_;
    const auto found = items->find(key);
    if (found == items->end()) co_return std::nullopt;
    SecretBytes value = found->second;
    co_return value;
  }
  QCoro::Task<> write(QString key, SecretBytes value) override {
    failIfAsked(key);
    (*items_)[key] = std::move(value);
    co_return;
  }
  QCoro::Task<> remove(QString key) override {
    failIfAsked(key);
    items_->erase(key);
    co_return;
  }
  QCoro::Task<std::map<QString, SecretBytes>> readAll() override {
    auto items = items_;
    auto faults = faults_;
    if (faults->erased && faults->failNextReadAfterErase) {
      faults->failNextReadAfterErase = false;
      throw KeychainException(KeychainFailure::failed);
    }
    std::map<QString, SecretBytes> copy = *items;
    co_return copy;
  }
  QCoro::Task<> deleteAll() override {
    auto items = items_;
    auto faults = faults_;
    if (faults->holdErase) co_await faults->holdErase->result();
    if (faults->failNextErase) {
      faults->failNextErase = false;
      throw KeychainException(KeychainFailure::failed);
    }
    items->clear();
    faults->erased = true;
  }

 private:
  void failIfAsked(const QString &key) {
    if (faults_->failNextChangeOf != key) return;
    faults_->failNextChangeOf.reset();
    throw KeychainException(KeychainFailure::failed);
  }

  std::shared_ptr<std::map<QString, SecretBytes>> items_;
  std::shared_ptr<KeychainFaults> faults_;
};

// The desktop's push layer, which supports no push, except that its close fails while `failures`
// counts above zero.
class FailingCloseNativePushLayer final : public UnsupportedNativePushLayer {
 public:
  explicit FailingCloseNativePushLayer(std::shared_ptr<int> failures) : failures_(std::move(failures)) {}
  QCoro::Task<Json> invokeMethod(QString method, Json arguments) override {
    if (method == QLatin1String("close") && *failures_ > 0) {
      --*failures_;
      throw NativeChannelError("native_push_interrupted");
    }
    co_return co_await UnsupportedNativePushLayer::invokeMethod(std::move(method), std::move(arguments));
  }

 private:
  std::shared_ptr<int> failures_;
};

struct AccountInstallation {
  explicit AccountInstallation(testing::ControlPlaneTestService &service) : service(service) {}

  std::unique_ptr<QuillfenceServices> build() {
    const QString base = directory.path();
    QuillfenceServicesOptions options = testing::liveRootOptions(service, base, cameraSize);
    options.nativePushLayer = std::make_shared<FailingCloseNativePushLayer>(failPushPortCloses);
    if (cloudCache) options.cloudPlaybackCacheDirectory = cloudCache;
    if (durableCameraTimers) options.durableCameraTimers = durableCameraTimers;
    return std::make_unique<QuillfenceServices>(testing::liveRootConfiguration(service),
                                                std::make_unique<PersistentKeychain>(items, faults),
                                                std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                    kAppLockPolicyLatchPath, [base] { return base; })),
                                                std::move(options));
  }
  QuillfenceApp::Options options() {
    QuillfenceApp::Options options;
    options.servicesFactory = [this]() -> std::unique_ptr<QuillfenceServices> {
      if (failFreshRuntimes > 0) {
        --failFreshRuntimes;
        throw std::runtime_error("The fresh runtime could not be built.");
      }
      return build();
    };
    auto shared = authentication;
    options.authentication = [shared] { return std::make_unique<testing::FakeLocalAuthentication>(shared); };
    options.sessionLifecycle = [] {
      return std::make_unique<SessionLifecycleMonitor>(QDBusConnection(QStringLiteral("quillfence-no-logind")));
    };
    options.watchConnectivity = false;
    return options;
  }
  // Nothing of an account is left: no keychain item, no media, security directory or marker.
  bool clean() const {
    const QDir base(directory.path());
    return items->empty() && !base.exists(QString::fromLatin1(AccountDeletionLocalCleanup::kMediaDirectoryName)) &&
           !base.exists(QString::fromLatin1(AccountDeletionLocalCleanup::kSecurityDirectoryName)) &&
           !base.exists(QString::fromLatin1(AccountDeletionLocalCleanup::kMarkerName));
  }

  testing::ControlPlaneTestService &service;
  QTemporaryDir directory;
  std::shared_ptr<std::map<QString, SecretBytes>> items = std::make_shared<std::map<QString, SecretBytes>>();
  std::shared_ptr<KeychainFaults> faults = std::make_shared<KeychainFaults>();
  std::shared_ptr<testing::FakeLocalAuthentication::Shared> authentication =
      std::make_shared<testing::FakeLocalAuthentication::Shared>();
  // How many closes of a root's push port fail from now on.
  std::shared_ptr<int> failPushPortCloses = std::make_shared<int>(0);
  // How many fresh runtimes after a deletion cannot be built from now on.
  int failFreshRuntimes = 0;
  // Where the roots cache cloud clips; the application's cache folder unless set.
  std::function<QString()> cloudCache;
  // The largest picture the test camera gives.
  std::pair<int, int> cameraSize = {320, 240};
  // The timers of its Space camera's live runtime; the platform's unless set.
  decltype(QuillfenceServicesOptions::durableCameraTimers) durableCameraTimers;
};

// Waits for a step of the running applications. Each runs its real key derivation and pipelines under
// the sanitizers while the rest of the suite shares the machine, so a step that takes a second alone
// may take most of a minute; only then does the wait give up.
inline bool awaitStep(const std::function<bool()> &condition) {
  return processUntil(condition, std::chrono::seconds(60));
}

// One running application over an installation, driven through its widgets.
struct RunningApp {
  explicit RunningApp(AccountInstallation &installation) : app(installation.build(), installation.options()) {
    app.start();
    app.window()->resize(1100, 800);
    app.show();
  }
  ~RunningApp() { waitForTask(app.dispose()); }

  QWidget *find(const QString &key) const { return app.window()->findChild<QWidget *>(key); }
  template <typename T>
  T *findAs(const QString &key) const {
    return app.window()->findChild<T *>(key);
  }
  bool shows(const QString &text) const { return testing::visibleTexts(app.window()).contains(text); }
  // The button is looked up afresh on every poll: a page may rebuild it while it waits to be enabled.
  void click(const QString &key) {
    QAbstractButton *button = nullptr;
    ASSERT_TRUE(awaitStep([&] { return (button = findAs<QAbstractButton>(key)) && button->isEnabled(); }))
        << key.toStdString();
    button->click();
  }
  // The viewer's shell, past the first pairing page a new viewer lands in.
  void enterViewer() {
    ASSERT_TRUE(awaitStep([&] { return findAs<QAbstractButton>(DeviceRoleScreen::kViewerKey) != nullptr; }));
    findAs<QAbstractButton>(DeviceRoleScreen::kViewerKey)->click();
    QWidget *pairing = nullptr;
    if (processUntil([&] { return (pairing = find(QStringLiteral("pair-viewer-screen"))) != nullptr; },
                     std::chrono::seconds(3))) {
      ProtectedNavigator::of(pairing)->popPage(pairing);
    }
    ASSERT_TRUE(awaitStep([&] { return find(QStringLiteral("topbar-account-space")) != nullptr; }));
  }
  // The shell's Camera Mode control in the layout shown now, or null while none is shown.
  QAbstractButton *cameraModeButton() const {
    for (const char *key : {"desktop-camera-mode", "topbar-camera-mode", "compact-camera-mode"}) {
      for (QAbstractButton *button : app.window()->findChildren<QAbstractButton *>(key)) {
        if (button->isVisible()) return button;
      }
    }
    return nullptr;
  }
  AccountSpacePanel *openPanel() {
    findAs<QAbstractButton>(QStringLiteral("topbar-account-space"))->click();
    AccountSpacePanel *panel = nullptr;
    awaitStep([&] { return (panel = findAs<AccountSpacePanel>(AccountSpacePanel::kKey)) && panel->isVisible(); });
    return panel;
  }
  // Answers the open confirmation dialog `key` through its affirmative button (one answered before may
  // still be there, hidden, until it is deleted).
  void confirm(const QString &key, const QString &confirmKey, bool tick = false) {
    QDialog *dialog = nullptr;
    ASSERT_TRUE(awaitStep([&] {
      for (QDialog *open : app.window()->findChildren<QDialog *>(key)) dialog = open->isVisible() ? open : dialog;
      return dialog != nullptr;
    })) << key.toStdString();
    if (tick) {
      for (QCheckBox *box : dialog->findChildren<QCheckBox *>()) box->setChecked(true);
    }
    if (auto *typed = dialog->findChild<QLineEdit *>(QStringLiteral("account-deletion-confirmation-text"))) {
      typed->setText(QStringLiteral("DELETE"));
    }
    dialog->findChild<QPushButton *>(confirmKey)->click();
  }

  QuillfenceApp app;
};

inline void createSpace(RunningApp &running, const QString &spaceName = QStringLiteral("Lake house")) {
  ASSERT_NE(running.openPanel(), nullptr);
  ASSERT_TRUE(awaitStep([&] { return running.find(QStringLiteral("account-space-create")) != nullptr; }));
  running.findAs<QLineEdit>(QStringLiteral("account-display-name"))->setText(QStringLiteral("Ada"));
  running.findAs<QLineEdit>(QStringLiteral("account-space-name"))->setText(spaceName);
  running.click(QStringLiteral("create-private-space"));
  ASSERT_TRUE(awaitStep([&] { return running.find(QStringLiteral("account-space-connected")) != nullptr; }))
      << testing::visibleTexts(running.app.window()).join(" | ").toStdString();
}

// From the open account panel of a Space's owner: enrolls this installation as a camera of the Space and
// gives its enrollment as saved (in `enrollment`).
inline void enrollThisInstallation(RunningApp &running, std::optional<CameraEnrollment> &enrollment) {
  running.click(QStringLiteral("enroll-this-installation-camera"));
  ASSERT_TRUE(awaitStep([&] {
    return running.shows("Camera enrollment confirmed. This installation now appears in Authorized cameras.");
  }));
  enrollment = waitForTask(running.app.services()->records().cameraEnrollmentVault().load());
  ASSERT_TRUE(enrollment.has_value());
}

// Opens Camera Mode of this installation; its screen once its capture runs, or none when a step never
// came.
inline CameraStationScreen *openCameraMode(RunningApp &camera) {
  QAbstractButton *cameraMode = nullptr;
  if (!awaitStep([&] { return (cameraMode = camera.cameraModeButton()) != nullptr; })) return nullptr;
  cameraMode->click();
  CameraStationScreen *station = nullptr;
  if (!awaitStep([&] {
        station = camera.app.window()->findChild<CameraStationScreen *>();
        return station && station->controller()->capture().state().phase == CameraCapturePhase::active;
      })) {
    return nullptr;
  }
  return station;
}

// The Members destination of a running application, after closing the account panel.
inline void openMembers(RunningApp &running) {
  for (QDialog *dialog : running.app.window()->findChildren<QDialog *>()) {
    if (dialog->isVisible()) dialog->accept();
  }
  running.app.shell()->controller()->selectDestination(3, true, true);
  ASSERT_TRUE(awaitStep([&] {
    QWidget *page = running.find(QStringLiteral("members-screen"));
    return page && page->isVisible();
  }));
}

// From the owner's open Members page: invites a member household to one camera (to live view, and to
// talk when `talk`) and confirms the code saved, as the card asks before the code is handed over (once
// the member has accepted, the page's next poll retires the card, and with it the button; the poll runs
// often here, so that it comes before any later step, as under a loaded machine it may). The code, or
// empty when a step never came.
inline QString inviteToCamera(RunningApp &owner, const QString &cameraId, bool talk = false) {
  owner.click(QStringLiteral("invite-household-member"));
  auto *invite = owner.findAs<CreateInvitationDialog>(QStringLiteral("household-invite-dialog"));
  QCheckBox *scope = nullptr;
  if (!invite || !awaitStep([&] {
        return (scope = invite->findChild<QCheckBox *>(QStringLiteral("invite-camera-") + cameraId)) != nullptr;
      })) {
    return QString();
  }
  scope->click();
  if (talk) {
    QAbstractButton *chip = nullptr;
    if (!awaitStep([&] {
          return (chip = invite->findChild<QAbstractButton *>(QStringLiteral("invite-camera-talk-") + cameraId)) !=
                 nullptr;
        })) {
      return QString();
    }
    chip->click();
  }
  owner.click(QStringLiteral("review-invitation-scope"));
  owner.click(QStringLiteral("create-reviewed-invitation"));
  QLabel *codeLabel = nullptr;
  if (!awaitStep([&] {
        codeLabel = owner.findAs<QLabel>(QStringLiteral("household-invitation-manual-code"));
        return codeLabel && codeLabel->isVisible();
      })) {
    return QString();
  }
  const QString code = codeLabel->text();
  owner.app.window()->findChild<MembersScreen *>()->setPendingInvitationPoll(std::chrono::milliseconds(300));
  owner.click(QStringLiteral("confirm-household-invitation-saved"));
  if (!awaitStep([&] { return owner.find(QStringLiteral("household-invitation-transfer")) == nullptr; })) {
    return QString();
  }
  return code;
}

// A new member household makes its own Space and joins the owner's with the code from its Members
// page; whether the membership shows.
inline bool joinWithCode(RunningApp &member, const QString &code) {
  member.enterViewer();
  createSpace(member);
  openMembers(member);
  member.click(QStringLiteral("join-shared-space"));
  if (!awaitStep([&] { return member.find(QStringLiteral("household-invitation-code-entry")) != nullptr; })) {
    return false;
  }
  member.findAs<QPlainTextEdit>(QStringLiteral("household-invitation-code-entry"))->setPlainText(code);
  member.click(QStringLiteral("review-household-invitation"));
  member.click(QStringLiteral("accept-household-invitation"));
  return awaitStep([&] { return member.find(QStringLiteral("real-shared-space-membership")) != nullptr; });
}

// From the owner's running application: invites the member household to one camera from the Members
// page, and the member accepts it as a new household; whether the membership shows.
inline bool shareCameraWith(RunningApp &owner, RunningApp &member, const QString &cameraId, bool talk = false) {
  openMembers(owner);
  const QString code = inviteToCamera(owner, cameraId, talk);
  return !code.isEmpty() && joinWithCode(member, code);
}

// The account of the installation's enrollment, or empty before there is one.
inline QString accountIdOf(RunningApp &running) {
  const auto enrollment = waitForTask(running.app.services()->records().accountEnrollmentVault().load());
  return enrollment ? enrollment->accountId() : QString();
}

// Opens the newest clip from Events and plays it; the text shown when it did not play or did not show
// where it stands.
inline std::optional<QString> playNewestClip(RunningApp &running) {
  running.click(QStringLiteral("sidebar-destination-events"));
  running.click(QStringLiteral("refresh-remote-encrypted-event-media"));
  running.click(QStringLiteral("open-remote-encrypted-clip-0"));
  QAbstractButton *toggle = nullptr;
  QLabel *message = nullptr;
  if (!awaitStep([&] {
        toggle = running.findAs<QAbstractButton>(QStringLiteral("toggle-remote-encrypted-playback"));
        message = running.findAs<QLabel>(QStringLiteral("remote-encrypted-playback-message"));
        return (toggle && toggle->isVisible()) || (message && message->isVisible());
      })) {
    return QStringLiteral("the playback screen did not settle");
  }
  if (message && message->isVisible()) return message->text();
  toggle->click();
  if (!awaitStep([&] { return toggle->text() == QStringLiteral("Pause"); })) return QStringLiteral("not playing");
  // Where the clip stands against its duration ("00:01 / 00:02").
  auto *position = running.findAs<QLabel>(QStringLiteral("remote-encrypted-playback-position"));
  if (!position || !position->isVisible() || !position->text().contains(QStringLiteral(" / "))) {
    return QStringLiteral("no position shown");
  }
  running.click(QStringLiteral("close-remote-encrypted-playback"));
  return std::nullopt;
}

}  // namespace qf::testing
