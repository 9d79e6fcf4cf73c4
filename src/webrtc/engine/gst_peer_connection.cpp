#include "webrtc/engine/gst_peer_connection.h"

#include "core/async/shared_operation.h"
#include "webrtc/engine/gst_runtime.h"

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>

namespace qf::gst {

namespace {

constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;
constexpr auto kPromiseTimeout = std::chrono::seconds(15);

[[noreturn]] void fail(const char *code, const std::string &message) { throw EngineError{code, message}; }

QString text(const Json &value, const char *key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

std::string uriEscape(const QString &value) {
  gchar *escaped = g_uri_escape_string(value.toUtf8().constData(), nullptr, FALSE);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

GstWebRTCRTPTransceiverDirection directionFromText(const QString &direction) {
  if (direction == QLatin1String("sendrecv")) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  if (direction == QLatin1String("sendonly")) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  if (direction == QLatin1String("recvonly")) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

bool isDirection(const QString &direction) {
  return direction == QLatin1String("sendrecv") || direction == QLatin1String("sendonly") ||
         direction == QLatin1String("recvonly") || direction == QLatin1String("inactive");
}

bool sends(const QString &direction) {
  return direction == QLatin1String("sendrecv") || direction == QLatin1String("sendonly");
}

GstCaps *codecCaps(const QString &kind, int payload) {
  if (kind == QLatin1String("video")) {
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                               "H264", "payload", G_TYPE_INT, payload, "clock-rate", G_TYPE_INT, 90000,
                               "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
                               nullptr);
  }
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "OPUS",
                             "payload", G_TYPE_INT, payload, "clock-rate", G_TYPE_INT, 48000, "encoding-params",
                             G_TYPE_STRING, "2", nullptr);
}

// The m-lines of an SDP: kind and mid, in order.
struct SdpMedia {
  QString kind;
  QString mid;
  std::map<QString, int> payloads;  // upper-case encoding name -> first payload type
};

std::vector<SdpMedia> sdpMedia(const QString &sdp) {
  std::vector<SdpMedia> media;
  static const QRegularExpression lines(QStringLiteral("\r\n|\n|\r"));
  for (const QString &raw : sdp.split(lines)) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1String("m="))) {
      media.push_back({line.mid(2).section(QLatin1Char(' '), 0, 0), QString(), {}});
    } else if (!media.empty() && line.startsWith(QLatin1String("a=mid:"))) {
      media.back().mid = line.mid(6).trimmed();
    } else if (!media.empty() && line.startsWith(QLatin1String("a=rtpmap:"))) {
      const QString rest = line.mid(9);
      bool ok = false;
      const int payload = rest.section(QLatin1Char(' '), 0, 0).toInt(&ok);
      const QString name = rest.section(QLatin1Char(' '), 1, 1).section(QLatin1Char('/'), 0, 0).toUpper();
      if (ok && !media.back().payloads.contains(name)) media.back().payloads[name] = payload;
    }
  }
  return media;
}

QString msidStreamFor(const QString &sdp, const QString &mid) {
  static const QRegularExpression lines(QStringLiteral("\r\n|\n|\r"));
  bool inSection = false;
  QString stream;
  for (const QString &raw : sdp.split(lines)) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1String("m="))) {
      if (inSection) break;
      stream.clear();
    } else if (line.startsWith(QLatin1String("a=mid:"))) {
      inSection = line.mid(6).trimmed() == mid;
    } else if (line.startsWith(QLatin1String("a=msid:")) && stream.isEmpty()) {
      stream = line.mid(7).section(QLatin1Char(' '), 0, 0);
    }
    if (inSection && !stream.isEmpty()) return stream;
  }
  return inSection ? stream : QString();
}

QString camelCase(const char *name) {
  QString out;
  bool upper = false;
  for (const char *p = name; *p != 0; ++p) {
    if (*p == '-' || *p == '_') {
      upper = true;
      continue;
    }
    out += upper ? QChar(*p).toUpper() : QChar(*p);
    upper = false;
  }
  return out;
}

std::optional<Json> jsonFromValue(const GValue *value) {
  GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_STRING) {
    const gchar *s = g_value_get_string(value);
    return s != nullptr ? Json(std::string(s)) : Json(nullptr);
  }
  if (type == G_TYPE_BOOLEAN) return Json(static_cast<bool>(g_value_get_boolean(value)));
  if (type == G_TYPE_INT) return Json(static_cast<qint64>(g_value_get_int(value)));
  if (type == G_TYPE_UINT) return Json(static_cast<qint64>(g_value_get_uint(value)));
  if (type == G_TYPE_INT64) return Json(static_cast<qint64>(g_value_get_int64(value)));
  if (type == G_TYPE_UINT64) {
    guint64 raw = g_value_get_uint64(value);
    return raw > static_cast<guint64>(INT64_MAX) ? std::nullopt : std::optional<Json>(Json(static_cast<qint64>(raw)));
  }
  if (type == G_TYPE_DOUBLE) return Json(g_value_get_double(value));
  if (type == G_TYPE_FLOAT) return Json(static_cast<double>(g_value_get_float(value)));
  if (G_TYPE_IS_ENUM(type)) {
    GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
    GEnumValue *entry = g_enum_get_value(klass, g_value_get_enum(value));
    std::optional<Json> out = entry != nullptr ? std::optional<Json>(Json(std::string(entry->value_nick))) : std::nullopt;
    g_type_class_unref(klass);
    return out;
  }
  return std::nullopt;
}

const char *statsTypeText(GstWebRTCStatsType type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC: return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC: return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
    case GST_WEBRTC_STATS_STREAM: return "stream";
    case GST_WEBRTC_STATS_TRANSPORT: return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
  }
  return "unknown";
}

const char *connectionStateText(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "closed";
}

const char *iceConnectionStateText(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "closed";
}

QString freshId(const char *prefix) {
  return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace

// The engine's record of one transceiver with its sender and receiver.
struct GstPeerConnection::Transceiver {
  QString id;
  QString kind;
  QString direction;
  QString senderId;
  QString receiverId;
  QStringList streamIds;
  guint32 ssrc = 0;
  int payload = 0;
  std::shared_ptr<MediaTrackHub> track;
  int sinkToken = 0;
  GstWebRTCRTPTransceiver *native = nullptr;  // a reference, once bound
  GstElement *appsrc = nullptr;               // sender chain, owned by the pipeline
  GstElement *encoder = nullptr;
  GstElement *rate = nullptr;
  GstElement *size = nullptr;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  Json encoding;                      // the applied encoding
  QString degradationPreference = QStringLiteral("balanced");
  QString receivedTrackId;            // the remote track on this transceiver, once media arrived
  // Engine-side sending estimate over RTCP feedback.
  double availableBitrate = 0;
  std::optional<qint64> lastBytesSent;
  double lastStatsAt = 0;
};

// What the streaming-thread callbacks know: only the way back to the UI thread.
struct GstPeerConnection::SignalContext {
  QPointer<QObject> context;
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

std::shared_ptr<GstPeerConnection> GstPeerConnection::create(QString id, QObject *context, const Json &configuration,
                                                             Options options, EventSink emitEvent) {
  std::shared_ptr<GstPeerConnection> pc(new GstPeerConnection(std::move(id), context, options, std::move(emitEvent)));
  pc->webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  if (pc->webrtc_ == nullptr) fail("engine_unavailable", "WebRTC support is missing.");
  gst_bin_add(GST_BIN(pc->pipeline_.element()), pc->webrtc_);
  g_object_set(pc->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 100u, nullptr);
  pc->applyIceServers(configuration);
  pc->signals_ = new SignalContext{context, pc, pc->pipeline_.element(), options};
  g_signal_connect(pc->webrtc_, "on-ice-candidate", G_CALLBACK(&GstPeerConnection::onIceCandidate), pc->signals_);
  g_signal_connect(pc->webrtc_, "pad-added", G_CALLBACK(&GstPeerConnection::onPadAdded), pc->signals_);
  for (const char *property : {"notify::connection-state", "notify::ice-connection-state",
                               "notify::ice-gathering-state", "notify::signaling-state"}) {
    g_signal_connect(pc->webrtc_, property, G_CALLBACK(&GstPeerConnection::onStateNotify), pc->signals_);
  }
  if (!pc->pipeline_.play()) fail("engine_unavailable", "The peer connection could not be started.");
  return pc;
}

GstPeerConnection::~GstPeerConnection() {
  close();
  for (auto &transceiver : transceivers_) {
    if (transceiver->native != nullptr) gst_object_unref(transceiver->native);
  }
  delete signals_;
}

void GstPeerConnection::close() {
  if (closed_) return;
  closed_ = true;
  for (auto &transceiver : transceivers_) detachTrack(*transceiver);
  pipeline_.stop();
  if (webrtc_ != nullptr && signals_ != nullptr) g_signal_handlers_disconnect_by_data(webrtc_, signals_);
}

void GstPeerConnection::applyIceServers(const Json &configuration) {
  Json servers = Json::array();
  if (configuration.is_object()) {
    auto it = configuration.find("iceServers");
    if (it != configuration.end() && !it->is_null()) {
      if (!it->is_array()) fail("invalid_configuration", "The ICE servers are not a list.");
      servers = *it;
    }
  }
  bool stunSet = false;
  for (const auto &server : servers) {
    if (!server.is_object()) fail("invalid_configuration", "An ICE server is not a map.");
    std::vector<QString> urls;
    auto urlValue = server.find("urls");
    if (urlValue != server.end() && urlValue->is_string()) {
      urls.push_back(QString::fromStdString(urlValue->get<std::string>()));
    } else if (urlValue != server.end() && urlValue->is_array()) {
      for (const auto &url : *urlValue) {
        if (!url.is_string()) fail("invalid_configuration", "An ICE server URL is not a text.");
        urls.push_back(QString::fromStdString(url.get<std::string>()));
      }
    } else {
      fail("invalid_configuration", "An ICE server has no URL.");
    }
    const QString username = text(server, "username");
    const QString credential = text(server, "credential");
    for (const QString &url : urls) {
      static const QRegularExpression hostPort(QStringLiteral("^[A-Za-z0-9.\\-\\[\\]:]+(\\?transport=(udp|tcp))?$"));
      if (url.startsWith(QLatin1String("stun:"))) {
        const QString rest = url.mid(5);
        if (!hostPort.match(rest).hasMatch()) fail("invalid_configuration", "An ICE server URL is malformed.");
        if (!stunSet) {
          g_object_set(webrtc_, "stun-server", ("stun://" + rest.toStdString()).c_str(), nullptr);
          stunSet = true;
        }
      } else if (url.startsWith(QLatin1String("turn:")) || url.startsWith(QLatin1String("turns:"))) {
        const bool secure = url.startsWith(QLatin1String("turns:"));
        const QString rest = url.mid(secure ? 6 : 5);
        if (!hostPort.match(rest).hasMatch()) fail("invalid_configuration", "An ICE server URL is malformed.");
        const std::string uri = std::string(secure ? "turns://" : "turn://") + uriEscape(username) + ":" +
                                uriEscape(credential) + "@" + rest.toStdString();
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
        if (!added) fail("invalid_configuration", "A TURN server was refused.");
      } else {
        fail("invalid_configuration", "An ICE server URL has an unknown scheme.");
      }
    }
  }
  iceServers_ = servers;
}

void GstPeerConnection::setConfiguration(const Json &configuration) {
  Json servers = Json::array();
  auto it = configuration.is_object() ? configuration.find("iceServers") : configuration.end();
  if (configuration.is_object() && it != configuration.end() && it->is_array()) servers = *it;
  if (servers == iceServers_) return;
  // webrtcbin keeps the relay servers it started with for the life of the connection: new relay
  // credentials need a new connection.
  fail("set_configuration_unsupported", "This engine cannot change the ICE servers of a live connection.");
}

GstPeerConnection::Transceiver &GstPeerConnection::newTransceiver(const QString &kind, const QString &direction) {
  auto transceiver = std::make_unique<Transceiver>();
  const int number = nextTransceiver_++;
  transceiver->id = QString::number(number);
  transceiver->kind = kind;
  transceiver->direction = direction;
  transceiver->senderId = id_ + QStringLiteral("-sender-") + QString::number(number);
  transceiver->receiverId = id_ + QStringLiteral("-receiver-") + QString::number(number);
  transceiver->ssrc = QRandomGenerator::global()->bounded(1u, 0xFFFFFFF0u);
  transceiver->payload = kind == QLatin1String("video") ? kVideoPayload : kAudioPayload;
  transceiver->encoding = Json{{"active", true}, {"ssrc", static_cast<qint64>(transceiver->ssrc)}, {"priority", "low"}};
  transceivers_.push_back(std::move(transceiver));
  return *transceivers_.back();
}

Json GstPeerConnection::addTrack(std::shared_ptr<MediaTrackHub> track, QStringList streamIds) {
  if (closed_) fail("peer_connection_closed", "The peer connection is closed.");
  for (const auto &existing : transceivers_) {
    if (existing->track == track) fail("invalid_track", "The track already has a sender on this connection.");
  }
  // Reuse an unbound transceiver of the same kind without a track, as a browser engine would.
  Transceiver *target = nullptr;
  for (auto &existing : transceivers_) {
    if (existing->native == nullptr && !existing->track && existing->kind == track->kind() &&
        sends(existing->direction)) {
      target = existing.get();
      break;
    }
  }
  if (target == nullptr) target = &newTransceiver(track->kind(), QStringLiteral("sendrecv"));
  target->track = std::move(track);
  target->streamIds = std::move(streamIds);
  attachTrack(*target);
  return senderMap(*target);
}

Json GstPeerConnection::addTransceiver(const QString &kind, const QString &direction) {
  if (closed_) fail("peer_connection_closed", "The peer connection is closed.");
  if (kind != QLatin1String("audio") && kind != QLatin1String("video")) fail("invalid_media_type", "Unknown media type.");
  if (!isDirection(direction)) fail("invalid_direction", "Unknown transceiver direction.");
  return transceiverMap(newTransceiver(kind, direction));
}

GstPeerConnection::Transceiver *GstPeerConnection::bySender(const QString &senderId) {
  for (auto &transceiver : transceivers_) {
    if (transceiver->senderId == senderId) return transceiver.get();
  }
  return nullptr;
}

GstPeerConnection::Transceiver *GstPeerConnection::byNative(GstWebRTCRTPTransceiver *native) {
  for (auto &transceiver : transceivers_) {
    if (transceiver->native == native) return transceiver.get();
  }
  return nullptr;
}

void GstPeerConnection::bindTransceiver(Transceiver &transceiver, int mline, std::optional<int> payloadType) {
  if (payloadType) transceiver.payload = *payloadType;
  GstCaps *caps = codecCaps(transceiver.kind, transceiver.payload);
  if (sends(transceiver.direction)) {
    std::ostringstream description;
    const std::string ssrc = std::to_string(transceiver.ssrc);
    if (transceiver.kind == QLatin1String("video")) {
      description << "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=2 leaky-type=downstream"
                  << " ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream"
                  << " ! videoconvert ! videoscale ! videorate name=rate drop-only=true"
                  << " ! capsfilter name=size caps=video/x-raw,format=I420"
                  << " ! x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=2500 key-int-max=60 bframes=0"
                  << " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream"
                  << " ! rtph264pay config-interval=1 aggregate-mode=zero-latency pt=" << transceiver.payload
                  << " ssrc=" << ssrc;
    } else {
      description << "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=8 leaky-type=downstream"
                  << " ! queue ! audioconvert ! audioresample ! opusenc name=enc bitrate=32000"
                  << " ! rtpopuspay pt=" << transceiver.payload << " ssrc=" << ssrc;
    }
    GError *error = nullptr;
    GstElement *bin = gst_parse_bin_from_description(description.str().c_str(), TRUE, &error);
    if (bin == nullptr || error != nullptr) {
      if (error != nullptr) g_error_free(error);
      gst_caps_unref(caps);
      fail("sender_unavailable", "The media sender could not be built.");
    }
    gst_bin_add(GST_BIN(pipeline_.element()), bin);
    transceiver.appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
    transceiver.encoder = gst_bin_get_by_name(GST_BIN(bin), "enc");
    transceiver.rate = gst_bin_get_by_name(GST_BIN(bin), "rate");
    transceiver.size = gst_bin_get_by_name(GST_BIN(bin), "size");
    for (GstElement *element : {transceiver.appsrc, transceiver.encoder, transceiver.rate, transceiver.size}) {
      if (element != nullptr) gst_object_unref(element);  // the pipeline keeps them
    }
    const std::string padName = "sink_" + std::to_string(mline);
    GstPad *sinkPad = gst_element_request_pad_simple(webrtc_, padName.c_str());
    GstPad *srcPad = gst_element_get_static_pad(bin, "src");
    if (sinkPad != nullptr && !transceiver.streamIds.isEmpty() &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(sinkPad), "msid") != nullptr) {
      g_object_set(sinkPad, "msid", transceiver.streamIds.front().toUtf8().constData(), nullptr);
    }
    const bool linked = sinkPad != nullptr && srcPad != nullptr && gst_pad_link(srcPad, sinkPad) == GST_PAD_LINK_OK;
    if (srcPad != nullptr) gst_object_unref(srcPad);
    if (!linked) {
      if (sinkPad != nullptr) gst_object_unref(sinkPad);
      gst_caps_unref(caps);
      fail("sender_unavailable", "The media sender could not be linked.");
    }
    g_object_get(sinkPad, "transceiver", &transceiver.native, nullptr);
    gst_object_unref(sinkPad);
    gst_element_sync_state_with_parent(bin);
  } else {
    g_signal_emit_by_name(webrtc_, "add-transceiver", directionFromText(transceiver.direction), caps,
                          &transceiver.native);
  }
  if (transceiver.native == nullptr) {
    gst_caps_unref(caps);
    fail("sender_unavailable", "The transceiver could not be created.");
  }
  g_object_set(transceiver.native, "direction", directionFromText(transceiver.direction), "codec-preferences", caps,
               nullptr);
  gst_caps_unref(caps);
  ++boundCount_;
  attachTrack(transceiver);
  applyEncoding(transceiver);
}

void GstPeerConnection::bindForOffer() {
  for (auto &transceiver : transceivers_) {
    if (transceiver->native == nullptr) bindTransceiver(*transceiver, boundCount_, std::nullopt);
  }
}

void GstPeerConnection::bindForRemoteOffer(const QString &sdp) {
  const auto media = sdpMedia(sdp);
  for (int index = 0; index < static_cast<int>(media.size()); ++index) {
    const auto &section = media[static_cast<std::size_t>(index)];
    if (section.kind != QLatin1String("audio") && section.kind != QLatin1String("video")) continue;
    const QString codec = section.kind == QLatin1String("video") ? QStringLiteral("H264") : QStringLiteral("OPUS");
    std::optional<int> payload;
    if (auto it = section.payloads.find(codec); it != section.payloads.end()) payload = it->second;
    Transceiver *match = nullptr;
    for (auto &transceiver : transceivers_) {
      if (transceiver->native == nullptr && transceiver->kind == section.kind) {
        match = transceiver.get();
        break;
      }
    }
    if (match == nullptr) {
      bool alreadyBound = false;
      for (auto &transceiver : transceivers_) {
        GstWebRTCRTPTransceiver *native = transceiver->native;
        guint mline = G_MAXUINT;
        if (native != nullptr) g_object_get(native, "mlineindex", &mline, nullptr);
        if (native != nullptr && static_cast<int>(mline) == index) alreadyBound = true;
      }
      if (alreadyBound) continue;
      // An m-line nothing of ours meets: receive what the peer offers to send, in order.
      match = &newTransceiver(section.kind, QStringLiteral("recvonly"));
    }
    bindTransceiver(*match, index, payload);
  }
}

void GstPeerConnection::attachTrack(Transceiver &transceiver) {
  detachTrack(transceiver);
  if (!transceiver.track || transceiver.appsrc == nullptr || closed_) return;
  auto active = transceiver.active;
  transceiver.sinkToken = transceiver.track->addSink(appSrcFeeder(transceiver.appsrc, [active] { return active->load(); }));
  applyEncoding(transceiver);
}

void GstPeerConnection::detachTrack(Transceiver &transceiver) {
  if (transceiver.sinkToken != 0 && transceiver.track) transceiver.track->removeSink(transceiver.sinkToken);
  transceiver.sinkToken = 0;
}

void GstPeerConnection::applyEncoding(Transceiver &transceiver) {
  const Json &encoding = transceiver.encoding;
  transceiver.active->store(!encoding.contains("active") || encoding["active"].get<bool>());
  if (transceiver.encoder == nullptr) return;
  if (encoding.contains("maxBitrate")) {
    const qint64 bitrate = encoding["maxBitrate"].get<qint64>();
    if (transceiver.kind == QLatin1String("video")) {
      g_object_set(transceiver.encoder, "bitrate", static_cast<guint>(std::max<qint64>(1, bitrate / 1000)), nullptr);
    } else {
      g_object_set(transceiver.encoder, "bitrate", static_cast<gint>(std::clamp<qint64>(bitrate, 4000, 650000)), nullptr);
    }
  }
  if (transceiver.rate != nullptr) {
    const qint64 framerate = encoding.contains("maxFramerate") ? encoding["maxFramerate"].get<qint64>() : G_MAXINT;
    g_object_set(transceiver.rate, "max-rate", static_cast<gint>(std::clamp<qint64>(framerate, 1, G_MAXINT)), nullptr);
  }
  if (transceiver.size != nullptr && transceiver.track) {
    const double scale = encoding.contains("scaleResolutionDownBy") ? encoding["scaleResolutionDownBy"].get<double>() : 1.0;
    const int width = transceiver.track->width();
    const int height = transceiver.track->height();
    GstCaps *caps = nullptr;
    if (width > 0 && height > 0) {
      auto even = [](double value) { return std::max(2, static_cast<int>(std::lround(value / 2.0)) * 2); };
      caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                 even(width / scale), "height", G_TYPE_INT, even(height / scale), nullptr);
    } else {
      caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
    }
    g_object_set(transceiver.size, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
}

void GstPeerConnection::replaceTrack(const QString &senderId, std::shared_ptr<MediaTrackHub> track) {
  Transceiver *transceiver = bySender(senderId);
  if (transceiver == nullptr) fail("invalid_sender", "No sender has that identifier.");
  if (track && track->kind() != transceiver->kind) fail("invalid_track", "The track's kind does not match the sender.");
  detachTrack(*transceiver);
  transceiver->track = std::move(track);
  attachTrack(*transceiver);
}

bool GstPeerConnection::setParameters(const QString &senderId, const Json &parameters) {
  Transceiver *transceiver = bySender(senderId);
  if (transceiver == nullptr) fail("invalid_sender", "No sender has that identifier.");
  if (!parameters.is_object()) return false;
  auto encodings = parameters.find("encodings");
  if (encodings == parameters.end() || !encodings->is_array() || encodings->size() != 1) return false;
  const Json &wanted = (*encodings)[0];
  if (!wanted.is_object() || !wanted.contains("active") || !wanted["active"].is_boolean()) return false;
  Json applied = Json::object();
  applied["active"] = wanted["active"];
  // Only what this engine really applies is accepted; anything else refuses the whole change, so
  // that a read-back always shows exactly what is in force.
  for (const auto &[key, value] : wanted.items()) {
    if (key == "active") continue;
    if (key == "maxBitrate" || key == "maxFramerate") {
      if (!value.is_number_integer() || value.get<qint64>() <= 0) return false;
      applied[key] = value;
    } else if (key == "scaleResolutionDownBy") {
      if (!value.is_number() || !(value.get<double>() >= 1.0) || value.get<double>() > 16.0) return false;
      applied[key] = value.get<double>();
    } else if (key == "ssrc") {
      if (!value.is_number_integer() || value.get<qint64>() != static_cast<qint64>(transceiver->ssrc)) return false;
    } else if (key == "priority" || key == "networkPriority") {
      if (!value.is_string()) return false;
      const auto priority = value.get<std::string>();
      if (priority != "very-low" && priority != "low" && priority != "medium" && priority != "high") return false;
      applied[key] = value;
    } else if (key == "rid") {
      return false;  // one unlayered encoding: no rid
    } else {
      return false;  // minBitrate, temporal layers and scalability modes are not applied by this engine
    }
  }
  applied["ssrc"] = static_cast<qint64>(transceiver->ssrc);
  if (!applied.contains("priority")) applied["priority"] = "low";
  QString degradation = QStringLiteral("balanced");
  if (auto it = parameters.find("degradationPreference"); it != parameters.end() && it->is_string()) {
    degradation = QString::fromStdString(it->get<std::string>());
    static const QStringList known{"maintain-framerate-and-resolution", "maintain-framerate", "maintain-resolution",
                                   "balanced"};
    if (!known.contains(degradation)) return false;
  }
  // Key order of the read-back follows the bridge's own writer.
  Json ordered = Json::object();
  for (const char *key : {"active", "maxBitrate", "maxFramerate", "scaleResolutionDownBy", "ssrc", "priority",
                          "networkPriority"}) {
    if (applied.contains(key)) ordered[key] = applied[key];
  }
  transceiver->encoding = ordered;
  transceiver->degradationPreference = degradation;
  applyEncoding(*transceiver);
  return true;
}

void GstPeerConnection::setDirection(const QString &transceiverId, const QString &direction) {
  if (!isDirection(direction)) fail("invalid_direction", "Unknown transceiver direction.");
  for (auto &transceiver : transceivers_) {
    if (transceiver->id != transceiverId) continue;
    if (transceiver->native != nullptr) {
      if (sends(direction) && transceiver->appsrc == nullptr) {
        fail("unsupported_direction_change", "This transceiver was negotiated without a sender.");
      }
      g_object_set(transceiver->native, "direction", directionFromText(direction), nullptr);
    }
    transceiver->direction = direction;
    return;
  }
  fail("invalid_transceiver", "No transceiver has that identifier.");
}

Json GstPeerConnection::senderMap(const Transceiver &transceiver) const {
  Json track = Json::object();
  if (transceiver.track) {
    track = Json{{"id", transceiver.track->id().toStdString()},
                 {"label", transceiver.track->label().toStdString()},
                 {"kind", transceiver.track->kind().toStdString()},
                 {"enabled", transceiver.track->enabled()}};
  }
  const bool video = transceiver.kind == QLatin1String("video");
  Json codec{{"payloadType", transceiver.payload},
             {"name", video ? "H264" : "opus"},
             {"kind", transceiver.kind.toStdString()},
             {"clockRate", video ? 90000 : 48000},
             {"numChannels", video ? 1 : 2},
             {"parameters", video ? Json{{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}} : Json::object()}};
  Json parameters{{"transactionId", (transceiver.senderId + QStringLiteral("-parameters")).toStdString()},
                  {"rtcp", Json{{"cname", id_.toStdString()}, {"reducedSize", false}}},
                  {"headerExtensions", Json::array()},
                  {"encodings", Json::array({transceiver.encoding})},
                  {"codecs", Json::array({codec})},
                  {"degradationPreference", transceiver.degradationPreference.toStdString()}};
  return Json{{"senderId", transceiver.senderId.toStdString()},
              {"ownsTrack", true},
              {"rtpParameters", parameters},
              {"track", track}};
}

Json GstPeerConnection::receiverMap(const Transceiver &transceiver) const {
  Json track;
  auto remote = remoteTracks_.find(transceiver.receivedTrackId);
  if (remote != remoteTracks_.end()) {
    track = Json{{"id", remote->first.toStdString()},
                 {"label", remote->second.hub->label().toStdString()},
                 {"kind", remote->second.hub->kind().toStdString()},
                 {"enabled", true}};
  } else {
    track = Json{{"id", (transceiver.receiverId + QStringLiteral("-track")).toStdString()},
                 {"label", "remote"},
                 {"kind", transceiver.kind.toStdString()},
                 {"enabled", true}};
  }
  Json parameters{{"transactionId", nullptr},
                  {"rtcp", Json{{"cname", nullptr}, {"reducedSize", false}}},
                  {"headerExtensions", Json::array()},
                  {"encodings", Json::array()},
                  {"codecs", Json::array()},
                  {"degradationPreference", "balanced"}};
  return Json{{"receiverId", transceiver.receiverId.toStdString()}, {"track", track}, {"rtpParameters", parameters}};
}

Json GstPeerConnection::transceiverMap(const Transceiver &transceiver) const {
  Json map{{"transceiverId", transceiver.id.toStdString()}, {"direction", transceiver.direction.toStdString()}};
  if (transceiver.native != nullptr) {
    gchar *mid = nullptr;
    g_object_get(transceiver.native, "mid", &mid, nullptr);
    if (mid != nullptr) {
      map["mid"] = std::string(mid);
      g_free(mid);
    }
  }
  map["sender"] = senderMap(transceiver);
  map["receiver"] = receiverMap(transceiver);
  return map;
}

Json GstPeerConnection::getSenders() const {
  Json senders = Json::array();
  for (const auto &transceiver : transceivers_) {
    if (transceiver->track || sends(transceiver->direction)) senders.push_back(senderMap(*transceiver));
  }
  return Json{{"senders", senders}};
}

Json GstPeerConnection::getTransceivers() const {
  Json list = Json::array();
  for (const auto &transceiver : transceivers_) list.push_back(transceiverMap(*transceiver));
  return Json{{"transceivers", list}};
}

QCoro::Task<GstStructure *> GstPeerConnection::awaitPromise(std::function<void(GstPromise *)> send) {
  struct Reply {
    QPointer<QObject> context;
    SharedOutcome<std::shared_ptr<GstStructure>> outcome;
  };
  auto *reply = new Reply{context_, {}};
  auto outcome = reply->outcome;
  GstPromise *promise = gst_promise_new_with_change_func(
      [](GstPromise *promise, gpointer data) {
        auto *reply = static_cast<Reply *>(data);
        const GstStructure *structure =
            gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
        std::shared_ptr<GstStructure> copy(structure != nullptr ? gst_structure_copy(structure) : nullptr,
                                           [](GstStructure *s) {
                                             if (s != nullptr) gst_structure_free(s);
                                           });
        auto outcome = reply->outcome;
        if (reply->context) postToUi(reply->context, [outcome, copy]() mutable { outcome.succeed(copy); });
      },
      reply, [](gpointer data) { delete static_cast<Reply *>(data); });
  QTimer::singleShot(kPromiseTimeout, context_, [outcome]() mutable {
    outcome.fail(std::make_exception_ptr(EngineError{"engine_timeout", "The WebRTC engine did not answer in time."}));
  });
  send(promise);
  gst_promise_unref(promise);
  auto structure = co_await outcome.wait();
  if (structure) {
    const GValue *errorValue = gst_structure_get_value(structure.get(), "error");
    if (errorValue != nullptr && G_VALUE_HOLDS(errorValue, G_TYPE_ERROR)) {
      const GError *error = static_cast<const GError *>(g_value_get_boxed(errorValue));
      throw EngineError{"operation_failed", error != nullptr ? error->message : "The operation failed."};
    }
  }
  co_return structure ? gst_structure_copy(structure.get()) : nullptr;
}

QCoro::Task<Json> GstPeerConnection::createOffer(Json constraints) { return createDescription(true, std::move(constraints)); }
QCoro::Task<Json> GstPeerConnection::createAnswer(Json constraints) {
  return createDescription(false, std::move(constraints));
}

QCoro::Task<Json> GstPeerConnection::createDescription(bool offer, Json constraints) {
  if (closed_) fail("peer_connection_closed", "The peer connection is closed.");
  if (offer) {
    // Legacy receive constraints add a receiving transceiver for a kind that has none.
    auto mandatory = constraints.is_object() ? constraints.find("mandatory") : constraints.end();
    if (constraints.is_object() && mandatory != constraints.end() && mandatory->is_object()) {
      for (const auto &[key, kind] : {std::pair{"OfferToReceiveVideo", "video"}, std::pair{"OfferToReceiveAudio", "audio"}}) {
        auto wanted = mandatory->find(key);
        if (wanted == mandatory->end() || !wanted->is_boolean() || !wanted->get<bool>()) continue;
        bool present = std::any_of(transceivers_.begin(), transceivers_.end(),
                                   [&](const auto &t) { return t->kind == QLatin1String(kind); });
        if (!present) newTransceiver(QString::fromLatin1(kind), QStringLiteral("recvonly"));
      }
    }
    bindForOffer();
  }
  GstStructure *options = gst_structure_new_empty("options");
  if (offer && iceRestartPending_) {
    gst_structure_set(options, "ice-restart", G_TYPE_BOOLEAN, TRUE, nullptr);
    iceRestartPending_ = false;
  }
  auto self = shared_from_this();
  GstElement *webrtc = webrtc_;
  // g++ 12 may destroy a temporary inside a co_await expression twice: build the task first.
  auto replyTask = awaitPromise([webrtc, offer, options](GstPromise *promise) {
    g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", options, promise);
    gst_structure_free(options);
  });
  GstStructure *reply = co_await std::move(replyTask);
  if (reply == nullptr) fail("operation_failed", "The engine produced no session description.");
  GstWebRTCSessionDescription *description = nullptr;
  gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  gst_structure_free(reply);
  if (description == nullptr) fail("operation_failed", "The engine produced no session description.");
  gchar *sdp = gst_sdp_message_as_text(description->sdp);
  Json result{{"sdp", std::string(sdp)}, {"type", offer ? "offer" : "answer"}};
  g_free(sdp);
  gst_webrtc_session_description_free(description);
  co_return result;
}

QCoro::Task<> GstPeerConnection::setLocalDescription(Json description) { return setDescription(true, std::move(description)); }
QCoro::Task<> GstPeerConnection::setRemoteDescription(Json description) {
  return setDescription(false, std::move(description));
}

QCoro::Task<> GstPeerConnection::setDescription(bool local, Json description) {
  if (closed_) fail("peer_connection_closed", "The peer connection is closed.");
  const QString sdpText = text(description, "sdp");
  const QString type = text(description, "type");
  GstWebRTCSDPType sdpType;
  if (type == QLatin1String("offer")) {
    sdpType = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (type == QLatin1String("answer")) {
    sdpType = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else {
    fail("invalid_description", "The session description type is not an offer or an answer.");
  }
  GstSDPMessage *message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(sdpText.toUtf8().constData()),
                                   static_cast<guint>(sdpText.toUtf8().size()), message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0) {
    gst_sdp_message_free(message);
    fail("invalid_description", "The session description could not be read.");
  }
  if (!local && sdpType == GST_WEBRTC_SDP_TYPE_OFFER) {
    try {
      bindForRemoteOffer(sdpText);
    } catch (...) {
      gst_sdp_message_free(message);
      throw;
    }
  }
  GstWebRTCSessionDescription *sessionDescription = gst_webrtc_session_description_new(sdpType, message);
  auto self = shared_from_this();
  GstElement *webrtc = webrtc_;
  auto replyTask = awaitPromise([webrtc, local, sessionDescription](GstPromise *promise) {
    g_signal_emit_by_name(webrtc, local ? "set-local-description" : "set-remote-description", sessionDescription, promise);
    gst_webrtc_session_description_free(sessionDescription);
  });
  GstStructure *reply = co_await std::move(replyTask);
  if (reply != nullptr) gst_structure_free(reply);
  std::vector<QString> mids;
  for (const auto &media : sdpMedia(sdpText)) mids.push_back(media.mid);
  if (local) {
    localMids_ = std::move(mids);
  } else {
    remoteMids_ = std::move(mids);
    remoteSdp_ = sdpText;
  }
}

void GstPeerConnection::addCandidate(const Json &candidate) {
  if (closed_) fail("peer_connection_closed", "The peer connection is closed.");
  const QString line = text(candidate, "candidate").trimmed();
  if (line.isEmpty()) return;  // end of candidates
  std::optional<guint> mline;
  if (auto it = candidate.find("sdpMLineIndex"); it != candidate.end() && it->is_number_integer()) {
    const qint64 index = it->get<qint64>();
    if (index < 0 || index > 1024) fail("invalid_candidate", "The candidate names no m-line.");
    mline = static_cast<guint>(index);
  } else {
    const QString mid = text(candidate, "sdpMid");
    for (std::size_t i = 0; i < remoteMids_.size(); ++i) {
      if (!mid.isEmpty() && remoteMids_[i] == mid) mline = static_cast<guint>(i);
    }
  }
  if (!mline) fail("invalid_candidate", "The candidate names no m-line.");
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", *mline, line.toUtf8().constData());
}

bool GstPeerConnection::setVolume(const QString &trackId, double volume) {
  auto it = remoteTracks_.find(trackId);
  if (it == remoteTracks_.end() || it->second.volume == nullptr) return false;
  g_object_set(it->second.volume, "volume", std::clamp(volume, 0.0, 10.0), nullptr);
  return true;
}

QCoro::Task<Json> GstPeerConnection::getStats(std::optional<QString> trackId) {
  if (closed_) co_return Json{{"stats", Json::array()}};
  GstElement *webrtc = webrtc_;
  auto self = shared_from_this();
  auto replyTask = awaitPromise([webrtc](GstPromise *promise) {
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
  });
  GstStructure *reply = co_await std::move(replyTask);
  if (reply == nullptr || closed_) {
    if (reply != nullptr) gst_structure_free(reply);
    co_return Json{{"stats", Json::array()}};
  }
  Transceiver *sender = nullptr;
  if (trackId) {
    for (auto &transceiver : transceivers_) {
      if (transceiver->track && transceiver->track->id() == *trackId) sender = transceiver.get();
    }
  }
  Json reports = Json::array();
  std::optional<double> roundTrip;
  std::optional<double> fractionLost;
  std::optional<qint64> bytesSent;
  double timestampMs = 0;
  QString outboundId;
  QString transportId;
  QString selectedPairId;
  const int fields = gst_structure_n_fields(reply);
  for (int i = 0; i < fields; ++i) {
    const GValue *value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure *stats = gst_value_get_structure(value);
    GstWebRTCStatsType type;
    if (!gst_structure_get_enum(stats, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint *>(&type))) continue;
    const gchar *id = gst_structure_get_string(stats, "id");
    double timestamp = 0;
    gst_structure_get_double(stats, "timestamp", &timestamp);
    Json values = Json::object();
    const int count = gst_structure_n_fields(stats);
    for (int f = 0; f < count; ++f) {
      const char *name = gst_structure_nth_field_name(stats, f);
      if (g_str_equal(name, "id") || g_str_equal(name, "type") || g_str_equal(name, "timestamp")) continue;
      if (auto converted = jsonFromValue(gst_structure_get_value(stats, name))) {
        values[camelCase(name).toStdString()] = *converted;
      }
    }
    guint ssrc = 0;
    const bool hasSsrc = gst_structure_get_uint(stats, "ssrc", &ssrc);
    if (sender != nullptr && (type == GST_WEBRTC_STATS_OUTBOUND_RTP || type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP)) {
      if (!hasSsrc || ssrc != sender->ssrc) continue;
      values["kind"] = sender->kind.toStdString();
    }
    if (sender != nullptr && type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      outboundId = QString::fromUtf8(id != nullptr ? id : "");
      if (values.contains("bytesSent") && values["bytesSent"].is_number_integer()) bytesSent = values["bytesSent"].get<qint64>();
      timestampMs = timestamp;
    }
    if (sender != nullptr && type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
      if (values.contains("roundTripTime") && values["roundTripTime"].is_number()) {
        roundTrip = values["roundTripTime"].get<double>();
      }
      if (values.contains("fractionLost") && values["fractionLost"].is_number()) {
        fractionLost = values["fractionLost"].get<double>();
      }
    }
    if (type == GST_WEBRTC_STATS_TRANSPORT && id != nullptr) {
      transportId = QString::fromUtf8(id);
      if (values.contains("selectedCandidatePairId") && values["selectedCandidatePairId"].is_string()) {
        selectedPairId = QString::fromStdString(values["selectedCandidatePairId"].get<std::string>());
      }
    }
    if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
      // Selection is the engine's own statement below; webrtcbin's pair reports carry no verdict.
      values.erase("selected");
      values.erase("nominated");
      values.erase("state");
    }
    reports.push_back(Json{{"id", id != nullptr ? id : ""}, {"type", statsTypeText(type)}, {"timestamp", timestamp},
                           {"values", values}});
  }
  gst_structure_free(reply);

  if (sender != nullptr && sender->kind == QLatin1String("video")) {
    // The sender's own estimate over RTCP feedback: loss-based, like the loss controller of
    // congestion control, bounded by the configured maximum.
    const double ceiling = sender->encoding.contains("maxBitrate") ? sender->encoding["maxBitrate"].get<double>() : 2500000.0;
    if (sender->availableBitrate <= 0) sender->availableBitrate = ceiling;
    if (fractionLost) {
      if (*fractionLost > 0.10) {
        sender->availableBitrate = std::max(50000.0, sender->availableBitrate * (1.0 - 0.5 * *fractionLost));
      } else if (*fractionLost < 0.02) {
        sender->availableBitrate = std::min(ceiling, sender->availableBitrate * 1.08 + 1000.0);
      }
    }
    sender->availableBitrate = std::min(sender->availableBitrate, ceiling * 1.5);
    const QString reason = sender->availableBitrate < ceiling * 0.95 ? QStringLiteral("bandwidth") : QStringLiteral("none");
    for (auto &report : reports) {
      if (report["type"] == "outbound-rtp" && report["id"] == outboundId.toStdString()) {
        report["values"]["qualityLimitationReason"] = reason.toStdString();
      }
    }
    if (bytesSent) {
      sender->lastBytesSent = bytesSent;
      sender->lastStatsAt = timestampMs;
    }
    Json pair{{"selected", true}, {"nominated", true}, {"state", "succeeded"},
              {"availableOutgoingBitrate", std::floor(sender->availableBitrate)}};
    if (roundTrip) pair["currentRoundTripTime"] = *roundTrip;
    if (!transportId.isEmpty()) pair["transportId"] = transportId.toStdString();
    // The selected pair: webrtcbin's own report of it when there is one, else a report of its own.
    const std::string pairId =
        (selectedPairId.isEmpty() ? id_ + QStringLiteral("-selected-pair") : selectedPairId).toStdString();
    bool merged = false;
    for (auto &report : reports) {
      if (report["type"] == "candidate-pair" && report["id"] == pairId) {
        for (const auto &[key, value] : pair.items()) report["values"][key] = value;
        merged = true;
      }
    }
    if (!merged) {
      reports.push_back(Json{{"id", pairId}, {"type", "candidate-pair"}, {"timestamp", timestampMs}, {"values", pair}});
    }
  }
  co_return Json{{"stats", reports}};
}

// ---- streaming threads ----

void GstPeerConnection::onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data) {
  auto *ctx = static_cast<SignalContext *>(data);
  const QString text = QString::fromUtf8(candidate);
  auto owner = ctx->owner;
  if (!ctx->context) return;
  postToUi(ctx->context, [owner, mline, text] {
    auto self = owner.lock();
    if (!self || self->closed_) return;
    Json candidateMap{{"candidate", text.toStdString()},
                      {"sdpMid", mline < self->localMids_.size() ? Json(self->localMids_[mline].toStdString()) : Json(nullptr)},
                      {"sdpMLineIndex", static_cast<qint64>(mline)}};
    self->emitEvent_(Json{{"event", "onCandidate"}, {"candidate", candidateMap}});
  });
}

void GstPeerConnection::onStateNotify(GObject *object, GParamSpec *spec, gpointer data) {
  auto *ctx = static_cast<SignalContext *>(data);
  const std::string property = g_param_spec_get_name(spec);
  Json event;
  if (property == "connection-state") {
    GstWebRTCPeerConnectionState state;
    g_object_get(object, "connection-state", &state, nullptr);
    event = Json{{"event", "peerConnectionState"}, {"state", connectionStateText(state)}};
  } else if (property == "ice-connection-state") {
    GstWebRTCICEConnectionState state;
    g_object_get(object, "ice-connection-state", &state, nullptr);
    event = Json{{"event", "iceConnectionState"}, {"state", iceConnectionStateText(state)}};
  } else if (property == "ice-gathering-state") {
    GstWebRTCICEGatheringState state;
    g_object_get(object, "ice-gathering-state", &state, nullptr);
    const char *names[] = {"new", "gathering", "complete"};
    event = Json{{"event", "iceGatheringState"}, {"state", names[std::clamp(static_cast<int>(state), 0, 2)]}};
  } else {
    GstWebRTCSignalingState state;
    g_object_get(object, "signaling-state", &state, nullptr);
    const char *names[] = {"stable", "closed", "have-local-offer", "have-remote-offer", "have-local-pranswer",
                           "have-remote-pranswer"};
    event = Json{{"event", "signalingState"}, {"state", names[std::clamp(static_cast<int>(state), 0, 5)]}};
  }
  auto owner = ctx->owner;
  if (!ctx->context) return;
  postToUi(ctx->context, [owner, event] {
    auto self = owner.lock();
    if (!self || self->closed_) return;
    self->emitEvent_(event);
  });
}

void GstPeerConnection::onPadAdded(GstElement *, GstPad *pad, gpointer data) {
  auto *ctx = static_cast<SignalContext *>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps *caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure *structure = caps != nullptr && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  const QString media = structure != nullptr ? QString::fromUtf8(gst_structure_get_string(structure, "media")) : QString();
  const QString encoding =
      structure != nullptr ? QString::fromUtf8(gst_structure_get_string(structure, "encoding-name")).toUpper() : QString();
  if (caps != nullptr) gst_caps_unref(caps);

  std::string description;
  const bool video = media == QLatin1String("video");
  if (video && encoding == QLatin1String("H264")) {
    const QString decoder = ctx->options.h264Decoder.value_or(QStringLiteral("openh264dec"));
    description = "rtph264depay request-keyframe=true wait-for-keyframe=true ! h264parse ! " + decoder.toStdString();
  } else if (video && encoding == QLatin1String("VP8")) {
    description = "rtpvp8depay ! vp8dec";
  } else if (!video && encoding == QLatin1String("OPUS")) {
    description = "rtpopusdepay ! opusdec";
  } else {
    description = "fakesink sync=false";
  }
  if (video) {
    description += " ! videoconvert ! video/x-raw,format=BGRx ! appsink name=sink sync=false max-buffers=2 drop=true";
  } else if (encoding == QLatin1String("OPUS")) {
    description += std::string(" ! audioconvert ! audioresample ! volume name=volume ! ") +
                   (ctx->options.audioOutput ? "autoaudiosink" : "fakesink sync=false");
  }
  description = "queue ! " + description;
  GError *error = nullptr;
  GstElement *bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (bin == nullptr || error != nullptr) {
    if (error != nullptr) g_error_free(error);
    if (bin != nullptr) gst_object_unref(bin);
    return;
  }
  RemoteTrack track;
  track.hub = std::make_shared<MediaTrackHub>(freshId("remote-"), video ? QStringLiteral("video") : QStringLiteral("audio"),
                                              video ? QStringLiteral("remote video") : QStringLiteral("remote audio"));
  if (GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "sink"); sink != nullptr) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink *appsink, gpointer hub) -> GstFlowReturn {
      GstSample *sample = gst_app_sink_pull_sample(appsink);
      if (sample == nullptr) return GST_FLOW_OK;
      (*static_cast<std::shared_ptr<MediaTrackHub> *>(hub))->push(sample);
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<MediaTrackHub>(track.hub),
                               [](gpointer hub) { delete static_cast<std::shared_ptr<MediaTrackHub> *>(hub); });
    gst_object_unref(sink);
  }
  if (GstElement *volume = gst_bin_get_by_name(GST_BIN(bin), "volume"); volume != nullptr) {
    track.volume = volume;  // kept until the pipeline goes
    gst_object_unref(volume);
  }
  gst_bin_add(GST_BIN(ctx->pipeline), bin);
  GstPad *sinkPad = gst_element_get_static_pad(bin, "sink");
  gst_element_sync_state_with_parent(bin);
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);

  GstWebRTCRTPTransceiver *native = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver") != nullptr) {
    g_object_get(pad, "transceiver", &native, nullptr);
  }
  std::optional<QString> mid;
  if (native != nullptr) {
    gchar *midText = nullptr;
    g_object_get(native, "mid", &midText, nullptr);
    if (midText != nullptr) {
      mid = QString::fromUtf8(midText);
      g_free(midText);
    }
  }
  auto owner = ctx->owner;
  if (!ctx->context) {
    if (native != nullptr) gst_object_unref(native);
    return;
  }
  postToUi(ctx->context, [owner, track, mid, native] {
    auto self = owner.lock();
    if (self && !self->closed_) self->registerRemoteTrack(track, mid, native);
    if (native != nullptr) gst_object_unref(native);
  });
}

void GstPeerConnection::registerRemoteTrack(RemoteTrack track, std::optional<QString> mid,
                                            GstWebRTCRTPTransceiver *native) {
  QString streamId;
  if (mid) streamId = msidStreamFor(remoteSdp_, *mid);
  if (streamId.isEmpty() || streamId == QLatin1String("-")) streamId = id_ + QStringLiteral("-remote-stream");
  track.streamId = streamId;
  const QString trackId = track.hub->id();
  remoteTracks_[trackId] = track;
  Transceiver *transceiver = native != nullptr ? byNative(native) : nullptr;
  if (transceiver != nullptr) transceiver->receivedTrackId = trackId;

  auto trackMap = [](const RemoteTrack &remote) {
    return Json{{"id", remote.hub->id().toStdString()},
                {"label", remote.hub->label().toStdString()},
                {"kind", remote.hub->kind().toStdString()},
                {"enabled", true}};
  };
  Json audio = Json::array();
  Json videoTracks = Json::array();
  for (const auto &[id, remote] : remoteTracks_) {
    if (remote.streamId != streamId) continue;
    (remote.hub->isVideo() ? videoTracks : audio).push_back(trackMap(remote));
  }
  Json stream{{"streamId", streamId.toStdString()}, {"ownerTag", id_.toStdString()}, {"audioTracks", audio},
              {"videoTracks", videoTracks}};
  Json receiver = transceiver != nullptr ? receiverMap(*transceiver)
                                         : Json{{"receiverId", (trackId + QStringLiteral("-receiver")).toStdString()},
                                                {"track", trackMap(track)},
                                                {"rtpParameters",
                                                 Json{{"transactionId", nullptr},
                                                      {"rtcp", Json{{"cname", nullptr}, {"reducedSize", false}}},
                                                      {"headerExtensions", Json::array()},
                                                      {"encodings", Json::array()},
                                                      {"codecs", Json::array()},
                                                      {"degradationPreference", "balanced"}}}};
  emitEvent_(Json{{"event", "onTrack"},
                  {"streams", Json::array({stream})},
                  {"transceiver", transceiver != nullptr ? transceiverMap(*transceiver) : Json(nullptr)},
                  {"receiver", receiver},
                  {"track", trackMap(track)}});
}

}  // namespace qf::gst
