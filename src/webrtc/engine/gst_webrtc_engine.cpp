#include "webrtc/engine/gst_webrtc_engine.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "webrtc/engine/gst_audio_level_meter.h"
#include "webrtc/engine/gst_capture_source.h"
#include "webrtc/engine/gst_media_recorder.h"
#include "webrtc/engine/gst_peer_connection.h"
#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/gst_runtime.h"
#include "webrtc/engine/media_track_hub.h"

#include <gst/video/video.h>

#include <QBuffer>
#include <QDir>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <cmath>

namespace qf {

using gst::EngineError;

namespace {

constexpr auto kFirstSampleTimeout = std::chrono::seconds(10);
const char kTestCamera[] = "quillfence-test-camera";
const char kTestMicrophone[] = "quillfence-test-microphone";

[[noreturn]] void fail(const char *code, const std::string &message) { throw EngineError{code, message}; }

QString textArgument(const Json &arguments, const char *key, bool required = true) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string()) return QString::fromStdString(it->get<std::string>());
  }
  if (required) fail("invalid_arguments", std::string("The argument ") + key + " is missing.");
  return {};
}

qint64 integerArgument(const Json &arguments, const char *key) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end() && it->is_number_integer()) return it->get<qint64>();
  }
  fail("invalid_arguments", std::string("The argument ") + key + " is missing.");
}

// A constraint value: a number, a numeric text, or a map with "ideal", "exact" or "min".
std::optional<int> constraintNumber(const Json &value) {
  if (value.is_number()) return static_cast<int>(std::lround(value.get<double>()));
  if (value.is_string()) {
    bool ok = false;
    const double number = QString::fromStdString(value.get<std::string>()).toDouble(&ok);
    if (ok && std::isfinite(number)) return static_cast<int>(std::lround(number));
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const char *key : {"exact", "ideal", "min"}) {
      if (value.contains(key)) return constraintNumber(value[key]);
    }
  }
  return std::nullopt;
}

bool wanted(const Json &constraints, const char *kind) {
  auto it = constraints.find(kind);
  if (it == constraints.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_object();
}

Json hubTrackMap(const gst::MediaTrackHub &hub, const Json &settings) {
  return Json{{"id", hub.id().toStdString()},
              {"label", hub.label().toStdString()},
              {"kind", hub.kind().toStdString()},
              {"enabled", hub.enabled()},
              {"settings", settings}};
}

QImage imageFromSample(GstSample *sample) {
  GstCaps *caps = gst_sample_get_caps(sample);
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRx) {
    return {};
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return {};
  QImage image(static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_INFO_WIDTH(&info),
               GST_VIDEO_INFO_HEIGHT(&info), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_RGB32);
  QImage copy = image.copy();
  gst_video_frame_unmap(&frame);
  return copy;
}

}  // namespace

struct GstWebRtcEngine::LocalTrack {
  std::shared_ptr<gst::MediaTrackHub> hub;
  std::unique_ptr<gst::GstCaptureSource> source;
  Json settings;
};

struct GstWebRtcEngine::LocalStream {
  std::vector<QString> trackIds;
};

struct GstWebRtcEngine::Renderer {
  struct Shared {
    std::atomic<bool> pending{false};
    int width = 0;  // UI thread
    int height = 0;
    bool firstFrame = true;
  };
  qint64 textureId = 0;
  std::shared_ptr<gst::MediaTrackHub> hub;
  int token = 0;
  std::shared_ptr<Shared> shared;
};

struct GstWebRtcEngine::Recorder {
  QString token;
  std::unique_ptr<gst::GstMediaRecorder> recorder;
  std::optional<SharedOutcome<Json>> stopping;
};

struct GstWebRtcEngine::ReleasedRecorder {
  QString token;
  Json receipt;
};

GstWebRtcEngine::GstWebRtcEngine(GstWebRtcEngineConfiguration configuration, QObject *parent)
    : WebRtcEngineChannel(parent), configuration_(configuration) {
  gst::ensureGstreamerReady();
}

GstWebRtcEngine::~GstWebRtcEngine() {
  monitors_.clear();
  recorders_.clear();
  for (auto &[id, renderer] : renderers_) setRendererSource(*renderer, nullptr);
  renderers_.clear();
  for (auto &[id, peer] : peers_) peer->close();
  peers_.clear();
  tracks_.clear();
}

int GstWebRtcEngine::livePipelineCount() { return gst::livePipelineCount(); }

QCoro::Task<Json> GstWebRtcEngine::invokeMethod(QString method, Json arguments) {
  try {
    co_return co_await dispatch(std::move(method), std::move(arguments));
  } catch (const EngineError &error) {
    throw WebRtcPlatformException(error.code, error.message);
  }
}

bool GstWebRtcEngine::useTestPatterns() {
  using Source = GstWebRtcEngineConfiguration::CaptureSource;
  if (configuration_.captureSource != Source::automatic) {
    return configuration_.captureSource == Source::testPatterns;
  }
  if (!testPatterns_) {
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList *devices = gst_device_monitor_get_devices(monitor);
    testPatterns_ = devices == nullptr;
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
  }
  return *testPatterns_;
}

Json GstWebRtcEngine::getSources() {
  Json sources = Json::array();
  if (useTestPatterns()) {
    sources.push_back(Json{{"deviceId", kTestCamera}, {"groupId", nullptr}, {"kind", "videoinput"}, {"label", "Test camera"}});
    sources.push_back(
        Json{{"deviceId", kTestMicrophone}, {"groupId", nullptr}, {"kind", "audioinput"}, {"label", "Test microphone"}});
    return Json{{"sources", sources}};
  }
  GstDeviceMonitor *monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  GList *devices = gst_device_monitor_get_devices(monitor);
  for (GList *item = devices; item != nullptr; item = item->next) {
    GstDevice *device = GST_DEVICE(item->data);
    const bool video = gst_device_has_classes(device, "Video/Source");
    GstStructure *properties = gst_device_get_properties(device);
    const gchar *id = nullptr;
    if (properties != nullptr) {
      for (const char *key : {"api.v4l2.path", "device.path", "node.name", "device.name"}) {
        if ((id = gst_structure_get_string(properties, key)) != nullptr) break;
      }
    }
    gchar *name = gst_device_get_display_name(device);
    if (id != nullptr) {
      sources.push_back(Json{{"deviceId", id}, {"groupId", nullptr}, {"kind", video ? "videoinput" : "audioinput"},
                             {"label", name != nullptr ? name : ""}});
    }
    g_free(name);
    if (properties != nullptr) gst_structure_free(properties);
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  return Json{{"sources", sources}};
}

QCoro::Task<Json> GstWebRtcEngine::getUserMedia(Json constraints) {
  if (!constraints.is_object()) fail("TypeError", "The media constraints are not a map.");
  const bool audio = wanted(constraints, "audio");
  const bool video = wanted(constraints, "video");
  if (!audio && !video) fail("TypeError", "Neither audio nor video was requested.");
  const bool test = useTestPatterns();
  std::vector<std::pair<QString, QString>> known;  // device id -> kind
  const Json sources = getSources();
  for (const auto &source : sources["sources"]) {
    known.emplace_back(QString::fromStdString(source["deviceId"].get<std::string>()),
                       QString::fromStdString(source["kind"].get<std::string>()));
  }
  auto requireKnown = [&](const QString &id, const char *kind) {
    for (const auto &[deviceId, deviceKind] : known) {
      if (deviceId == id && deviceKind == QLatin1String(kind)) return;
    }
    fail("NotFoundError", "Requested device not found");
  };

  const QString streamId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  std::vector<std::unique_ptr<LocalTrack>> created;
  if (video) {
    gst::VideoCaptureRequest request;
    request.testPattern = test;
    std::optional<QString> deviceId;
    const Json &videoConstraints = constraints["video"];
    if (videoConstraints.is_object()) {
      if (auto it = videoConstraints.find("width"); it != videoConstraints.end()) request.width = constraintNumber(*it).value_or(request.width);
      if (auto it = videoConstraints.find("height"); it != videoConstraints.end()) request.height = constraintNumber(*it).value_or(request.height);
      if (auto it = videoConstraints.find("frameRate"); it != videoConstraints.end()) request.frameRate = constraintNumber(*it).value_or(request.frameRate);
      if (auto it = videoConstraints.find("mandatory"); it != videoConstraints.end() && it->is_object()) {
        if (it->contains("minWidth")) request.width = constraintNumber((*it)["minWidth"]).value_or(request.width);
        if (it->contains("minHeight")) request.height = constraintNumber((*it)["minHeight"]).value_or(request.height);
        if (it->contains("minFrameRate")) request.frameRate = constraintNumber((*it)["minFrameRate"]).value_or(request.frameRate);
      }
      if (auto it = videoConstraints.find("deviceId"); it != videoConstraints.end() && it->is_string()) {
        deviceId = QString::fromStdString(it->get<std::string>());
      }
    }
    if (request.width < 16 || request.width > 3840 || request.height < 16 || request.height > 2160 ||
        request.frameRate < 1 || request.frameRate > 60) {
      fail("OverconstrainedError", "The requested capture size is not supported.");
    }
    request.width &= ~1;
    request.height &= ~1;
    if (deviceId) {
      requireKnown(*deviceId, "videoinput");  // only listed devices reach the capture element
      if (!test) request.devicePath = deviceId;
    }
    auto track = std::make_unique<LocalTrack>();
    track->hub = std::make_shared<gst::MediaTrackHub>(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                      QStringLiteral("video"),
                                                      test ? QStringLiteral("Test camera") : QStringLiteral("Camera"));
    try {
      track->source = gst::GstCaptureSource::video(request, track->hub);
    } catch (const std::exception &) {
      fail("NotReadableError", "The camera could not be opened.");
    }
    track->settings = Json{{"deviceId", deviceId.value_or(test ? QString(kTestCamera) : QString()).toStdString()},
                           {"width", request.width},
                           {"height", request.height},
                           {"frameRate", request.frameRate}};
    created.push_back(std::move(track));
  }
  if (audio) {
    gst::AudioCaptureRequest request;
    request.testPattern = test;
    const Json &audioConstraints = constraints["audio"];
    if (audioConstraints.is_object()) {
      if (auto it = audioConstraints.find("deviceId"); it != audioConstraints.end() && it->is_string()) {
        const QString deviceId = QString::fromStdString(it->get<std::string>());
        requireKnown(deviceId, "audioinput");
        if (!test) request.device = deviceId;
      }
    }
    auto track = std::make_unique<LocalTrack>();
    track->hub = std::make_shared<gst::MediaTrackHub>(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                      QStringLiteral("audio"),
                                                      test ? QStringLiteral("Test microphone") : QStringLiteral("Microphone"));
    try {
      track->source = gst::GstCaptureSource::audio(request, track->hub);
    } catch (const std::exception &) {
      fail("NotReadableError", "The microphone could not be opened.");
    }
    track->settings = Json{{"deviceId", request.device.value_or(test ? QString(kTestMicrophone) : QString()).toStdString()},
                           {"sampleRate", 48000},
                           {"channelCount", 1}};
    created.push_back(std::move(track));
  }

  // Each track must deliver its first sample before the stream is handed out.
  std::vector<SharedOutcome<bool>> started;
  for (auto &track : created) {
    SharedOutcome<bool> first;
    started.push_back(first);
    track->source->start(
        this, [first]() mutable { first.succeed(true); },
        [first](QString message) mutable {
          first.fail(std::make_exception_ptr(EngineError{"NotReadableError", message.toStdString()}));
        });
    QTimer::singleShot(kFirstSampleTimeout, this, [first]() mutable {
      first.fail(std::make_exception_ptr(EngineError{"NotReadableError", "The capture device delivered nothing."}));
    });
  }
  QPointer<GstWebRtcEngine> self(this);
  std::exception_ptr failure;
  for (auto &first : started) {
    try {
      co_await first.wait();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (!self) co_return Json(nullptr);
  if (failure) {
    for (auto &track : created) track->source->stop();
    std::rethrow_exception(failure);
  }
  Json audioTracks = Json::array();
  Json videoTracks = Json::array();
  LocalStream stream;
  for (auto &track : created) {
    (track->hub->isVideo() ? videoTracks : audioTracks).push_back(hubTrackMap(*track->hub, track->settings));
    stream.trackIds.push_back(track->hub->id());
    tracks_[track->hub->id()] = std::move(track);
  }
  streams_[streamId] = std::move(stream);
  co_return Json{{"streamId", streamId.toStdString()}, {"audioTracks", audioTracks}, {"videoTracks", videoTracks}};
}

std::shared_ptr<gst::GstPeerConnection> GstWebRtcEngine::peer(const Json &arguments) {
  auto it = peers_.find(textArgument(arguments, "peerConnectionId"));
  if (it == peers_.end()) fail("peer_connection_not_found", "No peer connection has that identifier.");
  return it->second;
}

std::shared_ptr<gst::MediaTrackHub> GstWebRtcEngine::findTrack(const QString &trackId, const QString &owner) {
  if (auto it = tracks_.find(trackId); it != tracks_.end()) return it->second->hub;
  for (const auto &[id, pc] : peers_) {
    if (!owner.isEmpty() && owner != QLatin1String("local") && owner != id) continue;
    if (auto remote = pc->remoteTracks().find(trackId); remote != pc->remoteTracks().end()) return remote->second.hub;
  }
  return nullptr;
}

void GstWebRtcEngine::setRendererSource(Renderer &renderer, std::shared_ptr<gst::MediaTrackHub> hub) {
  if (renderer.token != 0 && renderer.hub) renderer.hub->removeSink(renderer.token);
  renderer.token = 0;
  renderer.hub = std::move(hub);
  // A fresh shared block: pictures of the previous source still queued are dropped on arrival.
  renderer.shared = std::make_shared<Renderer::Shared>();
  if (!renderer.hub || !renderer.hub->isVideo()) return;
  auto shared = renderer.shared;
  const qint64 textureId = renderer.textureId;
  QPointer<GstWebRtcEngine> self(this);
  renderer.token = renderer.hub->addSink([self, shared, textureId](GstSample *sample) {
    if (shared->pending.exchange(true)) return;  // the UI has not taken the previous picture yet
    QImage image = imageFromSample(sample);
    if (image.isNull()) {
      shared->pending = false;
      return;
    }
    gst::postToUi(self, [self, shared, textureId, image] {
      shared->pending = false;
      if (!self) return;
      auto it = self->renderers_.find(textureId);
      if (it == self->renderers_.end() || it->second->shared != shared) return;
      if (image.width() != shared->width || image.height() != shared->height) {
        shared->width = image.width();
        shared->height = image.height();
        emit self->textureEvent(textureId, Json{{"event", "didTextureChangeVideoSize"},
                                                {"id", textureId},
                                                {"width", static_cast<double>(image.width())},
                                                {"height", static_cast<double>(image.height())}});
      }
      if (shared->firstFrame) {
        shared->firstFrame = false;
        emit self->textureEvent(textureId, Json{{"event", "didTextureChangeRotation"}, {"id", textureId}, {"rotation", 0}});
        emit self->textureEvent(textureId, Json{{"event", "didFirstFrameRendered"}, {"id", textureId}});
      }
      emit self->textureFrame(textureId, image);
    });
  });
}

Json GstWebRtcEngine::captureFrame(const Json &arguments) {
  auto hub = findTrack(textArgument(arguments, "trackId"), textArgument(arguments, "peerConnectionId", false));
  if (!hub || !hub->isVideo()) fail("track_not_found", "No video track has that identifier.");
  GstSample *sample = hub->lastSample();
  if (sample == nullptr) fail("no_frame", "The track has not delivered a frame yet.");
  QImage image = imageFromSample(sample);
  gst_sample_unref(sample);
  if (image.isNull()) fail("no_frame", "The track's frame could not be read.");
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) fail("encoding_failed", "The frame could not be encoded.");
  return Json::binary(std::vector<std::uint8_t>(png.begin(), png.end()));
}

QCoro::Task<Json> GstWebRtcEngine::startRecorder(Json arguments) {
  const QString path = textArgument(arguments, "path");
  const QString trackId = textArgument(arguments, "videoTrackId");
  const QString scope = textArgument(arguments, "trackScope");
  const qint64 recorderId = integerArgument(arguments, "recorderId");
  const QString token = textArgument(arguments, "recorderToken");
  if (integerArgument(arguments, "releaseProtocol") != 1) fail("invalid_arguments", "Unknown release protocol.");
  if (recorders_.contains(recorderId) || released_.contains(recorderId)) {
    fail("recorder_exists", "A recorder with that identity exists.");
  }
  if (!QDir::isAbsolutePath(path) || path.contains(QChar(0))) fail("invalid_path", "The recording path must be absolute.");
  std::shared_ptr<gst::MediaTrackHub> hub;
  if (scope == QLatin1String("local")) {
    if (auto it = tracks_.find(trackId); it != tracks_.end()) hub = it->second->hub;
  } else if (scope == QLatin1String("remote")) {
    hub = findTrack(trackId, textArgument(arguments, "peerConnectionId"));
  } else {
    fail("invalid_arguments", "Unknown track scope.");
  }
  if (!hub || !hub->isVideo()) fail("track_not_found", "No video track has that identifier.");
  auto receipt = [&](const char *failureCode) {
    return Json{{"releaseProtocol", 1}, {"recorderId", recorderId}, {"recorderToken", token.toStdString()},
                {"writerReleased", true}, {"clipFinalized", false}, {"failureCode", failureCode}};
  };
  auto recorder = std::make_unique<Recorder>();
  recorder->token = token;
  try {
    recorder->recorder = std::make_unique<gst::GstMediaRecorder>(this, path, hub);
  } catch (const std::exception &) {
    Json details = receipt("recording_initialization_failed");
    released_[recorderId] = std::make_unique<ReleasedRecorder>(ReleasedRecorder{token, details});
    throw WebRtcPlatformException("recording_initialization_failed", "The recorder could not be started.", details);
  }
  recorders_[recorderId] = std::move(recorder);
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::stopRecorder(Json arguments) {
  const qint64 recorderId = integerArgument(arguments, "recorderId");
  const QString token = textArgument(arguments, "recorderToken");
  if (auto done = released_.find(recorderId); done != released_.end()) {
    if (!constantTimeTextEqual(done->second->token, token)) fail("recorder_not_found", "No recorder has that identity.");
    co_return done->second->receipt;
  }
  auto it = recorders_.find(recorderId);
  if (it == recorders_.end() || !constantTimeTextEqual(it->second->token, token)) {
    fail("recorder_not_found", "No recorder has that identity.");
  }
  Recorder &recorder = *it->second;
  if (recorder.stopping) co_return co_await recorder.stopping->wait();
  recorder.stopping.emplace();
  auto stopping = *recorder.stopping;
  QPointer<GstWebRtcEngine> self(this);
  auto outcome = co_await recorder.recorder->stop();
  Json receipt{{"releaseProtocol", 1}, {"recorderId", recorderId}, {"recorderToken", token.toStdString()},
               {"writerReleased", true}, {"clipFinalized", outcome.first}};
  if (outcome.second) receipt["failureCode"] = outcome.second->toStdString();
  if (self) {
    self->released_[recorderId] = std::make_unique<ReleasedRecorder>(ReleasedRecorder{token, receipt});
    self->recorders_.erase(recorderId);
  }
  stopping.succeed(receipt);
  co_return receipt;
}

Json GstWebRtcEngine::startLevelMonitor(const Json &arguments) {
  const QString monitorId = textArgument(arguments, "monitorId");
  const QString trackId = textArgument(arguments, "trackId");
  const qint64 interval = integerArgument(arguments, "intervalMs");
  if (interval < 100 || interval > 1000) fail("invalid_arguments", "The interval is out of range.");
  if (monitors_.contains(monitorId)) fail("monitor_exists", "A monitor with that identifier runs.");
  auto track = tracks_.find(trackId);
  if (track == tracks_.end() || track->second->hub->isVideo() || !track->second->hub->enabled()) return false;
  QPointer<GstWebRtcEngine> self(this);
  try {
    monitors_[monitorId] = std::make_unique<gst::GstAudioLevelMeter>(
        this, track->second->hub, static_cast<int>(interval),
        [self, monitorId, trackId](const gst::AudioLevelMeasurement &measurement) {
          if (!self || !self->monitors_.contains(monitorId)) return;
          emit self->globalEvent(Json{{"event", "onLocalAudioLevel"},
                                      {"monitorId", monitorId.toStdString()},
                                      {"trackId", trackId.toStdString()},
                                      {"sequence", measurement.sequence},
                                      {"capturedAtMonotonicMicroseconds", measurement.capturedAtMonotonicMicroseconds},
                                      {"normalizedRms", measurement.normalizedRms},
                                      {"normalizedPeak", measurement.normalizedPeak}});
        });
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

void GstWebRtcEngine::disposeTrack(const QString &trackId) {
  auto it = tracks_.find(trackId);
  if (it == tracks_.end()) return;
  it->second->source->stop();
  tracks_.erase(it);
}

QCoro::Task<Json> GstWebRtcEngine::dispatch(QString method, Json arguments) {
  const std::string name = method.toStdString();
  if (name == "initialize") co_return Json(nullptr);
  if (name == "createPeerConnection") {
    const QString id = QStringLiteral("pc-%1-%2").arg(nextPeer_++).arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    const Json configuration = arguments.is_object() && arguments.contains("configuration") ? arguments["configuration"] : Json::object();
    gst::GstPeerConnection::Options options;
    options.audioOutput = configuration_.audioOutput;
    for (const char *decoder : {"openh264dec", "avdec_h264"}) {
      if (gst::hasElement(decoder)) {
        options.h264Decoder = QString::fromLatin1(decoder);
        break;
      }
    }
    QPointer<GstWebRtcEngine> self(this);
    auto pc = gst::GstPeerConnection::create(id, this, configuration, options, [self, id](const Json &event) {
      if (self) emit self->peerConnectionEvent(id, event);
    });
    peers_[id] = std::move(pc);
    co_return Json{{"peerConnectionId", id.toStdString()}};
  }
  if (name == "createLocalMediaStream") {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    streams_[id] = LocalStream{};
    co_return Json{{"streamId", id.toStdString()}};
  }
  if (name == "getUserMedia") {
    const Json constraints = arguments.is_object() && arguments.contains("constraints") ? arguments["constraints"] : Json();
    co_return co_await getUserMedia(constraints);
  }
  if (name == "getSources") co_return getSources();
  if (name == "mediaStreamTrackSetEnable") {
    auto hub = findTrack(textArgument(arguments, "trackId"), textArgument(arguments, "peerConnectionId", false));
    if (!hub) fail("track_not_found", "No track has that identifier.");
    auto enabled = arguments.find("enabled");
    if (enabled == arguments.end() || !enabled->is_boolean()) fail("invalid_arguments", "The argument enabled is missing.");
    hub->setEnabled(enabled->get<bool>());
    co_return Json(nullptr);
  }
  if (name == "mediaStreamTrackHasTorch") co_return false;
  if (name == "mediaStreamTrackSetTorch") fail("unsupported", "This camera has no torch.");
  if (name == "trackDispose") {
    disposeTrack(textArgument(arguments, "trackId"));
    co_return Json(nullptr);
  }
  if (name == "streamDispose") {
    const QString id = textArgument(arguments, "streamId");
    if (auto it = streams_.find(id); it != streams_.end()) {
      for (const auto &trackId : it->second.trackIds) disposeTrack(trackId);
      streams_.erase(it);
    }
    co_return Json(nullptr);
  }
  if (name == "captureFrame") co_return captureFrame(arguments);
  if (name == "setVolume") {
    const QString trackId = textArgument(arguments, "trackId");
    auto volume = arguments.find("volume");
    if (volume == arguments.end() || !volume->is_number()) fail("invalid_arguments", "The argument volume is missing.");
    bool applied = false;
    for (auto &[id, pc] : peers_) applied = pc->setVolume(trackId, volume->get<double>()) || applied;
    if (!applied) fail("track_not_found", "No received audio track has that identifier.");
    co_return Json(nullptr);
  }
  if (name == "createVideoRenderer") {
    const qint64 textureId = nextTexture_++;
    auto renderer = std::make_unique<Renderer>();
    renderer->textureId = textureId;
    renderer->shared = std::make_shared<Renderer::Shared>();
    renderers_[textureId] = std::move(renderer);
    co_return Json{{"textureId", textureId}};
  }
  if (name == "videoRendererSetSrcObject") {
    auto it = renderers_.find(integerArgument(arguments, "textureId"));
    if (it == renderers_.end()) fail("renderer_not_found", "No renderer has that texture.");
    const QString streamId = textArgument(arguments, "streamId", false);
    const QString ownerTag = textArgument(arguments, "ownerTag", false);
    const QString trackId = textArgument(arguments, "trackId", false);
    std::shared_ptr<gst::MediaTrackHub> hub;
    if (!streamId.isEmpty()) {
      if (!trackId.isEmpty() && trackId != QLatin1String("0")) {
        hub = findTrack(trackId);
      } else if (auto stream = streams_.find(streamId); stream != streams_.end()) {
        for (const auto &id : stream->second.trackIds) {
          if (auto track = tracks_.find(id); track != tracks_.end() && track->second->hub->isVideo()) {
            hub = track->second->hub;
            break;
          }
        }
      } else if (auto pc = peers_.find(ownerTag); pc != peers_.end()) {
        for (const auto &[id, remote] : pc->second->remoteTracks()) {
          if (remote.streamId == streamId && remote.hub->isVideo()) {
            hub = remote.hub;
            break;
          }
        }
      }
      if (!hub) fail("track_not_found", "The stream has no such video track.");
    }
    setRendererSource(*it->second, hub);
    co_return Json(nullptr);
  }
  if (name == "videoRendererDispose") {
    auto it = renderers_.find(integerArgument(arguments, "textureId"));
    if (it != renderers_.end()) {
      setRendererSource(*it->second, nullptr);
      renderers_.erase(it);
    }
    co_return Json(nullptr);
  }
  if (name == "startRecordToFile") co_return co_await startRecorder(arguments);
  if (name == "stopRecordToFile") co_return co_await stopRecorder(arguments);
  if (name == "acknowledgeRecorderRelease") {
    const qint64 recorderId = integerArgument(arguments, "recorderId");
    const QString token = textArgument(arguments, "recorderToken");
    if (auto done = released_.find(recorderId); done != released_.end() && constantTimeTextEqual(done->second->token, token)) {
      released_.erase(done);
    }
    co_return Json(nullptr);
  }
  if (name == "startLocalAudioLevelMonitor") co_return startLevelMonitor(arguments);
  if (name == "stopLocalAudioLevelMonitor") {
    monitors_.erase(textArgument(arguments, "monitorId"));
    co_return Json(nullptr);
  }

  // Peer connection calls.
  if (name == "createOffer" || name == "createAnswer") {
    auto pc = peer(arguments);
    const Json constraints = arguments.contains("constraints") ? arguments["constraints"] : Json::object();
    // Kept as two statements: GCC 12 mis-evaluates co_await inside a conditional expression.
    if (name == "createOffer") co_return co_await pc->createOffer(constraints);
    co_return co_await pc->createAnswer(constraints);
  }
  if (name == "setLocalDescription" || name == "setRemoteDescription") {
    auto pc = peer(arguments);
    const Json description = arguments.contains("description") ? arguments["description"] : Json::object();
    if (name == "setLocalDescription") {
      co_await pc->setLocalDescription(description);
    } else {
      co_await pc->setRemoteDescription(description);
    }
    co_return Json(nullptr);
  }
  if (name == "addCandidate") {
    peer(arguments)->addCandidate(arguments.contains("candidate") ? arguments["candidate"] : Json::object());
    co_return Json(nullptr);
  }
  if (name == "restartIce") {
    peer(arguments)->restartIce();
    co_return Json(nullptr);
  }
  if (name == "setConfiguration") {
    peer(arguments)->setConfiguration(arguments.contains("configuration") ? arguments["configuration"] : Json::object());
    co_return Json(nullptr);
  }
  if (name == "addTrack") {
    auto pc = peer(arguments);
    const QString trackId = textArgument(arguments, "trackId");
    auto track = tracks_.find(trackId);
    if (track == tracks_.end()) fail("track_not_found", "No local track has that identifier.");
    QStringList streamIds;
    if (auto list = arguments.find("streamIds"); list != arguments.end() && list->is_array()) {
      for (const auto &id : *list) {
        if (id.is_string()) streamIds << QString::fromStdString(id.get<std::string>());
      }
    }
    co_return pc->addTrack(track->second->hub, streamIds);
  }
  if (name == "addTransceiver") {
    auto pc = peer(arguments);
    const Json init = arguments.contains("transceiverInit") ? arguments["transceiverInit"] : Json::object();
    co_return pc->addTransceiver(textArgument(arguments, "mediaType"), textArgument(init, "direction"));
  }
  if (name == "getSenders") co_return peer(arguments)->getSenders();
  if (name == "getTransceivers") co_return peer(arguments)->getTransceivers();
  if (name == "rtpSenderReplaceTrack") {
    auto pc = peer(arguments);
    const QString trackId = textArgument(arguments, "trackId");
    std::shared_ptr<gst::MediaTrackHub> hub;
    if (!trackId.isEmpty()) {
      auto track = tracks_.find(trackId);
      if (track == tracks_.end()) fail("track_not_found", "No local track has that identifier.");
      hub = track->second->hub;
    }
    pc->replaceTrack(textArgument(arguments, "rtpSenderId"), hub);
    co_return Json(nullptr);
  }
  if (name == "rtpSenderSetParameters") {
    auto pc = peer(arguments);
    const Json parameters = arguments.contains("parameters") ? arguments["parameters"] : Json();
    co_return Json{{"result", pc->setParameters(textArgument(arguments, "rtpSenderId"), parameters)}};
  }
  if (name == "getStats") {
    auto pc = peer(arguments);
    std::optional<QString> trackId;
    if (arguments.contains("trackId")) trackId = textArgument(arguments, "trackId");
    co_return co_await pc->getStats(trackId);
  }
  if (name == "rtpTransceiverSetDirection") {
    peer(arguments)->setDirection(textArgument(arguments, "transceiverId"), textArgument(arguments, "direction"));
    co_return Json(nullptr);
  }
  if (name == "peerConnectionClose") {
    peer(arguments)->close();
    co_return Json(nullptr);
  }
  if (name == "peerConnectionDispose") {
    const QString id = textArgument(arguments, "peerConnectionId");
    if (auto it = peers_.find(id); it != peers_.end()) {
      auto pc = it->second;
      for (auto &[textureId, renderer] : renderers_) {
        for (const auto &[trackId, remote] : pc->remoteTracks()) {
          if (renderer->hub == remote.hub) setRendererSource(*renderer, nullptr);
        }
      }
      pc->close();
      peers_.erase(it);
    }
    co_return Json(nullptr);
  }
  fail("not_implemented", "The engine does not know that method.");
}

}  // namespace qf
