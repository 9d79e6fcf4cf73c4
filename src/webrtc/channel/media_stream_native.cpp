/*
 * Turns the engine's JSON replies into track, stream and device objects and sends their control
 * calls back by id. The owner tag given when a stream is parsed becomes the peerConnectionId of
 * its tracks, with "local" for those from getUserMedia, and later calls use it to tell the engine
 * whose track is meant. Track lists and flags are local copies: addTrack and removeTrack send
 * nothing to the engine, and stop and dispose leave the local lists and flags as they were. Frame
 * capture goes through a temporary directory that is removed before the result or failure is
 * handed on.
 */
#include "webrtc/channel/media_stream_native.h"

#include "webrtc/channel/webrtc.h"
#include "webrtc/channel/webrtc_bridge_errors.h"
#include "webrtc/channel/webrtc_json_reader.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

namespace qf {

namespace {

using namespace webrtc_json;

Json argumentsWith(std::initializer_list<std::pair<const char *, Json>> entries) {
  Json map = Json::object();
  for (const auto &[key, value] : entries) map[key] = value;
  return map;
}

// Puts the prefix before the engine's message and changes the type to WebRtcBridgeException.
// Callers catch WebRtcPlatformException alone, so other exceptions pass through unwrapped.
[[noreturn]] void rethrowWrapped(const char *prefix, const WebRtcPlatformException &error) {
  throw WebRtcBridgeException(WebRtcBridgeFailure::wrappedCall, std::string(prefix) + error.messageOrNull());
}

const char kUnverifiedCaptureDirectory[] = "The private frame-capture directory could not be verified.";

// Removes the private capture directory without following links.
void removeCaptureDirectory(const QString &path) {
  // lstat looks at the entry itself; stat would follow a link and report on its target.
  struct stat info {};
  const QByteArray native = QFile::encodeName(path);
  if (::lstat(native.constData(), &info) != 0) {
    // Already gone counts as removed, as the engine may have deleted it.
    if (errno == ENOENT) return;
    throw WebRtcBridgeException(WebRtcBridgeFailure::fileSystem, kUnverifiedCaptureDirectory);
  }
  // If a link now stands in the directory's place, only the link is removed and its target stays
  // untouched.
  if (S_ISLNK(info.st_mode)) {
    if (::unlink(native.constData()) != 0 && errno != ENOENT) {
      throw WebRtcBridgeException(WebRtcBridgeFailure::fileSystem, kUnverifiedCaptureDirectory);
    }
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    // QDir removes links inside the directory as links and never descends through them.
    if (!QDir(path).removeRecursively()) {
      throw WebRtcBridgeException(WebRtcBridgeFailure::fileSystem, kUnverifiedCaptureDirectory);
    }
    return;
  }
  // Anything that is neither a link nor a directory was not created here, so it is left alone and
  // reported.
  throw WebRtcBridgeException(WebRtcBridgeFailure::fileSystem, kUnverifiedCaptureDirectory);
}

// A missing or null list means no tracks, while another non-array value goes to failType. Entries
// keep their order, and one that fails to parse fails the whole list.
std::vector<MediaStreamTrackPtr> tracksFrom(WebRTC &webrtc, const Json &map, const char *key, const QString &owner) {
  std::vector<MediaStreamTrackPtr> tracks;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return tracks;
  if (!it->is_array()) failType(key);
  for (const auto &entry : *it) tracks.push_back(MediaStreamTrackNative::fromMap(webrtc, entry, owner));
  return tracks;
}

}  // namespace

// Keeps a pointer to webrtc, which must therefore outlive the track. The muted state is not
// derived from enabled here.
MediaStreamTrackNative::MediaStreamTrackNative(WebRTC &webrtc, QString id, QString label, QString kind,
                                               QString peerConnectionId, Json settings, bool enabled)
    : webrtc_(&webrtc),
      id_(std::move(id)),
      label_(std::move(label)),
      kind_(std::move(kind)),
      peerConnectionId_(std::move(peerConnectionId)),
      settings_(std::move(settings)),
      enabled_(enabled) {}

// The owner comes from the caller and is not read from the map. Missing or null settings become an
// empty object, so readers of settings always find one; a missing outputUnavailable counts as
// false.
MediaStreamTrackPtr MediaStreamTrackNative::fromMap(WebRTC &webrtc, const Json &map, const QString &owner) {
  requireMap(map, "track");
  QString id = requireField<QString>(map, "id", unexpectedValue("id"));
  QString label = requireField<QString>(map, "label", unexpectedValue("label"));
  QString kind = requireField<QString>(map, "kind", unexpectedValue("kind"));
  bool enabled = requireField<bool>(map, "enabled", unexpectedValue("enabled"));
  Json settings = Json::object();
  auto it = map.find("settings");
  if (it != map.end() && !it->is_null()) {
    if (!it->is_object()) failType("settings");
    settings = *it;
  }
  const bool outputUnavailable =
      optionalField<bool>(map, "outputUnavailable", unexpectedValue("outputUnavailable")).value_or(false);
  auto track = std::make_shared<MediaStreamTrackNative>(webrtc, std::move(id), std::move(label), std::move(kind), owner,
                                                        std::move(settings), enabled);
  track->outputUnavailable_ = outputUnavailable;
  return track;
}

// Returns without waiting for the engine. The request coroutine gets its values as parameters,
// since the lambda is destroyed when this function returns, and so does not depend on the track
// staying alive.
void MediaStreamTrackNative::setEnabled(bool enabled) {
  auto send = [](WebRTC *webrtc, Json arguments) -> QCoro::Task<> {
    try {
      co_await webrtc->invokeMethod(QStringLiteral("mediaStreamTrackSetEnable"), std::move(arguments));
    } catch (...) {
      // Not reported: the local flag already holds the requested value.
    }
  };
  Json arguments = argumentsWith(
      {{"trackId", id_.toStdString()}, {"enabled", enabled}, {"peerConnectionId", peerConnectionId_.toStdString()}});
  auto task = send(webrtc_, std::move(arguments));
  Q_UNUSED(task);
  enabled_ = enabled;
  // Disabling an audio track also marks it muted, and enabling it clears the mark; for other kinds
  // muted is left alone.
  if (kind_ == QLatin1String("audio")) muted_ = !enabled;
}

QCoro::Task<bool> MediaStreamTrackNative::hasTorch() {
  Json arguments = Json::object();
  arguments["trackId"] = id_.toStdString();
  Json reply = co_await webrtc_->invokeMethod(QStringLiteral("mediaStreamTrackHasTorch"), std::move(arguments));
  // A null reply is taken as having no torch, while any other non-boolean is treated as a
  // malformed reply.
  if (reply.is_null()) co_return false;
  if (!reply.is_boolean()) failType("hasTorch");
  co_return reply.get<bool>();
}

QCoro::Task<> MediaStreamTrackNative::setTorch(bool on) {
  Json arguments = Json::object();
  arguments["trackId"] = id_.toStdString();
  arguments["torch"] = on;
  co_await webrtc_->invokeMethod(QStringLiteral("mediaStreamTrackSetTorch"), std::move(arguments));
}

// Asks the engine to dispose of the track; the object keeps its id and flags, and engine failures
// reach the caller.
QCoro::Task<> MediaStreamTrackNative::stop() {
  Json arguments = Json::object();
  arguments["trackId"] = id_.toStdString();
  co_await webrtc_->invokeMethod(QStringLiteral("trackDispose"), std::move(arguments));
}

QCoro::Task<QByteArray> MediaStreamTrackNative::captureFrame() { return captureFrame(QDir::tempPath()); }

// The engine answers either with the image bytes or by writing the file whose path it was given.
// Both ways end with the directory removed, so nothing of the frame stays on disk when this
// returns normally.
QCoro::Task<QByteArray> MediaStreamTrackNative::captureFrame(QString parentDirectory) {
  const QString temporary = parentDirectory;
  // mkpath also succeeds when the directory already exists, so it fails only if the parent cannot
  // be made available.
  if (!QDir().mkpath(temporary)) {
    throw WebRtcBridgeException(WebRtcBridgeFailure::fileSystem, kUnverifiedCaptureDirectory);
  }
  // mkdtemp replaces the six X characters in place, so it needs this writable buffer, which
  // afterwards holds the real name.
  QByteArray pattern = QFile::encodeName(temporary + QStringLiteral("/quillfence-frame-XXXXXX"));
  // mkdtemp draws the unique suffix and creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw WebRtcBridgeException(WebRtcBridgeFailure::fileSystem, kUnverifiedCaptureDirectory);
  }
  const QString directory = QFile::decodeName(pattern);
  const QString path = directory + QStringLiteral("/capture.png");
  // Held until the directory has been removed, so that a failed capture is cleaned up like a
  // successful one.
  std::exception_ptr failure;
  QByteArray frame;
  try {
    Json arguments = Json::object();
    arguments["trackId"] = id_.toStdString();
    arguments["peerConnectionId"] = peerConnectionId_.toStdString();
    arguments["path"] = path.toStdString();
    Json reply = co_await webrtc_->invokeMethod(QStringLiteral("captureFrame"), std::move(arguments));
    if (reply.is_binary()) {
      const auto &bytes = reply.get_binary();
      frame = QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    } else {
      // Any non-binary reply means the file should be there. It is read in full before the removal
      // below; an empty file yields an empty frame, not an error.
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) {
        throw WebRtcBridgeException(WebRtcBridgeFailure::fileSystem, "The captured frame could not be read.");
      }
      frame = file.readAll();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  removeCaptureDirectory(directory);  // a failed removal replaces the capture's own failure
  if (failure) std::rethrow_exception(failure);
  co_return frame;
}

QString MediaStreamTrackNative::toString() const {
  auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
  return QStringLiteral("Track(id: ") + id_ + QStringLiteral(", kind: ") + kind_ + QStringLiteral(", label: ") +
         label_ + QStringLiteral(", enabled: ") + flag(enabled_) + QStringLiteral(", muted: ") + flag(muted_) +
         QStringLiteral(")");
}

MediaStreamNative::MediaStreamNative(WebRTC &webrtc, QString id, QString ownerTag)
    : webrtc_(&webrtc), id_(std::move(id)), ownerTag_(std::move(ownerTag)) {}

MediaStreamPtr MediaStreamNative::fromMap(WebRTC &webrtc, const Json &map) {
  requireMap(map, "stream");
  return fromTrackLists(webrtc, requireField<QString>(map, "streamId", unexpectedValue("streamId")),
                        requireField<QString>(map, "ownerTag", unexpectedValue("ownerTag")), map);
}

// Shared by fromMap, which takes the owner tag from the map, and getUserMedia, which supplies it.
// The tag is handed to each parsed track as its owner.
MediaStreamPtr MediaStreamNative::fromTrackLists(WebRTC &webrtc, const QString &streamId, const QString &ownerTag,
                                                 const Json &map) {
  auto stream = std::make_shared<MediaStreamNative>(webrtc, streamId, ownerTag);
  stream->audioTracks_ = tracksFrom(webrtc, map, "audioTracks", ownerTag);
  stream->videoTracks_ = tracksFrom(webrtc, map, "videoTracks", ownerTag);
  return stream;
}

// Returns a new list, audio first. Changing that list does not alter the stream, but the track
// objects in it are shared.
std::vector<MediaStreamTrackPtr> MediaStreamNative::getTracks() const {
  std::vector<MediaStreamTrackPtr> tracks = audioTracks_;
  tracks.insert(tracks.end(), videoTracks_.begin(), videoTracks_.end());
  return tracks;
}

// The track must not be null. Any kind other than "audio" lands in the video list, and a track
// added twice is listed twice.
void MediaStreamNative::addTrack(MediaStreamTrackPtr track) {
  if (track->kind() == QLatin1String("audio")) {
    audioTracks_.push_back(std::move(track));
  } else {
    videoTracks_.push_back(std::move(track));
  }
}

void MediaStreamNative::removeTrack(const MediaStreamTrackNative &track) {
  auto &list = track.kind() == QLatin1String("audio") ? audioTracks_ : videoTracks_;
  // Copied because the argument may be a track owned by this very list; erasing could destroy it
  // while the remaining entries are still being compared.
  const QString id = track.id();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const MediaStreamTrackPtr &t) { return t->id() == id; }),
             list.end());
}

QCoro::Task<> MediaStreamNative::dispose() {
  Json arguments = Json::object();
  arguments["streamId"] = id_.toStdString();
  co_await webrtc_->invokeMethod(QStringLiteral("streamDispose"), std::move(arguments));
}

QCoro::Task<> NativeAudioManagement::setVolume(WebRTC &webrtc, double volume, const MediaStreamTrackNative &track) {
  // Other kinds are ignored without an engine call or an error.
  if (track.kind() != QLatin1String("audio")) co_return;
  Json arguments = Json::object();
  arguments["trackId"] = track.id().toStdString();
  arguments["volume"] = volume;
  arguments["peerConnectionId"] = track.peerConnectionId().toStdString();
  co_await webrtc.invokeMethod(QStringLiteral("setVolume"), std::move(arguments));
}

QCoro::Task<MediaStreamPtr> MediaDeviceNative::getUserMedia(WebRTC &webrtc, Json constraints) {
  Json reply;
  try {
    Json arguments = Json::object();
    arguments["constraints"] = constraints;
    reply = co_await webrtc.invokeMethod(QStringLiteral("getUserMedia"), std::move(arguments));
  } catch (const WebRtcPlatformException &error) {
    rethrowWrapped("Unable to getUserMedia: ", error);
  }
  // Checked before requireMap so that an empty answer gets its own failure kind, nullReply,
  // instead of being reported as a wrong type.
  if (reply.is_null()) {
    throw WebRtcBridgeException(WebRtcBridgeFailure::nullReply, "getUserMedia return null, something wrong");
  }
  requireMap(reply, "getUserMedia");
  // The fixed tag "local" is what MediaRecorderNative::start looks for to send the local track
  // scope without a peer connection id.
  co_return MediaStreamNative::fromTrackLists(
      webrtc, requireField<QString>(reply, "streamId", unexpectedValue("streamId")), QStringLiteral("local"), reply);
}

QCoro::Task<std::vector<MediaDeviceInfo>> MediaDeviceNative::enumerateDevices(WebRTC &webrtc) {
  Json reply;
  try {
    reply = co_await webrtc.invokeMethod(QStringLiteral("getSources"), Json::object());
  } catch (const WebRtcPlatformException &error) {
    rethrowWrapped("Unable to getSources: ", error);
  }
  requireMap(reply, "getSources");
  std::vector<MediaDeviceInfo> devices;
  // One malformed source fails the whole listing; no partial list is returned. The kind is read as
  // optional, unlike deviceId and label.
  for (const auto &source : requireField<JsonArray>(reply, "sources", unexpectedValue("sources"))) {
    requireMap(source, "source");
    MediaDeviceInfo info;
    info.deviceId = requireField<QString>(source, "deviceId", unexpectedValue("deviceId"));
    optionalNullableField<QString>(source, "groupId", unexpectedValue("groupId"));  // read for its type and dropped
    info.kind = optionalNullableField<QString>(source, "kind", unexpectedValue("kind"));
    info.label = requireField<QString>(source, "label", unexpectedValue("label"));
    devices.push_back(std::move(info));
  }
  co_return devices;
}

}  // namespace qf
