/*
 * Runs one webrtcbin in a pipeline of its own and offers it as a browser-like peer connection that
 * takes and returns JSON. Transceivers begin as plain records; making an offer or taking a remote
 * one binds them to webrtcbin and to an m-line, and their tracks and encodings are then applied.
 * Descriptions and statistics are requested through promises and awaited. Signals from streaming
 * threads are posted to the UI thread and ignored once the connection is closed. A timer started
 * with the first connecting reports an ICE path that is lost, back or failed.
 */
#include "webrtc/engine/gst_peer_connection.h"

#include "webrtc/engine/gst_promise_reply.h"
#include "webrtc/engine/gst_runtime.h"
#include "webrtc/engine/gst_sender_chain.h"
#include "webrtc/engine/ice_servers.h"
#include "webrtc/engine/sdp_sections.h"
#include "webrtc/engine/sender_parameters.h"
#include "webrtc/engine/stats_json.h"
#include "webrtc/engine/webrtc_state_events.h"

#include <gst/webrtc/webrtc.h>

#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>

namespace qf::gst {

namespace {

// The payload types a transceiver starts with; a remote offer that names its own replaces them in
// bindTransceiver.
constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;

// A missing key and a value that is not a string both give an empty text, so callers test for one
// case.
QString text(const Json &value, const char *key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

GstCapsRef codecCaps(const QString &kind, int payload) {
  if (kind == QLatin1String("video")) {
    return GstCapsRef(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                          G_TYPE_STRING, "H264", "payload", G_TYPE_INT, payload, "clock-rate",
                                          G_TYPE_INT, 90000, "packetization-mode", G_TYPE_STRING, "1",
                                          "profile-level-id", G_TYPE_STRING, kH264ProfileLevelId, nullptr));
  }
  // Opus is described over RTP as 48000 Hz with two channels even when the sound is mono, so these
  // two values do not follow the track.
  return GstCapsRef(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                        G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, payload, "clock-rate", G_TYPE_INT,
                                        48000, "encoding-params", G_TYPE_STRING, "2", nullptr));
}

}  // namespace

// What the streaming-thread callbacks know: only the way back to the UI thread.
struct GstPeerConnection::SignalContext {
  QPointer<QObject> context;
  // Weak, because the connection owns this context: a strong pointer would form a cycle and keep
  // the connection from being destroyed.
  std::weak_ptr<GstPeerConnection> owner;
  GstElement *pipeline = nullptr;
  Options options;
};

GstPeerConnection::GstPeerConnection(QString id, QObject *context, Options options, EventSink emitEvent)
    : id_(std::move(id)),
      context_(context),
      options_(std::move(options)),
      emitEvent_(std::move(emitEvent)),
      pipeline_("quillfence-peer") {}

// Construction is split from setup because the signal context needs a weak pointer to the
// connection, which exists only once a shared_ptr owns it. The agent settings, servers and policy
// are in place before play(), and no description can start gathering before the caller has the
// connection.
std::shared_ptr<GstPeerConnection> GstPeerConnection::create(QString id, QObject *context, const Json &configuration,
                                                             Options options, EventSink emitEvent) {
  // `options` is copied, not moved, since the signal context below needs it again.
  std::shared_ptr<GstPeerConnection> pc(new GstPeerConnection(std::move(id), context, options, std::move(emitEvent)));
  pc->webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  if (pc->webrtc_ == nullptr) failEngine("engine_unavailable", "WebRTC support is missing.");
  // The bin takes over the element's floating reference, so webrtc_ is a borrowed pointer that
  // lives as long as the pipeline holds the element.
  gst_bin_add(GST_BIN(pc->pipeline_.element()), pc->webrtc_);
  // Max-bundle carries all media over one transport; the latency is the jitter buffer's, in
  // milliseconds.
  g_object_set(pc->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 100u, nullptr);
  disableIceUpnp(pc->webrtc_);
  useLoopbackWhenNoNetwork(pc->webrtc_);
  shortenUnansweredIceChecks(pc->webrtc_);
  watchReceiverReports(pc->webrtc_, pc->receiverReports_);
  pc->applyIceServers(configuration);
  pc->applyTransportPolicy(configuration);
  pc->signals_ = std::make_unique<SignalContext>(SignalContext{context, pc, pc->pipeline_.element(), options});
  // The context pointer is also the key by which close() disconnects these handlers, so every
  // handler connected here must be given the same pointer.
  g_signal_connect(pc->webrtc_, "on-ice-candidate", G_CALLBACK(&GstPeerConnection::onIceCandidate), pc->signals_.get());
  g_signal_connect(pc->webrtc_, "pad-added", G_CALLBACK(&GstPeerConnection::onPadAdded), pc->signals_.get());
  for (const char *property : {"notify::connection-state", "notify::ice-connection-state",
                               "notify::ice-gathering-state", "notify::signaling-state"}) {
    g_signal_connect(pc->webrtc_, property, G_CALLBACK(&GstPeerConnection::onStateNotify), pc->signals_.get());
  }
  if (!pc->pipeline_.play()) failEngine("engine_unavailable", "The peer connection could not be started.");
  return pc;
}

// close() stops the pipeline and disconnects the signals before the members go: no callback can
// reach the signal context or the transceivers afterwards.
GstPeerConnection::~GstPeerConnection() { close(); }

// closed_ is set first, so a repeated call returns at once and callbacks already posted to the UI
// thread find it set. The tracks are detached before the pipeline stops, so the hubs no longer
// feed a pipeline that is going down.
void GstPeerConnection::close() {
  if (closed_) return;
  closed_ = true;
  icePathTimer_.reset();
  for (auto &transceiver : transceivers_) transceiver->detachTrack();
  pipeline_.stop();
  if (webrtc_ != nullptr && signals_) g_signal_handlers_disconnect_by_data(webrtc_, signals_.get());
}

// STUN and TURN entries are treated differently: further STUN servers are passed over, while every
// TURN server is added and a refusal ends the setup. The list is stored after the loop, so
// iceServers_ holds servers that went through it.
void GstPeerConnection::applyIceServers(const Json &configuration) {
  const Json servers = iceServerList(configuration);
  bool stunSet = false;
  for (const auto &server : servers) {
    for (const auto &[relay, uri] : iceServerUris(server)) {
      if (!relay) {
        // webrtcbin takes one STUN server: the first.
        if (!stunSet) g_object_set(webrtc_, "stun-server", uri.c_str(), nullptr);
        stunSet = true;
        continue;
      }
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
      if (!added) failEngine("invalid_configuration", "A TURN server was refused.");
    }
  }
  iceServers_ = servers;
}

namespace {

// "iceTransportPolicy": absent or "all" uses every candidate; "relay" gathers and pairs relayed
// candidates only, so no check is spent on host pairs the relay cannot carry.
bool relayOnlyPolicy(const Json &configuration) {
  // `configuration` may not be an object, so that is tested again before the iterator is read. An
  // unknown value is refused rather than taken as "all", since a misspelt "relay" would otherwise
  // gather host candidates unnoticed.
  auto it = configuration.is_object() ? configuration.find("iceTransportPolicy") : configuration.end();
  if (!configuration.is_object() || it == configuration.end() || it->is_null()) return false;
  if (*it == "relay") return true;
  if (*it == "all") return false;
  failEngine("invalid_configuration", "The ICE transport policy is not \"all\" or \"relay\".");
}

}  // namespace

void GstPeerConnection::applyTransportPolicy(const Json &configuration) {
  relayOnly_ = relayOnlyPolicy(configuration);
  g_object_set(webrtc_, "ice-transport-policy",
               relayOnly_ ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
}

// Succeeds only as a no-op, when servers and policy equal the current ones. A missing "iceServers"
// counts as an empty list, and the arrays are compared in order, so the same two servers swapped
// count as a change.
void GstPeerConnection::setConfiguration(const Json &configuration) {
  Json servers = Json::array();
  auto it = configuration.is_object() ? configuration.find("iceServers") : configuration.end();
  if (configuration.is_object() && it != configuration.end() && it->is_array()) servers = *it;
  if (servers == iceServers_ && relayOnlyPolicy(configuration) == relayOnly_) return;
  // libnice gathers relayed candidates once per stream and never again on it, and webrtcbin has no
  // ICE restart: new relay credentials need a new connection.
  failEngine("set_configuration_unsupported", "This engine cannot change the ICE servers of a live connection.");
}

// Both outcomes are errors; a closed connection is named first, as the nearer reason.
void GstPeerConnection::restartIce() {
  if (closed_) failEngine("peer_connection_closed", "The peer connection is closed.");
  failEngine("ice_restart_unsupported", "This engine cannot restart ICE on a live connection.");
}

// Makes the record only; webrtcbin learns of it in bindTransceiver. The object sits behind a
// unique_ptr, so the returned reference stays valid when the vector grows. Number 3 on connection
// "a" gives the sender "a-sender-3" and the receiver "a-receiver-3".
PeerTransceiver &GstPeerConnection::newTransceiver(const QString &kind, const QString &direction) {
  auto transceiver = std::make_unique<PeerTransceiver>();
  const int number = nextTransceiver_++;
  transceiver->id = QString::number(number);
  transceiver->kind = kind;
  transceiver->direction = direction;
  transceiver->senderId = id_ + QStringLiteral("-sender-") + QString::number(number);
  transceiver->receiverId = id_ + QStringLiteral("-receiver-") + QString::number(number);
  // The SSRC is drawn before binding so that the encoding can carry it from the start. The lower
  // bound leaves out zero; the upper bound is itself excluded.
  transceiver->ssrc = QRandomGenerator::global()->bounded(1u, 0xFFFFFFF0u);
  transceiver->payload = transceiver->isVideo() ? kVideoPayload : kAudioPayload;
  transceiver->encoding = initialSenderEncoding(transceiver->ssrc);
  transceivers_.push_back(std::move(transceiver));
  return *transceivers_.back();
}

// The track must not be null: it is read for its kind, and a null would also equal the empty track
// of a transceiver that has none.
Json GstPeerConnection::addTrack(std::shared_ptr<MediaTrackHub> track, QStringList streamIds) {
  if (closed_) failEngine("peer_connection_closed", "The peer connection is closed.");
  for (const auto &existing : transceivers_) {
    if (existing->track == track) failEngine("invalid_track", "The track already has a sender on this connection.");
  }
  // Reuse an unbound transceiver of the same kind without a track, as a browser engine would.
  PeerTransceiver *target = nullptr;
  for (auto &existing : transceivers_) {
    // A bound transceiver is not taken, so a track added after negotiation gets a new one and
    // waits for the next offer. Among the unbound, one added as "recvonly" is passed over, while
    // "sendonly" or "sendrecv" fits.
    if (!existing->native && !existing->track && existing->kind == track->kind() &&
        directionSends(existing->direction)) {
      target = existing.get();
      break;
    }
  }
  if (target == nullptr) target = &newTransceiver(track->kind(), QStringLiteral("sendrecv"));
  target->track = std::move(track);
  target->streamIds = std::move(streamIds);
  // The transceiver is still unbound here and has no sender chain; bindTransceiver attaches the
  // track again once there is one.
  target->attachTrack(closed_);
  return target->senderMap(id_);
}

Json GstPeerConnection::addTransceiver(const QString &kind, const QString &direction) {
  if (closed_) failEngine("peer_connection_closed", "The peer connection is closed.");
  if (kind != QLatin1String("audio") && kind != QLatin1String("video")) {
    failEngine("invalid_media_type", "Unknown media type.");
  }
  if (!isTransceiverDirection(direction)) failEngine("invalid_direction", "Unknown transceiver direction.");
  return newTransceiver(kind, direction).transceiverMap(id_, remoteTracks_);
}

PeerTransceiver *GstPeerConnection::bySender(const QString &senderId) {
  for (auto &transceiver : transceivers_) {
    if (transceiver->senderId == senderId) return transceiver.get();
  }
  return nullptr;
}

// `native` must not be null: unbound transceivers hold a null too, and the first of them would be
// returned.
PeerTransceiver *GstPeerConnection::byNative(GstWebRTCRTPTransceiver *native) {
  for (auto &transceiver : transceivers_) {
    if (transceiver->native.get() == native) return transceiver.get();
  }
  return nullptr;
}

// Gives a record its webrtcbin counterpart at the given m-line. A sending direction goes through a
// sender chain, whose build fills in `native`; "recvonly" and "inactive" ask webrtcbin for a bare
// transceiver. It must run once per record, which the callers ensure by testing `native` first.
void GstPeerConnection::bindTransceiver(PeerTransceiver &transceiver, int mline, std::optional<int> payloadType) {
  if (payloadType) transceiver.payload = *payloadType;
  const GstCapsRef caps = codecCaps(transceiver.kind, transceiver.payload);
  if (directionSends(transceiver.direction)) {
    // The request takes one stream identifier, the first; without streams it takes none.
    GstSenderChain::Request request{
        transceiver.kind, transceiver.payload, transceiver.ssrc, mline,
        transceiver.streamIds.isEmpty() ? std::nullopt : std::optional(transceiver.streamIds.front())};
    transceiver.chain = GstSenderChain::build(pipeline_.element(), webrtc_, request, transceiver.native);
  } else {
    g_signal_emit_by_name(webrtc_, "add-transceiver", nativeDirection(transceiver.direction), caps.get(),
                          transceiver.native.out());
  }
  if (!transceiver.native) failEngine("sender_unavailable", "The transceiver could not be created.");
  // The chain's request carries neither direction nor codec caps, so both are set here, on either
  // path, before a description is made.
  g_object_set(transceiver.native.get(), "direction", nativeDirection(transceiver.direction), "codec-preferences",
               caps.get(), nullptr);
  // Counted after the check for failure, because bindForOffer uses the count as the next m-line
  // index and a failed binding must not leave a gap.
  ++boundCount_;
  // A track and an encoding set before binding had no chain to act on, so both are applied now.
  transceiver.attachTrack(closed_);
  transceiver.applyEncoding();
}

void GstPeerConnection::bindForOffer() {
  for (auto &transceiver : transceivers_) {
    if (!transceiver->native) bindTransceiver(*transceiver, boundCount_, std::nullopt);
  }
}

// Pairs the offer's sections with our unbound transceivers, the first of the same kind in order of
// creation, whatever its direction. It runs before webrtcbin is given the offer.
void GstPeerConnection::bindForRemoteOffer(const QString &sdp) {
  const auto sections = sdpSections(sdp);
  for (int index = 0; index < static_cast<int>(sections.size()); ++index) {
    const auto &section = sections[static_cast<std::size_t>(index)];
    // Sections of another kind are skipped but still counted, since `index` must stay the m-line
    // number: for audio, application, video, the video is bound at 2.
    if (section.kind != QLatin1String("audio") && section.kind != QLatin1String("video")) continue;
    // The peer chose the number, and both sides must use it: an offer with H264 under 102 replaces
    // our 96 in the codec caps.
    const auto payload =
        section.payloadFor(section.kind == QLatin1String("video") ? QStringLiteral("H264") : QStringLiteral("OPUS"));
    PeerTransceiver *match = nullptr;
    for (auto &transceiver : transceivers_) {
      if (!transceiver->native && transceiver->kind == section.kind) {
        match = transceiver.get();
        break;
      }
    }
    if (match == nullptr) {
      bool alreadyBound = false;
      for (auto &transceiver : transceivers_) {
        // G_MAXUINT stands for no m-line; cast to int it is -1, which equals no index.
        guint mline = G_MAXUINT;
        if (transceiver->native) g_object_get(transceiver->native.get(), "mlineindex", &mline, nullptr);
        if (transceiver->native && static_cast<int>(mline) == index) alreadyBound = true;
      }
      // In a later offer, sections bound in an earlier round come up again and need no second
      // transceiver.
      if (alreadyBound) continue;
      // An m-line nothing of ours meets: receive what the peer offers to send, in order.
      match = &newTransceiver(section.kind, QStringLiteral("recvonly"));
    }
    bindTransceiver(*match, index, payload);
  }
}

// A null track is allowed and leaves the sender in place with nothing to send. The kind must match
// because the codec caps were fixed by the transceiver's kind at binding. Nothing is negotiated
// anew here.
void GstPeerConnection::replaceTrack(const QString &senderId, std::shared_ptr<MediaTrackHub> track) {
  PeerTransceiver *transceiver = bySender(senderId);
  if (transceiver == nullptr) failEngine("invalid_sender", "No sender has that identifier.");
  if (track && track->kind() != transceiver->kind) {
    failEngine("invalid_track", "The track's kind does not match the sender.");
  }
  // The old track is detached while the transceiver still holds it; after the assignment there
  // would be no way to reach it.
  transceiver->detachTrack();
  transceiver->track = std::move(track);
  transceiver->attachTrack(closed_);
}

bool GstPeerConnection::setParameters(const QString &senderId, const Json &parameters) {
  PeerTransceiver *transceiver = bySender(senderId);
  if (transceiver == nullptr) failEngine("invalid_sender", "No sender has that identifier.");
  return transceiver->setParameters(parameters);
}

void GstPeerConnection::setDirection(const QString &transceiverId, const QString &direction) {
  // Tested before the search, so a bad direction is reported even when the identifier is unknown
  // too.
  if (!isTransceiverDirection(direction)) failEngine("invalid_direction", "Unknown transceiver direction.");
  for (auto &transceiver : transceivers_) {
    if (transceiver->id != transceiverId) continue;
    transceiver->setDirection(direction);
    return;
  }
  failEngine("invalid_transceiver", "No transceiver has that identifier.");
}

Json GstPeerConnection::getSenders() const {
  Json senders = Json::array();
  for (const auto &transceiver : transceivers_) {
    // A receive-only transceiver without a track is left out, but one that was given a track
    // through replaceTrack is listed whatever its direction.
    if (transceiver->track || directionSends(transceiver->direction)) senders.push_back(transceiver->senderMap(id_));
  }
  return Json{{"senders", senders}};
}

Json GstPeerConnection::getTransceivers() const {
  Json list = Json::array();
  for (const auto &transceiver : transceivers_) list.push_back(transceiver->transceiverMap(id_, remoteTracks_));
  return Json{{"transceivers", list}};
}

QCoro::Task<Json> GstPeerConnection::createOffer(Json constraints) {
  return createDescription(true, std::move(constraints));
}
QCoro::Task<Json> GstPeerConnection::createAnswer(Json constraints) {
  return createDescription(false, std::move(constraints));
}

// An offer first adds the receivers that were asked for and binds what is unbound; an answer binds
// nothing, because setDescription did so when the remote offer came. The constraints are taken by
// value, since a reference could dangle once the coroutine is suspended.
QCoro::Task<Json> GstPeerConnection::createDescription(bool offer, Json constraints) {
  if (closed_) failEngine("peer_connection_closed", "The peer connection is closed.");
  if (offer) {
    // Legacy receive constraints add a receiving transceiver for a kind that has none.
    auto mandatory = constraints.is_object() ? constraints.find("mandatory") : constraints.end();
    if (constraints.is_object() && mandatory != constraints.end() && mandatory->is_object()) {
      for (const auto &[key, kind] :
           {std::pair{"OfferToReceiveVideo", "video"}, std::pair{"OfferToReceiveAudio", "audio"}}) {
        auto wanted = mandatory->find(key);
        // Only an explicit true adds a receiver; false, a missing key or another type changes
        // nothing.
        if (wanted == mandatory->end() || !wanted->is_boolean() || !wanted->get<bool>()) continue;
        const QLatin1String kindName(kind);
        // The kind counts as present in whatever direction: with a "sendonly" video transceiver,
        // OfferToReceiveVideo adds nothing.
        bool present =
            std::any_of(transceivers_.begin(), transceivers_.end(), [&](const auto &t) { return t->kind == kindName; });
        if (!present) newTransceiver(QString::fromLatin1(kind), QStringLiteral("recvonly"));
      }
    }
    // Comes after the loop, so that receivers just added get their m-line in this same offer.
    bindForOffer();
  }
  GstStructureHolder options(gst_structure_new_empty("options"));
  // Keeps the connection, and with it the borrowed webrtcbin pointer, alive while the coroutine
  // waits.
  auto self = shared_from_this();
  GstElement *webrtc = webrtc_;
  GstStructure *optionsStructure = options.get();  // webrtcbin copies it
  // g++ 12 may destroy a temporary inside a co_await expression twice: build the task first.
  auto replyTask = awaitPromiseReply(context_, [webrtc, offer, optionsStructure](GstPromise *promise) {
    g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", optionsStructure, promise);
  });
  GstStructureHolder reply = co_await std::move(replyTask);
  if (!reply) failEngine("operation_failed", "The engine produced no session description.");
  GstSessionDescriptionHolder description;
  gst_structure_get(reply.get(), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, description.out(),
                    nullptr);
  // A promise can also be answered with an error, whose structure lacks this field; the holder
  // then stays empty.
  if (!description) failEngine("operation_failed", "The engine produced no session description.");
  GTextHolder sdp(gst_sdp_message_as_text(description->sdp));
  Json result{{"sdp", std::string(sdp.get())}, {"type", offer ? "offer" : "answer"}};
  co_return result;
}

QCoro::Task<> GstPeerConnection::setLocalDescription(Json description) {
  return setDescription(true, std::move(description));
}
QCoro::Task<> GstPeerConnection::setRemoteDescription(Json description) {
  return setDescription(false, std::move(description));
}

// Checks and parses the text before touching webrtcbin, so an unreadable description leaves the
// transceivers unbound. The mids are stored after the reply, once webrtcbin has dealt with the
// description.
QCoro::Task<> GstPeerConnection::setDescription(bool local, Json description) {
  if (closed_) failEngine("peer_connection_closed", "The peer connection is closed.");
  const QString sdpText = text(description, "sdp");
  const QString type = text(description, "type");
  GstWebRTCSDPType sdpType;
  if (type == QLatin1String("offer")) {
    sdpType = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (type == QLatin1String("answer")) {
    sdpType = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else {
    // Provisional answers and rollbacks end here too.
    failEngine("invalid_description", "The session description type is not an offer or an answer.");
  }
  GstSdpMessageHolder message = parseSdpMessage(sdpText);
  if (!message) failEngine("invalid_description", "The session description could not be read.");
  // Must come before the signal below: for an m-line without a matching transceiver webrtcbin
  // would make one of its own, and our senders would not be tied to it.
  if (!local && sdpType == GST_WEBRTC_SDP_TYPE_OFFER) bindForRemoteOffer(sdpText);
  // The new description takes ownership of the parsed message, hence release().
  GstSessionDescriptionHolder sessionDescription(gst_webrtc_session_description_new(sdpType, message.release()));
  auto self = shared_from_this();
  GstElement *webrtc = webrtc_;
  GstWebRTCSessionDescription *descriptionToSend = sessionDescription.get();  // webrtcbin copies it
  auto replyTask = awaitPromiseReply(context_, [webrtc, local, descriptionToSend](GstPromise *promise) {
    g_signal_emit_by_name(webrtc, local ? "set-local-description" : "set-remote-description", descriptionToSend,
                          promise);
  });
  co_await std::move(replyTask);
  if (local) {
    // onIceCandidate names local candidates from localMids_, addCandidate looks remote ones up in
    // remoteMids_, and registerRemoteTrack reads stream names from the remote text.
    localMids_ = sdpMids(sdpText);
  } else {
    remoteMids_ = sdpMids(sdpText);
    remoteSdp_ = sdpText;
  }
}

// Finds the m-line from the index or, failing a whole-number index, from the mid. The mids are
// known only after setRemoteDescription, so a candidate that arrives earlier with nothing but a
// mid is refused.
void GstPeerConnection::addCandidate(const Json &candidate) {
  if (closed_) failEngine("peer_connection_closed", "The peer connection is closed.");
  const QString line = text(candidate, "candidate").trimmed();
  if (line.isEmpty()) return;  // end of candidates
  std::optional<guint> mline;
  if (auto it = candidate.find("sdpMLineIndex"); it != candidate.end() && it->is_number_integer()) {
    const qint64 index = it->get<qint64>();
    // Checked before the narrowing cast, which would turn -1 into 4294967295.
    if (index < 0 || index > 1024) failEngine("invalid_candidate", "The candidate names no m-line.");
    mline = static_cast<guint>(index);
  } else {
    const QString mid = text(candidate, "sdpMid");
    for (std::size_t i = 0; i < remoteMids_.size(); ++i) {
      // The position in the list is the m-line number: with mids "audio" and "video", "video"
      // gives 1. An empty mid is not compared, so it cannot match a section that has none.
      if (!mid.isEmpty() && remoteMids_[i] == mid) mline = static_cast<guint>(i);
    }
  }
  if (!mline) failEngine("invalid_candidate", "The candidate names no m-line.");
  // The UTF-8 copy is a temporary that lives until the end of this statement, long enough for the
  // emission.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", *mline, line.toUtf8().constData());
}

// False means the track is unknown or has no volume element. Values out of range are clamped
// rather than refused: 12 becomes 10 and -1 becomes 0.
bool GstPeerConnection::setVolume(const QString &trackId, double volume) {
  auto it = remoteTracks_.find(trackId);
  if (it == remoteTracks_.end() || it->second.volume == nullptr) return false;
  g_object_set(it->second.volume, "volume", std::clamp(volume, 0.0, 10.0), nullptr);
  return true;
}

// A closed connection gives an empty list instead of an error, so a caller that polls needs no
// special case at the end.
QCoro::Task<Json> GstPeerConnection::getStats(std::optional<QString> trackId) {
  if (closed_) co_return Json{{"stats", Json::array()}};
  GstElement *webrtc = webrtc_;
  auto self = shared_from_this();
  auto replyTask = awaitPromiseReply(
      context_, [webrtc](GstPromise *promise) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise); });
  GstStructureHolder reply = co_await std::move(replyTask);
  // Closing may have happened during the wait, so closed_ is read again before the members are
  // used.
  if (!reply || closed_) co_return Json{{"stats", Json::array()}};
  PeerTransceiver *sender = nullptr;
  if (trackId) {
    // Looked up after the wait, so that no pointer into the transceivers is held across it. An
    // identifier that no sender's track has leaves `sender` null, as if none had been given.
    for (auto &transceiver : transceivers_) {
      if (transceiver->track && transceiver->track->id() == *trackId) sender = transceiver.get();
    }
  }
  std::optional<StatsSender> statsSender;
  if (sender != nullptr) statsSender = StatsSender{sender->ssrc, sender->kind};
  ConvertedStats converted = convertStats(reply.get(), statsSender);
  if (statsSender) {
    // The receiver reports are kept by SSRC, so this finds what the peer last said about this very
    // sender; until a report has come there is nothing to add.
    if (auto block = receiverReports_->latest(statsSender->ssrc)) {
      addReceiverReport(converted.reports, converted.reading, *statsSender, *block);
    }
  }
  if (sender != nullptr && sender->isVideo()) {
    // The sender's own estimate of its path; its configured maximum tells only whether the estimate
    // holds it below that maximum.
    const double ceiling =
        sender->encoding.contains("maxBitrate") ? sender->encoding["maxBitrate"].get<double>() : 2500000.0;
    // The estimate takes in this reading before it is asked for its bitrate, so the reply reflects
    // the newest feedback. It therefore moves on as statistics are requested for this video track.
    sender->estimate.update(converted.reading.feedback());
    addSenderEstimate(converted.reports, converted.reading, sender->estimate.bitrateBps(),
                      sender->estimate.limitsBelow(ceiling), id_ + QStringLiteral("-selected-pair"));
  }
  co_return Json{{"stats", converted.reports}};
}

// ---- streaming threads ----

void GstPeerConnection::onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data) {
  auto *ctx = static_cast<SignalContext *>(data);
  // The signal's string is valid only during the call, so the text is copied before it goes to the
  // other thread.
  const QString text = QString::fromUtf8(candidate);
  // The posted function takes its own weak pointer and leaves `ctx` alone, since the context may
  // be gone by the time it runs.
  auto owner = ctx->owner;
  if (!ctx->context) return;
  postToUi(ctx->context, [owner, mline, text] {
    auto self = owner.lock();
    if (!self || self->closed_) return;
    Json candidateMap{
        {"candidate", text.toStdString()},
        {"sdpMid", mline < self->localMids_.size() ? Json(self->localMids_[mline].toStdString()) : Json(nullptr)},
        {"sdpMLineIndex", static_cast<qint64>(mline)}};
    self->emitEvent_(Json{{"event", "onCandidate"}, {"candidate", candidateMap}});
  });
}

void GstPeerConnection::onStateNotify(GObject *object, GParamSpec *spec, gpointer data) {
  auto *ctx = static_cast<SignalContext *>(data);
  // The event is built on the notifying thread, so it holds the state at this change and not a
  // later one that may apply when the UI thread gets to it.
  Json event = stateEvent(object, g_param_spec_get_name(spec));
  auto owner = ctx->owner;
  if (!ctx->context) return;
  postToUi(ctx->context, [owner, event] {
    auto self = owner.lock();
    if (!self || self->closed_) return;
    self->emitEvent_(event);
    // The event's receiver may have closed the connection, and watchIcePath would then start a
    // timer that close() has already cleared away.
    if (self->closed_) return;
    // The path is watched from its first connecting: one that never comes up fails in time.
    if (event["event"] == "peerConnectionState" && event["state"] == "connecting") self->watchIcePath();
    if (event["event"] != "iceConnectionState") return;
    if (event["state"] == "connected" || event["state"] == "completed") {
      // Stays set when the state later drops: from here on the silence decides, no longer the time
      // since the start.
      self->icePathUp_ = true;
      self->watchIcePath();
    }
  });
}

// May be called repeatedly: the clock starts once, transports added since the last call are picked
// up, and one timer serves them all.
void GstPeerConnection::watchIcePath() {
  if (!icePathStarted_.isValid()) icePathStarted_.start();
  iceWatch_.watchTransports(webrtc_);
  // A path that is up but has no watched transport gives no silence to measure, so no timer is
  // started. Before it is up the timer is needed anyway, for the limit on coming up.
  if (icePathTimer_ || (icePathUp_ && !iceWatch_.watching())) return;
  icePathTimer_ = std::make_unique<QTimer>();
  icePathTimer_->setInterval(1000);
  // The connection owns the timer, so its function holds only a weak pointer; a strong one would
  // keep the connection alive forever.
  std::weak_ptr<GstPeerConnection> owner = weak_from_this();
  QObject::connect(icePathTimer_.get(), &QTimer::timeout, [owner] {
    if (auto self = owner.lock(); self && !self->closed_) self->checkIcePath();
  });
  icePathTimer_->start();
}

// Turns the clock, the silence and what was announced before into one reading, and announces the
// change if there is one. The flags are updated before each event, so the receiver's calls back
// into the connection find the new state.
void GstPeerConnection::checkIcePath() {
  const bool receivesVideo = std::any_of(remoteTracks_.begin(), remoteTracks_.end(),
                                         [](const auto &entry) { return entry.second.hub->isVideo(); });
  IcePathReading reading;
  reading.up = icePathUp_;
  reading.sinceStart = std::chrono::milliseconds(icePathStarted_.isValid() ? icePathStarted_.elapsed() : 0);
  // Before the path is up, the stamp counts from the start of watching and not from a packet, so
  // it is left out.
  reading.silence = icePathUp_ ? iceWatch_.silence() : std::chrono::milliseconds(0);
  // Chosen anew at each tick, because the first received video may be registered after the timer
  // has started.
  reading.lostAfter = receivesVideo ? kSilentPathWithVideo : kSilentPathWithoutVideo;
  reading.lost = icePathLost_;
  // The timer goes on ticking after a failure; this flag is what keeps the failure from being
  // announced twice.
  reading.failed = icePathFailed_;
  switch (icePathChange(reading)) {
    case IcePathChange::none: return;
    case IcePathChange::lost:
      icePathLost_ = true;
      emitEvent_(Json{{"event", "iceConnectionState"}, {"state", "disconnected"}});
      return;
    case IcePathChange::back:
      icePathLost_ = false;
      emitEvent_(Json{{"event", "peerConnectionState"}, {"state", "connected"}});
      return;
    case IcePathChange::failed:
      // A lost path whose consent expired, or one that never came up within as long, is gone.
      icePathFailed_ = true;
      emitEvent_(Json{{"event", "iceConnectionState"}, {"state", "failed"}});
      // The receiver of the first event may close the connection in response, after which nothing
      // more is sent.
      if (!closed_) emitEvent_(Json{{"event", "peerConnectionState"}, {"state", "failed"}});
      return;
  }
}

// The receive branch is attached right here on the streaming thread, because data follows the pad
// at once and would find it unlinked if this waited for the UI thread. The bookkeeping and the
// event are left to registerRemoteTrack.
void GstPeerConnection::onPadAdded(GstElement *, GstPad *pad, gpointer data) {
  auto *ctx = static_cast<SignalContext *>(data);
  // webrtcbin adds sink pads too, for what we send; those carry nothing to receive.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  std::optional<RemoteTrack> track = attachReceiveBranch(pad, ctx->pipeline, ctx->options);
  if (!track) return;
  GstRef<GstWebRTCRTPTransceiver> native;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver") != nullptr) {
    g_object_get(pad, "transceiver", native.out(), nullptr);
  }
  std::optional<QString> mid;
  // Without a transceiver or a mid the track is still registered, under the connection's fallback
  // stream.
  if (native) {
    GTextHolder midText;
    g_object_get(native.get(), "mid", midText.out(), nullptr);
    if (midText) mid = QString::fromUtf8(midText.get());
  }
  auto owner = ctx->owner;
  if (!ctx->context) return;
  // The function keeps its own reference to the transceiver, so the pointer passed on is valid
  // even if webrtcbin has let go of it meanwhile.
  postToUi(ctx->context, [owner, track = *track, mid, native] {
    auto self = owner.lock();
    if (self && !self->closed_) self->registerRemoteTrack(track, mid, native.get());
  });
}

// Files the track under its stream, links it to our transceiver when there is one, and announces
// it with "onTrack". The entry and receivedTrackId are set first, because the maps built below are
// made from remoteTracks_.
void GstPeerConnection::registerRemoteTrack(RemoteTrack track, std::optional<QString> mid,
                                            GstWebRTCRTPTransceiver *native) {
  QString streamId;
  if (mid) streamId = msidStreamFor(remoteSdp_, *mid);
  // In an msid, "-" means the track belongs to no stream. Such tracks share one fallback stream
  // per connection, so that audio and video without a name still arrive together.
  if (streamId.isEmpty() || streamId == QLatin1String("-")) streamId = id_ + QStringLiteral("-remote-stream");
  track.streamId = streamId;
  const QString trackId = track.hub->id();
  remoteTracks_[trackId] = track;
  // Null is sorted out here, since byNative would take it for an unbound transceiver.
  PeerTransceiver *transceiver = native != nullptr ? byNative(native) : nullptr;
  if (transceiver != nullptr) transceiver->receivedTrackId = trackId;

  // A received audio track that no audio output plays says so, for the screens to tell the user.
  const auto receivedTrackMap = [](const RemoteTrack &remote) {
    Json map = trackMap(*remote.hub, true);
    if (remote.outputUnavailable) map["outputUnavailable"] = true;
    return map;
  };
  Json audio = Json::array();
  Json videoTracks = Json::array();
  // The stream lists what has arrived so far: if audio comes first, its event shows the audio
  // alone, and the video's event then shows both.
  for (const auto &[id, remote] : remoteTracks_) {
    if (remote.streamId != streamId) continue;
    (remote.hub->isVideo() ? videoTracks : audio).push_back(receivedTrackMap(remote));
  }
  Json stream{{"streamId", streamId.toStdString()},
              {"ownerTag", id_.toStdString()},
              {"audioTracks", audio},
              {"videoTracks", videoTracks}};
  // Without a transceiver of ours, a receiver is made up from the track, with an identifier such
  // as "x-receiver" for track "x", so the event has the same fields either way.
  Json receiver = transceiver != nullptr ? transceiver->receiverMap(remoteTracks_)
                                         : Json{{"receiverId", (trackId + QStringLiteral("-receiver")).toStdString()},
                                                {"track", trackMap(*track.hub, true)},
                                                {"rtpParameters", receiverRtpParameters()}};
  emitEvent_(
      Json{{"event", "onTrack"},
           {"streams", Json::array({stream})},
           {"transceiver", transceiver != nullptr ? transceiver->transceiverMap(id_, remoteTracks_) : Json(nullptr)},
           {"receiver", receiver},
           {"track", receivedTrackMap(track)}});
}

}  // namespace qf::gst
