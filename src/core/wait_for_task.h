#pragma once
// Runs a nested event loop until a task finishes and returns its value or rethrows its error.
// QCoro 0.8's waitFor() never returns when the awaited coroutine throws after suspending, so the
// probe and the tests use this instead. Never call it from inside a coroutine.
#include <QEventLoop>

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace qf {

template <typename T>
T waitForTask(QCoro::Task<T> task) {
  QEventLoop loop;
  std::exception_ptr failure;
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  auto runner = [&]() -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        value.emplace(co_await std::move(task));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = runner();
  if (!done) loop.exec();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace qf
