/*
 * Collects zone and link names from the tzdata text into a set, falls back to Qt's own list when
 * that set is empty, and answers lookups from one cached result.
 */
#include "platform/time_zones/system_time_zones.h"

#include <QFile>
#include <QTimeZone>

namespace qf {
namespace {

// Where Debian's tzdata keeps its compact source: every zone ("Z name ...") and every link
// ("L target name"), the backward-compatible names included.
constexpr char kTzdataSource[] = "/usr/share/zoneinfo/tzdata.zi";

}  // namespace

QSet<QString> timeZoneNamesOfTzdataSource(const QByteArray &source) {
  QSet<QString> names;
  for (const QByteArray &line : source.split('\n')) {
    // Runs of whitespace collapse to one space first, so field positions hold: "L Etc/UTC UTC"
    // gives three fields and adds "UTC".
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 2 && fields.at(0) == "Z") names.insert(QString::fromUtf8(fields.at(1)));
    if (fields.size() >= 3 && fields.at(0) == "L") names.insert(QString::fromUtf8(fields.at(2)));
  }
  return names;
}

QSet<QString> systemTimeZoneNamesFrom(const QString &tzdataPath) {
  QSet<QString> names;
  QFile file(tzdataPath);
  if (file.open(QIODevice::ReadOnly)) names = timeZoneNamesOfTzdataSource(file.readAll());
  if (names.isEmpty()) {
    for (const QByteArray &id : QTimeZone::availableTimeZoneIds()) names.insert(QString::fromUtf8(id));
  }
  names.insert(QStringLiteral("Etc/UTC"));
  return names;
}

bool isSystemTimeZoneName(const QString &name) {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls still load
  // the list once.
  static const QSet<QString> names = systemTimeZoneNamesFrom(QString::fromLatin1(kTzdataSource));
  return names.contains(name);
}

}  // namespace qf
