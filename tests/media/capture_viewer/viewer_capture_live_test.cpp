// The viewer capture service over the engine: a camera peer sends the engine's test pattern to a
// viewer peer on loopback, and a snapshot and a recording of the viewer's remote video are saved
// through the real frame-capture coordinator, recorder, capture store and encrypted library. A
// renderer without a remote stream is refused before anything reaches the engine, and a snapshot is
// the frame the view showed at the press.
#include "media/capture_viewer/viewer_capture_service.h"
#include "media/capture_viewer/webrtc_viewer_media_capture_adapter.h"
#include "domain/media/resolved_media_asset.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "storage/viewer_capture/local_media_library_viewer_capture_store.h"
#include "support/media_library_fixture.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace qf {
namespace {

using namespace std::chrono_literals;

GstWebRtcEngineConfiguration viewerCaptureTestPatterns() {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  configuration.audioOutput = false;
  configuration.testCameraMaximumSize = std::pair{640, 480};
  return configuration;
}

WebRtcFrameCaptureCoordinator::Seams framesInto(const QString &directory) {
  WebRtcFrameCaptureCoordinator::Seams seams;
  seams.temporaryDirectory = [directory]() { return directory; };
  return seams;
}

class ViewerCaptureLiveTest : public ::testing::Test {
 protected:
  QStringList staged() const { return QDir(media_.path(QStringLiteral("staging"))).entryList(QDir::Files); }

  QTemporaryDir dir_;
  testing::MediaLibraryFixture media_{dir_.filePath(QStringLiteral("quillfence-media-v1"))};
  GstWebRtcEngine engine_{viewerCaptureTestPatterns()};
  WebRTC webrtc_{engine_};
  QTemporaryDir frameDirectory_;
  WebRtcFrameCaptureCoordinator frames_{framesInto(frameDirectory_.path())};
  WebRtcViewerMediaCaptureAdapter adapter_{webrtc_, &frames_};
  LocalMediaLibraryViewerCaptureStore store_{QStringLiteral("pair-7"), &media_.fileSystem(), &media_.library()};
  ViewerCaptureService service_{&adapter_, &store_, &store_};
};

TEST_F(ViewerCaptureLiveTest, ASnapshotAndARecordingOfTheRemoteVideoAreSavedEncrypted) {
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc_, testing::captureConstraints(320, 240, 15, false)));
  {
    testing::LoopbackPeers peers(webrtc_);
    waitForTask(peers.connect(stream));
    ASSERT_TRUE(testing::waitUntil([&] { return peers.renderer && peers.renderer->videoWidth() > 0; }, 60000));

    const auto snapshot = waitForTask(service_.takeSnapshot(QStringLiteral("Garage\n door"), peers.renderer.get()));
    EXPECT_EQ(snapshot, (LocalViewerCapture{ViewerCaptureKind::snapshot, QStringLiteral("Garage door")}));

    waitForTask(service_.startRecording(QStringLiteral("Garage"), peers.renderer.get()));
    EXPECT_EQ(service_.state().recordingPhase, ViewerRecordingPhase::recording);
    const int framesBefore = peers.framesRendered;
    testing::waitUntil([&] { return peers.framesRendered > framesBefore + 30; }, 20000);
    const auto recording = waitForTask(service_.stopRecording());
    EXPECT_EQ(recording.kind, ViewerCaptureKind::recording);
    waitForTask(service_.dispose());
    waitForTask(peers.close());
  }
  waitForTask(stream->dispose());

  const auto items = waitForTask(media_.library().listItems());
  ASSERT_EQ(items.size(), 2);
  for (const auto &item : items) {
    SCOPED_TRACE(item.fileName().toStdString());
    EXPECT_EQ(item.cameraId(), QStringLiteral("pair-7"));
    EXPECT_EQ(item.trigger(), MediaLibraryTrigger::manual);
    EXPECT_EQ(item.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
    EXPECT_NO_THROW(waitForTask(media_.protector().validateProtectedAsset(item)));
    if (item.kind() == MediaLibraryKind::clip) {
      ASSERT_TRUE(item.duration());
      EXPECT_GE(*item.duration(), 500ms);
    }
  }
  EXPECT_TRUE(staged().isEmpty());
  EXPECT_EQ(store_.reservationCount(), 0);
}

// The snapshot is the frame the view showed when it was pressed: pictures the engine delivers after
// the press, before the snapshot has its turn, are not it.
TEST_F(ViewerCaptureLiveTest, ASnapshotIsTheFrameShownAtThePress) {
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc_, testing::captureConstraints(320, 240, 15, false)));
  QImage pressed;
  {
    testing::LoopbackPeers peers(webrtc_);
    waitForTask(peers.connect(stream));
    ASSERT_TRUE(testing::waitUntil([&] { return peers.renderer && !peers.renderer->currentFrame().isNull(); }, 60000));
    pressed = peers.renderer->currentFrame().convertToFormat(QImage::Format_RGB32);
    auto taking = service_.takeSnapshot(QStringLiteral("Porch"), peers.renderer.get());
    // The next pictures reach the view while the snapshot still waits for its turn: only the engine's
    // posted pictures are delivered here, never the snapshot's own turn.
    const int framesAtPress = peers.framesRendered;
    for (int waited = 0; waited < 100 && peers.framesRendered < framesAtPress + 2; ++waited) {
      std::this_thread::sleep_for(50ms);
      QCoreApplication::sendPostedEvents();
    }
    ASSERT_GE(peers.framesRendered, framesAtPress + 2) << "the view drew the pictures after the press";
    ASSERT_NE(peers.renderer->currentFrame().convertToFormat(QImage::Format_RGB32), pressed);
    waitForTask(std::move(taking));
    waitForTask(service_.dispose());
    waitForTask(peers.close());
  }
  waitForTask(stream->dispose());
  const auto items = waitForTask(media_.library().listItems());
  ASSERT_EQ(items.size(), 1);
  std::unique_ptr<ResolvedMediaAsset> resolved = waitForTask(media_.library().resolveAssetById(items.front().id()));
  auto *snapshot = dynamic_cast<ResolvedSnapshotAsset *>(resolved.get());
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(QImage::fromData(snapshot->bytes(), "PNG").convertToFormat(QImage::Format_RGB32), pressed);
  waitForTask(resolved->release());
}

TEST_F(ViewerCaptureLiveTest, ARendererWithoutARemoteStreamIsRefusedAndLeavesNothing) {
  RTCVideoRenderer renderer(webrtc_);
  waitForTask(renderer.initialize());
  const std::string noStream = "The live viewer has no remote media stream.";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) {
        waitForTask(service_.takeSnapshot(QStringLiteral("Porch"), &renderer));
      } else {
        waitForTask(service_.startRecording(QStringLiteral("Porch"), &renderer));
      }
      ADD_FAILURE() << "a capture without a remote stream succeeded";
    } catch (const ViewerCaptureException &error) {
      EXPECT_EQ(error.failure(), ViewerCaptureFailure::remoteStreamUnavailable);
      EXPECT_EQ(error.what(), noStream);
    }
  }
  EXPECT_EQ(service_.state().recordingPhase, ViewerRecordingPhase::idle);
  EXPECT_TRUE(staged().isEmpty());
  EXPECT_EQ(store_.reservationCount(), 0);
  waitForTask(renderer.dispose());
  waitForTask(service_.dispose());
}

}  // namespace
}  // namespace qf
