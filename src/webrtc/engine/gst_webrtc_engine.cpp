/*
 * Serves WebRTC calls that arrive as a method name and JSON arguments: invokeMethod waits for
 * GStreamer, looks the name up in methods() and turns an EngineError into the platform exception.
 * openVideoTrack and openAudioTrack build local tracks, which enter tracks_ and streams_ once
 * their capture delivers. Later calls look up a track's hub, local ones ahead of those received by
 * peers_, and hand it to a renderer, recorder or level meter. A coroutine that touches the engine
 * again after an await holds a QPointer to notice its destruction.
 */
#include "webrtc/engine/gst_webrtc_engine.h"

#include "core/async/shared_operation.h"
#include "webrtc/engine/capture_constraints.h"
#include "webrtc/engine/engine_arguments.h"
#include "webrtc/engine/engine_error.h"
#include "webrtc/engine/gst_audio_level_meter.h"
#include "webrtc/engine/gst_capture_source.h"
#include "webrtc/engine/gst_device_list.h"
#include "webrtc/engine/gst_frame_image.h"
#include "webrtc/engine/gst_peer_connection.h"
#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/gst_recorder_registry.h"
#include "webrtc/engine/gst_runtime.h"
#include "webrtc/engine/gst_shared_video_encoder.h"
#include "webrtc/engine/gst_texture_renderers.h"
#include "webrtc/engine/media_track_hub.h"

#include <QDir>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <algorithm>

namespace qf {

using gst::EngineError;
using gst::failEngine;
using gst::memberOr;
using gst::missingArgument;
using gst::optionalTextArgument;

namespace {

// Counted for each source from the moment it is started, not from the moment its result is
// awaited.
constexpr auto kFirstSampleTimeout = std::chrono::seconds(10);
// These identifiers are listed by sourceList, accepted by requireListedDevice and reported in a
// test track's settings, so the three places must agree.
const char kTestCamera[] = "quillfence-test-camera";
const char kTestMicrophone[] = "quillfence-test-microphone";

QString freshUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Only listed devices reach a capture element.
void requireListedDevice(const Json &sources, const QString &id, const char *kind) {
  // Identifier and kind must both match, so a microphone's identifier is refused when a camera is
  // asked for.
  for (const auto &source : sources["sources"]) {
    if (QString::fromStdString(source["deviceId"].get<std::string>()) == id && source["kind"] == kind) return;
  }
  failEngine("NotFoundError", "Requested device not found");
}

// The first failure of starting capture sources, or none.
struct CaptureStart {
  // Carried as a value instead of thrown, so that getUserMedia can stop the sources before it
  // rethrows.
  std::exception_ptr failure;
};

// Starts every source; each must deliver its first sample before the stream is handed out.
QCoro::Task<CaptureStart> startCaptureSources(QObject *context, std::vector<gst::GstCaptureSource *> sources) {
  // The callbacks, the timer and the loop below hold copies of one operation, so an outcome set
  // through one copy has to reach the others.
  std::vector<SharedOperation<bool>> started;
  for (gst::GstCaptureSource *source : sources) {
    SharedOperation<bool> first;
    started.push_back(first);
    // The sources start without waiting for one another, so their timeouts overlap: two silent
    // devices fail after about ten seconds, not twenty.
    source->start(
        context, [first]() mutable { first.succeed(true); },
        [first](QString message) mutable {
          first.fail(std::make_exception_ptr(EngineError{"NotReadableError", message.toStdString()}));
        });
    // The timer is not cancelled by a first sample, so it also fires for a source that works; the
    // operation must keep its first outcome.
    QTimer::singleShot(kFirstSampleTimeout, context, [first]() mutable {
      first.fail(std::make_exception_ptr(EngineError{"NotReadableError", "The capture device delivered nothing."}));
    });
  }
  CaptureStart outcome;
  // The loop goes on after a failure, so that no source is still starting when the caller cleans
  // up. The failure kept is the first in list order, not in time: with camera and microphone both
  // failing, getUserMedia reports the camera, which it puts first.
  for (auto &first : started) {
    try {
      co_await first.result();
    } catch (...) {
      if (!outcome.failure) outcome.failure = std::current_exception();
    }
  }
  co_return outcome;
}

Json hubTrackMap(const gst::MediaTrackHub &hub, const Json &settings) {
  return Json{{"id", hub.id().toStdString()},
              {"label", hub.label().toStdString()},
              {"kind", hub.kind().toStdString()},
              {"enabled", hub.enabled()},
              {"settings", settings}};
}

}  // namespace

// The hub is shared because a renderer, for one, keeps its own pointer to it and may outlive this
// entry. The capture source belongs to the track alone.
struct GstWebRtcEngine::LocalTrack {
  std::shared_ptr<gst::MediaTrackHub> hub;
  std::unique_ptr<gst::GstCaptureSource> source;
  Json settings;
};

// Identifiers, not tracks: one disposed through trackDispose stays listed here, and the lookups by
// identifier pass over it.
struct GstWebRtcEngine::LocalStream {
  std::vector<QString> trackIds;
};

const std::map<std::string, GstWebRtcEngine::Method> &GstWebRtcEngine::methods() {
  // Built once, on first use. A method missing from this table cannot be called by name, whatever
  // the class declares, and answers not_implemented.
  static const std::map<std::string, Method> table{
      {"initialize", &GstWebRtcEngine::initialize},
      {"createLocalMediaStream", &GstWebRtcEngine::createLocalMediaStream},
      {"getUserMedia", &GstWebRtcEngine::getUserMedia},
      {"getSources", &GstWebRtcEngine::getSources},
      {"mediaStreamTrackSetEnable", &GstWebRtcEngine::mediaStreamTrackSetEnable},
      {"mediaStreamTrackHasTorch", &GstWebRtcEngine::mediaStreamTrackHasTorch},
      {"mediaStreamTrackSetTorch", &GstWebRtcEngine::mediaStreamTrackSetTorch},
      {"trackDispose", &GstWebRtcEngine::trackDispose},
      {"streamDispose", &GstWebRtcEngine::streamDispose},
      {"captureFrame", &GstWebRtcEngine::captureFrame},
      {"setVolume", &GstWebRtcEngine::setVolume},
      {"createVideoRenderer", &GstWebRtcEngine::createVideoRenderer},
      {"videoRendererSetSrcObject", &GstWebRtcEngine::videoRendererSetSrcObject},
      {"videoRendererDispose", &GstWebRtcEngine::videoRendererDispose},
      {"startRecordToFile", &GstWebRtcEngine::startRecordToFile},
      {"stopRecordToFile", &GstWebRtcEngine::stopRecordToFile},
      {"acknowledgeRecorderRelease", &GstWebRtcEngine::acknowledgeRecorderRelease},
      {"startLocalAudioLevelMonitor", &GstWebRtcEngine::startLocalAudioLevelMonitor},
      {"stopLocalAudioLevelMonitor", &GstWebRtcEngine::stopLocalAudioLevelMonitor},
      {"createPeerConnection", &GstWebRtcEngine::createPeerConnection},
      {"createOffer", &GstWebRtcEngine::createOffer},
      {"createAnswer", &GstWebRtcEngine::createAnswer},
      {"setLocalDescription", &GstWebRtcEngine::setLocalDescription},
      {"setRemoteDescription", &GstWebRtcEngine::setRemoteDescription},
      {"addCandidate", &GstWebRtcEngine::addCandidate},
      {"restartIce", &GstWebRtcEngine::restartIce},
      {"setConfiguration", &GstWebRtcEngine::setConfiguration},
      {"addTrack", &GstWebRtcEngine::addTrack},
      {"addTransceiver", &GstWebRtcEngine::addTransceiver},
      {"getSenders", &GstWebRtcEngine::getSenders},
      {"getTransceivers", &GstWebRtcEngine::getTransceivers},
      {"rtpSenderReplaceTrack", &GstWebRtcEngine::rtpSenderReplaceTrack},
      {"rtpSenderSetParameters", &GstWebRtcEngine::rtpSenderSetParameters},
      {"getStats", &GstWebRtcEngine::getStats},
      {"rtpTransceiverSetDirection", &GstWebRtcEngine::rtpTransceiverSetDirection},
      {"peerConnectionClose", &GstWebRtcEngine::peerConnectionClose},
      {"peerConnectionDispose", &GstWebRtcEngine::peerConnectionDispose},
  };
  return table;
}

// The renderer callbacks capture this without a guard. That holds because renderers_ belongs to
// the engine and its posted pictures check that the registry still lives before they call back.
GstWebRtcEngine::GstWebRtcEngine(GstWebRtcEngineConfiguration configuration, QObject *parent)
    : WebRtcEngineChannel(parent),
      configuration_(configuration),
      renderers_(std::make_unique<gst::GstTextureRenderers>(
          this, [this](qint64 textureId, const Json &event) { deliverTextureEvent(textureId, event); },
          [this](qint64 textureId, const QImage &frame) { deliverTextureFrame(textureId, frame); })),
      recorders_(std::make_unique<gst::GstRecorderRegistry>(this)) {
  // Started in the background by the process entry, GStreamer is awaited by the operations instead,
  // so the window is drawn while a fresh profile's plugins are scanned.
  if (!gst::gstreamerStartsInBackground()) gst::ensureGstreamerReady();
}

GstWebRtcEngine::~GstWebRtcEngine() {
  // Consumers of tracks first, then the connections, then the capture that feeds them.
  monitors_.clear();
  recorders_->clear();
  renderers_->clear();
  // The connections are all closed before the first one is destroyed.
  for (auto &[id, peer] : peers_) peer->close();
  peers_.clear();
  tracks_.clear();
}

int GstWebRtcEngine::rendererCount() const { return renderers_->count(); }

int GstWebRtcEngine::livePipelineCount() { return gst::livePipelineCount(); }

// Counts encoders of the whole process, so with several engines it includes those of the others.
int GstWebRtcEngine::videoEncoderCount() { return gst::SharedVideoEncoder::liveCount(); }

// The arguments are taken by value because the coroutine may suspend, and references to the
// caller's objects could dangle by the time it resumes.
QCoro::Task<Json> GstWebRtcEngine::invokeMethod(QString method, Json arguments) {
  if (!gst::isGstreamerReady()) {
    // The engine may be destroyed during the wait. Nothing of this may be touched after it until
    // the pointer has been checked.
    QPointer<GstWebRtcEngine> alive(this);
    auto ready = gst::gstreamerReady();
    co_await std::move(ready);
    if (!alive) throw WebRtcPlatformException("engine_unavailable", "The engine was closed.");
  }
  try {
    // The lookup sits inside the try, so an unknown method is reported through the same conversion
    // as a failure within a method.
    auto entry = methods().find(method.toStdString());
    if (entry == methods().end()) failEngine("not_implemented", "The engine does not know that method.");
    // g++ 12 may destroy a temporary inside a co_await expression twice: build the task first.
    auto task = (this->*(entry->second))(std::move(arguments));
    // Awaited inside the try: an error thrown after the method has suspended surfaces here, and
    // returning the bare task would miss it. Exceptions other than EngineError pass through
    // unchanged.
    co_return co_await std::move(task);
  } catch (const EngineError &error) {
    throw WebRtcPlatformException(error.code, error.message);
  }
}

// ---- engine, capture and local tracks ----

bool GstWebRtcEngine::useTestPatterns() {
  using Source = GstWebRtcEngineConfiguration::CaptureSource;
  // An explicit setting decides without looking at the devices.
  if (configuration_.captureSource != Source::automatic) {
    return configuration_.captureSource == Source::testPatterns;
  }
  // The device check is made once and remembered. A camera plugged in later does not change the
  // mode, so identifiers handed out by getSources stay valid for getUserMedia.
  if (!testPatterns_) testPatterns_ = !gst::hasVideoSourceDevice();
  return *testPatterns_;
}

// Test mode lists just the two test devices, so a real device's identifier then fails
// requireListedDevice.
Json GstWebRtcEngine::sourceList() {
  if (!useTestPatterns()) return Json{{"sources", gst::deviceSources()}};
  return Json{
      {"sources",
       Json::array(
           {Json{{"deviceId", kTestCamera}, {"groupId", nullptr}, {"kind", "videoinput"}, {"label", "Test camera"}},
            Json{{"deviceId", kTestMicrophone},
                 {"groupId", nullptr},
                 {"kind", "audioinput"},
                 {"label", "Test microphone"}}})}};
}

// Nothing is left to do here, as invokeMethod has already waited for GStreamer.
QCoro::Task<Json> GstWebRtcEngine::initialize(Json) { co_return Json(nullptr); }

QCoro::Task<Json> GstWebRtcEngine::createLocalMediaStream(Json) {
  const QString id = freshUuid();
  // Starts with no tracks.
  streams_[id] = LocalStream{};
  co_return Json{{"streamId", id.toStdString()}};
}

QCoro::Task<Json> GstWebRtcEngine::getSources(Json) { co_return sourceList(); }

// Opens the requested tracks, waits until they deliver and registers them together: the caller
// gets a complete stream or an error, not a stream that lacks its microphone.
QCoro::Task<Json> GstWebRtcEngine::getUserMedia(Json arguments) {
  // Arguments that are not a map give a null value, which the next check reports as a TypeError.
  const Json constraints = arguments.is_object() ? memberOr(arguments, "constraints", Json()) : Json();
  if (!constraints.is_object()) failEngine("TypeError", "The media constraints are not a map.");
  const bool audio = gst::constraintWants(constraints, "audio");
  const bool video = gst::constraintWants(constraints, "video");
  if (!audio && !video) failEngine("TypeError", "Neither audio nor video was requested.");
  const bool test = useTestPatterns();
  const Json sources = sourceList();

  const QString streamId = freshUuid();
  // The tracks stay in this coroutine's frame until they have all started, so a failure leaves
  // nothing behind in tracks_ or streams_.
  std::vector<std::unique_ptr<LocalTrack>> created;
  if (video) created.push_back(openVideoTrack(constraints["video"], test, sources));
  if (audio) created.push_back(openAudioTrack(constraints["audio"], test, sources));

  // Plain pointers are enough, since created keeps the sources alive across the await.
  std::vector<gst::GstCaptureSource *> capture;
  for (auto &track : created) capture.push_back(track->source.get());
  QPointer<GstWebRtcEngine> self(this);
  auto starting = startCaptureSources(this, std::move(capture));
  const CaptureStart outcome = co_await std::move(starting);
  // The engine went away during the wait, so its maps are gone too. The tracks are released along
  // with this frame.
  if (!self) co_return Json(nullptr);
  if (outcome.failure) {
    // Sources that did start are stopped as well: if the camera works and the microphone fails,
    // the camera must not keep running.
    for (auto &track : created) track->source->stop();
    std::rethrow_exception(outcome.failure);
  }
  Json audioTracks = Json::array();
  Json videoTracks = Json::array();
  LocalStream stream;
  for (auto &track : created) {
    (track->hub->isVideo() ? videoTracks : audioTracks).push_back(hubTrackMap(*track->hub, track->settings));
    // The identifier is noted before the next statement moves the track out of created.
    stream.trackIds.push_back(track->hub->id());
    tracks_[track->hub->id()] = std::move(track);
  }
  streams_[streamId] = std::move(stream);
  co_return Json{{"streamId", streamId.toStdString()}, {"audioTracks", audioTracks}, {"videoTracks", videoTracks}};
}

// Builds the track and its source without starting it; startCaptureSources does that. Failures
// leave as EngineError, so getUserMedia ends before anything is registered.
std::unique_ptr<GstWebRtcEngine::LocalTrack> GstWebRtcEngine::openVideoTrack(const Json &video, bool test,
                                                                             const Json &sources) {
  auto [request, deviceId] = gst::videoConstraints(video);
  request.testPattern = test;
  request.darkRoom = configuration_.testCameraDarkRoom;
  request.frameNumbers = configuration_.testCameraFrameNumbers;
  if (test && configuration_.testCameraMaximumSize) {
    const auto [maximumWidth, maximumHeight] = *configuration_.testCameraMaximumSize;
    // With a maximum of 1280x720, a request for 1920x1080 fails if the constraints have a
    // mandatory part and otherwise becomes 1280x720. Each side is capped by itself, so 1920x480
    // becomes 1280x480 and the aspect ratio is not kept.
    if (request.width > maximumWidth || request.height > maximumHeight) {
      if (video.is_object() && video.contains("mandatory")) {
        failEngine("OverconstrainedError", "The requested capture size is not supported.");
      }
      request.width = std::min(request.width, maximumWidth);
      request.height = std::min(request.height, maximumHeight);
    }
  }
  if (deviceId) {
    requireListedDevice(sources, *deviceId, "videoinput");
    // In test mode the identifier is checked against the list but names no device path, so it is
    // not passed on to the capture.
    if (!test) request.devicePath = deviceId;
  }
  auto track = std::make_unique<LocalTrack>();
  track->hub = std::make_shared<gst::MediaTrackHub>(freshUuid(), QStringLiteral("video"),
                                                    test ? QStringLiteral("Test camera") : QStringLiteral("Camera"));
  try {
    // The source gets the hub it is to feed, so the hub has to exist first. Whatever the reason
    // for a failure, the caller sees one NotReadableError.
    track->source = gst::GstCaptureSource::video(request, track->hub);
  } catch (const std::exception &) {
    failEngine("NotReadableError", "The camera could not be opened.");
  }
  // Reports the values of the request after capping, not measurements of the running capture.
  // Without a requested device, test mode names the test camera and a real capture leaves the
  // identifier empty.
  track->settings = Json{{"deviceId", deviceId.value_or(test ? QString(kTestCamera) : QString()).toStdString()},
                         {"width", request.width},
                         {"height", request.height},
                         {"frameRate", request.frameRate}};
  return track;
}

std::unique_ptr<GstWebRtcEngine::LocalTrack> GstWebRtcEngine::openAudioTrack(const Json &audio, bool test,
                                                                             const Json &sources) {
  gst::AudioCaptureRequest request;
  request.testPattern = test;
  request.testToneVolume = configuration_.testToneVolume;
  if (auto deviceId = gst::audioDeviceId(audio)) {
    requireListedDevice(sources, *deviceId, "audioinput");
    // In test mode device stays unset, and the settings below then fall back to the test
    // microphone's identifier, the one audio input that passes the list check in that mode.
    if (!test) request.device = deviceId;
  }
  auto track = std::make_unique<LocalTrack>();
  track->hub = std::make_shared<gst::MediaTrackHub>(
      freshUuid(), QStringLiteral("audio"), test ? QStringLiteral("Test microphone") : QStringLiteral("Microphone"));
  try {
    track->source = gst::GstCaptureSource::audio(request, track->hub);
  } catch (const std::exception &) {
    failEngine("NotReadableError", "The microphone could not be opened.");
  }
  // The sample rate and channel count are fixed values here, not read from the constraints.
  track->settings =
      Json{{"deviceId", request.device.value_or(test ? QString(kTestMicrophone) : QString()).toStdString()},
           {"sampleRate", 48000},
           {"channelCount", 1}};
  return track;
}

QCoro::Task<Json> GstWebRtcEngine::mediaStreamTrackSetEnable(Json arguments) {
  // The connection identifier narrows the search among received tracks; a local track with this
  // identifier is found first regardless.
  auto hub = findTrack(requireField<QString>(arguments, "trackId", missingArgument("trackId")),
                       optionalTextArgument(arguments, "peerConnectionId"));
  if (!hub) failEngine("track_not_found", "No track has that identifier.");
  auto enabled = arguments.find("enabled");
  // A real boolean is required, so 1 or the text true is refused rather than converted.
  if (enabled == arguments.end() || !enabled->is_boolean()) {
    failEngine("invalid_arguments", "The argument enabled is missing.");
  }
  hub->setEnabled(enabled->get<bool>());
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::mediaStreamTrackHasTorch(Json) { co_return false; }

QCoro::Task<Json> GstWebRtcEngine::mediaStreamTrackSetTorch(Json) {
  // This throws. The co_return after it still matters: it makes the function a coroutine, so the
  // error arrives through the task like those of the other methods.
  failEngine("unsupported", "This camera has no torch.");
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::trackDispose(Json arguments) {
  disposeTrack(requireField<QString>(arguments, "trackId", missingArgument("trackId")));
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::streamDispose(Json arguments) {
  const QString id = requireField<QString>(arguments, "streamId", missingArgument("streamId"));
  // An unknown stream is not an error, so disposing of one twice is harmless. The same goes for
  // its tracks, as disposeTrack ignores identifiers it does not find.
  if (auto it = streams_.find(id); it != streams_.end()) {
    for (const auto &trackId : it->second.trackIds) disposeTrack(trackId);
    streams_.erase(it);
  }
  co_return Json(nullptr);
}

void GstWebRtcEngine::disposeTrack(const QString &trackId) {
  auto it = tracks_.find(trackId);
  if (it == tracks_.end()) return;
  // Capture stops before the entry is destroyed. The hub may live on in a renderer that still
  // shows it, but gets no more samples from this source.
  it->second->source->stop();
  tracks_.erase(it);
}

// Takes the latest sample the hub holds instead of waiting for a new one, and answers with the
// bytes of a PNG image.
QCoro::Task<Json> GstWebRtcEngine::captureFrame(Json arguments) {
  auto hub = findTrack(requireField<QString>(arguments, "trackId", missingArgument("trackId")),
                       optionalTextArgument(arguments, "peerConnectionId"));
  if (!hub || !hub->isVideo()) failEngine("track_not_found", "No video track has that identifier.");
  // Keeps hold of the sample while the image is made from it, even if the hub moves on to a newer
  // one.
  const gst::GstSampleRef sample = hub->lastSample();
  if (!sample) failEngine("no_frame", "The track has not delivered a frame yet.");
  const QImage image = gst::imageFromSample(sample.get());
  if (image.isNull()) failEngine("no_frame", "The track's frame could not be read.");
  const QByteArray png = gst::pngOf(image);
  if (png.isEmpty()) failEngine("encoding_failed", "The frame could not be encoded.");
  co_return Json::binary(std::vector<std::uint8_t>(png.begin(), png.end()));
}

QCoro::Task<Json> GstWebRtcEngine::setVolume(Json arguments) {
  const QString trackId = requireField<QString>(arguments, "trackId", missingArgument("trackId"));
  auto volume = arguments.find("volume");
  if (volume == arguments.end() || !volume->is_number())
    failEngine("invalid_arguments", "The argument volume is missing.");
  bool applied = false;
  // The call stands left of the || on purpose. The other way round, the first connection that has
  // the track would stop the remaining ones from being asked.
  for (auto &[id, pc] : peers_) applied = pc->setVolume(trackId, volume->get<double>()) || applied;
  if (!applied) failEngine("track_not_found", "No received audio track has that identifier.");
  co_return Json(nullptr);
}

// Null for an unknown track; callers rely on this to pass over identifiers that were already
// disposed of.
std::shared_ptr<gst::MediaTrackHub> GstWebRtcEngine::localHub(const QString &trackId) {
  auto it = tracks_.find(trackId);
  return it != tracks_.end() ? it->second->hub : nullptr;
}

QStringList GstWebRtcEngine::remoteAudioTrackIds() const {
  QStringList ids;
  for (const auto &[id, pc] : peers_) {
    for (const auto &[trackId, remote] : pc->remoteTracks()) {
      if (!remote.hub->isVideo()) ids << trackId;
    }
  }
  return ids;
}

// Searches local tracks, then received ones. An owner that is empty or "local" leaves all
// connections in the search, while any other value limits it to the connection with that
// identifier. Null if nothing matches.
std::shared_ptr<gst::MediaTrackHub> GstWebRtcEngine::findTrack(const QString &trackId, const QString &owner) {
  if (auto hub = localHub(trackId)) return hub;
  for (const auto &[id, pc] : peers_) {
    if (!owner.isEmpty() && owner != QLatin1String("local") && owner != id) continue;
    if (auto remote = pc->remoteTracks().find(trackId); remote != pc->remoteTracks().end()) return remote->second.hub;
  }
  return nullptr;
}

// ---- renderers, recorders and level monitors ----

QCoro::Task<Json> GstWebRtcEngine::createVideoRenderer(Json) { co_return Json{{"textureId", renderers_->create()}}; }

// Finds the hub in one of three ways: by track identifier, by the first video track of a local
// stream, or by a received stream of the connection named in ownerTag.
QCoro::Task<Json> GstWebRtcEngine::videoRendererSetSrcObject(Json arguments) {
  const qint64 textureId = requireField<qint64>(arguments, "textureId", missingArgument("textureId"));
  if (!renderers_->contains(textureId)) failEngine("renderer_not_found", "No renderer has that texture.");
  const QString streamId = optionalTextArgument(arguments, "streamId");
  const QString ownerTag = optionalTextArgument(arguments, "ownerTag");
  const QString trackId = optionalTextArgument(arguments, "trackId");
  // Stays null without a stream identifier, and setSource then blanks the renderer instead of
  // reporting an error.
  std::shared_ptr<gst::MediaTrackHub> hub;
  if (!streamId.isEmpty()) {
    // A track identifier of "0" counts as none given, so the stream decides.
    if (!trackId.isEmpty() && trackId != QLatin1String("0")) {
      hub = findTrack(trackId);
    } else if (auto stream = streams_.find(streamId); stream != streams_.end()) {
      // The first live video track in the stream's order wins; disposed tracks give a null hub and
      // are skipped.
      for (const auto &id : stream->second.trackIds) {
        if (auto local = localHub(id); local && local->isVideo()) {
          hub = local;
          break;
        }
      }
    } else if (auto pc = peers_.find(ownerTag); pc != peers_.end()) {
      // A received track carries the identifier of its stream, so the match is made on that and
      // limited to this one connection.
      for (const auto &[id, remote] : pc->second->remoteTracks()) {
        if (remote.streamId == streamId && remote.hub->isVideo()) {
          hub = remote.hub;
          break;
        }
      }
    }
    if (!hub) failEngine("track_not_found", "The stream has no such video track.");
  }
  renderers_->setSource(textureId, hub);
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::videoRendererDispose(Json arguments) {
  renderers_->dispose(requireField<qint64>(arguments, "textureId", missingArgument("textureId")));
  co_return Json(nullptr);
}

// The arguments are checked in full before the recorder starts, so a refused call leaves no
// recorder behind.
QCoro::Task<Json> GstWebRtcEngine::startRecordToFile(Json arguments) {
  const QString path = requireField<QString>(arguments, "path", missingArgument("path"));
  const QString trackId = requireField<QString>(arguments, "videoTrackId", missingArgument("videoTrackId"));
  const QString scope = requireField<QString>(arguments, "trackScope", missingArgument("trackScope"));
  const qint64 recorderId = requireField<qint64>(arguments, "recorderId", missingArgument("recorderId"));
  const QString token = requireField<QString>(arguments, "recorderToken", missingArgument("recorderToken"));
  if (requireField<qint64>(arguments, "releaseProtocol", missingArgument("releaseProtocol")) != 1)
    failEngine("invalid_arguments", "Unknown release protocol.");
  if (recorders_->contains(recorderId)) failEngine("recorder_exists", "A recorder with that identity exists.");
  // A zero character would end the path early in C functions, and the file written would not be
  // the one named.
  if (!QDir::isAbsolutePath(path) || path.contains(QChar(0))) {
    failEngine("invalid_path", "The recording path must be absolute.");
  }
  std::shared_ptr<gst::MediaTrackHub> hub;
  // Local scope does not fall back to received tracks, and remote scope requires a connection
  // identifier.
  if (scope == QLatin1String("local")) {
    hub = localHub(trackId);
  } else if (scope == QLatin1String("remote")) {
    hub = findTrack(trackId, requireField<QString>(arguments, "peerConnectionId", missingArgument("peerConnectionId")));
  } else {
    failEngine("invalid_arguments", "Unknown track scope.");
  }
  if (!hub || !hub->isVideo()) failEngine("track_not_found", "No video track has that identifier.");
  recorders_->start(recorderId, token, path, hub);
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::stopRecordToFile(Json arguments) {
  const qint64 recorderId = requireField<qint64>(arguments, "recorderId", missingArgument("recorderId"));
  const QString token = requireField<QString>(arguments, "recorderToken", missingArgument("recorderToken"));
  // Built before the await, for the compiler reason given in invokeMethod.
  auto task = recorders_->stop(recorderId, token);
  co_return co_await std::move(task);
}

QCoro::Task<Json> GstWebRtcEngine::acknowledgeRecorderRelease(Json arguments) {
  const qint64 recorderId = requireField<qint64>(arguments, "recorderId", missingArgument("recorderId"));
  // Identifier and token both go to the registry, which matches the pair it was given in
  // startRecordToFile.
  recorders_->acknowledge(recorderId,
                          requireField<QString>(arguments, "recorderToken", missingArgument("recorderToken")));
  co_return Json(nullptr);
}

QCoro::Task<Json> GstWebRtcEngine::startLocalAudioLevelMonitor(Json arguments) {
  const QString monitorId = requireField<QString>(arguments, "monitorId", missingArgument("monitorId"));
  const QString trackId = requireField<QString>(arguments, "trackId", missingArgument("trackId"));
  const qint64 interval = requireField<qint64>(arguments, "intervalMs", missingArgument("intervalMs"));
  // Both ends are allowed: 100 and 1000 pass, 99 and 1001 do not.
  if (interval < 100 || interval > 1000) failEngine("invalid_arguments", "The interval is out of range.");
  if (monitors_.contains(monitorId)) failEngine("monitor_exists", "A monitor with that identifier runs.");
  // A received track may be measured too: it carries what its receiver plays.
  auto hub = findTrack(trackId);
  // No such track, a video track or a muted one is answered with false rather than an error,
  // unlike bad arguments and a monitor identifier already in use.
  if (!hub || hub->isVideo() || !hub->enabled()) co_return false;
  QPointer<GstWebRtcEngine> self(this);
  try {
    // The meter is built before the map slot is made, so if the constructor throws no empty entry
    // remains and the same identifier can be used again.
    monitors_[monitorId] = std::make_unique<gst::GstAudioLevelMeter>(
        this, hub, static_cast<int>(interval),
        [self, monitorId, trackId](const gst::AudioLevelMeasurement &measurement) {
          // A measurement can still arrive after its monitor was stopped or the engine destroyed,
          // and it is then dropped.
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
    co_return false;
  }
  co_return true;
}

QCoro::Task<Json> GstWebRtcEngine::stopLocalAudioLevelMonitor(Json arguments) {
  // Erasing the entry destroys the meter. An identifier that is not running is accepted, so a
  // repeated stop does no harm.
  monitors_.erase(requireField<QString>(arguments, "monitorId", missingArgument("monitorId")));
  co_return Json(nullptr);
}

}  // namespace qf
