#include "control_plane_service/service_state_store.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <fcntl.h>
#include <unistd.h>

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

// The records' layout in the database; a database of another one is not read.
constexpr int kSchemaVersion = 1;

const char *const kUnreadableAdvice =
    "Move the file aside to start the service with no records, or put back a copy of it that can be read.";
const char *const kUnwritableAdvice =
    "Free space on its disk and make the file and its folder writable for this user, then start the service again.";

QString nextConnectionName() {
  static std::atomic<quint64> counter{0};
  return QStringLiteral("qf-service-store-%1").arg(++counter);
}

QString lastErrorOf(const QSqlQuery &query) { return query.lastError().text().trimmed(); }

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
  try {
    if (!QDir(folder_).exists() && !QDir().mkpath(folder_)) {
      refuse(folder_, QStringLiteral("the folder cannot be made"),
             "Check that its parent folder exists and is writable for this user.");
    }
    QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = databasePath();
    if (!QFile::exists(path)) {
      // Made empty first so that the database, and the journal SQLite gives the same mode, is owner only.
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        refuse(path, QStringLiteral("the file cannot be made"), kUnwritableAdvice);
      }
      file.close();
      syncFolder(folder_);
    }
    openDatabase(path);
  } catch (...) {
    QSqlDatabase::removeDatabase(connection_);
    throw;
  }
}

ServiceStateStore::~ServiceStateStore() {
  {
    QSqlDatabase database = QSqlDatabase::database(connection_, false);
    if (database.isOpen()) database.close();
  }
  QSqlDatabase::removeDatabase(connection_);
}

QString ServiceStateStore::databasePath() const {
  return folder_.isEmpty() ? QString() : QDir(folder_).filePath(QString::fromLatin1(kDatabaseFile));
}

void ServiceStateStore::refuse(const QString &file, const QString &reason, const char *advice) const {
  throw ServiceStoreUnreadable(QStringLiteral("The local service's records in %1 cannot be used (%2): the service "
                                              "does not start over them. %3")
                                   .arg(file, reason, QString::fromLatin1(advice))
                                   .toStdString());
}

void ServiceStateStore::openDatabase(const QString &path) {
  const QString shown = folder_.isEmpty() ? QStringLiteral("memory") : path;
  QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
  if (!database.isValid()) {
    refuse(shown, QStringLiteral("Qt's SQLite driver is not installed"),
           "Install the package libqt6sql6-sqlite (scripts/setup installs it), then start the service again.");
  }
  database.setDatabaseName(path);
  if (!database.open()) refuse(shown, database.lastError().text().trimmed(), kUnreadableAdvice);
  // In memory nothing is flushed. On disk the connection holds the file for itself (a second service
  // over the same folder would write over this one's records), and every commit reaches the disk
  // before it returns.
  const QStringList pragmas =
      folder_.isEmpty()
          ? QStringList{QStringLiteral("PRAGMA journal_mode=MEMORY"), QStringLiteral("PRAGMA synchronous=OFF")}
          : QStringList{QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"), QStringLiteral("PRAGMA journal_mode=WAL"),
                        QStringLiteral("PRAGMA synchronous=FULL")};
  for (const QString &pragma : pragmas) {
    QSqlQuery query(database);
    if (query.exec(pragma)) continue;
    const QString error = lastErrorOf(query);
    if (error.contains(QStringLiteral("locked"))) {
      refuse(shown, QStringLiteral("another running service holds it"),
             "Stop the other local service that uses this folder, then start this one again.");
    }
    refuse(shown, error, kUnreadableAdvice);
  }
}

void ServiceStateStore::addSection(ServiceStateSection section) {
  for (const Section &added : sections_) {
    if (added.of.name == section.name) throw std::logic_error("Two service state sections share a name.");
  }
  sections_.push_back(Section{std::move(section), {}});
}

std::map<QString, QByteArray> ServiceStateStore::readRows() {
  const QString shown = folder_.isEmpty() ? QStringLiteral("memory") : databasePath();
  QSqlDatabase database = QSqlDatabase::database(connection_, false);
  QSqlQuery query(database);
  if (!query.exec(QStringLiteral("PRAGMA quick_check")) || !query.next()) {
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  }
  if (query.value(0).toString() != QLatin1String("ok")) {
    refuse(shown, QStringLiteral("it is damaged: ") + query.value(0).toString(), kUnreadableAdvice);
  }
  if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sections'")) ||
      !query.next()) {
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  }
  hasTable_ = query.value(0).toInt() == 1;
  std::map<QString, QByteArray> rows;
  if (!hasTable_) return rows;
  if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  }
  if (query.value(0).toInt() != kSchemaVersion) {
    refuse(shown, QStringLiteral("its records are laid out as another version of the service lays them out"),
           kUnreadableAdvice);
  }
  if (!query.exec(QStringLiteral("SELECT name, body FROM sections")))
    refuse(shown, lastErrorOf(query), kUnreadableAdvice);
  while (query.next()) rows[query.value(0).toString()] = query.value(1).toByteArray();
  return rows;
}

void ServiceStateStore::restoreFrom(Section &section, const QByteArray &bytes, const QString &file) {
  const std::optional<Json> parsed = parseStrictJson(bytes);
  if (!parsed || !parsed->is_object()) {
    refuse(file, QStringLiteral("the %1 records do not parse").arg(section.of.name), kUnreadableAdvice);
  }
  try {
    section.of.restore(*parsed);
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
    restoreFrom(section, file.readAll(), path);
    carried.push_back(path);
  }
  return carried;
}

void ServiceStateStore::open() {
  const QString shown = folder_.isEmpty() ? QStringLiteral("memory") : databasePath();
  const std::map<QString, QByteArray> rows = readRows();
  for (const auto &[name, bytes] : rows) {
    bool known = false;
    for (const Section &section : sections_) known = known || section.of.name == name;
    if (!known)
      refuse(shown, QStringLiteral("it holds %1 records this service does not keep").arg(name), kUnreadableAdvice);
  }
  std::vector<QString> carried;
  if (!hasTable_ && !folder_.isEmpty()) {
    // A folder of the earlier layout: one JSON file per section, read this once.
    carried = carryOverSectionFiles();
  } else {
    for (Section &section : sections_) {
      const auto row = rows.find(section.of.name);
      if (row != rows.end()) restoreFrom(section, row->second, shown);
    }
  }
  // Every section starts from a committed state, so a failed commit has one to go back to; the copies
  // a group kept for an earlier store are not this one's.
  if (commit(true) != ServiceCommit::committed)
    refuse(shown, QStringLiteral("it cannot be written"), kUnwritableAdvice);
  for (const QString &path : carried) QFile::remove(path);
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
  if (!hasTable_ && (!query.exec(QStringLiteral("CREATE TABLE sections (name TEXT PRIMARY KEY NOT NULL, "
                                                "body BLOB NOT NULL) WITHOUT ROWID")) ||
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
  const ServiceStoreStep beforeCommit = step(QStringLiteral("commit"));
  if (beforeCommit != ServiceStoreStep::proceed) return abandon(beforeCommit);
  if (!query.exec(QStringLiteral("COMMIT"))) return abandon(ServiceStoreStep::fail);
  hasTable_ = true;
  durable = true;
  if (step(QStringLiteral("committed")) == ServiceStoreStep::stop) {
    stopped_ = true;
    return ServiceCommit::stopped;
  }
  return ServiceCommit::committed;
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
