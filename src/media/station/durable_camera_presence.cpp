/*
 * Runs the heartbeat as a loop of single steps: ensure opens a generation, schedule publishes at
 * once or sets a timer, and publishReady schedules the next step. Each step carries the
 * eligibility, wait and presence numbers it began with and compares them again after its waits, so
 * a step of an older run ends without effect. The time of the last attempt outlives a stop, so a
 * new wait still keeps its distance from the previous heartbeat.
 */
#include "media/station/durable_camera_presence.h"

#include "media/station/durable_camera_live_peer.h"
#include "network/controlplane/control_plane_api_exception.h"

#include <QPointer>

#include <algorithm>
#include <utility>

namespace qf {

using detail::isApiFailure;
using detail::runDurableCameraStepDetached;

DurableCameraPresence::DurableCameraPresence(detail::DurableCameraPresenceHost &host,
                                             const DurableCameraLiveRuntime::Dependencies &deps,
                                             const MonotonicClock &clock)
    : host_(host), deps_(deps), clock_(clock) {}

DurableCameraPresence::~DurableCameraPresence() { cancelTimer(); }

// The third number tells two runs of the same wait apart: after a stop and a new ensure, e and w
// may be equal while p differs.
bool DurableCameraPresence::current(quint64 e, quint64 w, quint64 p) const {
  return host_.waitingCurrent(e, w) && active_ && p == generation_;
}

void DurableCameraPresence::set(DurableCameraPresencePhase phase, std::optional<QString> message) {
  if (host_.isClosed()) return;
  phase_ = phase;
  message_ = std::move(message);
  host_.presenceChanged();
}

void DurableCameraPresence::cancelTimer() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void DurableCameraPresence::ensure(quint64 e, quint64 w) {
  // Repeated calls for the same wait leave the timer alone; otherwise each would restart the
  // heartbeat.
  if (active_ && eligibilityGeneration_ == e && waitGeneration_ == w) return;
  active_ = true;
  eligibilityGeneration_ = e;
  waitGeneration_ = w;
  const quint64 p = ++generation_;
  cancelTimer();
  schedule(e, w, p, true);
}

void DurableCameraPresence::track(QCoro::Task<> task) {
  QPointer<DurableCameraPresence> self(this);
  auto operation = SharedOperation<>::start([&task] { return std::move(task); });
  // A task that ended without suspending has nothing left to track.
  if (operation.isSettled()) return;
  operations_.push_back(operation);
  // Pointer and operation are passed as parameters because they then live in the coroutine's
  // frame; captures would die with the temporary lambda at the end of this statement.
  runDurableCameraStepDetached([](QPointer<DurableCameraPresence> self, SharedOperation<> operation) -> QCoro::Task<> {
    auto waiting = detail::awaitQuietly(operation);
    co_await std::move(waiting);
    if (!self) co_return;
    auto &tracked = self->operations_;
    tracked.erase(std::remove_if(tracked.begin(), tracked.end(),
                                 [&](const SharedOperation<> &op) { return op.sameAs(operation); }),
                  tracked.end());
  }(self, operation));
}

void DurableCameraPresence::schedule(quint64 e, quint64 w, quint64 p, bool immediate) {
  if (!current(e, w, p)) return;
  cancelTimer();
  const auto remaining =
      detail::remainingSince(clock_, lastAttemptAt_, DurableCameraLiveRuntime::kPresenceInterval, notBefore_);
  // With 15 s remaining, even an immediate request gets a 15 s timer. With nothing remaining, an
  // immediate one publishes now and any other waits a full interval.
  if (immediate && remaining <= std::chrono::milliseconds::zero()) {
    track(publishReady(e, w, p));
    return;
  }
  QPointer<DurableCameraPresence> self(this);
  timer_ = deps_.timerFactory(
      remaining > std::chrono::milliseconds::zero() ? remaining : DurableCameraLiveRuntime::kPresenceInterval,
      [self, e, w, p] {
        if (!self) return;
        self->timer_.reset();
        if (self->current(e, w, p)) self->track(self->publishReady(e, w, p));
      });
}

QCoro::Task<> DurableCameraPresence::publishReady(quint64 e, quint64 w, quint64 p) {
  QPointer<DurableCameraPresence> self(this);
  if (!current(e, w, p)) co_return;
  // Taken at the start of the attempt, so a slow or failed heartbeat also counts towards the
  // interval.
  lastAttemptAt_ = clock_.now();
  notBefore_.reset();
  set(DurableCameraPresencePhase::publishing, std::nullopt);
  std::optional<CameraHealthSnapshot> health;
  // Health is optional: without a probe, or when it throws, readiness is published without it.
  if (deps_.healthProbe) {
    try {
      auto reading = deps_.healthProbe();
      health = co_await std::move(reading);
    } catch (...) {
      health.reset();
    }
    if (!self) co_return;
  }
  if (!current(e, w, p)) co_return;
  try {
    auto publishing = deps_.publishPresence(ControlPlaneCameraPresenceStatus::ready, health);
    const auto publication = co_await std::move(publishing);
    if (!self || !current(e, w, p)) co_return;
    // A call that succeeds but answers with another readiness counts as a failure; the catch below
    // turns this throw into the error phase.
    if (publication.readiness() != ControlPlaneCameraReadiness::ready) {
      throw ControlPlaneApiException("camera_presence_scope_mismatch", std::nullopt, false, std::nullopt);
    }
    set(DurableCameraPresencePhase::ready, std::nullopt);
  } catch (...) {
    if (!self || !current(e, w, p)) co_return;
    // Stored before schedule is called below, which reads it for the next delay.
    notBefore_ = detail::retryNotBefore(clock_, std::current_exception());
    // A camera busy elsewhere, or one whose authority ended, has no readiness to keep fresh.
    if (isApiFailure(std::current_exception(), 409, "camera_busy") ||
        detail::endedAuthorityMessage(std::current_exception())) {
      set(DurableCameraPresencePhase::inactive, std::nullopt);
    } else {
      set(DurableCameraPresencePhase::error, QString::fromUtf8(durable_camera_text::kReadinessUnconfirmed));
    }
  }
  // Reached after success and failure alike, so a failed heartbeat is followed by another. Checked
  // again because set() calls the host, which may have ended the wait.
  if (self && current(e, w, p)) schedule(e, w, p, false);
}

void DurableCameraPresence::stopBestEffort() {
  cancelTimer();
  // Remembered before it is cleared: a heartbeat that was not running has no readiness to
  // withdraw.
  const bool wasActive = active_;
  active_ = false;
  eligibilityGeneration_.reset();
  waitGeneration_.reset();
  // Raised before publishing, so a readiness call still in flight drops its result, and p
  // identifies this stop.
  const quint64 p = ++generation_;
  set(DurableCameraPresencePhase::inactive, std::nullopt);
  if (wasActive) track(publishUnavailable(p));
}

QCoro::Task<> DurableCameraPresence::publishUnavailable(quint64 p) {
  QPointer<DurableCameraPresence> self(this);
  try {
    auto publishing = deps_.publishPresence(ControlPlaneCameraPresenceStatus::unavailable, std::nullopt);
    const auto publication = co_await std::move(publishing);
    // Compares only the presence number, since the stop cleared the others. If a new wait has
    // begun, this late answer must not overwrite its phase.
    if (!self || host_.isClosed() || p != generation_) co_return;
    if (publication.readiness() != ControlPlaneCameraReadiness::unavailable) {
      throw ControlPlaneApiException("camera_presence_scope_mismatch", std::nullopt, false, std::nullopt);
    }
    set(DurableCameraPresencePhase::inactive, std::nullopt);
  } catch (...) {
    if (!self || host_.isClosed() || p != generation_) co_return;
    if (isApiFailure(std::current_exception(), 409, "camera_busy") ||
        detail::endedAuthorityMessage(std::current_exception())) {
      set(DurableCameraPresencePhase::inactive, std::nullopt);
    } else {
      set(DurableCameraPresencePhase::error, QString::fromUtf8(durable_camera_text::kUnavailabilityUnconfirmed));
    }
  }
}

}  // namespace qf
