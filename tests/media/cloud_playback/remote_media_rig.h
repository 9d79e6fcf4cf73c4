#pragma once
// One owner installation over the local service whose enrolled camera shares clips to its Space,
// and the viewer's road to them: this device's media key registration, the playback service over a
// protected cache, the alert feed loader and the production port. Test and bench only.
#include "../../network/event_media/event_media_fixture.h"

#include "core/secure_random_bytes.h"
#include "media/cloud_playback/authorized_encrypted_motion_alert_loader.h"
#include "media/cloud_playback/control_plane_encrypted_event_playback_service.h"
#include "media/cloud_playback/remote_encrypted_event_media_port.h"
#include "media/cloud_playback/remote_encrypted_media_playback_idempotency_ledger.h"
#include "network/cloud_media/control_plane_device_media_registration_service.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "support/recorded_test_clip.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QDirIterator>

namespace qf::testing {

class RemoteEncryptedMediaRig : public EventMediaFixture {
 protected:
  // Records the camera's local clip, about `milliseconds` long, as "clip.mp4" of clipDirectory_.
  static void recordClip(int milliseconds) {
    clipDirectory_ = new QTemporaryDir();
    recordedClip_ = new QByteArray(recordTestClip(clipDirectory_->filePath("clip.mp4"), milliseconds));
  }
  static void forgetClip() {
    delete recordedClip_;
    delete clipDirectory_;
    recordedClip_ = nullptr;
    clipDirectory_ = nullptr;
  }

  void SetUp() override {
    EventMediaFixture::SetUp();
    ASSERT_FALSE(recordedClip_->isEmpty());
    ASSERT_TRUE(QDir().mkpath(cacheRoot()));
    viewer_ = owner_.get();
    identities_ = std::make_unique<CloudMediaIdentityVault>(owner_->store);
    attempts_ = std::make_unique<DeviceMediaKeyRegistrationAttemptVault>(owner_->store);
    states_ = std::make_unique<DeviceMediaKeyRegistrationStateVault>(owner_->store);
    const QString root = cacheRoot();
    container_ = std::make_unique<CloudEventMediaContainer>([root]() -> QCoro::Task<QString> { co_return root; });
    ControlPlaneMotionAlertClientOptions alertOptions;
    alertOptions.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(server_.trustedAuthorities());
    alerts_ = std::make_unique<ControlPlaneMotionAlertClient>(false, server_.baseUri(), server_.origin(),
                                                              std::move(alertOptions));
    viewerClient_ = client();
    buildRoad();
  }

  // The viewer's road over the media client and the current viewer's vaults: its registration,
  // playback service and port (with `timing` and `nowUtc` as in makePort).
  void buildRoad(EncryptedMediaPlaybackTiming timing = {}, std::function<QDateTime()> nowUtc = {}) {
    registration_ = std::make_unique<ControlPlaneDeviceMediaRegistrationService>(
        *viewerClient_, *identities_, *attempts_, *states_, server_.origin());
    playback_ = std::make_unique<ControlPlaneEncryptedEventPlaybackService>(*viewerClient_, *identities_, *states_,
                                                                            hpke_, *container_);
    port_ = makePort(timing, std::move(nowUtc));
  }
  // Closes the port (which closes its media client too) and drops the road built over it.
  void dropRoad() {
    if (port_) waitForTask(port_->close());
    port_.reset();
    loader_.reset();
    runtime_.reset();
    playback_.reset();
    registration_.reset();
  }

  void TearDown() override {
    if (port_) waitForTask(port_->close());
    waitForTask(viewerClient_->close());
    alerts_->close();
  }

  QString cacheRoot() const { return dir_.filePath(QStringLiteral("cache")); }
  // Every file below the viewer's protected cache.
  QStringList cachedFiles() const {
    QStringList files;
    QDirIterator it(cacheRoot(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    return files;
  }

  QCoro::Task<RemoteEncryptedMediaPrincipal> principal(bool fresh) {
    ++principalLoads_;
    if (fresh) ++refreshes_;
    std::optional<AccountSession> session;
    if (!fresh) {
      auto loading = viewer_->sessions.load();
      session = co_await std::move(loading);
    }
    if (!session) {
      auto authenticating = viewer_->service.authenticateEnrollment();
      session = co_await std::move(authenticating);
    }
    auto identifying = viewer_->identities.loadExisting();
    std::optional<AccountDeviceIdentity> identity = co_await std::move(identifying);
    co_return RemoteEncryptedMediaPrincipal{*session, *identity};
  }
  QCoro::Task<ControlPlaneMotionAlertFeed> feedPage(QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after,
                                                    int limit, bool mediaOnly) {
    auto loading = principal(false);
    const RemoteEncryptedMediaPrincipal viewer = co_await std::move(loading);
    auto fetching = alerts_->fetchFeed(viewer.session.accessToken(), after, mediaOnly, limit, spaceId);
    co_return co_await std::move(fetching);
  }

  // Makes the viewer a second installation: Grace, with an account and keychain of her own, whom the
  // owner shares the camera with and allows future playback; the port is rebuilt over her records.
  void viewAsMember() {
    // Closing the port closes its media client too: the rebuilt road gets a new one.
    dropRoad();
    viewerClient_ = client();
    member_ =
        std::make_unique<ControlPlaneClientStack>(std::make_unique<FileBackedKeychain>(dir_.filePath("member.json")),
                                                  server_.origin(), server_.trustedAuthorities());
    const auto request = waitForTask(member_->ownerRequest("Grace", "Flat", "UTC"));
    memberId_ = waitForTask(member_->service.bootstrapOwnerOrResume(request)).accountId();
    server_.sharing().setDisplayName(memberId_, QStringLiteral("Grace"));
    server_.sharing().shareCamera(spaceId_, memberId_, cameraId_);
    waitForTask(viewerClient_->updatePlaybackPolicy(accessToken_, memberId_, cameraId_, 1, true, spaceId_));
    viewer_ = member_.get();
    identities_ = std::make_unique<CloudMediaIdentityVault>(member_->store);
    attempts_ = std::make_unique<DeviceMediaKeyRegistrationAttemptVault>(member_->store);
    states_ = std::make_unique<DeviceMediaKeyRegistrationStateVault>(member_->store);
    buildRoad();
  }

  // `timing` and `nowUtc` stand in for the playback server's and the port's clocks when given.
  std::unique_ptr<QuillfenceRemoteEncryptedEventMediaPort> makePort(EncryptedMediaPlaybackTiming timing = {},
                                                                    std::function<QDateTime()> nowUtc = {}) {
    runtime_ =
        std::make_shared<ControlPlaneRemoteEncryptedMediaViewerRuntime>(*viewerClient_, *registration_, *playback_);
    loader_ = std::make_unique<QuillfenceAuthorizedEncryptedMotionAlertLoader>(
        [this](QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after, int limit, bool mediaOnly) {
          return feedPage(std::move(spaceId), std::move(after), limit, mediaOnly);
        });
    QuillfenceRemoteEncryptedEventMediaPortDependencies deps;
    deps.runtime = runtime_;
    QuillfenceAuthorizedEncryptedMotionAlertLoader *loader = loader_.get();
    deps.loadAlerts = [loader](QString spaceId) { return loader->load(std::move(spaceId)); };
    deps.loadPrincipal = [this] { return principal(false); };
    deps.refreshPrincipal = [this] { return principal(true); };
    deps.ledger = &ledger_;
    deps.playbackTiming = timing;
    if (nowUtc) deps.nowUtc = std::move(nowUtc);
    return std::make_unique<QuillfenceRemoteEncryptedEventMediaPort>(std::move(deps));
  }

  // The camera's road: a motion alert bound to a fresh event key, then the sealed clip committed
  // for every recipient the service names. With `sealAnotherKey` the envelopes carry a key other
  // than the one the alert and the container are bound to.
  UploadedClip shareClip(const QByteArray &plaintext, bool sealAnotherKey = false) {
    UploadedClip clip;
    clip.clip = plaintext;
    clip.eventKey = secureRandomBytes(32);
    clip.assetNonce = b64(secureRandomBytes(16));
    const QDateTime occurred = QDateTime::fromMSecsSinceEpoch(server_.nowEpochMs() - 1'000, Qt::UTC);
    const auto publication = waitForTask(alerts_->publish(
        alerts_->createBoundPublishAttempt(cameraId_, 1, camera_->fingerprintSha256(), cameraDeviceKeyId_,
                                           sha256(clip.eventKey), occurred, spaceId_),
        *camera_));
    clip.alertId = publication.alertId();
    clip.occurredAt = publication.occurredAtUtc();
    const QString path = dir_.filePath(QStringLiteral("camera%1.qfc").arg(++clips_));
    const CloudEventMediaScope scope(spaceId_, cameraId_, 1, clip.alertId, clip.assetNonce, clip.occurredAt);
    MemoryPlaintextSource source(
        CloudEventPlaintextDescriptor(cameraId_, 1, clip.occurredAt, plaintext.size(), b64(sha256(plaintext))),
        plaintext);
    CloudEventMediaContainer container;
    CloudEventMediaCancellation cancellation;
    waitForTask(container.encrypt(cancellation, path, clip.eventKey, scope, source));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) clip.container = file.readAll();
    const auto upload = uploadAttempt(clip, static_cast<char>('A' + clips_));
    const auto credential = waitForTask(viewerClient_->createUpload(upload, *camera_));
    clip.assetId = credential.assetId();
    const ControlPlaneRecipientSetAttempt setAttempt(spaceId_, cameraId_, clip.assetId, 1, cameraDeviceKeyId_,
                                                     server_.origin());
    const auto set = waitForTask(viewerClient_->recipientSet(setAttempt, *camera_, upload));
    std::vector<ControlPlaneEncryptedEventEnvelope> envelopes;
    const QByteArray sealedKey = sealAnotherKey ? secureRandomBytes(32) : clip.eventKey;
    for (const auto &recipient : set.recipients()) {
      const auto sealed =
          hpke_.sealForExactRetry(byteView(set.hpkeAad()), byteView(sealedKey), byteView(set.hpkeInfo(recipient)),
                                  byteView(recipient.fields().publicKey));
      envelopes.emplace_back(recipient.fields().recipientMediaKeyId, recipient.fields().mediaKeyRevision,
                             recipient.fields().algorithm, sealed.encapsulatedKey(), sealed.encryptedEventKey());
    }
    waitForTask(viewerClient_->putCiphertext(path, credential, clip.container.size(), sha256(clip.container)));
    const ControlPlaneEncryptedEventCommitAttempt commit(upload, clip.assetId, set.recipientSetDigestSha256(),
                                                         std::move(envelopes));
    waitForTask(viewerClient_->commit(commit, *camera_, credential.uploadCredential()));
    return clip;
  }

  QString grantsPath(const QString &assetId) const {
    return QStringLiteral("/v1/control-plane/spaces/%1/encrypted-event-media/%2/playback-grants")
        .arg(spaceId_, assetId);
  }
  QString downloadPath(const QString &assetId) const {
    return QStringLiteral("/v1/control-plane/encrypted-event-media/%1").arg(assetId);
  }

  // Lists (registering this device's media key first), shares one clip and lists it.
  RemoteEncryptedEventMediaPort::Clip listedClip(const QByteArray &plaintext, UploadedClip *shared = nullptr) {
    EXPECT_TRUE(waitForTask(port_->listAuthorizedClips(spaceId_)).empty());
    const UploadedClip clip = shareClip(plaintext);
    if (shared) *shared = clip;
    const auto clips = waitForTask(port_->listAuthorizedClips(spaceId_));
    EXPECT_EQ(clips.size(), 1u);
    return clips.empty() ? nullptr : clips.front();
  }

  static inline QTemporaryDir *clipDirectory_ = nullptr;
  static inline QByteArray *recordedClip_ = nullptr;
  CloudMediaHpke hpke_;
  RemoteEncryptedMediaPlaybackIdempotencyLedger ledger_;
  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> viewerClient_;
  std::unique_ptr<CloudMediaIdentityVault> identities_;
  std::unique_ptr<DeviceMediaKeyRegistrationAttemptVault> attempts_;
  std::unique_ptr<DeviceMediaKeyRegistrationStateVault> states_;
  std::unique_ptr<ControlPlaneDeviceMediaRegistrationService> registration_;
  std::unique_ptr<CloudEventMediaContainer> container_;
  std::unique_ptr<ControlPlaneEncryptedEventPlaybackService> playback_;
  std::unique_ptr<ControlPlaneMotionAlertClient> alerts_;
  std::shared_ptr<ControlPlaneRemoteEncryptedMediaViewerRuntime> runtime_;
  std::unique_ptr<QuillfenceAuthorizedEncryptedMotionAlertLoader> loader_;
  std::unique_ptr<QuillfenceRemoteEncryptedEventMediaPort> port_;
  // The installation that views: the owner's, or Grace's after viewAsMember().
  ControlPlaneClientStack *viewer_ = nullptr;
  std::unique_ptr<ControlPlaneClientStack> member_;
  QString memberId_;
  int principalLoads_ = 0;
  int refreshes_ = 0;
};

}  // namespace qf::testing
