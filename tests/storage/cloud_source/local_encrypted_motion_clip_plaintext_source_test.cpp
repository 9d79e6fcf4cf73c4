// A committed motion clip read for a cloud upload straight from its encrypted container in a real
// library: the plaintext comes back whole and in order, the clip stays leased until a close, only the
// clip the event was bound to is accepted, and every misuse is refused with its code.
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"

#include "core/encoding/canonical_base64url.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "security/crypto/sha256.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Turns an action into the code of the MediaLibraryException it throws, or into nullopt when it
// throws none, so one EXPECT_EQ can state either a refusal or a success. Exceptions of other types
// are not caught here.
constexpr auto motionClipCodeOf = [](auto &&action) {
  try {
    testing::detail::perform(std::forward<decltype(action)>(action));
  } catch (const MediaLibraryException &error) {
    return std::optional<MediaLibraryFailureCode>(error.failureCode());
  }
  return std::optional<MediaLibraryFailureCode>();
};

// Sixteen bytes 0..15: a camera id that is both canonical base64url and a valid library camera id.
const QString kCameraId = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
// QDateTime resolves to milliseconds, so addMSecs(1) and addMSecs(-1) on this value give the
// nearest times that must not match.
const QDateTime kEventAt = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);

class MotionClipPlaintextSourceTest : public ::testing::Test {
 protected:
  // Takes the bytes through the library's own steps, whose order matters: the reservation names
  // the staging path, the file is written there, and it is published before the item is committed.
  // Camera and capture time are the same for each item, so two items differ only by trigger, kind
  // or content.
  MediaLibraryItem commit(const QByteArray &bytes, MediaLibraryTrigger trigger = MediaLibraryTrigger::motion,
                          MediaLibraryKind kind = MediaLibraryKind::clip, const QString &extension = "mp4") {
    auto &library = media_.library();
    const MediaAssetReservation reservation = waitForTask(library.allocateAsset(extension, kind));
    media_.writeFile(reservation.stagingRelativePath(), bytes);
    waitForTask(library.publishStagedAsset(reservation));
    std::optional<std::chrono::milliseconds> duration;
    // A snapshot is committed with no duration; only a clip gets one.
    if (kind == MediaLibraryKind::clip) duration = std::chrono::milliseconds(4000);
    return waitForTask(library.commitCompletedAsset(kCameraId, kEventAt, reservation, trigger, duration));
  }

  // Resolves against handle_, which carries the camera and time that commit() stores. With
  // expected left out, the resolver gets no item to compare with.
  std::unique_ptr<LocalEncryptedMotionClipPlaintextSource> resolve(const MediaLibraryItem &item,
                                                                   std::optional<MediaLibraryItem> expected = {}) {
    return waitForTask(resolver_.resolve(item.id(), handle_, std::move(expected)));
  }

  // The order of these members matters: media_ is built on the folder's path and resolver_ on
  // pointers taken from media_. Destruction runs in reverse, so the resolver goes before the
  // library it points to.
  QTemporaryDir directory_;
  testing::MediaLibraryFixture media_{directory_.path()};
  LocalEncryptedMotionClipPlaintextSourceResolver resolver_{&media_.library(), &media_.protector()};
  MotionClipCloudBinding handle_{kCameraId, 3, kEventAt};
};

TEST_F(MotionClipPlaintextSourceTest, ReadsTheWholeClipInOrderAndReleasesItsLeaseOnce) {
  // The size asked for is above 1,048,576, so the clip does not fit in one chunk of the container.
  const QByteArray clip = testing::smallMp4(1'500'000);
  const MediaLibraryItem item = commit(clip);
  auto source = resolve(item, item);
  EXPECT_EQ(source->toString(), QStringLiteral("LocalEncryptedMotionClipPlaintextSource(fields: [REDACTED])"));
  const CloudEventPlaintextDescriptor &descriptor = source->descriptor();
  EXPECT_EQ(descriptor.cameraId(), kCameraId);
  EXPECT_EQ(descriptor.cameraRevision(), 3);
  EXPECT_EQ(descriptor.occurredAtUtc(), kEventAt);
  EXPECT_EQ(descriptor.byteLength(), clip.size());
  EXPECT_EQ(descriptor.plaintextSha256(), canonicalBase64Url(sha256(clip)));
  // The lease is taken by the resolving itself, before anything is opened.
  EXPECT_EQ(media_.library().readLeaseCount(item.id()), 1);

  std::shared_ptr<CloudEventPlaintextReader> reader = waitForTask(source->open());
  // A read takes 1 to 1,048,576 bytes; 0 and 1,048,577 are the nearest values outside. Neither
  // refusal moves the position, since the reads that follow still add up to the whole clip from
  // its first byte.
  EXPECT_EQ(motionClipCodeOf(reader->read(0)), MediaLibraryFailureCode::invalidInput);
  EXPECT_EQ(motionClipCodeOf(reader->read(1'048'577)), MediaLibraryFailureCode::invalidInput);
  // A short first read puts the later ones out of step with the chunks: the next starts at byte
  // 1,000, and 1,048,576 bytes from there would run past the first chunk's end.
  QByteArray read = waitForTask(reader->read(1000));
  EXPECT_EQ(read.size(), 1000);
  // Reads never give more than asked and cross the container's 1 MiB chunks.
  for (QByteArray part; !(part = waitForTask(reader->read(1'048'576))).isEmpty();) {
    EXPECT_LE(part.size(), 1'048'576);
    read += part;
  }
  EXPECT_EQ(read, clip);
  // An empty result is the end marker, and it can be asked for again without a failure.
  EXPECT_TRUE(waitForTask(reader->read(16)).isEmpty());

  // The reader's close releases the lease; the source's close after it finds nothing left.
  waitForTask(reader->close());
  EXPECT_EQ(media_.library().readLeaseCount(item.id()), 0);
  EXPECT_EQ(media_.protector().openSessionCount(), 0);
  // A closed reader answers with storageReadFailed, unlike the empty result it gave at the end of
  // the clip.
  EXPECT_EQ(motionClipCodeOf(reader->read(16)), MediaLibraryFailureCode::storageReadFailed);
  waitForTask(source->close());
  // A source cannot be opened again once used and closed; that counts as misuse, hence
  // invalidInput and not a read failure.
  EXPECT_EQ(motionClipCodeOf(source->open()), MediaLibraryFailureCode::invalidInput);
}

TEST_F(MotionClipPlaintextSourceTest, OnlyTheClipTheEventWasBoundToIsResolved) {
  const MediaLibraryItem motion = commit(testing::smallMp4());
  const MediaLibraryItem continuous = commit(testing::smallMp4(), MediaLibraryTrigger::continuous);
  const MediaLibraryItem snapshot =
      commit(QByteArray(400, 'p'), MediaLibraryTrigger::motion, MediaLibraryKind::snapshot, QStringLiteral("jpg"));
  // Shares camera, time, trigger and kind with motion, so as the expected item it differs by its
  // content and identity alone.
  const MediaLibraryItem other = commit(testing::smallMp4(128));
  struct Case {
    const char *name;
    MediaLibraryItem item;
    MotionClipCloudBinding handle;
    std::optional<MediaLibraryItem> expected;
  };
  // Each case departs in one respect from a combination that resolves, so the refusal can be put
  // down to that one difference.
  const Case cases[] = {
      {"a continuous recording", continuous, handle_, std::nullopt},
      {"a snapshot", snapshot, handle_, std::nullopt},
      {"an event one millisecond later", motion, {kCameraId, 3, kEventAt.addMSecs(1)}, std::nullopt},
      {"another camera", motion, {QStringLiteral("AAECAwQFBgcICQoLDA0OEA"), 3, kEventAt}, std::nullopt},
      {"another expected item", motion, handle_, other},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(motionClipCodeOf(resolver_.resolve(c.item.id(), c.handle, c.expected)),
              MediaLibraryFailureCode::assetIntegrityFailed);
    // A refused resolve hands out no source that could be closed later, so it must not leave a
    // lease behind.
    EXPECT_EQ(media_.library().readLeaseCount(c.item.id()), 0);
  }
  // A well-formed id that was never committed is reported as missing, not as an integrity failure.
  EXPECT_EQ(motionClipCodeOf(resolver_.resolve(QStringLiteral("m_") + QString(32, QLatin1Char('0')), handle_)),
            MediaLibraryFailureCode::assetMissing);
  // A revision below 1 fails the descriptor's own check, and the lease still goes back.
  EXPECT_EQ(motionClipCodeOf(resolver_.resolve(motion.id(), {kCameraId, 0, kEventAt})),
            MediaLibraryFailureCode::invalidInput);
  EXPECT_EQ(media_.library().readLeaseCount(motion.id()), 0);
}

TEST(MotionClipEligibilityTest, OnlyEncryptedMp4MotionClipsOfTheEventWithinTheCloudLimitAreEligible) {
  const MotionClipCloudBinding handle{kCameraId, 1, kEventAt};
  // Builds a fresh eligible item for each case, so one case's change cannot reach the next.
  auto fields = [] {
    MediaLibraryItemFields f;
    f.id = QStringLiteral("m_") + QString(32, QLatin1Char('a'));
    f.kind = MediaLibraryKind::clip;
    f.trigger = MediaLibraryTrigger::motion;
    f.cameraId = kCameraId;
    f.capturedAtUtc = kEventAt;
    f.fileName = f.id + QStringLiteral(".qfm");
    f.originalExtension = QStringLiteral("mp4");
    f.mimeType = QStringLiteral("video/mp4");
    // The largest eligible length, 127 × 1,048,576 bytes; the first case below adds one byte.
    f.byteLength = 133'169'152;
    f.sha256Digest = QString(64, QLatin1Char('b'));
    f.duration = std::chrono::microseconds(4'000'000);
    // Derived from byteLength, so a change to one needs the other computed again.
    f.storedByteLength = MediaLibraryConstraints::encryptedContainerV1StoredByteLength(f.byteLength);
    f.storedSha256Digest = QString(64, QLatin1Char('c'));
    f.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
    f.encryptionKeyId = QString(32, QLatin1Char('d'));
    return f;
  };
  // The unchanged item has to be eligible, or the refusals below would prove nothing about their
  // single change.
  EXPECT_TRUE(isCloudEligibleMotionClip(MediaLibraryItem(fields()), handle));
  const struct {
    const char *name;
    std::function<void(MediaLibraryItemFields &)> change;
  } cases[] = {
      {"one byte over the limit",
       [](MediaLibraryItemFields &f) {
         f.byteLength = 133'169'153;
         // Kept in step with the new length, so that the limit is what decides and not a mismatch
         // between the two lengths.
         f.storedByteLength = MediaLibraryConstraints::encryptedContainerV1StoredByteLength(f.byteLength);
       }},
      {"a person clip", [](MediaLibraryItemFields &f) { f.trigger = MediaLibraryTrigger::person; }},
      {"a QuickTime clip",
       [](MediaLibraryItemFields &f) {
         f.originalExtension = QStringLiteral("mov");
         f.mimeType = QStringLiteral("video/quicktime");
       }},
      {"a plaintext clip",
       [](MediaLibraryItemFields &f) {
         // Protection, key id, file name and stored length and digest change together, to describe
         // a consistent plaintext item.
         f.storageProtection = MediaStorageProtection::legacyPlaintext;
         f.encryptionKeyId.reset();
         f.fileName = f.id + QStringLiteral(".mp4");
         f.storedByteLength = f.byteLength;
         f.storedSha256Digest = f.sha256Digest;
       }},
      {"captured a millisecond early", [](MediaLibraryItemFields &f) { f.capturedAtUtc = kEventAt.addMSecs(-1); }},
  };
  int checked = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MediaLibraryItemFields changed = fields();
    c.change(changed);
    std::optional<MediaLibraryItem> item;
    try {
      item.emplace(changed);
    } catch (const MediaLibraryException &) {
      continue;  // the item itself cannot exist in that form
    }
    EXPECT_FALSE(isCloudEligibleMotionClip(*item, handle));
    ++checked;
  }
  // At most one of the five cases may drop out because its item cannot be built; without this
  // count the loop could pass having checked nothing.
  EXPECT_GE(checked, 4);
}

TEST_F(MotionClipPlaintextSourceTest, OpensOnceAndACloseBeforeTheOpeningRunsOpensNoSession) {
  const MediaLibraryItem item = commit(testing::smallMp4());
  {
    auto source = resolve(item);
    auto opening = source->open();
    // The first call already uses up the single opening, even though its task has not been awaited
    // yet.
    EXPECT_EQ(motionClipCodeOf(source->open()), MediaLibraryFailureCode::invalidInput);
    // Closed in the same turn: the opening finds the source closed before it asks for a session.
    auto closing = source->close();
    EXPECT_EQ(motionClipCodeOf(std::move(opening)), MediaLibraryFailureCode::storageReadFailed);
    // The close itself succeeds, which nullopt stands for; only the overtaken opening fails.
    EXPECT_EQ(motionClipCodeOf(std::move(closing)), std::nullopt);
    EXPECT_EQ(media_.protector().openSessionCount(), 0);
    EXPECT_EQ(media_.library().readLeaseCount(item.id()), 0);
  }
  {
    // The source's close also settles an opened reader and its session.
    auto source = resolve(item);
    std::shared_ptr<CloudEventPlaintextReader> reader = waitForTask(source->open());
    // Shows that a session really was open, so the zero after the close is the work of that close.
    EXPECT_EQ(media_.protector().openSessionCount(), 1);
    waitForTask(source->close());
    EXPECT_EQ(media_.protector().openSessionCount(), 0);
    EXPECT_EQ(media_.library().readLeaseCount(item.id()), 0);
    EXPECT_EQ(motionClipCodeOf(reader->read(10)), MediaLibraryFailureCode::storageReadFailed);
    // Closing the reader after its source must still succeed: waitForTask would pass a failure on
    // and fail the test.
    waitForTask(reader->close());
  }
}

}  // namespace
}  // namespace qf
