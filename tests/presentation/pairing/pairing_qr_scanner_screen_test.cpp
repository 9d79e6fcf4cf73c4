// The QR scanner screen over a test camera that plays still pictures as its video: it reads a QR code
// from the frames and ends with its text, turns start failures into the failure views, hints after
// unreadable frames, follows the lifecycle, and always stops and releases the camera on close, within
// the bound even when the camera hangs.
#include "presentation/pairing/pairing_qr_scanner_screen.h"

#include "../applock/app_lock_rig.h"
#include "picture_qr_camera.h"
#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/pairing/qr_code_view.h"
#include "support/screen_text.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <QCoroTimer>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono;
using testing::AppLockRig;
using testing::processUntil;
using testing::visibleTexts;
using testing::PictureCamera;
using testing::frameShowing;

// Holds one scanner screen inside an app lock scope, together with the results the tests read. The
// camera's log is shared, so starts, stops and releases can still be counted after the screen and
// its camera are gone.
class PairingQrScannerScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    waitForTask(lock_.controller->initialize());
    log_ = std::make_shared<PictureCamera::Log>();
  }

  // Wraps the screen in the scope and shows it. Tests close the screen with scope_.reset(), after
  // which the returned pointer must not be used. The bound limits how long a closing step waits
  // for the camera.
  PairingQrScannerScreen *open(std::unique_ptr<PictureCamera> camera, milliseconds bound = milliseconds(2000)) {
    auto *screen = new PairingQrScannerScreen(std::move(camera), bound);
    // Connected before the screen is shown, so an early finish is not missed. The screen is also
    // the context object, which ends the connection together with it.
    QObject::connect(screen, &PairingQrScannerScreen::finished, screen, [this](std::optional<QString> text) {
      ++finishes_;
      result_ = text;
    });
    scope_ = std::make_unique<AppLockAccessScope>(lock_.controller.get(), screen);
    scope_->resize(480, 800);
    scope_->show();
    return screen;
  }

  // Declared before scope_ because members are destroyed in reverse order: the scope goes first,
  // while the lock controller it points to still exists.
  AppLockRig lock_{false};
  std::shared_ptr<PictureCamera::Log> log_;
  std::unique_ptr<AppLockAccessScope> scope_;
  int finishes_ = 0;
  // Empty both before a finish and after one without a code, so finishes_ is needed to tell the
  // two apart.
  std::optional<QString> result_;
};

TEST_F(PairingQrScannerScreenTest, ReadsTheQrCodeOfTheVideoAndReleasesTheCameraOnClose) {
  const QString text = QStringLiteral("QFK1.L.FdXH-TizXP4PeJil53l8zbPP.E9MWF7h1qLlJvhmLWG0QHA.hp1hiiihhc");
  PairingQrScannerScreen *screen = open(std::make_unique<PictureCamera>(frameShowing(text), log_));
  ASSERT_TRUE(processUntil([&] { return finishes_ == 1; }));
  EXPECT_EQ(result_, text);
  EXPECT_TRUE(screen->isFinishing());
  EXPECT_TRUE(visibleTexts(scope_.get()).contains(QStringLiteral("Finishing secure scan")));
  scope_.reset();
  // The release comes after the screen has been closed, so it is waited for through the shared
  // log.
  ASSERT_TRUE(processUntil([&] { return log_->releases == 1; }));
  // The number of stops is left open, since both finishing and closing may stop the camera; the
  // start count is exact.
  EXPECT_GE(log_->stops, 1);
  EXPECT_EQ(log_->starts, 1);
}

TEST_F(PairingQrScannerScreenTest, UnreadableFramesHintFromTheThird) {
  PairingQrScannerScreen *screen = open(std::make_unique<PictureCamera>(frameShowing(std::nullopt), log_));
  ASSERT_TRUE(processUntil([&] { return screen->statusMessage().has_value(); }));
  EXPECT_EQ(*screen->statusMessage(), QString::fromUtf8(scanner_messages::kUnreadableFrames));
  EXPECT_TRUE(visibleTexts(scope_.get()).contains(QString::fromUtf8(scanner_messages::kUnreadableFrames)));
  // The hint does not end the scan: the screen goes on looking for a code.
  EXPECT_EQ(finishes_, 0);
}

// Each kind of start failure has its own title, and only a failure that another attempt could cure
// offers the retry button.
TEST_F(PairingQrScannerScreenTest, StartFailuresShowTheirViewsAndRetryStartsAgain) {
  const struct {
    PairingQrCameraError error;
    const char *title;
    bool retry;
  } cases[] = {
      {PairingQrCameraError::permissionDenied, "Camera access is off", true},
      {PairingQrCameraError::unsupported, "QR scanning is unavailable", false},
      {PairingQrCameraError::other, "Camera could not start", true},
  };
  for (const auto &c : cases) {
    auto camera = std::make_unique<PictureCamera>(frameShowing(std::nullopt), log_);
    camera->failNextStart = c.error;
    PairingQrScannerScreen *screen = open(std::move(camera));
    ASSERT_TRUE(processUntil([&] { return screen->failure().has_value(); })) << c.title;
    EXPECT_TRUE(visibleTexts(scope_.get()).contains(QString::fromUtf8(c.title)));
    // Stays null if no visible button has the text, which is the expected result for the
    // unsupported case.
    QPushButton *retry = nullptr;
    for (auto *button : scope_->findChildren<QPushButton *>()) {
      if (button->text() == QStringLiteral("Try camera again") && button->isVisibleTo(scope_.get())) retry = button;
    }
    EXPECT_EQ(retry != nullptr, c.retry);
    if (retry) {
      // The log is shared by all three cases and its counts add up, so the retry is measured
      // against the count just before the click.
      const int starts = log_->starts;
      retry->click();
      ASSERT_TRUE(processUntil([&] { return log_->starts == starts + 1; }));
      EXPECT_FALSE(screen->failure().has_value());
    }
    scope_.reset();
  }
}

TEST_F(PairingQrScannerScreenTest, ANotYetAttachedPreviewGetsOneRetry) {
  auto camera = std::make_unique<PictureCamera>(frameShowing(std::nullopt), log_);
  camera->failNextStart = PairingQrCameraError::notAttached;
  PairingQrScannerScreen *screen = open(std::move(camera));
  // The second start happens without a press. The wait after it gives a late failure view time to
  // appear.
  ASSERT_TRUE(processUntil([&] { return log_->starts == 2; }));
  processUntil([] { return false; }, milliseconds(100));
  EXPECT_FALSE(screen->failure().has_value());
}

TEST_F(PairingQrScannerScreenTest, BackgroundStopsTheCameraAndResumeRestartsIt) {
  PairingQrScannerScreen *screen = open(std::make_unique<PictureCamera>(frameShowing(std::nullopt), log_));
  ASSERT_TRUE(processUntil([&] { return log_->starts == 1; }));
  // Inactive is already enough to stop the camera, unlike the pairing screen, whose peer check
  // goes on in that state.
  screen->setLifecycleState(Qt::ApplicationInactive);
  ASSERT_TRUE(processUntil([&] { return log_->stops == 1; }));
  screen->setLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(processUntil([&] { return log_->starts == 2; }));
}

// A camera whose start hangs must neither block the closing of the screen nor keep the device from
// being released.
TEST_F(PairingQrScannerScreenTest, ClosingWhileTheCameraHangsStillReleasesItWithinTheBounds) {
  auto camera = std::make_unique<PictureCamera>(frameShowing(std::nullopt), log_);
  camera->hangStart = true;
  open(std::move(camera), milliseconds(200));
  ASSERT_TRUE(processUntil([&] { return log_->starts == 1; }));
  QElapsedTimer elapsed;
  elapsed.start();
  scope_.reset();  // returns at once
  EXPECT_LT(elapsed.elapsed(), 100);
  ASSERT_TRUE(processUntil([&] { return log_->releases == 1; }, seconds(3)));
  // The bound is 200 ms here, so 2,000 ms leave room for several steps that each wait it out, but
  // not for an endless wait.
  EXPECT_LT(elapsed.elapsed(), 2000) << "each step waited at most the bound";
}

TEST_F(PairingQrScannerScreenTest, WithoutACameraOnlyTheManualPathIsOffered) {
  open(nullptr);
  EXPECT_TRUE(visibleTexts(scope_.get()).contains(QStringLiteral("QR scanning is unavailable")));
  EXPECT_FALSE(visibleTexts(scope_.get()).contains(QStringLiteral("Try camera again")));
  // The finish is counted right after the click, so it has to be reported synchronously. It
  // carries no text, which tells the caller that nothing was scanned.
  for (auto *button : scope_->findChildren<QPushButton *>()) {
    if (button->text() == QStringLiteral("Enter code manually") && button->isVisibleTo(scope_.get())) button->click();
  }
  EXPECT_EQ(finishes_, 1);
  EXPECT_FALSE(result_.has_value());
}

}  // namespace
}  // namespace qf

#include "pairing_screen_rig.h"

namespace qf {
namespace {

using testing::PairingScreenTest;

// Joins the two halves: the real scanner screen reads a picture of the camera page's QR code and
// hands the text to the viewer's pairing screen, which then runs the simple flow to its end.
TEST_F(PairingScreenTest, TwoDevicesPairThroughTheScannerReadingTheCamerasQrFromAVideoSource) {
  auto camera = device();
  auto viewer = device();
  camera->open(PairingMode::cameraOffer, PairingPurpose::legacyLive, true, lock_.controller.get());
  ASSERT_TRUE(processUntil([&] { return testing::qrViewOf(camera->screen) != nullptr; }));
  // The viewer's camera sees the camera's screen: its video is a picture of the drawn QR code.
  const QImage shown = camera->screen->findChild<QrCodeView *>()->grab().toImage();
  auto log = std::make_shared<PictureCamera::Log>();
  // The frame is larger than the code and grey around it, so the scanner has to find the code
  // within the picture.
  QImage picture(800, 600, QImage::Format_RGB32);
  picture.fill(qRgb(40, 40, 40));
  {
    // The braces end the painter before the picture is captured below, so no painter is still
    // active on the image when it is copied.
    QPainter painter(&picture);
    painter.drawImage(QPoint(200, 150), shown);
  }
  // Picture and log are captured by value, because the camera is created later, when the scanner
  // asks the inner function for it.
  auto launch = [picture, log](QWidget *context) {
    return launchPairingQrScanner(
        context, [picture, log] { return std::make_unique<PictureCamera>(picture, log); }, milliseconds(500));
  };
  viewer->open(PairingMode::viewerJoin, PairingPurpose::legacyLive, true, lock_.controller.get(), launch);
  testing::pairingButtonNamed(viewer->screen, QStringLiteral("Scan QR code"))->click();
  ASSERT_TRUE(processUntil([&] { return viewer->state().phase == PairingPhase::awaitingConfirmation; }));
  ASSERT_TRUE(processUntil([&] { return log->releases == 1; })) << "the scanner closed and gave the camera back";
  ASSERT_TRUE(processUntil([&] { return camera->state().peerJoined; }, seconds(10)));
  ASSERT_TRUE(processUntil(
      [&] { return testing::pairingButtonNamed(camera->screen, QStringLiteral("Codes match — confirm")); }));
  ASSERT_TRUE(processUntil(
      [&] { return testing::pairingButtonNamed(viewer->screen, QStringLiteral("Codes match — confirm")); }));
  EXPECT_EQ(testing::comparisonShownOf(camera->screen), testing::comparisonShownOf(viewer->screen));
  testing::pairingButtonNamed(camera->screen, QStringLiteral("Codes match — confirm"))->click();
  testing::pairingButtonNamed(viewer->screen, QStringLiteral("Codes match — confirm"))->click();
  // Nothing is pressed after the two confirmations: in the simple flow both screens report the
  // pair by themselves.
  ASSERT_TRUE(processUntil([&] { return camera->paired == 1 && viewer->paired == 1; }));
}

}  // namespace
}  // namespace qf
