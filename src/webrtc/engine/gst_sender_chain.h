#pragma once
// The sending branch of one sender in a peer connection's pipeline, linked to a request pad of
// webrtcbin. Audio: an appsrc its track feeds, conversion, the encoder and the RTP payloader.
// Video: an appsrc fed with the access units of a shared encoder and the RTP payloader; keyframe
// requests reaching the appsrc go on to that encoder. The pipeline owns the elements; the chain
// only points at them, so it is valid while the pipeline lives. Built and adjusted on the UI
// thread.
#include "webrtc/engine/gst_holders.h"
#include "webrtc/engine/gst_shared_video_encoder.h"
#include "webrtc/engine/sender_parameters.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qf::gst {

class GstSenderChain {
 public:
  struct Request {
    QString kind;  // "audio" or "video"
    int payloadType = 0;
    std::uint32_t ssrc = 0;
    int mline = 0;                // the webrtcbin sink pad is sink_<mline>
    std::optional<QString> msid;  // stream id announced for the sender
  };

  GstSenderChain() = default;

  // Adds the branch to `pipeline` and links it to `webrtc`. Returns the chain and stores the
  // webrtcbin transceiver of its pad in `native`. Throws EngineError "sender_unavailable".
  static GstSenderChain build(GstElement *pipeline, GstElement *webrtc, const Request &request,
                              GstRef<GstWebRTCRTPTransceiver> &native);

  bool exists() const { return appsrc_ != nullptr; }
  GstElement *appsrc() const { return appsrc_; }

  // Applies the audio encoder's settings (video settings belong to the shared encoder).
  void apply(const EncoderSettings &settings);
  // The encoder that keyframe requests of this sender go to (video; null: none).
  void routeKeyFrames(const std::shared_ptr<SharedVideoEncoder> &encoder);

  // Where a video sender's keyframe requests go; shared with the appsrc's pad probe.
  struct KeyFrameRoute {
    std::mutex mutex;
    std::weak_ptr<SharedVideoEncoder> encoder;
  };

 private:
  GstElement *appsrc_ = nullptr;
  GstElement *encoder_ = nullptr;  // audio only
  std::shared_ptr<KeyFrameRoute> keyFrames_;
};

}  // namespace qf::gst
