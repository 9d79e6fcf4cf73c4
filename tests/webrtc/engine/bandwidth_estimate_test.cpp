/*
 * Replays tables of sender readings into a bandwidth estimate and checks the bitrate after each
 * one. A row feeds one fresh estimate in order, so an expected value depends on the readings
 * before it. The test turns the bitrate of a row into a running byte count and the report number
 * into a mark, because the estimate has to work out for itself what was sent and whether a report
 * is new. The rows cover loss, silence, rising round trips, and the hold and growth that follow a
 * fall.
 */
#include "webrtc/engine/bandwidth_estimate.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qf::gst {
namespace {

// One statistics reading: when it was taken, the bitrate sent since the reading before (none: the
// sender's byte counter is not read), the loss its receiver report gives, and which report that is
// (the same number: the same report read again; 0: a report without a mark), and the round trip.
struct Reading {
  // Times must ascend within a row, since the bytes of a step are computed from the difference to
  // the reading before.
  double atMs;
  std::optional<double> sentBps;
  // A fraction from 0 to 1, so 0.17 means 17 %.
  std::optional<double> fractionLost;
  int report;
  double expectedBps;
  // The rows place the turn between 1071000, which limits the balanced sender, and 1296000, which
  // does not.
  bool limitsBalanced;  // the estimate holds a balanced sender (1.2 Mbit/s) below its ceiling
  // In seconds, unlike atMs. The default lets rows that do not deal with the round trip leave it
  // out.
  std::optional<double> roundTripS = std::nullopt;
};

struct Case {
  const char *name;
  std::vector<Reading> readings;
};

// Thin-path readings of a sender at balanced (1.2 Mbit/s) whose path carries about 1 Mbit/s: 17 %
// of it is lost in two reports in a row; it is then stepped down to saver (450 kbit/s), which the
// path carries.
std::vector<Reading> steppedDownOnAThinPath() {
  // The first lossy report takes half its loss off the estimate: 5000000 * (1 - 0.17 / 2) =
  // 4575000. The second starts from what arrived, 1200000 * 0.83 = 996000, and gives 996000 * 1.5
  // * 0.915 = 1367010. The last reading comes 290 s after that fall and still expects the same
  // value, so the hold is running when further readings are joined on.
  return {{0, 1200000.0, 0.0, 1, 5000000.0, false},
          {5000, 1200000.0, 0.17, 2, 4575000.0, false},
          {10000, 1200000.0, 0.17, 3, 1367010.0, false},
          {15000, 450000.0, 0.0, 4, 1367010.0, false},
          {300000, 450000.0, 0.0, 5, 1367010.0, false}};
}

// The first list is taken by value, so the function can grow its own copy and return it.
std::vector<Reading> join(std::vector<Reading> first, const std::vector<Reading> &then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

TEST(SenderBandwidthEstimate, FollowsWhatWasSentAndWhatTheReceiverReported) {
  // With little loss the fall stops at 1.4 times what was sent: 2500000 * 1.4 = 3500000 and
  // 1200000 * 1.4 = 1680000. Growth compounds, 1367010 * 1.08^10 = 2951272.06, and never passes
  // 5000000. It counts from the last new report: the repeat at 1500 ms is skipped, so 2000 ms
  // gives 4250000 * 1.08 = 4590000. In the row with the doubled hold the last step spans 25 s but
  // grows by 10 s' worth.
  const Case cases[] = {
      {"starts at the path's ceiling and holds without a loss figure",
       {{0, std::nullopt, std::nullopt, 0, 5000000.0, false}, {5000, 1200000.0, std::nullopt, 0, 5000000.0, false}}},
      {"a report read again is counted once",
       {{1000, std::nullopt, 0.3, 1, 4250000.0, false},
        {1500, std::nullopt, 0.3, 1, 4250000.0, false},
        {2000, std::nullopt, 0.0, 2, 4590000.0, false}}},
      {"without marks every reading is a new report",
       {{1000, std::nullopt, 0.3, 0, 4250000.0, false}, {2000, std::nullopt, 0.3, 0, 3612500.0, false}}},
      {"10 % loss is no heavy loss, 2 % is congestion, under 2 % grows",
       {{0, std::nullopt, 0.5, 1, 3750000.0, false},
        {1000, std::nullopt, 0.10, 2, 3750000.0, false},
        {2000, std::nullopt, 0.02, 3, 3750000.0, false},
        {3000, std::nullopt, 0.019, 4, 4050000.0, false}}},
      {"a lone burst at a low profile lowers from the estimate and grows back by 8 % a second",
       {{0, 450000.0, 0.0, 1, 5000000.0, false},
        {5000, 450000.0, 0.5, 2, 3750000.0, false},
        {10000, 450000.0, 0.0, 3, 5000000.0, false}}},
      {"loss in two reports in a row falls to 1.5 times what arrived, and the hold keeps it there",
       join(steppedDownOnAThinPath(), {{310000, 450000.0, 0.0, 6, 2951272.06, false}})},
      {"a path that loses again soon after its hold ended is held twice as long",
       join(steppedDownOnAThinPath(), {{310000, 450000.0, 0.0, 6, 2951272.06, false},
                                       {315000, 1200000.0, 0.17, 7, 1367010.0, false},
                                       {320000, 450000.0, 0.0, 8, 1367010.0, false},
                                       {900000, 450000.0, 0.0, 9, 1367010.0, false},
                                       {925000, 450000.0, 0.0, 10, 2951272.06, false}})},
      {"one congested report while sending more than the path ever carried clean is its limit",
       {{0, 450000.0, 0.0, 1, 5000000.0, false},
        {5000, 450000.0, 0.0, 2, 5000000.0, false},
        {10000, 1200000.0, 0.2, 3, 1296000.0, false},
        {15000, 450000.0, 0.0, 4, 1296000.0, false}}},
      {"reports gone silent while the sender sends are congestion too",
       {{0, 1200000.0, 0.0, 1, 5000000.0, false},
        {10000, 1200000.0, 0.0, 1, 5000000.0, false},
        {15000, 1200000.0, 0.0, 1, 5000000.0, false},
        {20000, 1200000.0, 0.0, 1, 1680000.0, false},
        {25000, 450000.0, 0.0, 2, 1680000.0, false}}},
      {"stepped down from full within the hold, a sender keeps room for balanced but not for full",
       {{0, 2500000.0, 0.0, 1, 5000000.0, false},
        {5000, 2500000.0, 0.03, 2, 5000000.0, false},
        {10000, 2500000.0, 0.03, 3, 3500000.0, false},
        {15000, 1200000.0, 0.0, 4, 3500000.0, false},
        {300000, 1200000.0, 0.0, 5, 3500000.0, false},
        {315000, 1200000.0, 0.0, 6, 5000000.0, false}}},
      {"total loss stops at the floor",
       {{0, 1000000.0, 1.0, 1, 2500000.0, false},
        {5000, 1000000.0, 1.0, 2, 50000.0, true},
        {10000, 1000000.0, 1.0, 3, 50000.0, true}}},
      {"without what was sent, repeated loss lowers only from the estimate",
       {{0, std::nullopt, 0.05, 1, 5000000.0, false},
        {5000, std::nullopt, 0.05, 2, 5000000.0, false},
        {10000, std::nullopt, 0.5, 3, 3750000.0, false},
        {15000, std::nullopt, 0.0, 4, 5000000.0, false}}},
      {"a round trip far above the least the path showed is a queue filling: twice in a row is its limit",
       {{0, 1200000.0, 0.0, 1, 5000000.0, false, 0.02},
        {5000, 1200000.0, 0.0, 2, 5000000.0, false, 0.3},
        {10000, 1200000.0, 0.01, 3, 1680000.0, false, 0.45},
        {15000, 450000.0, 0.0, 4, 1680000.0, false, 0.25},
        {20000, 450000.0, 0.0, 5, 1680000.0, false, 0.02}}},
      {"a round trip that rises less is no queue",
       {{0, 1200000.0, 0.0, 1, 5000000.0, false, 0.02},
        {5000, 1200000.0, 0.5, 2, 3750000.0, false, 0.02},
        {10000, 1200000.0, 0.0, 3, 5000000.0, false, 0.26}}},
      {"a heavy loss on a thin path holds a balanced sender below its ceiling",
       {{0, 1200000.0, 0.0, 1, 5000000.0, false},
        {5000, 1200000.0, 0.3, 2, 4250000.0, false},
        {10000, 1200000.0, 0.3, 3, 1071000.0, true}}},
  };

  for (const auto &c : cases) {
    // A new estimate for each row, so no hold or earlier loss leaks into the next one.
    SenderBandwidthEstimate estimate;
    double bytes = 0;
    std::optional<double> lastAt;
    for (std::size_t step = 0; step < c.readings.size(); ++step) {
      const Reading &reading = c.readings[step];
      // Bits per second times milliseconds, divided by 8000, gives bytes: 1200000 over 5000 ms
      // adds 750000. The first reading adds nothing, as no interval precedes it.
      if (reading.sentBps && lastAt) bytes += *reading.sentBps * (reading.atMs - *lastAt) / 8000.0;
      lastAt = reading.atMs;
      SenderFeedback feedback{reading.atMs, std::nullopt, reading.fractionLost, reading.roundTripS, std::nullopt};
      // The count is left unset when the row gives no bitrate; a zero would read as a sender that
      // sent nothing.
      if (reading.sentBps) feedback.bytesSent = bytes;
      // Equal report numbers give equal marks, which is how a repeated report is recognised. For 0
      // no mark is set, and each such reading counts as a new report.
      if (reading.report != 0)
        feedback.report = ReceiverReportMark{static_cast<std::uint32_t>(reading.report * 100), 0};
      const double returned = estimate.update(feedback);
      // The tolerance allows for expected values written with two decimals.
      EXPECT_NEAR(returned, reading.expectedBps, 0.01) << c.name << ", step " << step;
      // Compared exactly, because the getter must give the very value that update returned.
      EXPECT_EQ(estimate.bitrateBps(), returned) << c.name << ", step " << step;
      EXPECT_EQ(estimate.limitsBelow(1200000.0), reading.limitsBalanced) << c.name << ", step " << step;
    }
  }
}

}  // namespace
}  // namespace qf::gst
