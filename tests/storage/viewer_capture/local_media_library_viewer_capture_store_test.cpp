// The viewer capture store over a real encrypted library: snapshots and recordings become manual
// items of the camera, listed with the reservation time as capture time; bad reservations, stale or
// reused captures, completion data outside the capture window, unfinished recordings and empty files
// are refused with their user messages, and a refused commit can still be discarded.
#include "storage/viewer_capture/local_media_library_viewer_capture_store.h"

#include "support/media_library_fixture.h"
#include "support/test_helpers.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono;

// Takes captures through reserve, write, and commit or discard on a real library, then checks the
// saved items and the number of open reservations. A successful commit or discard ends the
// reservation, while a refused commit keeps it, so tests that provoke refusals must discard before
// they expect a count of zero. Refusals are turned into values holding the failure kind and the
// exact message, so a changed user message fails these tests. Separate tests cover the cleaning of
// labels and the camera identifiers the store's constructor refuses.
struct StoreRefusal {
  ViewerCaptureFailure failure;
  std::string message;
  bool operator==(const StoreRefusal &) const = default;
};

// Accepts either a task or a plain callable and runs it to its end. No value means the action
// succeeded. Only the store's own exception is turned into a refusal; another type escapes and
// fails the test.
template <typename Action>
std::optional<StoreRefusal> storeRefusalOf(Action &&action) {
  try {
    testing::detail::perform(std::forward<Action>(action));
  } catch (const ViewerCaptureStoreException &error) {
    return StoreRefusal{error.failure(), error.what()};
  }
  return std::nullopt;
}

StoreRefusal invalidMedia(const char *message) { return {ViewerCaptureFailure::invalidMedia, message}; }
StoreRefusal storageUnavailable(const char *message) { return {ViewerCaptureFailure::storageUnavailable, message}; }

// Encodes a real PNG in memory, since the commit takes encoded bytes. Several tests pass an 8 by 8
// image with details that say 64 and 48, and expect it to be accepted.
QByteArray pngOfSize(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(qRgb(20, 120, 200));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The time is in UTC, as a reservation requires, and its 123 milliseconds let the comparisons show
// that the capture time is not cut to whole seconds.
const QDateTime kReservedAt = QDateTime::fromMSecsSinceEpoch(1'780'000'000'123, Qt::UTC);

class ViewerCaptureStoreTest : public ::testing::Test {
 protected:
  PendingViewerCapturePtr reserveSnapshot(QDateTime at = kReservedAt) {
    return waitForTask(store_.reserve(at, QStringLiteral("png"), ViewerCaptureKind::snapshot, "image/png"));
  }
  PendingViewerCapturePtr reserveRecording(QDateTime at = kReservedAt) {
    return waitForTask(store_.reserve(at, QStringLiteral("mp4"), ViewerCaptureKind::recording, "video/mp4"));
  }
  // Plays the recorder, which writes straight to the reserved path before the commit. A failed
  // open returns from this helper only, and the test goes on with the failure recorded.
  void writeRecording(const PendingViewerCapture &pending, const QByteArray &bytes) {
    QFile file(pending.destinationPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }
  // A snapshot has no duration. By default it completes 40 ms after the reservation, so a saved
  // capture time taken from the completion would be noticed.
  static ViewerCaptureCommitDetails snapshotDetails(QDateTime completedAt = kReservedAt.addMSecs(40),
                                                    QString label = QStringLiteral("Front door")) {
    return {completedAt, label, std::nullopt, 64, 48};
  }
  static ViewerCaptureCommitDetails recordingDetails(QDateTime completedAt, microseconds duration,
                                                     QString label = QStringLiteral("Front door")) {
    return {completedAt, label, duration, std::nullopt, std::nullopt};
  }
  QList<MediaLibraryItem> items() { return waitForTask(media_.library().listItems()); }

  QTemporaryDir directory_;
  // Members are built in this order and destroyed in reverse. The store is given pointers into the
  // fixture, and the fixture uses the directory, so this order must stay.
  testing::MediaLibraryFixture media_{directory_.path()};
  LocalMediaLibraryViewerCaptureStore store_{QStringLiteral("pair-1"), &media_.fileSystem(), &media_.library()};
};

TEST_F(ViewerCaptureStoreTest, ASnapshotAndARecordingAreSavedAsManualItemsOfTheCamera) {
  const PendingViewerCapturePtr snapshot = reserveSnapshot();
  EXPECT_EQ(snapshot->kind, ViewerCaptureKind::snapshot);
  // The capture waits in the staging folder under its item id, with ".part" after the real
  // extension.
  EXPECT_EQ(snapshot->destinationPath, media_.path("staging/" + snapshot->itemId + ".png.part"));
  const LocalViewerCapture savedSnapshot =
      waitForTask(store_.commitSnapshot(pngOfSize(64, 48), snapshotDetails(), snapshot));
  EXPECT_EQ(savedSnapshot, (LocalViewerCapture{ViewerCaptureKind::snapshot, QStringLiteral("Front door")}));

  const PendingViewerCapturePtr recording = reserveRecording(kReservedAt.addSecs(60));
  waitForTask(store_.verifyRecordingDestination(recording));
  writeRecording(*recording, testing::smallMp4(4096));
  // The completion is 10 s after this reservation, so the duration of 9,999,999 us fits. The label
  // loses its outer blanks and its tab becomes a single space.
  const LocalViewerCapture savedRecording = waitForTask(store_.commitRecording(
      recordingDetails(kReservedAt.addSecs(70), microseconds(9'999'999), QStringLiteral("  Garage\tside  ")),
      recording));
  EXPECT_EQ(savedRecording, (LocalViewerCapture{ViewerCaptureKind::recording, QStringLiteral("Garage side")}));
  EXPECT_EQ(store_.reservationCount(), 0);

  const QList<MediaLibraryItem> saved = items();
  ASSERT_EQ(saved.size(), 2);
  for (const MediaLibraryItem &item : saved) {
    EXPECT_EQ(item.cameraId(), QStringLiteral("pair-1"));
    EXPECT_EQ(item.trigger(), MediaLibraryTrigger::manual);
    EXPECT_EQ(item.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
    // The order of the list is not assumed; each item is matched by the id from its reservation.
    if (item.id() == snapshot->itemId) {
      EXPECT_EQ(item.kind(), MediaLibraryKind::snapshot);
      EXPECT_EQ(item.capturedAtUtc(), kReservedAt);
      EXPECT_EQ(item.duration(), std::nullopt);
    } else {
      EXPECT_EQ(item.id(), recording->itemId);
      EXPECT_EQ(item.kind(), MediaLibraryKind::clip);
      EXPECT_EQ(item.capturedAtUtc(), kReservedAt.addSecs(60));
      // Durations are cut, not rounded, to whole milliseconds: 9,999,999 us is saved as 9,999,000
      // us.
      EXPECT_EQ(item.duration(), microseconds(9'999'000));
    }
  }
  // Each capture is committed once.
  EXPECT_EQ(storeRefusalOf(store_.commitSnapshot(pngOfSize(8, 8), snapshotDetails(), snapshot)),
            storageUnavailable("The capture reservation is missing, stale, or already in use."));
  // The commit has ended the reservation, so a late discard is refused too and cannot touch the
  // saved item.
  EXPECT_EQ(storeRefusalOf(store_.discard(recording)),
            storageUnavailable("The capture reservation is missing, stale, or already in use."));
}

TEST_F(ViewerCaptureStoreTest, ReservationsOfTheWrongFormLeaveNothingBehind) {
  // Each row has its own defect. The first is the same instant as a valid reservation but
  // expressed in local time; the gif row is consistent in itself, yet not an accepted format; the
  // others mix a kind, extension and media type that do not belong together.
  const struct {
    QDateTime at;
    const char *extension;
    ViewerCaptureKind kind;
    const char *mediaType;
  } cases[] = {
      {kReservedAt.toLocalTime(), "png", ViewerCaptureKind::snapshot, "image/png"},
      {kReservedAt, "gif", ViewerCaptureKind::snapshot, "image/gif"},
      {kReservedAt, "png", ViewerCaptureKind::recording, "image/png"},
      {kReservedAt, "png", ViewerCaptureKind::snapshot, "image/jpeg"},
      {kReservedAt, "mp4", ViewerCaptureKind::recording, "video/quicktime"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(storeRefusalOf(store_.reserve(c.at, c.extension, c.kind, c.mediaType)),
              invalidMedia("The capture reservation is not valid for this media type."));
  }
  // A refusal must come before anything is created: no open reservation, no staged file and no
  // library item.
  EXPECT_EQ(store_.reservationCount(), 0);
  EXPECT_TRUE(media_.names("staging").isEmpty());
  EXPECT_TRUE(items().isEmpty());
}

TEST_F(ViewerCaptureStoreTest, OnlyTheIssuedCaptureOfTheRightKindIsAccepted) {
  const PendingViewerCapturePtr snapshot = reserveSnapshot();
  const PendingViewerCapturePtr recording = reserveRecording();
  // A copy carries the same id but is not the capture the store issued.
  const auto copy = std::make_shared<const PendingViewerCapture>(*snapshot);
  const StoreRefusal stale = storageUnavailable("The capture reservation is missing, stale, or already in use.");
  EXPECT_EQ(storeRefusalOf(store_.commitSnapshot(pngOfSize(8, 8), snapshotDetails(), copy)), stale);
  // This capture was issued by the store, but as a recording, so the kind is checked as well as
  // the identity.
  EXPECT_EQ(storeRefusalOf(store_.commitSnapshot(pngOfSize(8, 8), snapshotDetails(), recording)), stale);
  EXPECT_EQ(storeRefusalOf(store_.commitRecording(recordingDetails(kReservedAt, 1s), snapshot)), stale);
  EXPECT_EQ(storeRefusalOf(store_.verifyRecordingDestination(snapshot)),
            storageUnavailable("The recording destination is missing, stale, or already in use."));
  // A commit and a discard of one capture never overlap.
  auto committing = store_.commitSnapshot(pngOfSize(8, 8), snapshotDetails(), snapshot);
  // QCoro tasks start running when called, so the commit already has the capture when the discard
  // arrives. The commit is then awaited and must still succeed.
  EXPECT_EQ(storeRefusalOf(store_.discard(snapshot)), stale);
  EXPECT_EQ(storeRefusalOf(std::move(committing)), std::nullopt);
  // The discard succeeds, which shows that the refused commit with the wrong kind left the
  // recording's reservation usable.
  waitForTask(store_.discard(recording));
  EXPECT_EQ(store_.reservationCount(), 0);
  EXPECT_EQ(items().size(), 1);
}

TEST_F(ViewerCaptureStoreTest, CompletionDataMustFitTheCaptureWindow) {
  // Completion may lie slightly before the reservation: 3 s is accepted, 6 s is not. A recording
  // may also run somewhat longer than its window: with 10 s between reservation and completion, 15
  // s passes and 15.001 s does not. The 24 h limit is inclusive, and one microsecond more is
  // refused. 999 us is positive but holds no whole millisecond, so it has a message of its own.
  const struct {
    const char *name;
    bool recording;
    qint64 completedAfterMs;
    std::optional<microseconds> duration;
    std::optional<StoreRefusal> refusal;
  } cases[] = {
      {"completed 6 s before the reservation", false, -6000, std::nullopt,
       invalidMedia("The capture completion metadata is invalid.")},
      {"completed 3 s before the reservation", false, -3000, std::nullopt, std::nullopt},
      {"a snapshot with a duration", false, 10, microseconds(1000),
       invalidMedia("The capture completion metadata is invalid.")},
      {"15 s of recording in a 10 s window", true, 10'000, microseconds(15'000'000), std::nullopt},
      {"15.001 s of recording in a 10 s window", true, 10'000, microseconds(15'001'000),
       invalidMedia("The recording duration does not match its bounded capture window.")},
      {"a recording without a duration", true, 10'000, std::nullopt,
       invalidMedia("A completed recording must have a positive bounded duration.")},
      {"a recording of 0 us", true, 10'000, microseconds(0),
       invalidMedia("A completed recording must have a positive bounded duration.")},
      {"a recording of 999 us", true, 10'000, microseconds(999),
       invalidMedia("A completed recording must be at least one millisecond long.")},
      {"a recording of 1,999 us", true, 10'000, microseconds(1999), std::nullopt},
      {"a recording of 24 h", true, 86'400'000, hours(24), std::nullopt},
      {"a recording of 24 h and 1 us", true, 86'400'000, hours(24) + microseconds(1),
       invalidMedia("A completed recording must have a positive bounded duration.")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const QDateTime completedAt = kReservedAt.addMSecs(c.completedAfterMs);
    std::optional<StoreRefusal> refusal;
    PendingViewerCapturePtr pending;
    if (c.recording) {
      pending = reserveRecording();
      // A valid file is in place before each commit, so a refusal can come only from the
      // completion data.
      writeRecording(*pending, testing::smallMp4());
      const ViewerCaptureCommitDetails details{completedAt, QStringLiteral("Front door"), c.duration, {}, {}};
      refusal = storeRefusalOf(store_.commitRecording(details, pending));
    } else {
      pending = reserveSnapshot();
      ViewerCaptureCommitDetails details = snapshotDetails(completedAt);
      // Overrides the empty duration so that one row can give a snapshot a duration, which must be
      // refused.
      details.duration = c.duration;
      refusal = storeRefusalOf(store_.commitSnapshot(pngOfSize(8, 8), details, pending));
    }
    EXPECT_EQ(refusal, c.refusal);
    // A refused capture stays reserved, so that it can be discarded.
    if (refusal) waitForTask(store_.discard(pending));
  }
  EXPECT_EQ(store_.reservationCount(), 0);
  const QList<MediaLibraryItem> saved = items();
  // Four rows expect no refusal: the snapshot completed 3 s early and the recordings of 15 s,
  // 1,999 us and 24 h.
  EXPECT_EQ(saved.size(), 4);
  bool sawOneMillisecond = false;
  // The 1,999 us recording must be saved as 1,000 us. The snapshot has no duration and so never
  // equals this value.
  for (const MediaLibraryItem &item : saved) sawOneMillisecond |= item.duration() == microseconds(1000);
  EXPECT_TRUE(sawOneMillisecond);
}

TEST_F(ViewerCaptureStoreTest, UnfinishedOrEmptyRecordingsAreRefusedAndCanBeDiscarded) {
  // Bytes without a value mean the recorder never created the file, while an empty value means it
  // created one and wrote nothing. Both give the same refusal; the 3000 bytes of 'x' are present
  // but not an MP4, which is a different failure.
  const struct {
    const char *name;
    std::optional<QByteArray> bytes;
    StoreRefusal refusal;
  } cases[] = {
      {"not an MP4", QByteArray(3000, 'x'), invalidMedia("The recorder did not finalize a valid MP4 file.")},
      {"an empty file", QByteArray(), {ViewerCaptureFailure::emptyMedia, "The recorder produced no local media file."}},
      {"no file", std::nullopt, {ViewerCaptureFailure::emptyMedia, "The recorder produced no local media file."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const PendingViewerCapturePtr pending = reserveRecording();
    if (c.bytes) writeRecording(*pending, *c.bytes);
    EXPECT_EQ(storeRefusalOf(store_.commitRecording(recordingDetails(kReservedAt.addSecs(2), 1s), pending)), c.refusal);
    // The discard must succeed even where no file was ever written, and it removes the file where
    // there was one.
    waitForTask(store_.discard(pending));
    EXPECT_FALSE(QFile::exists(pending->destinationPath));
  }
  // The empty snapshot is refused the same way.
  const PendingViewerCapturePtr snapshot = reserveSnapshot();
  EXPECT_EQ(storeRefusalOf(store_.commitSnapshot(QByteArray(), snapshotDetails(), snapshot)),
            (StoreRefusal{ViewerCaptureFailure::emptyMedia, "The snapshot frame was empty and was not saved."}));
  waitForTask(store_.discard(snapshot));
  EXPECT_EQ(store_.reservationCount(), 0);
  EXPECT_TRUE(items().isEmpty());
}

TEST(ViewerCaptureLabelTest, LabelsAreMadeSafeToShow) {
  // In the second row the two blanks collapse to one, giving 79 + 1 + 1 = 81 characters; the cut
  // to 80 leaves a blank at the end, which is trimmed, so 79 remain. Control characters and the
  // right-to-left override U+202E become blanks, so "Front", NUL, "door" reads as two words. A
  // text with nothing visible left gives no label rather than an empty one.
  const struct {
    QString text;
    std::optional<QString> label;
  } cases[] = {
      {QString(100, QLatin1Char('a')), QString(80, QLatin1Char('a'))},
      {QString(79, QLatin1Char('a')) + QStringLiteral("  b"), QString(79, QLatin1Char('a'))},
      {QStringLiteral("\x01\x02  \t\x7f "), std::nullopt},
      {QStringLiteral("Front") + QChar(0) + QStringLiteral("door  porch"), QStringLiteral("Front door porch")},
      {QStringLiteral("Porch\u202Egnp.exe"), QStringLiteral("Porch gnp.exe")},
      {QString(), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(sanitizeCaptureLabel(c.text), c.label);
  }
}

TEST(ViewerCaptureStoreConstructionTest, AnInvalidCameraIdIsRefused) {
  QTemporaryDir directory;
  testing::MediaLibraryFixture media(directory.path());
  // The identifiers are empty, contain a slash, or are 129 characters long. The constructor itself
  // refuses them, so it is wrapped in a callable; there is no task to wait for.
  for (const QString &cameraId : {QString(), QStringLiteral("pair/1"), QString(129, QLatin1Char('a'))}) {
    EXPECT_EQ(storeRefusalOf(
                  [&] { LocalMediaLibraryViewerCaptureStore store(cameraId, &media.fileSystem(), &media.library()); }),
              storageUnavailable("The paired camera identifier is invalid."));
  }
}

}  // namespace
}  // namespace qf
