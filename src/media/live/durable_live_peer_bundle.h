#pragma once
// One durable live session's peer: a live peer controller that is guaranteed to run over the durable
// signalling port it was built on. The holder (the viewer session or the camera's live runtime) owns
// the controller and disposes it. UI thread only.
#include "live/contract/durable_live_terminal_disposition.h"
#include "live/contract/live_signaling_port.h"
#include "media/live/live_peer_controller.h"

#include <memory>
#include <optional>

namespace qf {

inline constexpr char kDurablePeerPortMismatch[] = "The durable peer controller and signaling port must be identical.";

class DurableLivePeerBundle {
 public:
  // Throws std::invalid_argument without a controller, or when `signaling` is given and is not the
  // controller's own port.
  explicit DurableLivePeerBundle(std::unique_ptr<LivePeerController> controller,
                                 LiveSignalingPort *signaling = nullptr);
  DurableLivePeerBundle(DurableLivePeerBundle &&) = default;
  DurableLivePeerBundle &operator=(DurableLivePeerBundle &&) = default;

  LivePeerController &controller() const { return *controller_; }
  std::unique_ptr<LivePeerController> takeController() { return std::move(controller_); }
  // The controller's own port; none once its teardown has taken it.
  LiveSignalingPort *signaling() const { return controller_ ? controller_->signalingPort() : nullptr; }

 private:
  std::unique_ptr<LivePeerController> controller_;
};

// How the durable port under `port` saw its session end; none for a port of another kind or while
// the session has not failed.
std::optional<DurableLiveTerminalDisposition> durableTerminalDispositionOf(const LiveSignalingPort *port);
// Whether the durable port under `port` saw its session end because the other side left it.
bool durableSessionEndedByOtherSide(const LiveSignalingPort *port);

}  // namespace qf
