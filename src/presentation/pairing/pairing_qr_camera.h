#pragma once
// What the QR scanner screen needs of a camera: start, stop, torch and release, its running and torch
// state, and the frames it sees as images. The scanner decodes the frames itself (ZXing). A start
// failure throws PairingQrCameraException with its reason. UI thread only.
#include "core/coded_exception.h"

#include <QImage>
#include <QObject>

#include <QCoroTask>

#include <optional>
#include <stdexcept>

namespace qf {

enum class PairingQrCameraError { permissionDenied, unsupported, notAttached, alreadyStarting, other };

inline const char *pairingQrCameraErrorName(PairingQrCameraError error) noexcept {
  switch (error) {
    case PairingQrCameraError::permissionDenied: return "permissionDenied";
    case PairingQrCameraError::unsupported: return "unsupported";
    case PairingQrCameraError::notAttached: return "notAttached";
    case PairingQrCameraError::alreadyStarting: return "alreadyStarting";
    case PairingQrCameraError::other: return "other";
  }
  return "other";
}

// what() is "The camera could not start."
class PairingQrCameraException : public CodedException<PairingQrCameraError> {
 public:
  explicit PairingQrCameraException(PairingQrCameraError error)
      : CodedException(error, pairingQrCameraErrorName(error), ExceptionText{"The camera could not start."}) {}
  PairingQrCameraError error() const noexcept { return failure(); }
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
