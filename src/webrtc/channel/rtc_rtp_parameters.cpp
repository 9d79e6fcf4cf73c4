/*
 * Converts RTP parameter records to and from the JSON maps exchanged with the engine, along with
 * the enum texts those maps carry. RTCRtpParameters::fromMap walks a map and hands each encoding
 * to rtcRtpEncodingFromMap; toMap goes back through rtcRtpEncodingToMap. The two directions are
 * not exact mirrors, because defaults taken while reading are later written out as real values.
 * The functions keep no state, and a map of the wrong shape fails the whole read, so a caller gets
 * a complete record or an error.
 */
#include "webrtc/channel/rtc_rtp_parameters.h"

#include "webrtc/channel/webrtc_bridge_errors.h"
#include "webrtc/channel/webrtc_json_reader.h"

namespace qf {

using namespace webrtc_json;

const char *rtcPriorityTypeText(RTCPriorityType value) {
  switch (value) {
    case RTCPriorityType::veryLow: return "very-low";
    case RTCPriorityType::low: return "low";
    case RTCPriorityType::medium: return "medium";
    case RTCPriorityType::high: return "high";
  }
  // Reached only by a value outside the enumerators, such as a bad cast. It matches the default
  // that RTCRtpEncoding gives to priority.
  return "low";
}

// Matches the hyphenated, lower-case wire text, so "very-low" is known and "veryLow" is not.
// Unknown text gives no value instead of a default, which lets the caller decide: an encoding
// turns it into low for priority but leaves networkPriority empty.
std::optional<RTCPriorityType> rtcPriorityTypeFromText(const std::string &text) {
  if (text == "very-low") return RTCPriorityType::veryLow;
  if (text == "low") return RTCPriorityType::low;
  if (text == "medium") return RTCPriorityType::medium;
  if (text == "high") return RTCPriorityType::high;
  return std::nullopt;
}

const char *rtcDegradationPreferenceText(RTCDegradationPreference value) {
  switch (value) {
    case RTCDegradationPreference::MAINTAIN_FRAMERATE_AND_RESOLUTION: return "maintain-framerate-and-resolution";
    case RTCDegradationPreference::MAINTAIN_FRAMERATE: return "maintain-framerate";
    case RTCDegradationPreference::MAINTAIN_RESOLUTION: return "maintain-resolution";
    case RTCDegradationPreference::BALANCED: return "balanced";
  }
  // The same fallback that reading uses, so a value outside the enumerators reads back as
  // BALANCED.
  return "balanced";
}

RTCDegradationPreference rtcDegradationPreferenceFromJson(const Json &value) {
  // The type is tested first because get<std::string>() throws on anything but a string. A missing
  // preference arrives here as JSON null and takes this path.
  if (!value.is_string()) return RTCDegradationPreference::BALANCED;
  const auto text = value.get<std::string>();
  if (text == "maintain-framerate-and-resolution") return RTCDegradationPreference::MAINTAIN_FRAMERATE_AND_RESOLUTION;
  if (text == "maintain-framerate") return RTCDegradationPreference::MAINTAIN_FRAMERATE;
  if (text == "maintain-resolution") return RTCDegradationPreference::MAINTAIN_RESOLUTION;
  return RTCDegradationPreference::BALANCED;
}

const char *transceiverDirectionText(TransceiverDirection value) {
  switch (value) {
    case TransceiverDirection::SendRecv: return "sendrecv";
    case TransceiverDirection::SendOnly: return "sendonly";
    case TransceiverDirection::RecvOnly: return "recvonly";
    case TransceiverDirection::Inactive: return "inactive";
    case TransceiverDirection::Stopped: return "stopped";
  }
  return "inactive";
}

// Strict, unlike the degradation preference: there is no default direction, so unknown text must
// end in failType. Only the writing side, transceiverDirectionText, has a fallback.
TransceiverDirection transceiverDirectionFromText(const QString &text) {
  if (text == QLatin1String("sendrecv")) return TransceiverDirection::SendRecv;
  if (text == QLatin1String("sendonly")) return TransceiverDirection::SendOnly;
  if (text == QLatin1String("recvonly")) return TransceiverDirection::RecvOnly;
  if (text == QLatin1String("inactive")) return TransceiverDirection::Inactive;
  if (text == QLatin1String("stopped")) return TransceiverDirection::Stopped;
  failType("direction");
}

const char *rtcRtpMediaTypeText(RTCRtpMediaType value) { return value == RTCRtpMediaType::audio ? "audio" : "video"; }

namespace {

// An empty optional becomes an explicit JSON null, so the key stays in the map. This non-template
// overload is chosen over the template for QString, which has to pass through std::string (UTF-8)
// to become JSON text.
Json optionalToJson(const std::optional<QString> &value) { return value ? Json(value->toStdString()) : Json(nullptr); }
template <typename T>
Json optionalToJson(const std::optional<T> &value) {
  return value ? Json(*value) : Json(nullptr);
}

// A missing key, a value that is not a string and an unknown text all give no value, so a bad
// priority never fails the read. For example, "priority": 3 ends up as low in the encoding, and
// "networkPriority": 3 ends up empty.
std::optional<RTCPriorityType> priorityFrom(const Json &map, const char *key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return rtcPriorityTypeFromText(it->get<std::string>());
}

}  // namespace

RTCRtpEncoding rtcRtpEncodingFromMap(const Json &map) {
  requireMap(map, "encoding");
  RTCRtpEncoding encoding;
  encoding.rid = optionalNullableField<QString>(map, "rid", unexpectedValue("rid"));
  // The one required field of an encoding. The struct's default of true does not stand in for a
  // missing key here.
  encoding.active = requireField<bool>(map, "active", unexpectedValue("active"));
  encoding.maxBitrate = optionalNullableField<qint64>(map, "maxBitrate", unexpectedValue("maxBitrate"));
  encoding.maxFramerate = optionalNullableField<qint64>(map, "maxFramerate", unexpectedValue("maxFramerate"));
  encoding.minBitrate = optionalNullableField<qint64>(map, "minBitrate", unexpectedValue("minBitrate"));
  encoding.numTemporalLayers =
      optionalNullableField<qint64>(map, "numTemporalLayers", unexpectedValue("numTemporalLayers"));
  encoding.scaleResolutionDownBy =
      optionalNullableField<double>(map, "scaleResolutionDownBy", unexpectedValue("scaleResolutionDownBy"));
  encoding.ssrc = optionalNullableField<qint64>(map, "ssrc", unexpectedValue("ssrc"));
  encoding.scalabilityMode = optionalNullableField<QString>(map, "scalabilityMode", unexpectedValue("scalabilityMode"));
  encoding.priority = priorityFrom(map, "priority").value_or(RTCPriorityType::low);
  encoding.networkPriority = priorityFrom(map, "networkPriority");
  return encoding;
}

// Empty optionals are left out of the map instead of being written as null, which differs from the
// other parts of RTCRtpParameters::toMap. An encoding with only maxBitrate set to 500000 gives
// three keys: active, maxBitrate and priority, the last being "low" by default.
Json rtcRtpEncodingToMap(const RTCRtpEncoding &encoding) {
  Json map = Json::object();
  map["active"] = encoding.active;
  if (encoding.rid) map["rid"] = encoding.rid->toStdString();
  if (encoding.maxBitrate) map["maxBitrate"] = *encoding.maxBitrate;
  if (encoding.maxFramerate) map["maxFramerate"] = *encoding.maxFramerate;
  if (encoding.minBitrate) map["minBitrate"] = *encoding.minBitrate;
  if (encoding.numTemporalLayers) map["numTemporalLayers"] = *encoding.numTemporalLayers;
  if (encoding.scaleResolutionDownBy) map["scaleResolutionDownBy"] = *encoding.scaleResolutionDownBy;
  if (encoding.scalabilityMode) map["scalabilityMode"] = encoding.scalabilityMode->toStdString();
  if (encoding.ssrc) map["ssrc"] = *encoding.ssrc;
  map["priority"] = rtcPriorityTypeText(encoding.priority);
  if (encoding.networkPriority) map["networkPriority"] = rtcPriorityTypeText(*encoding.networkPriority);
  return map;
}

RTCRtpParameters RTCRtpParameters::fromMap(const Json &map) {
  requireMap(map, "rtpParameters");
  RTCRtpParameters parameters;
  parameters.transactionId = optionalNullableField<QString>(map, "transactionId", unexpectedValue("transactionId"));
  auto rtcp = map.find("rtcp");
  // The rtcp group may be absent or null, which leaves cname empty and reducedSize false. When it
  // is present it must be a map.
  if (rtcp != map.end() && !rtcp->is_null()) {
    requireMap(*rtcp, "rtcp");
    parameters.rtcp.cname = optionalNullableField<QString>(*rtcp, "cname", unexpectedValue("cname"));
    parameters.rtcp.reducedSize =
        optionalNullableField<bool>(*rtcp, "reducedSize", unexpectedValue("reducedSize")).value_or(false);
  }
  // The three lists are required, but an empty array is accepted and simply adds no entries. One
  // malformed entry fails the whole read.
  for (const auto &entry : requireField<JsonArray>(map, "headerExtensions", unexpectedValue("headerExtensions"))) {
    requireMap(entry, "headerExtension");
    parameters.headerExtensions.push_back(
        {optionalNullableField<QString>(entry, "uri", unexpectedValue("uri")),
         optionalNullableField<qint64>(entry, "id", unexpectedValue("id")),
         optionalNullableField<bool>(entry, "encrypted", unexpectedValue("encrypted"))});
  }
  for (const auto &entry : requireField<JsonArray>(map, "encodings", unexpectedValue("encodings")))
    parameters.encodings.push_back(rtcRtpEncodingFromMap(entry));
  for (const auto &entry : requireField<JsonArray>(map, "codecs", unexpectedValue("codecs"))) {
    requireMap(entry, "codec");
    RTCRTPCodec codec;
    codec.payloadType = optionalNullableField<qint64>(entry, "payloadType", unexpectedValue("payloadType"));
    codec.name = optionalNullableField<QString>(entry, "name", unexpectedValue("name"));
    codec.kind = optionalNullableField<QString>(entry, "kind", unexpectedValue("kind"));
    codec.clockRate = optionalNullableField<qint64>(entry, "clockRate", unexpectedValue("clockRate"));
    // Without a channel count the codec takes 2, and toMap then writes that 2 as if the engine had
    // sent it.
    codec.numChannels = optionalNullableField<qint64>(entry, "numChannels", unexpectedValue("numChannels")).value_or(2);
    auto codecParameters = entry.find("parameters");
    // Codec parameters are kept as the raw JSON map, with only the outer shape checked, so toMap
    // can return the nested values unchanged.
    if (codecParameters != entry.end() && !codecParameters->is_null()) {
      requireMap(*codecParameters, "parameters");
      codec.parameters = *codecParameters;
    }
    parameters.codecs.push_back(std::move(codec));
  }
  auto degradation = map.find("degradationPreference");
  // An end iterator must not be dereferenced, so a missing key is passed on as null, which reads
  // as BALANCED.
  parameters.degradationPreference =
      rtcDegradationPreferenceFromJson(degradation == map.end() ? Json(nullptr) : *degradation);
  return parameters;
}

// Apart from the encodings, each optional here is written even when empty, as null, so those maps
// have a fixed set of keys. A record read without rtcp is written with an rtcp map holding a null
// cname and a false reducedSize.
Json RTCRtpParameters::toMap() const {
  Json map = Json::object();
  map["transactionId"] = optionalToJson(transactionId);
  Json rtcpMap = Json::object();
  rtcpMap["cname"] = optionalToJson(rtcp.cname);
  rtcpMap["reducedSize"] = rtcp.reducedSize;
  map["rtcp"] = rtcpMap;
  Json extensions = Json::array();
  for (const auto &extension : headerExtensions) {
    Json entry = Json::object();
    entry["uri"] = optionalToJson(extension.uri);
    entry["id"] = optionalToJson(extension.id);
    entry["encrypted"] = optionalToJson(extension.encrypted);
    extensions.push_back(entry);
  }
  map["headerExtensions"] = extensions;
  Json encodingList = Json::array();
  for (const auto &encoding : encodings) encodingList.push_back(rtcRtpEncodingToMap(encoding));
  map["encodings"] = encodingList;
  Json codecList = Json::array();
  for (const auto &codec : codecs) {
    Json entry = Json::object();
    entry["payloadType"] = optionalToJson(codec.payloadType);
    entry["name"] = optionalToJson(codec.name);
    entry["kind"] = optionalToJson(codec.kind);
    entry["clockRate"] = optionalToJson(codec.clockRate);
    entry["numChannels"] = codec.numChannels;
    entry["parameters"] = codec.parameters ? *codec.parameters : Json(nullptr);
    codecList.push_back(entry);
  }
  map["codecs"] = codecList;
  map["degradationPreference"] = rtcDegradationPreferenceText(degradationPreference);
  return map;
}

}  // namespace qf
