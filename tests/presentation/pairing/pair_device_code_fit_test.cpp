// The camera's simple offer, once the viewer joined, shows the six-digit comparison code whole: at the
// desktop window size and at the narrowest window the box is tall enough for its digits, the digits fit
// its width, and the window's own rendering draws every glyph from top to bottom inside the box.
#include "pairing_screen_rig.h"

namespace qf {
namespace {

using namespace std::chrono;
using testing::pairingButtonNamed;
using testing::PairingScreenTest;
using testing::processUntil;

// The rows of `area` in `shot` that hold light digit ink (the code is drawn in near-white on a dark box
// with a green border), as [first, last]; {-1, -1} when there is none.
std::pair<int, int> inkedRows(const QImage &shot, const QRect &area) {
  int first = -1;
  int last = -1;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb pixel = shot.pixel(x, y);
      if (qRed(pixel) > 170 && qGreen(pixel) > 170 && qBlue(pixel) > 170) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  }
  return {first, last};
}

TEST_F(PairingScreenTest, TheComparisonCodeOfTheSimpleOfferIsDrawnWholeAtEveryWindowWidth) {
  auto camera = device();
  auto viewer = device();
  camera->open(PairingMode::cameraOffer, PairingPurpose::legacyLive, true, lock_.controller.get());
  viewer->open(PairingMode::viewerJoin, PairingPurpose::legacyLive, true, lock_.controller.get());
  camera->screen->setLifecycleState(Qt::ApplicationActive);
  viewer->screen->setLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(processUntil([&] { return camera->state().transferPayload.has_value(); }));
  auto *field = viewer->screen->findChild<QLineEdit *>(QStringLiteral("pairing-code-field"));
  ASSERT_NE(field, nullptr);
  field->setFocus();
  testing::typeInto(field, camera->state().transferPayload->manualKey());
  testing::pressReturn(field);
  ASSERT_TRUE(processUntil([&] { return camera->state().peerJoined; }, seconds(10)));
  ASSERT_TRUE(processUntil(
      [&] { return pairingButtonNamed(camera->screen, QStringLiteral("Codes match — confirm")) != nullptr; }));

  QWidget *window = camera->scope.get();
  const QString code = groupedComparisonCode(*camera->state().sas);
  // The desktop window of the end-to-end run, and the narrowest the application's window (360) and
  // the screen's own layout allow.
  for (const QSize windowSize : {QSize(1100, 760), QSize(360, 760)}) {
    SCOPED_TRACE(windowSize.width());
    window->resize(windowSize);
    auto *box = camera->screen->findChild<QLabel *>(QStringLiteral("pairing-comparison-code"));
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->text(), code);
    // Let the resize and the layouts it requests settle.
    ASSERT_TRUE(processUntil(
        [&] { return box->isVisible() && window->size() == windowSize.expandedTo(window->minimumSize()); }));
    processUntil([] { return false; }, milliseconds(100));

    EXPECT_GE(box->height(), box->sizeHint().height());
    const QFontMetrics metrics(box->font());
    EXPECT_LE(metrics.horizontalAdvance(code), box->contentsRect().width());
    EXPECT_LE(metrics.height(), box->contentsRect().height());
    EXPECT_GE(box->font().pixelSize(), 18) << "shrunk at most to half the display size";

    // The window's rendering: the whole box lies on screen, and the digits' ink spans their full cap
    // height without touching the box's edges (a clipped code leaves only the top halves).
    const QImage shot = window->grab().toImage();
    const QRect area(box->mapTo(window, QPoint(0, 0)), box->size());
    ASSERT_TRUE(QRect(QPoint(0, 0), shot.size()).contains(area));
    const QRect inside = area.adjusted(3, 3, -3, -3);
    const auto [first, last] = inkedRows(shot, inside);
    ASSERT_GE(first, 0) << "no digits drawn";
    EXPECT_GT(first, inside.top());
    EXPECT_LT(last, inside.bottom());
    EXPECT_GE(last - first + 1, metrics.capHeight() * 9 / 10);
    // The card's wrapped title gets the height of all its lines too.
    QLabel *title = nullptr;
    for (QLabel *label : camera->screen->findChildren<QLabel *>()) {
      if (label->text() == QStringLiteral("Compare both screens")) title = label;
    }
    ASSERT_NE(title, nullptr);
    EXPECT_GE(title->height(), title->heightForWidth(title->width()));
  }
}

}  // namespace
}  // namespace qf
