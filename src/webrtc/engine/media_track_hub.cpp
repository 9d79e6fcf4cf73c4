#include "webrtc/engine/media_track_hub.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <memory>
#include <utility>

namespace qf::gst {

MediaTrackHub::MediaTrackHub(QString id, QString kind, QString label)
    : id_(std::move(id)), kind_(std::move(kind)), label_(std::move(label)) {}

MediaTrackHub::~MediaTrackHub() = default;

int MediaTrackHub::addSink(Sink sink) {
  std::lock_guard lock(mutex_);
  int token = nextToken_++;
  sinks_.emplace(token, std::move(sink));
  return token;
}

void MediaTrackHub::removeSink(int token) {
  std::lock_guard lock(mutex_);
  sinks_.erase(token);
}

void MediaTrackHub::push(GstSample *sample) {
  if (!enabled_) return;
  if (isVideo()) {
    GstVideoInfo info;
    if (GstCaps *caps = gst_sample_get_caps(sample); caps != nullptr && gst_video_info_from_caps(&info, caps)) {
      width_ = GST_VIDEO_INFO_WIDTH(&info);
      height_ = GST_VIDEO_INFO_HEIGHT(&info);
    }
  }
  std::lock_guard lock(mutex_);
  last_ = GstSampleRef::borrow(sample);
  for (auto &[token, sink] : sinks_) sink(sample);
}

GstSampleRef MediaTrackHub::lastSample() const {
  std::lock_guard lock(mutex_);
  return last_;
}

MediaTrackHub::Sink appSrcFeeder(GstElement *appsrc, std::function<bool()> gate, AppSrcCapsAdapter adapt) {
  struct Feeder {
    GstRef<GstElement> appsrc;
    GstCapsRef caps;
  };
  auto feeder = std::make_shared<Feeder>(Feeder{GstRef<GstElement>::borrow(appsrc), {}});
  return [feeder, gate = std::move(gate), adapt = std::move(adapt)](GstSample *sample) {
    if (gate && !gate()) return;
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr) return;
    if (!feeder->caps || !gst_caps_is_equal(feeder->caps.get(), caps)) {
      feeder->caps = GstCapsRef::borrow(caps);
      const GstCapsRef given = adapt ? adapt(caps) : GstCapsRef::borrow(caps);
      gst_app_src_set_caps(GST_APP_SRC(feeder->appsrc.get()), given.get());
    }
    // The memory is shared; the timestamps are the receiving pipeline's own (do-timestamp).
    GstBuffer *copy = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(feeder->appsrc.get()), copy);  // takes the copy
  };
}

}  // namespace qf::gst
