#pragma once
// The account panel's small texts, as pure functions: short identifiers, the session expiry, a device
// key's fingerprint preview and date, why a trusted device cannot be revoked, and a camera's
// permission line. Any thread.
#include "network/account_devices/account_device_inventory.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace qf {

// An identifier of at most 8 characters whole, a longer one as its first 6, "…" and its last 2.
QString shortAccountId(const QString &id);
// "Expires 2026-03-07 09:05:00 UTC" for a UTC epoch-milliseconds instant.
QString sessionExpiryLabel(qint64 epochMs);
// The first 6 bytes as 12 upper-case hexadecimal digits, then "…".
QString fingerprintPreview(const QByteArray &fingerprint);
// The local date "2026-03-07".
QString deviceDateLabel(const QDateTime &time);
// Why the record's "Revoke" is disabled, first match; none when it may be revoked.
std::optional<QString> revokeDisabledReason(const ControlPlaneAccountDeviceRecord &record,
                                            bool lastActiveInteractiveDevice);
// "Camera only", "Viewer", "Account and camera" · "software protected" or "hardware backed".
QString deviceKindText(ControlPlaneAccountDeviceKind kind);
QString deviceAssuranceText(ControlPlaneAccountDeviceAssurance assurance);
// The permission wire names sorted and joined by " · ", or "No viewer permission".
QString cameraPermissionLine(QStringList permissions);

}  // namespace qf
