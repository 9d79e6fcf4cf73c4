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

namespace {

// A buffer for another pipeline that reads the source's memory in place and holds the source's buffer,
// mapped, until that pipeline lets go of it; null when the memory cannot be mapped. The source's pool
// then gets its buffer back whole, to fill again: a copy that shared the memory would make the pool drop
// a buffer whose memory others still hold, and allocate a fresh one for every picture.
GstBuffer *heldView(GstBuffer *buffer) {
  struct Held {
    GstBuffer *buffer;
    GstMapInfo map;
  };
  auto held = std::make_unique<Held>(Held{gst_buffer_ref(buffer), GstMapInfo{}});
  if (!gst_buffer_map(buffer, &held->map, GST_MAP_READ)) {
    gst_buffer_unref(held->buffer);
    return nullptr;
  }
  const gsize size = held->map.size;
  auto *data = const_cast<guint8 *>(held->map.data);  // read only: the memory is flagged so
  GstBuffer *view =
      gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, data, size, 0, size, held.release(), [](gpointer user) {
        auto *held = static_cast<Held *>(user);
        gst_buffer_unmap(held->buffer, &held->map);
        gst_buffer_unref(held->buffer);
        delete held;
      });
  gst_buffer_copy_into(view, buffer, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_META), 0,
                       static_cast<gsize>(-1));
  return view;
}

}  // namespace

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
    GstBuffer *pushed = heldView(buffer);
    if (pushed == nullptr) return;
    pushUntimed(feeder->appsrc.get(), pushed);
  };
}

void pushUntimed(GstElement *appsrc, GstBuffer *buffer) {
  GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
  gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);  // takes it
}

}  // namespace qf::gst
