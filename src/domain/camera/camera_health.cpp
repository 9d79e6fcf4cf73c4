/*
 * Converts camera health between enum values, wire words and a JSON object, and checks the values
 * when they are built. Reading is lenient, as an unrecognised word becomes unknown, while the
 * constructors are strict and throw. An observation wraps a snapshot that has already passed its
 * own check and adds only the rule for its time. The wire object and the printed forms take their
 * words from the same two functions.
 */
#include "domain/camera/camera_health.h"

#include "core/json_fields.h"

#include <stdexcept>

namespace qf {

// The unknown case leaves the switch, so it shares the last return with a value outside the
// enumerators. The returned pointer refers to a literal and needs no freeing.
const char *cameraPowerStateWire(CameraPowerState state) {
  switch (state) {
    case CameraPowerState::battery: return "battery";
    case CameraPowerState::charging: return "charging";
    case CameraPowerState::full: return "full";
    case CameraPowerState::external: return "external";
    case CameraPowerState::unknown: break;
  }
  return "unknown";
}

const char *cameraNetworkTransportWire(CameraNetworkTransport transport) {
  switch (transport) {
    case CameraNetworkTransport::wifi: return "wifi";
    case CameraNetworkTransport::cellular: return "cellular";
    case CameraNetworkTransport::ethernet: return "ethernet";
    case CameraNetworkTransport::other: return "other";
    case CameraNetworkTransport::unknown: break;
  }
  return "unknown";
}

CameraPowerState cameraPowerStateFromWire(const QString &text) {
  // Reading searches the words that the writing function gives, so the spelling lives in one
  // place. A new state must also join this list, or its word would read back as unknown.
  for (auto state : {CameraPowerState::battery, CameraPowerState::charging, CameraPowerState::full,
                     CameraPowerState::external, CameraPowerState::unknown}) {
    if (text == QLatin1String(cameraPowerStateWire(state))) return state;
  }
  return CameraPowerState::unknown;
}

CameraPowerState cameraPowerStateFromWire(const Json &value) {
  const auto text = exactValue<QString>(value);
  return text ? cameraPowerStateFromWire(*text) : CameraPowerState::unknown;
}

CameraNetworkTransport cameraNetworkTransportFromWire(const QString &text) {
  for (auto transport :
       {CameraNetworkTransport::wifi, CameraNetworkTransport::cellular, CameraNetworkTransport::ethernet,
        CameraNetworkTransport::other, CameraNetworkTransport::unknown}) {
    // The comparison is case-sensitive: "wifi" matches, "WiFi" falls through to unknown.
    if (text == QLatin1String(cameraNetworkTransportWire(transport))) return transport;
  }
  return CameraNetworkTransport::unknown;
}

CameraNetworkTransport cameraNetworkTransportFromWire(const Json &value) {
  const auto text = exactValue<QString>(value);
  return text ? cameraNetworkTransportFromWire(*text) : CameraNetworkTransport::unknown;
}

CameraHealthSnapshot::CameraHealthSnapshot(std::optional<int> batteryPercentage, CameraPowerState powerState,
                                           CameraNetworkTransport networkTransport)
    : batteryPercentage_(batteryPercentage), powerState_(powerState), networkTransport_(networkTransport) {
  // No percentage at all is valid and skips the range test; 0 and 100 are both accepted.
  if (batteryPercentage_ && (*batteryPercentage_ < 0 || *batteryPercentage_ > 100)) {
    throw std::invalid_argument("batteryPercentage: must be null or between zero and 100");
  }
}

Json CameraHealthSnapshot::toWireObject() const {
  // Json keeps insertion order, so the order of these assignments is the key order in the written
  // text.
  Json wire = Json::object();
  wire["version"] = 1;
  // A missing level is written as an explicit null, so the key is present in either case.
  wire["batteryPercentage"] = batteryPercentage_ ? Json(*batteryPercentage_) : Json(nullptr);
  wire["powerState"] = cameraPowerStateWire(powerState_);
  wire["networkTransport"] = cameraNetworkTransportWire(networkTransport_);
  return wire;
}

QString CameraHealthSnapshot::toString() const {
  return QStringLiteral("CameraHealthSnapshot(batteryPercentage: ") +
         (batteryPercentage_ ? QString::number(*batteryPercentage_) : QStringLiteral("null")) +
         QStringLiteral(", powerState: ") + QString::fromLatin1(cameraPowerStateWire(powerState_)) +
         QStringLiteral(", networkTransport: ") + QString::fromLatin1(cameraNetworkTransportWire(networkTransport_)) +
         QStringLiteral(")");
}

CameraHealthObservation::CameraHealthObservation(CameraHealthSnapshot snapshot, QDateTime observedAtUtc)
    : snapshot_(std::move(snapshot)), observedAtUtc_(std::move(observedAtUtc)) {
  // The checks read the member because the parameter has already been moved from. A local time is
  // refused even when it names the same instant, and so is the epoch itself, at 0 milliseconds.
  if (!observedAtUtc_.isValid() || observedAtUtc_.timeSpec() != Qt::UTC || observedAtUtc_.toMSecsSinceEpoch() <= 0) {
    throw std::invalid_argument("observedAtUtc: must be a positive UTC timestamp");
  }
}

QString CameraHealthObservation::toString() const {
  return QStringLiteral("CameraHealthObservation(snapshot: ") + snapshot_.toString() +
         QStringLiteral(", observedAtUtc: ") + observedAtUtc_.toString(Qt::ISODateWithMs) + QStringLiteral(")");
}

}  // namespace qf
