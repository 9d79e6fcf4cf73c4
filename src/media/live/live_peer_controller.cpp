// The session lifecycle of the live peer controller: start, reconnect, the session steps, failure,
// hang-ups, clean-up and disposal.
#include "media/live/live_peer_controller.h"

#include "media/live/live_peer_controller_support.h"

#include <QPointer>

#include <stdexcept>
#include <utility>

namespace qf {

using live_peer_detail::awaitIgnoringLiveFailure;
using live_peer_detail::failureOfLiveError;
using live_peer_detail::printedLivePeerError;
using live_peer_detail::throwLivePeer;

namespace {

// The constructor compares profiles through this rank, so the order of the LiveVideoProfile
// enumerators matters: a later enumerator counts as the higher profile. Reordering the enum would
// change which ceilings are accepted.
int liveProfileRank(LiveVideoProfile profile) { return static_cast<int>(profile); }

// Closes a driver and leaves the port's scope; owns what it needs, so it outlives the controller.
QCoro::Task<> releaseLiveSession(std::unique_ptr<LivePeerDriver> driver, QPointer<LiveSignalingPort> port,
                                 bool disconnectPort) {
  // The optionals let either half be skipped. A QCoro task begins running when its function is
  // called, so both the close and the disconnect are under way before the first co_await below.
  std::optional<QCoro::Task<>> closing;
  std::optional<QCoro::Task<>> leaving;
  // Started together, awaited together.
  if (driver) closing.emplace(awaitIgnoringLiveFailure(driver->close()));
  if (disconnectPort && port) leaving.emplace(awaitIgnoringLiveFailure(port->disconnect()));
  // The driver is a parameter, so it lives in this coroutine's frame and is destroyed only after
  // its close has finished and the port has been left too.
  if (closing) co_await std::move(*closing);
  if (leaving) co_await std::move(*leaving);
}

// Last step of dispose(): waits for the driver and port release, whatever its outcome, and only
// then closes the port. A release that throws must not keep the port from being closed.
QCoro::Task<> closeLivePortAfter(SharedOperation<> release, std::unique_ptr<LiveSignalingPort> port) {
  try {
    auto released = release.result();
    co_await std::move(released);
  } catch (...) {
  }
  if (port) {
    auto closing = awaitIgnoringLiveFailure(port->close());
    co_await std::move(closing);
  }
}

// Sends past the negotiation's ordered sending, for the hang-up message. Both arguments are taken
// by value, so the coroutine keeps its own copies while it is suspended; a port already destroyed
// makes it a quiet no-op.
QCoro::Task<> sendLiveDirect(QPointer<LiveSignalingPort> port, LiveSignalingMessage message) {
  if (!port) co_return;
  auto sending = port->send(std::move(message));
  co_await std::move(sending);
}

}  // namespace

// Checks all arguments before anything is built, then creates the core and the roles in dependency
// order, as each role keeps working on objects created before it.
LivePeerController::LivePeerController(LivePeerDriverFactory driverFactory, std::unique_ptr<LiveSignalingPort> port,
                                       LivePeerControllerOptions options, QObject *parent)
    : QObject(parent), driverFactory_(std::move(driverFactory)) {
  if (!driverFactory_) throw std::invalid_argument("driverFactory");
  if (!port) throw std::invalid_argument("port");
  // The two profiles come as a pair: one without the other throws, and so does a maximum ranked
  // below the initial one. With ranks 1 (initial) and 2 (maximum) the pair passes, equal ranks
  // pass too, 2 and 1 throw. configureDriver() relies on this when it reads the maximum after
  // testing only the initial profile.
  const bool initial = options.initialCameraVideoProfile.has_value();
  const bool maximum = options.maximumCameraVideoProfile.has_value();
  if (initial != maximum || (initial && liveProfileRank(*options.maximumCameraVideoProfile) <
                                            liveProfileRank(*options.initialCameraVideoProfile))) {
    throw LivePeerArgumentError("cameraVideoProfile", "Invalid camera video profile ceiling.");
  }
  // The options are moved away here, so the checks above must come first; later code reads them
  // through core_->options().
  core_ = std::make_unique<LivePeerSessionCore>(std::move(port), std::move(options), [this] { emit stateChanged(); });
  talk_ = std::make_unique<LivePeerTalk>(*core_);
  cameraVideo_ = std::make_unique<LivePeerCameraVideo>(*core_);
  cameraControl_ = std::make_unique<LivePeerCameraControl>(*core_, *cameraVideo_);
  // The base is private, so the conversion to it has to happen inside this class; within
  // make_unique it would not be accessible.
  LivePeerSessionEnding &ending = *this;
  negotiation_ = std::make_unique<LivePeerNegotiation>(*core_, *talk_, *cameraControl_, ending);
  iceRotation_ = std::make_unique<LivePeerIceRotation>(*core_, *negotiation_, *talk_);
}

// dispose() returns at once when the owner has already called it, so an explicit dispose()
// followed by destruction is fine. The port's closing does not depend on this object any more by
// then.
LivePeerController::~LivePeerController() { dispose(); }

// Begins a session or joins the start already under way, then waits for its steps. Session
// failures are published as phase `error` by runSession(), so what a caller sees thrown from here
// is the blank id. After disposal the call returns before even that check.
QCoro::Task<> LivePeerController::start(LivePeerRole role, QString sessionId) {
  if (core_->disposed()) co_return;
  const QString trimmed = sessionId.trimmed();
  if (trimmed.isEmpty()) throw LivePeerArgumentError("sessionId", "Must not be empty.");
  // While a start is still running, a further call skips this block and waits for the running one;
  // its own role and id are then not used.
  if (!startOperation_) {
    const LivePeerState &state = core_->state();
    const bool idle = state.phase == LivePeerPhase::idle || state.phase == LivePeerPhase::ended ||
                      state.phase == LivePeerPhase::error;
    // Asking again for the session that is already active changes nothing. The same id in phase
    // idle, ended or error starts afresh, and another id or role replaces the active session,
    // whose driver cleanUp() then closes.
    if (state.sessionId == trimmed && state.role == role && !idle) co_return;
    beginSession(role, trimmed, 0, false);
  }
  // The steps may have finished within beginSession(), which then leaves no operation to wait for.
  if (!startOperation_) co_return;
  auto running = startOperation_->result();
  co_await std::move(running);
}

// Starts the same session again with the role and id of the published state. It does nothing
// unless that state allows reconnecting and is in phase reconnecting or error, so an ended session
// stays ended.
QCoro::Task<> LivePeerController::reconnect() {
  const LivePeerState &state = core_->state();
  if (core_->disposed() || !state.reconnectAllowed || !state.role || !state.sessionId) co_return;
  if (state.phase != LivePeerPhase::reconnecting && state.phase != LivePeerPhase::error) co_return;
  // The attempt counts on from the published one: start() publishes 0, so the first reconnect runs
  // as attempt 1. The id is passed by value because `state` refers to the core's state, which the
  // new session replaces.
  beginSession(*state.role, *state.sessionId, state.reconnectAttempt + 1, true);
  if (!startOperation_) co_return;
  auto running = startOperation_->result();
  co_await std::move(running);
}

// Common entry of start() and reconnect(). Advancing the generation comes first: from then on
// every continuation of the previous session that compares its own number finds itself stale and
// stops, before the roles are reset for the new one.
void LivePeerController::beginSession(LivePeerRole role, QString sessionId, int attempt, bool isReconnect) {
  const quint64 generation = core_->advanceGeneration();
  cameraVideo_->beginSession(role);
  cameraControl_->invalidate();
  talk_->resetRemoteAudioControl(true);
  talk_->beginSession(isReconnect);
  QPointer<LivePeerController> self(this);
  // Set before the operation starts, because its end callback may run within the start call. The
  // callback compares numbers so that an old operation cannot drop a newer one: if generation 4
  // ends while 5 is stored here, startOperation_ stays.
  startGeneration_ = generation;
  // Forget the operation once it ends, if it is still this session's; it runs before any waiter resumes.
  startOperation_ = SharedOperation<>::start(
      [this, start = SessionStart{role, std::move(sessionId), attempt, isReconnect, generation}] {
        return runSession(start);
      },
      [self, generation](bool) {
        if (self && self->startGeneration_ == generation) self->startOperation_.reset();
      });
  // Steps that finished at once settled before the assignment above.
  if (startOperation_ && startOperation_->isSettled()) startOperation_.reset();
}

// Wraps the steps so that their exceptions become a published failure. The driver slot lives in
// this frame, which outlasts the steps, so the reference they are given stays valid even when the
// controller is destroyed meanwhile.
QCoro::Task<> LivePeerController::runSession(SessionStart start) {
  QPointer<LivePeerController> self(this);
  std::unique_ptr<LivePeerDriver> created;
  // The exception is kept and handled after the try block because C++ does not allow co_await
  // inside a catch handler.
  std::exception_ptr failure;
  try {
    auto steps = runSessionSteps(start, created);
    co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (created) {
    // A driver the steps made but never handed over is closed here.
    auto closing = awaitIgnoringLiveFailure(created->close());
    co_await std::move(closing);
  }
  // failSession() checks the generation itself, so a failure of a session that was replaced or
  // hung up in the meantime publishes nothing. An exception without a failure kind of its own
  // counts as a negotiation failure.
  if (self) {
    auto failing =
        self->failSession(start.generation, failure, failureOfLiveError(failure, LivePeerFailure::negotiation));
    co_await std::move(failing);
  }
}

// Runs the session in a fixed order: publish, clean up the old session, connect the port,
// authorize, get local media, make and configure the driver, initialise it, and, for a viewer,
// send the offer. After each await it checks `self` before touching a member, then the generation,
// as the user may have hung up or started another session meanwhile.
QCoro::Task<> LivePeerController::runSessionSteps(SessionStart start, std::unique_ptr<LivePeerDriver> &created) {
  QPointer<LivePeerController> self(this);
  const quint64 generation = start.generation;
  // Published before the old session is cleaned up, so observers see the new session at once and
  // not only after the old driver has closed.
  publishFreshState(start);
  // The camera gate is kept because beginSession() has just set it for this new session; dropping
  // it would let waiters through before the driver is initialised.
  auto cleaning = cleanUp(true);
  co_await std::move(cleaning);
  if (!self || !core_->current(generation)) co_return;

  // Comes after the clean-up, which drops the negotiation gate; closing the new gate earlier would
  // have it dropped again.
  resetSessionWork();
  // Subscribed before connecting, so that an event the port emits while it connects is not missed.
  subscribeToPort(generation);
  // Set before the call, not after its success, so that a clean-up during a pending or failed
  // connect still disconnects the port.
  portConnectCalled_ = true;
  auto connecting = core_->port()->connect(start.role, start.sessionId);
  co_await std::move(connecting);
  if (!self || !core_->current(generation)) co_return;

  // Read only now because the relay's authorization is taken from the connected port. It must
  // precede configureDriver(), which hands the result to the driver.
  authorizeSession(start.role);
  auto providing = obtainLocalStream(start.role);
  const MediaStreamPtr localStream = co_await std::move(providing);
  if (!self || !core_->current(generation)) co_return;

  auto making = driverFactory_();
  created = co_await std::move(making);
  // The session went stale while the driver was being made. It was never adopted, so cleanUp()
  // cannot know of it and it has to be closed here; resetting the slot shows runSession() that
  // nothing is left to close.
  if (!self || !core_->current(generation)) {
    if (created) {
      auto closing = awaitIgnoringLiveFailure(created->close());
      co_await std::move(closing);
      created.reset();
    }
    co_return;
  }
  if (!created) throwLivePeer(LivePeerFailure::unknown, "The WebRTC peer driver is not ready.");
  // Configured before it is adopted and initialised: if a policy cannot be enforced the throw
  // leaves the driver in `created`, and runSession() closes it without it ever having run. From
  // adoptDriver() on, the core owns it and cleanUp() closes it.
  configureDriver(created->features(), start.role);
  core_->adoptDriver(std::move(created));

  auto initializing = core_->driver()->initialize(callbacksFor(generation), localStream, start.role);
  const LivePeerCapabilities reported = co_await std::move(initializing);
  if (!self || !core_->current(generation)) co_return;
  driverInitialized(start.role, reported);
  // A camera waits for the viewer's offer, which arrives as a port event; only the viewer offers
  // first.
  if (start.role == LivePeerRole::camera) co_return;

  auto offering = negotiation_->offerAndPublish(generation, "The peer driver returned an invalid viewer offer.");
  co_await std::move(offering);
}

// Builds a whole new state instead of changing the current one, so that no media flag, failure or
// end reason of the previous session survives. Authorization falls back to nothing granted until
// authorizeSession() has read the relay's.
void LivePeerController::publishFreshState(const SessionStart &start) {
  core_->setAuthorization(LivePeerAuthorization::noneGranted());
  LivePeerState fresh;
  fresh.phase = start.isReconnect ? LivePeerPhase::reconnecting : LivePeerPhase::preparing;
  fresh.reconnectAttempt = start.attempt;
  fresh.talkPhase = LiveTalkPhase::unavailable;
  // A viewer counts as muted from the start, before any audio has arrived; a camera has no such
  // flag to show.
  fresh.remoteAudioMuted = start.role == LivePeerRole::viewer;
  // A port that supports ICE rotation rules out reconnecting for the whole session; reconnect()
  // then returns without doing anything.
  fresh.reconnectAllowed = core_->iceRotationPort() == nullptr;
  fresh.sessionId = start.sessionId;
  fresh.role = start.role;
  core_->publish(fresh);
}

// Clears what the roles remember of the last session. The negotiation gate closed here is opened
// by driverInitialized(), or dropped by cleanUp() and dispose() when the session never gets that
// far.
void LivePeerController::resetSessionWork() {
  talk_->markSenderClean();
  cameraControl_->resetSession();
  negotiation_->beginSession();
  core_->closeNegotiationGate();
}

// The port outlives a single session, so the connections are kept and cut in cleanUp(); otherwise
// a second session would handle each event twice. The captured generation ties an event to the
// session that subscribed, not to the one current when it is handled.
void LivePeerController::subscribeToPort(quint64 generation) {
  LiveSignalingPort *port = core_->port();
  eventSubscription_ =
      QObject::connect(port, &LiveSignalingPort::eventOccurred, this,
                       [this, generation](const LiveSignalingEvent &event) { onPortEvent(generation, event); });
  eventsClosedSubscription_ = QObject::connect(port, &LiveSignalingPort::eventsClosed, this, [this, generation] {
    // The end of the event stream is treated as a disconnected status, so both take the same path
    // through the queue.
    onPortEvent(generation, LiveSignalingStatusEvent{LiveSignalingStatus::disconnected, {}});
  });
}

// Turns each port event into a queued handler instead of acting on it within the signal. The
// payload is copied into the handler because the reference is only good for the duration of the
// emit, while the handler may run much later.
void LivePeerController::onPortEvent(quint64 generation, const LiveSignalingEvent &event) {
  QPointer<LivePeerNegotiation> negotiation(negotiation_.get());
  QPointer<LivePeerIceRotation> rotation(iceRotation_.get());
  if (const auto *status = std::get_if<LiveSignalingStatusEvent>(&event)) {
    negotiation_->enqueue(generation, [negotiation, generation, status = *status]() -> QCoro::Task<> {
      return negotiation->handleStatus(generation, status);
    });
  } else if (const auto *message = std::get_if<LiveSignalingMessageEvent>(&event)) {
    negotiation_->enqueue(generation, [negotiation, generation, message = message->message]() -> QCoro::Task<> {
      return negotiation->handleMessage(generation, message);
    });
  } else if (const auto *proposal = std::get_if<LiveIceConfigurationProposalEvent>(&event)) {
    negotiation_->enqueue(generation, [rotation, generation, proposal = *proposal]() -> QCoro::Task<> {
      return rotation->handleProposal(generation, proposal);
    });
  } else if (const auto *ready = std::get_if<LiveIceRotationReadyEvent>(&event)) {
    negotiation_->enqueue(generation, [rotation, generation, ready = *ready]() -> QCoro::Task<> {
      return rotation->handleReady(generation, ready);
    });
  }
}

// Takes over what the relay granted, so it needs a connected port. Without an authorization, or
// with one that lacks live viewing, the session fails. A viewer's own feature policy can narrow
// the grant further; a camera uses it as it came.
void LivePeerController::authorizeSession(LivePeerRole role) {
  negotiation_->setIceGeneration(iceRotation_->portIceGeneration());
  const auto relayAuthorization = core_->port()->liveAuthorization();
  if (!relayAuthorization || !relayAuthorization->liveView) {
    throwLivePeer(LivePeerFailure::protocol, "The signaling relay did not authorize live viewing.");
  }
  core_->setAuthorization(role == LivePeerRole::viewer
                              ? core_->options().viewerFeaturePolicy.restrict(*relayAuthorization)
                              : *relayAuthorization);
}

QCoro::Task<MediaStreamPtr> LivePeerController::obtainLocalStream(LivePeerRole role) {
  // A viewer sends no local stream, so null is its normal result. For a camera null is an error,
  // raised below.
  if (role != LivePeerRole::camera) co_return MediaStreamPtr{};
  // Copied rather than referenced, since the provider is still running during the await, when the
  // controller and its options may be destroyed.
  const LiveLocalMediaStreamProvider provider = core_->options().localMediaStreamProvider;
  if (!provider) {
    throwLivePeer(LivePeerFailure::localMediaUnavailable,
                  "Camera role requires an active local media stream provider.");
  }
  QPointer<LivePeerController> self(this);
  const quint64 generation = core_->generation();
  auto providing = provider();
  MediaStreamPtr localStream = co_await std::move(providing);
  // A stale session gives up quietly; its caller checks the generation.
  if (!self || !core_->current(generation)) co_return localStream;
  if (!localStream) {
    throwLivePeer(LivePeerFailure::localMediaUnavailable, "No active local camera stream is available.");
  }
  co_return localStream;
}

// Runs before the driver's initialisation, so that policies are in place before media can flow.
// What the driver cannot enforce fails the session instead of being left out silently.
void LivePeerController::configureDriver(const LivePeerDriverFeatures &features, LivePeerRole role) {
  const LivePeerControllerOptions &options = core_->options();
  // A driver unaware of authorizations is still accepted, except for a viewer whose policy turns
  // everything off: there nothing would enforce the policy.
  if (features.authorizationAware) {
    features.authorizationAware->configureLiveAuthorization(core_->authorization());
  } else if (role == LivePeerRole::viewer && options.viewerFeaturePolicy == LivePeerViewerFeaturePolicy::allOff()) {
    throwLivePeer(LivePeerFailure::unsupported, "This device cannot enforce the Monitor wall media policy.");
  }
  if (role == LivePeerRole::viewer && talk_->requiresInitialRemoteAudioOff()) {
    if (!features.initialRemoteAudioPolicy) {
      throwLivePeer(LivePeerFailure::unsupported, "This device cannot enforce the Monitor wall audio backstop.");
    }
    features.initialRemoteAudioPolicy->configureInitialRemoteAudioEnabled(false);
  }
  // Only the initial profile is tested; the constructor has made sure that a maximum comes with it
  // and is not lower.
  if (role == LivePeerRole::camera && options.initialCameraVideoProfile) {
    if (!features.cameraVideoQuality) {
      throwLivePeer(LivePeerFailure::unsupported, "This device cannot enforce bounded camera video profiles.");
    }
    features.cameraVideoQuality->configureInitialCameraVideoPolicy(
        *options.maximumCameraVideoProfile, options.initialCameraVideoPriority, *options.initialCameraVideoProfile);
  }
  iceRotation_->requireDriver(features);
}

// The driver can outlive the controller, because releaseLiveSession() keeps it until it has
// closed. The callbacks therefore hold guarded pointers, which turn null, and do nothing once the
// negotiation is gone. Each carries the generation it was made for, so late reports are not
// mistaken for the next session's.
LivePeerDriverCallbacks LivePeerController::callbacksFor(quint64 generation) {
  QPointer<LivePeerNegotiation> negotiation(negotiation_.get());
  QPointer<LivePeerController> self(this);
  LivePeerDriverCallbacks callbacks;
  callbacks.onLocalCandidate = [negotiation, generation](LiveIceCandidate candidate) {
    if (!negotiation) return;
    negotiation->enqueue(generation, [negotiation, generation, candidate]() -> QCoro::Task<> {
      return negotiation->handleLocalCandidate(generation, candidate);
    });
  };
  callbacks.onConnectionState = [negotiation, generation](LivePeerTransportState transport) {
    if (!negotiation) return;
    negotiation->enqueue(generation, [negotiation, generation, transport]() -> QCoro::Task<> {
      return negotiation->handleTransportState(generation, transport);
    });
  };
  callbacks.onRemoteMedia = [negotiation, generation](LiveRemoteMedia media) {
    if (!negotiation) return;
    negotiation->enqueue(generation, [negotiation, generation, media]() -> QCoro::Task<> {
      return negotiation->handleRemoteMedia(generation, media);
    });
  };
  // Goes through the queue like the other reports, so the failure is handled after the events that
  // came before it. It counts as a connection failure whatever the error's type.
  callbacks.onError = [negotiation, self, generation](std::exception_ptr error) {
    if (!negotiation) return;
    negotiation->enqueue(generation, [self, generation, error]() -> QCoro::Task<> {
      return self->failSession(generation, error, LivePeerFailure::connection);
    });
  };
  return callbacks;
}

// Marks the session as ready. The state is published first and the gates are opened last, so that
// work waiting at them resumes with capabilities and phase already set.
void LivePeerController::driverInitialized(LivePeerRole role, const LivePeerCapabilities &reported) {
  talk_->noteDriverInitialized(role);
  LivePeerStateChange ready;
  ready.capabilities = narrowed(reported);
  ready.phase = role == LivePeerRole::camera ? LivePeerPhase::waitingForPeer : LivePeerPhase::negotiating;
  ready.clearFailure = true;
  ready.clearEndReason = true;
  core_->change(ready);
  core_->openNegotiationGate();
  cameraVideo_->open();
}

// A capability holds only if the driver has it and the session is authorized for it: a driver
// reporting talk without a talk grant yields false. Remote audio control also needs the driver's
// control feature, read from the core, so the driver must have been adopted before. The remaining
// capabilities pass unchanged.
LivePeerCapabilities LivePeerController::narrowed(const LivePeerCapabilities &reported) const {
  const LivePeerAuthorization &authorization = core_->authorization();
  LivePeerCapabilities capabilities = reported;
  capabilities.talk = reported.talk && authorization.talk;
  capabilities.receiveAudio = reported.receiveAudio && authorization.receiveAudio;
  capabilities.remoteAudioControl = reported.remoteAudioControl && authorization.receiveAudio &&
                                    core_->driverFeatures().remoteAudioControl != nullptr;
  return capabilities;
}

// Ends the session in phase `error`. A stale generation or an ending already in progress is
// ignored, so a hang-up is not turned into an error by what its own clean-up causes.
QCoro::Task<> LivePeerController::failSession(quint64 generation, std::exception_ptr error, LivePeerFailure failure) {
  if (!core_->current(generation) || core_->ending()) co_return;
  QPointer<LivePeerController> self(this);
  // Held during the whole clean-up, so that another failure or hang-up arriving meanwhile returns
  // early. It is released before the disposed check, as nothing later would do it.
  core_->setEnding(true);
  core_->advanceGeneration();
  cameraControl_->invalidate();
  talk_->resetRemoteAudioControl(true);
  auto cleaning = cleanUp(false);
  co_await std::move(cleaning);
  if (!self) co_return;
  core_->setEnding(false);
  if (core_->disposed()) co_return;
  LivePeerStateChange change;
  change.phase = LivePeerPhase::error;
  change.remoteVideoAvailable = false;
  change.remoteAudioAvailable = false;
  change.remoteAudioMuted = false;
  change.remoteAudioControlInProgress = false;
  change.clearEndReason = true;
  change.clearRemoteAudioError = true;
  // The failure and its text are set on the copied state, so session id, role and attempt stay as
  // they were, which reconnect() needs.
  LivePeerState next = core_->state().copyWith(change);
  next.failure = failure;
  next.errorMessage = printedLivePeerError(error);
  core_->publish(std::move(next));
}

// Shared by the local and the remote hang-up. It clears any earlier failure, since an ended
// session is not a failed one; the remote reason stays empty for a local hang-up.
void LivePeerController::publishEnded(LivePeerEndReason reason, std::optional<QString> remoteReason) {
  LivePeerStateChange change;
  change.phase = LivePeerPhase::ended;
  change.remoteVideoAvailable = false;
  change.remoteAudioAvailable = false;
  change.remoteAudioMuted = false;
  change.remoteAudioControlInProgress = false;
  change.endReason = reason;
  change.remoteHangupReason = std::move(remoteReason);
  change.clearFailure = true;
  change.clearRemoteAudioError = true;
  core_->change(change);
}

// Tells the other side, then closes. Returns at once when the session is disposed, ending or
// already ended, so repeated calls send one message.
QCoro::Task<> LivePeerController::hangUp(QString reason, bool restoreRemoteAudioBeforeClose) {
  if (core_->disposed() || core_->ending() || core_->state().phase == LivePeerPhase::ended) co_return;
  QPointer<LivePeerController> self(this);
  // Copied before anything is awaited, as the state may be replaced by then. Without both values
  // there is nobody to address and the message is left out.
  const auto sessionId = core_->state().sessionId;
  const auto role = core_->state().role;
  // Makes a start still in progress stale, so its steps stop at their next check instead of
  // setting up a driver after the hang-up.
  core_->advanceGeneration();
  cameraControl_->invalidate();
  talk_->resetRemoteAudioControl(restoreRemoteAudioBeforeClose);
  core_->setEnding(true);
  std::optional<SharedOperation<>> hangupSend;
  if (sessionId && role) {
    LiveSignalingMessage message{*sessionId, *role, LiveHangupMessage{reason}};
    QPointer<LiveSignalingPort> port(core_->port());
    hangupSend = SharedOperation<>::start([&] { return sendLiveDirect(port, message); });
  }
  if (hangupSend) {
    // The reason goes out before the connection closes: the other side, which sees the media path end
    // sooner than a relayed message, would otherwise take the end for a dropped connection (a privacy
    // pause read as a camera gone offline), and the port's disconnect below could cut the send short. A
    // peer that never takes the message must not hold the hang-up.
    auto bounded = settledWithin(*hangupSend, kHangupSendBound);
    co_await std::move(bounded);
    if (!self) co_return;
  }
  auto cleaning = cleanUp(false, restoreRemoteAudioBeforeClose);
  co_await std::move(cleaning);
  if (!self) co_return;
  core_->setEnding(false);
  if (core_->disposed()) co_return;
  publishEnded(LivePeerEndReason::localHangup);
}

// Follows hangUp() without the message: the other side has already left, so answering with a
// hang-up of our own would serve nothing.
QCoro::Task<> LivePeerController::endFromRemote(std::optional<QString> reason) {
  if (core_->disposed() || core_->ending()) co_return;
  QPointer<LivePeerController> self(this);
  core_->advanceGeneration();
  cameraControl_->invalidate();
  talk_->resetRemoteAudioControl(true);
  core_->setEnding(true);
  auto cleaning = cleanUp(false);
  co_await std::move(cleaning);
  if (!self) co_return;
  core_->setEnding(false);
  if (core_->disposed()) co_return;
  publishEnded(LivePeerEndReason::remoteHangup, std::move(reason));
}

// Detaches everything synchronously first and awaits the releases afterwards, so a caller that
// resumes meanwhile already finds no driver or subscription. After the first await only locals are
// used, hence no check that the controller still exists.
QCoro::Task<> LivePeerController::cleanUp(bool keepCameraGate, bool restoreRemoteAudio) {
  cameraControl_->invalidate();
  talk_->resetRemoteAudioControl(restoreRemoteAudio);
  // Started while the driver is still in the core, before releaseDriver() takes it away, but
  // awaited last so that it does not delay the driver's close.
  auto talkRelease = SharedOperation<>::start([this] { return talk_->releaseForTeardown(); });
  core_->dropNegotiationGate();
  if (!keepCameraGate) cameraVideo_->drop();
  iceRotation_->dropPendingProposal();
  std::unique_ptr<LivePeerDriver> driver = core_->releaseDriver();
  QObject::disconnect(eventSubscription_);
  QObject::disconnect(eventsClosedSubscription_);
  // Reads and clears the flag in one step, so one connect is matched by one disconnect. In the
  // first session's opening clean-up it is still false and the port is left alone.
  const bool disconnectPort = std::exchange(portConnectCalled_, false);
  talk_->noteSessionDetached();
  auto releasing = releaseLiveSession(std::move(driver), QPointer<LiveSignalingPort>(core_->port()), disconnectPort);
  co_await std::move(releasing);
  auto talking = awaitIgnoringLiveFailure(talkRelease.result());
  co_await std::move(talking);
}

// The synchronous end, also used by the destructor, so it cannot wait: it starts the releases and
// leaves the rest to the teardown. Marking the core as disposed comes first, so that suspended
// work sees it when it resumes.
void LivePeerController::dispose() {
  if (core_->disposed()) return;
  core_->markDisposed();
  core_->advanceGeneration();
  talk_->resetRemoteAudioControl(false);
  cameraControl_->invalidate();
  SharedOperation<>::start([this] { return talk_->releaseForTeardown(); });
  core_->dropNegotiationGate();
  cameraVideo_->drop();
  // Handlers still queued are thrown away; their session is over and they must not run against a
  // detached driver.
  negotiation_->clearEvents();
  QObject::disconnect(eventSubscription_);
  QObject::disconnect(eventsClosedSubscription_);
  const bool disconnectPort = std::exchange(portConnectCalled_, false);
  QPointer<LiveSignalingPort> port(core_->port());
  auto release =
      SharedOperation<>::start([&] { return releaseLiveSession(core_->releaseDriver(), port, disconnectPort); });
  // The teardown owns the port, so it finishes even when this controller is destroyed first.
  auto ownedPort = core_->takePort();
  teardown_.run([&] { return closeLivePortAfter(release, std::move(ownedPort)); });
}

QCoro::Task<> LivePeerController::closed() const {
  auto waiting = teardown_.result();
  co_await std::move(waiting);
}

// Lets a caller insist that the viewer's offer really went out. A running start is awaited first
// and its failure ignored, since the condition below reports any shortfall in a single error.
QCoro::Task<> LivePeerController::requireAuthorizedViewerOfferPublished() {
  QPointer<LivePeerController> self(this);
  if (startOperation_) {
    auto waiting = awaitIgnoringLiveFailure(startOperation_->result());
    co_await std::move(waiting);
  }
  // `self` is tested first so that nothing is read from a destroyed controller. The phase must be
  // connecting or connected; a viewer still in negotiating throws even if all else holds.
  if (!self || core_->disposed() || core_->state().role != LivePeerRole::viewer || !core_->authorization().liveView ||
      !core_->driver() || !negotiation_->localDescriptionPublished() ||
      (core_->state().phase != LivePeerPhase::connecting && core_->state().phase != LivePeerPhase::connected)) {
    throwLivePeer(LivePeerFailure::negotiation, "The authorized viewer offer was not published.");
  }
}

}  // namespace qf
