/*
 * These tests run a one-file latch against a real temporary directory, where the latch counts as
 * enabled if the file holds one exact text and as absent if there is no file. Everything else,
 * from changed content to links on the way, has to come back as a failure and not as either state.
 * Most tests prepare the directory by hand, call load, storeEnabled or clear, and then look at the
 * file itself. One test replaces the file system with a fake that reports one result and produces
 * another, and the last one goes through the App Lock wrapper to check how failures are
 * translated.
 */
#include "security/local/exact_record_app_support_latch.h"

#include "security/local/app_lock_policy_latch.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qf {
namespace {

constexpr auto latchFailureOf = testing::failureOf<ExactRecordAppSupportLatchException>;
using State = ExactRecordAppSupportLatchState;
using Failure = ExactRecordAppSupportLatchFailure;

// Uses lstat so that a link would report its own mode and not its target's. The mask drops the
// file type and keeps the permission bits with setuid, setgid and sticky. For a missing path info
// stays zeroed and the result is 0, which matches none of the expected modes.
mode_t modeOf(const QString &path) {
  struct stat info {};
  lstat(QFile::encodeName(path).constData(), &info);
  return info.st_mode & 07777;
}

class LatchTest : public ::testing::Test {
 protected:
  // Builds a new latch over the same directory on each call, so whatever a second one reports must
  // come from the disk and not from the first object.
  ExactRecordAppSupportLatch latch() {
    return ExactRecordAppSupportLatch(QString::fromLatin1(kAppLockPolicyLatchPath), [this] { return root.path(); });
  }
  QString latchFile() const { return root.path() + QStringLiteral("/security/app_lock_policy_latch_v1.json"); }
  // Writes past the latch, creating the directory if needed and replacing earlier content. The
  // ASSERT leaves this helper but not the calling test.
  void writeLatchFile(const QByteArray &content) {
    QDir(root.path()).mkpath(QStringLiteral("security"));
    QFile file(latchFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
  }
  QTemporaryDir root;
};

TEST_F(LatchTest, StoresExactlyTheEnabledTextPrivatelyAndClearsIt) {
  auto subject = latch();
  EXPECT_EQ(waitForTask(subject.load()), State::absent);
  waitForTask(subject.clear());  // clearing an absent latch succeeds
  waitForTask(subject.storeEnabled());
  // The second store meets a file that already holds the enabled text and has to succeed as well.
  waitForTask(subject.storeEnabled());
  QFile file(latchFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray(R"({"version":1,"state":"enabled"})"));
  EXPECT_EQ(modeOf(latchFile()), 0600u);
  EXPECT_EQ(modeOf(root.path() + QStringLiteral("/security")), 0700u);
  EXPECT_EQ(modeOf(root.path()), 0700u);
  // Hidden files are counted too, so a temporary file left behind by either store would make this
  // 2.
  EXPECT_EQ(QDir(root.path() + QStringLiteral("/security")).entryList(QDir::Files | QDir::Hidden).size(), 1);
  EXPECT_EQ(waitForTask(latch().load()), State::enabled);
  waitForTask(subject.clear());
  EXPECT_EQ(waitForTask(subject.load()), State::absent);
  EXPECT_FALSE(QFile::exists(latchFile()));
}

TEST_F(LatchTest, AnyOtherContentIsInvalidAndIsNeverOverwritten) {
  const QByteArray enabled(R"({"version":1,"state":"enabled"})");
  // Near misses of the 31-byte text: one newline more, 257 spaces, the same keys in another order,
  // another state, bytes that are not UTF-8, and an empty file. A tolerant JSON reader would
  // accept the first and third.
  for (const QByteArray &content :
       {enabled + "\n", QByteArray(257, ' '), QByteArray(R"({"state":"enabled","version":1})"),
        QByteArray(R"({"version":1,"state":"disabled"})"), QByteArray("\xff\xfe"), QByteArray()}) {
    writeLatchFile(content);
    EXPECT_EQ(latchFailureOf(latch().load()), Failure::invalidState) << content.toStdString();
    EXPECT_EQ(latchFailureOf(latch().storeEnabled()), Failure::invalidState);
  }
  QFile file(latchFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The empty content came last in the list, so a file that is still empty shows that the refused
  // store wrote nothing.
  EXPECT_EQ(file.readAll(), QByteArray());
  // A foreign latch can still be removed by an explicit clear.
  waitForTask(latch().clear());
  EXPECT_EQ(waitForTask(latch().load()), State::absent);
}

TEST_F(LatchTest, LinksAreNeverFollowedAndAnUnusableDirectoryIsStorageUnavailable) {
  QTemporaryDir elsewhere;
  QFile target(elsewhere.path() + QStringLiteral("/latch.json"));
  ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  target.write(R"({"version":1,"state":"enabled"})");
  target.close();
  QDir(root.path()).mkpath(QStringLiteral("security"));
  ASSERT_TRUE(QFile::link(target.fileName(), latchFile()));
  // The target holds the valid enabled text, so following the link would have given
  // State::enabled.
  EXPECT_EQ(latchFailureOf(latch().load()), Failure::storageUnavailable);
  // Clearing refuses to remove a link, and the target is untouched.
  EXPECT_EQ(latchFailureOf(latch().clear()), Failure::mutationUnconfirmed);
  EXPECT_TRUE(QFile::exists(target.fileName()));
  // Removes the link, not its target, and leaves the directory empty so that the rmdir below can
  // succeed.
  QFile::remove(latchFile());

  // A linked directory on the way is refused too.
  QDir(root.path()).rmdir(QStringLiteral("security"));
  ASSERT_TRUE(QFile::link(elsewhere.path(), root.path() + QStringLiteral("/security")));
  // The linked directory holds latch.json but no file with the latch's own name. Following it
  // would give absent, so the failure shows that the link itself was refused.
  EXPECT_EQ(latchFailureOf(latch().load()), Failure::storageUnavailable);
  EXPECT_EQ(latchFailureOf(latch().storeEnabled()), Failure::storageUnavailable);

  ExactRecordAppSupportLatch noDirectory(QString::fromLatin1(kAppLockPolicyLatchPath),
                                         []() -> QString { throw std::runtime_error("no directory"); });
  // The runtime_error of the directory callback does not escape; it is reported as a latch
  // failure.
  EXPECT_EQ(latchFailureOf(noDirectory.load()), Failure::storageUnavailable);
}

// Writes that report one thing and do another.
class MisbehavingFiles final : public AppSupportFileSystem {
 public:
  // Holds the content by reference, so each instance the factory makes works on the same pretend
  // file, which the test can inspect afterwards.
  MisbehavingFiles(std::optional<QByteArray> &file, bool writeLands, bool writeThrows)
      : file_(file), writeLands_(writeLands), writeThrows_(writeThrows) {}
  std::optional<QByteArray> readTextFile(const QString &, qint64) override { return file_; }
  void writeTextFileAtomically(const QString &, const QByteArray &text) override {
    // Stores before it throws, which makes the case of a write that lands and still reports an
    // error possible.
    if (writeLands_) file_ = text;
    if (writeThrows_) throw AppSupportFileError(AppSupportFileFailure::writeFailed);
  }
  void deleteFile(const QString &) override { throw AppSupportFileError(AppSupportFileFailure::deleteFailed); }

 private:
  std::optional<QByteArray> &file_;
  bool writeLands_;
  bool writeThrows_;
};

TEST_F(LatchTest, MutationsCountOnlyWhenTheFileReadsBackAsAsked) {
  struct Case {
    bool lands;
    bool throws;
    std::optional<Failure> expected;
  };
  // A write that silently does nothing is unconfirmed, one that lands but throws counts as done,
  // and one that throws without landing is unconfirmed: the content read back decides, not the
  // reported result.
  for (const Case &c : {Case{false, false, Failure::mutationUnconfirmed}, Case{true, true, std::nullopt},
                        Case{false, true, Failure::mutationUnconfirmed}}) {
    std::optional<QByteArray> file;
    ExactRecordAppSupportLatch subject(
        QStringLiteral("security/x.json"), [this] { return root.path(); },
        [&file, c](const QString &) { return std::make_unique<MisbehavingFiles>(file, c.lands, c.throws); });
    // An expected nullopt means that the task finished without a failure. In the clear below, the
    // second case is the one that left a file, so its failing delete is unconfirmed; in the other
    // two the file is absent and clear succeeds.
    EXPECT_EQ(latchFailureOf(subject.storeEnabled()), c.expected);
    // A delete that fails is done only if the file is absent anyway.
    EXPECT_EQ(latchFailureOf(subject.clear()), file ? std::optional(Failure::mutationUnconfirmed) : std::nullopt);
  }
}

TEST_F(LatchTest, TheAppLockLatchTranslatesFailuresByName) {
  writeLatchFile("other");
  // The wrapper takes over a latch on the same directory, so it meets the foreign file written
  // above.
  IoAppLockPolicyLatch appLock(latch());
  try {
    waitForTask(appLock.load());
    ADD_FAILURE();
  } catch (const AppLockPolicyLatchException &error) {
    EXPECT_EQ(error.failure(), AppLockPolicyLatchFailure::invalidState);
    EXPECT_STREQ(error.what(), "AppLockPolicyLatchException(invalidState)");
  }
  waitForTask(appLock.clear());
  waitForTask(appLock.storeEnabled());
  EXPECT_EQ(waitForTask(appLock.load()), AppLockPolicyLatchState::enabled);
}

}  // namespace
}  // namespace qf
