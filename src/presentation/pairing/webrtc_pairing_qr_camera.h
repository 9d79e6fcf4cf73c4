#pragma once
// The QR scanner's camera over the WebRTC engine: the first video input of the engine's device
// list, captured without audio and drawn by one of the engine's texture renderers, whose pictures
// are handed on as frames while the camera runs. No video input on the list is reported as
// `unsupported`, so the scanner offers the typed key instead. The torch exists only where the track
// reports one. A stop while a start is under way wins: the start gives the capture back and ends
// quietly. UI thread only.
#include "presentation/pairing/pairing_qr_camera.h"
#include "webrtc/channel/media_stream_native.h"

#include <functional>
#include <memory>

namespace qf {

class RTCVideoRenderer;
class WebRTC;

class WebRtcPairingQrCamera final : public PairingQrCamera {
  Q_OBJECT

 public:
  explicit WebRtcPairingQrCamera(WebRTC &webrtc, QObject *parent = nullptr);
  ~WebRtcPairingQrCamera() override;

  PairingQrCameraState state() const override { return state_; }
  QCoro::Task<> start() override;
  QCoro::Task<> stop() override;
  QCoro::Task<> toggleTorch() override;
  QCoro::Task<> release() override;

 private:
  void setState(PairingQrCameraState state);
  QCoro::Task<> releaseStream();

  WebRTC *webrtc_;
  std::unique_ptr<RTCVideoRenderer> renderer_;
  bool rendererInitialized_ = false;
  MediaStreamPtr stream_;
  PairingQrCameraState state_;
  quint64 generation_ = 0;
  bool released_ = false;
};

// The scanner's camera factory over one engine, which must outlive every camera it makes.
std::function<std::unique_ptr<PairingQrCamera>()> webRtcPairingQrCameras(WebRTC &webrtc);

}  // namespace qf
