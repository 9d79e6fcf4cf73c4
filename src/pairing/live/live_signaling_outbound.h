#pragma once
// The signalling message of one outbound live payload, for both the paired and the durable relay.
#include "live/contract/live_signaling_port.h"
#include "network/signaling/signaling_messages.h"

#include <QString>

#include <memory>

namespace qf {

// Whether descriptions and candidates name their ICE generation: only the durable relay, which renews
// its leases in band, carries it.
enum class LiveIceGenerationOnWire { omitted, carried };

// Control messages carry the relay session.
std::unique_ptr<SignalingMessage> liveSignalingMessageOf(const LiveSignalingPayload &payload,
                                                         const QString &relaySession, LiveIceGenerationOnWire ice);

}  // namespace qf
