#include "presentation/common/screen_work.h"

#include <QWidget>

namespace qf {

ScreenWork::ScreenWork(QObject *owner) : QObject(owner), state_(std::make_shared<State>()) {}

ScreenWork::~ScreenWork() { endNow(true); }

void ScreenWork::start(QCoro::Task<> task) {
  QCoro::connect(std::move(task), this, [] {});
}

QCoro::Task<bool> ScreenWork::finish(QCoro::Task<> work, std::chrono::milliseconds bound) {
  const std::shared_ptr<const State> state = state_;
  auto done = [](QCoro::Task<> running) -> QCoro::Task<bool> {
    co_await std::move(running);
    co_return true;
  };
  auto kept = keep<bool>(done(std::move(work)), {}, bound);
  const std::optional<bool> finished = co_await std::move(kept);
  co_return finished.has_value() && state->open;
}

QCoro::Task<bool> ScreenWork::answerNo() { co_return false; }

void ScreenWork::wakeWith(const SharedOperation<> &wake) {
  std::erase_if(state_->wakers, [](const SharedOperation<> &waker) { return waker.isSettled(); });
  state_->wakers.push_back(wake);
}

void ScreenWork::adopt(QDialog *dialog) {
  if (!dialog) return;
  if (!state_->open) {
    dialog->deleteLater();
    return;
  }
  auto *owner = qobject_cast<QWidget *>(parent());
  // A dialog keeps its window flags: it stays a window of its own, transient for the owner's.
  if (owner && dialog->parentWidget() != owner) dialog->setParent(owner, dialog->windowFlags() | Qt::Dialog);
  std::erase_if(dialogs_, [](const QPointer<QDialog> &open) { return open.isNull(); });
  dialogs_.emplace_back(dialog);
}

QCoro::Task<bool> ScreenWork::confirm(QDialog *dialog, std::function<void()> opened) {
  const std::shared_ptr<const State> state = state_;
  if (!state->open) {
    if (dialog) dialog->deleteLater();
    co_return false;
  }
  adopt(dialog);
  auto answering = confirmInDialog(dialog, std::move(opened));
  const bool accepted = co_await std::move(answering);
  co_return accepted && state->open;
}

void ScreenWork::onEnd(std::function<void()> callback) {
  if (!callback) return;
  if (!state_->open) {
    callback();
    return;
  }
  onEnd_.push_back(std::move(callback));
}

void ScreenWork::end() { endNow(false); }

void ScreenWork::endNow(bool destroying) {
  if (!state_->open) return;
  state_->open = false;
  std::vector<SharedOperation<>> wakers = std::move(state_->wakers);
  state_->wakers.clear();
  // Waiters resume on a later turn of the event loop, never inside this call.
  for (SharedOperation<> &waker : wakers) waker.succeed();
  std::vector<QPointer<QDialog>> dialogs = std::move(dialogs_);
  dialogs_.clear();
  for (const QPointer<QDialog> &dialog : dialogs) {
    if (!dialog) continue;
    // While the owner is being deleted its dialogs go with it; a dialog of another parent goes later.
    if (destroying) {
      dialog->deleteLater();
    } else {
      // Closed even when it refuses Escape: its owner is gone.
      dialog->done(QDialog::Rejected);
    }
  }
  std::vector<std::function<void()>> callbacks = std::move(onEnd_);
  onEnd_.clear();
  for (const auto &callback : callbacks) {
    try {
      callback();
    } catch (...) {
    }
  }
  if (!destroying) emit ended();
}

}  // namespace qf
