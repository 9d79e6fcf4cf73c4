// The pair device screen's pure rules and stateless panels: pill values, status per phase, the
// comparison code's grouping, and each panel's fixed texts and enabled buttons per mode and purpose.
#include "presentation/pairing/pair_device_panels.h"

#include "presentation/common/status_pill.h"
#include "presentation/pairing/qr_code_view.h"
#include "support/screen_text.h"

#include <QLineEdit>
#include <QPushButton>

#include <ZXing/ReadBarcode.h>

#include <gtest/gtest.h>

#include <memory>

namespace qf {
namespace {

using namespace std::chrono;
using testing::visibleTexts;

// Feeds fixed inputs to the pairing presentation functions and panel builders and checks the
// texts, buttons and callbacks that result. Time is passed in as a value or through a settable
// clock, and expiries are offsets from this one instant, so nothing waits or depends on the real
// time. The builders return widgets that the tests own and search by visible text, without a
// controller or a running pairing. Most tests walk a table in which a row is one combination of
// inputs.
const UtcMicros kPanelNow = utcFromEpochMs(1797163200000LL);

// Matches the whole label and returns null when no button has it. Tests use the null to prove that
// a button is absent, so a changed label can make such a check pass for the wrong reason.
QPushButton *panelButton(QWidget *root, const QString &text) {
  for (QPushButton *button : root->findChildren<QPushButton *>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

// The time left is cut to whole seconds before anything else is decided. 59.9 seconds therefore
// show as 0:59, and half a second becomes zero, which already counts as expired. 117 seconds split
// into 1 minute and 57 seconds, with singular and plural chosen separately for the two units.
TEST(PairDevicePresentationTest, ExpiryPillTruncatesTowardZeroAndSpeaksMinutesAndSeconds) {
  const struct {
    microseconds left;
    const char *text;
    const char *spoken;
    bool expired;
  } cases[] = {
      {milliseconds(59900), "Expires in 0:59", "Pairing offer expires in 0 minutes and 59 seconds", false},
      {milliseconds(500), "Expired", "Pairing offer expired", true},
      {seconds(125), "Expires in 2:05", "Pairing offer expires in 2 minutes and 5 seconds", false},
      // One of a unit is spoken in the singular.
      {seconds(1), "Expires in 0:01", "Pairing offer expires in 0 minutes and 1 second", false},
      {seconds(117), "Expires in 1:57", "Pairing offer expires in 1 minute and 57 seconds", false},
      {seconds(61), "Expires in 1:01", "Pairing offer expires in 1 minute and 1 second", false},
      {seconds(0), "Expired", "Pairing offer expired", true},
      {seconds(-30), "Expired", "Pairing offer expired", true},
  };
  for (const auto &c : cases) {
    // The function receives both the expiry and the current time, so a negative time left is
    // simply an expiry before now.
    const ExpiryPillValue value = expiryPillValueFor(kPanelNow + c.left, kPanelNow);
    EXPECT_EQ(value.text, QString::fromUtf8(c.text)) << c.left.count();
    EXPECT_EQ(value.accessibleLabel, QString::fromUtf8(c.spoken)) << c.left.count();
    EXPECT_EQ(value.expired, c.expired);
    // The tone must change together with the expired flag; otherwise the pill could say it has
    // expired in the colour of an offer still running.
    EXPECT_EQ(value.tone, c.expired ? pairing_tones::kAttention : pairing_tones::kProgress);
  }
}

// An expiry that has been reached overrides the phase while the pairing is still open, and exactly
// zero seconds left counts as reached. A finished pairing is exempt: with an expiry 100 seconds in
// the past it still reads "Paired".
TEST(PairDevicePresentationTest, StatusFollowsThePhaseAndTheLocalExpiryComesFirst) {
  const struct {
    PairingPhase phase;
    std::optional<seconds> expiresIn;
    const char *label;
  } cases[] = {
      {PairingPhase::idle, std::nullopt, "Ready"},
      {PairingPhase::creatingOffer, std::nullopt, "Securing"},
      {PairingPhase::joiningOffer, std::nullopt, "Securing"},
      {PairingPhase::awaitingConfirmation, seconds(60), "Compare"},
      {PairingPhase::awaitingConfirmation, seconds(0), "Expired"},
      {PairingPhase::confirming, seconds(10), "Confirming"},
      {PairingPhase::waitingForPeer, seconds(-1), "Expired"},
      {PairingPhase::waitingForPeer, seconds(30), "Waiting"},
      {PairingPhase::paired, seconds(-100), "Paired"},
      {PairingPhase::expired, std::nullopt, "Expired"},
      {PairingPhase::error, std::nullopt, "Error"},
  };
  for (const auto &c : cases) {
    PairingState state;
    state.phase = c.phase;
    // Rows without an expiry leave the field as the state was created, which shows that the label
    // then comes from the phase alone.
    if (c.expiresIn) state.expiresAt = kPanelNow + *c.expiresIn;
    EXPECT_EQ(PairingPhasePresentation::forState(state, kPanelNow).label, QString::fromUtf8(c.label))
        << pairingPhaseName(c.phase).toStdString();
  }
  // A camera's offer reads "Waiting" until a viewer joined it, then "Compare".
  for (const auto &[joined, label] : {std::pair{false, "Waiting"}, std::pair{true, "Compare"}}) {
    // Phase, role and expiry are the same in both runs, so the change of label can only come from
    // peerJoined. Without a viewer there is no second code to compare yet.
    PairingState offer;
    offer.phase = PairingPhase::awaitingConfirmation;
    offer.role = PairingRole::camera;
    offer.peerJoined = joined;
    offer.expiresAt = kPanelNow + seconds(60);
    EXPECT_EQ(PairingPhasePresentation::forState(offer, kPanelNow).label, QString::fromUtf8(label)) << joined;
  }
  // The names carry the type as a prefix, so code that compares or logs them must expect
  // "PairingMode.cameraOffer" and not the bare value.
  EXPECT_EQ(pairingModeName(PairingMode::cameraOffer), "PairingMode.cameraOffer");
  EXPECT_EQ(pairingModeName(PairingMode::viewerJoin), "PairingMode.viewerJoin");
}

TEST(PairDevicePresentationTest, OnlySixAsciiDigitsAreAComparisonCode) {
  // "000000" is valid because the code is handled as text; treating it as a number would lose
  // leading zeros.
  for (const char *good : {"123456", "000000"}) EXPECT_TRUE(isSixDigitComparisonCode(QString::fromUtf8(good)));
  // "12 456" has six characters but only five digits. The last entry is six Arabic-Indic digits,
  // which Unicode-aware tests such as QChar::isDigit accept, so the rule has to compare with '0'
  // to '9' directly.
  for (const char *bad : {"12345", "1234567", "12345a", "", "12 456", "١٢٣٤٥٦"}) {
    EXPECT_FALSE(isSixDigitComparisonCode(QString::fromUtf8(bad))) << bad;
  }
  EXPECT_EQ(groupedComparisonCode(QStringLiteral("123456")), "123 456");
}

// The rows cover the three purposes in both modes. The eyebrow and the third point depend on the
// purpose alone, while the subtitle and the title also change with the mode.
TEST(PairDevicePanelsTest, TopBarAndIntroTextsPerModeAndPurpose) {
  const struct {
    PairingPurpose purpose;
    PairingMode mode;
    const char *eyebrow;
    const char *subtitle;
    const char *title;
    const char *thirdPoint;
  } cases[] = {
      {PairingPurpose::legacyLive, PairingMode::cameraOffer, "PROTECTED PAIRING", "Camera offers access",
       "Pair a trusted viewer", "Stored securely"},
      {PairingPurpose::legacyLive, PairingMode::viewerJoin, "PROTECTED PAIRING", "Viewer joins camera",
       "Join a trusted camera", "Stored securely"},
      {PairingPurpose::cameraEnrollment, PairingMode::cameraOffer, "CAMERA ENROLLMENT",
       "Camera requests a private Space", "Add this camera to a Space", "Enrollment only"},
      {PairingPurpose::cameraEnrollment, PairingMode::viewerJoin, "CAMERA ENROLLMENT",
       "Owner verifies a separate camera", "Verify another camera", "Enrollment only"},
      {PairingPurpose::accountDeviceTransfer, PairingMode::cameraOffer, "TRUSTED DEVICE TRANSFER",
       "New device requests account access", "Request access on this device", "Transfer only"},
      {PairingPurpose::accountDeviceTransfer, PairingMode::viewerJoin, "TRUSTED DEVICE TRANSFER",
       "Trusted account device reviews request", "Review the new trusted device", "Transfer only"},
  };
  for (const auto &c : cases) {
    // A default state is enough, since the checked texts depend on mode and purpose and not on the
    // status label.
    PairingState state;
    std::unique_ptr<QWidget> bar(
        pairingTopBar(c.mode, c.purpose, PairingPhasePresentation::forState(state, kPanelNow), false, {}));
    const QStringList barTexts = visibleTexts(bar.get());
    EXPECT_TRUE(barTexts.contains(QString::fromUtf8(c.eyebrow))) << c.eyebrow;
    EXPECT_TRUE(barTexts.contains(QString::fromUtf8(c.subtitle))) << c.subtitle;
    std::unique_ptr<QWidget> intro(pairingIntro(c.mode, c.purpose, false));
    const QStringList introTexts = visibleTexts(intro.get());
    EXPECT_TRUE(introTexts.contains(QString::fromUtf8(c.title))) << c.title;
    EXPECT_TRUE(introTexts.contains(QString::fromUtf8(c.thirdPoint))) << c.thirdPoint;
    // These two texts are the same for every mode and purpose, so they are checked outside the
    // table.
    EXPECT_TRUE(introTexts.contains(QStringLiteral("Short-lived")));
    EXPECT_TRUE(introTexts.contains(QStringLiteral("A six-digit visual check binds both devices.")));
  }
}

// Follows the panel through three situations: a code ready to confirm, a camera still waiting for
// the other device, and a viewer without a code. Confirmation is gated by disabling its button,
// while the check button is left out entirely when it does not apply.
TEST(PairDevicePanelsTest, VerificationPanelGroupsTheCodeAndGatesConfirmation) {
  VerificationPanelInputs withCode;
  withCode.code = QStringLiteral("123456");
  withCode.canConfirm = true;
  std::unique_ptr<QWidget> ready(verificationPanel(withCode));
  EXPECT_TRUE(visibleTexts(ready.get()).contains(QStringLiteral("123 456")));
  // Stops the test here if the button is missing, because the next line dereferences the result of
  // the same search.
  ASSERT_NE(panelButton(ready.get(), QStringLiteral("Codes match — confirm")), nullptr);
  EXPECT_TRUE(panelButton(ready.get(), QStringLiteral("Codes match — confirm"))->isEnabled());
  EXPECT_EQ(panelButton(ready.get(), QStringLiteral("Check for the other device")), nullptr);

  VerificationPanelInputs pending;
  pending.waitingForJoin = true;
  // The callback counts into this local, so it has to be declared before the panel that holds the
  // callback.
  int checks = 0;
  pending.check = [&] { ++checks; };
  std::unique_ptr<QWidget> waiting(verificationPanel(pending));
  const QStringList texts = visibleTexts(waiting.get());
  EXPECT_TRUE(
      texts.contains(QStringLiteral("The peer-derived comparison code appears only after the other device joins.")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Waiting for the other device to join before confirmation.")));
  // With no code and canConfirm left at its default, the button is still present but disabled.
  EXPECT_FALSE(panelButton(waiting.get(), QStringLiteral("Codes match — confirm"))->isEnabled());
  // A click on the button runs the callback before returning, so the count can be read at once
  // without an event loop.
  panelButton(waiting.get(), QStringLiteral("Check for the other device"))->click();
  EXPECT_EQ(checks, 1);

  // The check callback is still set in these inputs, so this shows that having a callback is not
  // enough: waitingForJoin decides whether the button exists.
  pending.waitingForJoin = false;  // the viewer side never offers the check
  std::unique_ptr<QWidget> viewer(verificationPanel(pending));
  EXPECT_EQ(panelButton(viewer.get(), QStringLiteral("Check for the other device")), nullptr);
}

TEST(PairDevicePanelsTest, ViewerEntryTextsPerPurposeAndSimpleFlow) {
  const QString spacesRow =
      QStringLiteral("Spaces and line breaks are significant; Quillfence does not silently alter the code.");
  const struct {
    PairingPurpose purpose;
    bool simple;
    bool scanning;
    const char *title;
    const char *join;
    bool infoRow;
  } cases[] = {
      {PairingPurpose::legacyLive, true, true, "Add a camera", "Connect camera", false},
      {PairingPurpose::legacyLive, false, true, "Scan or enter the camera code", "Join camera", true},
      {PairingPurpose::cameraEnrollment, false, false, "Scan or enter the camera code", "Join camera", true},
      {PairingPurpose::accountDeviceTransfer, false, true, "Scan or enter the new device code", "Join transfer", true},
  };
  for (const auto &c : cases) {
    // The field belongs to the caller and is passed in by pointer, so the panel places and
    // configures an existing widget. It is declared before the panel and thus outlives it.
    QLineEdit field;
    ViewerEntryPanelInputs in;
    in.field = &field;
    in.purpose = c.purpose;
    in.simple = c.simple;
    in.scanningAvailable = c.scanning;
    std::unique_ptr<QWidget> panel(viewerEntryPanel(in));
    const QStringList texts = visibleTexts(panel.get());
    EXPECT_TRUE(texts.contains(QString::fromUtf8(c.title))) << c.title;
    EXPECT_TRUE(texts.contains(QString::fromUtf8(c.join))) << c.join;
    // The note about significant spaces appears in the full flows and is left out of the simple
    // one.
    EXPECT_EQ(texts.contains(spacesRow), c.infoRow) << c.title;
    EXPECT_EQ(texts.contains(QStringLiteral("Scan QR code")), c.scanning);
    // The scan button and the manual pairing message exclude each other, so a device that cannot
    // scan gets an explanation in place of a dead button.
    EXPECT_EQ(texts.contains(QStringLiteral("Manual pairing remains fully supported on this device.")), !c.scanning);
    // The placeholder is read from the caller's own field, which proves that the builder changed
    // that object and not a copy of its settings.
    EXPECT_EQ(field.placeholderText(),
              c.simple ? QStringLiteral("Enter or paste the camera key") : QStringLiteral("Paste the complete code"));
    // Qt deletes children with their parent, and this field lives on the stack. It must be
    // detached before the panel is destroyed at the end of the loop body, or the panel would try
    // to delete it.
    field.setParent(nullptr);
  }
}

TEST(PairDevicePanelsTest, TerminalSecondaryButtonNeedsBothLabelAndAction) {
  const struct {
    bool label;
    bool action;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  // Leaving out either half must hide the button: a label without an action would do nothing when
  // clicked, and an action without a label would give a blank button. "Cancel pairing" stays in
  // all three rows.
  for (const auto &c : cases) {
    TerminalPanelInputs in;
    in.title = QStringLiteral("Pairing code expired");
    in.message = QStringLiteral("m");
    in.primaryLabel = QStringLiteral("Retry");
    in.primary = [] {};
    if (c.label) in.secondaryLabel = QStringLiteral("Enter another code");
    if (c.action) in.secondary = [] {};
    std::unique_ptr<QWidget> panel(terminalPanel(in));
    EXPECT_EQ(panelButton(panel.get(), QStringLiteral("Enter another code")) != nullptr, c.label && c.action);
    EXPECT_NE(panelButton(panel.get(), QStringLiteral("Cancel pairing")), nullptr);
  }
}

TEST(PairDevicePanelsTest, PairedPanelTextsPerPurpose) {
  const struct {
    PairingPurpose purpose;
    const char *title;
    const char *button;
  } cases[] = {
      {PairingPurpose::legacyLive, "Devices paired", "Continue"},
      {PairingPurpose::cameraEnrollment, "Devices verified", "Review enrollment"},
      {PairingPurpose::accountDeviceTransfer, "Devices verified", "Review transfer"},
  };
  for (const auto &c : cases) {
    int finished = 0;
    // The same callback serves all purposes; only the title and the button's label differ. The
    // counter starts at zero for each row, so the expected 1 means that one click finishes exactly
    // once.
    std::unique_ptr<QWidget> panel(pairedPanel(c.purpose, [&] { ++finished; }));
    EXPECT_TRUE(visibleTexts(panel.get()).contains(QString::fromUtf8(c.title)));
    panelButton(panel.get(), QString::fromUtf8(c.button))->click();
    EXPECT_EQ(finished, 1);
  }
}

TEST(PairDevicePanelsTest, ExpiryPillRedrawsFromTheClock) {
  // The pill keeps a pointer to the clock, so the clock is declared first and destroyed last.
  ExpiryClock clock(kPanelNow);
  std::unique_ptr<QWidget> pill(expiryPill(kPanelNow + seconds(2), &clock));
  // Searches for the pill again on each call, so the result is right whether a clock change
  // updates the widget or replaces it. If none is found, empty strings make the comparisons fail
  // instead of crashing.
  const auto shown = [&] {
    auto *value = pill->findChild<StatusPill *>();
    return value ? std::make_pair(value->label(), value->accessibleName()) : std::make_pair(QString(), QString());
  };
  EXPECT_EQ(shown().first, "Expires in 0:02");
  EXPECT_EQ(shown().second, "Pairing offer expires in 0 minutes and 2 seconds");
  // Leaves half a second, which is cut to zero and therefore shows as expired before the actual
  // expiry. The new text is read straight after set, so the redraw must happen within that call.
  clock.set(kPanelNow + milliseconds(1500));
  EXPECT_EQ(shown().first, "Expired");
  EXPECT_EQ(shown().second, "Pairing offer expired");
}

TEST(PairDevicePanelsTest, DrawnQrCodeDecodesToItsText) {
  const QString text = QStringLiteral("quillfence-pairing:v1:some-offer-text-0123456789abcdefghijklmnopqrstuvwxyz");
  QrCodeView view(text);
  // The view is never shown, so it needs an explicit size before grab renders it.
  view.resize(270, 270);
  // One byte per pixel matches the luminance format that the decoder is told to expect.
  const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_Grayscale8);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  // ImageView refers to the pixels without copying them, so the image must stay alive during the
  // call. The row length is passed because QImage pads rows to four bytes: 270 grey pixels take
  // 272 bytes, and assuming 270 would shift each row against the one before.
  const ZXing::Result result =
      ZXing::ReadBarcode(ZXing::ImageView(shot.constBits(), shot.width(), shot.height(), ZXing::ImageFormat::Lum,
                                          static_cast<int>(shot.bytesPerLine())),
                         hints);
  // A failed decode ends the test here, so the text is compared only for a code that was really
  // read.
  ASSERT_TRUE(result.isValid());
  EXPECT_EQ(QString::fromStdString(result.text()), text);
  EXPECT_EQ(view.accessibleName(), "One-time Quillfence pairing QR code");
}

}  // namespace
}  // namespace qf
