#include "webrtc/engine/bandwidth_estimate.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace qf::gst {

namespace {

constexpr double kCleanLoss = 0.02;
constexpr double kHeavyLoss = 0.10;
// What an estimate may stand above what arrives: the step a sender needs to be raised by one profile.
constexpr double kDeliveredHeadroom = 1.5;
// Within a hold the estimate stays under this share of what was sent when the path was congested:
// below the step that would raise a sender into that again.
constexpr double kCongestedShare = 1.4;
constexpr double kGrowthPerSecond = 1.08;
// The sent bitrate is measured over at least a second, so that two readings close together do not
// make a rate of one packet.
constexpr double kShortestIntervalMs = 1000.0;
// Growth counts at most this long between two reports: a path silent for longer has said nothing.
constexpr double kLongestGrowthMs = 10000.0;

}  // namespace

void SenderBandwidthEstimate::measureSent(const SenderFeedback &feedback) {
  if (!feedback.bytesSent) return;
  const double bytes = *feedback.bytesSent;
  if (!countedAtMs_ || !countedBytes_ || bytes < *countedBytes_ || feedback.timestampMs < *countedAtMs_) {
    countedAtMs_ = feedback.timestampMs;
    countedBytes_ = bytes;
    sentBps_.reset();
    return;
  }
  const double elapsedMs = feedback.timestampMs - *countedAtMs_;
  if (elapsedMs < kShortestIntervalMs) return;
  sentBps_ = (bytes - *countedBytes_) * 8000.0 / elapsedMs;
  countedAtMs_ = feedback.timestampMs;
  countedBytes_ = bytes;
}

double SenderBandwidthEstimate::update(const SenderFeedback &feedback) {
  measureSent(feedback);
  const double nowMs = feedback.timestampMs;
  if (!firstReadingAtMs_) firstReadingAtMs_ = nowMs;
  // The receiver reports every few seconds and the statistics may be read more often: a report
  // already counted says nothing new.
  const bool fresh = feedback.fractionLost && std::isfinite(*feedback.fractionLost) &&
                     !(feedback.report && lastReport_ && *feedback.report == *lastReport_);
  if (!fresh) {
    noteSilence(nowMs);
    return bitrateBps_;
  }
  lastReport_ = feedback.report;
  const double elapsedMs = lastReportAtMs_ ? std::clamp(nowMs - *lastReportAtMs_, 0.0, kLongestGrowthMs) : 0.0;
  lastReportAtMs_ = nowMs;
  const double loss = std::clamp(*feedback.fractionLost, 0.0, 1.0);
  std::optional<double> delivered;
  if (sentBps_) delivered = *sentBps_ * (1.0 - loss);
  const bool congested = queued(feedback.roundTripTime) || loss >= kCleanLoss;
  if (congested) {
    lower(nowMs, loss, delivered);
  } else {
    grow(nowMs, elapsedMs, delivered);
  }
  lastCongested_ = congested;
  return bitrateBps_;
}

void SenderBandwidthEstimate::noteSilence(double nowMs) {
  const double since = lastReportAtMs_.value_or(*firstReadingAtMs_);
  if (!sentBps_ || *sentBps_ <= 0 || nowMs - since < kSilentMs) return;
  // Sending, and no report for this long: what was sent is not known to have arrived.
  lower(nowMs, 0.0, sentBps_);
  lastCongested_ = true;
}

bool SenderBandwidthEstimate::queued(std::optional<double> roundTripTime) {
  if (!roundTripTime || !std::isfinite(*roundTripTime) || *roundTripTime < 0) return false;
  const bool risen = leastRoundTripS_ && *roundTripTime >= *leastRoundTripS_ + kQueuedRoundTripS;
  leastRoundTripS_ = std::min(leastRoundTripS_.value_or(*roundTripTime), *roundTripTime);
  return risen;
}

void SenderBandwidthEstimate::grow(double nowMs, double elapsedMs, std::optional<double> deliveredBps) {
  if (deliveredBps) mostCarriedCleanBps_ = std::max(mostCarriedCleanBps_.value_or(0.0), *deliveredBps);
  if (holdUntilMs_ && nowMs >= *holdUntilMs_) {
    holdUntilMs_.reset();
    heldUnderBps_.reset();
    holdEndedAtMs_ = nowMs;
  }
  double cap = kPathCeilingBps;
  if (holdUntilMs_) {
    cap = deliveredBps ? std::min(*heldUnderBps_, *deliveredBps * kDeliveredHeadroom + 10000.0) : bitrateBps_;
  }
  if (bitrateBps_ < cap) bitrateBps_ = std::min(cap, bitrateBps_ * std::pow(kGrowthPerSecond, elapsedMs / 1000.0));
}

void SenderBandwidthEstimate::lower(double nowMs, double fractionLost, std::optional<double> deliveredBps) {
  // A sender raised beyond what its path has carried clean finds the limit at once: the step that
  // raised it may be undone on this one report, and it must not be raised into it again.
  const bool beyondCarried = sentBps_ && mostCarriedCleanBps_ && *sentBps_ > *mostCarriedCleanBps_ * 1.1;
  if ((lastCongested_ || beyondCarried) && deliveredBps && sentBps_) {
    // The path does not carry what is sent. Later congested readings of a sender already stepped
    // down (a queue still draining) do not lower what the hold stays under.
    heldUnderBps_ = std::max(heldUnderBps_.value_or(0.0), *sentBps_ * kCongestedShare);
    bitrateBps_ = std::min({bitrateBps_, *deliveredBps * kDeliveredHeadroom, *heldUnderBps_});
    if (!holdUntilMs_) {
      // A path that is congested again soon after a hold ended is probed less often.
      const bool soonAfterHold = holdEndedAtMs_ && nowMs - *holdEndedAtMs_ < holdMs_;
      holdMs_ = soonAfterHold ? std::min(holdMs_ * 2.0, kLongestHoldMs) : kHoldMs;
      holdEndedAtMs_.reset();
    }
    holdUntilMs_ = nowMs + holdMs_;
  }
  if (fractionLost > kHeavyLoss) bitrateBps_ *= 1.0 - 0.5 * fractionLost;
  bitrateBps_ = std::max(kFloorBps, bitrateBps_);
}

}  // namespace qf::gst
