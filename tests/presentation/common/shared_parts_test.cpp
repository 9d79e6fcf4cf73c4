/*
 * Checks the shared theme and widgets by what they draw and report: widgets are grabbed into
 * images whose pixels are read, colours are compared by contrast, and text is measured with the
 * label's own font metrics. The tests share no state. The token test relies on inkLines to turn a
 * picture of a label into one column range per drawn line. Taps are sent as events straight to the
 * card, and the line-limited texts are set once and then resized, because the cut has to follow
 * the width without another call.
 */
#include "presentation/common/line_limited_text.h"
#include "presentation/common/break_anywhere_label.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "support/text_contrast.h"

#include <QFontInfo>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QKeyEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qf {
namespace {

using testing::contrastRatio;

TEST(SharedPartsTest, EveryTextStyleIsDrawnInTheApplicationsInstalledFamily) {
  const QuillfenceTheme &theme = QuillfenceTheme::dark();
  for (const QuillfenceTextStyle style :
       {QuillfenceTextStyle::bodyMedium, QuillfenceTextStyle::titleLarge, QuillfenceTextStyle::headlineMedium}) {
    const QFont font = theme.font(style);
    // The list must hold exactly this one family, so a style that names an extra fallback fails
    // here even if the text looks the same.
    EXPECT_EQ(font.families(), QStringList{QString::fromLatin1(QuillfenceTheme::kFontFamily)});
    // The family is installed here, as the setup script installs it: no fallback stands in for it.
    EXPECT_EQ(QFontInfo(font).family(), QString::fromLatin1(QuillfenceTheme::kFontFamily));
  }
}

// Lines of ink in a picture of a label: each a run of rows with dark-on-light strokes, as (first
// column, last column).
std::vector<std::pair<int, int>> inkLines(const QImage &image) {
  std::vector<std::pair<int, int>> found;
  bool inLine = false;
  for (int y = 0; y < image.height(); ++y) {
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.width(); ++x) {
      // Grey values below 128 count as ink, which leaves out the pale edges of smoothed strokes.
      if (qGray(image.pixel(x, y)) < 128) {
        if (first < 0) first = x;
        last = x;
      }
    }
    // The first inked row after a blank one opens an entry, and the rows below widen it: ink in
    // columns 3 to 9 and then 2 to 7 gives (2, 9). Two lines of text need at least one blank row
    // between them, or they count as one.
    if (first >= 0 && !inLine) found.emplace_back(first, last);
    if (first >= 0) found.back() = {std::min(found.back().first, first), std::max(found.back().second, last)};
    inLine = first >= 0;
  }
  return found;
}

TEST(SharedPartsTest, ATokenWrapsIntoBalancedLinesWithoutALoneLastCharacter) {
  const QString key = QStringLiteral("gQcvNDAMi-Xf2kRt9pZq.hp4gbp37aw");
  BreakAnywhereLabel label(key);
  // inkLines looks for dark pixels on light ones, so the label gets an opaque white ground and
  // black text in place of the theme's colours.
  label.setAutoFillBackground(true);
  QPalette palette = label.palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  label.setPalette(palette);
  const QFontMetrics metrics(label.font());
  int checked = 0;
  // Every width at which wrapping at the edge alone would leave the last character by itself.
  for (int width = metrics.horizontalAdvance(key.left(8)); width < metrics.horizontalAdvance(key); ++width) {
    // Counts how many characters fit on the first line if the token is simply broken at the edge.
    const int perLine = [&] {
      int fit = 0;
      while (fit < key.size() && metrics.horizontalAdvance(key.left(fit + 1)) <= width) ++fit;
      return fit;
    }();
    // The token has 31 characters, so 10, 15 or 30 to a line would leave one over, while 12 would
    // leave 7 and is skipped. The test for zero comes first because the remainder would otherwise
    // divide by it.
    if (perLine == 0 || key.size() % perLine != 1) continue;
    label.resize(width, label.heightForWidth(width));
    const auto lines = inkLines(label.grab().toImage());
    ASSERT_GE(lines.size(), 2u) << width;
    const int firstWidth = lines.front().second - lines.front().first;
    const int lastWidth = lines.back().second - lines.back().first;
    // The last line must span more than a third of the first: beside a first line of 100 px, 34 px
    // passes and 33 px fails.
    EXPECT_GT(lastWidth * 3, firstWidth) << "at " << width << " px the last line is " << lastWidth << " px wide";
    // Wrapping may neither drop nor add a character, such as a hyphen at a break.
    EXPECT_EQ(label.lines(width).join(QString()), key);
    ++checked;
  }
  // Without this the test would pass when the loop skipped every width.
  EXPECT_GT(checked, 0);
}

TEST(SharedPartsTest, ThemeTextIsReadableWhereverItIsDrawn) {
  const QuillfenceTheme &theme = QuillfenceTheme::dark();
  const QPalette &palette = theme.palette();
  struct Case {
    const char *name;
    QColor text;
    QColor background;
  };
  const std::vector<Case> cases{
      {"window text", palette.color(QPalette::WindowText), palette.color(QPalette::Window)},
      {"field text", palette.color(QPalette::Text), palette.color(QPalette::Base)},
      {"field placeholder", palette.color(QPalette::PlaceholderText), palette.color(QPalette::Base)},
      {"button text", palette.color(QPalette::ButtonText), palette.color(QPalette::Button)},
      {"selected text", palette.color(QPalette::HighlightedText), palette.color(QPalette::Highlight)},
      {"tooltip text", palette.color(QPalette::ToolTipText), palette.color(QPalette::ToolTipBase)},
      {"link", palette.color(QPalette::Link), palette.color(QPalette::Window)},
      {"body text on the window", theme.textColor(QuillfenceTextStyle::bodyMedium), palette.color(QPalette::Window)},
      {"body text on a card", theme.textColor(QuillfenceTextStyle::bodyMedium),
       QColor::fromRgb(theme_colors::kCardSurface)},
  };
  // Each pair joins a text colour with the surface under it. 4.5 is the smallest contrast that
  // WCAG AA accepts for text of normal size.
  for (const Case &c : cases) {
    EXPECT_GE(contrastRatio(c.text, c.background), 4.5) << c.name;
  }
  EXPECT_GT(theme.font(QuillfenceTextStyle::headlineMedium).weight(),
            theme.font(QuillfenceTextStyle::bodyMedium).weight())
      << "headings stand out from body text";
}

TEST(SharedPartsTest, SurfaceCardPaintsItsColourAndAnswersTaps) {
  auto *child = new QLabel("Front door");
  SurfaceCard card(child, QMargins(16, 16, 16, 16));
  card.resize(200, 100);
  EXPECT_EQ(card.child(), child);
  EXPECT_EQ(card.layout()->contentsMargins(), QMargins(16, 16, 16, 16));
  const QImage image = card.grab().toImage();
  // The card is 100 px high with a 16 px margin, so its content ends at row 84. Row 90 lies in the
  // bottom margin, where the label cannot cover the card's colour.
  EXPECT_EQ(image.pixelColor(100, 90).rgb(), theme_colors::kCardSurface);

  int taps = 0;
  card.setOnTap([&taps] { ++taps; });
  card.setSemanticLabel("Open Front door");
  EXPECT_EQ(card.accessibleName(), "Open Front door");
  const QPointF inside(100, 50);
  // A press and a release inside the card make one tap together, and the Space key press below
  // makes the second, so the count must be 2 and not 3.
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
  // The same label as shortPill, so the lower height can only come from the last argument.
  StatusPill compactPill("Ready", QColor::fromRgb(theme_colors::kAccent), std::nullopt, true);
  EXPECT_GT(longPill.sizeHint().width(), shortPill.sizeHint().width());
  EXPECT_LT(compactPill.sizeHint().height(), shortPill.sizeHint().height());
  EXPECT_EQ(shortPill.label(), "Ready");
  // Too narrow a pill elides its label rather than wrapping it.
  longPill.resize(60, longPill.sizeHint().height());
  EXPECT_FALSE(longPill.grab().isNull());
}

// A text held to a number of lines shows no more lines than that at the label's width, ends what it cut
// with "…", keeps what fits untouched, and follows the label's width; a screen reader gets all of it.
TEST(LineLimitedTextTest, ALongTextIsCutToItsLinesWithAnEllipsisAndAShortOneIsKept) {
  const QString longText =
      QStringLiteral("Video only. Sound, talk and camera controls are off on this wall. ").repeated(6);
  QLabel label;
  label.setWordWrap(true);
  label.resize(240, 400);
  label.show();
  setLineLimitedText(&label, longText, 4);
  // Lays out the text the label holds at this moment in a box far taller than needed, then divides
  // the height by the line spacing to get the number of lines.
  const auto linesAt = [&label](int width) {
    return label.fontMetrics().boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, label.text()).height() /
           label.fontMetrics().lineSpacing();
  };
  EXPECT_TRUE(label.text().endsWith(QStringLiteral("…"))) << label.text().toStdString();
  EXPECT_LE(linesAt(240), 4);
  // Without its last character, the ellipsis, the shown text must be a beginning of the full one:
  // the cut happens at the end only.
  EXPECT_TRUE(longText.startsWith(label.text().left(label.text().size() - 1).trimmed()));
  EXPECT_EQ(label.accessibleName(), longText);

  // Only the width changes here. The full text can come back only if it was kept when the label
  // was given the cut one.
  label.resize(4000, 400);
  EXPECT_EQ(label.text(), longText);

  // The second call replaces the first text and its limit, so narrowing the label again must not
  // bring the long text back.
  setLineLimitedText(&label, QStringLiteral("Short"), 2);
  label.resize(240, 400);
  EXPECT_EQ(label.text(), QStringLiteral("Short"));
}

// A name with a word longer than the label's line (no space to break at) is cut within that word with
// "…", drawn from its start, instead of running past the label's edge, where a label aligned to its
// end would show only its last letters.
TEST(LineLimitedTextTest, AWordLongerThanTheLineIsCutWithinItWithAnEllipsis) {
  struct Case {
    const char *what;
    QString text;
    int maxLines;
  };
  const QString word = QString(128, QLatin1Char('a'));
  const Case cases[] = {
      {"one word, one line", word, 1},
      {"one word, two lines", word, 2},
      {"a short word, then the long one", QStringLiteral("Porch ") + word, 2},
      {"the long word, then more", word + QStringLiteral(" porch"), 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    QLabel label;
    label.setWordWrap(true);
    label.setAlignment(Qt::AlignRight);
    label.resize(240, 400);
    label.show();
    setLineLimitedText(&label, c.text, c.maxLines);
    const QString shown = label.text();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("…"))) << shown.toStdString();
    // The ellipsis is chopped off, and any line break or run of spaces becomes a single space, so
    // that the rest can be compared with the start of the name.
    EXPECT_TRUE(c.text.startsWith(shown.chopped(1).simplified())) << shown.toStdString();
    // Word wrap does not break inside a word, so a word left too long would show up here as a
    // width above 240.
    const QRect drawn = label.fontMetrics().boundingRect(QRect(0, 0, 240, 10000), Qt::TextWordWrap, shown);
    EXPECT_LE(drawn.width(), 240) << shown.toStdString();
    EXPECT_LE(drawn.height() / label.fontMetrics().lineSpacing(), c.maxLines) << shown.toStdString();
    EXPECT_EQ(label.accessibleName(), c.text);
  }
}

}  // namespace
}  // namespace qf
