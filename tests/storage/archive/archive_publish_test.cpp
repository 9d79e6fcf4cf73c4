// Publication of a finished archive under its final name on real files: a hard link where the
// file system has them, an exclusive copy where it has none (FAT and exFAT answer link(2) with
// EPERM), never replacing a name and never leaving a partial copy on a full disk.
#include "storage/archive/archive_file_io.h"

#include "storage/archive/archive_test_files.h"
#include "support/file_size_limit.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace qf {
namespace {

using testing::patternBytes;
using testing::readFile;
using testing::writeFile;

int linkRefused(const char *, const char *) {
  errno = EPERM;
  return -1;
}
int linkNotSupported(const char *, const char *) {
  errno = EOPNOTSUPP;
  return -1;
}
int linkFailsOtherwise(const char *, const char *) {
  errno = EIO;
  return -1;
}

class ArchivePublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    writeFile(pending(), bytes_);
  }
  QString pending() const { return temp_.path() + QStringLiteral("/pending.part"); }
  QString destination() const { return temp_.path() + QStringLiteral("/out.quillfencearchive"); }

  QTemporaryDir temp_;
  const QByteArray bytes_ = patternBytes(3 * 1024 * 1024 + 17, 5);
};

TEST_F(ArchivePublishTest, PublishesByLinkOrByAnExclusiveCopyWithoutHardLinks) {
  struct Case {
    const char *name;
    archive_io::LinkCall link;
    bool published;
  };
  const Case cases[] = {{"hard link", &::link, true},
                        {"FAT: EPERM", &linkRefused, true},
                        {"no link support", &linkNotSupported, true},
                        {"other link failure", &linkFailsOtherwise, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(destination());
    EXPECT_EQ(archive_io::publishNoReplace(pending(), destination(), c.link), c.published);
    EXPECT_EQ(QFileInfo::exists(destination()), c.published);
    if (!c.published) continue;
    EXPECT_EQ(readFile(destination()), bytes_);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(destination()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, c.link == &::link ? status.st_mode & 0777 : 0600u);
  }
}

TEST_F(ArchivePublishTest, TheCopyNeverReplacesANameAndLeavesNothingOnAFullDisk) {
  writeFile(destination(), "someone else's file");
  EXPECT_FALSE(archive_io::publishNoReplace(pending(), destination(), &linkRefused));
  EXPECT_EQ(readFile(destination()), QByteArray("someone else's file"));

  QFile::remove(destination());
  {
    testing::FileSizeLimit full(1024 * 1024);
    EXPECT_FALSE(archive_io::publishNoReplace(pending(), destination(), &linkRefused));
  }
  EXPECT_FALSE(QFileInfo::exists(destination()));
  EXPECT_EQ(readFile(pending()), bytes_);
}

}  // namespace
}  // namespace qf
