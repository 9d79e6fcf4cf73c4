#pragma once
// One camera video sender and its viewer over a simulated uplink, in simulated time, driven through
// the engine's real bandwidth estimate and statistics reports, the camera's real sample reader and its
// real adaptation policy and budget, as the camera's live runtime drives them. The uplink is a token
// bucket with a queue of `queueMs` (what `tc qdisc add dev lo root tbf rate R latency 400ms` makes of
// loopback): what does not fit is dropped, and during a fade nothing gets through. The sender sends
// `contentShare` of its profile's maximum bitrate (1: a busy picture, the encoder at its ceiling); the
// receiver reports at the RTP session's intervals (five seconds on average, drawn from 2.5 to 7.5: the
// fraction lost since its last report, the highest sequence number and the cumulative loss; the way
// back is not shaped), and every five seconds the sender's statistics are read as the engine writes
// them, with the latest report and however many reports came, into the sample the adaptation takes,
// as the camera samples its viewers: a report is read by one sample, or by two when none came between.
// Deterministic: the same run gives the same profile changes. Shared by the tests and the adaptation
// benchmark.
#include "media/live_driver/live_sender_sample.h"
#include "support/one_viewer_adaptation.h"
#include "webrtc/engine/bandwidth_estimate.h"
#include "webrtc/engine/stats_json.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace qf::testing {

// A stretch of time in which the uplink carries nothing (a radio fading, another device taking it).
struct SimulatedFade {
  double atS = 0;
  double forS = 0;
};

struct SimulatedUplink {
  double rateBps = 1000000.0;
  double queueMs = 400.0;
  double baseRoundTripMs = 20.0;
  std::vector<SimulatedFade> fades;
};

struct SimulatedVideoRun {
  // Each profile the camera applied after the viewer was admitted, with the second it was applied.
  std::vector<std::pair<double, LiveVideoProfile>> changes;
  LiveVideoProfile finalProfile = LiveVideoProfile::saver;
  // The second each receiver report arrived, and the samples that read a report a sample before them
  // had read (none came between).
  std::vector<double> reportsAt;
  int samplesRereadingAReport = 0;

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

constexpr std::uint32_t kSimulatedVideoSsrc = 1111;

// The path between the sender and the receiver, and the receiver's reports.
class SimulatedPath {
 public:
  explicit SimulatedPath(SimulatedUplink uplink) : uplink_(std::move(uplink)) {}

  // `bits` offered during `seconds`, ending at `nowS`.
  void carry(double bits, double seconds, double nowS) {
    offeredBits_ += bits;
    const bool faded = std::any_of(uplink_.fades.begin(), uplink_.fades.end(), [nowS](const SimulatedFade &fade) {
      return nowS > fade.atS && nowS <= fade.atS + fade.forS;
    });
    if (faded) {
      droppedBits_ += bits;
      return;
    }
    queueBits_ += bits;
    queueBits_ -= std::min(queueBits_, uplink_.rateBps * seconds);
    const double room = uplink_.rateBps * uplink_.queueMs / 1000.0;
    const double dropped = std::max(0.0, queueBits_ - room);
    queueBits_ -= dropped;
    droppedBits_ += dropped;
  }
  // The receiver sends its report of what came since its last one.
  void report() {
    constexpr double kPacketBits = 1200.0 * 8.0;
    const double fraction = offeredBits_ > 0 ? droppedBits_ / offeredBits_ : 0.0;
    highestSequence_ += offeredBits_ / kPacketBits;
    packetsLost_ += droppedBits_ / kPacketBits;
    roundTripMs_ = uplink_.baseRoundTripMs + queueBits_ / uplink_.rateBps * 1000.0;
    offeredBits_ = 0;
    droppedBits_ = 0;
    latest_ = gst::ReceiverReportBlock{kSimulatedVideoSsrc, fraction, static_cast<std::int32_t>(packetsLost_),
                                       static_cast<std::uint32_t>(highestSequence_),
                                       latest_ ? latest_->reportsReceived + 1 : 1};
  }
  // The receiver's latest report, as the engine's report log keeps it.
  const std::optional<gst::ReceiverReportBlock> &latest() const { return latest_; }
  double roundTripMs() const { return roundTripMs_; }

 private:
  SimulatedUplink uplink_;
  double queueBits_ = 0;
  double offeredBits_ = 0;
  double droppedBits_ = 0;
  double highestSequence_ = 0;
  double packetsLost_ = 0;
  double roundTripMs_ = 0;
  std::optional<gst::ReceiverReportBlock> latest_;
};

// The sender's statistics as the engine answers getStats for it: its outbound report, the receiver's
// latest report on it and the estimate's selected pair, read by the camera's own sample reader.
inline LiveVideoNetworkSample readSimulatedSender(double nowMs, double bytesSent, double ceilingBps,
                                                  const SimulatedPath &path, gst::SenderBandwidthEstimate &estimate,
                                                  LiveSenderCounters &counters) {
  const gst::StatsSender sender{kSimulatedVideoSsrc, QStringLiteral("video")};
  Json reports = Json::array();
  reports.push_back(Json{{"id", "outbound"},
                         {"type", "outbound-rtp"},
                         {"timestamp", nowMs},
                         {"values", {{"ssrc", kSimulatedVideoSsrc}, {"kind", "video"}, {"bytesSent", bytesSent}}}});
  gst::SenderStatsReading reading;
  reading.outboundId = QStringLiteral("outbound");
  reading.timestampMs = nowMs;
  reading.bytesSent = bytesSent;
  if (path.latest()) {
    reading.pathRoundTripTime = path.roundTripMs() / 1000.0;
    gst::addReceiverReport(reports, reading, sender, *path.latest());
  }
  estimate.update(reading.feedback());
  gst::addSenderEstimate(reports, reading, estimate.bitrateBps(), estimate.limitsBelow(ceilingBps),
                         QStringLiteral("pair"));
  std::vector<StatsReport> read;
  for (const auto &report : reports) {
    read.push_back({QString::fromStdString(report["id"].get<std::string>()),
                    QString::fromStdString(report["type"].get<std::string>()), report["timestamp"].get<double>(),
                    report["values"]});
  }
  return readLiveSenderSample(read, counters);
}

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
  detail::SimulatedPath path(std::move(uplink));
  gst::SenderBandwidthEstimate estimate;
  LiveSenderCounters counters;
  OneViewerAdaptation adaptation(initial, maximum);
  double bytesSent = 0;
  std::optional<qint64> lastReportRead;
  SimulatedVideoRun run;
  const int endMs = static_cast<int>(seconds * 1000.0);
  for (int nowMs = kTickMs; nowMs <= endMs; nowMs += kTickMs) {
    const double ceilingBps = static_cast<double>(senderProfile(adaptation.applied()).maxBitrate);
    const double bits = ceilingBps * contentShare * kTickMs / 1000.0;
    bytesSent += bits / 8.0;
    path.carry(bits, kTickMs / 1000.0, nowMs / 1000.0);
    if (nowMs >= nextReportMs) {
      path.report();
      run.reportsAt.push_back(nowMs / 1000.0);
      nextInterval = (nextInterval + 1) % std::size(kReportIntervalsMs);
      nextReportMs += kReportIntervalsMs[nextInterval];
    }
    if (nowMs % kSampleMs != 0) continue;
    const LiveVideoNetworkSample sample =
        detail::readSimulatedSender(nowMs, bytesSent, ceilingBps, path, estimate, counters);
    if (sample.reportsReceived && sample.reportsReceived == lastReportRead) ++run.samplesRereadingAReport;
    if (sample.reportsReceived) lastReportRead = sample.reportsReceived;
    if (const auto applied = adaptation.take(std::chrono::milliseconds(nowMs), sample)) {
      run.changes.emplace_back(nowMs / 1000.0, *applied);
    }
  }
  run.finalProfile = adaptation.applied();
  return run;
}

}  // namespace qf::testing
