#pragma once
// One camera video sender and its viewer over a simulated uplink, in simulated time, driven through
// the engine's real bandwidth estimate and the camera's real adaptation policy and budget as the
// camera's live runtime drives them. The uplink is a token bucket with a queue of `queueMs` (what
// `tc qdisc add dev lo root tbf rate R latency 400ms` makes of loopback): what does not fit is
// dropped. The sender sends `contentShare` of its profile's maximum bitrate (1: a busy picture, the
// encoder at its ceiling), the receiver reports every five seconds or so, as the RTP session draws its
// interval (fraction lost since its last report, the highest sequence number and the cumulative loss;
// the way back is not shaped), and every five seconds the sender's statistics are read into the
// estimate and the sample the adaptation takes, as the camera samples its viewers. Deterministic: the same run gives
// the same profile changes. Shared by the tests and the adaptation benchmark.
#include "support/one_viewer_adaptation.h"
#include "webrtc/engine/bandwidth_estimate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace qf::testing {

struct SimulatedUplink {
  double rateBps = 1000000.0;
  double queueMs = 400.0;
  double baseRoundTripMs = 20.0;
};

struct SimulatedVideoRun {
  // Each profile the camera applied after the viewer was admitted, with the second it was applied.
  std::vector<std::pair<double, LiveVideoProfile>> changes;
  LiveVideoProfile finalProfile = LiveVideoProfile::saver;

  std::optional<double> firstAt(LiveVideoProfile profile) const {
    for (const auto &[at, applied] : changes) {
      if (applied == profile) return at;
    }
    return std::nullopt;
  }
  // The most changes any window of `windowS` seconds holds.
  int mostChangesWithin(double windowS) const {
    int most = 0;
    for (std::size_t first = 0; first < changes.size(); ++first) {
      int count = 0;
      for (std::size_t next = first; next < changes.size(); ++next) {
        if (changes[next].first - changes[first].first < windowS) ++count;
      }
      most = std::max(most, count);
    }
    return most;
  }
  int changesWithin(double seconds) const {
    return static_cast<int>(std::count_if(changes.begin(), changes.end(),
                                          [seconds](const auto &change) { return change.first <= seconds; }));
  }
};

namespace detail {

// The path between the sender and the receiver, and the receiver's reports.
class SimulatedPath {
 public:
  explicit SimulatedPath(SimulatedUplink uplink) : uplink_(uplink) {}

  // `bits` offered during `seconds`.
  void carry(double bits, double seconds) {
    queueBits_ += bits;
    queueBits_ -= std::min(queueBits_, uplink_.rateBps * seconds);
    const double room = uplink_.rateBps * uplink_.queueMs / 1000.0;
    const double dropped = std::max(0.0, queueBits_ - room);
    queueBits_ -= dropped;
    offeredBits_ += bits;
    droppedBits_ += dropped;
  }
  // The receiver sends its report of what came since its last one.
  void report() {
    constexpr double kPacketBits = 1200.0 * 8.0;
    fractionLost_ = offeredBits_ > 0 ? droppedBits_ / offeredBits_ : 0.0;
    highestSequence_ += offeredBits_ / kPacketBits;
    packetsLost_ += droppedBits_ / kPacketBits;
    roundTripMs_ = uplink_.baseRoundTripMs + queueBits_ / uplink_.rateBps * 1000.0;
    offeredBits_ = 0;
    droppedBits_ = 0;
    reported_ = true;
  }
  bool reported() const { return reported_; }
  double fractionLost() const { return fractionLost_; }
  double roundTripMs() const { return roundTripMs_; }
  gst::ReceiverReportMark mark() const {
    return {static_cast<std::uint32_t>(highestSequence_), static_cast<std::int32_t>(packetsLost_)};
  }

 private:
  SimulatedUplink uplink_;
  double queueBits_ = 0;
  double offeredBits_ = 0;
  double droppedBits_ = 0;
  double fractionLost_ = 0;
  double highestSequence_ = 0;
  double packetsLost_ = 0;
  double roundTripMs_ = 0;
  bool reported_ = false;
};

}  // namespace detail

// The viewer is admitted at `initial` with its ceiling `maximum`, alone on the camera.
inline SimulatedVideoRun runVideoOverUplink(SimulatedUplink uplink, LiveVideoProfile initial, LiveVideoProfile maximum,
                                            double seconds, double contentShare = 1.0) {
  constexpr int kTickMs = 10;
  constexpr int kSampleMs = 5000;
  // The RTP session's report intervals, drawn from 2.5 to 7.5 s: a fixed draw, so every run is alike.
  constexpr int kReportIntervalsMs[] = {3400, 6100, 4300, 7200, 2800, 5500, 4900, 6600};
  std::size_t nextInterval = 0;
  int nextReportMs = kReportIntervalsMs[0];
  detail::SimulatedPath path(uplink);
  gst::SenderBandwidthEstimate estimate;
  OneViewerAdaptation adaptation(initial, maximum);
  double bytesSent = 0;
  SimulatedVideoRun run;
  const int endMs = static_cast<int>(seconds * 1000.0);
  for (int nowMs = kTickMs; nowMs <= endMs; nowMs += kTickMs) {
    const double ceilingBps = static_cast<double>(senderProfile(adaptation.applied()).maxBitrate);
    const double bits = ceilingBps * contentShare * kTickMs / 1000.0;
    bytesSent += bits / 8.0;
    path.carry(bits, kTickMs / 1000.0);
    if (nowMs >= nextReportMs) {
      path.report();
      nextInterval = (nextInterval + 1) % std::size(kReportIntervalsMs);
      nextReportMs += kReportIntervalsMs[nextInterval];
    }
    if (nowMs % kSampleMs != 0 || !path.reported()) continue;
    estimate.update(gst::SenderFeedback{static_cast<double>(nowMs), bytesSent, path.fractionLost(),
                                        path.roundTripMs() / 1000.0, path.mark()});
    LiveVideoNetworkSample sample;
    sample.lossFraction = path.fractionLost();
    sample.roundTripTime = std::chrono::microseconds(std::llround(path.roundTripMs() * 1000.0));
    sample.availableOutgoingBitrate = static_cast<qint64>(std::floor(estimate.bitrateBps()));
    sample.bandwidthLimited = estimate.limitsBelow(ceilingBps);
    if (const auto applied = adaptation.take(std::chrono::milliseconds(nowMs), sample)) {
      run.changes.emplace_back(nowMs / 1000.0, *applied);
    }
  }
  run.finalProfile = adaptation.applied();
  return run;
}

}  // namespace qf::testing
