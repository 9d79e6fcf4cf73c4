/*
 * Turns calls on peer connections, senders and transceivers into named engine requests with JSON
 * arguments, and turns replies and events back into handles. Requests carry the peer connection
 * id, and the engine is reached through WebRTC::invokeMethod, usually by way of invokeWrapped,
 * which adds a prefix to platform errors. Events take the other path: the constructor registers a
 * listener, onEvent guards it, and handleEvent updates stored states and remoteStreams_ or calls
 * the application's handlers. Handles keep a plain pointer to WebRTC and use it after suspension,
 * so that object must outlive them and their running tasks.
 */
#include "webrtc/channel/rtc_peer_connection_native.h"

#include "webrtc/channel/webrtc.h"
#include "webrtc/channel/webrtc_bridge_errors.h"
#include "webrtc/channel/webrtc_json_reader.h"

#include <algorithm>
#include <utility>

namespace qf {

using namespace webrtc_json;

namespace {

// Takes method and arguments by value so that they live in the coroutine frame across the
// suspension. The prefix is only a pointer, so pass a string literal or other text that outlives
// the call. Only WebRtcPlatformException is translated; other exceptions reach the caller as they
// are.
QCoro::Task<Json> invokeWrapped(WebRTC &webrtc, QString method, Json arguments, const char *prefix) {
  try {
    co_return co_await webrtc.invokeMethod(std::move(method), std::move(arguments));
  } catch (const WebRtcPlatformException &error) {
    throw WebRtcBridgeException(WebRtcBridgeFailure::wrappedCall, std::string(prefix) + error.messageOrNull());
  }
}

// Starts the argument map for calls bound to one peer connection; callers add their own keys to
// the returned copy.
Json withPeer(const QString &peerConnectionId) {
  Json map = Json::object();
  map["peerConnectionId"] = peerConnectionId.toStdString();
  return map;
}

// Runs on the reply after invokeWrapped has returned, so an error about a malformed description
// doesn't carry the "Unable to ..." prefix of the call.
RTCSessionDescription descriptionFrom(const Json &reply) {
  requireMap(reply, "description");
  return {requireField<QString>(reply, "sdp", unexpectedValue("sdp")),
          requireField<QString>(reply, "type", unexpectedValue("type"))};
}

// Writes an absent value as an explicit JSON null, so the key is still present in the map sent to
// the engine.
Json optionalText(const std::optional<QString> &value) { return value ? Json(value->toStdString()) : Json(nullptr); }

}  // namespace

// Matching is exact and case-sensitive. Text outside the list, "closed" included, yields Closed,
// so an unknown state is reported as Closed and not as an error.
RTCPeerConnectionState rtcPeerConnectionStateFromText(const QString &text) {
  if (text == QLatin1String("new")) return RTCPeerConnectionState::New;
  if (text == QLatin1String("connecting")) return RTCPeerConnectionState::Connecting;
  if (text == QLatin1String("connected")) return RTCPeerConnectionState::Connected;
  if (text == QLatin1String("disconnected")) return RTCPeerConnectionState::Disconnected;
  if (text == QLatin1String("failed")) return RTCPeerConnectionState::Failed;
  return RTCPeerConnectionState::Closed;
}

// Same fallback as for the connection state: "closed" and any unlisted text both give Closed.
RTCIceConnectionState rtcIceConnectionStateFromText(const QString &text) {
  if (text == QLatin1String("new")) return RTCIceConnectionState::New;
  if (text == QLatin1String("checking")) return RTCIceConnectionState::Checking;
  if (text == QLatin1String("connected")) return RTCIceConnectionState::Connected;
  if (text == QLatin1String("completed")) return RTCIceConnectionState::Completed;
  if (text == QLatin1String("failed")) return RTCIceConnectionState::Failed;
  if (text == QLatin1String("disconnected")) return RTCIceConnectionState::Disconnected;
  if (text == QLatin1String("count")) return RTCIceConnectionState::Count;
  return RTCIceConnectionState::Closed;
}

Json RTCSessionDescription::toMap() const {
  Json map = Json::object();
  map["sdp"] = sdp.toStdString();
  map["type"] = type.toStdString();
  return map;
}

Json RTCIceCandidate::toMap() const {
  Json map = Json::object();
  map["candidate"] = optionalText(candidate);
  map["sdpMid"] = optionalText(sdpMid);
  // Tests whether the index is present, not its value: index 0 is sent as 0, and only a missing
  // index becomes null.
  map["sdpMLineIndex"] = sdpMLineIndex ? Json(*sdpMLineIndex) : Json(nullptr);
  return map;
}

// ---- sender ----

RTCRtpSenderNative::RTCRtpSenderNative(WebRTC &webrtc, QString peerConnectionId, QString senderId,
                                       MediaStreamTrackPtr track, RTCRtpParameters parameters)
    : webrtc_(&webrtc),
      peerConnectionId_(std::move(peerConnectionId)),
      senderId_(std::move(senderId)),
      track_(std::move(track)),
      parameters_(std::move(parameters)) {}

// Builds a sender from the engine's map, as received by addTrack, getSenders and the transceiver
// reader. Each call makes a new handle, so two handles for one senderId don't share later changes
// to track_ or parameters_.
RTCRtpSenderPtr RTCRtpSenderNative::fromMap(WebRTC &webrtc, const QString &peerConnectionId, const Json &map) {
  requireMap(map, "sender");
  QString senderId = requireField<QString>(map, "senderId", unexpectedValue("senderId"));
  // The value is dropped; the read only insists that the key is there and holds a boolean.
  requireField<bool>(map, "ownsTrack", unexpectedValue("ownsTrack"));
  auto parametersValue = map.find("rtpParameters");
  // failType must not return, here and in the checks below, because the iterator is dereferenced
  // right after.
  if (parametersValue == map.end()) failType("rtpParameters");
  RTCRtpParameters parameters = RTCRtpParameters::fromMap(*parametersValue);
  auto trackValue = map.find("track");
  // A sender without a track is expected as an empty map. With "track": {} the pointer stays null,
  // while a missing key or a null value is an error.
  if (trackValue == map.end() || !trackValue->is_object()) failType("track");
  MediaStreamTrackPtr track;
  // A sender's track gets the owner "local", unlike received tracks, which are given the peer
  // connection id.
  if (!trackValue->empty()) track = MediaStreamTrackNative::fromMap(webrtc, *trackValue, QStringLiteral("local"));
  return std::make_shared<RTCRtpSenderNative>(webrtc, peerConnectionId, std::move(senderId), std::move(track),
                                              std::move(parameters));
}

QCoro::Task<> RTCRtpSenderNative::replaceTrack(MediaStreamTrackPtr track) {
  Json arguments = withPeer(peerConnectionId_);
  arguments["rtpSenderId"] = senderId_.toStdString();
  // A null track is sent as an empty trackId, so the key is present in both cases.
  arguments["trackId"] = track ? track->id().toStdString() : std::string();
  co_await invokeWrapped(*webrtc_, QStringLiteral("rtpSenderReplaceTrack"), std::move(arguments),
                         "Unable to RTCRtpSenderNative::replaceTrack: ");
  // Reached only when the engine call succeeded; if it throws, the handle still holds the previous
  // track. The sender must stay alive until the task finishes, since this member is written after
  // the suspension.
  track_ = std::move(track);
}

QCoro::Task<bool> RTCRtpSenderNative::setParameters(RTCRtpParameters parameters) {
  Json arguments = withPeer(peerConnectionId_);
  arguments["rtpSenderId"] = senderId_.toStdString();
  // The map is made from the parameters before the call, so the original object is still there to
  // be stored after a positive reply.
  arguments["parameters"] = parameters.toMap();
  Json reply = co_await invokeWrapped(*webrtc_, QStringLiteral("rtpSenderSetParameters"), std::move(arguments),
                                      "Unable to RTCRtpSenderNative::setParameters: ");
  // Anything but a map with a boolean true under "result" counts as refusal: a null reply, a
  // missing key or the number 1 all return false without throwing. Platform errors still throw.
  bool result = false;
  if (reply.is_object()) {
    auto value = reply.find("result");
    result = value != reply.end() && value->is_boolean() && value->get<bool>();
  }
  // Stored only on acceptance, so parameters_ stays at the last set the engine confirmed or
  // reported.
  if (result) parameters_ = std::move(parameters);
  co_return result;
}

QCoro::Task<std::vector<StatsReport>> RTCRtpSenderNative::getStats() {
  Json arguments = withPeer(peerConnectionId_);
  // Without a track the key is left out altogether, in contrast to replaceTrack, which sends an
  // empty id.
  if (track_) arguments["trackId"] = track_->id().toStdString();
  Json reply = co_await invokeWrapped(*webrtc_, QStringLiteral("getStats"), std::move(arguments),
                                      "Unable to RTCRtpSenderNative::getStats: ");
  std::vector<StatsReport> reports;
  // A null reply, a missing "stats" key and a null list all mean no reports and return an empty
  // vector. Any other wrong shape throws, and one bad entry discards the reports already read.
  if (reply.is_null()) co_return reports;
  requireMap(reply, "getStats");
  auto list = reply.find("stats");
  if (list == reply.end() || list->is_null()) co_return reports;
  if (!list->is_array()) failType("stats");
  for (const auto &entry : *list) {
    requireMap(entry, "report");
    StatsReport report;
    report.id = requireField<QString>(entry, "id", unexpectedValue("id"));
    report.type = requireField<QString>(entry, "type", unexpectedValue("type"));
    auto timestamp = entry.find("timestamp");
    // Only a floating-point number passes: 1000.0 is accepted, while the integer 1000 is refused.
    if (timestamp == entry.end() || !timestamp->is_number_float()) failType("timestamp");
    report.timestamp = timestamp->get<double>();
    auto values = entry.find("values");
    if (values == entry.end() || !values->is_object()) failType("values");
    // The values are kept as the raw map; their names and types are left to the reader of the
    // report.
    report.values = *values;
    reports.push_back(std::move(report));
  }
  co_return reports;
}

// ---- transceiver ----

RTCRtpTransceiverNative::RTCRtpTransceiverNative(WebRTC &webrtc, QString peerConnectionId, QString transceiverId,
                                                 TransceiverDirection direction, std::optional<QString> mid,
                                                 RTCRtpSenderPtr sender)
    : webrtc_(&webrtc),
      peerConnectionId_(std::move(peerConnectionId)),
      transceiverId_(std::move(transceiverId)),
      direction_(direction),
      mid_(std::move(mid)),
      sender_(std::move(sender)) {}

// Reads transceivers for addTransceiver, getTransceivers and the onTrack event. Sender and
// receiver are both mandatory, so a fault in either one fails the whole transceiver.
RTCRtpTransceiverPtr RTCRtpTransceiverNative::fromMap(WebRTC &webrtc, const QString &peerConnectionId,
                                                      const Json &map) {
  requireMap(map, "transceiver");
  // When the map gives no id, the handle holds an empty string, and setDirection later sends that
  // empty string as transceiverId.
  QString transceiverId =
      optionalNullableField<QString>(map, "transceiverId", unexpectedValue("transceiverId")).value_or(QString());
  TransceiverDirection direction =
      transceiverDirectionFromText(requireField<QString>(map, "direction", unexpectedValue("direction")));
  auto mid = optionalNullableField<QString>(map, "mid", unexpectedValue("mid"));
  auto senderValue = map.find("sender");
  if (senderValue == map.end()) failType("sender");
  auto sender = RTCRtpSenderNative::fromMap(webrtc, peerConnectionId, *senderValue);
  auto receiverValue = map.find("receiver");
  if (receiverValue == map.end()) failType("receiver");
  // The receiver is read for its shape and not kept.
  requireMap(*receiverValue, "receiver");
  requireField<QString>(*receiverValue, "receiverId", unexpectedValue("receiverId"));
  auto receiverTrack = receiverValue->find("track");
  if (receiverTrack == receiverValue->end()) failType("track");
  // The track is built and thrown away at once, so that a malformed receiver track is noticed
  // here. The parameters below are parsed for the same reason.
  MediaStreamTrackNative::fromMap(webrtc, *receiverTrack, peerConnectionId);
  auto receiverParameters = receiverValue->find("rtpParameters");
  if (receiverParameters == receiverValue->end()) failType("rtpParameters");
  RTCRtpParameters::fromMap(*receiverParameters);
  return std::make_shared<RTCRtpTransceiverNative>(webrtc, peerConnectionId, std::move(transceiverId), direction,
                                                   std::move(mid), std::move(sender));
}

// The local direction changes only after the engine has accepted the request; if the call throws,
// the former direction remains.
QCoro::Task<> RTCRtpTransceiverNative::setDirection(TransceiverDirection direction) {
  Json arguments = withPeer(peerConnectionId_);
  arguments["transceiverId"] = transceiverId_.toStdString();
  arguments["direction"] = transceiverDirectionText(direction);
  co_await invokeWrapped(*webrtc_, QStringLiteral("rtpTransceiverSetDirection"), std::move(arguments),
                         "Unable to RTCRtpTransceiver::setDirection: ");
  direction_ = direction;
}

// ---- peer connection ----

RTCPeerConnectionNative::RTCPeerConnectionNative(WebRTC &webrtc, QString peerConnectionId)
    : webrtc_(&webrtc), peerConnectionId_(std::move(peerConnectionId)) {
  // The listener captures this, so the object must stay at the same address while it is
  // registered. route_ holds the registration until dispose resets it or the object is destroyed.
  route_ = webrtc.channel().listenToPeerConnection(peerConnectionId_, [this](const Json &event) { onEvent(event); });
}

// Destruction sends no "peerConnectionDispose" itself; the owner has to await dispose() for that.
RTCPeerConnectionNative::~RTCPeerConnectionNative() = default;

Json RTCPeerConnectionNative::base() const { return withPeer(peerConnectionId_); }

// The application's handlers run inside this try as well, so an exception thrown by one ends here
// and isn't reported.
void RTCPeerConnectionNative::onEvent(const Json &event) {
  try {
    handleEvent(event);
  } catch (...) {
    // A malformed event fails its own listener only.
  }
}

// Looks a stream up by id with a linear search. With create set, an unknown id gets a stream
// without tracks, owned by this connection and added to the list; otherwise the result is null.
MediaStreamPtr RTCPeerConnectionNative::remoteStream(const QString &streamId, bool create) {
  for (const auto &stream : remoteStreams_) {
    if (stream->id() == streamId) return stream;
  }
  if (!create) return nullptr;
  auto stream = std::make_shared<MediaStreamNative>(*webrtc_, streamId, peerConnectionId_);
  remoteStreams_.push_back(stream);
  return stream;
}

// Reads the name first and then the fields that event needs. Handlers are optional, and an event
// without one still updates the stored state. Unlisted names fall through without effect.
void RTCPeerConnectionNative::handleEvent(const Json &event) {
  requireMap(event, "event");
  const QString name = requireField<QString>(event, "event", unexpectedValue("event"));
  if (name == QLatin1String("peerConnectionState")) {
    auto state = rtcPeerConnectionStateFromText(requireField<QString>(event, "state", unexpectedValue("state")));
    // Stored before the handler runs, so the new state is already in place when the application is
    // told, and it stays even if the handler throws.
    connectionState_ = state;
    if (onConnectionState) onConnectionState(state);
  } else if (name == QLatin1String("iceConnectionState")) {
    auto state = rtcIceConnectionStateFromText(requireField<QString>(event, "state", unexpectedValue("state")));
    iceConnectionState_ = state;
    if (onIceConnectionState) onIceConnectionState(state);
  } else if (name == QLatin1String("onCandidate")) {
    auto value = event.find("candidate");
    if (value == event.end()) failType("candidate");
    requireMap(*value, "candidate");
    RTCIceCandidate candidate{optionalNullableField<QString>(*value, "candidate", unexpectedValue("candidate")),
                              optionalNullableField<QString>(*value, "sdpMid", unexpectedValue("sdpMid")),
                              optionalNullableField<qint64>(*value, "sdpMLineIndex", unexpectedValue("sdpMLineIndex"))};
    // Candidates aren't queued: one that arrives while no handler is set is dropped, so the
    // handler has to be set before candidates are expected.
    if (onIceCandidate) onIceCandidate(candidate);
  } else if (name == QLatin1String("onAddStream")) {
    const QString streamId = requireField<QString>(event, "streamId", unexpectedValue("streamId"));
    MediaStreamPtr stream = remoteStream(streamId, false);
    if (!stream) stream = MediaStreamNative::fromTrackLists(*webrtc_, streamId, peerConnectionId_, event);
    if (onAddStream) onAddStream(stream);
    remoteStreams_.push_back(stream);
  } else if (name == QLatin1String("onRemoveStream")) {
    const QString streamId = requireField<QString>(event, "streamId", unexpectedValue("streamId"));
    // An unknown id leaves the list as it was. Only this connection's reference goes away: a
    // stream the application still shares stays alive, and no handler is told.
    remoteStreams_.erase(std::remove_if(remoteStreams_.begin(), remoteStreams_.end(),
                                        [&](const MediaStreamPtr &s) { return s->id() == streamId; }),
                         remoteStreams_.end());
  } else if (name == QLatin1String("onAddTrack")) {
    const QString streamId = requireField<QString>(event, "streamId", unexpectedValue("streamId"));
    auto trackValue = event.find("track");
    if (trackValue == event.end()) failType("track");
    auto track = MediaStreamTrackNative::fromMap(*webrtc_, *trackValue, peerConnectionId_);
    // The stream is created when this event names an id not seen before, so a track isn't lost for
    // want of a stream.
    auto stream = remoteStream(streamId, true);
    // Any kind other than "audio" selects the video list. The front track of that list gives way
    // to the new one, so a stream holding one video track still holds one after a second arrives.
    const auto &sameKind =
        track->kind() == QLatin1String("audio") ? stream->getAudioTracks() : stream->getVideoTracks();
    if (!sameKind.empty()) stream->removeTrack(*sameKind.front());
    stream->addTrack(track);
  } else if (name == QLatin1String("onRemoveTrack")) {
    const QString trackId = requireField<QString>(event, "trackId", unexpectedValue("trackId"));
    for (const auto &stream : remoteStreams_) {
      // getTracks returns a separate vector of shared pointers, so removing from the stream
      // neither disturbs this loop nor destroys the track while it is in use. All streams are
      // searched because the code reads only a track id from the event.
      for (const auto &track : stream->getTracks()) {
        if (track->id() == trackId) stream->removeTrack(*track);
      }
    }
  } else if (name == QLatin1String("onTrack")) {
    RTCTrackEvent trackEvent;
    for (const auto &streamMap : requireField<JsonArray>(event, "streams", unexpectedValue("streams"))) {
      // These streams are built afresh from the event and aren't looked up in, or added to,
      // remoteStreams_; compare them with known streams by id, not by pointer.
      trackEvent.streams.push_back(MediaStreamNative::fromMap(*webrtc_, streamMap));
    }
    auto transceiverValue = event.find("transceiver");
    if (transceiverValue != event.end() && !transceiverValue->is_null()) {
      // The result isn't kept. A transceiver may be missing or null, but one that is present and
      // malformed throws here, and onTrack isn't called.
      RTCRtpTransceiverNative::fromMap(*webrtc_, peerConnectionId_, *transceiverValue);
    }
    auto receiverValue = event.find("receiver");
    if (receiverValue == event.end()) failType("receiver");
    requireMap(*receiverValue, "receiver");
    auto trackValue = event.find("track");
    if (trackValue == event.end()) failType("track");
    trackEvent.track = MediaStreamTrackNative::fromMap(*webrtc_, *trackValue, peerConnectionId_);
    if (onTrack) onTrack(trackEvent);
  }
  // "didOpenDataChannel", "signalingState", "iceGatheringState", "onRenegotiationNeeded" and
  // "onSelectedCandidatePairChanged" carry nothing the application reads.
}

// Only asks for the description; applying it takes a separate setLocalDescription call by the
// caller.
QCoro::Task<RTCSessionDescription> RTCPeerConnectionNative::createOffer(Json constraints) {
  Json arguments = base();
  arguments["constraints"] = std::move(constraints);
  Json reply = co_await invokeWrapped(*webrtc_, QStringLiteral("createOffer"), std::move(arguments),
                                      "Unable to RTCPeerConnection::createOffer: ");
  co_return descriptionFrom(reply);
}

QCoro::Task<RTCSessionDescription> RTCPeerConnectionNative::createAnswer(Json constraints) {
  Json arguments = base();
  arguments["constraints"] = std::move(constraints);
  Json reply = co_await invokeWrapped(*webrtc_, QStringLiteral("createAnswer"), std::move(arguments),
                                      "Unable to RTCPeerConnection::createAnswer: ");
  co_return descriptionFrom(reply);
}

// The engine's reply is ignored, so completion without an exception is the only sign of success.
QCoro::Task<> RTCPeerConnectionNative::setLocalDescription(RTCSessionDescription description) {
  Json arguments = base();
  arguments["description"] = description.toMap();
  co_await invokeWrapped(*webrtc_, QStringLiteral("setLocalDescription"), std::move(arguments),
                         "Unable to RTCPeerConnection::setLocalDescription: ");
}

QCoro::Task<> RTCPeerConnectionNative::setRemoteDescription(RTCSessionDescription description) {
  Json arguments = base();
  arguments["description"] = description.toMap();
  co_await invokeWrapped(*webrtc_, QStringLiteral("setRemoteDescription"), std::move(arguments),
                         "Unable to RTCPeerConnection::setRemoteDescription: ");
}

QCoro::Task<> RTCPeerConnectionNative::addCandidate(RTCIceCandidate candidate) {
  Json arguments = base();
  // Fields missing from the candidate travel as null, not as absent keys.
  arguments["candidate"] = candidate.toMap();
  co_await invokeWrapped(*webrtc_, QStringLiteral("addCandidate"), std::move(arguments),
                         "Unable to RTCPeerConnection::addCandidate: ");
}

QCoro::Task<> RTCPeerConnectionNative::restartIce() {
  co_await invokeWrapped(*webrtc_, QStringLiteral("restartIce"), base(), "Unable to RTCPeerConnection::resartIce: ");
}

QCoro::Task<> RTCPeerConnectionNative::setConfiguration(Json configuration) {
  Json arguments = base();
  arguments["configuration"] = std::move(configuration);
  // Called without the wrapper, so a WebRtcPlatformException reaches the caller unchanged and not
  // as a WebRtcBridgeException.
  co_await webrtc_->invokeMethod(QStringLiteral("setConfiguration"), std::move(arguments));
}

// Both pointers must be non-null, as they are dereferenced before the call. The returned sender
// holds a track handle built from the reply, not the one passed in.
QCoro::Task<RTCRtpSenderPtr> RTCPeerConnectionNative::addTrack(MediaStreamTrackPtr track, MediaStreamPtr stream) {
  Json arguments = base();
  arguments["trackId"] = track->id().toStdString();
  // The engine takes a list of stream ids; this call sends a list of exactly one.
  arguments["streamIds"] = Json::array({stream->id().toStdString()});
  Json reply = co_await invokeWrapped(*webrtc_, QStringLiteral("addTrack"), std::move(arguments),
                                      "Unable to RTCPeerConnection::addTrack: ");
  co_return RTCRtpSenderNative::fromMap(*webrtc_, peerConnectionId_, reply);
}

QCoro::Task<RTCRtpTransceiverPtr> RTCPeerConnectionNative::addTransceiver(RTCRtpMediaType kind,
                                                                          TransceiverDirection direction) {
  Json arguments = base();
  arguments["mediaType"] = rtcRtpMediaTypeText(kind);
  // The direction goes into a nested map: sent as "transceiverInit": {"direction": ...} beside
  // "mediaType".
  Json init = Json::object();
  init["direction"] = transceiverDirectionText(direction);
  arguments["transceiverInit"] = init;
  Json reply = co_await invokeWrapped(*webrtc_, QStringLiteral("addTransceiver"), std::move(arguments),
                                      "Unable to RTCPeerConnection::addTransceiver: ");
  co_return RTCRtpTransceiverNative::fromMap(*webrtc_, peerConnectionId_, reply);
}

// Asks the engine on every call and returns new handles, in the order of the reply. One malformed
// entry fails the whole list.
QCoro::Task<std::vector<RTCRtpSenderPtr>> RTCPeerConnectionNative::getSenders() {
  Json reply = co_await invokeWrapped(*webrtc_, QStringLiteral("getSenders"), base(),
                                      "Unable to RTCPeerConnection::getSenders: ");
  requireMap(reply, "getSenders");
  std::vector<RTCRtpSenderPtr> senders;
  for (const auto &entry : requireField<JsonArray>(reply, "senders", unexpectedValue("senders"))) {
    senders.push_back(RTCRtpSenderNative::fromMap(*webrtc_, peerConnectionId_, entry));
  }
  co_return senders;
}

// Like getSenders, returns new handles each time; a direction set through one isn't reflected in
// another obtained earlier.
QCoro::Task<std::vector<RTCRtpTransceiverPtr>> RTCPeerConnectionNative::getTransceivers() {
  Json reply = co_await invokeWrapped(*webrtc_, QStringLiteral("getTransceivers"), base(),
                                      "Unable to RTCPeerConnection::getTransceivers: ");
  requireMap(reply, "getTransceivers");
  std::vector<RTCRtpTransceiverPtr> transceivers;
  for (const auto &entry : requireField<JsonArray>(reply, "transceivers", unexpectedValue("transceivers"))) {
    transceivers.push_back(RTCRtpTransceiverNative::fromMap(*webrtc_, peerConnectionId_, entry));
  }
  co_return transceivers;
}

// Leaves route_ registered, so events can still be delivered after closing; dispose is what ends
// the listening.
QCoro::Task<> RTCPeerConnectionNative::close() {
  co_await invokeWrapped(*webrtc_, QStringLiteral("peerConnectionClose"), base(),
                         "Unable to RTCPeerConnection::close: ");
}

QCoro::Task<> RTCPeerConnectionNative::dispose() {
  // Dropped before the call suspends, so the listener is given up first, even if the engine
  // request then fails. That failure is passed on unwrapped.
  route_.reset();
  co_await webrtc_->invokeMethod(QStringLiteral("peerConnectionDispose"), base());
}

// ---- factory ----

Json RTCFactoryNative::defaultConstraints() {
  // The two parts differ in shape: "mandatory" is a map, while "optional" is a list of maps, here
  // [{"DtlsSrtpKeyAgreement": true}].
  Json optional = Json::object();
  optional["DtlsSrtpKeyAgreement"] = true;
  Json constraints = Json::object();
  constraints["mandatory"] = Json::object();
  constraints["optional"] = Json::array({optional});
  return constraints;
}

QCoro::Task<std::unique_ptr<RTCPeerConnectionNative>> RTCFactoryNative::createPeerConnection(WebRTC &webrtc,
                                                                                             Json configuration,
                                                                                             Json constraints) {
  Json arguments = Json::object();
  arguments["configuration"] = std::move(configuration);
  // The defaults replace a null or empty value as a whole and are never merged in. A caller who
  // passes only a "mandatory" part therefore sends no DtlsSrtpKeyAgreement entry and has to add it
  // if wanted.
  arguments["constraints"] = (constraints.is_null() || constraints.empty()) ? defaultConstraints() : constraints;
  Json reply = co_await webrtc.invokeMethod(QStringLiteral("createPeerConnection"), std::move(arguments));
  requireMap(reply, "createPeerConnection");
  // Built in place on the heap because the constructor registers a listener that points to the
  // object; passing the unique_ptr on doesn't move it.
  co_return std::make_unique<RTCPeerConnectionNative>(
      webrtc, requireField<QString>(reply, "peerConnectionId", unexpectedValue("peerConnectionId")));
}

QCoro::Task<MediaStreamPtr> RTCFactoryNative::createLocalMediaStream(WebRTC &webrtc, QString label) {
  // The label isn't sent to the engine. It becomes the owner tag of the local handle, while the
  // stream id comes from the reply.
  Json reply = co_await webrtc.invokeMethod(QStringLiteral("createLocalMediaStream"), nullptr);
  // Checked ahead of requireMap so that a null reply gets its own failure kind, nullReply, and
  // isn't reported as a wrong type.
  if (reply.is_null()) {
    throw WebRtcBridgeException(WebRtcBridgeFailure::nullReply, "createLocalMediaStream return null, something wrong");
  }
  requireMap(reply, "createLocalMediaStream");
  co_return std::make_shared<MediaStreamNative>(
      webrtc, requireField<QString>(reply, "streamId", unexpectedValue("streamId")), std::move(label));
}

}  // namespace qf
