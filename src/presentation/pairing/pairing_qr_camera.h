#pragma once
// What the QR scanner screen needs of a camera: start, stop, torch and release, its running and torch
// state, and the frames it sees as images. The scanner decodes the frames itself (ZXing). A start
// failure throws PairingQrCameraException with its reason. UI thread only.
#include <QImage>
#include <QObject>

#include <QCoroTask>

#include <optional>
#include <stdexcept>

namespace qf {

enum class PairingQrCameraError { permissionDenied, unsupported, notAttached, alreadyStarting, other };

class PairingQrCameraException : public std::runtime_error {
 public:
  explicit PairingQrCameraException(PairingQrCameraError error)
      : std::runtime_error("The camera could not start."), error_(error) {}
  PairingQrCameraError error() const noexcept { return error_; }

 private:
  PairingQrCameraError error_;
};

struct PairingQrCameraState {
  bool running = false;
  bool starting = false;
  std::optional<bool> torchOn;  // none: the camera has no torch
};

class PairingQrCamera : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  virtual PairingQrCameraState state() const = 0;
  virtual QCoro::Task<> start() = 0;
  virtual QCoro::Task<> stop() = 0;
  virtual QCoro::Task<> toggleTorch() = 0;
  // Gives the device back for good.
  virtual QCoro::Task<> release() = 0;

 signals:
  void stateChanged();
  void frameReady(const QImage &frame);
};

}  // namespace qf
