/*
 * Every operation follows the same path: take a share of the state, count itself in flight, run
 * the before hook, touch the items, run the after hook, answer. Holding the state through a shared
 * pointer lets a call waiting in a hook finish after the keychain object is destroyed. A hook that
 * throws ends the call at that point: the before hook leaves the items as they were, the after
 * hook leaves the change in place.
 */
#include "platform/keychain/in_memory_keychain.h"

#include <exception>

namespace qf {
namespace {

// Counts the call as in flight until the coroutine that owns it ends, however it ends.
struct InFlight {
  explicit InFlight(int &counter) : counter_(counter) { ++counter_; }
  ~InFlight() { --counter_; }
  // Refers into the shared state, so each operation declares its state pointer first: locals are
  // destroyed in reverse order, and the state outlives this counter.
  int &counter_;
};

}  // namespace

QCoro::Task<> InMemoryKeychain::enter(std::shared_ptr<State> state, KeychainCall call) {
  // Counted before the hook runs, so a call that is held or made to fail is included. The enum
  // value is the index, from 0 for read to 4 for deleteAll.
  ++state->counts[static_cast<int>(call.operation)];
  // A copy: the test may replace the hook while this call waits in it.
  Hook hook = state->before;
  if (hook) co_await hook(call);
}

QCoro::Task<> InMemoryKeychain::leave(std::shared_ptr<State> state, KeychainCall call) {
  Hook hook = state->after;
  if (hook) co_await hook(call);
}

QCoro::Task<std::optional<SecretBytes>> InMemoryKeychain::read(QString key) {
  auto state = state_;
  InFlight inFlight(state->inFlight);
  const KeychainCall call{KeychainOperation::read, key};
  auto entered = enter(state, call);
  co_await std::move(entered);
  std::optional<SecretBytes> value;
  // Copied before the after hook runs, so a hook that changes the items affects later reads but
  // not this answer.
  if (const auto found = state->items.find(key); found != state->items.end()) value = found->second;
  auto left = leave(state, call);
  co_await std::move(left);
  co_return value;
}

QCoro::Task<> InMemoryKeychain::write(QString key, SecretBytes value) {
  auto state = state_;
  InFlight inFlight(state->inFlight);
  const KeychainCall call{KeychainOperation::write, key};
  auto entered = enter(state, call);
  co_await std::move(entered);
  state->items[key] = std::move(value);
  auto left = leave(state, call);
  co_await std::move(left);
}

QCoro::Task<> InMemoryKeychain::remove(QString key) {
  auto state = state_;
  InFlight inFlight(state->inFlight);
  const KeychainCall call{KeychainOperation::remove, key};
  auto entered = enter(state, call);
  co_await std::move(entered);
  // Erasing an absent key does nothing, which gives the success the interface promises.
  state->items.erase(key);
  auto left = leave(state, call);
  co_await std::move(left);
}

QCoro::Task<std::map<QString, SecretBytes>> InMemoryKeychain::readAll() {
  auto state = state_;
  InFlight inFlight(state->inFlight);
  const KeychainCall call{KeychainOperation::readAll, QString()};
  auto entered = enter(state, call);
  co_await std::move(entered);
  // A snapshot, unaffected by what the after hook does to the items.
  std::map<QString, SecretBytes> all = state->items;
  auto left = leave(state, call);
  co_await std::move(left);
  co_return all;
}

QCoro::Task<> InMemoryKeychain::deleteAll() {
  auto state = state_;
  InFlight inFlight(state->inFlight);
  const KeychainCall call{KeychainOperation::deleteAll, QString()};
  auto entered = enter(state, call);
  co_await std::move(entered);
  state->items.clear();
  auto left = leave(state, call);
  co_await std::move(left);
}

}  // namespace qf
