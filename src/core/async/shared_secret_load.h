#pragma once
// One load of a secret that several callers await at once: the first call starts it, each waiter gets
// a copy of its own, and the shared value is wiped once the last waiter has its copy (or the failure).
// The next call after that starts a new load. `Secret` has `copy()` (a std::unique_ptr<Secret>) and
// `destroy()`. UI thread only.
#include "core/async/shared_operation.h"

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace qf {

template <typename Secret>
class SharedSecretLoad {
 public:
  using Shared = std::shared_ptr<Secret>;

  // `start()` returns a QCoro::Task<Shared>; it runs only when no load is under way.
  template <typename Start>
  QCoro::Task<std::unique_ptr<Secret>> join(Start start) {
    if (!pending_) pending_ = SharedOperation<Shared>::start(std::move(start));
    const SharedOperation<Shared> pending = *pending_;
    ++waiters_;
    std::exception_ptr failure;
    Shared shared;
    std::unique_ptr<Secret> copy;
    try {
      auto waiting = pending.result();
      shared = co_await std::move(waiting);
      copy = shared->copy();
    } catch (...) {
      failure = std::current_exception();
    }
    // Every waiter belongs to the current load: it is forgotten only once none is left.
    if (--waiters_ == 0 && pending_ && pending_->sameAs(pending)) {
      pending_.reset();
      if (shared) shared->destroy();
    }
    if (failure) std::rethrow_exception(failure);
    co_return copy;
  }

 private:
  std::optional<SharedOperation<Shared>> pending_;
  int waiters_ = 0;
};

}  // namespace qf
