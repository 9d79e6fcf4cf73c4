#pragma once
// The least live video work on loopback, as one plain GStreamer pipeline with nothing of the engine
// around it: the engine's test picture at the given size and rate, the engine's encoder settings
// (x264, zero latency, ultrafast), and one parser and decoder per viewer (the engine's decoder) to
// BGRx pictures in an application sink. RTP packetising is left out: without the session's
// description the decoder refuses the depacketised stream's first caps, and it costs little beside
// encoding and decoding. The live benchmarks measure it in
// the same run as their own path, as the limit that path cannot beat by much. GStreamer must be
// initialised (the engine does it).
#include "bench/support/live_video_measurement.h"
#include "support/webrtc_loopback_peers.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QElapsedTimer>

#include <atomic>
#include <sstream>
#include <string>

namespace qf::bench {

class BareLivePipeline {
 public:
  BareLivePipeline(int width, int height, int frameRate, int viewers) {
    std::ostringstream description;
    description << "videotestsrc is-live=true pattern=ball ! video/x-raw,width=" << width << ",height=" << height
                << ",framerate=" << frameRate << "/1 ! videoconvert ! video/x-raw,format=I420"
                << " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=60 bframes=0 bitrate=2500"
                << " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"
                << " ! tee name=split";
    for (int viewer = 0; viewer < viewers; ++viewer) {
      description << " split. ! queue ! h264parse ! " << decoder()
                  << " ! videoconvert ! video/x-raw,format=BGRx ! appsink name=sink" << viewer
                  << " sync=false max-buffers=2 drop=true emit-signals=false";
    }
    GError *error = nullptr;
    pipeline_ = gst_parse_launch(description.str().c_str(), &error);
    if (error != nullptr) g_error_free(error);
    if (pipeline_ == nullptr) return;
    for (int viewer = 0; viewer < viewers; ++viewer) {
      const std::string name = "sink" + std::to_string(viewer);
      GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline_), name.c_str());
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = [](GstAppSink *appSink, gpointer counter) {
        GstSample *sample = gst_app_sink_pull_sample(appSink);
        if (sample != nullptr) gst_sample_unref(sample);
        static_cast<std::atomic<int> *>(counter)->fetch_add(1);
        return GST_FLOW_OK;
      };
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &frames_, nullptr);
      gst_object_unref(sink);
    }
  }
  ~BareLivePipeline() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  BareLivePipeline(const BareLivePipeline &) = delete;
  BareLivePipeline &operator=(const BareLivePipeline &) = delete;

  bool valid() const { return pipeline_ != nullptr; }
  bool play() { return valid() && gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }
  int frames() const { return frames_.load(); }

  // Seconds from building the pipeline to its first decoded picture; negative when none came.
  static double firstFrameSeconds(int width, int height, int frameRate) {
    QElapsedTimer clock;
    clock.start();
    BareLivePipeline pipeline(width, height, frameRate, 1);
    if (!pipeline.play()) return -1;
    if (!testing::waitUntil([&] { return pipeline.frames() >= 1; }, 60000)) return -1;
    return clock.nsecsElapsed() / 1e9;
  }

  // Process CPU seconds per wall second of the pipeline once it delivers, over `windowMs`.
  static double cpuShare(int width, int height, int frameRate, int viewers, int windowMs) {
    BareLivePipeline pipeline(width, height, frameRate, viewers);
    if (!pipeline.play() || !testing::waitUntil([&] { return pipeline.frames() > 5 * viewers; }, 60000)) return -1;
    const double before = cpuSeconds();
    QElapsedTimer window;
    window.start();
    testing::waitUntil([] { return false; }, windowMs);
    return (cpuSeconds() - before) / (window.nsecsElapsed() / 1e9);
  }

 private:
  // The engine's decoder: the first of its choices that is installed.
  static const char *decoder() {
    for (const char *name : {"openh264dec", "avdec_h264"}) {
      if (GstElementFactory *factory = gst_element_factory_find(name)) {
        gst_object_unref(factory);
        return name;
      }
    }
    return "avdec_h264";
  }

  GstElement *pipeline_ = nullptr;
  std::atomic<int> frames_{0};
};

}  // namespace qf::bench
