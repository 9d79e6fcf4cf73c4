// The viewer's road to a cloud clip against the local service: a clip the camera shares is listed,
// granted, downloaded, verified and decrypted as a whole, then served on loopback and played by
// libmpv; revocation, tampering and the port's own rules around grants, refreshes and teardown.
#include "../../network/event_media/event_media_fixture.h"

#include "core/secure_random_bytes.h"
#include "media/cloud_playback/control_plane_encrypted_event_playback_service.h"
#include "media/cloud_playback/remote_encrypted_event_media_port.h"
#include "media/playback/saved_clip_player.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/cloud_clips/remote_encrypted_clip_playback_screen.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_section.h"
#include "network/cloud_media/control_plane_device_media_registration_service.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "support/loopback_http_client.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_recorder.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QDir>
#include <QPushButton>
#include <QDirIterator>
#include <QRegularExpression>

namespace qf::testing {
namespace {

using namespace std::chrono_literals;
using Closure = RemoteEncryptedPlaybackClosure;
namespace messages = remote_encrypted_media_messages;

const SavedClipPlayerOptions kSilentOutputs{QStringLiteral("null"), QStringLiteral("null")};

// Records about `milliseconds` of the engine's 320x240 test picture into an MP4.
QByteArray recordTestClip(const QString &path, int milliseconds) {
  GstWebRtcEngine engine({GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false});
  WebRTC webrtc(engine);
  MediaStreamPtr stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 30, false)));
  MediaRecorder recorder(webrtc);
  waitForTask(recorder.start(path, stream->getVideoTracks().front()));
  processUntil([] { return false; }, std::chrono::milliseconds(milliseconds));
  (void)waitForTask(recorder.stop());
  waitForTask(stream->dispose());
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The status and body of a GET of `range` from a loopback URL.
std::optional<HttpResponse> fetch(const QUrl &uri, const std::string &range) {
  return runClient([&] {
    LoopbackHttpConnection connection(uri.port());
    return connection.exchange(getRequest(uri.path().toStdString(), {"range: bytes=" + range}));
  });
}

bool authorizationLost(const std::function<void()> &run) {
  try {
    run();
  } catch (const RemoteEncryptedMediaAuthorizationException &) {
    return true;
  } catch (...) {
  }
  return false;
}

class RemoteEncryptedEventMediaPortTest : public EventMediaFixture {
 protected:
  static void SetUpTestSuite() {
    clipDirectory_ = new QTemporaryDir();
    recordedClip_ = new QByteArray(recordTestClip(clipDirectory_->filePath("clip.mp4"), 1500));
  }
  static void TearDownTestSuite() {
    delete recordedClip_;
    delete clipDirectory_;
  }

  void SetUp() override {
    EventMediaFixture::SetUp();
    ASSERT_FALSE(recordedClip_->isEmpty());
    ASSERT_TRUE(QDir().mkpath(cacheRoot()));
    viewerClient_ = client();
    identities_ = std::make_unique<CloudMediaIdentityVault>(owner_->store);
    attempts_ = std::make_unique<DeviceMediaKeyRegistrationAttemptVault>(owner_->store);
    states_ = std::make_unique<DeviceMediaKeyRegistrationStateVault>(owner_->store);
    registration_ = std::make_unique<ControlPlaneDeviceMediaRegistrationService>(
        *viewerClient_, *identities_, *attempts_, *states_, server_.origin());
    const QString root = cacheRoot();
    container_ = std::make_unique<CloudEventMediaContainer>([root]() -> QCoro::Task<QString> { co_return root; });
    playback_ = std::make_unique<ControlPlaneEncryptedEventPlaybackService>(*viewerClient_, *identities_, *states_,
                                                                            hpke_, *container_);
    ControlPlaneMotionAlertClientOptions alertOptions;
    alertOptions.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(server_.trustedAuthorities());
    alerts_ = std::make_unique<ControlPlaneMotionAlertClient>(false, server_.baseUri(), server_.origin(),
                                                              std::move(alertOptions));
    port_ = makePort();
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
      auto loading = owner_->sessions.load();
      session = co_await std::move(loading);
    }
    if (!session) {
      auto authenticating = owner_->service.authenticateEnrollment();
      session = co_await std::move(authenticating);
    }
    auto identifying = owner_->identities.loadExisting();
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

  std::unique_ptr<QuillfenceRemoteEncryptedEventMediaPort> makePort() {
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
    return std::make_unique<QuillfenceRemoteEncryptedEventMediaPort>(std::move(deps));
  }

  // The camera's road: a motion alert bound to a fresh event key, then the sealed clip committed
  // for every recipient the service names.
  UploadedClip shareClip(const QByteArray &plaintext) {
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
    for (const auto &recipient : set.recipients()) {
      const auto sealed =
          hpke_.sealForExactRetry(byteView(set.hpkeAad()), byteView(clip.eventKey), byteView(set.hpkeInfo(recipient)),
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

  static QTemporaryDir *clipDirectory_;
  static QByteArray *recordedClip_;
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
  int principalLoads_ = 0;
  int refreshes_ = 0;
};

QTemporaryDir *RemoteEncryptedEventMediaPortTest::clipDirectory_ = nullptr;
QByteArray *RemoteEncryptedEventMediaPortTest::recordedClip_ = nullptr;

TEST_F(RemoteEncryptedEventMediaPortTest, ASharedClipIsListedVerifiedAndPlayedByLibmpvToItsEnd) {
  UploadedClip shared;
  const auto clip = listedClip(*recordedClip_, &shared);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->assetId(), shared.assetId);
  EXPECT_EQ(clip->alertId(), shared.alertId);
  EXPECT_EQ(clip->cameraId(), cameraId_);
  EXPECT_EQ(clip->occurredAtUtc(), shared.occurredAt);
  EXPECT_TRUE(clip->toString().contains(QStringLiteral("[REDACTED]")));
  EXPECT_FALSE(clip->toString().contains(clip->assetId()));

  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  EXPECT_EQ(grant->spaceId(), spaceId_);
  EXPECT_EQ(grant->assetId(), clip->assetId());
  EXPECT_GT(grant->validFor(), 800s);
  EXPECT_LE(grant->validFor(), 900s);
  // Nothing reaches a player before the whole container was verified; the cache holds ciphertext.
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, grant));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Ahttp://127\\.0\\.0\\.1:\\d+/v1/media/[0-9a-f]{64}\\z"))
                  .match(capability->uri().toString())
                  .hasMatch());
  EXPECT_GT(capability->remainingLifetime(), 800s);
  for (const QString &file : cachedFiles()) {
    QFile cached(file);
    ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
    EXPECT_FALSE(cached.readAll().contains(recordedClip_->mid(0, 64)));
  }

  // The served bytes are the camera's clip, byte for byte.
  const auto whole = fetch(capability->uri(), "0-" + std::to_string(recordedClip_->size() - 1));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 206);
  EXPECT_EQ(QByteArray::fromStdString(whole->body), *recordedClip_);

  auto player = createSavedClipPlayer(capability->uri(), kSilentOutputs);
  waitForTask(player->initialize());
  EXPECT_GT(player->duration(), 1000ms);
  waitForTask(player->play());
  EXPECT_TRUE(
      processUntil([&] { return !player->isPlaying() && player->position() >= player->duration() - 100ms; }, 30s));
  EXPECT_FALSE(player->hasError());
  waitForTask(player->dispose());

  waitForTask(capability->close());
  EXPECT_EQ(waitForTask(capability->closedReason()), Closure::released);
  EXPECT_TRUE(capability->isClosed());
  EXPECT_TRUE(cachedFiles().isEmpty());
  EXPECT_FALSE(fetch(capability->uri(), "0-15").has_value() && fetch(capability->uri(), "0-15")->status == 206);
}

TEST_F(RemoteEncryptedEventMediaPortTest, ARevokedGrantEndsPlaybackAtTheNextServedRead) {
  const auto clip = listedClip(eventClip(3 * 1'048'576 + 77));
  ASSERT_NE(clip, nullptr);
  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, grant));
  const auto first = fetch(capability->uri(), "0-1023");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 206);

  server_.eventMedia().revokePlaybackCredentials();
  // The server may have sent its head already; not one byte of the range follows it.
  const auto refused = fetch(capability->uri(), "1048576-1049599");
  EXPECT_TRUE(!refused.has_value() || refused->status != 206 || (!refused->complete && refused->body.empty()));
  EXPECT_EQ(waitForTask(capability->closedReason()), Closure::revoked);
  EXPECT_TRUE(processUntil([&] { return cachedFiles().isEmpty(); }, 5s));
  const auto after = fetch(capability->uri(), "0-1023");
  EXPECT_TRUE(!after.has_value() || after->status != 206 || after->body.empty());
}

TEST_F(RemoteEncryptedEventMediaPortTest, TamperedCiphertextIsRefusedBeforeAnyByteIsServed) {
  UploadedClip shared;
  const auto clip = listedClip(eventClip(2 * 1'048'576 + 5), &shared);
  ASSERT_NE(clip, nullptr);
  QFile stored(server_.eventMedia().storedCiphertextPath(shared.assetId));
  ASSERT_TRUE(stored.open(QIODevice::ReadWrite));
  QByteArray bytes = stored.readAll();
  for (int i = 1'500'000; i < 1'500'016; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x41);
  ASSERT_TRUE(stored.seek(0));
  ASSERT_EQ(stored.write(bytes), bytes.size());
  stored.close();

  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  EXPECT_THROW(waitForTask(port_->openVerifiedPlayback(clip, grant)), CloudEventMediaContainerException);
  EXPECT_TRUE(cachedFiles().isEmpty());
  // The pending playback was used up: the same instances are refused now.
  EXPECT_EQ(messageOf<std::logic_error>([&] { waitForTask(port_->openVerifiedPlayback(clip, grant)); }),
            messages::kPendingInstances);
}

TEST_F(RemoteEncryptedEventMediaPortTest, GrantsFollowTheLastListingAndThePendingInstances) {
  const auto clip = listedClip(eventClip(4096));
  ASSERT_NE(clip, nullptr);
  // A cancellation with nothing to cancel leaves later grants possible.
  waitForTask(port_->cancelActivePlayback());
  // An asset the last listing did not return is refused without a request.
  const int before = server_.requestCount(grantsPath(b64(QByteArray(16, 'z'))));
  EXPECT_TRUE(authorizationLost([&] { waitForTask(port_->obtainPlaybackGrant(b64(QByteArray(16, 'z')), spaceId_)); }));
  EXPECT_EQ(server_.requestCount(grantsPath(b64(QByteArray(16, 'z')))), before);

  const auto first = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto second = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  // The second request carried the same idempotency key and was answered from the first grant.
  EXPECT_EQ(server_.requestCount(grantsPath(clip->assetId())), 2);
  EXPECT_EQ(messageOf<std::logic_error>([&] { waitForTask(port_->openVerifiedPlayback(clip, first)); }),
            messages::kPendingInstances);
  const auto third = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto copy = std::make_shared<const DeviceBoundRemotePlaybackGrant>(*third);
  EXPECT_EQ(messageOf<std::logic_error>([&] { waitForTask(port_->openVerifiedPlayback(clip, copy)); }),
            messages::kPendingInstances);
  (void)second;
}

TEST_F(RemoteEncryptedEventMediaPortTest, OneUnauthorizedAnswerRefreshesTheSessionOnceAndRetries) {
  const auto clip = listedClip(eventClip(4096));
  ASSERT_NE(clip, nullptr);
  const QByteArray refused = R"({"error":{"code":"invalid_credential","message":"x"}})";
  server_.injectFault(grantsPath(clip->assetId()), ControlPlaneFault::replacing(401, refused));
  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(server_.requestCount(grantsPath(clip->assetId())), 2);
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, grant));
  waitForTask(capability->close());

  // A second refusal after the refresh fails the call as lost authorisation and drops the list.
  server_.injectFault(grantsPath(clip->assetId()), ControlPlaneFault::replacing(401, refused));
  server_.injectFault(grantsPath(clip->assetId()), ControlPlaneFault::replacing(401, refused));
  EXPECT_TRUE(authorizationLost([&] { waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_)); }));
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(port_->authorizedClipCount(), 0u);
}

TEST_F(RemoteEncryptedEventMediaPortTest, CancellationAndCloseEndEveryPlaybackAndRefuseLaterCalls) {
  const auto clip = listedClip(eventClip(6 * 1'048'576));
  ASSERT_NE(clip, nullptr);
  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  server_.injectFault(downloadPath(clip->assetId()), [] {
    ControlPlaneFault slow = ControlPlaneFault::of(ControlPlaneFault::Kind::delayAnswer);
    slow.delay = 2s;
    return slow;
  }());
  auto opening = port_->openVerifiedPlayback(clip, grant);
  auto cancelling = port_->cancelActivePlayback();
  EXPECT_THROW(waitForTask(std::move(opening)), std::exception);
  waitForTask(std::move(cancelling));
  EXPECT_TRUE(cachedFiles().isEmpty());

  const auto again = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, again));
  waitForTask(port_->close());
  EXPECT_EQ(waitForTask(capability->closedReason()), Closure::released);
  EXPECT_TRUE(cachedFiles().isEmpty());
  EXPECT_EQ(messageOf<std::logic_error>([&] { waitForTask(port_->listAuthorizedClips(spaceId_)); }), messages::kClosed);
  waitForTask(port_->cancelActivePlayback());
}

TEST_F(RemoteEncryptedEventMediaPortTest, TheEventsSectionListsTheSharedClipAndItsScreenPlaysItToTheEnd) {
  EXPECT_TRUE(waitForTask(port_->listAuthorizedClips(spaceId_)).empty());
  const UploadedClip shared = shareClip(*recordedClip_);
  RemoteEncryptedEventMediaController controller(std::move(port_));
  // The section in a navigator, as the Events page holds it; the clip's screen is pushed over it.
  RemoteEncryptedEventMediaSection *shown = nullptr;
  ProtectedNavigator navigator(QStringLiteral("events"), [&](ProtectedNavigator &) {
    shown = new RemoteEncryptedEventMediaSection(&controller, {{cameraId_, QStringLiteral("Porch")}}, nullptr,
                                                 kSilentOutputs);
    return shown;
  });
  navigator.resize(900, 700);
  RemoteEncryptedEventMediaSection &section = *shown;
  controller.startForeground();
  waitForTask(controller.configure(spaceId_));
  QPushButton *open = nullptr;
  ASSERT_TRUE(processUntil(
      [&] { return (open = section.findChild<QPushButton *>(QStringLiteral("open-remote-encrypted-clip-0"))); }, 10s));
  ASSERT_EQ(controller.state().clips.size(), 1u);
  EXPECT_EQ(controller.state().phase, RemoteEncryptedEventMediaPhase::ready);
  QWidget *card = section.findChild<QWidget *>(QStringLiteral("remote-encrypted-clip-0"));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->accessibleName().contains(QStringLiteral("Camera Porch")));
  EXPECT_FALSE(card->accessibleName().contains(shared.assetId));

  open->click();
  RemoteEncryptedClipPlaybackScreen *screen = nullptr;
  ASSERT_TRUE(processUntil(
      [&] {
        screen = navigator.findChild<RemoteEncryptedClipPlaybackScreen *>();
        return screen && !screen->isOpening() && screen->player() && screen->player()->isInitialized();
      },
      30s))
      << "screen " << (screen != nullptr) << " opening " << (screen && screen->isOpening()) << " player "
      << (screen && screen->player()) << " message "
      << (screen && screen->message() ? screen->message()->toStdString() : std::string("none")) << " phase "
      << static_cast<int>(controller.state().phase);
  EXPECT_EQ(screen->message(), std::nullopt);
  EXPECT_EQ(controller.state().phase, RemoteEncryptedEventMediaPhase::playing);
  ASSERT_NE(controller.state().playback, nullptr);
  EXPECT_EQ(controller.state().playback->clip().assetId(), shared.assetId);
  auto *toggle = screen->findChild<QPushButton *>(QStringLiteral("toggle-remote-encrypted-playback"));
  ASSERT_NE(toggle, nullptr);
  toggle->click();
  SavedClipPlayer *player = screen->player();
  EXPECT_TRUE(
      processUntil([&] { return !player->isPlaying() && player->position() >= player->duration() - 100ms; }, 30s));
  EXPECT_FALSE(player->hasError());

  // Leaving the page releases the playback: the capability closes and the cache empties.
  EXPECT_EQ(navigator.pushedCount(), 1);
  EXPECT_TRUE(navigator.goBack());
  EXPECT_TRUE(processUntil([&] { return controller.state().phase == RemoteEncryptedEventMediaPhase::ready; }, 30s))
      << static_cast<int>(controller.state().phase) << " pushed " << navigator.pushedCount() << " screen "
      << (navigator.findChild<RemoteEncryptedClipPlaybackScreen *>() != nullptr);
  EXPECT_EQ(controller.state().playback, nullptr);
  EXPECT_TRUE(processUntil([&] { return cachedFiles().isEmpty(); }, 10s));
  waitForTask(controller.close());
}

TEST(RemoteEncryptedMediaValuesTest, ClipsAndGrantsRefuseMalformedValues) {
  const QString id = QString(22, QLatin1Char('a'));
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
  struct Case {
    QString assetId, alertId, cameraId;
    qint64 revision;
  };
  for (const Case &c : std::vector<Case>{{QString(15, 'a'), id, "cam", 1},
                                         {id, QString(129, 'a'), "cam", 1},
                                         {id + "!", id, "cam", 1},
                                         {id, id, "", 1},
                                         {id, id, QString(129, 'c'), 1},
                                         {id, id, "cam", 0}}) {
    EXPECT_EQ(messageOf<RemoteEncryptedMediaFormatError>(
                  [&] { AuthorizedRemoteEncryptedClip(c.assetId, c.alertId, c.cameraId, c.revision, at); }),
              "invalid remote encrypted media metadata");
  }
  for (const auto validFor : {0ms, -1ms, 960'001ms}) {
    EXPECT_EQ(messageOf<RemoteEncryptedMediaFormatError>([&] { DeviceBoundRemotePlaybackGrant("s", "a", validFor); }),
              "invalid remote playback grant");
  }
  EXPECT_EQ(DeviceBoundRemotePlaybackGrant("s", "a", 960s).toString(),
            "DeviceBoundRemotePlaybackGrant(validFor: 960000 ms, scope: [REDACTED])");
}

}  // namespace
}  // namespace qf::testing
