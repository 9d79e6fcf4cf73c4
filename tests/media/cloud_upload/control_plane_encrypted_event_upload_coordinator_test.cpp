// The upload coordinator with everything real: a motion clip committed to an encrypted library on
// disk, the binding journal in a keychain, the cloud container, HPKE and the local service. A shared
// clip reaches the service as ciphertext the viewer's media key opens; a failed step resumes the
// same upload with the same bytes; a clip that is not the bound one, a missing recipient and a
// revoked recipient are refused or left out; one operation runs at a time.
#include "network/event_media/event_media_fixture.h"

#include "core/encoding/canonical_base64url.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "media/cloud_upload/control_plane_encrypted_event_upload_coordinator.h"
#include "media/cloud_upload/failing_close_client.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/cloud_media/cloud_media_read_session.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"
#include "support/media_library_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

namespace qf {
namespace {

using namespace qf::testing;
using Kind = ControlPlaneFault::Kind;

const QDateTime kEventAt = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);

// The failure an upload ends with, as "journal:<failure>", "container:<failure>", "library:<code>",
// "state:<message>" or the client's "api:"/"protocol:" codes.
std::string uploadFailure(const std::function<void()> &run) {
  try {
    run();
  } catch (const CloudEventJournalException &failure) {
    return std::string("journal:") + cloudEventJournalFailureName(failure.failure());
  } catch (const CloudEventMediaContainerException &failure) {
    return "container:" + failure.code();
  } catch (const MediaLibraryException &failure) {
    return "library:" + std::to_string(static_cast<int>(failure.failureCode()));
  } catch (const EncryptedEventUploadStateError &failure) {
    return std::string("state:") + failure.what();
  } catch (...) {
    return eventMediaFailure([] { throw; });
  }
  return "none";
}

QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class GrantSource final : public CloudMediaCiphertextSource {
 public:
  explicit GrantSource(std::unique_ptr<ControlPlaneEncryptedEventRangeSource> source) : source_(std::move(source)) {}
  std::int64_t ciphertextByteLength() const override { return source_->ciphertextByteLength(); }
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) override {
    return source_->readRange(start, end);
  }
  QCoro::Task<> validateHead() override { return source_->validateHead(); }
  QCoro::Task<> close() override { return source_->close(); }

 private:
  std::unique_ptr<ControlPlaneEncryptedEventRangeSource> source_;
};

class UploadCoordinatorTest : public EventMediaFixture {
 protected:
  void SetUp() override {
    EventMediaFixture::SetUp();
    ASSERT_TRUE(mediaDir_.isValid());
    media_ = std::make_unique<MediaLibraryFixture>(mediaDir_.path());
    keychain_ = std::make_unique<PlatformSecretStore>(std::make_unique<InMemoryKeychain>());
    identities_ = std::make_unique<CloudMediaIdentityVault>(*keychain_);
    journal_ = std::make_unique<CloudEventBindingJournal>(*keychain_, *identities_,
                                                          CloudEventJournalScope(spaceId_, cameraId_, 1));
    container_ = std::make_shared<CloudEventMediaContainer>();
    coordinator_ = makeCoordinator();
    cacheDir_ = media_->path(QStringLiteral("cloud_cache"));
    ASSERT_TRUE(QDir().mkpath(cacheDir_));
  }

  std::unique_ptr<ControlPlaneEncryptedEventUploadCoordinator> makeCoordinator() {
    return std::make_unique<ControlPlaneEncryptedEventUploadCoordinator>(
        [this] { return client(); }, *journal_, container_, std::make_shared<CloudMediaHpke>(), server_.origin());
  }

  // A coordinator whose clients fail their closes while `failures` counts down, the camera's media key
  // registered first.
  std::unique_ptr<ControlPlaneEncryptedEventUploadCoordinator> coordinatorWithFailingCloses(
      std::shared_ptr<int> failures) {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
    return std::make_unique<ControlPlaneEncryptedEventUploadCoordinator>(
        [this, failures] {
          return std::make_unique<FailingCloseClient>(server_.baseUri(), server_.origin(), options(), failures);
        },
        *journal_, container_, std::make_shared<CloudMediaHpke>(), server_.origin());
  }

  // A motion clip of the camera committed to the library, and its binding carried to clipRecorded.
  struct Event {
    MediaLibraryItem item;
    QByteArray plaintext;
    std::optional<CloudEventBindingHandle> handle;
  };
  Event recordEvent(qint64 length, char alert = 'a', QDateTime at = kEventAt) {
    Event event{commitClip(length, at), eventClip(length), std::nullopt};
    const auto handle = waitForTask(journal_->prepare(at));
    waitForTask(journal_->recordAlertPublished(handle, b64(QByteArray(16, alert)), journal_->scope(), at));
    waitForTask(journal_->recordLocalClip(
        handle, event.item.id(), event.item.byteLength(),
        MediaLibraryConstraints::sha256HexToCanonicalBase64Url(event.item.sha256Digest()), journal_->scope(), at));
    event.handle = handle;
    return event;
  }
  MediaLibraryItem commitClip(qint64 length, QDateTime at) {
    auto &library = media_->library();
    const auto reservation = waitForTask(library.allocateAsset("mp4", MediaLibraryKind::clip));
    media_->writeFile(reservation.stagingRelativePath(), eventClip(length));
    waitForTask(library.publishStagedAsset(reservation));
    return waitForTask(library.commitCompletedAsset(cameraId_, at, reservation, MediaLibraryTrigger::motion,
                                                    std::chrono::milliseconds(10'000)));
  }
  std::unique_ptr<LocalEncryptedMotionClipPlaintextSource> sourceOf(const MediaLibraryItem &item,
                                                                    QDateTime at = kEventAt) {
    LocalEncryptedMotionClipPlaintextSourceResolver resolver(&media_->library(), &media_->protector());
    return waitForTask(resolver.resolve(item.id(), MotionClipCloudBinding{cameraId_, 1, at}));
  }
  QString destination(const Event &event) const { return cacheDir_ + "/" + event.handle->value() + ".qfc"; }

  // Uploads the event with a fresh plaintext source, closed afterwards.
  ControlPlaneEncryptedEventUploadOutcome upload(const Event &event) {
    auto source = sourceOf(event.item, event.handle->occurredAtUtc());
    std::optional<ControlPlaneEncryptedEventUploadOutcome> outcome;
    std::string failure = uploadFailure([&] {
      outcome.emplace(waitForTask(
          coordinator_->uploadPending(destination(event), cameraDeviceKeyId_, *event.handle, *source, *camera_)));
    });
    waitForTask(source->close());
    if (!outcome) throw std::runtime_error(failure);
    return *outcome;
  }
  std::string uploadFails(const Event &event) {
    auto source = sourceOf(event.item, event.handle->occurredAtUtc());
    const std::string failure = uploadFailure([&] {
      waitForTask(
          coordinator_->uploadPending(destination(event), cameraDeviceKeyId_, *event.handle, *source, *camera_));
    });
    waitForTask(source->close());
    return failure;
  }

  // What the viewer's media key reads of the committed asset through a playback grant.
  QByteArray viewerPlaintext(const QString &assetId, qint64 length, QDateTime at = kEventAt) {
    auto c = client();
    const auto grant = waitForTask(c->playbackGrant(accessToken_, assetId, b64(QByteArray(32, 'g')), 1, spaceId_));
    const SecretBytes eventKey = mediaKey_->usePrivateKey([&](ByteView privateKey) {
      return CloudMediaHpke().open(byteView(grant.hpkeAad()),
                                   CloudMediaHpkeEnvelope(byteView(grant.envelope().fields().encapsulatedKey),
                                                          byteView(grant.envelope().fields().encryptedEventKey)),
                                   byteView(grant.hpkeInfo(deviceKeyId_, spaceId_)), privateKey);
    });
    auto source = waitForTask(c->openRangeSource(grant));
    CloudEventMediaContainer container;
    const CloudEventMediaScope scope(spaceId_, grant.fields().cameraId, grant.fields().cameraRevision,
                                     grant.fields().alertId, grant.fields().assetNonce, at);
    auto session = waitForTask(
        container.openReadSession(toByteArray(byteView(eventKey)),
                                  CloudMediaPlaybackManifest(scope, grant.fields().ciphertextByteLength,
                                                             grant.ciphertextSha256(), grant.eventKeyDigestSha256()),
                                  std::make_unique<GrantSource>(std::move(source))));
    StreamingMp4PlaintextValidator validator;
    waitForTask(session->validateForPlayback(validator));
    const QByteArray plaintext = waitForTask(session->readPlaintextRange(0, length));
    waitForTask(session->close());
    waitForTask(c->close());
    return plaintext;
  }
  QByteArray storedCiphertext(const QString &assetId) {
    QFile stored(server_.eventMedia().storedCiphertextPath(assetId));
    return stored.open(QIODevice::ReadOnly) ? stored.readAll() : QByteArray();
  }
  QByteArray eventKeyOf(const CloudEventBindingHandle &handle) {
    auto secret = waitForTask(journal_->claimPublished(handle));
    const QByteArray key = waitForTask(secret->useEventKey<QByteArray>(
        [](const SecretBytes &k) -> QCoro::Task<QByteArray> { co_return toByteArray(byteView(k)); }));
    secret->destroy();
    return key;
  }

  QTemporaryDir mediaDir_;
  std::unique_ptr<MediaLibraryFixture> media_;
  std::unique_ptr<PlatformSecretStore> keychain_;
  std::unique_ptr<CloudMediaIdentityVault> identities_;
  std::unique_ptr<CloudEventBindingJournal> journal_;
  std::shared_ptr<CloudEventMediaContainer> container_;
  std::unique_ptr<ControlPlaneEncryptedEventUploadCoordinator> coordinator_;
  QString cacheDir_;
};

TEST_F(UploadCoordinatorTest, ASharedClipReachesTheServiceAsCiphertextTheViewersKeyOpens) {
  {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
  }
  const Event event = recordEvent(2 * 1'048'576 + 777);
  const QByteArray eventKey = eventKeyOf(*event.handle);

  const auto readiness = waitForTask(coordinator_->recipientReadiness(cameraDeviceKeyId_, *camera_));
  EXPECT_EQ(readiness.registeredRecipientCount(), 1);
  const auto outcome = upload(event);
  EXPECT_EQ(server_.eventMedia().assetState(outcome.assetId()), "available");
  EXPECT_EQ(viewerPlaintext(outcome.assetId(), event.plaintext.size()), event.plaintext);

  // The service holds ciphertext only: neither the event key nor any run of the clip appears in it.
  const QByteArray stored = storedCiphertext(outcome.assetId());
  ASSERT_FALSE(stored.isEmpty());
  EXPECT_FALSE(stored.contains(eventKey));
  EXPECT_FALSE(stored.contains(event.plaintext.mid(100'000, 64)));
  EXPECT_FALSE(stored.contains(event.plaintext.left(32)));
  for (const auto &request : server_.requests()) {
    EXPECT_EQ(request.body.dump().find(b64(eventKey).toStdString()), std::string::npos) << request.path.toStdString();
  }

  // The cache file and the journal's record are gone; the coordinator takes the next operation.
  EXPECT_FALSE(QFile::exists(destination(event)));
  EXPECT_TRUE(waitForTask(journal_->listRecoverable()).empty());
  EXPECT_EQ(waitForTask(coordinator_->recipientReadiness(cameraDeviceKeyId_, *camera_)).registeredRecipientCount(), 1);
  waitForTask(coordinator_->close());
}

TEST_F(UploadCoordinatorTest, ANewUploadWithoutRecipientsFailsBeforeAnyCiphertextIsWritten) {
  const Event event = recordEvent(4096);
  EXPECT_EQ(uploadFails(event), "protocol:recipient_set_unavailable");
  EXPECT_FALSE(QFile::exists(destination(event)));
  EXPECT_EQ(server_.eventMedia().uploadCount(), 0);
  // The journal kept the event and the coordinator let go: once a viewer registers, it goes up.
  ASSERT_EQ(waitForTask(journal_->listRecoverable()).size(), 1u);
  {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
  }
  EXPECT_EQ(server_.eventMedia().assetState(upload(event).assetId()), "available");
}

TEST_F(UploadCoordinatorTest, AFailedStepResumesTheSameUploadWithTheSameBytes) {
  {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
  }
  const Event event = recordEvent(1'048'576 + 5000);
  // The service commits nothing: the upload stops after its creation and its ciphertext PUT.
  const auto failCommit = [this](const QString &assetId, Kind kind) {
    server_.injectFault(QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads/%3/commit")
                            .arg(spaceId_, cameraId_, assetId),
                        ControlPlaneFault::of(kind));
  };
  // First attempt: the service creates the upload but its answer is lost.
  server_.injectFault(
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads").arg(spaceId_, cameraId_),
      ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(uploadFails(event), "api:network_error");
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
  const QByteArray firstCiphertext = readFile(destination(event));
  ASSERT_FALSE(firstCiphertext.isEmpty());
  ASSERT_EQ(waitForTask(journal_->listRecoverable()).size(), 1u);
  EXPECT_FALSE(waitForTask(journal_->listRecoverable())[0].serverAssetId);

  // Second attempt: the creation replays the same asset, which the journal now keeps; the recipient
  // set is lost on the way.
  const QString createdId = server_.eventMedia().assetIds().front();
  server_.injectFault(QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads/%3/"
                                     "recipient-set")
                          .arg(spaceId_, cameraId_, createdId),
                      ControlPlaneFault::of(Kind::dropBeforeCommit));
  EXPECT_EQ(uploadFails(event), "api:network_error");
  auto pending = waitForTask(journal_->listRecoverable());
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(pending[0].serverAssetId);
  const QString assetId = *pending[0].serverAssetId;
  EXPECT_EQ(assetId, createdId);
  EXPECT_EQ(readFile(destination(event)), firstCiphertext);

  // Third attempt: the commit is lost on its way; the ciphertext the service stored is the first's.
  failCommit(assetId, Kind::dropBeforeCommit);
  EXPECT_EQ(uploadFails(event), "api:network_error");
  EXPECT_EQ(storedCiphertext(assetId), firstCiphertext);
  EXPECT_EQ(server_.eventMedia().assetState(assetId), "uploaded");
  // Fourth attempt: the service commits but its answer is lost; the journal still says uploadCreated.
  failCommit(assetId, Kind::dropAfterCommit);
  EXPECT_EQ(uploadFails(event), "api:network_error");
  EXPECT_EQ(server_.eventMedia().assetState(assetId), "available");
  const std::vector<QString> committedTo = server_.eventMedia().envelopeRecipients(assetId);
  ASSERT_EQ(waitForTask(journal_->listRecoverable()).size(), 1u);

  // The last attempt repeats the same road and meets the commit as a replay: one asset, one set of bytes.
  const auto outcome = upload(event);
  EXPECT_EQ(outcome.assetId(), assetId);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
  EXPECT_EQ(storedCiphertext(assetId), firstCiphertext);
  EXPECT_EQ(server_.eventMedia().envelopeRecipients(assetId), committedTo);
  EXPECT_TRUE(waitForTask(journal_->listRecoverable()).empty());
  EXPECT_EQ(viewerPlaintext(assetId, event.plaintext.size()), event.plaintext);
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// The coordinator's refusals: a second operation while one runs, any operation once closed, a
// clip that is not the bound one, and a replayed creation the service does not answer as the same
// upload.
TEST_F(UploadCoordinatorTest, RefusesASecondTransportAnotherClipAReplayOfAnotherUploadAndAfterClose) {
  {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
  }
  // One transport at a time: the readiness request under way holds it.
  auto asking = coordinator_->recipientReadiness(cameraDeviceKeyId_, *camera_);
  EXPECT_EQ(uploadFailure([&] { waitForTask(coordinator_->recipientReadiness(cameraDeviceKeyId_, *camera_)); }),
            "state:An encrypted event transport is already active.");
  EXPECT_TRUE(waitForTask(std::move(asking)).recipientSetAvailable());

  // A source leased on another clip than the one the binding names.
  const Event bound = recordEvent(4096, 'a');
  const MediaLibraryItem other = commitClip(4096 + 16, kEventAt);
  {
    auto source = sourceOf(other, bound.handle->occurredAtUtc());
    EXPECT_EQ(uploadFailure([&] {
                waitForTask(coordinator_->uploadPending(destination(bound), cameraDeviceKeyId_, *bound.handle, *source,
                                                        *camera_));
              }),
              "journal:bindingMismatch");
    waitForTask(source->close());
  }
  EXPECT_EQ(server_.eventMedia().uploadCount(), 0);

  // The upload was created and recorded; a later creation answered as a new upload is not it.
  const QString uploads =
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads").arg(spaceId_, cameraId_);
  const Event replayed = recordEvent(4096, 'b', kEventAt.addSecs(60));
  server_.injectFault(uploads, ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(uploadFails(replayed), "api:network_error");
  ASSERT_EQ(server_.eventMedia().assetIds().size(), 1u);
  const QString created = server_.eventMedia().assetIds().front();
  server_.injectFault(uploads + QStringLiteral("/%1/recipient-set").arg(created),
                      ControlPlaneFault::of(Kind::dropBeforeCommit));
  EXPECT_EQ(uploadFails(replayed), "api:network_error");
  server_.injectFault(uploads, ControlPlaneFault::mutating([](Json &answer) { answer["replayed"] = false; }));
  EXPECT_EQ(uploadFails(replayed), "protocol:upload_replay_scope_mismatch");
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);

  waitForTask(coordinator_->close());
  EXPECT_TRUE(coordinator_->isClosed());
  EXPECT_EQ(uploadFails(replayed), "state:Encrypted event upload coordinator is closed.");
  EXPECT_EQ(uploadFailure([&] { waitForTask(coordinator_->recipientReadiness(cameraDeviceKeyId_, *camera_)); }),
            "state:Encrypted event upload coordinator is closed.");
}

std::string closeFailure(const std::function<void()> &run) {
  try {
    run();
  } catch (const std::runtime_error &failure) {
    return failure.what();
  }
  return "none";
}

// A client that could not be closed keeps the transport taken: nothing new starts until a cancel
// closes it, and a cancel that cannot close it either says so and keeps it taken.
TEST_F(UploadCoordinatorTest, AClientWhoseCloseFailedHoldsTheTransportUntilACancelClosesIt) {
  const auto owned = coordinatorWithFailingCloses(std::make_shared<int>(2));
  ControlPlaneEncryptedEventUploadCoordinator &coordinator = *owned;
  const auto readiness = [&] { waitForTask(coordinator.recipientReadiness(cameraDeviceKeyId_, *camera_)); };

  // The service answered, but the client's failed close is what the caller gets.
  EXPECT_EQ(closeFailure(readiness), "The transport did not close.");
  EXPECT_EQ(uploadFailure(readiness), "state:An encrypted event transport is already active.");
  const Event event = recordEvent(4096);
  auto source = sourceOf(event.item);
  EXPECT_EQ(uploadFailure([&] {
              waitForTask(
                  coordinator.uploadPending(destination(event), cameraDeviceKeyId_, *event.handle, *source, *camera_));
            }),
            "state:An encrypted event transport is already active.");
  waitForTask(source->close());

  EXPECT_EQ(closeFailure([&] { waitForTask(coordinator.cancelActiveTransport()); }), "The transport did not close.");
  EXPECT_EQ(uploadFailure(readiness), "state:An encrypted event transport is already active.");

  waitForTask(coordinator.cancelActiveTransport());
  EXPECT_EQ(waitForTask(coordinator.recipientReadiness(cameraDeviceKeyId_, *camera_)).registeredRecipientCount(), 1);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 0);
  waitForTask(coordinator.close());
}

// A close that cannot close a lingering client fails and leaves the coordinator closing: nothing
// starts, and the next close tries again and ends it.
TEST_F(UploadCoordinatorTest, AFailedCloseRefusesNewWorkAndTheNextCloseTriesAgain) {
  // The readiness question's own close fails, and so does the first close of the coordinator.
  const auto failures = std::make_shared<int>(2);
  const auto owned = coordinatorWithFailingCloses(failures);
  ControlPlaneEncryptedEventUploadCoordinator &coordinator = *owned;
  const auto readiness = [&] { waitForTask(coordinator.recipientReadiness(cameraDeviceKeyId_, *camera_)); };
  EXPECT_EQ(closeFailure(readiness), "The transport did not close.");

  EXPECT_EQ(closeFailure([&] { waitForTask(coordinator.close()); }), "The transport did not close.");
  EXPECT_FALSE(coordinator.isClosed());
  EXPECT_EQ(uploadFailure(readiness), "state:Encrypted event upload coordinator is closed.");
  EXPECT_EQ(*failures, 0);
  EXPECT_EQ(closeFailure([&] { waitForTask(coordinator.close()); }), "none");
  EXPECT_TRUE(coordinator.isClosed());
  EXPECT_EQ(uploadFailure(readiness), "state:Encrypted event upload coordinator is closed.");
}

// Runs the event loop until `condition` holds or 30 s have gone by.
bool turnsUntil(const std::function<bool()> &condition) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!condition()) {
    if (elapsed.elapsed() > 30'000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Runs the upload without waiting; `failure` reads "running" until it has ended.
QCoro::Task<> uploadInBackground(ControlPlaneEncryptedEventUploadCoordinator *coordinator, QString destination,
                                 QString deviceKeyId, CloudEventBindingHandle handle,
                                 LocalEncryptedMotionClipPlaintextSource *source, const CameraDeviceIdentity *camera,
                                 std::string *failure) {
  std::exception_ptr caught;
  try {
    auto uploading = coordinator->uploadPending(destination, deviceKeyId, handle, *source, *camera);
    co_await std::move(uploading);
  } catch (...) {
    caught = std::current_exception();
  }
  *failure = caught ? uploadFailure([&] { std::rethrow_exception(caught); }) : "none";
}

TEST_F(UploadCoordinatorTest, ACancelDuringAnUploadEndsItAndTheNextOperationStartsOnceItLetGo) {
  {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
  }
  const Event event = recordEvent(4096);
  const QString uploads =
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads").arg(spaceId_, cameraId_);
  ControlPlaneFault slow = ControlPlaneFault::of(Kind::delayAnswer);
  slow.delay = std::chrono::minutes(5);
  server_.injectFault(uploads, slow);
  auto source = sourceOf(event.item);
  std::string failure = "running";
  auto uploading = uploadInBackground(coordinator_.get(), destination(event), cameraDeviceKeyId_, *event.handle,
                                      source.get(), camera_.get(), &failure);
  ASSERT_TRUE(turnsUntil([&] { return server_.eventMedia().uploadCount() == 1; }));
  EXPECT_EQ(uploadFailure([&] { waitForTask(coordinator_->recipientReadiness(cameraDeviceKeyId_, *camera_)); }),
            "state:An encrypted event transport is already active.");

  // The cancel returns once the upload has let its transport go; the coordinator is free at once.
  waitForTask(coordinator_->cancelActiveTransport());
  EXPECT_EQ(waitForTask(coordinator_->recipientReadiness(cameraDeviceKeyId_, *camera_)).registeredRecipientCount(), 1);
  ASSERT_TRUE(turnsUntil([&] { return failure != "running"; }));
  EXPECT_NE(failure, "none");
  waitForTask(source->close());
  // The journal kept the event: the same upload goes through afterwards.
  ASSERT_EQ(waitForTask(journal_->listRecoverable()).size(), 1u);
  EXPECT_EQ(server_.eventMedia().assetState(upload(event).assetId()), "available");
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
}

TEST_F(UploadCoordinatorTest, ARevokedRecipientGetsNoEnvelope) {
  {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
  }
  // A second device of the account registers its own media key.
  QByteArray scalar(32, 'v');
  scalar[0] = 0x21;
  const AccountDeviceIdentity tablet = AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
  const QString tabletKeyId = b64(QByteArray(16, 't'));
  server_.addAccountDevice({tabletKeyId, accountId_, tablet.publicKeySpki(), tablet.fingerprintSha256(),
                            QStringLiteral("Tablet"), QStringLiteral("viewer"), QStringLiteral("software_protected"), 0,
                            std::nullopt});
  const ErasableX25519KeyPair tabletMedia = ErasableX25519KeyPair::fromSeed(byteView(QByteArray(32, 'y')));
  {
    auto c = client();
    const auto attempt = ControlPlaneDeviceMediaKeyRegistrationAttempt::fromIdentity(
        accountId_, tabletKeyId, b64(QByteArray(32, 'z')), tabletMedia, server_.origin());
    const QString token = server_.issueAccessToken(accountId_, tabletKeyId);
    const QByteArray tokenBytes = token.toLatin1();
    waitForTask(c->registerDeviceMediaKey(SecretBytes(tokenBytes.begin(), tokenBytes.end()), attempt, tablet));
    waitForTask(c->close());
  }

  const auto both = upload(recordEvent(4096, 'a'));
  EXPECT_EQ(server_.eventMedia().envelopeRecipients(both.assetId()).size(), 2u);

  ASSERT_TRUE(server_.revokeAccountDevice(tabletKeyId));
  const auto ownerOnly = upload(recordEvent(4096, 'b', kEventAt.addSecs(60)));
  const auto recipients = server_.eventMedia().envelopeRecipients(ownerOnly.assetId());
  ASSERT_EQ(recipients.size(), 1u);
  // The one envelope left is the owner's: the viewer's key still opens the clip.
  EXPECT_EQ(viewerPlaintext(ownerOnly.assetId(), 4096, kEventAt.addSecs(60)), eventClip(4096));
}

}  // namespace
}  // namespace qf
