// The local service keeps a household's records as a server must, driven through its endpoints by the
// product's own client calls over a service that keeps its records in a folder. One table, a row per
// finding: a member opens live only a camera an active grant gives it; a Space member without a
// sharing record sees no camera and no alert; a revoked member's accepted invitation does not
// replay, nor does a revocation meant for its earlier membership apply to a new one; a deleted
// account's kit and token are refused and nothing of it is kept, and a deleted review account is made
// anew rather than brought back; an acceptance, a deletion, a redemption, a grant change and a
// member's revocation stopped at any step of their commit, as a killed service stops, come back whole
// or not at all and a retry then finishes them (the owner's same change asked again answers as it
// did); a full store answers 503 and keeps what it had; a store that cannot be
// read (a kept clip's ciphertext changed among them), or that another service holds, refuses to
// start, naming its file, in the process and in the standalone service, and leaves every file of the
// folder as it was (an earlier layout is not carried over first); a connection that does not
// deliver its request is closed, a refused one gets its one answer, and a head that can be read two
// ways (a header that decides the request given twice, a length that is not a plain number) is
// refused.
#include "local_service_household.h"
#include "core/async/wait_for_task.h"
#include "core/secure_random_bytes.h"
#include "network/controlplane/account_deletion_wire.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/household/account_invitation_transfer_payload.h"
#include "network/household/control_plane_sharing_endpoints.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/transport/bounded_json_http_client.h"
#include "network/wire/canonical_base64url.h"
#include "security/identity/camera_device_identity.h"
#include "support/account_recovery_device.h"
#include "support/control_plane_outcome.h"
#include "support/file_size_limit.h"
#include "support/test_bytes.h"
#include "support/test_helpers.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf {
namespace {

using testing::controlPlaneOutcome;
using testing::copyFolder;
using testing::Household;
using testing::readFile;
using testing::recordsIdempotencyKey;
using testing::RecoveryDevice;
using testing::ServiceStoreStep;
using testing::ServiceStoreUnreadable;
using testing::writeFile;

const QString kAcceptPath = QStringLiteral("/v1/control-plane/invitations/accept");
const QString kDeletionPath = QStringLiteral("/v1/control-plane/accounts/self/deletion");
const QString kRedeemCompletePath = QStringLiteral("/v1/control-plane/account-recovery/complete");
const QString kDatabase = QString::fromLatin1(testing::ServiceStateStore::kDatabaseFile);

// One request's commit stopped at each of its steps in turn, as a killed service stops there, each
// time from the same records: `act` makes the request (answered only when nothing stops it), the
// service starts again over the database files as they were on disk at that step, and `check` sees
// them, told whether the commit had been made.
void stopAtEveryStep(Household &household, const QString &path, const std::function<std::string()> &act,
                     const std::function<void(bool committed)> &check) {
  household.saveSeed();
  std::vector<QString> steps;
  household.service().setStoreStepHook([&](const QString &at, const QString &step) {
    if (at == path && (steps.empty() || steps.back() != QStringLiteral("committed"))) steps.push_back(step);
    return ServiceStoreStep::proceed;
  });
  ASSERT_EQ(act(), "ok");
  // The request writes more than one record kind, all in the one commit.
  ASSERT_GE(steps.size(), 4u) << path.toStdString();
  ASSERT_EQ(steps.back(), QStringLiteral("committed"));
  for (const QString &stopAt : steps) {
    SCOPED_TRACE(stopAt.toStdString());
    household.loadSeed();
    bool stopped = false;
    household.service().setStoreStepHook([&](const QString &at, const QString &step) {
      if (stopped || at != path || step != stopAt) return ServiceStoreStep::proceed;
      stopped = true;
      household.takeKillImage();
      return ServiceStoreStep::stop;
    });
    EXPECT_NE(act(), "ok");
    ASSERT_TRUE(stopped);
    household.restartFromKillImage();
    check(stopAt == QStringLiteral("committed"));
  }
}

// How a connection of `request`'s bytes ended: the answers' status lines, and whether it closed.
struct ConnectionEnd {
  std::vector<QByteArray> statusLines;
  bool closed = false;
};

ConnectionEnd sendRaw(testing::ControlPlaneTestService &service, const QByteArray &request) {
  QSslSocket socket;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(service.trustedAuthorities());
  socket.setSslConfiguration(tls);
  QByteArray received;
  QObject::connect(&socket, &QIODevice::readyRead, [&] { received.append(socket.readAll()); });
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), service.port());
  EXPECT_TRUE(testing::processUntil([&] { return socket.isEncrypted(); }));
  socket.write(request);
  ConnectionEnd end;
  end.closed = testing::processUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                                     std::chrono::seconds(20));
  received.append(socket.readAll());
  for (qsizetype at = received.indexOf("HTTP/1.1 "); at >= 0; at = received.indexOf("HTTP/1.1 ", at + 1)) {
    end.statusLines.push_back(received.mid(at, received.indexOf("\r\n", at) - at));
  }
  return end;
}

// The standalone service over `folder`: its exit code and the first line it wrote on standard error.
std::pair<int, QString> runStandaloneService(const QString &folder, const QString &caFile) {
  QProcess process;
  process.start(QStringLiteral(QF_CONTROL_PLANE_SERVICE),
                {QStringLiteral("--state-dir=") + folder, QStringLiteral("0"), caFile});
  if (!process.waitForFinished(60'000)) {
    process.kill();
    process.waitForFinished();
    return {-1, QString()};
  }
  const QString errors = QString::fromUtf8(process.readAllStandardError());
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, errors.section('\n', 0, 0)};
}

// Runs SQL on a stopped service's database, as someone editing it by hand would.
void editDatabase(const QString &path, const QString &statement, const QByteArray &value = {}) {
  {
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("hand-edit"));
    database.setDatabaseName(path);
    ASSERT_TRUE(database.open());
    QSqlQuery query(database);
    query.prepare(statement);
    if (!value.isNull()) query.addBindValue(value);
    EXPECT_TRUE(query.exec()) << statement.toStdString();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("hand-edit"));
}

void aMemberOpensLiveOnlyAGrantedCamera() {
  Household household;
  EXPECT_EQ(household.camerasSeenBy("member"), "Porch");
  EXPECT_EQ(household.openLive("member", household.porch()), "ok");
  EXPECT_EQ(household.openLive("member", household.garage()), "api:access_denied");
  EXPECT_EQ(household.openLive("owner", household.garage()), "ok");
}

void aMemberWithoutASharingRecordSeesNothing() {
  Household household;
  // A member of the Space that no sharing record names, as records written apart once left one.
  const QString hopper = household.bootstrap("hopper", QStringLiteral("Hopper"));
  household.service().spaces().addMember(household.home(), hopper, QStringLiteral("viewer"));
  household.publishAlert(household.porch());
  household.publishAlert(household.garage());
  EXPECT_EQ(household.camerasSeenBy("hopper"), "");
  EXPECT_EQ(household.alertsSeenBy("hopper"), 0u);
  EXPECT_EQ(household.openLive("hopper", household.porch()), "api:access_denied");
  // The member the invitation made sees its one camera's alert; the owner sees both.
  EXPECT_EQ(household.alertsSeenBy("member"), 1u);
  EXPECT_EQ(household.alertsSeenBy("owner"), 2u);
}

void aRevokedMembersAcceptanceDoesNotReplay() {
  Household household;
  const AccountSession owner = household.session("owner");
  const auto sharing = waitForTask(sharingSnapshot(*household.client("owner"), owner, household.home()));
  ASSERT_EQ(sharing.members().size(), 1u);
  waitForTask(revokeSharingMember(*household.client("owner"), household.memberId(), owner,
                                  sharing.members().at(0).membershipRevision(), household.home()));
  // The invitation the member accepted answers no more, before a restart or after it.
  EXPECT_EQ(household.accept(), "api:conflict");
  household.restart();
  EXPECT_EQ(household.accept(), "api:conflict");
  EXPECT_EQ(household.camerasSeenBy("member"), "api:access_denied");
  EXPECT_FALSE(household.service().spaces().memberRole(household.home(), household.memberId()).has_value());
  // A new invitation makes a new membership; the old acceptance still does not replay over it.
  const SecretBytes garage = household.invite(household.garage().id);
  const AccountSession member = household.session("member");
  EXPECT_EQ(controlPlaneOutcome(acceptInvitation(*household.client("member"), member, garage, household.home())), "ok");
  EXPECT_EQ(household.accept(), "api:conflict");
  EXPECT_EQ(household.camerasSeenBy("member"), "Garage");
  // Nor does a change meant for the old membership apply to the new one: it goes on from the old one's
  // revisions.
  const AccountSession again = household.session("owner");
  EXPECT_EQ(controlPlaneOutcome(revokeSharingMember(*household.client("owner"), household.memberId(), again,
                                                    sharing.members().at(0).membershipRevision(), household.home())),
            "api:conflict");
  EXPECT_EQ(household.camerasSeenBy("member"), "Garage");
}

// An owner's change of a member's grant, or the member's revocation, stopped at any step of its commit:
// once a restart finds it made (its answer lost), the owner's retry of the same change from the revision
// it saw answers as the first did, and makes it otherwise; another change from that revision is stale.
void aStoppedOwnerChangeIsAnsweredAgainByItsRetry() {
  Household household;
  const auto memberOf = [&] {
    const AccountSession owner = household.session("owner");
    return waitForTask(sharingSnapshot(*household.client("owner"), owner, household.home())).members().at(0);
  };
  // The revisions the owner saw before each change.
  qint64 membership = 0;
  qint64 grant = 0;
  const QString memberPath =
      QStringLiteral("/v1/control-plane/spaces/%1/members/%2").arg(household.home(), household.memberId());
  const QString cameraPath = memberPath + QStringLiteral("/cameras/") + household.porch().id;
  const auto priority = [&](LiveViewerPriority level) {
    const AccountSession owner = household.session("owner");
    return controlPlaneOutcome(updateMemberCameraLivePriority(*household.client("owner"), household.memberId(), owner,
                                                              household.porch().id, grant, level, household.home()));
  };
  const auto playback = [&](bool allowed) -> std::string {
    ControlPlaneEncryptedEventMediaClientOptions options;
    options.httpClientFactory = [authorities = household.service().trustedAuthorities()] {
      return BoundedJsonHttpClient::withTrustedAuthorities(authorities);
    };
    ControlPlaneEncryptedEventMediaClient client(false, household.service().baseUri(), household.service().origin(),
                                                 std::move(options));
    const AccountSession owner = household.session("owner");
    std::string outcome = "ok";
    try {
      waitForTask(client.updatePlaybackPolicy(owner.accessToken(), household.memberId(), household.porch().id, grant,
                                              allowed, household.home()));
    } catch (const ControlPlaneEncryptedEventApiException &refused) {
      outcome = "api:" + refused.code();
    }
    waitForTask(client.close());
    return outcome;
  };
  const auto grantNow = [&] {
    return household.service().spaces().cameraGrantOf(household.home(), household.memberId(), household.porch().id);
  };
  const struct {
    const char *change;
    QString path;
    std::function<std::string()> act;
    std::function<bool()> made;
    // Another change from the same revision, and how it is refused.
    std::function<std::string()> other;
    const char *otherRefusal;
  } rows[] = {
      {"a live priority", cameraPath + QStringLiteral("/live-priority"),
       [&] { return priority(LiveViewerPriority::background); },
       [&] { return grantNow().livePriority == QLatin1String("background"); },
       [&] { return priority(LiveViewerPriority::primary); }, "api:stale_grant_revision"},
      {"a playback policy", cameraPath + QStringLiteral("/playback-policy"), [&] { return playback(true); },
       [&] { return grantNow().playbackAllowed; }, [&] { return priority(LiveViewerPriority::primary); },
       "api:stale_grant_revision"},
      {"a revocation", memberPath + QStringLiteral("/revoke"),
       [&] {
         const AccountSession owner = household.session("owner");
         return controlPlaneOutcome(revokeSharingMember(*household.client("owner"), household.memberId(), owner,
                                                        membership, household.home()));
       },
       [&] { return !grantNow().granted; }, [&] { return priority(LiveViewerPriority::primary); },
       "api:grant_not_found"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.change);
    membership = memberOf().membershipRevision();
    grant = memberOf().cameras().at(0).grantRevision();
    stopAtEveryStep(household, row.path, row.act, [&](bool committed) {
      EXPECT_EQ(row.made(), committed);
      EXPECT_EQ(row.act(), "ok");
      EXPECT_TRUE(row.made());
      // Made once: asked again, it still answers as it did, and nothing else is taken from that revision.
      EXPECT_EQ(row.act(), "ok");
      EXPECT_EQ(row.other(), row.otherRefusal);
      if (row.path.endsWith(QStringLiteral("/revoke"))) return;
      EXPECT_EQ(memberOf().cameras().at(0).grantRevision(), grant + 1);
    });
  }
}

void aDeletedAccountLeavesNothing() {
  Household household;
  const QString code = household.setUpKit();
  const AccountSession owner = household.session("owner");
  EXPECT_EQ(household.openLive("member", household.porch()), "ok");
  EXPECT_EQ(
      controlPlaneOutcome(deleteAccount(*household.client("owner"), recordsIdempotencyKey(), owner.accessToken())),
      "ok");
  // Its kit redeems no more, its token opens nothing, its Space is gone for the member too.
  EXPECT_EQ(household.redeem("fresh", code), "api:account_recovery_failed");
  EXPECT_EQ(
      controlPlaneOutcome(authorizedCameraSnapshot(*household.client("member"), owner.accessToken(), household.home())),
      "api:invalid_credential");
  EXPECT_EQ(household.camerasSeenBy("member"), "api:space_not_found");
  EXPECT_EQ(household.service().accountCount(), 1);
  EXPECT_EQ(household.service().deviceCount(), 1);
  // No record but the deletion's receipt names the account or its Space.
  for (const auto &[section, bytes] : household.service().keptState()) {
    if (section == QStringLiteral("deletion")) continue;
    EXPECT_FALSE(bytes.contains(household.ownerId().toUtf8())) << section.toStdString();
    EXPECT_FALSE(bytes.contains(household.home().toUtf8())) << section.toStdString();
  }
  household.restart();
  EXPECT_EQ(household.redeem("fresh", code), "api:account_recovery_failed");
}

void aDeletedReviewAccountIsMadeAnewNeverBroughtBack() {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  QTemporaryDir keychains;
  const QString reviewer = QStringLiteral("reviewer@example");
  const std::string password = canonicalBase64Url(QByteArray(32, '\x5a')).toStdString();
  service.addReviewAccount(reviewer, QString::fromStdString(password));
  testing::ControlPlaneClientStack first(
      std::make_unique<testing::FileBackedKeychain>(keychains.filePath("first.json")), service.origin(),
      service.trustedAuthorities());
  const AccountEnrollment deleted =
      waitForTask(first.service.bootstrapReviewOrResume(reviewer, testing::secretOf(password)));
  const AccountSession session = waitForTask(first.service.authenticateEnrollment());
  ASSERT_EQ(controlPlaneOutcome(deleteAccount(*first.makeClient(), recordsIdempotencyKey(), session.accessToken())),
            "ok");
  // The same review credentials sign in to a new account: no device joins the deleted one.
  testing::ControlPlaneClientStack second(
      std::make_unique<testing::FileBackedKeychain>(keychains.filePath("second.json")), service.origin(),
      service.trustedAuthorities());
  const AccountEnrollment fresh =
      waitForTask(second.service.bootstrapReviewOrResume(reviewer, testing::secretOf(password)));
  EXPECT_NE(fresh.accountId(), deleted.accountId());
  EXPECT_TRUE(service.accountDevices(deleted.accountId()).empty());
  EXPECT_TRUE(service.homeSpaceOf(deleted.accountId()).isEmpty());
  EXPECT_TRUE(service.hasDevice(fresh.accountId(), fresh.deviceKeyId()));
}

void aStoppedAcceptanceComesBackWholeOrNotAtAll() {
  Household household(false);
  stopAtEveryStep(
      household, kAcceptPath, [&] { return household.accept(); },
      [&](bool committed) {
        auto &spaces = household.service().spaces();
        EXPECT_EQ(spaces.memberRole(household.home(), household.memberId()).has_value(), committed);
        EXPECT_EQ(spaces.cameraGrantOf(household.home(), household.memberId(), household.porch().id).granted,
                  committed);
        const auto sharing =
            waitForTask(sharingSnapshot(*household.client("owner"), household.session("owner"), household.home()));
        EXPECT_EQ(sharing.members().size(), committed ? 1u : 0u);
        // Whatever the kill left, the member's retry ends with the member seeing its camera.
        EXPECT_EQ(household.accept(), "ok");
        EXPECT_EQ(household.camerasSeenBy("member"), "Porch");
      });
}

void aStoppedDeletionComesBackWholeOrNotAtAll() {
  Household household;
  household.setUpKit();
  const QString key = recordsIdempotencyKey();
  stopAtEveryStep(
      household, kDeletionPath,
      [&] {
        const AccountSession owner = household.session("owner");
        return controlPlaneOutcome(deleteAccount(*household.client("owner"), key, owner.accessToken()));
      },
      [&](bool committed) {
        auto &service = household.service();
        // The account is gone exactly when its receipt is kept.
        EXPECT_EQ(service.accountDeletion().committedDeletionCount(), committed ? 1 : 0);
        EXPECT_EQ(service.homeSpaceOf(household.ownerId()).isEmpty(), committed);
        EXPECT_EQ(service.accountRecovery().kitGeneration(household.ownerId()), committed ? 0 : 1);
        // The device finishes its clean-up: the same key ends with the receipt.
        if (committed) {
          EXPECT_EQ(controlPlaneOutcome(deleteAccount(*household.client("owner"), key)), "ok");
        } else {
          const AccountSession owner = household.session("owner");
          EXPECT_EQ(controlPlaneOutcome(deleteAccount(*household.client("owner"), key, owner.accessToken())), "ok");
        }
        EXPECT_EQ(service.accountDeletion().committedDeletionCount(), 1);
      });
}

void aStoppedRedemptionComesBackWholeOrNotAtAll() {
  Household household;
  const QString code = household.setUpKit();
  stopAtEveryStep(
      household, kRedeemCompletePath, [&] { return household.redeem("fresh", code); },
      [&](bool committed) {
        auto &service = household.service();
        // The new device is enrolled exactly when the kit is spent.
        EXPECT_EQ(service.accountDevices(household.ownerId()).size(), committed ? 2u : 1u);
        EXPECT_EQ(service.accountRecovery().kitGeneration(household.ownerId()), committed ? 2 : 1);
        // The installation's retry finishes with the one new device; a second one finds the kit spent.
        EXPECT_EQ(household.redeem("fresh", code), "ok");
        EXPECT_EQ(service.accountDevices(household.ownerId()).size(), 2u);
        EXPECT_EQ(household.redeem("second", code), "api:account_recovery_failed");
      });
}

void aFullStoreAnswers503AndKeepsWhatItHad() {
  Household household(false);
  const AccountSession member = household.session("member");
  auto client = household.client("member");
  std::string outcome;
  {
    testing::FileSizeLimit full(1);
    outcome = controlPlaneOutcome(acceptInvitation(*client, member, household.porchSecret(), household.home()));
  }
  EXPECT_EQ(outcome, "api:service_unavailable");
  // Nothing of the acceptance holds, in the running service or after a restart.
  EXPECT_FALSE(household.service().spaces().memberRole(household.home(), household.memberId()).has_value());
  EXPECT_EQ(household.camerasSeenBy("member"), "api:access_denied");
  household.restart();
  EXPECT_FALSE(household.service().spaces().memberRole(household.home(), household.memberId()).has_value());
  // A write the store fails on its own is answered the same; then the retry works.
  household.service().setStoreStepHook([](const QString &path, const QString &step) {
    return path == kAcceptPath && step == QStringLiteral("write sharing") ? ServiceStoreStep::fail
                                                                          : ServiceStoreStep::proceed;
  });
  EXPECT_EQ(household.accept(), "api:service_unavailable");
  EXPECT_FALSE(household.service().spaces().memberRole(household.home(), household.memberId()).has_value());
  household.service().setStoreStepHook({});
  EXPECT_EQ(household.accept(), "ok");
  EXPECT_EQ(household.camerasSeenBy("member"), "Porch");
}

void aStoreThatCannotBeReadRefusesToStart() {
  Household household;
  // A folder another running service holds is refused too: the two would write over each other.
  {
    testing::ControlPlaneTestService second;
    const auto held = testing::messageOf<ServiceStoreUnreadable>([&] { second.keepStateIn(household.folder()); });
    ASSERT_TRUE(held.has_value());
    EXPECT_NE(held->find(QDir(household.folder()).filePath(kDatabase).toStdString()), std::string::npos) << *held;
    EXPECT_NE(held->find("Stop the other local service"), std::string::npos) << *held;
    EXPECT_EQ(household.camerasSeenBy("member"), "Porch");
  }
  QTemporaryDir copies;
  const QString written = copies.filePath(QStringLiteral("written"));
  household.copyStateTo(written);
  // The same records in the earlier layout: one JSON file per section.
  const QString earlier = copies.filePath(QStringLiteral("earlier"));
  QDir().mkpath(earlier);
  for (const auto &[section, bytes] : household.service().keptState()) {
    writeFile(QDir(earlier).filePath(section + QStringLiteral(".json")), bytes);
  }
  struct Damage {
    const char *name;
    const char *layout;                                   // "database" or "files"
    std::function<QString(const QString &folder)> apply;  // the damaged file
  };
  const auto inDatabase = [](const QString &statement, const QByteArray &value = {}) {
    return [statement, value](const QString &folder) {
      const QString path = QDir(folder).filePath(kDatabase);
      editDatabase(path, statement, value);
      return path;
    };
  };
  const auto sharingFile = [](const QByteArray &bytes) {
    return [bytes](const QString &folder) {
      const QString path = QDir(folder).filePath(QStringLiteral("sharing.json"));
      writeFile(path, bytes);
      return path;
    };
  };
  const std::vector<Damage> damages{
      {"text in place of the database", "database",
       [](const QString &folder) {
         const QString path = QDir(folder).filePath(kDatabase);
         writeFile(path, QByteArray("These are not the records you are looking for.\n").repeated(200));
         return path;
       }},
      {"half of the database", "database",
       [](const QString &folder) {
         const QString path = QDir(folder).filePath(kDatabase);
         writeFile(path, readFile(path).left(QFileInfo(path).size() / 2));
         return path;
       }},
      {"a row cut short", "database",
       inDatabase(QStringLiteral("UPDATE sections SET body = ? WHERE name = 'sharing'"), "{\"members\":")},
      {"a row of another shape", "database",
       inDatabase(QStringLiteral("UPDATE sections SET body = ? WHERE name = 'sharing'"), "{\"invitations\":5}")},
      {"a row that is not an object", "database",
       inDatabase(QStringLiteral("UPDATE sections SET body = ? WHERE name = 'sharing'"), "[]")},
      {"a layout of another version", "database", inDatabase(QStringLiteral("PRAGMA user_version = 7"))},
      {"a section file cut short", "files", sharingFile("{\"members\":")},
      {"a section file of another shape", "files", sharingFile("{\"invitations\":5}")},
      {"an empty section file", "files", sharingFile("")},
      // Refused before the start carries the section files over: they stay as they were.
      {"a kept clip's ciphertext changed, beside the section files", "files",
       [&](const QString &folder) {
         const QString assetId = canonicalBase64Url(QByteArray(16, 'a'));
         const QByteArray ciphertext = QByteArray("sealed clip bytes ").repeated(300);
         writeFile(QDir(folder).filePath(QStringLiteral("media.json")),
                   writeCanonicalJsonBytes(testing::keptClip(assetId, household.home(), household.porch().id,
                                                             household.ownerId(), ciphertext)));
         QByteArray changed = ciphertext;
         changed[changed.size() / 2] = static_cast<char>(~changed[changed.size() / 2]);
         QDir().mkpath(QDir(folder).filePath(QStringLiteral("media")));
         const QString path = QDir(folder).filePath(QStringLiteral("media/") + assetId + QStringLiteral(".qfc"));
         writeFile(path, changed);
         return path;
       }},
  };
  // Every file below a folder, by its path in it, with the digest of its bytes.
  const auto filesOf = [](const QString &folder) {
    std::map<std::string, std::string> files;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
      const QString path = walk.next();
      files[QDir(folder).relativeFilePath(path).toStdString()] = sha256(readFile(path)).toHex().toStdString();
    }
    return files;
  };
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.name);
    const QString folder = copies.filePath(QStringLiteral("damaged"));
    copyFolder(QString::fromLatin1(damage.layout) == QLatin1String("files") ? earlier : written, folder);
    const QString file = damage.apply(folder);
    const std::map<std::string, std::string> damagedFiles = filesOf(folder);
    testing::ControlPlaneTestService service;
    ASSERT_TRUE(service.listen());
    const auto message = testing::messageOf<ServiceStoreUnreadable>([&] { service.keepStateIn(folder); });
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find(file.toStdString()), std::string::npos) << *message;
    EXPECT_NE(message->find("Move the folder aside"), std::string::npos) << *message;
    // It never serves what it could not read, and leaves every file of the folder as it was, for the
    // person to look at.
    EXPECT_EQ(sendRaw(service, "GET /v1/control-plane/spaces HTTP/1.1\r\n\r\n").statusLines,
              std::vector<QByteArray>{"HTTP/1.1 503 Service Unavailable"});
    EXPECT_EQ(filesOf(folder), damagedFiles);
    const auto [exitCode, firstLine] = runStandaloneService(folder, copies.filePath(QStringLiteral("ca.pem")));
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(firstLine.toStdString(), *message);
    EXPECT_EQ(filesOf(folder), damagedFiles);
  }
}

void aConnectionThatDoesNotDeliverItsRequestIsClosed() {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  service.setConnectionLimitMs(200);
  // A head that ends with bare line feeds is refused once; one that never ends is closed unanswered.
  const ConnectionEnd bare = sendRaw(service, "GET /\n\n");
  EXPECT_TRUE(bare.closed);
  EXPECT_EQ(bare.statusLines, std::vector<QByteArray>{"HTTP/1.1 400 Bad Request"});
  const ConnectionEnd endless = sendRaw(service, "GET /v1/control-plane/spaces HTTP/1.1\r\nhost: 127.0.0.1\r\n");
  EXPECT_TRUE(endless.closed);
  EXPECT_TRUE(endless.statusLines.empty());
  const ConnectionEnd silent = sendRaw(service, QByteArray());
  EXPECT_TRUE(silent.closed);
  // A body over the bound gets one answer, and the connection closes after it.
  const QByteArray body(65'537, 'x');
  const ConnectionEnd large = sendRaw(service,
                                      "POST /v1/control-plane/auth/challenges HTTP/1.1\r\ncontent-type: "
                                      "application/json\r\ncontent-length: 65537\r\n\r\n" +
                                          body);
  EXPECT_TRUE(large.closed);
  EXPECT_EQ(large.statusLines, std::vector<QByteArray>{"HTTP/1.1 400 Bad Request"});
  // A head that can be read two ways is refused, whichever of its readings would be served.
  const QString accountId = canonicalBase64Url(QByteArray(16, 'c'));
  const QString deviceKeyId = canonicalBase64Url(QByteArray(16, 'k'));
  service.addAccountDevice(testing::ControlPlaneTestService::AccountDeviceKey{
      deviceKeyId, accountId, QByteArray(91, '\x04'), QByteArray(32, 'f'), QStringLiteral("Laptop"),
      QStringLiteral("viewer"), QStringLiteral("software_protected"), service.nowEpochMs(), std::nullopt});
  const QByteArray token = service.issueAccessToken(accountId, deviceKeyId).toLatin1();
  const QByteArray spaces = "GET /v1/control-plane/spaces HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  // Unknown review credentials: answered 401 whenever the body is read whole.
  const QByteArray credentials = R"({"password":"p","username":"u"})";
  const QByteArray verify = "POST /v1/control-plane/review-access/verify-credentials HTTP/1.1\r\n";
  const QByteArray json = "content-type: application/json\r\n";
  const QByteArray length = "content-length: " + QByteArray::number(credentials.size()) + "\r\n";
  EXPECT_EQ(sendRaw(service, verify + json + length + "\r\n" + credentials).statusLines,
            std::vector<QByteArray>{"HTTP/1.1 401 Unauthorized"});
  const struct {
    const char *name;
    QByteArray request;
  } ambiguous[] = {
      {"two bearers", spaces + "authorization: Bearer " + token + "\r\nauthorization: Bearer x\r\n\r\n"},
      {"two bearers, the good one last",
       spaces + "authorization: Bearer x\r\nauthorization: Bearer " + token + "\r\n\r\n"},
      {"two lengths", verify + json + "content-length: 0\r\n" + length + "\r\n" + credentials},
      {"a length with a sign",
       verify + json + "content-length: +" + QByteArray::number(credentials.size()) + "\r\n\r\n" + credentials},
      {"two content types", verify + json + "content-type: text/plain\r\n" + length + "\r\n" + credentials},
  };
  for (const auto &row : ambiguous) {
    SCOPED_TRACE(row.name);
    const ConnectionEnd end = sendRaw(service, row.request);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.statusLines, std::vector<QByteArray>{"HTTP/1.1 400 Bad Request"});
  }
  // The same bearer once is served.
  EXPECT_EQ(sendRaw(service, spaces + "authorization: Bearer " + token + "\r\n\r\n").statusLines,
            std::vector<QByteArray>{"HTTP/1.1 200 OK"});
}

TEST(LocalServiceRecords, EachFindingHoldsThroughTheRealEndpoints) {
  const struct {
    const char *finding;
    void (*check)();
  } findings[] = {
      {"a member opens live only a camera an active grant gives it", aMemberOpensLiveOnlyAGrantedCamera},
      {"a Space member without a sharing record sees no camera and no alert", aMemberWithoutASharingRecordSeesNothing},
      {"a revoked member's consumed invitation does not replay", aRevokedMembersAcceptanceDoesNotReplay},
      {"a deleted account's kit and token are refused and nothing of it is kept", aDeletedAccountLeavesNothing},
      {"a deleted review account is made anew, never brought back", aDeletedReviewAccountIsMadeAnewNeverBroughtBack},
      {"an acceptance stopped at any step comes back whole or not at all", aStoppedAcceptanceComesBackWholeOrNotAtAll},
      {"a deletion stopped at any step comes back whole or not at all", aStoppedDeletionComesBackWholeOrNotAtAll},
      {"a redemption stopped at any step comes back whole or not at all", aStoppedRedemptionComesBackWholeOrNotAtAll},
      {"an owner's change stopped at any step is answered again by its retry",
       aStoppedOwnerChangeIsAnsweredAgainByItsRetry},
      {"a full store answers 503 and keeps what it had", aFullStoreAnswers503AndKeepsWhatItHad},
      {"a store that cannot be read refuses to start, naming its file", aStoreThatCannotBeReadRefusesToStart},
      {"a connection that does not deliver its request is closed", aConnectionThatDoesNotDeliverItsRequestIsClosed},
  };
  for (const auto &row : findings) {
    SCOPED_TRACE(row.finding);
    row.check();
  }
}

}  // namespace
}  // namespace qf
