#pragma once
// One durable live session's peer: a live peer controller together with the durable signalling port
// it was built on, which it owns. Whoever holds the bundle disposes the controller. UI thread only.
#include "media/live/live_peer_controller.h"

#include <memory>
#include <stdexcept>

namespace qf {

class DurableLivePeerBundle {
 public:
  // `signaling`, when given, must be the controller's own port (the one it was built on).
  DurableLivePeerBundle(std::unique_ptr<LivePeerController> controller, LiveSignalingPort *signaling)
      : controller_(std::move(controller)), signaling_(signaling) {
    if (!controller_ || !signaling_) {
      throw std::invalid_argument("The durable peer controller and signaling port must be identical.");
    }
  }

  LivePeerController &controller() const { return *controller_; }
  LiveSignalingPort &signaling() const { return *signaling_; }

 private:
  std::unique_ptr<LivePeerController> controller_;
  LiveSignalingPort *signaling_;
};

}  // namespace qf
