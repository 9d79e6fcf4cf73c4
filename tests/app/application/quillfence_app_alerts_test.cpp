// Motion alerts between two installations of one Space, each a real composition root over its own
// keychain file and media folder, against the local service on loopback. The camera's root captures
// GStreamer test patterns (a moving ball), its own motion engine commits events from those frames and
// its alert controller publishes them through the durable outbox; the viewer is the application
// itself on the offscreen platform, whose shell shows the alert in Events and counts it on the Events
// badge, once, also after a restart. A camera that goes away after the outbox stored an alert but
// before the service took it delivers it after its restart, exactly once.
#include "alert_installation.h"
#include "alert_viewer.h"
#include "app/application/quillfence_app.h"
#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/household_sharing_test_endpoints.h"
#include "control_plane_service/motion_alert_test_endpoints.h"
#include "core/secure_random_bytes.h"
#include "network/motion_alerts/motion_alert_runtime.h"
#include "network/wire/canonical_base64url.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "security/crypto/byte_view.h"
#include "security/identity/account_device_identity.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::AlertCamera;
using testing::AlertViewer;
using testing::processUntil;

// One installation: a keychain file and a media folder that a restart finds again.
struct AlertInstallation {
  explicit AlertInstallation(testing::ControlPlaneTestService &service) : service(service) {}

  std::unique_ptr<QuillfenceServices> build() const {
    return testing::buildAlertRoot({service.baseUri(), service.origin(), service.trustedAuthorities()},
                                   std::make_unique<testing::FileBackedKeychain>(keychainPath()), directory.path());
  }
  QString keychainPath() const { return directory.filePath(QStringLiteral("keychain.json")); }

  testing::ControlPlaneTestService &service;
  QTemporaryDir directory;
};

class QuillfenceAppAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.listen());
    // The owner's account on the viewer installation, as its account panel would have made it.
    testing::ControlPlaneClientStack owner(std::make_unique<testing::FileBackedKeychain>(viewer_.keychainPath()),
                                           service_.origin(), service_.trustedAuthorities());
    const auto request = waitForTask(owner.ownerRequest("Ada", "Home", "UTC"));
    const AccountEnrollment enrollment = waitForTask(owner.service.bootstrapOwnerOrResume(request));
    waitForTask(owner.service.authenticateEnrollment());
    accountId_ = enrollment.accountId();
    spaceId_ = enrollment.spaceId();
  }
  // This camera joins the Space as the service knows it, and keeps its durable enrollment.
  QString enroll(AlertCamera &camera) {
    const CameraDeviceIdentity identity = camera.identity();
    const auto [cameraId, deviceKeyId] = service_.spaces().addCamera(
        spaceId_, accountId_, "Porch", identity.publicKeySpki(), identity.fingerprintSha256());
    camera.saveEnrollment(accountId_, spaceId_, cameraId, deviceKeyId);
    return cameraId;
  }
  QString alertPublishPath(const QString &cameraId) const {
    return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/motion-alerts").arg(spaceId_, cameraId);
  }
  // From the motion (the alert's occurrence) to the viewer showing it, with the viewer polling as in
  // the foreground; kept as a property of the test run.
  void recordMotionToViewer(::testing::Test &test) {
    const qint64 shownMs =
        QDateTime::currentMSecsSinceEpoch() - service_.motionAlerts().alertsOf(spaceId_).back().occurredAtMs;
    test.RecordProperty("motion_to_viewer_ms", std::to_string(shownMs));
  }
  std::size_t storedAlerts() { return service_.motionAlerts().alertsOf(spaceId_).size(); }

  testing::ControlPlaneTestService service_;
  AlertInstallation viewer_{service_};
  AlertInstallation camera_{service_};
  std::shared_ptr<testing::FakeLocalAuthentication::Shared> authentication_ =
      std::make_shared<testing::FakeLocalAuthentication::Shared>();
  QString accountId_;
  QString spaceId_;
};

TEST_F(QuillfenceAppAlertsTest, MotionInGeneratedFramesReachesTheViewersEventsAndBadgeOnceAcrossARestart) {
  AlertCamera camera(camera_.build());
  enroll(camera);
  ASSERT_TRUE(camera.startAlerts());
  {
    AlertViewer viewer(viewer_.build(), authentication_);
    ASSERT_NO_FATAL_FAILURE(viewer.enterViewer());
    ASSERT_TRUE(processUntil([&] { return viewer.feed().state().phase == ForegroundMotionAlertPhase::ready; }, 20s))
        << viewer.feed().state().toString();
    EXPECT_EQ(viewer.badge(), 0);

    ASSERT_EQ(camera.startMotion(), "");
    ASSERT_TRUE(processUntil([&] { return camera.alerts->state().publishedCount == 1; }, 60s))
        << camera.events << " events, engine " << camera.engineError << ", alerts "
        << camera.alerts->state().errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(camera.events, 1);  // the 30 s cool-down holds the next one back
    EXPECT_EQ(storedAlerts(), 1u);

    // The shell polls on its own while in front: the badge counts the new alert, Events lists it.
    ASSERT_TRUE(processUntil([&] { return viewer.badge() == 1; }, 20s)) << viewer.feed().state().toString();
    recordMotionToViewer(*this);
    EXPECT_EQ(viewer.alertCards(), 1);
    EXPECT_TRUE(testing::visibleTexts(viewer.app.window()).contains(QStringLiteral("Motion detected")) ||
                viewer.findAs<QWidget>(QStringLiteral("foreground-space-alert-0")) != nullptr);
    // Opening Events marks it seen.
    viewer.app.shell()->controller()->selectDestination(kShellEventsIndex);
    ASSERT_TRUE(processUntil([&] { return viewer.badge() == 0 && viewer.feed().state().unreadCount == 0; }, 20s));
    EXPECT_EQ(viewer.feed().state().alerts.size(), 1u);
  }
  camera.stop();

  // After a restart the viewer still shows the one alert, already seen.
  AlertViewer restarted(viewer_.build(), authentication_);
  ASSERT_NO_FATAL_FAILURE(restarted.enterViewer());
  ASSERT_TRUE(processUntil([&] { return restarted.feed().state().alerts.size() == 1; }, 20s))
      << restarted.feed().state().toString();
  EXPECT_EQ(restarted.feed().state().unreadCount, 0);
  EXPECT_EQ(restarted.badge(), 0);
  EXPECT_EQ(storedAlerts(), 1u);
}

TEST_F(QuillfenceAppAlertsTest, AnAlertStoredBeforeACrashIsPublishedOnceAfterTheRestart) {
  QString cameraId;
  {
    AlertCamera camera(camera_.build());
    cameraId = enroll(camera);
    ASSERT_TRUE(camera.startAlerts());
    // The service is unreachable for this alert's attempt and its one retry: it stays in the outbox.
    service_.injectFault(alertPublishPath(cameraId),
                         testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropBeforeCommit));
    service_.injectFault(alertPublishPath(cameraId),
                         testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropBeforeCommit));
    ASSERT_EQ(camera.startMotion(), "");
    ASSERT_TRUE(processUntil([&] { return camera.alerts->state().failedCount == 1; }, 60s))
        << camera.alerts->state().publishedCount;
    EXPECT_EQ(camera.alerts->state().errorMessage, QString::fromLatin1(kCameraMotionAlertSendFailedMessage));
    EXPECT_EQ(storedAlerts(), 0u);
    camera.crash();
  }
  // Restarted, the camera's alerts deliver what the outbox kept, under the same attempt.
  AlertCamera restarted(camera_.build());
  ASSERT_TRUE(restarted.startAlerts());
  ASSERT_TRUE(processUntil([&] { return storedAlerts() == 1u; }, 20s));
  processUntil([] { return false; }, 1s);
  EXPECT_EQ(storedAlerts(), 1u);

  AlertViewer viewer(viewer_.build(), authentication_);
  ASSERT_NO_FATAL_FAILURE(viewer.enterViewer());
  ASSERT_TRUE(processUntil([&] { return viewer.badge() == 1; }, 20s)) << viewer.feed().state().toString();
  EXPECT_EQ(viewer.feed().state().alerts.size(), 1u);
}

// An alert the person never looked at is still news after the viewer starts again: its Events badge
// counts it and the banner that leads to Events says so once the viewer's shell shows, though the feed
// brought the alert in while the role question stood; after Events was opened, neither comes back.
TEST_F(QuillfenceAppAlertsTest, AnAlertNobodyLookedAtIsCountedAndAnnouncedAgainAfterARestart) {
  AlertCamera camera(camera_.build());
  enroll(camera);
  ASSERT_TRUE(camera.startAlerts());
  waitForTask(camera.services->motionAlerts().publisher().publish(
      QDateTime::fromMSecsSinceEpoch(service_.nowEpochMs() - 1'000, Qt::UTC)));
  const auto banner = [](AlertViewer &viewer) {
    for (QLabel *bar : viewer.app.window()->findChildren<QLabel *>(QStringLiteral("shell-snack-bar"))) {
      if (bar->isVisibleTo(viewer.app.window())) return bar->text();
    }
    return QString();
  };
  // Started, and left at the role question until the feed has counted the alert.
  const auto startViewer = [&](AlertViewer &viewer) {
    EXPECT_TRUE(processUntil(
        [&] {
          return viewer.app.shell() && viewer.app.shell()->controller()->foregroundAlerts() &&
                 viewer.feed().state().phase == ForegroundMotionAlertPhase::ready &&
                 viewer.feed().state().alerts.size() == 1;
        },
        20s));
    viewer.enterViewer();
  };
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "after a restart");
    AlertViewer viewer(viewer_.build(), authentication_);
    ASSERT_NO_FATAL_FAILURE(startViewer(viewer));
    EXPECT_TRUE(processUntil([&] { return viewer.badge() == 1; }, 20s)) << viewer.feed().state().toString();
    EXPECT_TRUE(processUntil([&] { return banner(viewer) == QStringLiteral("1 new foreground motion alert"); }, 5s))
        << banner(viewer).toStdString();
  }
  {
    AlertViewer viewer(viewer_.build(), authentication_);
    ASSERT_NO_FATAL_FAILURE(startViewer(viewer));
    viewer.app.shell()->controller()->selectDestination(kShellEventsIndex);
    ASSERT_TRUE(processUntil([&] { return viewer.badge() == 0 && viewer.feed().state().unreadCount == 0; }, 20s));
  }
  AlertViewer seen(viewer_.build(), authentication_);
  ASSERT_NO_FATAL_FAILURE(startViewer(seen));
  processUntil([] { return false; }, 1s);
  EXPECT_EQ(seen.badge(), 0);
  EXPECT_EQ(seen.feed().state().unreadCount, 0);
  EXPECT_EQ(banner(seen), QString());
}

// A long day's alerts fill several pages of the feed. A viewer that saw them all and starts again after
// five more came reads the whole feed in its first poll: its list ends with those five, and its badge
// counts them at once, not once the older pages have come in, one poll after another.
TEST_F(QuillfenceAppAlertsTest, AfterARestartABacklogOfSeveralPagesCountsWhatNobodySawAtOnce) {
  AlertCamera camera(camera_.build());
  const QString cameraId = enroll(camera);
  service_.motionAlerts().addBacklog(spaceId_, cameraId, 230, 30'000);
  {
    AlertViewer viewer(viewer_.build(), authentication_);
    ASSERT_NO_FATAL_FAILURE(viewer.enterViewer());
    ASSERT_TRUE(processUntil([&] { return viewer.feed().state().alerts.size() == 230u; }, 60s))
        << viewer.feed().state().toString();
    viewer.app.shell()->controller()->selectDestination(kShellEventsIndex);
    ASSERT_TRUE(processUntil([&] { return viewer.badge() == 0 && viewer.feed().state().unreadCount == 0; }, 20s));
  }
  service_.motionAlerts().addBacklog(spaceId_, cameraId, 5, 1'000);
  AlertViewer restarted(viewer_.build(), authentication_);
  ASSERT_NO_FATAL_FAILURE(restarted.enterViewer());
  ASSERT_TRUE(processUntil([&] { return !restarted.feed().state().alerts.empty(); }, 20s))
      << restarted.feed().state().toString();
  EXPECT_EQ(restarted.feed().state().alerts.size(), 235u);
  EXPECT_EQ(restarted.feed().state().unreadCount, 5);
  EXPECT_TRUE(processUntil([&] { return restarted.badge() == 5; }, 5s)) << restarted.badge();
}

// The service hands an alert out again, at the Space's next cursor, once its clip is committed. The
// viewer had listed and seen that alert: it stays where it was listed, now with its clip, and nothing
// becomes unread, also after the viewer restarts; an alert raised after it is still new and goes above
// it.
TEST_F(QuillfenceAppAlertsTest, AnAlertSeenBeforeItsClipKeepsItsPlaceAndIsNotUnreadAgain) {
  AlertCamera camera(camera_.build());
  enroll(camera);
  ASSERT_TRUE(camera.startAlerts());
  const auto raise = [&](qint64 agoMs) {
    return waitForTask(camera.services->motionAlerts().publisher().publish(
                           QDateTime::fromMSecsSinceEpoch(service_.nowEpochMs() - agoMs, Qt::UTC)))
        .alertId();
  };
  const QString earlier = raise(3'000);
  const QString later = raise(2'000);

  std::unique_ptr<QuillfenceServices> root;
  std::unique_ptr<ForegroundMotionAlertController> feed;
  const auto start = [&] {
    root = viewer_.build();
    feed = root->motionAlerts().createForegroundMotionAlertController();
    waitForTask(feed->configure(accountId_, spaceId_));
    feed->startForeground();
    waitForTask(feed->pollNow());
  };
  const auto stop = [&] {
    waitForTask(feed->close());
    feed.reset();
    root->dispose();
    waitForTask(root->settled());
  };
  const auto listed = [&] {
    std::vector<QString> ids;
    for (const ControlPlaneMotionAlert &alert : feed->state().alerts) ids.push_back(alert.alertId());
    return ids;
  };
  start();
  ASSERT_EQ(listed(), (std::vector<QString>{later, earlier})) << feed->state().toString();
  EXPECT_EQ(feed->state().unreadCount, 2);
  waitForTask(feed->markSeen());
  ASSERT_EQ(feed->state().unreadCount, 0);

  service_.motionAlerts().attachEncryptedMedia(spaceId_, earlier, canonicalBase64Url(secureRandomBytes(16)),
                                               service_.nowEpochMs());
  waitForTask(feed->pollNow());
  EXPECT_EQ(listed(), (std::vector<QString>{later, earlier}));
  ASSERT_EQ(feed->state().alerts.size(), 2u);
  EXPECT_TRUE(feed->state().alerts.back().encryptedMedia().has_value());
  EXPECT_EQ(feed->state().unreadCount, 0);

  stop();
  start();
  EXPECT_EQ(feed->state().alerts.size(), 2u);
  EXPECT_EQ(feed->state().unreadCount, 0) << "an alert seen before its clip is new again after a restart";

  const QString newest = raise(1'000);
  waitForTask(feed->pollNow());
  ASSERT_EQ(feed->state().alerts.size(), 3u);
  EXPECT_EQ(listed().front(), newest);
  EXPECT_EQ(feed->state().unreadCount, 1);
  stop();
}

// A camera's alert reaches the members of its Space only as far as the camera is shared with them: a
// member granted another camera of the Space sees no alert and counts nothing unread, a member
// granted this camera sees it, each through its own installation's root and keychain.
TEST_F(QuillfenceAppAlertsTest, AMemberWithoutAccessToTheCameraSeesNothingOfItsAlert) {
  AlertCamera camera(camera_.build());
  const QString cameraId = enroll(camera);
  QByteArray scalar(32, 'd');
  scalar[0] = 0x21;
  const CameraDeviceIdentity other(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
  const QString otherCameraId =
      service_.spaces()
          .addCamera(spaceId_, accountId_, "Garage", other.publicKeySpki(), other.fingerprintSha256())
          .first;

  struct Member {
    const char *name;
    QString sharedCamera;
    std::size_t alertsSeen;
  };
  const Member members[] = {{"granted another camera", otherCameraId, 0}, {"granted this camera", cameraId, 1}};
  std::vector<std::unique_ptr<AlertInstallation>> installations;
  std::vector<QString> memberIds;
  for (const Member &member : members) {
    installations.push_back(std::make_unique<AlertInstallation>(service_));
    testing::ControlPlaneClientStack stack(
        std::make_unique<testing::FileBackedKeychain>(installations.back()->keychainPath()), service_.origin(),
        service_.trustedAuthorities());
    const auto request = waitForTask(stack.ownerRequest(member.name, "Elsewhere", "UTC"));
    memberIds.push_back(waitForTask(stack.service.bootstrapOwnerOrResume(request)).accountId());
    waitForTask(stack.service.authenticateEnrollment());
    service_.sharing().shareCamera(spaceId_, memberIds.back(), member.sharedCamera);
  }
  ASSERT_TRUE(camera.startAlerts());
  waitForTask(camera.services->motionAlerts().publisher().publish(QDateTime::currentDateTimeUtc()));
  ASSERT_EQ(storedAlerts(), 1u);

  for (std::size_t i = 0; i < installations.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    std::unique_ptr<QuillfenceServices> root = installations[i]->build();
    auto feed = root->motionAlerts().createForegroundMotionAlertController();
    waitForTask(feed->configure(memberIds[i], spaceId_));
    feed->startForeground();
    waitForTask(feed->pollNow());
    ASSERT_EQ(feed->state().phase, ForegroundMotionAlertPhase::ready) << feed->state().toString();
    EXPECT_EQ(feed->state().alerts.size(), members[i].alertsSeen);
    EXPECT_EQ(feed->state().unreadCount, static_cast<int>(members[i].alertsSeen));
    EXPECT_FALSE(feed->state().errorMessage) << feed->state().toString();
    waitForTask(feed->close());
    feed.reset();
    root->dispose();
    waitForTask(root->settled());
  }
}

}  // namespace
}  // namespace qf
