/*
 * Connects two drivers without signalling ports or controllers between them. The callbacks of one
 * side feed the other: a local candidate is recorded, filtered, and then either held on the
 * receiving side or added to its driver at once. connect runs the offer and answer in a fixed
 * order and releases each side's held candidates once its remote description is set. Adds started
 * from callbacks are kept as tasks, which close awaits while the drivers still exist.
 */
#pragma once
// A camera driver and a viewer driver of one engine negotiated directly with each other on
// loopback, the way the live peer controllers negotiate them over signalling: viewer offer, camera
// answer, candidates held until each side has its remote description. Records what each driver
// reported through its callbacks. UI thread only.
#include "core/async/wait_for_task.h"
#include "media/live_driver/webrtc_live_peer_driver.h"

#include <memory>
#include <vector>

namespace qf::testing {

struct LiveDriverSide {
  std::unique_ptr<WebRtcLivePeerDriver> driver;
  LivePeerCapabilities capabilities;
  std::vector<LiveIceCandidate> candidates;
  std::vector<LivePeerTransportState> transport;
  std::optional<LiveRemoteMedia> media;
  std::vector<std::exception_ptr> errors;
  // Counts the candidates that passed the relay filter, whereas the candidates list records all
  // that the driver reported.
  int forwarded = 0;
  bool remoteDescribed = false;
  // Candidates from the other side, waiting for this side's remote description.
  std::vector<LiveIceCandidate> held;

  // Looks at the latest report alone, so a side that connected and then dropped is not connected.
  bool connected() const { return !transport.empty() && transport.back() == LivePeerTransportState::connected; }
};

class LiveDriverPair {
 public:
  // With `relayOnly`, only relayed candidates reach the other side, so the media can only flow
  // through the relay the servers name.
  LiveDriverPair(WebRTC &webrtc, LivePeerAuthorization authorization, QuillfenceIceServerList viewerServers = {},
                 QuillfenceIceServerList cameraServers = {}, bool relayOnly = false)
      : webrtc_(webrtc), relayOnly_(relayOnly) {
    viewer.driver = std::make_unique<WebRtcLivePeerDriver>(webrtc, std::move(viewerServers));
    camera.driver = std::make_unique<WebRtcLivePeerDriver>(webrtc, std::move(cameraServers));
    viewer.driver->configureLiveAuthorization(authorization);
    camera.driver->configureLiveAuthorization(authorization);
  }
  // Runs also after a test has awaited close itself; the drivers are then asked to close a second
  // time.
  ~LiveDriverPair() { waitForTask(close()); }

  LiveDriverSide viewer;
  LiveDriverSide camera;

  QCoro::Task<> connect(MediaStreamPtr stream) {
    // The viewer brings no stream, so media flows from camera to viewer only.
    auto viewerStarting = viewer.driver->initialize(callbacksFor(viewer, camera), nullptr, LivePeerRole::viewer);
    viewer.capabilities = co_await std::move(viewerStarting);
    auto cameraStarting = camera.driver->initialize(callbacksFor(camera, viewer), stream, LivePeerRole::camera);
    camera.capabilities = co_await std::move(cameraStarting);
    auto offering = viewer.driver->createOffer();
    const auto offer = co_await std::move(offering);
    auto settingOffer = viewer.driver->setLocalDescription(offer);
    co_await std::move(settingOffer);
    auto receivingOffer = camera.driver->setRemoteDescription(offer);
    co_await std::move(receivingOffer);
    // Comes after the remote description and before the answer; from here on the viewer's
    // candidates go straight to the camera driver.
    auto flushingCamera = flush(camera);
    co_await std::move(flushingCamera);
    auto answering = camera.driver->createAnswer();
    const auto answer = co_await std::move(answering);
    auto settingAnswer = camera.driver->setLocalDescription(answer);
    co_await std::move(settingAnswer);
    auto receivingAnswer = viewer.driver->setRemoteDescription(answer);
    co_await std::move(receivingAnswer);
    auto flushingViewer = flush(viewer);
    co_await std::move(flushingViewer);
  }

  QCoro::Task<> close() {
    for (auto *side : {&viewer, &camera}) {
      if (!side->driver) continue;
      auto closing = side->driver->close();
      co_await std::move(closing);
    }
    // The adds use raw driver pointers, so they are finished here, before the drivers can be
    // destroyed.
    for (auto &task : pending_) co_await std::move(task);
    pending_.clear();
  }

 private:
  // The callbacks keep references to both sides and to the pair, so they must not run after it is
  // gone.
  LivePeerDriverCallbacks callbacksFor(LiveDriverSide &self, LiveDriverSide &other) {
    LivePeerDriverCallbacks callbacks;
    callbacks.onLocalCandidate = [this, &self, &other](LiveIceCandidate candidate) {
      self.candidates.push_back(candidate);
      if (relayOnly_ && !candidate.candidate.contains(QLatin1String(" typ relay"))) return;
      ++self.forwarded;
      if (!other.remoteDescribed) {
        other.held.push_back(candidate);
        return;
      }
      pending_.push_back(addQuietly(other.driver.get(), candidate));
    };
    callbacks.onConnectionState = [&self](LivePeerTransportState state) { self.transport.push_back(state); };
    callbacks.onRemoteMedia = [&self](LiveRemoteMedia media) { self.media = media; };
    callbacks.onError = [&self](std::exception_ptr error) { self.errors.push_back(error); };
    return callbacks;
  }
  QCoro::Task<> flush(LiveDriverSide &side) {
    // Set before the first wait, so a candidate arriving during the loop is added directly. If it
    // were held instead, no later flush would pick it up.
    side.remoteDescribed = true;
    auto held = std::move(side.held);
    side.held.clear();
    for (const auto &candidate : held) {
      auto adding = addQuietly(side.driver.get(), candidate);
      co_await std::move(adding);
    }
  }
  // Swallows a failed add, so one rejected candidate ends neither the negotiation nor close. The
  // candidate is passed by value so that it lives as long as the coroutine.
  static QCoro::Task<> addQuietly(WebRtcLivePeerDriver *driver, LiveIceCandidate candidate) {
    try {
      auto adding = driver->addIceCandidate(candidate);
      co_await std::move(adding);
    } catch (...) {
    }
  }

  WebRTC &webrtc_;
  bool relayOnly_ = false;
  std::vector<QCoro::Task<>> pending_;
};

}  // namespace qf::testing
