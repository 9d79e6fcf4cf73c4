#pragma once
// Records one video track hub into an MP4 file (x264enc, mp4mux). Stopping sends end-of-stream,
// waits for the muxer to finish the file, then releases the file writer; the outcome is the
// release receipt the channel protocol defines. UI thread only.
#include "core/strict_json.h"
#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/media_track_hub.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace qf::gst {

class GstMediaRecorder {
 public:
  static constexpr std::chrono::seconds kFinalizeTimeout{10};

  // Throws std::runtime_error when the pipeline cannot be built or started; the file writer is
  // released by then.
  GstMediaRecorder(QObject *context, const QString &path, std::shared_ptr<MediaTrackHub> track);
  ~GstMediaRecorder();

  // Finishes the file and releases the writer. Result: (clipFinalized, failureCode).
  QCoro::Task<std::pair<bool, std::optional<QString>>> stop();

 private:
  struct Shared;
  QObject *context_;
  GstPipeline pipeline_;
  std::shared_ptr<MediaTrackHub> track_;
  int sinkToken_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qf::gst
