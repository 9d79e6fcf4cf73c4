#pragma once
// The station's display keep-awake requests: one at a time, in order, and only the newest acts. A
// failed request raises the warning until a later one succeeds; a failed release is retried once.
// The lock must outlive this object's queued requests (it is shared for that). UI thread only.
#include "core/serial_operation_queue.h"
#include "media/wake/camera_display_wake_lock.h"

#include <QObject>

#include <QCoroTask>

#include <memory>

namespace qf {

class CameraStationWakeRequests : public QObject {
  Q_OBJECT

 public:
  explicit CameraStationWakeRequests(std::shared_ptr<CameraDisplayWakeLock> lock, QObject *parent = nullptr);

  void request(bool wanted, bool allowReleaseRetry = true);
  bool isRequested() const { return requested_; }
  bool warning() const { return warning_; }
  // Completes when every request queued so far has run; never fails.
  QCoro::Task<> drain();
  // No warning changes after this; a release already queued still runs.
  void dispose() { disposed_ = true; }

 signals:
  void warningChanged();

 private:
  QCoro::Task<> applyRequest(qint64 generation, bool wanted, bool allowReleaseRetry);
  void setWarning(bool warning);

  std::shared_ptr<CameraDisplayWakeLock> lock_;
  SerialOperationQueue requests_;
  bool requested_ = false;
  qint64 generation_ = 0;
  bool warning_ = false;
  bool disposed_ = false;
};

}  // namespace qf
