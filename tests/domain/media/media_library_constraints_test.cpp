/*
 * Pins the limits of stored media: container sizes, identifier and digest formats, file types, and
 * the paths of a reservation. The constraint checks are static calls with no shared state, so the
 * tests can run in any order. Predicates answer with a bool, while calls that compute a value
 * throw on input outside their range. The reservation test builds on the same id and extension
 * rules and shows one id giving four related paths.
 */
#include "domain/media/media_asset_reservation.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qf {
namespace {

using C = MediaLibraryConstraints;

TEST(MediaLibraryConstraintsTest, StoredLengthAndChunkCountFollowTheContainerLayout) {
  struct Case {
    std::int64_t plaintext, stored, chunks;
  };
  // The stored size is the plaintext plus 176 bytes plus 16 per chunk of 1048576 bytes. One byte
  // past a full chunk opens a second one: 1048577 + 176 + 2 * 16 = 1048785. The largest case is 20
  // GiB, which fills exactly 20480 chunks.
  for (const Case &c :
       {Case{1, 193, 1}, Case{1048576, 1048768, 1}, Case{1048577, 1048785, 2}, Case{21474836480, 21475164336, 20480}}) {
    EXPECT_EQ(C::encryptedContainerV1StoredByteLength(c.plaintext), c.stored) << c.plaintext;
    EXPECT_EQ(C::encryptedContainerV1ChunkCount(c.plaintext), c.chunks) << c.plaintext;
  }
  // Empty input has no valid container, and the upper limit is inclusive, so one byte over 20 GiB
  // is the first size refused.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{21474836481}}) {
    EXPECT_THROW(C::encryptedContainerV1StoredByteLength(bad), MediaLibraryException) << bad;
    EXPECT_THROW(C::encryptedContainerV1ChunkCount(bad), MediaLibraryException) << bad;
  }
}

TEST(MediaLibraryConstraintsTest, IdentifiersAndDigests) {
  EXPECT_TRUE(C::isValidId("m_0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(C::isValidId("m_0123456789ABCDEF0123456789abcdef"));
  // A pattern whose end anchor tolerates a final newline would let this id through.
  EXPECT_FALSE(C::isValidId("m_0123456789abcdef0123456789abcdef\n"));
  EXPECT_TRUE(C::isValidCameraId(QString(128, QLatin1Char('a'))));
  EXPECT_FALSE(C::isValidCameraId(QString(129, QLatin1Char('a'))));
  EXPECT_FALSE(C::isValidCameraId(""));
  EXPECT_FALSE(C::isValidCameraId("cam era"));
  const QString imported = QStringLiteral("portable-import:") + QString(64, QLatin1Char('f'));
  EXPECT_TRUE(C::isValidCameraId(imported));
  EXPECT_TRUE(isPortableArchiveImportedCameraId(imported));
  // The prefix alone does not mark an import; the full 64-character digest must follow it.
  EXPECT_FALSE(isPortableArchiveImportedCameraId(QStringLiteral("portable-import:") + QString(63, QLatin1Char('f'))));
  EXPECT_TRUE(C::isValidSha256Digest(QString(64, QLatin1Char('a'))));
  EXPECT_FALSE(C::isValidSha256Digest(QString(64, QLatin1Char('A'))));
  EXPECT_FALSE(C::isValidSha256Digest(QString(63, QLatin1Char('a'))));
  EXPECT_TRUE(C::isValidEncryptionKeyId(QString(32, QLatin1Char('0'))));
  EXPECT_FALSE(C::isValidEncryptionKeyId(QString(33, QLatin1Char('0'))));
}

TEST(MediaLibraryConstraintsTest, ExtensionsAndMimeTypes) {
  EXPECT_EQ(C::mimeTypeFor(MediaLibraryKind::clip, "mov"), "video/quicktime");
  EXPECT_EQ(C::mimeTypeFor(MediaLibraryKind::snapshot, "jpeg"), "image/jpeg");
  EXPECT_FALSE(C::isSupportedExtension(MediaLibraryKind::clip, "MP4"));
  EXPECT_FALSE(C::isSupportedExtension(MediaLibraryKind::snapshot, "mp4"));
  EXPECT_THROW(C::mimeTypeFor(MediaLibraryKind::clip, "png"), MediaLibraryException);
}

TEST(MediaLibraryConstraintsTest, DigestToBase64Url) {
  // 256 one-bits make 42 full groups of six, each "_", and four bits left over. Padded with two
  // zeros these give 111100, or 60, which is "8". No "=" is appended.
  EXPECT_EQ(C::sha256HexToCanonicalBase64Url(QString(64, QLatin1Char('f'))),
            QStringLiteral("__________________________________________8"));
  try {
    C::sha256HexToCanonicalBase64Url(QString(64, QLatin1Char('F')));
    FAIL();
  } catch (const std::invalid_argument &error) {
    // This conversion throws std::invalid_argument, not MediaLibraryException, so callers must
    // catch it separately.
    EXPECT_STREQ(error.what(), "invalid SHA-256 digest");
  }
}

TEST(MediaAssetReservationTest, DerivesItsPathsAndRefusesInconsistentOnes) {
  const QString id = QStringLiteral("m_0123456789abcdef0123456789abcdef");
  const MediaAssetReservation reservation(id, MediaLibraryKind::clip, "mp4", "media/" + id + ".mp4");
  EXPECT_EQ(reservation.stagingRelativePath(), "staging/" + id + ".mp4.part");
  EXPECT_EQ(reservation.encryptedRelativePath(), "media/" + id + ".qfm");
  EXPECT_EQ(reservation.encryptedStagingRelativePath(), "staging/" + id + ".qfm.part");
  EXPECT_EQ(reservation.toString(), "MediaAssetReservation(kind: clip, fields: [REDACTED])");
  EXPECT_THROW(MediaAssetReservation(id, MediaLibraryKind::clip, "png", "media/" + id + ".png"), MediaLibraryException);
  // Id, kind and extension are all valid here; only the directory is wrong.
  EXPECT_THROW(MediaAssetReservation(id, MediaLibraryKind::clip, "mp4", "staging/" + id + ".mp4"),
               MediaLibraryException);
}

}  // namespace
}  // namespace qf
