/*
 * Builds the decoding end for an incoming RTP pad. attachReceiveBranch reads the media kind and
 * encoding from the pad's caps, probes for a usable audio output when Opus is to be played, turns
 * the result into launch text and parses that into a bin. Decoded samples leave through the
 * appsink named sink into the hub returned in the RemoteTrack, so the element names in the text
 * and the lookups by name must stay in step.
 */
#include "webrtc/engine/gst_receive_branch.h"

#include "webrtc/engine/gst_holders.h"

#include <gst/app/gstappsink.h>

#include <QUuid>

namespace qf::gst {

// Tries a description by really building it and moving it to READY, then back to NULL so the
// device is free again for the branch. With two outputs where the first fails and the second
// opens, the second's text is returned; the probed element itself is thrown away.
std::optional<std::string> firstOpeningAudioOutput(const std::vector<std::string> &outputs) {
  for (const std::string &output : outputs) {
    GErrorHolder error;
    GstElement *made = gst_parse_launch(output.c_str(), error.out());
    if (made == nullptr) continue;
    GstRef<GstElement> sink(GST_ELEMENT(gst_object_ref_sink(made)));
    if (error) continue;
    const bool opens = gst_element_set_state(sink.get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(sink.get(), GST_STATE_NULL);
    if (opens) return output;
  }
  return std::nullopt;
}

std::string receiveBranchDescription(const QString &media, const QString &encodingName,
                                     const std::optional<std::string> &audioOutput, const ReceiveOptions &options) {
  const QString encoding = encodingName.toUpper();
  std::string description;
  const bool video = media == QLatin1String("video");
  if (video && encoding == QLatin1String("H264")) {
    const QString decoder = options.h264Decoder.value_or(QStringLiteral("openh264dec"));
    description = "rtph264depay request-keyframe=true wait-for-keyframe=true ! h264parse ! " + decoder.toStdString();
  } else if (video && encoding == QLatin1String("VP8")) {
    description = "rtpvp8depay ! vp8dec";
  } else if (!video && encoding == QLatin1String("OPUS")) {
    description = "rtpopusdepay ! opusdec";
  } else {
    // Audio in another encoding, such as PCMU, becomes "queue ! fakesink sync=false": nothing in
    // it is named sink or volume, so the track gets no samples and a null volume.
    description = "fakesink sync=false";
  }
  if (video) {
    // With sync=false pictures are handed over as they arrive, and at most 2 wait: drop=true
    // discards the oldest instead of blocking the decoder.
    description += " ! videoconvert ! video/x-raw,format=BGRx ! appsink name=sink sync=false max-buffers=2 drop=true";
  } else if (encoding == QLatin1String("OPUS")) {
    // The played (or discarded) audio also feeds the track, after the volume, so a level monitor on
    // the received track hears exactly what the user hears. Silent until the receiver's owner sets
    // the volume it wants: a viewer that starts muted hears nothing of the first moments.
    description +=
        std::string(" ! audioconvert ! audioresample ! volume name=volume volume=0 ! tee name=split ! queue ! ") +
        audioOutput.value_or("fakesink sync=false") +
        " split. ! queue ! audioconvert ! audioresample"
        " ! audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved"
        " ! appsink name=sink sync=false max-buffers=8 drop=true";
  }
  // The leading queue moves decoding to a thread of its own, and its unlinked input becomes the
  // bin's ghost pad named sink.
  return "queue ! " + description;
}

std::optional<RemoteTrack> attachReceiveBranch(GstPad *pad, GstElement *pipeline, const ReceiveOptions &options) {
  GstCapsRef caps(gst_pad_get_current_caps(pad));
  // Before caps are negotiated the pad has no current caps, so fall back to what it could carry.
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  const GstStructure *structure =
      caps && gst_caps_get_size(caps.get()) > 0 ? gst_caps_get_structure(caps.get(), 0) : nullptr;
  const QString media =
      structure != nullptr ? QString::fromUtf8(gst_structure_get_string(structure, "media")) : QString();
  const QString encoding =
      structure != nullptr ? QString::fromUtf8(gst_structure_get_string(structure, "encoding-name")) : QString();
  const bool video = media == QLatin1String("video");
  const bool playsAudio =
      !video && options.audioOutput && encoding.compare(QLatin1String("OPUS"), Qt::CaseInsensitive) == 0;
  const std::optional<std::string> audioOutput =
      playsAudio ? firstOpeningAudioOutput(options.audioOutputs) : std::nullopt;

  GErrorHolder error;
  GstElement *bin = gst_parse_bin_from_description(
      receiveBranchDescription(media, encoding, audioOutput, options).c_str(), TRUE, error.out());
  if (bin == nullptr || error) {
    GstRef<GstElement> discarded(bin != nullptr ? GST_ELEMENT(gst_object_ref_sink(bin)) : nullptr);
    return std::nullopt;
  }
  RemoteTrack track;
  track.outputUnavailable = playsAudio && !audioOutput;
  track.hub =
      std::make_shared<MediaTrackHub>(QStringLiteral("remote-") + QUuid::createUuid().toString(QUuid::WithoutBraces),
                                      video ? QStringLiteral("video") : QStringLiteral("audio"),
                                      video ? QStringLiteral("remote video") : QStringLiteral("remote audio"));
  if (GstRef<GstElement> sink(gst_bin_get_by_name(GST_BIN(bin), "sink")); sink) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink *appsink, gpointer hub) -> GstFlowReturn {
      GstSampleRef sample(gst_app_sink_pull_sample(appsink));
      if (sample) (*static_cast<std::shared_ptr<MediaTrackHub> *>(hub))->push(sample.get());
      return GST_FLOW_OK;
    };
    // The appsink owns a heap copy of the shared pointer, which keeps the hub alive until the
    // destroy notify deletes it.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, new std::shared_ptr<MediaTrackHub>(track.hub),
                               [](gpointer hub) { delete static_cast<std::shared_ptr<MediaTrackHub> *>(hub); });
  }
  // The pipeline keeps the volume element alive as long as the track can be reached.
  track.volume = GstRef<GstElement>(gst_bin_get_by_name(GST_BIN(bin), "volume")).get();
  gst_bin_add(GST_BIN(pipeline), bin);
  GstRef<GstPad> sinkPad(gst_element_get_static_pad(bin, "sink"));
  // The bin is started before it is linked: while still in NULL its pads would refuse the first
  // buffers as flushing.
  gst_element_sync_state_with_parent(bin);
  gst_pad_link(pad, sinkPad.get());
  return track;
}

}  // namespace qf::gst
