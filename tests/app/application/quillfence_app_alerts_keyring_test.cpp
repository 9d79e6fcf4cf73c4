// Motion alerts between two installations of one Space that each keep their secrets in a Secret
// Service of their own (a private session bus and gnome-keyring each): the camera runs as a child
// process (alert_camera_helper: a real composition root, motion from GStreamer test patterns, the
// durable alert outbox) on the first keyring; the viewer is the application in this process on the
// second. A camera killed (SIGKILL) right after each step of its outbox publishes exactly one alert
// once it runs again over the same keyring.
#include "alert_installation.h"
#include "alert_viewer.h"
#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/motion_alert_test_endpoints.h"
#include "platform/keychain/secret_service_keychain.h"
#include "support/control_plane_client_stack.h"
#include "support/private_secret_service.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::AlertViewer;
using testing::processUntil;

QByteArray fromBase64Url(const QByteArray &text) {
  return QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

class QuillfenceAppAlertsKeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::PrivateSecretService::missingToolReason().isEmpty()) return;
    // The camera's keyring first: the one started last is this process's, the viewer's.
    cameraKeyring = new testing::PrivateSecretService();
    viewerKeyring = new testing::PrivateSecretService();
    started = cameraKeyring->start() && viewerKeyring->start();
  }
  static void TearDownTestSuite() {
    delete viewerKeyring;
    delete cameraKeyring;
    viewerKeyring = cameraKeyring = nullptr;
  }

  void SetUp() override {
    const QString missing = testing::PrivateSecretService::missingToolReason();
    if (!missing.isEmpty()) GTEST_SKIP() << "Secret Service tests need " << missing.toStdString();
    ASSERT_TRUE(started) << cameraKeyring->failureReason().toStdString()
                         << viewerKeyring->failureReason().toStdString();
    ASSERT_TRUE(service_.listen());
    QFile pem(directory_.filePath("ca.pem"));
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    for (const auto &certificate : service_.trustedAuthorities()) pem.write(certificate.toPem());
    pem.close();
    // A fresh viewer installation, its owner's account made as its account panel would make it.
    waitForTask(SecretServiceKeychain().deleteAll());
    testing::ControlPlaneClientStack owner(std::make_unique<SecretServiceKeychain>(), service_.origin(),
                                           service_.trustedAuthorities());
    const auto request = waitForTask(owner.ownerRequest("Ada", "Home", "UTC"));
    const AccountEnrollment enrollment = waitForTask(owner.service.bootstrapOwnerOrResume(request));
    waitForTask(owner.service.authenticateEnrollment());
    accountId_ = enrollment.accountId();
    spaceId_ = enrollment.spaceId();
  }

  std::unique_ptr<QuillfenceServices> viewerRoot() const {
    return testing::buildAlertRoot({service_.baseUri(), service_.origin(), service_.trustedAuthorities()},
                                   std::make_unique<SecretServiceKeychain>(), viewerDirectory_.path());
  }

  // The camera installation as a process of its own on the camera's keyring.
  struct CameraProcess {
    QProcess process;
    QByteArray output;
    bool readUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
      processUntil(
          [&] {
            output += process.readAllStandardOutput();
            return condition() || process.state() == QProcess::NotRunning;
          },
          timeout);
      output += process.readAllStandardOutput();
      return condition();
    }
    bool has(const QByteArray &text) const { return output.contains(text); }
    bool ended() {
      if (process.state() != QProcess::NotRunning) process.waitForFinished(30'000);
      output += process.readAllStandardOutput();
      return process.state() == QProcess::NotRunning;
    }
  };
  std::unique_ptr<CameraProcess> startCamera(const char *mode, const char *stopAt = "none") {
    auto camera = std::make_unique<CameraProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), cameraKeyring->busAddress());
    camera->process.setProcessEnvironment(environment);
    camera->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    camera->process.start(QStringLiteral(QF_ALERT_CAMERA_HELPER),
                          {cameraDirectory_.path(), service_.origin(), directory_.filePath("ca.pem"),
                           QString::fromLatin1(mode), QString::fromLatin1(stopAt)});
    EXPECT_TRUE(camera->process.waitForStarted(30'000));
    return camera;
  }

  // A fresh camera installation joins the Space as the service knows it.
  void enrollCamera() {
    auto camera = startCamera("enroll");
    ASSERT_TRUE(camera->readUntil([&] { return camera->output.contains('\n'); }, 60s)) << camera->output.toStdString();
    const QList<QByteArray> parts = camera->output.trimmed().split(':');
    ASSERT_EQ(parts.size(), 3) << camera->output.toStdString();
    ASSERT_EQ(parts[0], "identity");
    const auto [cameraId, deviceKeyId] =
        service_.spaces().addCamera(spaceId_, accountId_, "Porch", fromBase64Url(parts[1]), fromBase64Url(parts[2]));
    cameraId_ = cameraId;
    camera->process.write(QStringLiteral("%1 %2 %3 %4\n").arg(accountId_, spaceId_, cameraId_, deviceKeyId).toUtf8());
    ASSERT_TRUE(camera->readUntil([&] { return camera->has("enrolled\n"); }, 60s)) << camera->output.toStdString();
    ASSERT_TRUE(camera->ended());
    EXPECT_EQ(camera->process.exitCode(), 0);
  }

  // A restarted camera's outbox delivers what it kept; it reports how many attempts are still stored.
  std::string recoverCamera() {
    auto camera = startCamera("recover");
    camera->readUntil([&] { return camera->has("pending:"); }, 60s);
    camera->ended();
    if (camera->process.exitStatus() == QProcess::NormalExit && camera->process.exitCode() == 0) {
      for (const QByteArray &line : camera->output.split('\n')) {
        if (line.startsWith("pending:")) return line.toStdString();
      }
    }
    return "exit " + std::to_string(camera->process.exitCode()) + ": " + camera->output.toStdString();
  }

  std::size_t storedAlerts() { return service_.motionAlerts().alertsOf(spaceId_).size(); }
  std::size_t distinctAlerts() {
    std::set<QByteArray> transcripts;
    for (const auto &alert : service_.motionAlerts().alertsOf(spaceId_)) transcripts.insert(alert.transcript);
    return transcripts.size();
  }
  QString publishPath() const {
    return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/motion-alerts").arg(spaceId_, cameraId_);
  }

  static inline testing::PrivateSecretService *cameraKeyring = nullptr;
  static inline testing::PrivateSecretService *viewerKeyring = nullptr;
  static inline bool started = false;

  testing::ControlPlaneTestService service_;
  QTemporaryDir directory_;
  QTemporaryDir cameraDirectory_;
  QTemporaryDir viewerDirectory_;
  std::shared_ptr<testing::FakeLocalAuthentication::Shared> authentication_ =
      std::make_shared<testing::FakeLocalAuthentication::Shared>();
  QString accountId_;
  QString spaceId_;
  QString cameraId_;
};

TEST_F(QuillfenceAppAlertsKeyringTest, MotionOnTheCameraReachesTheViewerOnceAcrossARestartOfEither) {
  ASSERT_NO_FATAL_FAILURE(enrollCamera());
  {
    AlertViewer viewer(viewerRoot(), authentication_);
    ASSERT_NO_FATAL_FAILURE(viewer.enterViewer());
    ASSERT_TRUE(processUntil([&] { return viewer.feed().state().phase == ForegroundMotionAlertPhase::ready; }, 20s))
        << viewer.feed().state().toString();
    EXPECT_EQ(viewer.badge(), 0);

    auto camera = startCamera("run");
    ASSERT_TRUE(camera->readUntil([&] { return camera->has("alerts:1:0:0\n"); }, 90s)) << camera->output.toStdString();
    EXPECT_EQ(storedAlerts(), 1u);
    ASSERT_TRUE(processUntil([&] { return viewer.badge() == 1; }, 20s)) << viewer.feed().state().toString();
    const qint64 shownMs =
        QDateTime::currentMSecsSinceEpoch() - service_.motionAlerts().alertsOf(spaceId_).back().occurredAtMs;
    RecordProperty("motion_to_viewer_ms", std::to_string(shownMs));
    EXPECT_EQ(viewer.alertCards(), 1);
    // The camera goes as a crash takes it; running again it has nothing left to send.
    camera->process.kill();
    ASSERT_TRUE(camera->ended());
    EXPECT_EQ(recoverCamera(), "pending:0");
    EXPECT_EQ(storedAlerts(), 1u);

    viewer.app.shell()->controller()->selectDestination(kShellEventsIndex);
    ASSERT_TRUE(processUntil([&] { return viewer.badge() == 0 && viewer.feed().state().unreadCount == 0; }, 20s));
  }
  // The viewer started again finds the one alert, already seen, through its own keyring.
  AlertViewer restarted(viewerRoot(), authentication_);
  ASSERT_NO_FATAL_FAILURE(restarted.enterViewer());
  ASSERT_TRUE(processUntil([&] { return restarted.feed().state().alerts.size() == 1; }, 20s))
      << restarted.feed().state().toString();
  EXPECT_EQ(restarted.feed().state().unreadCount, 0);
  EXPECT_EQ(restarted.badge(), 0);
}

// Each case kills the camera right after one step of its outbox, starts it again over the same keyring
// and expects one more alert at the service, each motion event once.
TEST_F(QuillfenceAppAlertsKeyringTest, ACameraKilledAfterEachOutboxStepPublishesItsAlertExactlyOnce) {
  ASSERT_NO_FATAL_FAILURE(enrollCamera());
  // The publish requests each case takes: the first run's (none when killed before sending) and the
  // restarted camera's recovery (none when the attempt was already removed).
  const struct {
    const char *step;
    int requests;
  } cases[] = {{"stored", 1}, {"sending", 2}, {"acknowledged", 2}, {"removed", 1}};
  std::size_t expected = 0;
  for (const auto &[step, requests] : cases) {
    SCOPED_TRACE(step);
    const std::size_t before = storedAlerts();
    const int requestsBefore = service_.requestCount(publishPath());
    const bool inFlight = QByteArray(step) == "sending";
    // In flight: the service takes the request and holds its answer while the camera is killed.
    if (inFlight) {
      auto held = testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::delayAnswer);
      held.delay = 30s;
      service_.injectFault(publishPath(), held);
    }
    auto camera = startCamera("run", inFlight ? "none" : step);
    const QByteArray marker = QByteArray("step:") + step + "\n";
    ASSERT_TRUE(camera->readUntil([&] { return camera->has(marker) && (!inFlight || storedAlerts() > before); }, 90s))
        << camera->output.toStdString();
    camera->process.kill();
    ASSERT_TRUE(camera->ended());
    EXPECT_EQ(camera->process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(recoverCamera(), "pending:0");
    EXPECT_EQ(storedAlerts(), ++expected);
    EXPECT_EQ(distinctAlerts(), expected);
    EXPECT_EQ(service_.requestCount(publishPath()) - requestsBefore, requests);
  }
}

}  // namespace
}  // namespace qf
