#pragma once
// The camera media driver over the WebRTC engine: acquires the camera (and the microphone when
// asked) through getUserMedia with bounded 720p-class profiles verified by the delivered size,
// picks inputs by device id, feeds one preview renderer, and releases every track it acquired.
// A track whose stop the engine did not confirm is kept and retried, and stop() fails until it
// is released, so nobody reports the hardware off while it may still run. UI thread only.
#include "media/capture/camera_capture_types.h"
#include "webrtc/channel/media_stream_native.h"

#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qf {

class WebRTC;

// The driver's state errors carry the fixed messages as what().
class CameraMediaStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class CameraMediaUnsupportedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A track of the camera or microphone whose stop the engine did not confirm.
class CameraMediaReleaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebRtcCameraMediaDriver : public CameraMediaDriver {
 public:
  using GetUserMedia = std::function<QCoro::Task<MediaStreamPtr>(Json constraints)>;
  using EnumerateDevices = std::function<QCoro::Task<std::vector<MediaDeviceInfo>>()>;

  explicit WebRtcCameraMediaDriver(WebRTC &webrtc);
  WebRtcCameraMediaDriver(WebRTC &webrtc, GetUserMedia getUserMedia, EnumerateDevices enumerateDevices);
  ~WebRtcCameraMediaDriver() override;

  QCoro::Task<CameraMediaDescriptor> start(bool microphoneEnabled, bool preferFrontCamera) override;
  QCoro::Task<> stop() override;
  QCoro::Task<bool> switchCamera() override;
  QCoro::Task<CameraMediaDescriptor> selectCameraDevice(QString deviceId) override;
  QCoro::Task<> setTorchEnabled(bool enabled) override;
  QCoro::Task<> setMicrophoneEnabled(bool enabled) override;
  QCoro::Task<CameraAdvancedControlCapabilities> inspectAdvancedControls() override;
  QCoro::Task<> close() override;

  MediaStreamPtr localStream() const override { return currentStream_; }
  std::vector<CameraInputDevice> cameraDevices() const override { return devices_; }
  std::optional<QString> selectedCameraDeviceId() const override { return selected_; }
  RTCVideoRenderer *renderer() const override;

  // Tracks whose release the engine has not confirmed yet.
  std::size_t unreleasedTrackCount() const { return unreleased_.size(); }

 private:
  struct AcquiredStream {
    MediaStreamPtr stream;
    Json settings;
  };

  bool isCurrent(qint64 generation) const { return !closed_ && generation_ == generation; }
  QCoro::Task<AcquiredStream> acquireBoundedStream(bool microphone, std::optional<QString> selected, qint64 generation);
  QCoro::Task<> releaseCurrentStream();
  QCoro::Task<> releaseStream(MediaStreamPtr stream);
  QCoro::Task<> stopTracks(std::vector<MediaStreamTrackPtr> tracks);
  QCoro::Task<> refreshCameraDevicesAfterCapture(MediaStreamTrackPtr track);
  QCoro::Task<CameraMediaDescriptor> describe(MediaStreamTrackPtr track);
  std::optional<QString> cameraLabelForTrack(const MediaStreamTrackNative &track) const;
  MediaStreamTrackPtr activeVideoTrack() const;
  void resetCameraSelection();
  [[noreturn]] void failCancelled();

  std::unique_ptr<RTCVideoRenderer> renderer_;
  GetUserMedia getUserMedia_;
  EnumerateDevices enumerateDevices_;
  MediaStreamPtr currentStream_;
  std::vector<MediaStreamTrackPtr> unreleased_;
  bool rendererInitialised_ = false;
  bool closed_ = false;
  bool preferFrontCamera_ = false;
  bool microphoneEnabled_ = true;
  std::vector<CameraInputDevice> devices_;
  std::optional<QString> selected_;
  qint64 generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qf
