/*
 * Checks that a file encrypted into a container reads back unchanged, and that refused or failed
 * writes give the right code and leave no container. The tests work on real files in a temporary
 * folder: a plaintext goes to source.bin, is encrypted to a .qfm destination, and the stored
 * bytes, metadata or failure are compared with values computed separately. The fsync defined here
 * stands in for the C library's throughout the binary and fills a set of file identities under a
 * mutex. The flush test clears that set first and then queries it by path.
 */
#include "domain/media/media_library_constraints.h"
#include "storage/container/container_test_support.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

namespace {

// The files this test binary flushed, by identity. A flush leaves nothing a test could see on a
// healthy disk, so the binary puts its own fsync in front of the system's: it notes the file and
// makes the same system call.
std::mutex flushedLock;
// Device and inode together identify a file. A path would not do, because fsync is given only a
// descriptor.
std::set<std::pair<dev_t, ino_t>> flushedFiles;

// Looks up the identity the path has now and asks whether a flush was requested for it. A missing
// file also gives false, so a false result means something only when the file is known to exist.
bool wasFlushed(const QString &path) {
  struct stat status {};
  if (::stat(QFile::encodeName(path).constData(), &status) != 0) return false;
  const std::lock_guard<std::mutex> hold(flushedLock);
  return flushedFiles.count({status.st_dev, status.st_ino}) > 0;
}

}  // namespace

// C linkage and the exact signature let this definition take the place of the library's function
// at link time. It ends in the raw system call because calling fsync by name would come straight
// back here.
extern "C" int fsync(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) == 0) {
    // The lock covers only the insertion and is released before the system call, so a slow flush
    // does not hold up other threads.
    const std::lock_guard<std::mutex> hold(flushedLock);
    flushedFiles.insert({status.st_dev, status.st_ino});
  }
  return static_cast<int>(::syscall(SYS_fsync, descriptor));
}

namespace qf {
namespace {

constexpr auto containerFailureOf = testing::failureOf<EncryptedMediaContainerException>;
using F = EncryptedMediaContainerFailure;
using testing::hexSha256;
using testing::patternedPlaintext;
using testing::readFile;
using testing::writeFile;

// Used both for encrypting and, by default, for opening, so the two sides agree unless a test
// passes another binding.
const QByteArray kBinding = QByteArrayLiteral("{\"id\":\"m_0123\"}");

class EncryptedMediaContainerTest : public ::testing::Test {
 protected:
  QString at(const QString &name) const { return dir_.filePath(name); }
  // Not a coroutine itself: source.bin is written during the call, before the task is returned.
  // Each call overwrites the previous source, so finish one encryption before starting the next.
  // Length and digest are computed from the same bytes and therefore always agree with the source.
  QCoro::Task<EncryptedMediaContainerMetadata> encrypt(const QByteArray &plaintext, const QString &destination) {
    writeFile(at("source.bin"), plaintext);
    return container_.encryptFile(kBinding, destination, plaintext.size(), hexSha256(plaintext), *key_,
                                  at("source.bin"));
  }
  // Computes the expected lengths and plaintext digest from the plaintext; the stored digest has
  // to come from the caller, who gets it from the metadata of the encryption.
  QCoro::Task<std::unique_ptr<EncryptedMediaReadSession>> open(const QString &path, const QByteArray &plaintext,
                                                               const QString &storedSha,
                                                               const QByteArray &binding = kBinding) {
    return container_.openValidatedReadSession(
        binding, path, plaintext.size(), hexSha256(plaintext),
        MediaLibraryConstraints::encryptedContainerV1StoredByteLength(plaintext.size()), storedSha, *key_);
  }

  QTemporaryDir dir_;
  EncryptedMediaContainer container_;
  std::unique_ptr<MediaEncryptionMasterKey> key_ = testing::fixedMasterKey();
};

TEST_F(EncryptedMediaContainerTest, RoundTripsAtTheChunkBoundaries) {
  // With chunks of 1,048,576 bytes these lengths give a single byte, one byte short of a chunk, a
  // full chunk, a second chunk of one byte, and three full chunks followed by one of 5 bytes.
  for (const qsizetype length :
       {qsizetype{1}, qsizetype{1048575}, qsizetype{1048576}, qsizetype{1048577}, qsizetype{3 * 1048576 + 5}}) {
    SCOPED_TRACE(length);
    const QByteArray plaintext = patternedPlaintext(length);
    const QString destination = at(QStringLiteral("c%1.qfm").arg(length));
    const EncryptedMediaContainerMetadata metadata = waitForTask(encrypt(plaintext, destination));
    const QByteArray stored = readFile(destination);
    EXPECT_EQ(stored.size(), MediaLibraryConstraints::encryptedContainerV1StoredByteLength(length));
    // The stored length and digest are taken from the file read back, so the metadata is checked
    // against what is really on disk.
    EXPECT_EQ(metadata, (EncryptedMediaContainerMetadata{
                            1, length, hexSha256(plaintext), stored.size(), hexSha256(stored),
                            MediaLibraryConstraints::encryptedContainerV1ChunkCount(length), key_->keyId()}));
    EXPECT_EQ(stored.left(8), QByteArray("QFMENC01"));
    // The one-byte plaintext is left out because a single byte value can easily turn up in
    // ciphertext by chance; a run of 16 bytes practically cannot.
    if (length >= 16) {
      EXPECT_FALSE(stored.contains(plaintext.left(16)));  // no plaintext in the file
    }
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &status), 0);
    // The mask drops the file type bits; what remains must let the owner alone read and write.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto session = waitForTask(open(destination, plaintext, metadata.storedSha256));
    EXPECT_EQ(session->metadata(), metadata);
    EXPECT_EQ(waitForTask(session->readSnapshot(EncryptedMediaReadSession::kMaxSnapshotBytes)), plaintext);
    waitForTask(session->close());
  }
  // An empty plaintext has no container form: it is refused before a destination file is left
  // behind.
  EXPECT_EQ(containerFailureOf(encrypt(QByteArray(), at("empty.qfm"))), F::invalidInput);
  EXPECT_FALSE(QFile::exists(at("empty.qfm")));
}

// The writer flushes the container it wrote before it returns, unless its caller says it takes that
// flush over (the library flushes beside its validation).
TEST_F(EncryptedMediaContainerTest, TheWriterFlushesItsContainerUnlessTheCallerTakesTheFlushOver) {
  {
    const std::lock_guard<std::mutex> hold(flushedLock);
    flushedFiles.clear();  // an identity flushed earlier may be reused by a file made here
  }
  const QByteArray plaintext = patternedPlaintext(3000);
  writeFile(at("source.bin"), plaintext);
  for (const auto flush : {EncryptedMediaContainer::Flush::beforeReturn, EncryptedMediaContainer::Flush::byCaller}) {
    const bool byWriter = flush == EncryptedMediaContainer::Flush::beforeReturn;
    SCOPED_TRACE(byWriter ? "flushed by the writer" : "flushed by the caller");
    const QString destination = at(byWriter ? QStringLiteral("writer.qfm") : QStringLiteral("caller.qfm"));
    waitForTask(container_.encryptFile(kBinding, destination, plaintext.size(), hexSha256(plaintext), *key_,
                                       at("source.bin"), flush));
    // A false result here does mean an unflushed file and not a missing one, since waitForTask has
    // already returned without a failure.
    EXPECT_EQ(wasFlushed(destination), byWriter);
  }
  // Without a word from the caller, the writer flushes.
  waitForTask(encrypt(plaintext, at("default.qfm")));
  EXPECT_TRUE(wasFlushed(at("default.qfm")));
}

// Key, binding and plaintext are the same both times, so the difference can come only from random
// input drawn anew for each container.
TEST_F(EncryptedMediaContainerTest, SamePlaintextTwiceGivesDifferentContainers) {
  const QByteArray plaintext = patternedPlaintext(5000);
  const auto first = waitForTask(encrypt(plaintext, at("a.qfm")));
  const auto second = waitForTask(encrypt(plaintext, at("b.qfm")));
  EXPECT_EQ(first.plaintextSha256, second.plaintextSha256);
  EXPECT_NE(first.storedSha256, second.storedSha256);
}

TEST_F(EncryptedMediaContainerTest, RefusesBadArgumentsBeforeTouchingAnyFile) {
  const QByteArray plaintext = patternedPlaintext(100);
  writeFile(at("source.bin"), plaintext);
  const QString digest = hexSha256(plaintext);
  const QString destination = at("out.qfm");
  struct Case {
    const char *name;
    QByteArray binding;
    std::int64_t length;
    QString digest;
    F expected;
  };
  // Each case spoils one argument. 21,474,836,481 is 20 × 1,073,741,824 plus one, and this upper
  // limit is reported as cryptographicFailure, while a zero length is invalidInput. The declared
  // length of 101 is valid in itself and fails only against the 100-byte source, hence
  // sourceChanged.
  for (const Case &c : {Case{"zero length", kBinding, 0, digest, F::invalidInput},
                        Case{"over 20 GiB", kBinding, 21474836481, digest, F::cryptographicFailure},
                        Case{"upper-case digest", kBinding, 100, digest.toUpper(), F::invalidInput},
                        Case{"63 digits", kBinding, 100, digest.left(63), F::invalidInput},
                        Case{"empty binding", QByteArray(), 100, digest, F::invalidInput},
                        Case{"binding of 65,537", QByteArray(65537, 'b'), 100, digest, F::invalidInput},
                        Case{"declared length differs", kBinding, 101, digest, F::sourceChanged}}) {
    EXPECT_EQ(
        containerFailureOf(container_.encryptFile(c.binding, destination, c.length, c.digest, *key_, at("source.bin"))),
        c.expected)
        << c.name;
    EXPECT_FALSE(QFile::exists(destination)) << c.name;
  }
  // 65,536 bytes is the longest binding accepted. This call must succeed at the destination the
  // refused cases used, which also needs them to have left no file there.
  waitForTask(container_.encryptFile(QByteArray(65536, 'b'), destination, 100, digest, *key_, at("source.bin")));
}

TEST_F(EncryptedMediaContainerTest, FailedWritesLeaveNoContainerAndNeverTouchAnExistingFile) {
  // Two full chunks and 7 bytes, so a refusal at the end comes after several chunks have been
  // written.
  const QByteArray plaintext = patternedPlaintext(2 * 1048576 + 7);
  writeFile(at("source.bin"), plaintext);
  writeFile(at("existing.qfm"), "keep");
  EXPECT_EQ(containerFailureOf(container_.encryptFile(kBinding, at("existing.qfm"), plaintext.size(),
                                                      hexSha256(plaintext), *key_, at("source.bin"))),
            F::destinationUnavailable);
  EXPECT_EQ(readFile(at("existing.qfm")), QByteArray("keep"));
  // Content that does not match the declared digest is written completely, then refused.
  EXPECT_EQ(containerFailureOf(container_.encryptFile(kBinding, at("a.qfm"), plaintext.size(),
                                                      QString(64, QLatin1Char('0')), *key_, at("source.bin"))),
            F::sourceChanged);
  EXPECT_FALSE(QFile::exists(at("a.qfm")));
  // Links and missing sources.
  ASSERT_EQ(::symlink(QFile::encodeName(at("source.bin")).constData(), QFile::encodeName(at("link.bin")).constData()),
            0);
  // The link leads to a perfectly good source, so it is the link itself that is refused.
  EXPECT_EQ(containerFailureOf(container_.encryptFile(kBinding, at("b.qfm"), plaintext.size(), hexSha256(plaintext),
                                                      *key_, at("link.bin"))),
            F::sourceUnavailable);
  EXPECT_EQ(containerFailureOf(container_.encryptFile(kBinding, at("b.qfm"), plaintext.size(), hexSha256(plaintext),
                                                      *key_, at("missing.bin"))),
            F::sourceUnavailable);
  ASSERT_EQ(
      ::symlink(QFile::encodeName(at("elsewhere.qfm")).constData(), QFile::encodeName(at("dlink.qfm")).constData()), 0);
  EXPECT_EQ(containerFailureOf(container_.encryptFile(kBinding, at("dlink.qfm"), plaintext.size(), hexSha256(plaintext),
                                                      *key_, at("source.bin"))),
            F::destinationUnavailable);
  // The destination link pointed to a file that did not exist; had the writer followed it, that
  // file would have been created here.
  EXPECT_FALSE(QFile::exists(at("elsewhere.qfm")));
  // A destroyed master key is never used.
  auto destroyed = testing::fixedMasterKey();
  destroyed->destroy();
  EXPECT_EQ(containerFailureOf(container_.encryptFile(kBinding, at("c.qfm"), plaintext.size(), hexSha256(plaintext),
                                                      *destroyed, at("source.bin"))),
            F::cryptographicFailure);
  EXPECT_FALSE(QFile::exists(at("c.qfm")));
  // A random source that fails.
  EncryptedMediaContainer noEntropy([](std::span<std::uint8_t>) { throw std::runtime_error("no entropy"); });
  // The exception of the random source does not reach the caller as it is; it arrives as the
  // container's own failure code.
  EXPECT_EQ(containerFailureOf(noEntropy.encryptFile(kBinding, at("d.qfm"), plaintext.size(), hexSha256(plaintext),
                                                     *key_, at("source.bin"))),
            F::entropyUnavailable);
  EXPECT_FALSE(QFile::exists(at("d.qfm")));
  // A last sweep for leftovers of any case above. The dangling dlink.qfm is still there but not
  // listed, because QDir leaves out broken links unless asked for QDir::System.
  EXPECT_TRUE(QDir(dir_.path()).entryList({"*.qfm"}, QDir::Files) == QStringList{"existing.qfm"});
}

TEST_F(EncryptedMediaContainerTest, ASourceThatChangesWhileItIsEncryptedIsRefused) {
  const QByteArray plaintext = patternedPlaintext(3 * 1048576);
  for (const bool grow : {true, false}) {
    SCOPED_TRACE(grow);
    // Written again each round, since the previous round altered the file; truncation also removes
    // the appended byte.
    writeFile(at("source.bin"), plaintext);
    // Runs between the first and second chunk: the writer yields to the event loop there.
    QTimer::singleShot(0, [&] {
      QFile file(at("source.bin"));
      if (grow) {
        // Appending leaves the declared 3,145,728 bytes as they were, so their digest still
        // matches and only the file's growth can give the change away.
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("x");
      } else {
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Offset 2,097,162 lies in the third chunk, which has not been read when the timer fires.
        // The length stays the same, so here the content has to reveal the change.
        file.seek(2 * 1048576 + 10);
        file.write("y");
      }
    });
    EXPECT_EQ(containerFailureOf(container_.encryptFile(kBinding, at("moving.qfm"), plaintext.size(),
                                                        hexSha256(plaintext), *key_, at("source.bin"))),
              F::sourceChanged);
    EXPECT_FALSE(QFile::exists(at("moving.qfm")));
  }
}

}  // namespace
}  // namespace qf
