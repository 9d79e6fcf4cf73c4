#pragma once
// The network clients of one composition root, each new and owned by its caller: control-plane clients
// (one per operation, closed by the caller when it ends), pairing-service clients and the relay channel
// of a pair, all against the configured server and trusting the configured authorities (the system's
// unless given). Clients that a root keeps for its life belong here too, with their close. Every HTTP
// client made here is watched until it closes, so that the settled root leaves none open: a network
// thread that outlived the root would run on while the process ends. UI thread only.
#include "app/configuration/quillfence_configuration.h"
#include "app/services/quillfence_services_lifetime.h"
#include "network/signaling/durable_live_signaling_client.h"
#include "network/transport/bounded_json_http_client_set.h"

#include <QList>
#include <QSslCertificate>

#include <chrono>
#include <memory>
#include <optional>

namespace qf {

class BoundedJsonHttpClient;
class ControlPlaneApiClient;
class ControlPlaneEncryptedEventMediaClient;
class ControlPlaneMotionAlertClient;
class ControlPlaneEncryptedEventMediaClient;
class ControlPlaneMotionPushClient;
class PairCredential;
class PairingApiClient;
class SignalingClient;
class DurableLiveSignalingClient;
class ControlPlaneViewerLiveSessionCredential;

class QuillfenceServiceClients {
 public:
  QuillfenceServiceClients(const QuillfenceConfiguration &configuration,
                           std::optional<QList<QSslCertificate>> trustedAuthorities,
                           std::shared_ptr<const QuillfenceServicesLifetime> lifetime,
                           std::chrono::milliseconds httpSettleBound);

  // QuillfenceServicesStateError when the root is disposed or has no authentication origin.
  std::unique_ptr<ControlPlaneApiClient> createControlPlaneClient() const;
  // The motion-alert client, under the same conditions.
  // The motion-push client; fails without an authentication origin.
  std::unique_ptr<ControlPlaneMotionPushClient> createMotionPushClient() const;
  std::unique_ptr<ControlPlaneMotionAlertClient> createMotionAlertClient() const;
  // A new cloud event media client per operation, under the same conditions.
  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> createEncryptedEventMediaClient() const;
  std::unique_ptr<PairingApiClient> createPairingClient() const;
  // The relay channel of a pair; an expired credential is refused before anything is made.
  std::unique_ptr<SignalingClient> createSignalingClient(const PairCredential &credential) const;
  // The durable relay's socket, trusting the root's authorities when it was given them.
  DurableLiveSignalingCollaborators durableSignalingCollaborators() const;
  // The durable live-signalling channel of a viewer's Space-camera session, on the server origin.
  std::unique_ptr<DurableLiveSignalingClient> createDurableViewerSignalingClient(
      const ControlPlaneViewerLiveSessionCredential &credential) const;

  // The HTTP clients made here that are still open.
  int openHttpClientCount() const { return httpClients_.openCount(); }
  // The disposed root's last step: the exchanges its clients still run (a camera's unavailability)
  // get the settle bound to end, then every client still open is closed, and any made later is
  // closed as it is made.
  QCoro::Task<> closeHttpClients() const { return httpClients_.closeWithin(httpSettleBound_); }

 private:
  std::unique_ptr<BoundedJsonHttpClient> makeHttpClient() const;

  const QuillfenceConfiguration &configuration_;
  std::optional<QList<QSslCertificate>> trustedAuthorities_;
  std::shared_ptr<const QuillfenceServicesLifetime> lifetime_;
  std::chrono::milliseconds httpSettleBound_;
  BoundedJsonHttpClientSet httpClients_;
};

}  // namespace qf
