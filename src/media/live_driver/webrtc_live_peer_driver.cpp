// The live peer driver's life: configuration, initialisation with the media plan, offers, answers,
// descriptions and candidates, peer events, ICE rotation and close.
#include "media/live_driver/webrtc_live_peer_driver.h"

#include "live/contract/live_peer_errors.h"
#include "media/live_driver/live_driver_steps.h"

#include <QStringList>

#include <string>
#include <utility>

namespace qf {

using live_driver_detail::completedLiveDriverStep;
using live_driver_detail::ignoreLiveDriverFailure;
using live_driver_detail::transceiverDirectionOf;

namespace {

const char kDriverClosed[] = "The WebRTC peer driver is closed.";
const char kDriverInitialized[] = "The WebRTC peer driver is already initialized.";
const char kInitializationCancelled[] = "WebRTC peer initialization was cancelled.";
const char kPeerNotActive[] = "The WebRTC peer connection is not active.";
const char kInvalidNativeSdp[] = "The native peer returned an invalid SDP description.";
const char kProposalNotCurrent[] = "The ICE configuration proposal is not current.";
const char kStagedNotCurrent[] = "The staged ICE generation is not current.";

// Decides whether a camera track is added at all: for a receive-only or inactive direction,
// addCameraTracks skips the track.
bool sendsIn(LiveMediaDirection direction) {
  return direction == LiveMediaDirection::sendOnly || direction == LiveMediaDirection::sendReceive;
}

// Leaves the user name and credential keys out when the server has none, rather than setting them
// empty. The credential is copied byte for byte, without a detour through QString.
Json liveIceServerMap(const QuillfenceIceServer &server) {
  Json urls = Json::array();
  for (const QString &url : server.urls()) urls.push_back(url.toStdString());
  Json map = Json::object();
  map["urls"] = urls;
  if (server.username()) map["username"] = server.username()->toStdString();
  if (server.credential()) map["credential"] = std::string(server.credential()->begin(), server.credential()->end());
  return map;
}

// Clears the callbacks, closes and releases one native connection; every failure is swallowed, and
// the connection is released even after a failed close.
QCoro::Task<> closeLivePeerConnection(std::unique_ptr<RTCPeerConnectionNative> peer) {
  if (!peer) co_return;
  // Cleared before the close, so that events raised by closing no longer reach the driver.
  peer->onIceCandidate = nullptr;
  peer->onConnectionState = nullptr;
  peer->onIceConnectionState = nullptr;
  peer->onTrack = nullptr;
  peer->onAddStream = nullptr;
  try {
    auto closing = peer->close();
    co_await std::move(closing);
  } catch (...) {
  }
  try {
    auto disposing = peer->dispose();
    co_await std::move(disposing);
  } catch (...) {
  }
}

}  // namespace

// Used both to create the connection and to stage new servers, so the two configurations differ
// only in their server list. The bundle and mux policies put all media and its RTCP on one
// transport.
Json livePeerConfiguration(const QuillfenceIceServerList &servers) {
  Json list = Json::array();
  for (const auto &server : servers) list.push_back(liveIceServerMap(server));
  Json configuration = Json::object();
  configuration["sdpSemantics"] = "unified-plan";
  configuration["iceServers"] = list;
  configuration["bundlePolicy"] = "max-bundle";
  configuration["rtcpMuxPolicy"] = "require";
  return configuration;
}

Json livePeerCreationConstraints() {
  Json constraints = Json::object();
  constraints["mandatory"] = Json::object();
  constraints["optional"] = Json::array({Json{{"DtlsSrtpKeyAgreement", true}}});
  return constraints;
}

// Keeps a pointer to the engine, which therefore has to outlive the driver. Both queues start from
// a completed step, and no connection exists until initialize.
WebRtcLivePeerDriver::WebRtcLivePeerDriver(WebRTC &webrtc, QuillfenceIceServerList iceServers,
                                           LivePeerConnectionFactory peerConnectionFactory,
                                           LiveMediaPathWait mediaPathWait)
    : webrtc_(&webrtc),
      alive_(std::make_shared<bool>(true)),
      iceServers_(std::move(iceServers)),
      factory_(std::move(peerConnectionFactory)),
      renderer_(std::make_unique<RTCVideoRenderer>(webrtc)),
      mediaPathWait_(mediaPathWait ? std::move(mediaPathWait)
                                   : LiveMediaPathWait([](QFuture<void> settled, auto bound) {
                                       return settledWithin(std::move(settled), bound);
                                     })),
      remoteQueue_(completedLiveDriverStep()),
      videoQueue_(completedLiveDriverStep()) {
  // An empty factory is replaced here, so initialize can call factory_ without a check. The lambda
  // captures the engine pointer and not the driver.
  if (!factory_) {
    WebRTC *engine = webrtc_;
    factory_ = [engine](Json configuration, Json constraints) {
      return RTCFactoryNative::createPeerConnection(*engine, std::move(configuration), std::move(constraints));
    };
  }
}

WebRtcLivePeerDriver::~WebRtcLivePeerDriver() {
  // Continuations still in flight find the flag down and leave this object alone.
  *alive_ = false;
  // Ends the wait started by watchMediaPath. The flag is lowered first, so the watch returns
  // without touching the driver.
  mediaPathUp_.succeed();
  // A destructor cannot await, so the connection is only cut off from this object here; the
  // orderly close and dispose belong to close(), after which peer_ is already empty.
  if (peer_) {
    peer_->onIceCandidate = nullptr;
    peer_->onConnectionState = nullptr;
    peer_->onIceConnectionState = nullptr;
    peer_->onTrack = nullptr;
    peer_->onAddStream = nullptr;
  }
}

// Guards the configure methods, whose values initialize reads. The rendererActive_ test covers the
// time in which a viewer's renderer is starting and peer_ is not set yet.
void WebRtcLivePeerDriver::requireUnconfigured(const char *message) const {
  if (closed_ || peer_ || rendererActive_) throw LivePeerStateError(message);
}

void WebRtcLivePeerDriver::configureLiveAuthorization(const LivePeerAuthorization &authorization) {
  requireUnconfigured("Live authorization must be configured before WebRTC initialization.");
  if (!authorization.liveView) throw LivePeerArgumentError("authorization", "Live viewing must be authorized.");
  authorization_ = authorization;
}

void WebRtcLivePeerDriver::configureInitialRemoteAudioEnabled(bool enabled) {
  requireUnconfigured("Initial remote-audio policy must be configured before WebRTC initialization.");
  desiredRemoteAudio_ = enabled;
}

void WebRtcLivePeerDriver::configureInitialCameraVideoPolicy(LiveVideoProfile maximum, LiveVideoPriority priority,
                                                             LiveVideoProfile initial) {
  requireUnconfigured("Camera video policy must be configured before WebRTC initialization.");
  // Relies on the profiles being declared from lowest to highest. The check comes before the
  // assignments, so a refused policy changes nothing. Setting an initial profile is also what
  // switches addCameraTracks to a single bounded video sender.
  if (static_cast<int>(initial) > static_cast<int>(maximum)) {
    throw LivePeerArgumentError("initialProfile", "The initial video profile exceeds its ceiling.");
  }
  maximumProfile_ = maximum;
  initialProfile_ = initial;
  videoPriority_ = priority;
}

bool WebRtcLivePeerDriver::hasConfiguredTurnServer() const {
  for (const auto &server : iceServers_) {
    if (server.hasTurnUrl()) return true;
  }
  return false;
}

// The driver keeps ownership; the pointer must not be used once close() has released the renderer.
RTCVideoRenderer *WebRtcLivePeerDriver::remoteRenderer() const { return rendererActive_ ? renderer_.get() : nullptr; }

std::vector<MediaStreamTrackPtr> WebRtcLivePeerDriver::receivedAudioTracks() const {
  std::vector<MediaStreamTrackPtr> tracks;
  // Needed because close() empties the track map only after the remote queue has drained; until
  // then the tracks are still listed there.
  if (closed_) return tracks;
  for (const auto &[id, track] : remoteAudioTracks_) tracks.push_back(track);
  return tracks;
}

// Each pointer is this same object, so none of them may be used after the driver is gone.
LivePeerDriverFeatures WebRtcLivePeerDriver::features() {
  return {.authorizationAware = this,
          .initialRemoteAudioPolicy = this,
          .remoteAudioControl = this,
          .pushToTalk = this,
          .cameraVideoQuality = this,
          .iceRouteQualification = this,
          .iceRestart = this};
}

// Built anew on each call from the stored authorization and the role. Since close() resets the
// role, a closed driver throws here.
LiveMediaAuthorizationPlan WebRtcLivePeerDriver::currentPlan() const {
  if (!role_) throw LivePeerStateError(kPeerNotActive);
  return LiveMediaAuthorizationPlan::forSession(authorization_, *role_);
}

// The reference holds only until close() moves peer_ away, so code that suspends has to call this
// again instead of keeping it.
RTCPeerConnectionNative &WebRtcLivePeerDriver::activePeer() const {
  if (closed_ || !peer_) throw LivePeerStateError(kPeerNotActive);
  return *peer_;
}

void WebRtcLivePeerDriver::reportError(quint64 generation, std::exception_ptr error) const {
  if (activeAt(generation) && callbacks_.onError) callbacks_.onError(std::move(error));
}

// Runs in a fixed order: store role and callbacks, start the viewer's renderer, create the
// connection, install its callbacks, then add transceivers or tracks. A close or destruction
// during one of the waits ends it with the cancellation error, after releasing what no one else
// owns yet.
QCoro::Task<LivePeerCapabilities> WebRtcLivePeerDriver::initialize(LivePeerDriverCallbacks callbacks,
                                                                   MediaStreamPtr localStream, LivePeerRole role) {
  if (closed_) throw LivePeerStateError(kDriverClosed);
  if (peer_) throw LivePeerStateError(kDriverInitialized);
  if (role == LivePeerRole::camera && (!localStream || localStream->getVideoTracks().empty())) {
    throw LivePeerException(LivePeerFailure::localMediaUnavailable,
                            "The camera stream must contain an active video track.");
  }
  // This copy of the flag outlives the driver. After an await it has to be tested before any
  // member is read, and activeAt reads members too.
  auto alive = alive_;
  const quint64 generation = ++generation_;
  role_ = role;
  callbacks_ = std::move(callbacks);
  const auto plan = LiveMediaAuthorizationPlan::forSession(authorization_, role);

  if (role == LivePeerRole::viewer) {
    // Set before the wait, so that a close running in the meantime knows there is a renderer to
    // release.
    rendererActive_ = true;
    auto initializing = renderer_->initialize();
    co_await std::move(initializing);
    if (!*alive) throw LivePeerStateError(kInitializationCancelled);
    if (!activeAt(generation)) {
      // A close that ran meanwhile has already released the renderer.
      if (std::exchange(rendererActive_, false)) {
        auto disposing = ignoreLiveDriverFailure(renderer_->dispose());
        co_await std::move(disposing);
      }
      throw LivePeerStateError(kInitializationCancelled);
    }
  }

  auto creating = factory_(livePeerConfiguration(iceServers_), livePeerCreationConstraints());
  std::unique_ptr<RTCPeerConnectionNative> created = co_await std::move(creating);
  // The driver is gone and the new connection belongs to this coroutine alone, so it is closed
  // here before the error is thrown.
  if (!*alive) {
    auto releasing = closeLivePeerConnection(std::move(created));
    co_await std::move(releasing);
    throw LivePeerStateError(kInitializationCancelled);
  }
  if (!activeAt(generation)) {
    auto releasing = closeLivePeerConnection(std::move(created));
    co_await std::move(releasing);
    // Closing the connection suspended again, hence the second look at the flag. The exchange
    // makes sure that either this method or runClose disposes of the renderer, not both.
    if (*alive && std::exchange(rendererActive_, false)) {
      auto disposing = ignoreLiveDriverFailure(renderer_->dispose());
      co_await std::move(disposing);
    }
    throw LivePeerStateError(kInitializationCancelled);
  }
  peer_ = std::move(created);
  // Installed before any transceiver or track is added, so events caused by those steps are not
  // missed.
  installPeerCallbacks(generation);

  bool talkSenderObtained = false;
  if (role == LivePeerRole::viewer) {
    // The viewer adds no tracks here, only one transceiver for each kind in the plan's direction.
    // Video comes first, so it also precedes audio in an offer made from them.
    auto addingVideo = peer_->addTransceiver(RTCRtpMediaType::video, transceiverDirectionOf(plan.videoDirection()));
    co_await std::move(addingVideo);
    if (!*alive || !activeAt(generation)) throw LivePeerStateError(kInitializationCancelled);
    auto addingAudio = peer_->addTransceiver(RTCRtpMediaType::audio, transceiverDirectionOf(plan.audioDirection()));
    RTCRtpTransceiverPtr audio = co_await std::move(addingAudio);
    if (!*alive || !activeAt(generation)) throw LivePeerStateError(kInitializationCancelled);
    // The sender is kept without a track for later talking, and runClose takes whatever track it
    // then has off again.
    if (plan.usesViewerTalkSender() && audio && audio->sender()) {
      talkSender_ = audio->sender();
      talkSenderObtained = true;
    }
  } else {
    auto adding = addCameraTracks(generation, plan, localStream);
    co_await std::move(adding);
    if (!*alive) throw LivePeerStateError(kInitializationCancelled);
  }

  // addCameraTracks returns quietly when its generation has ended, so a camera set-up that was
  // closed midway becomes an error here. If a close is already running, close() joins it.
  if (!activeAt(generation)) {
    auto closing = close();
    co_await std::move(closing);
    throw LivePeerStateError(kInitializationCancelled);
  }
  LivePeerCapabilities capabilities;
  capabilities.trickleIce = true;
  capabilities.iceServersConfigured = !iceServers_.empty();
  capabilities.turnServerConfigured = hasConfiguredTurnServer();
  // Permission in the plan is not enough: talk is offered only if the audio transceiver really
  // gave a sender.
  capabilities.talk = role == LivePeerRole::viewer && plan.usesViewerTalkSender() && talkSenderObtained;
  capabilities.receiveAudio = plan.acceptsRemoteAudio();
  capabilities.remoteAudioControl = role == LivePeerRole::viewer;
  co_return capabilities;
}

// Adds the audio tracks, then the video tracks, and ties each new sender to its transceiver to set
// the direction. The plan is a reference into the frame of initialize, which awaits this call, so
// it stays valid across the waits.
QCoro::Task<> WebRtcLivePeerDriver::addCameraTracks(quint64 generation, const LiveMediaAuthorizationPlan &plan,
                                                    MediaStreamPtr stream) {
  auto alive = alive_;
  // A profile limits one sender, so a second video track would be sent outside the limit. Checking
  // first means nothing has been added when this throws.
  if (initialProfile_ && stream->getVideoTracks().size() != 1) {
    throw LivePeerException(LivePeerFailure::localMediaUnavailable,
                            "Bounded camera video requires exactly one active video track.");
  }
  std::vector<MediaStreamTrackPtr> tracks = stream->getAudioTracks();
  for (const auto &track : stream->getVideoTracks()) tracks.push_back(track);
  for (const auto &track : tracks) {
    LiveMediaDirection direction;
    if (track->kind() == QLatin1String("video")) {
      direction = plan.videoDirection();
    } else if (track->kind() == QLatin1String("audio")) {
      direction = plan.audioDirection();
    } else {
      throw LivePeerException(LivePeerFailure::localMediaUnavailable,
                              "The camera stream contains an unsupported media track.");
    }
    if (!sendsIn(direction)) continue;
    auto adding = activePeer().addTrack(track, stream);
    RTCRtpSenderPtr sender = co_await std::move(adding);
    if (!*alive || !activeAt(generation)) co_return;
    auto listing = activePeer().getTransceivers();
    const auto transceivers = co_await std::move(listing);
    if (!*alive || !activeAt(generation)) co_return;
    RTCRtpTransceiverPtr bound;
    int matches = 0;
    for (const auto &transceiver : transceivers) {
      // Compared by id and not by pointer, so it does not matter whether the listing returns the
      // same sender object as addTrack.
      if (transceiver->sender() && sender && transceiver->sender()->senderId() == sender->senderId()) {
        bound = transceiver;
        ++matches;
      }
    }
    if (matches != 1) {
      throw LivePeerException(LivePeerFailure::unsupported,
                              "The native WebRTC sender could not be bound to one transceiver.");
    }
    // A transceiver made by addTrack starts as send-receive; without this step a send-only plan
    // would still offer to receive.
    auto directing = bound->setDirection(transceiverDirectionOf(direction));
    co_await std::move(directing);
    if (!*alive || !activeAt(generation)) co_return;
    if (initialProfile_ && track->kind() == QLatin1String("video")) {
      if (boundedSender_) {
        throw LivePeerException(LivePeerFailure::localMediaUnavailable,
                                "Bounded camera video supports exactly one sender.");
      }
      boundedSender_ = sender;
    }
  }
  // Without an initial profile no sender was marked as bounded, and no profile is applied here.
  if (!initialProfile_) co_return;
  // Balanced is reached through saver, so the sender never starts above what it settles on.
  if (*initialProfile_ == LiveVideoProfile::balanced) {
    auto applyingSaver = applyProfileAt(LiveVideoProfile::saver, generation);
    co_await std::move(applyingSaver);
    if (!*alive) co_return;
  }
  auto applying = applyProfileAt(*initialProfile_, generation);
  co_await std::move(applying);
}

// Binds the connection's events to one generation. The lambdas capture this, so they first check
// the weakly held flag and then the generation; late events of an ended connection are dropped.
void WebRtcLivePeerDriver::installPeerCallbacks(quint64 generation) {
  std::weak_ptr<bool> alive = alive_;
  peer_->onIceCandidate = [this, alive, generation](const RTCIceCandidate &candidate) {
    if (alive.expired() || !activeAt(generation)) return;
    const QString text = candidate.candidate.value_or(QString());
    // An empty candidate marks the end of gathering; it and a missing text are not passed on.
    if (text.trimmed().isEmpty()) return;
    // Stamped with the generation current when the candidate arrives, so candidates that follow an
    // activation carry the new number.
    LiveIceCandidate local{text, candidate.sdpMid, candidate.sdpMLineIndex, iceGeneration_};
    if (callbacks_.onLocalCandidate) callbacks_.onLocalCandidate(std::move(local));
  };
  peer_->onConnectionState = [this, alive, generation](RTCPeerConnectionState state) {
    if (alive.expired() || !activeAt(generation) || !callbacks_.onConnectionState) return;
    switch (state) {
      case RTCPeerConnectionState::New: callbacks_.onConnectionState(LivePeerTransportState::newConnection); break;
      case RTCPeerConnectionState::Connecting: callbacks_.onConnectionState(LivePeerTransportState::connecting); break;
      case RTCPeerConnectionState::Connected:
        // Settled before the listener is told, so the media-path watch cannot report a failure for
        // a path that is already up.
        mediaPathUp_.succeed();
        callbacks_.onConnectionState(LivePeerTransportState::connected);
        break;
      case RTCPeerConnectionState::Disconnected:
        callbacks_.onConnectionState(LivePeerTransportState::disconnected);
        break;
      case RTCPeerConnectionState::Failed: callbacks_.onConnectionState(LivePeerTransportState::failed); break;
      case RTCPeerConnectionState::Closed: callbacks_.onConnectionState(LivePeerTransportState::closed); break;
    }
  };
  // Passes on only the states that mean trouble. Connected ICE does not yet mean that DTLS is
  // done, so success is left to the connection state. The listener may hear of one failure from
  // both callbacks.
  peer_->onIceConnectionState = [this, alive, generation](RTCIceConnectionState state) {
    if (alive.expired() || !activeAt(generation) || !callbacks_.onConnectionState) return;
    if (state == RTCIceConnectionState::Failed) callbacks_.onConnectionState(LivePeerTransportState::failed);
    if (state == RTCIceConnectionState::Disconnected)
      callbacks_.onConnectionState(LivePeerTransportState::disconnected);
    if (state == RTCIceConnectionState::Closed) callbacks_.onConnectionState(LivePeerTransportState::closed);
  };
  peer_->onTrack = [this, alive, generation](const RTCTrackEvent &event) {
    if (alive.expired() || !activeAt(generation)) return;
    // Track and stream events share one queue, so their attachments do not overlap. The event is
    // copied because the step may run after this callback has returned.
    enqueueRemote([this, generation, event]() { return onTrackEvent(generation, event); });
  };
  peer_->onAddStream = [this, alive, generation](const MediaStreamPtr &stream) {
    if (alive.expired() || !activeAt(generation)) return;
    enqueueRemote([this, generation, stream]() { return attachRemoteStream(generation, stream, std::nullopt); });
  };
}

// Makes the offer or answer and checks it before anyone sees it. Plan and role are read before the
// wait, because a close in between resets role_; constraints and validation thus use the same
// plan.
QCoro::Task<LiveSessionDescription> WebRtcLivePeerDriver::describe(bool offer) {
  auto &peer = activePeer();
  const auto plan = currentPlan();
  const bool camera = role_ == LivePeerRole::camera;
  auto asking =
      offer ? peer.createOffer(plan.nativeReceiveConstraints()) : peer.createAnswer(plan.nativeReceiveConstraints());
  const RTCSessionDescription reply = co_await std::move(asking);
  // The type is compared in lower case, so "Offer" would pass, while an answer returned for an
  // offer is refused.
  if (reply.sdp.trimmed().isEmpty() ||
      reply.type.toLower() != (offer ? QLatin1String("offer") : QLatin1String("answer"))) {
    throw LivePeerStateError(kInvalidNativeSdp);
  }
  validateNativeLocalSdp(reply.sdp, plan, camera);
  co_return LiveSessionDescription{offer ? LiveSdpType::offer : LiveSdpType::answer, reply.sdp, 0};
}

QCoro::Task<LiveSessionDescription> WebRtcLivePeerDriver::createOffer() { return describe(true); }

QCoro::Task<LiveSessionDescription> WebRtcLivePeerDriver::createAnswer() { return describe(false); }

QCoro::Task<> WebRtcLivePeerDriver::setLocalDescription(LiveSessionDescription description) {
  auto &peer = activePeer();
  auto alive = alive_;
  const quint64 generation = generation_;
  auto setting = peer.setLocalDescription(RTCSessionDescription{description.sdp, liveSdpTypeName(description.type)});
  co_await std::move(setting);
  // The watch starts only after the engine has accepted the description; if the call throws or the
  // driver was closed meanwhile, there is no watch.
  if (*alive && activeAt(generation)) watchMediaPath(generation);
}

void WebRtcLivePeerDriver::watchMediaPath(quint64 generation) {
  // One watch for the life of the driver: later local descriptions, such as those after an ICE
  // restart, start no second one.
  if (std::exchange(mediaPathWatched_, true)) return;
  SharedOperation<>::start([this, generation] {
    return failUnlessMediaPathUp(this, alive_, generation,
                                 mediaPathWait_(mediaPathUp_.settledFuture(), kMediaPathBound));
  });
}

// Static, with the driver as a plain pointer, because the wait may outlive the driver. The pointer
// may be used only after the flag has been found up.
QCoro::Task<> WebRtcLivePeerDriver::failUnlessMediaPathUp(WebRtcLivePeerDriver *driver, std::shared_ptr<bool> alive,
                                                          quint64 generation, QCoro::Task<bool> waiting) {
  const bool timedOut = co_await std::move(waiting);
  // The wait yields true when its bound has passed. The order matters: the flag comes before the
  // first use of the driver. The last test covers a path that came up between the time-out and
  // this point.
  if (!timedOut || !*alive || !driver->activeAt(generation) || driver->mediaPathUp_.isSettled()) co_return;
  if (driver->callbacks_.onConnectionState) driver->callbacks_.onConnectionState(LivePeerTransportState::failed);
}

QCoro::Task<> WebRtcLivePeerDriver::setRemoteDescription(LiveSessionDescription description) {
  // Checked against the plan before the engine sees it, so a refused description leaves the
  // connection unchanged.
  validateNativeRemoteSdp(description.sdp, currentPlan());
  auto &peer = activePeer();
  auto setting = peer.setRemoteDescription(RTCSessionDescription{description.sdp, liveSdpTypeName(description.type)});
  co_await std::move(setting);
}

QCoro::Task<> WebRtcLivePeerDriver::addIceCandidate(LiveIceCandidate candidate) {
  auto &peer = activePeer();
  auto adding = peer.addCandidate(RTCIceCandidate{candidate.candidate, candidate.sdpMid, candidate.sdpMLineIndex});
  co_await std::move(adding);
}

// Prepares the next ICE generation without making it current: iceServers_ and iceGeneration_ stay
// as they are until activateIceGeneration. Only the direct successor is accepted, so at generation
// 3 a proposal must say 4, and only while nothing else is staged.
QCoro::Task<> WebRtcLivePeerDriver::stageIceConfiguration(qint64 iceGeneration, QuillfenceIceServerList servers) {
  if (closed_ || !peer_ || iceGeneration != iceGeneration_ + 1 || stagedIceGeneration_ ||
      servers.size() > kMaxStagedIceServers) {
    throw LivePeerStateError(kProposalNotCurrent);
  }
  auto alive = alive_;
  // An empty list is staged without touching the engine, which keeps its present configuration.
  // Such a stage can be activated only without a restart.
  if (!servers.empty()) {
    try {
      auto configuring = peer_->setConfiguration(livePeerConfiguration(servers));
      co_await std::move(configuring);
    } catch (const WebRtcPlatformException &error) {
      // An engine that cannot change its configuration is reported as a connection failure; other
      // platform errors go to the caller unchanged.
      if (error.code() == "set_configuration_unsupported") {
        throw LivePeerException(LivePeerFailure::connection,
                                "This desktop live connection must be replaced to renew its relay credentials.");
      }
      throw;
    }
  }
  // The state may have changed during the wait above, so what was tested on entry is tested again
  // before the stage is stored.
  if (!*alive || closed_ || !peer_) throw LivePeerStateError(kPeerNotActive);
  // A second proposal that raced this one keeps the first stage.
  if (stagedIceGeneration_) throw LivePeerStateError(kProposalNotCurrent);
  stagedIceGeneration_ = iceGeneration;
  stagedIceServers_ = std::move(servers);
}

// Needs a matching stage from stageIceConfiguration and uses it up, so a second call with the same
// number throws.
QCoro::Task<> WebRtcLivePeerDriver::activateIceGeneration(qint64 iceGeneration, bool restart) {
  if (closed_ || !peer_ || stagedIceGeneration_ != iceGeneration || iceGeneration != iceGeneration_ + 1 ||
      !stagedIceServers_ || (restart && stagedIceServers_->empty())) {
    throw LivePeerStateError(kStagedNotCurrent);
  }
  iceServers_ = std::move(*stagedIceServers_);
  // Advanced before the restart, so that candidates gathered by it carry the new number. No member
  // is touched after the wait, which is why no flag is needed here. If the restart fails, the new
  // generation stays in force.
  iceGeneration_ = iceGeneration;
  stagedIceGeneration_.reset();
  stagedIceServers_.reset();
  if (restart) {
    try {
      auto restarting = peer_->restartIce();
      co_await std::move(restarting);
    } catch (...) {
      // An engine that cannot restart ICE on this connection leaves it without a usable path once the
      // old relays lapse: the session must be replaced by a new connection, not given up for good.
      throw LivePeerException(LivePeerFailure::connection,
                              "This desktop live connection must be replaced to restart ICE.");
    }
  }
}

QCoro::Task<> WebRtcLivePeerDriver::close() {
  // The first call starts the run and later calls wait for that same one, so closing twice is
  // harmless and each caller gets the same outcome, a failure included.
  if (!closing_) {
    closing_ = SharedOperation<>::start([this] { return runClose(); });
  }
  auto waiting = closing_->result();
  co_await std::move(waiting);
}

// Closes in two parts. Up to the first wait it marks the driver closed and empties its state in
// one go, so no other code sees it half done. The waits that follow release renderer, sender,
// connection and stream in turn, testing the flag after each one before touching members again.
QCoro::Task<> WebRtcLivePeerDriver::runClose() {
  auto alive = alive_;
  closed_ = true;
  // Makes continuations that still carry the old generation recognise that their time is over.
  ++generation_;
  // Ends the media-path watch early; a settled path also keeps it from reporting a failure.
  mediaPathUp_.succeed();
  iceServers_.clear();
  // Moved into a local, so activePeer throws from now on while this coroutine still owns the
  // connection.
  std::unique_ptr<RTCPeerConnectionNative> peer = std::move(peer_);
  RTCRtpSenderPtr talkSender = std::move(talkSender_);
  talkSender_.reset();
  boundedSender_.reset();
  appliedProfile_.reset();
  lastPacketsSent_.reset();
  lastPacketsLost_.reset();
  role_.reset();
  // From here on the listener hears nothing more, so the closed state of the connection is not
  // reported to it.
  callbacks_ = {};
  videoQueue_ = completedLiveDriverStep();
  sampling_.reset();
  stagedIceGeneration_.reset();
  stagedIceServers_.reset();

  // Started but not awaited yet: the connection closes while the remote queue drains, and its end
  // is awaited further down.
  auto peerClosing = SharedOperation<>::start([&] { return closeLivePeerConnection(std::move(peer)); });
  // Attachment steps already queued may still work on the renderer, the stream and the track map,
  // so those are cleared only after the queue has settled.
  auto draining = ignoreLiveDriverFailure(remoteQueue_.result());
  co_await std::move(draining);
  if (!*alive) co_return;
  remoteQueue_ = completedLiveDriverStep();
  MediaStreamPtr synthetic = std::move(syntheticStream_);
  syntheticStream_.reset();
  remoteAudioTracks_.clear();
  boundVideoTrackId_.reset();
  if (rendererActive_) {
    // The renderer lets go of its stream before that stream is disposed of below.
    auto detaching = ignoreLiveDriverFailure(renderer_->setSrcObject(nullptr));
    co_await std::move(detaching);
    if (!*alive) co_return;
  }
  if (talkSender) {
    // Takes the talk track off its sender, so the sender no longer holds it.
    auto silencing = ignoreLiveDriverFailure(talkSender->replaceTrack(nullptr));
    co_await std::move(silencing);
    if (!*alive) co_return;
  }
  auto peerClosed = ignoreLiveDriverFailure(peerClosing.result());
  co_await std::move(peerClosed);
  if (!*alive) co_return;
  // Of the release steps, only the stream's failure is kept. It is held back until the renderer
  // has been released as well, then thrown to those waiting in close().
  std::exception_ptr releaseFailure;
  if (synthetic) {
    try {
      auto releasing = synthetic->dispose();
      co_await std::move(releasing);
    } catch (...) {
      releaseFailure = std::current_exception();
    }
    if (!*alive) co_return;
  }
  // Cleared before the wait, so an initialize that resumes meanwhile does not dispose of the
  // renderer a second time.
  if (std::exchange(rendererActive_, false)) {
    auto disposing = ignoreLiveDriverFailure(renderer_->dispose());
    co_await std::move(disposing);
  }
  if (releaseFailure) std::rethrow_exception(releaseFailure);
}

}  // namespace qf
