/*
 * Checks the path of a sender's encoding parameters, from the JSON map that is handed in to the
 * numbers an encoder is set to. acceptSenderParameters answers with either a refusal reason or the
 * encoding in force; such an encoding is then wrapped into the sender's full parameter map, and
 * encoderSettings turns it into bitrate, frame rate and picture size. The tests follow these
 * stages in that order. Where JSON is compared as dumped text, key order and number format count
 * too.
 */
#include "webrtc/engine/sender_parameters.h"

#include <gtest/gtest.h>

#include <climits>

namespace qf::gst {
namespace {

// The same number stands written out in the expected JSON texts below, so the two have to change
// together.
constexpr std::uint32_t kSsrc = 305419896;

// Wraps one encoding into a parameter map whose encodings list has exactly that entry, the one
// length acceptSenderParameters takes; an empty list or two entries are refused.
Json oneEncoding(Json encoding) { return Json{{"encodings", Json::array({std::move(encoding)})}}; }

TEST(SenderParameters, RefusesWhatTheEngineDoesNotApplyWithItsReason) {
  using Refusal = SenderParameterRefusal;
  struct Case {
    const char *name;
    Json parameters;
    Refusal refusal;
  };
  // Encodings with a bad field also carry a valid active flag, so the refusal can only come from
  // that field. The scale is tried from just outside its range of 1 to 16, with 0.5 and 16.5, and
  // an ssrc is refused once it differs from the sender's own, here by one.
  const Case cases[] = {
      {"not a map", Json::array(), Refusal::notAMap},
      {"no encodings", Json::object(), Refusal::notOneEncoding},
      {"no encoding", Json{{"encodings", Json::array()}}, Refusal::notOneEncoding},
      {"two encodings (simulcast)", Json{{"encodings", Json::array({Json{{"active", true}}, Json{{"active", true}}})}},
       Refusal::notOneEncoding},
      {"active missing", oneEncoding(Json{{"maxBitrate", 100000}}), Refusal::activeMissing},
      {"active not a boolean", oneEncoding(Json{{"active", "yes"}}), Refusal::activeMissing},
      {"zero bitrate", oneEncoding(Json{{"active", true}, {"maxBitrate", 0}}), Refusal::invalidMaximum},
      {"fractional bitrate", oneEncoding(Json{{"active", true}, {"maxBitrate", 1500.5}}), Refusal::invalidMaximum},
      {"negative frame rate", oneEncoding(Json{{"active", true}, {"maxFramerate", -1}}), Refusal::invalidMaximum},
      {"scale below one", oneEncoding(Json{{"active", true}, {"scaleResolutionDownBy", 0.5}}), Refusal::invalidScale},
      {"scale above sixteen", oneEncoding(Json{{"active", true}, {"scaleResolutionDownBy", 16.5}}),
       Refusal::invalidScale},
      {"scale as text", oneEncoding(Json{{"active", true}, {"scaleResolutionDownBy", "2"}}), Refusal::invalidScale},
      {"another ssrc", oneEncoding(Json{{"active", true}, {"ssrc", kSsrc + 1}}), Refusal::ssrcChanged},
      {"unknown priority", oneEncoding(Json{{"active", true}, {"priority", "urgent"}}), Refusal::unknownPriority},
      {"network priority as number", oneEncoding(Json{{"active", true}, {"networkPriority", 3}}),
       Refusal::unknownPriority},
      {"rid", oneEncoding(Json{{"active", true}, {"rid", "h"}}), Refusal::layeredEncoding},
      {"minimum bitrate", oneEncoding(Json{{"active", true}, {"minBitrate", 100000}}), Refusal::unappliedField},
      {"scalability mode", oneEncoding(Json{{"active", true}, {"scalabilityMode", "L1T3"}}), Refusal::unappliedField},
      {"temporal layers", oneEncoding(Json{{"active", true}, {"numTemporalLayers", 2}}), Refusal::unappliedField},
      {"unknown degradation preference",
       Json{{"encodings", Json::array({Json{{"active", true}}})}, {"degradationPreference", "fastest"}},
       Refusal::unknownDegradationPreference},
  };
  for (const auto &c : cases) {
    const auto decision = acceptSenderParameters(c.parameters, kSsrc);
    // Null when the variant holds an accepted encoding; the assertion then ends the test before
    // the pointer is read.
    const auto *refusal = std::get_if<SenderParameterRefusal>(&decision);
    ASSERT_NE(refusal, nullptr) << c.name;
    EXPECT_EQ(*refusal, c.refusal) << c.name;
  }
}

TEST(SenderParameters, ReadBackShowsExactlyWhatIsInForceInTheWritersKeyOrder) {
  struct Case {
    const char *name;
    Json parameters;
    const char *encoding;
    const char *degradation;
  };
  // Fields left out come back in two ways: ssrc and priority are filled in, while the maxima, the
  // scale and networkPriority stay absent. The second case gives its keys in reverse and still
  // reads back from active to networkPriority, with the scale 2 turned into 2.0. A degradation
  // preference of 3 falls back to balanced, whereas an unknown text such as "fastest" is refused.
  const Case cases[] = {
      {"only the active flag: ssrc and low priority filled in", oneEncoding(Json{{"active", false}}),
       R"({"active":false,"ssrc":305419896,"priority":"low"})", "balanced"},
      {"every applied field, given in another order",
       Json{{"degradationPreference", "maintain-framerate"},
            {"encodings", Json::array({Json{{"networkPriority", "medium"},
                                            {"priority", "high"},
                                            {"ssrc", kSsrc},
                                            {"scaleResolutionDownBy", 2},
                                            {"maxFramerate", 12},
                                            {"maxBitrate", 450000},
                                            {"active", true}}})}},
       R"({"active":true,"maxBitrate":450000,"maxFramerate":12,"scaleResolutionDownBy":2.0,"ssrc":305419896,"priority":"high","networkPriority":"medium"})",
       "maintain-framerate"},
      {"a degradation preference that is not a text is ignored",
       Json{{"encodings", Json::array({Json{{"active", true}}})}, {"degradationPreference", 3}},
       R"({"active":true,"ssrc":305419896,"priority":"low"})", "balanced"},
  };
  for (const auto &c : cases) {
    const auto decision = acceptSenderParameters(c.parameters, kSsrc);
    const auto *accepted = std::get_if<SenderEncoding>(&decision);
    ASSERT_NE(accepted, nullptr) << c.name;
    EXPECT_EQ(accepted->encoding.dump(), c.encoding) << c.name;
    EXPECT_EQ(accepted->degradationPreference, c.degradation) << c.name;
  }
  EXPECT_EQ(initialSenderEncoding(kSsrc).dump(), R"({"active":true,"ssrc":305419896,"priority":"low"})");
}

TEST(SenderParameters, SenderAndReceiverMapsCarryTheNegotiatedCodec) {
  const Json encoding = initialSenderEncoding(kSsrc);
  // The first argument comes back in transactionId with a suffix, the second as the RTCP cname.
  // Payload type 102 is passed through, while the codec's name, clock rate and channels follow
  // from the kind.
  const Json video = senderRtpParameters({"pc-1-sender-0", "pc-1", "video", 102, encoding, "balanced"});
  EXPECT_EQ(video["transactionId"], "pc-1-sender-0-parameters");
  EXPECT_EQ(video["rtcp"]["cname"], "pc-1");
  EXPECT_EQ(video["encodings"], Json::array({encoding}));
  EXPECT_EQ(video["codecs"][0].dump(),
            R"({"payloadType":102,"name":"H264","kind":"video","clockRate":90000,"numChannels":1,)"
            R"("parameters":{"packetization-mode":"1","profile-level-id":"42e028"}})");
  const Json audio = senderRtpParameters({"pc-1-sender-1", "pc-1", "audio", 111, encoding, "maintain-resolution"});
  EXPECT_EQ(audio["codecs"][0].dump(),
            R"({"payloadType":111,"name":"opus","kind":"audio","clockRate":48000,"numChannels":2,"parameters":{}})");
  EXPECT_EQ(audio["degradationPreference"], "maintain-resolution");
  // A receiver's map takes no input and has a null transaction id and an empty encodings list.
  const Json receiver = receiverRtpParameters();
  EXPECT_TRUE(receiver["transactionId"].is_null());
  EXPECT_TRUE(receiver["encodings"].empty());
}

TEST(SenderParameters, EncoderSettingsFollowTheAppliedEncoding) {
  struct Case {
    const char *name;
    Json encoding;
    bool video;
    int trackWidth;
    int trackHeight;
    EncoderSettings expected;
  };
  // A width or height of 0 means the size isn't known yet, and INT_MAX means no frame rate limit.
  // Bitrates go in as bit/s: 450000 becomes 450 kbit/s for video, and 999, which whole division
  // would make 0, is held at 1. Audio stays in bit/s and is clamped to 4000 through 650000. Sizes
  // are divided by the scale and made even: 320 / 3 is 106.67 and gives 106, 240 / 3 gives 80, and
  // 10 / 16 is lifted to 2.
  const Case cases[] = {
      {"defaults: no limits, captured size", Json{{"active", true}}, true, 320, 240, {true, {}, {}, INT_MAX, 320, 240}},
      {"inactive", Json{{"active", false}}, true, 320, 240, {false, {}, {}, INT_MAX, 320, 240}},
      {"video bitrate in kbit/s",
       Json{{"active", true}, {"maxBitrate", 450000}},
       true,
       0,
       0,
       {true, 450u, {}, INT_MAX, 0, 0}},
      {"video bitrate never rounds to zero",
       Json{{"active", true}, {"maxBitrate", 999}},
       true,
       0,
       0,
       {true, 1u, {}, INT_MAX, 0, 0}},
      {"audio bitrate raised to what Opus takes",
       Json{{"active", true}, {"maxBitrate", 1000}},
       false,
       0,
       0,
       {true, {}, 4000, INT_MAX, 0, 0}},
      {"audio bitrate capped to what Opus takes",
       Json{{"active", true}, {"maxBitrate", 1000000}},
       false,
       0,
       0,
       {true, {}, 650000, INT_MAX, 0, 0}},
      {"frame rate", Json{{"active", true}, {"maxFramerate", 12}}, true, 0, 0, {true, {}, {}, 12, 0, 0}},
      {"halved",
       Json{{"active", true}, {"scaleResolutionDownBy", 2.0}},
       true,
       320,
       240,
       {true, {}, {}, INT_MAX, 160, 120}},
      {"a third, rounded to even",
       Json{{"active", true}, {"scaleResolutionDownBy", 3.0}},
       true,
       320,
       240,
       {true, {}, {}, INT_MAX, 106, 80}},
      {"never below two pixels",
       Json{{"active", true}, {"scaleResolutionDownBy", 16.0}},
       true,
       10,
       10,
       {true, {}, {}, INT_MAX, 2, 2}},
      {"size unknown until the first picture",
       Json{{"active", true}, {"scaleResolutionDownBy", 2.0}},
       true,
       0,
       0,
       {true, {}, {}, INT_MAX, 0, 0}},
  };
  for (const auto &c : cases) {
    const EncoderSettings settings = encoderSettings(c.encoding, c.video, c.trackWidth, c.trackHeight);
    EXPECT_EQ(settings.active, c.expected.active) << c.name;
    // A video limit fills only videoKbps and an audio limit only audioBps, so a value in the wrong
    // field fails one of these two checks.
    EXPECT_EQ(settings.videoKbps, c.expected.videoKbps) << c.name;
    EXPECT_EQ(settings.audioBps, c.expected.audioBps) << c.name;
    EXPECT_EQ(settings.maxFramerate, c.expected.maxFramerate) << c.name;
    EXPECT_EQ(settings.width, c.expected.width) << c.name;
    EXPECT_EQ(settings.height, c.expected.height) << c.name;
  }
}

}  // namespace
}  // namespace qf::gst
