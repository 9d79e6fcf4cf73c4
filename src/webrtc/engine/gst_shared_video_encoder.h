#pragma once
// One H.264 encoder of a local video track at one set of encoder settings, shared by every sender
// whose applied encoding comes to those settings: the track's raw pictures are converted to I420 as
// they are fed to it (i420AppSrcFeeder), then limited, scaled and encoded once in the encoder's own
// pipeline, and the encoded access units fan out to each sender's payloading branch. A keyframe
// request from any sender makes the one encoder emit a keyframe, which every sender then carries.
// Senders hold the encoder; the last one to let go stops its pipeline. Acquired and released on the
// UI thread; keyframe requests from any thread.
#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/media_track_hub.h"
#include "webrtc/engine/sender_parameters.h"

#include <memory>
#include <optional>

namespace qf::gst {

class SharedVideoEncoder {
 public:
  // What makes two senders' encoders the same: the track and the encoder-side values of their
  // encodings (a size equal to the track's own counts as no size constraint).
  struct Key {
    const MediaTrackHub *track = nullptr;
    std::optional<unsigned> videoKbps;
    int maxFramerate = 0;
    int width = 0;
    int height = 0;
    bool operator<(const Key &other) const;
    bool operator==(const Key &other) const;
  };
  static Key keyFor(const MediaTrackHub &track, const EncoderSettings &settings);

  // The running encoder for that key, or a new one. Throws EngineError "sender_unavailable".
  static std::shared_ptr<SharedVideoEncoder> acquire(const std::shared_ptr<MediaTrackHub> &track,
                                                     const EncoderSettings &settings);
  // Encoders currently running in this process, for the engine's own checks.
  static int liveCount();

  ~SharedVideoEncoder();
  SharedVideoEncoder(const SharedVideoEncoder &) = delete;
  SharedVideoEncoder &operator=(const SharedVideoEncoder &) = delete;

  const Key &key() const { return key_; }
  // The encoded access units (video/x-h264, byte-stream, one access unit per sample).
  MediaTrackHub &encoded() { return encoded_; }
  // Asks the encoder for a keyframe as soon as it can; any thread.
  void requestKeyFrame();

 private:
  SharedVideoEncoder(std::shared_ptr<MediaTrackHub> track, const EncoderSettings &settings, Key key);

  std::shared_ptr<MediaTrackHub> track_;
  Key key_;
  MediaTrackHub encoded_;
  GstPipeline pipeline_;
  int trackToken_ = 0;
};

}  // namespace qf::gst
