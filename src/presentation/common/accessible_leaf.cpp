/*
 * Makes widgets read as one element, as a toggle or as nothing by leaving marks on them that an
 * accessibility factory later interprets. The marks are dynamic properties plus, for toggles, a
 * ToggleBinding child holding the callbacks; leafFactory looks at them whenever Qt needs an
 * interface and picks one of the three classes here. Since Qt caches the interface it got, a mark
 * has to be in place before the query, and the functions that may run late throw away cached
 * interfaces of the wrong kind so that the next query goes through the factory again.
 */
#include "presentation/common/accessible_leaf.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace qf {
namespace {

constexpr char kLeafProperty[] = "qfAccessibleLeaf";
constexpr char kHiddenProperty[] = "qfAccessibleHidden";
constexpr char kToggleName[] = "qf-accessible-toggle";

// What a toggle leaf reads and runs; a child object of its widget.
class ToggleBinding final : public QObject {
 public:
  // The widget owns the binding as its parent, so the callbacks live as long as the widget. The
  // class has no Q_OBJECT, so findChild cannot tell it from another QObject by type: the object
  // name is what identifies it and must stay unique among the widget's direct children.
  ToggleBinding(AccessibleToggle toggle, QObject *parent) : QObject(parent), toggle(std::move(toggle)) {
    setObjectName(QLatin1String(kToggleName));
  }
  AccessibleToggle toggle;
};

const ToggleBinding *bindingOf(const QWidget *widget) {
  return widget->findChild<ToggleBinding *>(QLatin1String(kToggleName), Qt::FindDirectChildrenOnly);
}

bool isLeaf(const QWidget *widget) { return widget->property(kLeafProperty).toBool(); }

bool isHidden(const QWidget *widget) { return widget->property(kHiddenProperty).toBool(); }

// Starts at the parent, so a widget's own mark does not count. A hidden ancestor works like a leaf
// here, which is how one mark covers a whole subtree, including widgets added later.
bool insideLeaf(const QWidget *widget) {
  for (const QWidget *ancestor = widget->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
    if (isLeaf(ancestor) || isHidden(ancestor)) return true;
  }
  return false;
}

// The child queries are overridden together so that they agree: QAccessibleWidget would otherwise
// still find the child widgets by index or by position.
class AccessibleLeafInterface : public QAccessibleWidget {
 public:
  explicit AccessibleLeafInterface(QWidget *widget, QAccessible::Role role = QAccessible::Grouping)
      : QAccessibleWidget(widget, role) {}
  int childCount() const override { return 0; }
  QAccessibleInterface *child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }
};

class AccessibleToggleLeafInterface final : public AccessibleLeafInterface {
 public:
  explicit AccessibleToggleLeafInterface(QWidget *widget) : AccessibleLeafInterface(widget, QAccessible::CheckBox) {}
  // Asks the callbacks on each call, so no copy of the state can go stale. A missing `checked`
  // reads as unchecked and a missing `enabled` as disabled; a widget that is itself disabled stays
  // disabled even if `enabled` returns true.
  QAccessible::State state() const override {
    QAccessible::State state = AccessibleLeafInterface::state();
    state.checkable = true;
    if (const ToggleBinding *binding = bindingOf(widget())) {
      state.checked = binding->toggle.checked && binding->toggle.checked();
      state.disabled = state.disabled || !binding->toggle.enabled || !binding->toggle.enabled();
    }
    return state;
  }
  QStringList actionNames() const override {
    return state().disabled ? QStringList() : QStringList{toggleAction(), pressAction()};
  }
  // Checks the state again, because a caller may hold an action name from when the toggle was
  // still enabled. Toggle and press do the same thing; other names are ignored.
  void doAction(const QString &name) override {
    const ToggleBinding *binding = bindingOf(widget());
    if (!binding || state().disabled || (name != toggleAction() && name != pressAction())) return;
    if (binding->toggle.toggle) binding->toggle.toggle();
  }
  QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

// Drops the name and the children as well as setting the invisible flag, so a reader that ignores
// the flag still finds no text here.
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

// The order of the tests matters: hidden or enclosed comes first, then toggle, then plain leaf, as
// a toggle leaf passes the plain test too. Returning null for an unmarked widget lets Qt go on to
// its other factories.
QAccessibleInterface *leafFactory(const QString &, QObject *object) {
  if (!object || !object->isWidgetType()) return nullptr;
  auto *widget = static_cast<QWidget *>(object);
  // Inside a leaf even a leaf of its own (a switch in a row read as one toggle) reads as invisible.
  if (isHidden(widget) || insideLeaf(widget)) return new HiddenInsideLeafInterface(widget);
  if (isLeaf(widget) && bindingOf(widget)) return new AccessibleToggleLeafInterface(widget);
  if (isLeaf(widget)) return new AccessibleLeafInterface(widget);
  return nullptr;
}

// The static initialiser installs the factory once, at the first mark of either kind, and before
// the property is set.
void markWith(QWidget *widget, const char *property) {
  static const bool installed = [] {
    QAccessible::installFactory(leafFactory);
    return true;
  }();
  (void)installed;
  widget->setProperty(property, true);
}

void markLeaf(QWidget *widget) { markWith(widget, kLeafProperty); }

}  // namespace

void makeAccessibleLeaf(QWidget *widget) {
  markLeaf(widget);
  // An interface made before the widget became a leaf (a label announces its text as it is set) would
  // otherwise stay cached with its old reading.
  QList<QWidget *> marked = widget->findChildren<QWidget *>();
  marked.prepend(widget);
  // The query creates an interface where none is cached, by now with the marks in place, so only
  // one made earlier can be of the wrong kind. A toggle is checked against its own class, because
  // a cached plain leaf would lack the state and actions.
  for (QWidget *each : marked) {
    QAccessibleInterface *cached = QAccessible::queryAccessibleInterface(each);
    const bool current = each == widget
                             ? (bindingOf(widget) ? dynamic_cast<AccessibleToggleLeafInterface *>(cached) != nullptr
                                                  : dynamic_cast<AccessibleLeafInterface *>(cached) != nullptr)
                             : dynamic_cast<HiddenInsideLeafInterface *>(cached) != nullptr;
    if (cached && !current) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
  }
}

void hideFromAccessibility(QWidget *widget) {
  markWith(widget, kHiddenProperty);
  QList<QWidget *> marked = widget->findChildren<QWidget *>();
  marked.prepend(widget);
  for (QWidget *each : marked) {
    QAccessibleInterface *cached = QAccessible::queryAccessibleInterface(each);
    if (cached && !dynamic_cast<HiddenInsideLeafInterface *>(cached)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
    }
  }
}

// A binding from an earlier call goes first, or findChild could return the old callbacks; deleting
// null does nothing. The new one must exist before makeAccessibleLeaf, which decides by it which
// interface is right.
void makeAccessibleToggleLeaf(QWidget *widget, AccessibleToggle toggle) {
  delete widget->findChild<ToggleBinding *>(QLatin1String(kToggleName), Qt::FindDirectChildrenOnly);
  new ToggleBinding(std::move(toggle), widget);
  makeAccessibleLeaf(widget);
}

// Expects a widget without a binding, as none is removed here.
void makeNewAccessibleToggleLeaf(QWidget *widget, AccessibleToggle toggle) {
  new ToggleBinding(std::move(toggle), widget);
  markLeaf(widget);
}

// The flags say which parts may have changed, not their new values. Readers fetch those through
// state(), so the callbacks must already return the new values when this is called.
void announceAccessibleToggleState(QWidget *widget) {
  QAccessible::State changed;
  changed.checked = true;
  changed.disabled = true;
  QAccessibleStateChangeEvent event(widget, changed);
  QAccessible::updateAccessibility(&event);
}

}  // namespace qf
