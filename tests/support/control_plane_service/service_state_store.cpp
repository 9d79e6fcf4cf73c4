#include "control_plane_service/service_state_store.h"

#include "control_plane_service/service_store_file_checks.h"
#include "security/crypto/sha256.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace qf::testing {

namespace service_state {

Json response(const ServiceResponse &answer) {
  Json headers = Json::array();
  for (const auto &[name, value] : answer.headers) headers.push_back(Json::array({bytes(name), bytes(value)}));
  Json kept{{"status", answer.status}, {"json", answer.json}, {"headers", std::move(headers)}};
  if (answer.rawBody) {
    kept["rawBody"] = bytes(*answer.rawBody);
    kept["rawContentType"] = bytes(answer.rawContentType);
  }
  return kept;
}

ServiceResponse readResponse(const Json &object) {
  ServiceResponse answer;
  answer.status = object.at("status").get<int>();
  answer.json = object.at("json");
  for (const Json &header : object.at("headers")) {
    answer.headers.emplace_back(QByteArray::fromBase64(QByteArray::fromStdString(header.at(0).get<std::string>())),
                                QByteArray::fromBase64(QByteArray::fromStdString(header.at(1).get<std::string>())));
  }
  if (object.contains("rawBody")) {
    answer.rawBody = readBytes(object, "rawBody");
    answer.rawContentType = readBytes(object, "rawContentType");
  }
  return answer;
}

}  // namespace service_state

namespace {

// The layouts a database is marked with (its user_version): the first one held the sections alone,
// the second added the manifest of their digests, and the current one writes the keys of the grants'
// held spans as well (the second left them out). A section of the second layout is read under its
// digests as an earlier one is.
constexpr int kFirstDatabaseLayout = 1;
constexpr int kDigestedDatabaseLayout = 2;
constexpr int kSchemaVersion = 3;
// Where a new store is made before it is put in place.
constexpr const char *kNewSuffix = ".new";
// Where a database and the log of a commit that did not finish are copied to be read together first.
constexpr const char *kCheckSuffix = ".check";
// How long a start waits for a folder another service holds (one that is stopping lets it go).
constexpr int kLockWaitMs = 2'000;

const char *const kUnreadableAdvice =
    "Move the folder aside to start the service with no records, or put back a copy of the file that can be read.";
const char *const kMissingAdvice = "Put back the file, or move the folder aside to start the service with no records.";
const char *const kUnwritableAdvice =
    "Free space on its disk and make the file and its folder writable for this user, then start the service again.";
const char *const kHeldAdvice = "Stop the other local service that uses this folder, then start this one again.";

QString nextConnectionName() {
  static std::atomic<quint64> counter{0};
  return QStringLiteral("qf-service-store-%1").arg(++counter);
}

QString lastErrorOf(const QSqlQuery &query) { return query.lastError().text().trimmed(); }

std::string digestText(const QByteArray &bytes) { return sha256(bytes).toBase64().toStdString(); }

// Makes a new file's name in its folder durable.
bool syncFolder(const QString &folder) {
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

ServiceStateStore::ServiceStateStore() : connection_(nextConnectionName()) {
  try {
    openDatabase(QStringLiteral(":memory:"));
  } catch (...) {
    QSqlDatabase::removeDatabase(connection_);
    throw;
  }
}

ServiceStateStore::ServiceStateStore(QString folder) : folder_(std::move(folder)), connection_(nextConnectionName()) {
  if (!QDir(folder_).exists() && !QDir().mkpath(folder_)) {
    refuse(folder_, QStringLiteral("the folder cannot be made"),
           "Check that its parent folder exists and is writable for this user.");
  }
  QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  lockFolder();
  // What a creation that did not finish left behind never held an acknowledged record, nor does the
  // copy a start reads a commit that did not finish from.
  for (const char *suffix : {kNewSuffix, kCheckSuffix}) {
    const QString copy = databasePath() + QString::fromLatin1(suffix);
    QFile::remove(copy);
    QFile::remove(copy + QStringLiteral("-journal"));
  }
}

ServiceStateStore::~ServiceStateStore() {
  closeDatabase();
  QSqlDatabase::removeDatabase(connection_);
  if (!folder_.isEmpty()) {
    // The journal is empty once no transaction is open: a clean close leaves the database alone.
    const QFileInfo journal(filePath(kJournalFile));
    if (journal.exists() && journal.size() == 0) QFile::remove(journal.filePath());
  }
  if (folderLock_ >= 0) ::close(folderLock_);
}

QString ServiceStateStore::databasePath() const { return filePath(kDatabaseFile); }

QString ServiceStateStore::filePath(const char *name) const {
  return folder_.isEmpty() ? QString() : QDir(folder_).filePath(QString::fromLatin1(name));
}

QString ServiceStateStore::shownPath() const { return folder_.isEmpty() ? QStringLiteral("memory") : databasePath(); }

void ServiceStateStore::refuse(const QString &file, const QString &reason, const char *advice) const {
  throw ServiceStoreUnreadable(QStringLiteral("The local service's records in %1 cannot be used (%2): the service "
                                              "does not start over them. %3")
                                   .arg(file, reason, QString::fromLatin1(advice))
                                   .toStdString());
}

void ServiceStateStore::lockFolder() {
  // A lock on the folder, not on the database: it keeps a second service out before either reads
  // anything, and it goes with the process however that ends.
  const int fd = ::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    refuse(folder_, QStringLiteral("the folder cannot be opened"), "Make the folder readable for this user.");
  }
  QElapsedTimer waited;
  waited.start();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      refuse(databasePath(), QStringLiteral("its folder cannot be locked"), kUnreadableAdvice);
    }
    if (waited.elapsed() >= kLockWaitMs) {
      ::close(fd);
      refuse(databasePath(), QStringLiteral("another running service holds it"), kHeldAdvice);
    }
    ::usleep(20'000);
  }
  folderLock_ = fd;
}

void ServiceStateStore::openDatabase(const QString &path) {
  const QString shown = shownPath();
  QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
  if (!database.isValid()) {
    refuse(shown, QStringLiteral("Qt's SQLite driver is not installed"),
           "Install the package libqt6sql6-sqlite (scripts/setup installs it), then start the service again.");
  }
  database.setDatabaseName(path);
  if (!database.open()) refuse(shown, database.lastError().text().trimmed(), kUnreadableAdvice);
  // In memory nothing is flushed. On disk the connection holds the file for itself, every commit
  // reaches the disk before it returns, and the rollback journal leaves every committed record in
  // the database file itself (a log that holds them could be lost or damaged apart from it).
  const QStringList pragmas =
      folder_.isEmpty()
          ? QStringList{QStringLiteral("PRAGMA journal_mode=MEMORY"), QStringLiteral("PRAGMA synchronous=OFF")}
          : QStringList{QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"), QStringLiteral("PRAGMA busy_timeout=2000"),
                        QStringLiteral("PRAGMA journal_mode=TRUNCATE"), QStringLiteral("PRAGMA synchronous=FULL")};
  for (const QString &pragma : pragmas) {
    QSqlQuery query(database);
    if (!query.exec(pragma)) {
      const QString error = lastErrorOf(query);
      if (error.contains(QStringLiteral("locked"))) {
        refuse(shown, QStringLiteral("another running service holds it"), kHeldAdvice);
      }
      refuse(shown, error, kUnreadableAdvice);
    }
    // A journal mode the database cannot take (a log another connection holds) is answered with the
    // mode it keeps.
    if (pragma.contains(QStringLiteral("journal_mode")) && query.next() &&
        !pragma.endsWith(query.value(0).toString(), Qt::CaseInsensitive)) {
      refuse(shown, QStringLiteral("its log cannot be taken back into it"), kUnreadableAdvice);
    }
  }
}

void ServiceStateStore::closeDatabase() {
  QSqlDatabase database = QSqlDatabase::database(connection_, false);
  if (database.isOpen()) database.close();
}

void ServiceStateStore::addSection(ServiceStateSection section) {
  for (const Section &added : sections_) {
    if (added.of.name == section.name) throw std::logic_error("Two service state sections share a name.");
  }
  sections_.push_back(Section{std::move(section), {}});
}

ServiceStateStore::Rows ServiceStateStore::readRows(QSqlDatabase &database, const QString &shown) const {
  QSqlQuery query(database);
  if (!query.exec(QStringLiteral("PRAGMA quick_check")) || !query.next()) {
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  }
  if (query.value(0).toString() != QLatin1String("ok")) {
    // What the check found, on the one line the refusal is.
    QStringList found;
    do {
      found.append(query.value(0).toString().simplified());
    } while (found.size() < 3 && query.next());
    refuse(shown, QStringLiteral("it is damaged: ") + found.join(QStringLiteral("; ")), kUnreadableAdvice);
  }
  if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  }
  QStringList tables;
  while (query.next()) tables.append(query.value(0).toString());
  const bool hasSections = tables.contains(QStringLiteral("sections"));
  const bool hasManifest = tables.contains(QStringLiteral("manifest"));
  if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  }
  const int layout = query.value(0).toInt();
  // A store appears only with its records in it, so a database without them is a damaged one.
  if (!hasSections) refuse(shown, QStringLiteral("it holds no records"), kUnreadableAdvice);
  Rows rows;
  if (layout == kSchemaVersion || layout == kDigestedDatabaseLayout) {
    rows.sections = readVerifiedSections(database, shown, hasManifest, layout);
    if (layout != kSchemaVersion) rows.layout = ServiceStateLayout::earlier;
    return rows;
  }
  if (layout != kFirstDatabaseLayout) {
    refuse(shown, QStringLiteral("its records are laid out as another version of the service lays them out"),
           kUnreadableAdvice);
  }
  // The first layout kept no digests; a manifest beside it says the mark itself was damaged.
  if (hasManifest)
    refuse(shown, QStringLiteral("it is damaged: its layout mark and its tables disagree"), kUnreadableAdvice);
  rows.layout = ServiceStateLayout::earlier;
  if (!query.exec(QStringLiteral("SELECT name, body FROM sections"))) {
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  }
  while (query.next()) rows.sections[query.value(0).toString()] = query.value(1).toByteArray();
  return rows;
}

std::map<QString, QByteArray> ServiceStateStore::readVerifiedSections(QSqlDatabase &database, const QString &shown,
                                                                      bool hasManifest, int layout) const {
  const auto damaged = [&](const QString &what) {
    refuse(shown, QStringLiteral("it is damaged: ") + what, kUnreadableAdvice);
  };
  if (!hasManifest) damaged(QStringLiteral("the digests of its records are missing"));
  QSqlQuery query(database);
  if (!query.exec(QStringLiteral("SELECT id, body, digest FROM manifest"))) {
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  }
  std::optional<std::pair<QByteArray, QByteArray>> manifest;
  while (query.next()) {
    if (manifest || query.value(0).toInt() != 1) damaged(QStringLiteral("it holds more than one list of digests"));
    manifest = std::make_pair(query.value(1).toByteArray(), query.value(2).toByteArray());
  }
  if (!manifest) damaged(QStringLiteral("the digests of its records are missing"));
  if (sha256(manifest->first) != manifest->second) damaged(QStringLiteral("the digests of its records do not match"));
  const std::optional<Json> listed = parseStrictJson(manifest->first);
  if (!listed || !hasExactKeys(*listed, {"layout", "sections"}) || !listed->at("layout").is_number_integer() ||
      listed->at("layout").get<int>() != layout || !listed->at("sections").is_object()) {
    damaged(QStringLiteral("the digests of its records cannot be read"));
  }
  if (!query.exec(QStringLiteral("SELECT name, body FROM sections"))) {
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  }
  std::map<QString, QByteArray> sections;
  while (query.next()) sections[query.value(0).toString()] = query.value(1).toByteArray();
  const Json &digests = listed->at("sections");
  if (digests.size() != sections.size()) damaged(QStringLiteral("it holds other records than its digests list"));
  for (const auto &[name, bytes] : sections) {
    const auto digest = digests.find(name.toStdString());
    if (digest == digests.end()) damaged(QStringLiteral("it holds other records than its digests list"));
    if (!digest->is_string() || digest->get<std::string>() != digestText(bytes)) {
      damaged(QStringLiteral("the %1 records do not match their digest").arg(name));
    }
  }
  return sections;
}

void ServiceStateStore::restoreFrom(Section &section, const QByteArray &bytes, const QString &file,
                                    ServiceStateLayout layout) {
  const std::optional<Json> parsed = parseStrictJson(bytes);
  if (!parsed || !parsed->is_object()) {
    refuse(file, QStringLiteral("the %1 records do not parse").arg(section.of.name), kUnreadableAdvice);
  }
  try {
    section.of.restore(*parsed, layout);
  } catch (const std::exception &) {
    refuse(file, QStringLiteral("the %1 records have a shape this service does not read").arg(section.of.name),
           kUnreadableAdvice);
  }
}

std::vector<QString> ServiceStateStore::carryOverSectionFiles() {
  std::vector<QString> carried;
  for (Section &section : sections_) {
    const QString path = QDir(folder_).filePath(section.of.name + QStringLiteral(".json"));
    if (!QFile::exists(path)) continue;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) refuse(path, QStringLiteral("it cannot be opened"), kUnreadableAdvice);
    restoreFrom(section, file.readAll(), path, ServiceStateLayout::earlier);
    carried.push_back(path);
  }
  return carried;
}

QStringList ServiceStateStore::earlierStoreFiles() const {
  QStringList sectionFiles;
  for (const Section &section : sections_) sectionFiles.append(section.of.name + QStringLiteral(".json"));
  const QStringList entries =
      QDir(folder_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
  bool carriesSections = false;
  for (const QString &entry : entries) carriesSections = carriesSections || sectionFiles.contains(entry);
  QStringList earlier;
  for (const QString &entry : entries) {
    // The earlier layout's files are carried over, with the ciphertext folder beside them.
    if (sectionFiles.contains(entry) || (carriesSections && entry == QLatin1String("media"))) continue;
    earlier.append(entry);
  }
  return earlier;
}

void ServiceStateStore::open(const std::function<void()> &checkRestored) {
  if (folder_.isEmpty()) {
    if (checkRestored) checkRestored();
    if (commit(true) != ServiceCommit::committed)
      refuse(shownPath(), QStringLiteral("it cannot be written"), kUnwritableAdvice);
    return;
  }
  if (QFileInfo::exists(databasePath())) {
    openExisting(checkRestored);
  } else {
    openNew(checkRestored);
  }
}

int ServiceStateStore::checkDatabaseHeader() const {
  const QString shown = shownPath();
  QFile file(shown);
  if (!file.open(QIODevice::ReadOnly)) refuse(shown, QStringLiteral("it cannot be opened"), kUnreadableAdvice);
  int pageSize = 0;
  if (const auto fault =
          service_store_files::databaseHeaderFault(file.read(service_store_files::kDatabaseHeaderBytes), pageSize)) {
    refuse(shown, QStringLiteral("it is damaged: ") + *fault, kUnreadableAdvice);
  }
  return pageSize;
}

bool ServiceStateStore::checkInterruptedCommit(int pageSize) const {
  const QString journal = filePath(kJournalFile);
  if (!QFileInfo::exists(journal)) return false;
  QFile file(journal);
  if (!file.open(QIODevice::ReadOnly)) refuse(journal, QStringLiteral("it cannot be opened"), kUnreadableAdvice);
  const QByteArray log = file.readAll();
  if (log.isEmpty()) return false;
  QFile database(databasePath());
  if (!database.open(QIODevice::ReadOnly)) {
    refuse(databasePath(), QStringLiteral("it cannot be opened"), kUnreadableAdvice);
  }
  const service_store_files::JournalReading reading =
      service_store_files::readRollbackJournal(log, database.readAll(), pageSize);
  if (reading.fault) refuse(journal, QStringLiteral("it is damaged: ") + *reading.fault, kUnreadableAdvice);
  return reading.takenBack;
}

QString ServiceStateStore::shownWithJournal() const {
  return QStringLiteral("%1 with %2, the log of a commit that did not finish,")
      .arg(databasePath(), filePath(kJournalFile));
}

ServiceStateStore::Rows ServiceStateStore::readRowsWithJournal() const {
  // SQLite takes the log back into the database as it reads it, and cannot tell a page the log holds
  // damaged from one it holds whole: the two are read together from a copy.
  const QString copy = databasePath() + QString::fromLatin1(kCheckSuffix);
  const QString connection = connection_ + QStringLiteral("-check");
  const auto removeCopy = qScopeGuard([&] {
    QSqlDatabase::removeDatabase(connection);
    QFile::remove(copy);
    QFile::remove(copy + QStringLiteral("-journal"));
  });
  const QString shown = shownWithJournal();
  if (!QFile::copy(databasePath(), copy) || !QFile::copy(filePath(kJournalFile), copy + QStringLiteral("-journal"))) {
    refuse(shown, QStringLiteral("they cannot be copied to be read"), kUnwritableAdvice);
  }
  QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
  database.setDatabaseName(copy);
  if (!database.open()) refuse(shown, database.lastError().text().trimmed(), kUnreadableAdvice);
  Rows rows = readRows(database, shown);
  database.close();
  return rows;
}

bool ServiceStateStore::writable() {
  // A write taken back: SQLite refuses it on a database it opened read-only, while nothing of the file
  // changes on one it can write.
  QSqlDatabase database = QSqlDatabase::database(connection_, false);
  QSqlQuery query(database);
  if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) return false;
  const int layout = query.value(0).toInt();
  if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) return false;
  const bool written = query.exec(QStringLiteral("PRAGMA user_version = %1").arg(layout));
  return query.exec(QStringLiteral("ROLLBACK")) && written;
}

void ServiceStateStore::openExisting(const std::function<void()> &checkRestored) {
  const QString shown = shownPath();
  if (QFileInfo(shown).size() == 0) refuse(shown, QStringLiteral("the file is empty"), kUnreadableAdvice);
  // Before SQLite reads anything: what it finds amiss in a header it may take for another database,
  // and a log it would take back into the database. Where it takes one back, every record is read
  // and restored from a copy of both first, so that a start refused for what they hold leaves both
  // files as they were; the database itself is opened only then.
  const bool journalTakenBack = checkInterruptedCommit(checkDatabaseHeader());
  const QString read = journalTakenBack ? shownWithJournal() : shown;
  Rows rows;
  if (journalTakenBack) {
    rows = readRowsWithJournal();
  } else {
    openDatabase(shown);
    QSqlDatabase database = QSqlDatabase::database(connection_, false);
    rows = readRows(database, shown);
  }
  for (const auto &[name, bytes] : rows.sections) {
    bool known = false;
    for (const Section &section : sections_) known = known || section.of.name == name;
    if (!known) {
      refuse(read, QStringLiteral("it holds %1 records this service does not keep").arg(name), kUnreadableAdvice);
    }
  }
  for (Section &section : sections_) {
    const auto row = rows.sections.find(section.of.name);
    if (row == rows.sections.end()) continue;
    restoreFrom(section, row->second, read, rows.layout);
    // Read as committed, so a start writes only what it changed; an earlier layout is written anew.
    if (rows.layout == ServiceStateLayout::current) section.committed = row->second;
  }
  hasSectionsTable_ = true;
  hasCurrentLayout_ = rows.layout == ServiceStateLayout::current;
  // Before the commit that would carry an earlier layout over.
  if (checkRestored) checkRestored();
  if (journalTakenBack) {
    // SQLite now takes the log back into the database itself, which then reads as the copy did.
    openDatabase(shown);
    QSqlDatabase database = QSqlDatabase::database(connection_, false);
    const Rows taken = readRows(database, shown);
    if (taken.layout != rows.layout || taken.sections != rows.sections) {
      refuse(shown, QStringLiteral("it reads otherwise than a copy of it with its log did"), kUnreadableAdvice);
    }
  }
  // A start that has nothing to write still finds out whether the service could keep a record.
  if (commit(true) != ServiceCommit::committed || !writable())
    refuse(shown, QStringLiteral("it cannot be written"), kUnwritableAdvice);
}

void ServiceStateStore::openNew(const std::function<void()> &checkRestored) {
  const QString path = databasePath();
  // No store is made over what an earlier one left: its records may be there still.
  const QStringList earlier = earlierStoreFiles();
  if (!earlier.isEmpty()) {
    refuse(path,
           QStringLiteral("the file is missing, while the folder holds %1 of an earlier store")
               .arg(earlier.join(QStringLiteral(", "))),
           kMissingAdvice);
  }
  const QString fresh = path + QString::fromLatin1(kNewSuffix);
  {
    // Made empty first so that the database, and the journal SQLite gives the same mode, is owner only.
    QFile file(fresh);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      refuse(path, QStringLiteral("the file cannot be made"), kUnwritableAdvice);
    }
  }
  openDatabase(fresh);
  std::vector<QString> carried;
  try {
    carried = carryOverSectionFiles();
    if (checkRestored) checkRestored();
  } catch (...) {
    // Refused before anything was written: the folder is left as it was found.
    closeDatabase();
    QFile::remove(fresh);
    QFile::remove(fresh + QStringLiteral("-journal"));
    throw;
  }
  if (commit(true) != ServiceCommit::committed) refuse(path, QStringLiteral("it cannot be written"), kUnwritableAdvice);
  closeDatabase();
  QSqlDatabase::removeDatabase(connection_);
  // Put in place whole: a start that stops before this leaves no store under the database's name.
  QFile::remove(fresh + QStringLiteral("-journal"));
  if (!QFile::rename(fresh, path) || !syncFolder(folder_)) {
    refuse(path, QStringLiteral("the file cannot be put in place"), kUnwritableAdvice);
  }
  openDatabase(path);
  for (const QString &file : carried) QFile::remove(file);
}

ServiceStoreStep ServiceStateStore::step(const QString &name) {
  return hook_ ? hook_(name) : ServiceStoreStep::proceed;
}

ServiceCommit ServiceStateStore::write(const std::vector<std::pair<Section *, QByteArray>> &changes, bool &durable) {
  durable = false;
  QSqlDatabase database = QSqlDatabase::database(connection_, false);
  QSqlQuery query(database);
  if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) return ServiceCommit::failed;
  const auto abandon = [&](ServiceStoreStep at) {
    QSqlQuery(database).exec(QStringLiteral("ROLLBACK"));
    if (at == ServiceStoreStep::stop) stopped_ = true;
    return at == ServiceStoreStep::stop ? ServiceCommit::stopped : ServiceCommit::failed;
  };
  if (!hasSectionsTable_ && !query.exec(QStringLiteral("CREATE TABLE sections (name TEXT PRIMARY KEY NOT NULL, "
                                                       "body BLOB NOT NULL) WITHOUT ROWID"))) {
    return abandon(ServiceStoreStep::fail);
  }
  // An earlier layout becomes the current one in the same transaction that writes every section anew
  // (the second layout's manifest is written over).
  if (!hasCurrentLayout_ &&
      (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS manifest (id INTEGER PRIMARY KEY NOT NULL CHECK (id = "
                                  "1), body BLOB NOT NULL, digest BLOB NOT NULL)")) ||
       !query.exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion)))) {
    return abandon(ServiceStoreStep::fail);
  }
  for (const auto &[section, bytes] : changes) {
    const ServiceStoreStep at = step(QStringLiteral("write ") + section->of.name);
    if (at != ServiceStoreStep::proceed) return abandon(at);
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO sections (name, body) VALUES (?, ?)"));
    query.addBindValue(section->of.name);
    query.addBindValue(bytes);
    if (!query.exec()) return abandon(ServiceStoreStep::fail);
  }
  const ServiceStoreStep beforeManifest = step(QStringLiteral("write manifest"));
  if (beforeManifest != ServiceStoreStep::proceed) return abandon(beforeManifest);
  const QByteArray manifest = manifestWith(changes);
  query.prepare(QStringLiteral("INSERT OR REPLACE INTO manifest (id, body, digest) VALUES (1, ?, ?)"));
  query.addBindValue(manifest);
  query.addBindValue(sha256(manifest));
  if (!query.exec()) return abandon(ServiceStoreStep::fail);
  const ServiceStoreStep beforeCommit = step(QStringLiteral("commit"));
  if (beforeCommit != ServiceStoreStep::proceed) return abandon(beforeCommit);
  if (!query.exec(QStringLiteral("COMMIT"))) return abandon(ServiceStoreStep::fail);
  hasSectionsTable_ = true;
  hasCurrentLayout_ = true;
  durable = true;
  if (step(QStringLiteral("committed")) == ServiceStoreStep::stop) {
    stopped_ = true;
    return ServiceCommit::stopped;
  }
  return ServiceCommit::committed;
}

QByteArray ServiceStateStore::manifestWith(const std::vector<std::pair<Section *, QByteArray>> &changes) const {
  Json digests = Json::object();
  for (const Section &section : sections_) {
    const QByteArray *bytes = &section.committed;
    for (const auto &[changed, written] : changes) {
      if (changed == &section) bytes = &written;
    }
    if (!bytes->isEmpty()) digests[section.of.name.toStdString()] = digestText(*bytes);
  }
  return writeCanonicalJsonBytes(Json{{"layout", kSchemaVersion}, {"sections", std::move(digests)}});
}

ServiceCommit ServiceStateStore::commitChanged() { return commit(false); }

ServiceCommit ServiceStateStore::commit(bool everySection) {
  if (stopped_) return ServiceCommit::stopped;
  std::vector<std::pair<Section *, QByteArray>> changes;
  for (Section &section : sections_) {
    if (!everySection && !section.of.changed()) continue;
    QByteArray bytes = writeCanonicalJsonBytes(section.of.save());
    if (bytes == section.committed) {
      section.of.keep();
      continue;
    }
    changes.emplace_back(&section, std::move(bytes));
  }
  bool durable = changes.empty();
  const ServiceCommit outcome = changes.empty() ? ServiceCommit::committed : write(changes, durable);
  for (auto &[section, bytes] : changes) {
    if (durable) {
      section->committed = std::move(bytes);
      section->of.keep();
    } else {
      section->of.putBack();
    }
  }
  std::vector<std::function<void()>> actions = std::move(afterCommit_);
  afterCommit_.clear();
  if (outcome == ServiceCommit::committed) {
    for (const auto &action : actions) action();
  }
  return outcome;
}

std::optional<QString> ServiceStateStore::sectionChangedUnseen() const {
  for (const Section &section : sections_) {
    if (!section.of.changed() && writeCanonicalJsonBytes(section.of.save()) != section.committed) {
      return section.of.name;
    }
  }
  return std::nullopt;
}

std::map<QString, QByteArray> ServiceStateStore::snapshot() const {
  std::map<QString, QByteArray> sections;
  for (const Section &section : sections_) sections[section.of.name] = writeCanonicalJsonBytes(section.of.save());
  return sections;
}

}  // namespace qf::testing
