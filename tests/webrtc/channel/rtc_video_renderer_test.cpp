/*
 * Checks a video renderer from its creation in the engine to its disposal, and the geometry with
 * which a view places its picture. The engine's reply to initialize gives the renderer its texture
 * id; from then on requests carry that id, and size, rotation and frames arrive under it. Sources
 * can be set only between initialize and dispose, and the tests check the exact failure text on
 * either side of that span. The view test needs no engine, because contentRect works from plain
 * numbers.
 */
#include "webrtc/channel/rtc_video_renderer.h"

#include "support/test_helpers.h"
#include "support/webrtc_fake_engine_fixture.h"
#include "webrtc/channel/rtc_video_view.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qf {
namespace {

// Takes a task that is expected to fail and gives the text of its exception, so one line can check
// both the failure and its wording.
constexpr auto failureText = testing::messageOf<std::exception>;
using testing::WebRtcFakeEngineTest;

class RTCVideoRendererTest : public WebRtcFakeEngineTest {
 protected:
  // Renderers get texture 7 unless a test sets its own handler; events emitted under another id
  // must not reach them.
  void SetUp() override { engine.setReply("createVideoRenderer", Json{{"textureId", 7}}); }
};

TEST_F(RTCVideoRendererTest, InitializeIsSingleFlight) {
  // Keeps the first request open, so the second initialize starts while it is still running.
  engine.holdReplies("createVideoRenderer");
  RTCVideoRenderer renderer(webrtc);
  auto first = renderer.initialize();
  auto second = renderer.initialize();
  // A single completion has to finish both tasks, which works only if the second call waits for
  // the first request. The third call comes after success and sends nothing either.
  engine.completePending("createVideoRenderer", Json{{"textureId", 7}});
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  waitForTask(renderer.initialize());
  EXPECT_EQ(engine.callsOf("createVideoRenderer").size(), 1u);
  EXPECT_EQ(renderer.textureId(), 7);
}

// One renderer goes through its whole life here, so each step relies on the state the one before
// left behind.
TEST_F(RTCVideoRendererTest, SourceRulesAndTheirTexts) {
  RTCVideoRenderer renderer(webrtc);
  auto stream = std::make_shared<MediaStreamNative>(webrtc, "s1", "pc1");
  EXPECT_EQ(failureText(renderer.setSrcObject(stream)), "Call initialize before setting the stream");
  waitForTask(renderer.initialize());

  // Without a track id the request carries trackId "0"; the owner tag comes from the stream.
  waitForTask(renderer.setSrcObject(stream));
  EXPECT_EQ(engine.callsOf("videoRendererSetSrcObject").back().arguments,
            (Json{{"textureId", 7}, {"streamId", "s1"}, {"ownerTag", "pc1"}, {"trackId", "0"}}));
  engine.emitTexture(7, Json{{"event", "didTextureChangeVideoSize"}, {"width", 320}, {"height", 240}});
  engine.emitTexture(7, Json{{"event", "didTextureChangeRotation"}, {"rotation", 90}});
  engine.emitTexture(8, Json{{"event", "didTextureChangeRotation"}, {"rotation", 180}});
  EXPECT_EQ(renderer.value(), (RTCVideoValue{320.0, 240.0, 90}));
  // The width stays as the engine reported it: a rotation of 90 does not swap it with the height.
  EXPECT_EQ(renderer.videoWidth(), 320);

  int notifications = 0;
  QObject::connect(&renderer, &RTCVideoRenderer::valueChanged, [&] { ++notifications; });
  // The size does not change here, yet valueChanged is still signalled once.
  engine.emitTexture(7, Json{{"event", "didFirstFrameRendered"}});
  EXPECT_EQ(notifications, 1);
  engine.emitFrame(7, QImage(320, 240, QImage::Format_RGB32));
  EXPECT_EQ(renderer.currentFrame().size(), QSize(320, 240));

  waitForTask(renderer.setSrcObject(stream, QString("v1")));
  EXPECT_EQ(engine.callsOf("videoRendererSetSrcObject").back().arguments["trackId"], "v1");
  // Clearing the source still calls the engine, with empty stream and owner ids, and resets both
  // the value and the last frame, so no old picture stays on show.
  waitForTask(renderer.setSrcObject(nullptr));
  EXPECT_EQ(engine.callsOf("videoRendererSetSrcObject").back().arguments,
            (Json{{"textureId", 7}, {"streamId", ""}, {"ownerTag", ""}, {"trackId", "0"}}));
  EXPECT_EQ(renderer.value(), RTCVideoValue{});
  EXPECT_TRUE(renderer.currentFrame().isNull());

  engine.setPlatformError("videoRendererSetSrcObject", "e", "texture gone");
  EXPECT_EQ(failureText(renderer.setSrcObject(stream)),
            "Got exception for RTCVideoRenderer::setSrcObject: textureId 7 [disposed: false] with stream s1, error: "
            "texture gone");

  engine.setPlatformError("videoRendererDispose", "e", "busy");
  EXPECT_EQ(failureText(renderer.dispose()), "Failed to RTCVideoRenderer::dispose: busy");
  // A failed dispose leaves the renderer usable and lets the caller try again.
  EXPECT_FALSE(renderer.isDisposed());
  engine.setReply("videoRendererDispose", nullptr);
  waitForTask(renderer.dispose());
  EXPECT_TRUE(renderer.isDisposed());
  EXPECT_EQ(failureText(renderer.setSrcObject(stream)), "Can't set srcObject: The RTCVideoRenderer is disposed");
  waitForTask(renderer.dispose());
  // One failed and one successful request; the dispose of an already disposed renderer returns
  // without calling the engine.
  EXPECT_EQ(engine.callsOf("videoRendererDispose").size(), 2u);
}

TEST_F(RTCVideoRendererTest, EventsAfterDisposeAreIgnored) {
  RTCVideoRenderer renderer(webrtc);
  waitForTask(renderer.initialize());
  // Listening starts with initialize and ends with dispose, so the late size event finds no
  // listener and the value stays at its default.
  EXPECT_EQ(engine.routedListenerCount(), 1);
  waitForTask(renderer.dispose());
  EXPECT_EQ(engine.routedListenerCount(), 0);
  engine.emitTexture(7, Json{{"event", "didTextureChangeVideoSize"}, {"width", 10}, {"height", 10}});
  EXPECT_EQ(renderer.value(), RTCVideoValue{});
}

// A wall of renderers: each picture reaches the renderer of its texture and no other.
TEST_F(RTCVideoRendererTest, EachRendererGetsOnlyItsOwnTexture) {
  qint64 nextTexture = 1;
  // Replaces the fixed reply of the fixture. Ids count from 1 while tiles count from 0, so the
  // frame for texture 3 belongs to wall[2].
  engine.setHandler("createVideoRenderer", [&](const Json &) { return Json{{"textureId", nextTexture++}}; });
  auto stream = std::make_shared<MediaStreamNative>(webrtc, "s1", "pc1");
  std::vector<std::unique_ptr<RTCVideoRenderer>> wall;
  std::vector<int> frames(4, 0);
  for (int tile = 0; tile < 4; ++tile) {
    wall.push_back(std::make_unique<RTCVideoRenderer>(webrtc));
    QObject::connect(wall.back().get(), &RTCVideoRenderer::frameChanged, [&frames, tile] { ++frames[tile]; });
    waitForTask(wall.back()->initialize());
    waitForTask(wall.back()->setSrcObject(stream));
  }
  engine.emitFrame(3, QImage(8, 6, QImage::Format_RGB32));
  EXPECT_EQ(frames, (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ(wall[2]->currentFrame().size(), QSize(8, 6));
  EXPECT_TRUE(wall[0]->currentFrame().isNull());
  // Destroying a renderer without dispose must also end its listening, or a later frame would
  // reach a dead object.
  wall.clear();
  EXPECT_EQ(engine.routedListenerCount(), 0);
}

TEST(RTCVideoViewTest, BoxFollowsTheAspectRatioAndTheFit) {
  const QSizeF area(1000, 400);
  // 1280x720 rotated by 90 degrees: 0.5625 times the height wide before fitting.
  auto rotated = RTCVideoView::contentRect({1280, 720, 90}, RTCVideoViewObjectFit::RTCVideoViewObjectFitContain, area);
  // The quarter turn swaps the sides, so the ratio is 720 / 1280 = 0.5625 and the box is 225 by
  // 400, which fits into the 1000 wide area.
  EXPECT_DOUBLE_EQ(rotated.width(), 0.5625 * 400);
  EXPECT_DOUBLE_EQ(rotated.height(), 400);
  auto cover = RTCVideoView::contentRect({400, 400, 0}, RTCVideoViewObjectFit::RTCVideoViewObjectFitCover, area);
  EXPECT_DOUBLE_EQ(cover.width(), 1000);
  // To cover 1000 by 400 a square grows to 1000 by 1000 and is centred: (400 - 1000) / 2 = -300.
  EXPECT_DOUBLE_EQ(cover.top(), -300);
  auto empty = RTCVideoView::contentRect({0, 720, 0}, RTCVideoViewObjectFit::RTCVideoViewObjectFitContain, area);
  // With a width of zero there is no ratio to take, and a square is used: 400 by 400.
  EXPECT_DOUBLE_EQ(empty.width(), 400);
  EXPECT_EQ((RTCVideoValue{1280, 720, 90}).toString(), "RTCVideoValue(width: 1280.0, height: 720.0, rotation: 90)");
}

}  // namespace
}  // namespace qf
