// The QR scanner's pieces: which scanned text is accepted, the positioning frame's size, the failure
// and chrome views' texts, and decoding camera frames with ZXing off the UI thread.
#include "presentation/pairing/pairing_qr_scanner_views.h"

#include "core/async/wait_for_task.h"
#include "presentation/pairing/pairing_qr_scanner_controller.h"
#include "presentation/pairing/qr_code_view.h"
#include "support/screen_text.h"

#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace qf {
namespace {

using testing::visibleTexts;

// Checks the scanner's parts one at a time, from plain rules to widgets to decoding, without a
// camera. The rule tests run tables of inputs through free functions, and the view tests build a
// widget, read its visible texts and click its buttons. Callbacks are counted in local variables,
// so a test can tell which button led to which call. The decoding test paints its own frame and
// waits for the result, so nothing here depends on hardware.
TEST(PairingQrScannerRulesTest, TheFirstValueWithinBothBoundsIsAccepted) {
  const QString valid = QStringLiteral("QFK1.L.valid");
  const QString euros1024(1024, QChar(0x20AC));  // 1,024 characters, 3,072 UTF-8 bytes
  const struct {
    const char *name;
    QStringList values;
    std::optional<QString> accepted;
    bool tooLarge;
  } cases[] = {
      {"over-long first, valid second", {QString(1025, QLatin1Char('a')), valid}, valid, false},
      {"1,024 characters over 1,024 bytes", {euros1024}, std::nullopt, true},
      {"exactly 1,024 bytes", {QString(1024, QLatin1Char('b'))}, QString(1024, QLatin1Char('b')), false},
      {"empty values skipped", {QString(), valid}, valid, false},
      {"nothing at all", {}, std::nullopt, false},
      {"only empty", {QString()}, std::nullopt, false},
  };
  for (const auto &c : cases) {
    // An over-long value does not end the search: 1,025 characters followed by a valid text gives
    // the valid text, with tooLarge false. The flag is set where a value was too large and nothing
    // was accepted. The euro case shows that characters and bytes are bounded separately: 1,024
    // characters pass the first limit, but 3,072 bytes fail the second.
    const ScannedPairingChoice choice = chooseScannedPairingText(c.values);
    EXPECT_EQ(choice.accepted, c.accepted) << c.name;
    EXPECT_EQ(choice.tooLarge, c.tooLarge) << c.name;
  }
  EXPECT_EQ(pairingQrScannerFailureName(PairingQrScannerFailure::cameraUnavailable),
            "PairingQrScannerFailure.cameraUnavailable");
}

TEST(PairingQrScannerRulesTest, FrameSideIsTheShorterSideScaledAndClamped) {
  const struct {
    QSize area;
    int side;
  } cases[] = {{{300, 800}, 220}, {{1000, 1400}, 380}, {{400, 900}, 272}, {{1200, 400}, 272}};
  // The cases fit 0.68 of the shorter side, held between 220 and 380. 300 gives 204 and is raised
  // to 220, 1000 gives 680 and is lowered to 380, and 400 gives 272 whichever side it is.
  for (const auto &c : cases) EXPECT_EQ(scannerFrameSide(c.area), c.side) << c.area.width();
  ScannerFrame frame;
  frame.resize(400, 900);
  EXPECT_EQ(frame.side(), 272);
  // The frame lies over other content, so it must let mouse events through to what is below it.
  EXPECT_TRUE(frame.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(frame.accessibleName(), "QR positioning frame");
  // The veil darkens outside the square and leaves its centre clear.
  QImage shot(frame.size(), QImage::Format_ARGB32);
  // The white fill stands in for the video. Rendering without the window background flag keeps it,
  // so a pixel that is still white was not painted over.
  shot.fill(Qt::white);
  frame.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_LT(qRed(shot.pixel(5, 5)), 160);
  EXPECT_EQ(shot.pixel(200, 450), qRgb(255, 255, 255));
}

// Returns the first button with exactly this text, hidden or not, and nullptr when there is none.
// The tests use nullptr to prove that a button was never built.
QPushButton *scannerButtonNamed(QWidget *root, const QString &text) {
  for (QPushButton *button : root->findChildren<QPushButton *>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

TEST(PairingQrScannerViewsTest, FailureViewsOfferRetryExceptWhenUnsupported) {
  const struct {
    PairingQrScannerFailure failure;
    const char *title;
    bool retry;
  } cases[] = {
      {PairingQrScannerFailure::permissionDenied, "Camera access is off", true},
      {PairingQrScannerFailure::unsupported, "QR scanning is unavailable", false},
      {PairingQrScannerFailure::cameraUnavailable, "Camera could not start", true},
  };
  for (const auto &c : cases) {
    int retries = 0;
    int cancels = 0;
    std::unique_ptr<QWidget> view(scannerFailureView(
        c.failure, [&] { ++retries; }, [&] { ++cancels; }));
    EXPECT_TRUE(visibleTexts(view.get()).contains(QString::fromUtf8(c.title)));
    QPushButton *retry = scannerButtonNamed(view.get(), QStringLiteral("Try camera again"));
    // Retry has to be missing, not just disabled, when scanning is unsupported, since another
    // attempt could not succeed.
    EXPECT_EQ(retry != nullptr, c.retry);
    if (retry) retry->click();
    scannerButtonNamed(view.get(), QStringLiteral("Enter code manually"))->click();
    // Both counters are checked after both clicks, so a button wired to the wrong callback shows
    // up as a wrong count.
    EXPECT_EQ(retries, c.retry ? 1 : 0);
    EXPECT_EQ(cancels, 1);
  }
  int cancels = 0;
  std::unique_ptr<QWidget> unsupported(unsupportedScanner([&] { ++cancels; }));
  EXPECT_TRUE(visibleTexts(unsupported.get()).contains(QStringLiteral("QR scanning is unavailable")));
  EXPECT_EQ(scannerButtonNamed(unsupported.get(), QStringLiteral("Try camera again")), nullptr);
}

TEST(PairingQrScannerViewsTest, ChromeShowsTheHintOrStatusAndTheTorchOnlyWhereThereIsOne) {
  // Default inputs describe a camera with no torch and no status message, which is when the hint
  // is shown.
  ScannerChromeInputs plain;
  std::unique_ptr<QWidget> chrome(scannerChrome(plain));
  EXPECT_TRUE(visibleTexts(chrome.get()).contains(QStringLiteral("Center the camera's Quillfence QR in the frame.")));
  EXPECT_TRUE(visibleTexts(chrome.get()).contains(QStringLiteral("SCAN PAIRING QR")));
  EXPECT_EQ(chrome->findChild<QToolButton *>(QStringLiteral("scanner-torch")), nullptr);

  ScannerChromeInputs withTorch;
  withTorch.torchAvailable = true;
  // A status message takes the place of the hint, so the two are not shown together.
  withTorch.statusMessage = QString::fromUtf8(scanner_messages::kUnreadableFrames);
  std::unique_ptr<QWidget> lit(scannerChrome(withTorch));
  EXPECT_TRUE(visibleTexts(lit.get()).contains(QString::fromUtf8(scanner_messages::kUnreadableFrames)));
  EXPECT_FALSE(visibleTexts(lit.get()).contains(QStringLiteral("Center the camera's Quillfence QR in the frame.")));
  auto *torch = lit->findChild<QToolButton *>(QStringLiteral("scanner-torch"));
  ASSERT_NE(torch, nullptr);
  EXPECT_EQ(torch->toolTip(), "Turn flashlight on");
}

TEST(PairingQrScannerDecodeTest, ACameraFrameShowingAQrCodeDecodesOffTheUiThread) {
  const QString text = QStringLiteral("QFK1.L.FdXH-TizXP4PeJil53l8zbPP.E9MWF7h1qLlJvhmLWG0QHA.hp1hiiihhc");
  // A frame as a camera sees it: the code smaller than the frame, on a grey background.
  QImage frame(640, 480, QImage::Format_RGB32);
  frame.fill(qRgb(90, 90, 90));
  {
    // The inner block ends the painter before the frame is handed on, because an image should not
    // be read while a painter is still active on it.
    QPainter painter(&frame);
    painter.drawImage(QPoint(180, 100), renderQrCodeImage(text, 5));
  }
  const QrFrameDecodeResult found = waitForTask(decodeQrFrame(frame));
  EXPECT_FALSE(found.unreadable);
  EXPECT_EQ(found.values, QStringList{text});

  QImage empty(640, 480, QImage::Format_RGB32);
  empty.fill(qRgb(90, 90, 90));
  const QrFrameDecodeResult none = waitForTask(decodeQrFrame(empty));
  // A frame without a code is reported as unreadable with an empty list. It is an ordinary result,
  // not an exception, so a scanner can go on to the next frame.
  EXPECT_TRUE(none.unreadable);
  EXPECT_TRUE(none.values.isEmpty());
}

}  // namespace
}  // namespace qf
