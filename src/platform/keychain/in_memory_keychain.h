#pragma once
// A keychain held in memory, for tests and benchmarks. Hooks let a test delay, fail or hold any call
// before it touches the items, and fail or alter the items after it has changed them (an ambiguous
// failure, a read-back that disagrees). Each call settles exactly once. UI thread only.
#include "core/async/shared_operation.h"
#include "platform/keychain/keychain.h"

#include <array>
#include <functional>
#include <memory>

namespace qf {

enum class KeychainOperation { read, write, remove, readAll, deleteAll };

struct KeychainCall {
  KeychainOperation operation;
  QString key;  // empty for readAll and deleteAll
};

// A barrier a hook can wait on until the test releases it; release() before wait() lets it pass.
class KeychainCallGate {
 public:
  QCoro::Task<> wait() const { return gate_.result(); }
  void release() { gate_.succeed(); }
  bool released() const { return gate_.isSettled(); }

 private:
  SharedOperation<> gate_;
};

class InMemoryKeychain final : public Keychain {
 public:
  using Hook = std::function<QCoro::Task<>(const KeychainCall &call)>;

  QCoro::Task<std::optional<SecretBytes>> read(QString key) override;
  QCoro::Task<> write(QString key, SecretBytes value) override;
  QCoro::Task<> remove(QString key) override;
  QCoro::Task<std::map<QString, SecretBytes>> readAll() override;
  QCoro::Task<> deleteAll() override;

  // Runs before a call touches the items: it may wait or throw.
  void setBeforeCall(Hook hook) { state_->before = std::move(hook); }
  // Runs after a call changed the items and before it answers: it may throw or change the items.
  void setAfterCall(Hook hook) { state_->after = std::move(hook); }

  std::map<QString, SecretBytes> &items() { return state_->items; }
  int callCount(KeychainOperation operation) const { return state_->counts[static_cast<int>(operation)]; }
  int callsInFlight() const { return state_->inFlight; }

 private:
  struct State {
    std::map<QString, SecretBytes> items;
    Hook before;
    Hook after;
    std::array<int, 5> counts{};
    int inFlight = 0;
  };

  static QCoro::Task<> enter(std::shared_ptr<State> state, KeychainCall call);
  static QCoro::Task<> leave(std::shared_ptr<State> state, KeychainCall call);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qf
