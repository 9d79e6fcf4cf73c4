#include "webrtc/engine/gst_media_recorder.h"

#include "core/async/shared_operation.h"
#include "platform/filesystem/file_system_error.h"
#include "webrtc/engine/gst_runtime.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace qf::gst {

namespace {

// What the recording took from its first frame: the picture size and frame rate it keeps.
struct RecordingPicture {
  bool pinned = false;
  gint rateNumerator = 0;
  gint rateDenominator = 1;
};

// The muxer cannot take a new picture format once the file has begun (a frame of another size fails
// the whole recording), and the camera's live profile may change the received size at any moment:
// the recording keeps the size (made even for the encoder) and the frame rate of its first frame,
// and a later frame of another size is scaled into it, with borders where its shape differs.
AppSrcCapsAdapter firstPictureCaps(GstElement *sizeFilter) {
  auto picture = std::make_shared<RecordingPicture>();
  return [picture, filter = GstRef<GstElement>::borrow(sizeFilter)](GstCaps *trackCaps) {
    GstCapsRef given(gst_caps_copy(trackCaps));
    GstVideoInfo info;
    if (!picture->pinned && gst_video_info_from_caps(&info, trackCaps)) {
      picture->pinned = true;
      picture->rateNumerator = GST_VIDEO_INFO_FPS_N(&info);
      picture->rateDenominator = std::max(1, GST_VIDEO_INFO_FPS_D(&info));
      const int width = std::max(2, GST_VIDEO_INFO_WIDTH(&info) & ~1);
      const int height = std::max(2, GST_VIDEO_INFO_HEIGHT(&info) & ~1);
      GstCapsRef kept(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width,
                                          "height", G_TYPE_INT, height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                                          nullptr));
      g_object_set(filter.get(), "caps", kept.get(), nullptr);
    }
    if (picture->pinned && gst_caps_get_size(given.get()) > 0) {
      gst_structure_set(gst_caps_get_structure(given.get(), 0), "framerate", GST_TYPE_FRACTION, picture->rateNumerator,
                        picture->rateDenominator, nullptr);
    }
    return given;
  };
}

}  // namespace

struct GstMediaRecorder::Shared {
  std::atomic<qint64> frames{0};
  std::atomic<bool> failed{false};
  SharedOperation<bool> finished;  // true: end of stream reached; false: an error ended it
};

GstMediaRecorder::GstMediaRecorder(QObject *context, const QString &path, std::shared_ptr<MediaTrackHub> track)
    : context_(context),
      pipeline_(GstPipeline::fromDescription(
          "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=4 leaky-type=downstream"
          " ! queue ! videoconvert ! videoscale ! capsfilter name=size caps=video/x-raw,format=I420"
          " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bframes=0 ! h264parse"
          " ! mp4mux ! fdsink name=file sync=false")),
      track_(std::move(track)),
      shared_(std::make_shared<Shared>()) {
  // The path never enters the pipeline: the sink gets the descriptor of a file made private here
  // (a sink that opens the path itself creates it under the umask, 0644).
  try {
    file_ = LocalFile::createExclusively(path);
  } catch (const FileSystemError &) {
    pipeline_.stop();
    throw std::runtime_error("recording_initialization_failed");
  }
  g_object_set(pipeline_.byName("file"), "fd", file_.descriptor(), nullptr);
  auto shared = shared_;
  QPointer<QObject> guard(context);
  pipeline_.setBusHandler([shared, guard](GstMessage *message) {
    const auto type = GST_MESSAGE_TYPE(message);
    if (type != GST_MESSAGE_EOS && type != GST_MESSAGE_ERROR) return;
    const bool reachedEnd = type == GST_MESSAGE_EOS;
    if (!reachedEnd) shared->failed = true;
    if (guard) postToUi(guard, [shared, reachedEnd]() mutable { shared->finished.succeed(reachedEnd); });
  });
  if (!pipeline_.play()) {
    pipeline_.stop();
    throw std::runtime_error("recording_initialization_failed");
  }
  GstElement *appsrc = pipeline_.byName("src");
  sinkToken_ = track_->addSink(appSrcFeeder(
      appsrc,
      [shared] {
        ++shared->frames;
        return true;
      },
      firstPictureCaps(pipeline_.byName("size"))));
}

GstMediaRecorder::~GstMediaRecorder() {
  if (sinkToken_ != 0) track_->removeSink(sinkToken_);
  pipeline_.stop();
}

QCoro::Task<std::pair<bool, std::optional<QString>>> GstMediaRecorder::stop() {
  if (sinkToken_ != 0) track_->removeSink(sinkToken_);
  sinkToken_ = 0;
  auto shared = shared_;
  if (shared->frames == 0 || shared->failed) {
    const bool noFrame = shared->frames == 0;
    releaseWriter();
    co_return std::pair{false, std::optional<QString>(noFrame ? QStringLiteral("recording_no_video_frame")
                                                              : QStringLiteral("recording_finalize_failed"))};
  }
  gst_app_src_end_of_stream(GST_APP_SRC(pipeline_.byName("src")));
  auto finished = shared->finished;
  QTimer::singleShot(kFinalizeTimeout, context_, [finished]() mutable {
    finished.fail(std::make_exception_ptr(std::runtime_error("recording_finalize_timeout")));
  });
  std::optional<QString> failure;
  try {
    const bool reachedEnd = co_await finished.result();
    if (!reachedEnd) failure = QStringLiteral("recording_finalize_failed");
  } catch (...) {
    failure = QStringLiteral("recording_finalize_timeout");
  }
  // A close that reports an error may have lost what the muxer wrote last.
  if (!releaseWriter() && !failure) failure = QStringLiteral("recording_finalize_failed");
  co_return std::pair{!failure.has_value(), failure};
}

bool GstMediaRecorder::releaseWriter() {
  pipeline_.stop();
  try {
    file_.close();
    return true;
  } catch (const FileSystemError &) {
    return false;
  }
}

}  // namespace qf::gst
