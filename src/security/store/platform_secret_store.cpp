/*
 * Guards and tracks calls to one Keychain and runs the erase that ends its use. Reads, writes and
 * removes are validated, refused once State is quiesced, and otherwise go through trackNative,
 * which lists them in State::inFlight. Deletion runs in order: quiesce blocks new calls and starts
 * the drain of that map, eraseOnce waits for the drain, erases and reads back, and verifyErasure
 * then lets an action read through a lease. Erasures and verifications take turns in erasureQueue
 * and communicate through State::erased. State is held by shared_ptr because this work can outlast
 * the store object.
 */
#include "security/store/platform_secret_store.h"

#include "core/async/shared_operation.h"
#include "security/store/secret_vault_support.h"

#include <QRegularExpression>

#include <vector>

namespace qf {

// Shared by the verification that opens the lease, the lease object and the callbacks of its
// reads, so a read that settles late still finds it.
struct PlatformSecretStore::LeaseState {
  bool active = true;
  // Set by a failed keychain read and never cleared, so the verification fails even when the
  // action swallowed the error.
  bool failed = false;
  // Holds the leased reads under the same ids as State::inFlight, so a verification can wait for
  // its own reads alone.
  std::map<quint64, QFuture<void>> inFlight;
};

namespace {

constexpr char kQuiescedMessage[] = "The application secure store is quiesced for account deletion.";

// One erasure that several callers may await. It is joined only while its generation equals
// State::erasureGeneration, and active turns false once it has settled.
struct ErasureRequest {
  qint64 generation = 0;
  bool active = true;
  SharedOperation<void> operation;
};

// Throws at the call itself, not through a task. For example "vault.main-1" passes, while "Vault",
// an empty key or 97 characters fail. \z, unlike $, also rejects a trailing newline.
void validateKey(const QString &key) {
  static const QRegularExpression pattern(QStringLiteral("\\A[a-z0-9_.-]{1,96}\\z"));
  if (!pattern.match(key).hasMatch()) {
    throw SecretStoreArgumentError("key", "Secret keys must use lowercase namespaced characters only.");
  }
}

void validateValue(const SecretBytes &value) {
  if (value.empty()) throw SecretStoreArgumentError("value", "Secrets may not be empty.");
}

template <typename T>
QCoro::Task<T> refuse(std::string message) {
  throw SecretStoreStateError(message);
  // Never reached, but it makes this function a coroutine, so the throw above becomes the task's
  // failure instead of escaping to the caller.
  co_return T();
}

template <>
QCoro::Task<> refuse<void>(std::string message) {
  throw SecretStoreStateError(message);
  co_return;
}

// Waits until no future of the set is pending, including ones added while waiting.
QCoro::Task<> waitUntilEmpty(std::shared_ptr<PlatformSecretStore::State> keepAlive,
                             std::map<quint64, QFuture<void>> *set) {
  while (!set->empty()) {
    // Awaits a copy, because settling calls erase their entries from the map while this coroutine
    // is suspended, which would break an iteration over it. If call 5 starts while 3 and 4 are
    // awaited, the next pass of the loop picks it up.
    std::vector<QFuture<void>> pending;
    for (const auto &[id, future] : *set) pending.push_back(future);
    for (auto &future : pending) co_await future;
  }
}

}  // namespace

struct PlatformSecretStore::State {
  std::unique_ptr<Keychain> keychain;
  std::map<quint64, QFuture<void>> inFlight;
  // Ids only count up, so a late callback can't erase the entry of another call.
  quint64 nextCallId = 0;
  SerialOperationQueue erasureQueue;
  // Created by the first quiesce and kept, so later callers await the same drain.
  std::optional<SharedOperation<void>> drain;
  std::shared_ptr<ErasureRequest> currentErasure;
  bool quiesced = false;
  // True only after a read-back found nothing; a failed verification sets it back to false.
  bool erased = false;
  // Raised by each verifyErasure call, which separates erasure requests made before it from those
  // made after.
  qint64 erasureGeneration = 0;
};

namespace {

using State = PlatformSecretStore::State;
using LeaseState = PlatformSecretStore::LeaseState;

// Starts a keychain call at once and tracks it until it settles, under the lease when one is given.
template <typename T, typename Start>
QCoro::Task<T> trackNative(const std::shared_ptr<State> &state, const std::shared_ptr<LeaseState> &lease, Start start) {
  SharedOperation<T> call;
  const quint64 id = state->nextCallId++;
  // Registered before run: if the call settled inside run, an entry added afterwards would never
  // be removed and the drain would not end.
  state->inFlight.emplace(id, call.settledFuture());
  if (lease) lease->inFlight.emplace(id, call.settledFuture());
  std::weak_ptr<State> weakState = state;
  call.run(std::move(start), [weakState, lease, id](bool failed) {
    if (auto owner = weakState.lock()) owner->inFlight.erase(id);
    if (lease) {
      lease->inFlight.erase(id);
      if (failed) lease->failed = true;
    }
  });
  return call.result();
}

// The flag goes up before the drain starts, so ordinary calls can't join the set being drained.
// Nothing lowers it again.
const SharedOperation<void> &quiesce(const std::shared_ptr<State> &state) {
  state->quiesced = true;
  if (!state->drain) {
    SharedOperation<void> drain;
    state->drain = drain;
    drain.run([state] { return waitUntilEmpty(state, &state->inFlight); });
  }
  return *state->drain;
}

// Throws unless the keychain is known to be empty, and leaves the answer in State::erased for
// verifyErasure.
QCoro::Task<> eraseOnce(std::shared_ptr<State> state, SharedOperation<void> drain) {
  // A write still running could otherwise land after deleteAll and survive it.
  co_await drain.result();
  // A request queued behind a successful verification ends here without touching the keychain;
  // after a failed one erased is false and the erase runs again.
  if (state->erased) co_return;
  bool verified = false;
  try {
    // An erasure that timed out may still have happened: the read-back decides.
    std::exception_ptr eraseFailure;
    try {
      co_await state->keychain->deleteAll();
    } catch (...) {
      // Kept for later because co_await is not allowed inside a catch handler.
      eraseFailure = std::current_exception();
    }
    // Only a timeout goes on to the read-back; any other failure lands in the outer catch and
    // counts as unverified.
    if (eraseFailure && !isUnknownOutcomeFailure(eraseFailure)) std::rethrow_exception(eraseFailure);
    const std::map<QString, SecretBytes> remaining = co_await state->keychain->readAll();
    verified = remaining.empty();
  } catch (...) {
    verified = false;
  }
  state->erased = verified;
  if (!verified) throw SecretStoreStateError("The application secure-store erase was not verified.");
}

// The key is checked first, so a malformed key throws even on a quiesced store. A lease whose
// verification has ended counts as no lease, and the read is then refused like any other.
QCoro::Task<std::optional<SecretBytes>> leasedRead(const std::shared_ptr<State> &state,
                                                   const std::shared_ptr<LeaseState> &lease, QString key) {
  validateKey(key);
  const bool leased = lease && lease->active;
  if (state->quiesced && !leased) return refuse<std::optional<SecretBytes>>(kQuiescedMessage);
  Keychain *keychain = state->keychain.get();
  return trackNative<std::optional<SecretBytes>>(state, leased ? lease : nullptr,
                                                 [keychain, key] { return keychain->read(key); });
}

// The value is checked before the key, so an empty value under a bad key reports "value". No lease
// is accepted here, which is why a lease can't write.
QCoro::Task<> guardedWrite(const std::shared_ptr<State> &state, QString key, SecretBytes value) {
  validateValue(value);
  validateKey(key);
  if (state->quiesced) return refuse<void>(kQuiescedMessage);
  Keychain *keychain = state->keychain.get();
  return trackNative<void>(state, nullptr, [keychain, key, value = std::move(value)]() mutable {
    return keychain->write(key, std::move(value));
  });
}

QCoro::Task<> guardedRemove(const std::shared_ptr<State> &state, QString key) {
  validateKey(key);
  if (state->quiesced) return refuse<void>(kQuiescedMessage);
  Keychain *keychain = state->keychain.get();
  return trackNative<void>(state, nullptr, [keychain, key] { return keychain->remove(key); });
}

}  // namespace

PlatformSecretStore::PlatformSecretStore(std::unique_ptr<Keychain> keychain) : state_(std::make_shared<State>()) {
  state_->keychain = std::move(keychain);
}

// Drops only the store's own reference: a running drain, erasure or verification holds State, and
// the keychain with it, until it ends.
PlatformSecretStore::~PlatformSecretStore() = default;

QCoro::Task<std::optional<SecretBytes>> PlatformSecretStore::read(QString key) {
  return leasedRead(state_, nullptr, std::move(key));
}

QCoro::Task<> PlatformSecretStore::write(QString key, SecretBytes value) {
  return guardedWrite(state_, std::move(key), std::move(value));
}

QCoro::Task<> PlatformSecretStore::remove(QString key) { return guardedRemove(state_, std::move(key)); }

QCoro::Task<> PlatformSecretStore::quiesceForAccountDeletion() { return quiesce(state_).result(); }

// Does its bookkeeping before returning, so two calls in a row at generation 0 share one request.
// After a verifyErasure call the generation is 1, the old request no longer matches, and a new one
// is queued.
QCoro::Task<> PlatformSecretStore::deleteAllVerified() {
  auto state = state_;
  const SharedOperation<void> drain = quiesce(state);
  if (state->currentErasure && state->currentErasure->generation == state->erasureGeneration) {
    return state->currentErasure->operation.result();
  }
  auto request = std::make_shared<ErasureRequest>();
  request->generation = state->erasureGeneration;
  // Published before run, so that a failure settling at once is still found as the current request
  // and cleared.
  state->currentErasure = request;
  std::weak_ptr<ErasureRequest> weakRequest = request;
  std::weak_ptr<State> weakState = state;
  request->operation.run(
      [state, drain] { return state->erasureQueue.run([state, drain] { return eraseOnce(state, drain); }); },
      [weakState, weakRequest](bool failed) {
        auto owner = weakState.lock();
        auto settled = weakRequest.lock();
        if (!settled) return;
        settled->active = false;
        // A failed erasure is never joined again: the next caller erases for real.
        if (failed && owner && owner->currentErasure == settled) owner->currentErasure.reset();
      });
  return request->operation.result();
}

QCoro::Task<> PlatformSecretStore::verifyErasure(std::function<QCoro::Task<>(SecretStoreErasureLease &)> action) {
  auto state = state_;
  // Counted at the call, so a later erasure request does not join one made before this verification.
  ++state->erasureGeneration;
  return state->erasureQueue.run([state, action = std::move(action)]() -> QCoro::Task<> {
    // State and action are passed as parameters because a coroutine keeps its parameters in its
    // frame, while captures live in the closure, which may be gone when the coroutine resumes.
    return [](std::shared_ptr<State> state,
              std::function<QCoro::Task<>(SecretStoreErasureLease &)> action) -> QCoro::Task<> {
      // Checked when the queue reaches this verification, so an erasure queued earlier has already
      // had its effect.
      if (!state->quiesced || !state->erased) throw SecretStoreStateError("Verified secure-store erasure is required.");
      auto lease = std::make_shared<LeaseState>();
      auto view = std::make_unique<SecretStoreErasureLease>(state, lease);
      bool actionSucceeded = true;
      try {
        co_await action(*view);
      } catch (...) {
        actionSucceeded = false;
      }
      // Closed before the wait, so no further read can join the lease and its set can only shrink.
      lease->active = false;
      // Catches reads the action started but did not await; their failures must reach
      // lease->failed before it is tested below.
      auto settled = waitUntilEmpty(state, &lease->inFlight);
      co_await std::move(settled);
      if (actionSucceeded && !lease->failed) co_return;
      state->erased = false;
      // A settled request is dropped so that nobody joins its old success. An active one stays:
      // its turn comes after this verification, and it finds erased false and erases again.
      if (!state->currentErasure || !state->currentErasure->active) state->currentErasure.reset();
      throw SecretStoreStateError("Secure-store erasure verification did not complete.");
    }(state, action);
  });
}

bool PlatformSecretStore::isQuiesced() const { return state_->quiesced; }

// deleteAll and readAll bypass trackNative, so a running erasure is not counted.
int PlatformSecretStore::nativeCallsInFlight() const { return static_cast<int>(state_->inFlight.size()); }

SecretStoreErasureLease::SecretStoreErasureLease(std::shared_ptr<PlatformSecretStore::State> store,
                                                 std::shared_ptr<PlatformSecretStore::LeaseState> lease)
    : store_(std::move(store)), lease_(std::move(lease)) {}

QCoro::Task<std::optional<SecretBytes>> SecretStoreErasureLease::read(QString key) {
  return leasedRead(store_, lease_, std::move(key));
}

// Passes no lease on, so the quiesce that every verification requires refuses the write.
QCoro::Task<> SecretStoreErasureLease::write(QString key, SecretBytes value) {
  return guardedWrite(store_, std::move(key), std::move(value));
}

QCoro::Task<> SecretStoreErasureLease::remove(QString key) { return guardedRemove(store_, std::move(key)); }

// An erasure queued from inside the action would wait behind the very verification that is waiting
// for the action.
QCoro::Task<> SecretStoreErasureLease::deleteAllVerified() {
  return refuse<void>("Secure-store erase is unavailable during verification.");
}

// Kept out of the header's template because refuse is local to this source file.
QCoro::Task<> SecretStoreErasureLease::refuseNestedVerification() {
  return refuse<void>("Secure-store verification is already active.");
}

}  // namespace qf
