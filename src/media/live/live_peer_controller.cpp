// The session lifecycle of the live peer controller: start, reconnect, the session steps, failure,
// hang-ups, clean-up and disposal, and the camera video operations.
#include "media/live/live_peer_controller.h"

#include "media/live/live_peer_controller_support.h"

#include <stdexcept>
#include <utility>

namespace qf {

using live_peer_detail::awaitIgnoringLiveFailure;
using live_peer_detail::failureOfLiveError;
using live_peer_detail::sendAfterLive;
using live_peer_detail::throwLivePeer;

namespace {

int liveProfileRank(LiveVideoProfile profile) { return static_cast<int>(profile); }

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
  invalidateCameraControl();
  resetRemoteAudioControl(true);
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
    fresh.reconnectAllowed = rotationPort() == nullptr;
    fresh.sessionId = sessionId;
    fresh.role = role;
    publish(fresh);

    auto cleaning = cleanUp(true);
    co_await std::move(cleaning);
    if (!self || !current(generation)) co_return;

    talk_.senderClean = true;
    resetCameraControlSession();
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

    iceGeneration_ = portIceGeneration();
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
        (talk_.privacyHold || !remoteAudioWanted_ || !options_.viewerFeaturePolicy.allowsRemoteAudio ||
         !authorization_.receiveAudio)) {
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

    requireIceRotationDriver(created.get());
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
    if (role == LivePeerRole::viewer && talk_.privacyHold) talk_.privacyHoldEnforced = true;

    LivePeerStateChange ready;
    ready.capabilities = narrowed(reported);
    ready.phase = role == LivePeerRole::camera ? LivePeerPhase::waitingForPeer : LivePeerPhase::negotiating;
    ready.clearFailure = true;
    ready.clearEndReason = true;
    publish(state_.copyWith(ready));
    if (negotiationGate_) negotiationGate_->succeed();
    if (cameraVideoGate_) cameraVideoGate_->succeed();
    if (role == LivePeerRole::camera) co_return;

    auto offering = offerAndPublish(generation, "The peer driver returned an invalid viewer offer.");
    co_await std::move(offering);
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
  return state_.role == LivePeerRole::viewer && !talk_.privacyHold && remoteAudioWanted_ &&
         options_.viewerFeaturePolicy.allowsRemoteAudio && authorization_.receiveAudio &&
         state_.capabilities.receiveAudio;
}

QCoro::Task<> LivePeerController::failSession(quint64 generation, std::exception_ptr error, LivePeerFailure failure) {
  if (!current(generation) || ending_) co_return;
  QPointer<LivePeerController> self(this);
  ending_ = true;
  ++generation_;
  invalidateCameraControl();
  resetRemoteAudioControl(true);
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
  if (disposed_ || ending_ || state_.phase == LivePeerPhase::ended) co_return;
  QPointer<LivePeerController> self(this);
  const auto sessionId = state_.sessionId;
  const auto role = state_.role;
  ++generation_;
  invalidateCameraControl();
  resetRemoteAudioControl(restoreRemoteAudioBeforeClose);
  ending_ = true;
  std::optional<SharedOperation<>> hangupSend;
  if (sessionId && role) {
    LiveSignalingMessage message{*sessionId, *role, LiveHangupMessage{reason}};
    QPointer<LiveSignalingPort> port(port_.get());
    hangupSend = SharedOperation<>::start([&] { return sendLiveDirect(port, message); });
  }
  auto cleaning = cleanUp(false, restoreRemoteAudioBeforeClose);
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
  invalidateCameraControl();
  resetRemoteAudioControl(true);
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

QCoro::Task<> LivePeerController::cleanUp(bool keepCameraGate, bool restoreRemoteAudio) {
  invalidateCameraControl();
  resetRemoteAudioControl(restoreRemoteAudio);
  auto talkRelease = SharedOperation<>::start([this] { return releaseTalkForTeardown(); });
  if (negotiationGate_) negotiationGate_->succeed();
  negotiationGate_.reset();
  if (!keepCameraGate) {
    if (cameraVideoGate_) cameraVideoGate_->succeed();
    cameraVideoGate_.reset();
  }
  pendingIceProposal_.reset();
  std::unique_ptr<LivePeerDriver> driver = std::move(driver_);
  QObject::disconnect(eventSubscription_);
  QObject::disconnect(eventsClosedSubscription_);
  const bool disconnectPort = std::exchange(portConnectCalled_, false);
  talk_.privacyHoldEnforced = false;
  auto releasing = releaseLiveSession(std::move(driver), QPointer<LiveSignalingPort>(port_.get()), disconnectPort);
  co_await std::move(releasing);
  auto talking = awaitIgnoringLiveFailure(talkRelease.result());
  co_await std::move(talking);
}

void LivePeerController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  resetRemoteAudioControl(false);
  invalidateCameraControl();
  SharedOperation<>::start([this] { return releaseTalkForTeardown(); });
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
