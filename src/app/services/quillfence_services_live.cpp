/*
 * Makes live peer controllers, their drivers and viewer captures for paired devices. A paired
 * controller gets a driver factory which, when run, fetches a relay lease through a new pairing
 * client, matches it to the credential and builds the driver from its servers. Clients with a
 * fetch under way sit in a shared set, so that closing them can end the fetches early. After a
 * wait the disposed flag is read again through a shared pointer, since it may have changed.
 */
#include "app/services/quillfence_services_live.h"

#include "app/configuration/quillfence_configuration.h"
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_media.h"

#include "core/monotonic_clock.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "media/recording/media_producer_registry.h"
#include "domain/ice/quillfence_ice_server_lease.h"
#include "network/pairing/pair_ice_lease.h"
#include "webrtc/channel/media_stream_native.h"
#include "network/pairing/pairing_api_client.h"
#include "pairing/live/network_live_signaling_adapter.h"
#include "live/contract/live_peer_authorization.h"

namespace qf {

// Held by shared pointer so that a suspended fetch can still take its client out after the wait.
struct QuillfenceLiveSessions::State {
  // Pairing clients asked for a relay lease and not yet answered.
  std::set<std::shared_ptr<PairingApiClient>> relayLeaseClients;
};

namespace {

void requireUnexpiredLiveCredential(const PairCredential &credential) {
  if (credential.isExpired()) throw QuillfenceServicesStateError(services_messages::kCredentialExpired);
}

// Any role other than camera counts as viewer.
QuillfenceIceServerLeaseRole leaseRoleOf(PairingRole role) {
  return role == PairingRole::camera ? QuillfenceIceServerLeaseRole::camera : QuillfenceIceServerLeaseRole::viewer;
}

}  // namespace

// --- The relay lease of a paired session ---

void detail::requirePairedRelayLeaseMatches(const QuillfenceIceServerLease &lease, const PairCredential &credential) {
  // The lease must name the credential's own role and the session id derived from its pair id.
  const bool scoped = lease.isScopedTo(leaseRoleOf(credential.role()), pairIceSessionId(credential.pairId()));
  // Scaled to microseconds to match the credential's precision. A lease ending at 5000 ms becomes
  // 5000000: it passes against a credential ending at 5000000 or 5000400, but not at 4999999.
  const qint64 leaseEndsMicros = lease.expiresAt().epochMs * 1000;
  // Paired sessions accept generation 0 only, and the lease may not outlive the credential.
  if (!scoped || lease.iceGeneration() != 0 || leaseEndsMicros > epochMicros(credential.expiresAt())) {
    throw LivePeerException(LivePeerFailure::protocol, live_messages::kRelayLeaseMismatch);
  }
}

// --- Factories ---

QuillfenceLiveSessions::QuillfenceLiveSessions(const QuillfenceConfiguration &configuration,
                                               const QuillfenceServiceClients &clients, QuillfenceMediaRuntime &media,
                                               std::shared_ptr<const QuillfenceServicesLifetime> lifetime)
    : configuration_(configuration),
      clients_(clients),
      media_(media),
      lifetime_(std::move(lifetime)),
      state_(std::make_shared<State>()) {}

QuillfenceLiveSessions::~QuillfenceLiveSessions() = default;

std::unique_ptr<LivePeerController> QuillfenceLiveSessions::createLivePeerController(const PairCredential &credential) {
  return createLivePeerController(credential, PairedLivePeerProviders{});
}

// Expiry is tested first, then purpose, then the disposed flag, so an expired credential on a
// disposed root reports the expiry. No lease is fetched here; that waits until the controller asks
// for a driver.
std::unique_ptr<LivePeerController> QuillfenceLiveSessions::createLivePeerController(
    const PairCredential &credential, const PairedLivePeerProviders &providers) {
  requireUnexpiredLiveCredential(credential);
  if (credential.purpose() != PairingPurpose::legacyLive) {
    throw QuillfenceServicesStateError(live_messages::kLivePairRequired);
  }
  lifetime_->requireLive();
  auto port = std::make_unique<NetworkLiveSignalingAdapter>(clients_.createSignalingClient(credential), credential);
  LivePeerControllerOptions options;
  options.localMediaStreamProvider = providers.localMediaStreamProvider;
  options.remoteCameraControlAvailabilityProvider = providers.remoteCameraControlAvailabilityProvider;
  options.remoteCameraControlHandler = providers.remoteCameraControlHandler;
  // Sending starts at balanced and may go up to full.
  options.initialCameraVideoProfile = LiveVideoProfile::balanced;
  options.maximumCameraVideoProfile = LiveVideoProfile::full;
  // A camera gets no microphone source here; its media comes from the local stream provider.
  if (credential.role() == PairingRole::viewer) options.viewerMicrophone = viewerMicrophone();
  // The root outlives every controller it makes (the owner disposes them first); a disposed root
  // refuses the driver and the session ends failed.
  return std::make_unique<LivePeerController>([this, credential] { return createPairedLivePeerDriver(credential); },
                                              std::move(port), std::move(options));
}

// Repeats the factory's checks because it may run much later. The credential is taken by value so
// that it lives in this coroutine's frame through the fetch.
QCoro::Task<std::unique_ptr<LivePeerDriver>> QuillfenceLiveSessions::createPairedLivePeerDriver(
    PairCredential credential) {
  lifetime_->requireLive();
  requireUnexpiredLiveCredential(credential);
  if (credential.purpose() != PairingPurpose::legacyLive) {
    throw LivePeerException(LivePeerFailure::protocol, live_messages::kRelayOnlyForLivePair);
  }
  // Local copies that stay readable after the wait. Members are used again only once the disposed
  // check has passed.
  const std::shared_ptr<const QuillfenceServicesLifetime> lifetime = lifetime_;
  const std::shared_ptr<State> state = state_;
  std::shared_ptr<PairingApiClient> client(clients_.createPairingClient());
  // Inserted before the fetch starts, so closeRelayLeaseClients can reach it at any point of the
  // wait.
  state->relayLeaseClients.insert(client);
  std::optional<QuillfenceIceServerLease> lease;
  // The failure is kept aside so that the client is removed and closed on every path before the
  // error is translated.
  std::exception_ptr failure;
  try {
    auto fetching = client->fetchIceServers(credential);
    lease = co_await std::move(fetching);
  } catch (...) {
    failure = std::current_exception();
  }
  // Does nothing when closeRelayLeaseClients has already emptied the set; the client may then be
  // closed too, hence the test below.
  state->relayLeaseClients.erase(client);
  if (!client->isClosed()) client->close();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const PairingApiException &error) {
      // On a disposed root the failed fetch is probably just its closed client, so the disposed
      // error takes precedence over a connection error.
      lifetime->requireLive();
      // Two codes mean the pairing itself is running out; "pair_expiring" gives the expiring text
      // and any other code the unreachable one. Exceptions of other types leave the outer block
      // unchanged.
      const bool expiring = error.code() == "pair_expiring" || error.code() == "credential_expired";
      throw LivePeerException(LivePeerFailure::connection,
                              expiring ? live_messages::kRelayLinkExpiring : live_messages::kRelayUnreachable);
    } catch (const PairingProtocolException &) {
      lifetime->requireLive();
      throw LivePeerException(LivePeerFailure::protocol, live_messages::kRelayUnverified);
    }
  }
  lifetime->requireLive();
  // The credential may have run out during the fetch.
  requireUnexpiredLiveCredential(credential);
  // The lease holds a value here, because a fetch that threw has already left above.
  detail::requirePairedRelayLeaseMatches(*lease, credential);
  co_return createLivePeerDriver(&*lease);
}

// A null lease selects the configured ICE servers. A given one is tested at every build, since
// durable controllers keep a lease and may reuse it for a later driver.
std::unique_ptr<WebRtcLivePeerDriver> QuillfenceLiveSessions::createLivePeerDriver(
    const QuillfenceIceServerLease *lease) const {
  if (!lease) return std::make_unique<WebRtcLivePeerDriver>(media_.webRtc(), configuration_.iceServers());
  lease->requireUsableAt(quillfenceMonotonicNow());
  return std::make_unique<WebRtcLivePeerDriver>(media_.webRtc(), lease->iceServers());
}

ViewerMicrophoneSource QuillfenceLiveSessions::viewerMicrophone() const {
  WebRTC *webrtc = &media_.webRtc();
  const std::shared_ptr<const QuillfenceServicesLifetime> lifetime = lifetime_;
  // A plain lambda, not a coroutine: a disposed root throws at the call itself, and the captures
  // need not outlive it.
  return [webrtc, lifetime]() -> QCoro::Task<MediaStreamPtr> {
    lifetime->requireLive();
    return MediaDeviceNative::getUserMedia(*webrtc, Json{{"audio", true}, {"video", false}});
  };
}

// Accepts live pairings on the viewer side only. Captures are filed under the pair id, where the
// durable viewer uses the camera id.
QCoro::Task<std::unique_ptr<OwnedViewerCaptureService>> QuillfenceLiveSessions::createViewerCaptureService(
    PairCredential credential) {
  requireUnexpiredLiveCredential(credential);
  if (credential.role() != PairingRole::viewer || credential.purpose() != PairingPurpose::legacyLive) {
    throw QuillfenceServicesStateError(live_messages::kViewerScopedCredentialRequired);
  }
  const std::shared_ptr<const QuillfenceServicesLifetime> lifetime = lifetime_;
  auto obtaining = media_.obtainMediaContext();
  detail::QuillfenceMediaContext *context = co_await std::move(obtaining);
  // Comes before the context is used, as disposal may have begun while it was being obtained.
  lifetime->requireLive();
  auto owned = std::make_unique<OwnedViewerCaptureService>(media_.webRtc(), &media_.frameCaptureCoordinator(),
                                                           credential.pairId(), context->fileSystem.get(),
                                                           context->library.get());
  // After the account-deletion quiesce the registry closes the service at once and refuses it.
  media_.mediaProducerRegistry().registerProducer(owned->closer(), owned->released());
  co_return owned;
}

int QuillfenceLiveSessions::pendingRelayLeaseClientCount() const {
  return static_cast<int>(state_->relayLeaseClients.size());
}

void QuillfenceLiveSessions::closeRelayLeaseClients() {
  // Taken out first: closing ends each fetch, whose waiter then removes its client from the set.
  const auto clients = std::move(state_->relayLeaseClients);
  // A moved-from set has no guaranteed content, so it is emptied explicitly.
  state_->relayLeaseClients.clear();
  // The local set keeps every client alive and the loop valid while the waiters erase from the
  // shared one.
  for (const auto &client : clients) {
    if (!client->isClosed()) client->close();
  }
}

}  // namespace qf
