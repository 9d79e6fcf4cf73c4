/*
 * Drives a peer connection, and the senders and transceivers it hands out, against a scripted
 * engine. A test sets a reply or an error for an engine method by name, runs the call to its end
 * with waitForTask, then checks both the arguments the engine recorded and the object or exception
 * the caller received. Events travel the other way: the engine emits a map under a peer connection
 * id, and the callbacks and the list of remote streams show what came of it. A reply has to be set
 * before the call that consumes it.
 */
#include "webrtc/channel/rtc_peer_connection_native.h"

#include "core/async/wait_for_task.h"
#include "support/webrtc_fake_engine_fixture.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::WebRtcFakeEngineTest;

// Gives each test a connection with the engine id pc1, which the argument checks and the emitted
// events rely on.
class RTCPeerConnectionNativeTest : public WebRtcFakeEngineTest {
 protected:
  void SetUp() override {
    engine.setReply("createPeerConnection", Json{{"peerConnectionId", "pc1"}});
    // This call and the initialize sent ahead of it are already in the engine's log when a test
    // body starts, so the tests look calls up by method name and not by position in the whole log.
    pc = waitForTask(RTCFactoryNative::createPeerConnection(webrtc, Json::object(), Json::object()));
  }
  std::unique_ptr<RTCPeerConnectionNative> pc;
};

// A failing engine call surfaces as a WebRtcBridgeException whose text is a fixed prefix followed
// by the engine's message, here "m". The engine's error code does not appear in that text.
TEST_F(RTCPeerConnectionNativeTest, WrappedCallsCarryTheirPrefixes) {
  struct Case {
    const char *method;
    // Holds a closure and not a started task, so the call begins only after the loop has set the
    // error for its method. The closures live in the array until the loop ends, which matters
    // because a coroutine lambda reads its captures through the closure object.
    std::function<QCoro::Task<>()> call;
    std::string text;
  } cases[] = {
      {"createOffer", [&]() -> QCoro::Task<> { co_await pc->createOffer(Json::object()); },
       "Unable to RTCPeerConnection::createOffer: m"},
      {"createAnswer", [&]() -> QCoro::Task<> { co_await pc->createAnswer(Json::object()); },
       "Unable to RTCPeerConnection::createAnswer: m"},
      {"setLocalDescription",
       [&] {
         // Returned as it is, because there is no result to drop; createOffer and createAnswer
         // yield a value and need a small coroutine around them to fit Task<>.
         return pc->setLocalDescription({"v=0", "offer"});
       },
       "Unable to RTCPeerConnection::setLocalDescription: m"},
      {"setRemoteDescription",
       [&] {
         return pc->setRemoteDescription({"v=0", "answer"});
       },
       "Unable to RTCPeerConnection::setRemoteDescription: m"},
      {"addCandidate",
       [&] {
         return pc->addCandidate({QString("candidate:1"), QString("0"), 0});
       },
       "Unable to RTCPeerConnection::addCandidate: m"},
      {"restartIce", [&] { return pc->restartIce(); }, "Unable to RTCPeerConnection::resartIce: m"},
      {"peerConnectionClose", [&] { return pc->close(); }, "Unable to RTCPeerConnection::close: m"},
  };
  for (const auto &c : cases) {
    engine.setPlatformError(c.method, "code", "m");
    try {
      waitForTask(c.call());
      // Records the miss and goes on with the remaining methods, where FAIL would leave the test
      // at the first one.
      ADD_FAILURE() << c.method;
    } catch (const WebRtcBridgeException &error) {
      EXPECT_EQ(error.what(), c.text);
    }
    // A call that fails is logged as well, so its arguments can still be checked; back() picks the
    // latest call of that method.
    EXPECT_EQ(engine.callsOf(c.method).back().arguments["peerConnectionId"], "pc1");
  }
  // setConfiguration and dispose pass the platform error itself.
  engine.setPlatformError("setConfiguration", "set_configuration_unsupported", "no");
  try {
    waitForTask(pc->setConfiguration(Json::object()));
    FAIL();
  } catch (const WebRtcPlatformException &error) {
    // The engine's code stays readable this way, so a caller can tell an unsupported change from
    // another failure.
    EXPECT_EQ(error.code(), "set_configuration_unsupported");
  }
}

TEST_F(RTCPeerConnectionNativeTest, DescriptionsAndCandidatesTravelAsMaps) {
  engine.setReply("createOffer", Json{{"sdp", "v=0"}, {"type", "offer"}});
  Json constraints{{"mandatory", Json{{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", true}}},
                   {"optional", Json::array()}};
  auto offer = waitForTask(pc->createOffer(constraints));
  EXPECT_EQ(offer.sdp, "v=0");
  // The whole argument map is compared, so an extra key fails as surely as a missing one, and the
  // constraints must arrive unchanged.
  EXPECT_EQ(engine.callsOf("createOffer").at(0).arguments,
            (Json{{"peerConnectionId", "pc1"}, {"constraints", constraints}}));
  // The two absent fields must be sent as explicit nulls; leaving the keys out would fail the
  // comparison below.
  waitForTask(pc->addCandidate({QString("candidate:x"), std::nullopt, std::nullopt}));
  EXPECT_EQ(engine.callsOf("addCandidate").at(0).arguments["candidate"],
            (Json{{"candidate", "candidate:x"}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}}));
  // An sdp that is a number is refused with an exception and not turned into text.
  engine.setReply("createAnswer", Json{{"sdp", 5}, {"type", "answer"}});
  EXPECT_THROW(waitForTask(pc->createAnswer(Json::object())), WebRtcBridgeException);
}

// The steps share one sender and build on each other: the track is added, then dropped, then the
// parameters are changed, so their order matters.
TEST_F(RTCPeerConnectionNativeTest, SendersFollowTheEngineReplies) {
  engine.setReply("addTrack", senderMap("snd1", trackMap("v", "video")));
  auto stream = std::make_shared<MediaStreamNative>(webrtc, "s1", "local");
  auto track = MediaStreamTrackNative::fromMap(webrtc, trackMap("v", "video"), "local");
  auto sender = waitForTask(pc->addTrack(track, stream));
  EXPECT_EQ(engine.callsOf("addTrack").at(0).arguments,
            (Json{{"peerConnectionId", "pc1"}, {"trackId", "v"}, {"streamIds", Json::array({"s1"})}}));
  ASSERT_TRUE(sender->track());
  // The track keeps the owner "local" although the sender belongs to pc1; the connection's id does
  // not overwrite it.
  EXPECT_EQ(sender->track()->peerConnectionId(), "local");

  // Without a track the request carries an empty trackId, and once the call has succeeded the
  // sender itself holds no track.
  waitForTask(sender->replaceTrack(nullptr));
  EXPECT_EQ(engine.callsOf("rtpSenderReplaceTrack").at(0).arguments,
            (Json{{"peerConnectionId", "pc1"}, {"rtpSenderId", "snd1"}, {"trackId", ""}}));
  EXPECT_FALSE(sender->track());

  // An encoding without a priority reads as low and writes "priority": "low" back.
  EXPECT_EQ(sender->parameters().encodings.at(0).priority, RTCPriorityType::low);
  // A copy, so changing it leaves the sender's own parameters alone until setParameters is
  // accepted.
  RTCRtpParameters wanted = sender->parameters();
  wanted.encodings[0].maxBitrate = 450000;
  // Only a result that is the boolean true counts as accepted. A false, a missing result and the
  // text "true" each return false without throwing, and the sender keeps its old parameters, still
  // without a maxBitrate.
  for (Json reply : {Json{{"result", false}}, Json::object(), Json{{"result", "true"}}}) {
    engine.setReply("rtpSenderSetParameters", reply);
    EXPECT_FALSE(waitForTask(sender->setParameters(wanted)));
    EXPECT_FALSE(sender->parameters().encodings[0].maxBitrate.has_value());
  }
  // Taken from the last refused call: the request holds the wanted bitrate together with the
  // encoding's other fields, even though the sender did not adopt it.
  Json sentEncoding = engine.callsOf("rtpSenderSetParameters").back().arguments["parameters"]["encodings"][0];
  EXPECT_EQ(sentEncoding, (Json{{"active", true}, {"maxBitrate", 450000}, {"ssrc", 1234}, {"priority", "low"}}));
  engine.setReply("rtpSenderSetParameters", Json{{"result", true}});
  EXPECT_TRUE(waitForTask(sender->setParameters(wanted)));
  // Acceptance by the engine is what makes the sender take over the wanted parameters.
  EXPECT_EQ(sender->parameters().encodings[0].maxBitrate, 450000);

  // An empty track map means a sender without a track. A map that lacks the track key altogether
  // is malformed, and the second reply below makes getSenders throw.
  engine.setReply("getSenders", Json{{"senders", Json::array({senderMap("snd2", Json::object())})}});
  auto senders = waitForTask(pc->getSenders());
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_FALSE(senders[0]->track());
  Json noTrack = senderMap("snd3", Json::object());
  noTrack.erase("track");
  engine.setReply("getSenders", Json{{"senders", Json::array({noTrack})}});
  EXPECT_THROW(waitForTask(pc->getSenders()), WebRtcBridgeException);
}

TEST_F(RTCPeerConnectionNativeTest, TransceiversReadTheirDirection) {
  engine.setReply("addTransceiver", transceiverMap("t1", "recvonly", senderMap("s", Json::object())));
  // The media type and the direction cross the channel as text, the direction nested inside
  // transceiverInit.
  auto transceiver = waitForTask(pc->addTransceiver(RTCRtpMediaType::video, TransceiverDirection::RecvOnly));
  EXPECT_EQ(
      engine.callsOf("addTransceiver").at(0).arguments,
      (Json{
          {"peerConnectionId", "pc1"}, {"mediaType", "video"}, {"transceiverInit", Json{{"direction", "recvonly"}}}}));
  EXPECT_EQ(transceiver->direction(), TransceiverDirection::RecvOnly);
  waitForTask(transceiver->setDirection(TransceiverDirection::SendOnly));
  EXPECT_EQ(engine.callsOf("rtpTransceiverSetDirection").at(0).arguments,
            (Json{{"peerConnectionId", "pc1"}, {"transceiverId", "t1"}, {"direction", "sendonly"}}));
  // An unknown direction name makes the whole getTransceivers call throw; there is no fallback
  // direction.
  engine.setReply(
      "getTransceivers",
      Json{{"transceivers", Json::array({transceiverMap("t1", "sideways", senderMap("s", Json::object()))})}});
  EXPECT_THROW(waitForTask(pc->getTransceivers()), WebRtcBridgeException);
}

// With no track the request has no trackId key at all, unlike replaceTrack, which sends an empty
// one. With a track its id is sent.
TEST_F(RTCPeerConnectionNativeTest, StatsReportsAreExact) {
  EXPECT_TRUE(
      waitForTask(std::make_shared<RTCRtpSenderNative>(webrtc, "pc1", "s", nullptr, RTCRtpParameters{})->getStats())
          .empty());
  EXPECT_FALSE(engine.callsOf("getStats").at(0).arguments.contains("trackId"));
  auto sender = std::make_shared<RTCRtpSenderNative>(
      webrtc, "pc1", "s", MediaStreamTrackNative::fromMap(webrtc, trackMap("v", "video"), "local"), RTCRtpParameters{});
  engine.setReply(
      "getStats",
      Json{{"stats",
            Json::array({Json{
                {"id", "o"}, {"type", "outbound-rtp"}, {"timestamp", 1.5}, {"values", Json{{"packetsSent", 10}}}}})}});
  auto reports = waitForTask(sender->getStats());
  ASSERT_EQ(reports.size(), 1u);
  // The values keep their JSON types, so the count is compared as the number 10.
  EXPECT_EQ(reports[0].values["packetsSent"], 10);
  EXPECT_EQ(engine.callsOf("getStats").back().arguments["trackId"], "v");
  // One report that cannot be read fails the whole call; it is not left out of the list.
  engine.setReply(
      "getStats",
      Json{{"stats", Json::array({Json{{"id", "o"}, {"type", "x"}, {"timestamp", 1}, {"values", Json::object()}}})}});
  EXPECT_THROW(waitForTask(sender->getStats()), WebRtcBridgeException);
}

// Callbacks are set first, then events are emitted one by one, with no wait in between: each
// effect is visible as soon as emitPeer returns. The later steps reuse the same connection up to
// its dispose.
TEST_F(RTCPeerConnectionNativeTest, EventsReachTheirCallbacks) {
  std::vector<RTCPeerConnectionState> states;
  std::vector<RTCIceConnectionState> iceStates;
  std::vector<RTCIceCandidate> candidates;
  std::vector<RTCTrackEvent> tracks;
  pc->onConnectionState = [&](RTCPeerConnectionState s) { states.push_back(s); };
  pc->onIceConnectionState = [&](RTCIceConnectionState s) { iceStates.push_back(s); };
  pc->onIceCandidate = [&](const RTCIceCandidate &c) { candidates.push_back(c); };
  pc->onTrack = [&](const RTCTrackEvent &e) { tracks.push_back(e); };

  engine.emitPeer("pc1", Json{{"event", "peerConnectionState"}, {"state", "connected"}});
  engine.emitPeer("pc1", Json{{"event", "peerConnectionState"}, {"state", "weird"}});
  // Sent under another connection's id, so this connection must not report Failed.
  engine.emitPeer("pc2", Json{{"event", "peerConnectionState"}, {"state", "failed"}});
  engine.emitPeer("pc1", Json{{"event", "peerConnectionState"}, {"state", 4}});
  engine.emitPeer("pc1", Json{{"event", "iceConnectionState"}, {"state", "count"}});
  engine.emitPeer("pc1",
                  Json{{"event", "onCandidate"},
                       {"candidate", Json{{"candidate", "candidate:1 1 udp"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
  // Four connection state events leave two entries. Besides Connected, the unknown name and the
  // numeric state together add a single Closed.
  std::vector<RTCPeerConnectionState> expected{RTCPeerConnectionState::Connected, RTCPeerConnectionState::Closed};
  EXPECT_EQ(states, expected);
  EXPECT_EQ(iceStates, std::vector<RTCIceConnectionState>{RTCIceConnectionState::Count});
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].sdpMLineIndex, 0);

  // This stream, rs, reaches the callback inside the track event but does not enter remoteStreams,
  // which holds just one stream after the onAddTrack events further down.
  Json stream{{"streamId", "rs"},
              {"ownerTag", "pc1"},
              {"audioTracks", Json::array()},
              {"videoTracks", Json::array({trackMap("rv", "video")})}};
  // A null transceiver is accepted and does not hold the event back.
  engine.emitPeer("pc1", Json{{"event", "onTrack"},
                              {"streams", Json::array({stream})},
                              {"transceiver", nullptr},
                              {"receiver", receiverMap("r", trackMap("rv", "video"))},
                              {"track", trackMap("rv", "video")}});
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].track->peerConnectionId(), "pc1");
  EXPECT_EQ(tracks[0].streams.at(0)->getVideoTracks().at(0)->id(), "rv");

  // onAddTrack replaces the stream's track of the same kind.
  engine.emitPeer("pc1", Json{{"event", "onAddTrack"}, {"streamId", "s"}, {"track", trackMap("v1", "video")}});
  engine.emitPeer("pc1", Json{{"event", "onAddTrack"}, {"streamId", "s"}, {"track", trackMap("v2", "video")}});
  // The first onAddTrack creates the stream for an id not seen before; the second finds it by that
  // id and adds no other stream.
  ASSERT_EQ(pc->remoteStreams().size(), 1u);
  ASSERT_EQ(pc->remoteStreams()[0]->getVideoTracks().size(), 1u);
  EXPECT_EQ(pc->remoteStreams()[0]->getVideoTracks()[0]->id(), "v2");
  EXPECT_EQ(pc->remoteStreams()[0]->ownerTag(), "pc1");
  // The event names no stream, so the track is found by its id alone. The emptied stream stays in
  // the list until onRemoveStream.
  engine.emitPeer("pc1", Json{{"event", "onRemoveTrack"}, {"trackId", "v2"}});
  EXPECT_TRUE(pc->remoteStreams()[0]->getVideoTracks().empty());
  engine.emitPeer("pc1", Json{{"event", "onRemoveStream"}, {"streamId", "s"}});
  EXPECT_TRUE(pc->remoteStreams().empty());

  waitForTask(pc->dispose());
  engine.emitPeer("pc1", Json{{"event", "peerConnectionState"}, {"state", "failed"}});
  // Still the two entries from above: after dispose the failed state is no longer delivered.
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(engine.callsOf("peerConnectionDispose").at(0).arguments, (Json{{"peerConnectionId", "pc1"}}));
}

}  // namespace
}  // namespace qf
