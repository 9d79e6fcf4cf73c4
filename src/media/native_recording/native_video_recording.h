#pragma once
// One video recording on the engine's media recorder, as event clips and viewer recordings both make
// it: the start waits one turn of the event loop, so that its owner holds the stopping handle before
// anything reaches the engine, and a stop asked for meanwhile cancels it there; a stop reaches the
// engine only once the start was dispatched, and callers share the stop in flight. Each end comes back
// as an outcome for the owner to name in its own failures. UI thread only.
#include "core/async/shared_operation.h"
#include "webrtc/channel/media_recorder.h"

#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class WebRTC;

class NativeVideoRecording {
 public:
  enum class StartEnd {
    started,
    cancelled,        // stopped before the start was dispatched; the engine never saw it
    cleanupRequired,  // the engine failed and still holds the destination
    released,         // the engine released the recorder without a usable clip
    failed,           // any other failure, in `failure`
  };
  struct StartOutcome {
    StartEnd end = StartEnd::started;
    std::exception_ptr failure;
  };

  enum class StopEnd {
    neverDispatched,  // nothing reached the engine
    stopped,
    released,  // the engine's release receipt, in `receipt`
    failed,    // the engine did not confirm the stop; a later stop may try again
  };
  struct StopOutcome {
    StopEnd end = StopEnd::stopped;
    std::optional<RecorderReleaseReceipt> receipt;
  };

  // The owner's own failure for a start that did not end `started`.
  using StartFailure = std::function<std::exception_ptr(const StartOutcome &outcome)>;

  explicit NativeVideoRecording(WebRTC &webrtc);

  // Completes once recording runs; otherwise throws what `failureOf` names.
  static QCoro::Task<> start(std::shared_ptr<NativeVideoRecording> recording, QString path, MediaStreamTrackPtr track,
                             StartFailure failureOf);
  // Also cancels a start that has not been dispatched yet. Callers share the stop in flight; a stop
  // that failed is forgotten, so that the next call tries again, and any other end answers every
  // later call.
  static SharedOperation<StopOutcome> stop(std::shared_ptr<NativeVideoRecording> recording);

 private:
  static QCoro::Task<StopOutcome> runStop(std::shared_ptr<NativeVideoRecording> recording);

  MediaRecorder recorder_;
  bool cancelled_ = false;
  bool dispatched_ = false;
  std::optional<SharedOperation<StopOutcome>> stopping_;
};

}  // namespace qf
