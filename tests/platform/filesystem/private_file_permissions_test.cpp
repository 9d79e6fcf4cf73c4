/*
 * Checks that owner-only modes are applied to directories and files, and that an entity of the
 * wrong kind is refused. The helpers read a mode without following links and turn a thrown error
 * into its text, so that a refusal can be compared with an exact message.
 */
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/private_file_permissions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace qf {
namespace {

// lstat reports on a link itself instead of its target. The mask drops the file type bits, so
// 0100600 comes back as 0600.
mode_t modeOf(const QString &path) {
  struct stat status {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
  return status.st_mode & 0777;
}

void touch(const QString &path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// Success gives "no error", so a refusal that did not happen shows up as a text mismatch.
QString messageOf(const QString &path, bool directory) {
  try {
    requirePrivateFilePermissions(path, directory);
  } catch (const FileSystemError &error) {
    EXPECT_FALSE(error.path().has_value());
    return error.message();
  }
  return QStringLiteral("no error");
}

TEST(PrivateFilePermissionsTest, NarrowsDirectoriesAndFilesAndProvesTheMode) {
  QTemporaryDir temp;
  const QString directory = temp.filePath("d");
  const QString file = temp.filePath("f.json");
  ASSERT_TRUE(QDir().mkdir(directory));
  touch(file);
  ::chmod(QFile::encodeName(directory).constData(), 0755);
  ::chmod(QFile::encodeName(file).constData(), 0644);
  // Both modes start wider than owner-only, so the checks below cannot pass unless the call
  // changed something.
  requirePrivateFilePermissions(directory, true);
  requirePrivateFilePermissions(file, false);
  EXPECT_EQ(modeOf(directory), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(PrivateFilePermissionsTest, RefusesLinksWrongKindsAndMissingEntitiesBeforeOpening) {
  QTemporaryDir temp;
  const QString target = temp.filePath("target");
  const QString link = temp.filePath("link");
  const QString file = temp.filePath("f.json");
  ASSERT_TRUE(QDir().mkdir(target));
  ::chmod(QFile::encodeName(target).constData(), 0755);
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
  touch(file);
  const QString wrongType = "Owner-only filesystem permissions require the expected entity type.";
  // The link leads to a real directory, so a check that followed it would find the expected type
  // and let it through.
  EXPECT_EQ(messageOf(link, true), wrongType);
  EXPECT_EQ(modeOf(target), 0755u);  // the link's target is never changed
  EXPECT_EQ(messageOf(file, true), wrongType);
  EXPECT_EQ(messageOf(target, false), wrongType);
  EXPECT_EQ(messageOf(temp.filePath("missing"), false), wrongType);
}

}  // namespace
}  // namespace qf
