#pragma once
// The camera sender's video priority and one reading of its network statistics, as the live peer
// driver reports them and the camera's adaptation reads them. Plain values.
#include <QtGlobal>

#include <chrono>
#include <optional>

namespace qf {

// Declared lowest first; primary ranks highest.
enum class LiveVideoPriority { background, standard, primary };

struct LiveVideoNetworkSample {
  std::optional<double> lossFraction;
  // Whole microseconds: the statistics report seconds with sub-millisecond precision, and the
  // adaptation thresholds must not round a 200.4 ms trip down to 200 ms.
  std::optional<std::chrono::microseconds> roundTripTime;
  std::optional<qint64> availableOutgoingBitrate;
  std::optional<bool> bandwidthLimited;
  // How many receiver reports on the sender had arrived when it was read: two samples with the same
  // count read one report (its loss and round trip), the second one again.
  std::optional<qint64> reportsReceived;

  // Every field but the report count present and within its range.
  bool isUsable() const;
  bool operator==(const LiveVideoNetworkSample &) const = default;
};

}  // namespace qf
