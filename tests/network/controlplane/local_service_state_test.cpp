// The local control-plane service keeps what a server keeps across restarts when it is given a state
// folder: an owner's account, device and access token, the Space's enrolled camera, a confirmed pair
// and its credentials, and cloud media records, all read back by a fresh service over the same folder
// from its one owner-only database (the household's records through a restart are the application's
// own restart test). A folder of an earlier layout, one JSON file per section or the first database
// with its log, is carried over into the database once (a store that cannot be read is refused: the
// records and damage tests).
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "core/secure_random_bytes.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/pairing/pairing_api_client.h"
#include "network/wire/canonical_base64url.h"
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

}  // namespace
}  // namespace qf
