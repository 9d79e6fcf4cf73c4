// The engine's peer connection methods: each finds its connection by "peerConnectionId" (or
// creates one) and hands the call on. Members of GstWebRtcEngine, kept apart from its media methods.
#include "webrtc/engine/engine_arguments.h"
#include "webrtc/engine/engine_error.h"
#include "webrtc/engine/gst_peer_connection.h"
#include "webrtc/engine/gst_runtime.h"
#include "webrtc/engine/gst_texture_renderers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QPointer>
#include <QUuid>

namespace qf {

using gst::failEngine;
using gst::memberOr;
using gst::missingArgument;

// The returned pointer is a copy that shares ownership with peers_. A method that keeps it in a
// local across a co_await holds the connection alive even if peerConnectionDispose erases the map
// entry meanwhile. A missing or unknown identifier ends in an error, so callers use the result
// without a null check.
std::shared_ptr<gst::GstPeerConnection> GstWebRtcEngine::peer(const Json &arguments) {
  auto it = peers_.find(requireField<QString>(arguments, "peerConnectionId", missingArgument("peerConnectionId")));
  if (it == peers_.end()) failEngine("peer_connection_not_found", "No peer connection has that identifier.");
  return it->second;
}

QCoro::Task<Json> GstWebRtcEngine::createPeerConnection(Json arguments) {
  // The counter alone makes the identifier unique within this engine; eight hex digits of a random
  // UUID follow it, so the first one reads like "pc-1-3f9a0c42".
  const QString id =
      QStringLiteral("pc-%1-%2").arg(nextPeer_++).arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
  const Json configuration = memberOr(arguments, "configuration", Json::object());
  gst::GstPeerConnection::Options options;
  options.audioOutput = configuration_.audioOutput;
  options.audioOutputs = configuration_.audioOutputs;
  // The order is the preference: the first decoder element that is installed wins, and with
  // neither installed h264Decoder keeps its default.
  for (const char *decoder : {"openh264dec", "avdec_h264"}) {
    if (gst::hasElement(decoder)) {
      options.h264Decoder = QString::fromLatin1(decoder);
      break;
    }
  }
  // The event callback can outlive the engine, so it holds a QPointer, which turns null when the
  // engine is destroyed; a late event is then dropped. It captures the identifier rather than the
  // connection, so the callback adds no owner to it.
  QPointer<GstWebRtcEngine> self(this);
  auto pc = gst::GstPeerConnection::create(id, this, configuration, options, [self, id](const Json &event) {
    if (self) self->deliverPeerConnectionEvent(id, event);
  });
  // Registered only once create has returned: if it throws, no entry is left behind and only the
  // number is used up.
  peers_[id] = std::move(pc);
  co_return Json{{"peerConnectionId", id.toStdString()}};
}

QCoro::Task<Json> GstWebRtcEngine::createOffer(Json arguments) {
  auto pc = peer(arguments);
  // pc lives in this coroutine's frame until the task has finished, so the connection outlasts the
  // wait. The other methods that await a task rely on the same thing.
  auto task = pc->createOffer(memberOr(arguments, "constraints", Json::object()));
  co_return co_await std::move(task);
}

QCoro::Task<Json> GstWebRtcEngine::createAnswer(Json arguments) {
  auto pc = peer(arguments);
  auto task = pc->createAnswer(memberOr(arguments, "constraints", Json::object()));
  co_return co_await std::move(task);
}

QCoro::Task<Json> GstWebRtcEngine::setLocalDescription(Json arguments) {
  auto pc = peer(arguments);
  auto task = pc->setLocalDescription(memberOr(arguments, "description", Json::object()));
  // The null reply goes out only after the task has finished; an error it throws leaves through
  // this co_await instead.
  co_await std::move(task);
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::setRemoteDescription(Json arguments) {
  auto pc = peer(arguments);
  auto task = pc->setRemoteDescription(memberOr(arguments, "description", Json::object()));
  co_await std::move(task);
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::addCandidate(Json arguments) {
  peer(arguments)->addCandidate(memberOr(arguments, "candidate", Json::object()));
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::restartIce(Json arguments) {
  peer(arguments)->restartIce();
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::setConfiguration(Json arguments) {
  peer(arguments)->setConfiguration(memberOr(arguments, "configuration", Json::object()));
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::addTrack(Json arguments) {
  auto pc = peer(arguments);
  // Only the engine's own tracks are looked up here, so the identifier of a received track is
  // reported as not found.
  auto hub = localHub(requireField<QString>(arguments, "trackId", missingArgument("trackId")));
  if (!hub) failEngine("track_not_found", "No local track has that identifier.");
  QStringList streamIds;
  if (auto list = arguments.find("streamIds"); list != arguments.end() && list->is_array()) {
    // Entries that are not text are skipped without an error: ["a", 5, "b"] gives "a" and "b". A
    // missing or non-array list leaves streamIds empty, and the track is still added.
    for (const auto &id : *list) {
      if (id.is_string()) streamIds << QString::fromStdString(id.get<std::string>());
    }
  }
  co_return pc->addTrack(hub, streamIds);
}

QCoro::Task<Json> GstWebRtcEngine::addTransceiver(Json arguments) {
  auto pc = peer(arguments);
  // The direction is required, so leaving out transceiverInit fails with the missing "direction"
  // argument.
  const Json init = memberOr(arguments, "transceiverInit", Json::object());
  co_return pc->addTransceiver(requireField<QString>(arguments, "mediaType", missingArgument("mediaType")),
                               requireField<QString>(init, "direction", missingArgument("direction")));
}

QCoro::Task<Json> GstWebRtcEngine::getSenders(Json arguments) { co_return peer(arguments)->getSenders(); }

QCoro::Task<Json> GstWebRtcEngine::getTransceivers(Json arguments) { co_return peer(arguments)->getTransceivers(); }

QCoro::Task<Json> GstWebRtcEngine::rtpSenderReplaceTrack(Json arguments) {
  auto pc = peer(arguments);
  const QString trackId = requireField<QString>(arguments, "trackId", missingArgument("trackId"));
  std::shared_ptr<gst::MediaTrackHub> hub;
  // An empty trackId is a valid request and passes a null hub on, leaving the sender without a
  // track. An unknown non-empty one must fail here, or it would silently do the same.
  if (!trackId.isEmpty()) {
    hub = localHub(trackId);
    if (!hub) failEngine("track_not_found", "No local track has that identifier.");
  }
  pc->replaceTrack(requireField<QString>(arguments, "rtpSenderId", missingArgument("rtpSenderId")), hub);
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::rtpSenderSetParameters(Json arguments) {
  auto pc = peer(arguments);
  // The fallback is a JSON null, not the empty object the other methods use, so setParameters can
  // tell missing parameters from empty ones.
  const Json parameters = memberOr(arguments, "parameters", Json());
  co_return Json{
      {"result",
       pc->setParameters(requireField<QString>(arguments, "rtpSenderId", missingArgument("rtpSenderId")), parameters)}};
}

QCoro::Task<Json> GstWebRtcEngine::getStats(Json arguments) {
  auto pc = peer(arguments);
  // Without a trackId the optional stays empty, which differs from passing an empty text.
  std::optional<QString> trackId;
  if (arguments.contains("trackId")) trackId = requireField<QString>(arguments, "trackId", missingArgument("trackId"));
  auto task = pc->getStats(trackId);
  co_return co_await std::move(task);
}

QCoro::Task<Json> GstWebRtcEngine::rtpTransceiverSetDirection(Json arguments) {
  peer(arguments)->setDirection(requireField<QString>(arguments, "transceiverId", missingArgument("transceiverId")),
                                requireField<QString>(arguments, "direction", missingArgument("direction")));
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::peerConnectionClose(Json arguments) {
  // Closing leaves the entry in peers_: later calls still find the connection, and
  // peerConnectionCount still counts it until it is disposed of.
  peer(arguments)->close();
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::peerConnectionDispose(Json arguments) {
  const QString id = requireField<QString>(arguments, "peerConnectionId", missingArgument("peerConnectionId"));
  // An unknown identifier is no error here, unlike in the methods that go through peer(), so
  // disposing twice is harmless.
  if (auto it = peers_.find(id); it != peers_.end()) {
    auto pc = it->second;
    // Renderers let go of the received tracks before the connection closes, so none stays attached
    // to a hub of a closed connection. The map entry goes last.
    for (const auto &[trackId, remote] : pc->remoteTracks()) renderers_->detach(remote.hub);
    pc->close();
    peers_.erase(it);
  }
  co_return Json(nullptr);
}

}  // namespace qf
