#pragma once
// Owns one GStreamer pipeline. Bus messages are handed to a callback on the thread that posted
// them (a streaming thread or the caller's); the callback must only copy what it needs and post to
// the UI thread. stop() brings the pipeline to NULL, which joins its streaming threads; after it
// returns no callback runs again. Created, started and stopped on the UI thread.
#include "webrtc/engine/gst_holders.h"

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>

namespace qf::gst {

class GstPipeline {
 public:
  using BusHandler = std::function<void(GstMessage *message)>;

  explicit GstPipeline(const char *name);
  // Parses a launch description into the pipeline; throws std::runtime_error when it fails.
  static GstPipeline fromDescription(const std::string &description);
  ~GstPipeline();
  GstPipeline(GstPipeline &&other) noexcept;
  GstPipeline &operator=(GstPipeline &&) = delete;
  GstPipeline(const GstPipeline &) = delete;

  GstElement *element() const { return pipeline_.get(); }
  GstElement *byName(const char *name) const;  // borrowed reference

  void setBusHandler(BusHandler handler);
  bool play();
  void stop();
  bool isRunning() const { return running_; }

 private:
  GstPipeline() = default;
  static GstBusSyncReply onBusMessage(GstBus *bus, GstMessage *message, gpointer self);

  GstRef<GstElement> pipeline_;
  std::unique_ptr<BusHandler> handler_;
  bool running_ = false;
};

// Live pipelines that have not been stopped, for the engine's own checks.
int livePipelineCount();

}  // namespace qf::gst
