/*
 * Keeps at most one live peer publishing the camera under a pair credential. Starts and stops
 * raise generation_ and run through a serial queue, so a start that was overtaken while waiting
 * does nothing. A released peer leaves publisher_ at once and is kept alive by a retirement
 * coroutine until its hang-up and close have ended. State changes of the held peer feed the re-arm
 * logic, which swaps a finished session for a fresh peer after a delay that grows while nobody
 * answers. Remote-control consent is withdrawn on release, except when re-arming.
 */
#include "media/station/camera_station_publisher.h"

#include "core/constant_time_bytes.h"
#include "media/capture/camera_capture_controller.h"
#include "media/station/camera_station_intents.h"
#include "media/station/durable_camera_live_runtime.h"

#include <QTimer>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qf {

namespace {

QCoro::Task<> completedPublisherStep() { co_return; }

// Runs a step nobody waits for to its end; its failure is dropped with it.
void runPublisherStepDetached(QCoro::Task<> task) {
  SharedOperation<>::start([&task]() { return std::move(task); });
}

QCoro::Task<> awaitPublisherStepQuietly(SharedOperation<> operation) {
  try {
    auto waiting = operation.result();
    co_await std::move(waiting);
  } catch (...) {
    // Only the end matters here; the failure belongs to the step's own caller.
  }
}

// Keeps a released peer alive until its hang-up has ended and its port is closed.
QCoro::Task<> retireReleasedPeer(std::unique_ptr<LivePeerController> peer, SharedOperation<> hangingUp) {
  // The hang-up runs on the raw peer, so the owning pointer in this frame must outlive it. The
  // peer is destroyed when this coroutine ends.
  auto hangUpEnded = awaitPublisherStepQuietly(std::move(hangingUp));
  co_await std::move(hangUpEnded);
  try {
    auto closing = peer->closed();
    co_await std::move(closing);
  } catch (...) {
    // A port that fails to close is gone either way.
  }
}

// Handed to the peer as its stream source, so it may be asked after capture has stopped or gone;
// the answer is then an empty stream.
QCoro::Task<MediaStreamPtr> activeCaptureStream(QPointer<CameraCaptureController> capture) {
  if (!capture || capture->state().phase != CameraCapturePhase::active) co_return MediaStreamPtr{};
  MediaStreamPtr stream = capture->localStream();
  co_return stream;
}

}  // namespace

CameraStationPublisher::CameraStationPublisher(CameraStationLivePeerFactory factory,
                                               std::shared_ptr<CameraStationControlPorts> ports,
                                               CameraCaptureController *capture, QObject *parent)
    : QObject(parent), factory_(std::move(factory)), ports_(std::move(ports)), capture_(capture) {
  if (!factory_) throw std::invalid_argument("a live peer factory is required");
  if (!ports_) throw std::invalid_argument("camera station control ports are required");
  CameraStationControlTransport *transport = this;
  remoteControl_ = std::make_unique<CameraStationRemoteControl>(ports_, capture, transport);
  connect(remoteControl_.get(), &CameraStationRemoteControl::changed, this, &CameraStationPublisher::changed);
}

CameraStationPublisher::~CameraStationPublisher() {
  // Makes queued starts and pending re-arms stale. The release below passes false so that no
  // changed signal goes out during destruction.
  ++generation_;
  QObject::disconnect(publisherListener_);
  if (publisher_) releaseCurrentPublisher(station_reason::kCameraScreenDisposed, false);
}

// Any differing field counts as another credential. The same token with a later expiry gives
// false, so runStart replaces the peer.
bool CameraStationPublisher::sameCredential(const std::optional<PairCredential> &held,
                                            const PairCredential &candidate) {
  if (!held) return false;
  const bool tokenEqual = constantTimeBytesEqual(held->accessToken(), candidate.accessToken());
  return tokenEqual && held->pairId() == candidate.pairId() && held->deviceId() == candidate.deviceId() &&
         held->role() == candidate.role() && held->expiresAt() == candidate.expiresAt();
}

// A missing capture controller counts as inactive, so no publisher is started without one.
bool CameraStationPublisher::captureActive() const {
  return capture_ && capture_->state().phase == CameraCapturePhase::active;
}

bool CameraStationPublisher::current(quint64 generation) const {
  return !ports_->stationDisposed() && generation == generation_;
}

QCoro::Task<> CameraStationPublisher::queueOperation(std::function<QCoro::Task<>()> operation) {
  auto queued = operations_.run(std::move(operation));
  auto shared = SharedOperation<>::start([&queued]() { return std::move(queued); });
  // Only the latest operation is remembered; the queue runs in order, so its end covers the
  // earlier ones.
  operationTail_ = shared;
  return shared.result();
}

QCoro::Task<> CameraStationPublisher::operationTail() const {
  if (!operationTail_) return completedPublisherStep();
  return awaitPublisherStepQuietly(*operationTail_);
}

QCoro::Task<> CameraStationPublisher::releasedPeersClosed() const {
  // Iterates over a copy because releasePeer may prune or extend retirements_ during an await.
  // Peers released after the call are not waited for.
  const auto retirements = retirements_;
  for (const auto &retirement : retirements) {
    auto ended = awaitPublisherStepQuietly(retirement);
    co_await std::move(ended);
  }
}

QCoro::Task<> CameraStationPublisher::startPublisher(PairCredential credential) {
  return queueStart(std::move(credential), false);
}

QCoro::Task<> CameraStationPublisher::queueStart(PairCredential credential, bool rearming) {
  // An unwanted start returns before raising the generation, so it does not invalidate operations
  // already queued.
  if (!ports_->publisherDesired()) return completedPublisherStep();
  // With generation_ at 3, two quick starts take 4 and 5. When the first gets its turn, 4 no
  // longer matches 5 and it returns; the second does the work.
  const quint64 generation = ++generation_;
  QPointer<CameraStationPublisher> self(this);
  return queueOperation([self, credential, generation, rearming]() {
    return self ? self->runStart(credential, generation, rearming) : completedPublisherStep();
  });
}

QCoro::Task<> CameraStationPublisher::stopPublisher(QString reason) {
  // Raised at the call, so starts still waiting become stale immediately. The release itself takes
  // its turn in the queue and has no generation check, so it lets go of whatever peer is held by
  // then.
  ++generation_;
  QPointer<CameraStationPublisher> self(this);
  return queueOperation([self, reason]() {
    if (self) self->releaseCurrentPublisher(reason);
    return completedPublisherStep();
  });
}

QCoro::Task<> CameraStationPublisher::runStart(PairCredential credential, quint64 generation, bool rearming) {
  if (!current(generation) || !ports_->publisherDesired()) co_return;
  // A viewer's credential, an expired one or a camera that is not running leaves the station without
  // a publisher; the live status simply stays absent.
  if (credential.role() != PairingRole::camera || credential.isExpired() || !captureActive() ||
      !ports_->publisherDesired()) {
    co_return;
  }
  // A repeated start with an equal credential keeps the running session.
  if (publisher_ && sameCredential(publisherCredential_, credential)) co_return;
  // Releasing can emit changed, and its receivers may stop capture or alter what is wanted; hence
  // the repeated check below.
  releasePeer(station_reason::kPublisherReplaced, true, true, rearming);
  if (!current(generation) || !captureActive() || !ports_->publisherDesired()) co_return;

  QPointer<CameraStationPublisher> self(this);
  LivePeerController *stored = nullptr;
  try {
    QPointer<CameraCaptureController> capture = capture_;
    auto peer = factory_(
        credential, [capture]() { return activeCaptureStream(capture); }, remoteControl_->handler(),
        remoteControl_->availabilityProvider());
    if (!peer) throw std::logic_error("the live peer factory made no peer");
    // The raw pointer lets the failure path tell whether publisher_ still holds this peer before
    // releasing it.
    stored = peer.get();
    publisher_ = std::move(peer);
    publisherCredential_ = credential;
    viewerAnswered_ = false;
    publisherListener_ =
        connect(stored, &LivePeerController::stateChanged, this, &CameraStationPublisher::handleLiveChanged);
    emit changed();
  } catch (...) {
    if (stored && publisher_.get() == stored) releaseCurrentPublisher(station_reason::kPublisherStartFailed);
    throw;
  }
  // Connecting is not awaited here, so a stop queued meanwhile need not wait for a slow start.
  // Failures to build the peer still reach the caller; failures to connect are handled in
  // startOwnedPublisher.
  runPublisherStepDetached(startOwnedPublisher(QPointer<LivePeerController>(stored), credential.pairId(), generation));
}

QCoro::Task<> CameraStationPublisher::startOwnedPublisher(QPointer<LivePeerController> peer, QString sessionId,
                                                          quint64 generation) {
  QPointer<CameraStationPublisher> self(this);
  try {
    if (!peer) co_return;
    auto starting = peer->start(LivePeerRole::camera, sessionId);
    co_await std::move(starting);
    co_return;
  } catch (...) {
    // Released below, in turn with the other publisher operations.
  }
  if (!self) co_return;
  // The release is queued, so a newer start or stop may come first. It therefore acts only if the
  // generation is unchanged and the failed peer is still the one held.
  runPublisherStepDetached(queueOperation([self, peer, generation]() {
    if (self && !self->ports_->stationDisposed() && generation == self->generation_ && peer &&
        self->publisher_.get() == peer.data()) {
      self->releaseCurrentPublisher(station_reason::kPublisherStartFailed);
    }
    return completedPublisherStep();
  }));
}

void CameraStationPublisher::releaseCurrentPublisher(const QString &reason, bool notify) {
  releasePeer(reason, notify, true, false);
}

// Detaches the peer from the publisher before ending it, so receivers of changed already find no
// publisher. The flags choose whether to notify, whether to hang up, and whether consent survives.
void CameraStationPublisher::releasePeer(const QString &reason, bool notify, bool sendHangUp, bool rearming) {
  // Re-arming swaps a spent peer for a fresh one while the station serves on: consent given for a Space
  // viewer stays while that viewer can use it. Every other release withdraws it, silently.
  if (!rearming) remoteControl_->withdrawSilently();
  const bool rebuild = notify && !ports_->stationDisposed();
  if (!publisher_) {
    if (rebuild) emit changed();
    return;
  }
  std::unique_ptr<LivePeerController> peer = std::move(publisher_);
  publisherCredential_.reset();
  retryInProgress_ = false;
  // Disconnected before hang-up and disposal, so the state changes those cause do not reach
  // handleLiveChanged and trigger a re-arm.
  QObject::disconnect(publisherListener_);
  // A re-arm tells remote control that the transport changed instead of emitting changed here;
  // runStart emits it once the fresh peer is in place.
  if (rearming) {
    remoteControl_->handleTransportChanged();
  } else if (rebuild) {
    emit changed();
  }
  LivePeerController *released = peer.get();
  // The hang-up has to be started before dispose is called on the peer; reason is captured by
  // reference, so start must call the lambda before returning.
  auto hangingUp = SharedOperation<>::start(
      [released, &reason, sendHangUp]() { return sendHangUp ? released->hangUp(reason) : completedPublisherStep(); });
  released->dispose();
  // Finished retirements are dropped on each release, so the list does not grow with every re-arm.
  std::erase_if(retirements_, [](const SharedOperation<> &retirement) { return retirement.isSettled(); });
  retirements_.push_back(SharedOperation<>::start(
      [&peer, &hangingUp]() { return retireReleasedPeer(std::move(peer), std::move(hangingUp)); }));
}

// A session that simply ended cannot be retried by the user; that case is left to the re-arm.
// Reconnecting also needs the role and session id the peer had.
bool CameraStationPublisher::canRetryPublisher() const {
  if (retryInProgress_ || !publisher_) return false;
  const LivePeerState &state = publisher_->state();
  if (!state.reconnectAllowed || !state.role || !state.sessionId) return false;
  if (state.phase != LivePeerPhase::reconnecting && state.phase != LivePeerPhase::error) return false;
  return captureActive() && ports_->publisherDesired();
}

QCoro::Task<> CameraStationPublisher::retryPublisher() {
  if (!canRetryPublisher()) co_return;
  QPointer<CameraStationPublisher> self(this);
  QPointer<LivePeerController> peer(publisher_.get());
  // Holds back both scheduling and firing of a re-arm, so the peer is not swapped out while it
  // reconnects.
  retryInProgress_ = true;
  emit changed();
  try {
    auto reconnecting = peer->reconnect();
    co_await std::move(reconnecting);
  } catch (...) {
    // The peer's state shows how the reconnect ended.
  }
  // If the peer was replaced meanwhile, releasePeer has already cleared retryInProgress_, and the
  // flag now belongs to the new peer.
  if (!self || ports_->stationDisposed() || !peer || publisher_.get() != peer.data()) co_return;
  retryInProgress_ = false;
  emit changed();
  // State changes during the retry were ignored by scheduleRearm, so a reconnect that failed has
  // to be picked up here.
  scheduleRearm();
}

void CameraStationPublisher::handleLiveChanged() {
  if (ports_->stationDisposed()) return;
  if (publisher_) {
    const LivePeerPhase phase = publisher_->state().phase;
    if (phase == LivePeerPhase::negotiating || phase == LivePeerPhase::connecting ||
        phase == LivePeerPhase::connected) {
      // Stays set for this peer even after the session breaks; runStart clears it for the next
      // one.
      viewerAnswered_ = true;
    }
  }
  remoteControl_->handleTransportChanged();
  scheduleRearm();
}

void CameraStationPublisher::scheduleRearm() {
  if (!publisher_ || retryInProgress_) return;
  const LivePeerPhase phase = publisher_->state().phase;
  if (phase == LivePeerPhase::connected) unservedSessions_ = 0;
  const bool over =
      phase == LivePeerPhase::ended || phase == LivePeerPhase::error || phase == LivePeerPhase::reconnecting;
  // A peer may pass through several finished phases, such as reconnecting and then error; the mark
  // keeps it to one timer.
  if (!over || rearmScheduledFor_ == publisher_.get()) return;
  rearmScheduledFor_ = publisher_.get();
  std::chrono::milliseconds delay{0};
  if (viewerAnswered_) {
    // A viewer came and the session ended, however it ended (its media path never came up, or broke):
    // the viewer tries again at once, so the camera is there for it at once, as after a hang-up.
    unservedSessions_ = 0;
  } else if (phase != LivePeerPhase::ended) {
    // The grace is multiplied by 1, 2, 4, 8 and then 16 as unserved sessions go from 0 to 4;
    // higher counts stay at 16, and the maximum caps the result. A session that ended without an
    // answer keeps the zero delay and leaves the count alone.
    delay = std::min(kMaximumRearmDelay, kRearmGrace * (1 << std::min(unservedSessions_, 4)));
    ++unservedSessions_;
  }
  QPointer<LivePeerController> peer(publisher_.get());
  const quint64 generation = generation_;
  // The peer and generation are captured so that rearm can recognize a timer that was overtaken.
  // Using this as context means Qt drops the timer if the publisher is destroyed.
  QTimer::singleShot(delay, this, [this, peer, generation] { rearm(peer, generation); });
}

void CameraStationPublisher::rearm(QPointer<LivePeerController> peer, quint64 generation) {
  // Cleared before the checks, so a timer that ends up doing nothing does not block later
  // scheduling for the same peer.
  if (rearmScheduledFor_ == peer) rearmScheduledFor_.clear();
  if (!peer || publisher_.get() != peer.data() || generation != generation_ || retryInProgress_) return;
  if (ports_->stationDisposed() || !publisherCredential_) return;
  const LivePeerPhase phase = peer->state().phase;
  if (phase != LivePeerPhase::ended && phase != LivePeerPhase::error && phase != LivePeerPhase::reconnecting) {
    // A user retry brought it back meanwhile; watch it again.
    scheduleRearm();
    return;
  }
  // Copied first because releasePeer resets publisherCredential_.
  const PairCredential credential = *publisherCredential_;
  // The session is already over, so no hang-up is sent, and rearming keeps the viewer's consent.
  // The fresh start then passes through the queue under a new generation.
  releasePeer(station_reason::kPublisherRearmed, true, false, true);
  runPublisherStepDetached(queueStart(credential, true));
}

void CameraStationPublisher::attachDurableLiveRuntime(DurableCameraLiveRuntime *runtime) {
  // Drops the previous runtime's connections, so only one runtime can withdraw consent. Passing
  // null just detaches.
  if (durableLive_) disconnect(durableLive_, nullptr, this, nullptr);
  durableLive_ = runtime;
  if (!runtime) return;
  // The station rebuilds on the runtime's own notification; here only consent that no viewer can use
  // any more is withdrawn.
  connect(runtime, &DurableCameraLiveRuntime::stateChanged, this, [this] {
    // Consent is withdrawn only when neither the paired peer nor the runtime offers a way to use
    // it; a connected paired viewer keeps it.
    if (!ports_->stationDisposed() && remoteControl_->remoteCameraControlsAllowed() &&
        !remoteControlTransportAvailable()) {
      remoteControl_->setRemoteCameraControlsAllowed(false);
    }
  });
}

// Either path is enough. Two connected viewers without control authorization do not count, and
// neither does authorization with no viewer connected.
bool CameraStationPublisher::remoteControlTransportAvailable() const {
  if (publisher_ && publisher_->state().phase == LivePeerPhase::connected) return true;
  if (!durableLive_) return false;
  const DurableCameraLiveState &space = durableLive_->state();
  return space.connectedViewerCount > 0 && space.cameraControlAuthorized;
}

void CameraStationPublisher::refreshRemoteControlAvailability() {
  // Both refreshes are detached, so a failure in one neither reaches the caller nor holds up the
  // other.
  if (publisher_) runPublisherStepDetached(publisher_->refreshRemoteCameraControlAvailability());
  if (durableLive_) runPublisherStepDetached(durableLive_->refreshRemoteCameraControlAvailability());
}

}  // namespace qf
