// The shell's foreground Space alerts on Qt's offscreen platform, over a feed controller whose port a
// test scripts: the Events badge counts the unread alerts, Events shows the "Space alerts" section
// first and opening it marks the alerts seen (also those that arrive while it is shown); the feed
// follows the account view (a new Space, no view, a changed authorisation) and the application's
// foreground, and is released when the shell goes; so is the Members page's playback policy
// controller.
#include "presentation/shell/adaptive_shell.h"

#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/members/camera_playback_policy_controller.h"
#include "presentation/shell/navigation_parts.h"
#include "security/store/platform_secret_store.h"
#include "listing_clip_port.h"
#include "shell_rig.h"
#include "support/file_backed_keychain.h"
#include "support/scaled_text.h"
#include "support/screen_text.h"
#include "support/text_fit.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

ControlPlaneMotionAlertCursor shellAlertCursor(qint64 n) {
  QByteArray bytes(8, '\0');
  qToBigEndian<qint64>(n, bytes.data());
  return ControlPlaneMotionAlertCursor::fromBytes(bytes);
}

QString shellAlertId(int n) {
  QByteArray bytes(16, '\x02');
  qToBigEndian<qint32>(n, bytes.data());
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Serves `pending` new alerts on the next page and remembers the scopes and saved positions it saw.
class ShellScriptedAlertPort : public QuillfenceForegroundMotionAlertPort {
 public:
  explicit ShellScriptedAlertPort(SecureMotionAlertSeenCursorStore &store)
      : QuillfenceForegroundMotionAlertPort({}, {}, store) {}
  QCoro::Task<ControlPlaneMotionAlertFeed> fetchFeed(QString spaceId,
                                                     std::optional<ControlPlaneMotionAlertCursor> after,
                                                     int limit) override {
    ++fetches;
    std::vector<ControlPlaneMotionAlert> page;
    for (; pending > 0; --pending) {
      ++served;
      std::optional<ControlPlaneEncryptedMotionMedia> media;
      if (mediaAsset) media.emplace(*mediaAsset, 1'700'000'000'002 + served);
      page.emplace_back(shellAlertId(served), shellAlertId(900), 1, 1'700'000'000'000 + served,
                        1'700'000'000'001 + served, shellAlertCursor(served), std::move(media));
    }
    auto next = page.empty() ? after : std::optional(page.back().cursor());
    co_return ControlPlaneMotionAlertFeed(std::move(page), next, after, limit, spaceId);
  }
  QCoro::Task<std::optional<ControlPlaneMotionAlertCursor>> loadSeenCursor(QString accountId,
                                                                           QString spaceId) override {
    scopes.append(accountId + QLatin1Char('/') + spaceId);
    co_return std::nullopt;
  }
  QCoro::Task<> saveSeenCursor(QString, ControlPlaneMotionAlertCursor cursor, QString) override {
    saved.push_back(cursor);
    co_return;
  }

  int pending = 0;
  int served = 0;
  int fetches = 0;
  // The encrypted clip the alerts served next name, if any.
  std::optional<QString> mediaAsset;
  QStringList scopes;
  std::vector<ControlPlaneMotionAlertCursor> saved;
};

// The Space's cloud clips as the server lists them, with a count of the listings asked for.
struct ShellClipListing {
  std::vector<RemoteEncryptedEventMediaPort::Clip> clips;
  int listings = 0;
};

class ShellForegroundAlertsTest : public ::testing::Test {
 protected:
  ShellForegroundAlertsTest()
      : lock_(false),
        store_(std::make_unique<testing::FileBackedKeychain>(dir_.filePath("k.json"))),
        seen_(store_),
        port_(seen_) {
    account_.view = true;
    account_.account = shellAlertId(501);
    account_.space = shellAlertId(502);
    account_.version = QStringLiteral("v1");
  }
  ~ShellForegroundAlertsTest() override {
    shell_.reset();
    EXPECT_TRUE(released_);
  }
  void openShell(bool withClips = false, bool chooseViewer = true) {
    lock_.finish(lock_.start([&] { return lock_.controller->initialize(); }));
    AdaptiveShellServices services;
    services.appLock = lock_.controller.get();
    services.account = &account_;
    if (withClips) {
      services.createRemoteEncryptedEventMedia = [this] {
        return std::make_shared<RemoteEncryptedEventMediaController>(
            std::make_unique<testing::ListingClipPort>([this](const QString &) {
              ++listing_.listings;
              return listing_.clips;
            }));
      };
    }
    services.createForegroundMotionAlerts = [this] {
      return std::shared_ptr<ForegroundMotionAlertController>(new ForegroundMotionAlertController(port_),
                                                              [this](ForegroundMotionAlertController *feed) {
                                                                released_ = true;
                                                                delete feed;
                                                              });
    };
    shell_ = std::make_unique<AdaptiveShell>(std::move(services), nullptr);
    shell_->resize(1280, 860);
    shell_->show();
    if (chooseViewer) this->chooseViewer();
  }
  void chooseViewer() {
    shell_->findChild<QAbstractButton *>("choose-viewer-role")->click();
    ASSERT_TRUE(processUntil([&] { return shell_->controller()->state().viewerRoleChosen; }));
  }
  ForegroundMotionAlertController &feed() const { return *shell_->controller()->foregroundAlerts(); }
  int badge() const {
    int shown = 0;
    for (const NavigationAlertIcon *icon : shell_->findChildren<NavigationAlertIcon *>()) {
      if (icon->isVisibleTo(shell_.get())) shown = std::max(shown, icon->unreadCount());
    }
    return shown;
  }
  void arrive(int alerts) {
    port_.pending = alerts;
    waitForTask(feed().pollNow());
  }

  testing::AppLockRig lock_;
  QTemporaryDir dir_;
  PlatformSecretStore store_;
  SecureMotionAlertSeenCursorStore seen_;
  ShellScriptedAlertPort port_;
  ShellClipListing listing_;
  testing::FakeAccountSnapshot account_;
  std::unique_ptr<AdaptiveShell> shell_;
  bool released_ = false;
};

// The first shared clip: its alert arrives reading "Encrypted clip available", and the clip it names
// shows in the cloud clip list without a press of that list's refresh. An alert for a clip already
// listed, or one without a clip, reloads nothing.
TEST_F(ShellForegroundAlertsTest, AnAlertThatNamesANewClipBringsTheClipIntoTheList) {
  ASSERT_NO_FATAL_FAILURE(openShell(true));
  RemoteEncryptedEventMediaController *clips = shell_->controller()->remoteEncryptedMedia();
  ASSERT_NE(clips, nullptr);
  ASSERT_TRUE(processUntil([&] {
    return feed().state().phase == ForegroundMotionAlertPhase::ready &&
           clips->state().phase == RemoteEncryptedEventMediaPhase::ready && listing_.listings == 1;
  }));
  EXPECT_TRUE(clips->state().clips.empty());

  // The camera shares its clip: the server lists it and the alert names it.
  const QString asset = shellAlertId(700);
  listing_.clips = {std::make_shared<const AuthorizedRemoteEncryptedClip>(
      asset, shellAlertId(1), shellAlertId(900), 1, QDateTime::fromMSecsSinceEpoch(1'700'000'000'001, Qt::UTC))};
  port_.mediaAsset = asset;
  arrive(1);
  ASSERT_TRUE(processUntil([&] { return clips->state().clips.size() == 1; }))
      << "the clip list was never reloaded: " << listing_.listings << " listing(s)";
  EXPECT_EQ(clips->state().clips.front()->assetId(), asset);
  EXPECT_EQ(listing_.listings, 2);

  // Nothing new to list: a later alert without a clip, and the same alerts polled again.
  port_.mediaAsset.reset();
  arrive(1);
  waitForTask(feed().pollNow());
  processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(listing_.listings, 2);
}

TEST_F(ShellForegroundAlertsTest, TheBadgeCountsUnreadAlertsAndEventsMarksThemSeen) {
  ASSERT_NO_FATAL_FAILURE(openShell());
  ASSERT_TRUE(processUntil([&] { return feed().state().phase == ForegroundMotionAlertPhase::ready; }))
      << feed().state().toString();
  EXPECT_EQ(port_.scopes, QStringList{shellAlertId(501) + QLatin1Char('/') + shellAlertId(502)});
  EXPECT_TRUE(feed().state().foregroundPolling);
  arrive(3);
  ASSERT_TRUE(processUntil([&] { return badge() == 3; }));
  EXPECT_TRUE(port_.saved.empty());

  // Events shows the section first; opening it saves the newest position and clears the badge.
  auto *section = shell_->findChild<QWidget *>("foreground-space-alerts-section");
  ASSERT_NE(section, nullptr);
  EXPECT_NE(shell_->findChild<QWidget *>("foreground-space-alert-2"), nullptr);
  shell_->controller()->selectDestination(kShellEventsIndex);
  ASSERT_TRUE(processUntil([&] { return badge() == 0 && !port_.saved.empty(); }));
  EXPECT_EQ(port_.saved.back(), shellAlertCursor(3));
  EXPECT_EQ(feed().state().unreadCount, 0);

  // While Events is shown, new alerts count as seen at once.
  arrive(2);
  ASSERT_TRUE(processUntil([&] { return port_.saved.back() == shellAlertCursor(5); }));
  EXPECT_EQ(feed().state().unreadCount, 0);
  EXPECT_EQ(badge(), 0);

  // Elsewhere they count again.
  shell_->controller()->selectDestination(0);
  arrive(1);
  ASSERT_TRUE(processUntil([&] { return badge() == 1; }));
  EXPECT_EQ(port_.saved.back(), shellAlertCursor(5));
}

// The banner belongs to the Space the shell shows: none speaks over the role question before a role is
// chosen, and the banner of one Space goes when the feed turns to another (a member revoked there and
// sent back to its own Space), whose own first alerts raise a banner of their own.
TEST_F(ShellForegroundAlertsTest, TheAlertBannerBelongsToTheSpaceShownAndNeverToTheRoleQuestion) {
  ASSERT_NO_FATAL_FAILURE(openShell(false, false));
  ASSERT_TRUE(processUntil([&] { return feed().state().phase == ForegroundMotionAlertPhase::ready; }));
  auto *bar = shell_->findChild<QLabel *>("shell-snack-bar");
  ASSERT_NE(bar, nullptr);
  arrive(14);
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(bar->isVisible()) << bar->text().toStdString();
  ASSERT_NO_FATAL_FAILURE(chooseViewer());
  shell_->controller()->selectDestination(2);
  arrive(1);
  ASSERT_TRUE(processUntil([&] { return bar->isVisible(); }));
  EXPECT_EQ(bar->text(), QStringLiteral("15 new foreground motion alerts"));

  account_.space = shellAlertId(503);
  emit account_.stateChanged();
  ASSERT_TRUE(processUntil([&] { return !bar->isVisible(); })) << bar->text().toStdString();
  arrive(2);
  ASSERT_TRUE(processUntil([&] { return bar->isVisible(); }));
  EXPECT_EQ(bar->text(), QStringLiteral("2 new foreground motion alerts"));
  // A message that is not the banner stays when the feed turns again.
  shell_->controller()->notify(QStringLiteral("This protected camera link expired."));
  account_.space = shellAlertId(504);
  emit account_.stateChanged();
  processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->text(), QStringLiteral("This protected camera link expired."));
}

// The banner that leads to Events stands in its own room at the window's foot: at every window size and
// text scale it lies over no control of the pages (the sidebar's account card, the navigation, a
// page's buttons) and shows its text and buttons whole; dismissed, it gives the pages their room back.
TEST_F(ShellForegroundAlertsTest, TheAlertBannerNeverLiesOverAControl) {
  ASSERT_NO_FATAL_FAILURE(openShell());
  ASSERT_TRUE(processUntil([&] { return feed().state().phase == ForegroundMotionAlertPhase::ready; }));
  shell_->controller()->selectDestination(2);
  arrive(3);
  auto *bar = shell_->findChild<QLabel *>("shell-snack-bar");
  auto *action = shell_->findChild<QPushButton *>("shell-snack-bar-action");
  auto *dismiss = shell_->findChild<QPushButton *>("shell-snack-bar-dismiss");
  ASSERT_TRUE(bar && action && dismiss);
  ASSERT_TRUE(processUntil([&] { return bar->isVisible(); }));
  EXPECT_EQ(bar->text(), QStringLiteral("3 new foreground motion alerts"));
  auto *pages = shell_->findChild<QWidget *>("viewer-shell");
  ASSERT_NE(pages, nullptr);
  const QList<QWidget *> banner{bar, action, dismiss};
  const QSize sizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};
  for (const double scale : {1.0, 1.25}) {
    testing::ScaledText text(scale);
    for (const QSize size : sizes) {
      SCOPED_TRACE(QStringLiteral("%1x%2 at %3").arg(size.width()).arg(size.height()).arg(scale).toStdString());
      shell_->resize(size);
      testing::settleWidgets();
      ASSERT_TRUE(bar->isVisible());
      QRect covered;
      for (QWidget *part : banner) {
        if (part->isVisible()) covered |= part->geometry();
      }
      EXPECT_LT(pages->geometry().bottom(), covered.top()) << "the pages end above the banner";
      for (QWidget *widget : shell_->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(shell_.get()) || banner.contains(widget)) continue;
        if (!qobject_cast<QAbstractButton *>(widget) && !qobject_cast<QLineEdit *>(widget)) continue;
        const QRect area(widget->mapTo(shell_.get(), QPoint(0, 0)), widget->size());
        EXPECT_FALSE(area.intersects(covered)) << widget->objectName().toStdString() << " lies under the banner";
      }
      QStringList cut;
      for (const QString &finding : testing::cutTexts(shell_.get())) {
        if (finding.contains(QStringLiteral("shell-snack-bar"))) cut << finding;
      }
      EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
      EXPECT_TRUE(testing::blankControls(bar->parentWidget()).filter(QStringLiteral("shell-snack-bar")).isEmpty());
    }
  }
  dismiss->click();
  testing::settleWidgets();
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(pages->geometry().bottom(), shell_->height() - 1) << "the pages take the room back";
}

TEST_F(ShellForegroundAlertsTest, TheFeedFollowsTheAccountViewAndTheForeground) {
  ASSERT_NO_FATAL_FAILURE(openShell());
  ASSERT_TRUE(processUntil([&] { return feed().state().phase == ForegroundMotionAlertPhase::ready; }));
  arrive(2);
  ASSERT_EQ(feed().state().alerts.size(), 2u);

  // Hidden: polling stops; back in front it polls again at once.
  shell_->controller()->handleLifecycle(Qt::ApplicationHidden);
  EXPECT_FALSE(feed().state().foregroundPolling);
  const int fetches = port_.fetches;
  shell_->controller()->handleLifecycle(Qt::ApplicationActive);
  EXPECT_TRUE(feed().state().foregroundPolling);
  ASSERT_TRUE(processUntil([&] { return port_.fetches > fetches; }));

  // A changed authorisation keeps the scope and reads the feed again from its start; the same view
  // again changes nothing.
  const int beforeRevalidation = port_.fetches;
  account_.version = QStringLiteral("v2");
  emit account_.stateChanged();
  ASSERT_TRUE(processUntil([&] { return port_.fetches == beforeRevalidation + 1; }));
  emit account_.stateChanged();
  testing::settleWidgets();
  EXPECT_EQ(port_.fetches, beforeRevalidation + 1);
  EXPECT_EQ(port_.scopes.size(), 1);

  // Another Space is a new scope: the list starts empty and its read position is loaded.
  account_.space = shellAlertId(503);
  emit account_.stateChanged();
  ASSERT_TRUE(processUntil([&] { return port_.scopes.size() == 2; }));
  EXPECT_EQ(port_.scopes.back(), shellAlertId(501) + QLatin1Char('/') + shellAlertId(503));
  EXPECT_TRUE(processUntil([&] { return feed().state().phase == ForegroundMotionAlertPhase::ready; }));

  // Without a view there is no feed to show.
  account_.view = false;
  emit account_.stateChanged();
  EXPECT_EQ(feed().state().phase, ForegroundMotionAlertPhase::disconnected);
  EXPECT_EQ(badge(), 0);
}

// The owner's future playback policy controller: asked for once when the shell starts, handed to the
// Members page, disposed through its release when the shell goes; without a factory the page gets
// none.
TEST_F(ShellForegroundAlertsTest, ThePlaybackPolicyControllerIsTheShellsOwnAndGoesWithIt) {
  lock_.finish(lock_.start([&] { return lock_.controller->initialize(); }));
  for (const bool built : {true, false}) {
    AdaptiveShellServices services;
    services.appLock = lock_.controller.get();
    services.account = &account_;
    int asked = 0;
    bool policyReleased = false;
    std::optional<CameraPlaybackPolicyController *> given;
    if (built) {
      services.createCameraPlaybackPolicy = [&] {
        ++asked;
        return std::shared_ptr<CameraPlaybackPolicyController>(
            new CameraPlaybackPolicyController(std::make_unique<QuillfenceCameraPlaybackPolicyPort>(nullptr, nullptr)),
            [&](CameraPlaybackPolicyController *controller) {
              policyReleased = true;
              controller->dispose();
              delete controller;
            });
      };
    }
    services.flows.membersPage = [&](CameraPlaybackPolicyController *playbackPolicy) {
      given = playbackPolicy;
      return new QWidget;
    };
    shell_ = std::make_unique<AdaptiveShell>(std::move(services), nullptr);
    shell_->resize(1280, 860);
    shell_->show();
    shell_->findChild<QAbstractButton *>("choose-viewer-role")->click();
    ASSERT_TRUE(processUntil([&] { return shell_->controller()->state().viewerRoleChosen; }));
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(*given, shell_->controller()->cameraPlaybackPolicy());
    EXPECT_EQ(*given != nullptr, built);
    EXPECT_EQ(asked, built ? 1 : 0);
    shell_.reset();
    EXPECT_EQ(policyReleased, built);
  }
  released_ = true;
}

}  // namespace
}  // namespace qf
