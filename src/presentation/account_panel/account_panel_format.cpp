#include "presentation/account_panel/account_panel_format.h"

#include <QTimeZone>

namespace qf {

QString shortAccountId(const QString &id) {
  if (id.size() <= 8) return id;
  return id.left(6) + QChar(0x2026) + id.right(2);
}

QString sessionExpiryLabel(qint64 epochMs) {
  const QDateTime utc = QDateTime::fromMSecsSinceEpoch(epochMs, QTimeZone::utc());
  const QDate date = utc.date();
  const QTime time = utc.time();
  return QStringLiteral("Expires %1-%2-%3 %4:%5:%6 UTC")
      .arg(date.year())
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'))
      .arg(time.hour(), 2, 10, QLatin1Char('0'))
      .arg(time.minute(), 2, 10, QLatin1Char('0'))
      .arg(time.second(), 2, 10, QLatin1Char('0'));
}

QString fingerprintPreview(const QByteArray &fingerprint) {
  return QString::fromLatin1(fingerprint.left(6).toHex()).toUpper() + QChar(0x2026);
}

QString deviceDateLabel(const QDateTime &time) {
  const QDate date = time.toLocalTime().date();
  return QStringLiteral("%1-%2-%3")
      .arg(date.year())
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'));
}

std::optional<QString> revokeDisabledReason(const ControlPlaneAccountDeviceRecord &record,
                                            bool lastActiveInteractiveDevice) {
  if (record.isRevoked()) return QStringLiteral("This device is already revoked.");
  if (record.isCurrent()) return QStringLiteral("The current device cannot revoke itself.");
  if (record.kind() == ControlPlaneAccountDeviceKind::camera) {
    return QStringLiteral("Camera-only keys are managed from camera enrollment, not here.");
  }
  if (lastActiveInteractiveDevice) return QStringLiteral("The last active interactive device cannot be revoked.");
  return std::nullopt;
}

QString deviceKindText(ControlPlaneAccountDeviceKind kind) {
  switch (kind) {
    case ControlPlaneAccountDeviceKind::camera: return QStringLiteral("Camera only");
    case ControlPlaneAccountDeviceKind::viewer: return QStringLiteral("Viewer");
    case ControlPlaneAccountDeviceKind::both: return QStringLiteral("Account and camera");
  }
  return {};
}

QString deviceAssuranceText(ControlPlaneAccountDeviceAssurance assurance) {
  return assurance == ControlPlaneAccountDeviceAssurance::hardwareBacked ? QStringLiteral("hardware backed")
                                                                         : QStringLiteral("software protected");
}

QString cameraPermissionLine(QStringList permissions) {
  if (permissions.isEmpty()) return QStringLiteral("No viewer permission");
  permissions.sort();
  return permissions.join(QStringLiteral(" · "));
}

}  // namespace qf
