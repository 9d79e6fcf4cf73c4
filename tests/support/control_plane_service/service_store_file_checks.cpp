#include "control_plane_service/service_store_file_checks.h"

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

JournalReading readRollbackJournal(const QByteArray &journal, int pageSize) {
  JournalReading reading;
  const auto damaged = [&reading](const QString &what) {
    reading.fault = what;
    reading.pages = 0;
    return reading;
  };
  if (journal.isEmpty()) return reading;
  // A log whose first part never reached the disk holds zeros where its header begins; SQLite writes
  // no page into the database before it does, and takes nothing from it.
  if (journal.size() >= 12 && journal.left(12) == QByteArray(12, '\0')) return reading;
  if (journal.size() < kJournalHeaderFields) return damaged(QStringLiteral("it is cut short inside its header"));
  if (!journal.startsWith(kJournalMagic)) return damaged(QStringLiteral("it does not begin as a log does"));
  const quint32 sector = bigEndianAt(journal, 20, 4);
  if (!isPowerOfTwoIn(sector, 32, 65'536)) return damaged(QStringLiteral("its header gives no sector size"));
  if (bigEndianAt(journal, 24, 4) != static_cast<quint32>(pageSize)) {
    return damaged(QStringLiteral("its header gives another page size than the database's"));
  }
  // Only pages the database held when the commit began are in the log.
  const quint32 databasePages = bigEndianAt(journal, 16, 4);
  const qsizetype record = 4 + pageSize + 4;
  // The log is parts, each a header (one sector) and its pages, the next part from the next sector on.
  for (qsizetype header = 0; header + sector <= journal.size();) {
    const QByteArray magic = journal.mid(header, kJournalMagic.size());
    // A later part none of whose pages reached the database yet.
    if (header > 0 && journal.mid(header, 12) == QByteArray(12, '\0')) break;
    if (magic != kJournalMagic) return damaged(QStringLiteral("a part of it does not begin as a log's part does"));
    quint32 count = bigEndianAt(journal, header + 8, 4);
    const quint32 seed = bigEndianAt(journal, header + 12, 4);
    qsizetype at = header + sector;
    if (count == 0xFFFF'FFFF) count = static_cast<quint32>((journal.size() - at) / record);
    for (quint32 i = 0; i < count; ++i, at += record) {
      if (at + record > journal.size()) return damaged(QStringLiteral("it is cut short inside its pages"));
      const quint32 page = bigEndianAt(journal, at, 4);
      if (page == 0 || page > databasePages) {
        return damaged(QStringLiteral("it holds page %1 of a database of %2 pages").arg(page).arg(databasePages));
      }
      if (journalChecksum(seed, journal.constData() + at + 4, pageSize) != bigEndianAt(journal, at + 4 + pageSize, 4)) {
        return damaged(QStringLiteral("page %1 in it does not match its checksum").arg(page));
      }
      ++reading.pages;
    }
    // An empty part ends what SQLite reads.
    if (count == 0) break;
    header = (at + sector - 1) / sector * sector;
  }
  if (reading.pages == 0 && journal.size() < sector)
    return damaged(QStringLiteral("it is cut short inside its header"));
  return reading;
}

}  // namespace qf::testing::service_store_files
