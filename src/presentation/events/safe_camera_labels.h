#pragma once
// The one way an Events view turns a camera id into text: the Space's name for the camera when it is
// safe to show (safe text, no identifier or file name inside it, not shaped like a generated label,
// not a case-insensitive repeat), otherwise a generated "Camera N" or "Imported media N". Built once;
// immutable.
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

namespace qf {

class SafeCameraLabels {
 public:
  SafeCameraLabels() = default;
  SafeCameraLabels(const QSet<QString> &cameraIds, const QStringList &protectedValues,
                   const QMap<QString, QString> &cameraNames);

  // "Unknown camera" for an id the constructor was not given.
  QString labelFor(const QString &cameraId) const;

 private:
  QHash<QString, QString> labels_;
};

}  // namespace qf
