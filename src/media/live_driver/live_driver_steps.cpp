/*
 * Lets driver steps run one after another: a chain begins with an operation that has already
 * succeeded, so its first real step has nothing to wait for.
 */
#include "media/live_driver/live_driver_steps.h"

#include <utility>

namespace qf::live_driver_detail {

SharedOperation<> completedLiveDriverStep() {
  SharedOperation<> done;
  done.succeed();
  return done;
}

QCoro::Task<> runLiveDriverStepAfter(SharedOperation<> previous, std::weak_ptr<bool> owner,
                                     std::function<QCoro::Task<>()> step) {
  auto waiting = ignoreLiveDriverFailure(previous.result());
  co_await std::move(waiting);
  // Tested after the wait, because the owner may have gone in the meantime; the step is then not
  // called.
  if (owner.expired()) co_return;
  auto running = step();
  co_await std::move(running);
}

QCoro::Task<> ignoreLiveDriverFailure(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

TransceiverDirection transceiverDirectionOf(LiveMediaDirection direction) {
  switch (direction) {
    case LiveMediaDirection::sendReceive: return TransceiverDirection::SendRecv;
    case LiveMediaDirection::sendOnly: return TransceiverDirection::SendOnly;
    case LiveMediaDirection::receiveOnly: return TransceiverDirection::RecvOnly;
    // Leaves the switch for the shared return, which also covers values outside the enumeration.
    case LiveMediaDirection::inactive: break;
  }
  return TransceiverDirection::Inactive;
}

}  // namespace qf::live_driver_detail
