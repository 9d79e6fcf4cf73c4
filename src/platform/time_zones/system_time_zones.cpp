#include "platform/time_zones/system_time_zones.h"

#include <QFile>

namespace qf {
namespace {

// Where Debian's tzdata keeps its compact source: every zone ("Z name ...") and every link
// ("L target name"), the backward-compatible names included.
constexpr char kTzdataSource[] = "/usr/share/zoneinfo/tzdata.zi";

QSet<QString> readSystemTimeZoneNames() {
  QFile file(QString::fromLatin1(kTzdataSource));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return timeZoneNamesOfTzdataSource(file.readAll());
}

}  // namespace

QSet<QString> timeZoneNamesOfTzdataSource(const QByteArray &source) {
  QSet<QString> names;
  for (const QByteArray &line : source.split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 2 && fields.at(0) == "Z") names.insert(QString::fromUtf8(fields.at(1)));
    if (fields.size() >= 3 && fields.at(0) == "L") names.insert(QString::fromUtf8(fields.at(2)));
  }
  return names;
}

bool isSystemTimeZoneName(const QString &name) {
  static const QSet<QString> names = readSystemTimeZoneNames();
  return names.contains(name);
}

}  // namespace qf
