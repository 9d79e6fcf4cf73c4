// A notification tap through the scripted native layer, the activation coordinator and the bridge to
// a real shell: nothing opens before the gate does; then the shell checks the tap's account and Space
// against its own, scopes and reloads the alert and cloud clip feeds of that Space, and brings Events
// to the front, also from the role screen.
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/adaptive_shell_controller.h"

#include "presentation/applock/protected_navigator.h"
#include "presentation/settings/local_media_retention_section.h"
#include "support/media_library_fixture.h"

#include "media/cloud_playback/remote_encrypted_event_media_port.h"
#include "network/motion_alerts/motion_alert_runtime.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "push/port/scripted_native_push_layer.h"
#include "security/store/platform_secret_store.h"
#include "listing_clip_port.h"
#include "shell_rig.h"
#include "support/file_backed_keychain.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

const QString kAccount = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
const QString kSpace = QStringLiteral("AgICAgICAgICAgICAgICAg");
const QString kOtherSpace = QStringLiteral("AwMDAwMDAwMDAwMDAwMDAw");

AccountSession session(const QString &space) {
  const std::string token(43, 'A');
  return AccountSession(SecretBytes(token.begin(), token.end()), 1, kAccount, QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ"),
                        QDateTime::currentMSecsSinceEpoch() + 3'600'000, space);
}

Json tap(char n) {
  return Json{{"v", 1},
              {"kind", "motion_alert_available"},
              {"notificationId", PushNotificationId(QByteArray(16, n)).text().toStdString()}};
}

// What the two feeds asked for: each alert page and each clip listing with its Space, and whether
// Events was in front at that moment.
struct FeedRequests {
  QStringList alertSpaces;
  QStringList clipSpaces;
  int beforeEvents = 0;
  std::function<bool()> eventsShown;
  void note(QStringList &list, const QString &spaceId) {
    list.append(spaceId);
    if (eventsShown && !eventsShown()) ++beforeEvents;
  }
};

class CountingAlertPort : public QuillfenceForegroundMotionAlertPort {
 public:
  CountingAlertPort(SecureMotionAlertSeenCursorStore &store, FeedRequests &requests)
      : QuillfenceForegroundMotionAlertPort({}, {}, store), requests_(requests) {}
  QCoro::Task<ControlPlaneMotionAlertFeed> fetchFeed(QString spaceId,
                                                     std::optional<ControlPlaneMotionAlertCursor> after,
                                                     int limit) override {
    requests_.note(requests_.alertSpaces, spaceId);
    co_return ControlPlaneMotionAlertFeed({}, after, after, limit, spaceId);
  }
  QCoro::Task<std::optional<ControlPlaneMotionAlertCursor>> loadSeenCursor(QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<> saveSeenCursor(QString, ControlPlaneMotionAlertCursor, QString) override { co_return; }

 private:
  FeedRequests &requests_;
};

// The alert and clip feeds of a shell, over ports that only count what they are asked.
struct ShellFeeds {
  ShellFeeds() : store(std::make_unique<testing::FileBackedKeychain>(dir.filePath("k.json"))), seen(store) {}
  void addTo(AdaptiveShellServices &services) {
    services.createForegroundMotionAlerts = [this] {
      return std::make_shared<ForegroundMotionAlertController>(alertPort);
    };
    services.createRemoteEncryptedEventMedia = [this] {
      return std::make_shared<RemoteEncryptedEventMediaController>(
          std::make_unique<testing::ListingClipPort>([this](const QString &spaceId) {
            requests.note(requests.clipSpaces, spaceId);
            return std::vector<RemoteEncryptedEventMediaPort::Clip>{};
          }));
    };
  }

  QTemporaryDir dir;
  PlatformSecretStore store;
  SecureMotionAlertSeenCursorStore seen;
  FeedRequests requests;
  CountingAlertPort alertPort{seen, requests};
};

struct PushShellFixture {
  explicit PushShellFixture(ShellFeeds *feeds = nullptr, std::function<QCoro::Task<>()> onAccountContextChanged = {},
                            std::function<void(AdaptiveShellServices &)> more = {})
      : lock(false) {
    lock.finish(lock.start([&] { return lock.controller->initialize(); }));
    account.view = true;
    account.account = kAccount;
    account.space = kSpace;
    AdaptiveShellServices services;
    services.appLock = lock.controller.get();
    services.account = &account;
    services.pushBridge = &bridge;
    if (feeds) feeds->addTo(services);
    services.onAccountContextChanged = std::move(onAccountContextChanged);
    if (more) {
      // As the application holds it: the shell is the root page of the protected navigator.
      more(services);
      navigator = std::make_unique<ProtectedNavigator>(QStringLiteral("push"), [&](ProtectedNavigator &hosting) {
        return hosted = new AdaptiveShell(std::move(services), &hosting);
      });
      navigator->resize(1280, 860);
      navigator->show();
    } else {
      shell = std::make_unique<AdaptiveShell>(std::move(services), nullptr);
      shell->resize(1280, 860);
      shell->show();
    }
    waitForTask(activation.start());
  }
  ~PushShellFixture() {
    shell.reset();
    navigator.reset();
    waitForTask(activation.close());
    waitForTask(port.close());
  }
  void send(char n) {
    native->activationEvents()->send(tap(n));
    testing::settleWidgets();
  }
  AdaptiveShell *theShell() const { return shell ? shell.get() : hosted.data(); }
  const AdaptiveShellState &state() const { return theShell()->controller()->state(); }

  testing::AppLockRig lock;
  testing::FakeAccountSnapshot account;
  std::shared_ptr<testing::ScriptedNativePushLayer> native = std::make_shared<testing::ScriptedNativePushLayer>();
  MethodChannelPlatformPushPort port{native};
  PushActivationCoordinator activation{port, [this](PushEventsNavigation) { return bridge.openEvents(); },
                                       [this](AccountSession s) { return bridge.refreshAuthorizedFeeds(std::move(s)); },
                                       [] { return []() -> QCoro::Task<> { co_return; }(); }};
  PushShellBridge bridge{[this] { activation.retryPending(); }};
  std::unique_ptr<AdaptiveShell> shell;
  std::unique_ptr<ProtectedNavigator> navigator;
  QPointer<AdaptiveShell> hosted;
};

TEST(ShellPushBridgeTest, ATapOpensEventsOnlyOnceTheGateOpens) {
  PushShellFixture fixture;
  ASSERT_TRUE(fixture.bridge.isAttached());
  EXPECT_FALSE(fixture.state().viewerRoleChosen);

  fixture.send(1);
  fixture.activation.updateGate(session(kSpace), false);
  testing::settleWidgets();
  EXPECT_FALSE(fixture.state().viewerRoleChosen);  // locked: the tap waits
  EXPECT_EQ(fixture.activation.pendingCount(), 1u);

  fixture.activation.updateGate(session(kSpace), true);
  ASSERT_TRUE(testing::processUntil([&] { return fixture.activation.pendingCount() == 0; }));
  EXPECT_TRUE(fixture.state().viewerRoleChosen);  // a tap makes this device a viewer
  EXPECT_EQ(fixture.state().selectedIndex, kShellEventsIndex);
}

TEST(ShellPushBridgeTest, ATapForAnotherSpaceDoesNotOpenEvents) {
  PushShellFixture fixture;
  fixture.shell->controller()->chooseViewerRole();
  ASSERT_TRUE(testing::processUntil([&] { return fixture.state().viewerRoleChosen; }));
  fixture.shell->controller()->selectDestination(0);
  fixture.activation.updateGate(session(kOtherSpace), true);
  fixture.send(2);
  testing::settleWidgets();
  EXPECT_EQ(fixture.state().selectedIndex, 0);
  EXPECT_EQ(fixture.activation.pendingCount(), 1u);  // kept for a retry while the scope holds
  fixture.shell.reset();
  EXPECT_FALSE(fixture.bridge.isAttached());
}

TEST(ShellPushBridgeTest, ATapScopesAndReloadsBothFeedsOfItsSpaceBeforeEventsOpens) {
  ShellFeeds feeds;
  PushShellFixture fixture(&feeds);
  feeds.requests.eventsShown = [&] { return fixture.state().selectedIndex == kShellEventsIndex; };
  fixture.shell->controller()->chooseViewerRole();
  ASSERT_TRUE(testing::processUntil([&] { return fixture.state().viewerRoleChosen; }));
  fixture.shell->controller()->selectDestination(0);
  // Both feeds start on the shell's Space.
  ASSERT_TRUE(testing::processUntil(
      [&] { return feeds.requests.alertSpaces.contains(kSpace) && feeds.requests.clipSpaces.contains(kSpace); }));

  // The account view moved to another Space, and the feeds have not heard of it yet: a tap for that
  // Space scopes both feeds to it and reloads them before Events opens.
  fixture.account.space = kOtherSpace;
  feeds.requests = FeedRequests{{}, {}, 0, feeds.requests.eventsShown};
  fixture.activation.updateGate(session(kOtherSpace), true);
  fixture.send(3);
  ASSERT_TRUE(testing::processUntil([&] { return fixture.activation.pendingCount() == 0; }));
  EXPECT_EQ(fixture.state().selectedIndex, kShellEventsIndex);
  EXPECT_TRUE(feeds.requests.alertSpaces.contains(kOtherSpace)) << feeds.requests.alertSpaces.join(',').toStdString();
  EXPECT_TRUE(feeds.requests.clipSpaces.contains(kOtherSpace)) << feeds.requests.clipSpaces.join(',').toStdString();
  EXPECT_FALSE(feeds.requests.alertSpaces.contains(kSpace));
  EXPECT_FALSE(feeds.requests.clipSpaces.contains(kSpace));
  EXPECT_GE(feeds.requests.beforeEvents, 2);
  EXPECT_EQ(fixture.shell->controller()->remoteEncryptedMedia()->state().phase, RemoteEncryptedEventMediaPhase::ready);
}

// A confirmation open on a page of the shell (here the Settings page's cleanup review) is closed as a
// no before Events opens: it neither stays in front of Events nor can it still apply its change.
TEST(ShellPushBridgeTest, ATapClosesAConfirmationOfAShellPageAsANo) {
  QTemporaryDir directory;
  testing::MediaLibraryFixture media(directory.filePath(QStringLiteral("media")));
  media.capture(QByteArray(2000, 'a'), MediaLibraryKind::snapshot, QStringLiteral("jpg"),
                QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC));
  MediaRetentionPreferencesStore store(&media.fileSystem());
  LocalMediaRetentionOperations operations = localMediaRetentionOperations(media.library(), store);
  operations.nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
  LocalMediaRetentionController retention(operations);
  PushShellFixture fixture(nullptr, {}, [&retention](AdaptiveShellServices &services) {
    services.flows.mediaRetentionSection = [&retention]() -> QWidget * {
      return new LocalMediaRetentionSection(&retention, {});
    };
  });
  fixture.theShell()->controller()->chooseViewerRole();
  ASSERT_TRUE(testing::processUntil([&] { return fixture.state().viewerRoleChosen; }));
  fixture.theShell()->controller()->selectDestination(4);
  ASSERT_TRUE(testing::processUntil([&] { return retention.state().status == LocalMediaRetentionStatus::ready; }));
  retention.setEnabled(true);
  testing::settleWidgets();
  auto *review = fixture.navigator->findChild<QAbstractButton *>(QStringLiteral("retention-review-button"));
  ASSERT_TRUE(review && review->isEnabled());
  review->click();
  const auto openDialog = []() -> QDialog * {
    for (QWidget *window : QApplication::topLevelWidgets()) {
      if (auto *dialog = qobject_cast<QDialog *>(window); dialog && dialog->isVisible()) return dialog;
    }
    return nullptr;
  };
  ASSERT_TRUE(testing::processUntil([&] { return openDialog() != nullptr; }));

  fixture.activation.updateGate(session(kSpace), true);
  fixture.send(4);
  ASSERT_TRUE(testing::processUntil([&] { return fixture.activation.pendingCount() == 0; }));
  EXPECT_EQ(fixture.state().selectedIndex, kShellEventsIndex);
  EXPECT_EQ(openDialog(), nullptr) << "nothing stays in front of Events";
  // Had it stayed, a yes given now would still have deleted media and saved the policy.
  if (QDialog *left = openDialog()) left->accept();
  testing::processUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(waitForTask(media.library().listItems()).size(), 1);
  EXPECT_FALSE(waitForTask(MediaRetentionPreferencesStore(&media.fileSystem()).load()).enabled);
}

TEST(ShellPushBridgeTest, OnlyAnotherAccountViewReachesTheApplicationsPushGate) {
  int reported = 0;
  PushShellFixture fixture(nullptr, [&reported]() -> QCoro::Task<> {
    ++reported;
    co_return;
  });
  // (what the view becomes, reports so far): a refresh that changes nothing notifies as well.
  const auto change = [&](bool view, const QString &space, const QString &version) {
    fixture.account.view = view;
    fixture.account.space = space;
    fixture.account.version = version;
    emit fixture.account.stateChanged();
    testing::settleWidgets();
  };
  change(true, kSpace, QStringLiteral("v1"));
  EXPECT_EQ(reported, 1);
  change(true, kSpace, QStringLiteral("v1"));  // refreshed, unchanged
  EXPECT_EQ(reported, 1);
  change(true, kOtherSpace, QStringLiteral("v1"));  // another Space
  EXPECT_EQ(reported, 2);
  change(true, kOtherSpace, QStringLiteral("v2"));  // other authorisations
  EXPECT_EQ(reported, 3);
  change(false, kOtherSpace, QStringLiteral("v2"));  // signed out
  EXPECT_EQ(reported, 4);
  change(false, kOtherSpace, QStringLiteral("v2"));
  EXPECT_EQ(reported, 4);
}

}  // namespace
}  // namespace qf
