/*
 * Checks that the icon names used by the product resolve to glyphs of the packaged font, and that
 * the widgets showing them draw and report the right icon. Two readings feed the name tests: the
 * package's stylesheet variables and the product's own source text, each compared with what
 * IconFont answers. Both readers return an empty result when nothing can be opened, so the tests
 * demand a minimum count before looping over it. The drawing tests render to an image and count
 * pixels near a colour instead of comparing with stored pictures.
 */
#include "presentation/common/icon_source.h"
#include "presentation/common/live_region.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/status_pill.h"
#include "support/announcement_recorder.h"

#include <QAccessible>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <vector>

namespace qf {
namespace {

// The icon names of the installed package's own table (its stylesheet variables), read here
// independently of the table the build generated.
QSet<QString> packagedIconNames() {
  QFile file(QStringLiteral(QF_ICON_FONT_CODE_POINTS));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QSet<QString> names;
  // Matches one entry per line, such as "delete_forever": e92b, and captures only the name; the
  // hex digits just have to be present. The trailing whitespace allowance also takes a carriage
  // return left by the split on newlines.
  static const QRegularExpression entry(QStringLiteral("^\\s*\"([a-z0-9_]+)\":\\s*([0-9a-f]{4,5}),?\\s*\\z"));
  for (const QByteArray &line : file.readAll().split('\n')) {
    const QRegularExpressionMatch match = entry.match(QString::fromUtf8(line));
    if (match.hasMatch()) names.insert(match.captured(1));
  }
  return names;
}

struct Use {
  QString file;
  QString written;
};

// Every icon the product's sources name: the `_icon` literal is the only way to name one.
std::vector<Use> iconNamesInSources() {
  std::vector<Use> uses;
  // Captures undo from "undo"_icon. The word boundary rejects a longer suffix that merely begins
  // with _icon. The match runs on raw text, so a literal inside a comment counts as a use too.
  static const QRegularExpression literal(QStringLiteral("\"([^\"]+)\"_icon\\b"));
  // With the variable unset the root becomes "/src"; the caller's check for more than 100 uses is
  // what turns an empty scan into a failure.
  const QString root = qEnvironmentVariable("QF_TEST_SOURCE_DIR") + QStringLiteral("/src");
  QDirIterator it(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(file.readAll());
    for (auto match = literal.globalMatch(text); match.hasNext();) {
      // The extra 1 drops the slash after the root, leaving a path such as
      // presentation/common/x.h.
      uses.push_back({path.mid(root.size() + 1), match.next().captured(1)});
    }
  }
  return uses;
}

// Pixels of `image` close to `color` (antialiased edges aside).
int pixelsOf(const QImage &image, const QColor &color) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // Each channel may be off by up to 39, and nearly transparent edge pixels are left out by
      // the alpha limit, so the count is a measure of solid ink and not an exact area.
      if (pixel.alpha() > 200 && std::abs(pixel.red() - color.red()) < 40 &&
          std::abs(pixel.green() - color.green()) < 40 && std::abs(pixel.blue() - color.blue()) < 40) {
        ++count;
      }
    }
  }
  return count;
}

TEST(IconSourceTest, EveryIconTheScreensNameIsInThePackagedFontsTable) {
  const QSet<QString> packaged = packagedIconNames();
  ASSERT_GT(packaged.size(), 1000) << "the package's stylesheet variables were not read";
  const std::vector<Use> uses = iconNamesInSources();
  ASSERT_GT(uses.size(), 100u) << "the sources' icon names were not found";
  QSet<QString> files;
  for (const Use &use : uses) {
    // Keeps the first two path parts, so every file below presentation/monitor_wall adds the same
    // entry, which the check after the loop looks for.
    files.insert(use.file.section(u'/', 0, 1));
    const std::optional<QString> name = IconFont::resolve(use.written.toStdString());
    // This must stop the test, since the lines below dereference the name.
    ASSERT_TRUE(name.has_value()) << use.file.toStdString() << ": \"" << use.written.toStdString() << "\"";
    EXPECT_TRUE(packaged.contains(*name)) << use.file.toStdString() << ": " << name->toStdString();
    EXPECT_TRUE(IconFont::codePoint(*name).has_value()) << name->toStdString();
  }
  EXPECT_TRUE(files.contains(QStringLiteral("presentation/monitor_wall"))) << "the scan covers every screen";
}

// The built-in table answers for every name of the package's table, "lock" beside "lock_open" included.
TEST(IconSourceTest, EveryNameOfThePackagedTableHasItsCodePoint) {
  const QSet<QString> packaged = packagedIconNames();
  ASSERT_GT(packaged.size(), 1000);
  int missing = 0;
  for (const QString &name : packaged) {
    // Misses are counted and reported once, so a broken table does not print a failure for each of
    // more than a thousand names.
    if (!IconFont::codePoint(name)) ++missing;
  }
  EXPECT_EQ(missing, 0);
}

TEST(IconSourceTest, NamesResolveByTheFontsNameItsHyphenatedFormOrOneDescription) {
  struct Case {
    const char *written;
    const char *fontName;
  };
  // The rows cover the font's own name, the same name with hyphens, and descriptions whose words
  // differ from the font's, such as "moon" for dark_mode.
  const std::vector<Case> cases{
      {"delete_forever", "delete_forever"}, {"delete-forever", "delete_forever"},
      {"verified-user", "verified_user"},   {"moon", "dark_mode"},
      {"home-and-work", "home_work"},       {"bad-shield", "gpp_bad"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(IconFont::resolve(c.written), QString::fromLatin1(c.fontName)) << c.written;
  }
  // Matching is exact: a space, a capital letter or a doubled hyphen is not normalised away.
  for (const char *unknown : {"", "delete forever", "no_such_icon", "Moon", "delete--forever"}) {
    EXPECT_FALSE(IconFont::resolve(unknown).has_value()) << unknown;
  }
  EXPECT_EQ(IconFont::codePoint(QStringLiteral("delete_forever")), char16_t(0xe92b));
  // Building the icon literal is part of the tested expression, so the exception may come from the
  // literal or from the widget's constructor.
  EXPECT_THROW(IconView("no_such_icon"_icon, Qt::white, 24), std::invalid_argument);
  EXPECT_THROW(StatusPill("Ready", Qt::white, "no-such-icon"_icon), std::invalid_argument);
}

// The icon is the font's glyph in the asked colour, scaled with the asked size; two names never give
// the same picture (no blank square, no fallback glyph).
TEST(IconSourceTest, IconsAreTheFontsGlyphsInTheThemeColourAtAnySize) {
  const QColor accent(0x5F, 0xE0, 0xC0);
  const QColor error(0xFF, 0x66, 0x75);
  const QImage small = iconPixmap("undo"_icon, accent, 24, 1.0).toImage();
  const QImage large = iconPixmap("undo"_icon, accent, 96, 1.0).toImage();
  const QImage other = iconPixmap("delete-forever"_icon, accent, 24, 1.0).toImage();
  const QImage red = iconPixmap("undo"_icon, error, 24, 1.0).toImage();
  EXPECT_EQ(small.size(), QSize(24, 24));
  const int smallInk = pixelsOf(small, accent);
  EXPECT_GT(smallInk, 24) << "the glyph is drawn";
  // The upper limit is 432 of the 576 pixels, which a solid square would exceed.
  EXPECT_LT(smallInk, 24 * 24 * 3 / 4) << "a glyph, not a filled square";
  // Four times the side gives about sixteen times the area; asking for ten leaves room for edge
  // pixels that the colour match drops.
  EXPECT_GT(pixelsOf(large, accent), smallInk * 10) << "the glyph grows with its size";
  EXPECT_NE(small, other);
  // The two colours differ by 160 in red (0x5F against 0xFF), far beyond the tolerance of
  // pixelsOf, so no pixel can count for both.
  EXPECT_EQ(pixelsOf(red, accent), 0);
  EXPECT_GT(pixelsOf(red, error), 24);
  EXPECT_EQ(IconFont::instance().family(), IconFont::instance().font(12).family());
}

TEST(IconSourceTest, WidgetsTellWhichIconTheyShow) {
  IconView view("moon"_icon, Qt::white, 24);
  EXPECT_EQ(view.property(kIconNameProperty).toString(), "dark_mode");
  view.setIcon("undo"_icon, Qt::white);
  EXPECT_EQ(view.property(kIconNameProperty).toString(), "undo");
  IconTile tile("home-and-work"_icon, Qt::green, 40, true);
  EXPECT_EQ(tile.property(kIconNameProperty).toString(), "home_work");
  StatusPill pill("Complete", Qt::green, "verified-user"_icon);
  EXPECT_EQ(pill.property(kIconNameProperty).toString(), "verified_user");
  StatusPill dot("Live", Qt::green);
  // A pill without an icon reads as an empty string here, whether the property is empty or was
  // never set.
  EXPECT_EQ(dot.property(kIconNameProperty).toString(), "");
  QLabel button;
  markIconName(&button, "timer-off"_icon);
  EXPECT_EQ(button.property(kIconNameProperty).toString(), "timer_off");
}

TEST(ProgressRingTest, IsABusyCircleOfItsSizeAndColour) {
  const QColor blue(0x78, 0xA6, 0xFF);
  ProgressRing ring(34, 3, blue);
  EXPECT_EQ(ring.minimum(), 0);
  EXPECT_EQ(ring.maximum(), 0) << "assistive technology reads it as busy progress";
  EXPECT_EQ(ring.size(), QSize(34, 34));
  const QImage image = ring.grab().toImage();
  EXPECT_GT(pixelsOf(image, blue), 10) << "the arc is drawn in the ring's colour";
  // The copied square covers pixels 12 to 21 each way, the centre of the 34 pixel ring.
  EXPECT_EQ(pixelsOf(image.copy(12, 12, 10, 10), blue), 0) << "the middle stays open: a ring, not a bar";
}

TEST(LiveRegionTest, AnnouncingSendsTheAlertAScreenReaderReadsWithTheText) {
  // The recorder has to exist before the announcement, as it can only hear events sent while it
  // listens.
  testing::AnnouncementRecorder heard;
  if (!heard.listening()) GTEST_SKIP() << "Qt dispatches accessibility events only to a listening bridge";
  QLabel label;
  announceLiveRegion(&label, QStringLiteral("Checking Space alerts"));
  EXPECT_EQ(label.accessibleName(), "Checking Space alerts");
  EXPECT_EQ(heard.alerts, QStringList{QStringLiteral("Checking Space alerts")});
}

}  // namespace
}  // namespace qf
