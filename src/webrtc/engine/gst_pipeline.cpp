#include "webrtc/engine/gst_pipeline.h"

#include <atomic>
#include <stdexcept>

namespace qf::gst {

namespace {
std::atomic<int> livePipelines{0};
}

int livePipelineCount() { return livePipelines.load(); }

GstPipeline::GstPipeline(const char *name) {
  pipeline_ = gst_pipeline_new(name);
  gst_object_ref_sink(pipeline_);
  ++livePipelines;
}

GstPipeline GstPipeline::fromDescription(const std::string &description) {
  GError *error = nullptr;
  GstElement *parsed = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (parsed == nullptr || error != nullptr) {
    if (error != nullptr) g_error_free(error);
    if (parsed != nullptr) gst_object_unref(parsed);
    throw std::runtime_error("The media pipeline could not be built.");
  }
  GstPipeline pipeline;
  pipeline.pipeline_ = parsed;
  if (g_object_is_floating(parsed)) gst_object_ref_sink(parsed);
  ++livePipelines;
  return pipeline;
}

GstPipeline::GstPipeline(GstPipeline &&other) noexcept
    : pipeline_(other.pipeline_), handler_(other.handler_), running_(other.running_) {
  other.pipeline_ = nullptr;
  other.handler_ = nullptr;
  other.running_ = false;
  if (pipeline_ != nullptr && handler_ != nullptr) {
    GstBus *bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, &GstPipeline::onBusMessage, handler_, nullptr);
    gst_object_unref(bus);
  }
}

GstPipeline::~GstPipeline() {
  if (pipeline_ == nullptr) return;
  stop();
  gst_object_unref(pipeline_);
  delete handler_;
  --livePipelines;
}

GstElement *GstPipeline::byName(const char *name) const {
  GstElement *found = gst_bin_get_by_name(GST_BIN(pipeline_), name);
  if (found != nullptr) gst_object_unref(found);  // the pipeline keeps it alive
  return found;
}

void GstPipeline::setBusHandler(BusHandler handler) {
  GstBus *bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  delete handler_;
  handler_ = new BusHandler(std::move(handler));
  gst_bus_set_sync_handler(bus, &GstPipeline::onBusMessage, handler_, nullptr);
  gst_object_unref(bus);
}

GstBusSyncReply GstPipeline::onBusMessage(GstBus *, GstMessage *message, gpointer handler) {
  (*static_cast<BusHandler *>(handler))(message);
  gst_message_unref(message);
  return GST_BUS_DROP;
}

bool GstPipeline::play() {
  running_ = true;
  return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void GstPipeline::stop() {
  if (pipeline_ == nullptr) return;
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  running_ = false;
  GstBus *bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
}

}  // namespace qf::gst
