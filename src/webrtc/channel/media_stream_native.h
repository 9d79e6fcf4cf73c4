#pragma once
// Handles of native media streams and tracks. The engine owns the native objects; these handles
// mirror them by identifier and release them only through stop ("trackDispose") and dispose
// ("streamDispose"). Handles are shared (std::shared_ptr) like the engine's objects; UI thread only.
#include "core/strict_json.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <vector>

namespace qf {

class WebRTC;

class MediaStreamTrackNative {
 public:
  MediaStreamTrackNative(WebRTC &webrtc, QString id, QString label, QString kind, QString peerConnectionId,
                         Json settings, bool enabled);

  // Builds a track from the engine's track map; the owner is supplied by the receiver of the map.
  static std::shared_ptr<MediaStreamTrackNative> fromMap(WebRTC &webrtc, const Json &map, const QString &owner);

  const QString &id() const { return id_; }
  const QString &label() const { return label_; }
  const QString &kind() const { return kind_; }
  const QString &peerConnectionId() const { return peerConnectionId_; }
  bool enabled() const { return enabled_; }
  bool muted() const { return muted_; }
  // A received audio track that this device cannot play: no audio output opened for it.
  bool outputUnavailable() const { return outputUnavailable_; }
  // The settings map, keys as text.
  const Json &getSettings() const { return settings_; }

  // Sends "mediaStreamTrackSetEnable" without waiting; a failure is not reported.
  void setEnabled(bool enabled);
  QCoro::Task<bool> hasTorch();
  QCoro::Task<> setTorch(bool on);
  QCoro::Task<> stop();
  // One encoded frame, written by the engine into a private temporary directory that is always
  // removed again.
  QCoro::Task<QByteArray> captureFrame();
  // The same, below a directory the caller has made private (the frame capture coordinator's
  // per-user directory) instead of the shared temporary directory.
  QCoro::Task<QByteArray> captureFrame(QString parentDirectory);

  QString toString() const;

 private:
  WebRTC *webrtc_;
  QString id_;
  QString label_;
  QString kind_;
  QString peerConnectionId_;
  Json settings_;
  bool enabled_;
  bool muted_ = false;
  bool outputUnavailable_ = false;
};

using MediaStreamTrackPtr = std::shared_ptr<MediaStreamTrackNative>;

class MediaStreamNative {
 public:
  MediaStreamNative(WebRTC &webrtc, QString id, QString ownerTag);

  // Builds a stream from a stream map: "streamId", "ownerTag", "audioTracks", "videoTracks"; every
  // track takes the stream's owner tag.
  static std::shared_ptr<MediaStreamNative> fromMap(WebRTC &webrtc, const Json &map);
  // Builds a stream from a reply or event that carries "streamId" and optional track lists with a
  // given owner.
  static std::shared_ptr<MediaStreamNative> fromTrackLists(WebRTC &webrtc, const QString &streamId,
                                                           const QString &ownerTag, const Json &map);

  const QString &id() const { return id_; }
  const QString &ownerTag() const { return ownerTag_; }
  const std::vector<MediaStreamTrackPtr> &getAudioTracks() const { return audioTracks_; }
  const std::vector<MediaStreamTrackPtr> &getVideoTracks() const { return videoTracks_; }
  std::vector<MediaStreamTrackPtr> getTracks() const;

  // Change the local lists only.
  void addTrack(MediaStreamTrackPtr track);
  void removeTrack(const MediaStreamTrackNative &track);

  QCoro::Task<> dispose();

 private:
  WebRTC *webrtc_;
  QString id_;
  QString ownerTag_;
  std::vector<MediaStreamTrackPtr> audioTracks_;
  std::vector<MediaStreamTrackPtr> videoTracks_;
};

using MediaStreamPtr = std::shared_ptr<MediaStreamNative>;

class NativeAudioManagement {
 public:
  // "setVolume" for audio tracks only; a video track sends nothing.
  static QCoro::Task<> setVolume(WebRTC &webrtc, double volume, const MediaStreamTrackNative &track);
};

struct MediaDeviceInfo {
  QString deviceId;
  std::optional<QString> kind;
  QString label;
};

class MediaDeviceNative {
 public:
  static QCoro::Task<MediaStreamPtr> getUserMedia(WebRTC &webrtc, Json constraints);
  static QCoro::Task<std::vector<MediaDeviceInfo>> enumerateDevices(WebRTC &webrtc);
};

}  // namespace qf
