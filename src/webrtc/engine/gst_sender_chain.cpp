#include "webrtc/engine/gst_sender_chain.h"

#include "webrtc/engine/engine_error.h"

#include <sstream>

namespace qf::gst {

namespace {

std::string senderDescription(const GstSenderChain::Request &request) {
  std::ostringstream description;
  const std::string ssrc = std::to_string(request.ssrc);
  if (request.kind == QLatin1String("video")) {
    description << "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=2 leaky-type=downstream"
                << " ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream"
                << " ! videoconvert ! videoscale ! videorate name=rate drop-only=true"
                << " ! capsfilter name=size caps=video/x-raw,format=I420"
                << " ! x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=2500 key-int-max=60 bframes=0"
                << " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream"
                << " ! rtph264pay config-interval=1 aggregate-mode=zero-latency pt=" << request.payloadType
                << " ssrc=" << ssrc;
  } else {
    description << "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=8 leaky-type=downstream"
                << " ! queue ! audioconvert ! audioresample ! opusenc name=enc bitrate=32000"
                << " ! rtpopuspay pt=" << request.payloadType << " ssrc=" << ssrc;
  }
  return description.str();
}

// An element of the branch; the pipeline keeps it alive, so the pointer is borrowed.
GstElement *member(GstElement *bin, const char *name) {
  return GstRef<GstElement>(gst_bin_get_by_name(GST_BIN(bin), name)).get();
}

}  // namespace

GstSenderChain GstSenderChain::build(GstElement *pipeline, GstElement *webrtc, const Request &request,
                                     GstRef<GstWebRTCRTPTransceiver> &native) {
  GErrorHolder error;
  GstElement *bin = gst_parse_bin_from_description(senderDescription(request).c_str(), TRUE, error.out());
  if (bin == nullptr || error) {
    GstRef<GstElement> discarded(bin != nullptr ? GST_ELEMENT(gst_object_ref_sink(bin)) : nullptr);
    failEngine("sender_unavailable", "The media sender could not be built.");
  }
  gst_bin_add(GST_BIN(pipeline), bin);  // the pipeline takes the floating reference
  GstSenderChain chain;
  chain.appsrc_ = member(bin, "src");
  chain.encoder_ = member(bin, "enc");
  chain.rate_ = member(bin, "rate");
  chain.size_ = member(bin, "size");
  const std::string padName = "sink_" + std::to_string(request.mline);
  GstRef<GstPad> sinkPad(gst_element_request_pad_simple(webrtc, padName.c_str()));
  GstRef<GstPad> srcPad(gst_element_get_static_pad(bin, "src"));
  if (sinkPad && request.msid && g_object_class_find_property(G_OBJECT_GET_CLASS(sinkPad.get()), "msid") != nullptr) {
    g_object_set(sinkPad.get(), "msid", request.msid->toUtf8().constData(), nullptr);
  }
  if (!sinkPad || !srcPad || gst_pad_link(srcPad.get(), sinkPad.get()) != GST_PAD_LINK_OK) {
    failEngine("sender_unavailable", "The media sender could not be linked.");
  }
  g_object_get(sinkPad.get(), "transceiver", native.out(), nullptr);
  gst_element_sync_state_with_parent(bin);
  return chain;
}

void GstSenderChain::apply(const EncoderSettings &settings, bool hasTrack) {
  if (encoder_ == nullptr) return;
  if (settings.videoKbps) g_object_set(encoder_, "bitrate", static_cast<guint>(*settings.videoKbps), nullptr);
  if (settings.audioBps) g_object_set(encoder_, "bitrate", static_cast<gint>(*settings.audioBps), nullptr);
  if (rate_ != nullptr) g_object_set(rate_, "max-rate", static_cast<gint>(settings.maxFramerate), nullptr);
  if (size_ != nullptr && hasTrack) {
    GstCapsRef caps(settings.width > 0 && settings.height > 0
                        ? gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                              settings.width, "height", G_TYPE_INT, settings.height, nullptr)
                        : gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr));
    g_object_set(size_, "caps", caps.get(), nullptr);
  }
}

}  // namespace qf::gst
