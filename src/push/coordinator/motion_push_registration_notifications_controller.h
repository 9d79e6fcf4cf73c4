#pragma once
// The notifications section's way to the registration coordinator: its snapshot and snapshot
// changes, and the four user actions, forwarded unchanged. perform() runs one action for a widget
// and reports only whether it failed; what it did arrives as the next snapshot. UI thread only; the
// coordinator outlives the controller.
#include "core/async/shared_operation.h"
#include "push/coordinator/motion_push_registration_coordinator.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <vector>

namespace qf {

class MotionPushRegistrationNotificationsController : public QObject {
  Q_OBJECT

 public:
  enum class Action { enable, disable, retry, resetCorruptState };

  explicit MotionPushRegistrationNotificationsController(MotionPushRegistrationCoordinator &coordinator,
                                                         QObject *parent = nullptr);

  const MotionPushRegistrationSnapshot &snapshot() const { return coordinator_.snapshot(); }
  QCoro::Task<> enableFromUserAction() { return coordinator_.enableFromUserAction(); }
  QCoro::Task<> disableFromUserAction() { return coordinator_.disableFromUserAction(); }
  QCoro::Task<> retryNow() { return coordinator_.retryNow(); }
  QCoro::Task<> resetCorruptStateFromUserAction() { return coordinator_.resetCorruptStateFromUserAction(); }

  // Runs `action`; `done(failed)` follows on the UI thread while this controller exists.
  void perform(Action action, std::function<void(bool failed)> done);
  // Completes once every performed action has ended.
  QCoro::Task<> settled();
  std::string printed() const { return "MotionPushRegistrationNotificationsController([REDACTED])"; }

 signals:
  void snapshotChanged(const qf::MotionPushRegistrationSnapshot &snapshot);

 private:
  MotionPushRegistrationCoordinator &coordinator_;
  std::vector<SharedOperation<>> running_;
};

}  // namespace qf
