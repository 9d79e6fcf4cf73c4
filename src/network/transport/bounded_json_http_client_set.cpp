/*
 * Keeps a shared record of the open clients and empties it as they close. Watching a client adds
 * it and gives it an observer that takes it out again; the last one out settles the operation a
 * shutdown waits on. The shutdown waits for that or for its bound, then closes whatever is left.
 */
#include "network/transport/bounded_json_http_client_set.h"

#include "core/async/shared_operation.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace qf {

struct BoundedJsonHttpClientSet::State {
  std::vector<BoundedJsonHttpClient *> open;
  // Settles when the last open client closes; a new one is made when the first one opens again.
  std::optional<SharedOperation<>> allClosed;
  bool closed = false;
};

namespace {

using State = BoundedJsonHttpClientSet::State;

void closeRemaining(State &state) {
  // Set before any client closes, so a client given to the set from here on is closed instead of
  // joining the list.
  state.closed = true;
  // One at a time from the set itself: a client that closes removes itself, whoever closes it.
  while (!state.open.empty()) {
    BoundedJsonHttpClient *client = state.open.back();
    // Taken out before close(), so the client's observer finds no entry and the loop cannot drop a
    // different one.
    state.open.pop_back();
    client->close();
  }
  if (state.allClosed) state.allClosed->succeed();
}

}  // namespace

BoundedJsonHttpClientSet::BoundedJsonHttpClientSet() : state_(std::make_shared<State>()) {}

BoundedJsonHttpClientSet::~BoundedJsonHttpClientSet() = default;

std::unique_ptr<BoundedJsonHttpClient> BoundedJsonHttpClientSet::watch(
    std::unique_ptr<BoundedJsonHttpClient> client) const {
  if (!client || client->isClosed()) return client;
  if (state_->closed) {
    client->close();
    return client;
  }
  BoundedJsonHttpClient *watched = client.get();
  if (state_->open.empty()) state_->allClosed.emplace();
  state_->open.push_back(watched);
  // Holds the state weakly, so a client may outlive the set; the raw pointer is only compared,
  // never followed.
  client->setCloseObserver([weak = std::weak_ptr<State>(state_), watched] {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    const auto found = std::find(state->open.begin(), state->open.end(), watched);
    if (found == state->open.end()) return;
    state->open.erase(found);
    if (state->open.empty() && state->allClosed) state->allClosed->succeed();
  });
  return client;
}

int BoundedJsonHttpClientSet::openCount() const { return static_cast<int>(state_->open.size()); }

QCoro::Task<> BoundedJsonHttpClientSet::closeWithin(std::chrono::milliseconds bound) const {
  // This reference keeps the state alive across the wait, even if the set is destroyed meanwhile.
  const std::shared_ptr<State> state = state_;
  if (!state->open.empty() && state->allClosed) {
    auto waiting = settledWithin(*state->allClosed, bound);
    co_await std::move(waiting);
  }
  closeRemaining(*state);
}

}  // namespace qf
