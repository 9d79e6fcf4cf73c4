/*
 * Turns webrtcbin's statistics reply into JSON reports and gathers the figures about one sender on
 * the way. convertStats comes first and fills both the report list and the reading.
 * addReceiverReport then lays the logged receiver report over them, and addSenderEstimate goes
 * last because it copies the reading's round trip time and ids into the candidate pair. The two
 * later steps change the report list in place and match reports by type together with SSRC or id.
 */
#include "webrtc/engine/stats_json.h"

#include "core/json_fields.h"
#include "webrtc/engine/gst_holders.h"

#include <gst/webrtc/webrtc.h>

#include <cmath>
#include <cstdint>

namespace qf::gst {

namespace {

const char *statsTypeText(GstWebRTCStatsType type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC: return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC: return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
    case GST_WEBRTC_STATS_STREAM: return "stream";
    case GST_WEBRTC_STATS_TRANSPORT: return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
  }
  // Reached for a value outside the cases above, so a report of an unfamiliar type is still passed
  // on.
  return "unknown";
}

// The receiver report a remote-inbound-rtp report stands on, from the RTP session's figures that
// webrtcbin nests in it.
std::optional<ReceiverReportMark> receiverReportMark(const GstStructure *stats) {
  const GValue *nested = gst_structure_get_value(stats, "gst-rtpsource-stats");
  if (nested == nullptr || !GST_VALUE_HOLDS_STRUCTURE(nested)) return std::nullopt;
  const GstStructure *source = gst_value_get_structure(nested);
  gboolean received = FALSE;
  guint highest = 0;
  gint lost = 0;
  // Without have-rb the session holds no report block for this source and the other figures mean
  // nothing. A missing field also gives no mark, so a mark is always complete.
  if (!gst_structure_get_boolean(source, "have-rb", &received) || !received ||
      !gst_structure_get_uint(source, "rb-exthighestseq", &highest) ||
      !gst_structure_get_int(source, "rb-packetslost", &lost)) {
    return std::nullopt;
  }
  return ReceiverReportMark{highest, lost};
}

}  // namespace

// Drops each '-' or '_' and capitalises the character after it: "bytes-sent" becomes "bytesSent".
// Other characters keep their case. The name must not be null.
QString statsFieldName(const char *name) {
  QString out;
  bool upper = false;
  for (const char *p = name; *p != 0; ++p) {
    if (*p == '-' || *p == '_') {
      upper = true;
      continue;
    }
    out += upper ? QChar(*p).toUpper() : QChar(*p);
    upper = false;
  }
  return out;
}

// An empty result means the value has no JSON form here and the caller leaves the field out;
// nested structures end that way. A null string is different: it becomes a JSON null and the field
// stays.
std::optional<Json> statsValueJson(const GValue *value) {
  GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_STRING) {
    const gchar *s = g_value_get_string(value);
    return s != nullptr ? Json(std::string(s)) : Json(nullptr);
  }
  if (type == G_TYPE_BOOLEAN) return Json(static_cast<bool>(g_value_get_boolean(value)));
  if (type == G_TYPE_INT) return Json(static_cast<qint64>(g_value_get_int(value)));
  if (type == G_TYPE_UINT) return Json(static_cast<qint64>(g_value_get_uint(value)));
  if (type == G_TYPE_INT64) return Json(static_cast<qint64>(g_value_get_int64(value)));
  if (type == G_TYPE_UINT64) {
    guint64 raw = g_value_get_uint64(value);
    // JSON integers are written as signed 64-bit here, so a larger value is left out instead of
    // turning negative.
    return raw > static_cast<guint64>(INT64_MAX) ? std::nullopt : std::optional<Json>(Json(static_cast<qint64>(raw)));
  }
  if (type == G_TYPE_DOUBLE) return Json(g_value_get_double(value));
  if (type == G_TYPE_FLOAT) return Json(static_cast<double>(g_value_get_float(value)));
  if (G_TYPE_IS_ENUM(type)) {
    GEnumClassRef klass(static_cast<GEnumClass *>(g_type_class_ref(type)));
    GEnumValue *entry = g_enum_get_value(klass.get(), g_value_get_enum(value));
    // A number the enum type does not define has no nick to show.
    if (entry == nullptr) return std::nullopt;
    return Json(std::string(entry->value_nick));
  }
  return std::nullopt;
}

// Treats every structure-valued field of the reply that has a stats type as one report. With a
// sender given, outbound and remote-inbound reports of other SSRCs are left out and the reading is
// filled from the sender's own; without one, all such reports stay and only the transport and
// round trip figures are read.
ConvertedStats convertStats(const GstStructure *reply, const std::optional<StatsSender> &sender) {
  ConvertedStats converted;
  SenderStatsReading &reading = converted.reading;
  std::optional<double> anyRoundTripTime;
  const int fields = gst_structure_n_fields(reply);
  for (int i = 0; i < fields; ++i) {
    const GValue *value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure *stats = gst_value_get_structure(value);
    GstWebRTCStatsType type;
    if (!gst_structure_get_enum(stats, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint *>(&type))) continue;
    const gchar *id = gst_structure_get_string(stats, "id");
    // Stays 0 when the report has no timestamp.
    double timestamp = 0;
    gst_structure_get_double(stats, "timestamp", &timestamp);
    Json values = Json::object();
    const int count = gst_structure_n_fields(stats);
    for (int f = 0; f < count; ++f) {
      const char *name = gst_structure_nth_field_name(stats, f);
      // These three go to the top level of the report, beside its values.
      if (g_str_equal(name, "id") || g_str_equal(name, "type") || g_str_equal(name, "timestamp")) continue;
      if (auto json = statsValueJson(gst_structure_get_value(stats, name)))
        values[statsFieldName(name).toStdString()] = *json;
    }
    guint ssrc = 0;
    const bool hasSsrc = gst_structure_get_uint(stats, "ssrc", &ssrc);
    if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
      // Taken before the SSRC filter below, so that a report on another sender of the connection
      // can still supply a round trip time. The last one found wins.
      if (auto roundTrip = exactField<double>(values, "roundTripTime")) anyRoundTripTime = roundTrip;
    }
    if (sender && (type == GST_WEBRTC_STATS_OUTBOUND_RTP || type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP)) {
      // Also skips the push at the end of the loop, so the foreign report does not appear in the
      // output.
      if (!hasSsrc || ssrc != sender->ssrc) continue;
      values["kind"] = sender->kind.toStdString();
    }
    if (sender && type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      reading.outboundId = QString::fromUtf8(id != nullptr ? id : "");
      reading.timestampMs = timestamp;
      reading.bytesSent = exactField<double>(values, "bytesSent");
    }
    if (sender && type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
      if (values.contains("roundTripTime") && values["roundTripTime"].is_number()) {
        reading.roundTripTime = values["roundTripTime"].get<double>();
      }
      if (values.contains("fractionLost") && values["fractionLost"].is_number()) {
        reading.fractionLost = values["fractionLost"].get<double>();
      }
      // Read from the raw structure, because the nested session figures have no JSON form and are
      // absent from values.
      reading.report = receiverReportMark(stats);
    }
    if (type == GST_WEBRTC_STATS_TRANSPORT && id != nullptr) {
      // With several transports in the reply the last one with an id is kept.
      reading.transportId = QString::fromUtf8(id);
      if (values.contains("selectedCandidatePairId") && values["selectedCandidatePairId"].is_string()) {
        reading.selectedPairId = QString::fromStdString(values["selectedCandidatePairId"].get<std::string>());
      }
    }
    if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
      // Selection is the engine's own statement (addSenderEstimate); webrtcbin's pair reports carry
      // no verdict.
      values.erase("selected");
      values.erase("nominated");
      values.erase("state");
    }
    converted.reports.push_back(Json{
        {"id", id != nullptr ? id : ""}, {"type", statsTypeText(type)}, {"timestamp", timestamp}, {"values", values}});
  }
  // The sender's own figure goes first. If it has none but another report said 0.04, the path
  // value is 0.04 while roundTripTime stays empty.
  reading.pathRoundTripTime = reading.roundTripTime ? reading.roundTripTime : anyRoundTripTime;
  return converted;
}

// Makes the sender's remote-inbound report agree with the logged block, creating the report when
// webrtcbin gave none. The reading is updated with the same figures, so it and the JSON tell the
// same story. Values the block does not cover are kept.
void addReceiverReport(Json &reports, SenderStatsReading &reading, const StatsSender &sender,
                       const ReceiverReportBlock &block) {
  Json *remote = nullptr;
  for (auto &report : reports) {
    if (report["type"] == "remote-inbound-rtp" &&
        exactField<qint64>(report["values"], "ssrc") == static_cast<qint64>(sender.ssrc)) {
      remote = &report;
    }
  }
  if (remote == nullptr) {
    Json values{{"ssrc", sender.ssrc}, {"kind", sender.kind.toStdString()}};
    // The links to other reports are added only when convertStats found their ids.
    if (!reading.outboundId.isEmpty()) values["localId"] = reading.outboundId.toStdString();
    if (!reading.transportId.isEmpty()) values["transportId"] = reading.transportId.toStdString();
    reports.push_back(Json{{"id", "rtp-remote-inbound-stream-stats_" + std::to_string(sender.ssrc)},
                           {"type", "remote-inbound-rtp"},
                           {"timestamp", reading.timestampMs},
                           {"values", values}});
    // Taken after the push, since growing the array may move its elements.
    remote = &reports.back();
  }
  Json &values = (*remote)["values"];
  values["fractionLost"] = block.fractionLost;
  values["packetsLost"] = static_cast<qint64>(block.packetsLost);
  values["reportsReceived"] = static_cast<qint64>(block.reportsReceived);
  // The block carries no round trip time, so an existing one is kept and the path's value only
  // fills a gap. With neither, the field stays absent.
  if (!exactField<double>(values, "roundTripTime") && reading.pathRoundTripTime) {
    values["roundTripTime"] = *reading.pathRoundTripTime;
  }
  reading.fractionLost = block.fractionLost;
  reading.report = ReceiverReportMark{block.highestSequence, block.packetsLost};
  // Lets addSenderEstimate put the borrowed value into the candidate pair, as it looks at
  // roundTripTime only.
  if (!reading.roundTripTime) reading.roundTripTime = reading.pathRoundTripTime;
}

// Writes the engine's own verdicts into the reports: the limitation reason on this sender's
// outbound report, and the selected state and available bitrate on one candidate pair.
void addSenderEstimate(Json &reports, const SenderStatsReading &reading, double availableBitrateBps,
                       bool bandwidthLimited, const QString &fallbackPairId) {
  const char *reason = bandwidthLimited ? "bandwidth" : "none";
  for (auto &report : reports) {
    if (report["type"] == "outbound-rtp" && report["id"] == reading.outboundId.toStdString()) {
      report["values"]["qualityLimitationReason"] = reason;
    }
  }
  Json pair{{"selected", true},
            {"nominated", true},
            {"state", "succeeded"},
            {"availableOutgoingBitrate", std::floor(availableBitrateBps)}};
  if (reading.roundTripTime) pair["currentRoundTripTime"] = *reading.roundTripTime;
  if (!reading.transportId.isEmpty()) pair["transportId"] = reading.transportId.toStdString();
  // The pair named by the transport wins; the caller's id serves only when no transport named one.
  const std::string pairId = (reading.selectedPairId.isEmpty() ? fallbackPairId : reading.selectedPairId).toStdString();
  bool merged = false;
  for (auto &report : reports) {
    if (report["type"] == "candidate-pair" && report["id"] == pairId) {
      // Key by key, so webrtcbin's other figures for the pair survive and only the keys set above
      // are replaced.
      for (const auto &[key, value] : pair.items()) report["values"][key] = value;
      merged = true;
    }
  }
  // No report has that id, so the pair gets one of its own, stamped with the time of the outbound
  // report.
  if (!merged) {
    reports.push_back(
        Json{{"id", pairId}, {"type", "candidate-pair"}, {"timestamp", reading.timestampMs}, {"values", pair}});
  }
}

}  // namespace qf::gst
