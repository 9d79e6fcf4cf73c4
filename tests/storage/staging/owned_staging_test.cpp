// Owned staging over real directories: verified new files, owned temporary directories with their
// marker, the exact small-file reader, and the scavenger of interrupted export staging.
#include "storage/staging/owned_staging.h"

#include "security/crypto/sha256.h"
#include "storage/archive/archive_file_io.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace qf {
namespace {

// Runs the staging functions against a fresh temporary directory for each test and checks both the
// result and what is left on disk. Refusals are compared by their failure value, and after a
// refusal the tests look at the path again, because a refused call must neither leave a new file
// nor touch one that was there. Files are planted, linked and read back with plain Qt and POSIX
// calls, so the checks do not depend on the code under test. The chunk stream counts what was
// taken from it, which shows how early a bad stream is given up.
constexpr auto failureOf = testing::failureOf<LocalMediaLibraryPortableArchiveException>;
using namespace staging;
using Failure = LocalMediaLibraryPortableArchiveFailure;

QString hexOf(const QByteArray &bytes) { return QString::fromLatin1(sha256(bytes).toHex()); }

// The fatal assertion returns from this helper only, so a caller carries on after a failed open,
// with the failure already recorded.
void writeFile(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// A file that cannot be opened reads as empty, just like an empty file, so callers compare with
// content that is not empty.
QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Tests fill this by position (parts, taken, failAtEnd), so the field order matters. The test
// keeps a shared pointer to read `taken` after the writer has finished.
struct ChunkStream {
  QList<QByteArray> parts;
  int taken = 0;
  bool failAtEnd = false;
};

// The pointer is passed by value so that the coroutine frame keeps the stream alive while it is
// suspended. `taken` goes up only when a part is handed out; reaching the end or throwing leaves
// it unchanged.
QCoro::Task<std::optional<QByteArray>> nextChunk(std::shared_ptr<ChunkStream> stream) {
  if (stream->taken < stream->parts.size()) co_return stream->parts.at(stream->taken++);
  if (stream->failAtEnd) throw std::runtime_error("stream failed");
  co_return std::nullopt;
}

// A stream of the given chunks; `stream->taken` counts how many were taken.
ByteChunkSource chunks(std::shared_ptr<ChunkStream> stream) {
  return [stream]() { return nextChunk(stream); };
}

class OwnedStagingTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on an invalid path.
  void SetUp() override { ASSERT_TRUE(temp_.isValid()); }
  QString at(const QString &name) const { return temp_.path() + QLatin1Char('/') + name; }
  QTemporaryDir temp_;
};

TEST_F(OwnedStagingTest, VerifiedStreamWritesOnlyANewFileThatMatches) {
  const QByteArray bytes = "hello staged world";
  // The chunks hold 6, 7 and 5 bytes, which add up to the declared 18; chunk borders play no part
  // in the digest.
  auto stream = std::make_shared<ChunkStream>(ChunkStream{{"hello ", "staged ", "world"}});
  waitForTask(writeNewVerifiedStream(at("ok.bin"), chunks(stream), bytes.size(), hexOf(bytes)));
  EXPECT_EQ(readFile(at("ok.bin")), bytes);
  struct stat status {};
  // lstat describes the entry itself rather than a link's target, and the 0777 mask drops the file
  // type bits, leaving owner read and write only.
  ASSERT_EQ(::lstat(QFile::encodeName(at("ok.bin")).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  struct Case {
    const char *name;
    QList<QByteArray> parts;
    std::int64_t length;
    QString digest;
    Failure expected;
    int takenAtMost;
    bool failAtEnd = false;
  };
  // A limit of 0 taken means the arguments are refused before the source is read. In "one byte
  // more", "abc" fills the declared 3 bytes, "d" goes past them, and "never" must not be
  // requested. In "stream error" length and digest both fit, yet the failure at the end still
  // refuses the file.
  const std::vector<Case> cases = {
      {"length 0", {}, 0, hexOf({}), Failure::stagingUnavailable, 0},
      {"length above 20 GiB", {"x"}, kMaxVerifiedFileBytes + 1, hexOf("x"), Failure::stagingUnavailable, 0},
      {"upper-case digest", {"x"}, 1, hexOf("x").toUpper(), Failure::stagingUnavailable, 0},
      {"one byte more", {"abc", "d", "never"}, 3, hexOf("abc"), Failure::sourceIntegrityFailed, 2},
      {"short", {"ab"}, 3, hexOf("abc"), Failure::sourceIntegrityFailed, 1},
      {"other digest", {"abd"}, 3, hexOf("abc"), Failure::sourceIntegrityFailed, 1},
      {"stream error", {"abc"}, 3, hexOf("abc"), Failure::stagingUnavailable, 1, true},
  };
  for (const Case &c : cases) {
    auto stream = std::make_shared<ChunkStream>(ChunkStream{c.parts, 0, c.failAtEnd});
    EXPECT_EQ(
        failureOf([&] { waitForTask(writeNewVerifiedStream(at("new.bin"), chunks(stream), c.length, c.digest)); }),
        c.expected)
        << c.name;
    EXPECT_LE(stream->taken, c.takenAtMost) << c.name;
    // The cases share this path, so a leftover would make the next one fail for an existing file
    // instead of its own reason.
    EXPECT_FALSE(QFileInfo::exists(at("new.bin"))) << c.name;
  }

  writeFile(at("existing.bin"), "mine");
  ASSERT_EQ(::symlink("existing.bin", QFile::encodeName(at("link.bin")).constData()), 0);
  // Length and digest are valid here, so only the occupied path can cause the refusal. The
  // unchanged content below also shows that the link was not written through.
  for (const char *name : {"existing.bin", "link.bin"}) {
    EXPECT_EQ(failureOf([&] { waitForTask(writeNewVerifiedBytes(at(name), "abc", hexOf("abc"))); }),
              Failure::stagingUnavailable);
  }
  EXPECT_EQ(readFile(at("existing.bin")), QByteArray("mine"));
  EXPECT_TRUE(QFileInfo(at("link.bin")).isSymLink());
}

TEST_F(OwnedStagingTest, OwnedDirectoryCarriesItsMarkerAndIsDeletedOnlyWhileOwned) {
  const OwnedTempDirectory owned = waitForTask(createOwnedTempDirectory(temp_.path()));
  const QString leaf = QFileInfo(owned.directory).fileName();
  EXPECT_TRUE(leaf.startsWith(QStringLiteral("qf_export_")));
  EXPECT_EQ(ownedDirectChildLeaf(owned), leaf);
  EXPECT_TRUE(isOwnedDirectChild(owned));
  // The marker's second line repeats the directory's own name, which ties the marker to that one
  // directory.
  EXPECT_EQ(readFile(fileBelow(owned.directory, exportStagingMarkerName())),
            "quillfence-local-media-portable-export-staging-v1\n" + leaf.toUtf8() + "\n");
  struct stat status {};
  ASSERT_EQ(::lstat(QFile::encodeName(owned.directory).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(deleteOwnedTempDirectory(owned));
  EXPECT_FALSE(QFileInfo::exists(owned.directory));
  // Deleting again succeeds, since a directory that is already gone counts as deleted.
  EXPECT_TRUE(deleteOwnedTempDirectory(owned));

  // The link leads to a usable root, so the refusal is about the link itself.
  const QString linkedRoot = at("linked-root");
  ASSERT_EQ(::symlink(QFile::encodeName(temp_.path()).constData(), QFile::encodeName(linkedRoot).constData()), 0);
  EXPECT_EQ(failureOf([&] { waitForTask(createOwnedTempDirectory(linkedRoot)); }), Failure::stagingUnavailable);

  // A link standing where an owned directory was: only the link goes.
  ASSERT_TRUE(QDir().mkpath(at("elsewhere")));
  writeFile(at("elsewhere/keep.jpg"), "keep");
  const OwnedTempDirectory linked{archive_io::canonicalPath(temp_.path()), at("qf_export_link")};
  ASSERT_EQ(::symlink(QFile::encodeName(at("elsewhere")).constData(), QFile::encodeName(linked.directory).constData()),
            0);
  // The result is false although the link is removed, because what stood there was not the owned
  // directory.
  EXPECT_FALSE(deleteOwnedTempDirectory(linked));
  EXPECT_FALSE(QFileInfo(linked.directory).isSymLink());
  EXPECT_EQ(readFile(at("elsewhere/keep.jpg")), QByteArray("keep"));
}

TEST_F(OwnedStagingTest, ScavengerRemovesOnlyProvenExportStaging) {
  // A killed run's directory: its lock went with its process.
  OwnedTempDirectory interrupted = waitForTask(createOwnedTempDirectory(temp_.path()));
  writeFile(fileBelow(interrupted.directory, "partial.mp4"), "partial");
  // Releasing the hold imitates the end of the process; while it is held, the scavenger would
  // treat the directory as running.
  interrupted.hold.reset();
  // A run still going, in this process or another, holds its directory.
  const OwnedTempDirectory running = waitForTask(createOwnedTempDirectory(temp_.path()));
  writeFile(fileBelow(running.directory, "staged.mp4"), "staged");
  // No marker value means no marker file at all, while an empty value creates an empty one; both
  // must be kept.
  const auto plant = [&](const char *name, std::optional<QByteArray> marker) {
    ASSERT_TRUE(QDir().mkpath(at(name)));
    if (marker) writeFile(at(name) + QLatin1Char('/') + exportStagingMarkerName(), *marker);
  };
  plant("qf_export_otherleaf", exportStagingMarkerBytes(QStringLiteral("qf_export_different")));
  // The marker begins with the right bytes and has 1025 more, so a check of the beginning alone
  // would wrongly accept it.
  plant("qf_export_toolong", exportStagingMarkerBytes(QStringLiteral("qf_export_toolong")) + QByteArray(1025, 'x'));
  plant("qf_export_empty", QByteArray());
  plant("qf_export_nomarker", std::nullopt);
  plant("other_prefix", exportStagingMarkerBytes(QStringLiteral("other_prefix")));
  ASSERT_TRUE(QDir().mkpath(at("target")));
  // This marker names the link's leaf, so it would match if read through the link; the directory
  // is kept only if links are not followed.
  writeFile(at("target/") + exportStagingMarkerName(), exportStagingMarkerBytes(QStringLiteral("qf_export_viaLink")));
  ASSERT_EQ(
      ::symlink(QFile::encodeName(at("target")).constData(), QFile::encodeName(at("qf_export_viaLink")).constData()),
      0);

  EXPECT_EQ(waitForTask(scavengeInterruptedExportStaging(temp_.path())), 1);
  EXPECT_FALSE(QFileInfo::exists(interrupted.directory));
  EXPECT_EQ(readFile(fileBelow(running.directory, "staged.mp4")), QByteArray("staged")) << "a running export stays";
  for (const char *kept :
       {"qf_export_otherleaf", "qf_export_toolong", "qf_export_empty", "qf_export_nomarker", "other_prefix", "target"})
    EXPECT_TRUE(QFileInfo(at(kept)).isDir()) << kept;
  EXPECT_TRUE(QFileInfo(at("qf_export_viaLink")).isSymLink());
  // A missing root is reported as a failure, not as zero directories removed.
  EXPECT_EQ(failureOf([&] { waitForTask(scavengeInterruptedExportStaging(at("missing"))); }),
            Failure::stagingCleanupFailed);
  EXPECT_TRUE(deleteOwnedTempDirectory(running)) << "its own run removes it, held or not";
}

TEST_F(OwnedStagingTest, ExactReaderAndAdoptionRefuseWhatTheyCannotProve) {
  writeFile(at("small.json"), "{}");
  // The second argument is an inclusive size limit: two bytes pass with 2 and are refused with 1.
  EXPECT_EQ(readExactRegularFile(at("small.json"), 2), QByteArray("{}"));
  EXPECT_EQ(failureOf([&] { readExactRegularFile(at("small.json"), 1); }), Failure::metadataRejected);
  writeFile(at("empty.json"), "");
  EXPECT_EQ(failureOf([&] { readExactRegularFile(at("empty.json"), 10); }), Failure::metadataRejected);
  // The target is a valid file within the limit, so the link alone causes the refusal.
  ASSERT_EQ(::symlink("small.json", QFile::encodeName(at("link.json")).constData()), 0);
  EXPECT_EQ(failureOf([&] { readExactRegularFile(at("link.json"), 10); }), Failure::metadataRejected);
  EXPECT_EQ(failureOf([&] { readExactRegularFile(at("absent.json"), 10); }), Failure::metadataRejected);

  ASSERT_TRUE(QDir().mkpath(at("root/qf_import_txn_x/nested")));
  EXPECT_NO_THROW(adoptExtraction(at("root/qf_import_txn_x"), at("root")));
  // The nested directory exists but lies two levels below the root; only a direct child is
  // adopted.
  EXPECT_EQ(failureOf([&] { adoptExtraction(at("root/qf_import_txn_x/nested"), at("root")); }),
            Failure::stagingUnavailable);
  EXPECT_EQ(failureOf([&] { adoptExtraction(at("root/absent"), at("root")); }), Failure::stagingUnavailable);

  // The best-effort delete leaves a link in place and raises nothing, while the regular file below
  // is removed.
  deleteRegularFileBestEffort(at("link.json"));
  EXPECT_TRUE(QFileInfo(at("link.json")).isSymLink());
  deleteRegularFileBestEffort(at("small.json"));
  EXPECT_FALSE(QFileInfo::exists(at("small.json")));
}

}  // namespace
}  // namespace qf
