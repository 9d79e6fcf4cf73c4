#pragma once
// A household over a local service that keeps its records in a folder, for the tests of the service's
// records: an owner (Ada) with a Space of two ready cameras and a member household (Grace) invited to
// one of them, each installation a keychain file, and the folder copied aside and back as a stopped or
// killed service leaves it. Test-only; UI thread.
#include "control_plane_service/restartable_control_plane_service.h"
#include "core/async/wait_for_task.h"
#include "core/secure_random_bytes.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/household/account_invitation_transfer_payload.h"
#include "network/household/control_plane_sharing_endpoints.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/transport/bounded_json_http_client.h"
#include "network/wire/canonical_base64url.h"
#include "security/crypto/sha256.h"
#include "security/identity/camera_device_identity.h"
#include "support/account_recovery_device.h"
#include "support/control_plane_outcome.h"
#include "support/test_bytes.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qf::testing {

// The name of the service's database in its folder.
inline const QString kServiceDatabase = QString::fromLatin1(ServiceStateStore::kDatabaseFile);

inline QString recordsIdempotencyKey() { return canonicalBase64Url(secureRandomBytes(32)); }

// The media section holding one cloud clip's record, as an upload the camera committed leaves it
// beside its ciphertext.
inline Json keptClip(const QString &assetId, const QString &spaceId, const QString &cameraId, const QString &accountId,
                     const QByteArray &ciphertext) {
  const auto id = [](char fill) { return canonicalBase64Url(QByteArray(16, fill)).toStdString(); };
  const auto bytes = [](char fill, int size) { return QByteArray(size, fill).toBase64().toStdString(); };
  Json asset{{"spaceId", spaceId.toStdString()},
             {"cameraId", cameraId.toStdString()},
             {"alertId", id('l')},
             {"cameraRevision", 1},
             {"deviceKeyId", id('d')},
             {"assetNonce", id('n')},
             {"ciphertextByteLength", ciphertext.size()},
             {"eventKeyDigest", bytes('e', 32)},
             {"ciphertextSha256", sha256(ciphertext).toBase64().toStdString()},
             {"uploadCredential", id('u')},
             {"credentialExpiresAtMs", 9},
             {"state", "available"},
             {"recipientSetDigest", bytes('r', 32)},
             {"recipients", Json::array({id('m')})},
             {"envelopes", Json::array({Json{{"k", "v"}}})},
             {"manifestSignature", bytes('s', 64)},
             {"commitText", "{}"},
             {"availableAtMs", 5}};
  Json key{{"accountId", accountId.toStdString()},
           {"deviceKeyId", id('d')},
           {"revision", 1},
           {"publicKey", bytes('p', 32)},
           {"fingerprint", bytes('f', 32)},
           {"deviceSpki", bytes('k', 91)},
           {"deviceFingerprint", bytes('g', 32)},
           {"bindingSignature", bytes('b', 64)},
           {"origin", "https://127.0.0.1:1"},
           {"createdAtMs", 3}};
  return Json{{"mediaKeys", Json{{id('m'), std::move(key)}}},
              {"assets", Json{{assetId.toStdString(), std::move(asset)}}},
              {"registrations", Json::object()},
              {"uploads", Json::object()},
              {"grants", Json::object()},
              {"grantRequests", Json::object()}};
}

inline QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeFile(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(bytes);
}

// Makes `to` a copy of the folder `from`, files and folders below it.
inline void copyFolder(const QString &from, const QString &to) {
  QDir(to).removeRecursively();
  QDir().mkpath(to);
  const QDir source(from);
  for (const QFileInfo &entry : source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString target = QDir(to).filePath(entry.fileName());
    if (entry.isDir()) {
      copyFolder(entry.filePath(), target);
    } else {
      QFile::copy(entry.filePath(), target);
    }
  }
}

// A camera of the owner's Space whose P-256 key is held here.
struct HeldCamera {
  QString id;
  QString deviceKeyId;
  std::shared_ptr<CameraDeviceIdentity> identity;
};

// An owner (Ada) with a Space of two ready cameras, Porch and Garage, and a member household (Grace)
// invited to live view of Porch alone, over a service that keeps its records in a folder. Each
// installation is a keychain file; its client objects are made again after every restart of the
// service, which comes with a certificate authority of its own.
class Household {
 public:
  explicit Household(bool memberAccepted = true) : service_(root_.filePath(QStringLiteral("state"))) {
    EXPECT_TRUE(service().listen());
    ownerId_ = bootstrap("owner", QStringLiteral("Ada"));
    home_ = service().homeSpaceOf(ownerId_);
    porch_ = addCamera('p', QStringLiteral("Porch"));
    garage_ = addCamera('g', QStringLiteral("Garage"));
    memberId_ = bootstrap("member", QStringLiteral("Grace"));
    porchSecret_ = invite(porch_.id);
    if (memberAccepted) EXPECT_EQ(accept(), "ok");
  }

  ControlPlaneTestService &service() { return service_.service(); }
  const QString &home() const { return home_; }
  const QString &ownerId() const { return ownerId_; }
  const QString &memberId() const { return memberId_; }
  const HeldCamera &porch() const { return porch_; }
  const HeldCamera &garage() const { return garage_; }
  const SecretBytes &porchSecret() const { return porchSecret_; }
  QString folder() const { return service_.folder(); }

  RecoveryDevice &device(const char *name) {
    auto &held = devices_[name];
    if (!held) held = std::make_unique<RecoveryDevice>(keychainOf(name), service());
    return *held;
  }

  // A new owner account for the installation `name`, by its own client stack.
  QString bootstrap(const char *name, const QString &displayName) {
    RecoveryDevice &installation = device(name);
    auto request =
        waitForTask(installation.stack.ownerRequest(displayName, QStringLiteral("Home"), QStringLiteral("UTC")));
    return waitForTask(installation.stack.service.bootstrapOwnerOrResume(request)).accountId();
  }

  AccountSession session(const char *name) { return waitForTask(device(name).stack.service.authenticateEnrollment()); }
  std::unique_ptr<ControlPlaneApiClient> client(const char *name) { return device(name).stack.makeClient(); }

  // The owner's invitation to live view of one camera; its secret.
  SecretBytes invite(const QString &cameraId) {
    SecretBytes secret = inviteSecretOf(canonicalBase64Url(secureRandomBytes(32)));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    waitForTask(
        createInvitation(*client("owner"), session("owner"),
                         {ControlPlaneInvitationCameraGrantInput(cameraId, {ControlPlaneCameraPermission::liveView})},
                         now.addDays(3), secret, home_, now));
    return secret;
  }
  std::string accept() {
    const AccountSession member = session("member");
    return controlPlaneOutcome(acceptInvitation(*client("member"), member, porchSecret_, home_));
  }

  // The ids of the cameras the installation's account sees in the owner's Space, or the refusal.
  std::string camerasSeenBy(const char *name) {
    const AccountSession seer = session(name);
    try {
      const auto snapshot = waitForTask(authorizedCameraSnapshot(*client(name), seer.accessToken(), home_));
      QStringList ids;
      for (const auto &camera : snapshot.cameras()) ids.append(camera.id() == porch_.id ? "Porch" : "Garage");
      return ids.join(QLatin1Char(',')).toStdString();
    } catch (const ControlPlaneApiException &refused) {
      return "api:" + refused.code();
    }
  }
  std::string openLive(const char *name, const HeldCamera &camera) {
    const AccountSession viewer = session(name);
    const ViewerLiveSessionRequest request{
        home_, camera.id, recordsIdempotencyKey(), LiveViewerPriority::standard, ViewerLiveSessionMode::focused, false};
    return controlPlaneOutcome(createViewerLiveSession(*client(name), viewer, request));
  }
  std::unique_ptr<ControlPlaneMotionAlertClient> alertClient() {
    ControlPlaneMotionAlertClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service().trustedAuthorities());
    return std::make_unique<ControlPlaneMotionAlertClient>(false, service().baseUri(), service().origin(),
                                                           std::move(options));
  }
  void publishAlert(const HeldCamera &camera) {
    auto alerts = alertClient();
    const auto attempt =
        alerts->createPublishAttempt(camera.id, 1, camera.identity->fingerprintSha256(), camera.deviceKeyId,
                                     QDateTime::fromMSecsSinceEpoch(service().nowEpochMs() - 1'000, Qt::UTC), home_);
    waitForTask(alerts->publish(attempt, *camera.identity));
  }
  std::size_t alertsSeenBy(const char *name) {
    const AccountSession seer = session(name);
    return waitForTask(alertClient()->fetchFeed(seer.accessToken(), std::nullopt, false, 100, home_)).alerts().size();
  }

  // The owner's first Recovery Kit, confirmed saved; its manual code.
  QString setUpKit() {
    RecoveryDevice &owner = device("owner");
    const auto result = waitForTask(owner.service.configureOrRotate(0));
    waitForTask(owner.service.confirmSetupKitSaved(result.confirmationId));
    return result.kit.manualCode();
  }
  std::string redeem(const char *name, const QString &code) {
    return controlPlaneOutcome(device(name).service.recover(false, code));
  }

  // Stops the service and starts it again over its folder; `whileStopped` runs in between.
  void restart(const std::function<void()> &whileStopped = {}) {
    devices_.clear();
    EXPECT_TRUE(service_.restart(whileStopped));
  }
  // What every installation and the service hold now, kept aside as the start of each try.
  void saveSeed() {
    restart([this] {
      copyFolder(folder(), seedOf(QStringLiteral("state")));
      for (const QString &keychain : QDir(root_.path()).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile::copy(root_.filePath(keychain), seedOf(keychain));
      }
    });
  }
  void loadSeed() {
    restart([this] {
      copyFolder(seedOf(QStringLiteral("state")), folder());
      for (const QString &keychain : QDir(root_.path()).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile::remove(root_.filePath(keychain));
      }
      for (const QString &keychain : QDir(seedOf(QString())).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile::copy(seedOf(keychain), root_.filePath(keychain));
      }
    });
  }
  // The database files as they are on disk at this moment, as a kill now would leave them.
  void takeKillImage() {
    QDir().mkpath(killImage());
    for (const QString &suffix : {QString(), QStringLiteral("-journal")}) {
      QFile::remove(QDir(killImage()).filePath(kServiceDatabase + suffix));
      QFile::copy(QDir(folder()).filePath(kServiceDatabase + suffix),
                  QDir(killImage()).filePath(kServiceDatabase + suffix));
    }
  }
  // Starts the service again over the database files the kill left.
  void restartFromKillImage() {
    restart([this] {
      for (const QString &suffix : {QString(), QStringLiteral("-journal")}) {
        QFile::remove(QDir(folder()).filePath(kServiceDatabase + suffix));
        QFile::copy(QDir(killImage()).filePath(kServiceDatabase + suffix),
                    QDir(folder()).filePath(kServiceDatabase + suffix));
      }
    });
  }
  // A copy of the service's folder as it stands with the service stopped.
  void copyStateTo(const QString &to) {
    restart([&] { copyFolder(folder(), to); });
  }

 private:
  QString keychainOf(const char *name) const { return root_.filePath(QString::fromLatin1(name) + ".json"); }
  QString seedOf(const QString &name) const {
    QDir().mkpath(root_.filePath(QStringLiteral("seed")));
    return QDir(root_.filePath(QStringLiteral("seed"))).filePath(name);
  }
  QString killImage() const { return root_.filePath(QStringLiteral("killed")); }

  HeldCamera addCamera(char fill, const QString &name) {
    QByteArray scalar(32, fill);
    scalar[0] = 0x17;
    HeldCamera camera;
    camera.identity =
        std::make_shared<CameraDeviceIdentity>(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
    std::tie(camera.id, camera.deviceKeyId) = service().spaces().addCamera(
        home_, ownerId_, name, camera.identity->publicKeySpki(), camera.identity->fingerprintSha256());
    // The camera reports itself ready as its live runtime does: a presence token from its own proof.
    auto api = client("owner");
    const CameraChallengeScope scope{
        ownerId_, home_, camera.id, 1, camera.deviceKeyId, QString::fromLatin1(kCameraPresenceAction)};
    const auto challenge = waitForTask(createCameraAuthenticationChallenge(*api, scope));
    const auto token =
        waitForTask(redeemCameraPresenceAuthenticationChallenge(*api, challenge.createProof(*camera.identity)));
    waitForTask(publishCameraPresence(*api, home_, camera.id, 1, token.cameraPresenceToken(),
                                      ControlPlaneCameraPresenceStatus::ready, std::nullopt));
    return camera;
  }

  QTemporaryDir root_;
  RestartableControlPlaneService service_;
  std::map<std::string, std::unique_ptr<RecoveryDevice>> devices_;
  QString ownerId_;
  QString memberId_;
  QString home_;
  HeldCamera porch_;
  HeldCamera garage_;
  SecretBytes porchSecret_;
};

}  // namespace qf::testing
