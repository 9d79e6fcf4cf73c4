// The verified local erase on real files: the marker's rules (exact bytes, owner-only, never through a
// link), the durable write through its twin, the owned directories never followed out of the media
// base, and a failed keychain erase that leaves the marker for the next run.
#include "network/account_deletion/account_deletion_local_cleanup.h"

#include "core/async/wait_for_task.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qf {
namespace {

constexpr auto cleanupCodeOf = testing::codeOf<AccountDeletionLocalCleanupException>;

void writeFile(const QString &path, const QByteArray &content) {
  // Opening for writing empties an existing file. A failed ASSERT_TRUE leaves only this helper;
  // the calling test carries on with the failure recorded.
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

QByteArray readFile(const QString &path) {
  QFile file(path);
  // Any failure to open gives "<absent>", not just a missing file.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

int modeOf(const QString &path) {
  struct stat status {};
  // lstat looks at the path itself, so a link is not followed. The mask drops the file type and
  // keeps the permission bits; -1 stands for a failed lookup and cannot equal a real mode.
  return ::lstat(path.toLocal8Bit().constData(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

class AccountDeletionLocalCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The base is a subdirectory, which leaves room beside it for files that a cleanup must not
    // touch, all removed with the temporary directory.
    base_ = dir_.filePath("media-base");
    QDir().mkpath(base_);
  }

  AccountDeletionLocalCleanup makeCleanup() {
    return AccountDeletionLocalCleanup(
        [this]() -> QCoro::Task<> {
          // Logged before the possible throw, so a failed erase still counts as an attempt.
          // failErase_ is read at each run, so a test can change it between two runs of one
          // cleanup.
          events_.push_back("erase");
          if (failErase_) throw std::runtime_error("keychain unavailable");
          co_return;
        },
        [this] { return base_; });
  }

  std::function<QCoro::Task<>()> after() {
    return [this]() -> QCoro::Task<> {
      events_.push_back("after");
      co_return;
    };
  }

  QString marker() const { return base_ + "/" + AccountDeletionLocalCleanup::kMarkerName; }
  // The name the marker is written under before it is renamed into place.
  QString twin() const { return marker() + ".new"; }
  QString owned(const char *name) const { return base_ + "/" + name; }

  // Nested folders and files make sure the erase has to work through a tree and not just remove an
  // empty directory.
  void fillOwnedDirectories() {
    QDir().mkpath(owned("quillfence-media-v1") + "/clips/2026");
    writeFile(owned("quillfence-media-v1") + "/clips/2026/a.qfm", "clip");
    QDir().mkpath(owned("security"));
    writeFile(owned("security") + "/latch", "latch");
  }

  QTemporaryDir dir_;
  QString base_;
  std::vector<std::string> events_;
  bool failErase_ = false;
};

TEST_F(AccountDeletionLocalCleanupTest, TheMarkedCleanupErasesEverythingInOrderAndRemovesTheMarkerLast) {
  auto cleanup = makeCleanup();
  fillOwnedDirectories();
  writeFile(base_ + "/unrelated.txt", "kept");
  EXPECT_FALSE(waitForTask(cleanup.hasPendingMarker()));
  waitForTask(cleanup.markCommitted());
  EXPECT_EQ(readFile(marker()), AccountDeletionLocalCleanup::markerContent());
  // Fixes the length, because a marker is accepted only if its bytes match exactly; changed
  // content would make markers already on disk invalid.
  EXPECT_EQ(AccountDeletionLocalCleanup::markerContent().size(), 55);
  EXPECT_EQ(modeOf(marker()), 0600);
  EXPECT_EQ(modeOf(base_), 0700);
  EXPECT_TRUE(waitForTask(cleanup.hasPendingMarker()));
  waitForTask(cleanup.markCommitted());  // idempotent

  waitForTask(cleanup.resumeIfPending(after()));
  // Only the two callbacks write to events_, so this shows their order; the file checks below
  // cover the directories and the marker.
  EXPECT_EQ(events_, (std::vector<std::string>{"erase", "after"}));
  EXPECT_FALSE(QFileInfo::exists(owned("quillfence-media-v1")));
  EXPECT_FALSE(QFileInfo::exists(owned("security")));
  EXPECT_FALSE(QFileInfo::exists(marker()));
  EXPECT_TRUE(QFileInfo::exists(base_ + "/unrelated.txt")) << "only the owned directories are erased";
  EXPECT_FALSE(waitForTask(cleanup.hasPendingMarker()));
}

TEST_F(AccountDeletionLocalCleanupTest, WithoutAMarkerNothingRuns) {
  auto cleanup = makeCleanup();
  fillOwnedDirectories();
  // The marker is the sole permission to erase. Without it this call must return before it touches
  // the keychain or any directory.
  waitForTask(cleanup.resumeIfPending(after()));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(QFileInfo::exists(owned("quillfence-media-v1") + "/clips/2026/a.qfm"));
}

TEST_F(AccountDeletionLocalCleanupTest, AFailedKeychainEraseLeavesTheMarkerAndTheNextRunStartsOver) {
  auto cleanup = makeCleanup();
  fillOwnedDirectories();
  waitForTask(cleanup.markCommitted());
  failErase_ = true;
  EXPECT_EQ(cleanupCodeOf(cleanup.resumeIfPending(after())), "secret_cleanup_incomplete");
  EXPECT_TRUE(QFileInfo::exists(marker()));
  EXPECT_EQ(events_, (std::vector<std::string>{"erase"})) << "afterSecureErase never runs after a failed erase";
  failErase_ = false;
  waitForTask(cleanup.resumeIfPending(after()));
  // The second run calls the erase again instead of going on from where the first stopped, so the
  // erase must tolerate being repeated.
  EXPECT_EQ(events_, (std::vector<std::string>{"erase", "erase", "after"}));
  EXPECT_FALSE(QFileInfo::exists(marker()));
}

TEST_F(AccountDeletionLocalCleanupTest, MarkersThatBreakTheRulesAreInvalidAndKept) {
  // The first two cases alter this text in turn: one is a byte shorter, the other has the right
  // length but wrong bytes, so a check of the size alone would not be enough.
  const QByteArray content = AccountDeletionLocalCleanup::markerContent();
  const struct {
    const char *name;
    std::function<void(const QString &marker, const QString &base)> plant;
  } cases[] = {
      {"no final line feed", [&](const QString &m, const QString &) { writeFile(m, content.chopped(1)); }},
      {"other text of the same length",
       [&](const QString &m, const QString &) { writeFile(m, QByteArray(content.size(), 'x')); }},
      {"empty", [&](const QString &m, const QString &) { writeFile(m, ""); }},
      {"a directory", [&](const QString &m, const QString &) { QDir().mkpath(m); }},
      {"a link to a valid marker elsewhere",
       [&](const QString &m, const QString &) {
         // The target lies outside the base and its content is valid, so the link itself is the
         // only ground for refusal.
         const QString elsewhere = dir_.filePath("elsewhere");
         writeFile(elsewhere, content);
         QFile::link(elsewhere, m);
       }},
  };
  for (const auto &entry : cases) {
    // A refused marker stays on disk, so the base is emptied before the next case is planted.
    QDir(base_).removeRecursively();
    QDir().mkpath(base_);
    entry.plant(marker(), base_);
    auto cleanup = makeCleanup();
    EXPECT_EQ(cleanupCodeOf(cleanup.hasPendingMarker()), "invalid_cleanup_marker") << entry.name;
    EXPECT_EQ(cleanupCodeOf(cleanup.markCommitted()), "invalid_cleanup_marker") << entry.name;
    EXPECT_EQ(cleanupCodeOf(cleanup.resumeIfPending(after())), "invalid_cleanup_marker") << entry.name;
    // exists() follows a link to its target, while isSymLink() asks about the marker path itself.
    EXPECT_TRUE(QFileInfo(marker()).exists() || QFileInfo(marker()).isSymLink()) << entry.name;
  }
  // events_ is not cleared between the cases, so this covers them all: no invalid marker led to an
  // erase.
  EXPECT_TRUE(events_.empty());
}

TEST_F(AccountDeletionLocalCleanupTest, AValidMarkerWithLooserPermissionsIsTightened) {
  writeFile(marker(), AccountDeletionLocalCleanup::markerContent());
  ::chmod(marker().toLocal8Bit().constData(), 0644);
  auto cleanup = makeCleanup();
  EXPECT_TRUE(waitForTask(cleanup.hasPendingMarker()));
  // The check for a pending marker is not a pure read; it also sets the mode, here from 0644 to
  // 0600.
  EXPECT_EQ(modeOf(marker()), 0600);
}

TEST_F(AccountDeletionLocalCleanupTest, ALeftoverTwinIsMovedIntoPlaceOrReplaced) {
  {
    // A complete twin is what remains when a run stops after writing the file but before renaming
    // it.
    writeFile(twin(), AccountDeletionLocalCleanup::markerContent());
    ::chmod(twin().toLocal8Bit().constData(), 0600);
    // This holds the modification time. A rename keeps it, while a newly written file would get a
    // new one.
    const auto inode = QFileInfo(twin()).lastModified();
    auto cleanup = makeCleanup();
    waitForTask(cleanup.markCommitted());
    EXPECT_FALSE(QFileInfo::exists(twin()));
    EXPECT_EQ(QFileInfo(marker()).lastModified(), inode) << "the complete twin is renamed, nothing written anew";
    // Clears the marker so that the next block starts with a twin alone.
    QFile::remove(marker());
  }
  {
    // A twin that was cut short must not be renamed into place, or the marker would be invalid
    // from then on.
    writeFile(twin(), "half a mark");
    auto cleanup = makeCleanup();
    waitForTask(cleanup.markCommitted());
    EXPECT_FALSE(QFileInfo::exists(twin()));
    EXPECT_EQ(readFile(marker()), AccountDeletionLocalCleanup::markerContent());
  }
}

TEST_F(AccountDeletionLocalCleanupTest, AnOwnedDirectoryThatLinksElsewhereIsNeverFollowed) {
  const QString outside = dir_.filePath("outside");
  QDir().mkpath(outside);
  writeFile(outside + "/precious", "keep me");
  QFile::link(outside, owned("quillfence-media-v1"));
  auto cleanup = makeCleanup();
  waitForTask(cleanup.markCommitted());
  // The scope is checked before the keychain erase, which is why events_ is still empty below.
  EXPECT_EQ(cleanupCodeOf(cleanup.resumeIfPending(after())), "invalid_cleanup_scope");
  EXPECT_EQ(readFile(outside + "/precious"), "keep me");
  EXPECT_TRUE(QFileInfo::exists(marker()));
  EXPECT_TRUE(events_.empty());

  // A link planted inside an owned directory is removed as a link; its target survives.
  QFile::remove(owned("quillfence-media-v1"));
  // The marker from the first half is still in place, so the next resume runs without marking
  // again.
  QDir().mkpath(owned("security"));
  QFile::link(outside, owned("security") + "/escape");
  waitForTask(cleanup.resumeIfPending(after()));
  EXPECT_FALSE(QFileInfo::exists(owned("security")));
  EXPECT_EQ(readFile(outside + "/precious"), "keep me");
  EXPECT_FALSE(QFileInfo::exists(marker()));
}

TEST_F(AccountDeletionLocalCleanupTest, AMissingOrRootBaseIsUnavailable) {
  // A null path, a blank one and the root are all refused, so the owned directory names are never
  // resolved against them.
  for (const QString &base : {QString(), QStringLiteral("   "), QStringLiteral("/")}) {
    AccountDeletionLocalCleanup cleanup([]() -> QCoro::Task<> { co_return; }, [base] { return base; });
    EXPECT_EQ(cleanupCodeOf(cleanup.hasPendingMarker()), "media_base_unavailable") << base.toStdString();
  }
  // An existing path that is a plain file cannot serve as the base either.
  writeFile(dir_.filePath("a-file"), "x");
  AccountDeletionLocalCleanup onFile([]() -> QCoro::Task<> { co_return; }, [&] { return dir_.filePath("a-file"); });
  EXPECT_EQ(cleanupCodeOf(onFile.markCommitted()), "media_base_unavailable");
  // A base that does not exist yet is created owner-only.
  const QString fresh = dir_.filePath("fresh/nested");
  AccountDeletionLocalCleanup creating([]() -> QCoro::Task<> { co_return; }, [&] { return fresh; });
  // Even this query creates the base, with its missing parent, and then finds no marker in it.
  EXPECT_FALSE(waitForTask(creating.hasPendingMarker()));
  EXPECT_EQ(modeOf(fresh), 0700);
}

TEST_F(AccountDeletionLocalCleanupTest, ConcurrentChecksShareOneResult) {
  auto cleanup = makeCleanup();
  waitForTask(cleanup.markCommitted());
  // Both tasks are started before either is awaited, so the second check can meet the first one
  // still under way; each must give its caller the full answer.
  auto first = cleanup.hasPendingMarker();
  auto second = cleanup.hasPendingMarker();
  EXPECT_TRUE(waitForTask(std::move(first)));
  EXPECT_TRUE(waitForTask(std::move(second)));
}

}  // namespace
}  // namespace qf
