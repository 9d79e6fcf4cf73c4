/*
 * Runs the user's push actions and tells each caller whether its action threw. perform() wraps the
 * coordinator's task in a shared operation kept in running_, and settled() drains that list.
 * Coordinator snapshots are passed on as this object's own signal.
 */
#include "push/coordinator/motion_push_registration_notifications_controller.h"

#include <QPointer>

#include <utility>

namespace qf {
namespace {

QCoro::Task<> performAndReport(QCoro::Task<> action, QPointer<MotionPushRegistrationNotificationsController> owner,
                               std::function<void(bool)> done) {
  bool failed = false;
  try {
    co_await std::move(action);
  } catch (...) {
    failed = true;
  }
  // The QPointer is empty once the controller is gone, and then nobody is called.
  if (owner && done) done(failed);
}

}  // namespace

MotionPushRegistrationNotificationsController::MotionPushRegistrationNotificationsController(
    MotionPushRegistrationCoordinator &coordinator, QObject *parent)
    : QObject(parent), coordinator_(coordinator) {
  connect(&coordinator_, &MotionPushRegistrationCoordinator::snapshotChanged, this,
          &MotionPushRegistrationNotificationsController::snapshotChanged);
}

void MotionPushRegistrationNotificationsController::perform(Action action, std::function<void(bool failed)> done) {
  QCoro::Task<> task = [&] {
    switch (action) {
      case Action::enable: return enableFromUserAction();
      case Action::disable: return disableFromUserAction();
      case Action::retry: return retryNow();
      case Action::resetCorruptState: return resetCorruptStateFromUserAction();
    }
    return retryNow();
  }();
  // Ended operations are dropped first, so the list does not grow with each action.
  std::erase_if(running_, [](const SharedOperation<> &operation) { return operation.isSettled(); });
  QPointer<MotionPushRegistrationNotificationsController> self(this);
  // A QCoro task can only be moved; the shared_ptr keeps the lambda copyable.
  running_.push_back(SharedOperation<>::start(
      [task = std::make_shared<QCoro::Task<>>(std::move(task)), self, done = std::move(done)]() mutable {
        return performAndReport(std::move(*task), self, std::move(done));
      }));
}

QCoro::Task<> MotionPushRegistrationNotificationsController::settled() {
  while (!running_.empty()) {
    // Copied out and removed before the wait, because perform() may change the vector meanwhile;
    // the loop then picks up what it added.
    const SharedOperation<> operation = running_.back();
    running_.pop_back();
    try {
      co_await operation.result();
    } catch (...) {
    }
  }
}

}  // namespace qf
