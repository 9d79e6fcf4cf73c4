#include "control_plane_service/service_store_file_checks.h"

#include <cstring>
#include <set>
#include <utility>

namespace qf::testing::service_store_files {

namespace {

quint32 bigEndianAt(const QByteArray &bytes, qsizetype at, int width) {
  quint32 value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<quint8>(bytes[at + i]);
  return value;
}

bool isPowerOfTwoIn(quint32 value, quint32 least, quint32 most) {
  return value >= least && value <= most && (value & (value - 1)) == 0;
}

// The header's fields every database of the store holds alike: no space reserved at the end of a page,
// SQLite's only payload fractions, and text in UTF-8. SQLite itself would read its text otherwise, or
// refuse it only once a page is read.
struct FixedField {
  int at;
  int bytes;
  quint32 value;
  const char *name;
};
constexpr FixedField kFixedFields[] = {
    {20, 1, 0, "space reserved at the end of each page"},
    {21, 1, 64, "largest payload fraction"},
    {22, 1, 32, "smallest payload fraction"},
    {23, 1, 32, "leaf payload fraction"},
    {56, 4, 1, "text encoding"},
};

// What begins a log's part once its pages are on the disk; before, SQLite writes zeros in its place.
const QByteArray kJournalMagic = QByteArray::fromHex("d9d505f920a163d7");
constexpr qsizetype kJournalHeaderFields = 28;

// SQLite's checksum of a page in the log: its seed plus every 200th byte from the page's end.
quint32 journalChecksum(quint32 seed, const char *page, int pageSize) {
  quint32 sum = seed;
  for (int i = pageSize - 200; i > 0; i -= 200) sum += static_cast<quint8>(page[i]);
  return sum;
}

// Why `databasePages`, the size a log gives its database, is not the size the commit found the
// database at: what the header of the first page the commit found gives (`firstPage`), or, where
// that header does not mark its size field valid (as a database last written by an old SQLite leaves
// it), more than the file holds now (a commit of this store adds pages, and frees none back to the
// file system).
std::optional<QString> databaseSizeFault(quint32 databasePages, const QByteArray &firstPage, qsizetype databaseBytes,
                                         int pageSize) {
  if (firstPage.size() == kDatabaseHeaderBytes && bigEndianAt(firstPage, 92, 4) == bigEndianAt(firstPage, 24, 4)) {
    const quint32 sizeInHeader = bigEndianAt(firstPage, 28, 4);
    if (databasePages == sizeInHeader) return std::nullopt;
    return QStringLiteral("its header gives %1 pages as the database's size, where the database held %2")
        .arg(databasePages)
        .arg(sizeInHeader);
  }
  const qsizetype held = (databaseBytes + pageSize - 1) / pageSize;
  if (databasePages > 0 && databasePages <= held) return std::nullopt;
  return QStringLiteral("its header gives %1 pages as the database's size, where the database holds %2")
      .arg(databasePages)
      .arg(held);
}

// A log SQLite takes back into its database, read as SQLite reads it: the header of its first part
// (the database's size and page size, the sector its parts are laid out by), then part after part,
// each a header and the pages it counts, the next header from the next sector on. SQLite puts back
// the pages it reads and stops at the first header not written yet (zeros, where a part is being
// filled) or at the first place that does not begin as a header. It writes a page of the database
// over only once the log holds what the page was and the header that counts it is on the disk, so a
// page the log holds whole where SQLite no longer reads is still in the database as the log holds it;
// one that is not says a count is wrong.
class JournalWalk {
 public:
  JournalWalk(const QByteArray &journal, const QByteArray &database, int pageSize)
      : journal_(journal), database_(database), pageSize_(pageSize), record_(4 + pageSize + 4) {}

  std::optional<QString> fault() {
    if (journal_.size() < kJournalHeaderFields) return QStringLiteral("it is cut short inside its header");
    if (!journal_.startsWith(kJournalMagic)) return QStringLiteral("it does not begin as a log does");
    sector_ = bigEndianAt(journal_, 20, 4);
    if (!isPowerOfTwoIn(sector_, 32, 65'536)) return QStringLiteral("its header gives no sector size");
    if (bigEndianAt(journal_, 24, 4) != static_cast<quint32>(pageSize_)) {
      return QStringLiteral("its header gives another page size than the database's");
    }
    if (journal_.size() < sector_) return QStringLiteral("it is cut short inside its header");
    // SQLite makes the database this many pages long before it puts back a page, and puts back only
    // pages it held.
    databasePages_ = bigEndianAt(journal_, 16, 4);
    firstPage_ = database_.left(kDatabaseHeaderBytes);
    // Whether SQLite reads the log this far.
    bool reached = true;
    for (qsizetype header = 0; header + sector_ <= journal_.size();) {
      const bool written = journal_.mid(header, kJournalMagic.size()) == kJournalMagic;
      if (!written && journal_.mid(header, 12) != QByteArray(12, '\0')) {
        if (!reached) break;
        return QStringLiteral("a part of it does not begin as a log's part does");
      }
      quint32 count = written ? bigEndianAt(journal_, header + 8, 4) : 0;
      const quint32 seed = bigEndianAt(journal_, header + 12, 4);
      qsizetype at = header + sector_;
      if (count == 0xFFFF'FFFF) count = static_cast<quint32>((journal_.size() - at) / record_);
      for (quint32 i = 0; i < count; ++i, at += record_) {
        if (!reached) {
          if (!wholeRecordAt(at, seed)) break;
          if (const auto fault = unreadPageFault(at)) return fault;
          continue;
        }
        if (const auto fault = readPageFault(at, seed)) return fault;
      }
      // Pages past those the header counts, which SQLite reads as the next header and stops at.
      const qsizetype counted = at;
      for (; wholeRecordAt(at, seed); at += record_) {
        if (const auto fault = unreadPageFault(at)) return fault;
      }
      if (!written) break;
      reached = reached && at == counted;
      header = (at + sector_ - 1) / sector_ * sector_;
    }
    return databaseSizeFault(databasePages_, firstPage_, database_.size(), pageSize_);
  }

 private:
  // Whether the bytes at `at` are a page the log holds whole: a page of the database and its checksum.
  bool wholeRecordAt(qsizetype at, quint32 seed) const {
    if (at + record_ > journal_.size()) return false;
    const quint32 page = bigEndianAt(journal_, at, 4);
    return page > 0 && page <= databasePages_ && checksumMatches(at, seed);
  }
  bool checksumMatches(qsizetype at, quint32 seed) const {
    return journalChecksum(seed, journal_.constData() + at + 4, pageSize_) ==
           bigEndianAt(journal_, at + 4 + pageSize_, 4);
  }
  // Why a page SQLite puts back is not one it can.
  std::optional<QString> readPageFault(qsizetype at, quint32 seed) {
    if (at + record_ > journal_.size()) return QStringLiteral("it is cut short inside its pages");
    const quint32 page = bigEndianAt(journal_, at, 4);
    if (page == 0 || page > databasePages_) {
      return QStringLiteral("it holds page %1 of a database of %2 pages").arg(page).arg(databasePages_);
    }
    if (!checksumMatches(at, seed)) return QStringLiteral("page %1 in it does not match its checksum").arg(page);
    // A commit puts each page into its log once; a page number changed may name another page it holds.
    if (!pagesRead_.insert(page).second) return QStringLiteral("it holds page %1 twice").arg(page);
    if (page == 1 && !firstPageRead_) {
      firstPage_ = journal_.mid(at + 4, kDatabaseHeaderBytes);
      firstPageRead_ = true;
    }
    return std::nullopt;
  }
  // Why a page the log holds whole where SQLite does not read it says a count is wrong.
  std::optional<QString> unreadPageFault(qsizetype at) const {
    const quint32 page = bigEndianAt(journal_, at, 4);
    const qsizetype inDatabase = static_cast<qsizetype>(page - 1) * pageSize_;
    if (inDatabase + pageSize_ > database_.size() ||
        std::memcmp(database_.constData() + inDatabase, journal_.constData() + at + 4, pageSize_) == 0) {
      return std::nullopt;
    }
    return QStringLiteral(
               "it holds page %1 where SQLite stops reading it, while the database holds that page "
               "otherwise already")
        .arg(page);
  }

  const QByteArray &journal_;
  const QByteArray &database_;
  const int pageSize_;
  const qsizetype record_;
  quint32 sector_ = 0;
  quint32 databasePages_ = 0;
  // The database's first page as the commit found it, whose header gives the database's size then.
  QByteArray firstPage_;
  bool firstPageRead_ = false;
  std::set<quint32> pagesRead_;
};

}  // namespace

std::optional<QString> databaseHeaderFault(const QByteArray &header, int &pageSize) {
  if (header.size() < kDatabaseHeaderBytes) return QStringLiteral("its header is cut short");
  if (!header.startsWith(QByteArray("SQLite format 3\0", 16))) {
    return QStringLiteral("its header does not begin as a database's does");
  }
  // A page size of 65,536 bytes is written as 1.
  const quint32 size = bigEndianAt(header, 16, 2) == 1 ? 65'536 : bigEndianAt(header, 16, 2);
  if (!isPowerOfTwoIn(size, 512, 65'536)) {
    return QStringLiteral("its header gives %1 as its page size, which no database has").arg(size);
  }
  // Both versions name the log the database is written under: 1, a rollback journal, or 2, a write-ahead
  // log (the first layout's). SQLite opens a database whose write version it does not know read-only.
  const quint32 writeVersion = bigEndianAt(header, 18, 1);
  const quint32 readVersion = bigEndianAt(header, 19, 1);
  for (const auto &[version, name] : {std::pair{writeVersion, "write"}, std::pair{readVersion, "read"}}) {
    if (version != 1 && version != 2) {
      return QStringLiteral(
                 "its header gives %1 as its %2 version, where every database of this service gives 1 "
                 "(2 under a write-ahead log)")
          .arg(version)
          .arg(QString::fromLatin1(name));
    }
  }
  if (writeVersion != readVersion) {
    return QStringLiteral("its header gives %1 as its write version and %2 as its read version, which disagree")
        .arg(writeVersion)
        .arg(readVersion);
  }
  pageSize = static_cast<int>(size);
  // Under a write-ahead log the database's first page may still be in the log, its fields as SQLite
  // reads them only once it takes the log back.
  if (writeVersion == 2) return std::nullopt;
  for (const FixedField &field : kFixedFields) {
    const quint32 found = bigEndianAt(header, field.at, field.bytes);
    if (found != field.value) {
      return QStringLiteral("its header gives %1 as its %2, where every database of this service gives %3")
          .arg(found)
          .arg(QString::fromLatin1(field.name))
          .arg(field.value);
    }
  }
  const quint32 schemaFormat = bigEndianAt(header, 44, 4);
  if (schemaFormat < 1 || schemaFormat > 4) {
    return QStringLiteral("its header gives %1 as its schema format, which SQLite does not know").arg(schemaFormat);
  }
  return std::nullopt;
}

JournalReading readRollbackJournal(const QByteArray &journal, const QByteArray &database, int pageSize) {
  JournalReading reading;
  if (journal.isEmpty()) return reading;
  // A log whose first part never reached the disk holds zeros where its header begins, as does one
  // whose commit ended: SQLite writes no page into the database before that header is written, takes
  // nothing from a log whose first byte is zero and reads it no further.
  if (journal.size() >= 12 && journal.left(12) == QByteArray(12, '\0')) return reading;
  reading.fault = JournalWalk(journal, database, pageSize).fault();
  reading.takenBack = !reading.fault;
  return reading;
}

}  // namespace qf::testing::service_store_files
