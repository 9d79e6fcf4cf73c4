/*
 * Keeps the shared state of one live session and puts its outgoing messages in order. A state
 * change goes through `publish`, which stores it before notifying. Each send is chained to the one
 * before it through `sendTail_`, so messages reach the port in the order they were queued.
 */
#include "media/live/live_peer_session_core.h"

#include "media/live/live_peer_controller_support.h"

#include <QPointer>

#include <stdexcept>
#include <utility>

namespace qf {

namespace {

// Parameters are taken by value so they live in the coroutine frame across the waits. A failed
// earlier send does not block this one, but a throwing `beforeSend` fails this message before it
// reaches the port.
QCoro::Task<> sendLiveAfter(std::optional<SharedOperation<>> previous, QPointer<LiveSignalingPort> port,
                            LiveSignalingMessage message, std::function<void()> beforeSend) {
  if (previous) {
    auto waiting = live_peer_detail::awaitIgnoringLiveFailure(previous->result());
    co_await std::move(waiting);
  }
  if (beforeSend) beforeSend();
  // The port can be destroyed while this send waits its turn; the `QPointer` is then null.
  if (!port) throw std::runtime_error("The signaling port is closed.");
  auto sending = port->send(std::move(message));
  co_await std::move(sending);
}

}  // namespace

LivePeerSessionCore::LivePeerSessionCore(std::unique_ptr<LiveSignalingPort> port, LivePeerControllerOptions options,
                                         std::function<void()> onStateChanged)
    : port_(std::move(port)), options_(std::move(options)), onStateChanged_(std::move(onStateChanged)) {
  if (port_) portFeatures_ = port_->features();
}

void LivePeerSessionCore::publish(LivePeerState next) {
  if (disposed_ || next == state_) return;
  state_ = std::move(next);
  if (onStateChanged_) onStateChanged_();
}

void LivePeerSessionCore::adoptDriver(std::unique_ptr<LivePeerDriver> driver) {
  driver_ = std::move(driver);
  driverFeatures_ = driver_ ? driver_->features() : LivePeerDriverFeatures{};
}

std::unique_ptr<LivePeerDriver> LivePeerSessionCore::releaseDriver() {
  driverFeatures_ = {};
  return std::move(driver_);
}

void LivePeerSessionCore::openNegotiationGate() {
  if (negotiationGate_) negotiationGate_->succeed();
}

void LivePeerSessionCore::dropNegotiationGate() {
  // Opening first lets whoever already waits on the gate resume; a reset alone would leave them
  // waiting on an operation nobody completes.
  openNegotiationGate();
  negotiationGate_.reset();
}

LiveSignalingMessage LivePeerSessionCore::messageOf(LiveSignalingPayload payload) const {
  return LiveSignalingMessage{state_.sessionId.value_or(QString()), state_.role.value_or(LivePeerRole::viewer),
                              std::move(payload)};
}

SharedOperation<> LivePeerSessionCore::queueSend(LiveSignalingMessage message, std::function<void()> beforeSend) {
  auto previous = sendTail_;
  QPointer<LiveSignalingPort> port(port_.get());
  auto operation = SharedOperation<>::start(
      [&] { return sendLiveAfter(std::move(previous), port, std::move(message), std::move(beforeSend)); });
  // The new send becomes the tail even if it later fails, so the next one waits for it.
  sendTail_ = operation;
  return operation;
}

}  // namespace qf
