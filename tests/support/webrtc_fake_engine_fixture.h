#pragma once
// A WebRTC bridge over the fake engine, with the wire maps tests need to script it.
#include "core/strict_json.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qf::testing {

inline Json fakeEngineTrackMap(const std::string &id, const std::string &kind, bool enabled = true) {
  return Json{{"id", id}, {"label", id + "-label"}, {"kind", kind}, {"enabled", enabled}};
}
inline Json fakeEngineParametersMap() {
  return Json{{"transactionId", "t1"},
              {"rtcp", Json{{"cname", "c"}, {"reducedSize", false}}},
              {"headerExtensions", Json::array()},
              {"encodings", Json::array({Json{{"active", true}, {"ssrc", 1234}}})},
              {"codecs", Json::array()},
              {"degradationPreference", "balanced"}};
}
inline Json fakeEngineSenderMap(const std::string &senderId, const Json &track) {
  return Json{
      {"senderId", senderId}, {"ownsTrack", true}, {"rtpParameters", fakeEngineParametersMap()}, {"track", track}};
}
inline Json fakeEngineReceiverMap(const std::string &receiverId, const Json &track) {
  return Json{{"receiverId", receiverId}, {"track", track}, {"rtpParameters", fakeEngineParametersMap()}};
}
inline Json fakeEngineTransceiverMap(const std::string &id, const std::string &direction, const Json &sender) {
  return Json{{"transceiverId", id},
              {"direction", direction},
              {"mid", "0"},
              {"sender", sender},
              {"receiver", fakeEngineReceiverMap("r-" + id, fakeEngineTrackMap("rt-" + id, "video"))}};
}

// A viewer's offer and a camera's answer that every authorization of a live session accepts: video
// from the camera to the viewer, audio both ways.
inline const char kFakeViewerOffer[] =
    "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\n";
inline const char kFakeCameraAnswer[] =
    "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\n";

// Answers what the live peer driver asks of a viewer's connection (renderer, connection,
// transceivers, offer, descriptions, close); the connections are "fake-pc-1", "fake-pc-2" and so on,
// in the order they are made. The connection itself reports
// nothing: its media path never comes up unless the test says so through emitPeer.
inline void scriptFakeViewerConnection(FakeWebRtcEngine &engine) {
  auto textures = std::make_shared<int>(0);
  auto connections = std::make_shared<int>(0);
  auto transceivers = std::make_shared<int>(0);
  engine.setHandler(QStringLiteral("createVideoRenderer"), [textures](const Json &) {
    return Json{{"textureId", ++*textures}};
  });
  engine.setHandler(QStringLiteral("createPeerConnection"), [connections](const Json &) {
    return Json{{"peerConnectionId", "fake-pc-" + std::to_string(++*connections)}};
  });
  engine.setHandler(QStringLiteral("addTransceiver"), [transceivers](const Json &arguments) {
    const std::string kind = arguments.value("mediaType", std::string("video"));
    const std::string direction = arguments.value("transceiverInit", Json::object()).value("direction", "sendrecv");
    const std::string id = "fake-tr-" + std::to_string(++*transceivers);
    return fakeEngineTransceiverMap(id, direction, fakeEngineSenderMap("s-" + id, fakeEngineTrackMap("t-" + id, kind)));
  });
  engine.setReply(QStringLiteral("createOffer"), Json{{"sdp", kFakeViewerOffer}, {"type", "offer"}});
}

class WebRtcFakeEngineTest : public ::testing::Test {
 protected:
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};

  static Json trackMap(const std::string &id, const std::string &kind, bool enabled = true) {
    return fakeEngineTrackMap(id, kind, enabled);
  }
  static Json parametersMap() { return fakeEngineParametersMap(); }
  static Json senderMap(const std::string &senderId, const Json &track) { return fakeEngineSenderMap(senderId, track); }
  static Json receiverMap(const std::string &receiverId, const Json &track) {
    return fakeEngineReceiverMap(receiverId, track);
  }
  static Json transceiverMap(const std::string &id, const std::string &direction, const Json &sender) {
    return fakeEngineTransceiverMap(id, direction, sender);
  }
  // Calls of the engine other than "initialize".
  std::vector<FakeWebRtcEngine::Call> callsAfterInitialize() const {
    std::vector<FakeWebRtcEngine::Call> calls;
    for (const auto &call : engine.calls()) {
      if (call.method != QLatin1String("initialize")) calls.push_back(call);
    }
    return calls;
  }
};

}  // namespace qf::testing
