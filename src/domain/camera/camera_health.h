#pragma once
// A camera's small health snapshot (battery level, power source, network transport), its wire
// object, and the observation of a snapshot at a UTC time: values the capture side measures and the
// control plane carries with a camera's presence. Immutable; any thread.
#include "core/strict_json.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace qf {

enum class CameraPowerState { battery, charging, full, external, unknown };
enum class CameraNetworkTransport { wifi, cellular, ethernet, other, unknown };

const char *cameraPowerStateWire(CameraPowerState state);
const char *cameraNetworkTransportWire(CameraNetworkTransport transport);
// Exact comparison with the wire values; anything else, text or not, is unknown.
CameraPowerState cameraPowerStateFromWire(const QString &text);
CameraPowerState cameraPowerStateFromWire(const Json &value);
CameraNetworkTransport cameraNetworkTransportFromWire(const QString &text);
CameraNetworkTransport cameraNetworkTransportFromWire(const Json &value);

class CameraHealthSnapshot {
 public:
  // A percentage outside 0..100 throws std::invalid_argument "batteryPercentage: must be null or
  // between zero and 100".
  CameraHealthSnapshot(std::optional<int> batteryPercentage, CameraPowerState powerState,
                       CameraNetworkTransport networkTransport);

  const std::optional<int> &batteryPercentage() const { return batteryPercentage_; }
  CameraPowerState powerState() const { return powerState_; }
  CameraNetworkTransport networkTransport() const { return networkTransport_; }

  // {"version": 1, "batteryPercentage": n or null, "powerState": ..., "networkTransport": ...}
  Json toWireObject() const;
  QString toString() const;
  bool operator==(const CameraHealthSnapshot &) const = default;

 private:
  std::optional<int> batteryPercentage_;
  CameraPowerState powerState_;
  CameraNetworkTransport networkTransport_;
};

class CameraHealthObservation {
 public:
  // The time must be UTC and after the epoch, else std::invalid_argument "observedAtUtc: must be
  // a positive UTC timestamp".
  CameraHealthObservation(CameraHealthSnapshot snapshot, QDateTime observedAtUtc);
  const CameraHealthSnapshot &snapshot() const { return snapshot_; }
  const QDateTime &observedAtUtc() const { return observedAtUtc_; }
  QString toString() const;
  bool operator==(const CameraHealthObservation &) const = default;

 private:
  CameraHealthSnapshot snapshot_;
  QDateTime observedAtUtc_;
};

}  // namespace qf
