#include "storage/container/worker_thread_door.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qf {
namespace {

// A worker that ends its own thread after `quitAfter` calls, the way a worker ends after its last
// request, while other threads may still be posting to it.
class SelfEndingWorker final : public QObject {
 public:
  explicit SelfEndingWorker(int quitAfter) : quitAfter_(quitAfter) {}
  void call() {
    if (++calls == quitAfter_) QThread::currentThread()->quit();
  }
  std::atomic<int> calls{0};

 private:
  const int quitAfter_;
};

struct DoorRun {
  std::unique_ptr<QThread> thread = std::make_unique<QThread>();
  std::unique_ptr<SelfEndingWorker> worker;
  std::shared_ptr<WorkerThreadDoor> door;
  std::atomic<int> accepted{0};

  explicit DoorRun(int quitAfter) : worker(std::make_unique<SelfEndingWorker>(quitAfter)) {
    worker->moveToThread(thread.get());
    door = WorkerThreadDoor::attach(thread.get(), worker.get());
  }
  // Posts until the door refuses, which it does by itself once the thread has finished; a bound keeps
  // a starved worker thread from piling up posts without end.
  void postUntilRefused() {
    auto *target = worker.get();
    for (int sent = 0; sent < 5000 && door->post([target] { target->call(); }); ++sent) ++accepted;
  }
};

TEST(WorkerThreadDoorTest, PostsRacingTheWorkerThreadsOwnEndEitherLandOrAreRefused) {
  // Rounds of short-lived threads, each ending itself while the main thread and two other threads
  // post to it without pause. A post that wakes a dispatcher being torn down crashes under ASan.
  struct Shape {
    int threads;
    int quitAfter;
  };
  for (const Shape shape : {Shape{1, 1}, Shape{4, 2}, Shape{8, 5}}) {
    for (int round = 0; round < 5; ++round) {
      std::vector<std::unique_ptr<DoorRun>> runs;
      for (int i = 0; i < shape.threads; ++i) runs.push_back(std::make_unique<DoorRun>(shape.quitAfter));
      for (auto &run : runs) run->thread->start();
      std::vector<std::thread> posters;
      for (int p = 0; p < 2; ++p) {
        posters.emplace_back([&runs] {
          for (auto &run : runs) run->postUntilRefused();
        });
      }
      for (auto &run : runs) run->postUntilRefused();
      for (auto &poster : posters) poster.join();
      for (auto &run : runs) {
        ASSERT_TRUE(run->thread->wait(QDeadlineTimer(60000)));
        EXPECT_FALSE(run->door->isOpen());
        EXPECT_FALSE(run->door->post([] {}));
        EXPECT_GE(run->worker->calls.load(), shape.quitAfter);
        EXPECT_LE(run->worker->calls.load(), run->accepted.load());
        // The worker goes only after its thread ended; what was still queued goes with it.
        run->worker.reset();
      }
    }
  }
}

TEST(WorkerThreadDoorTest, ShutByHandRefusesLaterPostsAndKeepsEarlierOnes) {
  DoorRun run(3);
  auto *target = run.worker.get();
  ASSERT_TRUE(run.door->post([target] { target->call(); }));
  ASSERT_TRUE(run.door->post([target] { target->call(); }));
  run.door->shut();
  EXPECT_FALSE(run.door->isOpen());
  EXPECT_FALSE(run.door->post([target] { target->call(); }));
  run.thread->start();
  // Two calls landed before the shut; a third, posted directly, ends the thread.
  QMetaObject::invokeMethod(
      target, [target] { target->call(); }, Qt::QueuedConnection);
  ASSERT_TRUE(run.thread->wait(QDeadlineTimer(60000)));
  EXPECT_EQ(run.worker->calls.load(), 3);
}

TEST(WorkerThreadDoorTest, NeedsAThreadAndATarget) {
  QThread thread;
  QObject target;
  EXPECT_THROW(WorkerThreadDoor::attach(nullptr, &target), std::invalid_argument);
  EXPECT_THROW(WorkerThreadDoor::attach(&thread, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace qf
