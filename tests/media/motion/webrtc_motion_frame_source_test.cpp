// The motion frame source over a real capture controller (with a scripted driver whose stream holds
// tracks of the fake engine's bridge) and a real frame capture coordinator whose engine capture is
// replaced: the active-track rules, a lens switch during a capture, close, and coordinator failures.
#include "domain/motion/motion_detection_failure.h"
#include "media/capture/camera_capture_controller.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/motion/webrtc_motion_frame_source.h"

#include "support/null_camera_media_driver.h"
#include "support/test_helpers.h"
#include "support/webrtc_fake_engine_fixture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>

namespace qf {
namespace {

using namespace qf::testing;

constexpr auto sourceFailureOf = testing::failureOf<MotionDetectionException>;

// Everything but the local stream comes from the null driver. The stream is public so that a test
// can change its tracks while the controller is running.
class StreamCameraDriver final : public NullCameraMediaDriver {
 public:
  MediaStreamPtr stream;
  MediaStreamPtr localStream() const override { return stream; }
};

class WebRtcMotionFrameSourceTest : public WebRtcFakeEngineTest {
 protected:
  // The stream begins with one enabled video track and one audio track; the audio track must not
  // count when the source looks for its single active track. The coordinator is real, and just its
  // scratch directory and its engine capture are replaced.
  WebRtcMotionFrameSourceTest() {
    driver_->stream = std::make_shared<MediaStreamNative>(webrtc, QStringLiteral("s1"), QStringLiteral("local"));
    driver_->stream->addTrack(videoTrack("v1"));
    driver_->stream->addTrack(std::make_shared<MediaStreamTrackNative>(
        webrtc, QStringLiteral("a1"), QStringLiteral("mic"), QStringLiteral("audio"), QString(), Json::object(), true));
    WebRtcFrameCaptureCoordinator::Seams seams;
    // The lambda keeps its own copy of the path and does not reach back into the fixture.
    const QString directory = scratch_.path();
    seams.temporaryDirectory = [directory] { return directory; };
    seams.capture = [this](MediaStreamTrackPtr track, QString) { return captureOf(std::move(track)); };
    coordinator_ = std::make_unique<WebRtcFrameCaptureCoordinator>(std::move(seams));
    source_ = std::make_unique<WebRtcMotionFrameSource>(&controller_, coordinator_.get());
  }

  MediaStreamTrackPtr videoTrack(const char *id, bool enabled = true) {
    return std::make_shared<MediaStreamTrackNative>(webrtc, QString::fromUtf8(id), QStringLiteral("camera"),
                                                    QStringLiteral("video"), QString(), Json::object(), enabled);
  }

  QCoro::Task<QByteArray> captureOf(MediaStreamTrackPtr track) {
    capturedTracks.push_back(track->id());
    // Runs after the source has chosen its track and before the frame is returned, the window in
    // which a change of source has to be noticed.
    if (duringCapture) duringCapture();
    // Copied after the hook, so a hook could also change the frame that is returned.
    QByteArray frame = answer;
    co_return frame;
  }

  QTemporaryDir scratch_;
  // controller_ takes ownership on the next line; this pointer stays for reaching the stream and
  // is valid as long as the controller lives. It must be declared first, because the controller's
  // initialiser reads it.
  StreamCameraDriver *driver_ = new StreamCameraDriver;
  CameraCaptureController controller_{std::unique_ptr<CameraMediaDriver>(driver_)};
  std::unique_ptr<WebRtcFrameCaptureCoordinator> coordinator_;
  // Holds plain pointers to the controller and the coordinator, so it is declared after them and
  // destroyed before them.
  std::unique_ptr<WebRtcMotionFrameSource> source_;
  // Not a decodable image. The source passes the bytes on without decoding them, so a recognisable
  // value is enough.
  QByteArray answer = QByteArray("\x89PNG frame");
  std::function<void()> duringCapture;
  std::vector<QString> capturedTracks;
};

TEST_F(WebRtcMotionFrameSourceTest, CapturesTheOneEnabledVideoTrackWhileTheCameraIsActive) {
  EXPECT_EQ(sourceFailureOf(source_->captureEncodedFrame(8'388'608)), MotionDetectionFailure::sourceInactive)
      << "the camera has not started";
  waitForTask(controller_.start());
  ASSERT_EQ(controller_.state().phase, CameraCapturePhase::active);
  EXPECT_EQ(waitForTask(source_->captureEncodedFrame(8'388'608)), answer);
  EXPECT_EQ(capturedTracks, (std::vector<QString>{QStringLiteral("v1")}));

  // With two enabled video tracks the source refuses and does not guess which one is the camera.
  driver_->stream->addTrack(videoTrack("v2"));
  EXPECT_EQ(sourceFailureOf(source_->captureEncodedFrame(8'388'608)), MotionDetectionFailure::noActiveVideoTrack);
  driver_->stream->removeTrack(*driver_->stream->getVideoTracks().back());
  // The disabled track stays in the stream beside v1, leaving one enabled video track, which is
  // enough for a capture.
  driver_->stream->addTrack(videoTrack("v-off", false));
  EXPECT_EQ(waitForTask(source_->captureEncodedFrame(8'388'608)), answer) << "a disabled track does not count";
}

TEST_F(WebRtcMotionFrameSourceTest, ALensSwitchDuringTheCaptureIsASourceChange) {
  waitForTask(controller_.start());
  // The stream again has exactly one enabled video track afterwards, so a check of the count alone
  // would pass; the source has to compare the track with the one it started from.
  duringCapture = [this] {
    driver_->stream->removeTrack(*driver_->stream->getVideoTracks().front());
    driver_->stream->addTrack(videoTrack("v-front"));
  };
  EXPECT_EQ(sourceFailureOf(source_->captureEncodedFrame(8'388'608)), MotionDetectionFailure::sourceChanged);
  // Closing during a capture is reported to that capture as a change of source. The capture after
  // it finds the source already closed, hence the different failure on the last line.
  duringCapture = [this] { (void)source_->close(); };
  EXPECT_EQ(sourceFailureOf(source_->captureEncodedFrame(8'388'608)), MotionDetectionFailure::sourceChanged);
  EXPECT_EQ(sourceFailureOf(source_->captureEncodedFrame(8'388'608)), MotionDetectionFailure::sourceInactive);
}

TEST_F(WebRtcMotionFrameSourceTest, CoordinatorFailuresKeepTheirKindAndMessage) {
  waitForTask(controller_.start());
  answer.clear();
  // Written out as a try block because the message is checked too, and sourceFailureOf yields just
  // the kind.
  try {
    (void)waitForTask(source_->captureEncodedFrame(8'388'608));
    ADD_FAILURE() << "an empty frame was accepted";
  } catch (const MotionDetectionException &error) {
    EXPECT_EQ(error.failure(), MotionDetectionFailure::emptyFrame);
    EXPECT_EQ(error.userMessage(), QStringLiteral("The captured video frame was empty."));
  }
  answer = QByteArray(20, 'x');
  // The 20-byte answer exceeds the limit of 10 passed by this call, so the caller's limit is
  // applied to the finished frame.
  EXPECT_EQ(sourceFailureOf(source_->captureEncodedFrame(10)), MotionDetectionFailure::encodedFrameTooLarge);
  // Once quiesced, the coordinator takes no more captures. The source reports that as being
  // inactive, although the camera itself is still running.
  waitForTask(coordinator_->quiesce());
  answer = QByteArray("frame");
  EXPECT_EQ(sourceFailureOf(source_->captureEncodedFrame(8'388'608)), MotionDetectionFailure::sourceInactive);
}

}  // namespace
}  // namespace qf
