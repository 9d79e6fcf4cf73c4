/*
 * Condenses one set of statistics reports into a single network sample, or into an empty one when
 * the reports are ambiguous or incomplete. It first picks the outbound stream, then the remote
 * report and candidate pair that go with it, and reads the figures from those three. The counters
 * passed in link one reading to the next, so the same object has to be handed over each time for
 * the loss fallback to work.
 */
#include "media/live_driver/live_sender_sample.h"

#include <cmath>

namespace qf {

namespace {

// A finite non-negative number, or none.
std::optional<double> liveStatNumber(const Json &values, const char *key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

// A finite non-negative whole number, or none.
std::optional<qint64> liveStatCount(const Json &values, const char *key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<qint64>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value >= 0 ? std::optional<qint64>(value) : std::nullopt;
  }
  const auto number = liveStatNumber(values, key);
  // A count may also arrive as a floating-point number: 12.0 is taken, 12.5 is not. Up to 9.0e15,
  // which is below 2^53, a double holds whole numbers exactly.
  if (!number || std::floor(*number) != *number || *number > 9.0e15) return std::nullopt;
  return static_cast<qint64>(*number);
}

std::optional<QString> liveStatText(const Json &values, const char *key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// "kind", else "mediaType": absent or "video".
bool liveStatIsVideoOrUnknown(const Json &values) {
  auto kind = liveStatText(values, "kind");
  // A "kind" that is present but not text rules the report out instead of passing as unknown.
  if (!kind && values.contains("kind")) return false;
  if (!kind) {
    kind = liveStatText(values, "mediaType");
    if (!kind && values.contains("mediaType")) return false;
  }
  return !kind || *kind == QLatin1String("video");
}

bool liveStatFlag(const Json &values, const char *key) {
  auto it = values.find(key);
  return it != values.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

LiveVideoNetworkSample readLiveSenderSample(const std::vector<StatsReport> &reports, LiveSenderCounters &counters) {
  const StatsReport *outbound = nullptr;
  int outboundCount = 0;
  for (const auto &report : reports) {
    if (report.type == QLatin1String("outbound-rtp") && liveStatIsVideoOrUnknown(report.values)) {
      outbound = &report;
      ++outboundCount;
    }
  }
  // Past this check outbound is not null, which the next loop relies on.
  if (outboundCount != 1) return LiveVideoNetworkSample{};
  const StatsReport *remote = nullptr;
  const StatsReport *pair = nullptr;
  int remoteCount = 0;
  int pairCount = 0;
  for (const auto &report : reports) {
    if (report.type == QLatin1String("remote-inbound-rtp") && liveStatIsVideoOrUnknown(report.values)) {
      const auto localId = liveStatText(report.values, "localId");
      // A report without a localId is accepted; one that has it must name the chosen outbound
      // stream.
      if (report.values.contains("localId") && localId != outbound->id) continue;
      remote = &report;
      ++remoteCount;
    }
    // The selected flag is enough by itself; a nominated pair must also have succeeded.
    if (report.type == QLatin1String("candidate-pair") &&
        (liveStatFlag(report.values, "selected") ||
         (liveStatFlag(report.values, "nominated") &&
          liveStatText(report.values, "state") == QStringLiteral("succeeded")))) {
      pair = &report;
      ++pairCount;
    }
  }
  if (remoteCount != 1 || pairCount != 1) return LiveVideoNetworkSample{};

  const auto available = liveStatNumber(pair->values, "availableOutgoingBitrate");
  auto roundTrip = liveStatNumber(remote->values, "roundTripTime");
  // The round trip of the remote report is preferred; the pair's own figure only fills the gap.
  if (!roundTrip) roundTrip = liveStatNumber(pair->values, "currentRoundTripTime");
  const auto reason = liveStatText(outbound->values, "qualityLimitationReason");
  if (!available || !roundTrip || !reason) return LiveVideoNetworkSample{};
  if (*reason != QLatin1String("none") && *reason != QLatin1String("cpu") && *reason != QLatin1String("bandwidth") &&
      *reason != QLatin1String("other")) {
    return LiveVideoNetworkSample{};
  }

  std::optional<double> fraction;
  if (auto reported = remote->values.find("fractionLost"); reported != remote->values.end() && reported->is_number()) {
    const double value = reported->get<double>();
    if (std::isfinite(value) && value >= 0.0 && value <= 1.0) fraction = value;
  }
  const auto sent = liveStatCount(outbound->values, "packetsSent");
  const auto lost = liveStatCount(remote->values, "packetsLost");
  // Used only when no fraction was reported. From 1000 sent and 10 lost to 1200 and 14, the loss
  // is 4 / 200 = 0.02. A first reading has nothing to compare with and stays without a fraction.
  if (!fraction && sent && lost && counters.packetsSent && counters.packetsLost) {
    const qint64 sentDelta = *sent - *counters.packetsSent;
    const qint64 lostDelta = *lost - *counters.packetsLost;
    // Counters that ran backwards, or more losses than packets sent, give no fraction; requiring
    // new packets also rules out a division by zero.
    if (sentDelta > 0 && lostDelta >= 0 && lostDelta <= sentDelta) {
      fraction = static_cast<double>(lostDelta) / static_cast<double>(sentDelta);
    }
  }
  // Stored before the fraction is checked, so a reading that ends up empty still serves as the
  // base for the next one.
  counters.packetsSent = sent;
  counters.packetsLost = lost;
  if (!fraction) return LiveVideoNetworkSample{};

  LiveVideoNetworkSample sample;
  sample.lossFraction = fraction;
  sample.roundTripTime = std::chrono::microseconds(std::llround(*roundTrip * 1'000'000.0));
  sample.availableOutgoingBitrate = static_cast<qint64>(std::floor(*available));
  // The limits "cpu" and "other" give a known false, not an empty value, so the sample stays
  // usable.
  sample.bandwidthLimited = *reason == QLatin1String("bandwidth");
  sample.reportsReceived = liveStatCount(remote->values, "reportsReceived");
  return sample;
}

}  // namespace qf
