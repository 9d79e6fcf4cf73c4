/*
 * Builds the session controller of one opened camera view, together with the factories it calls
 * later. The controller asks for sessions through an authorization port, which holds the peer
 * factory, so every peer of the view gets the mute state and feature policy fixed at opening. A
 * capture first has to obtain the media context, which may suspend. The factories reach the root
 * by raw pointer and test its disposed flag when called, as it may have been disposed since the
 * view was opened.
 */
#include "app/services/quillfence_services_durable_viewer.h"

#include "app/services/owned_viewer_capture_service.h"
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "media/recording/media_producer_registry.h"
#include "network/signaling/durable_live_signaling_client.h"
#include "network/wire/control_plane_wire_values.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"

namespace qf {

namespace {

// Puts an owned capture service behind the interface the session controller expects. The reference
// from service() is good only while this object lives.
class OwnedDurableViewerCapture final : public DurableViewerCapture {
 public:
  // Needs a non-null service: both methods dereference it unchecked.
  explicit OwnedDurableViewerCapture(std::unique_ptr<OwnedViewerCaptureService> owned) : owned_(std::move(owned)) {}
  ViewerCaptureService &service() override { return owned_->service(); }
  QCoro::Task<> dispose() override { return owned_->dispose(); }

 private:
  std::unique_ptr<OwnedViewerCaptureService> owned_;
};

// Keeps the lease in the coroutine frame instead of the calling lambda, so the pointer taken from
// it cannot outlive its target.
QCoro::Task<std::unique_ptr<LivePeerDriver>> durableViewerDriver(QuillfenceLiveSessions *live,
                                                                 std::optional<QuillfenceIceServerLease> lease) {
  std::unique_ptr<LivePeerDriver> driver = live->createLivePeerDriver(lease ? &*lease : nullptr);
  co_return driver;
}

}  // namespace

// Runs once per credential. The bundle is shared and owns the controller, which in turn owns the
// signalling adapter.
std::shared_ptr<DurableLivePeerBundle> createDurableViewerLivePeer(
    QuillfenceServices &services, const ControlPlaneViewerLiveSessionCredential &credential,
    bool initialRemoteAudioMuted, LivePeerViewerFeaturePolicy featurePolicy) {
  if (services.isDisposed()) throw QuillfenceServicesStateError(services_messages::kDisposed);
  auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(
      services.clients().createDurableViewerSignalingClient(credential));
  // Must be read before the adapter is moved away below; afterwards the local pointer is null.
  LiveSignalingPort *port = adapter.get();
  LivePeerControllerOptions options;
  options.initialRemoteAudioMuted = initialRemoteAudioMuted;
  options.viewerFeaturePolicy = featurePolicy;
  QuillfenceLiveSessions *live = &services.live();
  // Only hands over a source; the microphone is not opened until the controller calls it.
  options.viewerMicrophone = live->viewerMicrophone();
  const std::optional<QuillfenceIceServerLease> lease = credential.iceServerLease();
  auto controller = std::make_unique<LivePeerController>([live, lease] { return durableViewerDriver(live, lease); },
                                                         std::move(adapter), std::move(options));
  return std::make_shared<DurableLivePeerBundle>(std::move(controller), port);
}

// Holds a reference to the root across a suspension, so the root must outlive the returned task.
// The camera id is a by-value copy for the same reason.
QCoro::Task<std::shared_ptr<DurableViewerCapture>> createDurableViewerCaptureService(QuillfenceServices &services,
                                                                                     QString cameraId) {
  if (services.isDisposed()) throw QuillfenceServicesStateError(services_messages::kDisposed);
  QuillfenceMediaRuntime &media = services.media();
  auto obtaining = media.obtainMediaContext();
  detail::QuillfenceMediaContext *context = co_await std::move(obtaining);
  // Checked a second time because the root may have been disposed while the media context was
  // loading.
  if (services.isDisposed()) throw QuillfenceServicesStateError(services_messages::kDisposed);
  auto owned = std::make_unique<OwnedViewerCaptureService>(media.webRtc(), &media.frameCaptureCoordinator(), cameraId,
                                                           context->fileSystem.get(), context->library.get());
  // Registered before the caller sees it, so that closing the registry also reaches this service.
  // If registration throws, the local owner frees the service and nothing is returned.
  media.mediaProducerRegistry().registerProducer(owned->closer(), owned->released());
  std::shared_ptr<DurableViewerCapture> capture = std::make_shared<OwnedDurableViewerCapture>(std::move(owned));
  co_return capture;
}

// Checks the root and both ids before building anything, so a bad setting fails here and not at
// the first authorization.
std::unique_ptr<DurableViewerSessionController> createDurableViewerSessionController(
    QuillfenceServices &services, const DurableViewerSessionSettings &settings) {
  if (services.isDisposed()) throw QuillfenceServicesStateError(services_messages::kDisposed);
  validateControlPlaneIdentifier(settings.spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(settings.cameraId, "invalid_camera_id");
  // One switch governs both the policy and the capture factory. For a monitor tile with
  // featuresEnabled false, the policy is allOff and captureFactory stays empty.
  const LivePeerViewerFeaturePolicy policy =
      settings.featuresEnabled ? LivePeerViewerFeaturePolicy::allOn() : LivePeerViewerFeaturePolicy::allOff();
  QuillfenceServices *root = &services;
  // Copied out, because the factories outlive the settings reference.
  const bool muted = settings.initialRemoteAudioMuted;
  DurableViewerPeerFactory peerFactory = [root, muted, policy](const ControlPlaneViewerLiveSessionCredential &c) {
    return createDurableViewerLivePeer(*root, c, muted, policy);
  };
  // The port and the options below receive the same priority, mode, preemption and recovery
  // values. A change to one must be made to the other, or the two would disagree about the
  // session.
  auto port = std::make_unique<ControlPlaneDurableViewerAuthorizationPort>(
      services.accounts().controlPlaneDurableCameraService(), std::move(peerFactory), settings.priority, settings.mode,
      settings.allowPriorityPreemption, settings.requireRecovery);
  DurableViewerSessionOptions options;
  options.spaceId = settings.spaceId;
  options.cameraId = settings.cameraId;
  options.priority = settings.priority;
  options.mode = settings.mode;
  options.allowPriorityPreemption = settings.allowPriorityPreemption;
  options.requireRecovery = settings.requireRecovery;
  options.initialRemoteAudioMuted = muted;
  options.featurePolicy = policy;
  if (settings.featuresEnabled) {
    // The lambda captures this copy, which createDurableViewerCaptureService then takes by value.
    const QString cameraId = settings.cameraId;
    options.captureFactory = [root, cameraId] { return createDurableViewerCaptureService(*root, cameraId); };
  }
  return std::make_unique<DurableViewerSessionController>(std::move(options), std::move(port));
}

}  // namespace qf
