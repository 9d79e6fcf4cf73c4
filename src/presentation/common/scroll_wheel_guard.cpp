#include "presentation/common/scroll_wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace qf {
namespace {

bool takesTheWheel(const QWidget *widget) {
  return qobject_cast<const QComboBox *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget) ||
         (qobject_cast<const QAbstractSlider *>(widget) && !qobject_cast<const QScrollBar *>(widget));
}

// A click or a key still gives the focus; the wheel no longer does.
void withoutWheelFocus(QWidget *widget) {
  const Qt::FocusPolicy policy = widget->focusPolicy();
  if ((policy & Qt::WheelFocus) == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
}

// Whether the bar can move the way the wheel turns (a turn away from the person scrolls up).
bool canScroll(const QScrollBar *bar, const QWheelEvent *wheel) {
  if (!bar || !bar->isVisible() || bar->minimum() == bar->maximum()) return false;
  const int delta = wheel->angleDelta().y() != 0 ? wheel->angleDelta().y() : wheel->pixelDelta().y();
  if (delta > 0) return bar->value() > bar->minimum();
  if (delta < 0) return bar->value() < bar->maximum();
  return false;
}

// The innermost scroll area around `widget` whose vertical bar can move for this turn; else the
// innermost one at all (a panel that has nothing to scroll yet); none outside every scroll area.
QAbstractScrollArea *scrollAreaFor(QWidget *widget, const QWheelEvent *wheel) {
  QAbstractScrollArea *innermost = nullptr;
  for (QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
    auto *area = qobject_cast<QAbstractScrollArea *>(parent);
    if (!area) continue;
    if (canScroll(area->verticalScrollBar(), wheel)) return area;
    if (!innermost) innermost = area;
  }
  return innermost;
}

}  // namespace

ScrollWheelGuard::ScrollWheelGuard(QObject *parent) : QObject(parent) {
  for (QWidget *widget : QApplication::allWidgets()) {
    if (takesTheWheel(widget)) withoutWheelFocus(widget);
  }
}

bool ScrollWheelGuard::eventFilter(QObject *watched, QEvent *event) {
  const QEvent::Type type = event->type();
  if ((type != QEvent::Wheel && type != QEvent::Polish) || !watched->isWidgetType()) return false;
  auto *widget = static_cast<QWidget *>(watched);
  if (!takesTheWheel(widget)) return false;
  withoutWheelFocus(widget);
  if (type == QEvent::Polish || widget->hasFocus()) return false;
  auto *wheel = static_cast<QWheelEvent *>(event);
  QAbstractScrollArea *area = scrollAreaFor(widget, wheel);
  if (!area) return false;
  // The wheel goes to the area's scroll bar, which scrolls the area; the control never sees it, also
  // where there is nothing to scroll.
  if (canScroll(area->verticalScrollBar(), wheel)) QApplication::sendEvent(area->verticalScrollBar(), wheel);
  return true;
}

}  // namespace qf
