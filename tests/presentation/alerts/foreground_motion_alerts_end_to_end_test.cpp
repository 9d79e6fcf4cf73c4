// A camera and viewers of one Space against the local service, each installation with its own
// keychain file: the camera publishes through its durable outbox, the viewer's foreground controller
// reads the feed through the real port, client and seen-cursor store, once, in order, across a
// restart of the viewer; a member without that camera sees nothing of it, a non-member loses access.
#include "network/motion_alerts/motion_alert_fixture.h"
#include "network/motion_alerts/motion_alert_outbox.h"
#include "network/motion_alerts/motion_alert_runtime.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "security/store/platform_secret_store.h"

#include <QCoreApplication>
#include <QSignalSpy>

namespace qf::testing {
namespace {

// Alerts travel the whole way here: the camera side turns a motion time into a publish attempt and
// passes it through its outbox to the service, and a viewer's controller polls the feed and keeps
// its read position in a keychain file. The fixture owns the camera side, while each viewer owns a
// separate account and its own objects. Sharing a camera with a viewer's account is what lets that
// viewer in, so it is done before the viewer is shown the Space. Values the camera side expects to
// load asynchronously are wrapped as tasks that are ready at once.
template <typename T>
QCoro::Task<std::optional<T>> readyValue(T value) {
  co_return std::move(value);
}

// One viewer installation: its account, keychain file, client, port and controller.
struct ViewerInstallation {
  // The account is created and authenticated before restart builds the port, whose callbacks read
  // the session from the stack. Those callbacks capture this, so an installation must stay where
  // it was built and not be copied or moved.
  ViewerInstallation(ControlPlaneTestService &server, const QString &keychainPath) : server_(server) {
    stack = std::make_unique<ControlPlaneClientStack>(std::make_unique<FileBackedKeychain>(keychainPath),
                                                      server.origin(), server.trustedAuthorities());
    const auto request = waitForTask(stack->ownerRequest("Viewer", "Flat", "UTC"));
    accountId = waitForTask(stack->service.bootstrapOwnerOrResume(request)).accountId();
    waitForTask(stack->service.authenticateEnrollment());
    restart();
  }
  // New objects over the same keychain file, as after a restart of the application.
  void restart() {
    // The controller uses the port, and the port uses the seen store replaced below, so they are
    // torn down in that order before anything under them changes. The stack, with its account and
    // keychain, is kept.
    controller.reset();
    port.reset();
    ControlPlaneMotionAlertClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(server_.trustedAuthorities());
    client =
        std::make_unique<ControlPlaneMotionAlertClient>(false, server_.baseUri(), server_.origin(), std::move(options));
    seen = std::make_unique<SecureMotionAlertSeenCursorStore>(stack->store);
    port = std::make_unique<QuillfenceForegroundMotionAlertPort>(
        [this](QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after,
               int limit) -> QCoro::Task<ControlPlaneMotionAlertFeed> {
          ControlPlaneMotionAlertFeedService feeds(
              *client, [this] { return stack->sessions.load(); },
              [this] { return stack->service.authenticateEnrollment(); });
          // Awaited here and not just returned: the feed service is a local of this coroutine and
          // has to live until the fetch is done.
          co_return co_await feeds.fetchFeed(after, limit, spaceId);
        },
        [this] { return stack->sessions.load(); }, *seen);
    controller = std::make_unique<ForegroundMotionAlertController>(*port);
  }
  // Configuring is awaited first, since polling needs the account, the Space and the loaded read
  // position. When this returns, one poll has finished and the state can be checked directly.
  void show(const QString &spaceId) {
    waitForTask(controller->configure(accountId, spaceId));
    controller->startForeground();
    waitForTask(controller->pollNow());
  }

  ControlPlaneTestService &server_;
  // Declared from the bottom layer up, so that destruction runs the other way: controller, port,
  // seen store, client and then the stack they all rest on.
  std::unique_ptr<ControlPlaneClientStack> stack;
  std::unique_ptr<ControlPlaneMotionAlertClient> client;
  std::unique_ptr<SecureMotionAlertSeenCursorStore> seen;
  std::unique_ptr<QuillfenceForegroundMotionAlertPort> port;
  std::unique_ptr<ForegroundMotionAlertController> controller;
  QString accountId;
};

class ForegroundMotionAlertsEndToEndTest : public MotionAlertFixture {
 protected:
  void SetUp() override {
    // Has to come first: the code below uses the inherited service, ids and camera identity.
    MotionAlertFixture::SetUp();
    cameraClient_ = client();
    cameraStore_ =
        std::make_unique<PlatformSecretStore>(std::make_unique<FileBackedKeychain>(dir_.filePath("cam.json")));
    // Both loads answer at once with the camera the fixture enrolled. The outbox and the publisher
    // share this loader and hold it by reference, so it is created before them and destroyed after
    // them.
    loader_ = std::make_unique<QuillfenceCameraMotionAlertRuntimeScopeLoader>(
        [this] {
          return readyValue(CameraEnrollment(accountId_, spaceId_, cameraId_, 1, cameraDeviceKeyId_,
                                             camera_->fingerprintSha256(), QByteArray(32, 'i')));
        },
        [this] { return readyValue(*camera_); });
    outbox_ = std::make_unique<QuillfenceCameraMotionAlertOutbox>(
        server_.origin(), *loader_, *cameraStore_,
        [this](ControlPlaneMotionAlertPublishAttempt a, const CameraDeviceIdentity &identity) {
          return cameraClient_->publish(std::move(a), identity);
        });
    // The first callback only builds an attempt for the given time; the second hands it to the
    // outbox, which does the sending through the callback it was given above.
    publisher_ = std::make_unique<QuillfenceCameraMotionAlertPublisher>(
        *loader_,
        [this](const CameraEnrollment &e, const QDateTime &at, const std::optional<QByteArray> &) {
          return cameraClient_->createPublishAttempt(e.cameraId(), e.cameraRevision(), e.deviceFingerprintSha256(),
                                                     e.deviceKeyId(), at, e.spaceId());
        },
        [this](ControlPlaneMotionAlertPublishAttempt a, QuillfenceCameraMotionAlertRuntimeScope s) {
          return outbox_->publishAttempt(std::move(a), std::move(s));
        });
  }
  // The time is taken from the service's clock and set back by agoMs, so a motion lies in the past
  // as the service sees it. Returns once the publisher's task has finished.
  void motion(qint64 agoMs = 500) {
    waitForTask(publisher_->publish(QDateTime::fromMSecsSinceEpoch(server_.nowEpochMs() - agoMs, Qt::UTC)));
  }

  // The callbacks above reach the client and the outbox through these members, so the publisher,
  // declared last, is destroyed first.
  std::unique_ptr<ControlPlaneMotionAlertClient> cameraClient_;
  std::unique_ptr<PlatformSecretStore> cameraStore_;
  std::unique_ptr<QuillfenceCameraMotionAlertRuntimeScopeLoader> loader_;
  std::unique_ptr<QuillfenceCameraMotionAlertOutbox> outbox_;
  std::unique_ptr<QuillfenceCameraMotionAlertPublisher> publisher_;
};

TEST_F(ForegroundMotionAlertsEndToEndTest, ViewerSeesEachAlertOnceInOrderAcrossARestart) {
  ViewerInstallation viewer(server_, dir_.filePath("viewer.json"));
  server_.sharing().shareCamera(spaceId_, viewer.accountId, cameraId_);
  viewer.show(spaceId_);
  EXPECT_EQ(viewer.controller->state().phase, ForegroundMotionAlertPhase::ready);
  EXPECT_TRUE(viewer.controller->state().alerts.empty());
  EXPECT_TRUE(viewer.controller->state().foregroundPolling);

  // The older motion is published first: 900 ms ago, then 400 ms ago. The second therefore has to
  // be at index 0.
  motion(900);
  motion(400);
  waitForTask(viewer.controller->pollNow());
  ASSERT_EQ(viewer.controller->state().alerts.size(), 2u);
  EXPECT_GT(viewer.controller->state().alerts[0].occurredAtEpochMs(),
            viewer.controller->state().alerts[1].occurredAtEpochMs());  // newest first
  EXPECT_EQ(viewer.controller->state().unreadCount, 2);
  // Nothing was published in between, so this poll must neither add the two alerts again nor drop
  // them.
  waitForTask(viewer.controller->pollNow());
  EXPECT_EQ(viewer.controller->state().alerts.size(), 2u);
  waitForTask(viewer.controller->markSeen());
  EXPECT_EQ(viewer.controller->state().unreadCount, 0);

  viewer.restart();
  viewer.show(spaceId_);
  // The new controller starts with an empty list and gets both alerts again from the feed. The
  // stored position affects only the unread count, which stays at 0 because it was read back from
  // the keychain file.
  EXPECT_EQ(viewer.controller->state().alerts.size(), 2u);
  EXPECT_EQ(viewer.controller->state().unreadCount, 0);
  motion();
  waitForTask(viewer.controller->pollNow());
  EXPECT_EQ(viewer.controller->state().alerts.size(), 3u);
  // Only the alert after the stored position counts: three are listed, one is unread.
  EXPECT_EQ(viewer.controller->state().unreadCount, 1);
  waitForTask(viewer.controller->close());
}

TEST_F(ForegroundMotionAlertsEndToEndTest, OnlyMembersWithTheCameraSeeItsAlerts) {
  // A fixed key for a second camera, so that its public key and fingerprint can be registered with
  // the service as a device of its own.
  QByteArray scalar(32, 'q');
  scalar[0] = 0x23;
  const CameraDeviceIdentity otherCamera(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
  const QString otherCameraId =
      server_.spaces()
          .addCamera(spaceId_, accountId_, "Garden", otherCamera.publicKeySpki(), otherCamera.fingerprintSha256())
          .first;
  ViewerInstallation withoutAccess(server_, dir_.filePath("other.json"));
  // Sharing only the second camera makes this account a member of the Space without the camera
  // that will publish. The stranger below gets an account but no share at all.
  server_.sharing().shareCamera(spaceId_, withoutAccess.accountId, otherCameraId);
  ViewerInstallation stranger(server_, dir_.filePath("stranger.json"));
  motion();
  withoutAccess.show(spaceId_);
  // A member without the camera gets a normal, empty feed and not an error, so nothing tells them
  // that alerts exist.
  EXPECT_EQ(withoutAccess.controller->state().phase, ForegroundMotionAlertPhase::ready);
  EXPECT_TRUE(withoutAccess.controller->state().alerts.empty());

  stranger.show(spaceId_);
  const auto &refused = stranger.controller->state();
  EXPECT_EQ(refused.phase, ForegroundMotionAlertPhase::failure);
  EXPECT_EQ(refused.errorMessage, QString::fromLatin1(kForegroundAlertAccessLost));
  EXPECT_FALSE(refused.foregroundPolling);
  // Taken after the refusal, because showing the Space has already made requests of its own; only
  // a further one would change the count.
  const int requests = server_.requestCount(feedPath());
  waitForTask(stranger.controller->pollNow());  // blocked until revalidated
  EXPECT_EQ(server_.requestCount(feedPath()), requests);
}

TEST_F(ForegroundMotionAlertsEndToEndTest, RefreshFailureKeepsTheListAndStopForegroundDropsAPoll) {
  ViewerInstallation viewer(server_, dir_.filePath("viewer.json"));
  server_.sharing().shareCamera(spaceId_, viewer.accountId, cameraId_);
  motion();
  viewer.show(spaceId_);
  ASSERT_EQ(viewer.controller->state().alerts.size(), 1u);
  // The exact request of the next poll: it asks from the cursor of the one alert in the list, with
  // a limit of 100. The fault is tied to this address, so the cursor has to be read after the
  // first poll.
  const QString afterPath = QStringLiteral("/v1/control-plane/spaces/%1/motion-alerts?after=%2&limit=100")
                                .arg(spaceId_, viewer.controller->state().alerts[0].cursor().wireValue());
  // The answer arrives intact except that it names another Space, which is enough for the whole
  // page to be refused.
  server_.injectFault(afterPath, ControlPlaneFault::mutating([](Json &j) { j["spaceId"] = "AAAAAAAAAAAAAAAAAAAAAA"; }));
  waitForTask(viewer.controller->pollNow());
  EXPECT_EQ(viewer.controller->state().errorMessage, QString::fromLatin1(kForegroundAlertRefreshFailed));
  EXPECT_EQ(viewer.controller->state().alerts.size(), 1u);
  // Nothing was taken from the refused page, so this poll asks from the same cursor again, and its
  // good answer clears the error.
  waitForTask(viewer.controller->pollNow());
  EXPECT_EQ(viewer.controller->state().phase, ForegroundMotionAlertPhase::ready);
  EXPECT_FALSE(viewer.controller->state().errorMessage);

  auto fault = ControlPlaneFault::of(ControlPlaneFault::Kind::delayAnswer);
  fault.delay = std::chrono::milliseconds(300);
  server_.injectFault(afterPath, fault);
  // Published before the poll so that the delayed page holds an alert. With an empty page the list
  // would stay at 1 whether the page was dropped or not.
  motion();
  auto polling = viewer.controller->pollNow();
  // Called while the answer is still held back for 300 ms, so the page arrives after polling was
  // stopped. Had it been merged, the list would hold 2 alerts.
  viewer.controller->stopForeground();
  waitForTask(std::move(polling));
  EXPECT_EQ(viewer.controller->state().alerts.size(), 1u);  // the late page was dropped
  EXPECT_FALSE(viewer.controller->state().foregroundPolling);
}

}  // namespace
}  // namespace qf::testing
