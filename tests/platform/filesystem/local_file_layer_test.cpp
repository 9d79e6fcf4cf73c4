// The file layer's tree deletion over real directories: it removes a link as a link, and a folder
// swapped for a link during the walk steers no deletion into the link's target.
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qf {
namespace {

class LocalTreeDeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    // Someone's files that a walk must never reach: a media library's manifest and its folder.
    write(QStringLiteral("victim/manifest.json"), "{\"version\":3,\"items\":[]}");
    write(QStringLiteral("victim/media/m_1.qfm"), "container");
  }
  QString at(const QString &relative) const { return temp_.path() + QLatin1Char('/') + relative; }
  void write(const QString &relative, const QByteArray &bytes) const {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(at(relative)).absolutePath()));
    QFile file(at(relative));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  void link(const QString &target, const QString &relative) const {
    ASSERT_EQ(::symlink(QFile::encodeName(at(target)).constData(), QFile::encodeName(at(relative)).constData()), 0);
  }
  void expectVictimWhole() const {
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("victim/manifest.json"))));
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("victim/media/m_1.qfm"))));
  }

  QTemporaryDir temp_;
};

TEST_F(LocalTreeDeletionTest, ALinkInTheTreeGoesAsALinkAndItsTargetStays) {
  write(QStringLiteral("tree/sub/manifest.json"), "planted");
  link(QStringLiteral("victim"), QStringLiteral("tree/sub/into"));
  link(QStringLiteral("victim/manifest.json"), QStringLiteral("tree/manifest.json"));
  deleteLocalTree(at(QStringLiteral("tree")));
  EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("tree"))));
  expectVictimWhole();
  // A link standing where the tree was named goes itself; a missing tree is no error.
  link(QStringLiteral("victim"), QStringLiteral("named"));
  deleteLocalTree(at(QStringLiteral("named")));
  EXPECT_FALSE(QFileInfo(at(QStringLiteral("named"))).isSymLink());
  EXPECT_NO_THROW(deleteLocalTree(at(QStringLiteral("tree"))));
  expectVictimWhole();
}

// Another account swaps a folder of the walked tree for a link to this person's files: right before
// the walk opens that folder, or while the walk is inside it (as it is about to open a folder below).
// The walk refuses the link, or goes on in the folder it opened, and never resolves a path through
// the link: the target stays whole, and the call reports what it could not remove.
TEST_F(LocalTreeDeletionTest, AFolderSwappedForALinkMidWalkSteersNothingIntoTheTarget) {
  const struct {
    const char *name;
    const char *swapWhenOpening;  // the folder the walk is about to open when the swap happens
  } cases[] = {{"before the walk opens it", "tree/a/sub"}, {"while the walk is inside it", "tree/a/sub/media"}};
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(QDir(at(QStringLiteral("tree"))).removeRecursively());
    write(QStringLiteral("tree/a/sub/manifest.json"), "planted");
    write(QStringLiteral("tree/a/sub/media/m_1.qfm"), "planted");
    bool swapped = false;
    const auto swap = [&](const QString &opening) {
      if (swapped || opening != at(QLatin1String(entry.swapWhenOpening))) return;
      swapped = true;
      ASSERT_TRUE(QDir().rename(at(QStringLiteral("tree/a/sub")), at(QStringLiteral("tree/moved"))));
      link(QStringLiteral("victim"), QStringLiteral("tree/a/sub"));
    };
    EXPECT_THROW(deleteLocalTree(at(QStringLiteral("tree")), swap), FileSystemError);
    EXPECT_TRUE(swapped);
    expectVictimWhole();
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("tree/a/sub"))).isSymLink());
  }
}

// In a folder others can write to, what another user put there is theirs: the walk removes the
// rest and reports what stayed (the test needs a second user, so it runs as root only).
TEST_F(LocalTreeDeletionTest, AnotherUsersEntryStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's entry needs root to make";
  write(QStringLiteral("tree/mine.json"), "mine");
  write(QStringLiteral("tree/theirs/manifest.json"), "theirs");
  ASSERT_EQ(::chown(QFile::encodeName(at(QStringLiteral("tree/theirs"))).constData(), 65534, 65534), 0);
  EXPECT_THROW(deleteLocalTree(at(QStringLiteral("tree"))), FileSystemError);
  EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("tree/mine.json"))));
  EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("tree/theirs/manifest.json"))));
}

}  // namespace
}  // namespace qf
