// What the engine reads from the channel before any pipeline exists: capture constraints and the
// ICE servers of a configuration.
#include "webrtc/engine/capture_constraints.h"
#include "webrtc/engine/engine_error.h"
#include "webrtc/engine/ice_servers.h"

#include <gtest/gtest.h>

namespace qf::gst {
namespace {

TEST(CaptureConstraints, VideoConstraintsGiveTheRequestedCapture) {
  struct Case {
    const char *name;
    Json constraints;
    int width;
    int height;
    int frameRate;
    std::optional<QString> deviceId;
  };
  const Case cases[] = {
      {"defaults", true, 640, 480, 30, std::nullopt},
      {"plain numbers", Json{{"width", 320}, {"height", 240}, {"frameRate", 15}}, 320, 240, 15, std::nullopt},
      {"ideal, exact and min",
       Json{{"width", {{"ideal", 1280}}}, {"height", {{"exact", 720}}}, {"frameRate", {{"min", 24}}}}, 1280, 720, 24,
       std::nullopt},
      {"numeric texts", Json{{"width", "800"}, {"height", "600.4"}}, 800, 600, 30, std::nullopt},
      {"legacy minimums", Json{{"mandatory", {{"minWidth", 1920}, {"minHeight", 1080}, {"minFrameRate", 25}}}}, 1920,
       1080, 25, std::nullopt},
      {"odd sizes rounded down to even", Json{{"width", 321}, {"height", 241}}, 320, 240, 30, std::nullopt},
      {"unreadable values keep the defaults", Json{{"width", "wide"}, {"height", Json::array()}}, 640, 480, 30,
       std::nullopt},
      {"device", Json{{"deviceId", "/dev/video2"}}, 640, 480, 30, QString("/dev/video2")},
  };
  for (const auto &c : cases) {
    const VideoConstraints parsed = videoConstraints(c.constraints);
    EXPECT_EQ(parsed.request.width, c.width) << c.name;
    EXPECT_EQ(parsed.request.height, c.height) << c.name;
    EXPECT_EQ(parsed.request.frameRate, c.frameRate) << c.name;
    EXPECT_EQ(parsed.deviceId, c.deviceId) << c.name;
  }
}

TEST(CaptureConstraints, SizesAndRatesOutsideTheEnginesRangeAreOverconstrained) {
  const Json cases[] = {
      Json{{"width", 15}},    Json{{"width", 3841}},   Json{{"height", 15}},    Json{{"height", 2161}},
      Json{{"frameRate", 0}}, Json{{"frameRate", 61}}, Json{{"width", 100000}}, Json{{"width", "-640"}},
  };
  for (const auto &constraints : cases) {
    try {
      videoConstraints(constraints);
      ADD_FAILURE() << constraints.dump();
    } catch (const EngineError &error) {
      EXPECT_EQ(error.code, "OverconstrainedError") << constraints.dump();
    }
  }
}

TEST(CaptureConstraints, KindsAndAudioDevice) {
  EXPECT_TRUE(constraintWants(Json{{"audio", true}}, "audio"));
  EXPECT_TRUE(constraintWants(Json{{"video", Json::object()}}, "video"));
  EXPECT_FALSE(constraintWants(Json{{"video", false}}, "video"));
  EXPECT_FALSE(constraintWants(Json{{"video", "yes"}}, "video"));
  EXPECT_FALSE(constraintWants(Json{{"audio", true}}, "video"));
  EXPECT_EQ(audioDeviceId(Json{{"deviceId", "alsa_input.usb"}}), QString("alsa_input.usb"));
  EXPECT_EQ(audioDeviceId(Json{{"deviceId", 3}}), std::nullopt);
  EXPECT_EQ(audioDeviceId(true), std::nullopt);
}

TEST(IceServers, UrlsBecomeTheUrisWebrtcbinTakesInOrder) {
  const Json configuration{
      {"iceServers", Json::array({Json{{"urls", "stun:stun.example.org:3478"}},
                                  Json{{"urls", Json::array({"turn:127.0.0.1:3478?transport=udp",
                                                             "turn:127.0.0.1:3478?transport=tcp", "turns:[::1]:5349"})},
                                       {"username", "1700000000:cam"},
                                       {"credential", "a/b+c=="}}})}};
  const Json servers = iceServerList(configuration);
  ASSERT_EQ(servers.size(), 2u);
  const auto stun = iceServerUris(servers[0]);
  ASSERT_EQ(stun.size(), 1u);
  EXPECT_FALSE(stun[0].relay);
  EXPECT_EQ(stun[0].uri, "stun://stun.example.org:3478");
  const auto turn = iceServerUris(servers[1]);
  ASSERT_EQ(turn.size(), 3u);
  EXPECT_TRUE(turn[0].relay);
  // The credentials are escaped so that ':' '/' '+' '=' cannot change the URI's shape; UDP is the
  // form without a query, the one webrtcbin gathers over UDP.
  EXPECT_EQ(turn[0].uri, "turn://1700000000%3Acam:a%2Fb%2Bc%3D%3D@127.0.0.1:3478");
  EXPECT_EQ(turn[1].uri, "turn://1700000000%3Acam:a%2Fb%2Bc%3D%3D@127.0.0.1:3478?transport=tcp");
  EXPECT_EQ(turn[2].uri, "turns://1700000000%3Acam:a%2Fb%2Bc%3D%3D@[::1]:5349");
  EXPECT_TRUE(iceServerList(Json::object()).empty());
  EXPECT_TRUE(iceServerList(Json{{"iceServers", nullptr}}).empty());
}

TEST(IceServers, MalformedServersAreRefused) {
  struct Case {
    const char *name;
    Json configuration;
  };
  const Case cases[] = {
      {"list is a map", Json{{"iceServers", Json::object()}}},
      {"server is a text", Json{{"iceServers", Json::array({"stun:host"})}}},
      {"no urls", Json{{"iceServers", Json::array({Json{{"username", "u"}}})}}},
      {"url not a text", Json{{"iceServers", Json::array({Json{{"urls", Json::array({3})}}})}}},
      {"unknown scheme", Json{{"iceServers", Json::array({Json{{"urls", "http://host"}}})}}},
      {"path after the host", Json{{"iceServers", Json::array({Json{{"urls", "stun:host/path"}}})}}},
      {"credentials in the url", Json{{"iceServers", Json::array({Json{{"urls", "turn:user@host:3478"}}})}}},
      {"unknown transport", Json{{"iceServers", Json::array({Json{{"urls", "turn:host:3478?transport=sctp"}}})}}},
  };
  for (const auto &c : cases) {
    try {
      for (const auto &server : iceServerList(c.configuration)) iceServerUris(server);
      ADD_FAILURE() << c.name;
    } catch (const EngineError &error) {
      EXPECT_EQ(error.code, "invalid_configuration") << c.name;
    }
  }
}

}  // namespace
}  // namespace qf::gst
