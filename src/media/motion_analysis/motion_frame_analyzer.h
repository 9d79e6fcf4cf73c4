#pragma once
// Turns one encoded camera frame into a luminance raster without decoding on the UI thread: the
// byte checks run here, the header check and decode on the analyser's own worker thread
// ("quillfence-motion-frame-decoder"), started on the first analysis and never restarted. Several
// analyses may be outstanding; each gets its own frame. Failures are MotionDetectionException.
// UI thread; dispose() before destruction, or the destructor joins the worker.
#include "domain/motion/motion_detection_config.h"
#include "media/motion_analysis/motion_luminance_frame.h"

#include <QByteArray>

#include <QCoroTask>

#include <memory>

namespace qf {

namespace motion_analysis_detail {
class MotionFrameDecodeWorker;
}

class MotionFrameAnalyzer {
 public:
  MotionFrameAnalyzer();
  ~MotionFrameAnalyzer();
  MotionFrameAnalyzer(const MotionFrameAnalyzer &) = delete;
  MotionFrameAnalyzer &operator=(const MotionFrameAnalyzer &) = delete;

  QCoro::Task<MotionLuminanceFrame> analyze(QByteArray encoded, MotionDetectionConfig config);
  // Once: fails pending analyses with `disposed` and ends the worker thread.
  QCoro::Task<> dispose();

  // The worker thread, once started (tests check that decoding never runs on the caller's thread).
  const void *workerThreadForTesting() const;

 private:
  std::shared_ptr<motion_analysis_detail::MotionFrameDecodeWorker> worker_;
  bool disposed_ = false;
};

}  // namespace qf
