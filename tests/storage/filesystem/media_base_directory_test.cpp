/*
 * Checks that the base directory is resolved once and then kept for the whole process, and that a
 * file system failure becomes a fixed error text. Since the result is kept, the first test must be
 * the first in its process to ask for it; the second calls resolve() on its own resolver and
 * bypasses the kept value.
 */
#include "core/async/wait_for_task.h"
#include "storage/filesystem/media_base_directory.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qf {
namespace {

QuillfenceMediaBaseDirectoryResolver resolverFor(const QString &path) {
  return QuillfenceMediaBaseDirectoryResolver([path]() -> QCoro::Task<QString> { co_return path; });
}

TEST(MediaBaseDirectoryTest, ResolvedOncePerProcessAndMadeOwnerOnly) {
  QTemporaryDir temp;
  const QString first = temp.filePath("support/app");
  EXPECT_EQ(waitForTask(getQuillfenceMediaBaseDirectory(resolverFor(first))), first);
  EXPECT_EQ(waitForTask(getQuillfenceMediaBaseDirectory(resolverFor(temp.filePath("other")))), first);
  EXPECT_EQ(waitForTask(getQuillfenceMediaBaseDirectory()), first);
  struct stat status {};
  ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(MediaBaseDirectoryTest, AFileSystemFailureIsTheFixedStateError) {
  QTemporaryDir temp;
  QFile blocker(temp.filePath("file"));
  // A regular file stands where a parent directory is needed, so creating "file/below" must fail.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  try {
    waitForTask(resolverFor(temp.filePath("file/below")).resolve());
    FAIL();
  } catch (const MediaStorageStateError &error) {
    EXPECT_STREQ(error.what(), "Application support storage is unavailable.");
  }
}

}  // namespace
}  // namespace qf
