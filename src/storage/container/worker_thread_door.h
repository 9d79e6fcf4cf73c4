#pragma once
// The one way into a worker thread's event queue. post() either queues the call on the worker's live
// event loop or returns false. The door shuts under the same lock that every post holds, on the worker
// thread as it finishes and before Qt tears down that thread's event dispatcher, so a post never wakes
// a dispatcher that is going away. Any thread may post or shut; shared ownership keeps the door alive
// for whoever still holds it. The target object must stay alive while the door is open.
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>
#include <mutex>
#include <utility>

namespace qf {

class WorkerThreadDoor {
 public:
  // A door into `target`'s thread that shuts by itself when `thread` finishes. Call before the
  // thread starts; `target` must already live on (or be moved to) `thread`.
  static std::shared_ptr<WorkerThreadDoor> attach(QThread *thread, QObject *target);

  WorkerThreadDoor(const WorkerThreadDoor &) = delete;
  WorkerThreadDoor &operator=(const WorkerThreadDoor &) = delete;

  // Queues `call` to run on the target's thread; false once the door is shut or Qt refused the post.
  template <typename Call>
  bool post(Call &&call) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!target_) return false;
    return QMetaObject::invokeMethod(target_, std::forward<Call>(call), Qt::QueuedConnection);
  }

  // Refuses every later post; waits for a post in progress to finish waking the thread.
  void shut();
  bool isOpen() const;

 private:
  explicit WorkerThreadDoor(QObject *target) : target_(target) {}

  mutable std::mutex mutex_;
  QObject *target_;  // not owned; null once shut
};

}  // namespace qf
