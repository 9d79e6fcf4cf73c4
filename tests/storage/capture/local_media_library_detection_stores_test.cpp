// The detection snapshot and event stores over a real encrypted library: the evidence frame
// becomes a snapshot item of the camera with the store's trigger, refused inputs leave nothing
// behind, and a save whose confirmation was lost returns the committed snapshot.
#include "storage/capture/local_media_library_detection_stores.h"

#include "domain/media/media_library_exception.h"
#include "support/hooked_media_library.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using Code = MediaLibraryFailureCode;

// The 456 ms are there so that a store which cut the time to whole seconds would fail the equality
// checks.
const QDateTime kEventTime = QDateTime::fromMSecsSinceEpoch(1'780'000'000'456, Qt::UTC);
// A PNG signature followed by filler, and below it the same idea for JPEG. Neither is a decodable
// picture, so a save that began to decode its input would fail these tests.
const QByteArray kPng = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(300, 'p');
const QByteArray kJpeg = QByteArray("\xff\xd8\xff\xe0", 4) + QByteArray(300, 'j');

// Runs the task to its end and gives the library's failure code, or nullopt when it succeeded. An
// exception of another type is not caught and fails the calling test.
template <typename T>
std::optional<Code> libraryFailureOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
  } catch (const MediaLibraryException &e) {
    return e.failureCode();
  }
  return std::nullopt;
}

// The member order matters: the directory must exist before the library opens its root in it, and
// the store holds a pointer to that library. Destruction runs in reverse, so the directory goes
// last. GoogleTest builds a new fixture for each test, so each starts with an empty library.
class DetectionStoresTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  testing::HookedMediaLibrary media_{dir_.filePath(QStringLiteral("quillfence-media-v1"))};
  LocalMediaLibraryDetectionSnapshotStore snapshots_{&media_.library(), QStringLiteral("camera-1")};

  QList<MediaLibraryItem> items() { return waitForTask(media_.library().listItems()); }
  // Lists any staging file, plus files in the media directory that still have an image suffix.
  // Committed items do not match those patterns, so the list is empty after a successful save as
  // well as after a clean refusal.
  QStringList leftovers() {
    return QDir(media_.root() + QStringLiteral("/staging")).entryList(QDir::Files) +
           QDir(media_.root() + QStringLiteral("/media"))
               .entryList(QStringList{QStringLiteral("*.png"), QStringLiteral("*.jpg")}, QDir::Files);
  }
};

TEST_F(DetectionStoresTest, EvidenceFramesBecomeEncryptedSnapshots) {
  struct Case {
    QByteArray bytes;
    MotionEncodedImageFormat format;
    MediaLibraryTrigger trigger;
    QString extension;
    QString mimeType;
  };
  for (const Case &c : {Case{kPng, MotionEncodedImageFormat::png, MediaLibraryTrigger::motion, QStringLiteral("png"),
                             QStringLiteral("image/png")},
                        Case{kJpeg, MotionEncodedImageFormat::jpeg, MediaLibraryTrigger::sound, QStringLiteral("jpg"),
                             QStringLiteral("image/jpeg")}}) {
    SCOPED_TRACE(c.extension.toStdString());
    // The same instant is passed at an offset of one hour, so the store has to convert it to UTC
    // itself.
    const MediaLibraryItem item =
        waitForTask(snapshots_.save(c.bytes, c.format, kEventTime.toOffsetFromUtc(3600), c.trigger));
    EXPECT_EQ(item.kind(), MediaLibraryKind::snapshot);
    EXPECT_EQ(item.trigger(), c.trigger);
    EXPECT_EQ(item.cameraId(), "camera-1");
    EXPECT_EQ(item.capturedAtUtc(), kEventTime);
    // QDateTime equality compares instants and would accept the offset form too, hence the
    // separate check of the time spec.
    EXPECT_EQ(item.capturedAtUtc().timeSpec(), Qt::UTC);
    EXPECT_EQ(item.originalExtension(), c.extension);
    EXPECT_EQ(item.mimeType(), c.mimeType);
    EXPECT_EQ(item.sha256Digest(), testing::sha256Hex(c.bytes));
    EXPECT_FALSE(item.duration());
    EXPECT_EQ(item.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
    auto resolved = waitForTask(media_.library().resolveAssetById(item.id()));
    // The resolved asset comes back as a base type. The assertion stops the test if it is no
    // snapshot, before the pointer is used to compare the decrypted bytes.
    auto *image = dynamic_cast<ResolvedSnapshotAsset *>(resolved.get());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->bytes(), c.bytes);
    waitForTask(resolved->release());
  }
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(DetectionStoresTest, RefusedInputsLeaveNothingBehind) {
  EXPECT_EQ(
      libraryFailureOf(snapshots_.save({}, MotionEncodedImageFormat::png, kEventTime, MediaLibraryTrigger::motion)),
      Code::invalidInput);
  // Motion and sound are accepted in the test above; these three triggers must be refused although
  // bytes, format and time are good.
  for (MediaLibraryTrigger trigger :
       {MediaLibraryTrigger::continuous, MediaLibraryTrigger::manual, MediaLibraryTrigger::person}) {
    EXPECT_EQ(libraryFailureOf(snapshots_.save(kPng, MotionEncodedImageFormat::png, kEventTime, trigger)),
              Code::invalidInput);
  }
  // A default-constructed QDateTime is invalid, which stands for an event without a usable time.
  EXPECT_EQ(
      libraryFailureOf(snapshots_.save(kPng, MotionEncodedImageFormat::png, QDateTime(), MediaLibraryTrigger::motion)),
      Code::invalidInput);
  EXPECT_TRUE(items().isEmpty());
  EXPECT_TRUE(leftovers().isEmpty());

  struct Case {
    QString cameraId;
    MediaLibraryTrigger trigger;
  };
  // The constructor throws directly and gives no task, so libraryFailureOf cannot be used. Each
  // case has one bad argument: an id with a space, then a trigger this store does not take.
  for (const Case &c : {Case{QStringLiteral("bad id"), MediaLibraryTrigger::motion},
                        Case{QStringLiteral("camera-1"), MediaLibraryTrigger::continuous}}) {
    try {
      LocalMediaLibraryDetectionEventStore bad(c.cameraId, &media_.library(), c.trigger);
      ADD_FAILURE() << "accepted " << c.cameraId.toStdString();
    } catch (const MediaLibraryException &e) {
      EXPECT_EQ(e.failureCode(), Code::invalidInput);
    }
  }
}

TEST_F(DetectionStoresTest, EventStoreSavesAMotionEventsEvidenceWithItsTrigger) {
  // The trigger is fixed when the store is built; the event supplies the frame, its format and the
  // time.
  LocalMediaLibraryDetectionEventStore store(QStringLiteral("camera-1"), &media_.library(),
                                             MediaLibraryTrigger::motion);
  const MotionDetectionEvent event(kEventTime, kJpeg, MotionEncodedImageFormat::jpeg, 64, 48, 32, 24, 2,
                                   {{QStringLiteral("full-frame"), MotionZoneMetrics{0.4, 10}}});
  const MediaLibraryItem item = waitForTask(store.save(DetectionEvidenceEvent::of(event)));
  EXPECT_EQ(item.trigger(), MediaLibraryTrigger::motion);
  EXPECT_EQ(item.originalExtension(), "jpg");
  EXPECT_EQ(item.capturedAtUtc(), kEventTime);
  EXPECT_EQ(items(), QList<MediaLibraryItem>{item});
}

TEST_F(DetectionStoresTest, ALostConfirmationReturnsTheCommittedSnapshotAndAFailureDiscards) {
  bool failed = false;
  // Removing the journal comes after the item is committed, so failing it makes the library report
  // an error for a save that took effect. The flag limits this to the first attempt, and later
  // removals go through.
  media_.fileSystem().beforeChange = [&](const QString &operation, const QString &path) {
    if (operation == QStringLiteral("delete") && path == QStringLiteral("protection-journal.json") && !failed) {
      failed = true;
      throw MediaLibraryException(Code::storageDeleteFailed);
    }
  };
  const MediaLibraryItem recovered =
      waitForTask(snapshots_.save(kPng, MotionEncodedImageFormat::png, kEventTime, MediaLibraryTrigger::motion));
  EXPECT_TRUE(failed);
  EXPECT_EQ(items(), QList<MediaLibraryItem>{recovered});

  // Replaces the first hook. Writing the JPEG now fails before anything is committed, so there is
  // no snapshot to recover and the error must reach the caller.
  media_.fileSystem().beforeChange = [](const QString &operation, const QString &path) {
    if (operation == QStringLiteral("write") && path.endsWith(QStringLiteral(".jpg"))) {
      throw MediaLibraryException(Code::storageWriteFailed);
    }
  };
  EXPECT_EQ(
      libraryFailureOf(snapshots_.save(kJpeg, MotionEncodedImageFormat::jpeg, kEventTime, MediaLibraryTrigger::sound)),
      Code::storageWriteFailed);
  media_.fileSystem().beforeChange = nullptr;
  // The one item left is the recovered PNG; the failed JPEG added neither an item nor a file.
  EXPECT_EQ(items().size(), 1);
  EXPECT_TRUE(leftovers().isEmpty());
}

}  // namespace
}  // namespace qf
