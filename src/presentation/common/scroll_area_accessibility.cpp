/*
 * Gives plain scroll areas an accessibility interface whose children are the viewport, the visible
 * scroll bars' containers and a visible corner widget. Qt calls the installed factory, which wraps
 * the area; count, index and hit-test queries then all go through one child list, so they agree
 * with each other.
 */
#include "presentation/common/scroll_area_accessibility.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>

namespace qf {
namespace {

class ScrollAreaAccessible final : public QAccessibleWidget {
 public:
  explicit ScrollAreaAccessible(QAbstractScrollArea *area) : QAccessibleWidget(area, QAccessible::Client) {}

  bool isValid() const override { return QAccessibleWidget::isValid() && area() != nullptr; }
  int childCount() const override { return static_cast<int>(children().size()); }
  QAccessibleInterface *child(int index) const override {
    const QWidgetList list = children();
    // The list is rebuilt for each query, so an index from an earlier one may be out of range by
    // now.
    if (index < 0 || index >= list.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(list.at(index));
  }
  int indexOfChild(const QAccessibleInterface *child) const override {
    if (child == nullptr || !child->object() || !child->object()->isWidgetType()) return -1;
    return static_cast<int>(children().indexOf(static_cast<QWidget *>(child->object())));
  }
  QAccessibleInterface *childAt(int x, int y) const override {
    const QAbstractScrollArea *scrollArea = area();
    if (scrollArea == nullptr || !scrollArea->isVisible()) return nullptr;
    const QPoint local = scrollArea->mapFromGlobal(QPoint(x, y));
    for (QWidget *each : children()) {
      // The listed widgets sit directly in the scroll area, so their geometry is in the same
      // coordinates as the mapped point.
      if (each->geometry().contains(local)) return QAccessible::queryAccessibleInterface(each);
    }
    return nullptr;
  }

 private:
  QAbstractScrollArea *area() const { return qobject_cast<QAbstractScrollArea *>(object()); }

  QWidgetList children() const {
    QWidgetList list;
    const QAbstractScrollArea *scrollArea = area();
    if (scrollArea == nullptr) return list;
    if (QWidget *viewport = scrollArea->viewport()) list.append(viewport);
    for (const QScrollBar *bar : {scrollArea->horizontalScrollBar(), scrollArea->verticalScrollBar()}) {
      // The bar's parent is listed because the bar sits inside a container widget. Indexes shift
      // with visibility: a lone vertical bar is child 1, but becomes 2 once the horizontal one
      // shows.
      if (bar && bar->isVisible() && bar->parentWidget()) list.append(bar->parentWidget());
    }
    if (QWidget *corner = scrollArea->cornerWidget(); corner && corner->isVisible()) list.append(corner);
    return list;
  }
};

// Only the plain scroll areas: item views and text edits have readings of their own.
QAccessibleInterface *scrollAreaFactory(const QString &className, QObject *object) {
  // Qt also asks with base class names, so the match is on the exact name given; null lets it
  // carry on looking.
  if (className != QLatin1String("QScrollArea") && className != QLatin1String("QAbstractScrollArea")) return nullptr;
  auto *area = qobject_cast<QAbstractScrollArea *>(object);
  return area ? new ScrollAreaAccessible(area) : nullptr;
}

}  // namespace

void installScrollAreaAccessibility() {
  // The static initialiser runs once, so repeated calls do not install the factory again.
  static const bool installed = [] {
    QAccessible::installFactory(scrollAreaFactory);
    return true;
  }();
  (void)installed;
}

}  // namespace qf
