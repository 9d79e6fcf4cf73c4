#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QKeyEvent>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(SharedPartsTest, ThemeCarriesTheColourRoles) {
  const QPalette &palette = QuillfenceTheme::dark().palette();
  EXPECT_EQ(palette.color(QPalette::Window).rgb(), theme_colors::kWindowBackground);
  EXPECT_EQ(palette.color(QPalette::WindowText).rgb(), theme_colors::kStrongText);
  EXPECT_EQ(palette.color(QPalette::Highlight).rgb(), theme_colors::kAccent);
  EXPECT_EQ(QuillfenceTheme::dark().textColor(QuillfenceTextStyle::bodyMedium).rgb(), theme_colors::kMutedText);
  EXPECT_EQ(QuillfenceTheme::dark().font(QuillfenceTextStyle::headlineMedium).weight(), QFont::Bold);
  EXPECT_EQ(&QuillfenceTheme::dark(), &QuillfenceTheme::dark()) << "built once";
}

TEST(SharedPartsTest, SurfaceCardPaintsItsColourAndAnswersTaps) {
  auto *child = new QLabel("Front door");
  SurfaceCard card(child, QMargins(16, 16, 16, 16));
  card.resize(200, 100);
  EXPECT_EQ(card.child(), child);
  EXPECT_EQ(card.layout()->contentsMargins(), QMargins(16, 16, 16, 16));
  const QImage image = card.grab().toImage();
  EXPECT_EQ(image.pixelColor(100, 90).rgb(), theme_colors::kCardSurface);

  int taps = 0;
  card.setOnTap([&taps] { ++taps; });
  card.setSemanticLabel("Open Front door");
  EXPECT_EQ(card.accessibleName(), "Open Front door");
  const QPointF inside(100, 50);
  QMouseEvent press(QEvent::MouseButtonPress, inside, card.mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton, {});
  QMouseEvent release(QEvent::MouseButtonRelease, inside, card.mapToGlobal(inside), Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(&card, &press);
  QApplication::sendEvent(&card, &release);
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QApplication::sendEvent(&card, &space);
  EXPECT_EQ(taps, 2);
  card.setColor(QColor(Qt::darkRed));
  EXPECT_EQ(card.grab().toImage().pixelColor(100, 90), QColor(Qt::darkRed));
}

TEST(SharedPartsTest, StatusPillIsAsWideAsItsContent) {
  StatusPill shortPill("Ready", QColor::fromRgb(theme_colors::kAccent));
  StatusPill longPill("Ready for viewers", QColor::fromRgb(theme_colors::kAccent));
  StatusPill compactPill("Ready", QColor::fromRgb(theme_colors::kAccent), std::nullopt, true);
  EXPECT_GT(longPill.sizeHint().width(), shortPill.sizeHint().width());
  EXPECT_LT(compactPill.sizeHint().height(), shortPill.sizeHint().height());
  EXPECT_EQ(shortPill.label(), "Ready");
  // Too narrow a pill elides its label rather than wrapping it.
  longPill.resize(60, longPill.sizeHint().height());
  EXPECT_FALSE(longPill.grab().isNull());
}

}  // namespace
}  // namespace qf
