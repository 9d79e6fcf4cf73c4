/*
 * Lets a test drive a real detection engine one sample at a time. The test queues encoded frames
 * and calls sample(), which fires the oldest live timer; the engine then takes a frame from the
 * shared script and reports through callbacks that fill the rig's vectors. The test moves both
 * clocks by assigning them, since the engine reads them through the rig. The callbacks and the
 * timer factory hold pointers into the rig, so it must stay at one address and outlive the engine,
 * which its destructor disposes first.
 */
#pragma once
// A motion engine over scripted frames, a manual sample timer and hand-set clocks, with every
// callback recorded. The analyser is the real one, decoding on its worker thread.
#include "core/async/next_signal.h"
#include "domain/motion/motion_detection_failure.h"
#include "media/motion/motion_detection_engine.h"
#include "media/motion/motion_test_frames.h"

#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf::testing {

// Frames handed out in order; an entry without bytes fails that capture, a hanging entry never answers.
struct ScriptedMotionFrames {
  struct Entry {
    std::optional<QByteArray> bytes;
    bool hang = false;
  };
  std::deque<Entry> entries;
  // Answers captures once entries is empty. Left unset it is an empty byte array, which still
  // counts as bytes present, so such a capture returns an empty frame and does not throw.
  QByteArray fallback;
  int captures = 0;
  bool closed = false;
  bool hangOnClose = false;
};

class ScriptedMotionFrameSource final : public MotionEncodedFrameSource {
 public:
  explicit ScriptedMotionFrameSource(std::shared_ptr<ScriptedMotionFrames> frames) : frames_(std::move(frames)) {}
  QCoro::Task<QByteArray> captureEncodedFrame(std::int64_t) override {
    // The copy lives in the coroutine frame and keeps the script valid across a suspension, even
    // if the source object is destroyed meanwhile.
    auto frames = frames_;
    // Counted before the outcome is decided, so failed and hanging captures are included.
    ++frames->captures;
    ScriptedMotionFrames::Entry entry{frames->fallback};
    if (!frames->entries.empty()) {
      entry = frames->entries.front();
      frames->entries.pop_front();
    }
    if (entry.hang) {
      // The application object outlives a running test, so its destroyed signal does not arrive;
      // the time limit bounds the wait.
      auto never = nextSignal(QCoreApplication::instance(), &QObject::destroyed, std::chrono::minutes(5));
      (void)co_await std::move(never);
    }
    if (!entry.bytes) throw motionFailure(MotionDetectionFailure::captureFailed, motion_messages::kCaptureFailed);
    co_return *entry.bytes;
  }
  QCoro::Task<> close() override {
    auto frames = frames_;
    // Set before any waiting, so a test can see the call even when hangOnClose holds it back.
    frames->closed = true;
    if (frames->hangOnClose) {
      auto never = nextSignal(QCoreApplication::instance(), &QObject::destroyed, std::chrono::seconds(30));
      (void)co_await std::move(never);
    }
  }

 private:
  std::shared_ptr<ScriptedMotionFrames> frames_;
};

class ManualMotionTimers {
 public:
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> fire;
    bool cancelled = false;
  };
  MotionTimerFactory factory() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fire) -> std::unique_ptr<MotionTimerHandle> {
      // The handle and the list share this entry, so a cancel() through the handle marks it in
      // place and fire() skips it later.
      auto pending = std::make_shared<Pending>(Pending{delay, std::move(fire)});
      pending_.push_back(pending);
      delays.push_back(delay);
      return std::make_unique<Handle>(pending);
    };
  }
  bool hasPending() const {
    for (const auto &p : pending_) {
      if (!p->cancelled) return true;
    }
    return false;
  }
  // Fires the oldest live timer.
  bool fire() {
    while (!pending_.empty()) {
      auto next = pending_.front();
      // Taken out and marked before the callback runs, because the callback may create the next
      // timer and push into pending_.
      pending_.erase(pending_.begin());
      if (next->cancelled) continue;
      next->cancelled = true;
      next->fire();
      return true;
    }
    return false;
  }
  // Every requested delay in order, never shortened, so sample() can recognise a new timer by the
  // size having grown.
  std::vector<std::chrono::milliseconds> delays;

 private:
  struct Handle final : MotionTimerHandle {
    explicit Handle(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
    void cancel() override { pending->cancelled = true; }
    std::shared_ptr<Pending> pending;
  };
  std::vector<std::shared_ptr<Pending>> pending_;
};

class MotionEngineRig {
 public:
  explicit MotionEngineRig(MotionDetectionConfig config, MotionDetectionEngineOptions extra = {})
      : frames(std::make_shared<ScriptedMotionFrames>()),
        wallNow(QDateTime(QDate(2026, 12, 14), QTime(12, 0), QTimeZone::utc())) {
    // Other options from extra are kept, but both clocks and the timer factory are replaced
    // whatever extra holds.
    MotionDetectionEngineOptions options = extra;
    options.wallClock = [this] { return wallNow; };
    options.monotonicNow = [this] { return monotonicNow; };
    options.createTimer = timers.factory();
    engine = std::make_unique<MotionDetectionEngine>(
        std::move(config), std::make_unique<ScriptedMotionFrameSource>(frames),
        [this](MotionDetectionEvent event) { return commit(std::move(event)); },
        [this](QDateTime at) -> QCoro::Task<> {
          activities.push_back(at);
          co_return;
        },
        [this](const MotionDetectionException &error) { errors.push_back(error); }, options);
    engine->setHealthyCallback([this] { ++healthy; });
  }
  ~MotionEngineRig() {
    if (engine) (void)waitForTask(disposeQuietly(std::move(engine)));
  }

  void start() { waitForTask(engine->start()); }
  void queue(const QByteArray &frame) { frames->entries.push_back({frame}); }
  void queueFailure() { frames->entries.push_back({std::nullopt}); }
  // Fires the pending sample timer and waits until the sample has ended (a new timer or a pause).
  bool sample() {
    // Both sizes are read before firing, since the callback may already schedule or report while
    // it runs.
    const std::size_t before = timers.delays.size();
    const std::size_t errorsBefore = errors.size();
    if (!timers.fire()) return false;
    return processUntil([&] {
      if (timers.delays.size() > before) return true;
      // A pause schedules nothing: the sample has ended when its report arrived.
      for (std::size_t i = errorsBefore; i < errors.size(); ++i) {
        const auto failure = errors[i].failure();
        if (failure == MotionDetectionFailure::sessionBudgetReached ||
            failure == MotionDetectionFailure::repeatedEventFailure) {
          return true;
        }
      }
      return false;
    });
  }
  // Samples once per queued frame; the monotonic clock moves a second each time.
  void sampleAll(const std::vector<QByteArray> &queued) {
    for (const auto &frame : queued) {
      queue(frame);
      // A failed assertion leaves only this helper; the calling test goes on unless it checks for
      // fatal failures.
      ASSERT_TRUE(sample());
      monotonicNow += std::chrono::seconds(1);
      wallNow = wallNow.addSecs(1);
    }
  }

  std::shared_ptr<ScriptedMotionFrames> frames;
  ManualMotionTimers timers;
  QDateTime wallNow;
  Micros monotonicNow{Micros(1'000'000'000)};
  std::vector<MotionDetectionEvent> events;
  std::vector<QDateTime> activities;
  std::vector<MotionDetectionException> errors;
  int healthy = 0;
  // How many coming commits throw. With 2, the first two fail and record no event, and the third
  // is recorded.
  int commitFailuresToInject = 0;
  std::unique_ptr<MotionDetectionEngine> engine;

 private:
  QCoro::Task<> commit(MotionDetectionEvent event) {
    if (commitFailuresToInject > 0) {
      --commitFailuresToInject;
      throw std::runtime_error("disk full");
    }
    events.push_back(std::move(event));
    co_return;
  }
  // The engine is held by value in the coroutine frame until its disposal ends. Exceptions are
  // swallowed because the caller is a destructor, which must not throw.
  static QCoro::Task<> disposeQuietly(std::unique_ptr<MotionDetectionEngine> engine) {
    try {
      auto disposing = engine->dispose();
      co_await std::move(disposing);
    } catch (...) {
    }
  }
};

// Small frames with a white square at one of a few places on grey.
inline QByteArray motionFrameAt(double x, double y, int width = 64, int height = 36, const char *format = "png") {
  // Sizes are fractions of the frame: at 64 x 36 the white area is 16 x 9 pixels, and x = 0.5 puts
  // its left edge at column 32.
  return encodeMotionTestImage(rectangleMotionImage(width, height, x, y, 0.25, 0.25), format);
}

}  // namespace qf::testing
