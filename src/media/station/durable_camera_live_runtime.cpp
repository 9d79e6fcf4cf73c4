/*
 * Drives the camera from Camera Mode eligibility through the enrollment check and waiting to
 * polling for viewers, and halts polling when a claimed session needs recovery. Two counters guard
 * the asynchronous steps: eligibilityGeneration_ moves when Camera Mode comes or goes or waiting
 * is stopped, waitGeneration_ also when waiting starts or is halted. A step keeps the values it
 * began with and gives up once they differ. Claims go through scheduleClaim and claim to
 * openClaim, and continueWaitingWithinCapacity resumes the polling. The published state is rebuilt
 * from the active peers on each change.
 */
#include "media/station/durable_camera_live_runtime.h"

#include "live/contract/live_peer_errors.h"
#include "media/station/durable_camera_live_peer.h"
#include "media/station/durable_camera_presence.h"
#include "media/station/durable_camera_video_budget.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "security/camera/camera_trust_errors.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qf {

namespace detail {

// Takes its own handle on the operation, so a caller may replace a member such as
// pendingPeerRelease_ while this still waits for the earlier one.
QCoro::Task<> awaitQuietly(SharedOperation<> operation) {
  try {
    auto waiting = operation.result();
    co_await std::move(waiting);
  } catch (...) {
    // Only the end matters here.
  }
}

QCoro::Task<bool> endedWithin(QCoro::Task<> task, std::chrono::milliseconds bound) {
  auto running = SharedOperation<>::start([&task]() { return std::move(task); });
  auto racing = settledWithin(running, bound);
  const bool timedOut = co_await std::move(racing);
  // settledWithin yields true when the time ran out. With a bound of 5 s, a task that throws after
  // 1 s gives false through succeeded(), and one still running at 5 s gives false through
  // timedOut.
  co_return !timedOut && running.succeeded();
}

// The error is rethrown to reach its type, so it must hold a real exception:
// std::rethrow_exception is undefined for a null pointer. The same goes for the other helpers here
// that rethrow.
bool isApiFailure(std::exception_ptr error, int status, const char *code) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneApiException &failure) {
    // The status is optional, so a failure without one, such as a lost connection, does not match
    // any number.
    return failure.statusCode() == status && failure.code() == code;
  } catch (...) {
    return false;
  }
}

std::optional<QString> unansweredRequestText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneApiException &failure) {
    // An answer that is not retryable is the server's decision and gives none. Among the retryable
    // ones, a 408 gets the time-out text and a 503 the unavailable text.
    if (!failure.retryable()) return std::nullopt;
    const std::optional<int> status = failure.statusCode();
    // A transport failure and a rate limit have texts of their own; any other status says the
    // service is unavailable (its own code is not trusted to name more).
    if (!status || *status == 429) return QString::fromStdString(failure.what());
    if (*status == 408) return QString::fromStdString(safeControlPlaneApiMessage("request_timeout"));
    return QString::fromStdString(safeControlPlaneApiMessage("service_unavailable"));
  } catch (...) {
  }
  return std::nullopt;
}

// The operations are already running, so waiting for them in turn takes as long as the slowest
// one, not the sum. The vector is held by value for the length of the wait.
QCoro::Task<> awaitAllQuietly(std::vector<SharedOperation<>> operations) {
  for (auto &operation : operations) {
    auto waiting = awaitQuietly(operation);
    co_await std::move(waiting);
  }
}

std::optional<QString> endedAuthorityMessage(std::exception_ptr error) {
  if (isEndedCameraAuthority(error)) return QString::fromUtf8(durable_camera_text::kAuthorityEnded);
  try {
    std::rethrow_exception(error);
  } catch (const CameraEnrollmentException &failure) {
    // A removal that is saved but unfinished is recognised by its code alone; other enrollment
    // failures fall through to none.
    if (failure.code() == "local_camera_decommission_pending") {
      return QString::fromUtf8(durable_camera_text::kRemovalUnfinished);
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::chrono::milliseconds remainingSince(const MonotonicClock &clock, const std::optional<Micros> &lastAttempt,
                                         std::chrono::milliseconds interval, const std::optional<Micros> &notBefore) {
  // The monotonic clock never jumps, so a wall-clock change cannot fire an attempt early.
  const Micros now = clock.now();
  // With an interval of 3000 ms and an attempt 1200 ms ago, 1800 ms are left; a notBefore 10 s
  // ahead raises that to 10 s. Without an earlier attempt the whole interval counts as elapsed, so
  // nothing is left and an attempt is due at once.
  const Micros elapsed = lastAttempt ? nonNegativeMonotonicElapsed(*lastAttempt, now) : Micros(interval);
  Micros remaining = Micros(interval) - elapsed;
  if (notBefore) remaining = std::max(remaining, *notBefore - now);
  // The result is negative once the attempt is overdue, and a rest below one millisecond becomes
  // zero, so callers have to treat zero and less as due.
  return std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
}

std::optional<Micros> retryNotBefore(const MonotonicClock &clock, std::exception_ptr error) {
  const std::optional<std::chrono::milliseconds> wait =
      controlPlaneRetryAfterOf(std::move(error), DurableCameraLiveRuntime::kMaxRetryAfter);
  if (!wait) return std::nullopt;
  // An instant on the monotonic clock, comparable only with readings of that clock, as
  // remainingSince does.
  return clock.now() + Micros(*wait);
}

}  // namespace detail

namespace {

using detail::DurableCameraPeer;
using detail::isApiFailure;
using detail::runDurableCameraStepDetached;

// The QTimer is a member, so destroying this object stops a pending callback just as cancel()
// does. It fires through the event loop of the thread that created it.
class OneShotDurableCameraLiveTimer final : public DurableCameraLiveTimer {
 public:
  OneShotDurableCameraLiveTimer(std::chrono::milliseconds duration, std::function<void()> callback) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [callback = std::move(callback)] { callback(); });
    timer_.start(duration);
  }
  void cancel() override { timer_.stop(); }

 private:
  QTimer timer_;
};

QString word(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString optionalText(const std::optional<QString> &text) { return text ? *text : QStringLiteral("null"); }

}  // namespace

// The switch has no default label, so compilers can warn when a new phase lacks a name; a value
// outside the enumerators reads as an error.
QString durableCameraLivePhaseName(DurableCameraLivePhase phase) {
  switch (phase) {
    case DurableCameraLivePhase::inactive: return QStringLiteral("inactive");
    case DurableCameraLivePhase::checkingEnrollment: return QStringLiteral("checkingEnrollment");
    case DurableCameraLivePhase::notEnrolled: return QStringLiteral("notEnrolled");
    case DurableCameraLivePhase::ready: return QStringLiteral("ready");
    case DurableCameraLivePhase::waitingForViewer: return QStringLiteral("waitingForViewer");
    case DurableCameraLivePhase::claiming: return QStringLiteral("claiming");
    case DurableCameraLivePhase::connecting: return QStringLiteral("connecting");
    case DurableCameraLivePhase::live: return QStringLiteral("live");
    case DurableCameraLivePhase::recoveryRequired: return QStringLiteral("recoveryRequired");
    case DurableCameraLivePhase::cancellingRecovery: return QStringLiteral("cancellingRecovery");
    case DurableCameraLivePhase::error: return QStringLiteral("error");
    case DurableCameraLivePhase::authorityEnded: return QStringLiteral("authorityEnded");
  }
  return QStringLiteral("error");
}

QString durableCameraPresencePhaseName(DurableCameraPresencePhase phase) {
  switch (phase) {
    case DurableCameraPresencePhase::inactive: return QStringLiteral("inactive");
    case DurableCameraPresencePhase::publishing: return QStringLiteral("publishing");
    case DurableCameraPresencePhase::ready: return QStringLiteral("ready");
    case DurableCameraPresencePhase::error: return QStringLiteral("error");
  }
  return QStringLiteral("error");
}

QString durableCameraVideoQualityPhaseName(DurableCameraVideoQualityPhase phase) {
  switch (phase) {
    case DurableCameraVideoQualityPhase::inactive: return QStringLiteral("inactive");
    case DurableCameraVideoQualityPhase::full: return QStringLiteral("full");
    case DurableCameraVideoQualityPhase::balanced: return QStringLiteral("balanced");
    case DurableCameraVideoQualityPhase::saver: return QStringLiteral("saver");
    case DurableCameraVideoQualityPhase::adapting: return QStringLiteral("adapting");
    case DurableCameraVideoQualityPhase::unavailable: return QStringLiteral("unavailable");
  }
  return QStringLiteral("unavailable");
}

DurableCameraLiveState DurableCameraLiveState::withPresence(std::optional<QString> message,
                                                            DurableCameraPresencePhase phase) const {
  // setState passes each new state through here, so the presence fields come from presence_ and
  // callers need not fill them.
  DurableCameraLiveState copy = *this;
  copy.presenceMessage = std::move(message);
  copy.presencePhase = phase;
  return copy;
}

std::size_t DurableCameraLiveState::hash() const {
  std::size_t seed = 0;
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(static_cast<std::size_t>(phase));
  // The added one separates a missing message, mixed as zero, from a text whose own hash is zero.
  // Mixing depends on order, so audio without control and control without audio do not feed the
  // seed alike.
  mix(message ? qHash(*message) + 1 : 0);
  mix(recoveryRetained);
  mix(static_cast<std::size_t>(activeViewerCount));
  mix(static_cast<std::size_t>(connectedViewerCount));
  mix(viewerAudioAuthorized);
  mix(cameraControlAuthorized);
  mix(static_cast<std::size_t>(videoQualityPhase));
  mix(static_cast<std::size_t>(presencePhase));
  mix(presenceMessage ? qHash(*presenceMessage) + 1 : 0);
  return seed;
}

std::string DurableCameraLiveState::printed() const {
  const QString text = QStringLiteral("DurableCameraLiveState(phase: ") + durableCameraLivePhaseName(phase) +
                       QStringLiteral(", message: ") + optionalText(message) + QStringLiteral(", recoveryRetained: ") +
                       word(recoveryRetained) + QStringLiteral(", activeViewerCount: ") +
                       QString::number(activeViewerCount) + QStringLiteral(", connectedViewerCount: ") +
                       QString::number(connectedViewerCount) + QStringLiteral(", viewerAudioAuthorized: ") +
                       word(viewerAudioAuthorized) + QStringLiteral(", cameraControlAuthorized: ") +
                       word(cameraControlAuthorized) + QStringLiteral(", videoQualityPhase: ") +
                       durableCameraVideoQualityPhaseName(videoQualityPhase) + QStringLiteral(", presencePhase: ") +
                       durableCameraPresencePhaseName(presencePhase) + QStringLiteral(", presenceMessage: ") +
                       optionalText(presenceMessage) + QStringLiteral(")");
  return text.toStdString();
}

std::unique_ptr<DurableCameraLiveTimer> defaultDurableCameraLiveTimer(std::chrono::milliseconds duration,
                                                                      std::function<void()> callback) {
  return std::make_unique<OneShotDurableCameraLiveTimer>(duration, std::move(callback));
}

// Both operations start out completed, so a wait on them before any peer was released ends at
// once. clock_ is read from deps_, which therefore has to be declared before it in the class.
DurableCameraLiveRuntime::DurableCameraLiveRuntime(Dependencies dependencies, QObject *parent)
    : QObject(parent),
      deps_(std::move(dependencies)),
      clock_(deps_.clock ? *deps_.clock : systemMonotonicClock()),
      pendingPeerRelease_(detail::completedOperation()),
      eligibleTransition_(detail::completedOperation()) {
  // These six must be set. The authority check and the control availability provider may be empty
  // and are tested where they are used.
  if (!deps_.hasCameraEnrollment || !deps_.claimNextSession || !deps_.abandonConnectionRecovery ||
      !deps_.publishPresence || !deps_.localMediaStreamProvider || !deps_.timerFactory) {
    throw std::invalid_argument("the durable camera live runtime needs its service operations");
  }
  // The presence and the video budget see the runtime through these two narrow interfaces and call
  // back through them.
  detail::DurableCameraPresenceHost &presenceHost = *this;
  detail::DurableCameraPeerRoster &roster = *this;
  presence_ = std::make_unique<DurableCameraPresence>(presenceHost, deps_, clock_);
  video_ =
      std::make_unique<DurableCameraVideoBudget>(roster, clock_, deps_.timerFactory, deps_.remoteCameraControlHandler);
}

DurableCameraLiveRuntime::~DurableCameraLiveRuntime() {
  // Set first, so that anything called back during the teardown finds the runtime closed and
  // publishes no state.
  closed_ = true;
  if (claimPollTimer_) claimPollTimer_->cancel();
  presence_->cancelTimer();
  for (auto &[id, peer] : peers_) {
    // The listener goes before dispose(), so a state change raised by disposing the controller
    // cannot reach a half-destroyed runtime.
    QObject::disconnect(peer->listener);
    if (peer->sampleTimer) peer->sampleTimer->cancel();
    if (peer->controller) peer->controller->dispose();
  }
}

QCoro::Task<> DurableCameraLiveRuntime::pendingPeerRelease() const {
  auto waiting = detail::awaitQuietly(pendingPeerRelease_);
  co_await std::move(waiting);
}

// --- Guards ---

bool DurableCameraLiveRuntime::claimCurrent(quint64 e, quint64 w) const {
  // Example: waiting starts as generation 4, a halt raises it to 5 and a new start to 6. A claim
  // begun under 4 is then refused although waiting_ is true again.
  return !closed_ && e == eligibilityGeneration_ && w == waitGeneration_ && cameraModeEligible_ &&
         eligibilitySettled_ && waiting_;
}

bool DurableCameraLiveRuntime::peerCurrent(const PeerPtr &peer) const {
  if (closed_ || !peer || peer->released) return false;
  // Compares the peer itself and not just its id, so a record that was replaced under the same
  // session id does not pass for the present one.
  return peerOf(peer->sessionId) == peer;
}

bool DurableCameraLiveRuntime::peerLaunchCurrent(const PeerPtr &peer) const {
  // The wait generation is left out: haltNewClaimsForRecovery raises only that one, and viewers
  // already launching may go on.
  return peerCurrent(peer) && cameraModeEligible_ && eligibilitySettled_ &&
         peer->eligibilityGeneration == eligibilityGeneration_;
}

DurableCameraLiveRuntime::PeerPtr DurableCameraLiveRuntime::peerOf(const QString &sessionId) const {
  for (const auto &[id, peer] : peers_) {
    if (id == sessionId) return peer;
  }
  return nullptr;
}

std::vector<DurableCameraLiveRuntime::PeerPtr> DurableCameraLiveRuntime::activePeers() const {
  std::vector<PeerPtr> active;
  for (const auto &[id, peer] : peers_) {
    if (!peer->released && !peer->endedOrFailed()) active.push_back(peer);
  }
  return active;
}

std::vector<LivePeerController *> DurableCameraLiveRuntime::activeControllers() const {
  std::vector<LivePeerController *> controllers;
  // A peer without a controller reports the ended phase and is filtered out by activePeers, so
  // these pointers are not null. They are borrowed from the peers and must not be kept beyond
  // them.
  for (const auto &peer : activePeers()) controllers.push_back(peer->controller.get());
  return controllers;
}

std::optional<LiveVideoProfile> DurableCameraLiveRuntime::appliedProfileOf(const QString &sessionId) const {
  const PeerPtr peer = peerOf(sessionId);
  if (!peer) return std::nullopt;
  return peer->appliedProfile;
}

// --- State ---

void DurableCameraLiveRuntime::setAggregateState(DurableCameraLivePhase phase, std::optional<QString> message) {
  if (closed_) return;
  const auto active = activePeers();
  // A retry of the saved recovery shows what it does; the recovery stays retained meanwhile.
  const bool halted = recoveryRetained_ && !recoveryRetryInProgress_;
  DurableCameraLiveState next;
  int connected = 0;
  for (const auto &peer : active) {
    if (peer->phase() == LivePeerPhase::connected) ++connected;
    next.viewerAudioAuthorized = next.viewerAudioAuthorized || peer->viewerAudioAuthorized;
    next.cameraControlAuthorized = next.cameraControlAuthorized || peer->cameraControlAuthorized;
  }
  // The phase passed in is only the fallback. Lost eligibility, a running cancellation, a retained
  // recovery and then active viewers outrank it, in that order: a call with waitingForViewer while
  // one viewer is connected publishes live.
  if (!cameraModeEligible_) {
    next.phase = DurableCameraLivePhase::inactive;
  } else if (cancellingRecovery_) {
    next.phase = DurableCameraLivePhase::cancellingRecovery;
  } else if (halted) {
    next.phase = DurableCameraLivePhase::recoveryRequired;
  } else if (connected > 0) {
    next.phase = DurableCameraLivePhase::live;
  } else if (!active.empty()) {
    next.phase = DurableCameraLivePhase::connecting;
  } else {
    next.phase = phase;
  }
  if (cancellingRecovery_) {
    next.message = message ? message : QString::fromUtf8(durable_camera_text::kCancelling);
  } else if (halted) {
    // A halt without a new message keeps the one already shown, so a refresh caused by a viewer
    // does not replace the reason for the halt.
    next.message = message          ? message
                   : state_.message ? state_.message
                                    : QString::fromUtf8(durable_camera_text::kUnauthenticated);
  } else if (!message && (next.phase == DurableCameraLivePhase::waitingForViewer ||
                          next.phase == DurableCameraLivePhase::claiming)) {
    // The text of an unanswered claim stays visible while polling goes on, until the server
    // answers or waiting ends.
    next.message = claimUnanswered_;
  } else {
    next.message = message;
  }
  // The live phases carry no message of their own.
  if (!halted && !cancellingRecovery_ &&
      (next.phase == DurableCameraLivePhase::live || next.phase == DurableCameraLivePhase::connecting ||
       next.phase == DurableCameraLivePhase::inactive)) {
    next.message.reset();
  }
  next.recoveryRetained = recoveryRetained_;
  next.activeViewerCount = static_cast<int>(active.size());
  next.connectedViewerCount = connected;
  next.videoQualityPhase = video_->aggregatePhase(active);
  setState(std::move(next));
}

void DurableCameraLiveRuntime::presenceChanged() {
  // Passing the same state on is enough, because setState reads the presence fields anew and emits
  // only if they changed.
  if (!closed_) setState(state_);
}

void DurableCameraLiveRuntime::videoChanged(bool released) {
  refreshAggregate();
  // A release may have freed a place, so polling is taken up again under the present generations;
  // if the camera is not waiting, the call does nothing.
  if (released) continueWaitingWithinCapacity(eligibilityGeneration_, waitGeneration_);
}

void DurableCameraLiveRuntime::setState(DurableCameraLiveState next) {
  next = next.withPresence(presence_->message(), presence_->phase());
  // Equal states are dropped here, which lets callers refresh freely without flooding listeners.
  // The member is replaced before the signal, so a slot that reads the state sees the new one.
  if (next == state_) return;
  state_ = std::move(next);
  emit stateChanged();
}

// --- Eligibility and enrollment ---

void DurableCameraLiveRuntime::setCameraModeEligible(bool eligible, const QString &endReason) {
  // A repeated value is ignored; otherwise it would raise the generations and cancel work that is
  // still valid.
  if (closed_ || eligible == cameraModeEligible_) return;
  cameraModeEligible_ = eligible;
  ++eligibilityGeneration_;
  ++waitGeneration_;
  // Stays false until the peers of the previous period are released; claimCurrent and
  // peerLaunchCurrent both refuse while it is.
  eligibilitySettled_ = false;
  if (eligible) {
    setAggregateState(DurableCameraLivePhase::checkingEnrollment);
    const quint64 e = eligibilityGeneration_;
    eligibleTransition_ = SharedOperation<>::start([this, e] { return settleEligibleTransition(e); });
    return;
  }
  // Kept across a quick loss, return and loss again that never settled.
  if (waiting_) resumeWaiting_ = true;
  waiting_ = false;
  recoveryRetryInProgress_ = false;
  claimUnanswered_.reset();
  // Waiting is taken down before the peers are released, so that a release cannot start another
  // claim.
  video_->dropPendingDemands();
  cancelClaimPoll();
  presence_->stopBestEffort();
  pendingPeerRelease_ = releaseAllPeers(endReason);
  // Replacing the transition also ends a startWaiting suspended on the former one, whose sameAs
  // test then fails.
  eligibleTransition_ = pendingPeerRelease_;
  setAggregateState(DurableCameraLivePhase::inactive);
}

QCoro::Task<> DurableCameraLiveRuntime::settleEligibleTransition(quint64 e) {
  QPointer<DurableCameraLiveRuntime> self(this);
  // Viewers of the earlier eligible period have to be gone before the new one settles, so the two
  // do not overlap.
  auto releasing = detail::awaitQuietly(pendingPeerRelease_);
  co_await std::move(releasing);
  if (!self || closed_ || e != eligibilityGeneration_ || !cameraModeEligible_) co_return;
  eligibilitySettled_ = true;
  // A retained recovery skips the enrollment check, because its phase would outrank the result
  // anyway.
  if (recoveryRetained_) {
    setAggregateState(DurableCameraLivePhase::recoveryRequired,
                      QString::fromUtf8(durable_camera_text::kUnauthenticated));
  } else {
    auto checking = checkEnrollment(e);
    co_await std::move(checking);
    if (!self) co_return;
  }
  auto resuming = resumeWaiting(e);
  co_await std::move(resuming);
}

QCoro::Task<> DurableCameraLiveRuntime::resumeWaiting(quint64 e) {
  // A return already over leaves the wish to wait for the return that replaced it.
  if (closed_ || e != eligibilityGeneration_ || !cameraModeEligible_ || !eligibilitySettled_) co_return;
  // The exchange clears the wish as it reads it, so one interruption resumes waiting once.
  if (!std::exchange(resumeWaiting_, false) || waiting_) co_return;
  // A retained recovery goes on with its retry; otherwise only a camera found enrolled waits.
  if (recoveryRetained_ || (enrolled_ == true && state_.phase == DurableCameraLivePhase::ready)) {
    auto continuing = recoveryRetained_ ? retry() : startWaiting();
    co_await std::move(continuing);
  }
}

QCoro::Task<> DurableCameraLiveRuntime::checkEnrollment(quint64 e) {
  QPointer<DurableCameraLiveRuntime> self(this);
  setAggregateState(DurableCameraLivePhase::checkingEnrollment);
  // Self is tested first, since the members behind it may be gone after the wait. The lambda
  // refers to this frame's locals and is used only inside it.
  const auto stillCurrent = [&] { return self && !closed_ && e == eligibilityGeneration_ && cameraModeEligible_; };
  try {
    auto checking = deps_.hasCameraEnrollment();
    const bool enrolled = co_await std::move(checking);
    if (!stillCurrent()) co_return;
    // Has three states: empty means unknown, and true or false is the last answer. startWaiting
    // asks again for anything but true, so a camera enrolled later is found.
    enrolled_ = enrolled;
    setAggregateState(enrolled ? DurableCameraLivePhase::ready : DurableCameraLivePhase::notEnrolled);
    if (enrolled && deps_.confirmCameraAuthority && !authorityAsked_) {
      // Once, when Camera Mode opens: a camera its owner removed is told so without waiting first.
      authorityAsked_ = true;
      // Runs detached, so the ready state does not wait for the server's answer.
      runDurableCameraStepDetached(confirmAuthorityOnce(e));
    }
  } catch (...) {
    if (!stillCurrent()) co_return;
    enrolled_.reset();
    setAggregateState(DurableCameraLivePhase::error, QString::fromUtf8(durable_camera_text::kEnrollmentFailed));
  }
}

QCoro::Task<> DurableCameraLiveRuntime::confirmAuthorityOnce(quint64 e) {
  QPointer<DurableCameraLiveRuntime> self(this);
  std::exception_ptr refused;
  try {
    auto confirming = deps_.confirmCameraAuthority();
    co_await std::move(confirming);
  } catch (...) {
    // Kept for use after the handler. The message is looked up only when there is a failure, as
    // the helper must not be given a null one.
    refused = std::current_exception();
  }
  // Any other answer (no network) leaves it to waiting, which asks the server again.
  const std::optional<QString> ended = refused ? detail::endedAuthorityMessage(refused) : std::nullopt;
  if (!self || closed_) co_return;
  if (e != eligibilityGeneration_ || !cameraModeEligible_) {
    authorityAsked_ = false;  // asked for a Camera Mode that went away meanwhile: the next one asks again
    co_return;
  }
  if (ended) endForEndedAuthority(*ended);
}

// --- Waiting ---

QCoro::Task<> DurableCameraLiveRuntime::startWaiting() {
  QPointer<DurableCameraLiveRuntime> self(this);
  if (closed_ || !cameraModeEligible_ || waiting_) co_return;
  if (!eligibilitySettled_) {
    // A copy of the handle, compared afterwards to tell whether Camera Mode changed during the
    // wait. If it did, this call gives up rather than start waiting for a period it was not made
    // for.
    const SharedOperation<> awaited = eligibleTransition_;
    auto settling = detail::awaitQuietly(awaited);
    co_await std::move(settling);
    if (!self || closed_ || !cameraModeEligible_ || !eligibilitySettled_ || waiting_ ||
        !eligibleTransition_.sameAs(awaited)) {
      co_return;
    }
  }
  if (recoveryRetained_) {
    setAggregateState(DurableCameraLivePhase::recoveryRequired,
                      QString::fromUtf8(durable_camera_text::kUnauthenticated));
    co_return;
  }
  const quint64 e = eligibilityGeneration_;
  if (enrolled_ != true) {
    auto checking = checkEnrollment(e);
    co_await std::move(checking);
    if (!self || closed_ || e != eligibilityGeneration_ || !cameraModeEligible_ || waiting_ || enrolled_ != true) {
      co_return;
    }
  }
  // The flag and the new generation have to be in place before the two calls below, because
  // scheduleClaim refuses a claim that is not current.
  waiting_ = true;
  recoveryRetryInProgress_ = false;
  video_->dropPendingDemands();
  const quint64 w = ++waitGeneration_;
  ensurePresence(e, w);
  // Immediate still respects the claim interval: stopping and starting quickly does not send
  // claims faster.
  scheduleClaim(e, w, true);
}

void DurableCameraLiveRuntime::stopWaiting() {
  if (closed_) return;
  // A deliberate stop also drops the wish to resume, so the return of Camera Mode does not start
  // waiting by itself.
  resumeWaiting_ = false;
  claimUnanswered_.reset();
  waiting_ = false;
  recoveryRetryInProgress_ = false;
  video_->dropPendingDemands();
  // Unlike endWaiting, this raises the eligibility generation too, which makes launches still
  // under way stale along with the claims.
  ++eligibilityGeneration_;
  ++waitGeneration_;
  cancelClaimPoll();
  presence_->stopBestEffort();
  releaseAllPeers(QStringLiteral("space-viewer-waiting-stopped"));
  if (cameraModeEligible_) {
    if (recoveryRetained_) {
      setAggregateState(DurableCameraLivePhase::recoveryRequired,
                        QString::fromUtf8(durable_camera_text::kUnauthenticated));
    } else {
      setAggregateState(DurableCameraLivePhase::ready);
    }
  }
}

void DurableCameraLiveRuntime::continueWaitingWithinCapacity(quint64 e, quint64 w) {
  if (!claimCurrent(e, w)) return;
  // Teardowns are looked at before capacity, since a viewer being torn down may still be about to
  // free its place.
  if (teardownsRunning()) {
    cancelClaimPoll();
    scheduleClaimAfterPeerTeardowns(e, w, false);
    return;
  }
  if (atCapacity()) {
    // No timer is left at capacity; a later call to this method, for instance after videoChanged
    // reports a release, starts the polling again.
    cancelClaimPoll();
    setAggregateState(DurableCameraLivePhase::waitingForViewer);
    return;
  }
  ensurePresence(e, w);
  // A poll already due is kept. Restarting it on each call would push the next claim back again
  // and again.
  if (!claimPollTimer_ && !claimInFlight_) scheduleClaim(e, w, false);
}

void DurableCameraLiveRuntime::cancelClaimPoll() {
  if (claimPollTimer_) claimPollTimer_->cancel();
  claimPollTimer_.reset();
}

void DurableCameraLiveRuntime::scheduleClaim(quint64 e, quint64 w, bool immediate) {
  if (!claimCurrent(e, w) || atCapacity()) return;
  if (teardownsRunning()) {
    cancelClaimPoll();
    scheduleClaimAfterPeerTeardowns(e, w, immediate);
    return;
  }
  cancelClaimPoll();
  const auto remaining = detail::remainingSince(clock_, lastClaimAttemptAt_, kClaimInterval, claimNotBefore_);
  // With 2 s left, the timer below runs for 2 s even for an immediate request. With nothing left,
  // an immediate request claims now and any other waits a full interval.
  if (immediate && remaining <= std::chrono::milliseconds::zero()) {
    runDurableCameraStepDetached(claim(e, w));
    return;
  }
  setAggregateState(DurableCameraLivePhase::waitingForViewer);
  QPointer<DurableCameraLiveRuntime> self(this);
  claimPollTimer_ =
      deps_.timerFactory(remaining > std::chrono::milliseconds::zero() ? remaining : kClaimInterval, [self, e, w] {
        if (!self) return;
        // Cleared before claiming, because continueWaitingWithinCapacity takes a set timer for a
        // poll still to come.
        self->claimPollTimer_.reset();
        if (self->claimCurrent(e, w)) runDurableCameraStepDetached(self->claim(e, w));
      });
}

void DurableCameraLiveRuntime::scheduleClaimAfterPeerTeardowns(quint64 e, quint64 w, bool immediate) {
  // Callers that arrive while teardowns run share one wait over the operations known at its start.
  // Teardowns added later are caught by scheduleClaim, which checks again.
  if (!teardownWait_) {
    std::vector<SharedOperation<>> pending = peerTeardowns_;
    teardownWait_ = SharedOperation<>::start([&pending] { return detail::awaitAllQuietly(std::move(pending)); });
  }
  const SharedOperation<> wait = *teardownWait_;
  QPointer<DurableCameraLiveRuntime> self(this);
  // The coroutine takes what it needs as parameters, because the temporary lambda is destroyed
  // while the coroutine is still suspended.
  runDurableCameraStepDetached([](QPointer<DurableCameraLiveRuntime> self, SharedOperation<> wait, quint64 e, quint64 w,
                                  bool immediate) -> QCoro::Task<> {
    auto waiting = detail::awaitQuietly(wait);
    co_await std::move(waiting);
    if (!self || !self->teardownWait_ || !self->teardownWait_->sameAs(wait)) co_return;
    if (!self->claimCurrent(e, w)) co_return;
    // The first caller still current clears the shared wait and schedules; the others then find it
    // gone and stop, so one claim follows and not several.
    self->teardownWait_.reset();
    self->scheduleClaim(e, w, immediate);
  }(self, wait, e, w, immediate));
}

QCoro::Task<> DurableCameraLiveRuntime::claim(quint64 e, quint64 w) {
  QPointer<DurableCameraLiveRuntime> self(this);
  if (!claimCurrent(e, w) || atCapacity()) co_return;
  // Not dropped but put off: the timer tries again once the teardown or the other claim may be
  // over.
  if (teardownsRunning() || claimInFlight_) {
    scheduleClaim(e, w, false);
    co_return;
  }
  // Remembered from before the request, as the flag may change while it is under way and the
  // outcome is judged by how the claim began.
  const bool recovering = recoveryRetained_;
  // Held until the claimed viewer is inserted or the claim halts, so that no second claim can pass
  // the capacity and permission checks against the same peers.
  claimInFlight_ = true;
  const quint64 token = ++claimToken_;
  // Taken before the request is sent, so the interval runs from start to start and a slow answer
  // does not lengthen it.
  lastClaimAttemptAt_ = clock_.now();
  claimNotBefore_.reset();
  setAggregateState(DurableCameraLivePhase::claiming);
  std::optional<ControlPlaneDurableCameraLiveClaim> claimed;
  std::exception_ptr failure;
  try {
    auto claiming = deps_.claimNextSession();
    claimed.emplace(co_await std::move(claiming));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    // The slot is freed before the failure is handled, so a claim scheduled from there is not held
    // up by this one.
    endClaimInFlight(token);
    handleClaimFailure(e, w, failure, recovering);
    co_return;
  }
  claimUnanswered_.reset();
  // The server has handed out a session that this waiting can no longer launch, so the recovery is
  // retained instead of losing it silently.
  if (!claimCurrent(e, w)) {
    endClaimInFlight(token);
    haltNewClaimsForRecovery(QString::fromUtf8(durable_camera_text::kUnauthenticated));
    co_return;
  }
  auto opening = openClaim(e, w, std::move(*claimed), recovering, token);
  co_await std::move(opening);
  // Covers the claims that ended without a viewer. After a successful insertion the slot was
  // already freed, and the token keeps this call from freeing a newer claim's.
  if (self) endClaimInFlight(token);
}

void DurableCameraLiveRuntime::handleClaimFailure(quint64 e, quint64 w, std::exception_ptr failure, bool recovering) {
  // Tested first: a camera without authority must neither poll again nor keep a recovery,
  // whichever of the later cases its failure might also fit.
  if (const std::optional<QString> ended = detail::endedAuthorityMessage(failure)) {
    endForEndedAuthority(*ended);
    return;
  }
  // No viewer waiting. While a saved recovery is retried it proves nothing: a server may count the
  // session it claimed on the saved connection as consumed and never hand it out again, so the
  // recovery stays for its person, whose cancellation at the server revokes that session.
  if (isApiFailure(failure, 409, "live_session_unavailable")) {
    claimUnanswered_.reset();
    if (recovering) {
      haltNewClaimsForRecovery(QString::fromUtf8(durable_camera_text::kWaitingFailed));
      return;
    }
    if (claimCurrent(e, w)) scheduleClaim(e, w, false);
    return;
  }
  // Unanswered (the server may never have seen it): the next claim sends the same request again, not
  // before a rate limit's retry-after.
  if (const std::optional<QString> unanswered = detail::unansweredRequestText(failure)) {
    claimUnanswered_ = unanswered;
    // Stored even when this claim is no longer current, so the next claim to be scheduled also
    // respects the server's delay. The following claim clears it.
    claimNotBefore_ = detail::retryNotBefore(clock_, failure);
    if (claimCurrent(e, w)) scheduleClaim(e, w, false);
    return;
  }
  claimUnanswered_.reset();
  // Any other refusal is a definite answer that polling would not change, so new claims halt until
  // a person acts.
  haltNewClaimsForRecovery(QString::fromUtf8(durable_camera_text::kWaitingFailed));
}

void DurableCameraLiveRuntime::endClaimInFlight(quint64 token) {
  // Example: claim 7 has inserted its viewer and claim 8 is under way. When the launch of 7 ends,
  // its token no longer matches, and the slot stays with 8.
  if (token == claimToken_) claimInFlight_ = false;
}

void DurableCameraLiveRuntime::endWaiting() {
  recoveryRetryInProgress_ = false;
  resumeWaiting_ = false;
  claimUnanswered_.reset();
  waiting_ = false;
  video_->dropPendingDemands();
  // Only the wait generation moves, so pending claims go stale while connected and launching
  // viewers stay.
  ++waitGeneration_;
  cancelClaimPoll();
  presence_->stopBestEffort();
}

void DurableCameraLiveRuntime::haltNewClaimsForRecovery(const QString &message) {
  if (closed_) return;
  recoveryRetained_ = true;
  // Ending the waiting also clears the retry flag. With the recovery retained and no retry in
  // progress, setAggregateState counts the camera as halted and shows the message.
  endWaiting();
  if (cameraModeEligible_) {
    setAggregateState(DurableCameraLivePhase::recoveryRequired, message);
  } else {
    setAggregateState(DurableCameraLivePhase::inactive);
  }
}

void DurableCameraLiveRuntime::endForEndedAuthority(const QString &message) {
  if (closed_) return;
  // A saved connection of a camera the server no longer authorizes cannot be cancelled there; the
  // clean-up of the enrollment removes it.
  recoveryRetained_ = false;
  endWaiting();
  // Released before the state is set, because viewers still counted as active would outrank the
  // authorityEnded phase.
  releaseAllPeers(QStringLiteral("camera-authority-ended"));
  setAggregateState(cameraModeEligible_ ? DurableCameraLivePhase::authorityEnded : DurableCameraLivePhase::inactive,
                    message);
}

}  // namespace qf
