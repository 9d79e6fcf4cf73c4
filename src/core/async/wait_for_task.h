#pragma once
// Runs a nested event loop until a task finishes and returns its value or rethrows its error.
// QCoro 0.8's waitFor() never returns when the awaited coroutine throws after suspending, so the
// probe, the benchmarks and the tests use this instead. Never call it from inside a coroutine.
#include <QEventLoop>

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qf {

namespace detail {

template <typename T>
struct TaskWait {
  QEventLoop loop;
  std::exception_ptr failure;
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// A free coroutine, not a capturing lambda: its state lives in its parameters.
template <typename T>
QCoro::Task<> driveTaskWait(QCoro::Task<T> task, TaskWait<T> *wait) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      wait->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    wait->failure = std::current_exception();
  }
  wait->done = true;
  wait->loop.quit();
}

}  // namespace detail

template <typename T>
T waitForTask(QCoro::Task<T> task) {
  detail::TaskWait<T> wait;
  auto running = detail::driveTaskWait(std::move(task), &wait);
  if (!wait.done) wait.loop.exec();
  if (wait.failure) std::rethrow_exception(wait.failure);
  if constexpr (!std::is_void_v<T>) return std::move(*wait.value);
}

}  // namespace qf
