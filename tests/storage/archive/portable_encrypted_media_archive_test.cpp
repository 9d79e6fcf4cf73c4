// Writing and reading whole archives through real files: round trips, every refusal of a damaged
// archive with its failure, and the writer's publication and source-change rules.
#include "storage/archive/portable_encrypted_media_archive.h"

#include "storage/archive/archive_test_files.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

namespace qf {
namespace {

// Drives the archive class against real files in a temporary folder: entries go from a source
// folder into one encrypted file and back out through a staging folder. The fixture's helpers
// write the sources, create the archive and extract it, and the tests compare bytes, sizes and
// folder contents or the failure that comes back. Several tests patch archives at fixed offsets,
// so they rest on the byte layout: a 56-byte header, an encrypted manifest record, then data
// records. An extraction stays in the staging folder until it is released, so checks that the
// folder is empty come after a release, a scavenge or a failure.
constexpr auto archiveFailureOf = testing::failureOf<PortableEncryptedMediaArchiveException>;
using Failure = PortableEncryptedMediaArchiveFailure;
using testing::patternBytes;
using testing::readFile;
using testing::sha256Hex;
using testing::treeOf;
using testing::writeFile;

// Every create and extract derives a key, so the tests use light parameters. The first value is
// still one the class accepts: 4096 is refused further down, in the constructor as well as in a
// header.
constexpr PortableArchiveKdfParameters kCheapKdf{8192, 1, 1};
const QString kPassphrase = QStringLiteral("correct horse battery");
// Plaintext bytes in a full data record. The same number stands in the manifest text checked
// below, and the offset arithmetic of the damage tests breaks if the writer's chunk size changes
// without it.
constexpr std::int64_t kChunk = 1048576;

class PortableArchiveTest : public ::testing::Test {
 protected:
  // The archive class refuses a missing staging folder and a missing destination folder, so both
  // have to exist before a test starts.
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    QDir(root()).mkpath(QStringLiteral("src"));
    QDir(root()).mkpath(QStringLiteral("out"));
    QDir(root()).mkpath(QStringLiteral("staging"));
  }

  QString root() const { return temp_.path(); }
  QString path(const QString &relative) const { return root() + QLatin1Char('/') + relative; }
  QString staging() const { return path(QStringLiteral("staging")); }

  // The length and digest are taken from the same bytes that go to disk, so an entry made here is
  // truthful. Tests that need a lying entry build it by hand from the returned file path.
  PortableArchiveSourceEntry source(const QString &name, const QByteArray &bytes) {
    const QString file = path(QStringLiteral("src/") + name);
    writeFile(file, bytes);
    return PortableArchiveSourceEntry(file, name, bytes.size(), sha256Hex(bytes));
  }

  PortableArchiveExportResult write(const QString &destination, const std::map<QString, QByteArray> &entries,
                                    const PortableEncryptedMediaArchive &archive) {
    // The map hands out its names in sorted order, so this helper cannot show that the writer
    // sorts. The test with reversed sources covers that.
    std::vector<PortableArchiveSourceEntry> sources;
    for (const auto &[name, bytes] : entries) sources.push_back(source(name, bytes));
    return waitForTask(archive.create(destination, sources, kPassphrase));
  }
  PortableArchiveExportResult write(const QString &destination, const std::map<QString, QByteArray> &entries) {
    return write(destination, entries, archive_);
  }

  // The caller owns the extraction that comes back and has to release it before expecting an empty
  // staging folder.
  PortableArchiveExtraction read(const QString &file, const QString &passphrase = kPassphrase) {
    return waitForTask(archive_.extract(file, staging(), passphrase));
  }

  // Leaves the finished archive at out/library.quillfencearchive so that the caller can look at
  // its bytes. The out folder must hold nothing else, because its whole listing is compared, and a
  // caller that later expects it empty has to remove the archive itself.
  void expectRoundTrip(const std::map<QString, QByteArray> &entries) {
    const QString destination = path(QStringLiteral("out/library.quillfencearchive"));
    std::vector<PortableArchiveEntryMetadata> metadata;
    std::int64_t total = 0;
    for (const auto &[name, bytes] : entries) {
      metadata.push_back({name, bytes.size(), sha256Hex(bytes)});
      total += bytes.size();
    }
    const PortableArchiveExportResult result = write(destination, entries);
    EXPECT_EQ(result.archiveByteLength, QFileInfo(destination).size());
    // The estimate sees only names, lengths and digests, never the files, and must still match the
    // written size to the byte.
    EXPECT_EQ(result.archiveByteLength, archive_.estimateArchiveSize(metadata).archiveByteLength);
    EXPECT_EQ(result.entryCount, static_cast<std::int64_t>(entries.size()));
    EXPECT_EQ(result.plaintextByteLength, total);
    EXPECT_EQ(treeOf(path(QStringLiteral("out"))), QStringList{QStringLiteral("library.quillfencearchive")});

    const PortableArchiveExtraction extraction = read(destination);
    // An assertion, since the loop below indexes the entries by position and would run past the
    // end of a shorter list.
    ASSERT_EQ(extraction.entries.size(), static_cast<qsizetype>(entries.size()));
    qsizetype index = 0;
    // Walking the map and the extraction side by side also checks the order: entries must come
    // back sorted by path, as the map keeps them.
    for (const auto &[name, bytes] : entries) {
      EXPECT_EQ(extraction.entries[index].path, name);
      EXPECT_EQ(extraction.entries[index].length, bytes.size());
      EXPECT_EQ(extraction.entries[index].sha256, sha256Hex(bytes));
      EXPECT_EQ(readFile(extraction.directory + QLatin1Char('/') + name), bytes) << name.toStdString();
      ++index;
    }
    EXPECT_TRUE(waitForTask(archive_.releaseExtraction(extraction, staging())));
    EXPECT_TRUE(treeOf(staging()).isEmpty());
  }

  QTemporaryDir temp_;
  PortableEncryptedMediaArchive archive_{kCheapKdf};
};

// With no entries the file is 56 header bytes, 12 bytes of record header, the manifest and a
// 16-byte tag, which is where 84 plus the manifest length comes from.
TEST_F(PortableArchiveTest, EmptyLibraryIsHeaderAndManifestOnly) {
  expectRoundTrip({});
  const QByteArray bytes = readFile(path(QStringLiteral("out/library.quillfencearchive")));
  // The manifest record starts at 56 and its length field lies 8 bytes in, at 64, most significant
  // byte first.
  const auto manifestLength = qFromBigEndian<std::uint32_t>(bytes.constData() + 64);
  EXPECT_EQ(bytes.size(), 84 + static_cast<qsizetype>(manifestLength));
  // The length field equals the length of the plain manifest text, 44 bytes here, so the whole
  // file is 128 bytes. Any added space or field in the manifest would show up as a different
  // length.
  EXPECT_EQ(manifestLength, QByteArray(R"({"v":1,"z":1048576,"n":0,"r":0,"b":0,"e":[]})").size());
}

// An empty entry lives in the manifest alone. A data record with no content would still add 28
// bytes, and the size check would catch it.
TEST_F(PortableArchiveTest, ZeroByteEntryHasNoDataRecord) {
  expectRoundTrip({{QStringLiteral("empty.jpg"), QByteArray()}});
  const QByteArray bytes = readFile(path(QStringLiteral("out/library.quillfencearchive")));
  EXPECT_EQ(bytes.size(), 84 + static_cast<qsizetype>(qFromBigEndian<std::uint32_t>(bytes.constData() + 64)));
}

TEST_F(PortableArchiveTest, EntriesAtChunkBoundariesRoundTrip) {
  // One byte below a chunk and exactly one chunk take one record each, one byte above takes two,
  // the second holding a single byte, and two chunks take exactly two. An extra empty record after
  // an exact multiple would make the file 28 bytes longer than this pattern.
  expectRoundTrip({{QStringLiteral("a/below.mp4"), patternBytes(kChunk - 1, 1)},
                   {QStringLiteral("a/exact.mp4"), patternBytes(kChunk, 2)},
                   {QStringLiteral("b/above.mp4"), patternBytes(kChunk + 1, 3)},
                   {QStringLiteral("b/two.mp4"), patternBytes(2 * kChunk, 4)},
                   {QStringLiteral("one.png"), patternBytes(1, 5)}});
}

TEST_F(PortableArchiveTest, ManyEntriesInAnyOrderComeBackSortedWithPrivatePermissions) {
  std::map<QString, QByteArray> entries;
  // Lengths run from 0 to 1547 bytes in steps of 13, and the two remainders spread the files over
  // nested folders, so that entries share parents and one of them is empty.
  for (int i = 0; i < 120; ++i) {
    entries[QStringLiteral("d%1/e%2/item-%3.jpg").arg(i % 7).arg(i % 3).arg(i)] =
        patternBytes(i * 13, static_cast<std::uint8_t>(i));
  }
  expectRoundTrip(entries);

  const QString destination = path(QStringLiteral("out/second.quillfencearchive"));
  std::vector<PortableArchiveSourceEntry> reversed;
  // The same entries are handed over in descending order, so the ascending order seen after
  // extraction can only come from the archive code.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) reversed.push_back(source(it->first, it->second));
  waitForTask(archive_.create(destination, reversed, kPassphrase));
  const PortableArchiveExtraction extraction = read(destination);
  // Strictly less than, so a repeated path would fail here as well as a misplaced one.
  for (qsizetype i = 1; i < extraction.entries.size(); ++i)
    EXPECT_LT(extraction.entries[i - 1].path, extraction.entries[i].path);
  struct stat status {};
  // Item 5 lands in d5/e2 because 5 % 7 is 5 and 5 % 3 is 2. lstat describes the path itself, so a
  // link put in its place would not pass with its target's mode.
  ASSERT_EQ(::lstat(QFile::encodeName(extraction.directory + QStringLiteral("/d5/e2/item-5.jpg")).constData(), &status),
            0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Both folder levels are checked, since intermediate folders are created on the way to a file
  // and could otherwise be left with the wider default mode.
  ASSERT_EQ(::lstat(QFile::encodeName(extraction.directory + QStringLiteral("/d5")).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(QFile::encodeName(extraction.directory + QStringLiteral("/d5/e2")).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(waitForTask(archive_.releaseExtraction(extraction, staging())));
}

// Takes one good archive, damages a fresh copy for each case and expects the named failure and an
// empty staging folder. Broken structure gives archiveCorrupt, while bytes that are well formed
// but do not match the key or the tag give authenticationFailed.
TEST_F(PortableArchiveTest, DamagedArchivesAreRefusedWithTheirFailureAndLeaveNothing) {
  const QString original = path(QStringLiteral("out/base.quillfencearchive"));
  // The first entry fills two whole records of equal size, which the swap case needs. The second
  // makes a short record of 100 bytes, so that a length field of 99 is wrong by one.
  write(original,
        {{QStringLiteral("a/two.mp4"), patternBytes(2 * kChunk, 7)}, {QStringLiteral("b.jpg"), patternBytes(100, 8)}});
  const QByteArray base = readFile(original);
  const qsizetype manifestLength = qFromBigEndian<std::uint32_t>(base.constData() + 64);
  // Offset of the first data record: 56 header bytes, 12 of record header, the manifest and its
  // 16-byte tag.
  const qsizetype data = 84 + manifestLength;
  // A full record is the chunk with 12 bytes of header before it and a 16-byte tag after it.
  // Within a record the type is at 0, the sequence number at 4, the length at 8 and the ciphertext
  // at 12.
  const qsizetype record = kChunk + 28;
  const auto u32 = [](QByteArray &b, qsizetype at, std::uint32_t v) { qToBigEndian(v, b.data() + at); };
  const auto u16 = [](QByteArray &b, qsizetype at, std::uint16_t v) { qToBigEndian(v, b.data() + at); };
  // Exclusive or with a nonzero mask changes the byte whatever it held, so the damage cannot turn
  // out to be a no-op, as writing a fixed value could.
  const auto flip = [](QByteArray &b, qsizetype at) { b[at] = static_cast<char>(b[at] ^ 0x10); };

  // The passphrase is the right one unless a case names another, which lets the last two cases
  // leave the bytes untouched and vary only the passphrase.
  struct Case {
    const char *name;
    std::function<void(QByteArray &)> mutate;
    Failure expected;
    QString passphrase = kPassphrase;
  };
  // The expected value depends on how far reading gets. A memory value of 4096 is outside the
  // accepted range and is rejected as a parameter, while 9216 is accepted, yields another key and
  // fails only at authentication. In the same way an all-zero salt is corrupt, but a salt with one
  // flipped bit authenticates wrongly.
  const std::vector<Case> cases = {
      {"magic", [](QByteArray &b) { b[0] = 'X'; }, Failure::archiveCorrupt},
      {"version", [&](QByteArray &b) { u16(b, 8, 2); }, Failure::archiveCorrupt},
      {"memory too small", [&](QByteArray &b) { u32(b, 16, 4096); }, Failure::kdfParametersRejected},
      {"memory not a multiple", [&](QByteArray &b) { u32(b, 16, 65537); }, Failure::kdfParametersRejected},
      {"iterations 4", [&](QByteArray &b) { u32(b, 20, 4); }, Failure::kdfParametersRejected},
      {"parallelism 2", [&](QByteArray &b) { u16(b, 24, 2); }, Failure::kdfParametersRejected},
      {"chunk size 65535", [&](QByteArray &b) { u32(b, 26, 65535); }, Failure::archiveCorrupt},
      {"chunk size 3 MiB", [&](QByteArray &b) { u32(b, 26, 3145728); }, Failure::archiveCorrupt},
      {"zero salt", [](QByteArray &b) { b.replace(32, 16, QByteArray(16, '\0')); }, Failure::archiveCorrupt},
      {"zero nonce prefix", [](QByteArray &b) { b.replace(48, 8, QByteArray(8, '\0')); }, Failure::archiveCorrupt},
      {"other salt", [&](QByteArray &b) { flip(b, 40); }, Failure::authenticationFailed},
      {"other nonce prefix", [&](QByteArray &b) { flip(b, 50); }, Failure::authenticationFailed},
      {"other accepted memory", [&](QByteArray &b) { u32(b, 16, 9216); }, Failure::authenticationFailed},
      {"manifest record type", [](QByteArray &b) { b[56] = 2; }, Failure::archiveCorrupt},
      {"manifest reserved byte", [](QByteArray &b) { b[57] = 1; }, Failure::archiveCorrupt},
      {"manifest sequence", [&](QByteArray &b) { u32(b, 60, 1); }, Failure::archiveCorrupt},
      {"manifest too long", [&](QByteArray &b) { u32(b, 64, 4194305); }, Failure::archiveCorrupt},
      {"data record type", [&](QByteArray &b) { b[data] = 1; }, Failure::archiveCorrupt},
      {"sequence gap", [&](QByteArray &b) { u32(b, data + 4, 2); }, Failure::archiveCorrupt},
      {"records swapped",
       [&](QByteArray &b) {
         // The first record is copied out before the second overwrites it. Both have the same
         // length, so nothing after them moves and the sequence numbers are the only structural
         // thing out of place.
         const QByteArray first = b.mid(data, record);
         b.replace(data, record, b.mid(data + record, record));
         b.replace(data + record, record, first);
       },
       Failure::archiveCorrupt},
      {"data length field", [&](QByteArray &b) { u32(b, data + 2 * record + 8, 99); }, Failure::archiveCorrupt},
      {"ciphertext bit", [&](QByteArray &b) { flip(b, data + record + 12 + 4096); }, Failure::authenticationFailed},
      {"manifest ciphertext bit", [&](QByteArray &b) { flip(b, 68 + 3); }, Failure::authenticationFailed},
      {"manifest tag bit", [&](QByteArray &b) { flip(b, 68 + manifestLength + 5); }, Failure::authenticationFailed},
      {"last tag bit", [&](QByteArray &b) { flip(b, b.size() - 1); }, Failure::authenticationFailed},
      {"truncated by one", [](QByteArray &b) { b.chop(1); }, Failure::archiveCorrupt},
      {"truncated inside a record", [&](QByteArray &b) { b.truncate(data + record + 100); }, Failure::archiveCorrupt},
      {"truncated inside the manifest", [](QByteArray &b) { b.truncate(90); }, Failure::archiveCorrupt},
      {"header only", [](QByteArray &b) { b.truncate(56); }, Failure::archiveCorrupt},
      {"one trailing byte", [](QByteArray &b) { b.append('\0'); }, Failure::archiveCorrupt},
      {"a trailing record's worth", [](QByteArray &b) { b.append(QByteArray(28, '\x01')); }, Failure::archiveCorrupt},
      {"wrong passphrase", [](QByteArray &) {}, Failure::authenticationFailed,
       QStringLiteral("incorrect horse battery")},
      {"passphrase too short", [](QByteArray &) {}, Failure::passphraseRejected, QStringLiteral("eleven-char")},
  };
  const QString damaged = path(QStringLiteral("damaged.quillfencearchive"));
  for (const Case &c : cases) {
    // Each case starts from the undamaged bytes. Changing the copy leaves the base alone, so
    // damage does not add up from case to case.
    QByteArray bytes = base;
    c.mutate(bytes);
    QFile::remove(damaged);
    writeFile(damaged, bytes);
    EXPECT_EQ(archiveFailureOf([&] { read(damaged, c.passphrase); }), c.expected) << c.name;
    // Some of these failures come after the manifest or a first data record was read, so this also
    // checks that a partly written extraction is taken away again.
    EXPECT_TRUE(treeOf(staging()).isEmpty()) << c.name;
  }
  // The original still reads.
  EXPECT_TRUE(waitForTask(archive_.releaseExtraction(read(original), staging())));
}

// The failure tells the two sides apart: trouble with the archive path is sourceUnavailable,
// trouble with the staging folder is extractionFailed.
TEST_F(PortableArchiveTest, ReaderRefusesLinksAndMissingFilesAndAnUnusableStagingRoot) {
  const QString archive = path(QStringLiteral("out/a.quillfencearchive"));
  write(archive, {{QStringLiteral("x.jpg"), patternBytes(10, 1)}});
  const QString link = path(QStringLiteral("link.quillfencearchive"));
  ASSERT_EQ(::symlink(QFile::encodeName(archive).constData(), QFile::encodeName(link).constData()), 0);
  // The link points at a perfectly readable archive, so the refusal is about the link itself and
  // not about its content.
  EXPECT_EQ(archiveFailureOf([&] { read(link); }), Failure::sourceUnavailable);
  EXPECT_EQ(archiveFailureOf([&] { read(path(QStringLiteral("absent.quillfencearchive"))); }),
            Failure::sourceUnavailable);
  // A folder can be opened on some systems even though it cannot be read as a file, so it gets its
  // own check.
  EXPECT_EQ(archiveFailureOf([&] { read(path(QStringLiteral("out"))); }), Failure::sourceUnavailable);

  const QString linkedStaging = path(QStringLiteral("linked-staging"));
  ASSERT_EQ(::symlink(QFile::encodeName(staging()).constData(), QFile::encodeName(linkedStaging).constData()), 0);
  // Again the target is the real, usable staging folder. Only the link in the path makes the
  // difference, and nothing may be written through it.
  EXPECT_EQ(archiveFailureOf([&] { waitForTask(archive_.extract(archive, linkedStaging, kPassphrase)); }),
            Failure::extractionFailed);
  EXPECT_EQ(
      archiveFailureOf([&] { waitForTask(archive_.extract(archive, path(QStringLiteral("nowhere")), kPassphrase)); }),
      Failure::extractionFailed);
  EXPECT_TRUE(treeOf(staging()).isEmpty());
}

// An extraction holds its transaction until it is released: scavenging the staging root meanwhile,
// from this process or another, leaves it whole, while what a killed extraction left goes.
TEST_F(PortableArchiveTest, AnExtractionInUseIsNoLeftoverUntilItIsReleased) {
  const QString destination = path(QStringLiteral("out/library.quillfencearchive"));
  const QByteArray bytes(1000, 'a');
  write(destination, {{QStringLiteral("a.jpg"), bytes}});
  PortableArchiveExtraction extraction = read(destination);
  // The result counts the transactions removed. It is 0 here because the extraction still holds
  // its marker.
  EXPECT_EQ(waitForTask(archive_.scavengeInterruptedTransactions(staging())), 0);
  EXPECT_EQ(readFile(extraction.directory + QStringLiteral("/a.jpg")), bytes);
  extraction.markerHold.reset();  // as when the process that held it was killed
  // The files on disk are the same as at the first scavenge and only the hold is gone, which is
  // what turns the count from 0 to 1.
  EXPECT_EQ(waitForTask(archive_.scavengeInterruptedTransactions(staging())), 1);
  EXPECT_TRUE(treeOf(staging()).isEmpty());
}

// Release deletes a folder tree, so it must answer false and delete nothing when the folder or its
// marker is not the one the extraction made.
TEST_F(PortableArchiveTest, ReleaseRefusesARenamedOrAlteredExtraction) {
  const QString archive = path(QStringLiteral("out/a.quillfencearchive"));
  write(archive, {{QStringLiteral("x.jpg"), patternBytes(10, 1)}});

  PortableArchiveExtraction renamed = read(archive);
  const QString moved = staging() + QStringLiteral("/qf_import_txn_moved");
  ASSERT_TRUE(QDir().rename(renamed.directory, moved));
  // Both descriptions are tried: one pointing at the new name, which no marker belongs to, and the
  // untouched one, whose folder is no longer there. The moved files must survive both.
  PortableArchiveExtraction stale = renamed;
  stale.directory = moved;
  EXPECT_FALSE(waitForTask(archive_.releaseExtraction(stale, staging())));
  EXPECT_FALSE(waitForTask(archive_.releaseExtraction(renamed, staging())));
  EXPECT_TRUE(QFileInfo::exists(moved + QStringLiteral("/x.jpg")));

  const PortableArchiveExtraction altered = read(archive);
  // The folder name begins with the 14 characters of qf_import_txn_, and the rest is the token
  // that also appears in the marker's name. A change to either prefix has to be repeated here.
  const QString token = QFileInfo(altered.directory).fileName().mid(14);
  const QString marker =
      staging() + QStringLiteral("/.quillfence_archive_transaction_") + token + QStringLiteral(".marker");
  QByteArray markerBytes = readFile(marker);
  ASSERT_EQ(markerBytes.size(), 101);
  // One byte changes and the length stays at 101, so comparing the marker's size would not be
  // enough to notice it.
  markerBytes[3] = 'X';
  QFile::remove(marker);
  writeFile(marker, markerBytes);
  EXPECT_FALSE(waitForTask(archive_.releaseExtraction(altered, staging())));
  EXPECT_TRUE(QFileInfo::exists(altered.directory + QStringLiteral("/x.jpg")));
}

// Every refusal is followed by a look at what is on disk: existing files keep their content, and
// no attempt leaves a new file in the destination folder.
TEST_F(PortableArchiveTest, WriterNeverReplacesAndRefusesBadDestinations) {
  const QString taken = path(QStringLiteral("out/taken.quillfencearchive"));
  writeFile(taken, "mine");
  const auto entries = std::map<QString, QByteArray>{{QStringLiteral("x.jpg"), patternBytes(10, 1)}};
  EXPECT_EQ(archiveFailureOf([&] { write(taken, entries); }), Failure::destinationExists);
  EXPECT_EQ(readFile(taken), QByteArray("mine"));

  // A check that follows links would report this path as free, since its target does not exist.
  // The name is taken all the same, and the writer has to say so.
  const QString dangling = path(QStringLiteral("out/dangling.quillfencearchive"));
  ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(dangling).constData()), 0);
  EXPECT_EQ(archiveFailureOf([&] { write(dangling, entries); }), Failure::destinationExists);

  const QString linkedFolder = path(QStringLiteral("linked-out"));
  ASSERT_EQ(::symlink(QFile::encodeName(path(QStringLiteral("out"))).constData(),
                      QFile::encodeName(linkedFolder).constData()),
            0);
  // The folder behind the link exists and is writable. The failure is destinationUnavailable, not
  // destinationExists, because it concerns the folder and not the file name.
  EXPECT_EQ(archiveFailureOf([&] { write(linkedFolder + QStringLiteral("/a.quillfencearchive"), entries); }),
            Failure::destinationUnavailable);
  EXPECT_EQ(archiveFailureOf([&] { write(path(QStringLiteral("missing/a.quillfencearchive")), entries); }),
            Failure::destinationUnavailable);

  const QString destination = path(QStringLiteral("out/new.quillfencearchive"));
  // No entries are passed, which is valid on its own, so the passphrase is the only thing left to
  // refuse.
  EXPECT_EQ(archiveFailureOf([&] { waitForTask(archive_.create(destination, {}, QStringLiteral("short"))); }),
            Failure::passphraseRejected);
  // The entry names the destination as its own source, which is turned down as bad input before
  // the question arises whether that file exists.
  EXPECT_EQ(archiveFailureOf([&] {
              waitForTask(archive_.create(
                  destination, {PortableArchiveSourceEntry(destination, "x.jpg", 0, sha256Hex({}))}, kPassphrase));
            }),
            Failure::invalidInput);
  // The names differ only in case. They would collide when extracted onto a file system that
  // ignores case, so they count as duplicates.
  EXPECT_EQ(archiveFailureOf([&] {
              waitForTask(archive_.create(destination, {source("A.jpg", "1"), source("a.jpg", "2")}, kPassphrase));
            }),
            Failure::invalidInput);
  EXPECT_EQ(archiveFailureOf([&] {
              waitForTask(archive_.create(
                  destination, {PortableArchiveSourceEntry(path("src/none.jpg"), "none.jpg", 0, sha256Hex({}))},
                  kPassphrase));
            }),
            Failure::sourceUnavailable);
  // The file has five bytes, the entry claims four and carries the digest of exactly those four.
  // Reading only the claimed length would therefore give a matching digest, and the extra byte is
  // the sole evidence.
  const PortableArchiveSourceEntry wrongLength(source("w.jpg", "12345").file(), "w.jpg", 4, sha256Hex("1234"));
  EXPECT_EQ(archiveFailureOf([&] { waitForTask(archive_.create(destination, {wrongLength}, kPassphrase)); }),
            Failure::sourceChanged);
  // The opposite case: the length is right and only the digest disagrees, so this cannot be known
  // before all the bytes have been read.
  const PortableArchiveSourceEntry wrongDigest(source("d.jpg", "12345").file(), "d.jpg", 5, sha256Hex("12346"));
  EXPECT_EQ(archiveFailureOf([&] { waitForTask(archive_.create(destination, {wrongDigest}, kPassphrase)); }),
            Failure::sourceChanged);
  // Shows at once that none of the refused attempts created new.quillfencearchive or left a
  // pending file beside it.
  EXPECT_EQ(treeOf(path(QStringLiteral("out"))),
            (QStringList{QStringLiteral("dangling.quillfencearchive"), QStringLiteral("taken.quillfencearchive")}));

  // The entry checks itself when constructed, before any file is touched: no climbing out with
  // "..", no negative length, and the digest in lower-case hex only.
  EXPECT_EQ(archiveFailureOf([] { PortableArchiveSourceEntry("/x", "../x.jpg", 0, QString(64, QLatin1Char('a'))); }),
            Failure::invalidInput);
  EXPECT_EQ(archiveFailureOf([] { PortableArchiveSourceEntry("/x", "x.jpg", -1, QString(64, QLatin1Char('a'))); }),
            Failure::invalidInput);
  EXPECT_EQ(archiveFailureOf([] { PortableArchiveSourceEntry("/x", "x.jpg", 1, QString(64, QLatin1Char('A'))); }),
            Failure::invalidInput);
  // A caller's own bad parameters are invalidInput. The same 4096 read from an archive's header is
  // kdfParametersRejected.
  EXPECT_EQ(archiveFailureOf([] { PortableEncryptedMediaArchive({4096, 1, 1}); }), Failure::invalidInput);
}

TEST_F(PortableArchiveTest, ChangesDuringTheExportAndARacingDestinationAreCaught) {
  const QString destination = path(QStringLiteral("out/race.quillfencearchive"));
  const QString grown = path(QStringLiteral("src/grow.mp4"));
  const QString rewritten = path(QStringLiteral("src/rewrite.mp4"));
  // Each scenario acts from inside the export, through the step callback, so the change falls at a
  // known point and does not depend on timing.
  struct Scenario {
    const char *name;
    ArchiveStep step;
    std::function<void()> act;
    Failure expected;
  };
  const std::vector<Scenario> scenarios = {
      {"grows by a byte", ArchiveStep::transactionMarkerWritten,
       [&] {
         // The file object goes out of scope at the end of the callback, which closes it and gets
         // the byte to the file before the export goes on.
         QFile f(grown);
         f.open(QIODevice::Append);
         f.write("!");
       },
       Failure::sourceChanged},
      {"same length, other bytes", ArchiveStep::transactionDirectoryCreated,
       [&] {
         // ReadWrite keeps the existing content, whereas opening for writing only would truncate
         // the file and turn this into a length change. The offset lies in the second chunk, so
         // the digest of the whole file is what has to disagree.
         QFile f(grown);
         f.open(QIODevice::ReadWrite);
         f.seek(kChunk + 10);
         f.write("?");
       },
       Failure::sourceChanged},
      {"destination appears", ArchiveStep::pendingFileFlushed, [&] { writeFile(destination, "someone else's"); },
       Failure::destinationExists},
  };
  for (const Scenario &s : scenarios) {
    // The last scenario creates this file and the earlier ones change the source, so both are put
    // back before each run.
    QFile::remove(destination);
    const QByteArray bytes = patternBytes(kChunk + 20, 9);
    writeFile(grown, bytes);
    writeFile(rewritten, bytes);
    // The callback fires at every step and acts only at the chosen one.
    const PortableEncryptedMediaArchive hooked(kCheapKdf, [&](ArchiveStep step) {
      if (step == s.step) s.act();
    });
    const PortableArchiveSourceEntry entry(grown, "grow.mp4", bytes.size(), sha256Hex(bytes));
    EXPECT_EQ(archiveFailureOf([&] { waitForTask(hooked.create(destination, {entry}, kPassphrase)); }), s.expected)
        << s.name;
    // When the destination appeared late, the other file must be kept as it is and the pending one
    // removed. After the other failures the folder must be empty.
    if (s.expected == Failure::destinationExists) {
      EXPECT_EQ(readFile(destination), QByteArray("someone else's"));
      EXPECT_EQ(treeOf(path(QStringLiteral("out"))), QStringList{QStringLiteral("race.quillfencearchive")});
    } else {
      EXPECT_TRUE(treeOf(path(QStringLiteral("out"))).isEmpty()) << s.name;
    }
  }
}

TEST_F(PortableArchiveTest, EstimateEqualsWhatCreateWritesAndChecksItsInput) {
  // The long entry needs four records, the last with 5 bytes, and the empty one needs none. The
  // file is thus 84 bytes, the manifest, 3145733 bytes of content and 4 times 28 bytes of record
  // overhead.
  const std::map<QString, QByteArray> entries = {{QStringLiteral("z.mp4"), patternBytes(kChunk * 3 + 5, 1)},
                                                 {QStringLiteral("a/b.jpg"), patternBytes(0, 2)}};
  std::vector<PortableArchiveEntryMetadata> metadata;
  for (const auto &[name, bytes] : entries) metadata.push_back({name, bytes.size(), sha256Hex(bytes)});
  const PortableArchiveExportEstimate estimate = archive_.estimateArchiveSize(metadata);
  const PortableArchiveExportResult result = write(path(QStringLiteral("out/e.quillfencearchive")), entries);
  EXPECT_EQ(estimate.archiveByteLength, result.archiveByteLength);
  EXPECT_EQ(estimate.plaintextByteLength, result.plaintextByteLength);
  EXPECT_EQ(archiveFailureOf([&] {
              archive_.estimateArchiveSize({{"x.jpg", -1, QString(64, QLatin1Char('a'))}});
            }),
            Failure::invalidInput);
  EXPECT_EQ(archiveFailureOf([&] {
              archive_.estimateArchiveSize({{"x.jpg", 1, QString(63, QLatin1Char('a'))}});
            }),
            Failure::invalidInput);
  // The estimate applies the same rule on names that differ only in case as create does, so an
  // export that would be refused gets no size.
  EXPECT_EQ(archiveFailureOf([&] {
              archive_.estimateArchiveSize(
                  {{"x.jpg", 1, QString(64, QLatin1Char('a'))}, {"X.JPG", 1, QString(64, QLatin1Char('a'))}});
            }),
            Failure::invalidInput);
  // The lengths add up to 2^37 + 1 bytes. The estimate reads no files, so sizes like these can be
  // tried without having them on disk.
  EXPECT_EQ(archiveFailureOf([&] {
              archive_.estimateArchiveSize({{"x.mp4", std::int64_t{1} << 36, QString(64, QLatin1Char('a'))},
                                            {"y.mp4", (std::int64_t{1} << 36) + 1, QString(64, QLatin1Char('a'))}});
            }),
            Failure::invalidInput);
  // 10001 entries are refused and, with one taken off, 10000 pass, which pins the limit from both
  // sides. The names are all different so that the duplicate rule cannot be what refuses them.
  std::vector<PortableArchiveEntryMetadata> tooMany(10001);
  for (std::size_t i = 0; i < tooMany.size(); ++i)
    tooMany[i] = {QStringLiteral("f%1.jpg").arg(i), 0, QString(64, QLatin1Char('a'))};
  EXPECT_EQ(archiveFailureOf([&] { archive_.estimateArchiveSize(tooMany); }), Failure::invalidInput);
  tooMany.pop_back();
  EXPECT_GT(archive_.estimateArchiveSize(tooMany).archiveByteLength, 84);
}

TEST_F(PortableArchiveTest, PassphrasesDifferingOnlyInNormalisationOpenTheSameArchive) {
  const QString destination = path(QStringLiteral("out/n.quillfencearchive"));
  const PortableArchiveSourceEntry entry = source("n.jpg", "normal");
  // The same text in two encodings: here é is one code point, U+00E9, and in the extraction below
  // it is an e followed by the combining accent U+0301. Without normalising before the key
  // derivation the two would give different keys and the archive would not open.
  waitForTask(archive_.create(destination, {entry}, QString::fromUtf8("caf\xc3\xa9 au lait 42")));
  const PortableArchiveExtraction extraction =
      waitForTask(archive_.extract(destination, staging(), QString::fromUtf8("cafe\xcc\x81 au lait 42")));
  EXPECT_EQ(readFile(extraction.directory + QStringLiteral("/n.jpg")), QByteArray("normal"));
}

TEST_F(PortableArchiveTest, KeyDerivationLeavesTheCallingEventLoopRunning) {
  const PortableArchiveSourceEntry entry = source("t.jpg", "tick");
  int ticks = 0;
  QTimer timer;
  // A timer with interval 0 fires on every turn of the event loop, so the count grows only if the
  // loop runs while the task is being waited for.
  timer.setInterval(0);
  QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
  timer.start();
  // The writer's own parameters (64 MiB, three passes) take long enough for the loop to turn.
  const PortableEncryptedMediaArchive production;
  waitForTask(production.create(path(QStringLiteral("out/p.quillfencearchive")), {entry}, kPassphrase));
  timer.stop();
  EXPECT_GT(ticks, 0);
}

// Several multi-chunk entries keep records of later entries in flight while an earlier one ends:
// a stop asked for after the second entry, a source changed in the fifth, and a damaged record in
// the fifth each end with their own outcome, the round trip still holds, and nothing is left.
TEST_F(PortableArchiveTest, AStopOrALateFailureWithRecordsInFlightLeavesNothing) {
  constexpr int kEntries = 6;
  // Four records per entry, the last with 7 bytes. The offsets further down depend on this shape.
  constexpr std::int64_t kEntryLength = 3 * kChunk + 7;
  std::map<QString, QByteArray> entries;
  for (int i = 0; i < kEntries; ++i)
    entries[QStringLiteral("e%1.mp4").arg(i)] = patternBytes(kEntryLength, static_cast<std::uint8_t>(20 + i));
  expectRoundTrip(entries);
  // The round trip leaves its archive behind, and the checks below expect an empty out folder.
  QFile::remove(path(QStringLiteral("out/library.quillfencearchive")));

  std::vector<PortableArchiveSourceEntry> sources;
  for (const auto &[name, bytes] : entries) sources.push_back(source(name, bytes));
  const QString destination = path(QStringLiteral("out/inflight.quillfencearchive"));
  // The callback refers to the caller's handle instead of copying it, because the handle is
  // assigned only after the callback has been made. A copy would hold the earlier value. The
  // handle must therefore outlive the operation.
  const auto stopAfterSecond = [](PortableArchiveControlHandle &control) {
    control = std::make_shared<PortableArchiveOperationControl>([&control](const PortableArchiveProgress &progress) {
      if (progress.itemsDone == 2) control->requestCancel();
    });
  };
  PortableArchiveControlHandle control;
  stopAfterSecond(control);
  EXPECT_THROW(waitForTask(archive_.create(destination, sources, kPassphrase, control)),
               PortableArchiveCancelledException);
  // Still 2, although records of later entries may already have been worked on: a third entry must
  // not be reported as done after the stop.
  EXPECT_EQ(control->progress().itemsDone, 2);
  EXPECT_TRUE(treeOf(path(QStringLiteral("out"))).isEmpty());

  const QString fifth = sources[4].file();
  const PortableEncryptedMediaArchive rewriting(kCheapKdf, [&](ArchiveStep step) {
    if (step != ArchiveStep::transactionDirectoryCreated) return;
    QFile f(fifth);
    f.open(QIODevice::ReadWrite);
    // Byte 3 of the third record of the fifth entry. The length stays the same, so the change
    // shows only when that entry's digest is complete, with four entries already written.
    f.seek(2 * kChunk + 3);
    f.write("?");
  });
  EXPECT_EQ(archiveFailureOf([&] { waitForTask(rewriting.create(destination, sources, kPassphrase)); }),
            Failure::sourceChanged);
  EXPECT_TRUE(treeOf(path(QStringLiteral("out"))).isEmpty());
  // The next export needs the fifth source to match its entry again.
  writeFile(fifth, entries[QStringLiteral("e4.mp4")]);

  waitForTask(archive_.create(destination, sources, kPassphrase));
  // Makes a new control, since the old one has already been asked to cancel.
  stopAfterSecond(control);
  EXPECT_THROW(waitForTask(archive_.extract(destination, staging(), kPassphrase, control)),
               PortableArchiveCancelledException);
  EXPECT_TRUE(treeOf(staging()).isEmpty());

  QByteArray damaged = readFile(destination);
  const qsizetype manifestLength = qFromBigEndian<std::uint32_t>(damaged.constData() + 64);
  // Size of one entry in the file: three full records of 1048604 bytes and a last one of 7 + 28,
  // together 3145847.
  const qsizetype entryBytes = 3 * (kChunk + 28) + 7 + 28;
  // Skips the header and manifest, four whole entries, the first record of the fifth and the 12
  // header bytes of its second, then goes 100 bytes into the ciphertext. Landing in a header field
  // instead would give archiveCorrupt.
  const qsizetype target = 84 + manifestLength + 4 * entryBytes + (kChunk + 28) + 12 + 100;
  damaged[target] = static_cast<char>(damaged[target] ^ 0x01);
  QFile::remove(destination);
  writeFile(destination, damaged);
  EXPECT_EQ(archiveFailureOf([&] { read(destination); }), Failure::authenticationFailed);
  EXPECT_TRUE(treeOf(staging()).isEmpty());
}

}  // namespace
}  // namespace qf
