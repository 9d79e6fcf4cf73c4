#pragma once
// Helpers every test shares: run a task to its end, read the failure, code or message an action
// raised, and let the event loop run until something holds. An action is a callable or a task;
// a task is waited for with the project's task waiter. Exceptions of other types pass through.
#include "core/async/wait_for_task.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QtGlobal>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qf::testing {

namespace detail {

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<QCoro::Task<T>> : std::true_type {};

template <typename Action>
void perform(Action &&action) {
  if constexpr (IsTask<std::decay_t<Action>>::value) {
    (void)waitForTask(std::move(action));
  } else {
    (void)action();
  }
}

template <typename Exception>
struct FailureOf {
  template <typename Action>
  auto operator()(Action &&action) const
      -> std::optional<std::decay_t<decltype(std::declval<const Exception &>().failure())>> {
    try {
      perform(std::forward<Action>(action));
    } catch (const Exception &error) {
      return error.failure();
    }
    return std::nullopt;
  }
};

template <typename Exception>
struct CodeOf {
  template <typename Action>
  auto operator()(Action &&action) const
      -> std::optional<std::decay_t<decltype(std::declval<const Exception &>().code())>> {
    try {
      perform(std::forward<Action>(action));
    } catch (const Exception &error) {
      return error.code();
    }
    return std::nullopt;
  }
};

template <typename Exception>
struct MessageOf {
  template <typename Action>
  std::optional<std::string> operator()(Action &&action) const {
    try {
      perform(std::forward<Action>(action));
    } catch (const Exception &error) {
      return std::string(error.what());
    }
    return std::nullopt;
  }
};

}  // namespace detail

// failureOf<E>(action): the failure enum of the E that `action` raised, or nothing when it raised
// none. A test file names its own: `constexpr auto failureOf = testing::failureOf<StorageError>;`.
template <typename Exception>
inline constexpr detail::FailureOf<Exception> failureOf{};

// codeOf<E>(action): the code of the E that `action` raised, or nothing when it raised none.
template <typename Exception>
inline constexpr detail::CodeOf<Exception> codeOf{};

// messageOf<E>(action): the what() text of the E that `action` raised, or nothing.
template <typename Exception>
inline constexpr detail::MessageOf<Exception> messageOf{};

// How long processUntil runs the event loop between two checks: 5 ms, or QF_TEST_WAIT_SLICE_MS. A
// sanitized debug build runs the product several times slower than an optimised one, so its checks
// catch states that an optimised build passes through within one slice (a page shown for a turn of
// the loop, say) and a wait for such a state passes here and fails there. The dev test preset widens
// the slice to 100 ms, so such a wait fails in this build as it would in the optimised one.
inline std::chrono::milliseconds processSlice() {
  static const std::chrono::milliseconds slice = [] {
    bool set = false;
    const int value = qEnvironmentVariableIntValue("QF_TEST_WAIT_SLICE_MS", &set);
    return std::chrono::milliseconds(set && value > 0 ? value : 5);
  }();
  return slice;
}

// Runs the event loop until `condition` holds or `bound` has passed; returns whether it holds.
// It sleeps in the loop between checks rather than spinning on an empty event queue.
inline bool processUntil(const std::function<bool()> &condition,
                         std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const QDeadlineTimer deadline(bound);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    QTimer::singleShot(processSlice(), &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

}  // namespace qf::testing
