#include "webrtc/engine/gst_media_recorder.h"

#include "core/async/shared_operation.h"
#include "platform/filesystem/file_system_error.h"
#include "webrtc/engine/gst_runtime.h"

#include <gst/app/gstappsrc.h>

#include <QPointer>
#include <QTimer>

#include <stdexcept>

namespace qf::gst {

struct GstMediaRecorder::Shared {
  std::atomic<qint64> frames{0};
  std::atomic<bool> failed{false};
  SharedOperation<bool> finished;  // true: end of stream reached; false: an error ended it
};

GstMediaRecorder::GstMediaRecorder(QObject *context, const QString &path, std::shared_ptr<MediaTrackHub> track)
    : context_(context),
      pipeline_(GstPipeline::fromDescription(
          "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=4 leaky-type=downstream"
          " ! queue ! videoconvert ! video/x-raw,format=I420"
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
  sinkToken_ = track_->addSink(appSrcFeeder(appsrc, [shared] {
    ++shared->frames;
    return true;
  }));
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
