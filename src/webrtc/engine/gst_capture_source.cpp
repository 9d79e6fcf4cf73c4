/*
 * Builds GStreamer launch descriptions for a camera, microphone or test signal and moves the
 * resulting samples into a track hub. The two factories only assemble the pipeline, with an
 * appsink named "sink" at its end; start() then attaches the callbacks and sets it playing.
 * Samples are pushed to the hub straight from the appsink callback, while the first sample or the
 * first error is posted to the UI thread. One atomic flag, shared by the callbacks and the object,
 * decides which of the two outcomes is reported.
 */
#include "webrtc/engine/gst_capture_source.h"

#include "webrtc/engine/gst_frame_number_strip.h"
#include "webrtc/engine/gst_runtime.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <QPointer>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>

namespace qf::gst {

namespace {

// Wraps a value in double quotes and puts a backslash before quotes and backslashes, so a"b
// becomes "a\"b". Without it a quote or a space in a name could end the property and the rest
// would be parsed as pipeline text.
std::string quoted(const QString &value) {
  // Device names reach the launch description only as quoted property values.
  std::string text = value.toStdString();
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Numbers each picture that reaches the sink, drawing the number into it (made writable first: a
// picture the rate converter repeats is shared).
void numberPicturesAt(GstElement *sink) {
  // The pad comes with a new reference, which the holder gives back; the probe stays on the pad.
  const GstRef<GstPad> pad(gst_element_get_static_pad(sink, "sink"));
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad *pad, GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
        // The counter belongs to the probe: it is allocated with it and deleted by the destroy
        // callback at the end of this call.
        auto *next = static_cast<std::atomic<quint32> *>(data);
        const GstCapsRef caps(gst_pad_get_current_caps(pad));
        GstVideoInfo video;
        if (!caps || !gst_video_info_from_caps(&video, caps.get())) return GST_PAD_PROBE_OK;
        // This call takes over the probe's reference and may return a different buffer, so the
        // result must be stored back into the probe info before any return, even if mapping then
        // fails.
        GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &video, buffer, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
        // The counter starts at 0 and moves on only for pictures that are drawn. The strip shows
        // its low 16 bits, so at 30 pictures a second the numbers start again after about 36
        // minutes.
        drawFrameNumberStrip(static_cast<uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_FRAME_WIDTH(&frame),
                             GST_VIDEO_FRAME_HEIGHT(&frame), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                             next->fetch_add(1));
        gst_video_frame_unmap(&frame);
        return GST_PAD_PROBE_OK;
      },
      new std::atomic<quint32>(0), [](gpointer data) { delete static_cast<std::atomic<quint32> *>(data); });
}

}  // namespace

GstCaptureSource::GstCaptureSource(GstPipeline pipeline, std::shared_ptr<MediaTrackHub> hub)
    : pipeline_(std::move(pipeline)), hub_(std::move(hub)), reported_(std::make_shared<std::atomic<bool>>(false)) {}

GstCaptureSource::~GstCaptureSource() { stop(); }

std::unique_ptr<GstCaptureSource> GstCaptureSource::video(const VideoCaptureRequest &request,
                                                          std::shared_ptr<MediaTrackHub> hub) {
  std::ostringstream description;
  if (request.testPattern && request.darkRoom) {
    // The room is the compositor's first input and fills the picture; the light is sink_1, placed
    // by its top left corner. At 640x480 that is x = 320 + 5 - 1 = 324 and y = 240 + 3 - 1 = 242.
    // This scene wins when frame numbers are asked for too.
    description << "videotestsrc is-live=true pattern=solid-color foreground-color=0xff030303 ! video/x-raw,width="
                << request.width << ",height=" << request.height
                << " ! compositor name=room sink_1::xpos=" << request.width / 2 + request.width / 128 - 1
                << " sink_1::ypos=" << request.height / 2 + request.height / 128 - 1;
  } else if (request.testPattern && request.frameNumbers) {
    // The ball moves above the strip of numbers and the black rows below it.
    const int below = request.height - frameNumberStripRows(request.height).top;
    // A negative border makes videobox add rows. At 480 rows the strip starts at 360, so the ball
    // gets 360 rows and 120 black ones are added below.
    description << "videotestsrc is-live=true pattern=ball ! video/x-raw,width=" << request.width
                << ",height=" << request.height - below << " ! videobox fill=black bottom=-" << below;
  } else if (request.testPattern) {
    description << "videotestsrc is-live=true pattern=ball";
  } else {
    description << "v4l2src";
    if (request.devicePath) description << " device=" << quoted(*request.devicePath);
  }
  // The shared tail fixes format, size and rate whatever the source delivers. The appsink hands
  // samples on as they arrive and drops the oldest when two are already waiting, so a slow reader
  // does not hold up the source.
  description << " ! videoconvert ! videoscale ! videorate ! video/x-raw,format=BGRx,width=" << request.width
              << ",height=" << request.height << ",framerate=" << request.frameRate << "/1,pixel-aspect-ratio=1/1"
              << " ! appsink name=sink sync=false max-buffers=2 drop=true";
  // The light is a second chain, so it can only follow the finished first one; "room." links it to
  // the compositor by name.
  if (request.testPattern && request.darkRoom) {
    description << " videotestsrc is-live=true pattern=solid-color foreground-color=0xffffffff"
                << " ! video/x-raw,width=2,height=2 ! room.";
  }
  GstPipeline pipeline = GstPipeline::fromDescription(description.str());
  // Added before the pipeline plays, so the first picture is number 0.
  if (request.testPattern && !request.darkRoom && request.frameNumbers) numberPicturesAt(pipeline.byName("sink"));
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<GstCaptureSource>(new GstCaptureSource(std::move(pipeline), std::move(hub)));
}

std::unique_ptr<GstCaptureSource> GstCaptureSource::audio(const AudioCaptureRequest &request,
                                                          std::shared_ptr<MediaTrackHub> hub) {
  std::ostringstream description;
  if (request.testPattern) {
    description << "audiotestsrc is-live=true wave=sine freq=440 volume="
                << std::clamp(request.testToneVolume, 0.0, 1.0) << " samplesperbuffer=960";
  } else {
    description << "pulsesrc";
    if (request.device) description << " device=" << quoted(*request.device);
  }
  description << " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved"
              << " ! appsink name=sink sync=false max-buffers=8 drop=true";
  return std::unique_ptr<GstCaptureSource>(
      new GstCaptureSource(GstPipeline::fromDescription(description.str()), std::move(hub)));
}

// Handlers are installed before play(), so neither an early sample nor an early error is missed.
// The reported flag is not cleared again, so one object reports one outcome in its whole life.
void GstCaptureSource::start(QObject *context, std::function<void()> firstSample, std::function<void(QString)> failed) {
  // What the callbacks need, held apart from the GstCaptureSource so that they do not refer back
  // to it.
  struct Shared {
    std::shared_ptr<MediaTrackHub> hub;
    std::shared_ptr<std::atomic<bool>> reported;
    QPointer<QObject> context;
    std::function<void()> firstSample;
    std::function<void(QString)> failed;
  };
  auto shared = std::make_shared<Shared>(Shared{hub_, reported_, context, std::move(firstSample), std::move(failed)});
  GstElement *sink = pipeline_.byName("sink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink *appsink, gpointer data) -> GstFlowReturn {
    auto *shared = static_cast<std::shared_ptr<Shared> *>(data)->get();
    GstSampleRef sample(gst_app_sink_pull_sample(appsink));
    if (!sample) return GST_FLOW_OK;
    shared->hub->push(sample.get());
    // exchange() returns the old value, so exactly one caller sees false, even when a sample and
    // an error race on different threads. Later samples still reach the hub.
    if (!shared->reported->exchange(true) && shared->context) {
      auto done = shared->firstSample;
      postToUi(shared->context, [done] { done(); });
    }
    return GST_FLOW_OK;
  };
  // The C callback takes a plain pointer, so it gets a heap copy of the shared_ptr, deleted when
  // the appsink drops its callbacks.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<Shared>(shared),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });
  pipeline_.setBusHandler([shared](GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return;
    GErrorHolder error;
    gst_message_parse_error(message, error.out(), nullptr);
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("capture failed");
    if (!shared->reported->exchange(true) && shared->context) {
      auto failed = shared->failed;
      postToUi(shared->context, [failed, text] { failed(text); });
    }
  });
  // A failed start may also put an error on the bus; the flag lets only the first of the two
  // through.
  if (!pipeline_.play() && !reported_->exchange(true)) {
    auto failed = shared->failed;
    postToUi(context, [failed] { failed(QStringLiteral("The capture device could not be started.")); });
  }
}

void GstCaptureSource::stop() { pipeline_.stop(); }

}  // namespace qf::gst
