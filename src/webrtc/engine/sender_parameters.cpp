/*
 * Decides whether a requested parameter change can be applied, and turns an accepted encoding into
 * encoder values and read-back JSON. A request is checked field by field into a fresh object and
 * the first problem refuses all of it, so nothing is partly accepted. The later functions rely on
 * that check: they read the encoding's fields with typed getters and do not validate them again.
 */
#include "webrtc/engine/sender_parameters.h"

#include <QStringList>

#include <algorithm>
#include <climits>
#include <cmath>

namespace qf::gst {

namespace {

bool isPriority(const std::string &priority) {
  return priority == "very-low" || priority == "low" || priority == "medium" || priority == "high";
}

}  // namespace

SenderParameterDecision acceptSenderParameters(const Json &parameters, std::uint32_t ssrc) {
  using Refusal = SenderParameterRefusal;
  if (!parameters.is_object()) return Refusal::notAMap;
  auto encodings = parameters.find("encodings");
  if (encodings == parameters.end() || !encodings->is_array() || encodings->size() != 1) return Refusal::notOneEncoding;
  const Json &wanted = (*encodings)[0];
  if (!wanted.is_object() || !wanted.contains("active") || !wanted["active"].is_boolean())
    return Refusal::activeMissing;
  // Only fields that pass their check are copied over, so the result never carries an unchecked
  // key.
  Json applied = Json::object();
  applied["active"] = wanted["active"];
  for (const auto &[key, value] : wanted.items()) {
    if (key == "active") continue;
    if (key == "maxBitrate" || key == "maxFramerate") {
      // A fractional JSON number such as 30.0 is refused too, since it is not an integer type.
      if (!value.is_number_integer() || value.get<qint64>() <= 0) return Refusal::invalidMaximum;
      applied[key] = value;
    } else if (key == "scaleResolutionDownBy") {
      // Written so that NaN fails too.
      if (!value.is_number() || !(value.get<double>() >= 1.0) || value.get<double>() > 16.0)
        return Refusal::invalidScale;
      // Stored as a double whatever the request used, so an integer 2 reads back as 2.0.
      applied[key] = value.get<double>();
    } else if (key == "ssrc") {
      // Only compared here; the sender's own value is written after the loop, so a request without
      // an ssrc reads back with one as well.
      if (!value.is_number_integer() || value.get<qint64>() != static_cast<qint64>(ssrc)) return Refusal::ssrcChanged;
    } else if (key == "priority" || key == "networkPriority") {
      if (!value.is_string() || !isPriority(value.get<std::string>())) return Refusal::unknownPriority;
      applied[key] = value;
    } else if (key == "rid") {
      return Refusal::layeredEncoding;
    } else {
      return Refusal::unappliedField;
    }
  }
  applied["ssrc"] = static_cast<qint64>(ssrc);
  // Only priority gets a default; networkPriority stays absent unless it was requested.
  if (!applied.contains("priority")) applied["priority"] = "low";
  QString degradation = QStringLiteral("balanced");
  // A missing or non-string preference counts as "balanced"; only an unknown string refuses the
  // change.
  if (auto it = parameters.find("degradationPreference"); it != parameters.end() && it->is_string()) {
    degradation = QString::fromStdString(it->get<std::string>());
    static const QStringList known{"maintain-framerate-and-resolution", "maintain-framerate", "maintain-resolution",
                                   "balanced"};
    if (!known.contains(degradation)) return Refusal::unknownDegradationPreference;
  }
  // Key order of the read-back follows the bridge's own writer.
  Json ordered = Json::object();
  for (const char *key :
       {"active", "maxBitrate", "maxFramerate", "scaleResolutionDownBy", "ssrc", "priority", "networkPriority"}) {
    if (applied.contains(key)) ordered[key] = applied[key];
  }
  return SenderEncoding{ordered, degradation};
}

Json initialSenderEncoding(std::uint32_t ssrc) {
  // The same keys, in the same order, as an accepted request that sets nothing but active.
  return Json{{"active", true}, {"ssrc", static_cast<qint64>(ssrc)}, {"priority", "low"}};
}

Json senderRtpParameters(const SenderDescription &sender) {
  // Any kind other than "video" is described as Opus audio.
  const bool video = sender.kind == QLatin1String("video");
  Json codec{{"payloadType", sender.payloadType},
             {"name", video ? "H264" : "opus"},
             {"kind", sender.kind.toStdString()},
             {"clockRate", video ? 90000 : 48000},
             {"numChannels", video ? 1 : 2},
             {"parameters",
              video ? Json{{"packetization-mode", "1"}, {"profile-level-id", kH264ProfileLevelId}} : Json::object()}};
  return Json{{"transactionId", (sender.senderId + QStringLiteral("-parameters")).toStdString()},
              {"rtcp", Json{{"cname", sender.cname.toStdString()}, {"reducedSize", false}}},
              {"headerExtensions", Json::array()},
              {"encodings", Json::array({sender.encoding})},
              {"codecs", Json::array({codec})},
              {"degradationPreference", sender.degradationPreference.toStdString()}};
}

Json receiverRtpParameters() {
  return Json{{"transactionId", nullptr},          {"rtcp", Json{{"cname", nullptr}, {"reducedSize", false}}},
              {"headerExtensions", Json::array()}, {"encodings", Json::array()},
              {"codecs", Json::array()},           {"degradationPreference", "balanced"}};
}

EncoderSettings encoderSettings(const Json &encoding, bool video, int trackWidth, int trackHeight) {
  EncoderSettings settings;
  // An encoding without the flag counts as active.
  settings.active = !encoding.contains("active") || encoding["active"].get<bool>();
  if (encoding.contains("maxBitrate")) {
    const qint64 bitrate = encoding["maxBitrate"].get<qint64>();
    if (video) {
      // x264enc takes kbit/s, so 2500000 becomes 2500. The division drops the remainder, and the
      // lower bound turns 999 into 1 instead of 0, which would not be a usable limit.
      settings.videoKbps = static_cast<unsigned>(std::max<qint64>(1, bitrate / 1000));
    } else {
      // Brought into opusenc's range rather than refused: a request for 3000 encodes at 4000,
      // although the read-back still shows 3000.
      settings.audioBps = static_cast<int>(std::clamp<qint64>(bitrate, 4000, 650000));
    }
  }
  // Without a limit the rate is INT_MAX, which leaves the frame rate uncapped.
  const qint64 framerate = encoding.contains("maxFramerate") ? encoding["maxFramerate"].get<qint64>() : INT_MAX;
  settings.maxFramerate = static_cast<int>(std::clamp<qint64>(framerate, 1, INT_MAX));
  // Until both sides are known the size stays 0x0, whatever scale was asked for.
  if (trackWidth > 0 && trackHeight > 0) {
    const double scale =
        encoding.contains("scaleResolutionDownBy") ? encoding["scaleResolutionDownBy"].get<double>() : 1.0;
    // I420 wants even sizes; never below 2x2.
    auto even = [](double value) { return std::max(2, static_cast<int>(std::lround(value / 2.0)) * 2); };
    settings.width = even(trackWidth / scale);
    settings.height = even(trackHeight / scale);
  }
  return settings;
}

}  // namespace qf::gst
