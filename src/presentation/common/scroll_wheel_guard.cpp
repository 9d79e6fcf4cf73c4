#include "presentation/common/scroll_wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>

namespace qf {
namespace {

bool takesTheWheel(const QWidget *widget) {
  return qobject_cast<const QComboBox *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget) ||
         (qobject_cast<const QAbstractSlider *>(widget) && !qobject_cast<const QScrollBar *>(widget));
}

QAbstractScrollArea *scrollAreaAround(QWidget *widget) {
  for (QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
    if (auto *area = qobject_cast<QAbstractScrollArea *>(parent)) return area;
  }
  return nullptr;
}

}  // namespace

bool ScrollWheelGuard::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() != QEvent::Wheel || !watched->isWidgetType()) return false;
  auto *widget = static_cast<QWidget *>(watched);
  if (!takesTheWheel(widget) || widget->hasFocus()) return false;
  QAbstractScrollArea *area = scrollAreaAround(widget);
  if (!area) return false;
  // The wheel goes to the area's scroll bar, which scrolls the area; the control never sees it.
  QScrollBar *bar = area->verticalScrollBar();
  if (bar && bar->isVisible()) QApplication::sendEvent(bar, event);
  return true;
}

}  // namespace qf
