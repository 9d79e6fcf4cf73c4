#include "storage/container/worker_thread_door.h"

#include <stdexcept>

namespace qf {

std::shared_ptr<WorkerThreadDoor> WorkerThreadDoor::attach(QThread *thread, QObject *target) {
  if (!thread || !target) throw std::invalid_argument("WorkerThreadDoor needs a thread and a target");
  std::shared_ptr<WorkerThreadDoor> door(new WorkerThreadDoor(target));
  // Runs on the worker thread itself, before Qt deletes that thread's event dispatcher.
  QObject::connect(
      thread, &QThread::finished, thread, [door] { door->shut(); }, Qt::DirectConnection);
  return door;
}

void WorkerThreadDoor::shut() {
  const std::lock_guard<std::mutex> lock(mutex_);
  target_ = nullptr;
}

bool WorkerThreadDoor::isOpen() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return target_ != nullptr;
}

}  // namespace qf
