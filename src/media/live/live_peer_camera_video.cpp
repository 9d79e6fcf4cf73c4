/*
 * Applies and samples the camera's video profile through the driver, but only after the session's
 * video has been set up. A camera session starts with a closed gate; callers wait for it, and then
 * for any negotiation gate, before they touch the driver. After each wait they check that the
 * object, generation and driver are still the same, because a session may end meanwhile. A stale
 * profile change throws, whereas a stale sample comes back as an empty one.
 */
#include "media/live/live_peer_camera_video.h"

#include "live/contract/live_peer_errors.h"
#include "media/live/live_peer_controller_support.h"

#include <QPointer>

namespace qf {

using live_peer_detail::awaitIgnoringLiveFailure;
using live_peer_detail::throwLivePeer;

void LivePeerCameraVideo::beginSession(LivePeerRole role) {
  // Releases whoever still waits on the previous session's gate before a new one replaces it. A
  // viewer session gets no gate, which the methods below treat as not active.
  drop();
  if (role == LivePeerRole::camera) gate_.emplace();
}

void LivePeerCameraVideo::open() {
  if (gate_) gate_->succeed();
}

// Opens the gate before discarding it, as its waiters would otherwise never resume. They then rely
// on their generation check to notice that the session is over.
void LivePeerCameraVideo::drop() {
  open();
  gate_.reset();
}

// Needs `gate_` to be set, which both callers check first. The negotiation gate is looked up only
// after the camera gate has opened, so a negotiation begun during that wait is waited for too.
QCoro::Task<> LivePeerCameraVideo::awaitGates() {
  QPointer<LivePeerCameraVideo> self(this);
  auto cameraGate = awaitIgnoringLiveFailure(gate_->result());
  co_await std::move(cameraGate);
  if (self && core_.negotiationGate()) {
    auto negotiation = awaitIgnoringLiveFailure(core_.negotiationGate()->result());
    co_await std::move(negotiation);
  }
}

QCoro::Task<> LivePeerCameraVideo::applyCameraVideoProfile(LiveVideoProfile profile) {
  if (core_.disposed() || core_.state().role != LivePeerRole::camera) {
    throw LivePeerStateError("No camera-role live peer is active.");
  }
  if (!gate_) throw LivePeerStateError("No bounded camera video initialization is active.");
  QPointer<LivePeerCameraVideo> self(this);
  const quint64 generation = core_.generation();
  auto waiting = awaitGates();
  co_await std::move(waiting);
  if (self && core_.current(generation) && core_.driver()) {
    LiveCameraVideoQualityDriver *quality = core_.driverFeatures().cameraVideoQuality;
    if (!quality)
      throwLivePeer(LivePeerFailure::unsupported, "This device cannot enforce bounded camera video profiles.");
    // Kept only for comparison: if the driver was replaced during the await, the profile went to
    // the old one and the call must not report success.
    const LivePeerDriver *driver = core_.driver();
    auto applying = quality->applyCameraVideoProfile(profile);
    co_await std::move(applying);
    if (self && core_.current(generation) && core_.driver() == driver) co_return;
  }
  throw LivePeerStateError("The camera video profile operation became stale.");
}

std::optional<LiveVideoProfile> LivePeerCameraVideo::appliedCameraVideoProfile() const {
  const LiveCameraVideoQualityDriver *quality = core_.driverFeatures().cameraVideoQuality;
  return quality ? quality->appliedCameraVideoProfile() : std::nullopt;
}

QCoro::Task<LiveVideoNetworkSample> LivePeerCameraVideo::sampleCameraVideoNetwork() {
  if (core_.disposed() || core_.state().role != LivePeerRole::camera || !gate_) co_return LiveVideoNetworkSample{};
  QPointer<LivePeerCameraVideo> self(this);
  const quint64 generation = core_.generation();
  auto waiting = awaitGates();
  co_await std::move(waiting);
  if (!self || !core_.current(generation)) co_return LiveVideoNetworkSample{};
  LiveCameraVideoQualityDriver *quality = core_.driverFeatures().cameraVideoQuality;
  if (!quality) co_return LiveVideoNetworkSample{};
  const LivePeerDriver *driver = core_.driver();
  auto sampling = quality->sampleCameraVideoNetwork();
  LiveVideoNetworkSample sample = co_await std::move(sampling);
  // A sample measured on a replaced driver or in an ended session says nothing about the current
  // link, so it is discarded.
  if (!self || !core_.current(generation) || core_.driver() != driver) co_return LiveVideoNetworkSample{};
  co_return sample;
}

}  // namespace qf
