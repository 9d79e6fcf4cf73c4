// Cloud sharing between two installations that each keep their secrets in a Secret Service of their
// own (a private session bus and gnome-keyring each). The camera runs as a process of its own
// (cloud_share_camera_helper) on the first keyring: its camera key, enrollment, media master key,
// cloud media identity and upload journal are there, and it shares one motion clip of its encrypted
// library through the production cloud port. The viewer is this process on the second keyring: its
// owner account and its cloud media identity, registered once through the registration service.
// The service ends up with ciphertext only, and the viewer's own key opens it with the cloud media
// reader.
#include "network/event_media/event_media_fixture.h"

#include "network/cloud_media/control_plane_device_media_registration_service.h"
#include "platform/keychain/secret_service_keychain.h"
#include "security/camera/camera_enrollment.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "storage/cloud_media/cloud_media_read_session.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"
#include "support/private_secret_service.h"
#include "support/test_helpers.h"

#include <QProcess>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::b64;
using testing::processUntil;

const QDateTime kSharedAt = QDateTime::fromMSecsSinceEpoch(1'780'000'900'000, Qt::UTC);

class GrantRanges final : public CloudMediaCiphertextSource {
 public:
  explicit GrantRanges(std::unique_ptr<ControlPlaneEncryptedEventRangeSource> source) : source_(std::move(source)) {}
  std::int64_t ciphertextByteLength() const override { return source_->ciphertextByteLength(); }
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) override {
    return source_->readRange(start, end);
  }
  QCoro::Task<> validateHead() override { return source_->validateHead(); }
  QCoro::Task<> close() override { return source_->close(); }

 private:
  std::unique_ptr<ControlPlaneEncryptedEventRangeSource> source_;
};

class CloudShareKeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::PrivateSecretService::missingToolReason().isEmpty()) return;
    // The camera's keyring first: the one started last is this process's, the viewer's.
    cameraKeyring = new testing::PrivateSecretService();
    viewerKeyring = new testing::PrivateSecretService();
    started = cameraKeyring->start() && viewerKeyring->start();
  }
  static void TearDownTestSuite() {
    delete viewerKeyring;
    delete cameraKeyring;
    viewerKeyring = cameraKeyring = nullptr;
  }

  void SetUp() override {
    const QString missing = testing::PrivateSecretService::missingToolReason();
    if (!missing.isEmpty()) GTEST_SKIP() << "Secret Service tests need " << missing.toStdString();
    ASSERT_TRUE(started) << cameraKeyring->failureReason().toStdString()
                         << viewerKeyring->failureReason().toStdString();
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(directory_.isValid());
    QFile pem(directory_.filePath("ca.pem"));
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    for (const auto &certificate : server_.trustedAuthorities()) pem.write(certificate.toPem());
    pem.close();
    // A fresh viewer installation whose owner account is made as its account panel would make it.
    waitForTask(SecretServiceKeychain().deleteAll());
    viewer_ = std::make_unique<testing::ControlPlaneClientStack>(std::make_unique<SecretServiceKeychain>(),
                                                                 server_.origin(), server_.trustedAuthorities());
    const auto request = waitForTask(viewer_->ownerRequest("Ada", "Home", "UTC"));
    const AccountEnrollment enrollment = waitForTask(viewer_->service.bootstrapOwnerOrResume(request));
    accountId_ = enrollment.accountId();
    deviceKeyId_ = enrollment.deviceKeyId();
    spaceId_ = enrollment.spaceId();
    accessToken_ = waitForTask(viewer_->service.authenticateEnrollment()).accessToken();
  }

  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> client() const {
    ControlPlaneEncryptedEventMediaClientOptions options;
    const QList<QSslCertificate> authorities = server_.trustedAuthorities();
    options.httpClientFactory = [authorities] { return BoundedJsonHttpClient::withTrustedAuthorities(authorities); };
    return std::make_unique<ControlPlaneEncryptedEventMediaClient>(false, server_.baseUri(), server_.origin(),
                                                                   std::move(options));
  }

  // Runs the camera installation on its own keyring until it ends; what it printed.
  QString runCamera(const QStringList &arguments) {
    QProcess camera;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), cameraKeyring->busAddress());
    camera.setProcessEnvironment(environment);
    camera.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    camera.start(QStringLiteral(QF_CLOUD_SHARE_CAMERA_HELPER), arguments);
    EXPECT_TRUE(camera.waitForStarted(30'000));
    QString out;
    // The service answers from this loop.
    processUntil(
        [&] {
          out += QString::fromUtf8(camera.readAllStandardOutput());
          return camera.state() == QProcess::NotRunning;
        },
        120s);
    out += QString::fromUtf8(camera.readAllStandardOutput());
    EXPECT_EQ(camera.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(camera.exitCode(), 0) << out.toStdString();
    return out;
  }

  static inline testing::PrivateSecretService *cameraKeyring = nullptr;
  static inline testing::PrivateSecretService *viewerKeyring = nullptr;
  static inline bool started = false;

  testing::ControlPlaneTestService server_;
  QTemporaryDir directory_;
  QTemporaryDir cameraDirectory_;
  std::unique_ptr<testing::ControlPlaneClientStack> viewer_;
  QString accountId_;
  QString deviceKeyId_;
  QString spaceId_;
  SecretBytes accessToken_;
};

TEST_F(CloudShareKeyringTest, AClipSharedByTheCameraIsCiphertextThatTheViewersOwnKeyOpens) {
  // The camera installation's key, made in its keychain, joins the Space.
  const QString identity = runCamera({QStringLiteral("identity"), cameraDirectory_.path()}).trimmed();
  ASSERT_TRUE(identity.startsWith(QLatin1String("identity:"))) << identity.toStdString();
  const QStringList keys = identity.mid(9).split(QLatin1Char(' '));
  ASSERT_EQ(keys.size(), 2);
  const auto decode = [](const QString &text) {
    return QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  };
  const auto [cameraId, cameraKeyId] =
      server_.spaces().addCamera(spaceId_, accountId_, "Porch", decode(keys[0]), decode(keys[1]));

  // The viewer registers its own media key once, with the identity its keychain keeps.
  CloudMediaIdentityVault identities(viewer_->store);
  DeviceMediaKeyRegistrationAttemptVault attempts(viewer_->store);
  DeviceMediaKeyRegistrationStateVault states(viewer_->store);
  const AccountDeviceIdentity device = waitForTask(viewer_->identities.loadOrCreate());
  {
    auto c = client();
    ControlPlaneDeviceMediaRegistrationService registration(*c, identities, attempts, states, server_.origin());
    waitForTask(registration.ensureRegistered(accessToken_, accountId_, deviceKeyId_, device));
    waitForTask(c->close());
  }

  // The camera shares one motion clip of its encrypted library.
  const QByteArray clip = testing::eventClip(1'500'000 + 321);
  QFile clipFile(directory_.filePath("clip.mp4"));
  ASSERT_TRUE(clipFile.open(QIODevice::WriteOnly));
  clipFile.write(clip);
  clipFile.close();
  const QString shared =
      runCamera({QStringLiteral("share"), cameraDirectory_.path(), server_.origin(), directory_.filePath("ca.pem"),
                 accountId_, spaceId_, cameraId, cameraKeyId, clipFile.fileName(),
                 QString::number(kSharedAt.toMSecsSinceEpoch()), b64(QByteArray(16, 'a'))});
  const QStringList lines = shared.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_TRUE(lines.contains(QStringLiteral("readiness:1"))) << shared.toStdString();
  ASSERT_TRUE(lines.contains(QStringLiteral("stored"))) << shared.toStdString();
  ASSERT_EQ(server_.eventMedia().uploadCount(), 1);
  const QString assetId = server_.eventMedia().assetIds().front();
  EXPECT_EQ(server_.eventMedia().assetState(assetId), "available");

  // The viewer opens the envelope addressed to it with the private key its own keychain holds, and
  // reads the clip with the cloud media reader.
  auto c = client();
  const auto grant = waitForTask(c->playbackGrant(accessToken_, assetId, b64(QByteArray(32, 'g')), 1, spaceId_));
  std::unique_ptr<CloudMediaIdentity> mediaIdentity = waitForTask(identities.loadExisting());
  ASSERT_NE(mediaIdentity, nullptr);
  const SecretBytes eventKey =
      waitForTask(mediaIdentity->usePrivateKey<SecretBytes>([&](ByteView privateKey) -> QCoro::Task<SecretBytes> {
        co_return CloudMediaHpke().open(byteView(grant.hpkeAad()),
                                        CloudMediaHpkeEnvelope(byteView(grant.envelope().fields().encapsulatedKey),
                                                               byteView(grant.envelope().fields().encryptedEventKey)),
                                        byteView(grant.hpkeInfo(deviceKeyId_, spaceId_)), privateKey);
      }));
  mediaIdentity->destroy();
  EXPECT_EQ(sha256(byteView(eventKey)), grant.eventKeyDigestSha256());
  auto ranges = waitForTask(c->openRangeSource(grant));
  CloudEventMediaContainer container;
  const CloudEventMediaScope scope(spaceId_, grant.fields().cameraId, grant.fields().cameraRevision,
                                   grant.fields().alertId, grant.fields().assetNonce, kSharedAt);
  auto session = waitForTask(
      container.openReadSession(toByteArray(byteView(eventKey)),
                                CloudMediaPlaybackManifest(scope, grant.fields().ciphertextByteLength,
                                                           grant.ciphertextSha256(), grant.eventKeyDigestSha256()),
                                std::make_unique<GrantRanges>(std::move(ranges))));
  StreamingMp4PlaintextValidator validator;
  waitForTask(session->validateForPlayback(validator));
  EXPECT_EQ(waitForTask(session->readPlaintextRange(0, clip.size())), clip);
  waitForTask(session->close());
  waitForTask(c->close());

  // The service holds ciphertext only: no event key, no run of the clip, in what it stored or was sent.
  QFile stored(server_.eventMedia().storedCiphertextPath(assetId));
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  const QByteArray ciphertext = stored.readAll();
  const QByteArray rawKey = toByteArray(byteView(eventKey));
  EXPECT_FALSE(ciphertext.contains(rawKey));
  EXPECT_FALSE(ciphertext.contains(clip.mid(700'000, 64)));
  EXPECT_FALSE(ciphertext.contains(clip.left(32)));
  for (const auto &request : server_.requests()) {
    const std::string body = request.body.dump();
    EXPECT_EQ(body.find(b64(rawKey).toStdString()), std::string::npos) << request.path.toStdString();
    EXPECT_EQ(body.find(QString::fromLatin1(rawKey.toBase64()).toStdString()), std::string::npos);
  }
  // Each installation's secrets stay in its own keychain: the viewer's holds no camera enrollment.
  for (const auto &[key, value] : waitForTask(SecretServiceKeychain().readAll())) {
    EXPECT_FALSE(key.endsWith(QLatin1String(CameraEnrollmentVault::kStorageKey))) << key.toStdString();
  }
}

}  // namespace
}  // namespace qf
