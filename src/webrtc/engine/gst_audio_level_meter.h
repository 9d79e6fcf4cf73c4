#pragma once
// Measures an audio track hub with the `level` element at a fixed interval and reports each
// measurement, normalised to 0..1 (RMS and peak of the loudest channel), on the UI thread with a
// strictly increasing sequence and the engine's monotonic time in microseconds.
#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/media_track_hub.h"

#include <QObject>

#include <functional>
#include <memory>

namespace qf::gst {

struct AudioLevelMeasurement {
  qint64 sequence = 0;
  qint64 capturedAtMonotonicMicroseconds = 0;
  double normalizedRms = 0;
  double normalizedPeak = 0;
};

class GstAudioLevelMeter {
 public:
  // Throws std::runtime_error when the meter cannot be started.
  GstAudioLevelMeter(QObject *context, std::shared_ptr<MediaTrackHub> track, int intervalMs,
                     std::function<void(const AudioLevelMeasurement &)> report);
  ~GstAudioLevelMeter();

 private:
  GstPipeline pipeline_;
  std::shared_ptr<MediaTrackHub> track_;
  int sinkToken_ = 0;
};

}  // namespace qf::gst
