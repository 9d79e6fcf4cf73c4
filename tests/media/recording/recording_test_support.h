/*
 * Fakes steered through public fields and gates, and read back through counters and vectors. The
 * adapter hands out a handle together with a gate for its start, so a test can hold a start open
 * and see what becomes of the handle. The store waits on its own gate before it yields a
 * reservation, and builds a committed item from that reservation's time. Recorders take their
 * clock and timers from one shared time object, whose seams must be passed in before a recorder
 * runs; advanceTo then sets the clock, fires due timers and pumps the event loop.
 */
#pragma once
// Scripted stand-ins for the native side and the store of the motion clip recorder, for tests of
// the recorder's custody rules and of the camera controllers that drive real recorders over them.
#include "media/recording/motion_event_clip_recorder.h"
#include "support/manual_clock.h"
#include "support/test_helpers.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace qf::testing {

// A gate a test opens by hand; open from the start when `open`.
inline SharedOperation<> scriptedGate(bool open) {
  // Copies of a gate share one operation, so a test that settles its copy also releases whoever
  // awaits another.
  SharedOperation<> gate;
  if (open) gate.succeed();
  return gate;
}

class ScriptedHandle final : public MotionEventClipRecordingHandle {
 public:
  int stops = 0;
  bool failStop = false;
  QCoro::Task<> stop() override {
    // Counted before the throw, so a failed stop still shows up in `stops`. The failure travels in
    // the task and surfaces when that is awaited.
    ++stops;
    if (failStop) throw std::runtime_error("native stop failed");
    co_return;
  }
};

class ScriptedAdapter final : public MotionEventClipOwnedStartAdapter {
 public:
  bool startsAtOnce = true;
  std::vector<std::shared_ptr<ScriptedHandle>> handles;
  std::vector<SharedOperation<>> starts;
  MotionEventClipStartAttempt beginStart(MediaStreamPtr, QString) override {
    // `handles[i]` and `starts[i]` belong to the same attempt. The shared pointer lets a test read
    // `stops` after the recorder has let go of its handle.
    auto handle = std::make_shared<ScriptedHandle>();
    handles.push_back(handle);
    SharedOperation<> started = scriptedGate(startsAtOnce);
    starts.push_back(started);
    return {handle, started};
  }
};

class ScriptedStore final : public MotionEventClipStore {
 public:
  SharedOperation<> reserveGate = scriptedGate(true);
  int reserves = 0;
  int discards = 0;
  MediaLibraryTrigger trigger = MediaLibraryTrigger::motion;
  std::vector<std::chrono::microseconds> commits;

  QCoro::Task<MotionEventClipReservationRef> reserve(QDateTime at) override {
    ++reserves;
    // A copy, so a test may swap `reserveGate` for the next call without touching a reservation
    // that is already waiting.
    const SharedOperation<> gate = reserveGate;
    auto waiting = gate.result();
    co_await std::move(waiting);
    co_return std::make_shared<const MotionEventClipReservation>(QStringLiteral("m_%1").arg(reserves), at,
                                                                 QStringLiteral("/media/staging/clip.mp4.part"));
  }
  QCoro::Task<> verifyRecordingDestination(MotionEventClipReservationRef) override { co_return; }
  QCoro::Task<MediaLibraryItem> commit(std::chrono::microseconds duration,
                                       MotionEventClipReservationRef reservation) override {
    // Pushed before the id is built, so numbering starts at 1: the first id is "m_" followed by 31
    // zeros and a 1.
    commits.push_back(duration);
    MediaLibraryItemFields fields;
    fields.id = QStringLiteral("m_%1").arg(commits.size(), 32, 10, QLatin1Char('0'));
    fields.kind = MediaLibraryKind::clip;
    fields.trigger = trigger;
    fields.cameraId = QStringLiteral("camera-1");
    fields.capturedAtUtc = reservation->occurredAtUtc();
    fields.fileName = fields.id + QStringLiteral(".mp4");
    fields.mimeType = QStringLiteral("video/mp4");
    fields.byteLength = 100;
    fields.sha256Digest = QString(64, QLatin1Char('a'));
    fields.duration = duration;
    co_return MediaLibraryItem(fields);
  }
  QCoro::Task<> discard(MotionEventClipReservationRef) override {
    ++discards;
    co_return;
  }
};

struct ManualTimer {
  std::chrono::microseconds due;
  std::function<void()> fire;
  // Also set when the timer fires, so it really means "no longer armed".
  bool cancelled = false;
};

// A manual clock and manual finish timers for recorders, with short bounds on every wait.
class ManualRecorderTime {
 public:
  ManualMonotonicClock clock{std::chrono::seconds(1000)};
  std::vector<std::shared_ptr<ManualTimer>> timers;

  // The seams point back into this object, so it must stay in place and outlive every recorder
  // made with them.
  MotionEventClipRecorder::Seams seams() {
    MotionEventClipRecorder::Seams seams;
    seams.clock = &clock;
    seams.createTimer = [this](std::chrono::microseconds delay, std::function<void()> fire) {
      auto timer = std::make_shared<ManualTimer>(ManualTimer{clock.now() + delay, std::move(fire)});
      timers.push_back(timer);
      struct Handle final : MotionEventClipTimerHandle {
        // Shared with the list in `timers`, so a cancel through the handle is seen by advanceTo.
        // Destroying the handle without cancelling leaves the timer armed.
        std::shared_ptr<ManualTimer> timer;
        void cancel() override { timer->cancelled = true; }
      };
      auto handle = std::make_unique<Handle>();
      handle->timer = timer;
      return std::unique_ptr<MotionEventClipTimerHandle>(std::move(handle));
    };
    seams.timing.startTimeout = std::chrono::milliseconds(200);
    seams.timing.stopTimeout = std::chrono::milliseconds(200);
    seams.timing.settleTimeout = std::chrono::milliseconds(200);
    return seams;
  }

  // Moves the clock to `at`, firing every armed timer that is due, and lets queued work run.
  void advanceTo(std::chrono::microseconds at) {
    clock.set(at);
    // A callback may create timers and so reallocate the vector, hence the index and the copied
    // pointer. Timers fire in creation order, and a new one that is already due fires in this same
    // pass.
    for (std::size_t i = 0; i < timers.size(); ++i) {
      auto timer = timers[i];
      if (!timer->cancelled && timer->due <= at) {
        // Disarmed before the call, so a callback that looks at armedDue does not find its own
        // timer.
        timer->cancelled = true;
        timer->fire();
      }
    }
    processUntil([] { return false; }, std::chrono::milliseconds(30));
  }
  std::optional<std::chrono::microseconds> armedDue() const {
    // Yields the first armed timer in creation order, which need not be the one due soonest.
    for (const auto &timer : timers) {
      if (!timer->cancelled) return timer->due;
    }
    return std::nullopt;
  }
};

}  // namespace qf::testing
