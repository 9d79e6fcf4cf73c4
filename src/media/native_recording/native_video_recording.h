#pragma once
// One video recording on the engine's media recorder, as event clips and viewer recordings both make
// it: the start waits one turn of the event loop, so that its owner holds the stopping handle before
// anything reaches the engine, and a stop asked for meanwhile cancels it there; a stop reaches the
// engine only once the start was dispatched. Each end comes back as an outcome for the owner to name
// in its own failures. UI thread only.
#include "webrtc/channel/media_recorder.h"

#include <QString>

#include <QCoroTask>

#include <exception>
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

  explicit NativeVideoRecording(WebRTC &webrtc);

  static QCoro::Task<StartOutcome> start(std::shared_ptr<NativeVideoRecording> recording, QString path,
                                         MediaStreamTrackPtr track);
  // Also cancels a start that has not been dispatched yet.
  static QCoro::Task<StopOutcome> stop(std::shared_ptr<NativeVideoRecording> recording);

 private:
  MediaRecorder recorder_;
  bool cancelled_ = false;
  bool dispatched_ = false;
};

}  // namespace qf
