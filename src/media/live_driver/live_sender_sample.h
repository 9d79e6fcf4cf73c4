#pragma once
// One network sample of the camera's bounded video sender from its statistics reports: exactly one
// video outbound report, its one remote-inbound report and the one selected candidate pair, or an
// empty sample. The loss fraction falls back to the packet counters of the previous reading; the
// remote report's count of receiver reports, where it gives one, tells a report read before. Pure.
#include "media/live/live_video_sample.h"
#include "webrtc/channel/rtc_peer_connection_native.h"

#include <optional>
#include <vector>

namespace qf {

struct LiveSenderCounters {
  std::optional<qint64> packetsSent;
  std::optional<qint64> packetsLost;
};

// `counters` holds the previous reading; it is replaced by this one's counters (or none) once the
// reports name a usable pair, round-trip time and quality-limitation reason, and left alone otherwise.
LiveVideoNetworkSample readLiveSenderSample(const std::vector<StatsReport> &reports, LiveSenderCounters &counters);

}  // namespace qf
