// The local control-plane service keeps what a server keeps across restarts when it is given a state
// folder: an owner's account, device and access token, the Space's enrolled camera, a confirmed pair
// and its credentials, and cloud media records, all read back by a fresh service over the same folder
// from its one owner-only database (the household's records through a restart are the application's
// own restart test). A folder of an earlier layout, one JSON file per section or the first database
// with its log, is carried over into the database once (a store that cannot be read is refused: the
// records and damage tests). What the earlier layouts did not keep reads as the service serves it now:
// a Space camera kept with the former capacity of two serves four viewers, and a member's grant kept
// without the spans it was held is held from the membership's start; the current layout lacking them
// is refused.
#include "local_service_household.h"
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "core/secure_random_bytes.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/pairing/pairing_api_client.h"
#include "network/wire/canonical_base64url.h"
#include "security/crypto/sha256.h"
#include "security/identity/camera_device_identity.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qf {
namespace {

using testing::ControlPlaneTestService;

const QString kProof = QString(42, QLatin1Char('P')) + QLatin1Char('A');

CameraDeviceIdentity stateCameraIdentity() {
  QByteArray scalar(32, '\x21');
  scalar[31] = 7;
  return CameraDeviceIdentity(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
}

QByteArray bearerOf(const PairCredential &credential) {
  return QByteArray(reinterpret_cast<const char *>(credential.accessToken().data()),
                    static_cast<qsizetype>(credential.accessToken().size()));
}

// What a first run leaves: an owner with a Space and a camera, and a confirmed live pair.
struct FirstRun {
  QString accountId;
  QByteArray accessToken;
  QString spaceId;
  QString cameraId;
  PairCredential cameraCredential;
  PairCredential viewerCredential;
};

FirstRun runOnce(ControlPlaneTestService &service, const QString &keychainFile) {
  testing::ControlPlaneClientStack stack(std::make_unique<testing::FileBackedKeychain>(keychainFile), service.origin(),
                                         service.trustedAuthorities());
  auto request = waitForTask(stack.ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
  const AccountEnrollment enrollment = waitForTask(stack.service.bootstrapOwnerOrResume(request));
  const AccountSession session = waitForTask(stack.service.authenticateEnrollment());
  auto cameraRequest = ControlPlaneCameraEnrollmentRequest::fromIdentity(stateCameraIdentity(), QStringLiteral("Porch"))
                           .withIdempotencyKey(canonicalBase64Url(secureRandomBytes(32)));
  const auto camera =
      waitForTask(enrollCamera(*stack.makeClient(), session.accessToken(), cameraRequest, session.spaceId()));

  PairingApiClientOptions options;
  options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service.trustedAuthorities());
  PairingApiClient pairing(false, service.baseUri(), std::move(options));
  const PairingOffer offer =
      waitForTask(pairing.createOffer(QStringLiteral("qf_camera"), kProof, PairingPurpose::legacyLive));
  const PairingJoinResult joined = waitForTask(pairing.joinOffer(
      offer.pairId, QStringLiteral("qf_viewer"), offer.pairingSecret, kProof, PairingPurpose::legacyLive));
  waitForTask(pairing.confirm(offer.pairId, QStringLiteral("qf_viewer"), PairingRole::viewer, kProof,
                              joined.confirmationCode, PairingPurpose::legacyLive));
  const auto cameraConfirmed =
      waitForTask(pairing.confirm(offer.pairId, QStringLiteral("qf_camera"), PairingRole::camera, kProof,
                                  joined.confirmationCode, PairingPurpose::legacyLive));
  const auto viewerStatus = waitForTask(pairing.pollStatus(offer.pairId, QStringLiteral("qf_viewer"),
                                                           PairingRole::viewer, kProof, PairingPurpose::legacyLive));
  EXPECT_TRUE(cameraConfirmed.credential.has_value());
  EXPECT_TRUE(viewerStatus.credential.has_value());
  const PairCredential cameraSide = *cameraConfirmed.credential;
  const PairCredential viewer = *viewerStatus.credential;
  pairing.close();
  const QByteArray token(reinterpret_cast<const char *>(session.accessToken().data()),
                         static_cast<qsizetype>(session.accessToken().size()));
  return FirstRun{enrollment.accountId(), token, session.spaceId(), camera.cameraId(), cameraSide, viewer};
}

TEST(LocalServiceState, ARestartedServiceKnowsItsAccountsSpacesAndPairs) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath(QStringLiteral("state"));
  std::optional<FirstRun> first;
  {
    ControlPlaneTestService service;
    service.keepStateIn(folder);
    ASSERT_TRUE(service.listen());
    first = runOnce(service, dir.filePath(QStringLiteral("keychain.json")));
  }
  const QString database = QDir(folder).filePath(QString::fromLatin1(testing::ServiceStateStore::kDatabaseFile));
  ASSERT_TRUE(QFile::exists(database));
  EXPECT_EQ(QFile::permissions(database) &
                (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
            QFileDevice::Permissions());
  // The folder and the ciphertext folder in it are the service's user's alone.
  for (const QString &owned : {folder, QDir(folder).filePath(QStringLiteral("media"))}) {
    EXPECT_EQ(QFile::permissions(owned) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeGroup |
                                           QFileDevice::ExeOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions())
        << owned.toStdString();
  }
  EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files).isEmpty());

  ControlPlaneTestService restarted;
  restarted.keepStateIn(folder);
  const auto principal = restarted.principalOfToken(first->accessToken);
  ASSERT_TRUE(principal.has_value());
  EXPECT_EQ(principal->first, first->accountId);
  EXPECT_TRUE(restarted.hasDevice(first->accountId, principal->second));
  EXPECT_EQ(restarted.homeSpaceOf(first->accountId), first->spaceId);
  EXPECT_EQ(restarted.spaces().cameraCount(), 1);
  EXPECT_FALSE(restarted.spaces().isCameraRevoked(first->cameraId));
  for (const PairCredential &credential : {first->cameraCredential, first->viewerCredential}) {
    const auto grant = restarted.pairing().credentialFor(bearerOf(credential));
    EXPECT_EQ(grant.status, testing::PairingTestEndpoints::CredentialStatus::valid);
    EXPECT_EQ(grant.pairId, credential.pairId());
  }
}

TEST(LocalServiceState, CloudMediaRecordsReadBackAsWritten) {
  const Json state = parseStrictJsonOrThrow(R"({"assets":{"a1":{"alertId":"al","availableAtMs":5,
    "cameraId":"c1","cameraRevision":2,"ciphertextByteLength":640,"ciphertextSha256":"AAEC",
    "commitText":"{}","credentialExpiresAtMs":9,"deviceKeyId":"d1","envelopes":[{"k":"v"}],
    "eventKeyDigest":"AwQ=","manifestSignature":"BQY=","recipientSetDigest":"Bwg=","recipients":["m1"],
    "spaceId":"s1","state":"available","uploadCredential":"u","assetNonce":"n"}},
    "mediaKeys":{"m1":{"accountId":"acc","bindingSignature":"CQo=","createdAtMs":3,"deviceFingerprint":"Cww=",
    "deviceKeyId":"d2","deviceSpki":"DQ4=","fingerprint":"DxA=","origin":"https://127.0.0.1:1","publicKey":"ERI=",
    "revision":4}},"registrations":{},"uploads":{},"grants":{},"grantRequests":{}})");
  ControlPlaneTestService service;
  service.eventMedia().restoreState(state, testing::ServiceStateLayout::current);
  // Compared whatever the order of the keys.
  const auto unordered = [](const Json &value) {
    return nlohmann::json::parse(writeCanonicalJsonBytes(value).toStdString());
  };
  EXPECT_EQ(unordered(service.eventMedia().state()), unordered(state));
  EXPECT_EQ(service.eventMedia().mediaKeyCount(), 1);
  EXPECT_EQ(service.eventMedia().uploadCount(), 1);
}

// The first database layout, as a killed service left it: the sections alone, without digests, with
// their commits still in the write-ahead log beside the database.
void writeFirstLayoutDatabase(const QString &folder, const std::map<QString, QByteArray> &sections) {
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString name = QString::fromLatin1(testing::ServiceStateStore::kDatabaseFile);
  QTemporaryDir scratch;
  {
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("first-layout"));
    database.setDatabaseName(scratch.filePath(name));
    ASSERT_TRUE(database.open());
    QSqlQuery query(database);
    for (const char *statement : {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0",
                                  "CREATE TABLE sections (name TEXT PRIMARY KEY NOT NULL, body BLOB NOT NULL) "
                                  "WITHOUT ROWID",
                                  "PRAGMA user_version = 1"}) {
      ASSERT_TRUE(query.exec(QString::fromLatin1(statement))) << statement;
    }
    for (const auto &[section, bytes] : sections) {
      query.prepare(QStringLiteral("INSERT INTO sections (name, body) VALUES (?, ?)"));
      query.addBindValue(section);
      query.addBindValue(bytes);
      ASSERT_TRUE(query.exec());
    }
    // The files as they are while it runs: a close would take the log back into the database.
    for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
      ASSERT_TRUE(QFile::copy(scratch.filePath(name + suffix), QDir(folder).filePath(name + suffix)));
    }
  }
  QSqlDatabase::removeDatabase(QStringLiteral("first-layout"));
}

TEST(LocalServiceState, AFolderOfAnEarlierLayoutIsCarriedOverIntoTheDatabaseOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::map<QString, QByteArray> kept;
  {
    ControlPlaneTestService service;
    service.keepStateIn(dir.filePath(QStringLiteral("first")));
    ASSERT_TRUE(service.listen());
    runOnce(service, dir.filePath(QStringLiteral("keychain.json")));
    kept = service.keptState();
  }
  // The earlier layouts: each section in a JSON file of its own, as the service wrote them; the
  // first database, its sections without digests.
  const QString files = dir.filePath(QStringLiteral("files"));
  ASSERT_TRUE(QDir().mkpath(files));
  for (const auto &[section, bytes] : kept) {
    QFile file(QDir(files).filePath(section + QStringLiteral(".json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  const QString first = dir.filePath(QStringLiteral("database"));
  writeFirstLayoutDatabase(first, kept);
  ASSERT_TRUE(QFile::exists(QDir(first).filePath(QStringLiteral("records.sqlite3-wal"))));
  // Read once and committed to the database in the current layout, leaving no earlier file or log;
  // the next start reads the database.
  for (const QString &earlier : {files, first}) {
    SCOPED_TRACE(earlier.toStdString());
    for (int start = 0; start < 2; ++start) {
      ControlPlaneTestService service;
      service.keepStateIn(earlier);
      EXPECT_EQ(service.keptState(), kept) << "start " << start;
      EXPECT_TRUE(
          QDir(earlier)
              .entryList({QStringLiteral("*.json"), QStringLiteral("*-wal"), QStringLiteral("*-shm")}, QDir::Files)
              .isEmpty())
          << "start " << start;
      EXPECT_EQ(service.spaces().cameraCount(), 1);
    }
  }
}

// A database of a layout with digests, as a service of that layout left it: the sections, the
// manifest of their digests under the layout's number, and the layout's mark.
void writeDigestedLayoutDatabase(const QString &folder, const std::map<QString, QByteArray> &sections, int layout) {
  const QString connection = QStringLiteral("digested-layout");
  {
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    database.setDatabaseName(QDir(folder).filePath(QString::fromLatin1(testing::ServiceStateStore::kDatabaseFile)));
    ASSERT_TRUE(database.open());
    QSqlQuery query(database);
    for (const QString &statement :
         {QStringLiteral("CREATE TABLE sections (name TEXT PRIMARY KEY NOT NULL, body BLOB NOT NULL) WITHOUT ROWID"),
          QStringLiteral("CREATE TABLE manifest (id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1), body BLOB NOT NULL, "
                         "digest BLOB NOT NULL)"),
          QStringLiteral("PRAGMA user_version = %1").arg(layout)}) {
      ASSERT_TRUE(query.exec(statement)) << statement.toStdString();
    }
    Json digests = Json::object();
    for (const auto &[section, bytes] : sections) {
      query.prepare(QStringLiteral("INSERT INTO sections (name, body) VALUES (?, ?)"));
      query.addBindValue(section);
      query.addBindValue(bytes);
      ASSERT_TRUE(query.exec());
      digests[section.toStdString()] = sha256(bytes).toBase64().toStdString();
    }
    const QByteArray manifest = writeCanonicalJsonBytes(Json{{"layout", layout}, {"sections", std::move(digests)}});
    query.prepare(QStringLiteral("INSERT INTO manifest (id, body, digest) VALUES (1, ?, ?)"));
    query.addBindValue(manifest);
    query.addBindValue(sha256(manifest));
    ASSERT_TRUE(query.exec());
  }
  QSqlDatabase::removeDatabase(connection);
}

// The sections as a service before the grants' held spans wrote them: no spans, and every camera
// with the capacity of two it then gave.
std::map<QString, QByteArray> asKeptBeforeHeldSpans(std::map<QString, QByteArray> sections) {
  Json sharing = parseStrictJsonOrThrow(sections.at(QStringLiteral("sharing")).toStdString());
  for (Json &member : sharing.at("members")) {
    for (auto &[cameraId, grant] : member.at("grants").items()) grant.erase("heldSpansMs");
  }
  sections[QStringLiteral("sharing")] = writeCanonicalJsonBytes(sharing);
  Json spaces = parseStrictJsonOrThrow(sections.at(QStringLiteral("spaces")).toStdString());
  for (auto &[cameraId, camera] : spaces.at("cameras").items()) camera["viewerCapacity"] = 2;
  sections[QStringLiteral("spaces")] = writeCanonicalJsonBytes(spaces);
  return sections;
}

TEST(LocalServiceState, WhatAnEarlierLayoutDidNotKeepReadsAsTheServiceServesItNow) {
  // One alert before the member joins, one while it holds Porch.
  testing::Household household(false);
  household.publishAlert(household.porch());
  ASSERT_EQ(household.accept(), "ok");
  household.publishAlert(household.porch());
  ASSERT_EQ(household.alertsSeenBy("member"), 1u);
  const std::map<QString, QByteArray> earlier = asKeptBeforeHeldSpans(household.service().keptState());
  ASSERT_NE(earlier, household.service().keptState());
  const QString database = QDir(household.folder()).filePath(testing::kServiceDatabase);
  const auto capacities = [&] {
    const AccountSession owner = household.session("owner");
    const auto snapshot =
        waitForTask(authorizedCameraSnapshot(*household.client("owner"), owner.accessToken(), household.home()));
    std::vector<int> found;
    for (const auto &camera : snapshot.cameras()) found.push_back(camera.viewerCapacity());
    return found;
  };
  const struct {
    const char *layout;
    std::function<void(const QString &folder)> write;
  } layouts[] = {
      {"the section files",
       [&](const QString &folder) {
         for (const auto &[section, bytes] : earlier) {
           testing::writeFile(QDir(folder).filePath(section + QStringLiteral(".json")), bytes);
         }
       }},
      {"the first database", [&](const QString &folder) { writeFirstLayoutDatabase(folder, earlier); }},
      {"the database with digests", [&](const QString &folder) { writeDigestedLayoutDatabase(folder, earlier, 2); }},
  };
  for (const auto &row : layouts) {
    SCOPED_TRACE(row.layout);
    ASSERT_TRUE(QFile::exists(database));
    household.restart([&] {
      QFile::remove(database);
      row.write(household.folder());
    });
    EXPECT_EQ(capacities(), (std::vector<int>{4, 4}));
    EXPECT_EQ(household.alertsSeenBy("member"), 1u);
    // Four viewers of Porch at once, the member among them; a fifth finds every slot taken.
    EXPECT_EQ(household.openLive("member", household.porch()), "ok");
    for (int viewer = 0; viewer < 3; ++viewer) EXPECT_EQ(household.openLive("owner", household.porch()), "ok");
    EXPECT_EQ(household.openLive("owner", household.porch()), "api:camera_busy");
    // Written in the current layout at the start, and read from it the same at the next.
    const std::map<QString, QByteArray> carried = household.service().keptState();
    EXPECT_TRUE(carried.at(QStringLiteral("sharing")).contains("\"heldSpansMs\""));
    household.restart();
    EXPECT_EQ(household.service().keptState(), carried);
    EXPECT_EQ(household.alertsSeenBy("member"), 1u);
  }

  // The current layout writes the spans and the capacity of every record: a section without them is
  // a damaged one, and so is a section of the database with digests that differs from its digest.
  QTemporaryDir copies;
  const std::map<QString, QByteArray> written = household.service().keptState();
  const struct {
    const char *store;
    std::function<void(const QString &folder)> write;
    std::string refusal;
  } refused[] = {
      {"the current layout without the spans",
       [&](const QString &folder) { writeDigestedLayoutDatabase(folder, earlier, 3); },
       "the sharing records have a shape this service does not read"},
      {"a section of the database with digests changed",
       [&](const QString &folder) {
         writeDigestedLayoutDatabase(folder, earlier, 2);
         QSqlDatabase edited = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("edited"));
         edited.setDatabaseName(QDir(folder).filePath(testing::kServiceDatabase));
         ASSERT_TRUE(edited.open());
         QSqlQuery query(edited);
         query.prepare(QStringLiteral("UPDATE sections SET body = ? WHERE name = 'spaces'"));
         query.addBindValue(written.at(QStringLiteral("spaces")));
         ASSERT_TRUE(query.exec());
         edited.close();
       },
       "the spaces records do not match their digest"},
  };
  for (const auto &row : refused) {
    SCOPED_TRACE(row.store);
    const QString folder = copies.filePath(QString::fromLatin1(row.store));
    ASSERT_TRUE(QDir().mkpath(folder));
    row.write(folder);
    QSqlDatabase::removeDatabase(QStringLiteral("edited"));
    ControlPlaneTestService service;
    const auto message = testing::messageOf<testing::ServiceStoreUnreadable>([&] { service.keepStateIn(folder); });
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find(row.refusal), std::string::npos) << *message;
  }
}

}  // namespace
}  // namespace qf
