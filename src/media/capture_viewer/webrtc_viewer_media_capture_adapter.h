#pragma once
// Reaches the engine for a live view's captures: a PNG of the remote video's frame the view drew
// last, encoded as one step of the process-wide frame-capture coordinator (at most 32 MiB), and a
// video-only recording of the remote video track into the reservation's file with a recorder of its
// own. A start not yet dispatched is cancelled without touching the engine; a recorder that released
// itself without a clip ends the stop for good, any other stop failure may be retried. UI thread
// only.
#include "media/capture_viewer/viewer_capture_ports.h"

namespace qf {

class WebRTC;
class WebRtcFrameCaptureCoordinator;

class WebRtcViewerMediaCaptureAdapter final : public ViewerMediaCaptureAdapter {
 public:
  // Both outlive the adapter.
  WebRtcViewerMediaCaptureAdapter(WebRTC &webrtc, WebRtcFrameCaptureCoordinator *frames);

  ViewerRecordingStartAttempt beginRecording(RTCVideoRenderer *renderer, const QString &destinationPath) override;
  QCoro::Task<QByteArray> captureVideoFrame(RTCVideoRenderer *renderer) override;

 private:
  WebRTC *webrtc_;
  WebRtcFrameCaptureCoordinator *frames_;
};

}  // namespace qf
