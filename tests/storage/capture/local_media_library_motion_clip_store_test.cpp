// The motion clip store over a real encrypted library: reserve, the recorder writing the staging
// file, the MP4 and length checks, commit with the measured duration, discard, and the recovery of
// a commit whose confirmation was lost.
#include "storage/capture/local_media_library_motion_clip_store.h"

#include "domain/media/media_library_exception.h"
#include "support/hooked_media_library.h"
#include "support/test_helpers.h"

#include <QFile>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using Failure = MotionEventClipFailure;

const QDateTime kTriggerTime = QDateTime::fromMSecsSinceEpoch(1'780'000'000'123, Qt::UTC);

// The message is kept beside the failure because several refusals share one code: a stale
// reservation, an unconfirmed save and a failed discard are all storageUnavailable and differ in
// their text alone.
struct ClipOutcome {
  Failure failure;
  QString message;
};

// Gives nullopt when the task succeeds. A MediaLibraryException is deliberately not caught: the
// store has to turn library errors into clip errors, and one that slips through fails the test.
template <typename T>
std::optional<ClipOutcome> clipFailureOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
  } catch (const MotionEventClipException &e) {
    return ClipOutcome{e.failure(), e.message()};
  }
  return std::nullopt;
}

// Plays the recorder's part. The file closes when it goes out of scope, so all bytes are written
// out before the caller commits. A failed assertion leaves this helper but not the test that
// called it.
void writeRecording(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// An MP4 top level whose media box is `length` bytes in all, its body left sparse.
void writeSparseRecording(const QString &path, std::int64_t length) {
  QByteArray head = testing::smallMp4(0);
  // The small MP4 with an empty body ends in the eight-byte header of its media box, which is cut
  // off and written again with a new size. That size covers its own header: with 40 bytes of head,
  // 32 stay in front, so a length of 1000 gives a media box of 968.
  const std::int64_t mdat = length - (head.size() - 8);
  head.chop(8);
  // An MP4 box starts with its size as four bytes, highest first, so 0x01020304 is written as 01
  // 02 03 04. A media box of 4 GiB or more would not fit this field.
  for (int shift : {24, 16, 8, 0}) head.append(char((mdat >> shift) & 0xff));
  head.append("mdat", 4);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(head);
  // Growing the file after the header reaches the full length without writing the body, which
  // keeps the large cases cheap to set up.
  ASSERT_TRUE(file.resize(length));
}

// The store holds pointers to the library and its file system, so it is declared after them and
// destroyed first. Tests inject faults through the hooks of that same file system object.
class MotionClipStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  testing::HookedMediaLibrary media_{dir_.filePath(QStringLiteral("quillfence-media-v1"))};
  LocalMediaLibraryMotionClipStore store_{&media_.library(), &media_.fileSystem(), QStringLiteral("camera-1")};

  MotionEventClipReservationRef reserve(QDateTime at = kTriggerTime) { return waitForTask(store_.reserve(at)); }
  QList<MediaLibraryItem> items() { return waitForTask(media_.library().listItems()); }
  QStringList staging() { return QDir(media_.root() + QStringLiteral("/staging")).entryList(QDir::Files); }
};

TEST_F(MotionClipStoreTest, ConstructionRefusesABadScope) {
  struct Case {
    QString cameraId;
    MediaLibraryTrigger trigger;
  };
  // The first two cases have a bad camera id, the last two a bad trigger. Sound is refused here
  // although the detection snapshot store takes it.
  for (const Case &c :
       {Case{QString(), MediaLibraryTrigger::motion}, Case{QStringLiteral("a/b"), MediaLibraryTrigger::motion},
        Case{QStringLiteral("camera-1"), MediaLibraryTrigger::manual},
        Case{QStringLiteral("camera-1"), MediaLibraryTrigger::sound}}) {
    try {
      LocalMediaLibraryMotionClipStore bad(&media_.library(), &media_.fileSystem(), c.cameraId, c.trigger);
      ADD_FAILURE() << "accepted " << c.cameraId.toStdString();
    } catch (const MotionEventClipException &e) {
      // A bad scope is reported as storageUnavailable, so the message is what identifies it.
      EXPECT_EQ(e.failure(), Failure::storageUnavailable);
      EXPECT_EQ(e.message(), "The video segment scope is invalid.");
    }
  }
  // A colon is allowed in a camera id where a slash is not, and continuous is the second trigger
  // this store accepts.
  EXPECT_NO_THROW(LocalMediaLibraryMotionClipStore(&media_.library(), &media_.fileSystem(), QStringLiteral("cam:2"),
                                                   MediaLibraryTrigger::continuous));
}

TEST_F(MotionClipStoreTest, ReserveNeedsAUtcTimeAfterTheEpoch) {
  // The epoch itself is refused, and so is a time before it. The local time is the same instant as
  // the good trigger time and fails for its time spec alone, which holds even on a machine whose
  // zone is UTC. The last value is an invalid time.
  for (const QDateTime &at : {QDateTime::fromMSecsSinceEpoch(0, Qt::UTC), kTriggerTime.toLocalTime(),
                              QDateTime::fromMSecsSinceEpoch(-5, Qt::UTC), QDateTime()}) {
    const auto outcome = clipFailureOf(store_.reserve(at));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->failure, Failure::invalidTrigger);
    EXPECT_EQ(outcome->message, "A motion clip requires a valid UTC trigger time.");
  }
  // A refused reserve must not leave an open reservation behind.
  EXPECT_EQ(store_.openReservationCount(), 0);
  // One millisecond after the epoch is the earliest time accepted.
  const auto reservation = reserve(QDateTime::fromMSecsSinceEpoch(1, Qt::UTC));
  EXPECT_EQ(reservation->occurredAtUtc().toMSecsSinceEpoch(), 1);
  EXPECT_TRUE(reservation->recordingPath().startsWith(media_.root() + QStringLiteral("/staging/")));
  EXPECT_TRUE(reservation->recordingPath().endsWith(QStringLiteral(".mp4.part")));
  EXPECT_NO_THROW(waitForTask(store_.verifyRecordingDestination(reservation)));
}

TEST_F(MotionClipStoreTest, CommitEncryptsTheClipWithItsCutDuration) {
  struct Case {
    std::chrono::microseconds duration;
    std::optional<std::chrono::milliseconds> committed;  // none: refused as invalid
  };
  // The limits apply at different stages. 30,000,001 µs would cut to 30,000 ms but is refused, so
  // the upper limit has to be checked before cutting. 999 µs cuts to 0 ms and is refused, while
  // 1,500 µs becomes 1 ms and 10,000,999 µs becomes 10,000 ms: the rest is dropped, never rounded
  // up.
  for (const Case &c : {Case{30s, 30s}, Case{30'000'001us, std::nullopt}, Case{1'500us, 1ms}, Case{999us, std::nullopt},
                        Case{0us, std::nullopt}, Case{-1s, std::nullopt}, Case{10'000'999us, 10'000ms}}) {
    SCOPED_TRACE(c.duration.count());
    const auto reservation = reserve();
    const QByteArray clip = testing::smallMp4(4096);
    writeRecording(reservation->recordingPath(), clip);
    if (!c.committed) {
      const auto outcome = clipFailureOf(store_.commit(c.duration, reservation));
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->failure, Failure::invalidMedia);
      EXPECT_EQ(outcome->message, "The motion clip duration is invalid.");
      waitForTask(store_.discard(reservation));  // the failed commit released its claim
      continue;
    }
    const MediaLibraryItem item = waitForTask(store_.commit(c.duration, reservation));
    // The item keeps the id given at reservation, so a caller can match the two.
    EXPECT_EQ(item.id(), reservation->id());
    EXPECT_EQ(item.kind(), MediaLibraryKind::clip);
    EXPECT_EQ(item.trigger(), MediaLibraryTrigger::motion);
    EXPECT_EQ(item.cameraId(), "camera-1");
    EXPECT_EQ(item.capturedAtUtc(), kTriggerTime);
    // The item holds the cut value, not the measured one: 1,500 µs went in and 1,000 µs is
    // expected back.
    EXPECT_EQ(item.duration(), std::chrono::microseconds(*c.committed));
    EXPECT_EQ(item.sha256Digest(), testing::sha256Hex(clip));
    EXPECT_EQ(item.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
    EXPECT_NO_THROW(waitForTask(media_.protector().validateProtectedAsset(item)));
    // A committed reservation is gone from the store.
    const auto again = clipFailureOf(store_.commit(1s, reservation));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "The motion clip reservation is missing, stale, or already in use.");
  }
  // Three of the seven durations are valid: 30 s, 1,500 µs and 10,000,999 µs.
  EXPECT_EQ(items().size(), 3);
  EXPECT_TRUE(staging().isEmpty());
  EXPECT_EQ(store_.openReservationCount(), 0);
}

TEST_F(MotionClipStoreTest, CommitRefusesFilesTheRecorderDidNotFinish) {
  using Write = std::function<void(const QString &)>;
  struct Case {
    const char *name;
    Write write;
    Failure failure;
    QString message;
  };
  // It must stay constexpr: the lambdas below use it without capturing it, which the language
  // allows for a constant but not for an ordinary local variable.
  constexpr std::int64_t limit = LocalMediaLibraryMotionClipStore::kMaxClipBytes;
  // A missing file and an empty one get the same answer. The truncated clip is cut to 2,000 bytes
  // while its media box still claims a body of 4,096. The oversized one is well formed, so its
  // size is the sole reason for refusal, and it has a failure code of its own.
  const std::vector<Case> cases = {
      {"missing", [](const QString &) {}, Failure::invalidMedia,
       QStringLiteral("The motion recorder produced no completed media.")},
      {"empty", [](const QString &p) { writeRecording(p, {}); }, Failure::invalidMedia,
       QStringLiteral("The motion recorder produced no completed media.")},
      {"not mp4", [](const QString &p) { writeRecording(p, QByteArray(4096, 'x')); }, Failure::invalidMedia,
       QStringLiteral("The motion recorder did not finalize a valid MP4 file.")},
      {"truncated mp4", [](const QString &p) { writeRecording(p, testing::smallMp4(4096).left(2000)); },
       Failure::invalidMedia, QStringLiteral("The motion recorder did not finalize a valid MP4 file.")},
      {"a byte over the limit", [](const QString &p) { writeSparseRecording(p, limit + 1); }, Failure::outputTooLarge,
       QStringLiteral("The motion event clip exceeded its local size limit.")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto reservation = reserve();
    c.write(reservation->recordingPath());
    // Five seconds is a valid duration, so the refusal must come from the file.
    const auto outcome = clipFailureOf(store_.commit(5s, reservation));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->failure, c.failure);
    EXPECT_EQ(outcome->message, c.message);
    // A refused commit leaves the reservation open, and the caller has to discard it. This must
    // work even in the first case, where no recording was written.
    waitForTask(store_.discard(reservation));
  }
  EXPECT_TRUE(items().isEmpty());
  EXPECT_TRUE(staging().isEmpty());
}

TEST_F(MotionClipStoreTest, AClipOfExactlyTheLimitIsCommitted) {
  const auto reservation = reserve();
  // The accepted side of the limit, one byte below the oversized case above. The duration is also
  // at its maximum, so both limits are shown to include their end value.
  writeSparseRecording(reservation->recordingPath(), LocalMediaLibraryMotionClipStore::kMaxClipBytes);
  const MediaLibraryItem item = waitForTask(store_.commit(30s, reservation));
  // The item reports the length of the recording, not of the encrypted file stored for it.
  EXPECT_EQ(item.byteLength(), LocalMediaLibraryMotionClipStore::kMaxClipBytes);
}

TEST_F(MotionClipStoreTest, AFileGrowingDuringValidationIsRefused) {
  const auto reservation = reserve();
  writeRecording(reservation->recordingPath(), testing::smallMp4(1024));
  int readings = 0;
  // The hook changes the file just after its length was first read. The path is tested before the
  // counter moves, so readings of other files do not count, and later staging readings leave the
  // file alone.
  media_.fileSystem().afterLength = [&](const QString &path) {
    if (!path.startsWith(QStringLiteral("staging/")) || ++readings != 1) return;
    // Another whole box keeps the file a valid MP4, so only the second length reading can tell.
    QFile file(reservation->recordingPath());
    file.open(QIODevice::Append);
    // An eight-byte box of type free, with its own size in front. The literal is split because a
    // hex escape takes in every hex digit that follows, so "\x08free" would read the f as part of
    // the number. The explicit length is needed because the text starts with zero bytes.
    file.write(
        QByteArray("\0\0\0\x08"
                   "free",
                   8));
  };
  const auto outcome = clipFailureOf(store_.commit(5s, reservation));
  // The hook refers to locals of this test, while the file system belongs to the fixture and
  // outlives them, so it is cleared before the test ends.
  media_.fileSystem().afterLength = nullptr;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, Failure::invalidMedia);
  EXPECT_EQ(outcome->message, "The motion clip changed during validation.");
  waitForTask(store_.discard(reservation));
  EXPECT_TRUE(items().isEmpty());
}

TEST_F(MotionClipStoreTest, ALostCommitConfirmationReturnsTheCommittedClip) {
  const auto reservation = reserve();
  writeRecording(reservation->recordingPath(), testing::smallMp4(2048));
  // The manifest lists the item, then removing the finished journal fails once: the library
  // reports a failure although the clip is committed.
  bool failed = false;
  media_.fileSystem().beforeChange = [&](const QString &operation, const QString &path) {
    if (operation == QStringLiteral("delete") && path == QStringLiteral("protection-journal.json") && !failed) {
      failed = true;
      throw MediaLibraryException(MediaLibraryFailureCode::storageDeleteFailed);
    }
  };
  // The 400 µs are cut off even on this recovery path: 7,250,400 µs in, 7,250,000 µs in the item.
  const MediaLibraryItem item = waitForTask(store_.commit(7'250'400us, reservation));
  media_.fileSystem().beforeChange = nullptr;
  EXPECT_TRUE(failed);
  EXPECT_EQ(item.id(), reservation->id());
  EXPECT_EQ(item.duration(), std::chrono::microseconds(7'250'000));
  EXPECT_EQ(items().size(), 1);
  // The recovered commit must also close its reservation, just as an ordinary one does.
  EXPECT_EQ(store_.openReservationCount(), 0);
}

TEST_F(MotionClipStoreTest, AFailedCommitCanBeDiscardedAndAFailedDiscardRetried) {
  const auto reservation = reserve();
  writeRecording(reservation->recordingPath(), testing::smallMp4(2048));
  // Every move fails, and without a move the recording cannot become a library item.
  media_.fileSystem().beforeChange = [](const QString &operation, const QString &) {
    if (operation == QStringLiteral("move")) throw MediaLibraryException(MediaLibraryFailureCode::storageMoveFailed);
  };
  const auto commitOutcome = clipFailureOf(store_.commit(3s, reservation));
  ASSERT_TRUE(commitOutcome);
  EXPECT_EQ(commitOutcome->failure, Failure::storageUnavailable);
  // The store could not establish whether the clip was saved, so the message sends the user to
  // Events before a second try.
  EXPECT_EQ(commitOutcome->message,
            "The completed motion clip save could not be confirmed. Check Events before another attempt.");

  // Takes the place of the move fault, so from here on deleting is what fails.
  media_.fileSystem().beforeChange = [](const QString &operation, const QString &) {
    if (operation == QStringLiteral("delete"))
      throw MediaLibraryException(MediaLibraryFailureCode::storageDeleteFailed);
  };
  const auto discardOutcome = clipFailureOf(store_.discard(reservation));
  ASSERT_TRUE(discardOutcome);
  EXPECT_EQ(discardOutcome->failure, Failure::storageUnavailable);
  EXPECT_EQ(discardOutcome->message, "The unfinished private motion clip could not be removed.");

  media_.fileSystem().beforeChange = nullptr;
  // The failed discard kept the reservation open; had it been dropped, nothing could remove the
  // staging file through the store any more.
  waitForTask(store_.discard(reservation));
  EXPECT_EQ(store_.openReservationCount(), 0);
  EXPECT_TRUE(staging().isEmpty());
  EXPECT_TRUE(items().isEmpty());
  // A discard that succeeded cannot be repeated: the second call is refused like any unknown
  // reservation.
  const auto stale = clipFailureOf(store_.discard(reservation));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->message, "The motion clip reservation is missing, stale, or already in use.");
}

TEST_F(MotionClipStoreTest, OnlyTheVeryReservationHandedOutIsHonoured) {
  const auto reservation = reserve();
  // Equal fields, another object: a reservation the store never handed out.
  const auto copy = std::make_shared<const MotionEventClipReservation>(reservation->id(), reservation->occurredAtUtc(),
                                                                       reservation->recordingPath());
  // Both calls have finished before the loop checks them. Matching goes by the object and not by
  // its id, so equal fields do not help the copy.
  for (const auto &outcome :
       {clipFailureOf(store_.verifyRecordingDestination(copy)), clipFailureOf(store_.discard(copy))}) {
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->failure, Failure::storageUnavailable);
    EXPECT_EQ(outcome->message, "The motion clip reservation is missing, stale, or already in use.");
  }
  const auto commitOutcome = clipFailureOf(store_.commit(1s, copy));
  ASSERT_TRUE(commitOutcome);
  EXPECT_EQ(commitOutcome->message, "The motion clip reservation is missing, stale, or already in use.");
  // Discarding the original still works, which shows that the three refused calls neither claimed
  // nor closed it.
  waitForTask(store_.discard(reservation));
}

TEST_F(MotionClipStoreTest, AReserveTheLibraryRefusesIsUnavailable) {
  // A quiesced library takes no new work, so the reserve fails inside the library while its
  // arguments are good. The store must report this as its own exception, with a message distinct
  // from the one for a stale reservation.
  waitForTask(media_.library().quiesce());
  const auto outcome = clipFailureOf(store_.reserve(kTriggerTime));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, Failure::storageUnavailable);
  EXPECT_EQ(outcome->message, "The private motion clip destination is unavailable.");
}

}  // namespace
}  // namespace qf
