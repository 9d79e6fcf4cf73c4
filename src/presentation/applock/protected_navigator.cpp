#include "presentation/applock/protected_navigator.h"

#include "presentation/common/dialog_step.h"

#include <QApplication>

#include <QKeyEvent>
#include <QStackedLayout>
#include <QTimer>

#include <algorithm>

namespace qf {

ProtectedNavigator::ProtectedNavigator(const QString &key, const RootBuilder &buildRoot, QWidget *parent)
    : QWidget(parent), key_(key), stack_(new QStackedLayout(this)) {
  setObjectName(key);
  stack_->setContentsMargins(0, 0, 0, 0);
  QWidget *root = buildRoot ? buildRoot(*this) : nullptr;
  if (!root) root = new QWidget;
  root_ = root;
  stack_->addWidget(root);
}

ProtectedNavigator::~ProtectedNavigator() {
  // The pages die with this widget after this destructor: their destroyed signal must not reach it.
  for (const auto &page : pages_) {
    if (page) disconnect(page, nullptr, this, nullptr);
  }
}

QWidget *ProtectedNavigator::top() const {
  for (auto page = pages_.rbegin(); page != pages_.rend(); ++page) {
    if (*page) return *page;
  }
  return root_;
}

int ProtectedNavigator::pushedCount() const {
  return static_cast<int>(std::count_if(pages_.begin(), pages_.end(), [](const auto &page) { return !page.isNull(); }));
}

void ProtectedNavigator::push(QWidget *page, BackGuard mayGoBack) {
  if (!page) return;
  prune();
  pages_.emplace_back(page);
  if (mayGoBack) backGuards_.emplace_back(page, std::move(mayGoBack));
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  // A page deleted by its owner leaves the stack showing the one beneath.
  connect(page, &QObject::destroyed, this, [this] {
    prune();
    if (QWidget *current = top()) stack_->setCurrentWidget(current);
    emit pagesChanged();
  });
  focusTop();
  emit pagesChanged();
}

bool ProtectedNavigator::pop() {
  prune();
  if (pages_.empty()) return false;
  return popPage(pages_.back());
}

bool ProtectedNavigator::goBack() {
  prune();
  if (pages_.empty()) return false;
  QPointer<QWidget> page = pages_.back();
  const auto guard =
      std::find_if(backGuards_.begin(), backGuards_.end(), [&page](const auto &kept) { return kept.first == page; });
  // A copy: the guard may pop or push pages, which edits the list it lives in.
  if (guard != backGuards_.end() && !BackGuard(guard->second)()) return true;
  if (page) popPage(page);
  return true;
}

bool ProtectedNavigator::closeAllOverRoot() {
  // Dialogs stand over the pages they were opened from: they go first.
  if (!dismissOpenDialogs(window())) return false;
  while (pushedCount() > 0) {
    const int before = pushedCount();
    goBack();
    if (pushedCount() >= before) return false;
  }
  return true;
}

bool ProtectedNavigator::popPage(QWidget *page) {
  prune();
  const auto found = std::find_if(pages_.begin(), pages_.end(), [page](const auto &kept) { return kept == page; });
  if (found == pages_.end()) return false;
  std::vector<QPointer<QWidget>> removed(found, pages_.end());
  pages_.erase(found, pages_.end());
  for (auto &gone : removed) {
    if (!gone) continue;
    gone->hide();
    stack_->removeWidget(gone);
    // It is no page of this navigator any more; its deletion may come after this navigator's own.
    disconnect(gone, &QObject::destroyed, this, nullptr);
    // Deleted from the event loop: a page may pop itself from one of its own handlers.
    gone->deleteLater();
  }
  if (QWidget *current = top()) stack_->setCurrentWidget(current);
  focusTop();
  emit pagesChanged();
  return true;
}

void ProtectedNavigator::focusTop() {
  QWidget *current = top();
  if (!current) return;
  for (QWidget *candidate : current->findChildren<QWidget *>()) {
    if (candidate->isVisibleTo(current) && candidate->isEnabled() && (candidate->focusPolicy() & Qt::TabFocus)) {
      candidate->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  current->setFocus(Qt::OtherFocusReason);
}

bool ProtectedNavigator::focusNextPrevChild(bool next) {
  QWidget *page = top();
  QWidget *current = QApplication::focusWidget();
  if (!page || !current || !page->isAncestorOf(current)) return QWidget::focusNextPrevChild(next);
  // The focus chain is a ring over the whole window, so this walk ends at the latest when it comes
  // back to the current widget.
  for (QWidget *candidate = current;;) {
    candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
    if (!candidate || candidate == current) return true;
    if (page->isAncestorOf(candidate) && candidate->isVisibleTo(page) && candidate->isEnabled() &&
        (candidate->focusPolicy() & Qt::TabFocus)) {
      candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
}

ProtectedNavigator *ProtectedNavigator::of(const QWidget *widget) {
  for (QWidget *current = const_cast<QWidget *>(widget); current; current = current->parentWidget()) {
    if (auto *navigator = qobject_cast<ProtectedNavigator *>(current)) return navigator;
  }
  return nullptr;
}

void ProtectedNavigator::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape && goBack()) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ProtectedNavigator::prune() {
  pages_.erase(std::remove_if(pages_.begin(), pages_.end(), [](const auto &page) { return page.isNull(); }),
               pages_.end());
  std::erase_if(backGuards_, [this](const auto &guard) {
    return guard.first.isNull() || std::find(pages_.begin(), pages_.end(), guard.first) == pages_.end();
  });
}

}  // namespace qf
