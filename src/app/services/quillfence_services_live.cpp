// The composition root's live video factories: paired live peers, their relay-leased drivers, plain
// drivers, and the viewer's capture services.
#include "app/services/quillfence_services_live.h"

#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_state.h"

#include "core/monotonic_clock.h"
#include "media/capture_viewer/viewer_capture_service.h"
#include "media/capture_viewer/webrtc_viewer_media_capture_adapter.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "media/recording/media_producer_registry.h"
#include "domain/ice/quillfence_ice_server_lease.h"
#include "network/pairing/pair_ice_lease.h"
#include "network/pairing/pairing_api_client.h"
#include "pairing/live/network_live_signaling_adapter.h"
#include "storage/viewer_capture/local_media_library_viewer_capture_store.h"
#include "live/contract/live_peer_authorization.h"

namespace qf {

namespace {

void requireUnexpiredLiveCredential(const PairCredential &credential) {
  if (credential.isExpired()) throw QuillfenceServicesStateError(services_messages::kCredentialExpired);
}

QuillfenceIceServerLeaseRole leaseRoleOf(PairingRole role) {
  return role == PairingRole::camera ? QuillfenceIceServerLeaseRole::camera : QuillfenceIceServerLeaseRole::viewer;
}

}  // namespace

// --- The viewer's capture service with what it writes through ---

struct OwnedViewerCaptureService::Parts {
  std::unique_ptr<WebRtcViewerMediaCaptureAdapter> adapter;
  std::unique_ptr<LocalMediaLibraryViewerCaptureStore> store;
  std::unique_ptr<ViewerCaptureService> service;
  SharedOperation<> released;
  // The service is declared last, so it goes before the adapter and the store it releases through.
  std::optional<SharedOperation<>> disposal;
};

namespace {

QCoro::Task<> disposeCaptureParts(std::shared_ptr<OwnedViewerCaptureService::Parts> parts) {
  auto disposing = parts->service->dispose();
  co_await std::move(disposing);
  if (!parts->released.isSettled()) parts->released.succeed();
}

// Single flight; a failed disposal is forgotten so that a later call (the registry's, the owner's)
// tries again.
QCoro::Task<> disposeCaptureOnce(std::shared_ptr<OwnedViewerCaptureService::Parts> parts) {
  if (parts->disposal) return parts->disposal->result();
  SharedOperation<> operation;
  parts->disposal = operation;
  std::weak_ptr<OwnedViewerCaptureService::Parts> weak = parts;
  operation.run([parts] { return disposeCaptureParts(parts); },
                [weak, operation](bool failed) {
                  const auto held = weak.lock();
                  if (failed && held && held->disposal && held->disposal->sameAs(operation)) held->disposal.reset();
                });
  // It may have failed (and been forgotten) already.
  return operation.result();
}

}  // namespace

OwnedViewerCaptureService::OwnedViewerCaptureService(WebRTC &webrtc, WebRtcFrameCaptureCoordinator *frames,
                                                     const QString &cameraId, MediaLibraryFileSystem *fileSystem,
                                                     LocalMediaLibrary *library)
    : parts_(std::make_shared<Parts>()) {
  parts_->adapter = std::make_unique<WebRtcViewerMediaCaptureAdapter>(webrtc, frames);
  parts_->store = std::make_unique<LocalMediaLibraryViewerCaptureStore>(cameraId, fileSystem, library);
  parts_->service =
      std::make_unique<ViewerCaptureService>(parts_->adapter.get(), parts_->store.get(), parts_->store.get());
}

OwnedViewerCaptureService::~OwnedViewerCaptureService() = default;

ViewerCaptureService &OwnedViewerCaptureService::service() const { return *parts_->service; }

QCoro::Task<> OwnedViewerCaptureService::dispose() { return disposeCaptureOnce(parts_); }

SharedOperation<> OwnedViewerCaptureService::released() const { return parts_->released; }

std::function<QCoro::Task<>()> OwnedViewerCaptureService::closer() const {
  return [parts = parts_] { return disposeCaptureOnce(parts); };
}

// --- The relay lease of a paired session ---

void detail::requirePairedRelayLeaseMatches(const QuillfenceIceServerLease &lease, const PairCredential &credential) {
  const bool scoped = lease.isScopedTo(leaseRoleOf(credential.role()), pairIceSessionId(credential.pairId()));
  const qint64 leaseEndsMicros = lease.expiresAt().epochMs * 1000;
  if (!scoped || lease.iceGeneration() != 0 || leaseEndsMicros > epochMicros(credential.expiresAt())) {
    throw LivePeerException(LivePeerFailure::protocol, live_messages::kRelayLeaseMismatch);
  }
}

// --- Factories ---

std::unique_ptr<LivePeerController> QuillfenceServices::createLivePeerController(const PairCredential &credential) {
  return createLivePeerController(credential, PairedLivePeerProviders{});
}

std::unique_ptr<LivePeerController> QuillfenceServices::createLivePeerController(
    const PairCredential &credential, const PairedLivePeerProviders &providers) {
  requireUnexpiredLiveCredential(credential);
  if (credential.purpose() != PairingPurpose::legacyLive) {
    throw QuillfenceServicesStateError(live_messages::kLivePairRequired);
  }
  requireLive();
  auto port = std::make_unique<NetworkLiveSignalingAdapter>(createSignalingClient(credential), credential);
  LivePeerControllerOptions options;
  options.localMediaStreamProvider = providers.localMediaStreamProvider;
  options.remoteCameraControlAvailabilityProvider = providers.remoteCameraControlAvailabilityProvider;
  options.remoteCameraControlHandler = providers.remoteCameraControlHandler;
  options.initialCameraVideoProfile = LiveVideoProfile::balanced;
  options.maximumCameraVideoProfile = LiveVideoProfile::full;
  // The root outlives every controller it makes (the owner disposes them first); a disposed root
  // refuses the driver and the session ends failed.
  return std::make_unique<LivePeerController>([this, credential] { return createPairedLivePeerDriver(credential); },
                                              std::move(port), std::move(options));
}

QCoro::Task<std::unique_ptr<LivePeerDriver>> QuillfenceServices::createPairedLivePeerDriver(PairCredential credential) {
  requireLive();
  requireUnexpiredLiveCredential(credential);
  if (credential.purpose() != PairingPurpose::legacyLive) {
    throw LivePeerException(LivePeerFailure::protocol, live_messages::kRelayOnlyForLivePair);
  }
  const std::shared_ptr<State> state = state_;
  std::shared_ptr<PairingApiClient> client(createPairingClient());
  state->relayLeaseClients.insert(client);
  std::optional<QuillfenceIceServerLease> lease;
  std::exception_ptr failure;
  try {
    auto fetching = client->fetchIceServers(credential);
    lease = co_await std::move(fetching);
  } catch (...) {
    failure = std::current_exception();
  }
  state->relayLeaseClients.erase(client);
  if (!client->isClosed()) client->close();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const PairingApiException &error) {
      if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
      const bool expiring = error.code() == "pair_expiring" || error.code() == "credential_expired";
      throw LivePeerException(LivePeerFailure::connection,
                              expiring ? live_messages::kRelayLinkExpiring : live_messages::kRelayUnreachable);
    } catch (const PairingProtocolException &) {
      if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
      throw LivePeerException(LivePeerFailure::protocol, live_messages::kRelayUnverified);
    }
  }
  if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
  requireUnexpiredLiveCredential(credential);
  detail::requirePairedRelayLeaseMatches(*lease, credential);
  co_return createLivePeerDriver(&*lease);
}

std::unique_ptr<WebRtcLivePeerDriver> QuillfenceServices::createLivePeerDriver(
    const QuillfenceIceServerLease *lease) const {
  if (!lease) return std::make_unique<WebRtcLivePeerDriver>(*webRtc_, configuration_.iceServers());
  lease->requireUsableAt(quillfenceMonotonicNow());
  return std::make_unique<WebRtcLivePeerDriver>(*webRtc_, lease->iceServers());
}

QCoro::Task<std::unique_ptr<OwnedViewerCaptureService>> QuillfenceServices::createViewerCaptureService(
    PairCredential credential) {
  requireUnexpiredLiveCredential(credential);
  if (credential.role() != PairingRole::viewer || credential.purpose() != PairingPurpose::legacyLive) {
    throw QuillfenceServicesStateError(live_messages::kViewerScopedCredentialRequired);
  }
  const std::shared_ptr<State> state = state_;
  auto obtaining = obtainMediaContext();
  detail::QuillfenceMediaContext *context = co_await std::move(obtaining);
  if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
  auto owned = std::make_unique<OwnedViewerCaptureService>(
      *webRtc_, frameCaptureCoordinator_.get(), credential.pairId(), context->fileSystem.get(), context->library.get());
  // After the account-deletion quiesce the registry closes the service at once and refuses it.
  mediaProducerRegistry_->registerProducer(owned->closer(), owned->released());
  co_return owned;
}

int QuillfenceServices::pendingRelayLeaseClientCount() const {
  return static_cast<int>(state_->relayLeaseClients.size());
}

void QuillfenceServices::closeRelayLeaseClients() {
  // Taken out first: closing ends each fetch, whose waiter then removes its client from the set.
  const auto clients = std::move(state_->relayLeaseClients);
  state_->relayLeaseClients.clear();
  for (const auto &client : clients) {
    if (!client->isClosed()) client->close();
  }
}

}  // namespace qf
