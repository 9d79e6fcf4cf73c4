/*
 * Checks how WebRTC statistics reports become one network sample for the video adaptation, and
 * when they must give none. The helpers build a healthy set of three reports (outbound video, the
 * remote view of it, the candidate pair), and each test changes one part and reads the set with
 * readLiveSenderSample. The packet counters are passed in by reference and carry the previous
 * reading to the next, so the order of readings matters wherever they are reused. A reading that
 * cannot be used must equal a default-constructed sample, not a partly filled one.
 */
#include "media/live_driver/live_sender_sample.h"

#include "media/live/live_video_profiles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qf {
namespace {

// The third field is 0.0 in every report built here, so no expectation in these tests depends on
// it.
StatsReport senderStat(const char *id, const char *type, Json values) { return {id, type, 0.0, std::move(values)}; }

Json outboundValues(qint64 packetsSent, const char *reason = "none") {
  return Json{{"kind", "video"}, {"packetsSent", packetsSent}, {"qualityLimitationReason", reason}};
}
// The localId "out" ties this report to the outbound one of the same id. Values in extra are
// written last and replace the defaults, which is how a case gives another localId or round trip.
Json remoteValues(Json extra) {
  Json values{{"kind", "video"}, {"localId", "out"}, {"roundTripTime", 0.0125}};
  for (auto &[key, value] : extra.items()) values[key] = value;
  return values;
}
// The bitrate has a fraction on purpose: the sample must hold 1500000, so 1500000.7 is cut off and
// not rounded up to 1500001.
Json pairValues() { return Json{{"selected", true}, {"availableOutgoingBitrate", 1500000.7}}; }

// The order is relied on below: index 0 is the outbound report, 1 the remote one and 2 the
// candidate pair, and cases edit them by index.
std::vector<StatsReport> senderReports(Json remote, qint64 packetsSent = 1000, const char *reason = "none") {
  return {senderStat("out", "outbound-rtp", outboundValues(packetsSent, reason)),
          senderStat("in", "remote-inbound-rtp", remoteValues(std::move(remote))),
          senderStat("pair", "candidate-pair", pairValues())};
}

TEST(LiveSenderSampleTest, ReadsOneSampleOrNothingFromTheReports) {
  struct Case {
    const char *name;
    std::vector<StatsReport> reports;
    bool usable;
    // True when the reading must leave the stored packetsSent at its starting 7. This is separate
    // from usable: the last case gives no sample and still moves the counters on.
    bool countersKept;
  };
  auto twoOutbound = senderReports(Json{{"fractionLost", 0.01}});
  // With a second video sender it is unclear which one the sample would describe, so the reading
  // must give nothing. The audio sender in the next case must not count as a second one.
  twoOutbound.push_back(senderStat("out2", "outbound-rtp", outboundValues(5)));
  auto audioOutbound = senderReports(Json{{"fractionLost", 0.01}});
  audioOutbound.push_back(senderStat("aout", "outbound-rtp", Json{{"kind", "audio"}, {"packetsSent", 3}}));
  auto otherLocalId = senderReports(Json{{"fractionLost", 0.01}});
  // This remote report names a sender other than "out", so it must be passed over without spoiling
  // the sample.
  otherLocalId.push_back(senderStat("in2", "remote-inbound-rtp", remoteValues(Json{{"localId", "audio-out"}})));
  auto nominated = senderReports(Json{{"fractionLost", 0.01}});
  // Replacing the whole object also drops "selected", so the pair can be chosen through nominated
  // and succeeded alone. The next case differs from it in the state, and must be refused.
  nominated[2].values = Json{{"nominated", true}, {"state", "succeeded"}, {"availableOutgoingBitrate", 9.0}};
  auto nominatedOnly = senderReports(Json{{"fractionLost", 0.01}});
  nominatedOnly[2].values = Json{{"nominated", true}, {"state", "in-progress"}, {"availableOutgoingBitrate", 9.0}};
  auto pairRoundTrip = senderReports(Json{{"fractionLost", 0.01}});
  // Without the remote round trip the pair's currentRoundTripTime has to serve. The case after
  // this one removes the remote value and adds nothing, which leaves no source at all.
  pairRoundTrip[1].values.erase("roundTripTime");
  pairRoundTrip[2].values["currentRoundTripTime"] = 0.02;
  auto noRoundTrip = senderReports(Json{{"fractionLost", 0.01}});
  noRoundTrip[1].values.erase("roundTripTime");
  auto negativeBitrate = senderReports(Json{{"fractionLost", 0.01}});
  negativeBitrate[2].values["availableOutgoingBitrate"] = -1.0;

  const Case cases[] = {
      {"reported loss", senderReports(Json{{"fractionLost", 0.25}}), true, false},
      {"two video senders", twoOutbound, false, true},
      {"an audio sender beside the video", audioOutbound, true, false},
      {"a remote report of another sender", otherLocalId, true, false},
      {"nominated and succeeded pair", nominated, true, false},
      {"nominated pair still checking", nominatedOnly, false, true},
      {"round trip from the pair", pairRoundTrip, true, false},
      {"no round trip", noRoundTrip, false, true},
      {"negative bitrate", negativeBitrate, false, true},
      {"unknown limitation", senderReports(Json{{"fractionLost", 0.01}}, 1000, "thermal"), false, true},
      {"loss above one, from the counters", senderReports(Json{{"fractionLost", 1.5}, {"packetsLost", 3}}), true,
       false},
      {"loss above one without counters", senderReports(Json{{"fractionLost", 1.5}}), false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 7 sent and 1 lost gives the fallback an earlier reading. For a reported loss
    // of 1.5 with 3 packets lost, the fraction comes from the counters: (3 - 1) / (1000 - 7),
    // about 0.002.
    LiveSenderCounters counters{7, 1};
    const auto sample = readLiveSenderSample(c.reports, counters);
    EXPECT_EQ(sample.isUsable(), c.usable);
    if (!c.usable) EXPECT_EQ(sample, LiveVideoNetworkSample{});
    EXPECT_EQ(counters.packetsSent == 7, c.countersKept);
  }
}

// The round trip keeps whole microseconds, so the adaptation thresholds (at most 200 ms healthy,
// from 500 ms degraded) see a trip just past them as past them.
TEST(LiveSenderSampleTest, RoundTripKeepsWholeMicrosecondsUpToTheAdaptationThresholds) {
  struct Case {
    double seconds;
    qint64 microseconds;
    bool healthy;   // counts towards a step up from balanced
    bool degraded;  // counts towards a step down
  };
  // The values sit on either side of each limit. 0.0123456 s is 12345.6 microseconds and rounds to
  // 12346; 0.4999996 s rounds up to 500000 and counts as degraded, while 0.4999994 s rounds down
  // to 499999 and counts as neither.
  for (const Case &c : std::vector<Case>{{0.0004, 400, true, false},
                                         {0.0123456, 12346, true, false},
                                         {0.2, 200000, true, false},
                                         {0.2004, 200400, false, false},
                                         {0.4999996, 500000, false, true},
                                         {0.4999994, 499999, false, false}}) {
    LiveSenderCounters counters;
    const auto sample =
        readLiveSenderSample(senderReports(Json{{"fractionLost", 0.0}, {"roundTripTime", c.seconds}}), counters);
    ASSERT_TRUE(sample.isUsable()) << c.seconds;
    EXPECT_EQ(sample.roundTripTime, std::chrono::microseconds(c.microseconds)) << c.seconds;
    LiveVideoNetworkSample roomy = sample;
    // The 1.5 Mbit/s of the reports is raised so that bandwidth does not hold back a step up,
    // which leaves the round trip to decide the counts.
    roomy.availableOutgoingBitrate = 10'000'000;
    // A new policy for each case starts both counts at zero, so one added sample gives 1 or 0.
    LiveVideoAdaptationPolicy policy(LiveVideoProfile::balanced, LiveVideoProfile::full);
    policy.addSample(std::chrono::milliseconds(0), roomy);
    EXPECT_EQ(policy.healthySamples(), c.healthy ? 1 : 0) << c.seconds;
    EXPECT_EQ(policy.degradedSamples(), c.degraded ? 1 : 0) << c.seconds;
  }
}

// The count of receiver reports the engine writes on the remote report tells the adaptation a report
// it has read before; a count that is not a whole number, or none, gives no count.
TEST(LiveSenderSampleTest, TheReceiverReportCountIsTheSamples) {
  struct Case {
    Json reported;
    std::optional<qint64> expected;
  };
  for (const Case &c : std::vector<Case>{{Json(12), 12},
                                         {Json(0), 0},
                                         {Json(12.5), std::nullopt},
                                         {Json(-1), std::nullopt},
                                         {Json("12"), std::nullopt},
                                         {Json(), std::nullopt}}) {
    LiveSenderCounters counters;
    Json remote{{"fractionLost", 0.01}};
    // A null case stands for a report without the key, which is different from a key holding an
    // unusable value.
    if (!c.reported.is_null()) remote["reportsReceived"] = c.reported;
    const auto sample = readLiveSenderSample(senderReports(remote), counters);
    // A missing or malformed count must not cost the rest of the sample. A count of 0 is valid too
    // and must stay distinct from no count.
    ASSERT_TRUE(sample.isUsable()) << c.reported.dump();
    EXPECT_EQ(sample.reportsReceived, c.expected) << c.reported.dump();
  }
}

TEST(LiveSenderSampleTest, LossFallsBackToThePacketCountersOfTheInterval) {
  // The same counters go through every reading in this test, so each expectation rests on the
  // readings before it.
  LiveSenderCounters counters;
  // A first reading has nothing to compare with.
  EXPECT_EQ(readLiveSenderSample(senderReports(Json{{"packetsLost", 10}}, 1000), counters), LiveVideoNetworkSample{});
  // The first reading gives no sample but must still be stored, or the second would have nothing
  // to subtract from.
  EXPECT_EQ(counters.packetsSent, 1000);
  EXPECT_EQ(counters.packetsLost, 10);
  const auto second = readLiveSenderSample(senderReports(Json{{"packetsLost", 30}}, 1400), counters);
  ASSERT_TRUE(second.isUsable());
  // Lost rose from 10 to 30 and sent from 1000 to 1400, so the loss is 20 / 400 = 0.05.
  EXPECT_DOUBLE_EQ(*second.lossFraction, 20.0 / 400.0);
  EXPECT_EQ(second.roundTripTime, std::chrono::microseconds(12500));
  EXPECT_EQ(second.availableOutgoingBitrate, 1500000);
  EXPECT_EQ(second.bandwidthLimited, false);
  // Counters that went backwards (a restarted sender) give no fraction.
  EXPECT_EQ(readLiveSenderSample(senderReports(Json{{"packetsLost", 5}}, 1500), counters), LiveVideoNetworkSample{});
  // Nothing sent in the interval gives no fraction either.
  EXPECT_EQ(readLiveSenderSample(senderReports(Json{{"packetsLost", 5}}, 1500), counters), LiveVideoNetworkSample{});
  // The two refused readings still moved the stored values to 1500 sent and 5 lost, so this
  // interval gives (6 - 5) / (1600 - 1500) = 0.01. Had the old 30 lost been kept, the difference
  // would be negative and there would be no sample.
  const auto limited = readLiveSenderSample(senderReports(Json{{"packetsLost", 6}}, 1600, "bandwidth"), counters);
  ASSERT_TRUE(limited.isUsable());
  EXPECT_DOUBLE_EQ(*limited.lossFraction, 0.01);
  EXPECT_EQ(limited.bandwidthLimited, true);
}

}  // namespace
}  // namespace qf
