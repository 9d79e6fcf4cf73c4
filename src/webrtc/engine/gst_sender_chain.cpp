#include "webrtc/engine/gst_sender_chain.h"

#include "webrtc/engine/engine_error.h"

#include <gst/video/video.h>

#include <sstream>

namespace qf::gst {

namespace {

std::string senderDescription(const GstSenderChain::Request &request) {
  std::ostringstream description;
  const std::string ssrc = std::to_string(request.ssrc);
  if (request.kind == QLatin1String("video")) {
    // Encoded access units are best not dropped on the way (a lost one spoils the picture until
    // the next keyframe), so about a second of them is held; older ones go when nothing drains.
    description << "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=30 leaky-type=downstream"
                << " ! queue max-size-buffers=30 max-size-bytes=0 max-size-time=0"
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

// Streaming thread of the peer pipeline: a keyframe request (a receiver's picture loss report)
// stops at the appsrc; it is handed to the shared encoder instead.
GstPadProbeReturn onUpstreamEvent(GstPad *, GstPadProbeInfo *info, gpointer data) {
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  auto &route = *static_cast<std::shared_ptr<GstSenderChain::KeyFrameRoute> *>(data)->get();
  std::shared_ptr<SharedVideoEncoder> encoder;
  {
    std::lock_guard lock(route.mutex);
    encoder = route.encoder.lock();
  }
  if (encoder) encoder->requestKeyFrame();
  return GST_PAD_PROBE_DROP;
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
  if (request.kind == QLatin1String("video")) {
    chain.keyFrames_ = std::make_shared<KeyFrameRoute>();
    GstRef<GstPad> appsrcPad(gst_element_get_static_pad(chain.appsrc_, "src"));
    gst_pad_add_probe(appsrcPad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &onUpstreamEvent,
                      new std::shared_ptr<KeyFrameRoute>(chain.keyFrames_),
                      [](gpointer data) { delete static_cast<std::shared_ptr<KeyFrameRoute> *>(data); });
  }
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

void GstSenderChain::apply(const EncoderSettings &settings) {
  if (encoder_ != nullptr && settings.audioBps)
    g_object_set(encoder_, "bitrate", static_cast<gint>(*settings.audioBps), nullptr);
}

void GstSenderChain::routeKeyFrames(const std::shared_ptr<SharedVideoEncoder> &encoder) {
  if (!keyFrames_) return;
  std::lock_guard lock(keyFrames_->mutex);
  keyFrames_->encoder = encoder;
}

}  // namespace qf::gst
