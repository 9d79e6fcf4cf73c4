/*
 * Ties a durable session's peer controller to its signalling port and answers how that port saw
 * its session end. The constructor refuses a mismatched pair, so later code can take the port from
 * the controller alone. The two queries find out by `dynamic_cast` whether a port reports a
 * terminal disposition, and a null port gives the same answer as one that does not.
 */
#include "media/live/durable_live_peer_bundle.h"

#include <stdexcept>

namespace qf {

DurableLivePeerBundle::DurableLivePeerBundle(std::unique_ptr<LivePeerController> controller,
                                             LiveSignalingPort *signaling)
    : controller_(std::move(controller)) {
  if (!controller_) throw std::invalid_argument(kDurablePeerPortMismatch);
  if (signaling && signaling != controller_->signalingPort()) throw std::invalid_argument(kDurablePeerPortMismatch);
}

std::optional<DurableLiveTerminalDisposition> durableTerminalDispositionOf(const LiveSignalingPort *port) {
  const auto *source = dynamic_cast<const DurableLiveTerminalDispositionSource *>(port);
  if (!source) return std::nullopt;
  return source->terminalDisposition();
}

bool durableSessionEndedByOtherSide(const LiveSignalingPort *port) {
  const auto *source = dynamic_cast<const DurableLiveTerminalDispositionSource *>(port);
  return source && source->endedByOtherSide();
}

}  // namespace qf
