/*
 * Builds an id-to-label table in two passes over the sorted union of the given ids and the ids
 * that have names. The first pass accepts usable names and reserves them in lower case; the second
 * numbers the remaining cameras around them. Sorting makes the result depend on the ids and not on
 * set order.
 */
#include "presentation/events/safe_camera_labels.h"

#include "core/safe_display_text.h"

#include <QRegularExpression>

#include <algorithm>

namespace qf {
namespace {

const QString kUnknownCamera = QStringLiteral("Unknown camera");

bool isImportedCameraId(const QString &id) {
  // The anchors \A and \z demand that the whole id matches, with no allowance for a trailing
  // newline.
  static const QRegularExpression pattern(QStringLiteral("\\Aportable-import:[a-f0-9]{64}\\z"));
  return pattern.match(id).hasMatch();
}

bool looksGenerated(const QString &name) {
  static const QRegularExpression pattern(
      QStringLiteral("\\A(?:Camera [1-9][0-9]*( \\([1-9][0-9]*\\))?|Imported media [1-9][0-9]*)\\z"),
      QRegularExpression::CaseInsensitiveOption);
  return pattern.match(name).hasMatch();
}

}  // namespace

SafeCameraLabels::SafeCameraLabels(const QSet<QString> &cameraIds, const QStringList &protectedValues,
                                   const QMap<QString, QString> &cameraNames) {
  QSet<QString> known = cameraIds;
  for (auto it = cameraNames.cbegin(); it != cameraNames.cend(); ++it) known.insert(it.key());
  QStringList sorted(known.begin(), known.end());
  std::sort(sorted.begin(), sorted.end());
  QStringList fragments = sorted;
  for (const QString &value : protectedValues) {
    // Each string contains the empty string, so an empty fragment would refuse each name.
    if (!value.isEmpty()) fragments.append(value);
  }
  // Reserving the fallback text keeps a camera from being named like an unknown one.
  QSet<QString> used{kUnknownCamera.toLower()};
  QHash<QString, QString> accepted;
  for (const QString &id : sorted) {
    if (isImportedCameraId(id)) continue;
    const QString name = cameraNames.value(id).trimmed();
    if (!isSafeDisplayText(name, 256, 128)) continue;
    const bool holdsFragment = std::any_of(fragments.cbegin(), fragments.cend(),
                                           [&](const QString &fragment) { return name.contains(fragment); });
    // When two names differ only in case, the id that sorts first keeps its name and the other
    // gets a generated label.
    if (holdsFragment || looksGenerated(name) || used.contains(name.toLower())) continue;
    accepted.insert(id, name);
    used.insert(name.toLower());
  }
  int imported = 0;
  for (int index = 0; index < sorted.size(); ++index) {
    const QString &id = sorted.at(index);
    QString label;
    if (isImportedCameraId(id)) {
      label = QStringLiteral("Imported media %1").arg(++imported);
      used.insert(label.toLower());
    } else if (accepted.contains(id)) {
      label = accepted.value(id);
    } else {
      // The number is the position among all ids, not among unnamed ones: an unnamed camera, an
      // imported id and another unnamed camera become Camera 1, Imported media 1 and Camera 3.
      const QString base = QStringLiteral("Camera %1").arg(index + 1);
      label = base;
      for (int n = 2; used.contains(label.toLower()); ++n) label = QStringLiteral("%1 (%2)").arg(base).arg(n);
      used.insert(label.toLower());
    }
    labels_.insert(id, label);
  }
}

QString SafeCameraLabels::labelFor(const QString &cameraId) const { return labels_.value(cameraId, kUnknownCamera); }

}  // namespace qf
