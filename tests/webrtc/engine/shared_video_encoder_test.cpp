/*
 * Checks that viewers whose encoder settings are equal are fed by one running encoder, and that it
 * goes away with its last user. The first test takes encoders straight from SharedVideoEncoder and
 * counts what two subscribers receive; the second goes through the whole engine with two loopback
 * viewers and moves one between profiles. Pictures arrive in their own time, so the tests wait for
 * picture counts to rise, while encoder counts are read directly.
 */
#include "webrtc/engine/gst_shared_video_encoder.h"

#include "core/async/wait_for_task.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_capture_source.h"
#include "webrtc/engine/gst_runtime.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QObject>

#include <gtest/gtest.h>

#include <atomic>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LoopbackPeers;
using testing::waitUntil;

constexpr int kSharedEncoderTimeoutMs = 60000;

// Counts the access units and keyframes one subscriber of an encoder receives.
struct EncodedCounter {
  std::atomic<int> units{0};
  std::atomic<int> keyFrames{0};
  std::atomic<int> unitsAtLastKeyFrame{0};

  // The closure holds a bare pointer to this counter, so removeSink has to come before the counter
  // goes out of scope.
  gst::MediaTrackHub::Sink sink() {
    return [this](GstSample *sample) {
      GstBuffer *buffer = gst_sample_get_buffer(sample);
      const int unit = ++units;
      if (buffer != nullptr && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
        // Stored before keyFrames goes up, so a waiter that sees the new count also reads a unit
        // number at least that recent.
        unitsAtLastKeyFrame = unit;
        ++keyFrames;
      }
    };
  }
};

TEST(SharedVideoEncoderTest, EqualSettingsShareOneEncoderWhoseRequestedKeyFrameEverySubscriberReceives) {
  gst::ensureGstreamerReady();
  // Taken before the capture exists, as the mark the count has to return to at the end.
  const int pipelinesBefore = gst::livePipelineCount();
  auto track =
      std::make_shared<gst::MediaTrackHub>(QStringLiteral("cam"), QStringLiteral("video"), QStringLiteral("c"));
  QObject context;
  auto capture = gst::GstCaptureSource::video({320, 240, 15, std::nullopt, true}, track);
  capture->start(
      &context, [] {}, [](const QString &) {});
  {
    // The inner block ends the handles' lives, so the count of 0 after it shows that no encoder
    // outlasts its holders.
    gst::EncoderSettings settings;
    settings.maxFramerate = 30;
    auto first = gst::SharedVideoEncoder::acquire(track, settings);
    auto second = gst::SharedVideoEncoder::acquire(track, settings);
    EXPECT_EQ(first, second);
    EXPECT_EQ(gst::SharedVideoEncoder::liveCount(), 1);
    gst::EncoderSettings thrifty = settings;
    thrifty.videoKbps = 300;
    auto own = gst::SharedVideoEncoder::acquire(track, thrifty);
    EXPECT_NE(own, first);
    EXPECT_EQ(gst::SharedVideoEncoder::liveCount(), 2);

    EncodedCounter one, two;
    const int oneToken = first->encoded().addSink(one.sink());
    const int twoToken = second->encoded().addSink(two.sink());
    ASSERT_TRUE(
        waitUntil([&] { return one.keyFrames >= 1 && two.keyFrames >= 1 && two.units >= 5; }, kSharedEncoderTimeoutMs));
    // The encoder's own keyframes come every 60 pictures; a requested one comes with the next
    // picture or so, to both subscribers.
    for (int round = 0; round < 3; ++round) {
      // Read before the request: a keyframe arriving in between would otherwise be counted in
      // already, and the wait would need yet another one.
      const int keyFramesOne = one.keyFrames, keyFramesTwo = two.keyFrames;
      const int unitsAtRequest = one.units;
      second->requestKeyFrame();
      ASSERT_TRUE(waitUntil([&] { return one.keyFrames > keyFramesOne && two.keyFrames > keyFramesTwo; },
                            kSharedEncoderTimeoutMs));
      // With the encoder's own keyframes 60 pictures apart, a gap under 10 units points to the
      // requested one: asked for at unit 20, it has to arrive by unit 29.
      EXPECT_LT(one.unitsAtLastKeyFrame - unitsAtRequest, 10) << "round " << round;
      ASSERT_TRUE(waitUntil([&] { return one.units >= one.unitsAtLastKeyFrame + 3; }, kSharedEncoderTimeoutMs));
    }
    first->encoded().removeSink(oneToken);
    second->encoded().removeSink(twoToken);
    first.reset();
    EXPECT_EQ(gst::SharedVideoEncoder::liveCount(), 2);  // still held as `second`
  }
  EXPECT_EQ(gst::SharedVideoEncoder::liveCount(), 0);
  capture->stop();
  capture.reset();
  EXPECT_EQ(gst::livePipelineCount(), pipelinesBefore);
}

class SharedEncoderViewersTest : public ::testing::Test {
 protected:
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
};

TEST_F(SharedEncoderViewersTest, ViewersAtOneProfileShareAnEncoderAndAChangedProfileMovesOneOntoItsOwn) {
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, false)));
  {
    LoopbackPeers kept(webrtc);
    // Held by pointer so that this viewer can be destroyed in the middle of the test.
    auto leaving = std::make_unique<LoopbackPeers>(webrtc);
    waitForTask(kept.connect(stream));
    waitForTask(leaving->connect(stream));
    ASSERT_TRUE(
        waitUntil([&] { return kept.framesRendered >= 3 && leaving->framesRendered >= 3; }, kSharedEncoderTimeoutMs));
    EXPECT_EQ(GstWebRtcEngine::videoEncoderCount(), 1);
    EXPECT_EQ(leaving->renderer->videoWidth(), 320);

    auto keepsRendering = [&](LoopbackPeers &peers) {
      // Counted from now, so pictures already shown don't pass for new ones.
      const int seen = peers.framesRendered;
      return waitUntil([&] { return peers.framesRendered >= seen + 5; }, kSharedEncoderTimeoutMs);
    };
    auto scaleLeavingBy = [&](double scale) {
      // Starts from the parameters in force and changes one field, since a map without the active
      // flag or with another ssrc is refused.
      RTCRtpParameters parameters = leaving->cameraSender->parameters();
      parameters.encodings[0].scaleResolutionDownBy = scale;
      return waitForTask(leaving->cameraSender->setParameters(parameters));
    };
    // Its own profile: its own encoder, at its own size, while the other viewer goes on.
    ASSERT_TRUE(scaleLeavingBy(2.0));
    EXPECT_EQ(GstWebRtcEngine::videoEncoderCount(), 2);
    // The encoder count has to be right once setParameters is done, but the width follows only
    // when a picture of the new size is rendered: 320 / 2 = 160.
    EXPECT_TRUE(waitUntil([&] { return leaving->renderer->videoWidth() == 160; }, kSharedEncoderTimeoutMs));
    EXPECT_TRUE(keepsRendering(kept));
    EXPECT_EQ(kept.renderer->videoWidth(), 320);
    // Back to the common profile: back on the shared encoder, picking up at a keyframe.
    ASSERT_TRUE(scaleLeavingBy(1.0));
    EXPECT_EQ(GstWebRtcEngine::videoEncoderCount(), 1);
    EXPECT_TRUE(waitUntil([&] { return leaving->renderer->videoWidth() == 320; }, kSharedEncoderTimeoutMs));
    EXPECT_TRUE(keepsRendering(*leaving));

    // One viewer hanging up leaves the other's pictures flowing from the same encoder.
    waitForTask(leaving->close());
    leaving.reset();
    EXPECT_EQ(GstWebRtcEngine::videoEncoderCount(), 1);
    EXPECT_TRUE(keepsRendering(kept));
    waitForTask(kept.close());
    // Closing is enough to release the encoder; the peers object itself is still alive here.
    EXPECT_EQ(GstWebRtcEngine::videoEncoderCount(), 0);
  }
  waitForTask(stream->dispose());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

}  // namespace
}  // namespace qf
