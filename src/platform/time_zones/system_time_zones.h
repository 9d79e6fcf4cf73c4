#pragma once
// Whether a name is a zone or a link of the system's IANA time zone database, as tzdata lists them in
// its compact source (tzdata.zi), compared exactly: spelling and case count, and neither a POSIX TZ
// rule nor a file of the zoneinfo tree that is no zone ("localtime", "posixrules", "right/...") is a
// name. A system without that source (or with one that names nothing) is answered from the toolkit's
// own zone list instead, and "Etc/UTC" is a name on every system, so that a Space can always be made.
// The list is read once per process, on first use. Any thread.
#include <QByteArray>
#include <QSet>
#include <QString>

namespace qf {

bool isSystemTimeZoneName(const QString &name);

// The names the tzdata source at `tzdataPath` declares, or the toolkit's zone list when it cannot be
// read or declares none; "Etc/UTC" always.
QSet<QString> systemTimeZoneNamesFrom(const QString &tzdataPath);

// The zone and link names a tzdata.zi text declares.
QSet<QString> timeZoneNamesOfTzdataSource(const QByteArray &source);

}  // namespace qf
