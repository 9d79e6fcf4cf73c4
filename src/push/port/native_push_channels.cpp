/*
 * Keeps a channel's listener list and tells the observer when it stops or starts being empty. A
 * subscription refers to its channel weakly, so it may outlive it, and cancelling then only clears
 * the subscription itself.
 */
#include "push/port/native_push_channels.h"

#include <algorithm>

namespace qf {

// A zero id marks the source as holding nothing, so its destructor leaves the moved listener
// registered.
NativeEventSubscription::NativeEventSubscription(NativeEventSubscription &&other) noexcept
    : channel_(std::move(other.channel_)), id_(std::exchange(other.id_, 0)) {}

NativeEventSubscription &NativeEventSubscription::operator=(NativeEventSubscription &&other) noexcept {
  if (this != &other) {
    // The listener held so far must go first; overwriting its id would leave it registered with no
    // owner.
    cancel();
    channel_ = std::move(other.channel_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void NativeEventSubscription::cancel() {
  if (id_ == 0) return;
  if (const auto channel = channel_.lock()) channel->cancel(id_);
  id_ = 0;
  channel_.reset();
}

NativeEventSubscription NativeEventChannel::listen(EventListener onEvent, ErrorListener onError) {
  const int id = nextId_++;
  listeners_.push_back(Listener{id, std::move(onEvent), std::move(onError)});
  if (listeners_.size() == 1 && observer_) observer_(true);
  return NativeEventSubscription(weak_from_this(), id);
}

void NativeEventChannel::cancel(int id) {
  const auto before = listeners_.size();
  std::erase_if(listeners_, [id](const Listener &listener) { return listener.id == id; });
  // An unknown id on an already empty channel must not report a second close.
  if (before > 0 && listeners_.empty() && observer_) observer_(false);
}

void NativeEventChannel::send(const Json &event) {
  // A listener may cancel itself or another one while it runs: deliver to a copy.
  const auto listeners = listeners_;
  for (const Listener &listener : listeners) {
    if (listener.onEvent) listener.onEvent(event);
  }
}

void NativeEventChannel::sendError(const std::string &code) {
  const auto listeners = listeners_;
  for (const Listener &listener : listeners) {
    if (listener.onError) listener.onError(code);
  }
}

}  // namespace qf
