#pragma once
// RTP parameter records of the peer connection bridge and their maps, in both directions. Reading
// is exact about the required fields; writing follows the engine's key order.
#include "core/strict_json.h"

#include <QString>

#include <optional>
#include <vector>

namespace qf {

enum class RTCPriorityType { veryLow, low, medium, high };
enum class RTCDegradationPreference {
  MAINTAIN_FRAMERATE_AND_RESOLUTION,
  MAINTAIN_FRAMERATE,
  MAINTAIN_RESOLUTION,
  BALANCED
};
enum class TransceiverDirection { SendRecv, SendOnly, RecvOnly, Inactive, Stopped };
enum class RTCRtpMediaType { audio, video };

const char *rtcPriorityTypeText(RTCPriorityType value);
std::optional<RTCPriorityType> rtcPriorityTypeFromText(const std::string &text);
const char *rtcDegradationPreferenceText(RTCDegradationPreference value);
// Any other text, or none, reads as BALANCED.
RTCDegradationPreference rtcDegradationPreferenceFromJson(const Json &value);
const char *transceiverDirectionText(TransceiverDirection value);
// Fails for any text outside the five directions.
TransceiverDirection transceiverDirectionFromText(const QString &text);
const char *rtcRtpMediaTypeText(RTCRtpMediaType value);

struct RTCRtcpParameters {
  std::optional<QString> cname;
  bool reducedSize = false;
};

struct RTCHeaderExtension {
  std::optional<QString> uri;
  std::optional<qint64> id;
  std::optional<bool> encrypted;
};

struct RTCRTPCodec {
  std::optional<qint64> payloadType;
  std::optional<QString> name;
  std::optional<QString> kind;
  std::optional<qint64> clockRate;
  qint64 numChannels = 2;
  std::optional<Json> parameters;  // a map, or none
};

struct RTCRtpEncoding {
  std::optional<QString> rid;
  bool active = true;
  std::optional<qint64> maxBitrate;
  std::optional<qint64> maxFramerate;
  std::optional<qint64> minBitrate;
  std::optional<qint64> numTemporalLayers;
  std::optional<double> scaleResolutionDownBy;
  std::optional<qint64> ssrc;
  std::optional<QString> scalabilityMode;
  RTCPriorityType priority = RTCPriorityType::low;
  std::optional<RTCPriorityType> networkPriority;
};

struct RTCRtpParameters {
  std::optional<QString> transactionId;
  RTCRtcpParameters rtcp;
  std::vector<RTCHeaderExtension> headerExtensions;
  std::vector<RTCRtpEncoding> encodings;
  std::vector<RTCRTPCodec> codecs;
  RTCDegradationPreference degradationPreference = RTCDegradationPreference::BALANCED;

  static RTCRtpParameters fromMap(const Json &map);
  Json toMap() const;
};

RTCRtpEncoding rtcRtpEncodingFromMap(const Json &map);
Json rtcRtpEncodingToMap(const RTCRtpEncoding &encoding);

}  // namespace qf
