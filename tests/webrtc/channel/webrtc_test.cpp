/*
 * Checks how calls and events cross the bridge to the engine and how stream and track objects are
 * built from the engine's maps. A method call first makes sure that the engine has been
 * initialized and only then sends its own request, so the order of the recorded calls is the main
 * thing examined. Global events come back through one event channel as a signal. Streams hand
 * their owner tag to the tracks built with them, while later changes to their track lists stay
 * local.
 */
#include "webrtc/channel/webrtc.h"

#include "core/async/wait_for_task.h"
#include "support/webrtc_fake_engine_fixture.h"
#include "webrtc/channel/media_stream_native.h"
#include "webrtc/channel/rtc_peer_connection_native.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::WebRtcFakeEngineTest;

// No call is made during set-up, so the first method call of a test also triggers the initialize.
class WebRtcBridgeTest : public WebRtcFakeEngineTest {};

TEST_F(WebRtcBridgeTest, FirstCallIsPrecededByExactlyOneInitialize) {
  // One reply serves both create calls, so the two objects carry the same id here.
  engine.setReply("createPeerConnection", Json{{"peerConnectionId", "pc1"}});
  auto first = waitForTask(RTCFactoryNative::createPeerConnection(webrtc, Json::object(), Json::object()));
  auto second = waitForTask(RTCFactoryNative::createPeerConnection(webrtc, Json::object(), Json::object()));
  // Three calls for two connections: the successful initialize is remembered and not sent again.
  ASSERT_EQ(engine.calls().size(), 3u);
  EXPECT_EQ(engine.calls()[0].method, "initialize");
  EXPECT_EQ(engine.calls()[0].arguments, (Json{{"options", Json{{"logSeverity", "none"}}}}));
  EXPECT_EQ(engine.calls()[1].method, "createPeerConnection");
  EXPECT_EQ(engine.calls()[2].method, "createPeerConnection");
  EXPECT_EQ(first->peerConnectionId(), "pc1");
}

TEST_F(WebRtcBridgeTest, FailedInitializeIsTriedAgainBeforeTheNextCall) {
  engine.setPlatformError("initialize", "boom", "engine down");
  // The error of initialize reaches the caller unwrapped, and getSources is not sent; the list
  // below shows it once, from the second attempt.
  EXPECT_THROW(waitForTask(webrtc.invokeMethod("getSources", Json::object())), WebRtcPlatformException);
  EXPECT_FALSE(webrtc.isInitialized());
  engine.setReply("initialize", nullptr);
  waitForTask(webrtc.invokeMethod("getSources", Json::object()));
  std::vector<QString> expected{"initialize", "initialize", "getSources"};
  EXPECT_EQ(engine.methods(), expected);
}

// Calls that overlap the first initialize do not share it, unlike the renderer's initialize. Each
// waits for its own request, so both pending replies must be completed before a and b can both
// finish.
TEST_F(WebRtcBridgeTest, CallsStartedDuringTheFirstInitializeEachSendTheirOwn) {
  engine.holdReplies("initialize");
  auto first = webrtc.invokeMethod("a", nullptr);
  auto second = webrtc.invokeMethod("b", nullptr);
  EXPECT_EQ(engine.pendingCount("initialize"), 2u);
  engine.completePending("initialize", nullptr);
  engine.completePending("initialize", nullptr);
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  // By now the bridge counts as initialized, so c goes out alone.
  waitForTask(webrtc.invokeMethod("c", nullptr));
  std::vector<QString> expected{"initialize", "initialize", "a", "b", "c"};
  EXPECT_EQ(engine.methods(), expected);
}

TEST_F(WebRtcBridgeTest, GlobalEventsFanOutAsOneEntryMaps) {
  std::vector<Json> received;
  QObject::connect(&webrtc.eventChannel(), &WebRtcEventChannel::engineEvent,
                   [&](const Json &entry) { received.push_back(entry); });
  Json level{{"event", "onLocalAudioLevel"}, {"monitorId", "m"}};
  engine.emitGlobal(level);
  // An event needs a map with a text under "event". A number there, a missing key and a list are
  // dropped silently, so just the first event is received.
  engine.emitGlobal(Json{{"event", 3}});
  engine.emitGlobal(Json{{"noEvent", "x"}});
  engine.emitGlobal(Json::array());
  ASSERT_EQ(received.size(), 1u);
  // The event's name becomes the single key, and the value is the whole original map, including
  // its "event" entry.
  EXPECT_EQ(received[0], (Json{{"onLocalAudioLevel", level}}));
}

TEST_F(WebRtcBridgeTest, CreatePeerConnectionReplacesOnlyEmptyConstraints) {
  engine.setReply("createPeerConnection", Json{{"peerConnectionId", "pc"}});
  waitForTask(RTCFactoryNative::createPeerConnection(webrtc, Json{{"iceServers", Json::array()}}, Json::object()));
  Json custom{{"mandatory", Json{{"x", 1}}}};
  waitForTask(RTCFactoryNative::createPeerConnection(webrtc, Json::object(), custom));
  auto calls = engine.callsOf("createPeerConnection");
  ASSERT_EQ(calls.size(), 2u);
  // Empty constraints are replaced by this default, while constraints with content pass through
  // without being merged with it. The configuration is sent as given in the first call.
  Json expectedDefault{{"mandatory", Json::object()},
                       {"optional", Json::array({Json{{"DtlsSrtpKeyAgreement", true}}})}};
  EXPECT_EQ(calls[0].arguments["constraints"], expectedDefault);
  EXPECT_EQ(calls[0].arguments["configuration"], (Json{{"iceServers", Json::array()}}));
  EXPECT_EQ(calls[1].arguments["constraints"], custom);
}

// The label stays on this side: it becomes the stream's owner tag, while the engine call carries
// null arguments.
TEST_F(WebRtcBridgeTest, CreateLocalMediaStreamTakesTheLabelAsOwner) {
  engine.setReply("createLocalMediaStream", Json{{"streamId", "s9"}});
  auto stream = waitForTask(RTCFactoryNative::createLocalMediaStream(webrtc, "quillfence-remote-3"));
  EXPECT_EQ(stream->id(), "s9");
  EXPECT_EQ(stream->ownerTag(), "quillfence-remote-3");
  EXPECT_TRUE(stream->getTracks().empty());
  EXPECT_EQ(engine.callsOf("createLocalMediaStream").at(0).arguments, Json(nullptr));

  // A null reply holds no stream id, so creation fails with a fixed text instead of returning an
  // empty stream.
  engine.setReply("createLocalMediaStream", nullptr);
  try {
    waitForTask(RTCFactoryNative::createLocalMediaStream(webrtc, "x"));
    FAIL();
  } catch (const WebRtcBridgeException &error) {
    EXPECT_STREQ(error.what(), "createLocalMediaStream return null, something wrong");
  }
}

TEST_F(WebRtcBridgeTest, StreamMapsGiveTheirOwnerToEveryTrack) {
  Json map{{"streamId", "s"},
           {"ownerTag", "local"},
           {"audioTracks", Json::array({trackMap("a1", "audio")})},
           {"videoTracks", Json::array({trackMap("v1", "video")})}};
  auto stream = MediaStreamNative::fromMap(webrtc, map);
  // Audio tracks come before video tracks in the combined list, which the two index checks rely
  // on.
  ASSERT_EQ(stream->getTracks().size(), 2u);
  EXPECT_EQ(stream->getTracks()[0]->id(), "a1");
  EXPECT_EQ(stream->getTracks()[1]->id(), "v1");
  for (const auto &track : stream->getTracks()) EXPECT_EQ(track->peerConnectionId(), "local");
  EXPECT_TRUE(stream->getTracks()[0]->getSettings().empty());

  // The enabled flag is required: a track map without it throws instead of falling back to a
  // default.
  Json withoutEnabled = trackMap("x", "video");
  withoutEnabled.erase("enabled");
  EXPECT_THROW(MediaStreamTrackNative::fromMap(webrtc, withoutEnabled, "local"), WebRtcBridgeException);
  // Settings are optional: they are kept as given when the map has them, and getSettings is empty
  // for the tracks above.
  Json withSettings = trackMap("y", "video");
  withSettings["settings"] = Json{{"width", 320}};
  EXPECT_EQ(MediaStreamTrackNative::fromMap(webrtc, withSettings, "pc")->getSettings(), (Json{{"width", 320}}));
}

TEST_F(WebRtcBridgeTest, StreamTrackListsChangeLocally) {
  MediaStreamNative stream(webrtc, "s", "local");
  auto audio = MediaStreamTrackNative::fromMap(webrtc, trackMap("a", "audio"), "local");
  auto video = MediaStreamTrackNative::fromMap(webrtc, trackMap("v", "video"), "local");
  stream.addTrack(video);
  stream.addTrack(audio);
  // Adding the same track twice lists it twice, and one removeTrack takes out both entries.
  stream.addTrack(audio);
  EXPECT_EQ(stream.getAudioTracks().size(), 2u);
  stream.removeTrack(*audio);
  EXPECT_TRUE(stream.getAudioTracks().empty());
  EXPECT_EQ(stream.getVideoTracks().size(), 1u);
  // Adding and removing tracks on the stream object sends nothing to the engine.
  EXPECT_TRUE(callsAfterInitialize().empty());
}

}  // namespace
}  // namespace qf
