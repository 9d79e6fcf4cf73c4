/*
 * Makes the themed widgets that screens are put together from. Labels and buttons take their
 * colours from the dark theme, and one colour choice per button kind serves both the style sheet
 * and the icon. The switch paints itself from its checked, enabled and focused state and keeps no
 * state of its own. The page and card builders nest the widgets they are given in layouts, which
 * makes those widgets children of the frame that is returned.
 */
#include "presentation/parts/screen_parts.h"

#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "presentation/common/accessible_leaf.h"
#include "presentation/common/surface_card.h"

#include <optional>

namespace qf {

QLabel *plainTextLabel(const QString &text, QuillfenceTextStyle style, bool wrap, QWidget *parent) {
  auto *label = new QLabel(text, parent);
  QuillfenceTheme::dark().styleLabel(label, style);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

QColor buttonForeground(ButtonKind kind) {
  using namespace theme_colors;
  switch (kind) {
    case ButtonKind::filled: return QColor::fromRgb(kOnAccent);
    case ButtonKind::destructiveOutlined: return QColor::fromRgb(kError);
    case ButtonKind::outlined:
    case ButtonKind::text: return QColor::fromRgb(kAccent);
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return QColor::fromRgb(kAccent);
}

QPushButton *themedButton(const QString &text, ButtonKind kind, std::optional<IconName> icon, QWidget *parent) {
  auto *button = new QPushButton(text, parent);
  themeButton(button, kind, icon);
  return button;
}

void themeButton(QPushButton *button, ButtonKind kind, std::optional<IconName> icon) {
  using namespace theme_colors;
  const QColor foreground = buttonForeground(kind);
  switch (kind) {
    // A filled button gets no style sheet here, so it keeps the styling it already has and only
    // the icon is coloured.
    case ButtonKind::filled: break;
    case ButtonKind::outlined:
      button->setStyleSheet(
          QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; }"
                         "QPushButton:disabled { color: %3; border-color: %2; }")
              .arg(foreground.name(), QColor::fromRgb(kOutline).name(), QColor::fromRgb(kMutedText).name()));
      break;
    case ButtonKind::destructiveOutlined:
      button->setStyleSheet(
          QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1; }"
                         "QPushButton:disabled { color: %2; border-color: %3; }")
              .arg(foreground.name(), QColor::fromRgb(kMutedText).name(), QColor::fromRgb(kOutline).name()));
      break;
    case ButtonKind::text:
      button->setStyleSheet(
          QStringLiteral("QPushButton { background: transparent; color: %1; border: none; }").arg(foreground.name()));
      break;
  }
  if (icon) setButtonIcon(button, *icon, foreground);
}

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  // Assistive technology turns the switch as a click does, so that a switch that asks first, or keeps
  // its listed value until its owner publishes another, is never turned behind its owner's back.
  makeNewAccessibleToggleLeaf(
      this, AccessibleToggle{[this] { return isChecked(); }, [this] { return isEnabled(); }, [this] { click(); }});
}

void ToggleSwitch::paintEvent(QPaintEvent *) {
  using namespace theme_colors;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // At the fixed 52 by 32 size the track runs from 2 to 50 across and from 4 to 28 down, so it is
  // 24 high with a corner radius of 12.
  const QRectF track = QRectF(rect()).adjusted(2, 4, -2, -4);
  QColor fill = isChecked() ? QColor::fromRgb(kAccent) : QColor::fromRgb(kFieldFill);
  if (!isEnabled()) fill.setAlphaF(0.4);
  painter.setPen(QPen(QColor::fromRgb(kOutline), 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double knob = track.height() - 6;
  // The knob keeps a gap of 3 to the track. With a track height of 24 it is 18 wide and starts at
  // x 5 when off and at 50 - 3 - 18 = 29 when on.
  const double x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
  painter.setPen(Qt::NoPen);
  painter.setBrush(isChecked() ? QColor::fromRgb(kOnAccent) : QColor::fromRgb(kMutedText));
  painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
  // Drawn last and around the whole widget, so the focus ring lies outside the track and hides
  // neither it nor the knob.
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
  // The stretch takes up spare height, so a short page keeps its children at their natural height
  // instead of spreading them out.
  column->addStretch();
  // The heading at the top however little the page holds.
  QWidget *centred = centeredColumn(content, 1120, QMargins(24, 24, 24, 24), Qt::AlignTop);
  auto *scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(centred);
  // QScrollArea::setWidget() turns on background filling for its widget, so both calls have to
  // follow it; made earlier, the one on the centred widget would be undone.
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
  // The stretch of 1 gives the message all the width the leading widget leaves, which is where it
  // wraps.
  row->addWidget(plainTextLabel(message, QuillfenceTextStyle::bodyLarge), 1);
  column->addLayout(row);
  if (action) column->addWidget(action, 0, Qt::AlignLeft);
  auto *card = new SurfaceCard(content, QMargins(20, 20, 20, 20));
  card->setObjectName(key);
  return card;
}

}  // namespace qf
