// The media library over a real media root, the real file layer, container and protector:
// commit, listing, resolution (including a clip played through the loopback server), deletion,
// read leases, reconciliation, legacy migration and quiesce.
#include "storage/library/local_media_library.h"

#include "domain/media/media_library_constraints.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/media_key/media_encryption_key_vault.h"
#include "security/store/platform_secret_store.h"
#include "domain/media/media_library_exception.h"
#include "security/crypto/sha256.h"
#include "support/loopback_http_client.h"
#include "support/file_size_limit.h"
#include "support/media_library_fixture.h"
#include "support/hooked_media_library.h"
#include "support/pipeline_threads.h"

#include <QDirIterator>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>

namespace qf {
namespace {

using testing::MediaLibraryFixture;
using testing::runClient;
using testing::smallMp4;
using Code = MediaLibraryFailureCode;

// Consumes the task and gives the code it failed with. Several tests expect invalidInput, the same
// value as the filler at the end, so it is ADD_FAILURE that makes a call which wrongly succeeds
// show up.
template <typename T>
Code failureOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
  } catch (const MediaLibraryException &e) {
    return e.failureCode();
  }
  ADD_FAILURE() << "no failure";
  return Code::invalidInput;
}

// A copy of a media root as it is at this moment, its folders kept owner-only.
void copyMediaRoot(const QString &from, const QString &to) {
  // The copied folders get the mode that the library gives its own, instead of one that depends on
  // the umask of the test run.
  const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
  ASSERT_TRUE(QDir().mkpath(to));
  QFile::setPermissions(to, ownerOnly);
  QDirIterator entries(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (entries.hasNext()) {
    const QString path = entries.next();
    // The part cut off is the source root without its trailing slash, so the rest begins with one:
    // "/t/root/media/x" under "/t/root" gives "/media/x", which is appended to the target root.
    const QString target = to + path.mid(from.size());
    if (entries.fileInfo().isDir()) {
      ASSERT_TRUE(QDir().mkpath(target));
      QFile::setPermissions(target, ownerOnly);
    } else {
      ASSERT_TRUE(QFile::copy(path, target)) << path.toStdString();
    }
  }
}

class LocalMediaLibraryTest : public ::testing::Test {
 protected:
  // Declared before media_, which builds its root inside it; destruction in reverse order closes
  // the library before the directory is removed.
  QTemporaryDir dir_;
  MediaLibraryFixture media_{dir_.filePath(QStringLiteral("quillfence-media-v1"))};
};

TEST_F(LocalMediaLibraryTest, CommitEncryptsListsResolvesAndDeletes) {
  // A root without a manifest and without files is a fresh library: there is nothing to report,
  // but an empty manifest is written.
  const auto fresh = waitForTask(media_.library().reconcile());
  EXPECT_EQ(fresh, MediaReconciliationResult{});
  EXPECT_EQ(media_.readFile(QStringLiteral("manifest.json")), "{\"version\":3,\"items\":[]}");

  const QByteArray clipBytes = smallMp4(3 * 1024 * 1024);
  const MediaLibraryItem clip = media_.capture(clipBytes);
  EXPECT_EQ(clip.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
  EXPECT_EQ(clip.encryptionKeyId(), testing::testMasterKeyId());
  EXPECT_EQ(clip.sha256Digest(), testing::sha256Hex(clipBytes));
  // An item carries two digests: sha256Digest covers the plaintext that was captured,
  // storedSha256Digest the encrypted container as it lies on the disk.
  EXPECT_EQ(clip.storedSha256Digest(), testing::sha256Hex(media_.readFile(QStringLiteral("media/") + clip.fileName())));
  EXPECT_EQ(media_.names(QStringLiteral("media")), QStringList{clip.fileName()});  // plaintext gone
  EXPECT_TRUE(media_.names(QStringLiteral("staging")).isEmpty());
  EXPECT_FALSE(media_.exists(QStringLiteral("protection-journal.json")));

  const QByteArray png = QByteArray("\x89PNG") + QByteArray(100, 'p');
  const MediaLibraryItem snapshot = media_.capture(png, MediaLibraryKind::snapshot, QStringLiteral("png"),
                                                   QDateTime::fromMSecsSinceEpoch(1'780'000'100'000, Qt::UTC));
  const auto listed = waitForTask(media_.library().listItems());
  ASSERT_EQ(listed.size(), 2);
  EXPECT_EQ(listed[0], snapshot);  // newest first
  EXPECT_EQ(listed[1], clip);

  auto resolvedSnapshot = waitForTask(media_.library().resolveAssetById(snapshot.id()));
  // What is resolved depends on the kind: a snapshot comes as decrypted bytes in memory, a clip as
  // an address on the loopback server. The cast to a pointer gives null for the wrong kind, which
  // the assertion catches.
  auto *image = dynamic_cast<ResolvedSnapshotAsset *>(resolvedSnapshot.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->bytes(), png);
  waitForTask(resolvedSnapshot->release());

  auto resolvedClip = waitForTask(media_.library().resolveAssetById(clip.id()));
  auto *playable = dynamic_cast<ResolvedClipAsset *>(resolvedClip.get());
  ASSERT_NE(playable, nullptr);
  EXPECT_EQ(playable->uri().host(), "127.0.0.1");
  // Resolving a clip takes a read lease that lasts until release(). That is what makes the
  // deletion further down skip it.
  EXPECT_EQ(media_.library().readLeaseCount(clip.id()), 1);
  const int port = playable->uri().port();
  const std::string path = playable->uri().path().toStdString();
  const auto body = runClient([&] {
    testing::LoopbackHttpConnection client(port);
    // The range starts 6 bytes before the 1 MiB mark (1048576), so the server has to join
    // plaintext across it and then go on to the end. If the exchange fails, the body is an empty
    // string and the comparison fails.
    auto r = client.exchange(testing::getRequest(path, {"range: bytes=1048570-"}));
    return r ? r->body : std::string();
  });
  EXPECT_EQ(QByteArray::fromStdString(body), clipBytes.mid(1048570));
  // Leased: deletion skips the clip.
  EXPECT_EQ(waitForTask(media_.library().deleteById(clip.id())), (MediaDeletionResult{0, 0, 0, 1}));
  waitForTask(resolvedClip->release());
  EXPECT_EQ(media_.library().readLeaseCount(clip.id()), 0);
  EXPECT_EQ(media_.protector().activePlaybackCount(), 0);

  const auto deleted = waitForTask(media_.library().deleteById(clip.id()));
  EXPECT_EQ(deleted, (MediaDeletionResult{1, clip.storedByteLength(), 0, 0}));
  EXPECT_FALSE(media_.exists(QStringLiteral("media/") + clip.fileName()));
  // A well-formed id that is no longer listed deletes nothing and succeeds, so a deletion can be
  // repeated. An id of the wrong shape is an error of the caller.
  EXPECT_EQ(waitForTask(media_.library().deleteById(clip.id())), MediaDeletionResult{});
  EXPECT_EQ(failureOf(media_.library().deleteById(QStringLiteral("m_XYZ"))), Code::invalidInput);
}

// A nearly full disk: the journal still fits, the container does not. The failed commit takes its
// capture back at once, and the library goes on with the next one once there is room again.
// Bytes this process has read through read system calls so far (/proc/self/io).
std::int64_t bytesReadByProcess() {
  QFile io(QStringLiteral("/proc/self/io"));
  // A negative value stands for "not available"; the test asserts against it before it uses the
  // difference.
  if (!io.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray &line : io.readAll().split('\n')) {
    // The prefix is 7 characters long, so "rchar: 123" leaves "123". This counter includes reads
    // served from the page cache, which is why it shows repeated passes over a file just written.
    // It covers the whole process, so reads on worker threads count too.
    if (line.startsWith("rchar: ")) return line.mid(7).toLongLong();
  }
  return -1;
}

// A commit reads the clip once for its digest, once as it encrypts it and once as it validates
// what it wrote; it does not hash the plaintext, the staging file and the final file again.
TEST_F(LocalMediaLibraryTest, ACommitReadsTheClipOnceForEachPassItNeeds) {
  const QByteArray clipBytes = smallMp4(8 * 1024 * 1024);
  waitForTask(media_.library().reconcile());
  const std::int64_t before = bytesReadByProcess();
  ASSERT_GE(before, 0);
  const MediaLibraryItem clip = media_.capture(clipBytes);
  const std::int64_t read = bytesReadByProcess() - before;
  EXPECT_EQ(clip.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
  // For a body of 8 MiB the three passes come to at least 24 MiB. A fourth full pass would reach
  // 32 MiB and break the upper bound, while the small reads of manifest and journal fit in
  // between.
  EXPECT_GE(read, 3 * clipBytes.size());
  EXPECT_LT(read, 4 * clipBytes.size());
}

TEST_F(LocalMediaLibraryTest, ACommitThatCannotFinishOnAFullDiskLeavesNothingBehind) {
  waitForTask(media_.library().reconcile());
  const MediaLibraryItem kept = media_.capture(smallMp4(1000));
  const MediaAssetReservation reservation =
      waitForTask(media_.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
  media_.writeFile(reservation.stagingRelativePath(), smallMp4(256 * 1024));
  waitForTask(media_.library().publishStagedAsset(reservation));
  ASSERT_TRUE(media_.exists(reservation.relativePath()));
  // Declared outside the block so that the result outlives the limit. The checks and the later
  // captures must run after the limit has been lifted.
  Code failure = Code::invalidInput;
  {
    // The journal and the manifest stay below 64 KiB, but the container for a clip of 256 KiB
    // cannot, so the failure strikes while the container is written.
    testing::FileSizeLimit nearlyFull(64 * 1024);
    failure = failureOf(media_.library().commitCompletedAsset(
        QStringLiteral("camera-1"), QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC), reservation,
        MediaLibraryTrigger::motion, std::chrono::milliseconds(4000)));
  }
  EXPECT_EQ(failure, Code::storageWriteFailed);
  EXPECT_EQ(media_.names(QStringLiteral("media")), QStringList{kept.fileName()}) << "the plaintext went at once";
  EXPECT_TRUE(media_.names(QStringLiteral("staging")).isEmpty());
  EXPECT_FALSE(media_.exists(QStringLiteral("protection-journal.json")));
  // The caller's own discard still succeeds, and the next capture commits.
  waitForTask(media_.library().discardReservation(reservation));
  // The failed capture left no row: one item is listed before the next capture and two after it.
  EXPECT_EQ(waitForTask(media_.library().listItems()).size(), 1);
  media_.capture(smallMp4(2000));
  EXPECT_EQ(waitForTask(media_.library().listItems()).size(), 2);
}

// A commit whose storage fails once the container has been validated and the plaintext deleted keeps
// that container and its journal: it is the capture's only copy, and the next reconciliation finishes
// the commit. A failure while the plaintext is still there takes the capture back, as above.
TEST(LocalMediaLibraryCommitTest, AFailureAfterThePlaintextWentKeepsTheContainerForTheRollForward) {
  const struct {
    const char *name;
    QString operation;
    QString path;  // a suffix of the path whose change fails
    Code failure;  // as the commit reports it
    bool kept;     // the capture survives and is listed after reconciliation
  } cases[] = {
      {"move into place", QStringLiteral("move"), QStringLiteral(".qfm"), Code::storageMoveFailed, false},
      {"flush to the disk", QStringLiteral("flush"), QStringLiteral(".qfm"), Code::storageWriteFailed, false},
      {"manifest write", QStringLiteral("write"), QStringLiteral("manifest.json"), Code::storageWriteFailed, true},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("quillfence-media-v1"));
    const QByteArray clip = smallMp4(300 * 1024);
    QString id;
    {
      // The inner block ends this library before the same root is opened again below, as a restart
      // would. The id is copied out because the reservation ends with the block.
      testing::HookedMediaLibrary media(root);
      const MediaAssetReservation reservation =
          waitForTask(media.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
      id = reservation.id();
      waitForTask(media.fileSystem().writeBytesAtomically(reservation.stagingRelativePath(), clip));
      waitForTask(media.library().publishStagedAsset(reservation));
      bool failed = false;
      // Called right before each change to the file system. The flag lets the first match fail and
      // lets later ones through, so the commit can still clean up after itself.
      media.fileSystem().beforeChange = [&](const QString &operation, const QString &path) {
        if (!failed && operation == entry.operation && path.endsWith(entry.path)) {
          failed = true;
          // The same code is thrown in each case, yet the table expects storageMoveFailed for the
          // move: the commit reports a failed move under its own code and does not pass on what it
          // caught.
          throw MediaLibraryException(Code::storageWriteFailed);
        }
      };
      EXPECT_EQ(failureOf(media.library().commitCompletedAsset(
                    QStringLiteral("camera-1"), QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC), reservation,
                    MediaLibraryTrigger::motion, std::chrono::milliseconds(4000))),
                entry.failure);
      // The hook refers to the local flag, which is destroyed before the library is. Clearing it
      // here keeps a late change from calling into a variable that is gone.
      media.fileSystem().beforeChange = nullptr;
      // Container and journal stand or fall together. The container needs the journal to be
      // brought into the manifest later, and a journal without a container would have nothing to
      // finish.
      EXPECT_EQ(QFile::exists(root + QStringLiteral("/media/") + id + QStringLiteral(".qfm")), entry.kept);
      EXPECT_EQ(QFile::exists(root + QStringLiteral("/protection-journal.json")), entry.kept);
    }
    MediaLibraryFixture reopened(root);
    waitForTask(reopened.library().reconcile());
    const QList<MediaLibraryItem> items = waitForTask(reopened.library().listItems());
    // An assertion and not an expectation, because front() on an empty list would be undefined
    // behaviour.
    ASSERT_EQ(items.size(), entry.kept ? 1 : 0);
    if (entry.kept) {
      EXPECT_EQ(items.front().id(), id);
      // The digest is compared with that of the original clip: the item finished after the restart
      // must describe the plaintext that no longer exists.
      EXPECT_EQ(items.front().sha256Digest(), testing::sha256Hex(clip));
    }
  }
}

// A commit deletes the plaintext only once its container is on the storage device: the container is
// flushed first. (A roll-forward does the same; the crash test checks it at every step.)
TEST(LocalMediaLibraryCommitTest, APlaintextGoesOnlyOnceItsContainerWasFlushed) {
  QTemporaryDir dir;
  testing::HookedMediaLibrary media(dir.filePath(QStringLiteral("quillfence-media-v1")));
  const MediaAssetReservation reservation =
      waitForTask(media.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
  waitForTask(media.fileSystem().writeBytesAtomically(reservation.stagingRelativePath(), smallMp4(300 * 1024)));
  waitForTask(media.library().publishStagedAsset(reservation));
  QStringList seen;
  // Records each change as "operation path" in the order in which the library asks for it, and
  // lets all of them go ahead.
  media.fileSystem().beforeChange = [&seen](const QString &operation, const QString &path) {
    seen.append(operation + QLatin1Char(' ') + path);
  };
  waitForTask(media.library().commitCompletedAsset(
      QStringLiteral("camera-1"), QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC), reservation,
      MediaLibraryTrigger::motion, std::chrono::milliseconds(4000)));
  const qsizetype flushed = seen.indexOf(QStringLiteral("flush media/") + reservation.id() + QStringLiteral(".qfm"));
  const qsizetype deleted = seen.indexOf(QStringLiteral("delete ") + reservation.relativePath());
  // indexOf gives -1 for an entry that is missing. A missing flush is caught here, and a missing
  // deletion makes the comparison below fail, since no index is smaller than -1. The test thus
  // needs both steps as well as their order.
  ASSERT_GE(flushed, 0);
  EXPECT_LT(flushed, deleted);
}

// A start-up roll-forward of a capture whose commit an earlier run did not finish, failing for a
// storage reason: the reconciliation completes, the capture keeps what can still make it (its
// plaintext, or its validated container once the plaintext went) and its journal, and the next start
// finishes the commit. A container whose flush failed is not trusted to be on the disk: while the
// plaintext can make it again, it goes.
TEST(LocalMediaLibraryCommitTest, ARollForwardThatFailsForAStorageReasonKeepsTheCaptureForTheNextStart) {
  struct Step {
    // Paths are matched by their end, which tells the stages apart: "media/x.mp4" ends in ".mp4"
    // but "staging/x.mp4.part" does not, and in the same way ".qfm" does not match a staged
    // ".qfm.part".
    QString operation;
    QString pathSuffix;
    bool is(const QString &op, const QString &path) const { return op == operation && path.endsWith(pathSuffix); }
  };
  // The flags tell what must lie in the copied root after the failing run. In the first two cases
  // the plaintext survives and the container is absent from "media/"; in the third the container
  // is all that is left to build the item from.
  const struct {
    const char *name;
    Step stopAt;   // the earlier run's step right before which its files are taken
    Step failing;  // the step that fails in the next run
    bool plaintextKept;
    bool containerKept;
  } cases[] = {
      {"the flush of a container the earlier run left",
       {QStringLiteral("delete"), QStringLiteral(".mp4")},
       {QStringLiteral("flush"), QStringLiteral(".qfm")},
       true,
       false},
      {"the move of the staged container",
       {QStringLiteral("move"), QStringLiteral(".qfm")},
       {QStringLiteral("move"), QStringLiteral(".qfm")},
       true,
       false},
      {"the manifest write once the plaintext went",
       {QStringLiteral("delete"), QStringLiteral(".qfm.part")},
       {QStringLiteral("write"), QStringLiteral("manifest.json")},
       false,
       true},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("quillfence-media-v1"));
    const QString earlierRun = dir.filePath(QStringLiteral("earlier-run"));
    const QByteArray clip = smallMp4(300 * 1024);
    std::optional<MediaAssetReservation> reservation;
    {
      testing::HookedMediaLibrary media(root);
      reservation = waitForTask(media.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
      waitForTask(media.fileSystem().writeBytesAtomically(reservation->stagingRelativePath(), clip));
      waitForTask(media.library().publishStagedAsset(*reservation));
      bool taken = false;
      // The hook runs before the change it announces, so the copy shows the disk as a process
      // killed at that moment would leave it. Only the first match is copied, since a second copy
      // would meet files that already exist.
      media.fileSystem().beforeChange = [&](const QString &operation, const QString &path) {
        if (!taken && entry.stopAt.is(operation, path)) {
          taken = true;
          copyMediaRoot(root, earlierRun);
        }
      };
      // The commit itself runs to its end in the original root. The interrupted state exists only
      // in the copy, and the rest of the test works on that.
      waitForTask(media.library().commitCompletedAsset(
          QStringLiteral("camera-1"), QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC), *reservation,
          MediaLibraryTrigger::motion, std::chrono::milliseconds(4000)));
      ASSERT_TRUE(taken);
    }
    const QString plaintext = earlierRun + QLatin1Char('/') + reservation->relativePath();
    const QString container = earlierRun + QStringLiteral("/media/") + reservation->id() + QStringLiteral(".qfm");
    const QString journal = earlierRun + QStringLiteral("/protection-journal.json");
    ASSERT_TRUE(QFile::exists(journal));
    {
      // The hook is passed to the constructor and not set afterwards, so it is in place from the
      // library's first change on. It has no flag: the step fails each time this run tries it.
      testing::HookedMediaLibrary reopened(earlierRun, [&entry](const QString &operation, const QString &path) {
        if (entry.failing.is(operation, path)) throw MediaLibraryException(Code::storageWriteFailed);
      });
      // The list must come back empty and must not throw: one capture that cannot be finished may
      // not make the library unusable.
      EXPECT_TRUE(waitForTask(reopened.library().listItems()).isEmpty());
      EXPECT_EQ(QFile::exists(plaintext), entry.plaintextKept);
      EXPECT_EQ(QFile::exists(container), entry.containerKept);
      EXPECT_TRUE(QFile::exists(journal));
    }
    // Opened without a failing step. The journal, with whichever of the two files was kept, must
    // be enough to finish the commit.
    MediaLibraryFixture next(earlierRun);
    waitForTask(next.library().reconcile());
    const QList<MediaLibraryItem> items = waitForTask(next.library().listItems());
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.front().id(), reservation->id());
    EXPECT_EQ(items.front().sha256Digest(), testing::sha256Hex(clip));
    // One file remains in "media/", the container. A plaintext left over from the earlier run must
    // be gone by now, and so must the journal.
    EXPECT_EQ(next.names(QStringLiteral("media")), QStringList{items.front().fileName()});
    EXPECT_FALSE(QFile::exists(journal));
  }
}

// The same for a clip long enough that its early MiB were already on their way to the disk when the
// disk filled: nothing of it is left, and every worker of the encryption has ended.
TEST_F(LocalMediaLibraryTest, ALongClipsCommitOnAFullDiskLeavesNothingBehindAndNoThread) {
  waitForTask(media_.library().reconcile());
  const MediaAssetReservation reservation =
      waitForTask(media_.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
  media_.writeFile(reservation.stagingRelativePath(), smallMp4(24 * 1'048'576));
  waitForTask(media_.library().publishStagedAsset(reservation));
  Code failure = Code::invalidInput;
  {
    // The limit lies between what is written early and the full size: of a clip of 24 MiB about 18
    // MiB can be stored before a write fails. The encryption is then well under way, which a short
    // clip would not show.
    testing::FileSizeLimit nearlyFull(18 * 1'048'576);
    failure = failureOf(media_.library().commitCompletedAsset(
        QStringLiteral("camera-1"), QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC), reservation,
        MediaLibraryTrigger::motion, std::chrono::milliseconds(4000)));
  }
  EXPECT_EQ(failure, Code::storageWriteFailed);
  EXPECT_TRUE(media_.names(QStringLiteral("media")).isEmpty());
  EXPECT_TRUE(media_.names(QStringLiteral("staging")).isEmpty());
  EXPECT_TRUE(testing::pipelineThreadsBecome(0));
}

// A temporary record that a crash left in the middle of an atomic write is removed by reconciliation,
// at the root and in the media and staging folders; a look-alike name stays.
TEST_F(LocalMediaLibraryTest, ReconciliationRemovesStrayTemporaryRecords) {
  waitForTask(media_.library().reconcile());
  const QString stray = QStringLiteral("qf_0123456789abcdef0123456789abcdef.tmp");
  // The text is a manifest cut off in the middle. It must be removed as a leftover and never be
  // read as the manifest.
  media_.writeFile(stray, "{\"version\":3,\"items\":[");
  media_.writeFile(QStringLiteral("media/") + stray, "partial");
  media_.writeFile(QStringLiteral("staging/") + stray, "partial");
  media_.writeFile(QStringLiteral("qf_0123456789ABCDEF0123456789abcdef.tmp"), "not ours");
  // Opens a new library over the same root, so that the reconciliation below meets these files as
  // it would after a restart.
  media_.open();
  waitForTask(media_.library().reconcile());
  EXPECT_FALSE(media_.exists(stray));
  EXPECT_FALSE(media_.exists(QStringLiteral("media/") + stray));
  EXPECT_FALSE(media_.exists(QStringLiteral("staging/") + stray));
  EXPECT_TRUE(media_.exists(QStringLiteral("qf_0123456789ABCDEF0123456789abcdef.tmp")));
}

// A capture's writer makes its file with the mode it likes (another writer: 0644). The library makes
// the plaintext owner-only itself when it publishes it, so it never sits readable in "media/".
TEST_F(LocalMediaLibraryTest, APublishedCaptureIsOwnerOnlyWhateverModeItsWriterGaveIt) {
  waitForTask(media_.library().reconcile());
  const MediaAssetReservation reservation =
      waitForTask(media_.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
  media_.writeFile(reservation.stagingRelativePath(), smallMp4(1000));
  const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
  ASSERT_TRUE(QFile::setPermissions(media_.path(reservation.stagingRelativePath()), readable));
  waitForTask(media_.library().publishStagedAsset(reservation));
  // The mode is taken with lstat, that is from the entry in "media/" itself. It was 0644 in
  // staging, so 0600 shows that publishing narrowed it.
  struct stat status {};
  ASSERT_EQ(::lstat(QFile::encodeName(media_.path(reservation.relativePath())).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(LocalMediaLibraryTest, CommitRefusesBadCaptures) {
  waitForTask(media_.library().reconcile());
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // Writes straight to the published path and leaves out staging and publishing, so the checks of
  // the commit itself are what the bytes meet.
  auto reserveWith = [&](const QByteArray &bytes) {
    auto r = waitForTask(media_.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
    media_.writeFile(r.relativePath(), bytes);
    return r;
  };
  const auto empty = reserveWith(QByteArray());
  EXPECT_EQ(failureOf(media_.library().commitCompletedAsset(QStringLiteral("cam"), now, empty,
                                                            MediaLibraryTrigger::manual, std::chrono::seconds(1))),
            Code::assetEmpty);
  waitForTask(media_.library().discardReservation(empty));
  EXPECT_FALSE(media_.exists(empty.relativePath()));
  // This reservation is refused twice and then committed: a refused request must neither use up
  // the reservation nor remove its file.
  const auto late = reserveWith(smallMp4());
  EXPECT_EQ(failureOf(media_.library().commitCompletedAsset(QStringLiteral("cam"), now.addSecs(301), late,
                                                            MediaLibraryTrigger::manual, std::chrono::seconds(1))),
            Code::invalidInput);
  EXPECT_EQ(failureOf(media_.library().commitCompletedAsset(QStringLiteral("cam"), now, late,
                                                            MediaLibraryTrigger::manual, std::nullopt)),
            Code::invalidInput);  // a clip needs a duration
  // A capture time may lie somewhat ahead of the library's clock: 290 seconds are accepted where
  // 301 were refused above.
  const auto committed = waitForTask(media_.library().commitCompletedAsset(
      QStringLiteral("cam"), now.addSecs(290), late, MediaLibraryTrigger::manual, std::chrono::seconds(1)));
  EXPECT_EQ(failureOf(media_.library().discardReservation(late)), Code::invalidInput);  // committed: delete it instead
  // Extensions are matched exactly, so the upper-case form is refused, and "png" is refused
  // because it does not go with a clip.
  EXPECT_EQ(failureOf(media_.library().allocateAsset(QStringLiteral("MP4"), MediaLibraryKind::clip)),
            Code::invalidInput);
  EXPECT_EQ(failureOf(media_.library().allocateAsset(QStringLiteral("png"), MediaLibraryKind::clip)),
            Code::invalidInput);
  EXPECT_TRUE(waitForTask(media_.library().findById(committed.id())).has_value());
}

// A new reservation takes an id nothing holds: not a malformed candidate, not a listed item, not a
// reservation still open, and no id that has a file at any of its four paths, even a file no record
// lists. Thirty-two taken candidates in a row, or a generator that fails, give idGenerationFailed.
TEST_F(LocalMediaLibraryTest, AllocationSkipsEveryCandidateThatIsTaken) {
  // Shared pointers, because the library keeps the generator until the fixture is destroyed, which
  // happens after the locals of this test are gone.
  auto scripted = std::make_shared<QStringList>();
  auto fails = std::make_shared<bool>(false);
  media_.open({}, [scripted, fails] {
    if (*fails) throw std::runtime_error("no entropy");
    if (!scripted->isEmpty()) return scripted->takeFirst();
    // Used while nothing is scripted: 16 hexadecimal digits repeated twice give the 32 that an id
    // needs, padded with zeros so that a small number does not make it too short.
    return QStringLiteral("m_") +
           QString::fromLatin1(
               QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0').repeated(2));
  });
  waitForTask(media_.library().reconcile());
  const MediaLibraryItem listed = media_.capture(smallMp4());
  const auto allocate = [&] {
    return waitForTask(media_.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
  };
  const auto idOf = [](char digit) { return QStringLiteral("m_") + QString(32, QLatin1Char(digit)); };
  // Never committed or discarded, so its id stays taken for the whole test, although no file was
  // written for it.
  const MediaAssetReservation open = allocate();

  const QStringList paths = {QStringLiteral("media/%1.mp4"), QStringLiteral("staging/%1.mp4.part"),
                             QStringLiteral("media/%1.qfm"), QStringLiteral("staging/%1.qfm.part")};
  // Each round uses two digits, one for the taken id and one for the free id: '1' and '2' for the
  // first path, '7' and '8' for the fourth. No id comes up in two rounds.
  char digit = '1';
  for (const QString &path : paths) {
    SCOPED_TRACE(path.toStdString());
    const QString taken = idOf(digit++);
    const QString free = idOf(digit++);
    media_.writeFile(path.arg(taken), QByteArray("left behind"));
    *scripted = {QStringLiteral("m_NOT_AN_ID"), listed.id(), open.id(), taken, free};
    // Five candidates are scripted: a malformed one, a listed one, an open one, one with a stray
    // file, and a free one. Only the last may be handed out.
    const MediaAssetReservation reservation = allocate();
    EXPECT_EQ(reservation.id(), free);
    EXPECT_TRUE(scripted->isEmpty()) << "each taken candidate was drawn and passed over";
    waitForTask(media_.library().discardReservation(reservation));
    EXPECT_TRUE(media_.exists(path.arg(taken))) << "a file of a skipped id is left alone";
  }
  *scripted = QStringList(32, open.id());
  scripted->append(idOf('a'));
  // The list holds 32 times the open id and then a free one. Giving up after 32 draws leaves
  // exactly that free id in the list.
  EXPECT_EQ(failureOf(media_.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip)),
            Code::idGenerationFailed);
  EXPECT_EQ(*scripted, QStringList{idOf('a')}) << "the 33rd candidate is never drawn";
  *fails = true;
  // The generator throws a plain runtime_error here. The library must turn it into its own
  // exception, or failureOf would not catch it.
  EXPECT_EQ(failureOf(media_.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip)),
            Code::idGenerationFailed);
}

TEST_F(LocalMediaLibraryTest, ReadLeaseGivesItsCountBackExactlyOnce) {
  waitForTask(media_.library().reconcile());
  const auto item = media_.capture(smallMp4());
  auto first = waitForTask(media_.library().acquireReadLease(item.id()));
  auto second = waitForTask(media_.library().acquireReadLease(item.id()));
  EXPECT_EQ(media_.library().readLeaseCount(item.id()), 2);
  waitForTask(first->close());
  // The lease remembers that it was closed. If the count dropped again, it would reach 0 and the
  // deletion below would take an item that the second lease still covers.
  waitForTask(first->close());  // a second close gives nothing back again
  EXPECT_EQ(media_.library().readLeaseCount(item.id()), 1);
  EXPECT_EQ(waitForTask(media_.library().deleteById(item.id())).protectedItems, 1);
  // Quiescing does not wait for open leases: it finishes while the second one is still held. From
  // then on new work such as listing is refused.
  waitForTask(media_.library().quiesce());
  waitForTask(second->close());  // releases still run after quiesce
  EXPECT_EQ(media_.library().readLeaseCount(item.id()), 0);
  EXPECT_THROW(waitForTask(media_.library().listItems()), MediaLibraryQuiescedError);
  waitForTask(media_.library().quiesce());  // the same result again
}

// The parameters are taken by value, so they live in the coroutine's own frame and outlast the
// callback that started it. The counter is shared between calls: the first attempt throws, later
// ones pass on to the real asset.
QCoro::Task<> flakyRelease(std::shared_ptr<ResolvedMediaAsset> asset, std::shared_ptr<int> attempts) {
  if ((*attempts)++ == 0) throw MediaLibraryException(MediaLibraryFailureCode::storageReadFailed);
  co_await asset->release();
}

// Wraps the real protector; the first release of each resolved clip fails.
class FlakyReleaseProtector final : public MediaAssetProtector {
 public:
  // Holds only a reference, so the real protector must outlive this wrapper.
  explicit FlakyReleaseProtector(MediaAssetProtector &inner) : inner_(inner) {}
  QCoro::Task<QString> loadOrCreateKeyId() override { return inner_.loadOrCreateKeyId(); }
  QCoro::Task<> requireExistingKeyId(QString k) override { return inner_.requireExistingKeyId(k); }
  QCoro::Task<ProtectedMediaAssetMetadata> protectToStaging(MediaLibraryItem i, QString a, QString b) override {
    return inner_.protectToStaging(i, a, b);
  }
  QCoro::Task<> validateProtectedAsset(MediaLibraryItem i) override { return inner_.validateProtectedAsset(i); }
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveProtectedAsset(MediaLibraryItem item) override {
    auto real = co_await inner_.resolveProtectedAsset(item);
    // The release callback may run more than once and can be copied, so the unique owner is turned
    // into a shared one. The real asset, with its playback, then stays alive until the last
    // callback is gone.
    std::shared_ptr<ResolvedMediaAsset> shared(std::move(real));
    auto attempts = std::make_shared<int>(0);
    // The cast is unchecked and holds for clips only; this wrapper must not be asked to resolve a
    // snapshot.
    const QUrl uri = static_cast<ResolvedClipAsset *>(shared.get())->uri();
    ResolvedClipAsset::ReleaseCallback release = [shared, attempts]() { return flakyRelease(shared, attempts); };
    co_return std::make_unique<ResolvedClipAsset>(uri, item, release);
  }
  QCoro::Task<std::shared_ptr<EncryptedMediaReadSession>> openProtectedReadSession(MediaLibraryItem i) override {
    return inner_.openProtectedReadSession(i);
  }
  QCoro::Task<> closeProtectedReadSession(std::shared_ptr<EncryptedMediaReadSession> s) override {
    return inner_.closeProtectedReadSession(s);
  }
  QCoro::Task<> close() override { return inner_.close(); }

 private:
  MediaAssetProtector &inner_;
};

TEST_F(LocalMediaLibraryTest, RetriedClipReleaseDoesNotGiveTheLeaseBackTwice) {
  waitForTask(media_.library().reconcile());
  const auto item = media_.capture(smallMp4());
  FlakyReleaseProtector flaky(media_.protector());
  // A second library over the same files and with its own lease counts. The item is known to it
  // through the manifest, and leases taken here do not show in the fixture's library.
  LocalMediaLibrary library(&media_.fileSystem(), &flaky, {});
  auto watcher = waitForTask(library.acquireReadLease(item.id()));  // someone else is watching
  auto clip = waitForTask(library.resolveAssetById(item.id()));
  EXPECT_EQ(library.readLeaseCount(item.id()), 2);
  EXPECT_THROW(waitForTask(clip->release()), MediaLibraryException);  // the protector's release failed
  // The lease of the clip is given back even though the protector failed, which leaves the
  // watcher's. A second decrement on the retry would bring the count to 0 and let the item be
  // deleted while it is watched.
  EXPECT_EQ(library.readLeaseCount(item.id()), 1);
  waitForTask(clip->release());  // retried: the protector releases, the lease is not given back again
  EXPECT_EQ(library.readLeaseCount(item.id()), 1);
  EXPECT_EQ(waitForTask(library.deleteById(item.id())).protectedItems, 1);
  waitForTask(watcher->close());
  EXPECT_EQ(waitForTask(library.deleteById(item.id())).deletedItems, 1);
}

TEST_F(LocalMediaLibraryTest, ListingOrderAndClock) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  waitForTask(media_.library().reconcile());
  int next = 0;
  // Ids count upwards in capture order, "m_" and the number padded to 32 digits. That makes b's id
  // greater than a's, which the tie at equal times depends on.
  media_.open({}, [&next] { return QStringLiteral("m_%1").arg(++next, 32, 10, QLatin1Char('0')); });
  const auto a = media_.capture(smallMp4(), MediaLibraryKind::clip, QStringLiteral("mp4"), now.addSecs(-100));
  const auto b = media_.capture(smallMp4(), MediaLibraryKind::clip, QStringLiteral("mp4"), now.addSecs(-100));
  const auto old = media_.capture(smallMp4(), MediaLibraryKind::clip, QStringLiteral("mp4"), now.addYears(-3));
  // At 250 seconds ahead this is still accepted by the commit, whose clock is not shifted.
  const auto soon = media_.capture(smallMp4(), MediaLibraryKind::clip, QStringLiteral("mp4"), now.addSecs(250));
  // Seen by a library whose clock runs behind: "soon" now lies 301 s ahead and sorts last.
  media_.open({}, {}, [now] { return now.addSecs(-51); });
  const auto listed = waitForTask(media_.library().listItems());
  ASSERT_EQ(listed.size(), 4);
  EXPECT_EQ(listed[0], b);  // equal times: the greater id first
  EXPECT_EQ(listed[1], a);
  EXPECT_EQ(listed[2], old);
  EXPECT_EQ(listed[3], soon);
  // The clock must deliver UTC: the same moment given as local time is refused, and so is a clock
  // that stands at the start of the epoch.
  media_.open({}, {}, [now] { return now.toLocalTime(); });
  EXPECT_EQ(failureOf(media_.library().listItems()), Code::invalidInput);
  media_.open({}, {}, [] { return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); });
  EXPECT_EQ(failureOf(media_.library().listItems()), Code::invalidInput);
}

TEST_F(LocalMediaLibraryTest, MissingManifestWithUnexplainedFilesIsCorrupt) {
  const QString orphan = QStringLiteral("media/m_") + QString(32, QLatin1Char('a')) + QStringLiteral(".qfm");
  media_.writeFile(QStringLiteral("media/notes.txt"), "x");
  EXPECT_EQ(waitForTask(media_.library().listItems()).size(), 0);  // foreign names do not matter
  // The name has the form the library gives its own containers. With such a file present, a
  // missing manifest means that rows were lost. Treating the library as new would make the file an
  // orphan and delete it, so listing and reconciling both stop.
  media_.writeFile(orphan, "x");
  EXPECT_EQ(failureOf(media_.library().listItems()), Code::manifestCorrupt);
  EXPECT_EQ(failureOf(media_.library().reconcile()), Code::manifestCorrupt);
}

TEST_F(LocalMediaLibraryTest, ReconciliationRepairsRowsAndOrphans) {
  waitForTask(media_.library().reconcile());
  const auto kept = media_.capture(smallMp4());
  const auto damaged = media_.capture(smallMp4(100));
  const auto vanished = media_.capture(smallMp4(200));
  QByteArray container = media_.readFile(QStringLiteral("media/") + damaged.fileName());
  // Flips one bit and leaves the length as it was, so a check of the size alone would not notice
  // the damage.
  container[300] = char(container[300] ^ 1);
  media_.writeFile(QStringLiteral("media/") + damaged.fileName(), container);
  QFile::remove(media_.path(QStringLiteral("media/") + vanished.fileName()));
  const QString orphan = QStringLiteral("m_") + QString(32, QLatin1Char('b')) + QStringLiteral(".mp4");
  media_.writeFile(QStringLiteral("media/") + orphan, "orphan");
  media_.writeFile(QStringLiteral("staging/m_") + QString(32, QLatin1Char('c')) + QStringLiteral(".qfm.part"), "x");
  media_.writeFile(QStringLiteral("media/readme.txt"), "hello");
  const QString journaled = QStringLiteral("m_") + QString(32, QLatin1Char('d'));
  media_.writeFile(QStringLiteral("staging/") + journaled + QStringLiteral(".mp4.part"), "capturing");
  // A reservation record that an interrupted capture left behind. It names the staging file
  // written just above and so explains it, which is why that file is not counted among the
  // orphans.
  media_.writeFile(QStringLiteral("capture-reservations.json"),
                   "{\"version\":1,\"reservations\":[{\"id\":\"" + journaled.toUtf8() +
                       "\",\"kind\":\"clip\",\"originalExtension\":\"mp4\",\"reservationNonce\":"
                       "\"AAAAAAAAAAAAAAAAAAAAAA\",\"phase\":\"intent\"}]}");

  media_.open();
  const auto result = waitForTask(media_.library().reconcile());
  // The file removed behind the library's back costs its row. The damaged item is quarantined
  // instead. The two orphans are the unlisted ".mp4" and the staged ".qfm.part", and the ignored
  // file is "readme.txt".
  EXPECT_EQ(result.removedUnavailableItems, 1);
  EXPECT_EQ(result.quarantinedIntegrityItems, 1);
  EXPECT_EQ(result.orphanFiles, 2);
  EXPECT_EQ(result.deletedOrphanFiles, 2);
  EXPECT_EQ(result.residualOrphanFiles, 0);
  EXPECT_EQ(result.ignoredFiles, 1);
  EXPECT_FALSE(media_.exists(QStringLiteral("media/") + orphan));
  EXPECT_TRUE(media_.exists(QStringLiteral("media/readme.txt")));
  EXPECT_TRUE(media_.exists(QStringLiteral("staging/") + journaled + QStringLiteral(".mp4.part")));
  const auto listed = waitForTask(media_.library().listItems());
  // The intact and the damaged item: a quarantined item stays listed but can no longer be
  // resolved.
  EXPECT_EQ(listed.size(), 2);
  EXPECT_EQ(failureOf(media_.library().resolveAssetById(damaged.id())), Code::assetIntegrityFailed);
  // A resolution that fails halfway must give back its lease and its read session, or the item
  // could never be deleted.
  EXPECT_EQ(media_.library().readLeaseCount(damaged.id()), 0);
  EXPECT_EQ(media_.protector().openSessionCount(), 0);
  EXPECT_TRUE(waitForTask(media_.library().resolveAssetById(kept.id())) != nullptr);
}

TEST_F(LocalMediaLibraryTest, LegacyPlaintextItemsAreMigratedThroughJournals) {
  // A version 2 manifest of three plaintext items, as an older library left it.
  std::string rows;
  QStringList ids;
  for (int i = 0; i < 3; ++i) {
    const QString id = QStringLiteral("m_%1").arg(i + 1, 32, 10, QLatin1Char('0'));
    ids << id;
    // The lengths are 1000, 1001 and 1002 and the fill letters a, b and c, so a mix-up between
    // items would show in length and content. The row below repeats the length and digest, which
    // must match the file for the migration to accept it.
    const QByteArray bytes = QByteArray(1000 + i, char('a' + i));
    media_.writeFile(QStringLiteral("media/") + id + QStringLiteral(".jpg"), bytes);
    rows += std::string(i ? "," : "") + "{\"id\":\"" + id.toStdString() +
            "\",\"kind\":\"snapshot\",\"trigger\":\"manual\",\"cameraId\":\"cam\",\"capturedAtUtc\":"
            "\"2025-01-0" +
            std::to_string(i + 1) + "T00:00:00.000Z\",\"fileName\":\"" + id.toStdString() +
            ".jpg\",\"mimeType\":\"image/jpeg\",\"byteLength\":" + std::to_string(1000 + i) + ",\"sha256\":\"" +
            testing::sha256Hex(bytes).toStdString() + "\",\"durationMillis\":null}";
  }
  media_.writeFile(QStringLiteral("manifest.json"),
                   QByteArray::fromStdString("{\"version\":2,\"items\":[" + rows + "]}"));
  const auto result = waitForTask(media_.library().reconcile());
  // The migration itself does not show in the result: nothing was removed, quarantined or
  // orphaned.
  EXPECT_EQ(result, MediaReconciliationResult{});
  const auto listed = waitForTask(media_.library().listItems());
  ASSERT_EQ(listed.size(), 3);
  for (const auto &item : listed) {
    EXPECT_EQ(item.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
    EXPECT_FALSE(media_.exists(QStringLiteral("media/") + item.id() + QStringLiteral(".jpg")));
  }
  EXPECT_FALSE(media_.exists(QStringLiteral("legacy-protection-batch-journal.json")));
  EXPECT_TRUE(media_.readFile(QStringLiteral("manifest.json")).startsWith("{\"version\":3,"));
  auto snapshot = waitForTask(media_.library().resolveAssetById(ids[1]));
  // The second item is read back through the new container: 1001 times the letter b, as it was
  // written in plain form.
  EXPECT_EQ(static_cast<ResolvedSnapshotAsset *>(snapshot.get())->bytes(), QByteArray(1001, 'b'));
}

TEST_F(LocalMediaLibraryTest, ProtectorRefusesWhatItCannotServeAndClosesEverything) {
  waitForTask(media_.library().reconcile());
  QByteArray broken = smallMp4();
  broken.append("xyz");  // trailing bytes: not a valid top level
  // The commit does not look into the clip and stores it as it is. The refusal comes when it is
  // resolved for playback, and the session opened for that check has to be closed again.
  const auto bad = media_.capture(broken);
  EXPECT_EQ(failureOf(media_.library().resolveAssetById(bad.id())), Code::assetIntegrityFailed);
  EXPECT_EQ(media_.protector().openSessionCount(), 0);
  const auto mov = media_.capture(broken, MediaLibraryKind::clip, QStringLiteral("mov"));  // no MP4 check
  auto playing = waitForTask(media_.library().resolveAssetById(mov.id()));
  EXPECT_EQ(media_.protector().activePlaybackCount(), 1);
  // The order matters: the library first stops taking work, then the protector closes. Closing
  // ends the running playback although its asset has not been released, and later calls on the
  // protector fail.
  waitForTask(media_.library().quiesce());
  waitForTask(media_.protector().close());
  EXPECT_EQ(media_.protector().activePlaybackCount(), 0);
  EXPECT_EQ(failureOf(media_.protector().validateProtectedAsset(mov)), Code::storageReadFailed);
  EXPECT_EQ(failureOf(media_.protector().loadOrCreateKeyId()), Code::storageReadFailed);
  waitForTask(playing->release());          // after the lease ended, release still succeeds
  waitForTask(media_.protector().close());  // a second close runs again and succeeds
}

TEST(LocalMediaLibraryVaultTest, CommitsUnderTheVaultsMasterKey) {
  // Each object below keeps a pointer or reference to ones before it, so the order of declaration
  // is also what makes destruction run from the library back to the store.
  QTemporaryDir dir;
  PlatformSecretStore store(std::make_unique<InMemoryKeychain>());
  MediaEncryptionKeyVault vault(store, []() -> QCoro::Task<bool> { co_return false; });
  IoMediaLibraryFileSystem fileSystem(dir.filePath(QStringLiteral("quillfence-media-v1")));
  IoEncryptedMediaAssetProtector protector(&fileSystem, MediaMasterKeyAccess::fromVault(vault),
                                           std::make_unique<EncryptedMediaPlaybackServerFactory>());
  LocalMediaLibrary library(&fileSystem, &protector, {});
  waitForTask(library.reconcile());
  const auto reservation = waitForTask(library.allocateAsset(QStringLiteral("jpg"), MediaLibraryKind::snapshot));
  waitForTask(library.writeSnapshotBytesAtomically(reservation, QByteArray(2048, 'j')));
  // No duration is passed, as this is a snapshot; for a clip the commit would refuse that.
  const auto item = waitForTask(library.commitCompletedAsset(QStringLiteral("cam"), QDateTime::currentDateTimeUtc(),
                                                             reservation, MediaLibraryTrigger::manual));
  // The commit must have created the key in the vault, since none was set up here. Loading it
  // again and comparing ids shows that the item names the vault's key.
  auto key = waitForTask(vault.loadExisting());
  ASSERT_TRUE(key);
  EXPECT_EQ(item.encryptionKeyId(), key->keyId());
  key->destroy();
  auto resolved = waitForTask(library.resolveAssetById(item.id()));
  EXPECT_EQ(static_cast<ResolvedSnapshotAsset *>(resolved.get())->bytes(), QByteArray(2048, 'j'));
  waitForTask(library.quiesce());
  // Closed last, after the library has been quiesced, so that no library operation can still need
  // the protector.
  waitForTask(protector.close());
}

}  // namespace
}  // namespace qf
