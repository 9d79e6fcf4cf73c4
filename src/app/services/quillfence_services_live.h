#pragma once
// Live video of a direct pair as the composition root builds it: live peers over the pair's signalling
// channel whose sessions each lease their side's relay entry from the pairing service, plain drivers
// over a lease or the configured servers, and the viewer's capture services. Also the relay lease check
// of a paired session. The pairing clients that wait for a lease are closed by the root's teardown.
// UI thread only; the root outlives every controller, driver and service made here.
#include "app/services/owned_viewer_capture_service.h"
#include "app/services/quillfence_services_lifetime.h"
#include "domain/pairing/pair_credential.h"
#include "media/live/live_peer_driver.h"
#include "media/live/live_peer_options.h"
#include "media/live/remote_camera_control.h"

#include <QCoroTask>

#include <memory>
#include <set>

namespace qf {

class LivePeerController;
class PairingApiClient;
class QuillfenceConfiguration;
class QuillfenceIceServerLease;
class QuillfenceMediaRuntime;
class QuillfenceServiceClients;
class WebRtcLivePeerDriver;

namespace live_messages {
inline constexpr char kLivePairRequired[] = "A live-pair credential is required for media.";
inline constexpr char kRelayOnlyForLivePair[] = "Only a paired live camera can request a relay connection.";
inline constexpr char kRelayLinkExpiring[] =
    "This camera link has expired or is about to expire. Pair the devices again.";
inline constexpr char kRelayUnreachable[] = "The video relay could not be reached. Please retry the live connection.";
inline constexpr char kRelayUnverified[] = "The video relay response could not be verified.";
inline constexpr char kRelayLeaseMismatch[] = "The video relay lease does not match this camera link.";
inline constexpr char kViewerScopedCredentialRequired[] = "Viewer captures require a viewer-scoped credential.";
}  // namespace live_messages

// The camera side's media and control of a paired live peer; a viewer gives none.
struct PairedLivePeerProviders {
  LiveLocalMediaStreamProvider localMediaStreamProvider;
  RemoteCameraControlAvailabilityProvider remoteCameraControlAvailabilityProvider;
  RemoteCameraControlHandler remoteCameraControlHandler;
};

namespace detail {
// A relay lease is usable for a paired session only when it is for this device's side of the pair,
// for the pair's relay session, of ICE generation 0, and ends no later than the credential; otherwise
// LivePeerException(protocol, "The video relay lease does not match this camera link.").
void requirePairedRelayLeaseMatches(const QuillfenceIceServerLease &lease, const PairCredential &credential);
}  // namespace detail

class QuillfenceLiveSessions {
 public:
  QuillfenceLiveSessions(const QuillfenceConfiguration &configuration, const QuillfenceServiceClients &clients,
                         QuillfenceMediaRuntime &media, std::shared_ptr<const QuillfenceServicesLifetime> lifetime);
  ~QuillfenceLiveSessions();
  QuillfenceLiveSessions(const QuillfenceLiveSessions &) = delete;
  QuillfenceLiveSessions &operator=(const QuillfenceLiveSessions &) = delete;

  // Each refuses an expired credential ("The paired-device credential has expired.") before anything
  // is made, and the disposed root with "Quillfence services are disposed.".

  // A live peer over the pair's signalling channel whose sessions each lease their relay through
  // createPairedLivePeerDriver; camera video starts balanced and may rise to full. Needs a credential
  // of the live purpose ("A live-pair credential is required for media."); `providers` are the
  // camera side's. The controller must be disposed (and closed) before the root is destroyed.
  std::unique_ptr<LivePeerController> createLivePeerController(const PairCredential &credential,
                                                               const PairedLivePeerProviders &providers);
  std::unique_ptr<LivePeerController> createLivePeerController(const PairCredential &credential);
  // The driver of one paired session over a fresh relay lease of the pair. Relay failures are
  // LivePeerException with the fixed texts; the pairing client is closed on every path, also by
  // the root's disposal while it waits.
  QCoro::Task<std::unique_ptr<LivePeerDriver>> createPairedLivePeerDriver(PairCredential credential);
  // Over the lease's servers (more than 60 s must be left, else its QuillfenceIceServerLeaseException)
  // or, without a lease, the configured ones.
  std::unique_ptr<WebRtcLivePeerDriver> createLivePeerDriver(const QuillfenceIceServerLease *lease = nullptr) const;
  // The viewer's microphone for push-to-talk: an audio-only stream from the engine ({"audio": true,
  // "video": false}; the development engine gives its test tone). The paired and the durable viewer
  // peers both talk through it.
  ViewerMicrophoneSource viewerMicrophone() const;
  // The viewer's captures of a paired camera, kept under its pair id and registered with the producer
  // registry. Viewer role and live purpose only ("Viewer captures require a viewer-scoped credential.").
  QCoro::Task<std::unique_ptr<OwnedViewerCaptureService>> createViewerCaptureService(PairCredential credential);
  // Pairing clients waiting for a relay lease right now.
  int pendingRelayLeaseClientCount() const;

  // --- Teardown step ---
  // Closes the pairing clients that wait for a relay lease (disposal and both quiesce stages).
  void closeRelayLeaseClients();

  struct State;

 private:
  const QuillfenceConfiguration &configuration_;
  const QuillfenceServiceClients &clients_;
  QuillfenceMediaRuntime &media_;
  std::shared_ptr<const QuillfenceServicesLifetime> lifetime_;
  std::shared_ptr<State> state_;
};

}  // namespace qf
