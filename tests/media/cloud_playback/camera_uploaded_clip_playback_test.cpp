// The whole road of a shared clip between the application's own halves: the camera records a clip
// into its encrypted library, binds it to the motion alert it publishes and uploads it through its
// production cloud port; the owner's viewer lists it, is granted it, verifies it as a whole and
// serves it on loopback, byte for byte the camera's clip, to libmpv, which plays it to its end.
#include "remote_media_rig.h"

#include "media/playback/saved_clip_player.h"
#include "support/cloud_uploading_camera.h"
#include "support/loopback_http_client.h"

namespace qf::testing {
namespace {

using namespace std::chrono_literals;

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
  CloudUploadingCamera camera(cameraRoot.path());
  camera.enroll(server_, spaceId_, accountId_, QStringLiteral("Garden"));
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(server_.nowEpochMs() - 1'000, Qt::UTC);
  ASSERT_EQ(camera.shareClip(*recordedClip_, at), EncryptedMotionClipCloudUploadOutcome::stored);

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
