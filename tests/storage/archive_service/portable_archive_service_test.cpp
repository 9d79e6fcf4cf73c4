// The portable archive service over real libraries (real container, protector and loopback
// playback server): a mixed library exported and imported into a fresh installation comes back
// byte for byte, duplicates are skipped, and a wrong passphrase, a damaged archive and a full disk
// each end with their failure and leave no staging, extraction or plaintext behind.
#include "storage/archive_service/local_media_library_portable_archive_service.h"

#include "domain/media/resolved_media_asset.h"
#include "storage/archive/archive_test_files.h"
#include "storage/archive/hand_built_archive.h"
#include "storage/archive_service/portable_media_metadata.h"
#include "storage/library/media_library_records.h"
#include "support/file_size_limit.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using Failure = LocalMediaLibraryPortableArchiveFailure;
using testing::MediaLibraryFixture;
using testing::treeOf;

// Runs a callable and yields the failure code of the service exception it throws. This shorthand
// suits cases where the code alone matters; importRefusal below keeps the whole exception so that
// its counts can be checked too.
constexpr auto serviceFailureOf = testing::failureOf<LocalMediaLibraryPortableArchiveException>;
// Exports seal with this passphrase and Installation::import opens with it by default, so a test
// that wants a refusal for the passphrase has to pass another one explicitly.
const QString kPassphrase = QStringLiteral("correct horse battery staple");

// Builds the archive layer with one fixed set of key derivation parameters, used both inside each
// Installation's service and for archives crafted directly through create(). The hook is told of
// steps inside the archive layer, which lets a test act in the middle of an import; by default it
// is empty.
PortableEncryptedMediaArchive lightArchive(ArchiveStepHook hook = {}) {
  return PortableEncryptedMediaArchive(PortableArchiveKdfParameters{8192, 1, 1}, std::move(hook));
}

// One library with its own staging folder and service, all under a single base path, so two
// installations with different bases share nothing on disk. Member order matters: service is given
// a pointer to media.library(), so media must be constructed before it and destroyed after it.
struct Installation {
  explicit Installation(const QString &base, ArchiveStepHook hook = {})
      : media(base + QStringLiteral("/media")),
        staging(base + QStringLiteral("/staging")),
        service(&media.library(), lightArchive(std::move(hook))) {
    // The folder is created here and not by the service's constructor, and it has to exist before
    // the first export or import is asked to stage anything in it.
    QDir().mkpath(staging);
  }
  MediaLibraryFixture media;
  QString staging;
  LocalMediaLibraryPortableArchiveService service;

  QStringList ids() {
    QStringList all;
    for (const MediaLibraryItem &item : waitForTask(media.library().listItems())) all.append(item.id());
    return all;
  }
  // Blocks until the task has ended. A failure comes out of waitForTask as an exception, which
  // serviceFailureOf and importRefusal rely on to catch it.
  LocalMediaLibraryPortableExportResult exportAll(const QString &destination) {
    return waitForTask(service.exportItems(staging, destination, ids(), kPassphrase));
  }
  LocalMediaLibraryPortableImportResult import(const QString &archive, const QString &passphrase = kPassphrase) {
    return waitForTask(service.importArchive(staging, archive, passphrase));
  }
};

class PortableArchiveServiceTest : public ::testing::Test {
 protected:
  // Fills the source library with four items, two mp4 recordings and two snapshots, and leaves the
  // fresh one empty. The count of four is built into many expectations below, such as the 4
  // imported, the 3 + 1 split after damage and onlyFrom's upper bound, so adding an item here
  // means changing those too.
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    QDir().mkpath(out());
    // The time ends in 123 ms, and the two snapshots lie only 1 ms apart, so a capture time cut to
    // whole seconds on its way through the archive would show up in contents().
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'780'000'000'123, Qt::UTC);
    source_.media.capture(testing::smallMp4(64));
    source_.media.capture(testing::smallMp4(3 * 1024 * 1024 + 5), MediaLibraryKind::clip, QStringLiteral("mp4"),
                          at.addSecs(60));
    // At 70,000 bytes this snapshot alone is larger than the 64 KiB (65,536 byte) file limit used
    // by the full disk cases, so writing its decrypted copy is bound to hit that limit.
    source_.media.capture(testing::patternBytes(70'000, 3), MediaLibraryKind::snapshot, QStringLiteral("jpg"), at);
    source_.media.capture(testing::patternBytes(900, 4), MediaLibraryKind::snapshot, QStringLiteral("png"),
                          at.addMSecs(1));
  }
  QString out() const { return temp_.path() + QStringLiteral("/out"); }
  QString archivePath() const { return out() + QStringLiteral("/library.quillfencearchive"); }

  // Every item of the library by content, with its kind, extension and capture time.
  static QStringList contents(Installation &installation) {
    // Camera and trigger are left out because an import changes both, so including them would make
    // a correct round trip compare unequal. The capture time is taken in milliseconds, the
    // precision at which duplicates are told apart.
    QStringList described;
    for (const MediaLibraryItem &item : waitForTask(installation.media.library().listItems())) {
      described.append(item.sha256Digest() + QLatin1Char(' ') + QString::number(item.byteLength()) + QLatin1Char(' ') +
                       item.originalExtension() + QLatin1Char(' ') +
                       QString::number(item.capturedAtUtc().toMSecsSinceEpoch()));
    }
    // Sorting makes the comparison independent of the order in which each library lists its items.
    described.sort();
    return described;
  }

  // Declared before the installations because their initialisers read temp_.path(). Being
  // destroyed last, it also removes the folder only after both libraries are gone.
  QTemporaryDir temp_;
  Installation source_{temp_.path() + QStringLiteral("/a")};
  Installation fresh_{temp_.path() + QStringLiteral("/b")};
};

// Exports the four items, imports them into the empty installation, then repeats the import on
// both sides. The steps build on each other: the skips at the end are possible only because the
// first import filled the fresh library.
TEST_F(PortableArchiveServiceTest, AMixedLibraryComesBackByteForByteAndDuplicatesAreSkipped) {
  const LocalMediaLibraryPortableExportResult exported = source_.exportAll(archivePath());
  EXPECT_EQ(exported.exportedCount, 4);
  EXPECT_EQ(exported.archiveByteLength, QFileInfo(archivePath()).size());
  // The estimate has to equal the size of the finished file exactly, not roughly, so any change to
  // what the archive stores around the items must be reflected in the estimate as well.
  EXPECT_EQ(waitForTask(source_.service.estimateExportItems(source_.ids())).archiveByteLength,
            exported.archiveByteLength);
  EXPECT_TRUE(treeOf(source_.staging).isEmpty());

  const LocalMediaLibraryPortableImportResult imported = fresh_.import(archivePath());
  EXPECT_EQ(imported.importedCount, 4);
  EXPECT_EQ(imported.skippedCount, 0);
  EXPECT_EQ(contents(fresh_), contents(source_));
  EXPECT_TRUE(treeOf(fresh_.staging).isEmpty());
  for (const MediaLibraryItem &item : waitForTask(fresh_.media.library().listItems())) {
    // An imported item does not pass for a capture of this installation: its trigger becomes
    // manual and its camera id is mapped through importedCameraId.
    EXPECT_EQ(item.trigger(), MediaLibraryTrigger::manual);
    EXPECT_EQ(item.cameraId(), portable_media::importedCameraId(QStringLiteral("camera-1")));
    // Resolving verifies the stored container against the recorded digest.
    auto resolved = waitForTask(fresh_.media.library().resolveAssetById(item.id()));
    // Only a snapshot hands out its bytes for hashing here. For a clip the cast gives null, and
    // the successful resolve is the check.
    if (const auto *snapshot = dynamic_cast<const ResolvedSnapshotAsset *>(resolved.get())) {
      EXPECT_EQ(testing::sha256Hex(snapshot->bytes()), item.sha256Digest());
    }
    waitForTask(resolved->release());
  }

  // A second import and an import back into the source skip everything and change nothing.
  EXPECT_EQ(fresh_.import(archivePath()).skippedCount, 4);
  // The source's own items still carry their original camera and trigger, unlike the copies in the
  // fresh library. They are skipped all the same, which matches the lenient form of
  // isExactEncryptedDuplicate tested further down.
  EXPECT_EQ(source_.import(archivePath()).skippedCount, 4);
  EXPECT_EQ(waitForTask(fresh_.media.library().listItems()).size(), 4);
  EXPECT_EQ(waitForTask(source_.media.library().listItems()).size(), 4);
}

// Each case runs against the same two installations, so a case that left something behind would
// also spoil the ones after it. The first export must succeed, since it supplies the archive for
// the imports and the occupied destination for the last case.
TEST_F(PortableArchiveServiceTest, FailuresEndWithTheirCodeAndLeaveNothingBehind) {
  source_.exportAll(archivePath());
  const QString damaged = out() + QStringLiteral("/damaged.quillfencearchive");
  QByteArray bytes = testing::readFile(archivePath());
  // Flips a single bit in the middle of the file. The length stays the same, so a size check
  // cannot find the damage and only verifying the content can.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  testing::writeFile(damaged, bytes);

  struct Case {
    const char *name;
    std::function<void()> act;
    Failure expected;
  };
  // The same shortage of space gives two codes, depending on where it strikes: an import runs into
  // it while the archive is being extracted, an export while its items are being staged. The last
  // case exports to a path that is already taken, which must fail without touching the archive
  // there.
  const Case cases[] = {
      {"wrong passphrase", [&] { fresh_.import(archivePath(), QStringLiteral("wrong passphrase")); },
       Failure::archiveOperationFailed},
      {"damaged archive", [&] { fresh_.import(damaged); }, Failure::archiveOperationFailed},
      {"full disk on import",
       [&] {
         // The limit is local to the lambda, so it ends with the call and does not reach the
         // checks in the loop, which have to read the library and the folders normally.
         testing::FileSizeLimit full(64 * 1024);
         fresh_.import(archivePath());
       },
       Failure::archiveOperationFailed},
      {"full disk on export",
       [&] {
         testing::FileSizeLimit full(64 * 1024);
         source_.exportAll(out() + QStringLiteral("/full.quillfencearchive"));
       },
       Failure::stagingUnavailable},
      {"existing destination", [&] { source_.exportAll(archivePath()); }, Failure::archiveOperationFailed},
  };
  // Both installations are checked after every case, whichever of them acted, since one loop body
  // serves imports and exports alike.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serviceFailureOf(c.act), c.expected);
    EXPECT_TRUE(treeOf(fresh_.staging).isEmpty()) << treeOf(fresh_.staging).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(treeOf(source_.staging).isEmpty()) << treeOf(source_.staging).join(QLatin1Char(' ')).toStdString();
    // Listing hidden files and folders as well catches a partial output under a temporary name.
    // The two expected names are in sorted order, as entryList returns them, and they also prove
    // that the refused export did not remove the existing archive.
    EXPECT_EQ(QDir(out()).entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("damaged.quillfencearchive"), QStringLiteral("library.quillfencearchive")}));
    EXPECT_TRUE(waitForTask(fresh_.media.library().listItems()).isEmpty());
    // This is the library's own staging folder inside its media directory, separate from the
    // service's staging folder checked above. An import that got as far as storing an item could
    // leave something here instead.
    EXPECT_TRUE(fresh_.media.names(QStringLiteral("staging")).isEmpty());
  }
}

// One snapshot entry and the metadata document describing it, for archives assembled by hand.
struct OneSnapshot {
  // The members are initialised in this order and each one reads those before it: entry takes its
  // length and digest from asset, and document encodes entry. Reordering them would make an
  // initialiser read a member that does not exist yet.
  QByteArray asset = testing::patternBytes(70'000, 7);
  portable_media::PortableMediaMetadata entry = [this] {
    portable_media::PortableMediaMetadata m;
    m.assetPath = portable_media::assetPathFor(0, QStringLiteral("png"));
    m.kind = MediaLibraryKind::snapshot;
    m.cameraId = QStringLiteral("porch");
    m.capturedAtUtc = QDateTime::fromMSecsSinceEpoch(1'780'000'000'123, Qt::UTC);
    m.extension = QStringLiteral("png");
    m.byteLength = asset.size();
    m.sha256 = testing::sha256Hex(asset);
    return m;
  }();
  QByteArray document = portable_media::encodeMetadataDocument({entry});
  // The asset comes first and the document last. The tests that tamper with an extraction count
  // two written files and act on the second, so with this order both files are on disk by then.
  std::vector<testing::HandBuiltArchive::Entry> entries() const {
    return {{entry.assetPath, asset}, {QString::fromLatin1(portable_media::kMetadataPath), document}};
  }
};

// Returns the exception itself so that a test can check its imported and skipped counts along with
// its code. An empty result means that act succeeded; an exception of any other type passes
// through and fails the test.
std::optional<LocalMediaLibraryPortableArchiveException> importRefusal(const std::function<void()> &act) {
  try {
    act();
  } catch (const LocalMediaLibraryPortableArchiveException &failure) {
    return failure;
  }
  return std::nullopt;
}

// An archive whose document does not describe exactly the files it holds is refused whole before
// anything reaches the library, and its extraction goes.
TEST_F(PortableArchiveServiceTest, AnArchiveWhoseDocumentDoesNotMatchItsFilesIsRefused) {
  const OneSnapshot one;
  const QByteArray &asset = one.asset;
  const portable_media::PortableMediaMetadata &entry = one.entry;
  const QString &digest = entry.sha256;
  // Encodes the entry with only its length and digest replaced. Everything else stays valid, so a
  // refusal can be put down to the one value that a case changes.
  const auto described = [&](std::int64_t length, QString sha256) {
    portable_media::PortableMediaMetadata changed = entry;
    changed.byteLength = length;
    changed.sha256 = std::move(sha256);
    return portable_media::encodeMetadataDocument({changed});
  };
  const QByteArray document = described(asset.size(), digest);
  // A well-formed asset path with index 1, while the document lists only index 0. It serves both
  // as an extra file and as the wrong name for the listed one.
  const QString other = portable_media::assetPathFor(1, QStringLiteral("png"));
  struct Case {
    const char *name;
    std::vector<std::pair<QString, QByteArray>> files;
  };
  // The cases cover mismatches in both directions, files without a description and descriptions
  // without a file, then values that disagree. The length is off by one, 70,001 against 70,000,
  // and the false digest is 64 hex digits, so it has the right form and fails only when compared.
  const Case cases[] = {
      {"no document", {{entry.assetPath, asset}}},
      {"an empty document", {{QStringLiteral("manifest.json"), QByteArray()}, {entry.assetPath, asset}}},
      {"a file the document does not list",
       {{QStringLiteral("manifest.json"), document}, {entry.assetPath, asset}, {other, asset}}},
      {"a listed file missing", {{QStringLiteral("manifest.json"), document}}},
      {"a listed file under another name", {{QStringLiteral("manifest.json"), document}, {other, asset}}},
      {"a listed file of another length",
       {{QStringLiteral("manifest.json"), described(asset.size() + 1, digest)}, {entry.assetPath, asset}}},
      {"a listed file of another digest",
       {{QStringLiteral("manifest.json"), described(asset.size(), QString(64, QLatin1Char('a')))},
        {entry.assetPath, asset}}},
  };
  // Gives each case its own archive name, since exporting to an existing destination is refused.
  int made = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PortableArchiveSourceEntry> sources;
    for (const auto &[path, bytes] : c.files) {
      // Numbered by position within the case: source-0, then source-1 and so on. Later cases
      // overwrite these files, which does no harm because each archive is finished before the next
      // case starts.
      const QString file = out() + QStringLiteral("/source-") + QString::number(sources.size());
      testing::writeFile(file, bytes);
      // The archive layer is given the true length and digest of every file, so the container
      // itself is sound. The only disagreement is between the document and the files, and that is
      // what the import has to find.
      sources.emplace_back(file, path, bytes.size(),
                           QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    }
    const QString archive = out() + QStringLiteral("/crafted-%1.quillfencearchive").arg(++made);
    // The temporary archive object lives until the end of the full statement, so it outlasts the
    // task that waitForTask waits for. Keeping the task and waiting for it in a later statement
    // would lose that.
    waitForTask(lightArchive().create(archive, sources, kPassphrase));
    const auto refused = importRefusal([&] { fresh_.import(archive); });
    // Has to be an ASSERT, because the lines after it dereference the optional.
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->failure(), Failure::metadataRejected);
    EXPECT_EQ(refused->importedCount(), 0);
    EXPECT_EQ(refused->skippedCount(), 0);
    EXPECT_TRUE(waitForTask(fresh_.media.library().listItems()).isEmpty());
    EXPECT_TRUE(treeOf(fresh_.staging).isEmpty()) << treeOf(fresh_.staging).join(QLatin1Char(' ')).toStdString();
  }
}

// Archives the writer will not make, assembled by hand: a path given twice, a path that would land
// outside the extraction folder, a metadata document over its 4 MiB limit. Each is refused whole
// with nothing in the library, nothing left in the staging folder and nothing written outside it,
// while the same builder's well-formed archive imports.
TEST_F(PortableArchiveServiceTest, AnArchiveTheWriterWouldNotMakeIsRefusedWhole) {
  const OneSnapshot one;
  const QString asset = one.entry.assetPath;
  const QString document = QString::fromLatin1(portable_media::kMetadataPath);
  QByteArray oversized = one.document;
  // Pads the valid document with spaces to exactly one byte over the limit. Trailing whitespace
  // leaves JSON valid, so the size is the only reason to refuse it.
  oversized.append(QByteArray(portable_media::kMaxMetadataBytes + 1 - oversized.size(), ' '));
  // Places an escaping entry could reach. The extraction is a folder directly inside b/staging, so
  // "../escape.png" would land in b/staging, where the empty staging check finds it; resolved
  // against b/staging itself it would land in b, the second path. The first path is also the one
  // used by the absolute path case.
  const QStringList outside = {out() + QStringLiteral("/escape.png"), temp_.path() + QStringLiteral("/b/escape.png"),
                               temp_.path() + QStringLiteral("/escape.png")};
  struct Case {
    const char *name;
    std::vector<testing::HandBuiltArchive::Entry> entries;
    Failure expected;
  };
  // The expected code tells which layer refuses. Repeated and escaping paths are stopped by the
  // archive layer as archiveOperationFailed, even though the unlisted files would also contradict
  // the document. An oversized document sits in a sound container and is refused only when the
  // metadata is handled. Names differing only in letter case count as repeated because they would
  // be one file on a file system that ignores case.
  const Case cases[] = {
      {"an asset listed twice",
       {{asset, one.asset}, {asset, one.asset}, {document, one.document}},
       Failure::archiveOperationFailed},
      {"the document listed twice",
       {{asset, one.asset}, {document, one.document}, {document, one.document}},
       Failure::archiveOperationFailed},
      {"an asset listed twice in two letter cases",
       {{asset.toUpper(), one.asset}, {asset, one.asset}, {document, one.document}},
       Failure::archiveOperationFailed},
      {"a path climbing out",
       {{QStringLiteral("../escape.png"), one.asset}, {asset, one.asset}, {document, one.document}},
       Failure::archiveOperationFailed},
      {"a path climbing out through a folder",
       {{QStringLiteral("assets/../../escape.png"), one.asset}, {asset, one.asset}, {document, one.document}},
       Failure::archiveOperationFailed},
      {"an absolute path",
       {{outside.first(), one.asset}, {asset, one.asset}, {document, one.document}},
       Failure::archiveOperationFailed},
      {"a path climbing out with backslashes",
       {{asset, one.asset}, {QStringLiteral("assets\\..\\..\\escape.png"), one.asset}, {document, one.document}},
       Failure::archiveOperationFailed},
      {"a document over 4 MiB", {{asset, one.asset}, {document, oversized}}, Failure::metadataRejected},
  };
  int made = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString archive = out() + QStringLiteral("/hand-built-%1.quillfencearchive").arg(++made);
    testing::HandBuiltArchive{c.entries}.writeTo(archive, kPassphrase);
    const auto refused = importRefusal([&] { fresh_.import(archive); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->failure(), c.expected);
    EXPECT_EQ(refused->importedCount(), 0);
    EXPECT_EQ(refused->skippedCount(), 0);
    EXPECT_TRUE(waitForTask(fresh_.media.library().listItems()).isEmpty());
    EXPECT_TRUE(fresh_.media.names(QStringLiteral("staging")).isEmpty());
    EXPECT_TRUE(treeOf(fresh_.staging).isEmpty()) << treeOf(fresh_.staging).join(QLatin1Char(' ')).toStdString();
    // Checked after every case and not only after the one that names the path, so a file written
    // to the wrong place by any of them is noticed.
    for (const QString &path : outside) EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
  }

  const QString wellFormed = out() + QStringLiteral("/hand-built.quillfencearchive");
  // Without this control, a mistake in the hand-built format could cause every refusal above and
  // the cases would still pass. The import count of 1 also shows that the refused archives left
  // the library usable.
  testing::HandBuiltArchive{one.entries()}.writeTo(wellFormed, kPassphrase);
  EXPECT_EQ(fresh_.import(wellFormed).importedCount, 1);
  EXPECT_TRUE(treeOf(fresh_.staging).isEmpty());
}

// Two entries of one archive that differ only in their place hold one item: the first goes in, the
// second is found as its duplicate.
TEST_F(PortableArchiveServiceTest, TwoEntriesOfOneItemAreImportedOnce) {
  const OneSnapshot one;
  // Digest, length, camera and capture time are copied, and only the path moves to index 1, since
  // an archive that lists one path twice would be refused as a whole.
  portable_media::PortableMediaMetadata twin = one.entry;
  twin.assetPath = portable_media::assetPathFor(1, twin.extension);
  const QString archive = out() + QStringLiteral("/hand-built.quillfencearchive");
  testing::HandBuiltArchive{
      {{one.entry.assetPath, one.asset},
       {twin.assetPath, one.asset},
       {QString::fromLatin1(portable_media::kMetadataPath), portable_media::encodeMetadataDocument({one.entry, twin})}}}
      .writeTo(archive, kPassphrase);
  // The library is empty when this starts, so the skipped entry can only have matched the item
  // committed earlier in the same import. Comparing entries just with the library as it was at the
  // start would import both.
  const LocalMediaLibraryPortableImportResult result = fresh_.import(archive);
  EXPECT_EQ(result.importedCount, 1);
  EXPECT_EQ(result.skippedCount, 1);
  EXPECT_EQ(waitForTask(fresh_.media.library().listItems()).size(), 1);
  EXPECT_TRUE(treeOf(fresh_.staging).isEmpty());
}

// A library item counts as an entry's duplicate only once its stored copy has been read back and
// verified: a damaged one is not trusted, and the entry goes in as a new item beside it.
TEST_F(PortableArchiveServiceTest, ADuplicateWhoseStoredCopyIsDamagedIsNotTrusted) {
  // The archive is written before the damage is done, so it holds four intact items and can supply
  // a good copy of the one broken below.
  source_.exportAll(archivePath());
  // Starts from the first item only to have a value to assign to; the loop then leaves the last
  // snapshot of the list in it.
  MediaLibraryItem damaged = waitForTask(source_.media.library().listItems()).first();
  for (const MediaLibraryItem &item : waitForTask(source_.media.library().listItems())) {
    if (item.kind() == MediaLibraryKind::snapshot) damaged = item;
  }
  const QString stored = QStringLiteral("media/") + damaged.fileName();
  QByteArray bytes = source_.media.readFile(stored);
  ASSERT_FALSE(bytes.isEmpty());
  // One flipped bit keeps the stored file at its recorded length, so the damage shows only when
  // the content is read back and verified.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  source_.media.writeFile(stored, bytes);

  const LocalMediaLibraryPortableImportResult result = source_.import(archivePath());
  // Of the four entries, three match intact items and are skipped and one is stored anew, so the
  // library grows from 4 to 5. The damaged item is neither repaired nor removed.
  EXPECT_EQ(result.importedCount, 1);
  EXPECT_EQ(result.skippedCount, 3);
  const QList<MediaLibraryItem> items = waitForTask(source_.media.library().listItems());
  ASSERT_EQ(items.size(), 5);
  // Finds the new item by the trigger an import assigns. This works only as long as the fixture's
  // captures carry a different trigger.
  const auto added = std::find_if(items.begin(), items.end(), [](const MediaLibraryItem &item) {
    return item.trigger() == MediaLibraryTrigger::manual;
  });
  ASSERT_NE(added, items.end());
  // The digest describes the original content and not the stored file, so the damaged item's
  // record still names the right value to compare with.
  EXPECT_EQ(added->sha256Digest(), damaged.sha256Digest());
  EXPECT_TRUE(treeOf(source_.staging).isEmpty());
}

// The format has no link entries, but the extraction is a folder on disk: an extracted file swapped
// for a link, a folder or other bytes before the import reads it makes the import refuse the archive
// rather than follow or trust it, and the link goes with the extraction while what it points at
// stays untouched.
TEST_F(PortableArchiveServiceTest, AnExtractedFileSwappedBeforeTheImportReadsItIsRefused) {
  const OneSnapshot one;
  // Has to name the same folder that Installation derives from the base "/c", because the hook
  // looks for the extraction there.
  const QString stagingRoot = temp_.path() + QStringLiteral("/c/staging");
  // The hook holds swap and written by reference, so both are declared before target and outlive
  // it. Each case fills swap in later, after the installation exists.
  std::function<void(const QString &)> swap;
  int written = 0;
  Installation target(temp_.path() + QStringLiteral("/c"), [&](ArchiveStep step) {
    // The document is the last file extracted; the swap comes once both are on disk.
    if (step != ArchiveStep::extractedFileWritten || ++written != 2 || !swap) return;
    // Asks for folders only, because a marker file lies beside the extraction. With exactly one
    // folder there, its generated name need not be known. A failed ASSERT leaves just the hook,
    // and the import carries on.
    const QStringList made = QDir(stagingRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(made.size(), 1);
    swap(stagingRoot + QLatin1Char('/') + made.first() + QLatin1Char('/'));
  });
  const QString archive = out() + QStringLiteral("/hand-built.quillfencearchive");
  testing::HandBuiltArchive{one.entries()}.writeTo(archive, kPassphrase);
  // The link targets lie outside every staging folder and hold the very bytes the archive holds.
  // Following a link would therefore yield correct content, and the import can refuse it only by
  // noticing that it is a link.
  const QString linkedAsset = out() + QStringLiteral("/linked.png");
  const QString linkedDocument = out() + QStringLiteral("/linked.json");
  testing::writeFile(linkedAsset, one.asset);
  testing::writeFile(linkedDocument, one.document);

  // Builds a swap that removes the extracted file and lets by put something else at the same path.
  // Both arguments are captured by value, since the returned function runs long after this call
  // has ended.
  const auto replaced = [](const QString &relative, const std::function<void(const QString &)> &by) {
    return [relative, by](const QString &extraction) {
      ASSERT_TRUE(QFile::remove(extraction + relative));
      by(extraction + relative);
    };
  };
  const auto linkTo = [](const QString &target) {
    return [target](const QString &path) { ASSERT_TRUE(QFile::link(target, path)); };
  };
  const auto folder = [](const QString &path) { ASSERT_TRUE(QDir().mkdir(path)); };
  const auto bytes = [](const QByteArray &content) {
    return [content](const QString &path) { testing::writeFile(path, content); };
  };
  // A valid document that still describes the same asset correctly and differs only in its camera.
  // Parsing it and matching it with the files would find nothing wrong, so refusing it takes a
  // check against the document the archive actually held.
  portable_media::PortableMediaMetadata elsewhere = one.entry;
  elsewhere.cameraId = QStringLiteral("garage");
  struct Case {
    const char *name;
    std::function<void(const QString &)> swap;
    Failure expected;
  };
  // Four of the swaps are noticed before any item is stored and give metadataRejected. Other bytes
  // of the same 70,000 byte length are still an ordinary file of the right size, so that swap
  // comes out only when the item itself is imported, as importFailed.
  const Case cases[] = {
      {"the asset swapped for a link to the same bytes", replaced(one.entry.assetPath, linkTo(linkedAsset)),
       Failure::metadataRejected},
      {"the document swapped for a link to the same bytes",
       replaced(QString::fromLatin1(portable_media::kMetadataPath), linkTo(linkedDocument)), Failure::metadataRejected},
      {"the asset swapped for a folder", replaced(one.entry.assetPath, folder), Failure::metadataRejected},
      {"the document swapped for another valid one",
       replaced(QString::fromLatin1(portable_media::kMetadataPath),
                bytes(portable_media::encodeMetadataDocument({elsewhere}))),
       Failure::metadataRejected},
      {"the asset swapped for other bytes of its length",
       replaced(one.entry.assetPath, bytes(testing::patternBytes(one.asset.size(), 8))), Failure::importFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The hook acts when the count reaches exactly 2. Without this reset the second case would
    // count 3 and 4, and its swap would not happen.
    written = 0;
    swap = c.swap;
    const auto refused = importRefusal([&] { target.import(archive); });
    // Shows that both files were extracted and the swap point was reached, so the refusal is not
    // an earlier one for some unrelated reason.
    EXPECT_EQ(written, 2);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->failure(), c.expected);
    EXPECT_EQ(refused->importedCount(), 0);
    EXPECT_TRUE(waitForTask(target.media.library().listItems()).isEmpty());
    EXPECT_TRUE(treeOf(target.staging).isEmpty()) << treeOf(target.staging).join(QLatin1Char(' ')).toStdString();
    // Deleting the extraction must remove the link and not its target, so both outside files are
    // read again after each case.
    EXPECT_EQ(testing::readFile(linkedAsset), one.asset);
    EXPECT_EQ(testing::readFile(linkedDocument), one.document);
  }

  // With no swap set, the same archive goes into the same installation, which shows that the
  // refusals came from the swaps alone.
  swap = nullptr;
  EXPECT_EQ(target.import(archive).importedCount, 1);
}

// An extraction that can no longer be confirmed as the import's own (here its marker changed while
// the items went in) is not removed: the import says so over any other failure, with the counts it
// reached, and the next scavenging pass removes the decrypted leftovers.
TEST_F(PortableArchiveServiceTest, AnExtractionThatCannotBeReleasedIsReportedOverAnyOtherFailure) {
  const OneSnapshot one;
  const QString stagingRoot = temp_.path() + QStringLiteral("/c/staging");
  // Returns the path of the single matching entry in the staging folder, or an empty string if
  // there are none or several. During an import, QDir::Dirs finds the extraction and QDir::Files
  // its marker; hidden entries are included so that the marker is found whatever its name.
  const auto onlyEntry = [&](QDir::Filters filter) {
    const QStringList names = QDir(stagingRoot).entryList(filter | QDir::Hidden | QDir::NoDotAndDotDot);
    return names.size() == 1 ? stagingRoot + QLatin1Char('/') + names.first() : QString();
  };
  bool swapAsset = false;
  int written = 0;
  Installation target(temp_.path() + QStringLiteral("/c"), [&](ArchiveStep step) {
    if (step != ArchiveStep::extractedFileWritten || ++written != 2 || !swapAsset) return;
    // Overwrites the extracted asset with other bytes of the same length, the swap that ends in
    // importFailed in the test above. Here it provides the other failure that the cleanup failure
    // has to override.
    testing::writeFile(onlyEntry(QDir::Dirs) + QLatin1Char('/') + one.entry.assetPath,
                       testing::patternBytes(one.asset.size(), 8));
  });
  const QString archive = out() + QStringLiteral("/hand-built.quillfencearchive");
  testing::HandBuiltArchive{one.entries()}.writeTo(archive, kPassphrase);
  // Acts on the importing report with no items done, that is, after extraction and before the
  // first item is stored. The control keeps no state of its own, so both cases can share it.
  const auto changeMarker = std::make_shared<PortableArchiveOperationControl>([&](const PortableArchiveProgress &p) {
    if (p.phase != PortableArchivePhase::importing || p.itemsDone != 0) return;
    const QString marker = onlyEntry(QDir::Files);
    ASSERT_FALSE(marker.isEmpty());
    // Replaces each newline with a carriage return, which changes the marker's content and keeps
    // its length. It depends on the marker holding at least one newline; otherwise nothing would
    // change and the extraction would be released as usual.
    testing::writeFile(marker, testing::readFile(marker).replace('\n', '\r'));
  });
  struct Case {
    const char *name;
    bool swapAsset;
    int imported;
  };
  // In this order: the first leaves the library empty, so the second commits the item.
  const Case cases[] = {
      {"an item that no longer matches its entry", true, 0},
      {"an item committed", false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    swapAsset = c.swapAsset;
    written = 0;
    const auto refused = importRefusal(
        [&] { waitForTask(target.service.importArchive(target.staging, archive, kPassphrase, changeMarker)); });
    ASSERT_TRUE(refused.has_value());
    // Both cases end with this code. In the first it hides importFailed; in the second the item
    // was stored and the import still fails, so a caller must read the counts and not take the
    // exception to mean that nothing went in.
    EXPECT_EQ(refused->failure(), Failure::stagingCleanupFailed);
    EXPECT_EQ(refused->importedCount(), c.imported);
    EXPECT_EQ(refused->skippedCount(), 0);
    EXPECT_EQ(waitForTask(target.media.library().listItems()).size(), c.imported);
    // The leftovers have to be there at this point: removing a folder that can no longer be
    // confirmed could delete something that is not the import's.
    EXPECT_FALSE(treeOf(target.staging).isEmpty());
    // Scavenging also clears the way for the next case, since onlyEntry gives an empty path when a
    // second folder or marker is lying in the staging folder.
    EXPECT_GE(waitForTask(target.service.scavengeInterruptedTransactions(target.staging)), 1);
    EXPECT_TRUE(treeOf(target.staging).isEmpty()) << treeOf(target.staging).join(QLatin1Char(' ')).toStdString();
  }
}

// A library that fills up during an import keeps the items it took, says how many, and leaves no
// decrypted copy behind.
TEST_F(PortableArchiveServiceTest, ALibraryThatFillsUpKeepsWhatItTookAndSaysHowMany) {
  source_.exportAll(archivePath());
  // The fresh library holds one item of its own and rows up to three short of its limit.
  const MediaLibraryItem own =
      fresh_.media.capture(testing::patternBytes(500, 9), MediaLibraryKind::snapshot, QStringLiteral("jpg"));
  // Counts the real item as the first row, so the loop stops at kMaxItems - 3 rows in total and
  // exactly three places stay free.
  QList<MediaLibraryItem> rows{own};
  for (int i = 1; rows.size() < media_records::kMaxItems - 3; ++i) {
    MediaLibraryItemFields f;
    // Pads the counter to 32 hex digits, so 1 gives an id ending in 0001 and 255 one ending in
    // 00ff. Each id has the form the library expects and none repeats within the loop.
    f.id = QStringLiteral("m_%1").arg(i, 32, 16, QLatin1Char('0'));
    f.kind = own.kind();
    f.trigger = own.trigger();
    f.cameraId = own.cameraId();
    f.capturedAtUtc = own.capturedAtUtc();
    f.fileName = f.id + QStringLiteral(".qfm");
    f.mimeType = own.mimeType();
    f.byteLength = own.byteLength();
    // All filler rows share the digest of the library's own item, which differs from every
    // exported one, so no archive entry can be skipped as a duplicate of a filler row.
    f.sha256Digest = own.sha256Digest();
    f.originalExtension = own.originalExtension();
    f.storedByteLength = own.storedByteLength();
    f.storedSha256Digest = own.storedSha256Digest();
    f.storageProtection = own.storageProtection();
    f.encryptionKeyId = own.encryptionKeyId();
    rows.append(MediaLibraryItem(f));
  }
  // Replaces the manifest on disk beneath a library that is already open. The added rows have no
  // stored files behind them, which is enough here because only their number matters. The result
  // depends on the library reading the manifest again before it stores anything.
  fresh_.media.writeFile(media_records::kManifestPath, media_records::encodeManifest(rows).toUtf8());

  std::optional<LocalMediaLibraryPortableArchiveException> refused;
  try {
    fresh_.import(archivePath());
  } catch (const LocalMediaLibraryPortableArchiveException &failure) {
    refused = failure;
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->failure(), Failure::destinationFull);
  // Four entries meet three free places: three are stored, bringing the library to kMaxItems, and
  // the fourth is refused. The import does not roll the three back.
  EXPECT_EQ(refused->importedCount(), 3);
  EXPECT_EQ(refused->skippedCount(), 0);
  const QList<MediaLibraryItem> kept = waitForTask(fresh_.media.library().listItems());
  EXPECT_EQ(kept.size(), media_records::kMaxItems);
  // Counts what the import added by its manual trigger, which the filler rows lack because they
  // copy the trigger of a captured item.
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                          [&](const MediaLibraryItem &item) { return item.trigger() == MediaLibraryTrigger::manual; }),
            3);
  EXPECT_TRUE(treeOf(fresh_.staging).isEmpty()) << treeOf(fresh_.staging).join(QLatin1Char(' ')).toStdString();
}

// The decrypted copies of an export and an import are on disk only while the format needs them:
// each staged item goes once the writer has sealed it, each extracted item once the library holds
// it, and the extracted metadata document once it has been read.
TEST_F(PortableArchiveServiceTest, DecryptedCopiesGoAsSoonAsTheyHaveServed) {
  // The staged or extracted item files ("<transaction>/assets/<index>.<extension>") still on disk.
  const auto assetsLeft = [](const QString &staging) {
    QList<int> left;
    // A path such as "t/assets/2.png" splits into three parts and gives index 2. Folders and files
    // at any other depth are passed over, so the marker and the document do not count.
    for (const QString &entry : treeOf(staging)) {
      const QStringList parts = entry.split(QLatin1Char('/'));
      if (parts.size() == 3 && parts.at(1) == QLatin1String("assets"))
        left.append(parts.at(2).section('.', 0, 0).toInt());
    }
    // Puts the indexes in numeric order, so they can be compared directly with the ascending list
    // from onlyFrom.
    std::sort(left.begin(), left.end());
    return left;
  };
  const auto documentLeft = [](const QString &staging) {
    for (const QString &entry : treeOf(staging)) {
      if (entry.endsWith(QLatin1String("/manifest.json"))) return true;
    }
    return false;
  };
  // Gives the indexes that should remain once the first ones are done: onlyFrom(2) is {2, 3} and
  // onlyFrom(4) is empty. The 4 is the number of items captured in SetUp.
  const auto onlyFrom = [](int first) {
    QList<int> expected;
    for (int index = first; index < 4; ++index) expected.append(index);
    return expected;
  };
  int encryptingReports = 0;
  const auto exporting = std::make_shared<PortableArchiveOperationControl>([&](const PortableArchiveProgress &p) {
    // Reports before the first item is sealed are passed over. From then on, n items done means
    // that indexes 0 to n - 1 are gone and the rest remain, which holds only if items are sealed
    // in index order and each copy is deleted before its report.
    if (p.phase != PortableArchivePhase::encrypting || p.itemsDone == 0) return;
    ++encryptingReports;
    EXPECT_EQ(assetsLeft(source_.staging), onlyFrom(static_cast<int>(p.itemsDone))) << p.itemsDone << " sealed";
  });
  waitForTask(source_.service.exportItems(source_.staging, archivePath(), source_.ids(), kPassphrase, exporting));
  // The expectations inside the callback prove nothing if it is not called, so the number of
  // reports is checked too. It is a lower bound, which leaves room for several reports per item.
  EXPECT_GE(encryptingReports, 4);

  int importingReports = 0;
  const auto importing = std::make_shared<PortableArchiveOperationControl>([&](const PortableArchiveProgress &p) {
    if (p.phase != PortableArchivePhase::importing) return;
    ++importingReports;
    // Holds from the first importing report on, before any item is stored, so the document must be
    // deleted between being read and the start of that phase.
    EXPECT_FALSE(documentLeft(fresh_.staging));
    EXPECT_EQ(assetsLeft(fresh_.staging), onlyFrom(static_cast<int>(p.itemsDone))) << p.itemsDone << " stored";
  });
  EXPECT_EQ(
      waitForTask(fresh_.service.importArchive(fresh_.staging, archivePath(), kPassphrase, importing)).importedCount,
      4);
  // One report with nothing done and one after each of the four items. The count is exact here,
  // unlike for the export.
  EXPECT_EQ(importingReports, 5);
  EXPECT_TRUE(treeOf(fresh_.staging).isEmpty());
}

TEST_F(PortableArchiveServiceTest, BadIdListsAreRefusedBeforeAnythingIsStaged) {
  const QString id = source_.ids().first();
  QStringList many;
  // These ids are distinct and well formed, so only their number can make the list invalid input.
  // If they were looked up first, the answer would be sourceUnavailable, as for the unknown id
  // below.
  for (int i = 0; i < 5001; ++i) many.append(QStringLiteral("m_%1").arg(i, 32, 16, QChar(u'0')));
  // In turn: an empty list, too many ids, an id with 31 digits where 32 are needed, and an
  // existing id given twice. The last is refused and not silently reduced to one.
  const QStringList cases[] = {{}, many, {QStringLiteral("m_") + QString(31, QChar(u'a'))}, {id, id}};
  for (const QStringList &ids : cases) {
    EXPECT_EQ(serviceFailureOf([&] { waitForTask(source_.service.estimateExportItems(ids)); }), Failure::invalidInput);
    EXPECT_EQ(serviceFailureOf(
                  [&] { waitForTask(source_.service.exportItems(source_.staging, archivePath(), ids, kPassphrase)); }),
              Failure::invalidInput);
  }
  // A well-formed id that no item has passes the input checks and fails at the lookup, so a caller
  // can tell a malformed request from an item that is gone.
  EXPECT_EQ(serviceFailureOf([&] {
              waitForTask(source_.service.estimateExportItems({QStringLiteral("m_") + QString(32, QChar(u'0'))}));
            }),
            Failure::sourceUnavailable);
  EXPECT_TRUE(treeOf(source_.staging).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(archivePath()));
}

// Which library item counts as an archive entry's own item, so that importing it again is skipped:
// never one kept in plaintext, and only at the entry's capture millisecond and duration.
TEST_F(PortableArchiveServiceTest, OnlyAnEncryptedItemOfTheEntrysSourceIsItsDuplicate) {
  using portable_archive_service_detail::isExactEncryptedDuplicate;
  // A clip is used because only it lets the duration be compared. The first item is merely a
  // starting value, and the ASSERT below confirms that the loop found a clip.
  MediaLibraryItem clip = waitForTask(source_.media.library().listItems()).first();
  for (const MediaLibraryItem &item : waitForTask(source_.media.library().listItems())) {
    if (item.kind() == MediaLibraryKind::clip) clip = item;
  }
  ASSERT_EQ(clip.kind(), MediaLibraryKind::clip);
  ASSERT_NE(clip.storageProtection(), MediaStorageProtection::legacyPlaintext);
  const portable_media::PortableMediaMetadata entry = portable_media::PortableMediaMetadata::fromItem(clip, 0);
  // Copies every field of the clip and then applies one change, so each case differs from the real
  // item only where it means to. A field added to MediaLibraryItemFields has to be copied here
  // too, or all the variants would lose it.
  const auto variant = [&](const std::function<void(MediaLibraryItemFields &)> &change) {
    MediaLibraryItemFields f;
    f.id = clip.id();
    f.kind = clip.kind();
    f.trigger = clip.trigger();
    f.cameraId = clip.cameraId();
    f.capturedAtUtc = clip.capturedAtUtc();
    f.fileName = clip.fileName();
    f.mimeType = clip.mimeType();
    f.byteLength = clip.byteLength();
    f.sha256Digest = clip.sha256Digest();
    f.duration = clip.duration();
    f.originalExtension = clip.originalExtension();
    f.storedByteLength = clip.storedByteLength();
    f.storedSha256Digest = clip.storedSha256Digest();
    f.storageProtection = clip.storageProtection();
    f.encryptionKeyId = clip.encryptionKeyId();
    change(f);
    return MediaLibraryItem(f);
  };
  // Makes the same two changes an import makes, so the variant looks like this clip after it was
  // exported and brought back in.
  const auto imported = [](MediaLibraryItemFields &f) {
    f.trigger = MediaLibraryTrigger::manual;
    f.cameraId = portable_media::importedCameraId(f.cameraId);
  };
  // Changes everything that goes with plaintext storage and not just the flag: the file is named
  // by id and original extension, and the key id and stored size and digest are dropped. It
  // dereferences the extension, so it needs an item that has one.
  const auto plaintext = [](MediaLibraryItemFields &f) {
    f.storageProtection = MediaStorageProtection::legacyPlaintext;
    f.fileName = f.id + QLatin1Char('.') + *f.originalExtension;
    f.encryptionKeyId.reset();
    f.storedByteLength.reset();
    f.storedSha256Digest.reset();
  };
  struct Case {
    const char *name;
    MediaLibraryItem item;
    bool strict;
    bool lenient;
  };
  // The strict form accepts only an item that looks imported from the entry's camera, so even the
  // very item fails it; the lenient form accepts that one as well. Neither lets plaintext, a shift
  // of 1 ms in time or duration, or another camera through.
  const Case cases[] = {
      {"the very item", clip, false, true},
      {"imported from its camera", variant(imported), true, true},
      {"imported, kept in plaintext", variant([&](MediaLibraryItemFields &f) { imported(f), plaintext(f); }), false,
       false},
      {"the very item kept in plaintext", variant(plaintext), false, false},
      {"imported, a millisecond later",
       variant([&](MediaLibraryItemFields &f) { imported(f), f.capturedAtUtc = f.capturedAtUtc.addMSecs(1); }), false,
       false},
      {"imported, lasting a millisecond longer", variant([&](MediaLibraryItemFields &f) {
         imported(f), f.duration = *f.duration + std::chrono::milliseconds(1);
       }),
       false, false},
      {"imported from another camera", variant([&](MediaLibraryItemFields &f) {
         f.trigger = MediaLibraryTrigger::manual;
         f.cameraId = portable_media::importedCameraId(QStringLiteral("camera-2"));
       }),
       false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(isExactEncryptedDuplicate(c.item, entry), c.strict) << c.name;
    EXPECT_EQ(isExactEncryptedDuplicate(c.item, entry, true), c.lenient) << c.name;
  }
}

// A library that can no longer be read (here: quiesced) is the source's failure, for the estimate
// as for the export, never the library's own error.
TEST_F(PortableArchiveServiceTest, AnUnreadableLibraryIsSourceUnavailable) {
  // The ids are read before the library is quiesced because ids() lists the library itself and
  // would fail afterwards.
  const QStringList ids = source_.ids();
  waitForTask(source_.media.library().quiesce());
  EXPECT_EQ(serviceFailureOf([&] { waitForTask(source_.service.estimateExportItems(ids)); }),
            Failure::sourceUnavailable);
  // Exporting gets the same code as the estimate, and the checks below confirm that it gave up
  // without leaving a staged copy or a partial archive.
  EXPECT_EQ(serviceFailureOf(
                [&] { waitForTask(source_.service.exportItems(source_.staging, archivePath(), ids, kPassphrase)); }),
            Failure::sourceUnavailable);
  EXPECT_TRUE(treeOf(source_.staging).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(archivePath()));
}

}  // namespace
}  // namespace qf
