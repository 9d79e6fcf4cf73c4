/*
 * Each request finishes without suspending, gives a constant answer and leaves state_ untouched,
 * while close() and dispose() only set a flag.
 */
#include "media/wake/camera_background_service.h"

namespace qf {

AndroidCameraBackgroundServiceController::AndroidCameraBackgroundServiceController(QObject *parent) : QObject(parent) {}

QCoro::Task<bool> AndroidCameraBackgroundServiceController::start(bool) { co_return false; }

QCoro::Task<bool> AndroidCameraBackgroundServiceController::updateMicrophoneEnabled(bool) { co_return false; }

// True because no service runs here, so the requested end state already holds.
QCoro::Task<bool> AndroidCameraBackgroundServiceController::stop() { co_return true; }

QCoro::Task<bool> AndroidCameraBackgroundServiceController::refreshStatus() { co_return false; }

QCoro::Task<> AndroidCameraBackgroundServiceController::close() {
  closing_ = true;
  co_return;
}

void AndroidCameraBackgroundServiceController::dispose() { closing_ = true; }

}  // namespace qf
