/*
 * Pins how webrtcbin's statistics become JSON reports plus a smaller reading of figures for one
 * sender. The field conversions are checked singly first. After that, a set of six linked reports
 * is packed into one reply, run through convertStats, and in the later tests passed with its
 * reading to addReceiverReport or addSenderEstimate, which change both or either in place. A test
 * that needs different input edits the source structures before packing, because the reply holds
 * copies. Figures differ between senders and report kinds, so a value taken from the wrong report
 * fails a check.
 */
#include "webrtc/engine/stats_json.h"

#include "webrtc/engine/gst_holders.h"
#include "webrtc/engine/gst_runtime.h"

#include <gst/webrtc/webrtc.h>

#include <gtest/gtest.h>

#include <functional>

namespace qf::gst {
namespace {

class StatsJson : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite: the tests build structures and use GStreamer's
  // registered types, which need the library initialised.
  static void SetUpTestSuite() { ensureGstreamerReady(); }
};

// One report as webrtcbin writes it; `fields` are further name, type, value triples ending in nullptr.
GstStructureHolder report(GstWebRTCStatsType type, const char *id, double timestamp) {
  // The argument list is untyped, so each value must have exactly the C type its GType names; the
  // compiler will not catch a mismatch. The closing nullptr ends the list.
  return GstStructureHolder(gst_structure_new("application/x-webrtc-stats", "type", GST_TYPE_WEBRTC_STATS_TYPE, type,
                                              "id", G_TYPE_STRING, id, "timestamp", G_TYPE_DOUBLE, timestamp, nullptr));
}

// A reply holding the reports under their ids, in order, and a stray non-report field.
GstStructureHolder reply(std::initializer_list<const GstStructure *> reports) {
  GstStructureHolder all(gst_structure_new_empty("application/x-webrtc-stats"));
  for (const GstStructure *each : reports) {
    // Setting a structure field copies the structure, so the caller keeps its own. Fields stay in
    // insertion order, which lets tests index the converted reports; two reports with the same id
    // would collapse into one.
    gst_structure_set(all.get(), gst_structure_get_string(each, "id"), GST_TYPE_STRUCTURE, each, nullptr);
  }
  gst_structure_set(all.get(), "not-a-report", G_TYPE_INT, 1, nullptr);
  return all;
}

TEST_F(StatsJson, FieldValuesBecomeJsonOnlyWhereJsonHoldsThemExactly) {
  struct Case {
    const char *name;
    GType type;
    std::function<void(GValue *)> set;
    // Empty means the field must be left out altogether, which differs from Json(nullptr), the
    // value expected for a string field holding no text.
    std::optional<Json> expected;
  };
  // The numbers sit at the edges of the types. 4000000000 read as a signed 32-bit int would turn
  // into -294967296, and G_MAXINT64 + 1 is the first uint64 with no signed 64-bit counterpart.
  // 0.25 and 0.5 are exact in binary, so plain equality works.
  const Case cases[] = {
      {"text", G_TYPE_STRING, [](GValue *v) { g_value_set_string(v, "relay"); }, Json("relay")},
      {"no text", G_TYPE_STRING, [](GValue *v) { g_value_set_string(v, nullptr); }, Json(nullptr)},
      {"boolean", G_TYPE_BOOLEAN, [](GValue *v) { g_value_set_boolean(v, TRUE); }, Json(true)},
      {"negative int", G_TYPE_INT, [](GValue *v) { g_value_set_int(v, -5); }, Json(-5)},
      {"large uint stays positive", G_TYPE_UINT, [](GValue *v) { g_value_set_uint(v, 4000000000u); },
       Json(4000000000LL)},
      {"int64", G_TYPE_INT64, [](GValue *v) { g_value_set_int64(v, -9000000000LL); }, Json(-9000000000LL)},
      {"largest uint64 that fits", G_TYPE_UINT64, [](GValue *v) { g_value_set_uint64(v, G_MAXINT64); },
       Json(static_cast<qint64>(G_MAXINT64))},
      {"uint64 beyond signed range is left out", G_TYPE_UINT64,
       [](GValue *v) { g_value_set_uint64(v, static_cast<guint64>(G_MAXINT64) + 1); }, std::nullopt},
      {"double", G_TYPE_DOUBLE, [](GValue *v) { g_value_set_double(v, 0.25); }, Json(0.25)},
      {"float", G_TYPE_FLOAT, [](GValue *v) { g_value_set_float(v, 0.5f); }, Json(0.5)},
      {"enum by nick", GST_TYPE_WEBRTC_ICE_CONNECTION_STATE,
       [](GValue *v) { g_value_set_enum(v, GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED); }, Json("connected")},
      {"nested structure is left out", GST_TYPE_STRUCTURE,
       [](GValue *v) { g_value_take_boxed(v, gst_structure_new_empty("inner")); }, std::nullopt},
  };
  for (const auto &c : cases) {
    // g_value_init requires a zeroed GValue, so the initialiser cannot be dropped.
    GValue value = G_VALUE_INIT;
    g_value_init(&value, c.type);
    c.set(&value);
    const std::optional<Json> json = statsValueJson(&value);
    // Released before the assertions, since a failing ASSERT_EQ returns from the test at once and
    // would leak the value. The JSON is read afterwards, so it must not depend on the GValue's
    // storage.
    g_value_unset(&value);
    ASSERT_EQ(json.has_value(), c.expected.has_value()) << c.name;
    if (json) {
      EXPECT_EQ(*json, *c.expected) << c.name;
      // JSON numbers compare equal across integer and floating types, so equality alone would let
      // an integer come back as a double. Comparing the types closes that gap.
      EXPECT_EQ(json->type(), c.expected->type()) << c.name;
    }
  }
  // The separator, hyphen or underscore, disappears and the letter after it is capitalised; a name
  // without one passes through unchanged.
  EXPECT_EQ(statsFieldName("packets-sent"), "packetsSent");
  EXPECT_EQ(statsFieldName("bytes_received"), "bytesReceived");
  EXPECT_EQ(statsFieldName("ssrc"), "ssrc");
}

// The RTP session's figures of a receiver report, as webrtcbin nests them in a remote-inbound-rtp report.
GstStructureHolder receiverReport(guint highestSequence, gint packetsLost, gboolean received = TRUE) {
  // With received set to FALSE the figures are still present and only have-rb changes, so a test
  // can tell whether the flag itself is honoured.
  return GstStructureHolder(gst_structure_new("application/x-rtp-source-stats", "have-rb", G_TYPE_BOOLEAN, received,
                                              "rb-exthighestseq", G_TYPE_UINT, highestSequence, "rb-packetslost",
                                              G_TYPE_INT, packetsLost, "rb-fractionlost", G_TYPE_UINT, 51u, nullptr));
}

void setSessionFigures(GstStructureHolder &remoteInbound, const GstStructureHolder &figures) {
  // Replaces figures set earlier and stores a copy, so a temporary may be passed and a test may
  // override what the Reports constructor put there.
  gst_structure_set(remoteInbound.get(), "gst-rtpsource-stats", GST_TYPE_STRUCTURE, figures.get(), nullptr);
}

// Two senders, SSRC 1111 with out-a and rin-a and SSRC 2222 with out-b and rin-b, share one
// transport and one candidate pair. The members are open so that a test can alter one before
// calling all().
struct Reports {
  GstStructureHolder outbound = report(GST_WEBRTC_STATS_OUTBOUND_RTP, "out-a", 1000.0);
  GstStructureHolder otherOutbound = report(GST_WEBRTC_STATS_OUTBOUND_RTP, "out-b", 1000.0);
  GstStructureHolder remoteInbound = report(GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "rin-a", 1001.0);
  GstStructureHolder otherRemoteInbound = report(GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "rin-b", 1001.0);
  GstStructureHolder transport = report(GST_WEBRTC_STATS_TRANSPORT, "transport", 1002.0);
  GstStructureHolder pair = report(GST_WEBRTC_STATS_CANDIDATE_PAIR, "pair-1", 1003.0);

  Reports() {
    // The 64-bit constants matter: the variadic call reads as many bytes as G_TYPE_UINT64 needs,
    // and a plain int literal would be misread.
    gst_structure_set(outbound.get(), "ssrc", G_TYPE_UINT, 1111u, "packets-sent", G_TYPE_UINT64, G_GUINT64_CONSTANT(90),
                      "bytes-sent", G_TYPE_UINT64, G_GUINT64_CONSTANT(56074), nullptr);
    gst_structure_set(otherOutbound.get(), "ssrc", G_TYPE_UINT, 2222u, nullptr);
    gst_structure_set(remoteInbound.get(), "ssrc", G_TYPE_UINT, 1111u, "fraction-lost", G_TYPE_DOUBLE, 0.2,
                      "round-trip-time", G_TYPE_DOUBLE, 0.004, nullptr);
    setSessionFigures(remoteInbound, receiverReport(20287u, 3));
    // Loss 0.9 and round trip 0.5 are far from the first sender's 0.2 and 0.004, so mixing up the
    // two senders shows at once. This report gets no session figures.
    gst_structure_set(otherRemoteInbound.get(), "ssrc", G_TYPE_UINT, 2222u, "fraction-lost", G_TYPE_DOUBLE, 0.9,
                      "round-trip-time", G_TYPE_DOUBLE, 0.5, nullptr);
    gst_structure_set(transport.get(), "selected-candidate-pair-id", G_TYPE_STRING, "pair-1", nullptr);
    gst_structure_set(pair.get(), "selected", G_TYPE_BOOLEAN, FALSE, "nominated", G_TYPE_BOOLEAN, FALSE, "state",
                      G_TYPE_STRING, "waiting", "local-candidate-id", G_TYPE_STRING, "l1", nullptr);
  }
  // Each call packs fresh copies in this fixed order; later edits to the members do not reach a
  // reply already made.
  GstStructureHolder all() const {
    return reply({outbound.get(), otherOutbound.get(), remoteInbound.get(), otherRemoteInbound.get(), transport.get(),
                  pair.get()});
  }
};

// Gives the first match, or null when there is none. The pointer leads into the passed array, so
// look a report up again after anything that may add reports. Each element must have an id, as
// reading a const object cannot create the key.
const Json *byId(const Json &reports, const char *id) {
  for (const auto &each : reports) {
    if (each["id"] == id) return &each;
  }
  return nullptr;
}

TEST_F(StatsJson, EveryReportIsConvertedWhenNoSenderIsNamed) {
  Reports reports;
  // The packed reply is a temporary that dies at the end of this statement, so the result has to
  // own everything it holds.
  const ConvertedStats converted = convertStats(reports.all().get(), std::nullopt);
  ASSERT_EQ(converted.reports.size(), 6u);  // the stray field is no report
  const Json &outbound = converted.reports[0];
  EXPECT_EQ(outbound["id"], "out-a");
  EXPECT_EQ(outbound["type"], "outbound-rtp");
  EXPECT_EQ(outbound["timestamp"], 1000.0);
  // Comparing the dumped text also fixes the field order and the integer form, and shows that id,
  // type and timestamp stay outside the values.
  EXPECT_EQ(outbound["values"].dump(), R"({"ssrc":1111,"packetsSent":90,"bytesSent":56074})");
  EXPECT_EQ(converted.reports[4]["type"], "transport");
  // webrtcbin's pair reports carry no verdict of their own.
  EXPECT_EQ(converted.reports[5]["values"].dump(), R"({"localCandidateId":"l1"})");
  EXPECT_EQ(converted.reading.transportId, "transport");
  EXPECT_EQ(converted.reading.selectedPairId, "pair-1");
  // Both remote-inbound reports carry a loss figure, yet without a named sender neither is chosen.
  EXPECT_FALSE(converted.reading.fractionLost);
  EXPECT_TRUE(converted.reading.outboundId.isEmpty());
}

TEST_F(StatsJson, ASendersReportsAreThoseOfItsSsrcAndFeedItsEstimate) {
  Reports reports;
  const ConvertedStats converted = convertStats(reports.all().get(), StatsSender{1111u, "video"});
  // Six reports less out-b and rin-b, which belong to SSRC 2222; the transport and the pair have
  // no SSRC and stay.
  EXPECT_EQ(converted.reports.size(), 4u);
  EXPECT_EQ(byId(converted.reports, "out-b"), nullptr);
  EXPECT_EQ(byId(converted.reports, "rin-b"), nullptr);
  ASSERT_NE(byId(converted.reports, "out-a"), nullptr);
  // No source structure has a kind; it comes from the StatsSender passed in.
  EXPECT_EQ((*byId(converted.reports, "out-a"))["values"]["kind"], "video");
  EXPECT_EQ((*byId(converted.reports, "rin-a"))["values"]["kind"], "video");
  EXPECT_EQ(converted.reading.fractionLost, 0.2);
  EXPECT_EQ(converted.reading.roundTripTime, 0.004);
  EXPECT_EQ(converted.reading.outboundId, "out-a");
  // This is the outbound report's time, not the 1001.0 of the remote-inbound report or the 1002.0
  // of the transport.
  EXPECT_EQ(converted.reading.timestampMs, 1000.0);
  EXPECT_EQ(converted.reading.bytesSent, 56074.0);
  EXPECT_EQ(converted.reading.report, (ReceiverReportMark{20287u, 3}));
  // The session's own figures are not a report value the channel reads.
  EXPECT_FALSE((*byId(converted.reports, "rin-a"))["values"].contains("gstRtpsourceStats"));
  const SenderFeedback feedback = converted.reading.feedback();
  EXPECT_EQ(feedback.timestampMs, 1000.0);
  EXPECT_EQ(feedback.bytesSent, 56074.0);
  EXPECT_EQ(feedback.fractionLost, 0.2);
  EXPECT_EQ(feedback.report, (ReceiverReportMark{20287u, 3}));

  // A sender whose SSRC has no report yet keeps only the transport-level reports.
  const ConvertedStats none = convertStats(reports.all().get(), StatsSender{3333u, "audio"});
  // SSRC 3333 matches none of the four RTP reports, leaving the transport and the pair. The
  // figures below stay empty rather than becoming zero, so missing data cannot pass for no loss.
  EXPECT_EQ(none.reports.size(), 2u);
  EXPECT_FALSE(none.reading.fractionLost);
  EXPECT_FALSE(none.reading.report);
  EXPECT_FALSE(none.reading.bytesSent);
}

TEST_F(StatsJson, TheReceiverReportIsMarkedOnlyWhenTheSessionHasOne) {
  struct Case {
    const char *name;
    std::function<void(GstStructureHolder &)> figures;
    std::optional<ReceiverReportMark> expected;
  };
  // 70000 does not fit in 16 bits and would be cut to 4464, so the extended sequence number must
  // be kept whole. The loss count is signed, because duplicates can push it below zero.
  const Case cases[] = {
      {"a report received", [](GstStructureHolder &r) { setSessionFigures(r, receiverReport(70000u, -1)); },
       ReceiverReportMark{70000u, -1}},
      {"no report received yet", [](GstStructureHolder &r) { setSessionFigures(r, receiverReport(5u, 0, FALSE)); },
       std::nullopt},
      {"no highest sequence number",
       [](GstStructureHolder &r) {
         GstStructureHolder figures = receiverReport(5u, 0);
         // The mark needs its sequence number: without one there is no mark at all, not one with 0
         // in its place.
         gst_structure_remove_field(figures.get(), "rb-exthighestseq");
         setSessionFigures(r, figures);
       },
       std::nullopt},
      {"no figures at all", [](GstStructureHolder &r) { gst_structure_remove_field(r.get(), "gst-rtpsource-stats"); },
       std::nullopt},
  };
  for (const auto &c : cases) {
    // Built anew for each case, so one case's edit cannot carry over; the edit must also come
    // before all() makes its copies.
    Reports reports;
    c.figures(reports.remoteInbound);
    const ConvertedStats converted = convertStats(reports.all().get(), StatsSender{1111u, "video"});
    EXPECT_EQ(converted.reading.report, c.expected) << c.name;
    // The loss fraction is a field of the remote-inbound report itself, so it survives whatever
    // happens to the nested session figures.
    EXPECT_EQ(converted.reading.fractionLost, 0.2) << c.name;
  }
}

// webrtcbin keeps one report block per receiver, so a receiver that reports on the audio and the video
// sender leaves one of them without a remote-inbound-rtp report: the block the engine kept for it
// makes one, with the path's round trip; a report webrtcbin made takes the kept block's figures.
TEST_F(StatsJson, TheReceiversLatestBlockOnTheSenderIsItsRemoteInboundReport) {
  // In order: SSRC, fraction lost, packets lost, highest sequence number and reports received.
  // They differ from the fixture's 0.2, 3 and 20287, so the checks show which source won.
  const ReceiverReportBlock block{1111u, 0.125, 7, 30000u, 9u};
  for (const bool webrtcbinReported : {false, true}) {
    Reports reports;
    // Without the sender's own remote-inbound report, the reply still holds the one for SSRC 2222,
    // the only source of a round trip.
    GstStructureHolder all =
        webrtcbinReported ? reports.all()
                          : reply({reports.outbound.get(), reports.otherRemoteInbound.get(), reports.transport.get()});
    ConvertedStats converted = convertStats(all.get(), StatsSender{1111u, "video"});
    // The 0.5 comes from rin-b even though that report is filtered out of the result. With both
    // present, the sender's own 0.004 is expected.
    EXPECT_EQ(converted.reading.pathRoundTripTime, webrtcbinReported ? 0.004 : 0.5);
    addReceiverReport(converted.reports, converted.reading, StatsSender{1111u, "video"}, block);
    // Collected only after addReceiverReport has run, since adding a report could invalidate
    // pointers into the array.
    std::vector<const Json *> remote;
    for (const auto &each : converted.reports) {
      if (each["type"] == "remote-inbound-rtp") remote.push_back(&each);
    }
    // Exactly one: the kept block must update an existing report, not sit beside it. Stopping here
    // also protects the front() call below.
    ASSERT_EQ(remote.size(), 1u) << webrtcbinReported;
    const Json &values = (*remote.front())["values"];
    EXPECT_EQ(values["ssrc"], 1111) << webrtcbinReported;
    EXPECT_EQ(values["kind"], "video") << webrtcbinReported;
    // Checked only for the report made from the block, as the fixture gives rin-a no such field.
    // The default turns a missing key into a plain mismatch.
    if (!webrtcbinReported) EXPECT_EQ(values.value("localId", Json()), "out-a");
    EXPECT_EQ(values["fractionLost"], 0.125) << webrtcbinReported;
    EXPECT_EQ(values["packetsLost"], 7) << webrtcbinReported;
    EXPECT_EQ(values["reportsReceived"], 9) << webrtcbinReported;
    // The block carries no round trip, so this value stays webrtcbin's own or is filled from the
    // path.
    EXPECT_EQ(values["roundTripTime"], webrtcbinReported ? 0.004 : 0.5) << webrtcbinReported;
    EXPECT_EQ(converted.reading.fractionLost, 0.125) << webrtcbinReported;
    EXPECT_EQ(converted.reading.roundTripTime, webrtcbinReported ? 0.004 : 0.5) << webrtcbinReported;
    EXPECT_EQ(converted.reading.report, (ReceiverReportMark{30000u, 7})) << webrtcbinReported;
  }
}

TEST_F(StatsJson, TheEstimateLandsOnTheOutboundReportAndTheSelectedPair) {
  struct Case {
    const char *name;
    bool transportNamesPair;
    const char *expectedPairId;
    std::size_t expectedReports;
  };
  // Merging leaves the count at four. With no pair named, pair-1 is still among the reports but
  // nothing marks it as the selected one, so a fifth report is added under the given id.
  const Case cases[] = {
      {"merged into the pair the transport names", true, "pair-1", 4},
      {"a pair of its own when none is named", false, "pc-1-selected-pair", 5},
  };
  for (const auto &c : cases) {
    Reports reports;
    if (!c.transportNamesPair) gst_structure_remove_field(reports.transport.get(), "selected-candidate-pair-id");
    ConvertedStats converted = convertStats(reports.all().get(), StatsSender{1111u, "video"});
    addSenderEstimate(converted.reports, converted.reading, 1234567.8, true, "pc-1-selected-pair");
    EXPECT_EQ(converted.reports.size(), c.expectedReports) << c.name;
    EXPECT_EQ((*byId(converted.reports, "out-a"))["values"]["qualityLimitationReason"], "bandwidth") << c.name;
    const Json *pair = byId(converted.reports, c.expectedPairId);
    ASSERT_NE(pair, nullptr) << c.name;
    EXPECT_EQ((*pair)["type"], "candidate-pair") << c.name;
    // The fixture says unselected, not nominated and waiting, and conversion drops all three, so
    // these verdicts are written by addSenderEstimate.
    EXPECT_EQ((*pair)["values"]["selected"], true) << c.name;
    EXPECT_EQ((*pair)["values"]["nominated"], true) << c.name;
    EXPECT_EQ((*pair)["values"]["state"], "succeeded") << c.name;
    // The fraction is cut off, not rounded: 1234567.8 gives 1234567, where rounding would give
    // 1234568.
    EXPECT_EQ((*pair)["values"]["availableOutgoingBitrate"], 1234567.0) << c.name;
    EXPECT_EQ((*pair)["values"]["currentRoundTripTime"], 0.004) << c.name;
    EXPECT_EQ((*pair)["values"]["transportId"], "transport") << c.name;
    // An added pair has no time of its own and takes the reading's 1000.0, while pair-1 arrived
    // with 1003.0, so only the added one is checked.
    if (!c.transportNamesPair) EXPECT_EQ((*pair)["timestamp"], 1000.0) << c.name;
  }
  Reports reports;
  ConvertedStats unlimited = convertStats(reports.all().get(), StatsSender{1111u, "video"});
  // With the flag false the reason is still written, as "none", rather than left out.
  addSenderEstimate(unlimited.reports, unlimited.reading, 2500000.0, false, "pc-1-selected-pair");
  EXPECT_EQ((*byId(unlimited.reports, "out-a"))["values"]["qualityLimitationReason"], "none");
}

}  // namespace
}  // namespace qf::gst
