// The whole road of a shared clip between the application's own halves: the camera records a clip
// into its encrypted library, binds it to the motion alert it publishes and uploads it through its
// production cloud port; the owner's viewer lists it, is granted it, verifies it as a whole and
// serves it on loopback, byte for byte the camera's clip, to libmpv, which plays it to its end.
#include "remote_media_rig.h"

#include "domain/media/media_library_constraints.h"
#include "media/cloud_upload/cloud_event_ciphertext_cache.h"
#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port.h"
#include "media/playback/saved_clip_player.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"
#include "support/loopback_http_client.h"
#include "support/media_library_fixture.h"

namespace qf::testing {
namespace {

using namespace std::chrono_literals;

// The enrolled camera as the application builds it: its own keychain, camera key, encrypted library
// and the production cloud port over them.
struct UploadingCamera {
  explicit UploadingCamera(const QString &root)
      : media(root),
        resolver(&media.library(), &media.protector()),
        cache(root),
        store(std::make_unique<InMemoryKeychain>()),
        enrollments(store),
        keys(store) {}

  QuillfenceEncryptedMotionClipCloudPort &port(
      const QString &origin, std::function<std::unique_ptr<ControlPlaneEncryptedEventMediaClient>()> client) {
    cloud = std::make_unique<QuillfenceEncryptedMotionClipCloudPort>(
        store, enrollments, keys, origin, std::move(client),
        [this](CloudEventBindingHandle handle, QString itemId, std::optional<MediaLibraryItem> expected) {
          return resolver.resolve(
              itemId, MotionClipCloudBinding{handle.cameraId(), handle.cameraRevision(), handle.occurredAtUtc()},
              std::move(expected));
        },
        [this](CloudEventBindingHandle handle) -> QCoro::Task<QString> { co_return cache.fileFor(handle.value()); },
        [this](QSet<QString> keep) -> QCoro::Task<> {
          cache.reconcile(keep);
          co_return;
        });
    return *cloud;
  }

  MediaLibraryItem commitClip(const QString &cameraId, const QByteArray &bytes, const QDateTime &at) {
    auto &library = media.library();
    const auto reservation = waitForTask(library.allocateAsset("mp4", MediaLibraryKind::clip));
    media.writeFile(reservation.stagingRelativePath(), bytes);
    waitForTask(library.publishStagedAsset(reservation));
    return waitForTask(library.commitCompletedAsset(cameraId, at, reservation, MediaLibraryTrigger::motion,
                                                    std::chrono::milliseconds(2'000)));
  }

  MediaLibraryFixture media;
  LocalEncryptedMotionClipPlaintextSourceResolver resolver;
  CloudEventCiphertextCache cache;
  PlatformSecretStore store;
  CameraEnrollmentVault enrollments;
  CameraDeviceIdentityRepository keys;
  std::unique_ptr<QuillfenceEncryptedMotionClipCloudPort> cloud;
};

class CameraUploadedClipPlaybackTest : public RemoteEncryptedMediaRig {
 protected:
  static void SetUpTestSuite() { recordClip(1500); }
  static void TearDownTestSuite() { forgetClip(); }
};

TEST_F(CameraUploadedClipPlaybackTest, AClipTheCameraUploadsPlaysOnTheOwnersViewer) {
  // The owner's viewer has registered its media key before the motion happens.
  EXPECT_TRUE(waitForTask(port_->listAuthorizedClips(spaceId_)).empty());

  QTemporaryDir cameraRoot;
  ASSERT_TRUE(cameraRoot.isValid());
  UploadingCamera camera(cameraRoot.path());
  const CameraDeviceIdentity identity = waitForTask(camera.keys.loadOrCreate());
  const auto [cameraId, keyId] = server_.spaces().addCamera(spaceId_, accountId_, "Garden", identity.publicKeySpki(),
                                                            identity.fingerprintSha256());
  waitForTask(camera.enrollments.save(
      CameraEnrollment(accountId_, spaceId_, cameraId, 1, keyId, identity.fingerprintSha256(), QByteArray(32, 'i'))));
  auto &cloud = camera.port(server_.origin(), [this] { return client(); });

  const QDateTime at = QDateTime::fromMSecsSinceEpoch(server_.nowEpochMs() - 1'000, Qt::UTC);
  const auto binding = waitForTask(cloud.prepareEventBinding(at));
  const auto publication = waitForTask(alerts_->publish(
      alerts_->createBoundPublishAttempt(cameraId, 1, identity.fingerprintSha256(), keyId,
                                         binding.eventKeyDigestSha256(), binding.occurredAtUtc(), spaceId_),
      identity));
  waitForTask(cloud.recordAlertPublished(
      binding,
      EncryptedMotionClipAlertPublication(publication.alertId(), spaceId_, cameraId, 1, publication.occurredAtUtc())));
  const MediaLibraryItem item = camera.commitClip(cameraId, *recordedClip_, binding.occurredAtUtc());
  waitForTask(cloud.recordLocalClip(binding, item));
  ASSERT_EQ(waitForTask(cloud.uploadCommittedClip(binding, item)).outcome(),
            EncryptedMotionClipCloudUploadOutcome::stored);
  waitForTask(cloud.close());

  const auto clips = waitForTask(port_->listAuthorizedClips(spaceId_));
  ASSERT_EQ(clips.size(), 1u);
  const auto grant = waitForTask(port_->obtainPlaybackGrant(clips.front()->assetId(), spaceId_));
  const auto capability = waitForTask(port_->openVerifiedPlayback(clips.front(), grant));
  const QUrl served(capability->uri());
  const auto whole = runClient([&] {
    LoopbackHttpConnection connection(served.port());
    return connection.exchange(
        getRequest(served.path().toStdString(), {"range: bytes=0-" + std::to_string(recordedClip_->size() - 1)}));
  });
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 206);
  EXPECT_EQ(QByteArray::fromStdString(whole->body), *recordedClip_);

  // libmpv asks for its own ranges.
  auto player = createSavedClipPlayer(served, SavedClipPlayerOptions{QStringLiteral("null"), QStringLiteral("null")});
  waitForTask(player->initialize());
  waitForTask(player->play());
  EXPECT_TRUE(
      processUntil([&] { return !player->isPlaying() && player->position() >= player->duration() - 100ms; }, 30s));
  EXPECT_FALSE(player->hasError());
  waitForTask(player->dispose());
  waitForTask(capability->close());
}

}  // namespace
}  // namespace qf::testing
