/*
 * Wraps a GStreamer pipeline as a move-only object, built empty under a name or parsed from launch
 * text, and counts the live ones across the process. The bus holds a raw pointer to the
 * heap-allocated handler_, so code that replaces or frees the handler first detaches it from the
 * bus. Moving hands over the pipeline, its handler and its place in the count.
 */
#include "webrtc/engine/gst_pipeline.h"

#include <atomic>
#include <stdexcept>

namespace qf::gst {

namespace {
std::atomic<int> livePipelines{0};
}

int livePipelineCount() { return livePipelines.load(); }

GstPipeline::GstPipeline(const char *name) : pipeline_(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(name)))) {
  ++livePipelines;
}

GstPipeline GstPipeline::fromDescription(const std::string &description) {
  GErrorHolder error;
  GstElement *parsed = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, error.out());
  // A parsed pipeline may come floating or not; either way the holder ends up with one reference.
  if (parsed != nullptr && g_object_is_floating(parsed)) gst_object_ref_sink(parsed);
  GstRef<GstElement> element(parsed);
  if (!element || error) throw std::runtime_error("The media pipeline could not be built.");
  GstPipeline pipeline;
  pipeline.pipeline_ = std::move(element);
  // The private default constructor does not count, so the count goes up here, once parsing has
  // succeeded.
  ++livePipelines;
  return pipeline;
}

GstPipeline::GstPipeline(GstPipeline &&other) noexcept
    : pipeline_(std::move(other.pipeline_)), handler_(std::move(other.handler_)), running_(other.running_) {
  other.running_ = false;
  if (pipeline_ && handler_) {
    GstRef<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    gst_bus_set_sync_handler(bus.get(), &GstPipeline::onBusMessage, handler_.get(), nullptr);
  }
}

GstPipeline::~GstPipeline() {
  // A moved-from object holds no pipeline and must not lower the count: one pipeline moved once
  // still counts as 1.
  if (!pipeline_) return;
  stop();  // detaches the bus handler before it goes
  pipeline_.reset();
  --livePipelines;
}

GstElement *GstPipeline::byName(const char *name) const {
  // The pipeline keeps the element alive: the caller borrows it.
  return GstRef<GstElement>(gst_bin_get_by_name(GST_BIN(pipeline_.get()), name)).get();
}

void GstPipeline::setBusHandler(BusHandler handler) {
  GstRef<GstBus> bus(gst_element_get_bus(pipeline_.get()));
  // Detach first: the next assignment frees the old function, which the bus still points to.
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  handler_ = std::make_unique<BusHandler>(std::move(handler));
  gst_bus_set_sync_handler(bus.get(), &GstPipeline::onBusMessage, handler_.get(), nullptr);
}

GstBusSyncReply GstPipeline::onBusMessage(GstBus *, GstMessage *message, gpointer handler) {
  GstMessageRef dropped(message);  // a sync handler that drops a message releases it
  (*static_cast<BusHandler *>(handler))(message);
  return GST_BUS_DROP;
}

bool GstPipeline::play() {
  running_ = true;
  // An asynchronous change counts as success, so true can come before PLAYING is reached.
  return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void GstPipeline::stop() {
  if (!pipeline_) return;
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  running_ = false;
  GstRef<GstBus> bus(gst_element_get_bus(pipeline_.get()));
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  gst_bus_set_flushing(bus.get(), TRUE);
}

}  // namespace qf::gst
