#pragma once
// What setParameters may change on a sender of this engine, what the sender's parameters read
// back as, and the encoder settings an applied encoding comes to. The engine sends one unlayered
// encoding and applies its active flag, maximum bitrate and frame rate, resolution scale and
// priorities; anything else refuses the whole change, so that a read-back always shows exactly
// what is in force. Pure JSON and arithmetic: any thread.
#include "core/strict_json.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

namespace qf::gst {

// The H.264 format every session negotiates: constrained baseline at level 4.0, the lowest level
// that holds a 1920x1080 picture. The payloader refuses a stream above the negotiated level, so a
// lower one would leave a full-HD camera without video.
inline constexpr const char *kH264ProfileLevelId = "42e028";

enum class SenderParameterRefusal {
  notAMap,                       // the parameters are not a JSON object
  notOneEncoding,                // no encodings list, or not exactly one entry
  activeMissing,                 // the encoding has no boolean "active"
  invalidMaximum,                // maxBitrate or maxFramerate not a positive integer
  invalidScale,                  // scaleResolutionDownBy not a number in [1, 16]
  ssrcChanged,                   // an ssrc other than the sender's own
  unknownPriority,               // priority or networkPriority not one of the four levels
  layeredEncoding,               // a rid: simulcast layers are not sent
  unappliedField,                // minBitrate, scalability mode, temporal layers, anything unknown
  unknownDegradationPreference,  // a degradation preference the engine does not know
};

// An accepted change: the encoding as it reads back (fixed key order, ssrc and priority filled)
// and the degradation preference.
struct SenderEncoding {
  Json encoding;
  QString degradationPreference;
};

using SenderParameterDecision = std::variant<SenderEncoding, SenderParameterRefusal>;

// Checks a setParameters request for the sender with that SSRC.
SenderParameterDecision acceptSenderParameters(const Json &parameters, std::uint32_t ssrc);

// The encoding of a new sender: active, its SSRC, low priority.
Json initialSenderEncoding(std::uint32_t ssrc);

// The RTP parameters a sender reads back: its one encoding, its one codec (H.264 constrained
// baseline or Opus) and the transaction id derived from the sender id.
struct SenderDescription {
  QString senderId;
  QString cname;
  QString kind;  // "audio" or "video"
  int payloadType = 0;
  Json encoding;
  QString degradationPreference;
};
Json senderRtpParameters(const SenderDescription &sender);

// What a receiver reads back: receivers carry no parameters of their own here.
Json receiverRtpParameters();

// The encoder-side values of an applied encoding, for a track of the given picture size (0 while
// unknown: the picture keeps the size it is captured at).
struct EncoderSettings {
  bool active = true;
  std::optional<unsigned> videoKbps;  // x264enc bitrate
  std::optional<int> audioBps;        // opusenc bitrate, within what Opus accepts
  int maxFramerate = 0;               // videorate max-rate
  int width = 0;                      // 0 with height 0: no size constraint
  int height = 0;
};
EncoderSettings encoderSettings(const Json &encoding, bool video, int trackWidth, int trackHeight);

}  // namespace qf::gst
