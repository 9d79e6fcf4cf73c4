#pragma once
// The roles and purposes of a direct pairing. The camera role always creates the offer and the viewer
// role joins it, whatever the purpose. Their texts are the wire and stored forms.
#include <QString>

#include <optional>

namespace qf {

enum class PairingRole { camera, viewer };

enum class PairingPurpose { legacyLive, cameraEnrollment, accountDeviceTransfer };

enum class PairingStatus { pending, confirmed };

// "camera", "viewer".
QString pairingRoleName(PairingRole role);
std::optional<PairingRole> pairingRoleFromName(const QString &name);

// "legacy_live", "camera_enrollment", "account_device_transfer".
QString pairingPurposeWire(PairingPurpose purpose);
std::optional<PairingPurpose> pairingPurposeFromWire(const QString &wire);

// "pending", "confirmed".
QString pairingStatusName(PairingStatus status);

}  // namespace qf
