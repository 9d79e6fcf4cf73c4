// The controller's event queue and what it runs: signalling statuses and messages, the offer and
// answer exchange, candidate queues and the ordered sending of session messages.
#include "media/live/live_peer_controller.h"
#include "media/live/live_peer_controller_support.h"

namespace qf {

using live_peer_detail::awaitIgnoringLiveFailure;
using live_peer_detail::failureOfLiveError;
using live_peer_detail::sendAfterLive;
using live_peer_detail::throwLivePeer;

// Adds a handler to a queue drained by one coroutine at a time, so handlers run strictly in order
// and never overlap. One that enqueues more work only appends, and the running drain picks it up.
void LivePeerController::enqueue(quint64 generation, Handler handler) {
  events_.push_back(QueuedHandler{generation, std::move(handler)});
  if (draining_) return;
  // Set before the drain starts, because the drain may run to its end within the start call and
  // clear the flag; setting it afterwards would leave it true for good and no later event would be
  // handled.
  draining_ = true;
  eventDrain_ = SharedOperation<>::start([this] { return drainEvents(); });
}

QCoro::Task<> LivePeerController::drainEvents() {
  QPointer<LivePeerController> self(this);
  while (self && !events_.empty()) {
    // Moved into this frame before running, so the handler and what it captured stay alive while
    // it is suspended, even if the queue changes.
    QueuedHandler next = std::move(events_.front());
    events_.pop_front();
    // Events that arrive before the driver is ready wait here, and the later ones behind them keep
    // their order. The gate's failure is ignored because the generation check that follows decides
    // whether the event still counts.
    if (negotiationGate_ && !negotiationGate_->isSettled()) {
      auto gate = negotiationGate_->result();
      auto waiting = awaitIgnoringLiveFailure(std::move(gate));
      co_await std::move(waiting);
      if (!self) co_return;
    }
    // Checked after the wait, as the session may have changed during it: a handler queued for
    // generation 3 is skipped once 4 is current.
    if (!current(next.generation)) continue;
    std::exception_ptr error;
    try {
      auto running = next.run();
      co_await std::move(running);
    } catch (...) {
      error = std::current_exception();
    }
    // Handled outside the catch block, where co_await is allowed. A throwing handler thus fails
    // its session, with protocol as the kind if the error names none, and the loop goes on with
    // the next entry.
    if (error) {
      if (self) {
        auto failing = failSession(next.generation, error, failureOfLiveError(error, LivePeerFailure::protocol));
        co_await std::move(failing);
      }
    }
  }
  // There is no suspension between finding the queue empty and this line, so no event can slip in
  // unseen; the next enqueue() starts a new drain.
  if (self) draining_ = false;
}

// Picks the handler by event type and copies the event into it, since it runs after the signal has
// returned. The lambdas are not coroutines themselves: they pass their captures by value to the
// method, whose own frame keeps them.
void LivePeerController::onPortEvent(quint64 generation, const LiveSignalingEvent &event) {
  QPointer<LivePeerController> self(this);
  if (const auto *status = std::get_if<LiveSignalingStatusEvent>(&event)) {
    enqueue(generation,
            [self, generation, status = *status]() -> QCoro::Task<> { return self->handleStatus(generation, status); });
  } else if (const auto *message = std::get_if<LiveSignalingMessageEvent>(&event)) {
    enqueue(generation, [self, generation, message = message->message]() -> QCoro::Task<> {
      return self->handleMessage(generation, message);
    });
  } else if (const auto *proposal = std::get_if<LiveIceConfigurationProposalEvent>(&event)) {
    enqueue(generation, [self, generation, proposal = *proposal]() -> QCoro::Task<> {
      return self->handleIceProposal(generation, proposal);
    });
  } else if (const auto *ready = std::get_if<LiveIceRotationReadyEvent>(&event)) {
    enqueue(generation, [self, generation, ready = *ready]() -> QCoro::Task<> {
      return self->handleIceRotationReady(generation, ready);
    });
  }
}

// Releases the microphone side before showing the new phase. The generation is checked again
// because the session may have ended or been replaced during the release, and its state must not
// be overwritten.
QCoro::Task<> LivePeerController::leaveForReconnecting(quint64 generation) {
  QPointer<LivePeerController> self(this);
  invalidateCameraControl();
  resetRemoteAudioControl(true);
  auto releasing = releaseTalkForTeardown();
  co_await std::move(releasing);
  if (self && current(generation)) enterReconnecting();
}

void LivePeerController::enterReconnecting() {
  // Ended and error are final for a session; a late disconnect must not make them look
  // recoverable.
  if (state_.phase == LivePeerPhase::ended || state_.phase == LivePeerPhase::error) return;
  LivePeerStateChange change;
  change.phase = LivePeerPhase::reconnecting;
  change.talkPhase = LiveTalkPhase::unavailable;
  // Shown as muted for a viewer unless its audio is effectively on; a camera gets false in either
  // case.
  change.remoteAudioMuted = state_.role == LivePeerRole::viewer && !remoteAudioEffectivelyOn();
  change.remoteAudioControlInProgress = false;
  // The known camera controls are forgotten, so a viewer cannot act on a list from the lost
  // connection. They count as unknown until they are announced again.
  change.remoteCameraControlCapabilitiesKnown = false;
  change.availableRemoteCameraControls = std::set<RemoteCameraControlCommand>{};
  change.pendingRemoteCameraControlCount = 0;
  change.clearRemoteAudioError = true;
  publish(state_.copyWith(change));
}

// Connecting and connected change nothing here, as the phase follows the descriptions and the
// media transport. A lost signalling connection leads to reconnecting, a failed one to the error
// phase.
QCoro::Task<> LivePeerController::handleStatus(quint64 generation, LiveSignalingStatusEvent event) {
  switch (event.status) {
    case LiveSignalingStatus::connecting:
    case LiveSignalingStatus::connected: co_return;
    case LiveSignalingStatus::reconnecting:
    case LiveSignalingStatus::disconnected:
      // Where reconnecting is ruled out, losing the signalling ends the session: the exception
      // reaches drainEvents(), which fails it.
      if (!state_.reconnectAllowed) {
        throwLivePeer(LivePeerFailure::signaling, "This live authorization ended. Start a new live session.");
      }
      {
        auto leaving = leaveForReconnecting(generation);
        co_await std::move(leaving);
      }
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
  // Drops messages of another session and those sent under our own role, such as an echo of what
  // this side sent. Two peers of one session always differ in role.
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
  } else {
    // Whatever is not a description, candidate or hang-up is passed on as a camera control
    // message.
    auto controlling = handleCameraControlMessage(generation, message);
    co_await std::move(controlling);
  }
}

// Applies the other side's description once per session. A camera gets an offer and answers it; a
// viewer gets the answer to its own offer. The checks come before any state change, so a rejected
// description leaves the driver untouched.
QCoro::Task<> LivePeerController::handleRemoteDescription(quint64 generation, LiveSessionDescription description) {
  QPointer<LivePeerController> self(this);
  if (description.sdp.trimmed().isEmpty()) {
    throwLivePeer(LivePeerFailure::protocol, "The remote session description is empty.");
  }
  // Both sides must agree on the ICE generation. publishDescription() stamps the current one on
  // outgoing descriptions, so a mismatch means that this one belongs to other credentials.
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
  // A repeat of the identical text is taken for a resend and ignored; a different text would be a
  // renegotiation and fails the session.
  if (appliedRemoteSdp_) {
    if (*appliedRemoteSdp_ == description.sdp) co_return;
    throwLivePeer(LivePeerFailure::protocol, "Renegotiation is not supported by this live session.");
  }
  // An answer cannot belong to an offer that has not gone out yet, so it is ignored rather than
  // treated as an error.
  if (state_.role == LivePeerRole::viewer && !localDescriptionPublished_) co_return;
  if (!driver_) throwLivePeer(LivePeerFailure::negotiation, "The WebRTC peer driver is not ready.");

  LivePeerStateChange negotiating;
  negotiating.phase = LivePeerPhase::negotiating;
  publish(state_.copyWith(negotiating));
  auto applying = driver_->setRemoteDescription(description);
  co_await std::move(applying);
  if (!self || !current(generation)) co_return;
  // Set only after the driver has accepted the description. From here on handleRemoteCandidate()
  // adds candidates directly instead of queueing them.
  appliedRemoteSdp_ = description.sdp;
  // Candidates that came early are added now, oldest first; WebRTC takes them only once a remote
  // description is set.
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
    // The answer is set locally before it is published, so the other side never receives a
    // description that this driver then refuses.
    auto setting = driver_->setLocalDescription(answer);
    co_await std::move(setting);
    if (!self || !current(generation)) co_return;
    auto publishing = publishDescription(generation, answer);
    co_await std::move(publishing);
    if (!self || !current(generation)) co_return;
  }
  // Reached by both roles, the viewer without the answering step. Transport reports wait in the
  // queue until this handler returns, so a connected state is published after this one and not
  // overwritten by it.
  LivePeerStateChange connecting;
  connecting.phase = LivePeerPhase::connecting;
  publish(state_.copyWith(connecting));
}

// Blank candidates are skipped, while a wrong ICE generation fails the session, as it does for a
// description.
QCoro::Task<> LivePeerController::handleRemoteCandidate(LiveIceCandidate candidate) {
  if (candidate.candidate.trimmed().isEmpty()) co_return;
  if (candidate.iceGeneration != iceGeneration_) {
    throwLivePeer(LivePeerFailure::protocol, "The remote ICE candidate generation was invalid.");
  }
  // The identity is recorded before the candidate is queued or added, so a resend is dropped in
  // both cases, even while the first copy is still waiting.
  if (!remoteCandidateIdentities_.insert(candidate.identity()).second) co_return;
  if (!appliedRemoteSdp_) {
    pendingRemoteCandidates_.push_back(std::move(candidate));
    co_return;
  }
  if (!driver_) throwLivePeer(LivePeerFailure::negotiation, "The WebRTC peer driver is not ready.");
  auto adding = driver_->addIceCandidate(std::move(candidate));
  co_await std::move(adding);
}

// A candidate of another ICE generation is dropped without an error here, because the driver may
// still report some gathered earlier. Candidates found before the description is out are held
// back, so the other side gets the description first; publishDescription() sends them.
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

// The viewer's opening move: create, check, set locally, publish. The caller supplies the text for
// an invalid offer, so the error can tell which offer was meant.
QCoro::Task<> LivePeerController::offerAndPublish(quint64 generation, const char *invalidOfferMessage) {
  QPointer<LivePeerController> self(this);
  if (!driver_) throwLivePeer(LivePeerFailure::negotiation, "The WebRTC peer driver is not ready.");
  auto offering = driver_->createOffer();
  const LiveSessionDescription offer = co_await std::move(offering);
  if (!self || !current(generation)) co_return;
  if (offer.type != LiveSdpType::offer || offer.sdp.trimmed().isEmpty()) {
    throwLivePeer(LivePeerFailure::negotiation, invalidOfferMessage);
  }
  if (!driver_) throwLivePeer(LivePeerFailure::negotiation, "The WebRTC peer driver is not ready.");
  // Setting the local description lets the driver begin gathering candidates.
  // localDescriptionPublished_ is still false in a new session, so those are held until the offer
  // has been sent.
  auto setting = driver_->setLocalDescription(offer);
  co_await std::move(setting);
  if (!self || !current(generation)) co_return;
  auto publishing = publishDescription(generation, offer);
  co_await std::move(publishing);
  if (!self || !current(generation)) co_return;
  LivePeerStateChange connecting;
  connecting.phase = LivePeerPhase::connecting;
  publish(state_.copyWith(connecting));
}

QCoro::Task<> LivePeerController::publishDescription(quint64 generation, LiveSessionDescription description) {
  QPointer<LivePeerController> self(this);
  // Overwrites whatever generation the driver left in the description, since the receiving side
  // compares it with its own.
  description.iceGeneration = iceGeneration_;
  auto sending = sendMessage(LiveDescriptionMessage{std::move(description)});
  co_await std::move(sending);
  if (!self || !current(generation)) co_return;
  // Set only after the send succeeded, and before the held candidates go out: a candidate found
  // during this loop is then sent directly and not added to the queue being emptied.
  localDescriptionPublished_ = true;
  while (!pendingLocalCandidates_.empty()) {
    LiveIceCandidate queued = std::move(pendingLocalCandidates_.front());
    pendingLocalCandidates_.pop_front();
    auto sendingCandidate = sendMessage(LiveIceMessage{std::move(queued)});
    co_await std::move(sendingCandidate);
    if (!self || !current(generation)) co_return;
  }
}

// Sends one message after the one before it by chaining on sendTail_. The session id and role are
// read now, so a later state change does not alter a message that is still waiting its turn.
QCoro::Task<> LivePeerController::sendMessage(LiveSignalingPayload payload) {
  LiveSignalingMessage message{state_.sessionId.value_or(QString()), state_.role.value_or(LivePeerRole::viewer),
                               std::move(payload)};
  auto previous = sendTail_;
  QPointer<LiveSignalingPort> port(port_.get());
  auto operation = SharedOperation<>::start([&] { return sendAfterLive(previous, port, message); });
  // Replaced before the wait below, so that a second caller during that wait lines up behind this
  // message and not beside it.
  sendTail_ = operation;
  try {
    auto result = operation.result();
    co_await std::move(result);
  } catch (...) {
    // Gives every send failure the signalling kind, so that the session's error names the channel
    // and keeps the original text.
    throw LivePeerException(
        LivePeerFailure::signaling,
        ("Unable to send live signaling data: " + printedLivePeerError(std::current_exception())).toStdString());
  }
}

QCoro::Task<> LivePeerController::handleTransportState(quint64 generation, LivePeerTransportState transport) {
  switch (transport) {
    case LivePeerTransportState::newConnection: co_return;
    case LivePeerTransportState::connecting:
      // While reconnecting, a connecting transport is not shown, so the phase stays reconnecting
      // until the connection really stands.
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
      publishTalkOnConnection(change);
      publish(state_.copyWith(change));
      if (state_.role == LivePeerRole::camera) {
        // Not awaited: the owner's provider may take its time without holding the event queue.
        SharedOperation<>::start([this] { return publishCameraControlAvailability(); });
      }
      co_return;
    }
    case LivePeerTransportState::disconnected:
      // Without permission to reconnect, a drop is waited out: WebRTC's disconnected state can
      // recover by itself, and if it does not, failed or closed ends the session.
      if (state_.reconnectAllowed) {
        auto leaving = leaveForReconnecting(generation);
        co_await std::move(leaving);
      }
      co_return;
    case LivePeerTransportState::failed:
      throwLivePeer(LivePeerFailure::connection, "The WebRTC peer connection failed.");
    case LivePeerTransportState::closed:
      // A close is expected while this side is ending the session and an error at any other time.
      if (!ending_) throwLivePeer(LivePeerFailure::connection, "The WebRTC peer connection closed unexpectedly.");
      co_return;
  }
  (void)generation;
}

// Publishes which remote media are there, after checking the audio against the session's
// authorization. Without live viewing granted no plan is made and audio counts as not allowed.
QCoro::Task<> LivePeerController::handleRemoteMedia(quint64 generation, LiveRemoteMedia media) {
  bool receivesAudio = false;
  if (state_.role && authorization_.liveView) {
    receivesAudio = LiveMediaAuthorizationPlan::forSession(authorization_, *state_.role).receivesAudio();
  }
  if (media.hasAudio && !receivesAudio) {
    if (state_.role == LivePeerRole::viewer) {
      if (auto *audio = dynamic_cast<LiveRemoteAudioControlDriver *>(driver_.get())) {
        // The viewer silences the audio before failing, so it is not heard while the session is
        // cleaned up. A failure to silence is ignored, as the throw below must follow either way.
        auto silencing = awaitIgnoringLiveFailure(audio->setRemoteAudioEnabled(false));
        co_await std::move(silencing);
      }
    }
    throwLivePeer(LivePeerFailure::protocol, "The remote peer supplied audio outside this session authorization.");
  }
  // The silencing and the checks above use the session's state, so a stale report must not go on
  // to publish its media flags.
  if (!current(generation)) co_return;
  LivePeerStateChange change;
  change.remoteVideoAvailable = media.hasVideo;
  change.remoteAudioAvailable = media.hasAudio;
  change.remoteAudioMuted = state_.role == LivePeerRole::viewer && !remoteAudioEffectivelyOn();
  // With no audio there is nothing left to control, so a pending change and an earlier audio error
  // are cleared along with it.
  if (!media.hasAudio) {
    change.remoteAudioControlInProgress = false;
    change.clearRemoteAudioError = true;
  }
  publish(state_.copyWith(change));
}

}  // namespace qf
