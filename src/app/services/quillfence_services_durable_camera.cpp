/*
 * Connects a camera station to account live video through a set of hooks. The runtime's claim hook
 * waits for the next viewer session and pairs its handoff with a completion callback and a peer
 * factory; that factory turns the request into a peer controller over a signalling adapter. The
 * hooks hold raw pointers to the services and to this object, so both must outlive every runtime
 * and peer. The disposed flag is checked when a runtime is made and again for each peer, because
 * peers are built long after the runtime.
 */
#include "app/services/quillfence_services_durable_camera.h"

#include "app/configuration/quillfence_configuration.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "media/health/camera_health.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/signaling/durable_live_signaling_client.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"

#include <utility>

namespace qf {

namespace {

// A free coroutine with by-value parameters: the lease lives in its frame, so the pointer passed
// on stays valid for the call. No lease means a null pointer, which selects the configured ICE
// servers. A lease that is no longer usable makes the task fail.
QCoro::Task<std::unique_ptr<LivePeerDriver>> leasedDriver(const QuillfenceLiveSessions *live,
                                                          std::optional<QuillfenceIceServerLease> lease) {
  std::unique_ptr<LivePeerDriver> driver = live->createLivePeerDriver(lease ? &*lease : nullptr);
  co_return driver;
}

// Reduces the stored enrollment to whether there is one. A failed load is passed on as an
// exception and is not reported as "not enrolled".
QCoro::Task<bool> storedCameraEnrollment(ControlPlaneDurableCameraService *service) {
  auto loading = service->loadCameraEnrollment();
  const auto enrollment = co_await std::move(loading);
  co_return enrollment.has_value();
}

// Suspends until the service answers, then binds the handoff to the service that issued it. A
// failed claim leaves through the exception before any claim object exists.
QCoro::Task<ControlPlaneDurableCameraLiveClaim> claimNext(ControlPlaneDurableCameraService *service,
                                                          DurableCameraLivePeerFactory createPeer) {
  auto claiming = service->claimNextCameraLiveSession();
  auto handoff = co_await std::move(claiming);
  // Captures just the service pointer, so it still works after this coroutine's frame is gone. It
  // returns the service's own task and is not itself a coroutine, so its captures need not outlast
  // the call.
  DurableCameraHandoffCompletion complete = [service](ControlPlaneCameraLiveSessionHandoff completed) {
    return service->completeCameraLiveSessionHandoff(std::move(completed));
  };
  ControlPlaneDurableCameraLiveClaim claim(std::move(handoff), std::move(complete), std::move(createPeer));
  co_return claim;
}

}  // namespace

QuillfenceDurableCameraLive::QuillfenceDurableCameraLive(
    const QuillfenceConfiguration &configuration, const QuillfenceServiceClients &clients, QuillfenceLiveSessions &live,
    QuillfenceAccountServices &accounts, QuillfenceMediaRuntime &media,
    std::shared_ptr<const QuillfenceServicesLifetime> lifetime, DurableCameraLiveTimerFactory timers)
    : configuration_(configuration),
      clients_(clients),
      live_(live),
      accounts_(accounts),
      media_(media),
      lifetime_(std::move(lifetime)),
      timers_(std::move(timers)) {}

// Order matters: the disposed flag and the media policy are checked before the signalling client
// is made, so a refused request leaves nothing to close.
DurableLivePeerBundle QuillfenceDurableCameraLive::createDurableCameraLivePeer(
    DurableCameraLivePeerRequest request) const {
  lifetime_->requireLive();
  // A reference into the by-value request. It stays good to the end of the function because the
  // moves below take other fields and leave the handoff in place.
  const auto &credential = request.handoff.credential();
  const ViewerLiveMediaPolicy &policy = credential.mediaPolicy();
  const LiveVideoProfile initial =
      checkedDurableCameraVideoProfile(policy, request.initialVideoProfile, request.videoPriority);
  // The starting profile is what the station asked for, once checked; the ceiling comes from the
  // server's policy alone.
  const LiveVideoProfile ceiling = liveVideoCeilingOf(policy.maximumVideoProfile());
  auto client = DurableLiveSignalingClient::camera(configuration_.allowInsecure(), configuration_.serverUri(),
                                                   credential, clients_.durableSignalingCollaborators());
  auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(std::move(client));
  // Taken before the adapter moves into the controller. The controller then owns the adapter, so
  // the bundle's port pointer is valid only as long as that controller.
  LiveSignalingPort *port = adapter.get();
  LivePeerControllerOptions options;
  options.localMediaStreamProvider = std::move(request.localMediaStreamProvider);
  options.remoteCameraControlHandler = std::move(request.remoteCameraControlHandler);
  options.remoteCameraControlAvailabilityProvider = std::move(request.remoteCameraControlAvailabilityProvider);
  options.initialCameraVideoProfile = initial;
  options.maximumCameraVideoProfile = ceiling;
  // The policy's class is used here; the requested priority only takes part in the check above.
  options.initialCameraVideoPriority = liveVideoPriorityOf(policy.priorityClass());
  // The runtime shares the video budget among its viewers, so it applies their quality requests.
  options.applyRemoteVideoQualityInternally = false;
  const QuillfenceLiveSessions *live = &live_;
  std::optional<QuillfenceIceServerLease> lease = credential.iceServerLease();
  // The lambda keeps its own copy of the lease and can be called more than once, each call
  // building a fresh driver from the same lease.
  auto controller = std::make_unique<LivePeerController>([live, lease] { return leasedDriver(live, lease); },
                                                         std::move(adapter), std::move(options));
  return DurableLivePeerBundle(std::move(controller), port);
}

// Only wires up callbacks: no session is claimed and no presence published until the runtime calls
// them.
std::unique_ptr<DurableCameraLiveRuntime> QuillfenceDurableCameraLive::createDurableCameraLiveRuntime(
    DurableCameraStationProviders providers, QObject *parent) const {
  lifetime_->requireLive();
  ControlPlaneDurableCameraService *service = &accounts_.controlPlaneDurableCameraService();
  const QuillfenceDurableCameraLive *self = this;
  DurableCameraLivePeerFactory createPeer = [self](DurableCameraLivePeerRequest request) {
    return self->createDurableCameraLivePeer(std::move(request));
  };
  CameraHealthProbe *probe = &media_.cameraHealthProbe();
  DurableCameraLiveRuntime::Dependencies deps;
  deps.hasCameraEnrollment = [service] { return storedCameraEnrollment(service); };
  // Each claim receives its own copy of the peer factory, so successive claims do not depend on
  // one another.
  deps.claimNextSession = [service, createPeer] { return claimNext(service, createPeer); };
  deps.abandonConnectionRecovery = [service] { return service->abandonCameraConnectionRecovery(); };
  deps.confirmCameraAuthority = [service] { return service->confirmCameraAuthority(); };
  deps.publishPresence = [service](ControlPlaneCameraPresenceStatus status,
                                   std::optional<CameraHealthSnapshot> health) {
    return service->publishCameraPresence(status, std::move(health));
  };
  deps.healthProbe = [probe] { return probe->read(); };
  deps.localMediaStreamProvider = std::move(providers.localMediaStreamProvider);
  deps.remoteCameraControlAvailabilityProvider = std::move(providers.remoteCameraControlAvailabilityProvider);
  deps.remoteCameraControlHandler = std::move(providers.remoteCameraControlHandler);
  // Assigned only when one was given, so that an empty function does not overwrite the default in
  // the dependencies.
  if (timers_) deps.timerFactory = timers_;
  return std::make_unique<DurableCameraLiveRuntime>(std::move(deps), parent);
}

}  // namespace qf
