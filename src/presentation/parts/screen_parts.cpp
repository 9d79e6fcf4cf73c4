#include "presentation/parts/screen_parts.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>

#include "presentation/common/surface_card.h"

#include <optional>

namespace qf {
namespace {

// The outline of the shield glyphs.
QPainterPath shieldOutline() {
  QPainterPath path;
  path.moveTo(12, 3);
  path.lineTo(20, 6);
  path.lineTo(20, 11);
  path.cubicTo(20, 16, 16.5, 19.5, 12, 21);
  path.cubicTo(7.5, 19.5, 4, 16, 4, 11);
  path.lineTo(4, 6);
  path.closeSubpath();
  return path;
}

// The shield, lock, refresh, camera, device, grid, bell, people and gear glyphs; false for the others.
bool paintShapeGlyph(QPainter &painter, Glyph glyph) {
  QPainterPath path;
  switch (glyph) {
    case Glyph::shield:
    case Glyph::verifiedShield:
      painter.drawPath(shieldOutline());
      if (glyph == Glyph::verifiedShield) painter.drawPolyline(QPolygonF({{8.5, 12}, {11, 14.5}, {15.5, 9.5}}));
      break;
    case Glyph::lock:
    case Glyph::lockOpen:
      painter.drawRoundedRect(QRectF(5, 10, 14, 11), 2, 2);
      path.moveTo(8, 10);
      path.lineTo(8, 7);
      path.arcTo(QRectF(8, 3, 8, 8), 180, -180);
      if (glyph == Glyph::lock) path.lineTo(16, 10);
      painter.drawPath(path);
      break;
    case Glyph::refresh:
      path.arcMoveTo(QRectF(5, 5, 14, 14), 60);
      path.arcTo(QRectF(5, 5, 14, 14), 60, 290);
      painter.drawPath(path);
      painter.drawPolyline(QPolygonF({{15, 3.5}, {16, 7}, {12.5, 8}}));
      break;
    case Glyph::videoCamera:
      painter.drawRoundedRect(QRectF(3, 7, 12, 10), 2, 2);
      painter.drawPolygon(QPolygonF({{15, 11}, {21, 7.5}, {21, 16.5}, {15, 13}}));
      break;
    case Glyph::devices:
      painter.drawRoundedRect(QRectF(3, 5, 13, 10), 1.5, 1.5);
      painter.drawLine(QPointF(2, 18), QPointF(15, 18));
      painter.drawRoundedRect(QRectF(17, 9, 5, 10), 1.5, 1.5);
      break;
    case Glyph::grid:
      for (double x : {4.0, 13.0}) {
        for (double y : {4.0, 13.0}) painter.drawRoundedRect(QRectF(x, y, 7, 7), 1.5, 1.5);
      }
      break;
    case Glyph::bell:
      path.moveTo(6, 17);
      path.lineTo(6, 11);
      path.cubicTo(6, 7, 8.5, 5, 12, 5);
      path.cubicTo(15.5, 5, 18, 7, 18, 11);
      path.lineTo(18, 17);
      path.closeSubpath();
      painter.drawPath(path);
      painter.drawLine(QPointF(4, 17), QPointF(20, 17));
      painter.drawLine(QPointF(10.5, 20), QPointF(13.5, 20));
      break;
    case Glyph::people:
      painter.drawEllipse(QPointF(9, 8), 3, 3);
      painter.drawArc(QRectF(3, 13, 12, 10), 0, 180 * 16);
      painter.drawEllipse(QPointF(16.5, 9), 2.5, 2.5);
      painter.drawArc(QRectF(13, 14, 9, 8), 0, 180 * 16);
      break;
    case Glyph::gear:
      painter.drawEllipse(QPointF(12, 12), 3, 3);
      for (int i = 0; i < 8; ++i) {
        painter.save();
        painter.translate(12, 12);
        painter.rotate(i * 45);
        painter.drawLine(QPointF(0, -6), QPointF(0, -9));
        painter.restore();
      }
      painter.drawEllipse(QPointF(12, 12), 6, 6);
      break;
    default: return false;
  }
  return true;
}

// The line glyphs: add, arrows, person, house, unfold, link off, eye, history, plug, battery, wifi, globe.
void paintLineGlyph(QPainter &painter, Glyph glyph) {
  QPainterPath path;
  switch (glyph) {
    case Glyph::add:
      painter.drawLine(QPointF(12, 5), QPointF(12, 19));
      painter.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case Glyph::arrowBack:
      painter.drawLine(QPointF(5, 12), QPointF(19, 12));
      painter.drawPolyline(QPolygonF({{11, 6}, {5, 12}, {11, 18}}));
      break;
    case Glyph::person:
      painter.drawEllipse(QPointF(12, 8), 4, 4);
      painter.drawArc(QRectF(4, 14, 16, 12), 0, 180 * 16);
      break;
    case Glyph::house:
      painter.drawPolyline(QPolygonF({{3, 11}, {12, 4}, {21, 11}}));
      painter.drawPolyline(QPolygonF({{6, 9}, {6, 20}, {18, 20}, {18, 9}}));
      break;
    case Glyph::unfold:
      painter.drawPolyline(QPolygonF({{8, 9}, {12, 5}, {16, 9}}));
      painter.drawPolyline(QPolygonF({{8, 15}, {12, 19}, {16, 15}}));
      break;
    case Glyph::linkOff:
      painter.drawArc(QRectF(2, 8, 9, 8), 90 * 16, 180 * 16);
      painter.drawArc(QRectF(13, 8, 9, 8), -90 * 16, 180 * 16);
      painter.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    case Glyph::eye:
      path.moveTo(2, 12);
      path.quadTo(12, 3, 22, 12);
      path.quadTo(12, 21, 2, 12);
      painter.drawPath(path);
      painter.drawEllipse(QPointF(12, 12), 3, 3);
      break;
    case Glyph::history:
      painter.drawEllipse(QPointF(12, 12), 8, 8);
      painter.drawPolyline(QPolygonF({{12, 7}, {12, 12}, {15, 14}}));
      break;
    case Glyph::plug:
      painter.drawLine(QPointF(9, 3), QPointF(9, 8));
      painter.drawLine(QPointF(15, 3), QPointF(15, 8));
      painter.drawRoundedRect(QRectF(6, 8, 12, 6), 2, 2);
      painter.drawLine(QPointF(12, 14), QPointF(12, 21));
      break;
    case Glyph::battery:
      painter.drawRoundedRect(QRectF(7, 4, 10, 17), 2, 2);
      painter.drawLine(QPointF(10, 2.5), QPointF(14, 2.5));
      break;
    case Glyph::wifi:
      painter.drawArc(QRectF(2, 6, 20, 20), 45 * 16, 90 * 16);
      painter.drawArc(QRectF(6, 10, 12, 12), 45 * 16, 90 * 16);
      painter.drawPoint(QPointF(12, 19));
      break;
    case Glyph::globe:
      painter.drawEllipse(QPointF(12, 12), 9, 9);
      painter.drawEllipse(QPointF(12, 12), 4, 9);
      painter.drawLine(QPointF(3, 12), QPointF(21, 12));
      break;
    case Glyph::play: painter.drawPolygon(QPolygonF({{8, 5}, {19, 12}, {8, 19}})); break;
    case Glyph::pause:
      painter.drawLine(QPointF(9, 5), QPointF(9, 19));
      painter.drawLine(QPointF(15, 5), QPointF(15, 19));
      break;
    case Glyph::cloud:
      path.moveTo(7, 18);
      path.arcTo(QRectF(2, 11, 7, 7), 270, -180);
      path.arcTo(QRectF(6, 5, 11, 11), 160, -150);
      path.arcTo(QRectF(15, 10, 7, 8), 90, -180);
      path.closeSubpath();
      painter.drawPath(path);
      break;
    default: break;
  }
}

// The clean-up and deletion glyphs: delete sweep, delete forever, restart, undo and policy; false for the others.
bool paintDeletionGlyph(QPainter &painter, Glyph glyph) {
  QPainterPath path;
  switch (glyph) {
    case Glyph::deleteSweep:
      painter.drawPolyline(QPolygonF({{11, 8}, {12, 19}, {20, 19}, {21, 8}}));
      painter.drawLine(QPointF(10, 6), QPointF(22, 6));
      painter.drawLine(QPointF(14, 4), QPointF(18, 4));
      for (double y : {9.0, 13.0, 17.0}) painter.drawLine(QPointF(2, y), QPointF(y == 9.0 ? 8 : 7, y));
      break;
    case Glyph::deleteForever:
      painter.drawPolyline(QPolygonF({{6, 7}, {7, 21}, {17, 21}, {18, 7}}));
      painter.drawLine(QPointF(4, 5), QPointF(20, 5));
      painter.drawLine(QPointF(9.5, 3), QPointF(14.5, 3));
      painter.drawLine(QPointF(9.5, 11), QPointF(14.5, 16));
      painter.drawLine(QPointF(14.5, 11), QPointF(9.5, 16));
      break;
    case Glyph::restart:
      path.arcMoveTo(QRectF(5, 5, 14, 14), 120);
      path.arcTo(QRectF(5, 5, 14, 14), 120, -300);
      painter.drawPath(path);
      painter.drawPolyline(QPolygonF({{4, 5}, {8.5, 6.5}, {7.5, 11}}));
      break;
    case Glyph::undo:
      path.moveTo(5, 10);
      path.lineTo(15, 10);
      path.cubicTo(18.5, 10, 20, 12.5, 20, 14.5);
      path.cubicTo(20, 16.5, 18.5, 19, 15, 19);
      path.lineTo(10, 19);
      painter.drawPath(path);
      painter.drawPolyline(QPolygonF({{9, 6}, {5, 10}, {9, 14}}));
      break;
    case Glyph::policy:
      painter.drawPath(shieldOutline());
      painter.drawEllipse(QPointF(11.5, 11.5), 2.5, 2.5);
      painter.drawLine(QPointF(13.5, 13.5), QPointF(15.5, 15.5));
      break;
    default: return false;
  }
  return true;
}

// Draws a glyph into a 24 x 24 design box, scaled to `box`.
void paintGlyph(QPainter &painter, Glyph glyph, const QColor &color, const QRectF &box) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());
  painter.scale(box.width() / 24.0, box.height() / 24.0);
  painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  if (!paintShapeGlyph(painter, glyph) && !paintDeletionGlyph(painter, glyph)) paintLineGlyph(painter, glyph);
  painter.restore();
}

}  // namespace

QLabel *plainTextLabel(const QString &text, QuillfenceTextStyle style, bool wrap, QWidget *parent) {
  auto *label = new QLabel(text, parent);
  QuillfenceTheme::dark().styleLabel(label, style);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

QIcon glyphIcon(Glyph glyph, const QColor &color, int size) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintGlyph(painter, glyph, color, QRectF(0, 0, size, size));
  painter.end();
  return QIcon(pixmap);
}

GlyphView::GlyphView(Glyph glyph, const QColor &color, int size, QWidget *parent)
    : QWidget(parent), glyph_(glyph), color_(color) {
  setFixedSize(size, size);
  setAccessibleName(QString());
  setFocusPolicy(Qt::NoFocus);
}

void GlyphView::setGlyph(Glyph glyph, const QColor &color) {
  glyph_ = glyph;
  color_ = color;
  update();
}

void GlyphView::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  paintGlyph(painter, glyph_, color_, QRectF(rect()));
}

GlyphTile::GlyphTile(Glyph glyph, const QColor &color, int size, bool circular, QWidget *parent)
    : QWidget(parent), glyph_(glyph), color_(color), circular_(circular) {
  setFixedSize(size, size);
  setAccessibleName(QString());
  setFocusPolicy(Qt::NoFocus);
}

void GlyphTile::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor tint = color_;
  tint.setAlphaF(0.16);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tint);
  const QRectF area(rect());
  if (circular_) {
    painter.drawEllipse(area);
  } else {
    painter.drawRoundedRect(area, 12, 12);
  }
  const double inset = area.width() * 0.25;
  paintGlyph(painter, glyph_, color_, area.adjusted(inset, inset, -inset, -inset));
}

QPushButton *themedButton(const QString &text, ButtonKind kind, std::optional<Glyph> glyph, QWidget *parent) {
  auto *button = new QPushButton(text, parent);
  using namespace theme_colors;
  QColor foreground = QColor::fromRgb(kOnAccent);
  switch (kind) {
    case ButtonKind::filled: break;
    case ButtonKind::outlined:
      foreground = QColor::fromRgb(kAccent);
      button->setStyleSheet(
          QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; }"
                         "QPushButton:disabled { color: %3; border-color: %2; }")
              .arg(foreground.name(), QColor::fromRgb(kOutline).name(), QColor::fromRgb(kMutedText).name()));
      break;
    case ButtonKind::destructiveOutlined:
      foreground = QColor::fromRgb(kError);
      button->setStyleSheet(
          QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1; }"
                         "QPushButton:disabled { color: %2; border-color: %3; }")
              .arg(foreground.name(), QColor::fromRgb(kMutedText).name(), QColor::fromRgb(kOutline).name()));
      break;
    case ButtonKind::text:
      foreground = QColor::fromRgb(kAccent);
      button->setStyleSheet(
          QStringLiteral("QPushButton { background: transparent; color: %1; border: none; }").arg(foreground.name()));
      break;
  }
  if (glyph) button->setIcon(glyphIcon(*glyph, foreground, 18));
  return button;
}

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent *) {
  using namespace theme_colors;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(2, 4, -2, -4);
  QColor fill = isChecked() ? QColor::fromRgb(kAccent) : QColor::fromRgb(kFieldFill);
  if (!isEnabled()) fill.setAlphaF(0.4);
  painter.setPen(QPen(QColor::fromRgb(kOutline), 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double knob = track.height() - 6;
  const double x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
  painter.setPen(Qt::NoPen);
  painter.setBrush(isChecked() ? QColor::fromRgb(kOnAccent) : QColor::fromRgb(kMutedText));
  painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
  if (hasFocus()) {
    painter.setPen(QPen(QColor::fromRgb(kAccent), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0, height() / 2.0);
  }
}

QWidget *dividerBlock(QWidget *parent) {
  auto *block = new QWidget(parent);
  auto *layout = new QVBoxLayout(block);
  layout->setContentsMargins(0, 12, 0, 12);
  auto *line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  layout->addWidget(line);
  return block;
}

QWidget *sectionScroll(QWidget *heading, const QList<QWidget *> &children, QWidget *parent) {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(20);
  column->addWidget(heading);
  for (QWidget *child : children) column->addWidget(child);
  column->addStretch();
  QWidget *centred = centeredColumn(content, 1120);
  auto *scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(centred);
  scroll->viewport()->setAutoFillBackground(false);
  centred->setAutoFillBackground(false);
  return scroll;
}

QWidget *messageCard(const QString &key, const QString &message, QWidget *leading, QWidget *action) {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto *row = new QHBoxLayout;
  row->setSpacing(12);
  if (leading) row->addWidget(leading, 0, Qt::AlignTop);
  row->addWidget(plainTextLabel(message, QuillfenceTextStyle::bodyLarge), 1);
  column->addLayout(row);
  if (action) column->addWidget(action, 0, Qt::AlignLeft);
  auto *card = new SurfaceCard(content, QMargins(20, 20, 20, 20));
  card->setObjectName(key);
  return card;
}

}  // namespace qf
