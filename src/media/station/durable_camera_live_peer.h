#pragma once
// The durable camera live runtime's record of one viewer and the small helpers both of its sources
// share. Internal to media/station. UI thread only.
#include "core/async/shared_operation.h"
#include "core/monotonic_clock.h"
#include "media/live/live_peer_controller.h"
#include "media/live/live_video_profiles.h"
#include "media/station/durable_camera_live_runtime.h"

#include <QMetaObject>

#include <functional>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace qf::detail {

struct DurableCameraPeer {
  QString sessionId;
  std::unique_ptr<LivePeerController> controller;
  QMetaObject::Connection listener;
  quint64 eligibilityGeneration = 0;
  bool viewerAudioAuthorized = false;
  bool cameraControlAuthorized = false;
  std::optional<LiveVideoPriority> priority;
  std::optional<LiveVideoProfile> serverMaximumProfile;
  std::optional<LiveVideoProfile> recommendedProfile;
  std::optional<LiveVideoProfile> appliedProfile;
  std::optional<LiveVideoProfile> remoteRequestedMaximum;
  qint64 admissionSequence = 0;
  std::optional<LiveVideoAdaptationPolicy> adaptationPolicy;
  std::unique_ptr<DurableCameraLiveTimer> sampleTimer;
  quint64 sampleGeneration = 0;
  bool launching = true;
  bool handoffCompleted = false;
  bool terminalHandling = false;
  bool released = false;
  std::optional<SharedOperation<>> teardown;

  bool bounded() const {
    return priority && serverMaximumProfile && recommendedProfile && appliedProfile && remoteRequestedMaximum &&
           adaptationPolicy;
  }
  LivePeerPhase phase() const { return controller ? controller->state().phase : LivePeerPhase::ended; }
  bool endedOrFailed() const {
    const LivePeerPhase current = phase();
    return current == LivePeerPhase::ended || current == LivePeerPhase::error;
  }
};

// Runs a step nobody waits for to its end; its failure is dropped with it.
inline void runDurableCameraStepDetached(QCoro::Task<> task) {
  SharedOperation<>::start([&task]() { return std::move(task); });
}

// An operation that has already succeeded.
inline SharedOperation<> completedOperation() {
  SharedOperation<> done;
  done.succeed();
  return done;
}

// Awaits an operation's end, ignoring its failure.
QCoro::Task<> awaitQuietly(SharedOperation<> operation);
// True when `error` is a control-plane answer with `status` and `code`.
bool isApiFailure(std::exception_ptr error, int status, const char *code);
// The station's text when a camera operation failed because the camera's authority ended, or its
// removal is saved but unfinished; none for every other failure.
std::optional<QString> endedAuthorityMessage(std::exception_ptr error);

// The fixed text of a control-plane request left unanswered (no connection, a time-out, a 5xx, a
// rate limit): the request may or may not have reached the server, and sending it again is safe. None
// for every answer the server gave.
std::optional<QString> unansweredRequestText(std::exception_ptr error);

// Awaits each operation's end in turn, ignoring failures.
QCoro::Task<> awaitAllQuietly(std::vector<SharedOperation<>> operations);

// What is left of `interval` since `lastAttempt` on the monotonic clock; all of it without one. With
// `notBefore` (an instant the server asked to wait for), at least what is left until then.
std::chrono::milliseconds remainingSince(const MonotonicClock &clock, const std::optional<Micros> &lastAttempt,
                                         std::chrono::milliseconds interval,
                                         const std::optional<Micros> &notBefore = std::nullopt);

// The instant before which the server asked not to be asked again: now plus the retry-after of a
// control-plane refusal in `error` (a 429's), at most the longest wait a server may ask for; none for
// any other failure.
std::optional<Micros> retryNotBefore(const MonotonicClock &clock, std::exception_ptr error);

// Awaits `task` for at most `bound`; true when it ended in time without failing. The task goes on
// either way.
QCoro::Task<bool> endedWithin(QCoro::Task<> task, std::chrono::milliseconds bound);

}  // namespace qf::detail
