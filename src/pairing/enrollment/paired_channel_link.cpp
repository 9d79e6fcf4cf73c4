/*
 * Drops a controller's three channel subscriptions, and opens or disposes the channel while
 * turning exceptions into callbacks or silence.
 */
#include "pairing/enrollment/paired_channel_link.h"

namespace qf {

void PairedChannelLink::unsubscribe() {
  for (auto &subscription : subscriptions_) QObject::disconnect(subscription);
}

QCoro::Task<> PairedChannelLink::open(RemoteCameraEnrollmentSignaling *channel, std::function<bool()> current,
                                      std::function<void()> failed, std::function<void()> connected) {
  bool opened = true;
  try {
    auto connecting = channel->connect();
    co_await std::move(connecting);
  } catch (...) {
    opened = false;
  }
  // Asked before either callback, since the controller may have been cancelled or disposed during
  // the wait; then neither callback runs.
  if (!current()) co_return;
  if (!opened) {
    failed();
  } else if (channel->state().phase == SignalingConnectionPhase::connected) {
    connected();
  }
}

QCoro::Task<> PairedChannelLink::dispose(RemoteCameraEnrollmentSignaling *channel) {
  try {
    auto disposing = channel->dispose();
    co_await std::move(disposing);
  } catch (...) {
  }
}

}  // namespace qf
