#pragma once
// webrtcbin's getStats reply (a GstStructure holding one GstStructure per report) as the channel's
// report list: {id, type, timestamp, values} with field names in camelCase and only the values
// JSON holds exactly. When the caller asks for one sender, its RTP reports are kept only for its
// SSRC and tagged with its kind, and what its bandwidth estimate needs is read on the way. Then
// the estimate is written back where the channel expects it. No pipeline state: any thread.
#include "core/strict_json.h"

#include <gst/gst.h>

#include <QString>

#include <cstdint>
#include <optional>

namespace qf::gst {

struct StatsSender {
  std::uint32_t ssrc = 0;
  QString kind;  // "audio" or "video"
};

// What one reply says about the sender asked for (and the transport, for any caller).
struct SenderStatsReading {
  std::optional<double> roundTripTime;  // seconds, from its remote-inbound-rtp report
  std::optional<double> fractionLost;   // 0..1, likewise
  double timestampMs = 0;               // of its outbound-rtp report
  QString outboundId;
  QString transportId;
  QString selectedPairId;  // as the transport report names it
};

struct ConvertedStats {
  Json reports = Json::array();
  SenderStatsReading reading;
};

ConvertedStats convertStats(const GstStructure *reply, const std::optional<StatsSender> &sender);

// Writes a video sender's estimate into converted reports: the quality limitation reason on its
// outbound report, and the selected candidate pair (merged into webrtcbin's report of the pair the
// transport names, else added under `fallbackPairId`) with the available outgoing bitrate.
void addSenderEstimate(Json &reports, const SenderStatsReading &reading, double availableBitrateBps,
                       bool bandwidthLimited, const QString &fallbackPairId);

// One field value as JSON: texts, booleans, integers that fit a signed 64-bit value, reals and
// enum nicks. Anything else is left out.
std::optional<Json> statsValueJson(const GValue *value);

// "packets-sent" and "packets_sent" -> "packetsSent".
QString statsFieldName(const char *name);

}  // namespace qf::gst
