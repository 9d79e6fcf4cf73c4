#pragma once
// Where the local test service keeps what a real server keeps: one SQLite database (Qt's SQL module
// and its SQLite driver) holding each section (the service's accounts and each endpoint group's
// records) as one row, beside a manifest row that holds the SHA-256 of every section. What a request
// changed is one transaction under a rollback journal, committed and flushed (file and folder) before
// the answer, so the database file holds every committed record and the journal is empty between
// requests; a commit that fails leaves the database as it was and puts every section back at its last
// committed records. Only sections whose records changed are written out, so a commit (and a start)
// costs what changed. A service given no folder runs the same transactions on a database in memory
// that is never flushed. The folder is the service's alone while it runs (a lock on it, waited for a
// little). A store that cannot be read (a database that is damaged, emptied, or missing beside what
// an earlier store left, a field of its header that none of its databases holds, a section that
// differs from its digest or lacks its keys, the log of a commit that did not finish damaged or not
// taking the database back whole: a page, a count or the database's size in it that does not check)
// or cannot be written refuses to open, naming the file and what to do; a log SQLite would take back
// is read with its database from a copy first, every section restored from there before SQLite
// opens either file, so that a refusal leaves both as they were.
// A new store is made only in a folder that holds none, and appears under its name only once its first
// commit is flushed. A whole older copy of the folder (or of the database) put in its place is read as
// it is: nothing in one store tells it from the newest. A folder of the earlier layouts (JSON
// section files, the first database, the second database with its digests checked) is read once and
// carried over.
// Test fixture; the thread that made it only.
#include "control_plane_service/service_endpoint_group.h"
#include "core/strict_json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QSqlDatabase;

namespace qf::testing {

// Field forms of the sections: text as JSON strings, bytes in base64.
namespace service_state {
inline std::string text(const QString &value) { return value.toStdString(); }
inline std::string bytes(const QByteArray &value) { return value.toBase64().toStdString(); }
inline QString readText(const Json &object, const char *key) {
  return QString::fromStdString(object.at(key).get<std::string>());
}
inline QByteArray readBytes(const Json &object, const char *key) {
  return QByteArray::fromBase64(QByteArray::fromStdString(object.at(key).get<std::string>()));
}
// An answer kept for replay (an idempotency key's stored result): status, JSON, headers and a raw
// body with its content type when it has one.
Json response(const ServiceResponse &answer);
ServiceResponse readResponse(const Json &object);
}  // namespace service_state

// One section: its name, its records written out and taken back (`restore` throws for a shape it does
// not read, in the layout it was written by), and its records as the members hold them: whether they
// differ from the copy last kept, keeping a copy as committed, and putting that copy back
// (CommittedRecords).
struct ServiceStateSection {
  QString name;
  std::function<Json()> save;
  std::function<void(const Json &, ServiceStateLayout)> restore;
  std::function<bool()> changed;
  std::function<void()> keep;
  std::function<void()> putBack;
};

// A store the service must not start over: the message names the file and what to do about it.
class ServiceStoreUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a commit does at one of its steps, for tests: go on, fail there as a full disk fails, or stop
// there as a killed process stops (nothing after the step happens, and the store commits no more).
enum class ServiceStoreStep { proceed, fail, stop };
enum class ServiceCommit { committed, failed, stopped };

class ServiceStateStore {
 public:
  static constexpr const char *kDatabaseFile = "records.sqlite3";
  // The rollback journal beside it: empty between commits, removed when the store closes.
  static constexpr const char *kJournalFile = "records.sqlite3-journal";

  // A database in memory: the same transactions, never flushed.
  ServiceStateStore();
  // The store in `folder`, which is made (owner only) when missing, and held for this store alone;
  // its files are owner only. Throws ServiceStoreUnreadable when the folder cannot be made, or
  // another running service holds it past a short wait.
  explicit ServiceStateStore(QString folder);
  ~ServiceStateStore();
  ServiceStateStore(const ServiceStateStore &) = delete;
  ServiceStateStore &operator=(const ServiceStateStore &) = delete;

  // Empty for a store in memory.
  const QString &folder() const { return folder_; }
  QString databasePath() const;
  // Adds a section; sections are restored in the order added. Throws std::logic_error for a name
  // already added.
  void addSection(ServiceStateSection section);
  // Restores every section the database holds, each checked against its digest (a new store: each
  // section file of the earlier layout the folder holds), and commits the sections whose records
  // differ from what was read (a new store or an earlier layout: every section); the earlier files
  // are removed once their records are committed. `checkRestored`, when given, is called once every
  // section is restored and before any record is written: what it throws refuses the start with no
  // record written and no earlier layout carried over (opening the first database still takes its
  // log back into it, as every start does). Throws ServiceStoreUnreadable naming the file that cannot
  // be read or written; no section is then left half restored in the database.
  void open(const std::function<void()> &checkRestored = {});
  // Commits, in one transaction, every section whose records differ from its last committed ones.
  // `failed` and `stopped` leave the database as it was (`stopped` after its last step: as the step
  // left it) and put every section back at its last committed records.
  ServiceCommit commitChanged();
  // A section whose records show no change but write out otherwise than they were committed: its
  // members and what it writes out disagree (a fault of the fixture); nothing when none does.
  std::optional<QString> sectionChangedUnseen() const;
  // Runs `action` once the next commit has succeeded (a file to remove once no record names it);
  // dropped when that commit fails.
  void afterCommit(std::function<void()> action) { afterCommit_.push_back(std::move(action)); }
  // Asked at each step of a commit that writes: "write <section>" for each row, "write manifest",
  // "commit" before the commit and "committed" after it.
  void setStepHook(std::function<ServiceStoreStep(const QString &step)> hook) { hook_ = std::move(hook); }
  bool stopped() const { return stopped_; }
  // Each section by name, as the JSON it would commit now.
  std::map<QString, QByteArray> snapshot() const;

 private:
  struct Section {
    ServiceStateSection of;
    QByteArray committed;
  };
  // What the database holds: how it was laid out, and each section's row.
  struct Rows {
    ServiceStateLayout layout = ServiceStateLayout::current;
    std::map<QString, QByteArray> sections;
  };
  void lockFolder();
  void openDatabase(const QString &path);
  void closeDatabase();
  QString shownPath() const;
  QString filePath(const char *name) const;
  // What of an earlier store the folder holds beside a missing database, or nothing.
  QStringList earlierStoreFiles() const;
  // The rows of `database`; a refusal names `shown`.
  Rows readRows(QSqlDatabase &database, const QString &shown) const;
  // The sections of a database of a digested layout (the second or the current), each checked against
  // the manifest's digest.
  std::map<QString, QByteArray> readVerifiedSections(QSqlDatabase &database, const QString &shown, bool hasManifest,
                                                     int layout) const;
  // Refuses a database whose header is not one of this store's; its page size.
  int checkDatabaseHeader() const;
  // Refuses the log of a commit that did not finish when it is damaged, leaving both files as they
  // are; whether SQLite takes it back into the database as it opens it.
  bool checkInterruptedCommit(int pageSize) const;
  // The database with that log, as a refusal names them.
  QString shownWithJournal() const;
  // The rows of the database once SQLite has taken the log back into it, read from a copy of both;
  // a refusal names both and leaves them as they are.
  Rows readRowsWithJournal() const;
  // Whether the open database takes a write.
  bool writable();
  void restoreFrom(Section &section, const QByteArray &bytes, const QString &file, ServiceStateLayout layout);
  std::vector<QString> carryOverSectionFiles();
  void openExisting(const std::function<void()> &checkRestored);
  // Makes the store under a name of its own and puts it in place once its first commit is flushed.
  void openNew(const std::function<void()> &checkRestored);
  ServiceStoreStep step(const QString &name);
  // Commits every section whose records changed, or every section.
  ServiceCommit commit(bool everySection);
  // Writes the changes in one transaction; `durable` tells whether its commit was made.
  ServiceCommit write(const std::vector<std::pair<Section *, QByteArray>> &changes, bool &durable);
  // The manifest row once `changes` are committed: every section's digest.
  QByteArray manifestWith(const std::vector<std::pair<Section *, QByteArray>> &changes) const;
  [[noreturn]] void refuse(const QString &file, const QString &reason, const char *advice) const;

  QString folder_;
  QString connection_;
  // The open descriptor of the folder that holds its lock, or -1.
  int folderLock_ = -1;
  // Whether the database holds the current layout's tables yet (an earlier layout's are upgraded by
  // the first commit).
  bool hasCurrentLayout_ = false;
  bool hasSectionsTable_ = false;
  bool stopped_ = false;
  std::vector<Section> sections_;
  std::vector<std::function<void()>> afterCommit_;
  std::function<ServiceStoreStep(const QString &)> hook_;
};

}  // namespace qf::testing
