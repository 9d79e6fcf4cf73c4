#include "presentation/applock/app_lock_access_scope.h"

#include "presentation/applock/app_lock_gate.h"

#include <QVBoxLayout>

namespace qf {

AppLockAccessScope::AppLockAccessScope(AppLockController *controller, QWidget *content, QWidget *parent)
    : QWidget(parent), controller_(controller), content_(content) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (content_) layout->addWidget(content_);
}

AppLockAccessScope *AppLockAccessScope::of(const QWidget *caller) {
  // parentWidget() also leads from a dialog to the widget it was opened over.
  for (QWidget *current = const_cast<QWidget *>(caller); current; current = current->parentWidget()) {
    if (auto *scope = qobject_cast<AppLockAccessScope *>(current)) return scope;
  }
  return nullptr;
}

bool AppLockAccessScope::canAccessContent(const QWidget *caller) {
  if (const AppLockAccessScope *scope = of(caller)) {
    return scope->controller_ && !scope->controller_->isDisposed() && scope->controller_->state().contentAccessible();
  }
  // Outside every scope the caller escaped the protected navigator: it may only show content while
  // every gate is open, never on its own word.
  return AppLockGate::everyGateAccessible();
}

}  // namespace qf
