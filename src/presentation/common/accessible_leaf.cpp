#include "presentation/common/accessible_leaf.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace qf {
namespace {

constexpr char kLeafProperty[] = "qfAccessibleLeaf";

bool isLeaf(const QWidget *widget) { return widget->property(kLeafProperty).toBool(); }

bool insideLeaf(const QWidget *widget) {
  for (const QWidget *ancestor = widget->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
    if (isLeaf(ancestor)) return true;
  }
  return false;
}

class AccessibleLeafInterface : public QAccessibleWidget {
 public:
  explicit AccessibleLeafInterface(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Grouping) {}
  int childCount() const override { return 0; }
  QAccessibleInterface *child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }
};

class HiddenInsideLeafInterface : public QAccessibleWidget {
 public:
  explicit HiddenInsideLeafInterface(QWidget *widget) : QAccessibleWidget(widget) {}
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.invisible = true;
    state.focusable = false;
    return state;
  }
  QString text(QAccessible::Text) const override { return QString(); }
  int childCount() const override { return 0; }
  QAccessibleInterface *child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }
};

QAccessibleInterface *leafFactory(const QString &, QObject *object) {
  if (!object || !object->isWidgetType()) return nullptr;
  auto *widget = static_cast<QWidget *>(object);
  if (isLeaf(widget)) return new AccessibleLeafInterface(widget);
  if (insideLeaf(widget)) return new HiddenInsideLeafInterface(widget);
  return nullptr;
}

}  // namespace

void makeAccessibleLeaf(QWidget *widget) {
  static const bool installed = [] {
    QAccessible::installFactory(leafFactory);
    return true;
  }();
  (void)installed;
  widget->setProperty(kLeafProperty, true);
  // An interface made before the widget became a leaf (a label announces its text as it is set) would
  // otherwise stay cached with its old reading.
  QList<QWidget *> marked = widget->findChildren<QWidget *>();
  marked.prepend(widget);
  for (QWidget *each : marked) {
    QAccessibleInterface *cached = QAccessible::queryAccessibleInterface(each);
    const bool current = each == widget ? dynamic_cast<AccessibleLeafInterface *>(cached) != nullptr
                                        : dynamic_cast<HiddenInsideLeafInterface *>(cached) != nullptr;
    if (cached && !current) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
  }
}

}  // namespace qf
