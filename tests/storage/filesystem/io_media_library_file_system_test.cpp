/*
 * Runs the file layer against real temporary directories and checks what ends up on disk: modes,
 * contents, leftover names and the failure code of each refused call. Calls that return a task are
 * driven to their end by waitForTask, and failureOf turns a thrown MediaLibraryException into a
 * code that can be compared. The fixture gives each test a root that does not exist until the
 * layer creates it, while plain QFile and POSIX helpers plant or read files behind the layer's
 * back. The last two tests cover the preparation of the root, with concurrent callers and with a
 * refused backup exclusion.
 */
#include "core/async/wait_for_task.h"
#include "domain/media/media_library_exception.h"
#include "platform/filesystem/file_system_error.h"
#include "security/crypto/sha256.h"
#include "storage/filesystem/io_media_library_file_system.h"
#include "storage/filesystem/platform_media_backup_policy.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

namespace qf {
namespace {

using namespace std::chrono_literals;
using Code = MediaLibraryFailureCode;

// Uses lstat, so a link reports its own mode and not that of its target. The mask drops the file
// type bits: a directory reported as 040700 gives 0700. If the path is missing, the expectation
// fails and the zeroed struct yields 0.
mode_t modeOf(const QString &path) {
  struct stat status {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
  return status.st_mode & 0777;
}

// WriteOnly truncates an existing file. A failed ASSERT leaves only this helper, so the calling
// test runs on, already marked as failed.
void writePlain(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// A file that cannot be opened gives a marker text, so a comparison with real contents fails and
// an empty file stays distinct from a missing one.
QByteArray readPlain(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void symlinkTo(const QString &target, const QString &link) {
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// Takes the task by value because waitForTask consumes it. An exception of another type is not
// caught here and reaches the test framework. The code returned at the end is a mere filler:
// ADD_FAILURE has already failed the test, even where the caller expects invalidInput.
template <typename T>
Code failureOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
  } catch (const MediaLibraryException &error) {
    return error.failureCode();
  }
  ADD_FAILURE() << "no failure";
  return Code::invalidInput;
}

class IoMediaLibraryFileSystemTest : public ::testing::Test {
 protected:
  QString root() const { return temp_.filePath("root"); }
  QString at(const QString &relative) const { return root() + "/" + relative; }
  // Declared before fs_, whose initializer asks it for the root path. Members are destroyed in
  // reverse order, so the directory also outlives the object that works in it.
  QTemporaryDir temp_;
  IoMediaLibraryFileSystem fs_{temp_.filePath("root")};
};

TEST_F(IoMediaLibraryFileSystemTest, AtomicWriteCreatesOwnerOnlyTreeAndReplacesInOneStep) {
  waitForTask(fs_.writeTextFileAtomically("a/b/manifest.json", "{\"v\":1}"));
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(at("a")), 0700u);
  EXPECT_EQ(modeOf(at("a/b")), 0700u);
  EXPECT_EQ(modeOf(at("a/b/manifest.json")), 0600u);
  ::chmod(QFile::encodeName(at("a")).constData(), 0755);
  waitForTask(fs_.writeTextFileAtomically("a/b/manifest.json", "{\"v\":2}"));
  EXPECT_EQ(modeOf(at("a")), 0700u);  // re-narrowed on every write
  // The text is 7 characters long, so a limit of 100 lets it through while the limit of 6 below
  // refuses it as manifestCorrupt. An absent file is no failure: it reads as an empty optional.
  EXPECT_EQ(waitForTask(fs_.readTextFile("a/b/manifest.json", 100)), std::optional<QString>("{\"v\":2}"));
  EXPECT_EQ(QDir(at("a/b")).entryList(QDir::Files), QStringList{"manifest.json"});  // no temporary left
  EXPECT_EQ(failureOf(fs_.readTextFile("a/b/manifest.json", 6)), Code::manifestCorrupt);
  EXPECT_EQ(waitForTask(fs_.readTextFile("a/none.json", 100)), std::nullopt);
  // A directory part over 472 characters leaves no room for the temporary name.
  QString deep = QString(100, QLatin1Char('d')) + "/" + QString(100, QLatin1Char('d')) + "/" +
                 QString(100, QLatin1Char('d')) + "/" + QString(100, QLatin1Char('d')) + "/" +
                 QString(72, QLatin1Char('d'));
  // Four parts of 100, four slashes and a part of 72 make 476. The target itself would fit in the
  // 512 characters a path may have (476 + 7 = 483), but a slash and a temporary name of 39
  // characters bring it to 516. The refusal therefore comes from the temporary file and not from
  // the name the caller gave.
  ASSERT_EQ(deep.size(), 476);
  EXPECT_EQ(failureOf(fs_.writeTextFileAtomically(deep + "/x.json", "x")), Code::pathRejected);
}

TEST_F(IoMediaLibraryFileSystemTest, ReadsRefuseMalformedTextAndChangingOrEmptyBytes) {
  // These two bytes are not valid UTF-8. The byte writer stores them unchanged, and the text
  // reader must report them as corrupt and not replace them with substitute characters.
  waitForTask(fs_.writeBytesAtomically("bad.json", QByteArray("\xff\xfe", 2)));
  EXPECT_EQ(failureOf(fs_.readTextFile("bad.json", 100)), Code::manifestCorrupt);
  waitForTask(fs_.writeBytesAtomically("bytes.bin", QByteArray("12345")));
  // The limit is inclusive: 5 bytes pass a limit of 5 and fail a limit of 4. An empty file is a
  // read failure, whereas a limit of 0 is the caller's mistake and gives invalidInput.
  EXPECT_EQ(waitForTask(fs_.readBytesFile("bytes.bin", 5)), std::optional<QByteArray>("12345"));
  EXPECT_EQ(failureOf(fs_.readBytesFile("bytes.bin", 4)), Code::storageReadFailed);
  writePlain(at("empty.bin"), QByteArray());
  EXPECT_EQ(failureOf(fs_.readBytesFile("empty.bin", 4)), Code::storageReadFailed);
  EXPECT_EQ(failureOf(fs_.readBytesFile("bytes.bin", 0)), Code::invalidInput);
  EXPECT_EQ(waitForTask(fs_.fileLength("bytes.bin")), std::optional<std::int64_t>(5));
  EXPECT_EQ(waitForTask(fs_.fileLength("nothing.bin")), std::nullopt);
}

TEST_F(IoMediaLibraryFileSystemTest, NeverFollowsALinkBelowTheRoot) {
  QTemporaryDir outside;
  writePlain(outside.filePath("secret.json"), "outside");
  waitForTask(fs_.ensureDirectory("media"));
  // The final entity is a link.
  symlinkTo(outside.filePath("secret.json"), at("media/link.json"));
  // Each operation refuses the link with the code of its own kind: read, write or delete. The
  // digest is asked for with 7, the true length of the target's text, so a wrong length cannot be
  // what stops it.
  EXPECT_EQ(failureOf(fs_.readTextFile("media/link.json", 100)), Code::storageReadFailed);
  EXPECT_EQ(failureOf(fs_.writeTextFileAtomically("media/link.json", "x")), Code::storageWriteFailed);
  EXPECT_EQ(failureOf(fs_.deleteFile("media/link.json")), Code::storageDeleteFailed);
  EXPECT_EQ(failureOf(fs_.computeSha256("media/link.json", 7)), Code::storageReadFailed);
  EXPECT_EQ(readPlain(outside.filePath("secret.json")), QByteArray("outside"));
  // An intermediate directory is a link.
  symlinkTo(outside.path(), at("linked"));
  EXPECT_EQ(failureOf(fs_.readTextFile("linked/secret.json", 100)), Code::storageReadFailed);
  EXPECT_EQ(failureOf(fs_.writeTextFileAtomically("linked/new.json", "x")), Code::storageWriteFailed);
  EXPECT_EQ(failureOf(fs_.listFileNames("linked")), Code::storageListFailed);
  // This call returns no task, so it throws directly and needs no waitForTask. It checks the
  // directories on the way as the other operations do, and so hands out no path that leads through
  // a link.
  EXPECT_THROW(fs_.absolutePathFor("linked/secret.json"), MediaLibraryException);
  EXPECT_FALSE(QFile::exists(outside.filePath("new.json")));
  // The root itself is a link.
  IoMediaLibraryFileSystem linkedRoot(temp_.filePath("rootlink"));
  symlinkTo(outside.path(), temp_.filePath("rootlink"));
  EXPECT_EQ(failureOf(linkedRoot.writeTextFileAtomically("x.json", "x")), Code::storageWriteFailed);
  EXPECT_EQ(failureOf(linkedRoot.readTextFile("secret.json", 100)), Code::storageReadFailed);
}

TEST_F(IoMediaLibraryFileSystemTest, MoveDeleteListAndWriteOverADirectory) {
  waitForTask(fs_.writeTextFileAtomically("staging/a.part", "a"));
  waitForTask(fs_.writeTextFileAtomically("media/b.qfm", "b"));
  // A move does not replace an existing target: both files keep their contents. A move of a file
  // onto itself is told apart from this and counts as invalidInput.
  EXPECT_EQ(failureOf(fs_.moveFileAtomically("staging/a.part", "media/b.qfm", MoveFlush::now)),
            Code::storageMoveFailed);
  EXPECT_EQ(readPlain(at("staging/a.part")), QByteArray("a"));
  EXPECT_EQ(readPlain(at("media/b.qfm")), QByteArray("b"));
  EXPECT_EQ(failureOf(fs_.moveFileAtomically("media/b.qfm", "media/b.qfm", MoveFlush::now)), Code::invalidInput);
  waitForTask(fs_.moveFileAtomically("staging/a.part", "media/a.qfm", MoveFlush::now));
  EXPECT_EQ(readPlain(at("media/a.qfm")), QByteArray("a"));
  // Deleting a file that is not there succeeds, so a cleanup can be repeated.
  waitForTask(fs_.deleteFile("media/absent.qfm"));
  ASSERT_TRUE(QDir().mkdir(at("media/sub.d")));
  symlinkTo(at("media/a.qfm"), at("media/c.qfm"));
  // The listing holds regular files only, in name order: the directory "sub.d" and the link
  // "c.qfm" are left out. A folder that does not exist lists as empty and is no failure.
  EXPECT_EQ(waitForTask(fs_.listFileNames("media")), (QStringList{"a.qfm", "b.qfm"}));
  EXPECT_EQ(waitForTask(fs_.listFileNames("cloud")), QStringList());
  EXPECT_EQ(failureOf(fs_.writeTextFileAtomically("media/sub.d", "x")), Code::storageWriteFailed);
  // A move that leaves its way to the disk to the file's own flush; only a regular file of the root
  // is flushed.
  waitForTask(fs_.writeTextFileAtomically("staging/d.part", "d"));
  waitForTask(fs_.moveFileAtomically("staging/d.part", "media/d.qfm", MoveFlush::withFileFlush));
  waitForTask(fs_.flushFile("media/d.qfm"));
  EXPECT_EQ(readPlain(at("media/d.qfm")), QByteArray("d"));
  // In turn: a name that never existed, a directory, a link to a regular file, and the source that
  // the move above took away. A missing file is a failure here, unlike in deleteFile, because the
  // caller would otherwise take it to be on the disk.
  for (const char *refused : {"media/absent.qfm", "media/sub.d", "media/c.qfm", "staging/d.part"}) {
    EXPECT_EQ(failureOf(fs_.flushFile(QString::fromLatin1(refused))), Code::storageWriteFailed) << refused;
  }
  EXPECT_EQ(failureOf(fs_.flushFile("../outside.qfm")), Code::pathRejected);
  waitForTask(fs_.deleteFile("media/a.qfm"));
  EXPECT_FALSE(QFile::exists(at("media/a.qfm")));
  // The file need not exist: the call gives the place where it would be.
  EXPECT_EQ(fs_.absolutePathFor("media/new.qfm"), at("media/new.qfm"));
}

TEST_F(IoMediaLibraryFileSystemTest, DigestOnlyOfAFileOfExactlyTheExpectedLength) {
  waitForTask(fs_.writeBytesAtomically("media/x.bin", QByteArray("hello")));
  const QString expected = QString::fromLatin1(sha256(QByteArray("hello")).toHex());
  // A length that does not match gives an empty optional, the same answer as for an absent file,
  // and throws nothing. So 4 and 6 are both refused for the 5 bytes of "hello", and a digest is
  // never given for a part of the file.
  EXPECT_EQ(waitForTask(fs_.computeSha256("media/x.bin", 5)), std::optional<QString>(expected));
  EXPECT_EQ(waitForTask(fs_.computeSha256("media/x.bin", 4)), std::nullopt);
  EXPECT_EQ(waitForTask(fs_.computeSha256("media/x.bin", 6)), std::nullopt);
  EXPECT_EQ(waitForTask(fs_.computeSha256("media/absent.bin", 6)), std::nullopt);
  EXPECT_EQ(failureOf(fs_.computeSha256("media/x.bin", 0)), Code::invalidInput);
}

// A long file is read and hashed on workers: the caller's event loop keeps turning meanwhile, and a
// file that grows or shrinks while it is read gives no digest.
TEST_F(IoMediaLibraryFileSystemTest, ALongDigestLeavesTheCallersThreadFreeAndRefusesAFileThatChanges) {
  QByteArray bytes(9 * 1'048'576 + 7, Qt::Uninitialized);
  // Fills the buffer with a varied pattern, which a constant byte would not give: a block hashed
  // twice or out of order could then go unseen. The 7 bytes past 9 MiB leave a short last block.
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  waitForTask(fs_.writeBytesAtomically("media/long.bin", bytes));
  const QString expected = QString::fromLatin1(sha256(bytes).toHex());
  int turns = 0;
  QTimer ticking;
  // A timer with interval 0 fires whenever the event loop comes round. If the digest blocked this
  // thread, the loop inside waitForTask would not turn and the counter would stay at 0.
  ticking.setInterval(0);
  QObject::connect(&ticking, &QTimer::timeout, [&turns] { ++turns; });
  ticking.start();
  EXPECT_EQ(waitForTask(fs_.computeSha256("media/long.bin", bytes.size())), std::optional<QString>(expected));
  ticking.stop();
  EXPECT_GT(turns, 0) << "the digest held the caller's thread";

  const std::vector<std::pair<const char *, std::function<void(QFile &)>>> changes{
      {"grows", [](QFile &file) { file.write("more"); }},
      {"shrinks", [](QFile &file) { file.resize(1'048'576); }},
  };
  for (const auto &[name, change] : changes) {
    waitForTask(fs_.writeBytesAtomically("media/long.bin", bytes));
    // The change is queued, so it runs once waitForTask turns the event loop, after computeSha256
    // has been called with the old length. The init capture copies the function out of the
    // structured binding. Append mode puts "more" at the end instead of over the first bytes.
    QTimer::singleShot(0, [this, change = change] {
      QFile file(at("media/long.bin"));
      ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Append));
      change(file);
    });
    EXPECT_EQ(waitForTask(fs_.computeSha256("media/long.bin", bytes.size())), std::nullopt) << name;
  }
}

TEST_F(IoMediaLibraryFileSystemTest, ScavengesOnlyOwnedTemporaryFiles) {
  const QString owned = "qf_" + QString(32, QLatin1Char('a')) + ".tmp";
  waitForTask(fs_.ensureDirectory("media"));
  waitForTask(fs_.ensureDirectory("staging"));
  waitForTask(fs_.ensureDirectory("cloud-event-cache"));
  writePlain(at(owned), "12");
  writePlain(at("media/" + owned), "345");
  writePlain(at("staging/" + owned), "6");
  writePlain(at("cloud-event-cache/" + owned), "7");
  writePlain(at("qf_" + QString(32, QLatin1Char('A')) + ".tmp"), "8");
  writePlain(at("media/qf_" + QString(31, QLatin1Char('a')) + ".tmp"), "9");
  ASSERT_TRUE(QDir().mkdir(at("staging/qf_" + QString(32, QLatin1Char('b')) + ".tmp")));
  const MediaTemporaryFileScavengeResult result = waitForTask(fs_.scavengeTemporaryFiles());
  // The three files removed are those in the root, "media" and "staging", of 2 + 3 + 1 = 6 bytes.
  // The upper-case name, the name with 31 characters and the directory with a matching name are
  // neither removed nor counted, and "cloud-event-cache" is not searched.
  EXPECT_EQ(result, (MediaTemporaryFileScavengeResult{3, 6, 0}));
  EXPECT_TRUE(QFile::exists(at("cloud-event-cache/" + owned)));
  // The file left in the root is the one with the upper-case name.
  EXPECT_EQ(QDir(root()).entryList(QDir::Files).size(), 1);
  IoMediaLibraryFileSystem missing(temp_.filePath("nothing"));
  // A root that does not exist gives an all-zero result instead of a failure.
  EXPECT_EQ(waitForTask(missing.scavengeTemporaryFiles()), MediaTemporaryFileScavengeResult{});
}

TEST_F(IoMediaLibraryFileSystemTest, StagesAnExternalFileOnlyWhenItIsExactlyTheExpectedContent) {
  QTemporaryDir outside;
  const QByteArray content(200000, 'q');
  writePlain(outside.filePath("clip.mp4"), content);
  const QString digest = QString::fromLatin1(sha256(content).toHex());
  waitForTask(
      fs_.stageVerifiedExternalFile("staging/a.mp4.part", content.size(), digest, outside.filePath("clip.mp4")));
  EXPECT_EQ(readPlain(at("staging/a.mp4.part")), content);
  // The source is the same file each time; first the digest is wrong, then the length is one too
  // big. In both cases no partial copy may remain under the staging name.
  EXPECT_EQ(failureOf(fs_.stageVerifiedExternalFile("staging/b.mp4.part", content.size(), QString(64, QLatin1Char('0')),
                                                    outside.filePath("clip.mp4"))),
            Code::assetIntegrityFailed);
  EXPECT_EQ(failureOf(fs_.stageVerifiedExternalFile("staging/b.mp4.part", content.size() + 1, digest,
                                                    outside.filePath("clip.mp4"))),
            Code::assetIntegrityFailed);
  EXPECT_FALSE(QFile::exists(at("staging/b.mp4.part")));
  // Everything matches here except that the target already exists. The call must fail without
  // touching the earlier copy.
  EXPECT_EQ(failureOf(fs_.stageVerifiedExternalFile("staging/a.mp4.part", content.size(), digest,
                                                    outside.filePath("clip.mp4"))),
            Code::storageWriteFailed);
  EXPECT_EQ(readPlain(at("staging/a.mp4.part")), content);
  symlinkTo(outside.filePath("clip.mp4"), outside.filePath("link.mp4"));
  EXPECT_EQ(failureOf(fs_.stageVerifiedExternalFile("staging/c.mp4.part", content.size(), digest,
                                                    outside.filePath("link.mp4"))),
            Code::storageReadFailed);
}

// QCoro tasks start running when they are called, so both writes are under way before the first is
// awaited. The sleep holds the first preparation open, and the second write must join it: a second
// run would raise the counter to 2.
TEST(IoMediaLibraryFileSystemRootTest, CallersThatFindTheRootMissingShareOnePreparation) {
  QTemporaryDir temp;
  int preparations = 0;
  IoMediaLibraryFileSystem fs(temp.filePath("root"), [&](QString root) -> QCoro::Task<> {
    ++preparations;
    co_await QCoro::sleepFor(10ms);
    // The temporary policy object lives until the awaited expression ends, so it outlasts the
    // coroutine it started.
    co_await PlatformMediaBackupPolicy().protect(root);
  });
  auto both = [&]() -> QCoro::Task<> {
    auto first = fs.writeTextFileAtomically("a.json", "1");
    auto second = fs.writeTextFileAtomically("b.json", "2");
    co_await std::move(first);
    co_await std::move(second);
  };
  waitForTask(both());
  EXPECT_EQ(preparations, 1);
  EXPECT_EQ(modeOf(temp.filePath("root")), 0700u);
}

// Answers false, which the policy must treat as a refused exclusion and report as a
// FileSystemError.
class RefusingBackupChannel final : public MediaBackupChannel {
 public:
  QCoro::Task<std::optional<bool>> excludeFromBackup(QString) override { co_return false; }
};

TEST(PlatformMediaBackupPolicyTest, RefusedExclusionFailsAfterTheDirectoryWasMadeOwnerOnly) {
  QTemporaryDir temp;
  const QString directory = temp.filePath("quillfence-media-v1");
  try {
    waitForTask(PlatformMediaBackupPolicy(std::make_shared<RefusingBackupChannel>()).protect(directory));
    FAIL();
  } catch (const FileSystemError &error) {
    EXPECT_EQ(error.message(), "The media directory could not be excluded from platform backups.");
  }
  // The directory stays behind with mode 0700 although protect threw, so narrowing the mode must
  // come before the channel is asked.
  EXPECT_EQ(modeOf(directory), 0700u);
}

}  // namespace
}  // namespace qf
