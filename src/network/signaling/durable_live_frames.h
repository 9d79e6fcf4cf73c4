#pragma once
// The frames of the durable live-signalling relay beside the relayed signalling messages: the server's
// "authenticated", "lease-renewed" and "ice-rotation-ready", and the client's "lease-renewal-ack".
// Decoding is exact (key sets, ranges, the lease margin) and refusals throw SignalingProtocolException
// with the frame's code; anything else is handed to the signalling codec. Values; any thread.
#include "core/monotonic_clock.h"
#include "domain/ice/quillfence_ice_server_lease.h"
#include "domain/pairing/pairing_types.h"
#include "network/signaling/signaling_message_codec.h"
#include "network/spaces/viewer_live_media_policy.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qf {

// Kept back from every lease the server gives, for the time a frame spends on the way.
inline constexpr Micros kDurableLeaseMargin{250'000};

struct DurableLiveAuthorization {
  QString sessionId;
  PairingRole role = PairingRole::viewer;
  SignalingPermissionClaims permissions;
  qint64 expiresAtEpochMs = 0;
  qint64 leaseRevision = 0;
  qint64 iceGeneration = 0;
  qint64 leaseExpiresAtEpochMs = 0;
  // The usable lease, counted from `leaseObservedAt` on the monotonic clock.
  Micros leaseRemainingLifetime{0};
  Micros leaseObservedAt{0};
  ViewerLiveMediaPolicy mediaPolicy =
      ViewerLiveMediaPolicy::of(ViewerLiveSessionMode::focused, LiveViewerPriority::primary);
  std::string printed() const;
};

struct DurableLiveLeaseRenewal {
  QString sessionId;
  PairingRole role = PairingRole::viewer;
  qint64 leaseRevision = 0;
  Micros leaseRemainingLifetime{0};
  Micros leaseObservedAt{0};
  qint64 iceGeneration = 0;
  // Fresh relay servers for the new ICE generation; none keeps the current ones.
  std::optional<QuillfenceIceServerLease> turn;
  std::string printed() const;
};

struct DurableLiveIceRotationReady {
  QString sessionId;
  PairingRole role = PairingRole::viewer;
  qint64 leaseRevision = 0;
  qint64 iceGeneration = 0;
  bool requiresIceRestart = false;
  std::string printed() const;
};

// What the client reports of its lease: a renewal to acknowledge, then its commitment.
struct DurableLiveLeaseRenewalEvent {
  std::shared_ptr<const DurableLiveLeaseRenewal> renewal;
};
struct DurableLiveIceRotationReadyEvent {
  DurableLiveIceRotationReady ready;
};
using DurableLiveLeaseEvent = std::variant<DurableLiveLeaseRenewalEvent, DurableLiveIceRotationReadyEvent>;

namespace durable_live_frames {

struct Authenticated {
  DurableLiveAuthorization authorization;
};
struct LeaseRenewed {
  std::shared_ptr<const DurableLiveLeaseRenewal> renewal;
};
struct IceRotationReady {
  QString sessionId;
  PairingRole role = PairingRole::viewer;
  qint64 leaseRevision = 0;
  qint64 iceGeneration = 0;
};
struct Relayed {
  std::shared_ptr<const SignalingMessage> message;
};
using InboundFrame = std::variant<Authenticated, LeaseRenewed, IceRotationReady, Relayed>;

// `observedAt` is the monotonic instant of decoding: every lease of the frame counts from it.
InboundFrame decode(const SignalingFrame &frame, Micros observedAt);
QString encodeLeaseRenewalAck(const QString &sessionId, PairingRole role, qint64 leaseRevision, qint64 iceGeneration);

}  // namespace durable_live_frames
}  // namespace qf
