/*
 * Coordinates the start and stop coroutines of one recording through two flags and a stored stop
 * operation. start checks cancelled_ after its wait and sets dispatched_ as it hands path and
 * track to the recorder; runStop sets cancelled_, then reads dispatched_ to decide whether the
 * recorder needs stopping. Both hold the shared_ptr by value, so the recording lives until they
 * finish.
 */
#include "media/native_recording/native_video_recording.h"

#include <QCoroTimer>

namespace qf {

NativeVideoRecording::NativeVideoRecording(WebRTC &webrtc) : recorder_(webrtc) {}

QCoro::Task<> NativeVideoRecording::start(std::shared_ptr<NativeVideoRecording> recording, QString path,
                                          MediaStreamTrackPtr track, StartFailure failureOf) {
  // A later turn of the loop, so the owner holds the handle before anything reaches the engine.
  auto turn = QCoro::sleepFor(std::chrono::milliseconds(0));
  co_await std::move(turn);
  if (recording->cancelled_) std::rethrow_exception(failureOf(StartOutcome{StartEnd::cancelled, nullptr}));
  StartOutcome outcome;
  try {
    auto starting = recording->recorder_.start(path, track);
    // Set before the await, so that a stop arriving while the recorder is still starting reaches
    // it.
    recording->dispatched_ = true;
    co_await std::move(starting);
  } catch (const RecorderStartCleanupRequiredException &) {
    outcome.end = StartEnd::cleanupRequired;
  } catch (const RecorderReleasedException &) {
    outcome.end = StartEnd::released;
  } catch (...) {
    outcome = StartOutcome{StartEnd::failed, std::current_exception()};
  }
  // Covers a throw from the start call itself, which skips the assignment above.
  recording->dispatched_ = true;
  if (outcome.end != StartEnd::started) std::rethrow_exception(failureOf(outcome));
}

SharedOperation<NativeVideoRecording::StopOutcome> NativeVideoRecording::stop(
    std::shared_ptr<NativeVideoRecording> recording) {
  if (recording->stopping_) return *recording->stopping_;
  SharedOperation<StopOutcome> stopping;
  // Stored before it runs: if runStop failed within run, storing it afterwards would put back the
  // operation just reset.
  recording->stopping_ = stopping;
  stopping.run([recording]() { return runStop(recording); });
  return stopping;
}

QCoro::Task<NativeVideoRecording::StopOutcome> NativeVideoRecording::runStop(
    std::shared_ptr<NativeVideoRecording> recording) {
  recording->cancelled_ = true;
  if (!recording->dispatched_) co_return StopOutcome{StopEnd::neverDispatched, std::nullopt};
  StopOutcome outcome;
  try {
    auto stopping = recording->recorder_.stop();
    co_await std::move(stopping);
  } catch (const RecorderReleasedException &error) {
    outcome = StopOutcome{StopEnd::released, error.receipt()};
  } catch (...) {
    outcome.end = StopEnd::failed;
    // Callers already holding this operation still get the failed outcome.
    recording->stopping_.reset();
  }
  co_return outcome;
}

}  // namespace qf
