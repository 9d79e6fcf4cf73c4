/*
 * Alternates two recorders and trims the stored history after their commits. Switching on, camera
 * activation and retry take a new generation, change the state at once and queue prepareAndStart,
 * which checks capacity, makes both recorders and starts the first. From there the recorder
 * callbacks drive the run: a finalized segment starts the other recorder, a saved one is counted
 * and queues a retention pass, and a failure ends the run. Async steps test the alive token and
 * the generation after waiting, so work left over from an ended run cannot steer a newer one.
 * Stopping goes through cutOffRecorders, which empties recorders_, active_ and next_ before
 * closing anything.
 */
#include "media/recording/camera_continuous_recording_controller.h"

#include "domain/media/media_library_constraints.h"
#include "media/recording/motion_event_clip_recorder.h"

#include <algorithm>

namespace qf {
namespace {

using Window = CameraContinuousRecordingWindow;
using Failure = MotionEventClipFailure;

const char *const kClockInvalid = "Continuous recording stopped because the device clock was invalid.";
const char *const kCapacityUnconfirmed = "Continuous recording could not confirm bounded private storage capacity.";
const char *const kStartUnverified = "Continuous recording could not start a verified video segment.";
const char *const kLoopPrepareFailed = "Continuous recording could not prepare its private recorders.";
const char *const kEncryptionBehind =
    "Continuous recording stopped because encryption did not finish before the next rollover.";
const char *const kNextSegmentFailed = "Continuous recording stopped because the next video segment could not start.";
const char *const kRetentionBehind =
    "Continuous recording stopped because retention did not finish before the next segment committed.";
const char *const kScopeInvalid = "Continuous recording stopped because its saved segment scope was invalid.";
const char *const kRetentionUnbounded =
    "Continuous recording stopped because old loop segments could not be removed within the verified limit.";
const char *const kRetentionFailed = "Continuous recording stopped because its private retention check failed.";

// Folds the recorder's failure codes into three texts. Codes not listed take the default branch,
// so a newly added one still gets a message.
const char *segmentFailureMessage(Failure failure) {
  switch (failure) {
    case Failure::sourceUnavailable:
    case Failure::sourceChanged:
    case Failure::invalidLocalStream: return "Continuous recording stopped because its active camera source changed.";
    case Failure::storageUnavailable:
    case Failure::outputTooLarge:
      return "Continuous recording stopped because private storage could not accept a verified segment.";
    default: break;
  }
  return "Continuous recording stopped because the native recorder could not produce a verified segment.";
}

// Runs while the base class is being constructed, so it reads the binding before the constructor
// moves it into binding_. One empty operation is enough to make the feature unavailable.
CameraContinuousRecordingState initialRecordingState(const ContinuousRecordingBinding &binding) {
  CameraContinuousRecordingState state;
  state.available = binding.preflight && binding.createSegmentRecorder && binding.enforce;
  state.phase =
      state.available ? CameraContinuousRecordingPhase::disabled : CameraContinuousRecordingPhase::unavailable;
  return state;
}

// Being within the limits now is not enough: one more item must fit as well, and no asset file may
// be left behind by a deletion. A single residual file fails the check even when both flags are
// true.
bool retentionHolds(const ScopedMediaRetentionResult &result) {
  return result.limitsSatisfied && result.canCommitAnotherItem && result.deletion.residualAssetFiles == 0;
}

// The shared pointer is taken by value so that the recorder lives until its close ends, although
// the controller has dropped it by then.
QCoro::Task<> closeRecorderQuietly(std::shared_ptr<MotionEventClipRecorder> recorder) {
  try {
    auto closing = recorder->close();
    co_await std::move(closing);
  } catch (...) {
    // A recorder that cannot close owns its cleanup; the run has already ended.
  }
}

// Lets the recorder's finished segment commit (bounded), then closes it (bounded).
QCoro::Task<> closeRecorderAfterDrain(std::shared_ptr<MotionEventClipRecorder> recorder) {
  // Whether the wait ran out is not looked at: close follows either way. A stuck commit therefore
  // holds this up for about 20 s at most, 10 for settling and 10 for closing.
  auto settling = SharedOperation<>::start([recorder]() { return recorder->settle(); });
  auto drained = settledWithin(settling, CameraContinuousRecordingController::kDrainTimeout);
  co_await std::move(drained);
  auto closing = SharedOperation<>::start([recorder]() { return recorder->close(); });
  auto closed = settledWithin(closing, CameraContinuousRecordingController::kDrainTimeout);
  co_await std::move(closed);
}

// Waits for the operations in turn, but they are already running, so the total is about that of
// the slowest. The try sits inside the loop so that one failure does not cut short the wait for
// the rest.
QCoro::Task<> awaitAllQuietly(std::vector<SharedOperation<>> operations) {
  for (const SharedOperation<> &operation : operations) {
    try {
      auto result = operation.result();
      co_await std::move(result);
    } catch (...) {
    }
  }
}

// Gives setEnabled, which is not a coroutine itself, a finished task to return when there is
// nothing to do.
QCoro::Task<> continuousRecordingStepDone() { co_return; }

}  // namespace

int continuousRecordingWindowMinutes(Window window) {
  switch (window) {
    case Window::fifteenMinutes: return 15;
    case Window::thirtyMinutes: return 30;
    case Window::sixtyMinutes: return 60;
  }
  // Reached only for a value outside the enum; it then gets the smallest window, and so the
  // tightest limits.
  return 15;
}

std::int64_t continuousRecordingWindowMaximumSegments(Window window) {
  // Two segments of up to 30 s fill a minute: 15 minutes allow 30 segments, 60 minutes allow 120.
  return continuousRecordingWindowMinutes(window) * 2;
}

std::int64_t continuousRecordingWindowMaximumTotalBytes(Window window) {
  // One GiB for each quarter of an hour: 15 minutes give 1 GiB, 30 give 2 and 60 give 4. The
  // division is exact because the windows are multiples of 15, and the 64-bit type is needed
  // because 4 GiB does not fit in 32 bits.
  return std::int64_t{1'073'741'824} * (continuousRecordingWindowMinutes(window) / 15);
}

QString continuousRecordingWindowLabel(Window window) {
  return QString::number(continuousRecordingWindowMinutes(window)) + QStringLiteral("-minute capacity");
}

CameraContinuousRecordingController::CameraContinuousRecordingController(ContinuousRecordingBinding binding,
                                                                         std::int64_t maximumSegmentPlaintextBytes,
                                                                         UtcClock clock, QObject *parent)
    : CameraFeatureController(parent, initialRecordingState(binding)),
      binding_(std::move(binding)),
      clock_(std::move(clock)) {
  // Preflight has to make room for the encrypted container, so the plaintext limit is converted to
  // its stored length once, here.
  prospectiveStoredBytes_ = MediaLibraryConstraints::encryptedContainerV1StoredByteLength(maximumSegmentPlaintextBytes);
  if (!clock_) clock_ = []() { return QDateTime::currentDateTimeUtc(); };
}

CameraContinuousRecordingController::~CameraContinuousRecordingController() = default;

// Returns a changed copy and clears the error; the caller still has to pass it to setState.
// failSession fills in its state by hand because it needs to set a message.
CameraContinuousRecordingState CameraContinuousRecordingController::withPhase(Phase phase) const {
  CameraContinuousRecordingState next = state();
  next.phase = phase;
  next.errorMessage.reset();
  return next;
}

// The test for whether a step may still act for its run. A failed run keeps enabled and
// cameraActive true, so the phase is tested too.
bool CameraContinuousRecordingController::runReady(qint64 generation) const {
  return isCurrent(generation) && state().available && state().enabled && state().cameraActive &&
         state().phase != Phase::error;
}

// A recorder that was cut off is no longer in the set, which is how its late callbacks are told
// from those of a current one. Null is never in the set.
bool CameraContinuousRecordingController::inSet(const RecorderRef &recorder) const {
  return recorder && std::find(recorders_.begin(), recorders_.end(), recorder) != recorders_.end();
}

QCoro::Task<> CameraContinuousRecordingController::waitForRetention() {
  auto draining = retention_.drainUntilIdle();
  co_await std::move(draining);
}

// Detaches the recorders at once and closes them in the background. The result waits for all of
// them or, with waitForAll false, just for those that need no draining. A preserved recorder is
// drained whatever its role.
SharedOperation<> CameraContinuousRecordingController::cutOffRecorders(bool waitForAll, RecorderRef preserve) {
  const std::vector<RecorderRef> snapshot = std::move(recorders_);
  recorders_.clear();
  // Must be read before next_ is moved from below. It is true between one segment's end and the
  // confirmed start of the following one.
  const bool rollover = next_ != nullptr;
  const RecorderRef active = std::move(active_);
  const RecorderRef next = std::move(next_);
  active_.reset();
  next_.reset();
  std::vector<SharedOperation<>> all;
  std::vector<SharedOperation<>> immediate;
  for (const RecorderRef &recorder : snapshot) {
    bool drain;
    // Draining saves a finished segment; closing at once gives up one still being recorded. With A
    // recording and B committing, A closes and B drains. In a rollover from A to B, A has just
    // finished and drains, while B has only been triggered and closes. An idle recorder closes
    // directly. A null preserve matches nothing, since the set holds no null.
    if (recorder == preserve || (rollover && recorder == active)) {
      drain = true;
    } else if (rollover && recorder == next) {
      drain = false;
    } else if ((!rollover && recorder == active) || !recorder->hasPendingOperation()) {
      drain = false;
    } else {
      drain = true;
    }
    SharedOperation<> ending =
        drain ? SharedOperation<>::start([recorder]() { return closeRecorderAfterDrain(recorder); })
              : SharedOperation<>::start([recorder]() { return closeRecorderQuietly(recorder); });
    // Tracking lets a later settleTracked wait for these endings even where the returned operation
    // is dropped, as in failSession.
    track(ending);
    all.push_back(ending);
    // The next recorder of a rollover also closes without draining, yet stays out of the short
    // wait; it is covered by tracking alone.
    if (!drain && !(rollover && recorder == next)) immediate.push_back(ending);
  }
  return SharedOperation<>::start([waiting = waitForAll ? all : immediate]() { return awaitAllQuietly(waiting); });
}

// The generation moves first, so that steps still waiting find their run over when they resume.
// enabled stays true, which is what lets retry start again from the error.
void CameraContinuousRecordingController::failSession(const char *message, RecorderRef preserve) {
  if (isClosed()) return;
  nextGeneration();
  CameraContinuousRecordingState next = state();
  next.phase = Phase::error;
  next.errorMessage = QString::fromUtf8(message);
  setState(next);
  cutOffRecorders(false, std::move(preserve));
}

// Runs the slow part of a transition after those queued before it. Callers change the state before
// queueing, so observers need not wait for the queue.
QCoro::Task<> CameraContinuousRecordingController::queueTransition(std::function<QCoro::Task<>()> work) {
  auto queued = transitions_.run([work = std::move(work)]() -> QCoro::Task<> { return work(); });
  try {
    co_await std::move(queued);
  } catch (...) {
    // A failed transition shows in the state and never blocks the next one.
  }
}

// ---------------------------------------------------------------------------------------------
// Segments

QCoro::Task<bool> CameraContinuousRecordingController::startRecorder(RecorderRef recorder, qint64 generation) {
  // Returns true only for a confirmed start in a run that is still current. False covers both a
  // failed start and a run that ended, so callers ask runReady again to tell them apart.
  if (!runReady(generation) || !inSet(recorder)) co_return false;
  const std::weak_ptr<const bool> alive = this->alive();
  QDateTime now;
  try {
    now = clock_();
  } catch (...) {
    now = QDateTime();
  }
  // A clock that throws was turned into an invalid time above and ends here too, as does one at or
  // before the 1970 epoch.
  if (!now.isValid() || now.toMSecsSinceEpoch() <= 0) {
    failSession(kClockInvalid);
    co_return false;
  }
  const QDateTime nowUtc = now.toUTC();
  // The trigger is shared so that the wait can end after 30 s without the answer having arrived.
  // The result is read only when it settled in time; otherwise it stays failed.
  auto triggering =
      SharedOperation<MotionEventClipTriggerResult>::start([recorder, nowUtc]() { return recorder->trigger(nowUtc); });
  auto bounded = settledWithin(triggering, kTriggerTimeout);
  const bool timedOut = co_await std::move(bounded);
  MotionEventClipTriggerResult result = MotionEventClipTriggerResult::failed;
  if (!timedOut) {
    try {
      auto answer = triggering.result();
      result = co_await std::move(answer);
    } catch (...) {
      result = MotionEventClipTriggerResult::failed;
    }
  }
  // The wait may have lasted 30 s, during which the run could have been stopped or the recorder
  // cut off. A start that comes too late must not set the phase to recording.
  if (alive.expired() || !runReady(generation) || !inSet(recorder)) co_return false;
  if (result != MotionEventClipTriggerResult::started) co_return false;
  setState(withPhase(Phase::recording));
  co_return true;
}

QCoro::Task<CameraContinuousRecordingController::RecorderRef> CameraContinuousRecordingController::makeRecorder(
    qint64 generation) {
  const std::weak_ptr<const bool> alive = this->alive();
  // The callbacks have to be passed in before the recorder exists, so they find it through this
  // slot, filled once it is made. It is weak because a recorder that holds its callbacks would
  // otherwise keep itself alive. While the slot is empty the callbacks do nothing.
  auto slot = std::make_shared<std::weak_ptr<MotionEventClipRecorder>>();
  auto onSaved = [this, alive, slot, generation](MediaLibraryItem item) -> QCoro::Task<> {
    if (!alive.expired()) {
      if (auto recorder = slot->lock()) handleSaved(recorder, generation, item);
    }
    co_return;
  };
  auto onFailure = [this, alive, slot, generation](MotionEventClipException failure) -> QCoro::Task<> {
    if (!alive.expired()) {
      if (auto recorder = slot->lock()) handleFailure(recorder, generation, failure);
    }
    co_return;
  };
  auto onFinalized = [this, alive, slot, generation]() -> QCoro::Task<> {
    if (alive.expired()) return []() -> QCoro::Task<> { co_return; }();
    return handleFinalized(*slot, generation);
  };
  auto making = binding_.createSegmentRecorder(onSaved, onFailure, onFinalized);
  RecorderRef recorder = co_await std::move(making);
  *slot = recorder;
  co_return recorder;
}

QCoro::Task<> CameraContinuousRecordingController::prepareAndStart(qint64 generation) {
  const std::weak_ptr<const bool> alive = this->alive();
  // Old retention passes and recorder closings finish first, so that the capacity check does not
  // overlap with the previous run's work. The run may have ended meanwhile, hence the test after
  // both waits.
  auto retention = waitForRetention();
  co_await std::move(retention);
  auto cleanups = settleTracked();
  co_await std::move(cleanups);
  if (alive.expired() || !runReady(generation)) co_return;

  std::vector<RecorderRef> made;
  bool failed = false;
  try {
    const Window window = state().window;
    auto checking = binding_.preflight(continuousRecordingWindowMaximumSegments(window),
                                       continuousRecordingWindowMaximumTotalBytes(window), prospectiveStoredBytes_);
    const ScopedMediaRetentionResult capacity = co_await std::move(checking);
    if (alive.expired()) co_return;
    // Counted before the run is tested again: the segments are gone even if the user switched off
    // during the check.
    if (!isClosed() && capacity.deletion.deletedItems > 0) {
      CameraContinuousRecordingState next = state();
      next.deletedSegmentCount += static_cast<int>(capacity.deletion.deletedItems);
      setState(next);
    }
    if (!runReady(generation)) co_return;
    if (!retentionHolds(capacity)) {
      failSession(kCapacityUnconfirmed);
      co_return;
    }
    for (int i = 0; i < 2; ++i) {
      auto making = makeRecorder(generation);
      RecorderRef recorder = co_await std::move(making);
      if (alive.expired()) co_return;
      if (recorder) made.push_back(recorder);
      // These recorders are not in recorders_ yet, so cutOffRecorders cannot reach them. If the
      // run ends while the second is being made, both have to be closed here.
      if (!recorder || !runReady(generation)) {
        std::vector<SharedOperation<>> closes;
        for (const RecorderRef &r : made)
          closes.push_back(SharedOperation<>::start([r]() { return closeRecorderQuietly(r); }));
        auto closing = awaitAllQuietly(closes);
        co_await std::move(closing);
        co_return;
      }
    }
    // The set must be filled before startRecorder, which refuses a recorder outside it. From here
    // on cutOffRecorders takes care of closing. The second recorder idles until the first
    // finalizes its segment.
    recorders_ = made;
    active_ = made.front();
    auto starting = startRecorder(made.front(), generation);
    const bool started = co_await std::move(starting);
    if (alive.expired()) co_return;
    // startRecorder may have failed the session itself, for example over the clock. runReady is
    // false then, and the more precise message is kept.
    if (!started && runReady(generation)) failSession(kStartUnverified);
    co_return;
  } catch (...) {
    // A coroutine cannot co_await inside a catch block, so the handler only sets a flag and the
    // closing happens below.
    failed = true;
  }
  if (!failed || alive.expired()) co_return;
  std::vector<SharedOperation<>> closes;
  for (const RecorderRef &r : made)
    closes.push_back(SharedOperation<>::start([r]() { return closeRecorderQuietly(r); }));
  auto closing = awaitAllQuietly(closes);
  co_await std::move(closing);
  if (!alive.expired() && runReady(generation)) failSession(kLoopPrepareFailed);
}

QCoro::Task<> CameraContinuousRecordingController::handleFinalized(std::weak_ptr<MotionEventClipRecorder> weak,
                                                                   qint64 generation) {
  const std::weak_ptr<const bool> alive = this->alive();
  const RecorderRef reporting = weak.lock();
  // Only the recorder now in the active role may start a rollover.
  if (!reporting || !runReady(generation) || reporting != active_ || !inSet(reporting)) co_return;
  std::vector<RecorderRef> others;
  for (const RecorderRef &r : recorders_) {
    if (r != reporting) others.push_back(r);
  }
  // There is no third recorder, so the other one must have finished its previous segment by now.
  // next_ is still null here, and without preserve the reporting recorder would count as recording
  // and be closed without a drain, losing the segment it just finished.
  if (others.size() != 1 || others.front()->hasPendingOperation()) {
    failSession(kEncryptionBehind, reporting);
    co_return;
  }
  const RecorderRef other = others.front();
  // Set before the start is awaited, so that a stop during the wait is treated as a rollover: the
  // reporting recorder drains and this one closes.
  next_ = other;
  setState(withPhase(Phase::preparing));
  auto starting = startRecorder(other, generation);
  const bool started = co_await std::move(starting);
  if (alive.expired()) co_return;
  if (runReady(generation) && inSet(other)) {
    if (started) {
      // The roles swap only after a confirmed start. With A finished and B started, B becomes
      // active and A stays in the set to commit, ready to follow B.
      active_ = other;
      next_.reset();
    } else {
      failSession(kNextSegmentFailed, reporting);
    }
  } else if (!runReady(generation) && inSet(other)) {
    track(SharedOperation<>::start([other]() { return closeRecorderQuietly(other); }));
  }
}

// Also accepts segments from a run that has ended: one that drains after a failure or a stop still
// adds to the count, as long as the controller is open.
void CameraContinuousRecordingController::handleSaved(const RecorderRef &recorder, qint64 generation,
                                                      const MediaLibraryItem &item) {
  if (isClosed()) return;
  const bool live = runReady(generation) && inSet(recorder);
  // The item is passed to enforce as the newest of the rolling history, so one of another kind or
  // trigger must not get that far.
  if (item.kind() != MediaLibraryKind::clip || item.trigger() != MediaLibraryTrigger::continuous) {
    if (live) failSession(kScopeInvalid);
    return;
  }
  CameraContinuousRecordingState next = state();
  next.committedSegmentCount += 1;
  // A segment that drains after a failure must not wipe the message that says why the run stopped.
  if (live) next.errorMessage.reset();
  setState(next);
  const Window window = state().window;
  // Read before retentionInFlight_ is replaced below: it tells whether the pass of an earlier
  // segment is still open.
  const bool behind = retentionInFlight_.has_value();
  const std::weak_ptr<const bool> alive = this->alive();
  SharedOperation<> pass = SharedOperation<>::start([this, item, generation, window]() {
    return retention_.run([this, item, generation, window]() { return enforceRetention(item, generation, window); });
  });
  retentionInFlight_ = pass;
  pass.settledFuture().then(this, [this, alive, pass]() {
    // A pass clears the field only if it is still its own. If pass 1 ends after pass 2 was stored,
    // the field keeps pass 2.
    if (!alive.expired() && retentionInFlight_ && retentionInFlight_->sameAs(pass)) retentionInFlight_.reset();
  });
  if (behind && live) failSession(kRetentionBehind);
}

QCoro::Task<> CameraContinuousRecordingController::enforceRetention(MediaLibraryItem item, qint64 generation,
                                                                    Window window) {
  // A pass can wait in the queue behind another. If the run ended in the meantime it removes
  // nothing; the preflight of the next start makes the room.
  if (!runReady(generation)) co_return;
  const std::weak_ptr<const bool> alive = this->alive();
  std::optional<ScopedMediaRetentionResult> result;
  try {
    auto enforcing = binding_.enforce(item, continuousRecordingWindowMaximumSegments(window),
                                      continuousRecordingWindowMaximumTotalBytes(window));
    result = co_await std::move(enforcing);
  } catch (...) {
    result.reset();
  }
  if (alive.expired()) co_return;
  if (!result) {
    if (runReady(generation)) failSession(kRetentionFailed);
    co_return;
  }
  // Deletions are counted before the limits are judged, so a pass that removed some segments but
  // not enough still shows them.
  if (!isClosed() && result->deletion.deletedItems > 0) {
    CameraContinuousRecordingState next = state();
    next.deletedSegmentCount += static_cast<int>(result->deletion.deletedItems);
    setState(next);
  }
  if (!retentionHolds(*result) && runReady(generation)) failSession(kRetentionUnbounded);
}

void CameraContinuousRecordingController::handleFailure(const RecorderRef &recorder, qint64 generation,
                                                        const MotionEventClipException &failure) {
  // Failures reported by a recorder that was already cut off, perhaps because it was being closed,
  // change nothing.
  if (!runReady(generation) || !inSet(recorder)) return;
  // A failing next segment must not cost the finished one still being committed.
  RecorderRef preserve = recorder == next_ ? active_ : nullptr;
  failSession(segmentFailureMessage(failure.failure()), preserve);
}

// ---------------------------------------------------------------------------------------------
// Public transitions

bool CameraContinuousRecordingController::setWindow(Window window) {
  // The window cannot change while enabled, so the limits checked by preflight stay those enforced
  // during the run. False means nothing was changed.
  if (isClosed() || state().enabled || window == state().window) return false;
  CameraContinuousRecordingState next = state();
  next.window = window;
  next.errorMessage.reset();
  if (next.phase == Phase::error) next.phase = Phase::disabled;
  setState(next);
  return true;
}

QCoro::Task<> CameraContinuousRecordingController::setEnabled(bool enabled) {
  if (isClosed() || !state().available) return continuousRecordingStepDone();
  // Switching on again what is on retries it after a failure.
  if (enabled == state().enabled) return enabled ? retry() : continuousRecordingStepDone();
  return changeEnabled(enabled);
}

QCoro::Task<> CameraContinuousRecordingController::changeEnabled(bool enabled) {
  const qint64 generation = nextGeneration();
  if (!enabled) {
    // The recorders are detached and the state shows disabled right away. The queued part then
    // waits for closings, tracked cleanups and retention, so the returned task ends only after
    // finished segments had their bounded time to commit.
    const SharedOperation<> cut = cutOffRecorders(true);
    CameraContinuousRecordingState next = withPhase(Phase::disabled);
    next.enabled = false;
    setState(next);
    auto queued = queueTransition([this, cut]() -> QCoro::Task<> {
      // The inner lambda captures nothing and takes its values as parameters, because a coroutine
      // keeps its parameters in its own frame, whereas captures die with the lambda object.
      return [](CameraContinuousRecordingController *self, SharedOperation<> c) -> QCoro::Task<> {
        auto cutting = awaitAllQuietly({c});
        co_await std::move(cutting);
        auto cleanups = self->settleTracked();
        co_await std::move(cleanups);
        auto retention = self->waitForRetention();
        co_await std::move(retention);
      }(this, cut);
    });
    co_await std::move(queued);
    co_return;
  }
  // Without an active camera nothing is queued; setCameraActive starts the run later.
  CameraContinuousRecordingState next = withPhase(state().cameraActive ? Phase::preparing : Phase::waitingForCamera);
  next.enabled = true;
  setState(next);
  if (state().cameraActive) {
    auto queued = queueTransition([this, generation]() { return prepareAndStart(generation); });
    co_await std::move(queued);
  }
}

QCoro::Task<> CameraContinuousRecordingController::setCameraActive(bool active) {
  if (isClosed() || active == state().cameraActive) co_return;
  const qint64 generation = nextGeneration();
  CameraContinuousRecordingState next = state();
  next.cameraActive = active;
  next.errorMessage.reset();
  // The order matters: unavailable outranks disabled, and the camera decides the phase only when
  // the feature is available and on.
  next.phase = !state().available ? Phase::unavailable
               : !state().enabled ? Phase::disabled
               : active           ? Phase::preparing
                                  : Phase::waitingForCamera;
  setState(next);
  if (!active) {
    // The short wait keeps a camera stop from being held up by a segment still being committed.
    // That segment drains in the background, and the next prepareAndStart waits for it through
    // settleTracked.
    const SharedOperation<> cut = cutOffRecorders(false);
    auto queued = queueTransition([cut]() { return awaitAllQuietly({cut}); });
    co_await std::move(queued);
  } else if (state().enabled && state().available) {
    auto queued = queueTransition([this, generation]() { return prepareAndStart(generation); });
    co_await std::move(queued);
  }
}

QCoro::Task<> CameraContinuousRecordingController::retry() {
  if (isClosed() || !state().available || !state().enabled || !state().cameraActive || state().phase != Phase::error)
    co_return;
  const qint64 generation = nextGeneration();
  // failSession has already emptied the set, so there is normally nothing left to cut. Its
  // closings are awaited in prepareAndStart before new recorders are made.
  const SharedOperation<> cut = cutOffRecorders(true);
  setState(withPhase(Phase::preparing));
  auto queued = queueTransition([this, cut, generation]() -> QCoro::Task<> {
    return [](CameraContinuousRecordingController *self, SharedOperation<> c, qint64 g) -> QCoro::Task<> {
      auto cutting = awaitAllQuietly({c});
      co_await std::move(cutting);
      auto preparing = self->prepareAndStart(g);
      co_await std::move(preparing);
    }(this, cut, generation);
  });
  co_await std::move(queued);
}

// Recorders are cut first so that no new segment starts, then the queued transitions run out, then
// retention, and last the tracked closings. The controller may be destroyed during a wait, so
// alive is tested before its members are used again.
QCoro::Task<> CameraContinuousRecordingController::closeFeature() {
  const std::weak_ptr<const bool> alive = this->alive();
  const SharedOperation<> cutOff = cutOffRecorders(true);
  auto cutting = awaitAllQuietly({cutOff});
  co_await std::move(cutting);
  if (alive.expired()) co_return;
  auto tail = transitions_.drainUntilIdle();
  co_await std::move(tail);
  if (alive.expired()) co_return;
  auto retention = waitForRetention();
  co_await std::move(retention);
  if (alive.expired()) co_return;
  auto cleanups = settleTracked();
  co_await std::move(cleanups);
}

}  // namespace qf
