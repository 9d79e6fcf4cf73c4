#pragma once
// Whether a name is a zone or a link of the system's IANA time zone database, as tzdata lists them in
// its compact source (tzdata.zi), compared exactly: spelling and case count, and neither a POSIX TZ
// rule nor a file of the zoneinfo tree that is no zone ("localtime", "posixrules", "right/...") is a
// name. The list is read once per process, on first use; an unreadable list names no zone. Any thread.
#include <QByteArray>
#include <QSet>
#include <QString>

namespace qf {

bool isSystemTimeZoneName(const QString &name);

// The zone and link names a tzdata.zi text declares.
QSet<QString> timeZoneNamesOfTzdataSource(const QByteArray &source);

}  // namespace qf
