#pragma once
// One media track inside the engine: the point where its raw samples (BGRx video or S16 audio) fan
// out to every consumer (peer connection senders, renderers, recorders, level monitors). Samples
// are pushed on a GStreamer streaming thread; sinks run under the hub's lock, so once removeSink
// has returned a sink is never called again. Sinks must only hand samples on, never block.
#include "webrtc/engine/gst_holders.h"

#include <gst/gst.h>

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace qf::gst {

class MediaTrackHub {
 public:
  using Sink = std::function<void(GstSample *sample)>;

  MediaTrackHub(QString id, QString kind, QString label);
  ~MediaTrackHub();
  MediaTrackHub(const MediaTrackHub &) = delete;
  MediaTrackHub &operator=(const MediaTrackHub &) = delete;

  const QString &id() const { return id_; }
  const QString &kind() const { return kind_; }
  const QString &label() const { return label_; }
  bool isVideo() const { return kind_ == QLatin1String("video"); }

  int addSink(Sink sink);
  void removeSink(int token);
  // Streaming thread. Disabled tracks deliver nothing.
  void push(GstSample *sample);
  // The latest sample, or null.
  GstSampleRef lastSample() const;

  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  // Picture size of the latest video sample, 0 before the first.
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  QString id_;
  QString kind_;
  QString label_;
  mutable std::mutex mutex_;
  std::map<int, Sink> sinks_;
  int nextToken_ = 1;
  GstSampleRef last_;
  std::atomic<bool> enabled_{true};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
};

// The caps an appsrc is given for a track's caps (a new reference), when the receiving pipeline
// needs them changed; called on the streaming thread at each change of the track's caps.
using AppSrcCapsAdapter = std::function<GstCapsRef(GstCaps *trackCaps)>;

// Pushes a hub's samples into an appsrc of another pipeline, with fresh timestamps from that
// pipeline's clock and its caps updated when the track's caps change (through `adapt` when given).
MediaTrackHub::Sink appSrcFeeder(GstElement *appsrc, std::function<bool()> gate = {}, AppSrcCapsAdapter adapt = {});

// Pushes `buffer` (taken) into `appsrc` without its timestamps: the receiving pipeline stamps it with
// its own clock (do-timestamp).
void pushUntimed(GstElement *appsrc, GstBuffer *buffer);

}  // namespace qf::gst
