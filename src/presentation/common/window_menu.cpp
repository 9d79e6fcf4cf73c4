/*
 * Builds a frame that is a child of the area it covers, so it is placed in that widget's
 * coordinates and raised above its siblings. Opening puts an event filter on the whole
 * application, through which the menu sees presses, focus moves and deactivation that never reach
 * the frame itself; closing takes that filter off again. A second filter sits on the area from
 * construction on. The ways to close all run through closeMenu, which decides whether the focus
 * goes back to the button, and the geometry comes from place alone.
 */
#include "presentation/common/window_menu.h"

#include "presentation/common/quillfence_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {

namespace {

// What the menu keeps free of the window's sides, and between it and its button.
constexpr int kAreaMargin = 8;
constexpr int kAnchorGap = 4;
// Marks the buttons addEntry makes, so that entries() can pick them out of a layout that holds
// separators too.
constexpr char kEntryProperty[] = "quillfenceWindowMenuEntry";

// An entry's text on one line, cut at its end where the menu is narrower than it (a Space named at the
// 128-character limit in a compact window): it asks for the room of its whole text and makes do with
// that of its icon and a few letters. The whole text stays its accessible name, and its tooltip once cut.
class WindowMenuEntry final : public QToolButton {
 public:
  explicit WindowMenuEntry(const QString &text) : whole_(text) {
    setText(text);
    setAccessibleName(text);
  }
  // Measured from the whole text, not the one shown: a cut entry would otherwise ask only for its
  // cut width and never grow back.
  QSize sizeHint() const override { return withText(whole_); }
  // Bounded by the full hint, so an entry whose text is shorter than a letter and an ellipsis does
  // not demand more than it wants.
  QSize minimumSizeHint() const override { return withText(QStringLiteral("M\u2026")).boundedTo(sizeHint()); }

 protected:
  void resizeEvent(QResizeEvent *event) override {
    QToolButton::resizeEvent(event);
    // What the icon and padding take beside the text. With a hint of 200 while 150 of text shows,
    // 50 lies around it, so an entry 160 wide leaves 110 for the text.
    const int around = QToolButton::sizeHint().width() - fontMetrics().horizontalAdvance(text());
    const QString shown = fontMetrics().elidedText(whole_, Qt::ElideRight, std::max(0, width() - around));
    if (shown == text()) return;
    setText(shown);
    // A cut text is there whole to read on hover.
    setToolTip(shown == whole_ ? QString() : whole_);
  }

 private:
  // The button's own measure with `text` in place of the one it shows.
  QSize withText(const QString &text) const {
    // Swaps the advance of the shown text for that of the other: a hint of 200 with 150 of text
    // shown gives 50 + 220 = 270 for a text 220 wide.
    const QSize shown = QToolButton::sizeHint();
    return {shown.width() - fontMetrics().horizontalAdvance(this->text()) + fontMetrics().horizontalAdvance(text),
            shown.height()};
  }

  QString whole_;
};

}  // namespace

WindowMenu::WindowMenu(QAbstractButton *anchor, QWidget *area) : QFrame(area), anchor_(anchor), area_(area) {
  setObjectName(anchor ? anchor->objectName() + QStringLiteral("-panel") : QString());
  setAccessibleName(anchor ? anchor->accessibleName() : QString());
  setAttribute(Qt::WA_StyledBackground);
  setFocusPolicy(Qt::NoFocus);
  using namespace theme_colors;
  // In a style sheet selector the namespace's :: is written as --, so this rule matches the class
  // by its full name and must change with either name.
  setStyleSheet(QStringLiteral("qf--WindowMenu { background: %1; border: 1px solid %2; border-radius: 12px; }"
                               "QToolButton { background: transparent; color: %3; border: none; border-radius: 8px; "
                               "padding: 12px 28px 12px 12px; min-height: 24px; text-align: left; }"
                               "QToolButton:hover, QToolButton:focus { background: %4; }"
                               "QFrame#window-menu-separator { background: %2; max-height: 1px; min-height: 1px; }")
                    .arg(QColor::fromRgb(kCardSurface).name(), QColor::fromRgb(kOutline).name(),
                         QColor::fromRgb(kStrongText).name(), QColor::fromRgb(kFieldFill).name()));
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(6, 6, 6, 6);
  rows_->setSpacing(2);
  hide();
  if (anchor) {
    // While the menu is open, eventFilter swallows a press on the button, so the closing branch
    // here serves clicks that come without one, such as Space on the focused button.
    connect(anchor, &QAbstractButton::clicked, this, [this] {
      if (isOpen()) {
        closeMenu(true);
      } else {
        open();
      }
    });
  }
  if (area) area->installEventFilter(this);
}

WindowMenu::~WindowMenu() { qApp->removeEventFilter(this); }

QAbstractButton *WindowMenu::addEntry(const QIcon &icon, const QString &text, std::function<void()> chosen) {
  auto *entry = new WindowMenuEntry(text);
  entry->setProperty(kEntryProperty, true);
  entry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  entry->setIcon(icon);
  entry->setIconSize(QSize(20, 20));
  entry->setFocusPolicy(Qt::StrongFocus);
  entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  entry->setCursor(Qt::PointingHandCursor);
  connect(entry, &QToolButton::clicked, this, [this, chosen = std::move(chosen)] {
    // Closing comes first, so the focus is back on the button before `chosen` runs and whatever
    // `chosen` focuses or opens keeps it.
    closeMenu(true);
    if (chosen) chosen();
  });
  rows_->addWidget(entry);
  return entry;
}

void WindowMenu::addSeparator() {
  auto *line = new QFrame;
  line->setObjectName(QStringLiteral("window-menu-separator"));
  line->setFrameShape(QFrame::NoFrame);
  rows_->addWidget(line);
}

void WindowMenu::clear() {
  while (QLayoutItem *item = rows_->takeAt(0)) {
    if (QWidget *widget = item->widget()) {
      widget->hide();
      // Unparented at once, so that isAncestorOf no longer counts a removed row as the menu's own
      // while it waits for its deletion.
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // The layout item is separate from the widget it holds, and takeAt hands over its ownership,
    // so it is deleted on its own.
    delete item;
  }
  if (isOpen()) place();
}

// In layout order, which is the order in which they were added; open and moveFocus rely on it for
// the first entry and the next one.
std::vector<QAbstractButton *> WindowMenu::entries() const {
  std::vector<QAbstractButton *> found;
  for (int index = 0; index < rows_->count(); ++index) {
    auto *entry = qobject_cast<QAbstractButton *>(rows_->itemAt(index)->widget());
    if (entry && entry->property(kEntryProperty).toBool()) found.push_back(entry);
  }
  return found;
}

// Does nothing without entries, which also guarantees the front() below. Calling it again while
// open is harmless to the filter, since Qt moves an installed filter rather than adding it twice.
// The frame is shown before the focus is set, because a hidden widget cannot take the focus.
void WindowMenu::open() {
  if (!area_ || !anchor_ || entries().empty()) return;
  qApp->installEventFilter(this);
  show();
  raise();
  place();
  entries().front()->setFocus(Qt::PopupFocusReason);
}

void WindowMenu::place() {
  if (!area_ || !anchor_) return;
  // The style sheet's padding and heights count in the size hints only once the widgets are
  // polished, so this comes before any measuring.
  ensurePolished();
  for (QAbstractButton *entry : entries()) entry->ensurePolished();
  rows_->activate();
  const QRect room = area_->rect().adjusted(kAreaMargin, kAreaMargin, -kAreaMargin, -kAreaMargin);
  const QSize wanted = sizeHint();
  const int width = std::min(room.width(), std::max(wanted.width(), minimumSizeHint().width()));
  // heightForWidth is not positive when no row's height depends on its width; the plain hint's
  // height then stands in.
  const int height = std::min(room.height(), heightForWidth(width) > 0 ? heightForWidth(width) : wanted.height());
  // Under the button, its end on the button's end; moved in where that would leave the window.
  const QPoint below = anchor_->mapTo(area_, QPoint(anchor_->width(), anchor_->height() + kAnchorGap));
  // right() is the last pixel inside, hence the + 1. In an area 400 wide the room runs from 8 to
  // 391, so a menu 200 wide starts at 192 at most: a button ending at 396 gives 196, moved in to
  // 192, and one ending at 120 gives -80, moved to 8.
  const int left = std::clamp(below.x() - width, room.left(), room.right() + 1 - width);
  const int top = std::clamp(below.y(), room.top(), std::max(room.top(), room.bottom() + 1 - height));
  setGeometry(left, top, width, height);
}

void WindowMenu::closeMenu(bool returnFocus) {
  // Taken off before the visibility test, since the menu may already be invisible through its area
  // and would otherwise leave the filter on.
  qApp->removeEventFilter(this);
  if (!isVisible()) return;
  // Read before hide(), which moves the focus away. The button gets the focus only if the menu
  // held it, so a close never takes it from another widget.
  const bool hadFocus = isAncestorOf(QApplication::focusWidget());
  hide();
  if (returnFocus && hadFocus && anchor_ && anchor_->isVisible()) anchor_->setFocus(Qt::PopupFocusReason);
}

void WindowMenu::moveFocus(int step) {
  const std::vector<QAbstractButton *> all = entries();
  if (all.empty()) return;
  const auto current = std::find(all.begin(), all.end(), QApplication::focusWidget());
  // Without a focused entry, down starts at the first and up at the last. With three entries, up
  // gives 0 - 1 = -1, which the double modulo below turns into 2; down from the last gives 3,
  // which becomes 0.
  const int at = current == all.end() ? (step > 0 ? -1 : 0) : static_cast<int>(current - all.begin());
  const int count = static_cast<int>(all.size());
  all[static_cast<std::size_t>(((at + step) % count + count) % count)]->setFocus(Qt::TabFocusReason);
}

void WindowMenu::keyPressEvent(QKeyEvent *event) {
  switch (event->key()) {
    case Qt::Key_Escape: closeMenu(true); return;
    case Qt::Key_Down: moveFocus(1); return;
    case Qt::Key_Up: moveFocus(-1); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Only a focused button inside the menu is clicked; otherwise the key goes on to the frame's
      // own handling.
      if (auto *entry = qobject_cast<QAbstractButton *>(QApplication::focusWidget()); entry && isAncestorOf(entry)) {
        entry->click();
        return;
      }
      break;
    default: break;
  }
  QFrame::keyPressEvent(event);
}

bool WindowMenu::eventFilter(QObject *watched, QEvent *event) {
  // Tested before visibility, so the application's filter comes off even when hiding the area has
  // already hidden the menu. False lets the area handle its event as usual.
  if (watched == area_ && (event->type() == QEvent::Resize || event->type() == QEvent::Hide)) {
    closeMenu(false);
    return false;
  }
  if (!isVisible()) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin: {
      auto *widget = qobject_cast<QWidget *>(watched);
      // The application filter also sees events sent to objects that are not widgets, such as the
      // native window; those are passed over.
      if (!widget || isAncestorOf(widget) || widget == this) break;
      // A press on the button closes the menu and goes no further: it would open it again.
      const bool onAnchor = anchor_ && (widget == anchor_ || anchor_->isAncestorOf(widget));
      closeMenu(false);
      return onAnchor;
    }
    case QEvent::FocusIn: {
      auto *widget = qobject_cast<QWidget *>(watched);
      // Focus on the button keeps the menu open, so that a key press there can still close it
      // through the click handler.
      if (widget && widget != this && !isAncestorOf(widget) && widget != anchor_) closeMenu(false);
      break;
    }
    case QEvent::WindowDeactivate:
      if (watched == window()) closeMenu(false);
      break;
    default: break;
  }
  return false;
}

}  // namespace qf
