// The pure rules under the library's roles: how journals bind to manifest rows, the isolation of
// captures in progress, and the one orphan scan (classification by table, deletion over a real
// media root where one orphan cannot be deleted).
#include "storage/library/media_library_bindings.h"
#include "storage/library/media_orphan_scan.h"

#include "domain/media/media_library_exception.h"
#include "support/media_library_fixture.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qf {
namespace {

namespace records = media_records;
using Journal = records::ProtectionJournal;
using Batch = records::LegacyProtectionBatchJournal;

// kKey is the key of the journals built below; kOtherKey exists to provoke a mismatch with it.
const QString kKey(32, QLatin1Char('a'));
const QString kOtherKey(32, QLatin1Char('b'));

QString idOf(char c) { return QStringLiteral("m_") + QString(32, QLatin1Char(c)); }

// Apart from id, camera and digest the fields are fixed, the file name following from the id. A
// case that changes one argument therefore differs from the journal's item in that respect alone.
MediaLibraryItem plaintext(const QString &id, const QString &camera = QStringLiteral("cam"),
                           const QString &digest = QString(64, QLatin1Char('d'))) {
  MediaLibraryItemFields fields;
  fields.id = id;
  fields.kind = MediaLibraryKind::snapshot;
  fields.cameraId = camera;
  fields.capturedAtUtc = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
  fields.fileName = id + QStringLiteral(".png");
  fields.mimeType = QStringLiteral("image/png");
  fields.byteLength = 10;
  fields.sha256Digest = digest;
  return MediaLibraryItem(fields);
}

// Builds the row through the journal, so it has the form that the journal itself gives to a
// protected item. The digest handed over, 64 e's, is deliberately not the plaintext's 64 d's.
MediaLibraryItem encrypted(const QString &id, const QString &key) {
  return Journal::forItem(plaintext(id), key).encryptedItem(QString(64, QLatin1Char('e')));
}

// True when the rule accepted; a refusal must be manifestCorrupt.
bool accepts(const std::function<void()> &rule) {
  try {
    rule();
    return true;
  } catch (const MediaLibraryException &e) {
    // A refusal with another code fails the test here, even in a case that expects a refusal and
    // gets its false.
    EXPECT_EQ(e.failureCode(), MediaLibraryFailureCode::manifestCorrupt);
    return false;
  }
}

TEST(MediaLibraryBindingsTest, JournalsBindToTheirRowsAndOneKey) {
  const Journal journal = Journal::forItem(plaintext(idOf('1')), kKey);
  const std::optional<Journal> none;
  struct Case {
    const char *name;
    QList<MediaLibraryItem> rows;
    std::optional<Journal> journal;
    bool ignoreDigest;
    bool accepted;
  };
  // The journal is for item 1 under kKey. Its own row may be absent, still plaintext or already
  // encrypted, but must agree in camera, digest and key; rows of other items need only share the
  // key if they are encrypted. The last two cases have the same rows, so ignoreDigest alone turns
  // the refusal into acceptance.
  const std::vector<Case> cases = {
      {"no journal", {encrypted(idOf('2'), kKey), encrypted(idOf('3'), kOtherKey)}, none, false, true},
      {"journal of an item not in the manifest", {}, journal, false, true},
      {"journal of its plaintext row", {plaintext(idOf('1'))}, journal, false, true},
      {"journal of its encrypted row", {encrypted(idOf('1'), kKey)}, journal, false, true},
      {"another row under the journal's key", {encrypted(idOf('2'), kKey)}, journal, false, true},
      {"another row under another key", {encrypted(idOf('2'), kOtherKey)}, journal, false, false},
      {"its row under another key", {encrypted(idOf('1'), kOtherKey)}, journal, false, false},
      {"its row from another camera", {plaintext(idOf('1'), QStringLiteral("cam-2"))}, journal, false, false},
      {"its row with another digest",
       {plaintext(idOf('1'), QStringLiteral("cam"), QString(64, QLatin1Char('f')))},
       journal,
       false,
       false},
      {"its row with another digest, digests ignored",
       {plaintext(idOf('1'), QStringLiteral("cam"), QString(64, QLatin1Char('f')))},
       journal,
       true,
       true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(accepts([&] { records::requireProtectionJournalBinding(c.rows, c.journal, c.ignoreDigest); }), c.accepted)
        << c.name;
  }
  // These are the rows of the "no journal" case above. The journal binding accepts them since
  // there is nothing to bind; asking for the one key in use is what fails on two different keys.
  EXPECT_THROW(records::singleProtectionKeyId({encrypted(idOf('2'), kKey), encrypted(idOf('3'), kOtherKey)}, none),
               MediaLibraryException);
  // A plaintext row contributes no key, so the answer is nullopt and not an error.
  EXPECT_EQ(records::singleProtectionKeyId({plaintext(idOf('2'))}, none), std::nullopt);
}

TEST(MediaLibraryBindingsTest, BatchEntriesNeedTheirRowsAndCapturesStayIsolated) {
  const Batch batch({Journal::forItem(plaintext(idOf('1')), kKey), Journal::forItem(plaintext(idOf('2')), kKey)});
  // A batch interrupted halfway: item 1 is still plaintext and item 2 is already encrypted. Both
  // forms bind to their entries.
  const QList<MediaLibraryItem> both = {plaintext(idOf('1')), encrypted(idOf('2'), kKey)};
  EXPECT_TRUE(accepts([&] { records::requireLegacyBatchBinding(both, batch, false); }));
  // Item 2 has no row here. A batch entry needs its row, unlike a single journal, whose item may
  // be absent from the manifest.
  EXPECT_FALSE(accepts([&] { records::requireLegacyBatchBinding({plaintext(idOf('1'))}, batch, false); }));
  // Item 1 gets a digest of f's where its batch entry holds d's. The flag decides the two results
  // below: compared, the digests differ; ignored, the rest still matches.
  const QList<MediaLibraryItem> redigested = {
      plaintext(idOf('1'), QStringLiteral("cam"), QString(64, QLatin1Char('f'))), plaintext(idOf('2'))};
  EXPECT_FALSE(accepts([&] { records::requireLegacyBatchBinding(redigested, batch, false); }));
  EXPECT_TRUE(accepts([&] { records::requireLegacyBatchBinding(redigested, batch, true); }));

  struct Case {
    const char *name;
    QList<MediaLibraryItem> rows;
    std::optional<Journal> journal;
    std::optional<Batch> batch;
    bool accepted;
  };
  const QSet<QString> capturing = {idOf('1')};
  // Item 1 is being captured. It may already appear as an encrypted row, but not as a plaintext
  // row, nor in a protection journal or batch. The batch names items 1 and 2, and the one overlap
  // is enough for a refusal. A journal for item 2 does not concern the capture and passes.
  const std::vector<Case> cases = {
      {"an encrypted row of the capture", {encrypted(idOf('1'), kKey)}, std::nullopt, std::nullopt, true},
      {"a plaintext row of the capture", {plaintext(idOf('1'))}, std::nullopt, std::nullopt, false},
      {"a journal of the capture", {}, Journal::forItem(plaintext(idOf('1')), kKey), std::nullopt, false},
      {"a batch entry of the capture", {}, std::nullopt, batch, false},
      {"another item's journal",
       {plaintext(idOf('2'))},
       Journal::forItem(plaintext(idOf('2')), kKey),
       std::nullopt,
       true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(accepts([&] { records::requireCaptureRecoveryIsolation(c.rows, c.journal, c.batch, capturing); }),
              c.accepted)
        << c.name;
  }
}

TEST(MediaOrphanScanTest, ClassifiesEveryListedName) {
  const MediaLibraryItem kept = encrypted(idOf('1'), kKey);
  const Journal journal = Journal::forItem(plaintext(idOf('2')), kKey);
  // The state is the same for each case: files of item 3 are held by an active reservation and
  // those of item 4 by the capture journal, so neither may be taken for orphans.
  MediaLibraryState state;
  state.activeReservationIds.insert(idOf('3'));
  state.captureJournalIds.insert(idOf('4'));
  struct Case {
    const char *name;
    QStringList media;
    QStringList staging;
    bool withJournal;
    QStringList mediaOrphans;
    QStringList stagingOrphans;
    std::int64_t ignored;
  };
  // Item 5 has a well-formed name, but no row, journal, reservation or capture refers to it.
  const QString orphan = idOf('5') + QStringLiteral(".mp4");
  // The second and third cases list the same names, so the journal alone decides whether they are
  // kept or orphaned. Among the foreign names, a .part file under media/ and a finished .mp4 under
  // staging/ are in the wrong directory for their form and are left alone: four names there and
  // two here give the count of 6.
  const std::vector<Case> cases = {
      {"a kept row's file", {kept.fileName()}, {}, false, {}, {}, 0},
      {"the journal's plaintext and container",
       {idOf('2') + ".png", idOf('2') + ".qfm"},
       {idOf('2') + ".qfm.part"},
       true,
       {},
       {},
       0},
      {"the same files without the journal",
       {idOf('2') + ".png", idOf('2') + ".qfm"},
       {idOf('2') + ".qfm.part"},
       false,
       {idOf('2') + ".png", idOf('2') + ".qfm"},
       {idOf('2') + ".qfm.part"},
       0},
      {"files of a reservation and of a capture",
       {idOf('3') + ".mp4", idOf('4') + ".mp4"},
       {idOf('3') + ".mp4.part", idOf('4') + ".qfm.part"},
       false,
       {},
       {},
       0},
      {"foreign names",
       {"readme.txt", "m_short.mp4", orphan + ".part", ".manifest.json.tmp"},
       {orphan, "x.part"},
       false,
       {},
       {},
       6},
      {"owned orphans in listing order",
       {orphan, idOf('6') + ".jpeg"},
       {orphan + ".part"},
       true,
       {orphan, idOf('6') + ".jpeg"},
       {orphan + ".part"},
       0},
  };
  for (const Case &c : cases) {
    const auto scan = MediaOrphanScan::classify(c.media, c.staging, {kept},
                                                c.withJournal ? std::optional<Journal>(journal) : std::nullopt, state);
    EXPECT_EQ(scan.mediaOrphans, c.mediaOrphans) << c.name;
    EXPECT_EQ(scan.stagingOrphans, c.stagingOrphans) << c.name;
    EXPECT_EQ(scan.ignoredFiles, c.ignored) << c.name;
    // The total covers both directories; in the last case two orphans in media/ and one in
    // staging/ make three.
    EXPECT_EQ(scan.orphanFiles(), c.mediaOrphans.size() + c.stagingOrphans.size()) << c.name;
  }
}

TEST(MediaOrphanScanTest, DeletionCountsWhatCouldNotBeDeletedAndGoesOn) {
  QTemporaryDir dir;
  testing::MediaLibraryFixture media(dir.filePath(QStringLiteral("quillfence-media-v1")));
  const QString stuck = idOf('7') + QStringLiteral(".mp4");  // a directory: the file layer refuses to delete it
  const QString gone = idOf('8') + QStringLiteral(".mp4");
  const QString staged = idOf('8') + QStringLiteral(".qfm.part");
  // Creates the directory under the name of a media file, so the name looks like an orphan but
  // cannot be removed as a file.
  QDir().mkpath(media.path(QStringLiteral("media/") + stuck));
  media.writeFile(QStringLiteral("media/") + gone, "x");
  media.writeFile(QStringLiteral("staging/") + staged, "y");
  MediaOrphanScan scan;
  // The scan is filled by hand, so this test depends on the deletion and not on the
  // classification. The entry that fails comes first: the ones after it show that the run goes on.
  scan.mediaOrphans = {stuck, gone};
  scan.stagingOrphans = {staged};
  const auto counts = waitForTask(deleteMediaOrphans(&media.fileSystem(), scan));
  // Of three names, the file in media/ and the one in staging/ go and the directory stays behind.
  // The failure is counted and not thrown.
  EXPECT_EQ(counts.deleted, 2);
  EXPECT_EQ(counts.residual, 1);
  EXPECT_FALSE(media.exists(QStringLiteral("media/") + gone));
  EXPECT_FALSE(media.exists(QStringLiteral("staging/") + staged));
}

}  // namespace
}  // namespace qf
