#pragma once
// The decoding branch for one stream webrtcbin receives: depayloader and decoder, then either an
// appsink that feeds a new track hub with BGRx pictures (video) or a volume control, the audio
// output and the track hub with S16 samples (audio). Media the engine cannot decode ends in a
// fakesink. The branch joins the peer connection's pipeline, which owns its elements. Built on the
// streaming thread that announced the pad.
#include "webrtc/engine/media_track_hub.h"

#include <gst/gst.h>

#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace qf::gst {

struct ReceiveOptions {
  bool audioOutput = true;             // off: decoded audio is discarded
  std::optional<QString> h264Decoder;  // element factory for received H.264; openh264dec when unset
};

struct RemoteTrack {
  std::shared_ptr<MediaTrackHub> hub;
  QString streamId;
  GstElement *volume = nullptr;  // audio only; owned by the pipeline
};

// The launch description of the branch for a stream of that media kind and RTP encoding name.
std::string receiveBranchDescription(const QString &media, const QString &encodingName, const ReceiveOptions &options);

// Builds the branch for `pad` in `pipeline` and links it; null when the branch cannot be built.
std::optional<RemoteTrack> attachReceiveBranch(GstPad *pad, GstElement *pipeline, const ReceiveOptions &options);

}  // namespace qf::gst
