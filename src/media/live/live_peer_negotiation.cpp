// The negotiation role of the live peer controller: its event queue and what it runs.
#include "media/live/live_peer_negotiation.h"

#include "live/contract/live_media_authorization_plan.h"
#include "media/live/live_peer_controller_support.h"

#include <QPointer>

#include <stdexcept>
#include <utility>

namespace qf {

using live_peer_detail::awaitIgnoringLiveFailure;
using live_peer_detail::failureOfLiveError;
using live_peer_detail::printedLivePeerError;
using live_peer_detail::throwLivePeer;

// Clears what the previous session left behind. draining_ stays as it is: a drain still waiting on
// an old handler goes on afterwards with the events of the new session, so a second loop must not
// start. The generation returns to 0, so a session that starts in another one has to set it after
// this call.
void LivePeerNegotiation::beginSession() {
  events_.clear();
  core_.resetSendQueue();
  pendingLocalCandidates_.clear();
  pendingRemoteCandidates_.clear();
  remoteCandidateIdentities_.clear();
  localDescriptionPublished_ = false;
  appliedRemoteSdp_.reset();
  iceGeneration_ = 0;
}

// Forgets the exchange of the old generation but keeps the event queue, the send queue and
// iceGeneration_. LivePeerIceRotation::handleReady has already stored the new generation by now,
// so resetting it here would undo the switch.
void LivePeerNegotiation::resetForIceRestart() {
  pendingLocalCandidates_.clear();
  pendingRemoteCandidates_.clear();
  remoteCandidateIdentities_.clear();
  localDescriptionPublished_ = false;
  appliedRemoteSdp_.reset();
}

// Callers look the driver up again for each step instead of holding a reference across a wait,
// during which the session may have lost it.
LivePeerDriver &LivePeerNegotiation::requireDriver() const {
  if (core_.driver() == nullptr) throwLivePeer(LivePeerFailure::negotiation, "The WebRTC peer driver is not ready.");
  return *core_.driver();
}

// Handlers run one at a time in the order they were queued. While one waits, a newly queued
// handler is just appended, and the running loop picks it up. The flag is set before the drain
// starts, so a handler that enqueues at once cannot start a second loop.
void LivePeerNegotiation::enqueue(quint64 generation, Handler handler) {
  events_.push_back(QueuedHandler{generation, std::move(handler)});
  if (draining_) return;
  draining_ = true;
  eventDrain_ = SharedOperation<>::start([this] { return drainEvents(); });
}

// Runs queued handlers until none is left. A handler's exception does not stop the loop: it is
// passed to failSession, and the following handlers are then judged by their own generation.
QCoro::Task<> LivePeerNegotiation::drainEvents() {
  QPointer<LivePeerNegotiation> self(this);
  while (self && !events_.empty()) {
    QueuedHandler next = std::move(events_.front());
    events_.pop_front();
    // Events wait until the negotiation gate has settled. How it settled does not matter here, so
    // its failure is swallowed and the handler still gets its turn.
    if (core_.negotiationGate() && !core_.negotiationGate()->isSettled()) {
      auto gate = core_.negotiationGate()->result();
      auto waiting = awaitIgnoringLiveFailure(std::move(gate));
      co_await std::move(waiting);
      if (!self) co_return;
    }
    // Checked after the gate, because the session may have changed during that wait. A handler
    // queued for an earlier session is dropped without running.
    if (!core_.current(next.generation)) continue;
    // The error is carried out of the catch block because co_await is not allowed inside a
    // handler, and ending the session has to be awaited.
    std::exception_ptr error;
    try {
      // next stays in this coroutine's frame while its task runs, so whatever the handler captured
      // outlives the task.
      auto running = next.run();
      co_await std::move(running);
    } catch (...) {
      error = std::current_exception();
    }
    if (error && self) {
      // A LivePeerException keeps its own failure, for example signaling from sendMessage. Any
      // other exception, such as a std::runtime_error, counts as protocol.
      auto failing = ending_.failSession(next.generation, error, failureOfLiveError(error, LivePeerFailure::protocol));
      co_await std::move(failing);
    }
  }
  // Nothing suspends between finding the queue empty and clearing the flag, so on the one thread
  // no event can slip in and be left without a drain.
  if (self) draining_ = false;
}

// Invalidates camera control and resets remote audio control before the wait for talk to be
// released. The phase changes last, and only if the session is still the same one.
QCoro::Task<> LivePeerNegotiation::leaveForReconnecting(quint64 generation) {
  QPointer<LivePeerNegotiation> self(this);
  cameraControl_.invalidate();
  talk_.resetRemoteAudioControl(true);
  auto releasing = talk_.releaseForTeardown();
  co_await std::move(releasing);
  if (self && core_.current(generation)) enterReconnecting();
}

void LivePeerNegotiation::enterReconnecting() {
  const LivePeerState &state = core_.state();
  // Ended and error are final here: a late disconnect must not make a finished session look as if
  // it were recovering.
  if (state.phase == LivePeerPhase::ended || state.phase == LivePeerPhase::error) return;
  LivePeerStateChange change;
  change.phase = LivePeerPhase::reconnecting;
  change.talkPhase = LiveTalkPhase::unavailable;
  // Muting describes what a viewer hears, so a camera always gets false here.
  change.remoteAudioMuted = state.role == LivePeerRole::viewer && !talk_.remoteAudioEffectivelyOn();
  change.remoteAudioControlInProgress = false;
  // The camera's capabilities count as unknown again, so no remote control is offered on the
  // strength of what was learned before the interruption.
  change.remoteCameraControlCapabilitiesKnown = false;
  change.availableRemoteCameraControls = std::set<RemoteCameraControlCommand>{};
  change.pendingRemoteCameraControlCount = 0;
  change.clearRemoteAudioError = true;
  core_.change(change);
}

QCoro::Task<> LivePeerNegotiation::handleStatus(quint64 generation, LiveSignalingStatusEvent event) {
  switch (event.status) {
    case LiveSignalingStatus::connecting:
    case LiveSignalingStatus::connected: co_return;
    case LiveSignalingStatus::reconnecting:
    case LiveSignalingStatus::disconnected:
      // When the authorization does not allow reconnecting, a lost signaling connection is an
      // error instead of a pause; throwing leaves the ending of the session to the caller.
      if (!core_.state().reconnectAllowed) {
        throwLivePeer(LivePeerFailure::signaling, "This live authorization ended. Start a new live session.");
      }
      {
        auto leaving = leaveForReconnecting(generation);
        co_await std::move(leaving);
      }
      co_return;
    case LiveSignalingStatus::peerRejoined: {
      // The other device came back as a new connection. A camera whose viewer is gone ends the
      // session (its owner serves the next one with a fresh session); a viewer whose offer went to
      // a camera that restarted negotiates again. A session that has not negotiated yet goes on.
      const LivePeerState &state = core_.state();
      // An applied remote description shows that this camera has already taken an offer, and a
      // published local one that this viewer's offer went out. With neither, rejoining changes
      // nothing.
      if (state.role == LivePeerRole::camera && appliedRemoteSdp_) {
        auto ending = ending_.endFromRemote(std::nullopt);
        co_await std::move(ending);
      } else if (state.role == LivePeerRole::viewer && localDescriptionPublished_) {
        auto leaving = leaveForReconnecting(generation);
        co_await std::move(leaving);
      }
      co_return;
    }
    case LiveSignalingStatus::failed: {
      // The cause is reduced to text and wrapped in a runtime_error, while the failure is given as
      // signaling outright. A LivePeerException inside the event therefore shows up by its class
      // name, and its own failure is not used.
      const QString message =
          event.error ? printedLivePeerError(event.error) : QStringLiteral("The signaling connection failed.");
      auto failing = ending_.failSession(generation, std::make_exception_ptr(std::runtime_error(message.toStdString())),
                                         LivePeerFailure::signaling);
      co_await std::move(failing);
      co_return;
    }
  }
}

QCoro::Task<> LivePeerNegotiation::handleMessage(quint64 generation, LiveSignalingMessage message) {
  const LivePeerState &state = core_.state();
  // Messages for another session, or from the same role as this device, are ignored without an
  // error, so a camera never acts on what a camera sent.
  if (!state.sessionId || !state.role || message.sessionId != *state.sessionId || message.senderRole == *state.role) {
    co_return;
  }
  if (const auto *description = std::get_if<LiveDescriptionMessage>(&message.payload)) {
    auto handling = handleRemoteDescription(generation, description->description);
    co_await std::move(handling);
  } else if (const auto *ice = std::get_if<LiveIceMessage>(&message.payload)) {
    auto handling = handleRemoteCandidate(ice->candidate);
    co_await std::move(handling);
  } else if (const auto *hangup = std::get_if<LiveHangupMessage>(&message.payload)) {
    auto ending = ending_.endFromRemote(hangup->reason);
    co_await std::move(ending);
  } else {
    // Payloads that are not a description, a candidate or a hangup are left to the camera control
    // role.
    auto controlling = cameraControl_.handleMessage(generation, message);
    co_await std::move(controlling);
  }
}

// Validates and applies the other side's description, then adds the candidates that came too
// early. A camera goes on to create, set and publish its answer, while a viewer is done once the
// answer is applied. Each wait is followed by a check that the session is still current.
QCoro::Task<> LivePeerNegotiation::handleRemoteDescription(quint64 generation, LiveSessionDescription description) {
  QPointer<LivePeerNegotiation> self(this);
  const LivePeerRole role = core_.state().role.value_or(LivePeerRole::viewer);
  if (description.sdp.trimmed().isEmpty()) {
    throwLivePeer(LivePeerFailure::protocol, "The remote session description is empty.");
  }
  // A description from before an ICE switch cannot be used: once iceGeneration_ is 4, one marked 3
  // throws.
  if (description.iceGeneration != iceGeneration_) {
    throwLivePeer(LivePeerFailure::protocol, "The remote session description ICE generation was invalid.");
  }
  const LiveSdpType expected = role == LivePeerRole::camera ? LiveSdpType::offer : LiveSdpType::answer;
  if (description.type != expected) {
    throw LivePeerException(LivePeerFailure::protocol,
                            (QStringLiteral("Unexpected ") + liveSdpTypeName(description.type) +
                             QStringLiteral("; expected ") + liveSdpTypeName(expected) + QLatin1Char('.'))
                                .toStdString());
  }
  // Delivery of the same text twice is harmless and ignored, but a different description is
  // refused. An ICE restart gets past this because resetForIceRestart empties the field first.
  if (appliedRemoteSdp_) {
    if (*appliedRemoteSdp_ == description.sdp) co_return;
    throwLivePeer(LivePeerFailure::protocol, "Renegotiation is not supported by this live session.");
  }
  // A viewer that has not published an offer has nothing to be answered, so the message is dropped
  // rather than treated as a failure.
  if (role == LivePeerRole::viewer && !localDescriptionPublished_) co_return;
  // Throws when there is no driver before the phase moves to negotiating.
  requireDriver();

  LivePeerStateChange negotiating;
  negotiating.phase = LivePeerPhase::negotiating;
  core_.change(negotiating);
  auto applying = requireDriver().setRemoteDescription(description);
  co_await std::move(applying);
  if (!self || !core_.current(generation)) co_return;
  // Set only after the driver accepted the description. Until then handleRemoteCandidate keeps
  // queueing, and from here on it hands candidates straight to the driver.
  appliedRemoteSdp_ = description.sdp;
  while (!pendingRemoteCandidates_.empty()) {
    LiveIceCandidate queued = std::move(pendingRemoteCandidates_.front());
    // Removed before the wait, so an interrupted loop leaves no candidate behind that was already
    // handed over.
    pendingRemoteCandidates_.pop_front();
    auto adding = requireDriver().addIceCandidate(queued);
    co_await std::move(adding);
    if (!self || !core_.current(generation)) co_return;
  }
  if (role == LivePeerRole::camera) {
    auto answering = requireDriver().createAnswer();
    const LiveSessionDescription answer = co_await std::move(answering);
    if (!self || !core_.current(generation)) co_return;
    if (answer.type != LiveSdpType::answer || answer.sdp.trimmed().isEmpty()) {
      throwLivePeer(LivePeerFailure::negotiation, "The peer driver returned an invalid camera answer.");
    }
    // Setting the local description lets WebRTC start gathering candidates before the answer is
    // sent; handleLocalCandidate holds those back until publishDescription has sent it.
    auto setting = requireDriver().setLocalDescription(answer);
    co_await std::move(setting);
    if (!self || !core_.current(generation)) co_return;
    auto publishing = publishDescription(generation, answer);
    co_await std::move(publishing);
    if (!self || !core_.current(generation)) co_return;
  }
  LivePeerStateChange connecting;
  connecting.phase = LivePeerPhase::connecting;
  core_.change(connecting);
}

QCoro::Task<> LivePeerNegotiation::handleRemoteCandidate(LiveIceCandidate candidate) {
  if (candidate.candidate.trimmed().isEmpty()) co_return;
  if (candidate.iceGeneration != iceGeneration_) {
    throwLivePeer(LivePeerFailure::protocol, "The remote ICE candidate generation was invalid.");
  }
  // The identity is recorded before the candidate is queued or added, so a second copy is dropped
  // even if both arrive ahead of the description.
  if (!remoteCandidateIdentities_.insert(candidate.identity()).second) co_return;
  if (!appliedRemoteSdp_) {
    pendingRemoteCandidates_.push_back(std::move(candidate));
    co_return;
  }
  auto adding = requireDriver().addIceCandidate(std::move(candidate));
  co_await std::move(adding);
}

QCoro::Task<> LivePeerNegotiation::handleLocalCandidate(quint64 generation, LiveIceCandidate candidate) {
  // Unlike a remote candidate of the wrong generation, a local one is dropped quietly: the driver
  // may still report candidates gathered before a switch.
  if (candidate.candidate.trimmed().isEmpty() || candidate.iceGeneration != iceGeneration_) co_return;
  if (!localDescriptionPublished_) {
    pendingLocalCandidates_.push_back(std::move(candidate));
    co_return;
  }
  if (!core_.current(generation)) co_return;
  auto sending = sendMessage(LiveIceMessage{std::move(candidate)});
  co_await std::move(sending);
}

// Creates the offer, sets it locally and publishes it, in that order. The caller supplies the
// error text, so an unusable restart offer can be told apart from others.
QCoro::Task<> LivePeerNegotiation::offerAndPublish(quint64 generation, const char *invalidOfferMessage) {
  QPointer<LivePeerNegotiation> self(this);
  auto offering = requireDriver().createOffer();
  const LiveSessionDescription offer = co_await std::move(offering);
  if (!self || !core_.current(generation)) co_return;
  if (offer.type != LiveSdpType::offer || offer.sdp.trimmed().isEmpty()) {
    throwLivePeer(LivePeerFailure::negotiation, invalidOfferMessage);
  }
  auto setting = requireDriver().setLocalDescription(offer);
  co_await std::move(setting);
  if (!self || !core_.current(generation)) co_return;
  auto publishing = publishDescription(generation, offer);
  co_await std::move(publishing);
  if (!self || !core_.current(generation)) co_return;
  LivePeerStateChange connecting;
  connecting.phase = LivePeerPhase::connecting;
  core_.change(connecting);
}

QCoro::Task<> LivePeerNegotiation::publishDescription(quint64 generation, LiveSessionDescription description) {
  QPointer<LivePeerNegotiation> self(this);
  // Stamps the session's generation over whatever the driver put there, since the receiver
  // compares it with its own and throws on a difference.
  description.iceGeneration = iceGeneration_;
  auto sending = sendMessage(LiveDescriptionMessage{std::move(description)});
  co_await std::move(sending);
  if (!self || !core_.current(generation)) co_return;
  // Raised only after the description was sent. If sending throws, the flag stays false and local
  // candidates keep queueing instead of going out ahead of a description the other side never
  // received.
  localDescriptionPublished_ = true;
  while (!pendingLocalCandidates_.empty()) {
    LiveIceCandidate queued = std::move(pendingLocalCandidates_.front());
    pendingLocalCandidates_.pop_front();
    auto sendingCandidate = sendMessage(LiveIceMessage{std::move(queued)});
    co_await std::move(sendingCandidate);
    if (!self || !core_.current(generation)) co_return;
  }
}

// Sends through the core's queue and waits for the result. Whatever went wrong, the caller sees a
// signaling failure with the cause in its text, so the drain loop does not fall back to protocol.
QCoro::Task<> LivePeerNegotiation::sendMessage(LiveSignalingPayload payload) {
  auto operation = core_.queueSend(core_.messageOf(std::move(payload)));
  try {
    auto result = operation.result();
    co_await std::move(result);
  } catch (...) {
    throw LivePeerException(
        LivePeerFailure::signaling,
        ("Unable to send live signaling data: " + printedLivePeerError(std::current_exception())).toStdString());
  }
}

QCoro::Task<> LivePeerNegotiation::handleTransportState(quint64 generation, LivePeerTransportState transport) {
  switch (transport) {
    case LivePeerTransportState::newConnection: co_return;
    case LivePeerTransportState::connecting:
      // While the session is reconnecting, a transport that merely starts connecting again does
      // not replace that phase.
      if (core_.state().phase != LivePeerPhase::reconnecting) {
        LivePeerStateChange change;
        change.phase = LivePeerPhase::connecting;
        core_.change(change);
      }
      co_return;
    case LivePeerTransportState::connected: {
      LivePeerStateChange change;
      change.phase = LivePeerPhase::connected;
      change.clearFailure = true;
      talk_.applyOnConnection(change);
      if (core_.state().role == LivePeerRole::viewer && !core_.authorization().cameraControl) {
        // A session without camera control never hears the camera's capabilities (the durable relay
        // carries none for it), and would give this viewer none of them anyway: what it may control
        // is known now, and it is nothing.
        change.remoteCameraControlCapabilitiesKnown = true;
        change.availableRemoteCameraControls = std::set<RemoteCameraControlCommand>{};
      }
      core_.change(change);
      if (core_.state().role == LivePeerRole::camera) {
        // Not awaited: the owner's provider may take its time without holding the event queue.
        SharedOperation<>::start([this] { return cameraControl_.publishAvailability(); });
      }
      co_return;
    }
    case LivePeerTransportState::disconnected: {
      // On every port, the durable one too: the media path may come back by itself, and until it
      // does nobody may be told the picture is live. Such a session leaves reconnecting only when the
      // transport is connected again or fails.
      auto leaving = leaveForReconnecting(generation);
      co_await std::move(leaving);
      co_return;
    }
    case LivePeerTransportState::failed:
      // Thrown rather than handled here, so that drainEvents ends the session with the connection
      // failure.
      throwLivePeer(LivePeerFailure::connection, "The WebRTC peer connection failed.");
    case LivePeerTransportState::closed:
      // Closing is expected while the session is being ended; at other times it is a lost
      // connection.
      if (!core_.ending())
        throwLivePeer(LivePeerFailure::connection, "The WebRTC peer connection closed unexpectedly.");
      co_return;
  }
}

QCoro::Task<> LivePeerNegotiation::handleRemoteMedia(quint64 generation, LiveRemoteMedia media) {
  const LivePeerState &state = core_.state();
  bool receivesAudio = false;
  // Without a role or a live view authorization the answer stays false, so audio is then refused.
  if (state.role && core_.authorization().liveView) {
    receivesAudio = LiveMediaAuthorizationPlan::forSession(core_.authorization(), *state.role).receivesAudio();
  }
  if (media.hasAudio && !receivesAudio) {
    if (state.role == LivePeerRole::viewer) {
      // The viewer's audio is silenced before the error is raised, and a failure to silence is
      // swallowed so that the protocol error remains the one reported.
      if (LiveRemoteAudioControlDriver *audio = core_.driverFeatures().remoteAudioControl) {
        auto silencing = awaitIgnoringLiveFailure(audio->setRemoteAudioEnabled(false));
        co_await std::move(silencing);
      }
    }
    throwLivePeer(LivePeerFailure::protocol, "The remote peer supplied audio outside this session authorization.");
  }
  if (!core_.current(generation)) co_return;
  LivePeerStateChange change;
  change.remoteVideoAvailable = media.hasVideo;
  change.remoteAudioAvailable = media.hasAudio;
  change.remoteAudioOutputUnavailable = media.audioOutputUnavailable;
  change.remoteAudioMuted = core_.state().role == LivePeerRole::viewer && !talk_.remoteAudioEffectivelyOn();
  // With no audio left, a pending audio change or an old audio error would refer to nothing, so
  // both are cleared.
  if (!media.hasAudio) {
    change.remoteAudioControlInProgress = false;
    change.clearRemoteAudioError = true;
  }
  core_.change(change);
}

}  // namespace qf
