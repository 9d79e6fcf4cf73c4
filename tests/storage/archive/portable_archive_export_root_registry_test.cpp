// The export-root registry over a real media root: the stored document, its normal form, and the
// bounded list that makes room for a new folder (gone folders first, then the oldest) instead of
// refusing every export from the 65th folder on.
#include "storage/archive/portable_archive_export_root_registry.h"

#include "storage/archive/archive_file_io.h"
#include "storage/filesystem/io_media_library_file_system.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

constexpr auto preferencesFailureOf = testing::failureOf<AtomicJsonPreferencesException>;
using PreferencesFailure = AtomicJsonPreferencesFailure;

class ExportRootRegistryTest : public ::testing::Test {
 protected:
  ExportRootRegistryTest() : fileSystem_(media_.path()), registry_(&fileSystem_) {}

  void writeRaw(const QByteArray &bytes) {
    QFile out(media_.filePath(QStringLiteral("portable_archive_export_roots.json")));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
  }
  QByteArray readRaw() const {
    QFile in(media_.filePath(QStringLiteral("portable_archive_export_roots.json")));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  }
  // A real folder of the test, by its resolved path.
  QString folder(int n) {
    const QString path = pathOf(n);
    QDir().mkpath(path);
    return path;
  }
  QString pathOf(int n) const {
    return archive_io::canonicalPath(folders_.path()) + QStringLiteral("/f%1").arg(n, 3, 10, QChar(u'0'));
  }

  QTemporaryDir media_;
  QTemporaryDir folders_;
  IoMediaLibraryFileSystem fileSystem_;
  PortableArchiveExportRootRegistry registry_;
};

TEST_F(ExportRootRegistryTest, RemembersInNormalFormAndRefusesBadDocumentsAndPaths) {
  EXPECT_EQ(waitForTask(registry_.load()).roots(), QStringList());
  waitForTask(registry_.remember(QStringLiteral("/b")));
  waitForTask(registry_.remember(QStringLiteral("/a")));
  waitForTask(registry_.remember(QStringLiteral("/a")));
  EXPECT_EQ(waitForTask(registry_.load()).roots(), (QStringList{QStringLiteral("/a"), QStringLiteral("/b")}));
  EXPECT_EQ(readRaw(), QByteArray(R"({"version":1,"roots":["/b","/a"]})"));

  const QString withNul = QStringLiteral("/nul") + QChar(u'\0') + QStringLiteral("x");
  const QString overLong = QStringLiteral("/") + QString(4096, QChar(u'x'));
  for (const QString &bad : {QString(), QStringLiteral("relative/dir"), withNul, overLong}) {
    EXPECT_EQ(preferencesFailureOf([&] { waitForTask(registry_.remember(bad)); }), PreferencesFailure::invalidInput);
  }
  EXPECT_EQ(readRaw(), QByteArray(R"({"version":1,"roots":["/b","/a"]})"));

  writeRaw(R"({"version":1,"roots":["/a","/a","/c"]})");
  EXPECT_EQ(waitForTask(registry_.load()).roots(), (QStringList{QStringLiteral("/a"), QStringLiteral("/c")}));
  for (const char *corrupt : {R"({"version":2,"roots":[]})", R"({"version":1,"roots":[],"x":0})",
                              R"({"version":1,"roots":[1]})", R"({"version":1,"roots":["rel"]})"}) {
    writeRaw(corrupt);
    EXPECT_EQ(preferencesFailureOf([&] { waitForTask(registry_.load()); }), PreferencesFailure::storeCorrupt)
        << corrupt;
  }
}

TEST_F(ExportRootRegistryTest, AFullListMakesRoomForANewFolderGoneFoldersFirstThenTheOldest) {
  for (int i = 0; i < PortableArchiveExportRoots::kMaxRoots; ++i) waitForTask(registry_.remember(folder(i)));
  // Remembering a known folder again makes it the newest and drops nothing.
  waitForTask(registry_.remember(folder(0)));
  PortableArchiveExportRoots roots = waitForTask(registry_.load());
  ASSERT_EQ(roots.oldestFirst().size(), 64);
  EXPECT_EQ(roots.oldestFirst().last(), folder(0));

  // Every folder is still there: the 65th pushes out the oldest (now folder 1), and export goes on.
  EXPECT_EQ(roots.evictedBy(folder(64), &portableArchiveExportFolderGone), QStringList{folder(1)});
  roots = waitForTask(registry_.remember(folder(64)));
  EXPECT_EQ(roots.oldestFirst().size(), 64);
  EXPECT_FALSE(roots.contains(folder(1)));
  EXPECT_TRUE(roots.contains(folder(64)));

  // Two folders are gone (deleted, replaced by a link): both leave, the oldest present one stays.
  ASSERT_TRUE(QDir(folder(10)).removeRecursively());
  ASSERT_TRUE(QDir(folder(20)).removeRecursively());
  ASSERT_TRUE(QFile::link(pathOf(30), pathOf(20)));
  roots = waitForTask(registry_.remember(folder(65)));
  EXPECT_EQ(roots.oldestFirst().size(), 63);
  EXPECT_FALSE(roots.contains(pathOf(10)));
  EXPECT_FALSE(roots.contains(pathOf(20)));
  EXPECT_TRUE(roots.contains(pathOf(2)));
  EXPECT_EQ(waitForTask(registry_.load()), roots);

  // A long run of new folders never fails.
  for (int i = 100; i < 200; ++i) EXPECT_NO_THROW(waitForTask(registry_.remember(folder(i))));
  EXPECT_EQ(waitForTask(registry_.load()).oldestFirst().size(), 64);
}

}  // namespace
}  // namespace qf
