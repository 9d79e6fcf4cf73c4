/*
 * Lets senders that want the same encoding of one track share a single x264 pipeline. acquire
 * reduces the request to a Key and looks it up in a process-wide map of weak pointers, building an
 * encoder if no live one is found. The constructor starts the pipeline and then subscribes it to
 * the track. Raw pictures enter at the appsrc named src, and encoded samples leave through the
 * appsink callback into encoded_. Destruction undoes this in reverse and clears the map entry.
 */
#include "webrtc/engine/gst_shared_video_encoder.h"

#include "webrtc/engine/engine_error.h"
#include "webrtc/engine/gst_i420_feeder.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace qf::gst {

namespace {

std::mutex encodersMutex;
// Weak pointers, so the map does not keep an encoder running. Hold encodersMutex while using the
// returned reference.
std::map<SharedVideoEncoder::Key, std::weak_ptr<SharedVideoEncoder>> &runningEncoders() {
  static std::map<SharedVideoEncoder::Key, std::weak_ptr<SharedVideoEncoder>> encoders;
  return encoders;
}
std::atomic<int> liveEncoders{0};

// Both queues ahead of the encoder hold two pictures and drop the oldest, so a slow encoder loses
// pictures instead of adding delay.
std::string encoderDescription(const EncoderSettings &settings) {
  std::ostringstream description;
  description << "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=2 leaky-type=downstream"
              << " ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream"
              << " ! videoconvert ! videoscale ! videorate drop-only=true max-rate=" << settings.maxFramerate
              << " ! video/x-raw,format=I420";
  // One positive side alone is ignored and the picture keeps its captured size.
  if (settings.width > 0 && settings.height > 0) {
    description << ",width=" << settings.width << ",height=" << settings.height;
  }
  // An unset bitrate becomes 2500 kbit/s. With key-int-max=60, a 30 fps stream gets a keyframe at
  // least every two seconds without a request.
  description << " ! x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=60 bframes=0"
              << " bitrate=" << settings.videoKbps.value_or(2500)
              << " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"
              << " ! appsink name=sink sync=false max-buffers=8 drop=true";
  return description.str();
}

GstPipeline encoderPipeline(const EncoderSettings &settings) {
  try {
    return GstPipeline::fromDescription(encoderDescription(settings));
  } catch (const std::runtime_error &) {
    failEngine("sender_unavailable", "The media sender could not be built.");
  }
}

}  // namespace

bool SharedVideoEncoder::Key::operator<(const Key &other) const {
  // An unset videoKbps sorts before any set value, so it makes a key of its own, even beside an
  // explicit 2500.
  return std::tie(track, videoKbps, maxFramerate, width, height) <
         std::tie(other.track, other.videoKbps, other.maxFramerate, other.width, other.height);
}

bool SharedVideoEncoder::Key::operator==(const Key &other) const { return !(*this < other) && !(other < *this); }

SharedVideoEncoder::Key SharedVideoEncoder::keyFor(const MediaTrackHub &track, const EncoderSettings &settings) {
  Key key{&track, settings.videoKbps, settings.maxFramerate, settings.width, settings.height};
  // A sender that asks for the picture at its captured size adds no constraint: it shares the
  // encoder of senders that applied their encoding before the first picture arrived.
  if (key.width == track.width() && key.height == track.height()) key.width = key.height = 0;
  return key;
}

std::shared_ptr<SharedVideoEncoder> SharedVideoEncoder::acquire(const std::shared_ptr<MediaTrackHub> &track,
                                                                const EncoderSettings &settings) {
  const Key key = keyFor(*track, settings);
  // Held through construction, so two callers with the same key cannot both build an encoder.
  std::lock_guard lock(encodersMutex);
  auto &encoders = runningEncoders();
  if (auto found = encoders.find(key); found != encoders.end()) {
    if (auto running = found->second.lock()) return running;
  }
  // The pipeline must be built from the normalised size: 1280x720 asked of a 1280x720 track is 0x0
  // here, which leaves the size out of the caps.
  EncoderSettings applied = settings;
  applied.width = key.width;
  applied.height = key.height;
  std::shared_ptr<SharedVideoEncoder> encoder(new SharedVideoEncoder(track, applied, key));
  encoders[key] = encoder;
  return encoder;
}

int SharedVideoEncoder::liveCount() { return liveEncoders.load(); }

SharedVideoEncoder::SharedVideoEncoder(std::shared_ptr<MediaTrackHub> track, const EncoderSettings &settings, Key key)
    : track_(std::move(track)),
      key_(key),
      encoded_(track_->id(), QStringLiteral("encoded"), track_->label()),
      pipeline_(encoderPipeline(settings)) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink *appsink, gpointer data) -> GstFlowReturn {
    GstSampleRef sample(gst_app_sink_pull_sample(appsink));
    if (sample) static_cast<MediaTrackHub *>(data)->push(sample.get());
    return GST_FLOW_OK;
  };
  // The callback gets the address of encoded_, which is declared before pipeline_ and is therefore
  // destroyed after it. Set before play() so that the first sample finds it.
  gst_app_sink_set_callbacks(GST_APP_SINK(pipeline_.byName("sink")), &callbacks, &encoded_, nullptr);
  if (!pipeline_.play()) {
    pipeline_.stop();
    failEngine("sender_unavailable", "The media sender could not be started.");
  }
  // Subscribed and counted after a successful start, because the destructor does not run when the
  // constructor throws.
  trackToken_ = track_->addSink(i420AppSrcFeeder(pipeline_.byName("src")));
  ++liveEncoders;
}

SharedVideoEncoder::~SharedVideoEncoder() {
  // The feed is cut before the pipeline it pushes into stops.
  track_->removeSink(trackToken_);
  pipeline_.stop();
  --liveEncoders;
  std::lock_guard lock(encodersMutex);
  auto &encoders = runningEncoders();
  // The entry goes only if expired: a live encoder registered under the same key in the meantime
  // must stay.
  if (auto found = encoders.find(key_); found != encoders.end() && found->second.expired()) encoders.erase(found);
}

void SharedVideoEncoder::requestKeyFrame() {
  // Sent upstream from the sink it reaches the encoder, which answers with the next picture.
  GstElement *sink = pipeline_.byName("sink");
  gst_element_send_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

}  // namespace qf::gst
