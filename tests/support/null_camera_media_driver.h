#pragma once
// A camera driver that does nothing: every call answers at once with an empty descriptor, no stream,
// no devices and no renderer. Tests derive from it and override only what their camera does
// differently (a refused start, a given stream, scripted lenses). UI thread only.
#include "media/capture/camera_capture_types.h"

namespace qf::testing {

class NullCameraMediaDriver : public CameraMediaDriver {
 public:
  QCoro::Task<CameraMediaDescriptor> start(bool, bool) override { co_return CameraMediaDescriptor{}; }
  QCoro::Task<> stop() override { co_return; }
  QCoro::Task<bool> switchCamera() override { co_return false; }
  QCoro::Task<CameraMediaDescriptor> selectCameraDevice(QString) override { co_return CameraMediaDescriptor{}; }
  QCoro::Task<> setTorchEnabled(bool) override { co_return; }
  QCoro::Task<> setMicrophoneEnabled(bool) override { co_return; }
  QCoro::Task<CameraAdvancedControlCapabilities> inspectAdvancedControls() override {
    co_return CameraAdvancedControlCapabilities{};
  }
  QCoro::Task<> close() override { co_return; }
  MediaStreamPtr localStream() const override { return nullptr; }
  std::vector<CameraInputDevice> cameraDevices() const override { return {}; }
  std::optional<QString> selectedCameraDeviceId() const override { return std::nullopt; }
  RTCVideoRenderer *renderer() const override { return nullptr; }
};

}  // namespace qf::testing
