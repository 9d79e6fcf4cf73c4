#pragma once
// What the local service's store checks in SQLite's own files before SQLite reads them: the fields of
// a database's header that every database of the store holds alike, and the log (rollback journal) a
// commit that did not finish leaves beside the database, which SQLite takes back into the database on
// its next read. Both read the bytes as SQLite's file format lays them out. Test fixture; pure.
#include <QByteArray>
#include <QString>

#include <optional>

namespace qf::testing::service_store_files {

// The bytes of a database's header.
constexpr int kDatabaseHeaderBytes = 100;

// Why `header` (the first bytes of a database file) is not the header of a database the store makes,
// or none; `pageSize` is then its page size.
std::optional<QString> databaseHeaderFault(const QByteArray &header, int &pageSize);

// What a rollback journal beside `database` (the bytes of a database of `pageSize`-byte pages) holds:
// why it is damaged (it could not take the database back to its last commit whole: a page or a count
// that does not check, or a size of the database other than the one the commit found), or whether
// SQLite takes it back into the database as it opens it (not an empty log, nor one whose commit had
// not yet written its header or had ended).
struct JournalReading {
  std::optional<QString> fault;
  bool takenBack = false;
};
JournalReading readRollbackJournal(const QByteArray &journal, const QByteArray &database, int pageSize);

}  // namespace qf::testing::service_store_files
