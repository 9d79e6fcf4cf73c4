/*
 * Maps the pairing enums to fixed texts and, for role and purpose, back again. Reading is exact
 * and case-sensitive, and an unknown text gives nothing instead of a default. A new enumerator
 * needs its text in both directions, or what is written can't be read back.
 */
#include "domain/pairing/pairing_types.h"

namespace qf {

QString pairingRoleName(PairingRole role) {
  return role == PairingRole::camera ? QStringLiteral("camera") : QStringLiteral("viewer");
}

std::optional<PairingRole> pairingRoleFromName(const QString &name) {
  if (name == QStringLiteral("camera")) return PairingRole::camera;
  if (name == QStringLiteral("viewer")) return PairingRole::viewer;
  return std::nullopt;
}

QString pairingPurposeWire(PairingPurpose purpose) {
  switch (purpose) {
    case PairingPurpose::legacyLive: return QStringLiteral("legacy_live");
    case PairingPurpose::cameraEnrollment: return QStringLiteral("camera_enrollment");
    case PairingPurpose::accountDeviceTransfer: return QStringLiteral("account_device_transfer");
  }
  // Reached only by a value outside the enumerators; pairingPurposeFromWire does not accept the
  // null string returned here.
  return {};
}

std::optional<PairingPurpose> pairingPurposeFromWire(const QString &wire) {
  if (wire == QStringLiteral("legacy_live")) return PairingPurpose::legacyLive;
  if (wire == QStringLiteral("camera_enrollment")) return PairingPurpose::cameraEnrollment;
  if (wire == QStringLiteral("account_device_transfer")) return PairingPurpose::accountDeviceTransfer;
  return std::nullopt;
}

QString pairingStatusName(PairingStatus status) {
  return status == PairingStatus::pending ? QStringLiteral("pending") : QStringLiteral("confirmed");
}

}  // namespace qf
