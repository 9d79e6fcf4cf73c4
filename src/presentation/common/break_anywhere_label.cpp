/*
 * Two labels that measure and paint their own wrapped text in place of QLabel. The first wraps
 * with QFontMetrics and a shared set of flags: heightForWidth gives the layout the height at the
 * full width, and paintEvent then draws in a narrower, balanced width that needs no more height.
 * The second runs one QTextLayout routine for both measuring and painting, so its height and its
 * drawn lines cannot drift apart. Both take the contents margins and margin() off the width and
 * add them back to the height.
 */
#include "presentation/common/break_anywhere_label.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

#include <limits>

namespace qf {
namespace {

// Shared by measuring and drawing; if the two differed, the text could wrap into more lines than
// the height allows.
constexpr int kFlags = Qt::TextWrapAnywhere | Qt::AlignLeft | Qt::AlignTop;

}  // namespace

BreakAnywhereLabel::BreakAnywhereLabel(const QString &text, QWidget *parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  // A little room around the glyphs: a descender drawn on the label's last pixel row reads as cut.
  setMargin(2);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The text's bounds when wrapped into `width` pixels of content.
QRect BreakAnywhereLabel::textBounds(int width) const {
  // The height is practically unlimited, and half of the int range leaves room for arithmetic on
  // the rectangle. A width of zero or less, as before the first layout, counts as one pixel.
  return QFontMetrics(font()).boundingRect(QRect(0, 0, std::max(1, width), std::numeric_limits<int>::max() / 2), kFlags,
                                           text());
}

// Binary search for the smallest width whose wrapped height is still that of the full width;
// `high` always fits, and every width below `low` is known to be too narrow. With ten characters
// of 10 px each, a width of 90 gives lines of nine and one; the search ends near 50, with five and
// five.
int BreakAnywhereLabel::balancedWidth(int width) const {
  width = std::max(1, width);
  const int height = textBounds(width).height();
  // One and a half line heights separates one line from two: with 16 px lines the limit is 24, so
  // 16 returns at once and 32 goes on to the search.
  if (height <= QFontMetrics(font()).height() * 3 / 2) return width;
  int low = 1;
  int high = width;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (textBounds(middle).height() <= height) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return high;
}

// Rebuilds the breaks by adding up advances. A line takes its first character even if that alone
// is too wide, so no empty line is emitted; empty text gives an empty list.
QStringList BreakAnywhereLabel::lines(int width) const {
  const int drawn = balancedWidth(width);
  const QFontMetrics metrics(font());
  QStringList shown;
  QString line;
  for (const QChar c : text()) {
    if (!line.isEmpty() && metrics.horizontalAdvance(line + c) > drawn) {
      shown << line;
      line.clear();
    }
    line += c;
  }
  if (!line.isEmpty()) shown << line;
  return shown;
}

int BreakAnywhereLabel::heightForWidth(int width) const {
  const QMargins frame = contentsMargins();
  const int inner = width - frame.left() - frame.right() - 2 * margin();
  return textBounds(inner).height() + frame.top() + frame.bottom() + 2 * margin();
}

QSize BreakAnywhereLabel::sizeHint() const {
  const QMargins frame = contentsMargins();
  const QRect line = QFontMetrics(font()).boundingRect(text());
  // One pixel more than the advance, so that the whole token fits on one line.
  const int width = QFontMetrics(font()).horizontalAdvance(text()) + 1;
  return QSize(width + frame.left() + frame.right() + 2 * margin(),
               std::max(line.height(), QFontMetrics(font()).height()) + frame.top() + frame.bottom() + 2 * margin());
}

// A few characters wide: the rest wraps.
QSize BreakAnywhereLabel::minimumSizeHint() const {
  const QMargins frame = contentsMargins();
  const int width = QFontMetrics(font()).horizontalAdvance(QStringLiteral("MMMM"));
  return QSize(width + frame.left() + frame.right() + 2 * margin(), heightForWidth(width));
}

void BreakAnywhereLabel::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  area.setWidth(balancedWidth(area.width()));
  painter.drawText(area, kFlags, text());
}

SentenceTokenLabel::SentenceTokenLabel(const QString &text, QWidget *parent) : BreakAnywhereLabel(text, parent) {}

// Without a painter this only measures.
int SentenceTokenLabel::layOut(int width, QPainter *painter, QPointF origin) const {
  QTextLayout layout(text(), font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width must be set first: it decides what the line holds, and so its height, which places
    // the next line.
    line.setLineWidth(std::max(1, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  if (painter) layout.draw(painter, origin);
  // Rounded up so the last line keeps its lowest pixels: three lines of 16.4 make 49.2, hence 50.
  return static_cast<int>(std::ceil(y));
}

int SentenceTokenLabel::heightForWidth(int width) const {
  const QMargins frame = contentsMargins();
  const int inner = width - frame.left() - frame.right() - 2 * margin();
  return layOut(inner) + frame.top() + frame.bottom() + 2 * margin();
}

// As narrow as its longest word that a line may hold whole, a token aside.
QSize SentenceTokenLabel::minimumSizeHint() const {
  const QMargins frame = contentsMargins();
  const QFontMetrics metrics(font());
  // Its height follows its width: the least is one line.
  return QSize(metrics.horizontalAdvance(QStringLiteral("MMMMMMMMMM")) + frame.left() + frame.right() + 2 * margin(),
               metrics.height() + frame.top() + frame.bottom() + 2 * margin());
}

void SentenceTokenLabel::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  layOut(area.width(), &painter, area.topLeft());
}

}  // namespace qf
