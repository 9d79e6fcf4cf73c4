#pragma once
// Records one video track hub into an MP4 file (x264enc, mp4mux), at the picture size and frame rate
// of its first frame: later frames of another size are scaled into it. The recorder creates the file
// itself, exclusively, owner-only (0600) and without following a link, and hands its descriptor to
// the pipeline, so the plaintext is private from its first byte whatever the process's umask.
// Stopping sends end-of-stream, waits for the muxer to finish the file, then releases the file
// writer; the outcome is the release receipt the channel protocol defines. UI thread only.
#include "core/strict_json.h"
#include "platform/filesystem/local_file_layer.h"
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

  // Throws std::runtime_error when the file cannot be created (an existing entry at the path
  // included) or the pipeline cannot be built or started; the file writer is released by then.
  GstMediaRecorder(QObject *context, const QString &path, std::shared_ptr<MediaTrackHub> track);
  ~GstMediaRecorder();

  // Finishes the file and releases the writer. Result: (clipFinalized, failureCode).
  QCoro::Task<std::pair<bool, std::optional<QString>>> stop();

 private:
  struct Shared;
  // Releases the pipeline's writer, then closes the file; false when the close reports an error.
  bool releaseWriter();

  QObject *context_;
  LocalFile file_;  // declared before the pipeline, so the pipeline is gone before it closes
  GstPipeline pipeline_;
  std::shared_ptr<MediaTrackHub> track_;
  int sinkToken_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qf::gst
