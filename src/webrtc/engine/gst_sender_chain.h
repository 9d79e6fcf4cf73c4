#pragma once
// The encoding branch of one sender in a peer connection's pipeline: an appsrc its track feeds,
// conversion and scaling, a rate limiter (video), the encoder and the RTP payloader, linked to a
// request pad of webrtcbin. The pipeline owns the elements; the chain only points at them, so it
// is valid while the pipeline lives. Built and adjusted on the UI thread.
#include "webrtc/engine/gst_holders.h"
#include "webrtc/engine/sender_parameters.h"

#include <QString>

#include <cstdint>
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

  // Applies encoder settings; the size constraint only while the sender has a track.
  void apply(const EncoderSettings &settings, bool hasTrack);

 private:
  GstElement *appsrc_ = nullptr;
  GstElement *encoder_ = nullptr;
  GstElement *rate_ = nullptr;  // video only
  GstElement *size_ = nullptr;  // video only
};

}  // namespace qf::gst
