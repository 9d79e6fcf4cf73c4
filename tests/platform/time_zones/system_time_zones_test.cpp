// The names of the system's time zone database, exactly as tzdata lists them: zones and links count,
// a misspelt or miscased name, a POSIX rule and the zoneinfo tree's other files do not. Without that
// list the toolkit's zones are the names, and "Etc/UTC" is one everywhere.
#include "platform/time_zones/system_time_zones.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(SystemTimeZonesTest, OnlyTheDatabasesOwnZoneAndLinkNamesAreTimeZones) {
  struct Case {
    const char *name;
    bool known;
  };
  const Case cases[] = {
      {"Europe/London", true},
      {"Asia/Jerusalem", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Etc/UTC", true},
      {"Etc/GMT+5", true},
      {"UTC", true},          // a link to Etc/UTC
      {"Europe/Kiev", true},  // the older name of Europe/Kyiv, kept as a link
      {"Europe/Londn", false},
      {"europe/london", false},
      {"Europe/London ", false},
      {"Europe", false},
      {"EST5EDT,M3.2.0,M11.1.0", false},
      {"localtime", false},
      {"posixrules", false},
      {"right/Europe/London", false},
      {"posix/Europe/London", false},
      {"zone.tab", false},
      {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(isSystemTimeZoneName(QString::fromLatin1(c.name)), c.known) << c.name;
}

TEST(SystemTimeZonesTest, TheCompactSourceNamesZonesAndTheSecondNameOfALink) {
  const QByteArray source =
      "# version 2025b\n"
      "R E 1981 ma - Mar lastSu 1u 1 S\n"
      "Z Europe/London -0:1:15 - LMT 1847 D 1 0s\n"
      "0 E GMT/BST\n"
      "L Europe/London GB\n"
      "Z  Etc/UTC  0 - UTC\n";
  EXPECT_EQ(timeZoneNamesOfTzdataSource(source),
            QSet<QString>({QStringLiteral("Europe/London"), QStringLiteral("GB"), QStringLiteral("Etc/UTC")}));
}

TEST(SystemTimeZonesTest, WithoutTheCompactSourceTheToolkitsZonesAreTheNamesAndEtcUtcAlwaysIs) {
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const QString empty = directory.filePath(QStringLiteral("empty.zi"));
  const QString onlyLondon = directory.filePath(QStringLiteral("london.zi"));
  {
    QFile file(empty);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QFile london(onlyLondon);
    ASSERT_TRUE(london.open(QIODevice::WriteOnly));
    london.write("Z Europe/London -0:1:15 - LMT 1847 D 1 0s\n");
  }
  QSet<QString> toolkit;
  for (const QByteArray &id : QTimeZone::availableTimeZoneIds()) toolkit.insert(QString::fromUtf8(id));
  for (const QString &path : {directory.filePath(QStringLiteral("missing.zi")), empty}) {
    SCOPED_TRACE(path.toStdString());
    const QSet<QString> names = systemTimeZoneNamesFrom(path);
    EXPECT_TRUE(names.contains(QStringLiteral("Etc/UTC")));
    EXPECT_TRUE(names.contains(toolkit)) << "every zone the toolkit knows";
    EXPECT_FALSE(names.contains(QStringLiteral("Europe/Londn")));
  }
  // A source that declares zones is the list, and "Etc/UTC" joins it.
  EXPECT_EQ(systemTimeZoneNamesFrom(onlyLondon),
            QSet<QString>({QStringLiteral("Europe/London"), QStringLiteral("Etc/UTC")}));
}

}  // namespace
}  // namespace qf
