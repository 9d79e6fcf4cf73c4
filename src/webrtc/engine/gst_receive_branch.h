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
#include <vector>

namespace qf::gst {

struct ReceiveOptions {
  bool audioOutput = true;  // off: decoded audio is discarded
  // Launch descriptions of the audio outputs to try, in order; received audio plays on the first
  // that opens.
  std::vector<std::string> audioOutputs;
  std::optional<QString> h264Decoder;  // element factory for received H.264; openh264dec when unset
};

struct RemoteTrack {
  std::shared_ptr<MediaTrackHub> hub;
  QString streamId;
  GstElement *volume = nullptr;  // audio only; owned by the pipeline
  // Audio only: audio output was wanted but none of the outputs opened, so nothing is heard.
  bool outputUnavailable = false;
};

// The first of `outputs` that opens (reaches READY) on this machine; none when none does. Opening
// is quiet: an output that fails prints nothing.
std::optional<std::string> firstOpeningAudioOutput(const std::vector<std::string> &outputs);

// The launch description of the branch for a stream of that media kind and RTP encoding name;
// received audio plays on `audioOutput` or, without one, is discarded.
std::string receiveBranchDescription(const QString &media, const QString &encodingName,
                                     const std::optional<std::string> &audioOutput, const ReceiveOptions &options);

// Builds the branch for `pad` in `pipeline` and links it; null when the branch cannot be built.
std::optional<RemoteTrack> attachReceiveBranch(GstPad *pad, GstElement *pipeline, const ReceiveOptions &options);

}  // namespace qf::gst
