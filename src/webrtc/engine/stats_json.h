#pragma once
// webrtcbin's getStats reply (a GstStructure holding one GstStructure per report) as the channel's
// report list: {id, type, timestamp, values} with field names in camelCase and only the values
// JSON holds exactly. When the caller asks for one sender, its RTP reports are kept only for its
// SSRC and tagged with its kind, and what its bandwidth estimate needs is read on the way (with
// the mark of the receiver's report from the RTP session's own figures, which the channel's reports
// leave out). Then the estimate is written back where the channel expects it. No pipeline state:
// any thread.
#include "core/strict_json.h"
#include "webrtc/engine/bandwidth_estimate.h"
#include "webrtc/engine/receiver_reports.h"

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
  std::optional<double> roundTripTime;       // seconds, from its remote-inbound-rtp report
  std::optional<double> fractionLost;        // 0..1, likewise
  std::optional<ReceiverReportMark> report;  // likewise
  double timestampMs = 0;                    // of its outbound-rtp report
  std::optional<double> bytesSent;           // likewise
  QString outboundId;
  QString transportId;
  QString selectedPairId;  // as the transport report names it
  // The round trip the receiver's latest report gives, whichever of our senders it is about: one
  // receiver, one path.
  std::optional<double> pathRoundTripTime;

  SenderFeedback feedback() const { return {timestampMs, bytesSent, fractionLost, roundTripTime, report}; }
};

struct ConvertedStats {
  Json reports = Json::array();
  SenderStatsReading reading;
};

ConvertedStats convertStats(const GstStructure *reply, const std::optional<StatsSender> &sender);

// Writes the receiver's latest report block on the sender into its remote-inbound-rtp report (made
// from the block when webrtcbin's statistics show another sender's report instead) and into the
// reading: the fraction lost, the cumulative loss, the count of reports received, the report's mark,
// and the path's round trip where the report has none of its own.
void addReceiverReport(Json &reports, SenderStatsReading &reading, const StatsSender &sender,
                       const ReceiverReportBlock &block);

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
