#pragma once
// Encoded frames of the one active local video track of Camera Mode, captured through the
// process-wide frame capture coordinator. A capture fails when the camera is not active, when the
// stream has not exactly one enabled video track, or when the track changed while its frame was
// taken (a lens switch). close() only stops later captures. UI thread.
#include "media/motion_analysis/motion_encoded_frame_source.h"

#include <QPointer>

namespace qf {

class CameraCaptureController;
class WebRtcFrameCaptureCoordinator;

class WebRtcMotionFrameSource final : public MotionEncodedFrameSource {
 public:
  // Neither is owned; the coordinator must outlive the source.
  WebRtcMotionFrameSource(CameraCaptureController *captureController, WebRtcFrameCaptureCoordinator *coordinator);

  QCoro::Task<QByteArray> captureEncodedFrame(std::int64_t maximumEncodedBytes) override;
  QCoro::Task<> close() override;

 private:
  QPointer<CameraCaptureController> captureController_;
  WebRtcFrameCaptureCoordinator *coordinator_;
  bool closed_ = false;
};

}  // namespace qf
