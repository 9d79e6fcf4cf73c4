/*
 * Builds the clients that talk to the configured server. Those that use HTTP share one path:
 * makeHttpClient picks the trust source and puts the new client in the watched set that
 * closeHttpClients later closes. The two signaling clients use sockets instead and are not put in
 * that set. Creators that need an authentication origin check the lifetime and then the origin
 * before they make a transport, so a refused call leaves nothing to close.
 */
#include "app/services/quillfence_services_clients.h"

#include "network/event_media/control_plane_encrypted_event_media_client.h"

#include "domain/pairing/pair_credential.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/pairing/pairing_api_client.h"
#include "network/signaling/durable_live_signaling_client.h"
#include "network/signaling/signaling_client.h"
#include "network/transport/bounded_json_http_client.h"
#include "push/client/motion_push_client.h"

namespace qf {

// The configuration is kept by reference, so it must outlive this object; the authorities and the
// lifetime pointer are held as members of its own.
QuillfenceServiceClients::QuillfenceServiceClients(const QuillfenceConfiguration &configuration,
                                                   std::optional<QList<QSslCertificate>> trustedAuthorities,
                                                   std::shared_ptr<const QuillfenceServicesLifetime> lifetime,
                                                   std::chrono::milliseconds httpSettleBound)
    : configuration_(configuration),
      trustedAuthorities_(std::move(trustedAuthorities)),
      lifetime_(std::move(lifetime)),
      httpSettleBound_(httpSettleBound) {}

// The choice rests on whether a list was given, not on its length: an empty list still takes the
// first branch and does not fall back to the system's authorities. A new HTTP-based client should
// get its transport here, or closeHttpClients will not know of it.
std::unique_ptr<BoundedJsonHttpClient> QuillfenceServiceClients::makeHttpClient() const {
  return httpClients_.watch(trustedAuthorities_ ? BoundedJsonHttpClient::withTrustedAuthorities(*trustedAuthorities_)
                                                : BoundedJsonHttpClient::withSystemTrust());
}

std::unique_ptr<ControlPlaneApiClient> QuillfenceServiceClients::createControlPlaneClient() const {
  lifetime_->requireLive();
  const std::optional<QString> origin = configuration_.authenticationOriginText();
  if (!origin) throw QuillfenceServicesStateError(services_messages::kOriginRequired);
  ControlPlaneApiClientOptions clientOptions;
  clientOptions.httpClient = makeHttpClient();
  return std::make_unique<ControlPlaneApiClient>(configuration_.allowInsecure(), configuration_.serverUri(), *origin,
                                                 std::move(clientOptions));
}

std::unique_ptr<ControlPlaneMotionAlertClient> QuillfenceServiceClients::createMotionAlertClient() const {
  lifetime_->requireLive();
  const std::optional<QString> origin = configuration_.authenticationOriginText();
  if (!origin) throw QuillfenceServicesStateError(services_messages::kOriginRequired);
  ControlPlaneMotionAlertClientOptions clientOptions;
  clientOptions.httpClient = makeHttpClient();
  return std::make_unique<ControlPlaneMotionAlertClient>(configuration_.allowInsecure(), configuration_.serverUri(),
                                                         *origin, std::move(clientOptions));
}

std::unique_ptr<ControlPlaneEncryptedEventMediaClient> QuillfenceServiceClients::createEncryptedEventMediaClient()
    const {
  lifetime_->requireLive();
  const std::optional<QString> origin = configuration_.authenticationOriginText();
  if (!origin) throw QuillfenceServicesStateError(services_messages::kOriginRequired);
  ControlPlaneEncryptedEventMediaClientOptions clientOptions;
  // This client gets a factory where the others get one transport, so it may ask for HTTP clients
  // after this call has returned. The lambda holds this, so the services object has to outlive the
  // client. What the factory makes is watched like the rest.
  clientOptions.httpClientFactory = [this] { return makeHttpClient(); };
  return std::make_unique<ControlPlaneEncryptedEventMediaClient>(
      configuration_.allowInsecure(), configuration_.serverUri(), *origin, std::move(clientOptions));
}

std::unique_ptr<ControlPlaneMotionPushClient> QuillfenceServiceClients::createMotionPushClient() const {
  lifetime_->requireLive();
  const std::optional<QString> origin = configuration_.authenticationOriginText();
  if (!origin) throw QuillfenceServicesStateError(services_messages::kOriginRequired);
  ControlPlaneMotionPushClientOptions clientOptions;
  clientOptions.httpClient = makeHttpClient();
  return std::make_unique<ControlPlaneMotionPushClient>(configuration_.allowInsecure(), configuration_.serverUri(),
                                                        *origin, std::move(clientOptions));
}

// No origin is passed on, so a configuration without one can still get a pairing client.
std::unique_ptr<PairingApiClient> QuillfenceServiceClients::createPairingClient() const {
  PairingApiClientOptions clientOptions;
  clientOptions.httpClient = makeHttpClient();
  return std::make_unique<PairingApiClient>(configuration_.allowInsecure(), configuration_.serverUri(),
                                            std::move(clientOptions));
}

std::unique_ptr<SignalingClient> QuillfenceServiceClients::createSignalingClient(
    const PairCredential &credential) const {
  // Expiry is judged once, at creation; a credential that runs out later is not caught here.
  if (credential.isExpired()) throw QuillfenceServicesStateError(services_messages::kCredentialExpired);
  SignalingClientCollaborators collaborators;
  if (trustedAuthorities_) {
    // Starting from the default configuration keeps the application's other TLS settings.
    // setCaCertificates replaces the authority list and does not add to it, so given a list of one
    // authority, the socket trusts that one and no longer the system's. Without a list the factory
    // stays unset.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(*trustedAuthorities_);
    collaborators.socketFactory = nativeSignalingSocketFactory(tls);
  }
  return std::make_unique<SignalingClient>(configuration_.serverUri(), credential, configuration_.allowInsecure(),
                                           std::move(collaborators));
}

// Follows the same trust rule as createSignalingClient, so a change to one belongs in the other
// too.
DurableLiveSignalingCollaborators QuillfenceServiceClients::durableSignalingCollaborators() const {
  DurableLiveSignalingCollaborators collaborators;
  if (trustedAuthorities_) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(*trustedAuthorities_);
    collaborators.socketFactory = nativeSignalingSocketFactory(tls);
  }
  return collaborators;
}

std::unique_ptr<DurableLiveSignalingClient> QuillfenceServiceClients::createDurableViewerSignalingClient(
    const ControlPlaneViewerLiveSessionCredential &credential) const {
  lifetime_->requireLive();
  return DurableLiveSignalingClient::viewer(configuration_.allowInsecure(), configuration_.serverUri(), credential,
                                            durableSignalingCollaborators());
}

}  // namespace qf
