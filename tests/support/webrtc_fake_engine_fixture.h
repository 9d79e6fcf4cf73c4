#pragma once
// A WebRTC bridge over the fake engine, with the wire maps tests need to script it.
#include "core/strict_json.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

#include <string>

namespace qf::testing {

class WebRtcFakeEngineTest : public ::testing::Test {
 protected:
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};

  static Json trackMap(const std::string &id, const std::string &kind, bool enabled = true) {
    return Json{{"id", id}, {"label", id + "-label"}, {"kind", kind}, {"enabled", enabled}};
  }
  static Json parametersMap() {
    return Json{{"transactionId", "t1"},
                {"rtcp", Json{{"cname", "c"}, {"reducedSize", false}}},
                {"headerExtensions", Json::array()},
                {"encodings", Json::array({Json{{"active", true}, {"ssrc", 1234}}})},
                {"codecs", Json::array()},
                {"degradationPreference", "balanced"}};
  }
  static Json senderMap(const std::string &senderId, const Json &track) {
    return Json{{"senderId", senderId}, {"ownsTrack", true}, {"rtpParameters", parametersMap()}, {"track", track}};
  }
  static Json receiverMap(const std::string &receiverId, const Json &track) {
    return Json{{"receiverId", receiverId}, {"track", track}, {"rtpParameters", parametersMap()}};
  }
  static Json transceiverMap(const std::string &id, const std::string &direction, const Json &sender) {
    return Json{{"transceiverId", id},
                {"direction", direction},
                {"mid", "0"},
                {"sender", sender},
                {"receiver", receiverMap("r-" + id, trackMap("rt-" + id, "video"))}};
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
