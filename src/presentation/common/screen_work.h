#pragma once
// The work a screen, section or dialog starts belongs to it. The work ends when its owner goes (it is
// a child of the owner) or when end() is called (back, App Lock, a notification tap, shutdown): every
// waiter wakes at once with nothing, a result that still arrives is handed to its release callback
// and is never applied, every dialog the owner opened closes and answers no, and the end callbacks
// run (a transport cancel, a controller's dispose). A guard tells a coroutine, after each co_await,
// whether its owner still wants the result; it stays valid after the owner is gone. UI thread only.
#include "core/async/shared_operation.h"
#include "presentation/common/dialog_step.h"

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace qf {

class ScreenWork : public QObject {
  Q_OBJECT

  struct State {
    bool open = true;
    std::vector<SharedOperation<>> wakers;
  };

 public:
  // Whether the owner still wants results; copies share one answer.
  class Guard {
   public:
    bool isOpen() const { return state_ && state_->open; }
    explicit operator bool() const { return isOpen(); }

   private:
    friend class ScreenWork;
    explicit Guard(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
  };

  // Ends when `owner` goes. A widget owner also becomes the parent of the dialogs it opens.
  explicit ScreenWork(QObject *owner);
  ~ScreenWork() override;

  bool isOpen() const { return state_->open; }
  Guard guard() const { return Guard(state_); }

  // Runs `task` for the owner; a failure is dropped. The task checks guard() after each co_await.
  void start(QCoro::Task<> task);
  // Runs `task` and hands its value to `apply` while the owner stays; a value that arrives later goes
  // to `release`. A failure is dropped.
  template <typename T>
  void start(QCoro::Task<T> task, std::function<void(T)> apply, std::function<void(T)> release = {});

  // Waits for `work` while the owner stays: its value, or none once the owner went or `bound` passed
  // (the guard tells which); the work is never cancelled here, and a value it yields after that is
  // handed to `release`. A failure is rethrown while the owner stays and dropped afterwards.
  template <typename T>
  QCoro::Task<std::optional<T>> keep(QCoro::Task<T> work, std::function<void(T)> release = {},
                                     std::chrono::milliseconds bound = std::chrono::milliseconds(-1));
  // The same for work without a value: true once it finished while the owner stays.
  QCoro::Task<bool> finish(QCoro::Task<> work, std::chrono::milliseconds bound = std::chrono::milliseconds(-1));

  // Opens `dialog` as the owner's (its parent becomes the owner), waits until it has closed and
  // deletes it: true only when it was accepted and the owner still stays.
  QCoro::Task<bool> confirm(QDialog *dialog, std::function<void()> opened = {});
  template <typename Answer>
  QCoro::Task<std::optional<Answer>> ask(DialogQuestion<Answer> question);
  // Makes `dialog` the owner's without waiting on it: it closes when the work ends.
  void adopt(QDialog *dialog);
  // A confirmation a controller asks later: it builds its dialog only while the owner stays (so
  // `build` may use the owner) and answers no once the owner went.
  template <typename... Args>
  std::function<QCoro::Task<bool>(Args...)> confirmation(std::function<QDialog *(std::type_identity_t<Args>...)> build);

  // Runs `callback` once when the work ends (at once when it already has).
  void onEnd(std::function<void()> callback);
  // Ends the work now; later calls do nothing.
  void end();

 signals:
  void ended();

 private:
  template <typename T>
  struct Kept {
    std::optional<T> value;
    std::exception_ptr failure;
    bool arrived = false;
    bool abandoned = false;
    std::function<void(T)> release;
    SharedOperation<> wake;
  };

  template <typename T>
  static void releaseInto(const std::shared_ptr<Kept<T>> &kept, T value) {
    if (!kept->release) return;
    try {
      kept->release(std::move(value));
    } catch (...) {
    }
  }
  template <typename T>
  static QCoro::Task<> drive(std::shared_ptr<Kept<T>> kept, QCoro::Task<T> work);
  template <typename T>
  static QCoro::Task<> deliver(std::shared_ptr<const State> state, QCoro::Task<std::optional<T>> kept,
                               std::function<void(T)> apply);
  static QCoro::Task<bool> answerNo();
  void wakeWith(const SharedOperation<> &wake);
  void endNow(bool destroying);

  std::shared_ptr<State> state_;
  std::vector<QPointer<QDialog>> dialogs_;
  std::vector<std::function<void()>> onEnd_;
};

// One dialog at a time for its owner: take() gives a hold while none is out, and the slot is free
// again once the hold goes, on every path (a return, a throw, an owner gone while it waited).
class ModalSlot {
 public:
  class Hold {
   public:
    Hold(Hold &&other) noexcept : busy_(std::move(other.busy_)) {}
    Hold &operator=(Hold &&) = delete;
    Hold(const Hold &) = delete;
    ~Hold() {
      if (busy_) *busy_ = false;
    }

   private:
    friend class ModalSlot;
    explicit Hold(std::shared_ptr<bool> busy) : busy_(std::move(busy)) {}
    std::shared_ptr<bool> busy_;
  };

  bool isHeld() const { return *busy_; }
  // None while another hold is out.
  std::optional<Hold> take() {
    if (*busy_) return std::nullopt;
    *busy_ = true;
    return Hold(busy_);
  }

 private:
  std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
};

template <typename T>
QCoro::Task<> ScreenWork::drive(std::shared_ptr<Kept<T>> kept, QCoro::Task<T> work) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  kept->arrived = true;
  if (kept->abandoned) {
    if (value) releaseInto(kept, std::move(*value));
  } else {
    kept->value = std::move(value);
    kept->failure = failure;
  }
  kept->wake.succeed();
}

template <typename T>
QCoro::Task<std::optional<T>> ScreenWork::keep(QCoro::Task<T> work, std::function<void(T)> release,
                                               std::chrono::milliseconds bound) {
  const std::shared_ptr<const State> state = state_;
  auto kept = std::make_shared<Kept<T>>();
  kept->release = std::move(release);
  kept->abandoned = !state->open;
  if (state->open) wakeWith(kept->wake);
  // Runs on its own: it outlives this wait when the owner goes first.
  (void)drive(kept, std::move(work));
  if (!state->open) co_return std::nullopt;
  if (bound.count() >= 0) {
    auto waiting = settledWithin(kept->wake, bound);
    (void)co_await std::move(waiting);
  } else {
    auto waiting = kept->wake.result();
    co_await std::move(waiting);
  }
  if (!kept->arrived || !state->open) {
    kept->abandoned = true;
    if (kept->value) {
      T late = std::move(*kept->value);
      kept->value.reset();
      releaseInto(kept, std::move(late));
    }
    co_return std::nullopt;
  }
  if (kept->failure) std::rethrow_exception(kept->failure);
  std::optional<T> value = std::move(kept->value);
  kept->value.reset();
  co_return value;
}

template <typename T>
QCoro::Task<> ScreenWork::deliver(std::shared_ptr<const State> state, QCoro::Task<std::optional<T>> kept,
                                  std::function<void(T)> apply) {
  std::optional<T> value = co_await std::move(kept);
  if (value && state->open && apply) apply(std::move(*value));
}

template <typename T>
void ScreenWork::start(QCoro::Task<T> task, std::function<void(T)> apply, std::function<void(T)> release) {
  start(deliver<T>(state_, keep<T>(std::move(task), std::move(release)), std::move(apply)));
}

template <typename... Args>
std::function<QCoro::Task<bool>(Args...)> ScreenWork::confirmation(
    std::function<QDialog *(std::type_identity_t<Args>...)> build) {
  return [work = QPointer<ScreenWork>(this), build = std::move(build)](Args... args) -> QCoro::Task<bool> {
    if (!work || !work->isOpen()) return answerNo();
    return work->confirm(build(std::move(args)...));
  };
}

template <typename Answer>
QCoro::Task<std::optional<Answer>> ScreenWork::ask(DialogQuestion<Answer> question) {
  const std::shared_ptr<const State> state = state_;
  adopt(question.dialog);
  auto asking = askInDialog(std::move(question));
  std::optional<Answer> answer = co_await std::move(asking);
  if (!state->open) answer.reset();
  co_return answer;
}

}  // namespace qf
