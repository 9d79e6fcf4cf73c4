#pragma once
// A video sender's estimate of the bitrate its path carries, the engine's own stand-in for the
// available outgoing bitrate a browser's congestion controller reports. It is grown from what the
// sender sent (its byte counter) and what the receiver's RTCP reports say arrived (the fraction lost
// and the round trip), each report counted once however often the statistics are read:
// - until the path has shown its limit it is taken to carry kPathCeilingBps, as a browser's first
//   probes find on a wide path;
// - a report of more than 10 % loss lowers the estimate by half the loss, from where it stood (one
//   burst of loss, a busy receiver falling behind, says nothing of the path);
// - a report of 2 % loss or more, or of a round trip kQueuedRoundTripS above the least this path has
//   shown (a queue filling in front of it), is congested, and so is a reading while the sender sends
//   and no new report has come for kSilentMs (the reports are lost on the way). Two congested in a
//   row, or one while the sender sends more than the path has carried clean, say the path does not
//   carry what is sent: the estimate falls to one and a half times what
//   arrived at most, and for a hold it grows only up to one and a half times what arrives and stays
//   under one and a half times what was sent then (1.4 times), so a sender stepped down for that is
//   not raised into it again while one the path carries keeps its room. The first hold lasts kHoldMs;
//   one that follows a hold that had just ended lasts twice as long, up to kLongestHoldMs;
// - any other report grows it by 8 % a second, up to kPathCeilingBps.
// The sender's own ceiling is not an input: a sender held below what its path carries (a lower
// profile) is still told the path has room. Pure arithmetic over the readings' own timestamps, one
// instance per sender, no thread of its own.
#include <cstdint>
#include <optional>

namespace qf::gst {

// What tells one RTCP receiver report from the one before it.
struct ReceiverReportMark {
  std::uint32_t highestSequence = 0;  // the extended highest sequence number received
  std::int32_t packetsLost = 0;       // cumulative
  bool operator==(const ReceiverReportMark &) const = default;
};

// One statistics reading of a sender.
struct SenderFeedback {
  double timestampMs = 0;               // of the sender's outbound report
  std::optional<double> bytesSent;      // what it has sent so far
  std::optional<double> fractionLost;   // 0..1, from the receiver's latest report
  std::optional<double> roundTripTime;  // seconds, likewise
  // The latest report's mark; without one every reading counts as a new report.
  std::optional<ReceiverReportMark> report;
};

class SenderBandwidthEstimate {
 public:
  static constexpr double kFloorBps = 50000.0;
  // Twice the highest bitrate a video sender is given: room to raise the highest profile with margin.
  static constexpr double kPathCeilingBps = 5000000.0;
  static constexpr double kHoldMs = 300000.0;
  static constexpr double kLongestHoldMs = 2400000.0;
  static constexpr double kQueuedRoundTripS = 0.25;
  // Three of the RTP session's report intervals (five seconds, drawn from 2.5 to 7.5).
  static constexpr double kSilentMs = 15000.0;

  // Folds in one reading and returns the new estimate. A reading without a loss figure, or one that
  // carries the report already counted, changes the estimate only when the reports have gone silent.
  double update(const SenderFeedback &feedback);

  double bitrateBps() const { return bitrateBps_; }

  // True when the estimate keeps the sender clearly below its ceiling (under 95 % of it).
  bool limitsBelow(double ceilingBps) const { return bitrateBps_ < ceilingBps * 0.95; }

 private:
  void measureSent(const SenderFeedback &feedback);
  void noteSilence(double nowMs);
  bool queued(std::optional<double> roundTripTime);
  void grow(double nowMs, double elapsedMs, std::optional<double> deliveredBps);
  void lower(double nowMs, double fractionLost, std::optional<double> deliveredBps);

  double bitrateBps_ = kPathCeilingBps;
  // The sent bitrate over the last interval of at least a second, and where that interval ends.
  std::optional<double> sentBps_;
  std::optional<double> countedAtMs_;
  std::optional<double> countedBytes_;
  std::optional<double> firstReadingAtMs_;
  std::optional<ReceiverReportMark> lastReport_;
  std::optional<double> lastReportAtMs_;
  std::optional<double> leastRoundTripS_;
  std::optional<double> mostCarriedCleanBps_;
  bool lastCongested_ = false;
  // The hold after the path showed its limit, what the estimate stays under meanwhile, and when the
  // last one ended.
  std::optional<double> holdUntilMs_;
  std::optional<double> heldUnderBps_;
  std::optional<double> holdEndedAtMs_;
  double holdMs_ = kHoldMs;
};

}  // namespace qf::gst
