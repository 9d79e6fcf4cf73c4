/*
 * Stores a text as the widget's accessible name, then sends two accessibility events.
 */
#include "presentation/common/live_region.h"

#include <QAccessible>
#include <QWidget>

namespace qf {

void announceLiveRegion(QWidget *widget, const QString &text) {
  widget->setAccessibleName(text);
  widget->setAccessibleDescription(QStringLiteral("live"));
  // The name is set before either event, so a reader asking the widget finds the new text.
  QAccessibleEvent named(widget, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&named);
  QAccessibleEvent alert(widget, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

}  // namespace qf
