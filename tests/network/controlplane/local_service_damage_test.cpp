// The state folder of the standalone local service, as it leaves it after SIGTERM, after SIGKILL and
// after a SIGKILL in the middle of a commit (SQLite has written some of the commit's pages into the
// database, and its log holds what they were), damaged one file at a time: every file cut to half,
// emptied, one byte changed (at a quarter, half and three quarters of it) or removed, every folder
// removed, one byte of each field of the database's own header that every database of the service
// holds alike, and the fields of the log's header that SQLite acts on before it puts back a page.
// Each start over such a folder either stops with one line naming the damaged file and what to do,
// leaving the file and the database as it found them, or starts with every record it acknowledged,
// the database no longer than it was, and takes a new one; a damaged field of the log's header is
// refused naming the log alone. A section written whole but without its keys is refused like a
// damaged one. A SIGTERM leaves the database alone in the folder, with no log beside it, and a
// start that changes nothing writes nothing. One household's folder, copied for every row. Two
// services started at once over one folder give one service; the other says why it does not start. A
// stop answers a request still arriving 503 and ends with 0.
#include "local_service_household.h"
#include "security/crypto/sha256.h"
#include "support/test_helpers.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <vector>

namespace qf {
namespace {

using testing::copyFolder;
using testing::Household;
using testing::keptClip;
using testing::kServiceDatabase;
using testing::readFile;
using testing::writeFile;
using testing::ServiceStateLayout;

// The standalone service over a folder, from its start to its end.
class StandaloneService {
 public:
  StandaloneService(const QString &folder, const QString &caFile) : caFile_(caFile) {
    process_.start(QStringLiteral(QF_CONTROL_PLANE_SERVICE),
                   {QStringLiteral("--state-dir=") + folder, QStringLiteral("0"), caFile});
  }
  ~StandaloneService() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished();
  }

  // Whether it came to listen: waits until it says where, or ends.
  bool started() {
    while (!output_.contains("\nca=") && process_.state() != QProcess::NotRunning) {
      process_.waitForReadyRead(100);
      output_ += process_.readAllStandardOutput();
    }
    return output_.contains("\nca=");
  }
  // What it wrote on standard error before it ended; waits for the end.
  QString refusal() {
    process_.waitForFinished(60'000);
    return QString::fromUtf8(process_.readAllStandardError()).section(QLatin1Char('\n'), 0, 0);
  }
  qint64 processId() const { return process_.processId(); }
  int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }
  // Sends `signal` and waits for the end; whether it ended of its own accord with 0.
  bool stop(int signal) {
    ::kill(static_cast<pid_t>(process_.processId()), signal);
    process_.waitForFinished(60'000);
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
  }

  // A connection to it, once encrypted, or none.
  std::unique_ptr<QSslSocket> connect() {
    if (!started()) return nullptr;
    const QByteArray origin = output_.mid(output_.indexOf("origin=") + 7).split('\n').value(0);
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile_));
    socket->setSslConfiguration(tls);
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), QUrl(QString::fromLatin1(origin)).port());
    return socket->waitForEncrypted(30'000) ? std::move(socket) : nullptr;
  }
  // What arrives on `socket` until it closes.
  static QByteArray answerOn(QSslSocket &socket) {
    QByteArray received;
    while (socket.waitForReadyRead(30'000)) received += socket.readAll();
    return received + socket.readAll();
  }

  // One POST with a JSON body: the status and the JSON answered.
  std::pair<int, Json> post(const QByteArray &path, const Json &body) {
    const auto socket = connect();
    if (!socket) return {0, Json()};
    const QByteArray payload = writeCanonicalJsonBytes(body);
    socket->write("POST " + path +
                  " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: " +
                  QByteArray::number(payload.size()) + "\r\n\r\n" + payload);
    const QByteArray received = answerOn(*socket);
    const int status = received.mid(9, 3).toInt();
    const auto answer = parseStrictJson(received.mid(received.indexOf("\r\n\r\n") + 4));
    return {status, answer.value_or(Json())};
  }

 private:
  QString caFile_;
  QProcess process_;
  QByteArray output_;
};

// Every section a service reads from `folder`, read from a copy so that the folder stays as it is.
std::map<QString, QByteArray> recordsIn(const QString &folder, const QString &scratch) {
  copyFolder(folder, scratch);
  testing::ControlPlaneTestService service;
  try {
    service.keepStateIn(scratch);
  } catch (const testing::ServiceStoreUnreadable &refused) {
    ADD_FAILURE() << refused.what();
  }
  return service.keptState();
}

// Writes section `name` of the database in `folder` as `bytes`, as the service writes a section
// (with its digest): what a fault of a group that wrote out a section without its keys would leave.
void writeSectionAsKept(const QString &folder, const QString &name, const QByteArray &bytes,
                        const std::vector<QString> &sections) {
  std::map<QString, Json> kept;
  testing::ServiceStateStore store(folder);
  for (const QString &section : sections) {
    store.addSection(testing::ServiceStateSection{
        section, [&, section] { return section == name ? parseStrictJsonOrThrow(bytes.toStdString()) : kept[section]; },
        [&, section](const Json &state, ServiceStateLayout) { kept[section] = state; },
        [&, section] { return section == name; }, [] {}, [] {}});
  }
  store.open();
}

struct Damage {
  std::string name;
  std::function<void(const QString &path)> apply;
  // Whether every start refuses it naming this file alone.
  bool refusedNamingIt = false;
};

std::vector<Damage> damagesOf(const QFileInfo &entry) {
  const auto removed = [](const QString &path) {
    QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
  };
  if (entry.isDir()) return {{"removed", removed}};
  // The byte at `at(size)` of a file of `size` bytes, inverted.
  const auto invertedAt = [](std::function<qsizetype(qsizetype)> at) {
    return [at = std::move(at)](const QString &path) {
      QByteArray bytes = readFile(path);
      const qsizetype where = at(bytes.size());
      bytes[where] = static_cast<char>(~bytes[where]);
      writeFile(path, bytes);
    };
  };
  const auto changedAt = [&](int quarter) {
    return invertedAt([quarter](qsizetype size) { return size * quarter / 4; });
  };
  struct NamedByte {
    const char *name;
    qsizetype at;
  };
  const auto invertEach = [&](std::vector<Damage> &into, const std::vector<NamedByte> &bytes,
                              bool refusedNamingIt = false) {
    for (const NamedByte &byte : bytes)
      into.push_back({byte.name, invertedAt([at = byte.at](qsizetype) { return at; }), refusedNamingIt});
  };
  if (entry.size() == 0) {
    return {{"a byte written into it", [](const QString &path) { writeFile(path, "\x5a"); }}, {"removed", removed}};
  }
  std::vector<Damage> damages{
      {"cut to half", [](const QString &path) { writeFile(path, readFile(path).left(QFileInfo(path).size() / 2)); }},
      {"emptied", [](const QString &path) { writeFile(path, QByteArray()); }},
      {"one byte changed at a quarter", changedAt(1)},
      {"one byte changed at half", changedAt(2)},
      {"one byte changed at three quarters", changedAt(3)},
      {"removed", removed}};
  if (entry.fileName() == QString::fromLatin1(testing::ServiceStateStore::kJournalFile)) {
    // Bytes of the first page the log holds, where its header (one sector) ends: its page number, the
    // last bytes of the page (where its records are) and its checksum.
    const QByteArray log = readFile(entry.filePath());
    const auto u32 = [&log](qsizetype at) { return qFromBigEndian<quint32>(log.constData() + at); };
    if (log.size() < 28) return damages;
    const qsizetype page = static_cast<qsizetype>(u32(20));
    const qsizetype pageSize = static_cast<qsizetype>(u32(24));
    invertEach(damages, {{"the number of the first page it holds changed", page + 3},
                         {"one byte changed at the end of the first page it holds", page + 4 + pageSize - 8},
                         {"the checksum of the first page it holds changed", page + 4 + pageSize + 3}});
    // What SQLite does before it puts back a page: it makes the database as long as the header says
    // the commit found it (a byte of that size inverted makes it grow to a sparse 1 MiB up to 17.5 TB,
    // a page less cuts a page of records off), and it puts back only as many of the first part's
    // pages as its header counts (a bit of the count cleared, down to none, leaves pages the commit
    // wrote over as they are). Each is the log's own damage, refused by its name before SQLite
    // touches either file.
    invertEach(damages,
               {{"the database size in its header, its first byte", 16},
                {"the database size in its header, its second byte", 17},
                {"the database size in its header, its third byte", 18},
                {"the database size in its header, its last byte", 19}},
               true);
    damages.push_back({"the database size in its header one page less",
                       [](const QString &path) {
                         QByteArray bytes = readFile(path);
                         qToBigEndian<quint32>(qFromBigEndian<quint32>(bytes.constData() + 16) - 1, bytes.data() + 16);
                         writeFile(path, bytes);
                       },
                       true});
    for (int bit = 0; bit < 8; ++bit) {
      if ((u32(8) & (1u << bit)) == 0) continue;
      damages.push_back({"bit " + std::to_string(bit) + " of the count of its first part's pages cleared",
                         [bit](const QString &path) {
                           QByteArray bytes = readFile(path);
                           bytes[11] = static_cast<char>(bytes[11] & ~(1 << bit));
                           writeFile(path, bytes);
                         },
                         true});
    }
    return damages;
  }
  if (entry.fileName() != kServiceDatabase) return damages;
  // A byte of a record itself, where the database's own checks see nothing amiss.
  if (readFile(entry.filePath()).contains("\"displayNames\"")) {
    damages.push_back({"one byte changed inside the sharing records", [](const QString &path) {
                         QByteArray bytes = readFile(path);
                         const qsizetype at = bytes.indexOf("\"displayNames\"");
                         bytes[at + 1] = 'D';
                         writeFile(path, bytes);
                       }});
  }
  // One byte of each field of the header that every database of the service holds alike, inverted:
  // SQLite opens some of them read-only or reads their text otherwise.
  invertEach(damages, {{"the header's page size", 16},
                       {"the header's write version", 18},
                       {"the header's read version", 19},
                       {"the header's largest payload fraction", 21},
                       {"the header's smallest payload fraction", 22},
                       {"the header's leaf payload fraction", 23},
                       {"the header's text encoding, its first byte", 56},
                       {"the header's text encoding, its last byte", 59}});
  return damages;
}

// What a SIGKILL in the middle of a commit of the database in `from` leaves, made in `to`: SQLite has
// already written some of the commit's pages into the database (to make room in a cache of one page)
// and its log holds what they were. The commit is then taken back in `from`.
void interruptCommit(const QString &from, const QString &to) {
  const QString connection = QStringLiteral("interrupted-commit");
  {
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    database.setDatabaseName(QDir(from).filePath(kServiceDatabase));
    ASSERT_TRUE(database.open());
    QSqlQuery query(database);
    for (const char *pragma : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=TRUNCATE",
                               "PRAGMA synchronous=FULL", "PRAGMA cache_size=1", "PRAGMA cache_spill=1"}) {
      ASSERT_TRUE(query.exec(QString::fromLatin1(pragma))) << pragma;
    }
    ASSERT_TRUE(query.exec(QStringLiteral("BEGIN IMMEDIATE")));
    query.prepare(QStringLiteral("UPDATE sections SET body = ?"));
    query.addBindValue(QByteArray(5000, 'x'));
    ASSERT_TRUE(query.exec());
    copyFolder(from, to);
    ASSERT_TRUE(query.exec(QStringLiteral("ROLLBACK")));
  }
  QSqlDatabase::removeDatabase(connection);
}

// Every file and folder below `folder`, as paths relative to it.
QStringList entriesOf(const QString &folder) {
  QStringList entries;
  QDirIterator walk(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
  while (walk.hasNext()) entries.append(QDir(folder).relativeFilePath(walk.next()));
  entries.sort();
  return entries;
}

TEST(LocalServiceDamage, EachFileOfTheFolderDamagedIsRefusedByNameOrReadWhole) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const auto path = [&](const char *name) { return root.filePath(QString::fromLatin1(name)); };
  const QString caFile = path("ca.pem");
  QString ownerId;
  QString ownerDeviceKeyId;
  std::vector<QString> sections;
  {
    // A household with a Recovery Kit and a clip in the cloud, kept by a stopped service.
    Household household;
    household.setUpKit();
    ownerId = household.ownerId();
    ownerDeviceKeyId = household.service().accountDevices(ownerId).at(0).deviceKeyId;
    const QByteArray ciphertext = QByteArray("sealed clip bytes ").repeated(300);
    const QString assetId = canonicalBase64Url(QByteArray(16, 'a'));
    writeFile(household.service().eventMedia().storedCiphertextPath(assetId), ciphertext);
    household.service().eventMedia().restoreState(
        keptClip(assetId, household.home(), household.porch().id, ownerId, ciphertext), ServiceStateLayout::current);
    EXPECT_EQ(household.camerasSeenBy("member"), "Porch");
    household.copyStateTo(path("seed"));
    for (const auto &[name, bytes] : household.service().keptState()) sections.push_back(name);
  }

  struct Row {
    std::string image;
    std::string file;
    std::string damage;
    bool refused;
  };
  std::vector<Row> rows;
  const QString journalFile = QString::fromLatin1(testing::ServiceStateStore::kJournalFile);
  const auto challenge = [&](StandaloneService &running) {
    return running.post("/v1/control-plane/auth/challenges", Json{{"accountId", ownerId.toStdString()},
                                                                  {"deviceKeyId", ownerDeviceKeyId.toStdString()},
                                                                  {"action", "access_token.issue"}});
  };
  // Every start over each file of the image in `folder` damaged, whose records are `truth`.
  const auto damageEach = [&](const std::string &image, const QString &folder, const QStringList &files,
                              const std::map<QString, QByteArray> &truth) {
    for (const QString &file : files) {
      for (const Damage &damage : damagesOf(QFileInfo(QDir(folder).filePath(file)))) {
        SCOPED_TRACE(image + ": " + file.toStdString() + " " + damage.name);
        const QString damaged = path("damaged");
        copyFolder(folder, damaged);
        const QString target = QDir(damaged).filePath(file);
        const QString database = QDir(damaged).filePath(kServiceDatabase);
        damage.apply(target);
        const QByteArray damagedBytes = readFile(target);
        const QByteArray databaseBytes = readFile(database);
        StandaloneService start(damaged, caFile);
        rows.push_back(Row{image, file.toStdString(), damage.name, !start.started()});
        if (start.started()) {
          EXPECT_FALSE(damage.refusedNamingIt) << "started over it";
          EXPECT_TRUE(start.stop(SIGTERM));
          // A log takes the database back to the size its commit found it at: a start grows it by no
          // page (and a file grown to a sparse terabyte is not copied to be read).
          const qint64 grown = QFileInfo(database).size() - databaseBytes.size();
          EXPECT_LE(grown, 0) << "the start grew the database";
          if (grown > 0) continue;
          EXPECT_EQ(recordsIn(damaged, path("scratch")), truth);
          // What it read it can also add to.
          StandaloneService again(damaged, caFile);
          EXPECT_EQ(challenge(again).first, 201);
          EXPECT_TRUE(again.stop(SIGTERM));
          continue;
        }
        const std::string refusal = start.refusal().toStdString();
        EXPECT_EQ(start.exitCode(), 1) << refusal;
        // A log emptied or removed leaves nothing of itself: the database it would have taken back
        // is refused.
        const bool logGone = file == journalFile && (damagedBytes.isEmpty() || !QFileInfo::exists(target));
        EXPECT_NE(refusal.find((logGone ? database : target).toStdString()), std::string::npos) << refusal;
        if (damage.refusedNamingIt) {
          EXPECT_TRUE(refusal.starts_with("The local service's records in " + target.toStdString() + " cannot be used"))
              << refusal;
        }
        EXPECT_TRUE(refusal.find("Move the folder aside") != std::string::npos ||
                    refusal.find("Put back the file") != std::string::npos)
            << refusal;
        EXPECT_EQ(readFile(target), damagedBytes);
        EXPECT_EQ(readFile(database), databaseBytes);
      }
    }
  };
  std::map<QString, QByteArray> termTruth;
  for (const int signal : {SIGTERM, SIGKILL}) {
    const std::string image = signal == SIGTERM ? "after SIGTERM" : "after SIGKILL";
    SCOPED_TRACE(image);
    const QString folder = path(signal == SIGTERM ? "term" : "kill");
    copyFolder(path("seed"), folder);
    // The service commits one request of its own before the signal.
    QString challengeId;
    {
      StandaloneService running(folder, caFile);
      ASSERT_TRUE(running.started());
      const auto [status, answer] = challenge(running);
      ASSERT_EQ(status, 201);
      challengeId = QString::fromStdString(answer.at("challengeId").get<std::string>());
      EXPECT_EQ(running.stop(signal), signal == SIGTERM);
    }
    const QStringList files = entriesOf(folder);
    const std::map<QString, QByteArray> truth = recordsIn(folder, path("scratch"));
    ASSERT_EQ(truth.size(), sections.size());
    EXPECT_TRUE(truth.at(QStringLiteral("accounts")).contains(challengeId.toUtf8()));
    EXPECT_TRUE(truth.at(QStringLiteral("sharing")).contains(ownerId.toUtf8()));
    // The log holds nothing between two requests; a clean stop leaves none at all.
    const QFileInfo journal(QDir(folder).filePath(journalFile));
    if (signal == SIGTERM) {
      EXPECT_FALSE(journal.exists());
      EXPECT_EQ(files.join(' ').toStdString(),
                "media media/" + canonicalBase64Url(QByteArray(16, 'a')).toStdString() + ".qfc records.sqlite3");
      termTruth = truth;
    } else {
      EXPECT_EQ(journal.size(), 0);
    }
    damageEach(image, folder, files, truth);
  }
  {
    // A commit that did not finish is taken back whole: its database and its log, damaged.
    const std::string image = "after a SIGKILL in the middle of a commit";
    SCOPED_TRACE(image);
    const QString folder = path("mid-commit");
    copyFolder(path("term"), path("committing"));
    ASSERT_NO_FATAL_FAILURE(interruptCommit(path("committing"), folder));
    ASSERT_GT(QFileInfo(QDir(folder).filePath(journalFile)).size(), 0);
    ASSERT_NE(readFile(QDir(folder).filePath(kServiceDatabase)),
              readFile(QDir(path("term")).filePath(kServiceDatabase)));
    EXPECT_EQ(recordsIn(folder, path("scratch")), termTruth);
    damageEach(image, folder, {kServiceDatabase, journalFile}, termTruth);
  }
  // What a damaged file leaves no start may pass over: the database emptied or removed, a field of its
  // header changed, a clip's ciphertext changed or removed; and a log cut short or changed in a page it
  // takes back.
  for (const Row &row : rows) {
    const bool mustRefuse =
        (row.file == kServiceDatabase.toStdString() &&
         (row.damage == std::string("emptied") || row.damage == std::string("removed") ||
          row.damage.starts_with("the header's"))) ||
        row.file.starts_with("media") ||
        (row.image.starts_with("after a SIGKILL in") && row.file == journalFile.toStdString() &&
         (row.damage == std::string("cut to half") || row.damage.find("first page") != std::string::npos));
    if (mustRefuse) EXPECT_TRUE(row.refused) << row.image << ": " << row.file << " " << row.damage;
  }

  // A section that parses but lacks its keys is refused like a damaged one, whichever section it is.
  for (const QString &section : sections) {
    SCOPED_TRACE(section.toStdString());
    const QString folder = path("empty-section");
    copyFolder(path("term"), folder);
    writeSectionAsKept(folder, section, "{}", sections);
    StandaloneService start(folder, caFile);
    ASSERT_FALSE(start.started());
    const std::string refusal = start.refusal().toStdString();
    EXPECT_NE(refusal.find(QDir(folder).filePath(kServiceDatabase).toStdString()), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("the " + section.toStdString() + " records have a shape this service does not read"),
              std::string::npos)
        << refusal;
  }

  // A start that changes nothing writes nothing, and stops leaving the folder as it found it.
  const QString again = path("again");
  copyFolder(path("term"), again);
  const QByteArray before = readFile(QDir(again).filePath(kServiceDatabase));
  {
    StandaloneService start(again, caFile);
    ASSERT_TRUE(start.started());
    EXPECT_TRUE(start.stop(SIGTERM));
  }
  EXPECT_EQ(readFile(QDir(again).filePath(kServiceDatabase)), before);
  EXPECT_EQ(entriesOf(again), entriesOf(path("term")));
}

TEST(LocalServiceStart, TwoServicesStartedAtOnceOnOneFolderGiveOne) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString folder = root.filePath(QStringLiteral("state"));
  for (int round = 0; round < 2; ++round) {
    // The first round makes the store, the second opens it.
    SCOPED_TRACE(round);
    StandaloneService first(folder, root.filePath(QStringLiteral("first.pem")));
    StandaloneService second(folder, root.filePath(QStringLiteral("second.pem")));
    const bool firstStarted = first.started();
    const bool secondStarted = second.started();
    ASSERT_NE(firstStarted, secondStarted);
    StandaloneService &refused = firstStarted ? second : first;
    const std::string refusal = refused.refusal().toStdString();
    EXPECT_EQ(refused.exitCode(), 1);
    EXPECT_NE(refusal.find(QDir(folder).filePath(kServiceDatabase).toStdString()), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("another running service holds it"), std::string::npos) << refusal;
    EXPECT_TRUE((firstStarted ? first : second).stop(SIGTERM));
  }
}

TEST(LocalServiceStart, AStopAnswersARequestStillArriving503AndEndsCleanly) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString folder = root.filePath(QStringLiteral("state"));
  StandaloneService running(folder, root.filePath(QStringLiteral("ca.pem")));
  const auto socket = running.connect();
  ASSERT_TRUE(socket);
  // A head whose body never comes: the request is still arriving when the stop begins.
  socket->write(
      "POST /v1/control-plane/auth/challenges HTTP/1.1\r\ncontent-type: application/json\r\n"
      "content-length: 64\r\n\r\n{");
  ASSERT_TRUE(socket->waitForBytesWritten(30'000));
  ::kill(static_cast<pid_t>(running.processId()), SIGTERM);
  const QByteArray answer = StandaloneService::answerOn(*socket);
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 503 Service Unavailable")) << answer.toStdString();
  EXPECT_TRUE(answer.contains("\"service_unavailable\"")) << answer.toStdString();
  EXPECT_TRUE(running.stop(SIGTERM));
  EXPECT_EQ(entriesOf(folder), (QStringList{QStringLiteral("media"), kServiceDatabase}));
}

}  // namespace
}  // namespace qf
