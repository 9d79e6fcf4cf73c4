#include "media/live/live_peer_controller.h"

#include <QStringList>

#include <stdexcept>
#include <utility>

namespace qf {

namespace {

int liveProfileRank(LiveVideoProfile profile) { return static_cast<int>(profile); }

[[noreturn]] void throwLivePeer(LivePeerFailure failure, const char *message) {
  throw LivePeerException(failure, message);
}

LivePeerFailure failureOfLiveError(const std::exception_ptr &error, LivePeerFailure fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const LivePeerException &exception) {
    return exception.failure();
  } catch (...) {
    return fallback;
  }
}

// Awaits a task and swallows its failure: clean-up never fails.
QCoro::Task<> awaitIgnoringLiveFailure(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

// Closes a driver and leaves the port's scope; owns what it needs, so it outlives the controller.
QCoro::Task<> releaseLiveSession(std::unique_ptr<LivePeerDriver> driver, QPointer<LiveSignalingPort> port,
                                 bool disconnectPort) {
  std::optional<QCoro::Task<>> closing;
  std::optional<QCoro::Task<>> leaving;
  // Started together, awaited together.
  if (driver) closing.emplace(awaitIgnoringLiveFailure(driver->close()));
  if (disconnectPort && port) leaving.emplace(awaitIgnoringLiveFailure(port->disconnect()));
  if (closing) co_await std::move(*closing);
  if (leaving) co_await std::move(*leaving);
}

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

QCoro::Task<> sendAfterLive(std::optional<SharedOperation<>> previous, QPointer<LiveSignalingPort> port,
                            LiveSignalingMessage message) {
  if (previous) {
    auto waiting = awaitIgnoringLiveFailure(previous->result());
    co_await std::move(waiting);
  }
  if (!port) throw std::runtime_error("The signaling port is closed.");
  auto sending = port->send(std::move(message));
  co_await std::move(sending);
}

QCoro::Task<> sendLiveDirect(QPointer<LiveSignalingPort> port, LiveSignalingMessage message) {
  if (!port) co_return;
  auto sending = port->send(std::move(message));
  co_await std::move(sending);
}

}  // namespace

QString printedLivePeerError(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const LivePeerException &) {
    // It has no printed form of its own: the failure tells the cause.
    return QStringLiteral("LivePeerException");
  } catch (const std::exception &exception) {
    return QString::fromUtf8(exception.what());
  } catch (...) {
    return QStringLiteral("Unknown live session error");
  }
}

LivePeerController::LivePeerController(LivePeerDriverFactory driverFactory, std::unique_ptr<LiveSignalingPort> port,
                                       LivePeerControllerOptions options, QObject *parent)
    : QObject(parent),
      driverFactory_(std::move(driverFactory)),
      port_(std::move(port)),
      options_(std::move(options)),
      remoteAudioWanted_(!options_.initialRemoteAudioMuted) {
  if (!driverFactory_) throw std::invalid_argument("driverFactory");
  if (!port_) throw std::invalid_argument("port");
  const bool initial = options_.initialCameraVideoProfile.has_value();
  const bool maximum = options_.maximumCameraVideoProfile.has_value();
  if (initial != maximum || (initial && liveProfileRank(*options_.maximumCameraVideoProfile) <
                                            liveProfileRank(*options_.initialCameraVideoProfile))) {
    throw LivePeerArgumentError("cameraVideoProfile", "Invalid camera video profile ceiling.");
  }
}

LivePeerController::~LivePeerController() { dispose(); }

void LivePeerController::publish(LivePeerState next) {
  if (disposed_ || next == state_) return;
  state_ = std::move(next);
  emit stateChanged();
}

QCoro::Task<> LivePeerController::start(LivePeerRole role, QString sessionId) {
  if (disposed_) co_return;
  const QString trimmed = sessionId.trimmed();
  if (trimmed.isEmpty()) throw LivePeerArgumentError("sessionId", "Must not be empty.");
  if (!startOperation_) {
    const bool idle = state_.phase == LivePeerPhase::idle || state_.phase == LivePeerPhase::ended ||
                      state_.phase == LivePeerPhase::error;
    if (state_.sessionId == trimmed && state_.role == role && !idle) co_return;
    beginSession(role, trimmed, 0, false);
  }
  if (!startOperation_) co_return;
  auto running = startOperation_->result();
  co_await std::move(running);
}

QCoro::Task<> LivePeerController::reconnect() {
  if (disposed_ || !state_.reconnectAllowed || !state_.role || !state_.sessionId) co_return;
  if (state_.phase != LivePeerPhase::reconnecting && state_.phase != LivePeerPhase::error) co_return;
  beginSession(*state_.role, *state_.sessionId, state_.reconnectAttempt + 1, true);
  if (!startOperation_) co_return;
  auto running = startOperation_->result();
  co_await std::move(running);
}

void LivePeerController::beginSession(LivePeerRole role, QString sessionId, int attempt, bool isReconnect) {
  const quint64 generation = ++generation_;
  if (cameraVideoGate_) cameraVideoGate_->succeed();
  cameraVideoGate_.reset();
  if (role == LivePeerRole::camera) cameraVideoGate_.emplace();
  if (!isReconnect) remoteAudioWanted_ = !options_.initialRemoteAudioMuted;
  QPointer<LivePeerController> self(this);
  startGeneration_ = generation;
  // Forget the operation once it ends, if it is still this session's; it runs before any waiter resumes.
  startOperation_ =
      SharedOperation<>::start([this, role, sessionId, attempt, isReconnect,
                                generation] { return runSession(role, sessionId, attempt, isReconnect, generation); },
                               [self, generation](bool) {
                                 if (self && self->startGeneration_ == generation) self->startOperation_.reset();
                               });
  // Steps that finished at once settled before the assignment above.
  if (startOperation_ && startOperation_->isSettled()) startOperation_.reset();
}

QCoro::Task<> LivePeerController::runSession(LivePeerRole role, QString sessionId, int attempt, bool isReconnect,
                                             quint64 generation) {
  QPointer<LivePeerController> self(this);
  std::unique_ptr<LivePeerDriver> created;
  std::exception_ptr failure;
  try {
    authorization_ = LivePeerAuthorization::noneGranted();
    LivePeerState fresh;
    fresh.phase = isReconnect ? LivePeerPhase::reconnecting : LivePeerPhase::preparing;
    fresh.reconnectAttempt = attempt;
    fresh.talkPhase = LiveTalkPhase::unavailable;
    fresh.remoteAudioMuted = role == LivePeerRole::viewer;
    fresh.reconnectAllowed = true;
    fresh.sessionId = sessionId;
    fresh.role = role;
    publish(fresh);

    auto cleaning = cleanUp(true);
    co_await std::move(cleaning);
    if (!self || !current(generation)) co_return;

    events_.clear();
    sendTail_.reset();
    pendingLocalCandidates_.clear();
    pendingRemoteCandidates_.clear();
    remoteCandidateIdentities_.clear();
    localDescriptionPublished_ = false;
    appliedRemoteSdp_.reset();
    iceGeneration_ = 0;
    negotiationGate_.emplace();

    eventSubscription_ =
        QObject::connect(port_.get(), &LiveSignalingPort::eventOccurred, this,
                         [this, generation](const LiveSignalingEvent &event) { onPortEvent(generation, event); });
    eventsClosedSubscription_ =
        QObject::connect(port_.get(), &LiveSignalingPort::eventsClosed, this, [this, generation] {
          onPortEvent(generation, LiveSignalingStatusEvent{LiveSignalingStatus::disconnected, {}});
        });
    portConnectCalled_ = true;
    auto connecting = port_->connect(role, sessionId);
    co_await std::move(connecting);
    if (!self || !current(generation)) co_return;

    iceGeneration_ = 0;
    const auto relayAuthorization = port_->liveAuthorization();
    if (!relayAuthorization || !relayAuthorization->liveView) {
      throwLivePeer(LivePeerFailure::protocol, "The signaling relay did not authorize live viewing.");
    }
    authorization_ =
        role == LivePeerRole::viewer ? options_.viewerFeaturePolicy.restrict(*relayAuthorization) : *relayAuthorization;

    MediaStreamPtr localStream;
    if (role == LivePeerRole::camera) {
      if (!options_.localMediaStreamProvider) {
        throwLivePeer(LivePeerFailure::localMediaUnavailable,
                      "Camera role requires an active local media stream provider.");
      }
      auto providing = options_.localMediaStreamProvider();
      localStream = co_await std::move(providing);
      if (!self || !current(generation)) co_return;
      if (!localStream)
        throwLivePeer(LivePeerFailure::localMediaUnavailable, "No active local camera stream is available.");
    }

    auto making = driverFactory_();
    created = co_await std::move(making);
    if (!self || !current(generation)) {
      if (created) {
        auto closing = awaitIgnoringLiveFailure(created->close());
        co_await std::move(closing);
      }
      co_return;
    }
    if (!created) throwLivePeer(LivePeerFailure::unknown, "The WebRTC peer driver is not ready.");

    if (auto *aware = dynamic_cast<LiveAuthorizationAwarePeerDriver *>(created.get())) {
      aware->configureLiveAuthorization(authorization_);
    } else if (role == LivePeerRole::viewer && options_.viewerFeaturePolicy == LivePeerViewerFeaturePolicy::allOff()) {
      throwLivePeer(LivePeerFailure::unsupported, "This device cannot enforce the Monitor wall media policy.");
    }
    if (role == LivePeerRole::viewer &&
        (!remoteAudioWanted_ || !options_.viewerFeaturePolicy.allowsRemoteAudio || !authorization_.receiveAudio)) {
      auto *audioPolicy = dynamic_cast<LiveInitialRemoteAudioPolicyDriver *>(created.get());
      if (!audioPolicy) {
        throwLivePeer(LivePeerFailure::unsupported, "This device cannot enforce the Monitor wall audio backstop.");
      }
      audioPolicy->configureInitialRemoteAudioEnabled(false);
    }
    if (role == LivePeerRole::camera && options_.initialCameraVideoProfile) {
      auto *quality = dynamic_cast<LiveCameraVideoQualityDriver *>(created.get());
      if (!quality)
        throwLivePeer(LivePeerFailure::unsupported, "This device cannot enforce bounded camera video profiles.");
      quality->configureInitialCameraVideoPolicy(*options_.maximumCameraVideoProfile,
                                                 options_.initialCameraVideoPriority,
                                                 *options_.initialCameraVideoProfile);
    }

    driver_ = std::move(created);
    LivePeerDriverCallbacks callbacks;
    callbacks.onLocalCandidate = [self, generation](LiveIceCandidate candidate) {
      if (!self) return;
      self->enqueue(generation, [self, generation, candidate]() -> QCoro::Task<> {
        return self->handleLocalCandidate(generation, candidate);
      });
    };
    callbacks.onConnectionState = [self, generation](LivePeerTransportState transport) {
      if (!self) return;
      self->enqueue(generation, [self, generation, transport]() -> QCoro::Task<> {
        return self->handleTransportState(generation, transport);
      });
    };
    callbacks.onRemoteMedia = [self, generation](LiveRemoteMedia media) {
      if (!self) return;
      self->enqueue(generation, [self, generation, media]() -> QCoro::Task<> {
        return self->handleRemoteMedia(generation, media);
      });
    };
    callbacks.onError = [self, generation](std::exception_ptr error) {
      if (!self) return;
      self->enqueue(generation, [self, generation, error]() -> QCoro::Task<> {
        return self->failSession(generation, error, LivePeerFailure::connection);
      });
    };
    auto initializing = driver_->initialize(std::move(callbacks), localStream, role);
    const LivePeerCapabilities reported = co_await std::move(initializing);
    if (!self || !current(generation)) co_return;

    LivePeerStateChange ready;
    ready.capabilities = narrowed(reported);
    ready.phase = role == LivePeerRole::camera ? LivePeerPhase::waitingForPeer : LivePeerPhase::negotiating;
    ready.clearFailure = true;
    ready.clearEndReason = true;
    publish(state_.copyWith(ready));
    if (negotiationGate_) negotiationGate_->succeed();
    if (cameraVideoGate_) cameraVideoGate_->succeed();
    if (role == LivePeerRole::camera) co_return;

    auto offering = driver_->createOffer();
    const LiveSessionDescription offer = co_await std::move(offering);
    if (!self || !current(generation)) co_return;
    if (offer.type != LiveSdpType::offer || offer.sdp.trimmed().isEmpty()) {
      throwLivePeer(LivePeerFailure::negotiation, "The peer driver returned an invalid viewer offer.");
    }
    auto setting = driver_->setLocalDescription(offer);
    co_await std::move(setting);
    if (!self || !current(generation)) co_return;
    auto publishing = publishDescription(generation, offer);
    co_await std::move(publishing);
    if (!self || !current(generation)) co_return;
    LivePeerStateChange connectingPhase;
    connectingPhase.phase = LivePeerPhase::connecting;
    publish(state_.copyWith(connectingPhase));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const auto error = failure;
    if (created) {
      // A driver the steps made but never handed over is closed here.
      auto closing = awaitIgnoringLiveFailure(created->close());
      co_await std::move(closing);
    }
    if (self) {
      auto failing = self->failSession(generation, error, failureOfLiveError(error, LivePeerFailure::negotiation));
      co_await std::move(failing);
    }
  }
}

LivePeerCapabilities LivePeerController::narrowed(const LivePeerCapabilities &reported) const {
  LivePeerCapabilities capabilities = reported;
  capabilities.talk = reported.talk && authorization_.talk;
  capabilities.receiveAudio = reported.receiveAudio && authorization_.receiveAudio;
  capabilities.remoteAudioControl = reported.remoteAudioControl && authorization_.receiveAudio &&
                                    dynamic_cast<LiveRemoteAudioControlDriver *>(driver_.get()) != nullptr;
  return capabilities;
}

bool LivePeerController::remoteAudioEffectivelyOn() const {
  return state_.role == LivePeerRole::viewer && remoteAudioWanted_ && options_.viewerFeaturePolicy.allowsRemoteAudio &&
         authorization_.receiveAudio && state_.capabilities.receiveAudio;
}

void LivePeerController::enqueue(quint64 generation, Handler handler) {
  events_.push_back(QueuedHandler{generation, std::move(handler)});
  if (draining_) return;
  draining_ = true;
  eventDrain_ = SharedOperation<>::start([this] { return drainEvents(); });
}

QCoro::Task<> LivePeerController::drainEvents() {
  QPointer<LivePeerController> self(this);
  while (self && !events_.empty()) {
    QueuedHandler next = std::move(events_.front());
    events_.pop_front();
    if (negotiationGate_ && !negotiationGate_->isSettled()) {
      auto gate = negotiationGate_->result();
      auto waiting = awaitIgnoringLiveFailure(std::move(gate));
      co_await std::move(waiting);
      if (!self) co_return;
    }
    if (!current(next.generation)) continue;
    std::exception_ptr error;
    try {
      auto running = next.run();
      co_await std::move(running);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      if (self) {
        auto failing = failSession(next.generation, error, failureOfLiveError(error, LivePeerFailure::protocol));
        co_await std::move(failing);
      }
    }
  }
  if (self) draining_ = false;
}

void LivePeerController::onPortEvent(quint64 generation, const LiveSignalingEvent &event) {
  QPointer<LivePeerController> self(this);
  if (const auto *status = std::get_if<LiveSignalingStatusEvent>(&event)) {
    enqueue(generation,
            [self, generation, status = *status]() -> QCoro::Task<> { return self->handleStatus(generation, status); });
  } else if (const auto *message = std::get_if<LiveSignalingMessageEvent>(&event)) {
    enqueue(generation, [self, generation, message = message->message]() -> QCoro::Task<> {
      return self->handleMessage(generation, message);
    });
  }
}

void LivePeerController::enterReconnecting() {
  if (state_.phase == LivePeerPhase::ended || state_.phase == LivePeerPhase::error) return;
  LivePeerStateChange change;
  change.phase = LivePeerPhase::reconnecting;
  change.talkPhase = LiveTalkPhase::unavailable;
  change.remoteAudioMuted = state_.role == LivePeerRole::viewer && !remoteAudioEffectivelyOn();
  change.remoteAudioControlInProgress = false;
  change.remoteCameraControlCapabilitiesKnown = false;
  change.availableRemoteCameraControls = std::set<RemoteCameraControlCommand>{};
  change.pendingRemoteCameraControlCount = 0;
  change.clearRemoteAudioError = true;
  publish(state_.copyWith(change));
}

QCoro::Task<> LivePeerController::handleStatus(quint64 generation, LiveSignalingStatusEvent event) {
  switch (event.status) {
    case LiveSignalingStatus::connecting:
    case LiveSignalingStatus::connected: co_return;
    case LiveSignalingStatus::reconnecting:
    case LiveSignalingStatus::disconnected:
      if (!state_.reconnectAllowed) {
        throwLivePeer(LivePeerFailure::signaling, "This live authorization ended. Start a new live session.");
      }
      enterReconnecting();
      co_return;
    case LiveSignalingStatus::failed: {
      const QString message =
          event.error ? printedLivePeerError(event.error) : QStringLiteral("The signaling connection failed.");
      auto failing = failSession(generation, std::make_exception_ptr(std::runtime_error(message.toStdString())),
                                 LivePeerFailure::signaling);
      co_await std::move(failing);
      co_return;
    }
  }
}

QCoro::Task<> LivePeerController::handleMessage(quint64 generation, LiveSignalingMessage message) {
  if (!state_.sessionId || !state_.role || message.sessionId != *state_.sessionId ||
      message.senderRole == *state_.role) {
    co_return;
  }
  if (const auto *description = std::get_if<LiveDescriptionMessage>(&message.payload)) {
    auto handling = handleRemoteDescription(generation, description->description);
    co_await std::move(handling);
  } else if (const auto *ice = std::get_if<LiveIceMessage>(&message.payload)) {
    auto handling = handleRemoteCandidate(ice->candidate);
    co_await std::move(handling);
  } else if (std::holds_alternative<LiveHangupMessage>(message.payload)) {
    auto ending = endFromRemote();
    co_await std::move(ending);
  }
  // Camera-control messages are handled by the camera-control layer once it is attached.
}

QCoro::Task<> LivePeerController::handleRemoteDescription(quint64 generation, LiveSessionDescription description) {
  QPointer<LivePeerController> self(this);
  if (description.sdp.trimmed().isEmpty()) {
    throwLivePeer(LivePeerFailure::protocol, "The remote session description is empty.");
  }
  if (description.iceGeneration != iceGeneration_) {
    throwLivePeer(LivePeerFailure::protocol, "The remote session description ICE generation was invalid.");
  }
  const LiveSdpType expected = state_.role == LivePeerRole::camera ? LiveSdpType::offer : LiveSdpType::answer;
  if (description.type != expected) {
    throw LivePeerException(LivePeerFailure::protocol,
                            (QStringLiteral("Unexpected ") + liveSdpTypeName(description.type) +
                             QStringLiteral("; expected ") + liveSdpTypeName(expected) + QLatin1Char('.'))
                                .toStdString());
  }
  if (appliedRemoteSdp_) {
    if (*appliedRemoteSdp_ == description.sdp) co_return;
    throwLivePeer(LivePeerFailure::protocol, "Renegotiation is not supported by this live session.");
  }
  if (state_.role == LivePeerRole::viewer && !localDescriptionPublished_) co_return;
  if (!driver_) throwLivePeer(LivePeerFailure::negotiation, "The WebRTC peer driver is not ready.");

  LivePeerStateChange negotiating;
  negotiating.phase = LivePeerPhase::negotiating;
  publish(state_.copyWith(negotiating));
  auto applying = driver_->setRemoteDescription(description);
  co_await std::move(applying);
  if (!self || !current(generation)) co_return;
  appliedRemoteSdp_ = description.sdp;
  while (!pendingRemoteCandidates_.empty()) {
    LiveIceCandidate queued = std::move(pendingRemoteCandidates_.front());
    pendingRemoteCandidates_.pop_front();
    if (!driver_) throwLivePeer(LivePeerFailure::negotiation, "The WebRTC peer driver is not ready.");
    auto adding = driver_->addIceCandidate(queued);
    co_await std::move(adding);
    if (!self || !current(generation)) co_return;
  }
  if (state_.role == LivePeerRole::camera) {
    auto answering = driver_->createAnswer();
    const LiveSessionDescription answer = co_await std::move(answering);
    if (!self || !current(generation)) co_return;
    if (answer.type != LiveSdpType::answer || answer.sdp.trimmed().isEmpty()) {
      throwLivePeer(LivePeerFailure::negotiation, "The peer driver returned an invalid camera answer.");
    }
    if (!driver_) throwLivePeer(LivePeerFailure::negotiation, "The WebRTC peer driver is not ready.");
    auto setting = driver_->setLocalDescription(answer);
    co_await std::move(setting);
    if (!self || !current(generation)) co_return;
    auto publishing = publishDescription(generation, answer);
    co_await std::move(publishing);
    if (!self || !current(generation)) co_return;
  }
  LivePeerStateChange connecting;
  connecting.phase = LivePeerPhase::connecting;
  publish(state_.copyWith(connecting));
}

QCoro::Task<> LivePeerController::handleRemoteCandidate(LiveIceCandidate candidate) {
  if (candidate.candidate.trimmed().isEmpty()) co_return;
  if (candidate.iceGeneration != iceGeneration_) {
    throwLivePeer(LivePeerFailure::protocol, "The remote ICE candidate generation was invalid.");
  }
  if (!remoteCandidateIdentities_.insert(candidate.identity()).second) co_return;
  if (!appliedRemoteSdp_) {
    pendingRemoteCandidates_.push_back(std::move(candidate));
    co_return;
  }
  if (!driver_) throwLivePeer(LivePeerFailure::negotiation, "The WebRTC peer driver is not ready.");
  auto adding = driver_->addIceCandidate(std::move(candidate));
  co_await std::move(adding);
}

QCoro::Task<> LivePeerController::handleLocalCandidate(quint64 generation, LiveIceCandidate candidate) {
  if (candidate.candidate.trimmed().isEmpty() || candidate.iceGeneration != iceGeneration_) co_return;
  if (!localDescriptionPublished_) {
    pendingLocalCandidates_.push_back(std::move(candidate));
    co_return;
  }
  if (!current(generation)) co_return;
  auto sending = sendMessage(LiveIceMessage{std::move(candidate)});
  co_await std::move(sending);
}

QCoro::Task<> LivePeerController::publishDescription(quint64 generation, LiveSessionDescription description) {
  QPointer<LivePeerController> self(this);
  description.iceGeneration = iceGeneration_;
  auto sending = sendMessage(LiveDescriptionMessage{std::move(description)});
  co_await std::move(sending);
  if (!self || !current(generation)) co_return;
  localDescriptionPublished_ = true;
  while (!pendingLocalCandidates_.empty()) {
    LiveIceCandidate queued = std::move(pendingLocalCandidates_.front());
    pendingLocalCandidates_.pop_front();
    auto sendingCandidate = sendMessage(LiveIceMessage{std::move(queued)});
    co_await std::move(sendingCandidate);
    if (!self || !current(generation)) co_return;
  }
}

QCoro::Task<> LivePeerController::sendMessage(LiveSignalingPayload payload) {
  LiveSignalingMessage message{state_.sessionId.value_or(QString()), state_.role.value_or(LivePeerRole::viewer),
                               std::move(payload)};
  auto previous = sendTail_;
  QPointer<LiveSignalingPort> port(port_.get());
  auto operation = SharedOperation<>::start([&] { return sendAfterLive(previous, port, message); });
  sendTail_ = operation;
  try {
    auto result = operation.result();
    co_await std::move(result);
  } catch (...) {
    throw LivePeerException(
        LivePeerFailure::signaling,
        ("Unable to send live signaling data: " + printedLivePeerError(std::current_exception())).toStdString());
  }
}

QCoro::Task<> LivePeerController::handleTransportState(quint64 generation, LivePeerTransportState transport) {
  switch (transport) {
    case LivePeerTransportState::newConnection: co_return;
    case LivePeerTransportState::connecting:
      if (state_.phase != LivePeerPhase::reconnecting) {
        LivePeerStateChange change;
        change.phase = LivePeerPhase::connecting;
        publish(state_.copyWith(change));
      }
      co_return;
    case LivePeerTransportState::connected: {
      LivePeerStateChange change;
      change.phase = LivePeerPhase::connected;
      change.clearFailure = true;
      if (state_.role == LivePeerRole::viewer && state_.capabilities.talk) change.talkPhase = LiveTalkPhase::ready;
      publish(state_.copyWith(change));
      co_return;
    }
    case LivePeerTransportState::disconnected:
      if (state_.reconnectAllowed) enterReconnecting();
      co_return;
    case LivePeerTransportState::failed:
      throwLivePeer(LivePeerFailure::connection, "The WebRTC peer connection failed.");
    case LivePeerTransportState::closed:
      if (!ending_) throwLivePeer(LivePeerFailure::connection, "The WebRTC peer connection closed unexpectedly.");
      co_return;
  }
  (void)generation;
}

QCoro::Task<> LivePeerController::handleRemoteMedia(quint64 generation, LiveRemoteMedia media) {
  bool receivesAudio = false;
  if (state_.role && authorization_.liveView) {
    receivesAudio = LiveMediaAuthorizationPlan::forSession(authorization_, *state_.role).receivesAudio();
  }
  if (media.hasAudio && !receivesAudio) {
    if (state_.role == LivePeerRole::viewer) {
      if (auto *audio = dynamic_cast<LiveRemoteAudioControlDriver *>(driver_.get())) {
        auto silencing = awaitIgnoringLiveFailure(audio->setRemoteAudioEnabled(false));
        co_await std::move(silencing);
      }
    }
    throwLivePeer(LivePeerFailure::protocol, "The remote peer supplied audio outside this session authorization.");
  }
  if (!current(generation)) co_return;
  LivePeerStateChange change;
  change.remoteVideoAvailable = media.hasVideo;
  change.remoteAudioAvailable = media.hasAudio;
  change.remoteAudioMuted = state_.role == LivePeerRole::viewer && !remoteAudioEffectivelyOn();
  if (!media.hasAudio) {
    change.remoteAudioControlInProgress = false;
    change.clearRemoteAudioError = true;
  }
  publish(state_.copyWith(change));
}

QCoro::Task<> LivePeerController::failSession(quint64 generation, std::exception_ptr error, LivePeerFailure failure) {
  if (!current(generation) || ending_) co_return;
  QPointer<LivePeerController> self(this);
  ending_ = true;
  ++generation_;
  auto cleaning = cleanUp(false);
  co_await std::move(cleaning);
  if (!self) co_return;
  ending_ = false;
  if (disposed_) co_return;
  LivePeerStateChange change;
  change.phase = LivePeerPhase::error;
  change.remoteVideoAvailable = false;
  change.remoteAudioAvailable = false;
  change.remoteAudioMuted = false;
  change.remoteAudioControlInProgress = false;
  change.clearEndReason = true;
  change.clearRemoteAudioError = true;
  LivePeerState next = state_.copyWith(change);
  next.failure = failure;
  next.errorMessage = printedLivePeerError(error);
  publish(std::move(next));
}

QCoro::Task<> LivePeerController::hangUp(QString reason, bool restoreRemoteAudioBeforeClose) {
  (void)restoreRemoteAudioBeforeClose;
  if (disposed_ || ending_ || state_.phase == LivePeerPhase::ended) co_return;
  QPointer<LivePeerController> self(this);
  const auto sessionId = state_.sessionId;
  const auto role = state_.role;
  ++generation_;
  ending_ = true;
  std::optional<SharedOperation<>> hangupSend;
  if (sessionId && role) {
    LiveSignalingMessage message{*sessionId, *role, LiveHangupMessage{reason}};
    QPointer<LiveSignalingPort> port(port_.get());
    hangupSend = SharedOperation<>::start([&] { return sendLiveDirect(port, message); });
  }
  auto cleaning = cleanUp(false);
  co_await std::move(cleaning);
  if (hangupSend) {
    // A peer that never takes the message must not hold the hang-up.
    auto bounded = settledWithin(*hangupSend, kHangupSendBound);
    co_await std::move(bounded);
  }
  if (!self) co_return;
  ending_ = false;
  if (disposed_) co_return;
  LivePeerStateChange change;
  change.phase = LivePeerPhase::ended;
  change.remoteVideoAvailable = false;
  change.remoteAudioAvailable = false;
  change.remoteAudioMuted = false;
  change.remoteAudioControlInProgress = false;
  change.endReason = LivePeerEndReason::localHangup;
  change.clearFailure = true;
  change.clearRemoteAudioError = true;
  publish(state_.copyWith(change));
}

QCoro::Task<> LivePeerController::endFromRemote() {
  if (disposed_ || ending_) co_return;
  QPointer<LivePeerController> self(this);
  ++generation_;
  ending_ = true;
  auto cleaning = cleanUp(false);
  co_await std::move(cleaning);
  if (!self) co_return;
  ending_ = false;
  if (disposed_) co_return;
  LivePeerStateChange change;
  change.phase = LivePeerPhase::ended;
  change.remoteVideoAvailable = false;
  change.remoteAudioAvailable = false;
  change.remoteAudioMuted = false;
  change.remoteAudioControlInProgress = false;
  change.endReason = LivePeerEndReason::remoteHangup;
  change.clearFailure = true;
  change.clearRemoteAudioError = true;
  publish(state_.copyWith(change));
}

QCoro::Task<> LivePeerController::cleanUp(bool keepCameraGate) {
  if (negotiationGate_) negotiationGate_->succeed();
  negotiationGate_.reset();
  if (!keepCameraGate) {
    if (cameraVideoGate_) cameraVideoGate_->succeed();
    cameraVideoGate_.reset();
  }
  std::unique_ptr<LivePeerDriver> driver = std::move(driver_);
  QObject::disconnect(eventSubscription_);
  QObject::disconnect(eventsClosedSubscription_);
  const bool disconnectPort = std::exchange(portConnectCalled_, false);
  auto releasing = releaseLiveSession(std::move(driver), QPointer<LiveSignalingPort>(port_.get()), disconnectPort);
  co_await std::move(releasing);
}

void LivePeerController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  if (negotiationGate_) negotiationGate_->succeed();
  negotiationGate_.reset();
  if (cameraVideoGate_) cameraVideoGate_->succeed();
  cameraVideoGate_.reset();
  events_.clear();
  QObject::disconnect(eventSubscription_);
  QObject::disconnect(eventsClosedSubscription_);
  const bool disconnectPort = std::exchange(portConnectCalled_, false);
  QPointer<LiveSignalingPort> port(port_.get());
  auto release = SharedOperation<>::start([&] { return releaseLiveSession(std::move(driver_), port, disconnectPort); });
  // The teardown owns the port, so it finishes even when this controller is destroyed first.
  auto ownedPort = std::move(port_);
  teardown_.run([&] { return closeLivePortAfter(release, std::move(ownedPort)); });
}

QCoro::Task<> LivePeerController::closed() const {
  auto waiting = teardown_.result();
  co_await std::move(waiting);
}

QCoro::Task<> LivePeerController::requireAuthorizedViewerOfferPublished() {
  QPointer<LivePeerController> self(this);
  if (startOperation_) {
    auto waiting = awaitIgnoringLiveFailure(startOperation_->result());
    co_await std::move(waiting);
  }
  if (!self || disposed_ || state_.role != LivePeerRole::viewer || !authorization_.liveView || !driver_ ||
      !localDescriptionPublished_ ||
      (state_.phase != LivePeerPhase::connecting && state_.phase != LivePeerPhase::connected)) {
    throwLivePeer(LivePeerFailure::negotiation, "The authorized viewer offer was not published.");
  }
}

QCoro::Task<> LivePeerController::applyCameraVideoProfile(LiveVideoProfile profile) {
  if (disposed_ || state_.role != LivePeerRole::camera) throw LivePeerStateError("No camera-role live peer is active.");
  if (!cameraVideoGate_) throw LivePeerStateError("No bounded camera video initialization is active.");
  QPointer<LivePeerController> self(this);
  const quint64 generation = generation_;
  auto cameraGate = awaitIgnoringLiveFailure(cameraVideoGate_->result());
  co_await std::move(cameraGate);
  if (self && negotiationGate_) {
    auto negotiation = awaitIgnoringLiveFailure(negotiationGate_->result());
    co_await std::move(negotiation);
  }
  if (self && current(generation) && driver_) {
    auto *quality = dynamic_cast<LiveCameraVideoQualityDriver *>(driver_.get());
    if (!quality)
      throwLivePeer(LivePeerFailure::unsupported, "This device cannot enforce bounded camera video profiles.");
    LivePeerDriver *driver = driver_.get();
    auto applying = quality->applyCameraVideoProfile(profile);
    co_await std::move(applying);
    if (self && current(generation) && driver_.get() == driver) co_return;
  }
  throw LivePeerStateError("The camera video profile operation became stale.");
}

std::optional<LiveVideoProfile> LivePeerController::appliedCameraVideoProfile() const {
  const auto *quality = dynamic_cast<const LiveCameraVideoQualityDriver *>(driver_.get());
  return quality ? quality->appliedCameraVideoProfile() : std::nullopt;
}

QCoro::Task<LiveVideoNetworkSample> LivePeerController::sampleCameraVideoNetwork() {
  if (disposed_ || state_.role != LivePeerRole::camera || !cameraVideoGate_) co_return LiveVideoNetworkSample{};
  QPointer<LivePeerController> self(this);
  const quint64 generation = generation_;
  auto cameraGate = awaitIgnoringLiveFailure(cameraVideoGate_->result());
  co_await std::move(cameraGate);
  if (self && negotiationGate_) {
    auto negotiation = awaitIgnoringLiveFailure(negotiationGate_->result());
    co_await std::move(negotiation);
  }
  if (!self || !current(generation)) co_return LiveVideoNetworkSample{};
  auto *quality = dynamic_cast<LiveCameraVideoQualityDriver *>(driver_.get());
  if (!quality) co_return LiveVideoNetworkSample{};
  LivePeerDriver *driver = driver_.get();
  auto sampling = quality->sampleCameraVideoNetwork();
  LiveVideoNetworkSample sample = co_await std::move(sampling);
  if (!self || !current(generation) || driver_.get() != driver) co_return LiveVideoNetworkSample{};
  co_return sample;
}

}  // namespace qf
