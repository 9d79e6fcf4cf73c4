#pragma once
// The camera side of account live video as the composition root builds it: one durable live peer per
// claimed viewer session (over the durable signalling relay, the session's relay lease and the
// server's media policy for that viewer), and the camera's durable live runtime over the durable
// camera service and the camera health probe. Both refuse the disposed root. UI thread only; the root
// outlives every runtime and peer made here.
#include "app/services/quillfence_services_lifetime.h"
#include "media/station/durable_camera_live_runtime.h"

#include <QObject>

#include <memory>

namespace qf {

class QuillfenceAccountServices;
class QuillfenceConfiguration;
class QuillfenceLiveSessions;
class QuillfenceMediaRuntime;
class QuillfenceServiceClients;

// What the camera station gives every durable viewer's peer.
struct DurableCameraStationProviders {
  LiveLocalMediaStreamProvider localMediaStreamProvider;
  RemoteCameraControlAvailabilityProvider remoteCameraControlAvailabilityProvider;
  RemoteCameraControlHandler remoteCameraControlHandler;
};

class QuillfenceDurableCameraLive {
 public:
  QuillfenceDurableCameraLive(const QuillfenceConfiguration &configuration, const QuillfenceServiceClients &clients,
                              QuillfenceLiveSessions &live, QuillfenceAccountServices &accounts,
                              QuillfenceMediaRuntime &media, std::shared_ptr<const QuillfenceServicesLifetime> lifetime,
                              DurableCameraLiveTimerFactory timers = {});

  // Throws LivePeerStateError when the requested priority or profile is outside the server's media
  // policy, and whatever the durable signalling client throws for the credential; nothing is built then.
  DurableLivePeerBundle createDurableCameraLivePeer(DurableCameraLivePeerRequest request) const;
  // The runtime of one Camera Mode visit; the station disposes it.
  std::unique_ptr<DurableCameraLiveRuntime> createDurableCameraLiveRuntime(DurableCameraStationProviders providers,
                                                                           QObject *parent = nullptr) const;

 private:
  const QuillfenceConfiguration &configuration_;
  const QuillfenceServiceClients &clients_;
  QuillfenceLiveSessions &live_;
  QuillfenceAccountServices &accounts_;
  QuillfenceMediaRuntime &media_;
  std::shared_ptr<const QuillfenceServicesLifetime> lifetime_;
  // The runtimes' timers; platform timers when empty.
  DurableCameraLiveTimerFactory timers_;
};

}  // namespace qf
