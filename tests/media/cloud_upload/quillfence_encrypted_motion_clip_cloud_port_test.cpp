// The production cloud port with a real camera enrollment and camera key in a keychain, a real
// encrypted library and the local service: one event goes from its binding to a stored clip and
// leaves no cache behind; a failed upload gives back its place at once and is resumed later; without
// an enrollment nothing binds; the value types and the unavailable port refuse what they must.
#include "network/event_media/event_media_fixture.h"

#include "domain/media/media_library_constraints.h"
#include "core/async/shared_operation.h"
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "media/cloud_upload/cloud_event_ciphertext_cache.h"
#include "media/cloud_upload/failing_close_client.h"
#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QRegularExpression>

#include <type_traits>

namespace qf {
namespace {

using namespace qf::testing;
using Outcome = EncryptedMotionClipCloudUploadOutcome;

const QDateTime kPortEventAt = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);

std::string portFailure(const std::function<void()> &run) {
  try {
    run();
  } catch (const std::exception &failure) {
    return failure.what();
  }
  return "none";
}

class CloudPortTest : public EventMediaFixture {
 protected:
  void SetUp() override {
    EventMediaFixture::SetUp();
    ASSERT_TRUE(mediaDir_.isValid());
    media_ = std::make_unique<MediaLibraryFixture>(mediaDir_.path());
    resolver_ =
        std::make_unique<LocalEncryptedMotionClipPlaintextSourceResolver>(&media_->library(), &media_->protector());
    cache_ = std::make_unique<CloudEventCiphertextCache>(mediaDir_.path());
    auto keychain = std::make_unique<InMemoryKeychain>();
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
    enrollments_ = std::make_unique<CameraEnrollmentVault>(*store_);
    cameraKeys_ = std::make_unique<CameraDeviceIdentityRepository>(*store_);
    port_ = makePort();
  }
  void TearDown() override {
    if (port_) waitForTask(port_->close());
  }

  std::unique_ptr<QuillfenceEncryptedMotionClipCloudPort> makePort() {
    return std::make_unique<QuillfenceEncryptedMotionClipCloudPort>(
        *store_, *enrollments_, *cameraKeys_, server_.origin(),
        [this]() -> std::unique_ptr<ControlPlaneEncryptedEventMediaClient> {
          return std::make_unique<FailingCloseClient>(server_.baseUri(), server_.origin(), options(), closeFailures_);
        },
        [this](CloudEventBindingHandle handle, QString itemId, std::optional<MediaLibraryItem> expected) {
          return resolver_->resolve(
              itemId, MotionClipCloudBinding{handle.cameraId(), handle.cameraRevision(), handle.occurredAtUtc()},
              std::move(expected));
        },
        [this](CloudEventBindingHandle handle) -> QCoro::Task<QString> {
          ++fileRequests_;
          // A held gate keeps the upload between its opened source and its transport.
          if (const std::optional<SharedOperation<>> gate = fileGate_) co_await gate->result();
          co_return cache_->fileFor(handle.value());
        },
        [this](QSet<QString> keep) -> QCoro::Task<> {
          QStringList kept = keep.values();
          kept.sort();
          log_.append(QStringLiteral("keep [%1]").arg(kept.join(QLatin1Char(' '))));
          if (auto reconciling = std::exchange(whenReconciling_, {})) reconciling();
          if (reconcileFailures_ > 0) {
            --reconcileFailures_;
            throw std::runtime_error("The cache could not be reconciled.");
          }
          cache_->reconcile(keep);
          co_return;
        });
  }

  // This device becomes the enrolled camera: its own camera key, known to the service.
  void enrollCamera() {
    const CameraDeviceIdentity identity = waitForTask(cameraKeys_->loadOrCreate());
    std::tie(portCameraId_, portCameraKeyId_) = server_.spaces().addCamera(
        spaceId_, accountId_, "Garden", identity.publicKeySpki(), identity.fingerprintSha256());
    waitForTask(enrollments_->save(CameraEnrollment(accountId_, spaceId_, portCameraId_, 1, portCameraKeyId_,
                                                    identity.fingerprintSha256(), QByteArray(32, 'i'))));
  }
  // The camera is enrolled again, under another revision of the same camera.
  void enrollAgain(qint64 revision) {
    const CameraDeviceIdentity identity = waitForTask(cameraKeys_->loadOrCreate());
    if (const auto stored = waitForTask(enrollments_->load())) waitForTask(enrollments_->deleteExact(*stored));
    waitForTask(enrollments_->save(CameraEnrollment(accountId_, spaceId_, portCameraId_, revision, portCameraKeyId_,
                                                    identity.fingerprintSha256(), QByteArray(32, 'i'))));
    while (server_.spaces().cameraRevision(portCameraId_) < revision)
      server_.spaces().bumpCameraRevision(portCameraId_);
    portRevision_ = revision;
  }
  void registerViewer() {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
  }

  MediaLibraryItem commitClip(qint64 length, QDateTime at) {
    auto &library = media_->library();
    const auto reservation = waitForTask(library.allocateAsset("mp4", MediaLibraryKind::clip));
    media_->writeFile(reservation.stagingRelativePath(), eventClip(length));
    waitForTask(library.publishStagedAsset(reservation));
    return waitForTask(library.commitCompletedAsset(portCameraId_, at, reservation, MediaLibraryTrigger::motion,
                                                    std::chrono::milliseconds(10'000)));
  }

  // One motion event through the port up to its recorded clip.
  std::pair<EncryptedMotionClipEventBinding, MediaLibraryItem> recordEvent(QDateTime at, char alert) {
    const EncryptedMotionClipEventBinding binding = waitForTask(port_->prepareEventBinding(at));
    waitForTask(port_->recordAlertPublished(
        binding,
        EncryptedMotionClipAlertPublication(b64(QByteArray(16, alert)), spaceId_, portCameraId_, portRevision_, at)));
    const MediaLibraryItem item = commitClip(200'000, at);
    waitForTask(port_->recordLocalClip(binding, item));
    return {binding, item};
  }
  QStringList cacheFiles() const { return QDir(cache_->directory()).entryList(QDir::Files); }

  QTemporaryDir mediaDir_;
  std::unique_ptr<MediaLibraryFixture> media_;
  std::unique_ptr<LocalEncryptedMotionClipPlaintextSourceResolver> resolver_;
  std::unique_ptr<CloudEventCiphertextCache> cache_;
  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
  std::unique_ptr<CameraEnrollmentVault> enrollments_;
  std::unique_ptr<CameraDeviceIdentityRepository> cameraKeys_;
  std::unique_ptr<QuillfenceEncryptedMotionClipCloudPort> port_;
  QString portCameraId_;
  QString portCameraKeyId_;
  qint64 portRevision_ = 1;
  std::optional<SharedOperation<>> fileGate_;
  int fileRequests_ = 0;
  // The port's clients fail this many closes, each after closing.
  std::shared_ptr<int> closeFailures_ = std::make_shared<int>(0);
  // The next this many cache reconciliations fail without deleting anything.
  int reconcileFailures_ = 0;
  // Each reconciliation's kept handles, and what the tests log as it ends.
  QStringList log_;
  // Runs once, as the next reconciliation begins.
  std::function<void()> whenReconciling_;
};

// Awaits `task` without the test waiting on it; once it has ended, `log` gets `name`, with the count or
// outcome it gave, or with the text it failed with.
template <typename T>
QCoro::Task<> logWhenEnded(QCoro::Task<T> task, QStringList *log, QString name) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      log->append(name);
    } else if constexpr (std::is_same_v<T, int>) {
      log->append(QStringLiteral("%1 %2").arg(name).arg(co_await std::move(task)));
    } else if constexpr (std::is_same_v<T, EncryptedMotionClipCloudUploadResult>) {
      const bool stored = (co_await std::move(task)).outcome() == EncryptedMotionClipCloudUploadOutcome::stored;
      log->append(name + (stored ? QStringLiteral(" stored") : QStringLiteral(" failed")));
    } else {
      co_await std::move(task);
      log->append(name);
    }
  } catch (const std::exception &failure) {
    log->append(QStringLiteral("%1: %2").arg(name, QString::fromUtf8(failure.what())));
  }
}

TEST_F(CloudPortTest, AnEventGoesFromItsBindingToAStoredClipAndLeavesNoCache) {
  enrollCamera();
  registerViewer();
  const auto [binding, item] = recordEvent(kPortEventAt, 'a');
  EXPECT_EQ(binding.occurredAtUtc(), kPortEventAt);
  const auto readiness = waitForTask(port_->loadReadiness());
  EXPECT_TRUE(readiness.isReady());
  EXPECT_EQ(readiness.registeredRecipientCount(), 1);
  EXPECT_EQ(readiness.recoverablePendingUploadCount(), 1);

  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::stored);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
  EXPECT_TRUE(cacheFiles().isEmpty());
  EXPECT_EQ(waitForTask(port_->loadReadiness()).recoverablePendingUploadCount(), 0);
}

// A clip the journal would bind to an event it was not captured for is refused before it is recorded;
// the event's own clip is recorded and shared afterwards.
TEST_F(CloudPortTest, AClipNotCapturedAtTheEventIsRefusedBeforeTheJournalRecordsIt) {
  enrollCamera();
  registerViewer();
  const EncryptedMotionClipEventBinding binding = waitForTask(port_->prepareEventBinding(kPortEventAt));
  waitForTask(port_->recordAlertPublished(
      binding,
      EncryptedMotionClipAlertPublication(b64(QByteArray(16, 'a')), spaceId_, portCameraId_, 1, kPortEventAt)));
  std::vector<MediaLibraryItem> others;
  for (const QDateTime &at : {kPortEventAt.addMSecs(1), kPortEventAt.addSecs(-60)}) {
    others.push_back(commitClip(200'000, at));
    EXPECT_EQ(portFailure([&] { waitForTask(port_->recordLocalClip(binding, others.back())); }),
              "invalid encrypted motion clip binding")
        << at.toString(Qt::ISODateWithMs).toStdString();
  }
  const MediaLibraryItem own = commitClip(200'000, kPortEventAt);
  waitForTask(port_->recordLocalClip(binding, own));
  // Nor is such a clip uploaded for the event once its own clip is recorded.
  for (const MediaLibraryItem &other : others) {
    EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, other)).outcome(), Outcome::failed);
  }
  EXPECT_EQ(server_.eventMedia().uploadCount(), 0);
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, own)).outcome(), Outcome::stored);
}

// Another clip captured at the event's time is not the clip the event recorded: offering it for the
// event fails without sending anything and leaves the retry of the event's own clip undisturbed.
TEST_F(CloudPortTest, AnotherClipOfTheEventsTimeNeitherUploadsNorDisplacesTheRetryOfItsOwn) {
  enrollCamera();
  registerViewer();
  const auto [binding, item] = recordEvent(kPortEventAt, 'a');
  server_.injectFault(QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads")
                          .arg(spaceId_, portCameraId_),
                      ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
  const MediaLibraryItem twin = commitClip(200'000, kPortEventAt);
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, twin)).outcome(), Outcome::failed);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 0);
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::stored);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
}

// Every recovery run ends by keeping in the cache only the ciphertext of uploads the journal holds.
TEST_F(CloudPortTest, ARecoveryRunLeavesOnlyTheCachedCiphertextOfUploadsTheJournalHolds) {
  enrollCamera();
  registerViewer();
  const struct {
    const char *name;
    bool confirmedOnly;
    int recovered;
  } cases[] = {{"a recovery of confirmed uploads", true, 0}, {"a full recovery, of both events", false, 2}};
  int events = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ++events;
    // The upload's creation is lost before the service sees it: its ciphertext stays cached.
    const auto [binding, item] = recordEvent(kPortEventAt.addSecs(events * 60), static_cast<char>('a' + events));
    server_.injectFault(QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads")
                            .arg(spaceId_, portCameraId_),
                        ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
    EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
    const QString pending = cache_->fileFor(binding.handle());
    ASSERT_TRUE(QFile::exists(pending));
    const QString stray = cache_->fileFor(b64(QByteArray(32, 'z')));
    QFile file(stray);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(waitForTask(c.confirmedOnly ? port_->recoverConfirmedPendingUploads() : port_->resumePendingUploads()),
              c.recovered);
    EXPECT_FALSE(QFile::exists(stray));
    EXPECT_EQ(QFile::exists(pending), c.confirmedOnly);
  }
}

TEST_F(CloudPortTest, AFailedUploadGivesBackItsPlaceAtOnceAndIsResumedLater) {
  enrollCamera();
  // No viewer has registered yet: the upload fails, and the journal keeps the event.
  const auto [first, firstItem] = recordEvent(kPortEventAt, 'a');
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(first, firstItem)).outcome(), Outcome::failed);
  // Nothing is left held: the next events bind and share as soon as a recipient exists.
  registerViewer();
  for (int i = 1; i <= 4; ++i) {
    const auto [next, nextItem] = recordEvent(kPortEventAt.addSecs(i * 60), static_cast<char>('a' + i));
    EXPECT_EQ(waitForTask(port_->uploadCommittedClip(next, nextItem)).outcome(), Outcome::stored) << i;
  }
  EXPECT_EQ(waitForTask(port_->loadReadiness()).recoverablePendingUploadCount(), 1);
  EXPECT_EQ(waitForTask(port_->resumePendingUploads()), 1);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 5);
  EXPECT_EQ(waitForTask(port_->loadReadiness()).recoverablePendingUploadCount(), 0);
  EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(CloudPortTest, WithoutAnEnrolledCameraNothingBindsAndTheCacheIsEmptied) {
  const QString stray = cache_->fileFor(QString(43, 'z'));
  QFile file(stray);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_EQ(waitForTask(port_->loadReadiness()), EncryptedMotionClipCloudReadiness::none());
  EXPECT_FALSE(QFile::exists(stray));
  EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt)); }),
            "An enrolled camera identity is required.");
  EXPECT_EQ(portFailure([&] { waitForTask(port_->resumePendingUploads()); }),
            "An enrolled camera identity is required.");
  const EncryptedMotionClipEventBinding binding(QString(43, 'h'), kPortEventAt, QByteArray(32, 'd'));
  waitForTask(port_->abandonEventBinding(binding));

  waitForTask(port_->close());
  EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt)); }),
            "Encrypted motion sharing is closed.");
  port_.reset();
}

// Prepares a binding without waiting; `failure` holds what it failed with (empty: it did not) once it ended.
QCoro::Task<> prepareInBackground(QuillfenceEncryptedMotionClipCloudPort *port, std::optional<std::string> *failure) {
  try {
    auto preparing = port->prepareEventBinding(kPortEventAt);
    co_await std::move(preparing);
    *failure = std::string();
  } catch (const std::exception &error) {
    *failure = error.what();
  }
}

// A binding the journal prepared while the port began closing is taken out of the journal again: the
// caller hears the port is closed, and the binding holds none of the journal's eight places afterwards.
TEST_F(CloudPortTest, ABindingPreparedWhileThePortClosesIsTakenOutOfTheJournalAgain) {
  enrollCamera();
  registerViewer();
  auto gate = std::make_shared<KeychainCallGate>();
  auto held = std::make_shared<bool>(false);
  keychain_->setBeforeCall([gate, held](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::write && call.key.contains(QLatin1String("upload_journal")) &&
        !gate->released()) {
      *held = true;
      auto waiting = gate->wait();
      co_await std::move(waiting);
    }
  });
  std::optional<std::string> failure;
  auto preparing = prepareInBackground(port_.get(), &failure);
  ASSERT_TRUE(testing::processUntil([&] { return *held; }));
  auto closing = port_->close();
  gate->release();
  waitForTask(std::move(closing));
  ASSERT_TRUE(testing::processUntil([&] { return failure.has_value(); }));
  EXPECT_EQ(*failure, "Encrypted motion sharing is closed.");

  keychain_->setBeforeCall({});
  port_ = makePort();
  for (int index = 1; index <= static_cast<int>(cloud_event_journal::kMaxRecords); ++index) {
    SCOPED_TRACE(index);
    waitForTask(port_->prepareEventBinding(kPortEventAt.addSecs(index)));
  }
}

// Uploads the clip without waiting; `outcome` holds its result once it has ended.
QCoro::Task<> uploadInBackground(QuillfenceEncryptedMotionClipCloudPort *port, EncryptedMotionClipEventBinding binding,
                                 MediaLibraryItem item, std::optional<Outcome> *outcome) {
  auto uploading = port->uploadCommittedClip(std::move(binding), std::move(item));
  *outcome = (co_await std::move(uploading)).outcome();
}

TEST_F(CloudPortTest, AnUploadUnderWayRefusesAnotherAndEveryRecoveryAndACloseWaitsForIt) {
  enrollCamera();
  registerViewer();
  const auto firstEvent = recordEvent(kPortEventAt, 'a');
  const EncryptedMotionClipEventBinding first = firstEvent.first;
  const MediaLibraryItem firstItem = firstEvent.second;
  const auto secondEvent = recordEvent(kPortEventAt.addSecs(60), 'b');
  const EncryptedMotionClipEventBinding second = secondEvent.first;
  const MediaLibraryItem secondItem = secondEvent.second;
  fileGate_.emplace();
  std::optional<Outcome> firstOutcome;
  auto firstUpload = uploadInBackground(port_.get(), first, firstItem, &firstOutcome);
  ASSERT_TRUE(processUntil([&] { return fileRequests_ == 1; }));
  // Nothing queues behind the upload under way, and nothing disturbs it: it still stores its clip.
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(second, secondItem)).outcome(), Outcome::failed);
  EXPECT_EQ(waitForTask(port_->resumePendingUploads()), 0);
  EXPECT_EQ(waitForTask(port_->recoverConfirmedPendingUploads()), 0);
  EXPECT_EQ(fileRequests_, 1);
  std::exchange(fileGate_, std::nullopt)->succeed();
  ASSERT_TRUE(processUntil([&] { return firstOutcome.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*firstOutcome, Outcome::stored);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);

  // A close during an upload waits for it to release its clip, and the upload ends as failed.
  fileGate_.emplace();
  std::optional<Outcome> secondOutcome;
  auto secondUpload = uploadInBackground(port_.get(), second, secondItem, &secondOutcome);
  ASSERT_TRUE(processUntil([&] { return fileRequests_ == 2; }));
  bool closed = false;
  auto closing = [](QuillfenceEncryptedMotionClipCloudPort *port, bool *done) -> QCoro::Task<> {
    co_await port->close();
    *done = true;
  }(port_.get(), &closed);
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(closed);
  EXPECT_FALSE(secondOutcome.has_value());
  std::exchange(fileGate_, std::nullopt)->succeed();
  ASSERT_TRUE(processUntil([&] { return closed && secondOutcome.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*secondOutcome, Outcome::failed);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
  EXPECT_TRUE(cacheFiles().isEmpty());
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(second, secondItem)).outcome(), Outcome::failed);
  EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt)); }),
            "Encrypted motion sharing is closed.");
  EXPECT_EQ(portFailure([&] { waitForTask(port_->recordLocalClip(second, secondItem)); }),
            "Encrypted motion sharing is closed.");
  EXPECT_EQ(portFailure([&] { waitForTask(port_->resumePendingUploads()); }), "Encrypted motion sharing is closed.");
}

TEST_F(CloudPortTest, AnEnrollmentOfAnotherKeyOrRevisionIsRefusedUntilReadinessTakesItsScope) {
  enrollCamera();
  registerViewer();
  const auto bindingEvent = recordEvent(kPortEventAt, 'a');
  const EncryptedMotionClipEventBinding binding = bindingEvent.first;
  const MediaLibraryItem item = bindingEvent.second;
  const CameraDeviceIdentity identity = waitForTask(cameraKeys_->loadOrCreate());
  const auto enroll = [&](qint64 revision, QByteArray fingerprint) {
    if (const auto stored = waitForTask(enrollments_->load())) waitForTask(enrollments_->deleteExact(*stored));
    waitForTask(enrollments_->save(CameraEnrollment(accountId_, spaceId_, portCameraId_, revision, portCameraKeyId_,
                                                    fingerprint, QByteArray(32, 'i'))));
  };
  const EncryptedMotionClipAlertPublication publication(b64(QByteArray(16, 'a')), spaceId_, portCameraId_, 1,
                                                        kPortEventAt);
  const struct {
    const char *name;
    qint64 revision;
    QByteArray fingerprint;
    const char *refusal;
  } cases[] = {
      {"another camera key", 1, QByteArray(32, 'f'), "The camera cloud identity scope is unavailable."},
      {"another revision", 2, identity.fingerprintSha256(), "The camera cloud scope changed unexpectedly."},
  };
  for (const auto &c : cases) {
    enroll(c.revision, c.fingerprint);
    // Readiness would take a new revision's scope; it only refuses another key.
    if (c.revision == 1) {
      EXPECT_EQ(portFailure([&] { waitForTask(port_->loadReadiness()); }), c.refusal) << c.name;
    }
    EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt.addSecs(60))); }), c.refusal)
        << c.name;
    EXPECT_EQ(portFailure([&] { waitForTask(port_->recordAlertPublished(binding, publication)); }), c.refusal)
        << c.name;
    EXPECT_EQ(portFailure([&] { waitForTask(port_->recordLocalClip(binding, item)); }), c.refusal) << c.name;
    EXPECT_EQ(portFailure([&] { waitForTask(port_->resumePendingUploads()); }), c.refusal) << c.name;
    EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed) << c.name;
  }
  EXPECT_EQ(server_.eventMedia().uploadCount(), 0);
  // Readiness replaces the context with the new revision's; events bind again in it.
  (void)portFailure([&] { waitForTask(port_->loadReadiness()); });
  EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt.addSecs(60))); }), "none");
}

TEST_F(CloudPortTest, RecoveringOnlyConfirmedUploadsLeavesAnUploadTheServiceNeverCreated) {
  enrollCamera();
  registerViewer();
  const QString uploads = QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads")
                              .arg(spaceId_, portCameraId_);
  // The first upload's creation is lost before the service sees it.
  const auto lostEvent = recordEvent(kPortEventAt, 'a');
  const EncryptedMotionClipEventBinding lost = lostEvent.first;
  const MediaLibraryItem lostItem = lostEvent.second;
  server_.injectFault(uploads, ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(lost, lostItem)).outcome(), Outcome::failed);
  // The second one is created (its answer lost, then its recipient set), so the journal holds its asset.
  const auto createdEvent = recordEvent(kPortEventAt.addSecs(60), 'b');
  const EncryptedMotionClipEventBinding created = createdEvent.first;
  const MediaLibraryItem createdItem = createdEvent.second;
  server_.injectFault(uploads, ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(created, createdItem)).outcome(), Outcome::failed);
  ASSERT_EQ(server_.eventMedia().assetIds().size(), 1u);
  server_.injectFault(uploads + QStringLiteral("/%1/recipient-set").arg(server_.eventMedia().assetIds().front()),
                      ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(created, createdItem)).outcome(), Outcome::failed);
  const auto before = waitForTask(port_->loadReadiness());
  EXPECT_EQ(before.recoverablePendingUploadCount(), 2);
  EXPECT_EQ(before.confirmedRecoverablePendingUploadCount(), 1);

  EXPECT_EQ(waitForTask(port_->recoverConfirmedPendingUploads()), 1);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
  EXPECT_EQ(server_.eventMedia().assetState(server_.eventMedia().assetIds().front()), QStringLiteral("available"));
  const auto after = waitForTask(port_->loadReadiness());
  EXPECT_EQ(after.recoverablePendingUploadCount(), 1);
  EXPECT_EQ(after.confirmedRecoverablePendingUploadCount(), 0);
  // The binding the service never saw is still there for a full resume.
  EXPECT_EQ(waitForTask(port_->resumePendingUploads()), 1);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 2);
}

TEST_F(CloudPortTest, RetryingAnUploadWhoseCommitAnswerWasLostStoresItOnce) {
  enrollCamera();
  registerViewer();
  const QString uploads = QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads")
                              .arg(spaceId_, portCameraId_);
  const auto [binding, item] = recordEvent(kPortEventAt, 'a');
  // The answer to the upload's creation is lost; on the retry the service commits the clip but that
  // answer is lost too.
  server_.injectFault(uploads, ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
  ASSERT_EQ(server_.eventMedia().assetIds().size(), 1u);
  const QString assetId = server_.eventMedia().assetIds().front();
  const QString commit = uploads + QStringLiteral("/%1/commit").arg(assetId);
  server_.injectFault(commit, ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
  EXPECT_EQ(server_.eventMedia().assetState(assetId), QStringLiteral("available"));

  // The same request again settles the earlier attempt and ends as stored, without a second asset.
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::stored);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
  EXPECT_EQ(waitForTask(port_->loadReadiness()).recoverablePendingUploadCount(), 0);
  EXPECT_TRUE(cacheFiles().isEmpty());
}

// The clip the event recorded is the only one shared: a clip whose stored bytes or whose library
// record changed after it was recorded is refused before anything reaches the service, and the event
// stays in the journal for a later try.
TEST_F(CloudPortTest, AClipThatChangedAfterTheEventRecordedItIsNeverUploaded) {
  enrollCamera();
  registerViewer();
  // Rewrites the content digest in the clip's own manifest row, which follows its id.
  const auto changeRecord = [this](const MediaLibraryItem &item, char digit) {
    const QString manifest = QStringLiteral("manifest.json");
    QString text = QString::fromUtf8(media_->readFile(manifest));
    const qsizetype digest = text.indexOf(item.sha256Digest(), text.indexOf(item.id()));
    ASSERT_GT(text.indexOf(item.id()), 0);
    ASSERT_GT(digest, 0);
    text.replace(digest, item.sha256Digest().size(), QString(64, QLatin1Char(digit)));
    media_->writeFile(manifest, text.toUtf8());
  };
  const auto listed = [this](const MediaLibraryItem &item) {
    for (const MediaLibraryItem &current : waitForTask(media_->library().listItems())) {
      if (current.id() == item.id()) return current;
    }
    ADD_FAILURE() << "the clip is no longer listed";
    return item;
  };
  const struct {
    const char *name;
    std::function<MediaLibraryItem(const MediaLibraryItem &)> change;
  } cases[] = {
      {"its stored bytes changed",
       [this](const MediaLibraryItem &item) {
         QFile stored(media_->path(QStringLiteral("media/") + item.fileName()));
         EXPECT_TRUE(stored.open(QIODevice::ReadWrite));
         stored.seek(stored.size() / 2);
         const char byte = stored.peek(1).at(0);
         stored.write(QByteArray(1, static_cast<char>(byte ^ 0x5a)));
         return item;
       }},
      {"its record names another content digest",
       [&](const MediaLibraryItem &item) {
         changeRecord(item, 'a');
         return listed(item);
       }},
      {"its record changed and the event's copy of it is offered",
       [&](const MediaLibraryItem &item) {
         changeRecord(item, 'b');
         return item;
       }},
  };
  int events = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ++events;
    const auto [binding, item] = recordEvent(kPortEventAt.addSecs(events * 60), static_cast<char>('a' + events));
    const MediaLibraryItem offered = c.change(item);
    EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, offered)).outcome(), Outcome::failed);
    EXPECT_EQ(server_.eventMedia().uploadCount(), 0);
    EXPECT_TRUE(server_.eventMedia().assetIds().empty());
    const auto readiness = waitForTask(port_->loadReadiness());
    EXPECT_EQ(readiness.recoverablePendingUploadCount(), events);
    EXPECT_EQ(readiness.confirmedRecoverablePendingUploadCount(), 0);
  }
}

// An upload whose transport could not be closed is not settled: new events, readiness and other
// uploads are held back with the fixed text until a cancel closes the transport.
TEST_F(CloudPortTest, AnUploadWhoseTransportWouldNotCloseHoldsBackNewWorkUntilACancelClosesIt) {
  enrollCamera();
  registerViewer();
  const auto firstEvent = recordEvent(kPortEventAt, 'a');
  const auto secondEvent = recordEvent(kPortEventAt.addSecs(60), 'b');
  // The upload's own close fails, and so does the close its clean-up tries.
  *closeFailures_ = 2;
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(firstEvent.first, firstEvent.second)).outcome(), Outcome::failed);
  ASSERT_EQ(*closeFailures_, 0);
  const int uploaded = server_.eventMedia().uploadCount();

  const std::string unsettled = "Encrypted motion upload cleanup remains unsettled.";
  EXPECT_EQ(portFailure([&] { waitForTask(port_->loadReadiness()); }), unsettled);
  EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt.addSecs(120))); }), unsettled);
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(secondEvent.first, secondEvent.second)).outcome(), Outcome::failed);
  EXPECT_EQ(server_.eventMedia().uploadCount(), uploaded);

  waitForTask(port_->cancelActiveTransport());
  EXPECT_EQ(portFailure([&] { waitForTask(port_->loadReadiness()); }), "none");
  EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt.addSecs(120))); }), "none");
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(secondEvent.first, secondEvent.second)).outcome(), Outcome::stored);
  EXPECT_EQ(server_.eventMedia().uploadCount(), uploaded + 1);
  // The first clip reached the service before its transport failed to close: a retry sends nothing again.
  EXPECT_EQ(uploaded, 1);
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(firstEvent.first, firstEvent.second)).outcome(), Outcome::failed);
  EXPECT_EQ(server_.eventMedia().uploadCount(), uploaded + 1);
  EXPECT_EQ(waitForTask(port_->loadReadiness()).recoverablePendingUploadCount(), 0);
}

// An upload whose commit the service confirmed, but whose binding stayed in the journal and whose
// transport would not close, ended as failed. What comes next only finishes its clean-up: the cached
// ciphertext goes, the binding leaves the journal, and nothing is sent to the service again.
TEST_F(CloudPortTest, AConfirmedUploadWhoseCleanUpFailedIsOnlyCleanedUpAfterwards) {
  enrollCamera();
  registerViewer();
  auto journalRemovalFailures = std::make_shared<int>(0);
  keychain_->setBeforeCall([journalRemovalFailures](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::remove && call.key.contains(QLatin1String("upload_journal")) &&
        *journalRemovalFailures > 0) {
      --*journalRemovalFailures;
      throw std::runtime_error("The keychain is locked.");
    }
    co_return;
  });
  const auto commits = [this] {
    return static_cast<int>(
        std::count_if(server_.requests().begin(), server_.requests().end(),
                      [](const auto &request) { return request.path.endsWith(QStringLiteral("/commit")); }));
  };
  const struct {
    const char *name;
    // Finishes what the failed upload left.
    std::function<void(const EncryptedMotionClipEventBinding &, const MediaLibraryItem &)> finish;
  } cases[] = {
      {"the same upload retried",
       [&](const EncryptedMotionClipEventBinding &binding, const MediaLibraryItem &item) {
         EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::stored);
       }},
      {"a recovery of confirmed uploads",
       [&](const EncryptedMotionClipEventBinding &, const MediaLibraryItem &) {
         EXPECT_EQ(waitForTask(port_->recoverConfirmedPendingUploads()), 1);
       }},
      {"a full recovery", [&](const EncryptedMotionClipEventBinding &,
                              const MediaLibraryItem &) { EXPECT_EQ(waitForTask(port_->resumePendingUploads()), 1); }},
      {"a recovery that first meets no plain file in the ciphertext's place",
       [&](const EncryptedMotionClipEventBinding &binding, const MediaLibraryItem &) {
         const QString place = cache_->fileFor(binding.handle());
         const QString outside = mediaDir_.filePath(QStringLiteral("kept"));
         QFile target(outside);
         ASSERT_TRUE(target.open(QIODevice::WriteOnly));
         target.close();
         ASSERT_TRUE(QFile::remove(place));
         const std::pair<const char *, std::function<bool()>> places[] = {
             {"a folder", [&] { return QDir().mkdir(place); }},
             {"a link to a file", [&] { return QFile::link(outside, place); }},
         };
         for (const auto &[what, make] : places) {
           SCOPED_TRACE(what);
           ASSERT_TRUE(make());
           // Neither is deleted nor followed: the binding stays until its place is plain again.
           EXPECT_EQ(waitForTask(port_->recoverConfirmedPendingUploads()), 0);
           EXPECT_EQ(waitForTask(port_->loadReadiness()).confirmedRecoverablePendingUploadCount(), 1);
           EXPECT_TRUE(QFile::exists(outside));
           ASSERT_TRUE(QDir().rmdir(place) || QFile::remove(place));
         }
         EXPECT_EQ(waitForTask(port_->resumePendingUploads()), 1);
         EXPECT_TRUE(QFile::exists(outside));
       }},
      {"a restart, then the upload retried and a recovery",
       [&](const EncryptedMotionClipEventBinding &binding, const MediaLibraryItem &item) {
         waitForTask(port_->close());
         port_ = makePort();
         // The journal lends no event key for a confirmed commit: the upload fails and sends nothing.
         EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
         EXPECT_EQ(waitForTask(port_->loadReadiness()).confirmedRecoverablePendingUploadCount(), 1);
         EXPECT_EQ(waitForTask(port_->resumePendingUploads()), 1);
       }},
  };
  int events = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ++events;
    const auto [binding, item] = recordEvent(kPortEventAt.addSecs(events * 60), static_cast<char>('a' + events));
    // After the confirmed commit the journal keeps the binding, and the transport does not close.
    *journalRemovalFailures = 1;
    *closeFailures_ = 1;
    EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
    ASSERT_EQ(*journalRemovalFailures, 0);
    ASSERT_EQ(*closeFailures_, 0);
    ASSERT_EQ(server_.eventMedia().uploadCount(), events);
    ASSERT_EQ(commits(), events);
    const auto left = waitForTask(port_->loadReadiness());
    ASSERT_EQ(left.recoverablePendingUploadCount(), 1);
    ASSERT_EQ(left.confirmedRecoverablePendingUploadCount(), 1);
    // Its ciphertext is still cached, as when its deletion did not finish either.
    QFile cached(cache_->fileFor(binding.handle()));
    ASSERT_TRUE(cached.open(QIODevice::WriteOnly));
    cached.write("ciphertext");
    cached.close();

    c.finish(binding, item);
    EXPECT_EQ(server_.eventMedia().uploadCount(), events);
    EXPECT_EQ(commits(), events);
    EXPECT_TRUE(cacheFiles().isEmpty());
    const auto after = waitForTask(port_->loadReadiness());
    EXPECT_EQ(after.recoverablePendingUploadCount(), 0);
    // Nothing of the event is left to upload or to clean up.
    EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
    EXPECT_EQ(waitForTask(port_->resumePendingUploads()), 0);
    EXPECT_EQ(server_.eventMedia().uploadCount(), events);
  }
}

// Resumes the journal's uploads without waiting; `count` holds how many it finished once it has ended.
QCoro::Task<> resumeInBackground(QuillfenceEncryptedMotionClipCloudPort *port, std::optional<int> *count) {
  auto resuming = port->resumePendingUploads();
  *count = co_await std::move(resuming);
}

// While a recovery run reads the journal or resumes an upload from it, an upload is refused rather
// than queued, and so is a second recovery; the run itself goes on undisturbed.
TEST_F(CloudPortTest, ARecoveryRunUnderWayRefusesUploadsAndAnotherRecovery) {
  enrollCamera();
  // No viewer has registered yet: the first upload fails and stays in the journal.
  const auto [pending, pendingItem] = recordEvent(kPortEventAt, 'a');
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(pending, pendingItem)).outcome(), Outcome::failed);
  registerViewer();
  const auto [next, nextItem] = recordEvent(kPortEventAt.addSecs(60), 'b');
  const int requested = fileRequests_;
  // The run's first read of the journal is held, and then its first upload before its transport.
  auto journalGate = std::make_shared<KeychainCallGate>();
  auto journalReads = std::make_shared<int>(0);
  keychain_->setBeforeCall([journalGate, journalReads](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::read && call.key.contains(QLatin1String("upload_journal")) &&
        (*journalReads)++ == 0) {
      auto waiting = journalGate->wait();
      co_await std::move(waiting);
    }
  });
  fileGate_.emplace();
  std::optional<int> resumed;
  auto resuming = resumeInBackground(port_.get(), &resumed);
  const std::pair<const char *, std::function<bool()>> phases[] = {
      {"reading the journal", [&] { return *journalReads == 1; }},
      {"resuming an upload", [&] { return fileRequests_ == requested + 1; }},
  };
  std::vector<QCoro::Task<>> uploads;
  for (const auto &[phase, reached] : phases) {
    SCOPED_TRACE(phase);
    ASSERT_TRUE(processUntil(reached));
    // Refused at once: an upload let through would wait behind the held run.
    std::optional<Outcome> refused;
    uploads.push_back(uploadInBackground(port_.get(), next, nextItem, &refused));
    EXPECT_TRUE(processUntil([&] { return refused.has_value(); }));
    EXPECT_EQ(refused, std::optional<Outcome>(Outcome::failed));
    EXPECT_EQ(waitForTask(port_->recoverConfirmedPendingUploads()), 0);
    EXPECT_EQ(waitForTask(port_->resumePendingUploads()), 0);
    EXPECT_EQ(fileRequests_, requested + (phase == phases[0].first ? 0 : 1));
    EXPECT_FALSE(resumed.has_value());
    journalGate->release();
  }
  std::exchange(fileGate_, std::nullopt)->succeed();
  ASSERT_TRUE(processUntil([&] { return resumed.has_value(); }, std::chrono::seconds(30)));
  // The run resumed both events: the one the refused upload left is in the journal too.
  EXPECT_EQ(*resumed, 2);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 2);
  EXPECT_EQ(waitForTask(port_->loadReadiness()).recoverablePendingUploadCount(), 0);
}

// A recovery run starts by settling what the last upload left; when that settle fails the run fails
// with the fixed text and sends nothing, and the next run settles it and goes on.
TEST_F(CloudPortTest, ARecoveryRunFailsWhileTheLastUploadCannotBeSettled) {
  enrollCamera();
  registerViewer();
  const auto [first, firstItem] = recordEvent(kPortEventAt, 'a');
  // The upload fails before it reaches the service; its transport then closes neither in the
  // upload, nor in its clean-up, nor in the recovery's settle.
  server_.injectFault(QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads")
                          .arg(spaceId_, portCameraId_),
                      ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  *closeFailures_ = 3;
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(first, firstItem)).outcome(), Outcome::failed);
  EXPECT_EQ(portFailure([&] { waitForTask(port_->resumePendingUploads()); }),
            "Encrypted motion source cleanup remains unsettled.");
  ASSERT_EQ(*closeFailures_, 0);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 0);
  EXPECT_EQ(waitForTask(port_->resumePendingUploads()), 1);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
}

// Without a camera enrollment, and once the port is closed, every operation that needs one refuses
// with its fixed text; an upload only reports failure and an abandon does nothing.
TEST_F(CloudPortTest, EveryOperationRefusesWithoutAnEnrollmentAndOnceClosed) {
  const EncryptedMotionClipEventBinding binding(QString(43, 'h'), kPortEventAt, QByteArray(32, 'd'));
  // A clip of another camera of the Space: nothing gets as far as to look at it.
  portCameraId_ = cameraId_;
  const MediaLibraryItem item = commitClip(200'000, kPortEventAt);
  const EncryptedMotionClipAlertPublication publication(b64(QByteArray(16, 'a')), spaceId_, cameraId_, 1, kPortEventAt);
  const struct {
    const char *name;
    std::function<void()> enter;
    const char *refusal;
  } states[] = {
      {"no enrollment", [] {}, "An enrolled camera identity is required."},
      {"closed",
       [&] {
         enrollCamera();
         waitForTask(port_->close());
       },
       "Encrypted motion sharing is closed."},
  };
  for (const auto &state : states) {
    SCOPED_TRACE(state.name);
    state.enter();
    EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt)); }), state.refusal);
    EXPECT_EQ(portFailure([&] { waitForTask(port_->recordAlertPublished(binding, publication)); }), state.refusal);
    EXPECT_EQ(portFailure([&] { waitForTask(port_->recordLocalClip(binding, item)); }), state.refusal);
    EXPECT_EQ(portFailure([&] { waitForTask(port_->resumePendingUploads()); }), state.refusal);
    EXPECT_EQ(portFailure([&] { waitForTask(port_->recoverConfirmedPendingUploads()); }), state.refusal);
    EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
    EXPECT_EQ(portFailure([&] { waitForTask(port_->abandonEventBinding(binding)); }), "none");
  }
  EXPECT_EQ(portFailure([&] { waitForTask(port_->loadReadiness()); }), "Encrypted motion sharing is closed.");
  EXPECT_EQ(server_.eventMedia().uploadCount(), 0);
}

// Readiness keeps the cached ciphertext of every upload the journal still holds and deletes the
// cache's other files; names that are not the cache's own are left alone.
TEST_F(CloudPortTest, ReadinessKeepsOnlyTheCachedCiphertextOfUploadsTheJournalHolds) {
  enrollCamera();
  registerViewer();
  const auto [pending, pendingItem] = recordEvent(kPortEventAt, 'a');
  server_.injectFault(QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads")
                          .arg(spaceId_, portCameraId_),
                      ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(pending, pendingItem)).outcome(), Outcome::failed);
  const QString kept = cache_->fileFor(pending.handle());
  const QString stray = cache_->fileFor(QString(43, 'z'));
  const QString foreign = QDir(cache_->directory()).filePath(QStringLiteral("notes.txt"));
  for (const QString &path : {kept, stray, foreign}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  }
  EXPECT_EQ(waitForTask(port_->loadReadiness()).recoverablePendingUploadCount(), 1);
  EXPECT_TRUE(QFile::exists(kept));
  EXPECT_FALSE(QFile::exists(stray));
  EXPECT_TRUE(QFile::exists(foreign));
}

// A close whose transport cannot be closed fails with that failure and leaves the port closing, so
// nothing new starts; called again once the transport closes, it completes.
TEST_F(CloudPortTest, AFailedCloseKeepsThePortClosingAndCanBeCalledAgain) {
  enrollCamera();
  registerViewer();
  const auto [binding, item] = recordEvent(kPortEventAt, 'a');
  // The upload's own close and its clean-up's fail, and then the close of the port's first try.
  *closeFailures_ = 2;
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
  *closeFailures_ = 1;
  EXPECT_EQ(portFailure([&] { waitForTask(port_->close()); }), "The transport did not close.");
  EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt.addSecs(60))); }),
            "Encrypted motion sharing is closed.");
  EXPECT_EQ(portFailure([&] { waitForTask(port_->loadReadiness()); }), "Encrypted motion sharing is closed.");
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
  EXPECT_EQ(portFailure([&] { waitForTask(port_->close()); }), "none");
  EXPECT_EQ(portFailure([&] { waitForTask(port_->close()); }), "none");
  EXPECT_EQ(*closeFailures_, 0);
}

// Only the service's own word that the recipient set is unavailable reads as no recipients; any other
// refusal of the readiness question fails the readiness.
TEST_F(CloudPortTest, ReadinessTakesOnlyAnUnavailableRecipientSetAsNoRecipients) {
  enrollCamera();
  registerViewer();
  const QString readinessPath =
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/recipient-readiness")
          .arg(spaceId_, portCameraId_);
  const auto refusal = [](const char *code) {
    return QByteArray(R"({"error":{"code":")") + code + R"(","message":"Refused."}})";
  };
  const struct {
    const char *name;
    int status;
    const char *code;
    bool answered;
  } cases[] = {
      {"the set is unavailable", 409, "recipient_set_unavailable", true},
      {"another conflict", 409, "camera_revoked", false},
      {"the same code as a server failure", 503, "recipient_set_unavailable", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    server_.injectFault(readinessPath, ControlPlaneFault::replacing(c.status, refusal(c.code)));
    std::optional<EncryptedMotionClipCloudReadiness> readiness;
    const std::string failure = portFailure([&] { readiness = waitForTask(port_->loadReadiness()); });
    if (c.answered) {
      EXPECT_EQ(readiness, EncryptedMotionClipCloudReadiness(true, false, 0, 0, 0));
    } else {
      EXPECT_NE(failure.find(c.code), std::string::npos) << failure;
    }
  }
  EXPECT_TRUE(waitForTask(port_->loadReadiness()).isReady());
}

// A publication is recorded only for the event's own camera scope and time.
TEST_F(CloudPortTest, APublicationOfAnotherScopeOrTimeIsNotRecorded) {
  enrollCamera();
  registerViewer();
  const EncryptedMotionClipEventBinding binding = waitForTask(port_->prepareEventBinding(kPortEventAt));
  const QString alert = b64(QByteArray(16, 'a'));
  const struct {
    const char *name;
    EncryptedMotionClipAlertPublication publication;
  } cases[] = {
      {"another revision", EncryptedMotionClipAlertPublication(alert, spaceId_, portCameraId_, 2, kPortEventAt)},
      {"another time",
       EncryptedMotionClipAlertPublication(alert, spaceId_, portCameraId_, 1, kPortEventAt.addMSecs(1))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(portFailure([&] { waitForTask(port_->recordAlertPublished(binding, c.publication)); }),
              CloudEventJournalException(CloudEventJournalFailure::bindingMismatch).what());
  }
  waitForTask(port_->recordAlertPublished(
      binding, EncryptedMotionClipAlertPublication(alert, spaceId_, portCameraId_, 1, kPortEventAt)));
}

// An upload held before its transport, or stalled in it, is cut short by a cancel or by readiness
// taking a new camera scope; either waits for the upload to end. A cancel leaves the event in the
// journal for a retry that stores it. A scope change first keeps in the cache what the old scope's
// journal still holds, then reads the new scope, where the old scope's event is no longer shared.
TEST_F(CloudPortTest, ACancelOrAScopeChangeInTheMiddleOfAnUploadWaitsForItAndKeepsItsEvent) {
  enrollCamera();
  registerViewer();
  const QString uploads = QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads")
                              .arg(spaceId_, portCameraId_);
  const struct {
    const char *name;
    bool inTransport;
    bool scopeChange;
  } cases[] = {
      {"a cancel before the transport", false, false},
      {"a cancel in the transport", true, false},
      {"a scope change before the transport", false, true},
      {"a scope change in the transport", true, true},
  };
  int events = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ++events;
    const auto [binding, item] = recordEvent(kPortEventAt.addSecs(events * 60), static_cast<char>('a' + events));
    const int assets = server_.eventMedia().uploadCount();
    const int created = server_.requestCount(uploads);
    const int requested = fileRequests_;
    if (c.inTransport) {
      server_.injectFault(uploads, ControlPlaneFault::of(ControlPlaneFault::Kind::stallBody));
    } else {
      fileGate_.emplace();
    }
    log_.clear();
    auto uploading = logWhenEnded(port_->uploadCommittedClip(binding, item), &log_, QStringLiteral("upload"));
    ASSERT_TRUE(processUntil(
        [&] { return c.inTransport ? server_.requestCount(uploads) == created + 1 : fileRequests_ == requested + 1; }));
    if (c.scopeChange) enrollAgain(portRevision_ + 1);
    auto cutting = c.scopeChange ? logWhenEnded(port_->loadReadiness(), &log_, QStringLiteral("readiness"))
                                 : logWhenEnded(port_->cancelActiveTransport(), &log_, QStringLiteral("cancel"));
    if (!c.inTransport) {
      for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
      EXPECT_TRUE(log_.isEmpty()) << log_.join(QStringLiteral(" | ")).toStdString();
      std::exchange(fileGate_, std::nullopt)->succeed();
    }
    const QStringList expected =
        c.scopeChange ? QStringList{QStringLiteral("upload failed"), QStringLiteral("keep [%1]").arg(binding.handle()),
                                    QStringLiteral("keep []"), QStringLiteral("readiness")}
                      : QStringList{QStringLiteral("upload failed"), QStringLiteral("cancel")};
    ASSERT_TRUE(processUntil([&] { return log_.size() >= expected.size(); }, std::chrono::seconds(30)));
    EXPECT_EQ(log_, expected);

    const auto readiness = waitForTask(port_->loadReadiness());
    if (c.scopeChange) {
      EXPECT_EQ(readiness.recoverablePendingUploadCount(), 0);
      EXPECT_TRUE(cacheFiles().isEmpty());
      EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
      EXPECT_EQ(server_.eventMedia().uploadCount(), assets + (c.inTransport ? 1 : 0));
    } else {
      EXPECT_EQ(readiness.recoverablePendingUploadCount(), 1);
      // What the transport had encrypted stays cached for the retry.
      EXPECT_EQ(QFile::exists(cache_->fileFor(binding.handle())), c.inTransport);
      EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::stored);
      EXPECT_EQ(server_.eventMedia().uploadCount(), assets + 1);
      EXPECT_TRUE(cacheFiles().isEmpty());
    }
  }
}

// A recovery run asked for while readiness takes a new camera scope gives up instead of waiting for
// the scope change, which itself waits for the run to end: both end, and events bind in the new scope.
TEST_F(CloudPortTest, ARecoveryRunDuringAScopeChangeGivesUpAndTheChangeEnds) {
  enrollCamera();
  registerViewer();
  ASSERT_TRUE(waitForTask(port_->loadReadiness()).isReady());
  enrollAgain(2);
  log_.clear();
  auto reading = logWhenEnded(port_->loadReadiness(), &log_, QStringLiteral("readiness"));
  auto resuming = logWhenEnded(port_->resumePendingUploads(), &log_, QStringLiteral("recovery"));
  const auto ended = [&] {
    return log_.filter(QRegularExpression(QStringLiteral("^(readiness|recovery)"))).size() == 2;
  };
  const bool bothEnded = processUntil(ended, std::chrono::seconds(30));
  // A port stuck waiting on itself cannot be closed either.
  if (!bothEnded) (void)port_.release();
  ASSERT_TRUE(bothEnded) << log_.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(log_.contains(QStringLiteral("readiness"))) << log_.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(log_.contains(QStringLiteral("recovery 0"))) << log_.join(QStringLiteral(" | ")).toStdString();
  EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt)); }), "none");
}

// A close asked for while readiness takes a new camera scope waits for the scope change to end, so
// it neither closes nor reconciles the old scope a second time; the readiness hears the port closed.
TEST_F(CloudPortTest, ACloseDuringAScopeChangeWaitsForTheChangeToEnd) {
  enrollCamera();
  registerViewer();
  const auto [binding, item] = recordEvent(kPortEventAt, 'a');
  fileGate_.emplace();
  log_.clear();
  auto uploading = logWhenEnded(port_->uploadCommittedClip(binding, item), &log_, QStringLiteral("upload"));
  ASSERT_TRUE(processUntil([&] { return fileRequests_ == 1; }));
  enrollAgain(2);
  auto reading = logWhenEnded(port_->loadReadiness(), &log_, QStringLiteral("readiness"));
  // The close comes while the scope change reconciles the old scope's cache.
  std::optional<QCoro::Task<>> closing;
  whenReconciling_ = [&] { closing.emplace(logWhenEnded(port_->close(), &log_, QStringLiteral("close"))); };
  std::exchange(fileGate_, std::nullopt)->succeed();
  const QStringList expected{QStringLiteral("upload failed"), QStringLiteral("keep [%1]").arg(binding.handle()),
                             QStringLiteral("readiness: Encrypted motion sharing is closed."), QStringLiteral("close")};
  ASSERT_TRUE(processUntil([&] { return log_.contains(QStringLiteral("close")); }, std::chrono::seconds(30)));
  EXPECT_EQ(log_, expected) << log_.join(QStringLiteral(" | ")).toStdString();
}

// A scope change closes the old scope's transport and reconciles its cache; when either fails, the
// change fails with that failure, the old scope stays refused, and the next readiness completes it. A
// transport that only fails to cancel does not hold the change up.
TEST_F(CloudPortTest, AScopeChangeWhoseOldTransportOrCacheFailsEndsWithThatFailureAndIsTriedAgain) {
  enrollCamera();
  registerViewer();
  const struct {
    const char *name;
    int closeFailures;
    int reconcileFailures;
    const char *failure;
  } cases[] = {
      {"the old transport does not cancel", 1, 0, "none"},
      {"the old transport does not close", 2, 0, "The transport did not close."},
      {"the old cache is not reconciled", 0, 1, "The cache could not be reconciled."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A readiness question whose transport did not close leaves it to the old scope's coordinator.
    *closeFailures_ = 1;
    EXPECT_EQ(portFailure([&] { waitForTask(port_->loadReadiness()); }), "The transport did not close.");
    *closeFailures_ = c.closeFailures;
    reconcileFailures_ = c.reconcileFailures;
    enrollAgain(portRevision_ + 1);
    EXPECT_EQ(portFailure([&] { waitForTask(port_->loadReadiness()); }), c.failure);
    EXPECT_EQ(*closeFailures_, 0);
    if (std::string(c.failure) != "none") {
      EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt)); }),
                "The camera cloud scope changed unexpectedly.");
      EXPECT_TRUE(waitForTask(port_->loadReadiness()).isReady());
    }
    EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt)); }), "none");
  }
}

// Abandoning a binding an upload holds fails as the journal refuses it, and the binding stays; one the
// journal holds leaves it; one the journal no longer holds is nothing to abandon.
TEST_F(CloudPortTest, AbandoningABindingRemovesItUnlessAnUploadHoldsItAndIgnoresOneAlreadyGone) {
  enrollCamera();
  registerViewer();
  const QString uploads = QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads")
                              .arg(spaceId_, portCameraId_);
  const auto event = recordEvent(kPortEventAt, 'a');
  const EncryptedMotionClipEventBinding binding = event.first;
  const MediaLibraryItem item = event.second;
  server_.injectFault(uploads, ControlPlaneFault::of(ControlPlaneFault::Kind::stallBody));
  log_.clear();
  auto uploading = logWhenEnded(port_->uploadCommittedClip(binding, item), &log_, QStringLiteral("upload"));
  ASSERT_TRUE(processUntil([&] { return server_.requestCount(uploads) == 1; }));
  EXPECT_EQ(portFailure([&] { waitForTask(port_->abandonEventBinding(binding)); }),
            CloudEventJournalException(CloudEventJournalFailure::alreadyClaimed).what());
  waitForTask(port_->cancelActiveTransport());
  ASSERT_TRUE(processUntil([&] { return log_.contains(QStringLiteral("upload failed")); }));
  EXPECT_EQ(waitForTask(port_->loadReadiness()).recoverablePendingUploadCount(), 1);

  const EncryptedMotionClipEventBinding never(b64(QByteArray(32, 'n')), kPortEventAt, QByteArray(32, 'd'));
  const struct {
    const char *name;
    EncryptedMotionClipEventBinding binding;
  } cases[] = {{"the journal holds it", binding}, {"it is gone", binding}, {"it never was", never}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(portFailure([&] { waitForTask(port_->abandonEventBinding(c.binding)); }), "none");
    EXPECT_EQ(waitForTask(port_->loadReadiness()).recoverablePendingUploadCount(), 0);
  }
  EXPECT_EQ(waitForTask(port_->uploadCommittedClip(binding, item)).outcome(), Outcome::failed);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 1);
}

// A close tries every step although an earlier one failed, and reports the first failure in the order
// transport, clean-up of the last upload, cache; the port stays closing and the next close completes.
TEST_F(CloudPortTest, ACloseTriesEveryStepAndReportsTheFirstFailureInItsOrder) {
  enrollCamera();
  registerViewer();
  const struct {
    const char *name;
    // The upload before the close leaves its transport open.
    bool transportLeftOpen;
    int closeFailures;
    int reconcileFailures;
    const char *failure;
    // Whether the close's reconciliation keeps the upload's ciphertext, its clean-up being unsettled.
    bool keepsTheUpload;
  } cases[] = {
      {"the transport, the clean-up and the cache fail", true, 2, 1, "The transport did not close.", true},
      {"the transport and the cache fail", true, 1, 1, "The transport did not close.", false},
      {"the cache fails", false, 0, 1, "The cache could not be reconciled.", false},
  };
  int events = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ++events;
    const auto [binding, item] = recordEvent(kPortEventAt.addSecs(events * 60), static_cast<char>('a' + events));
    // The upload's own close fails, and so does the close its clean-up tries.
    *closeFailures_ = c.transportLeftOpen ? 2 : 0;
    (void)waitForTask(port_->uploadCommittedClip(binding, item));
    ASSERT_EQ(*closeFailures_, 0);
    *closeFailures_ = c.closeFailures;
    reconcileFailures_ = c.reconcileFailures;
    log_.clear();
    EXPECT_EQ(portFailure([&] { waitForTask(port_->close()); }), c.failure);
    EXPECT_EQ(*closeFailures_, 0);
    EXPECT_EQ(log_, QStringList{QStringLiteral("keep [%1]").arg(c.keepsTheUpload ? binding.handle() : QString())});
    EXPECT_EQ(portFailure([&] { waitForTask(port_->prepareEventBinding(kPortEventAt)); }),
              "Encrypted motion sharing is closed.");
    EXPECT_EQ(portFailure([&] { waitForTask(port_->close()); }), "none");
    port_ = makePort();
  }
}

TEST(EncryptedMotionClipCloudValues, RefuseMalformedBindingsAndPublications) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::LocalTime);
  const struct {
    const char *name;
    QString handle;
    QDateTime time;
    QByteArray digest;
  } bindings[] = {
      {"15 characters", QString(15, 'h'), kPortEventAt, QByteArray(32, 'd')},
      {"a plus sign", QString(20, 'h') + "+", kPortEventAt, QByteArray(32, 'd')},
      {"a slash", QString(20, 'h') + "/", kPortEventAt, QByteArray(32, 'd')},
      {"a local time", QString(20, 'h'), local, QByteArray(32, 'd')},
      {"a 31-byte digest", QString(20, 'h'), kPortEventAt, QByteArray(31, 'd')},
  };
  for (const auto &c : bindings) {
    EXPECT_EQ(portFailure([&] { EncryptedMotionClipEventBinding(c.handle, c.time, c.digest); }),
              "invalid encrypted motion event binding")
        << c.name;
  }
  EXPECT_NO_THROW(EncryptedMotionClipEventBinding(QString(16, 'h'), kPortEventAt, QByteArray(32, 'd')));
  const auto publication = [](QString alert, qint64 revision) {
    return portFailure([&] { EncryptedMotionClipAlertPublication(alert, "space", "camera", revision, kPortEventAt); });
  };
  EXPECT_EQ(publication("", 1), "invalid encrypted motion alert publication");
  EXPECT_EQ(publication(QString(129, 'a'), 1), "invalid encrypted motion alert publication");
  EXPECT_EQ(publication("alert", 0), "invalid encrypted motion alert publication");
  EXPECT_EQ(publication(QString(128, 'a'), 1), "none");
}

TEST(UnavailableCloudPort, IsNeverReadyAndRefusesOnlyToBind) {
  UnavailableEncryptedMotionClipCloudPort port;
  EXPECT_FALSE(waitForTask(port.loadReadiness()).isReady());
  EXPECT_EQ(portFailure([&] { waitForTask(port.prepareEventBinding(kPortEventAt)); }),
            "Encrypted motion sharing is unavailable.");
  const EncryptedMotionClipEventBinding binding(QString(16, 'h'), kPortEventAt, QByteArray(32, 'd'));
  EXPECT_EQ(waitForTask(port.resumePendingUploads()), 0);
  EXPECT_EQ(waitForTask(port.recoverConfirmedPendingUploads()), 0);
  waitForTask(port.abandonEventBinding(binding));
  waitForTask(port.cancelActiveTransport());
  waitForTask(port.close());
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// The share controller over the production port: every event goes through binding, alert, clip and
// upload; failed uploads free their pipeline place; a later enable resumes them from the journal.
class ShareControllerTest : public CloudPortTest {
 protected:
  void SetUp() override {
    CloudPortTest::SetUp();
    enrollCamera();
    port_.reset();
    sharedPort_ = makePort();
    share_ = std::make_unique<CameraEncryptedMotionClipShareController>(sharedPort_);
  }
  void TearDown() override {
    waitForTask(share_->close());
    share_.reset();
  }
  void switchOn() {
    waitForTask(share_->initialize());
    share_->setEligibility(true, true, true);
    waitForTask(share_->setEnabled(true));
  }
  bool settled() const {
    const auto phase = share_->state().phase;
    return phase != CameraEncryptedMotionClipSharePhase::uploading &&
           phase != CameraEncryptedMotionClipSharePhase::checking;
  }
  // One event as the station drives it: binding first, then the published alert, then the clip.
  bool shareEvent(QDateTime at, char alert) {
    const auto binding = waitForTask(share_->prepareMotionEvent(at));
    if (!binding) return false;
    share_->handleAlertPublished(
        *binding, EncryptedMotionClipAlertPublication(b64(QByteArray(16, alert)), spaceId_, portCameraId_, 1, at));
    const int ended = share_->state().uploadedClipCount + share_->state().failedUploadCount;
    share_->handleCommittedLocalClip(commitClip(100'000, at));
    return processUntil(
        [&] { return share_->state().uploadedClipCount + share_->state().failedUploadCount > ended && settled(); },
        std::chrono::seconds(30));
  }

  std::shared_ptr<QuillfenceEncryptedMotionClipCloudPort> sharedPort_;
  std::unique_ptr<CameraEncryptedMotionClipShareController> share_;
};

TEST_F(ShareControllerTest, FailedUploadsFreeTheirPlaceAndAreResumedByTheNextEnable) {
  // Without a registered viewer the camera is not ready: sharing cannot be switched on.
  switchOn();
  EXPECT_EQ(share_->state().phase, CameraEncryptedMotionClipSharePhase::unavailable);
  EXPECT_FALSE(share_->state().enabled);

  registerViewer();
  switchOn();
  ASSERT_TRUE(share_->state().enabled);
  // The service loses every upload creation: every upload fails, yet every new event is still taken.
  const int events = CameraEncryptedMotionClipShareController::kPipelineLimit + 2;
  for (int i = 0; i < events; ++i) {
    server_.injectFault(QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/uploads")
                            .arg(spaceId_, portCameraId_),
                        ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  }
  for (int i = 0; i < events; ++i) {
    ASSERT_TRUE(shareEvent(kPortEventAt.addSecs(60 * i), static_cast<char>('a' + i))) << i;
    EXPECT_EQ(share_->state().phase, CameraEncryptedMotionClipSharePhase::failure) << i;
  }
  EXPECT_EQ(share_->state().failedUploadCount, events);
  EXPECT_EQ(share_->state().droppedEventCount, 0);
  EXPECT_EQ(server_.eventMedia().uploadCount(), 0);

  // Switched off and checked again, the camera offers what the journal kept; the next enable resumes it.
  waitForTask(share_->setEnabled(false));
  waitForTask(share_->initialize());
  EXPECT_EQ(share_->state().statusMessage,
            QStringLiteral("6 sealed pending uploads are available. Explicitly enable sharing to resume."));
  share_->setEligibility(true, true, true);
  waitForTask(share_->setEnabled(true));
  ASSERT_TRUE(processUntil([&] { return settled(); }, std::chrono::seconds(60)));
  EXPECT_EQ(share_->state().uploadedClipCount, events);
  EXPECT_EQ(share_->state().statusMessage, QStringLiteral("Sealed pending encrypted uploads were resumed."));
  EXPECT_EQ(server_.eventMedia().uploadCount(), events);
}

TEST_F(ShareControllerTest, AJournalThatTurnsUnreadableTurnsSharingOffUntilItIsRepaired) {
  registerViewer();
  switchOn();
  ASSERT_TRUE(share_->state().enabled);
  // The journal's keychain value stops being readable while sharing is on.
  waitForTask(store_->write(QString::fromLatin1(cloud_event_journal::kStorageKey), SecretBytes{'{'}));
  EXPECT_FALSE(waitForTask(share_->prepareMotionEvent(kPortEventAt)));
  EXPECT_FALSE(share_->state().enabled);
  EXPECT_EQ(share_->state().phase, CameraEncryptedMotionClipSharePhase::unavailable);
  EXPECT_TRUE(share_->state().uploadJournalUnreadable);
  EXPECT_FALSE(share_->state().canEnable());
  // Nothing replaces it by itself: checking again finds it as it was and keeps sharing off.
  waitForTask(share_->initialize());
  EXPECT_TRUE(share_->state().uploadJournalUnreadable);
  waitForTask(share_->setEnabled(true));
  EXPECT_FALSE(share_->state().enabled);
  ASSERT_TRUE(waitForTask(store_->read(QString::fromLatin1(cloud_event_journal::kStorageKey))).has_value());

  // The repair clears what cannot be read; sharing may be switched on again and events bind.
  waitForTask(share_->repairUploadJournal());
  EXPECT_FALSE(share_->state().uploadJournalUnreadable);
  EXPECT_TRUE(share_->state().uploadJournalRepaired);
  EXPECT_EQ(share_->state().phase, CameraEncryptedMotionClipSharePhase::disabled);
  EXPECT_FALSE(waitForTask(store_->read(QString::fromLatin1(cloud_event_journal::kStorageKey))).has_value());
  share_->setEligibility(true, true, true);
  waitForTask(share_->setEnabled(true));
  ASSERT_TRUE(share_->state().enabled);
  EXPECT_TRUE(shareEvent(kPortEventAt.addSecs(60), 'r'));
  EXPECT_EQ(share_->state().uploadedClipCount, 1);
}

}  // namespace
}  // namespace qf
